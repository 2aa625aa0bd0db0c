#include "mpq/stream/mpq_stream.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/stream/mpq_data_in_if.h"
#include "mpq/stream/mpq_di_hash.h"
#include "mpq/stream/mpq_di_nocopy.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/wire/mpq_stream_frame.h"

// Flow-control window given to the stream by mpq_stream_new when the caller passes an initial
// window of 0.
#define MIN_STREAM_WINDOW 16384
// pack_size clamps the packet size to this, so that sm_n_allocated and sm_n_buffered, which are
// cast to uint16_t throughout, never overflow.
#define MAX_WRITE_BUFFER 65535  // the buffer counters are 16 bits
// Error code used when this side resets the stream because the user stopped reading early or
// because the peer reset it first.
#define RST_CODE_READ_DONE 7

// Returns NULL for a stream without a connection record, so that LOG can still be used on it.
static const struct mpq_cid *stream_cid(const struct mpq_stream *stream) {
    return stream->conn_pub ? &stream->conn_pub->cp_cid : NULL;
}

// Expects a variable named stream in scope; every function in this file that logs has one.
#define LOG(level, ...) MPQ_LOG3(MPQLM_STREAM, level, stream_cid(stream), stream->id, __VA_ARGS__)

// Services of the connection.
static const struct mpq_conn_stream_if *csi(const struct mpq_stream *stream) {
    // Every connection service goes through this table, so each helper below requires conn_pub to
    // be set.
    return stream->conn_pub->cp_stream_if;
}
// Nonzero while the connection is inside a user callback; the wake helpers then skip adding the
// connection to the tickable set.
static int in_callback(const struct mpq_stream *stream) {
    return csi(stream)->csi_in_callback(stream->conn_pub);
}
static void conn_to_tickable(struct mpq_stream *stream) {
    csi(stream)->csi_add_conn_to_tickable(stream->conn_pub);
}
// Fills pv with the idx-th path and returns 0; returns -1 when there is no such path or when its
// id is MPQ_MAX_PATHS or more, which keeps the send_ctls index in range. Loops walk idx from 0
// until this returns -1.
static int path_at(const struct mpq_stream *stream, unsigned idx, struct mpq_path_view *pv) {
    if (csi(stream)->csi_path_at(stream->conn_pub, idx, pv) != 0) return -1;
    return pv->pv_id < MPQ_MAX_PATHS ? 0 : -1;
}
// May return NULL for a path without a controller; every caller checks the result before use.
static struct mpq_send_ctl *send_ctl(const struct mpq_stream *stream, unsigned path_id) {
    return stream->conn_pub->send_ctls[path_id];
}
// The handshake stream is marked by SMBF_CRYPTO; it gets its own packet writer, never sends FIN
// and only ever uses path 0.
static int is_hsk(const struct mpq_stream *stream) {
    return (stream->sm_bflags & SMBF_CRYPTO) != 0;
}

/* History */

static void sm_hist(struct mpq_stream *stream, char event) {
    // Reads the entry written last; the uint8_t cast makes an index of 0 minus 1 wrap to 255
    // instead of going negative.
    const char last = stream->sm_hist_buf[(uint8_t)(stream->sm_hist_idx - 1) % SM_HIST_LEN];
    char ch = event;
    // Runs of one event are compressed: the second occurrence is stored as '+', and later ones
    // store nothing because the two entries before already read "event, +". For example three 'd'
    // events in a row leave "d+".
    if (last == event)
        ch = '+';
    else if (last == '+' &&
             stream->sm_hist_buf[(uint8_t)(stream->sm_hist_idx - 2) % SM_HIST_LEN] == event)
        return;
    // Writes at the current index and then advances it, so sm_hist_idx counts stored entries, not
    // events.
    stream->sm_hist_buf[stream->sm_hist_idx++ % SM_HIST_LEN] = ch;
    // Each time the ring fills up, the whole ring is logged once before it is overwritten.
    if (stream->sm_hist_idx % SM_HIST_LEN == 0)
        LOG(MPQ_LOG_DEBUG, "history: [%.*s]", SM_HIST_LEN, stream->sm_hist_buf);
}

/* Queues: a stream is on a queue exactly while one of its flags is set. */

static void qflags_set(struct mpq_stream *stream, uint32_t flags) {
    // Reads the old flags first so that a queue insert happens only when a group goes from no
    // flags to some; setting a second flag of the same group never links the stream twice.
    struct mpq_conn_public *cp = stream->conn_pub;
    const uint32_t old = stream->sm_qflags;
    // Every group is checked independently, so one call can put the stream on several queues.
    stream->sm_qflags |= flags;
    if (!(old & SMQF_SENDING_FLAGS) && (flags & SMQF_SENDING_FLAGS))
        TAILQ_INSERT_TAIL(&cp->sending_streams, stream, next_send_stream);
    if (!(old & SMQF_WANT_READ) && (flags & SMQF_WANT_READ))
        TAILQ_INSERT_TAIL(&cp->read_streams, stream, next_read_stream);
    if (!(old & SMQF_WRITE_Q_FLAGS) && (flags & SMQF_WRITE_Q_FLAGS))
        TAILQ_INSERT_TAIL(&cp->write_streams, stream, next_write_stream);
    if (!(old & SMQF_SERVICE_FLAGS) && (flags & SMQF_SERVICE_FLAGS))
        TAILQ_INSERT_TAIL(&cp->service_streams, stream, next_service_stream);
}

// Mirror of qflags_set: the stream leaves a queue only when the last flag of that queue's group is
// cleared.
static void qflags_clear(struct mpq_stream *stream, uint32_t flags) {
    struct mpq_conn_public *cp = stream->conn_pub;
    const uint32_t old = stream->sm_qflags;
    stream->sm_qflags &= ~flags;
    // The comparison uses the flags after clearing, so clearing one of two set flags of a group
    // keeps the stream on that queue.
    const uint32_t now = stream->sm_qflags;
    if ((old & SMQF_SENDING_FLAGS) && !(now & SMQF_SENDING_FLAGS))
        TAILQ_REMOVE(&cp->sending_streams, stream, next_send_stream);
    if ((old & SMQF_WANT_READ) && !(now & SMQF_WANT_READ))
        TAILQ_REMOVE(&cp->read_streams, stream, next_read_stream);
    if ((old & SMQF_WRITE_Q_FLAGS) && !(now & SMQF_WRITE_Q_FLAGS))
        TAILQ_REMOVE(&cp->write_streams, stream, next_write_stream);
    if ((old & SMQF_SERVICE_FLAGS) && !(now & SMQF_SERVICE_FLAGS))
        TAILQ_REMOVE(&cp->service_streams, stream, next_service_stream);
}

/* Queries */

static size_t stream_write_avail_no_frames(const struct mpq_stream *stream) {
    // Credit left under the peer's limit, counting both sent and buffered bytes, clamped at 0. For
    // example max_send_off 100, tosend_off 60 and 30 buffered give 10.
    const uint64_t used = stream->tosend_off + stream->sm_n_buffered;
    uint64_t avail = stream->max_send_off > used ? stream->max_send_off - used : 0;
    // Connection-capped streams are also limited by the connection's remaining credit; with cc_max
    // 1000 and cc_sent 995 the 10 from above drops to 5.
    if (stream->sm_bflags & SMBF_CONN_CAPPED) {
        const uint64_t cc_max = stream->conn_pub->conn_cap.cc_max;
        const uint64_t cc_sent = stream->conn_pub->conn_cap.cc_sent;
        const uint64_t conn_avail = cc_max > cc_sent ? cc_max - cc_sent : 0;
        if (conn_avail < avail) avail = conn_avail;
    }
    return (size_t)avail;
}

// Goes through the function pointer that mpq_stream_new sets to stream_write_avail_no_frames.
size_t mpq_stream_write_avail(const struct mpq_stream *stream) {
    return stream->sm_write_avail(stream);
}

// A stream counts as reset when the peer sent RST, when this side sent one, or when one is queued
// to be sent.
int mpq_stream_is_reset(const struct mpq_stream *stream) {
    return (stream->stream_flags & (STREAM_GOT_RST | STREAM_RESET_SENT)) ||
           (stream->sm_qflags & SMQF_SEND_RST);
}

// Both directions use the same reset test.
int mpq_stream_is_write_reset(const struct mpq_stream *stream) {
    return mpq_stream_is_reset(stream);
}

static int is_read_reset(const struct mpq_stream *stream) {
    return mpq_stream_is_reset(stream);
}

// Closed means the user has finished both sides; the peer's state and unacknowledged data do not
// count here.
int mpq_stream_is_closed(const struct mpq_stream *stream) {
    return (stream->stream_flags & (STREAM_U_READ_DONE | STREAM_U_WRITE_DONE)) ==
           (STREAM_U_READ_DONE | STREAM_U_WRITE_DONE);
}

// Data is still outstanding while frames await acknowledgement or bytes sit in the write buffer
// unframed.
int mpq_stream_has_unacked_data(const struct mpq_stream *stream) {
    return stream->n_unacked > 0 || stream->sm_n_buffered > 0;
}

struct mpq_conn *mpq_stream_conn(const struct mpq_stream *stream) {
    return stream->conn_pub->lconn;
}

uint64_t mpq_stream_combined_send_off(const struct mpq_stream *stream) {
    return stream->tosend_off + stream->sm_n_buffered;
}

// Sums the record, the allocated write buffer and whatever the data-in store reports.
size_t mpq_stream_mem_used(const struct mpq_stream *stream) {
    return sizeof(*stream) + stream->sm_n_allocated +
           (stream->data_in ? stream->data_in->di_if->di_mem_used(stream->data_in) : 0);
}

// A reset stream counts as writeable so that on_write runs and can learn of the reset from a
// failing write.
static int stream_writeable(const struct mpq_stream *stream) {
    return mpq_stream_is_write_reset(stream) || mpq_stream_write_avail(stream) > 0;
}

// Readable function of an open read side: is a frame at the read offset?
static int stream_readable_frame(struct mpq_stream *stream) {
    // The answer is cached per read offset; mpq_stream_frame_in and a store switch clear
    // STREAM_READ_FRAME_CACHED, so new data or a new store always forces a fresh lookup.
    if (!(stream->stream_flags & STREAM_READ_FRAME_CACHED) ||
        stream->sm_cache_off != stream->read_offset) {
        stream->sm_cache_answer =
            stream->data_in->di_if->di_get_frame(stream->data_in, stream->read_offset) != NULL;
        stream->sm_cache_off = stream->read_offset;
        stream->stream_flags |= STREAM_READ_FRAME_CACHED;
    }
    return stream->sm_cache_answer;
}

// The store asks to change its kind: a failed switch leaves the error store.
static int maybe_switch_data_in(struct mpq_stream *stream) {
    // Switches only when the stream allows it and the store itself asks for it through
    // DI_SWITCH_IMPL; otherwise 0 without doing anything.
    if (!(stream->sm_bflags & SMBF_DATA_IN_SWITCHABLE) ||
        !(stream->data_in->di_flags & DI_SWITCH_IMPL))
        return 0;
    // The cache belongs to the old store, so it is dropped before the switch.
    stream->stream_flags &= ~STREAM_READ_FRAME_CACHED;
    stream->data_in = stream->data_in->di_if->di_switch_impl(stream->data_in, stream->read_offset);
    if (stream->data_in) return 0;
    LOG(MPQ_LOG_WARN, "cannot switch data-in implementation");
    // The error store takes the place of NULL so that later calls through data_in->di_if still
    // have an interface to call; the caller gets -1.
    stream->data_in = mpq_data_in_error_new();
    return -1;
}

