// mpq_conn_public: the part of a connection that its streams, send controllers
// and congestion controllers see. Stand-in record: it holds only the fields the
// per-path controllers use so far; the connection extends it, never replaces
// it. Engine-loop thread only.
//
// Streams see the connection through the second half of the record and the
// operations table mpq_conn_stream_if: the engine's tickable queue, the path
// table and the per-path send controllers. The connection fills both before
// it creates its first stream.
#pragma once

#include <sys/queue.h>

#include <cstdint>

#include "mpq/stream/mpq_cfcw.h"
#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/sendctl/mpq_rtt.h"

// Every per-path array of a connection is indexed by the one-byte path id.
#define MPQ_MAX_PATHS 32

struct malo;
struct mpq_hash;
struct mpq_conn;
struct mpq_crand;
struct datagram_reassembly_entry;
struct mpq_engine_public;
struct mpq_engine_settings;
struct mpq_mm;
struct mpq_packet_out;
struct mpq_send_ctl;
struct mpq_stream;
struct parse_funcs;

// What a stream reads of one record of the path table.
#define MPQ_PATH_RUNNING 100
struct mpq_path_view {
    uint8_t pv_id;
    uint8_t pv_has_socket;
    int32_t pv_state;  // MPQ_PATH_RUNNING, 60 or 30 suspended, -2 disabled, 0 closed
};

// Services of the engine, the path table and the send controllers that the
// streams call. Every slot must be filled.
struct mpq_conn_stream_if {
    // mpq_engine_add_conn_to_tickable
    void (*csi_add_conn_to_tickable)(struct mpq_conn_public *);
    // 1 while a user callback runs: the streams then never wake the connection
    int (*csi_in_callback)(const struct mpq_conn_public *);
    // The idx-th record of the path table in its iteration order (path 0
    // first): 0, or -1 past the end.
    int (*csi_path_at)(const struct mpq_conn_public *, unsigned idx, struct mpq_path_view *);

    // Send controller of one path (conn_pub->send_ctls[path id]).
    // A packet with at least `need` bytes of room, or NULL.
    struct mpq_packet_out *(*csi_get_packet_for_stream)(struct mpq_send_ctl *, unsigned need,
                                                        void *path, const struct mpq_stream *);
    // A new packet of the application space (handshake stream), or NULL.
    struct mpq_packet_out *(*csi_new_packet_out)(struct mpq_send_ctl *, unsigned, void *path);
    void (*csi_scheduled_one)(struct mpq_send_ctl *, struct mpq_packet_out *);
    // 0 when FIN was set on the stream's last unsent STREAM frame, else -1.
    int (*csi_turn_on_fin)(struct mpq_send_ctl *, const struct mpq_stream *);
    void (*csi_elide_stream_frames)(struct mpq_send_ctl *, uint64_t stream_id);
    int (*csi_can_send)(struct mpq_send_ctl *);
    int (*csi_have_delayed_packets)(const struct mpq_send_ctl *);
    enum packno_bits (*csi_packno_bits)(struct mpq_send_ctl *);
    // A scheduled packet grew by n bytes.
    void (*csi_incr_bytes_scheduled)(struct mpq_send_ctl *, unsigned n);
};

TAILQ_HEAD(mpq_stream_tailq, mpq_stream);

// Incoming messages still being reassembled, of one datagram flow or of all
// the flows of a connection (mpq_datagram). Zero-filled is empty.
struct mpq_dg_reasm {
    // Incomplete messages, oldest first fragment first.
    struct datagram_reassembly_entry *oldest, *newest;
    uint64_t bytes;    // what they hold, bookkeeping included
    uint32_t msgs;     // how many there are
    uint64_t dropped;  // incomplete messages given up to stay within the budget
    // Messages delivered (or given up whole) whose ids are remembered to drop
    // late copies, oldest first.
    struct datagram_reassembly_entry *done_oldest, *done_newest;
    uint32_t done;        // how many there are
    uint32_t done_limit;  // their bound; 0: MPQ_DATAGRAM_FLOW/CONN_DONE_IDS
    uint64_t forgotten;   // ids let go before their 5 s to stay within the bound
};

