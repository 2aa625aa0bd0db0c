// mpq_conn: the common header at the start of every connection record and
// the operations table through which the engine, the engine core and the
// handshake stream act on a connection. The client's only connection kind is
// the full connection (mpq_full_conn.h); its table is full_conn_iface.
// Fields are only ever added: the tick queue and the send controllers read
// the first ones. Engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/wire/mpq_cid.h"

struct mpq_attq_elem;
struct mpq_datagram;
struct mpq_enc_session;
struct mpq_engine_public;
struct mpq_packet_in;
struct mpq_packet_out;
struct mpq_stream;
struct network_path;
struct parse_funcs;
struct sockaddr;

// Reference flags of cn_flags that the tick queue's users test.
#define LSCONN_TICKED (1u << 0)
#define LSCONN_HAS_OUTGOING (1u << 1)
#define LSCONN_HASHED (1u << 2)
#define LSCONN_MINI (1u << 3)
#define LSCONN_IMMED_CLOSE (1u << 4)
#define LSCONN_CLOSING (1u << 7)
#define LSCONN_VER_SET (1u << 10)
#define LSCONN_EVANESCENT (1u << 11)
#define LSCONN_TICKABLE (1u << 12)
#define LSCONN_COI_ACTIVE (1u << 13)
#define LSCONN_COI_INACTIVE (1u << 14)
#define LSCONN_NEVER_TICKABLE (1u << 17)
#define LSCONN_ATTQ (1u << 19)
// The engine owns a connection while any of these is set.
#define CONN_REF_FLAGS                                                                 \
    (LSCONN_TICKED | LSCONN_HAS_OUTGOING | LSCONN_HASHED | LSCONN_CLOSING | LSCONN_TICKABLE | \
     LSCONN_ATTQ)

// Tick results.
#define TICK_SEND (1u << 0)
#define TICK_CLOSE (1u << 1)

// Status of a connection (ci_status).
enum mpq_conn_status {
    MPQ_CONN_STATUS_HSK_IN_PROGRESS = 0,
    MPQ_CONN_STATUS_CONNECTED = 1,
    MPQ_CONN_STATUS_HSK_FAILURE = 2,
    MPQ_CONN_STATUS_GOING_AWAY = 3,
    MPQ_CONN_STATUS_TIMED_OUT = 4,
    MPQ_CONN_STATUS_RESET = 5,
    MPQ_CONN_STATUS_USER_ABORTED = 6,
    MPQ_CONN_STATUS_ERROR = 7,
    MPQ_CONN_STATUS_CLOSED = 8,
    MPQ_CONN_STATUS_PEER_GOING_AWAY = 9,
    MPQ_CONN_STATUS_VERNEG_FAILURE = 10,
};

// Saved ACK state of one path (ci_ack_snapshot / ci_ack_rollback).
struct ack_state {
    uint32_t sch_bits;
    uint32_t alarm_set;
    uint32_t n_slack_akbl;
    uint32_t n_stop_waiting;
};

// Connection counters, in the order of the statistics record.
struct conn_stats {
    uint64_t n_ticks;
    struct {
        uint64_t stream_data_sz, stream_frames, packets, undec_packets, dup_packets, err_packets,
            n_acks, n_acks_proc, n_acks_merged, bytes, headers_uncomp, headers_comp;
        // Incomplete DATAGRAM messages given up over a reassembly budget.
        uint64_t dg_reasm_dropped;
        // Delivered DATAGRAM ids let go before their 5 s over the bound.
        uint64_t dg_ids_forgotten;
    } in;
    struct {
        uint64_t stream_data_sz, stream_frames, acks, packets, acked_via_loss, unused, retx_packets,
            bytes, headers_uncomp, headers_comp;
    } out;
};

struct mpq_conn;

