// Engine client: owns the QUIC client engine and its one multipath
// connection to the access node. Created and destroyed on the caller's
// thread of the exported interface (under g_quic_mutex), which only posts
// synchronous messages to the engine loop and waits; everything else runs on
// the engine loop.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_cid.h"
#include "zv_engine.h"

struct message_loop;
struct zv_quic_ctx;
struct interface_record;
struct mpq_conn;
struct zv_sample;

// Connects in up to three attempts and waits for the handshake and the
// control-stream authentication. Failures are reported through
// zv_report_error (101, 105, 107); returns none after the last one, or at
// once when a stop cancels the start of `epoch` (101, see zv_cancel_starts).
zv_quic_ctx *zv_quic_init_and_connect(message_loop *loop, const char *host, int64_t port,
                                      void (*sample_callback)(zv_sample *), uint64_t epoch);
// Wakes the start that waits for the node, if any, to look at its epoch.
void zv_quic_wake_start_waiter();
void zv_quic_destroy(zv_quic_ctx *ctx);

// The connection's ID, read on the engine loop; none without a connection.
// Must not be called on the engine loop's thread.
bool zv_quic_connection_id(zv_quic_ctx *ctx, mpq_cid *out);

// The host reported an interface change (SetNetworkStatus).
void update_network_interface(zv_quic_ctx *ctx, interface_record *record);

// Loop thread: processes the engine and re-arms its timer.
void zv_quic_process_conns(zv_quic_ctx *ctx);
// Timer setting for an earliest-tick delay of diff µs: negative or below the
// granularity waits the granularity; at most 2 s plus the sub-second part.
void zv_quic_tick_timeval(int diff, uint32_t granularity, long *sec, long *usec);
// The session cannot carry traffic: the connection is closed at once (the
// node is told), and the lost-connection path reconnects. Loop thread,
// outside the engine's processing.
void zv_client_restart(zv_quic_ctx *ctx);
// The control session's call once the authentication state is final.
void zv_client_on_auth_done(zv_quic_ctx *ctx, int state);
// Loop thread, outside the engine's processing: a link came up. A
// reconnection that waited for a link starts, and sending that paused
// because no path could send tries again at once.
void zv_client_links_changed(zv_quic_ctx *ctx);
// Whether the client is cut off: no route leads to the node, or no path
// could send the last packet tried. The session's deafness watch holds off
// meanwhile.
bool zv_client_offline(zv_quic_ctx *ctx);

// Streams to the access node (engine loop thread). Every stream starts with
// a 12-byte opening header naming its destination (kind 1: the control
// stream). -1001: no engine client, connection or such stream.
enum { ZV_CLIENT_NO_STREAM = -1001 };
typedef void (*zv_stream_cb)(uint64_t stream_id, void *user_data);
int64_t zv_client_dial(zv_quic_ctx *ctx, uint32_t addr, uint16_t port, uint8_t kind,
                       zv_stream_cb read_cb, zv_stream_cb close_cb, void *user_data);
// As zv_client_dial, but when every stream the node allows is open the dial
// waits, in order, for one to close (bounded by the engine settings
// cfg_max_delayed_streams and cfg_delayed_stream_wait): ZV_CLIENT_DIAL_WAITS
// is returned, and ready(stream id, user data) runs once the stream is made,
// or ready(ZV_CLIENT_NO_STREAM, user data) when the dial gives up (its time
// is over, the engine client stops, the reconnection found no route to the
// node for as long as a dial may wait). After the node's GOAWAY, and while a
// lost connection is being made again, the dial waits for the next
// connection. ready runs inside engine callbacks: it must not send or
// process the engine. Before the first handshake, and past the bounds, the
// result is ZV_CLIENT_NO_STREAM at once.
enum { ZV_CLIENT_DIAL_WAITS = -1002 };
typedef void (*zv_dial_ready_cb)(int64_t stream_id, void *user_data);
int64_t zv_client_dial_or_wait(zv_quic_ctx *ctx, uint32_t addr, uint16_t port, uint8_t kind,
                               zv_stream_cb read_cb, zv_stream_cb close_cb, zv_dial_ready_cb ready,
                               void *user_data);