#define CP_SEND_BLOCKED (1u << 0)  // a connection-level BLOCKED frame is due
// Path 0 is dark (its packets go unanswered while another path answers):
// the control stream writes where the other streams do.
#define CP_PATH0_DARK (1u << 1)

struct mpq_conn_public {
    struct mpq_cid cp_cid;  // the connection's ID in log lines
    struct mpq_rtt_stats rtt_stats[MPQ_MAX_PATHS];
    // Engine services for the controllers, until the engine's public part
    // and the connection's operations are reachable from here. Either may be
    // NULL.
    struct mpq_crand *cp_crand;  // the engine's random-byte cache
    void (*cp_abort)(struct mpq_conn_public *, const char *reason);

    // The streams' part.
    const struct mpq_conn_stream_if *cp_stream_if;
    struct mpq_conn *lconn;
    const struct mpq_engine_settings *cp_settings;  // the engine's copy
    const struct parse_funcs *cp_pf;
    struct mpq_mm *mm;
    void *path;             // network path handed to the send controllers
    uint16_t cp_pack_size;  // largest packet size of the network path
    uint8_t cp_tag_len;     // packet-protection tag
    uint8_t cp_omit_cid;    // packets carry no connection ID
    uint32_t cp_flags;      // CP_*
    struct mpq_send_ctl *send_ctls[MPQ_MAX_PATHS];
    struct mpq_cfcw cfcw;
    struct {
        uint64_t cc_sent;  // bytes written by conn-capped streams
        uint64_t cc_max;   // the peer's connection window
        uint64_t cc_blocked;
    } conn_cap;
    // A stream is on a queue exactly while one of that queue's flags is set.
    struct mpq_stream_tailq sending_streams;  // WINDOW_UPDATE, BLOCKED, RST_STREAM due
    struct mpq_stream_tailq read_streams;
    struct mpq_stream_tailq write_streams;
    struct mpq_stream_tailq service_streams;  // on_close, free or abort due
    uint64_t last_tick;
    uint64_t last_prog;
    struct {
        uint64_t stream_frames_sent;
        uint64_t stream_bytes_sent;
    } conn_stats;

    // What the send controllers use besides lconn (tick queue, log ID),
    // path (the one network_path record), send_ctls and last_prog. The
    // connection fills these before it initialises a controller; the
    // operations may be NULL.
    struct malo *cp_packets_out;      // outgoing-packet records, loss records
    struct mpq_hash *cp_all_streams;  // values are struct mpq_stream *
    uint64_t cp_max_ack_delay;        // the connection's delayed-ACK time
    uint64_t cp_last_actv;            // last activity
    uint64_t cp_stream_acks;          // STREAM frames the peer acknowledged
    int cp_sched_mode;                // 255 redundant, 6 fast switching, 0
    uint8_t cp_sched_path;            // fast switching's choice (0 none): the streams' path
    int cp_hsk_done;                  // the handshake succeeded
    struct {
        uint64_t lost_packets;
        uint64_t retx_packets;
        uint64_t acked_via_loss;
    } cp_stats;
    // An ACK is due on the path / write it into the packet (the connection's
    // can_write_ack and write_ack operations).
    int (*cp_can_write_ack)(struct mpq_conn_public *, uint8_t path_id);
    void (*cp_write_ack)(struct mpq_conn_public *, struct mpq_packet_out *, uint8_t path_id);
    // The connection's internal-error operation.
    void (*cp_internal_error)(struct mpq_conn_public *, const char *reason);

    // The connection's datagram flows (struct mpq_datagram *), keyed by the
    // 4-byte flow id.
    struct mpq_hash *cp_datagrams;
    struct mpq_dg_reasm cp_dg_reasm;  // over all the flows
    struct mpq_engine_public *enpub;
};

#define MPQ_SCHED_REDUNDANT 255
#define MPQ_SCHED_FAST_SWITCHING 6

// Empty stream queues; the rest of the streams' part is the caller's.
static inline void mpq_conn_public_init_queues(struct mpq_conn_public *conn_pub) {
    TAILQ_INIT(&conn_pub->sending_streams);
    TAILQ_INIT(&conn_pub->read_streams);
    TAILQ_INIT(&conn_pub->write_streams);
    TAILQ_INIT(&conn_pub->service_streams);
}