// Readable function after the read side was shut down: drops what arrives
// up to FIN, giving the credit back to the connection window.
static int stream_readable_discard(struct mpq_stream *stream) {
    struct data_frame *df;
    // Each frame at the read offset is consumed whole: the offset moves past its unread part and
    // the frame is handed back to the store.
    while ((df = stream->data_in->di_if->di_get_frame(stream->data_in, stream->read_offset))) {
        const int fin = df->df_fin;
        stream->read_offset += df->df_size - df->df_read_off;
        df->df_read_off = df->df_size;
        stream->data_in->di_if->di_frame_done(stream->data_in, df);
        // Stops at the frame that carried FIN, or when the store could not switch.
        if (maybe_switch_data_in(stream) != 0 || fin) break;
    }
    // Reports the consumed bytes to flow control so the window opens again; returning 0 means the
    // stream is never readable after a read shutdown, so dispatch stops calling on_read.
    mpq_sfcw_set_read_off(&stream->fc, stream->read_offset);
    return 0;
}

// Readable covers three cases: at FIN (a read returns 0), reset (a read fails with ECONNRESET),
// and data present according to the current readable function.
int mpq_stream_readable(struct mpq_stream *stream) {
    return (stream->stream_flags & STREAM_READ_AT_FIN) || is_read_reset(stream) ||
           stream->sm_readable(stream);
}

/* Waking the connection */

static void maybe_conn_to_tickable_if_readable(struct mpq_stream *stream) {
    // Wakes the connection only outside callbacks, since a connection running a callback is
    // already ticking.
    if (!in_callback(stream) && mpq_stream_readable(stream)) conn_to_tickable(stream);
}

// A controller is ready when it exists, can send when check_can_send asks for that, and has no
// delayed packets.
static int ctl_ready(const struct mpq_stream *stream, struct mpq_send_ctl *ctl, int check_can_send) {
    return ctl && (!check_can_send || csi(stream)->csi_can_send(ctl)) &&
           !csi(stream)->csi_have_delayed_packets(ctl);
}

// Wakes the connection when any path that could carry this stream's data has a ready controller.
static void maybe_conn_to_tickable_if_writeable(struct mpq_stream *stream, int check_can_send) {
    LOG(MPQ_LOG_DEBUG, "%s called", __func__);
    if (in_callback(stream)) return;
    // Ordinary streams first look at non-zero paths with a socket; the first ready one wakes the
    // connection.
    if (!is_hsk(stream)) {
        struct mpq_path_view pv;
        int seen_other_path = 0;
        // path_at returns -1 after the last path, which ends the loop.
        for (unsigned i = 0; path_at(stream, i, &pv) == 0; ++i) {
            if (pv.pv_id == 0 || !pv.pv_has_socket) continue;
            // Records that some non-zero path exists, so path 0 is not consulted when all such
            // paths are busy.
            seen_other_path = 1;
            if (ctl_ready(stream, send_ctl(stream, pv.pv_id), check_can_send)) {
                conn_to_tickable(stream);
                return;
            }
        }
        // Only path 0 is left to carry the data: its controller decides.
        if (seen_other_path) return;
    }
    // Reached for the handshake stream, or when no non-zero path with a socket exists; then path
    // 0's controller decides.
    if (ctl_ready(stream, send_ctl(stream, 0), check_can_send)) conn_to_tickable(stream);
}

// Critical streams do not count as progress; any other stream sets both the connection's and its
// own last-progress tick to the current tick.
static void update_last_progress(struct mpq_stream *stream) {
    if (stream->sm_bflags & SMBF_CRITICAL) return;
    struct mpq_conn_public *cp = stream->conn_pub;
    if (cp->last_prog != cp->last_tick)
        LOG(MPQ_LOG_DEBUG, "update last progress to %llu", (unsigned long long)cp->last_tick);
    cp->last_prog = cp->last_tick;
    stream->sm_last_prog = cp->last_tick;
}

/* Closing and finishing */

static int stream_is_finished(const struct mpq_stream *stream) {
    // A stream is finished only when every check below passes; each failing check returns 0.
    const uint32_t flags = stream->stream_flags;
    if (!mpq_stream_is_closed(stream)) return 0;
    if (stream->n_unacked > 0) return 0;
    // With SMBF_ONCLOSE_AFTER_ACKS, buffered bytes not yet framed also hold the stream open.
    if ((stream->sm_bflags & SMBF_ONCLOSE_AFTER_ACKS) && stream->sm_n_buffered > 0) return 0;
    // A queued RST, or a final offset still awaited from the peer, keeps the stream alive.
    if (stream->sm_qflags & (SMQF_SEND_RST | SMQF_AWAIT_FINAL_OFFSET)) return 0;
    // The write side must have ended on the wire: FIN sent, RST sent, or forced done for critical
    // streams.
    return (flags & (STREAM_FIN_SENT | STREAM_RESET_SENT | STREAM_FORCED_DONE)) != 0;
}

// Runs the check at most once: after STREAM_FINISHED is set, later calls return immediately.
static void maybe_finish_stream(struct mpq_stream *stream) {
    if ((stream->stream_flags & STREAM_FINISHED) || !stream_is_finished(stream)) return;
    LOG(MPQ_LOG_DEBUG, "stream is now finished");
    sm_hist(stream, 'F');
    // SMQF_FREE_DUE is set through qflags_set so that any queue tied to it picks the stream up for
    // freeing.
    qflags_set(stream, SMQF_FREE_DUE);
    stream->stream_flags |= STREAM_FINISHED;
}

static void maybe_schedule_call_on_close(struct mpq_stream *stream) {
    // on_close needs both user sides done and on_new called; the mask also includes
    // STREAM_ONCLOSE_DONE so that a stream whose on_close already ran fails the equality test.
    const uint32_t need = STREAM_U_READ_DONE | STREAM_U_WRITE_DONE | STREAM_ONNEW_DONE;
    if ((stream->stream_flags & (need | STREAM_ONCLOSE_DONE)) != need) return;
    // With SMBF_ONCLOSE_AFTER_ACKS, on_close waits until every frame is acked and the buffer is
    // empty; mpq_stream_acked retries it when the count reaches 0.
    if ((stream->sm_bflags & SMBF_ONCLOSE_AFTER_ACKS) && mpq_stream_has_unacked_data(stream))
        return;
    // Already scheduled: setting the flag again would not change the queues, so only the log and
    // history are skipped.
    if (stream->sm_qflags & SMQF_ONCLOSE_DUE) return;
    qflags_set(stream, SMQF_ONCLOSE_DUE);
    LOG(MPQ_LOG_DEBUG, "scheduled calling on_close");
    sm_hist(stream, 'l');
}

void mpq_stream_call_on_new(struct mpq_stream *stream) {
    // A second call trips the assert in debug builds and returns without effect otherwise.
    assert(!(stream->stream_flags & STREAM_ONNEW_DONE));
    if (stream->stream_flags & STREAM_ONNEW_DONE) return;
    LOG(MPQ_LOG_DEBUG, "calling on_new_stream start");
    sm_hist(stream, 'N');
    // The flag is set before the callback runs, so a callback that causes another call to this
    // function does nothing.
    stream->stream_flags |= STREAM_ONNEW_DONE;
    // Without an on_new_stream callback the stream context stays NULL.
    stream->st_ctx = stream->stream_if->on_new_stream
                         ? stream->stream_if->on_new_stream(stream->sm_onnew_arg, stream)
                         : NULL;
    LOG(MPQ_LOG_DEBUG, "calling on_new_stream end, stream ctx is %p", (void *)stream->st_ctx);
}

void mpq_stream_call_on_close(struct mpq_stream *stream) {
    assert(stream->stream_flags & STREAM_ONNEW_DONE);
    // The due flag is cleared first, so the stream leaves the queue even when on_close will not
    // run again.
    qflags_clear(stream, SMQF_ONCLOSE_DUE);
    // Runs on_close only when on_new ran and on_close has not; a second call just returns.
    if ((stream->stream_flags & (STREAM_ONNEW_DONE | STREAM_ONCLOSE_DONE)) != STREAM_ONNEW_DONE)
        return;
    LOG(MPQ_LOG_DEBUG, "calling on_close");
    // Marked before the callback so that re-entry from inside on_close finds it done.
    stream->stream_flags |= STREAM_ONCLOSE_DONE;
    sm_hist(stream, 'L');
    if (stream->stream_if->on_close) stream->stream_if->on_close(stream, stream->st_ctx);
}

/* Write buffer */

static unsigned pack_size(const struct mpq_stream *stream) {
    // The connection's packet size, clamped to MAX_WRITE_BUFFER so it fits the 16-bit buffer
    // counters.
    unsigned size = stream->conn_pub->cp_pack_size;
    return size > MAX_WRITE_BUFFER ? MAX_WRITE_BUFFER : size;
}

static size_t get_n_allowed(const struct mpq_stream *stream) {
    // The buffer's size is its existing allocation or, before the first allocation, one packet.
    return stream->sm_n_allocated ? stream->sm_n_allocated : pack_size(stream);
}

// An empty buffer smaller than a packet goes; a larger one is used only up
// to a packet's size.
static void maybe_resize_buffer(struct mpq_stream *stream) {
    // Called only once the buffer has been fully drained.
    assert(stream->sm_n_buffered == 0);
    const unsigned size = pack_size(stream);
    // A buffer smaller than the current packet size is freed so the next save allocates a full
    // packet; for example a 1200-byte buffer goes when packets grow to 1350.
    if (stream->sm_n_allocated < size) {
        free(stream->sm_buf);
        stream->sm_buf = NULL;
        stream->sm_n_allocated = 0;
    } else if (stream->sm_n_allocated > size)
        stream->sm_n_allocated = (uint16_t)size;
}

static void decr_conn_cap(struct mpq_stream *stream, size_t n) {
    // Only connection-capped streams counted their bytes in cc_sent, so only they give bytes back;
    // the count is clamped at 0.
    if (!(stream->sm_bflags & SMBF_CONN_CAPPED)) return;
    uint64_t *cc_sent = &stream->conn_pub->conn_cap.cc_sent;
    *cc_sent = *cc_sent > n ? *cc_sent - n : 0;
}

static void drop_buffered_data(struct mpq_stream *stream) {
    // Buffered bytes were added to cc_sent when saved, so dropping them returns that connection
    // credit.
    decr_conn_cap(stream, stream->sm_n_buffered);
    stream->sm_n_buffered = 0;
    // Nothing is left to flush; a pending flush would only send a FIN.
    qflags_clear(stream, SMQF_WANT_FLUSH);
}

/* Reset */

static void maybe_elide_stream_frames(struct mpq_stream *stream) {
    // Unsent frames are elided once per stream, and only when some of its frames are still
    // unacked.
    if ((stream->stream_flags & STREAM_UNSENT_ELIDED) || stream->n_unacked == 0) return;
    stream->stream_flags |= STREAM_UNSENT_ELIDED;
    struct mpq_path_view pv;
    // Asks every path's controller to drop this stream's queued frames; the handshake stream stops
    // after the first path.
    for (unsigned i = 0; path_at(stream, i, &pv) == 0; ++i) {
        struct mpq_send_ctl *ctl = send_ctl(stream, pv.pv_id);
        if (ctl) csi(stream)->csi_elide_stream_frames(ctl, stream->id);
        if (is_hsk(stream)) break;
    }
}

