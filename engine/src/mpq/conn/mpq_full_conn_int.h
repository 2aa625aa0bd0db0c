// Helpers the full connection's sources share (record, tick, paths, streams).
// Not for other callers. Engine-loop thread.
#pragma once

#include "conn/path_manager.h"
#include "mpq/conn/mpq_full_conn.h"
#include "mpq/support/mpq_logger.h"

#define FC_CID(fc) (&(fc)->fc_conn.cn_cid)
#define FC_LOG(fc, level, ...) MPQ_LOG2(MPQLM_CONN, level, FC_CID(fc), __VA_ARGS__)
#define FC_EVLOG(fc, level, ...) MPQ_LOG2(MPQLM_EVENT, level, FC_CID(fc), __VA_ARGS__)

// Records the reason, logs the first one and sets FC_ERROR.
void fc_abort(struct full_conn *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fc_abort_warn(struct full_conn *, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A fresh random CID; the log ID becomes its reverse.
void fc_new_cid(struct full_conn *);

// Path table walk that keeps the table's own iterator for an outer walk.
struct fc_path_walk {
    struct mpq_hash *h;
    struct mpq_hash_elem *saved;
};
struct zv_path *fc_paths_first(struct full_conn *, struct fc_path_walk *);
struct zv_path *fc_paths_next(struct fc_path_walk *);
void fc_paths_done(struct fc_path_walk *);
struct zv_path *fc_path_find(struct full_conn *, uint8_t path_id);

static inline int fc_sched_mode(const struct full_conn *fc) { return fc->fc_sched->sched_mode; }
static inline struct mpq_send_ctl *fc_ctl(struct full_conn *fc, uint8_t p) {
    return &fc->fc_send_ctl[p];
}
static inline int fc_immediate_close(const struct full_conn *fc) {
    return (fc->fc_flags & FC_IMMEDIATE_CLOSE_FLAGS) != 0;
}
// The engine may send at all (socket not blocked).
int fc_engine_can_send(struct full_conn *);
void fc_ask_for_tick(struct full_conn *);

// Writers and handlers of the path frames and pings (paths source).
void ping_alarm_expired(enum alarm_id, void *ctx, uint64_t expiry, uint64_t now);
int generate_ping_frame(struct full_conn *, struct zv_path *, uint16_t code, uint16_t seq,
                        uint64_t now);
unsigned process_ping_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                            size_t);
unsigned process_paths_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                             size_t);
unsigned process_close_path_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                                  size_t);
int mpq_send_paths_frame(struct full_conn *, uint8_t path_id);
int mpq_send_close_path_frame(struct full_conn *, uint8_t path_id);
int mpq_send_path_info_frame(struct full_conn *, struct zv_path *);
// Moves the STREAM data of path p's outstanding packets to the path the
// streams use now (path closed or no longer running).
void fc_move_stream_data_off_path(struct full_conn *, uint8_t path_id);
// The same for every frame path p holds that may travel on any path: STREAM
// data as above, and the other frames of its unacknowledged and lost packets
// (path closed, no longer running, or path 0 dark).
void fc_move_frames_off_path(struct full_conn *, uint8_t path_id);
// A packet whose path closed before it was settled (sent or not): its
// stream data and the frames that serve the streams go on the stream path;
// with none, every read window is announced again. The caller destroys it.
void fc_rescue_packet(struct full_conn *, struct mpq_packet_out *);
void fc_windows_lost(struct full_conn *);
// Only what path p's lost packets hold: they are not sent again on p.
void fc_move_lost_frames_off_path(struct full_conn *, uint8_t path_id);
// The path stream frames take now: in fast switching the chosen path while
// it runs; else the first running non-zero path with a socket, else 0.
uint8_t fc_stream_path(struct full_conn *);
// Where what path p holds goes when p stops: the stream path; when that is p
// itself or has no controller (no other path runs), any other path with a
// controller and a socket, though it does not run yet (a rebuilt path that
// waits to be enabled sends what it holds), and from there on to the stream
// path once one runs. Dropped, the data would leave a hole in its stream
// that nothing fills again: the transfer would freeze for good.
// MPQ_MAX_PATHS when there is none.
uint8_t fc_refuge_path(struct full_conn *, uint8_t p);
// The tick's part: frames kept on a path that did not run go on to the
// stream path once that runs.
void fc_leave_refuges(struct full_conn *, uint8_t stream_path);
// The path a stream's frames take: the control stream's path 0 unless path 0
// is dark, every other stream's the stream path (given).
uint8_t fc_frame_path(struct full_conn *, const struct mpq_stream *, uint8_t stream_path);
static inline int fc_path0_dark(const struct full_conn *fc) {
    return (fc->fc_pub.cp_flags & CP_PATH0_DARK) != 0;
}
// Path p answered at `when`: an ACK acknowledged something new, or a ping
// response came in time.
void fc_path_answered(struct full_conn *, uint8_t path_id, uint64_t when);
// Path 0's watch, at every tick and when its alarm rings: path 0 becomes
// dark or running again, and is probed while it is dark.
void fc_watch_path0(struct full_conn *, uint64_t now);
void path0_watch_alarm(enum alarm_id, void *ctx, uint64_t expiry, uint64_t now);
// A path was built or rebuilt: the ping alarm rings at the next tick.
void fc_ping_new_path(struct full_conn *);
// Pads over the CLOSE_PATH frames of po that name a path rebuilt since;
// how many.
unsigned fc_drop_stale_close_paths(struct full_conn *, struct mpq_packet_out *);
// Sets a path's state; a running path that stops running gives its stream
// data to the stream path.
void fc_set_path_state(struct full_conn *, struct zv_path *, int32_t state);

