// mpq_stream: one bidirectional byte channel of the multipath connection:
// the proxied TCP connections, the control stream and the handshake stream.
// The connection creates streams, keeps them in its stream table, hands them
// incoming STREAM, RST_STREAM, WINDOW_UPDATE, BLOCKED and GOAWAY frames,
// reports the frames they sent and walks its queues (conn_pub's sending, read,
// write and service queues) to dispatch callbacks and free streams; a stream
// never frees itself. The user (engine core, handshake client) reads, writes
// and closes through the calls below, usually from inside its callbacks.
// Each STREAM frame goes to the send controller of the path chosen for it.
// Engine-loop thread only.
#pragma once

#include <sys/queue.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "mpq/stream/mpq_sfcw.h"
#include "mpq/stream/mpq_stream_if.h"
#include "mpq/support/mpq_hash.h"
#include "utils/zv_list.h"

struct data_in;
struct mpq_conn;
struct mpq_conn_public;
struct mpq_packet_out;
struct stream_frame;

// State flags (stream_flags).
#define STREAM_GOT_FIN (1u << 0)
#define STREAM_GOT_RST (1u << 1)
#define STREAM_WRITE_GOING (1u << 2)  // the write loop runs; cleared when a write stops short
#define STREAM_U_READ_DONE (1u << 3)
#define STREAM_U_WRITE_DONE (1u << 4)  // the user shut down writing
#define STREAM_FIN_SENT (1u << 5)
#define STREAM_RESET_SENT (1u << 6)
#define STREAM_READ_AT_FIN (1u << 7)
#define STREAM_FINISHED (1u << 8)  // on the service queue to be freed
#define STREAM_ONCLOSE_DONE (1u << 9)
#define STREAM_READ_FRAME_CACHED (1u << 10)
#define STREAM_UNSENT_ELIDED (1u << 15)
#define STREAM_FORCED_DONE (1u << 16)  // critical stream shut down internally
#define STREAM_ONNEW_DONE (1u << 17)
#define STREAM_GOT_GOAWAY (1u << 20)
#define STREAM_RST_SENT_ACKED (1u << 22)
#define STREAM_BLOCKED_FRAME_SENT (1u << 23)
#define STREAM_RST_SEEN_BY_READ (1u << 24)
#define STREAM_RST_SENT STREAM_RESET_SENT

// Behaviour flags (sm_bflags), the lowest 14 bits of the creation flags.
#define SMBF_CRYPTO (1u << 3)              // the handshake stream
#define SMBF_CRITICAL (1u << 4)            // unseen by the user: no connection window, no priority
#define SMBF_DATA_IN_SWITCHABLE (1u << 5)  // the store may switch between its two kinds
#define SMBF_DISPATCH_ONCE (1u << 6)       // on_read and on_write once per dispatch
#define SMBF_CONN_CAPPED (1u << 7)         // writes count against conn_cap
#define SMBF_ONCLOSE_AFTER_ACKS (1u << 13)  // on_close waits for every ACK
#define SMBF_MASK ((1u << 14) - 1)

// Creation flags beyond the behaviour bits.
#define SCF_CRITICAL SMBF_CRITICAL
#define SCF_CALL_ON_NEW (1u << 14)
#define SCF_USE_DI_HASH (1u << 15)
#define SCF_CRYPTO_FRAMES (1u << 16)

// Queue flags (sm_qflags): which connection queue the stream is on and why.
#define SMQF_WANT_READ (1u << 0)
#define SMQF_WANT_WRITE (1u << 1)
#define SMQF_WANT_FLUSH (1u << 2)
#define SMQF_SEND_WUF (1u << 3)
#define SMQF_SEND_BLOCKED (1u << 4)
#define SMQF_SEND_RST (1u << 5)
#define SMQF_ONCLOSE_DUE (1u << 6)
#define SMQF_FREE_DUE (1u << 7)
#define SMQF_ABORT_CONN_DUE (1u << 8)
#define SMQF_SEND_STOP_SENDING (1u << 10)  // never set
#define SMQF_AWAIT_FINAL_OFFSET (1u << 11)  // on no queue
#define SMQF_WRITE_Q_FLAGS (SMQF_WANT_WRITE | SMQF_WANT_FLUSH)
#define SMQF_SENDING_FLAGS \
    (SMQF_SEND_WUF | SMQF_SEND_BLOCKED | SMQF_SEND_RST | SMQF_SEND_STOP_SENDING)