static void stream_reset(struct mpq_stream *stream, uint64_t error_code, int do_close) {
    // Resetting is idempotent: a sent or queued RST makes later calls log and return.
    if ((stream->stream_flags & STREAM_RESET_SENT) || (stream->sm_qflags & SMQF_SEND_RST)) {
        LOG(MPQ_LOG_INFO, "reset already sent");
        return;
    }
    sm_hist(stream, 'e');
    LOG(MPQ_LOG_INFO, "reset, error code %llu", (unsigned long long)error_code);
    // The error code is kept for the RST frame that the connection writes later.
    stream->error_code = error_code;
    // Queues the RST first, then clears every other sending flag so that only the RST is sent for
    // this stream.
    qflags_set(stream, SMQF_SEND_RST);
    stream->sm_qflags &= ~(SMQF_SENDING_FLAGS & ~SMQF_SEND_RST);
    // Buffered data will never be sent once reset, so it is dropped and its connection credit
    // returned.
    drop_buffered_data(stream);
    maybe_elide_stream_frames(stream);
    maybe_schedule_call_on_close(stream);
    // With do_close the user's sides are shut down too; otherwise the connection is woken so the
    // RST goes out.
    if (do_close)
        mpq_stream_close(stream);
    else
        maybe_conn_to_tickable_if_writeable(stream, 1);
}

/* Creation and destruction */

static size_t stream_frame_header_sz(const struct mpq_stream *stream, unsigned data_sz) {
    // Header size depends on the stream id, the send offset and the data size, as computed by the
    // connection's parse functions.
    return stream->conn_pub->cp_pf->pf_calc_stream_frame_header_sz(stream->id, stream->tosend_off,
                                                                   data_sz);
}

// Declared ahead because mpq_stream_new picks one of these writers.
static int stream_write_to_packet_std(struct frame_gen_ctx *, size_t size);
static int stream_write_to_packet_hsk(struct frame_gen_ctx *, size_t size);

struct mpq_stream *mpq_stream_new(uint64_t id, struct mpq_conn_public *conn_pub,
                                  const struct mpq_stream_if *stream_if, void *stream_if_ctx,
                                  unsigned initial_window, uint64_t initial_send_off,
                                  unsigned ctor_flags) {
    // Streams that would need CRYPTO frames are refused with ENOTSUP.
    if (ctor_flags & SCF_CRYPTO_FRAMES) {
        // Only the gQUIC layouts are carried, and they have no CRYPTO frames.
        errno = ENOTSUP;
        return NULL;
    }
    // calloc zeroes every field, so all flags, counters, offsets and the history start at zero.
    struct mpq_stream *stream = (struct mpq_stream *)calloc(1, sizeof(*stream));
    if (!stream) return NULL;
    // SCF_USE_DI_HASH picks the hash store; otherwise the no-copy store is used.
    stream->data_in = (ctor_flags & SCF_USE_DI_HASH) ? mpq_data_in_hash_new(conn_pub, id, 0)
                                                     : mpq_data_in_nocopy_new(conn_pub, id);
    // On failure the record is freed and NULL returned.
    if (!stream->data_in) {
        free(stream);
        return NULL;
    }
    stream->id = id;
    stream->conn_pub = conn_pub;
    stream->stream_if = stream_if;
    stream->sm_onnew_arg = stream_if_ctx;
    // Only the constructor flags inside SMBF_MASK become stream flags.
    stream->sm_bflags = ctor_flags & SMBF_MASK;
    stream->sm_write_avail = stream_write_avail_no_frames;
    struct mpq_cfcw *parent = NULL;
    // Non-critical streams are capped by the connection, take the connection window as their
    // flow-control parent and get stored priority 240 (user priority 16); critical streams keep
    // the calloc'd 0, the smallest stored value, which the priority iterator visits first.
    if (!(stream->sm_bflags & SMBF_CRITICAL)) {
        stream->sm_bflags |= SMBF_CONN_CAPPED;
        stream->sm_priority = 256 - 16;
        parent = &conn_pub->cfcw;
    }
    stream->sm_readable = stream_readable_frame;
    stream->sm_frame_header_sz = stream_frame_header_sz;
    // The packet writer is chosen once, from SMBF_CRYPTO.
    stream->sm_write_to_packet =
        is_hsk(stream) ? stream_write_to_packet_hsk : stream_write_to_packet_std;
    // An initial window of 0 becomes MIN_STREAM_WINDOW.
    mpq_sfcw_init(&stream->fc, initial_window ? initial_window : MIN_STREAM_WINDOW, parent,
                  conn_pub, id);
    stream->max_send_off = initial_send_off;
    init_list(&stream->sm_proxy_frames);
    LOG(MPQ_LOG_DEBUG, "created stream");
    sm_hist(stream, 'C');
    // With SCF_CALL_ON_NEW the user's on_new_stream runs before the stream is returned.
    if (ctor_flags & SCF_CALL_ON_NEW) mpq_stream_call_on_new(stream);
    return stream;
}

void mpq_stream_destroy(struct mpq_stream *stream) {
    // Marking both user sides done before on_close lets the callback see the stream as closed.
    stream->stream_flags |= STREAM_U_READ_DONE | STREAM_U_WRITE_DONE;
    // on_close runs here only if on_new ran and on_close did not, so the user always sees a
    // matching pair.
    if ((stream->stream_flags & (STREAM_ONNEW_DONE | STREAM_ONCLOSE_DONE)) == STREAM_ONNEW_DONE) {
        stream->stream_flags |= STREAM_ONCLOSE_DONE;
        sm_hist(stream, 'L');
        if (stream->stream_if->on_close) stream->stream_if->on_close(stream, stream->st_ctx);
    }
    // Returns buffered bytes to the connection cap before the record goes.
    drop_buffered_data(stream);
    // Clearing every set queue flag unlinks the stream from all connection queues, so no queue
    // points at freed memory.
    qflags_clear(stream, stream->sm_qflags);
    // Moving the read offset to the highest offset received gives all of the stream's receive
    // credit back to the connection window.
    mpq_sfcw_set_read_off(&stream->fc, mpq_sfcw_get_max_recv_off(&stream->fc));
    stream->data_in->di_if->di_destroy(stream->data_in);
    free(stream->sm_buf);
    LOG(MPQ_LOG_DEBUG, "destroyed stream");
    // Logs the part of the history ring not yet logged by sm_hist.
    if (stream->sm_hist_idx % SM_HIST_LEN)
        LOG(MPQ_LOG_DEBUG, "history: [%.*s]", stream->sm_hist_idx % SM_HIST_LEN,
            stream->sm_hist_buf);
    free(stream);
}

int mpq_stream_set_priority(struct mpq_stream *stream, unsigned priority) {
    // User priorities run from 1 to 256; critical streams cannot be reprioritized; both failures
    // set EINVAL.
    if (priority < 1 || priority > 256 || (stream->sm_bflags & SMBF_CRITICAL)) {
        errno = EINVAL;
        return -1;
    }
    // Stored inverted so that the iterator's smaller-first order visits higher user priorities
    // first: 1 is stored as 255 and 256 as 0, both fitting uint8_t.
    stream->sm_priority = (uint8_t)(256 - priority);
    sm_hist(stream, 'p');
    LOG(MPQ_LOG_DEBUG, "set priority to %u", priority);
    return 0;
}

unsigned mpq_stream_priority(const struct mpq_stream *stream) {
    // Inverse of the stored value; for a default stream 256 - 240 gives 16.
    return 256 - stream->sm_priority;
}

/* Incoming frames */

static int update_sfcw(struct mpq_stream *stream, uint64_t end) {
    // Only a frame ending past the highest offset seen raises it; a refused raise means flow
    // control was violated and the caller gets -1.
    if (end > mpq_sfcw_get_max_recv_off(&stream->fc)) {
        if (!mpq_sfcw_set_max_recv_off(&stream->fc, end)) return -1;
        // A change in the flow-control offsets queues a window update frame.
        if (mpq_sfcw_fc_offsets_changed(&stream->fc)) qflags_set(stream, SMQF_SEND_WUF);
    }
    return 0;
}

int mpq_stream_frame_in(struct mpq_stream *stream, struct stream_frame *frame) {
    struct mpq_mm *mm = stream->conn_pub->mm;
    // A copy of the frame's data record is kept because after insertion the frame may belong to
    // the store or be released.
    const struct data_frame df = frame->data_frame;
    const uint64_t end = df.df_offset + df.df_size;
    // Only a frame starting at the read offset can make the stream newly readable.
    const int got_next_offset = df.df_offset == stream->read_offset;
    int rc = 0;

    sm_hist(stream, 'd');
    LOG(MPQ_LOG_DEBUG, "received stream frame, offset %llu, read_offset %lu len %u; fin: %d",
        (unsigned long long)df.df_offset, (unsigned long)stream->read_offset, df.df_size,
        df.df_fin);
    // New data may fill the read offset, so the readable cache is dropped.
    stream->stream_flags &= ~STREAM_READ_FRAME_CACHED;

    // The loop repeats only after an overlap made the store switch; the same frame is then
    // inserted again.
    for (;;) {
        // Read from the store used for this insertion, so the put below matches that store's
        // ownership rule.
        const int keeps_frames = stream->data_in->di_if->di_keeps_frames;
        switch (stream->data_in->di_if->di_insert_frame(stream->data_in, frame,
                                                        stream->read_offset)) {
        case INS_FRAME_OK:
            // A flow-control failure still keeps the inserted data, but the call reports -1.
            if (update_sfcw(stream, end) != 0) rc = -1;
            // A FIN frame fixes the stream's final offset and ends any wait for it; the stream may
            // finish now.
            if (df.df_fin) {
                sm_hist(stream, 'f');
                stream->stream_flags |= STREAM_GOT_FIN;
                stream->sm_qflags &= ~SMQF_AWAIT_FINAL_OFFSET;
                stream->sm_fin_off = end;
                maybe_finish_stream(stream);
            }
            // A store that does not keep frames has copied the data, so the frame goes back to the
            // allocator.
            if (!keeps_frames) mpq_malo_put(frame);
            if (maybe_switch_data_in(stream) != 0) rc = -1;
            // Wakes the connection only for data at the read offset and outside callbacks.
            if (got_next_offset && !in_callback(stream) && mpq_stream_readable(stream))
                conn_to_tickable(stream);
            return rc;
        // Duplicate data is released and the frame counts as accepted.
        case INS_FRAME_DUP:
            mpq_data_in_release_frame(mm, frame);
            return 0;
        // Overlapping data makes the store switch implementation and the insertion is retried.
        case INS_FRAME_OVERLAP:
            LOG(MPQ_LOG_DEBUG, "overlap: switching DATA IN implementation");
            stream->data_in =
                stream->data_in->di_if->di_switch_impl(stream->data_in, stream->read_offset);
            if (stream->data_in) continue;
            // A failed switch leaves the error store, releases the frame and reports -1.
            stream->data_in = mpq_data_in_error_new();
            mpq_data_in_release_frame(mm, frame);
            return -1;
        default:
            // Any other insertion result releases the frame and reports -1.
            mpq_data_in_release_frame(mm, frame);
            return -1;
        }
    }
}