// Streams, handshake, close (streams source).
unsigned process_stream_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                              size_t);
unsigned process_rst_stream_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                                  size_t);
unsigned process_goaway_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                              size_t);
unsigned process_crypto_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                              size_t);
void fc_process_ver_neg_packet(struct full_conn *, struct mpq_packet_in *);
void fc_read_pass(struct full_conn *);
// 0 when every due frame was written, -1 when the pass stopped.
int fc_sending_streams_pass(struct full_conn *, uint8_t path_id);
int fc_write_pending_resets(struct full_conn *, uint8_t path_id);
void fc_write_pass(struct full_conn *, uint8_t path_id, int high);
void fc_service_streams(struct full_conn *);
int fc_generate_goaway(struct full_conn *, uint8_t path_id);
int fc_conn_ok_to_close(struct full_conn *);
unsigned fc_immediate_close_now(struct full_conn *);
int fc_generate_connection_close(struct full_conn *, uint8_t path_id);
void fc_maybe_set_noprogress_alarm(struct full_conn *, uint64_t now);
void fc_init_stream_alarms(struct full_conn *);
int fc_create_hsk_stream(struct full_conn *);
void fc_destroy_streams(struct full_conn *);
int fc_n_streams(struct full_conn *);
int fc_has_writable_streams(struct full_conn *);
int fc_has_readable_streams(struct full_conn *);
void fc_schedule_standalone_reset(struct full_conn *, uint64_t stream_id);

// Datagram side (tick).
int write_datagram(struct full_conn *, uint8_t path_id, int redundant);
// The end of a tick: what was not written is discarded, except with `hold`
// (no path could be written in this tick): then a flow's fragments wait for
// the next tick, for at most FC_DG_HOLD in all.
void write_datagram_completed(struct full_conn *, uint64_t now, int hold = 0);
unsigned process_datagram_frame(struct full_conn *, struct mpq_packet_in *, const unsigned char *,
                                size_t);
void auto_alarm_expired(enum alarm_id, void *ctx, uint64_t expiry, uint64_t now);
void fc_destroy_datagrams(struct full_conn *);

// A fresh packet of path p, scheduled at once; NULL (aborted) on failure.
struct mpq_packet_out *fc_new_sched_packet(struct full_conn *, uint8_t path_id, unsigned need,
                                           int no_number);
// A packet of path p with at least `need` bytes of room; NULL on failure.
struct mpq_packet_out *fc_get_writeable_packet(struct full_conn *, uint8_t path_id, unsigned need);
// Frame of `len` bytes written at the end of packet_out: records it.
int fc_packet_add_frame(struct full_conn *, uint8_t path_id, struct mpq_packet_out *,
                        unsigned frame_type, unsigned len, void *object);

// ACK machinery (record source).
int fc_can_write_ack(struct full_conn *, uint8_t path_id);
int generate_ack_frame(struct full_conn *, uint8_t path_id, uint64_t now);
int generate_stop_waiting_frame(struct full_conn *, uint8_t path_id);
int process_saved_ack(struct full_conn *, uint8_t path_id, uint64_t now);