#define SMQF_SERVICE_FLAGS (SMQF_ONCLOSE_DUE | SMQF_FREE_DUE | SMQF_ABORT_CONN_DUE)

// The engine core's proxy context: copied in by the core's on_new_stream.
// The stream code reads only `kind`.
#define MPQ_STREAM_KIND_CONTROL 1
struct mpq_stream_dial {
    uint16_t header_sent;
    uint8_t framed;
    uint8_t kind;   // 0 proxied TCP connection, MPQ_STREAM_KIND_CONTROL
    uint16_t port;  // network order
    uint32_t addr;  // IPv4, network order
    void *user_data;
    void (*read_cb)(uint64_t stream_id, void *user_data);
    void (*close_cb)(uint64_t stream_id, void *user_data);
    void *client;
    uint64_t new_stream_id;
};

#define SM_HIST_LEN 64

struct frame_gen_ctx;

struct mpq_stream {
    uint64_t id;
    uint32_t stream_flags;
    uint32_t sm_bflags;
    uint32_t sm_qflags;
    uint32_t n_unacked;  // sent packets, not yet acknowledged, holding a frame of ours
    const struct mpq_stream_if *stream_if;
    mpq_stream_ctx_t *st_ctx;
    struct mpq_conn_public *conn_pub;
    TAILQ_ENTRY(mpq_stream) next_send_stream, next_read_stream, next_write_stream,
        next_service_stream, next_prio_stream;

    uint64_t tosend_off;  // offset of the next byte to put into a STREAM frame
    uint64_t sm_payload;  // bytes packetised so far
    uint64_t max_send_off;
    uint64_t sm_last_recv_off;  // advertised in the last WINDOW_UPDATE
    uint64_t error_code;        // of the RST_STREAM to send

    struct data_in *data_in;
    uint64_t read_offset;  // next byte the user reads
    struct mpq_sfcw fc;

    uint64_t sm_flush_to;
    uint64_t sm_flush_to_payload;
    uint64_t blocked_off;  // where a BLOCKED frame was last scheduled

    struct mpq_stream_dial sm_dial;
    struct zv_list sm_proxy_frames;
    uint64_t sm_proxy_queued;  // bytes of the queued frames not yet taken
    uint64_t sm_proxy_drain_below;
    void (*sm_proxy_drained)(uint64_t stream_id, void *user_data);  // one-shot

    unsigned char *sm_buf;  // write buffer
    void *sm_onnew_arg;
    uint64_t sm_fin_off;  // known from FIN

    size_t (*sm_frame_header_sz)(const struct mpq_stream *, unsigned data_sz);
    int (*sm_write_to_packet)(struct frame_gen_ctx *, size_t size);
    size_t (*sm_write_avail)(const struct mpq_stream *);
    int (*sm_readable)(struct mpq_stream *);

    uint64_t sm_cache_off;  // read offset of the cached frame-at-offset answer
    uint64_t sm_last_prog;
    uint16_t sm_n_buffered;
    uint16_t sm_n_allocated;
    uint8_t sm_priority;  // 256 minus the priority: smaller comes first
    uint8_t sm_saved_want_write;
    uint8_t sm_cache_answer;
    uint8_t sm_hist_idx;
    char sm_hist_buf[SM_HIST_LEN];
    struct mpq_hash_elem sm_hash_el;  // the connection's all-streams table
};

// A stream, or NULL when memory runs out (or for SCF_CRYPTO_FRAMES, which
// none of the carried versions use). initial_window 0 means 16384.
struct mpq_stream *mpq_stream_new(uint64_t id, struct mpq_conn_public *,
                                  const struct mpq_stream_if *, void *stream_if_ctx,
                                  unsigned initial_window, uint64_t initial_send_off,
                                  unsigned ctor_flags);
// Calls on_new_stream once and keeps its result as the stream context.
void mpq_stream_call_on_new(struct mpq_stream *);
// Calls on_close once (the connection's service pass).
void mpq_stream_call_on_close(struct mpq_stream *);
// Closes both sides, calls on_close if still due, leaves every queue and
// frees the stream and its data.
void mpq_stream_destroy(struct mpq_stream *);