int mpq_stream_rst_in(struct mpq_stream *stream, uint64_t offset, uint64_t error_code) {
    // A second RST_STREAM is ignored and counts as accepted.
    if (stream->stream_flags & STREAM_GOT_RST) {
        LOG(MPQ_LOG_DEBUG, "ignore duplicate RST_STREAM frame");
        return 0;
    }
    sm_hist(stream, 's');
    const uint64_t seen = mpq_sfcw_get_max_recv_off(&stream->fc);
    // The final offset cannot be below bytes already received; for example with 500 bytes seen an
    // offset of 400 is refused with -1.
    if (offset < seen) {
        LOG(MPQ_LOG_INFO,
            "RST_STREAM invalid: its offset %llu is smaller than that of byte following the last "
            "byte we have seen: %llu",
            (unsigned long long)offset, (unsigned long long)seen);
        return -1;
    }
    // An offset beyond the flow-control window is refused as well.
    if (!mpq_sfcw_set_max_recv_off(&stream->fc, offset)) {
        LOG(MPQ_LOG_INFO, "RST_STREAM invalid: its offset %llu violates flow control",
            (unsigned long long)offset);
        return -1;
    }
    // Marked only once the frame passed its checks: a refused frame changes nothing.
    stream->stream_flags |= STREAM_GOT_RST;
    LOG(MPQ_LOG_DEBUG, "received RST_STREAM, error code %llu", (unsigned long long)error_code);
    // Runs once per stream, since duplicates returned above.
    if (stream->stream_if->on_reset) stream->stream_if->on_reset(stream, stream->st_ctx, 2);

    // With STREAM_GOT_RST set the stream is readable, so the connection is woken for the user to
    // see the reset.
    maybe_conn_to_tickable_if_readable(stream);
    // Every byte of the stream's credit goes back to the connection window.
    mpq_sfcw_set_read_off(&stream->fc, mpq_sfcw_get_max_recv_off(&stream->fc));
    // Pending incoming data is dropped with the store; the error store replaces it and the
    // readable cache goes with the old store.
    stream->data_in->di_if->di_destroy(stream->data_in);
    stream->data_in = mpq_data_in_error_new();
    stream->stream_flags &= ~STREAM_READ_FRAME_CACHED;
    // Nothing more will be sent: buffered bytes are dropped and queued frames elided.
    drop_buffered_data(stream);
    maybe_elide_stream_frames(stream);

    // The peer's RST supplies the final offset that a read shutdown was waiting for.
    if (stream->sm_qflags & SMQF_AWAIT_FINAL_OFFSET) {
        stream->sm_qflags &= ~SMQF_AWAIT_FINAL_OFFSET;
        LOG(MPQ_LOG_DEBUG, "final offset is now known: %llu", (unsigned long long)offset);
    }
    // If this side's write direction has not ended on the wire, it answers with its own reset.
    if (!(stream->stream_flags & (STREAM_FIN_SENT | STREAM_RESET_SENT)) &&
        !(stream->sm_qflags & SMQF_SEND_RST))
        stream_reset(stream, RST_CODE_READ_DONE, 0);
    // Both checks run last because the flags above may have completed the stream.
    maybe_finish_stream(stream);
    maybe_schedule_call_on_close(stream);
    return 0;
}

void mpq_stream_window_update(struct mpq_stream *stream, uint64_t offset) {
    // The send limit only ever grows here; a smaller or equal offset is logged and ignored.
    if (offset > stream->max_send_off) {
        sm_hist(stream, 'E');
        LOG(MPQ_LOG_DEBUG, "update max send offset from %llu to %llu",
            (unsigned long long)stream->max_send_off, (unsigned long long)offset);
        stream->max_send_off = offset;
    } else
        LOG(MPQ_LOG_DEBUG, "new offset %llu is not larger than old max send offset %llu, ignoring",
            (unsigned long long)offset, (unsigned long long)stream->max_send_off);
}

int mpq_stream_set_max_send_off(struct mpq_stream *stream, uint64_t offset) {
    LOG(MPQ_LOG_DEBUG, "setting max_send_off to %llu", (unsigned long long)offset);
    // Raising goes through the window update path; lowering is allowed only down to the bytes
    // already sent.
    if (offset > stream->max_send_off) {
        mpq_stream_window_update(stream, offset);
        return 0;
    }
    // For example with 1000 bytes sent, lowering the limit from 2000 to 1500 succeeds but lowering
    // it to 900 returns -1.
    if (offset < stream->tosend_off) {
        LOG(MPQ_LOG_INFO,
            "new offset (%llu bytes) is smaller than the amount of data already sent on this "
            "stream (%llu bytes)",
            (unsigned long long)offset, (unsigned long long)stream->tosend_off);
        return -1;
    }
    stream->max_send_off = offset;
    return 0;
}

void mpq_stream_peer_blocked_gquic(struct mpq_stream *stream) {
    LOG(MPQ_LOG_DEBUG, "Peer blocked: schedule another WINDOW_UPDATE frame");
    // Queues a window update unless one is already queued.
    if (!(stream->sm_qflags & SMQF_SEND_WUF)) {
        qflags_set(stream, SMQF_SEND_WUF);
        LOG(MPQ_LOG_DEBUG, "marked to send MAX_STREAM_DATA frame");
    } else
        LOG(MPQ_LOG_DEBUG, "WINDOW_UPDATE frame is already scheduled");
}

void mpq_stream_shutdown_internal(struct mpq_stream *stream) {
    LOG(MPQ_LOG_DEBUG, "internal shutdown");
    // Both user sides are marked done and the stream leaves the read and write queues.
    stream->stream_flags |= STREAM_U_READ_DONE | STREAM_U_WRITE_DONE;
    qflags_clear(stream, SMQF_WANT_WRITE | SMQF_WANT_READ);
    // Critical streams may never send FIN or RST, so STREAM_FORCED_DONE lets stream_is_finished
    // accept them.
    if (stream->sm_bflags & SMBF_CRITICAL) {
        LOG(MPQ_LOG_DEBUG, "add flag to force-finish special stream");
        stream->stream_flags |= STREAM_FORCED_DONE;
        sm_hist(stream, 'Z');
    }
    maybe_finish_stream(stream);
    maybe_schedule_call_on_close(stream);
}

void mpq_stream_received_goaway(struct mpq_stream *stream) {
    sm_hist(stream, 'g');
    // Only the first GOAWAY acts; the history still records duplicates.
    if (stream->stream_flags & STREAM_GOT_GOAWAY) {
        LOG(MPQ_LOG_DEBUG, "ignore duplicate GOAWAY");
        return;
    }
    stream->stream_flags |= STREAM_GOT_GOAWAY;
    // A stream that has received nothing is reset in both directions locally, without queuing an
    // RST frame.
    if (stream->read_offset == 0 && stream->data_in->di_if->di_empty(stream->data_in)) {
        // stalled only changes the log line.
        const int stalled = !(stream->sm_qflags & (SMQF_WANT_READ | SMQF_WANT_WRITE)) &&
                            !mpq_stream_is_closed(stream);
        stream->stream_flags |= STREAM_GOT_RST | STREAM_RESET_SENT;
        // All sending flags go, so nothing more is sent for this stream.
        qflags_clear(stream, SMQF_SENDING_FLAGS);
        drop_buffered_data(stream);
        LOG(MPQ_LOG_DEBUG, "fake-reset stream%s", stalled ? " (stalled)" : "");
        maybe_finish_stream(stream);
        maybe_schedule_call_on_close(stream);
    } else {
        LOG(MPQ_LOG_WARN, "GOAWAY received but have incoming data: shut down instead");
        // A stream with incoming data is shut down instead of being fake-reset.
        mpq_stream_shutdown_internal(stream);
    }
}

/* Reports of frames written */

uint64_t mpq_stream_fc_recv_off(struct mpq_stream *stream) {
    // Called when a window update frame is written; the flag must be queued. The returned offset
    // is the one advertised and is kept in sm_last_recv_off.
    assert(stream->sm_qflags & SMQF_SEND_WUF);
    qflags_clear(stream, SMQF_SEND_WUF);
    stream->sm_last_recv_off = mpq_sfcw_get_fc_recv_off(&stream->fc);
    return stream->sm_last_recv_off;
}

void mpq_stream_blocked_frame_sent(struct mpq_stream *stream) {
    // Called when the queued BLOCKED frame is written; STREAM_BLOCKED_FRAME_SENT records it.
    assert(stream->sm_qflags & SMQF_SEND_BLOCKED);
    sm_hist(stream, 'b');
    qflags_clear(stream, SMQF_SEND_BLOCKED);
    stream->stream_flags |= STREAM_BLOCKED_FRAME_SENT;
}

void mpq_stream_rst_frame_sent(struct mpq_stream *stream) {
    // Writing the RST ends the write side on the wire, which may complete the stream.
    assert(stream->sm_qflags & SMQF_SEND_RST);
    sm_hist(stream, 't');
    qflags_clear(stream, SMQF_SEND_RST);
    stream->stream_flags |= STREAM_RESET_SENT | STREAM_U_WRITE_DONE;
    maybe_finish_stream(stream);
}

void mpq_stream_acked(struct mpq_stream *stream, unsigned frame_type) {
    // The unacked count never drops below 0, even on extra acks.
    if (stream->n_unacked > 0) {
        --stream->n_unacked;
        LOG(MPQ_LOG_DEBUG, "ACKed; n_unacked: %u", stream->n_unacked);
    }
    // An acked RST_STREAM is recorded with STREAM_RST_SENT_ACKED.
    if (frame_type == QUIC_FRAME_RST_STREAM) {
        sm_hist(stream, 'T');
        LOG(MPQ_LOG_DEBUG, "RESET that we sent has been acked by peer");
        stream->stream_flags |= STREAM_RST_SENT_ACKED;
    }
    // When the last outstanding frame is acked, on_close and finishing are tried again, since both
    // may wait on acks.
    if (stream->n_unacked == 0) {
        maybe_schedule_call_on_close(stream);
        maybe_finish_stream(stream);
    }
}

void mpq_stream_acked_by_peer(struct mpq_stream *stream, unsigned frame_type) {
    // Only STREAM frame acks are counted in the connection's total.
    if (frame_type == QUIC_FRAME_STREAM) ++stream->conn_pub->cp_stream_acks;
    mpq_stream_acked(stream, frame_type);
}

/* Writing: frame generation */

// Where the caller's bytes come from.
struct stream_reader {
    // Bytes the reader can still supply.
    size_t (*size)(void *ctx);
    // Copies up to count bytes into buf and returns how many it copied.
    size_t (*read)(void *ctx, void *buf, size_t count);
    void *ctx;
};

struct frame_gen_ctx {
    struct mpq_stream *fgc_stream;
    struct stream_reader *fgc_reader;
    size_t fgc_nread_from_reader;  // every byte taken from the reader in this run
    // 0 means frame every available byte; nonzero means make frames only while at least this many
    // bytes wait.
    size_t fgc_thresh;
    // Set by the standard writer to the path it chose.
    unsigned fgc_path_id;
};

static size_t reader_size(const struct stream_reader *reader) {
    return reader->size(reader->ctx);
}

// Bytes that could be framed now: the caller's bytes capped by the remaining credit, plus the
// buffered bytes, which the credit already excludes. For example credit 500, 800 in the reader and
// 100 buffered give 600.
static size_t fgc_size(const struct frame_gen_ctx *ctx) {
    const struct mpq_stream *stream = ctx->fgc_stream;
    size_t avail = mpq_stream_write_avail(stream);
    const size_t remaining = reader_size(ctx->fgc_reader);
    if (remaining < avail) avail = remaining;
    return avail + stream->sm_n_buffered;
}

