// mpq_full_conn: the client side of one gQUIC connection spread over up to
// 32 paths. It keeps a send controller, a receive history and RTT statistics
// per path id, attributes every received packet and every ACK to the path it
// arrived on, and lets the scheduling mode (255 redundant, 6 fast switching,
// 0 bonding) decide which path carries datagrams and the path frames. The
// paths themselves (sockets, states, pinger fields) belong to the path
// manager; the connection looks them up by id.
//
// The engine creates the connection, feeds it received packets, ticks it and
// asks it for packets through full_conn_iface. The engine core opens streams
// and datagram flows through the same table and hears back through its
// stream callback table. Everything runs on the engine-loop thread; time is
// the caller's (microseconds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpq/conn/mpq_alarmset.h"
#include "mpq/conn/mpq_conn.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/crypto/mpq_hsk_adapter.h"
#include "mpq/sendctl/mpq_rechist.h"
#include "mpq/sendctl/mpq_send_ctl.h"
#include "mpq/stream/mpq_stream_if.h"
#include "mpq/support/mpq_set.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_ver_neg.h"

struct hashmap;
struct path_manager;
struct mpq_engine_settings;

// fc_flags
#define FC_TIMED_OUT (1u << 2)
#define FC_ERROR (1u << 3)
#define FC_ABORTED (1u << 4)
#define FC_CLOSING (1u << 5)
#define FC_SEND_PING (1u << 6)
#define FC_NSTP (1u << 7)
#define FC_SEND_GOAWAY (1u << 8)
#define FC_SEND_WUF (1u << 9)
#define FC_CREATED_OK (1u << 13)
#define FC_CLOSE_READY (1u << 14)
#define FC_GOING_AWAY (1u << 15)
#define FC_GOAWAY_SENT (1u << 16)
#define FC_SUPPORT_PUSH (1u << 17)
#define FC_RECV_RESET (1u << 18)
#define FC_CLOSED (1u << 20)
#define FC_HSK_FAILED (1u << 21)
#define FC_ABORT_LOGGED (1u << 23)
#define FC_GOT_SREJ (1u << 24)
#define FC_NOPROG_TIMEOUT (1u << 25)
#define FC_WANT_DATAGRAM_WRITE (1u << 26)
#define FC_SEND_CLOSE_PATH (1u << 27)
#define FC_SEND_PATHS (1u << 28)
// The immediate-close condition.
#define FC_IMMEDIATE_CLOSE_FLAGS (FC_TIMED_OUT | FC_ERROR | FC_ABORTED | FC_HSK_FAILED)
// Any of these makes the status one of the closing codes.
#define FC_CLOSE_CONDITION_FLAGS                                                         \
    (FC_TIMED_OUT | FC_ERROR | FC_ABORTED | FC_CLOSING | FC_RECV_RESET | FC_HSK_FAILED | \
     FC_GOING_AWAY)

// sch_flags of a path's controller slot
#define SCH_SEND_PING (1u << 6)
#define SCH_SEND_STOP_WAITING (1u << 10)
#define SCH_ACK_QUEUED (1u << 11)
#define SCH_ACK_HAD_MISS (1u << 12)
#define SCH_SAVED_ACK (1u << 22)
#define SCH_SEND_PATH_INFO (1u << 26)
#define SCH_SEND_PING_REPLIES (1u << 27)

// Frames that make a packet ackable (mode 6 adds DATAGRAM), and the frames
// that count as retransmittable for the WINDOW_UPDATE rule.
#define FC_ACKABLE_FRAMES 0x381001D2u
#define FC_ACKABLE_FRAMES_FS 0x3C1001D2u
#define FC_RETX_FRAMES 0x381001F2u

#define FC_ERRMSG_SZ 256
#define FC_HIST_LEN 16
#define FC_ACK_DELAY UINT64_C(25000)        // ACK alarm after one ackable packet
#define FC_AUTO_TIMEOUT UINT64_C(10000000)  // datagram housekeeping period
#define FC_DG_HOLD UINT64_C(200000)  // longest wait of datagrams for a writable path, µs
#define FC_DG_IDLE 60000000ull              // a flow idle this long is destroyed
#define FC_PING_DEADLINE 1000000ull         // a ping response later than this is late
#define FC_PING_INTERVAL 7000000ull         // ping alarm period with nothing shortening it
#define FC_RECOVER_WINDOW 500000ull         // ping recovery after a suspension
#define FC_PATHS_SUSPEND_LOSS 600000000ull  // PATHS RTT codes
#define FC_PATHS_SUSPEND_RTT 1800000000ull
#define FC_PATHS_CODE_RTT 3600000000ull
#define FC_FS_KEEP_RTT 20000ull  // fast switching keeps a path below this RTT
#define FC_MAX_DG_ID 0xFFFFFFu   // flow ids are 24 bits on the wire