// Incoming frames. 0, or -1 for a connection error; frame_in owns the frame
// (and its packet reference) in every case.
int mpq_stream_frame_in(struct mpq_stream *, struct stream_frame *);
int mpq_stream_rst_in(struct mpq_stream *, uint64_t offset, uint64_t error_code);
void mpq_stream_window_update(struct mpq_stream *, uint64_t offset);
int mpq_stream_set_max_send_off(struct mpq_stream *, uint64_t offset);
void mpq_stream_peer_blocked_gquic(struct mpq_stream *);
void mpq_stream_received_goaway(struct mpq_stream *);

// Reports of the connection's frame writers.
uint64_t mpq_stream_fc_recv_off(struct mpq_stream *);  // WINDOW_UPDATE written
void mpq_stream_blocked_frame_sent(struct mpq_stream *);
void mpq_stream_rst_frame_sent(struct mpq_stream *);
// One STREAM, CRYPTO or RST_STREAM frame of the stream was acknowledged (or
// taken out of its packet).
void mpq_stream_acked(struct mpq_stream *, unsigned frame_type);
// The same for a frame the peer acknowledged: its STREAM data counts as the
// connection's progress (cp_stream_acks).
void mpq_stream_acked_by_peer(struct mpq_stream *, unsigned frame_type);

// Connection close and GOAWAY.
void mpq_stream_maybe_reset(struct mpq_stream *, uint64_t error_code, int do_close);
void mpq_stream_shutdown_internal(struct mpq_stream *);

// Callback dispatch, from the connection's read and write passes.
void mpq_stream_dispatch_read_events(struct mpq_stream *);
void mpq_stream_dispatch_write_events(struct mpq_stream *);

// The user's calls: -1 with errno on failure.
ssize_t mpq_stream_read(struct mpq_stream *, void *buf, size_t len);
ssize_t mpq_stream_readv(struct mpq_stream *, const struct iovec *, int iovcnt);
// Reading without a copy: hands up to MPQ_READF_IOV pieces of the readable
// bytes, where they lie in their packets, to `take`, which returns how many
// bytes (from the front) it used; only those count as read. Results as
// mpq_stream_readv; -1 with EWOULDBLOCK when `take` used nothing.
#define MPQ_READF_IOV 256
typedef size_t (*mpq_stream_take_f)(void *ctx, const struct iovec *, int iovcnt);
ssize_t mpq_stream_readf(struct mpq_stream *, mpq_stream_take_f take, void *ctx);
// Bytes the stream took (all of them, however many frames they filled).
ssize_t mpq_stream_write(struct mpq_stream *, const void *buf, size_t len);
ssize_t mpq_stream_writev(struct mpq_stream *, const struct iovec *, int iovcnt);
int mpq_stream_flush(struct mpq_stream *);
int mpq_stream_wantread(struct mpq_stream *, int is_on);
int mpq_stream_wantwrite(struct mpq_stream *, int is_on);
int mpq_stream_shutdown(struct mpq_stream *, int how);
int mpq_stream_close(struct mpq_stream *);
// Priority 1 to 256 (256 is visited first; client streams start at 16); -1
// with EINVAL out of range or for a critical stream.
int mpq_stream_set_priority(struct mpq_stream *, unsigned priority);
unsigned mpq_stream_priority(const struct mpq_stream *);

// Queries.
int mpq_stream_readable(struct mpq_stream *);
size_t mpq_stream_write_avail(const struct mpq_stream *);
int mpq_stream_is_write_reset(const struct mpq_stream *);
// Reset received or sent, or a reset scheduled.
int mpq_stream_is_reset(const struct mpq_stream *);
int mpq_stream_is_closed(const struct mpq_stream *);
int mpq_stream_has_unacked_data(const struct mpq_stream *);
struct mpq_conn *mpq_stream_conn(const struct mpq_stream *);
uint64_t mpq_stream_combined_send_off(const struct mpq_stream *);
size_t mpq_stream_mem_used(const struct mpq_stream *);
// Bytes of data that fit into one packet after its headers and a STREAM
// frame header for data_sz bytes.
size_t mpq_stream_flush_threshold(const struct mpq_stream *, unsigned data_sz);