// FIN goes with a frame once the user is done writing, neither FIN nor RST has been or will be
// sent, the stream is not the handshake stream, and no buffered or reader bytes remain.
static int fgc_fin(const struct frame_gen_ctx *ctx) {
    const struct mpq_stream *stream = ctx->fgc_stream;
    return (stream->stream_flags & STREAM_U_WRITE_DONE) &&
           !(stream->stream_flags & (STREAM_FIN_SENT | STREAM_RESET_SENT)) &&
           !(stream->sm_qflags & SMQF_SEND_RST) && !is_hsk(stream) &&
           stream->sm_n_buffered == 0 && reader_size(ctx->fgc_reader) == 0;
}

// Bytes taken from the caller count against the connection's send cap.
static void incr_conn_cap(struct mpq_stream *stream, size_t n) {
    if (!(stream->sm_bflags & SMBF_CONN_CAPPED)) return;
    stream->conn_pub->conn_cap.cc_sent += n;
    LOG(MPQ_LOG_DEBUG, "increase cc_sent by %zu to %llu", n,
        (unsigned long long)stream->conn_pub->conn_cap.cc_sent);
}

// The STREAM-frame generator's reader: buffered bytes first, then the caller's.
static size_t frame_gen_read(void *ctx_p, void *begin, size_t len, int *fin) {
    struct frame_gen_ctx *ctx = (struct frame_gen_ctx *)ctx_p;
    struct mpq_stream *stream = ctx->fgc_stream;
    unsigned char *p = (unsigned char *)begin;
    size_t n_written = 0;

    if (stream->sm_n_buffered > 0) {
        // A partial drain copies len bytes and moves the rest to the front; for example 300
        // buffered and len 200 leave 100.
        if (len < stream->sm_n_buffered) {
            memcpy(p, stream->sm_buf, len);
            memmove(stream->sm_buf, stream->sm_buf + len, stream->sm_n_buffered - len);
            stream->sm_n_buffered -= (uint16_t)len;
            n_written = len;
        } else {
            memcpy(p, stream->sm_buf, stream->sm_n_buffered);
            n_written = stream->sm_n_buffered;
            stream->sm_n_buffered = 0;
            maybe_resize_buffer(stream);
            const size_t thresh = mpq_stream_flush_threshold(stream, (unsigned)fgc_size(ctx));
            if (ctx->fgc_thresh && thresh != ctx->fgc_thresh) {
                LOG(MPQ_LOG_DEBUG, "changed threshold from %zu to %zu", ctx->fgc_thresh, thresh);
                ctx->fgc_thresh = thresh;
            }
        }
        // Buffered bytes advance the send offset only now, when they enter a frame; their
        // connection credit was taken when they were saved.
        stream->tosend_off += n_written;
        stream->sm_payload += n_written;
    }

    // Remaining room in the frame is filled from the reader, capped by the credit.
    if (n_written < len) {
        size_t want = len - n_written;
        const size_t avail = mpq_stream_write_avail(stream);
        if (want > avail) want = avail;
        if (want > 0) {
            const size_t n = ctx->fgc_reader->read(ctx->fgc_reader->ctx, p + n_written, want);
            ctx->fgc_nread_from_reader += n;
            // Bytes from the reader are counted against the connection cap as they are taken.
            incr_conn_cap(stream, n);
            stream->tosend_off += n;
            stream->sm_payload += n;
            n_written += n;
        }
    }
    *fin = fgc_fin(ctx);
    // The generator is told about FIN after the read, so FIN goes in the frame that takes the last
    // byte.
    return n_written;
}

// What a packet writer returns: a frame was written, no packet or room so writing stops, or a
// failure that aborts the connection.
enum swtp_status { SWTP_OK, SWTP_STOP, SWTP_ERROR };

// INT_MIN marks failure apart from the negative "room needed" results.
#define WSF_ERROR INT_MIN

// One STREAM frame into the packet: its length, 0 when nothing fits, minus
// the room needed, or WSF_ERROR.
static int write_stream_frame(struct frame_gen_ctx *ctx, size_t size,
                              struct mpq_packet_out *packet_out, struct mpq_send_ctl *ctl) {
    struct mpq_stream *stream = ctx->fgc_stream;
    struct mpq_conn_public *cp = stream->conn_pub;
    // The frame is written at the current end of the packet's data.
    const uint16_t off = packet_out->po_data_sz;
    const uint64_t old_tosend_off = stream->tosend_off;
    // The generator writes the header and pulls the payload through frame_gen_read; it returns the
    // frame length, 0 when nothing fits, minus the room it needs, or -1 on failure.
    const int len = cp->cp_pf->pf_gen_stream_frame(
        packet_out->po_data + off, packet_out->po_n_alloc - off, stream->id, stream->tosend_off,
        fgc_fin(ctx), size, frame_gen_read, ctx);
    // -1 becomes WSF_ERROR; 0 and other negative values go up unchanged.
    if (len <= 0) return len == -1 ? WSF_ERROR : len;

    ++cp->conn_stats.stream_frames_sent;
    // The bytes sent are the send offset's growth, which frame_gen_read produced.
    cp->conn_stats.stream_bytes_sent += stream->tosend_off - old_tosend_off;
    mpq_ev_log_action_stream_frame(stream_cid(stream), cp->cp_pf, packet_out->po_data + off,
                                   (size_t)len, "generated");
    packet_out->po_data_sz += (uint16_t)len;
    // For a packet already scheduled, the controller is told how many bytes were added.
    if (packet_out->po_flags & PO_SCHED) csi(stream)->csi_incr_bytes_scheduled(ctl, (unsigned)len);
    packet_out->po_frame_types |= 1u << QUIC_FRAME_STREAM;
    // A packet filled to its allocation is flagged PO_STREAM_FULL.
    if (packet_out->po_data_sz == packet_out->po_n_alloc) packet_out->po_flags |= PO_STREAM_FULL;
    // Records the stream and frame position in the packet so acks and losses can be traced back to
    // the stream; a failure here is WSF_ERROR.
    if (mpq_packet_out_add_stream(packet_out, cp->mm->malo.frame_rec_arr, stream,
                                  QUIC_FRAME_STREAM, off, (unsigned short)len) != 0) {
        LOG(MPQ_LOG_ERROR, "adding stream to packet failed: %s", strerror(errno));
        return WSF_ERROR;
    }
    // A pending flush is complete once the send offset reaches sm_flush_to.
    if ((stream->sm_qflags & SMQF_WANT_FLUSH) && stream->tosend_off >= stream->sm_flush_to) {
        LOG(MPQ_LOG_DEBUG, "flushed to or past required offset %llu",
            (unsigned long long)stream->sm_flush_to);
        qflags_clear(stream, SMQF_WANT_FLUSH);
    }
    return len;
}

// The control stream stays on path 0 unless path 0 is dark; every other
// stream, and the control stream then, takes the first running path with a
// socket and a non-zero id, else path 0.
static unsigned choose_path(const struct mpq_stream *stream) {
    // The control stream stays on path 0 while path 0 is usable.
    if (stream->sm_dial.kind == MPQ_STREAM_KIND_CONTROL &&
        !(stream->conn_pub->cp_flags & CP_PATH0_DARK))
        return 0;
    // The path fast switching chose while it runs, else the first running
    // non-zero path (the connection's stream path).
    const unsigned chosen =
        stream->conn_pub->cp_sched_mode == MPQ_SCHED_FAST_SWITCHING ? stream->conn_pub->cp_sched_path
                                                                    : 0;
    // First qualifying path seen, the fallback when the chosen path is not found.
    unsigned first = 0;
    struct mpq_path_view pv;
    for (unsigned i = 0; path_at(stream, i, &pv) == 0; ++i)
        if (pv.pv_id != 0 && pv.pv_has_socket && pv.pv_state == MPQ_PATH_RUNNING &&
            send_ctl(stream, pv.pv_id)) {
            // Without a chosen path the first qualifying path wins; with one, that path wins if it
            // qualifies. For example with running paths 1 and 2 and a chosen path 2, path 2 is
            // used; with a chosen path 3 not present, path 1.
            if (!chosen || pv.pv_id == chosen) return pv.pv_id;
            if (!first) first = pv.pv_id;
        }
    // 0, meaning path 0, when no non-zero path qualifies.
    return first;
}

static int stream_write_to_packet_std(struct frame_gen_ctx *ctx, size_t size) {
    struct mpq_stream *stream = ctx->fgc_stream;
    const unsigned path_id = choose_path(stream);
    struct mpq_send_ctl *ctl = send_ctl(stream, path_id);
    // No controller on the chosen path stops writing without an error.
    if (!ctl) return SWTP_STOP;
    ctx->fgc_path_id = path_id;
    // Room asked for is the header plus one data byte when there is data, so a packet can carry at
    // least one byte; a FIN-only frame needs just the header.
    unsigned need = (unsigned)stream->sm_frame_header_sz(stream, (unsigned)size) + (size > 0);
    for (;;) {
        // The controller hands out a packet with at least need bytes free, or NULL, which stops
        // writing.
        struct mpq_packet_out *packet_out = csi(stream)->csi_get_packet_for_stream(
            ctl, need, stream->conn_pub->path, stream);
        if (!packet_out) return SWTP_STOP;
        packet_out->po_path_id = (uint8_t)path_id;
        const int len = write_stream_frame(ctx, size, packet_out, ctl);
        if (len > 0) return SWTP_OK;
        if (len == 0) return SWTP_STOP;
        // When the generator asks for more room than requested, the request grows and the loop
        // tries again; for example need 10 and a result of -14 retry with 14. A request no larger
        // than need cannot succeed and ends in an error.
        if (len != WSF_ERROR && (unsigned)-len > need) {
            LOG(MPQ_LOG_DEBUG,
                "need more room (%d bytes) than initially calculated %u bytes, will try again",
                -len, need);
            need = (unsigned)-len;
            continue;
        }
        return SWTP_ERROR;
    }
}

// The handshake stream: one packet per frame on path 0, padded and
// scheduled at once.
static int stream_write_to_packet_hsk(struct frame_gen_ctx *ctx, size_t size) {
    struct mpq_stream *stream = ctx->fgc_stream;
    // The handshake stream always uses path 0 and a new packet per frame.
    struct mpq_send_ctl *ctl = send_ctl(stream, 0);
    if (!ctl) return SWTP_STOP;
    struct mpq_packet_out *packet_out =
        csi(stream)->csi_new_packet_out(ctl, 0, stream->conn_pub->path);
    if (!packet_out) return SWTP_STOP;
    // The first frame, at offset 0, goes in an Initial packet; later frames in Handshake packets.
    packet_out->po_header_type = stream->tosend_off == 0 ? HETY_INITIAL : HETY_HANDSHAKE;
    const int len = write_stream_frame(ctx, size, packet_out, ctl);
    // The packet never reached the controller, so it is destroyed here; a frame that does not fit
    // counts as an error.
    if (len <= 0) {
        // Never scheduled, so still ours to free.
        mpq_packet_out_destroy(packet_out, stream->conn_pub->mm, NULL, NULL, NULL);
        return SWTP_ERROR;
    }
    // The packet is marked as hello, padded with zeros, and handed to the controller at once.
    packet_out->po_flags |= PO_HELLO;
    packet_out->po_path_id = 0;
    mpq_packet_out_zero_pad(packet_out);
    csi(stream)->csi_scheduled_one(ctl, packet_out);
    return SWTP_OK;
}