struct sched_record {
    int32_t sched_mode;
    uint8_t sched_path;
    uint32_t sched_switches;
};

// Fixed size record of the latest statistics (log_stats).
struct last_stats {
    struct conn_stats s;
};

struct full_conn {
    struct mpq_conn fc_conn;  // first: the engine's view
    struct mpq_conn_public fc_pub;
    uint32_t fc_flags;
    unsigned fc_version;  // index of the version in use
    uint8_t fc_hsk_done;  // the handshake succeeded
    struct path_manager *fc_pm;
    void *fc_core_ctx;  // the engine core's context (its on_new_conn writes it)
    struct sched_record *fc_sched;
    struct mpq_engine_public *fc_enpub;
    const struct mpq_engine_settings *fc_settings;
    struct network_path fc_path;
    struct client_hsk_ctx fc_hsk_ctx;
    struct mpq_stream *fc_hsk_stream;

    // Stream callback sets: 0 the application's, 1 the handshake stream's,
    // 2 a copy of 0.
    struct {
        const struct mpq_stream_if *stream_if;
        void *stream_if_ctx;
    } fc_stream_ifs[3];

    // Per path id.
    struct mpq_rechist fc_rechist[MPQ_MAX_PATHS];
    struct mpq_send_ctl fc_send_ctl[MPQ_MAX_PATHS];
    struct mpq_alarmset fc_path_alset[MPQ_MAX_PATHS];  // each controller's retransmission alarms
    uint8_t fc_path_live[MPQ_MAX_PATHS];               // controller and history exist
    // Frames went to this path's controller while it did not run, because
    // no running path was left to take them: they move on to the stream
    // path once one runs.
    uint8_t fc_path_refuge[MPQ_MAX_PATHS];
    // The last packet number an earlier controller of the path id sent: a
    // rebuilt path numbers on from there, so an ACK or a late packet of the
    // path it replaces is never taken for one of its own.
    uint64_t fc_path_last_sent[MPQ_MAX_PATHS];
    // The largest number received under the earlier controller: packet
    // numbers of a rebuilt path are restored next to it until the new
    // history holds more, as the peer may number on from its old packets.
    uint64_t fc_path_last_recv[MPQ_MAX_PATHS];
    uint64_t fc_largest_ack_packno[MPQ_MAX_PATHS];
    uint64_t fc_largest_sw_packno[MPQ_MAX_PATHS];
    uint32_t fc_n_slack_akbl[MPQ_MAX_PATHS];
    uint32_t fc_n_stop_waiting[MPQ_MAX_PATHS];  // STOP_WAITING frames taken since the last ACK
    struct ack_info fc_saved_ack[MPQ_MAX_PATHS];

    uint64_t fc_serve_counter;
    struct mpq_alarmset fc_alset;  // 0 handshake, 4 ping, 6 idle, 7 ACK, 17 datagram housekeeping

    // Streams.
    struct {
        unsigned max_streams_out;
        unsigned max_streams_in;
        unsigned default_sfcw;
    } fc_cfg;
    uint64_t fc_last_stream_id;  // last client id handed out
    unsigned fc_n_delayed_streams;
    uint64_t fc_max_peer_stream_id;
    uint64_t fc_goaway_stream_id;
    uint8_t fc_got_goaway;
    struct mpq_set64 fc_closed_streams[2];  // by id parity, holding id >> 1
    uint64_t fc_peer_top;                   // largest id >> 1 of a peer stream seen; 0 none
    uint64_t fc_peer_skipped;               // peer ids below it never seen
    uint64_t *fc_pending_resets;
    unsigned fc_n_pending_resets, fc_pending_resets_alloc;
    uint64_t fc_first_noprog_check;  // 0 until the first tick
    uint32_t fc_n_cons_unretx;

    uint32_t fc_next_dg_id;  // last flow id handed out; all ones before the first (1, 3, 5 ...)

    struct ver_neg fc_ver_neg;
    unsigned char fc_ver_tag[4];
    struct mpq_cid fc_cid;  // the client's CID; the log ID is its reverse
    unsigned fc_orig_versions;
    uint64_t fc_last_ping_sched_ms;
    uint64_t fc_last_ping_req_s;
    uint64_t fc_last_mem_log;