// Takes the waiting dial of user_data out of the queue (its ready callback
// never runs): 0, or ZV_CLIENT_NO_STREAM when none waits for it.
int zv_client_dial_cancel(zv_quic_ctx *ctx, void *user_data);
// Dials waiting for a stream now.
size_t zv_client_dials_waiting(const zv_quic_ctx *ctx);
// Queues data (after the opening header on the first send) and processes the
// engine, which writes it. Not from inside a stream callback.
int zv_client_send(zv_quic_ctx *ctx, uint64_t stream_id, const void *data, size_t len);
// Bytes read; -1 with errno 0 at the end of the stream (its FIN); negative
// with errno EAGAIN when nothing is buffered, with another errno (ECONNRESET:
// the stream was reset) when the stream ended early.
ssize_t zv_client_read(zv_quic_ctx *ctx, uint64_t stream_id, void *buf, size_t len);
// As zv_client_read, without the copy: take(arg, pieces, count) gets the
// readable bytes where they lie and returns how many it used, from the
// front; the rest stays in the stream (negative with EAGAIN when it used
// none). The pieces are valid only during the call.
typedef size_t (*zv_client_take_cb)(void *arg, const struct iovec *iov, int iovcnt);
ssize_t zv_client_readf(zv_quic_ctx *ctx, uint64_t stream_id, zv_client_take_cb take, void *arg);
int zv_client_dial_close(zv_quic_ctx *ctx, uint64_t stream_id);
// Finishes the write side once everything queued is written (FIN after the
// data); the read side stays open. Processes the engine: not from inside a
// stream callback.
int zv_client_shutdown_write(zv_quic_ctx *ctx, uint64_t stream_id);
// Turns reading on or off; a reader that cannot take more turns it off.
int zv_client_wantread(zv_quic_ctx *ctx, uint64_t stream_id, int on);
// Bytes queued by zv_client_send that the stream has not taken yet (the
// stream takes them as its flow-control window allows); -1001.
int64_t zv_client_queued(zv_quic_ctx *ctx, uint64_t stream_id);
// Once the stream has taken enough that fewer than `below` bytes stay
// queued, drained(stream id, user data) runs once. It runs inside a stream
// callback, so it must not send or process the engine; nothing runs after
// the stream was closed by its user. 0 or -1001.
int zv_client_when_drained(zv_quic_ctx *ctx, uint64_t stream_id, uint64_t below,
                           zv_stream_cb drained);
// The most bytes one stream has held queued on this engine client.
uint64_t zv_client_queued_peak(zv_quic_ctx *ctx);
// The engine client running on this loop thread, or none. Loop thread only:
// set while the engine client is started, cleared when it is torn down.
zv_quic_ctx *zv_quic_loop_ctx(void);
// The 12-byte opening header of a stream to addr:port (network order).
void zv_client_opening_header(uint8_t out[12], uint8_t kind, uint32_t addr, uint16_t port);

// Datagram flows to the access node (engine loop thread): proxied UDP. Each
// payload is cut into fragments of at most 1300 bytes, the first behind an
// 11-byte proxy header naming the destination.
enum { ZV_DATAGRAM_HEADER = 11, ZV_DATAGRAM_PIECE = 1300 };
struct mpq_datagram;
// A received payload: family AF_INET or AF_INET6, address and port as the
// node's header carries them (network order).
typedef void (*zv_datagram_cb)(uint32_t flow_id, void *user_data, int family, uint32_t addr,
                               uint16_t port, const uint8_t *data, size_t len);
typedef void (*zv_datagram_close_cb)(uint32_t flow_id, void *user_data);

// The datagram dial record: parameters of the flow being opened, copied into
// the flow when the connection creates it.
struct zv_datagram_dial {
    uint16_t port;  // network order
    uint32_t addr;  // IPv4, network order
    void *user_data;
    zv_datagram_cb datagram_cb;
    zv_datagram_close_cb close_cb;
    uint32_t new_flow_id;  // all ones while no flow was created
};

// The new flow's id, or -1001.
int64_t zv_client_dial_datagram(zv_quic_ctx *ctx, uint32_t addr, uint16_t port,
                                zv_datagram_cb datagram_cb, zv_datagram_close_cb close_cb,
                                void *user_data);
// Queues the payload for addr:port (network order) and processes the engine.
// 0 also when there is no connection or len is 0 (nothing is sent); -1 when
// the flow does not exist or the payload cannot be carried. Not from inside a
// stream or flow callback.
int zv_client_send_datagram(zv_quic_ctx *ctx, uint32_t flow_id, const void *data, size_t len,
                            uint32_t addr, uint16_t port);
// Takes the flow out of the connection and destroys it; its close callback
// gets no user data. Always 0.
int zv_client_dial_close_datagram(zv_quic_ctx *ctx, uint32_t flow_id);
int32_t ceil_div(int32_t a, int32_t b);
// The fragments of one payload appended to the flow's queue, under the
// flow's next sequence number. -1 (nothing queued) when the payload does not
// fit the fragments' 16-bit offsets or memory runs out; 0, with nothing
// queued, when the flow already holds as many fragments as it may.
int zv_client_queue_datagram(mpq_datagram *flow, const void *data, size_t len, uint32_t addr,
                             uint16_t port);
// The flow callbacks of the connection's callback table.
void *zv_client_on_new_datagram(void *ctx, mpq_datagram *flow);
void zv_client_on_datagram(mpq_datagram *flow, const void *data, size_t size);
void zv_client_on_dg_close(mpq_datagram *flow);