// Data bytes that fill one packet after all overhead; stream_write buffers writes below it and
// stream_write_to_packets frames at or above it.
size_t mpq_stream_flush_threshold(const struct mpq_stream *stream, unsigned data_sz) {
    const struct mpq_conn_public *cp = stream->conn_pub;
    unsigned path_id = 0;
    struct mpq_path_view pv;
    // The packet header is estimated with the first running path that has a socket, path 0
    // included; without one, path 0 is assumed.
    for (unsigned i = 0; path_at(stream, i, &pv) == 0; ++i)
        if (pv.pv_has_socket && pv.pv_state == MPQ_PATH_RUNNING) {
            path_id = pv.pv_id;
            break;
        }
    struct mpq_send_ctl *ctl = send_ctl(stream, path_id);
    // Without a controller the largest packet-number length is assumed, which keeps the overhead
    // an upper bound.
    const enum packno_bits bits = ctl ? csi(stream)->csi_packno_bits(ctl) : GQUIC_PACKNO_LEN_6;
    uint32_t flags = (uint32_t)bits << PO_BITS_SHIFT;
    if (!cp->cp_omit_cid) flags |= PO_HAS_CID;
    if (is_hsk(stream)) flags |= PO_LONGHEAD;
    // Overhead is the tag, the largest header for these flags and the frame header; for example a
    // 1350-byte buffer with 50 bytes of overhead gives 1300.
    const size_t overhead = cp->cp_tag_len + cp->cp_pf->pf_packout_max_header_size(cp->lconn, flags) +
                            stream->sm_frame_header_sz(stream, data_sz);
    // The buffer's size, not the packet size alone, is the base, so a resized buffer changes the
    // threshold.
    const size_t n_allowed = get_n_allowed(stream);
    // A threshold of 0 would mean "flush everything": keep at least one byte.
    return n_allowed > overhead ? n_allowed - overhead : 1;
}

static void abort_connection(struct mpq_stream *stream) {
    // The connection sees SMQF_ABORT_CONN_DUE on its next tick and aborts.
    qflags_set(stream, SMQF_ABORT_CONN_DUE);
    LOG(MPQ_LOG_INFO, "connection will be aborted");
    conn_to_tickable(stream);
}

static void maybe_mark_as_blocked(struct mpq_stream *stream) {
    // The stream is blocked when sent plus buffered bytes reach the peer's limit exactly.
    const uint64_t combined = stream->tosend_off + stream->sm_n_buffered;
    if (combined == stream->max_send_off) {
        // blocked_off ensures one BLOCKED frame per limit: with a limit of 1000 and blocked_off 0
        // the frame is queued and blocked_off becomes 1000; later calls at 1000 only log until a
        // window update raises the limit.
        if (stream->blocked_off < stream->max_send_off) {
            stream->blocked_off = combined;
            qflags_set(stream, SMQF_SEND_BLOCKED);
            LOG(MPQ_LOG_DEBUG, "marked stream-blocked at stream offset %llu",
                (unsigned long long)combined);
        } else
            LOG(MPQ_LOG_DEBUG,
                "stream is blocked, but BLOCKED frame for offset %llu has been, or is about to "
                "be, sent",
                (unsigned long long)combined);
    }
    // For capped streams, the connection is marked blocked when the buffered bytes equal the
    // connection's remaining credit, once per cc_max value.
    if (stream->sm_bflags & SMBF_CONN_CAPPED) {
        struct mpq_conn_public *cp = stream->conn_pub;
        const uint64_t conn_avail = cp->conn_cap.cc_max > cp->conn_cap.cc_sent
                                        ? cp->conn_cap.cc_max - cp->conn_cap.cc_sent
                                        : 0;
        if (stream->sm_n_buffered == conn_avail) {
            if (cp->conn_cap.cc_blocked < cp->conn_cap.cc_max) {
                cp->conn_cap.cc_blocked = cp->conn_cap.cc_max;
                cp->cp_flags |= CP_SEND_BLOCKED;
                LOG(MPQ_LOG_DEBUG, "marked connection-blocked at connection offset %llu",
                    (unsigned long long)cp->conn_cap.cc_max);
            } else
                LOG(MPQ_LOG_DEBUG, "stream has already been marked connection-blocked at offset %llu",
                    (unsigned long long)cp->conn_cap.cc_blocked);
        }
    }
}

static ssize_t save_to_buffer(struct mpq_stream *stream, struct stream_reader *reader, size_t len);
static int stream_flush_nocheck(struct mpq_stream *stream);

// Packs buffered and caller's bytes into STREAM frames; with a threshold,
// frames are made only while a packet's worth is waiting, and with buffering
// the rest goes into the write buffer. Returns the bytes taken from the reader.
static ssize_t stream_write_to_packets(struct mpq_stream *stream, struct stream_reader *reader,
                                       size_t thresh, int buffer_leftover) {
    // The threshold lives in the context because frame_gen_read may change it while draining the
    // buffer.
    struct frame_gen_ctx ctx = {stream, reader, 0, thresh, 0};
    // Only the first successful frame wakes the connection and records progress.
    unsigned seen_ok = 0;
    size_t size;
    // The size is recomputed before each frame; with a threshold frames go out while a packet's
    // worth waits, without one while anything waits, and in both cases a lone FIN still gets its
    // frame.
    while ((size = fgc_size(&ctx), ctx.fgc_thresh ? size >= ctx.fgc_thresh : size > 0) ||
           fgc_fin(&ctx)) {
        switch (stream->sm_write_to_packet(&ctx, size)) {
        case SWTP_OK:
            if (!seen_ok++) {
                maybe_conn_to_tickable_if_writeable(stream, 0);
                update_last_progress(stream);
            }
            // fgc_fin still true after a written frame means nothing was left, so that frame
            // carried FIN; the stream records it and stops.
            if (fgc_fin(&ctx)) {
                stream->stream_flags |= STREAM_FIN_SENT;
                if (stream->sm_qflags & SMQF_WANT_FLUSH) {
                    LOG(MPQ_LOG_DEBUG, "turned off SMQF_WANT_FLUSH flag as FIN has been sent.");
                    qflags_clear(stream, SMQF_WANT_FLUSH);
                }
                goto end;
            }
            break;
        // STOP clears STREAM_WRITE_GOING, which ends the on_write loop in dispatch.
        case SWTP_STOP:
            stream->stream_flags &= ~STREAM_WRITE_GOING;
            goto end;
        // A failed frame aborts the connection and returns -1.
        default:
            abort_connection(stream);
            stream->stream_flags &= ~STREAM_WRITE_GOING;
            return -1;
        }
    }

    // With a threshold and buffering allowed, caller bytes below the threshold are kept in the
    // buffer; left is only the caller's part, capped by the credit.
    if (ctx.fgc_thresh && buffer_leftover) {
        const size_t left = fgc_size(&ctx) - stream->sm_n_buffered;
        if (left > 0) {
            const ssize_t nw = save_to_buffer(stream, reader, left);
            // A failed save reports -1, even though frames may already have been written.
            if (nw < 0) return -1;
            ctx.fgc_nread_from_reader += (size_t)nw;
        }
    }

// Every non-error outcome reaches the blocked check, including the STOP and FIN exits.
end:
    maybe_mark_as_blocked(stream);
    // Only bytes taken from the reader are returned; buffered bytes were counted when the caller
    // first wrote them.
    return (ssize_t)ctx.fgc_nread_from_reader;
}

// An empty reader makes writes carry only buffered bytes and, when due, FIN.
static size_t empty_size(void *) {
    return 0;
}
static size_t empty_read(void *, void *, size_t) {
    return 0;
}

static int stream_flush(struct mpq_stream *stream) {
    struct stream_reader empty = {empty_size, empty_read, NULL};
    // A threshold of 0 frames everything buffered; it returns -1 only when a writer failed.
    return stream_write_to_packets(stream, &empty, 0, 0) >= 0 ? 0 : -1;
}

static int stream_flush_nocheck(struct mpq_stream *stream) {
    // The target covers every byte buffered now; SMQF_WANT_FLUSH stays set until the send offset
    // reaches it, so dispatch retries the flush when packets were not available.
    stream->sm_flush_to = stream->tosend_off + stream->sm_n_buffered;
    stream->sm_flush_to_payload = stream->sm_payload + stream->sm_n_buffered;
    qflags_set(stream, SMQF_WANT_FLUSH);
    LOG(MPQ_LOG_DEBUG, "will flush up to offset %llu", (unsigned long long)stream->sm_flush_to);
    return stream_flush(stream);
}

int mpq_stream_flush(struct mpq_stream *stream) {
    // A stream whose write side the user ended cannot be flushed: EBADF.
    if (stream->stream_flags & STREAM_U_WRITE_DONE) {
        LOG(MPQ_LOG_DEBUG, "cannot flush closed stream");
        errno = EBADF;
        return -1;
    }
    // An empty buffer makes the flush a no-op that succeeds.
    if (stream->sm_n_buffered == 0) {
        LOG(MPQ_LOG_DEBUG, "flushing 0 bytes: noop");
        return 0;
    }
    return stream_flush_nocheck(stream);
}

static ssize_t save_to_buffer(struct mpq_stream *stream, struct stream_reader *reader,
                              size_t len) {
    // Bytes are limited by the credit first; with no credit nothing is buffered and 0 is returned.
    const size_t avail = mpq_stream_write_avail(stream);
    if (len > avail) len = avail;
    if (len == 0) {
        LOG(MPQ_LOG_DEBUG, "zero-byte write (avail: %zu)", avail);
        return 0;
    }
    // The buffer is allocated lazily at the size get_n_allowed gives; a failed malloc returns -1.
    if (!stream->sm_buf) {
        const size_t n_allowed = get_n_allowed(stream);
        stream->sm_buf = (unsigned char *)malloc(n_allowed);
        if (!stream->sm_buf) return -1;
        stream->sm_n_allocated = (uint16_t)n_allowed;
    }
    // Never past the end of the buffer, whatever the caller offered.
    const size_t room = stream->sm_n_allocated - stream->sm_n_buffered;
    if (len > room) len = room;
    const size_t n = reader->read(reader->ctx, stream->sm_buf + stream->sm_n_buffered, len);
    // The buffer count is 16-bit; the room check above keeps it within sm_n_allocated.
    stream->sm_n_buffered += (uint16_t)n;
    incr_conn_cap(stream, n);
    LOG(MPQ_LOG_DEBUG, "#####buffered %zu bytes; %hu bytes are now in buffer", n,
        stream->sm_n_buffered);
    // With the credit used up no more bytes can be buffered, so the buffer is flushed at once
    // instead of waiting.
    if (stream->sm_n_buffered > 0 && mpq_stream_write_avail(stream) == 0) {
        LOG(MPQ_LOG_DEBUG, "out of flow control credits, flush %zu buffered bytes",
            (size_t)stream->sm_n_buffered);
        if (stream_flush_nocheck(stream) != 0) return -1;
    }
    return (ssize_t)n;
}

static ssize_t stream_write(struct mpq_stream *stream, struct stream_reader *reader) {
    // An empty write returns 0 without touching the stream.
    const size_t len = reader_size(reader);
    if (len == 0) return 0;
    const size_t total = len + stream->sm_n_buffered;
    const size_t thresh = mpq_stream_flush_threshold(stream, (unsigned)total);
    // Writes that together with the buffer fit the buffer and stay below the threshold are
    // buffered. For example with a 1350-byte buffer, a threshold of 1300 and 200 buffered, 500
    // more are buffered while 1200 more go to packets.
    if (total <= get_n_allowed(stream) && total < thresh) {
        size_t n_written = 0;
        // Repeats while saves make progress and the buffer has room; a save that flushed may have
        // emptied it again.
        do {
            const ssize_t nw = save_to_buffer(stream, reader, len - n_written);
            if (nw < 0) return -1;
            if (nw == 0) break;
            n_written += (size_t)nw;
        } while (n_written < len && stream->sm_n_buffered < stream->sm_n_allocated);
        return (ssize_t)n_written;
    }
    // Larger writes go to packets with the threshold; the remainder is buffered.
    return stream_write_to_packets(stream, reader, thresh, 1);
}