    struct conn_stats fc_stats;
    struct last_stats *fc_last_stats;
    struct {
        uint64_t time;
        uint32_t frame_types;
    } fc_recv_hist[FC_HIST_LEN], fc_sent_hist[FC_HIST_LEN];
    unsigned fc_recv_hist_idx, fc_sent_hist_idx;
    char *fc_errmsg;
    unsigned fc_crypto_level;
    struct hashmap *fc_closed_paths;  // uint8_t path ids to announce in CLOSE_PATH

    // Watch on path 0: when each path last answered (an ACK that
    // acknowledged something new, or a ping response in time); since when
    // path 0 holds retransmittable packets nobody answered; since when it is
    // dark (0 while it is not, CP_PATH0_DARK) and when it was last probed.
    uint64_t fc_path_answered[MPQ_MAX_PATHS];
    uint64_t fc_p0_unanswered_since;
    uint64_t fc_p0_dark_since;
    uint64_t fc_p0_probed;
    // Since when the connection waits for any answer: the first packet
    // asking for one (retransmittable frames or a ping request) after the
    // last answer on any path; 0 while nothing waits.
    uint64_t fc_asked_since;

    // Fast switching found no path to write on: logged when that starts
    // (the text of its first attempt) and when it ends, with the attempts.
    uint64_t fc_nowrite_attempts;
    // Since when datagrams wait for a writable path (0: they do not).
    uint64_t fc_dg_held_since;
};

extern const struct conn_iface full_conn_iface;

// A new client connection, or NULL (errno kept). Only versions 0-4 of the
// mask count. max_packet_size 0: the engine's, else 1370 (IPv4) / 1350.
// The engine public part carries the settings, the application's stream
// callbacks are given here, the path manager and scheduling mode come from
// the engine public part. Path 0 gets its controller at once.
struct mpq_conn *mpq_gquic_full_conn_client_new(
    struct mpq_engine_public *enpub, const struct mpq_stream_if *stream_if, void *stream_if_ctx,
    unsigned versions, unsigned flags, const char *hostname, unsigned short max_packet_size,
    int is_ipv4, const unsigned char *sess_resume, size_t sess_resume_len, uint64_t now);

// (Re)creates the controller and receive history of a path.
int mpq_conn_init_path_ctl(struct mpq_conn *, uint8_t path_id);
// 0, or -1 when no path has that id.
int mpq_conn_close_path(struct mpq_conn *, uint8_t path_id, int warn, int announce);
// 1 when another running path could take over what path_id holds, so that
// closing it loses nothing; else 0.
int mpq_conn_path_replaceable(struct mpq_conn *, uint8_t path_id);

// Fills the two path slots of the engine hooks (init path, close path).
struct zv_engine_hooks;
void mpq_full_conn_fill_hooks(struct zv_engine_hooks *);

// Arms the ping alarm at now + the ping period (after authentication).
void mpq_set_ping_alarmset(struct mpq_conn *, uint64_t now);

// The largest packet number received on a path: what the engine restores
// truncated packet numbers against. 0 for a path with nothing received.
uint64_t mpq_full_conn_largest_recv(struct mpq_conn *, uint8_t path_id);

// Since when the connection has asked for an answer that no path gave
// (µs; 0 while nothing waits): how long the session has been deaf.
uint64_t mpq_full_conn_unanswered_since(struct mpq_conn *);
// Whether STREAM data waits in a packet of any path, to be sent or to be
// acknowledged (data a stream's or the connection's window holds back is
// never put in a packet, so a slow reader at the far end does not count),
// and how many STREAM frames the peer acknowledged so far: with
// data waiting and that count still, no stream makes progress.
bool mpq_full_conn_stream_data_waiting(struct mpq_conn *);
uint64_t mpq_full_conn_stream_acks(struct mpq_conn *);

// The peer's settings from the handshake; 0 or -1 (connection aborted).
int mpq_full_conn_on_peer_config(struct full_conn *, unsigned cfcw, unsigned sfcw, unsigned mids);
// Stateless reject during the handshake; 0 or -1.
int mpq_gquic_full_conn_srej(struct mpq_conn *);

// Fast-switching choice with `running` running paths: a path id or -1.
int mpq_path_select_fast_switching(struct full_conn *, uint8_t running);
int mpq_select_send_path(struct full_conn *, int running);
// Whether path p can take more data now.
int write_is_possible(struct full_conn *, uint8_t path_id);
// Whether the ring of path p shows 10 consecutive sequence numbers.
struct zv_path;
int check_if_path_ok(const struct zv_path *);
int enable_disabled_path(struct full_conn *, struct zv_path *);

static inline struct full_conn *full_conn_of(struct mpq_conn *lconn) {
    return reinterpret_cast<struct full_conn *>(lconn);
}