// Operations of a connection, in slot order; empty slots stay NULL.
struct conn_iface {
    unsigned (*ci_tick)(struct mpq_conn *, uint64_t now);                                // 0
    void (*ci_packet_in)(struct mpq_conn *, struct mpq_packet_in *);                     // 1
    struct mpq_packet_out *(*ci_next_packet_to_send)(struct mpq_conn *, const void *);   // 2
    void (*ci_packet_sent)(struct mpq_conn *, struct mpq_packet_out *);                  // 3
    void (*ci_packet_not_sent)(struct mpq_conn *, struct mpq_packet_out *);              // 4
    void *ci_slot_5;                                                                     // 5
    void (*ci_hsk_done)(struct mpq_conn *, int status);                                  // 6
    void (*ci_destroy)(struct mpq_conn *);                                               // 7
    int (*ci_is_tickable)(struct mpq_conn *);                                            // 8
    uint64_t (*ci_next_tick_time)(struct mpq_conn *, unsigned *why);                     // 9
    int (*ci_can_write_ack)(struct mpq_conn *, uint8_t path_id);                         // 10
    void (*ci_write_ack)(struct mpq_conn *, struct mpq_packet_out *, uint8_t path_id);   // 11
    struct conn_stats *(*ci_get_stats)(struct mpq_conn *);                               // 12
    void (*ci_log_stats)(struct mpq_conn *);                                             // 13
    void (*ci_client_call_on_new)(struct mpq_conn *);                                    // 14
    enum mpq_conn_status (*ci_status)(struct mpq_conn *, char *errbuf, unsigned bufsz);  // 15
    unsigned (*ci_n_avail_streams)(const struct mpq_conn *);                             // 16
    unsigned (*ci_n_pending_streams)(const struct mpq_conn *);                           // 17
    unsigned (*ci_cancel_pending_streams)(struct mpq_conn *, unsigned n);                // 18
    void (*ci_going_away)(struct mpq_conn *);                                            // 19
    int (*ci_is_push_enabled)(struct mpq_conn *);                                        // 20
    struct mpq_stream *(*ci_get_stream_by_id)(struct mpq_conn *, uint64_t);              // 21
    struct mpq_stream *(*ci_find_stream_by_id)(struct mpq_conn *, uint64_t);             // 22
    struct mpq_datagram *(*ci_get_datagram_by_id)(struct mpq_conn *, uint32_t);          // 23
    struct mpq_engine_public *(*ci_get_engine)(struct mpq_conn *);                       // 24
    void (*ci_make_stream)(struct mpq_conn *);                                           // 25
    void (*ci_make_datagram)(struct mpq_conn *);                                         // 26
    void (*ci_abort)(struct mpq_conn *);                                                 // 27
    void *ci_slot_28;                                                                    // 28
    void (*ci_close)(struct mpq_conn *);                                                 // 29
    void *ci_slots_30_34[5];                                                             // 30-34
    void (*ci_internal_error)(struct mpq_conn *, const char *fmt, ...);                  // 35
    void (*ci_abort_error)(struct mpq_conn *, int, unsigned, const char *, ...);         // 36
    void (*ci_tls_alert)(struct mpq_conn *, uint8_t);                                    // 37
    void *ci_slots_38_39[2];                                                             // 38-39
    struct network_path *(*ci_get_path)(struct mpq_conn *, const struct sockaddr *);     // 40
    unsigned char (*ci_record_addrs)(struct mpq_conn *, void *peer_ctx,                  // 41
                                     const struct sockaddr *local, const struct sockaddr *peer);
    void *ci_slots_42_45[4];                                                          // 42-45
    void (*ci_ack_snapshot)(struct mpq_conn *, struct ack_state *, uint8_t path_id);  // 46
    void (*ci_ack_rollback)(struct mpq_conn *, struct ack_state *, uint8_t path_id);  // 47
    int (*ci_want_datagram_write)(struct mpq_datagram *, int on);                     // 48
    void *ci_slots_49_51[3];                                                          // 49-51
};

struct mpq_conn {
    const struct parse_funcs *cn_pf;     // frame and header set of the version in use
    struct mpq_attq_elem *cn_attq_elem;  // element in the advisory tick queue, or NULL
    struct mpq_cid cn_cid;               // log ID
    uint32_t cn_flags;
    uint8_t cn_version;
    // The connection proper.
    struct mpq_enc_session *cn_enc_session;  // NULL before it exists
    const struct conn_iface *cn_if;
    void *cn_conn_ctx;  // the application's context
    uint64_t cn_last_sent;
    uint64_t cn_last_ticked;
};

// The log ID, which is also the ID reported to the application.
static inline const struct mpq_cid *mpq_conn_id(const struct mpq_conn *conn) {
    return &conn->cn_cid;
}
static inline void *mpq_conn_get_ctx(const struct mpq_conn *conn) { return conn->cn_conn_ctx; }
static inline void mpq_conn_set_ctx(struct mpq_conn *conn, void *ctx) { conn->cn_conn_ctx = ctx; }
static inline void mpq_conn_make_stream(struct mpq_conn *conn) {
    conn->cn_if->ci_make_stream(conn);
}
static inline void mpq_conn_make_datagram(struct mpq_conn *conn) {
    conn->cn_if->ci_make_datagram(conn);
}
static inline void mpq_conn_close(struct mpq_conn *conn) { conn->cn_if->ci_close(conn); }
static inline void mpq_conn_abort(struct mpq_conn *conn) { conn->cn_if->ci_abort(conn); }
static inline void mpq_conn_going_away(struct mpq_conn *conn) { conn->cn_if->ci_going_away(conn); }
static inline enum mpq_conn_status mpq_conn_status(struct mpq_conn *conn, char *buf, unsigned sz) {
    return conn->cn_if->ci_status(conn, buf, sz);
}