struct iovec_reader_ctx {
    // Current iovec; the reader advances it as each one is consumed.
    const struct iovec *iov;
    // One past the last iovec.
    const struct iovec *end;
    size_t cur_off;  // in *iov
    // Bytes handed out so far; with total this gives the remaining size.
    size_t nread;
    // Sum of all iovec lengths, computed once by mpq_stream_writev.
    size_t total;
};

static size_t iovec_size(void *p) {
    const struct iovec_reader_ctx *ctx = (const struct iovec_reader_ctx *)p;
    return ctx->total - ctx->nread;
}

static size_t iovec_read(void *p, void *buf, size_t count) {
    struct iovec_reader_ctx *ctx = (struct iovec_reader_ctx *)p;
    unsigned char *out = (unsigned char *)buf;
    size_t n = 0;
    // Copies across iovecs until count is met or the vector ends.
    while (n < count && ctx->iov < ctx->end) {
        const size_t left = ctx->iov->iov_len - ctx->cur_off;
        const size_t take = left < count - n ? left : count - n;
        if (take)  // an empty iovec may have no base
            memcpy(out + n, (const unsigned char *)ctx->iov->iov_base + ctx->cur_off, take);
        n += take;
        ctx->cur_off += take;
        // A used-up iovec, including an empty one where left is 0, moves the reader to the next.
        if (ctx->cur_off == ctx->iov->iov_len) {
            ++ctx->iov;
            ctx->cur_off = 0;
        }
    }
    ctx->nread += n;
    return n;
}

ssize_t mpq_stream_writev(struct mpq_stream *stream, const struct iovec *iov, int iovcnt) {
    // Writes after a reset fail with ECONNRESET; writes after the user's write shutdown or a sent
    // FIN fail with EBADF.
    if (mpq_stream_is_write_reset(stream)) {
        LOG(MPQ_LOG_INFO, "Attempt to write to stream after it had been reset");
        errno = ECONNRESET;
        return -1;
    }
    if (stream->stream_flags & (STREAM_U_WRITE_DONE | STREAM_FIN_SENT)) {
        LOG(MPQ_LOG_INFO, "Attempt to write to stream after it was closed for writing");
        errno = EBADF;
        return -1;
    }
    sm_hist(stream, 'w');
    // A negative count is treated as an empty vector.
    struct iovec_reader_ctx ctx = {iov, iov + (iovcnt > 0 ? iovcnt : 0), 0, 0, 0};
    for (int i = 0; i < iovcnt; ++i) ctx.total += iov[i].iov_len;
    // Skip empty leading buffers so that cur_off always points into data.
    while (ctx.iov < ctx.end && ctx.iov->iov_len == 0) ++ctx.iov;
    struct stream_reader reader = {iovec_size, iovec_read, &ctx};
    return stream_write(stream, &reader);
}

ssize_t mpq_stream_write(struct mpq_stream *stream, const void *buf, size_t len) {
    // A single buffer is written as a one-element vector.
    const struct iovec iov = {(void *)buf, len};
    return mpq_stream_writev(stream, &iov, 1);
}

/* Reading */

// 1 when the stream may be read; otherwise the read's result (errno set).
static int read_allowed(struct mpq_stream *stream, ssize_t *result) {
    // Reset is checked first, then a user read shutdown, then FIN already read, which gives 0 like
    // end of file.
    sm_hist(stream, 'r');
    if (is_read_reset(stream)) {
        // Records that the user's read saw the peer's reset.
        if (stream->stream_flags & STREAM_GOT_RST) stream->stream_flags |= STREAM_RST_SEEN_BY_READ;
        errno = ECONNRESET;
        *result = -1;
        return 0;
    }
    if (stream->stream_flags & STREAM_U_READ_DONE) {
        errno = EBADF;
        *result = -1;
        return 0;
    }
    if (stream->stream_flags & STREAM_READ_AT_FIN) {
        *result = 0;
        return 0;
    }
    return 1;
}

// The end of a read of `total` bytes: window update, progress, result.
static ssize_t read_finished(struct mpq_stream *stream, const char *fn, int visited, size_t total) {
    // Flow control learns the new read offset only when frames were visited; a changed window
    // queues a window update and wakes the connection to send it.
    if (visited) {
        mpq_sfcw_set_read_off(&stream->fc, stream->read_offset);
        if (mpq_sfcw_fc_offsets_changed(&stream->fc)) {
            qflags_set(stream, SMQF_SEND_WUF);
            maybe_conn_to_tickable_if_writeable(stream, 1);
        }
    }
    const int at_fin = (stream->stream_flags & STREAM_READ_AT_FIN) != 0;
    LOG(MPQ_LOG_DEBUG, "%s: read %zu bytes, read offset %llu, reached fin: %d", fn, total,
        (unsigned long long)stream->read_offset, at_fin);
    // No bytes and no FIN means nothing to read yet: -1 with EWOULDBLOCK. Reaching FIN with no
    // bytes returns 0.
    if (total == 0 && !at_fin) {
        errno = EWOULDBLOCK;
        return -1;
    }
    update_last_progress(stream);
    return (ssize_t)total;
}

// A frame read to its end leaves the store: -1 when the store could not
// switch, 1 when it carried the fin (reading stops), else 0.
static int finish_read_frame(struct mpq_stream *stream, struct data_frame *df) {
    // The fin flag is read before the frame goes back to the store.
    const int fin = df->df_fin;
    stream->data_in->di_if->di_frame_done(stream->data_in, df);
    if (maybe_switch_data_in(stream) != 0) return -1;
    // STREAM_READ_AT_FIN makes every later read return 0.
    if (fin) stream->stream_flags |= STREAM_READ_AT_FIN;
    return fin ? 1 : 0;
}

ssize_t mpq_stream_readf(struct mpq_stream *stream, mpq_stream_take_f take, void *ctx) {
    ssize_t result;
    if (!read_allowed(stream, &result)) return result;
    // At most MPQ_READF_IOV frames are offered in one call.
    struct iovec iov[MPQ_READF_IOV];
    int cnt = 0;
    size_t offered = 0;
    const struct data_in_iface *dif = stream->data_in->di_if;
    struct data_frame *df = dif->di_get_frame(stream->data_in, stream->read_offset);
    // Whether any frame was present decides whether flow control is updated.
    const int visited = df != NULL;
    while (df && cnt < MPQ_READF_IOV) {
        const size_t n = df->df_size - df->df_read_off;
        if (n) {
            iov[cnt].iov_base = (void *)(df->df_data + df->df_read_off);
            iov[cnt++].iov_len = n;
            offered += n;
        }
        // A store without di_next_frame offers only the frame at the read offset.
        df = dif->di_next_frame ? dif->di_next_frame(stream->data_in, df) : NULL;
    }
    // take returns how many offered bytes it consumed; it is not called when nothing is unread,
    // and a larger result is clamped to what was offered.
    size_t left = offered ? take(ctx, iov, cnt) : 0;
    if (left > offered) left = offered;
    const size_t total = left;
    // The frames are looked up again: finishing one may change the store.
    while ((df = stream->data_in->di_if->di_get_frame(stream->data_in, stream->read_offset))) {
        // Consumption is applied frame by frame; for example with frames of 100 and 200 unread
        // bytes and 150 taken, the first frame is finished and the second advances by 50.
        const size_t avail = df->df_size - df->df_read_off;
        const size_t n = avail < left ? avail : left;
        df->df_read_off += (uint16_t)n;
        stream->read_offset += n;
        left -= n;
        // A frame only partly consumed stays in the store and ends the loop.
        if (n < avail) break;
        const int r = finish_read_frame(stream, df);
        if (r < 0) return -1;
        if (r > 0) break;
    }
    return read_finished(stream, __func__, visited, total);
}

ssize_t mpq_stream_readv(struct mpq_stream *stream, const struct iovec *iov, int iovcnt) {
    ssize_t result;
    if (!read_allowed(stream, &result)) return result;

    size_t total = 0;
    int visited = 0, i = 0;
    size_t iov_off = 0;
    struct data_frame *df;
    // Frames at the read offset are copied into the caller's iovecs in order.
    while ((df = stream->data_in->di_if->di_get_frame(stream->data_in, stream->read_offset))) {
        visited = 1;
        const size_t offered = df->df_size - df->df_read_off;
        size_t taken = 0;
        // Fills iovecs until the frame is used up or the vector is full; iov_off carries the
        // position in the current iovec across frames.
        while (taken < offered && i < iovcnt) {
            const size_t room = iov[i].iov_len - iov_off;
            const size_t n = room < offered - taken ? room : offered - taken;
            if (n)  // an empty iovec may have no base
                memcpy((unsigned char *)iov[i].iov_base + iov_off,
                       df->df_data + df->df_read_off + taken, n);
            taken += n;
            iov_off += n;
            if (iov_off == iov[i].iov_len) {
                ++i;
                iov_off = 0;
            }
        }
        df->df_read_off += (uint16_t)taken;
        stream->read_offset += taken;
        total += taken;
        // A frame left partly unread means the vector is full, so reading stops.
        if (taken < offered) break;
        // A fully read frame is finished; a failed store switch gives -1 and a FIN frame ends the
        // read.
        const int r = finish_read_frame(stream, df);
        if (r < 0) return -1;
        if (r > 0) break;
    }

    return read_finished(stream, __func__, visited, total);
}

ssize_t mpq_stream_read(struct mpq_stream *stream, void *buf, size_t len) {
    // A single buffer is read as a one-element vector.
    const struct iovec iov = {buf, len};
    return mpq_stream_readv(stream, &iov, 1);
}

/* Shutting down */

static int stream_wantread(struct mpq_stream *stream, int is_on) {
    // Returns the previous wish so callers can report it.
    const int old = (stream->sm_qflags & SMQF_WANT_READ) != 0;
    if (is_on)
        qflags_set(stream, SMQF_WANT_READ);
    else
        qflags_clear(stream, SMQF_WANT_READ);
    return old;
}

static int stream_wantwrite(struct mpq_stream *stream, int is_on) {
    // Same as stream_wantread, for the write queue.
    const int old = (stream->sm_qflags & SMQF_WANT_WRITE) != 0;
    if (is_on)
        qflags_set(stream, SMQF_WANT_WRITE);
    else
        qflags_clear(stream, SMQF_WANT_WRITE);
    return old;
}

static void stream_shutdown_read(struct mpq_stream *stream) {
    // Shutting down the read side twice does nothing.
    if (stream->stream_flags & STREAM_U_READ_DONE) return;
    if (!(stream->stream_flags & STREAM_READ_AT_FIN)) {
        LOG(MPQ_LOG_DEBUG, "read shut down before reading FIN.  (FIN received: %d)",
            !!(stream->stream_flags & STREAM_GOT_FIN));
        sm_hist(stream, 'A');
        // Stopping before FIN with neither FIN nor RST received resets the stream with
        // RST_CODE_READ_DONE and waits for the peer's final offset, which holds the stream open
        // until it arrives.
        if (!(stream->stream_flags & (STREAM_GOT_FIN | STREAM_GOT_RST))) {
            stream_reset(stream, RST_CODE_READ_DONE, 0);
            stream->sm_qflags |= SMQF_AWAIT_FINAL_OFFSET;
        }
    }
    sm_hist(stream, 'R');
    stream->stream_flags |= STREAM_U_READ_DONE;
    // The discard function drains later frames and returns their credit, and never reports the
    // stream readable.
    stream->sm_readable = stream_readable_discard;
    stream_wantread(stream, 0);
    maybe_finish_stream(stream);
}

static void stream_shutdown_write(struct mpq_stream *stream) {
    // Shutting down the write side twice does nothing.
    if (stream->stream_flags & STREAM_U_WRITE_DONE) return;
    sm_hist(stream, 'W');
    stream->stream_flags |= STREAM_U_WRITE_DONE;
    stream_wantwrite(stream, 0);
    // No FIN is needed for the handshake stream or once FIN or RST was sent, queued or received.
    if (is_hsk(stream) || (stream->stream_flags & (STREAM_FIN_SENT | STREAM_RESET_SENT)) ||
        (stream->sm_qflags & SMQF_SEND_RST) || (stream->stream_flags & STREAM_GOT_RST))
        return;
    // Buffered bytes are flushed; the frame taking the last of them carries FIN.
    if (stream->sm_n_buffered) {
        (void)stream_flush_nocheck(stream);
        return;
    }
    struct mpq_path_view pv;
    // The first listed path's controller is asked to set FIN on this stream's yet-unsent frame.
    struct mpq_send_ctl *ctl = path_at(stream, 0, &pv) == 0 ? send_ctl(stream, pv.pv_id) : NULL;
    if (ctl && csi(stream)->csi_turn_on_fin(ctl, stream) == 0) {
        LOG(MPQ_LOG_DEBUG, "turned on FIN flag in the yet-unsent STREAM frame");
        stream->stream_flags |= STREAM_FIN_SENT;
        if (stream->sm_qflags & SMQF_WANT_FLUSH) {
            LOG(MPQ_LOG_DEBUG, "turned off SMQF_WANT_FLUSH flag as FIN flag is turned on.");
            qflags_clear(stream, SMQF_WANT_FLUSH);
        }
    } else {
        // Otherwise an empty frame carrying FIN is flushed.
        LOG(MPQ_LOG_DEBUG, "have to create a separate STREAM frame with FIN flag in it");
        (void)stream_flush_nocheck(stream);
    }
}

int mpq_stream_shutdown(struct mpq_stream *stream, int how) {
    LOG(MPQ_LOG_DEBUG, "shutdown; how: %d", how);
    // A closed stream fails with EBADF; how must be 0 (read), 1 (write) or 2 (both), else EINVAL.
    if (mpq_stream_is_closed(stream)) {
        LOG(MPQ_LOG_INFO, "Attempt to shut down a closed stream");
        errno = EBADF;
        return -1;
    }
    if (how < 0 || how > 2) {
        errno = EINVAL;
        return -1;
    }
    // The write side is shut down before the read side.
    if (how) stream_shutdown_write(stream);
    if (how != 1) stream_shutdown_read(stream);
    maybe_finish_stream(stream);
    maybe_schedule_call_on_close(stream);
    // A write shutdown may have queued FIN or RST, so the connection is woken to send it.
    if (how) maybe_conn_to_tickable_if_writeable(stream, 1);
    return 0;
}

int mpq_stream_close(struct mpq_stream *stream) {
    LOG(MPQ_LOG_DEBUG, "mpq_stream_close() called");
    sm_hist(stream, 'X');
    // Closing twice fails with EBADF; otherwise both sides shut down, so a later shutdown also
    // fails.
    if (mpq_stream_is_closed(stream)) {
        LOG(MPQ_LOG_INFO, "Attempt to close an already-closed stream");
        errno = EBADF;
        return -1;
    }
    stream_shutdown_write(stream);
    stream_shutdown_read(stream);
    maybe_schedule_call_on_close(stream);
    maybe_finish_stream(stream);
    // Woken with the can-send check so FIN or RST goes out on a path able to send.
    maybe_conn_to_tickable_if_writeable(stream, 1);
    return 0;
}

void mpq_stream_maybe_reset(struct mpq_stream *stream, uint64_t error_code, int do_close) {
    // Once the write side has ended there is nothing to reset; with do_close only the read side is
    // shut down and on_close considered.
    if ((stream->stream_flags & (STREAM_FIN_SENT | STREAM_RESET_SENT | STREAM_U_WRITE_DONE)) ||
        (stream->sm_qflags & SMQF_SEND_RST)) {
        if (do_close) {
            stream_shutdown_read(stream);
            maybe_schedule_call_on_close(stream);
        }
        return;
    }
    stream_reset(stream, error_code, do_close);
}

int mpq_stream_wantread(struct mpq_stream *stream, int is_on) {
    // Fails with EBADF after the read side was shut down; returns the previous wish.
    if (stream->stream_flags & STREAM_U_READ_DONE) {
        errno = EBADF;
        return -1;
    }
    is_on = !!is_on;
    sm_hist(stream, is_on ? '1' : '0');
    const int old = stream_wantread(stream, is_on);
    // Turning reading on wakes the connection if data is already waiting.
    if (is_on) maybe_conn_to_tickable_if_readable(stream);
    return old;
}

int mpq_stream_wantwrite(struct mpq_stream *stream, int is_on) {
    is_on = !!is_on;
    // The history records the request even when it then fails with EBADF.
    sm_hist(stream, is_on ? '3' : '2');
    if (stream->stream_flags & STREAM_U_WRITE_DONE) {
        errno = EBADF;
        return -1;
    }
    // The requested state is kept in sm_saved_want_write as well as on the queue.
    stream->sm_saved_want_write = (uint8_t)is_on;
    const int old = stream_wantwrite(stream, is_on);
    // Turning writing on wakes the connection only when the stream can write or is reset.
    if (is_on && stream_writeable(stream)) maybe_conn_to_tickable_if_writeable(stream, 1);
    return old;
}

/* Dispatch */

// What a callback changed besides data: the queue wishes and the user-done flags.
static uint32_t stream_progress(const struct mpq_stream *stream) {
    // A callback counts as progress when this value or the read offset changes.
    return (stream->sm_qflags &
            (SMQF_WANT_READ | SMQF_WANT_WRITE | SMQF_WANT_FLUSH | SMQF_SEND_RST)) |
           (stream->stream_flags & (STREAM_U_READ_DONE | STREAM_U_WRITE_DONE));
}

static unsigned progress_limit(const struct mpq_stream *stream) {
    const struct mpq_engine_settings *settings = stream->conn_pub->cp_settings;
    // The configured check count, or the default without settings; 0 turns the check off.
    return settings ? settings->cfg_progress_check : MPQ_DF_PROGRESS_CHECK;
}

void mpq_stream_dispatch_read_events(struct mpq_stream *stream) {
    if (!(stream->sm_qflags & SMQF_WANT_READ)) return;
    // Dispatch-once streams get at most one on_read call per dispatch.
    if (stream->sm_bflags & SMBF_DISPATCH_ONCE) {
        if (mpq_stream_readable(stream)) stream->stream_if->on_read(stream, stream->st_ctx);
        return;
    }
    const unsigned limit = progress_limit(stream);
    unsigned no_progress = 0;
    // Calls on_read while the user wants to read and data is readable.
    while ((stream->sm_qflags & SMQF_WANT_READ) && mpq_stream_readable(stream)) {
        const uint32_t progress = stream_progress(stream);
        const uint64_t read_offset = stream->read_offset;
        stream->stream_if->on_read(stream, stream->st_ctx);
        // For example with a limit of 3, three calls in a row that change neither the read offset
        // nor the progress flags break the loop.
        if (limit == 0 || read_offset != stream->read_offset ||
            progress != stream_progress(stream))
            no_progress = 0;
        else if (++no_progress >= limit) {
            LOG(MPQ_LOG_WARN,
                "broke suspected infinite loop (%u callback%s without progress) in user code "
                "reading from stream",
                no_progress, no_progress > 1 ? "s" : "");
            break;
        }
    }
}

void mpq_stream_dispatch_write_events(struct mpq_stream *stream) {
    LOG(MPQ_LOG_DEBUG,
        "dispatch_write_events, sm_qflags: %d. stream_flags: %d, sm_bflags: %d, max_send_off: "
        "%llu, tosend_off: %llu, sm_n_buffered: %u",
        (int)stream->sm_qflags, (int)stream->stream_flags, (int)stream->sm_bflags,
        (unsigned long long)stream->max_send_off, (unsigned long long)stream->tosend_off,
        stream->sm_n_buffered);
    // Streams off the write queue or already finished get no write events.
    if (!(stream->sm_qflags & SMQF_WRITE_Q_FLAGS) || (stream->stream_flags & STREAM_FINISHED))
        return;
    // Snapshot used below to tell whether this dispatch changed anything.
    const uint64_t tosend_off = stream->tosend_off;
    const unsigned n_buffered = stream->sm_n_buffered;
    const uint32_t qflags = stream->sm_qflags;

    // A pending flush runs before on_write so buffered bytes go out first.
    if (stream->sm_qflags & SMQF_WANT_FLUSH) (void)stream_flush(stream);

    if (stream->sm_bflags & SMBF_DISPATCH_ONCE) {
        if ((stream->sm_qflags & SMQF_WANT_WRITE) &&
            !(stream->stream_flags & STREAM_ONCLOSE_DONE) && stream_writeable(stream))
            stream->stream_if->on_write(stream, stream->st_ctx);
    } else {
        const unsigned limit = progress_limit(stream);
        unsigned no_progress = 0;
        // STREAM_WRITE_GOING is cleared when a packet writer stops, ending the loop when no packet
        // space is left.
        stream->stream_flags |= STREAM_WRITE_GOING;
        // on_write runs while the user wants to write, writing is not stopped, on_close has not
        // run and the stream is writeable or reset.
        while ((stream->sm_qflags & SMQF_WANT_WRITE) &&
               (stream->stream_flags & STREAM_WRITE_GOING) &&
               !(stream->stream_flags & STREAM_ONCLOSE_DONE) && stream_writeable(stream)) {
            const uint32_t progress = stream_progress(stream);
            stream->stream_if->on_write(stream, stream->st_ctx);
            // Only flag changes count as progress here; written bytes that leave the flags
            // unchanged do not reset the counter.
            if (limit == 0 || progress != stream_progress(stream))
                no_progress = 0;
            else if (++no_progress >= limit) {
                LOG(MPQ_LOG_WARN,
                    "broke suspected infinite loop (%u callback%s without progress) in user code "
                    "writing to stream",
                    no_progress, no_progress > 1 ? "s" : "");
                break;
            }
        }
    }

    // A stream that changed flags, send offset or buffer moves to the tail of the write queue so
    // other streams get their turn; it stays on the queue, so direct list operations leave
    // membership unchanged.
    if ((stream->sm_qflags & SMQF_WRITE_Q_FLAGS) &&
        (stream->sm_qflags != qflags || stream->tosend_off != tosend_off ||
         stream->sm_n_buffered != n_buffered)) {
        TAILQ_REMOVE(&stream->conn_pub->write_streams, stream, next_write_stream);
        TAILQ_INSERT_TAIL(&stream->conn_pub->write_streams, stream, next_write_stream);
    }
}
