// The full connection's streams and life cycle: opening streams, the
// peer's stream frames, the read, write, sending and service passes, the
// handshake's end and the peer's settings, version negotiation and stateless
// rejects, going away, the orderly and the immediate close, the handshake,
// idle and no-progress alarms, the status and destruction.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "conn/path_manager.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/crypto/mpq_tag_msg.h"
#include "mpq/engine/mpq_conn_api.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/stream/mpq_spi.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_qlog.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"
#include "utils/hashmap.h"

// Every use of LOG needs a local named fc in scope, because the macro passes it to FC_LOG.
#define LOG(level, ...) FC_LOG(fc, level, __VA_ARGS__)

// The handshake runs on stream 1. In process_stream_frame, only this id may carry data at the
// clear encryption level.
#define HSK_STREAM_ID 1

// full_conn_ci_destroy calls this as its very last step, and nothing there touches fc after it
// returns.
void fc_destroy_record(struct full_conn *);

/* ---- the stream table ---- */

static struct mpq_stream *find_stream(struct full_conn *fc, uint64_t id) {
    // The key is the raw bytes of the 64-bit id, so the lookup must pass the same sizeof(id) that
    // insert_stream used. The result is null when no stream has that id.
    struct mpq_hash_elem *el = mpq_hash_find(fc->fc_pub.cp_all_streams, &id, sizeof(id));
    return el ? static_cast<struct mpq_stream *>(el->qhe_value) : nullptr;
}

// The table links the stream through its own sm_hash_el. A null return from mpq_hash_insert
// becomes -1, and callers then set errno to ENOMEM themselves.
static int insert_stream(struct full_conn *fc, struct mpq_stream *stream) {
    return mpq_hash_insert(fc->fc_pub.cp_all_streams, &stream->id, sizeof(stream->id), stream,
                           &stream->sm_hash_el)
               ? 0
               : -1;
}

// Streams flagged SMBF_CRITICAL are left out of client stream counts, GOAWAY notices, peer window
// updates and the resets done by full_conn_ci_close.
static int is_special(const struct mpq_stream *stream) {
    return (stream->sm_bflags & SMBF_CRITICAL) != 0;
}

// Counts every stream in the table, critical ones included. fc_conn_ok_to_close compares this
// count against 2.
int fc_n_streams(struct full_conn *fc) { return (int)mpq_hash_count(fc->fc_pub.cp_all_streams); }

// Counts the odd-id, non-critical streams. This side opens streams with odd ids, and those count
// against the peer's limit (max_streams_out).
static unsigned n_client_streams(struct full_conn *fc) {
    unsigned n = 0;
    struct mpq_hash *h = fc->fc_pub.cp_all_streams;
    // The table's iteration cursor is saved and put back afterwards, so this walk can run in the
    // middle of another walk of the same table without moving it.
    struct mpq_hash_elem *saved = mpq_hash_get_next(h);
    for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
        const struct mpq_stream *s = static_cast<const struct mpq_stream *>(el->qhe_value);
        if ((s->id & 1) && !is_special(s)) ++n;
    }
    mpq_hash_set_next(h, saved);
    return n;
}

// There are two sets, chosen by the id's low bit, and each stores id >> 1. For example, id 7 is
// looked up as element 3 of set 1, and id 10 as element 5 of set 0.
static int stream_is_closed_id(struct full_conn *fc, uint64_t id) {
    return mpq_set64_has(&fc->fc_closed_streams[id & 1], id >> 1);
}

// A peer stream seen for the first time (never in the closed set yet) is
// recorded closed, since it is reset at once. The peer may leave ids unused
// below its largest one only for streams it has open and not yet shown,
// which the incoming limit bounds: more aborts the connection. That also
// bounds the ranges of the closed set, however sparse the peer's ids. 0, or
// -1 with the connection aborted.
static int close_peer_stream(struct full_conn *fc, uint64_t id) {
    // v is the peer's own index for the stream. For example, id 12 gives v = 6. Only even ids
    // reach this function, which is why the add below always goes to set 0.
    const uint64_t v = id >> 1, limit = fc->fc_cfg.max_streams_in;
    uint64_t skipped = fc->fc_peer_skipped;
    if (v > fc->fc_peer_top) {
        const uint64_t more = v - fc->fc_peer_top - 1;
        // Written as a subtraction because skipped never exceeds limit, so limit - skipped cannot
        // wrap, while skipped + more could for a huge id. For example, with top 2, skipped 0,
        // limit 100 and id 12: more is 3, covering indices 3, 4 and 5, and skipped becomes 3.
        if (more > limit - skipped) {
            fc_abort(fc, "peer stream %" PRIu64 " leaves more than %" PRIu64 " ids unopened", id,
                     limit);
            return -1;
        }
        skipped += more;
    } else if (v > 0) {
        --skipped;  // a gap filled
    }
    // The id is added to the set before the counters are stored, so a failed add leaves
    // fc_peer_skipped and fc_peer_top unchanged.
    if (mpq_set64_add(&fc->fc_closed_streams[0], v) != 0) {
        fc_abort(fc, "could not add element to set: %s", strerror(errno));
        return -1;
    }
    fc->fc_peer_skipped = skipped;
    if (v > fc->fc_peer_top) fc->fc_peer_top = v;
    return 0;
}

// The handshake stream takes its callbacks from slot 1 of fc_stream_ifs, while client streams use
// slot 0. It is inserted into the table before on_new runs, so a callback can already find it by
// id.
int fc_create_hsk_stream(struct full_conn *fc) {
    struct mpq_stream *s =
        mpq_stream_new(HSK_STREAM_ID, &fc->fc_pub, fc->fc_stream_ifs[1].stream_if,
                       fc->fc_stream_ifs[1].stream_if_ctx, 0, 16384,
                       SMBF_CRYPTO | SCF_CRITICAL | SMBF_DATA_IN_SWITCHABLE);
    // mpq_stream_new failed, so whatever errno it left is reported to the caller.
    if (!s) return -1;
    if (insert_stream(fc, s) != 0) {
        // A stream that could not be inserted is destroyed before any callback has seen it.
        mpq_stream_destroy(s);
        errno = ENOMEM;
        return -1;
    }
    fc->fc_hsk_stream = s;
    mpq_stream_call_on_new(s);
    return 0;
}

// Each stream flag here depends on an engine setting, apart from SMBF_DATA_IN_SWITCHABLE, which
// every client stream gets.
static unsigned stream_flags(struct full_conn *fc) {
    unsigned flags = SMBF_DATA_IN_SWITCHABLE;
    if (fc->fc_settings->cfg_rw_once) flags |= SMBF_DISPATCH_ONCE;
    if (fc->fc_settings->cfg_delay_onclose) flags |= SMBF_ONCLOSE_AFTER_ACKS;
    return flags;
}

static struct mpq_stream *new_client_stream(struct full_conn *fc, int call_on_new) {
    // Ids advance by two from the last one this side opened. For example, 5 gives 7.
    const uint64_t id = fc->fc_last_stream_id + 2;
    struct mpq_stream *s = mpq_stream_new(
        id, &fc->fc_pub, fc->fc_stream_ifs[0].stream_if, fc->fc_stream_ifs[0].stream_if_ctx,
        fc->fc_settings->cfg_stream_window, fc->fc_cfg.default_sfcw, stream_flags(fc));
    if (!s) return nullptr;
    if (insert_stream(fc, s) != 0) {
        mpq_stream_destroy(s);
        errno = ENOMEM;
        return nullptr;
    }
    // The id counter moves only after the insert succeeds, so a failed creation does not use up an
    // id.
    fc->fc_last_stream_id = id;
    // create_delayed_streams passes 0 here, so it can create the whole batch before any on_new
    // callback runs.
    if (call_on_new) mpq_stream_call_on_new(s);
    return s;
}

// True when either this side has decided to go away or the peer has sent GOAWAY.
static int either_side_going_away(const struct full_conn *fc) {
    return (fc->fc_flags & FC_GOING_AWAY) || fc->fc_got_goaway;
}

unsigned full_conn_ci_n_avail_streams(const struct mpq_conn *lconn) {
    // full_conn_of takes a non-const pointer, hence the const_cast. The record is only read here.
    struct full_conn *fc = full_conn_of(const_cast<struct mpq_conn *>(lconn));
    const unsigned open = n_client_streams(fc);
    // Clamped at zero. For example, a limit of 100 with 98 open gives 2. If the peer's limit drops
    // below the number already open, the result is 0, not a wrapped value.
    return fc->fc_cfg.max_streams_out > open ? fc->fc_cfg.max_streams_out - open : 0;
}

unsigned full_conn_ci_n_pending_streams(const struct mpq_conn *lconn) {
    return full_conn_of(const_cast<struct mpq_conn *>(lconn))->fc_n_delayed_streams;
}

unsigned full_conn_ci_cancel_pending_streams(struct mpq_conn *lconn, unsigned n) {
    struct full_conn *fc = full_conn_of(lconn);
    // The backlog never goes below zero. For example, 3 pending and a cancel of 5 leaves 0. The
    // remaining backlog is returned.
    fc->fc_n_delayed_streams = fc->fc_n_delayed_streams > n ? fc->fc_n_delayed_streams - n : 0;
    return fc->fc_n_delayed_streams;
}

// After the handshake, a stream the peer's limit leaves no room for waits in
// the backlog, first come first served, until a client stream closes or is
// freed; the caller keeps its own record of what each waiting stream is for
// and may take its place back (cancel_pending_streams). The backlog is
// bounded by the engine settings; past it the caller sees no stream. Before
// the handshake nothing waits: the caller sees no stream.
void full_conn_ci_make_stream(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    // A stream opened after GOAWAY would only be refused.
    if (either_side_going_away(fc)) {
        // Under GOAWAY the caller gets its answer at once: on_new_stream is called with a null
        // stream, and nothing is counted in the backlog.
        const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
        if (sif && sif->on_new_stream)
            sif->on_new_stream(fc->fc_stream_ifs[0].stream_if_ctx, nullptr);
        return;
    }
    if (!fc->fc_hsk_done) {
        LOG(MPQ_LOG_DEBUG, "delayed stream creation. Backlog size: %u", fc->fc_n_delayed_streams);
        return;
    }
    // Streams already waiting go first.
    if (fc->fc_n_delayed_streams == 0 && full_conn_ci_n_avail_streams(lconn) > 0) {
        // If creation fails, the whole connection is aborted. The caller is not told through
        // on_new_stream.
        if (!new_client_stream(fc, 1))
            fc_abort(fc, "could not create new stream: %s", strerror(errno));
        return;
    }
    // For example, a cap of 10 with 10 already waiting turns this request away. No callback is
    // made.
    if (fc->fc_n_delayed_streams >= fc->fc_settings->cfg_max_delayed_streams) {
        LOG(MPQ_LOG_INFO, "no stream: the backlog is full (%u)", fc->fc_n_delayed_streams);
        return;
    }
    // Only a count is kept. The streams themselves are made later by create_delayed_streams, at
    // the end of the handshake or after a client stream closes.
    ++fc->fc_n_delayed_streams;
    LOG(MPQ_LOG_DEBUG, "delayed stream creation. Backlog size: %u", fc->fc_n_delayed_streams);
}

static void create_delayed_streams(struct full_conn *fc) {
    const unsigned avail = full_conn_ci_n_avail_streams(&fc->fc_conn);
    // n = min(backlog, free slots). For example, 5 waiting with 2 slots free creates 2 streams and
    // leaves 3 in the backlog.
    const unsigned n = fc->fc_n_delayed_streams < avail ? fc->fc_n_delayed_streams : avail;
    if (!n) return;
    LOG(MPQ_LOG_DEBUG, "creating delayed streams");
    // All n streams are created first and announced afterwards, so a failure part way through
    // stops the loop before any on_new call has been made.
    struct mpq_stream **made = static_cast<struct mpq_stream **>(calloc(n, sizeof(*made)));
    if (!made) {
        fc_abort_warn(fc, "%s: malloc failed", "create_delayed_streams");
        return;
    }
    for (unsigned i = 0; i < n; ++i) {
        made[i] = new_client_stream(fc, 0);
        if (!made[i]) {
            fc_abort(fc, "%s: cannot create new stream: %s", "create_delayed_streams",
                     strerror(errno));
            free(made);
            return;
        }
    }
    // The backlog is reduced before the callbacks run, so an on_new handler that calls make_stream
    // sees the correct count.
    fc->fc_n_delayed_streams -= n;
    // The precision n != 1 prints the "s" only when n is not 1. For example, it prints "1 delayed
    // stream" but "3 delayed streams".
    LOG(MPQ_LOG_INFO, "created %u delayed stream%.*s", n, n != 1, "s");
    for (unsigned i = 0; i < n; ++i) mpq_stream_call_on_new(made[i]);
    free(made);
}

// Returns any stream in the table, including one whose user has finished both reading and writing.
struct mpq_stream *full_conn_ci_find_stream_by_id(struct mpq_conn *lconn, uint64_t id) {
    return find_stream(full_conn_of(lconn), id);
}

struct mpq_stream *full_conn_ci_get_stream_by_id(struct mpq_conn *lconn, uint64_t id) {
    // A stream whose user has finished both directions is hidden from this lookup, even though it
    // stays in the table until it is freed.
    struct mpq_stream *s = find_stream(full_conn_of(lconn), id);
    if (s && (s->stream_flags & (STREAM_U_READ_DONE | STREAM_U_WRITE_DONE)) ==
                 (STREAM_U_READ_DONE | STREAM_U_WRITE_DONE))
        return nullptr;
    return s;
}

void fc_schedule_standalone_reset(struct full_conn *fc, uint64_t id) {
    // The array doubles when full and starts at 4 entries: 4, 8, 16 and so on.
    if (fc->fc_n_pending_resets == fc->fc_pending_resets_alloc) {
        const unsigned n = fc->fc_pending_resets_alloc ? fc->fc_pending_resets_alloc * 2 : 4;
        uint64_t *a = static_cast<uint64_t *>(realloc(fc->fc_pending_resets, n * sizeof(*a)));
        // When growth fails, this reset is not queued and the connection is aborted. The array
        // already held stays as it was.
        if (!a) {
            fc_abort_warn(fc, "%s: malloc failed", "schedule_standalone_reset");
            return;
        }
        fc->fc_pending_resets = a;
        fc->fc_pending_resets_alloc = n;
    }
    // The tick is requested so that fc_write_pending_resets gets a chance to write the frame.
    fc->fc_pending_resets[fc->fc_n_pending_resets++] = id;
    fc_ask_for_tick(fc);
}

/* ---- incoming stream frames ---- */

unsigned process_stream_frame(struct full_conn *fc, struct mpq_packet_in *pi,
                              const unsigned char *buf, size_t len) {
    // The return value is the number of bytes consumed, and 0 tells the caller to stop parsing the
    // packet. Every path that does not hand the frame to a stream puts it back into the pool.
    struct mpq_mm *mm = &fc->fc_enpub->enp_mm;
    struct stream_frame *sf =
        static_cast<struct stream_frame *>(mpq_malo_get(mm->malo.stream_frame));
    if (!sf) {
        LOG(MPQ_LOG_WARN, "could not allocate stream frame: %s", strerror(errno));
        return 0;
    }
    // The frame is zeroed so that fields the parser does not set start out clear.
    memset(sf, 0, sizeof(*sf));
    const int n = fc->fc_conn.cn_pf->pf_parse_stream_frame(buf, len, sf);
    if (n < 0) {
        mpq_malo_put(sf);
        return 0;
    }
    mpq_ev_log_stream_frame_in(FC_CID(fc), sf);
    sf->packet_in = pi;
    const uint64_t id = sf->stream_id;
    ++fc->fc_stats.in.stream_frames;
    fc->fc_stats.in.stream_data_sz += sf->data_frame.df_size;
    // Two bits of pi_flags hold the packet's encryption level.
    const unsigned level = (pi->pi_flags >> PI_ENC_LEV_SHIFT) & 3;
    if (id != HSK_STREAM_ID && level == ENC_LEV_CLEAR) {
        fc_abort(fc, "received unencrypted data for stream %" PRIu64, id);
        mpq_malo_put(sf);
        return 0;
    }
    // While closing, frames are still reported as consumed, so the rest of the packet keeps
    // parsing.
    if (fc->fc_flags & FC_CLOSING) {
        LOG(MPQ_LOG_DEBUG, "Connection closing: ignore frame");
        mpq_malo_put(sf);
        return (unsigned)n;
    }
    struct mpq_stream *stream = find_stream(fc, id);
    if (!stream) {
        mpq_malo_put(sf);
        // A late frame for a stream that has already closed is consumed and dropped without error.
        if (stream_is_closed_id(fc, id)) {
            LOG(MPQ_LOG_DEBUG, "drop frame for closed stream %" PRIu64, id);
            return (unsigned)n;
        }
        // Odd ids belong to this side. An odd id that is neither open nor closed was never opened
        // here, so the peer is at fault.
        if (id & 1) {
            fc_abort(fc, "frame for never-initiated stream");
            return 0;
        }
        // A stream the peer opens has no dial record of the engine core
        // behind it; it is reset at once and never reaches the core.
        if (close_peer_stream(fc, id) != 0) return 0;
        // The stream is reset once through the standalone reset queue, and because its id is now
        // in the closed set, later frames for it are dropped.
        LOG(MPQ_LOG_INFO, "going away: reset new incoming stream %" PRIu64, id);
        fc_schedule_standalone_reset(fc, id);
        // The largest peer stream id seen becomes the last good id sent in this side's GOAWAY
        // (fc_generate_goaway).
        if (id > fc->fc_max_peer_stream_id) fc->fc_max_peer_stream_id = id;
        return (unsigned)n;
    }
    // Data for a reset stream is consumed and ignored.
    if (mpq_stream_is_reset(stream)) {
        LOG(MPQ_LOG_DEBUG, "stream %" PRIu64 " is reset, ignore frame", id);
        mpq_malo_put(sf);
        return (unsigned)n;
    }
    if (!(pi->pi_flags & PI_OWN_DATA)) {
        // The frame outlives the datagram it came in: the record takes the
        // bytes over and the frame points into its copy.
        const unsigned char *const was = pi->pi_data;
        if (mpq_conn_copy_and_release_pi_data(&fc->fc_conn, fc->fc_enpub, pi) != 0) {
            mpq_malo_put(sf);
            fc_abort(fc, "cannot keep stream frame");
            return 0;
        }
        // df_data is re-based onto the copy at the same offset. For example, was + 40 becomes the
        // new pi_data + 40.
        if (sf->data_frame.df_data)
            sf->data_frame.df_data = pi->pi_data + (sf->data_frame.df_data - was);
    }
    // The frame keeps pi in sf->packet_in, so the packet takes one more reference before the
    // stream takes the frame.
    ++pi->pi_refcnt;
    if (mpq_stream_frame_in(stream, sf) != 0) {
        fc_abort(fc, "cannot insert stream frame");
        return 0;
    }
    // During the handshake, handshake data is read as soon as it arrives instead of waiting for
    // the read pass.
    if (!fc->fc_hsk_done && stream == fc->fc_hsk_stream && (stream->sm_qflags & SMQF_WANT_READ))
        mpq_stream_dispatch_read_events(stream);
    return (unsigned)n;
}

unsigned process_rst_stream_frame(struct full_conn *fc, struct mpq_packet_in *,
                                  const unsigned char *buf, size_t len) {
    // The parser reports a 32-bit stream id, which is widened to 64 bits for the lookups.
    uint32_t sid = 0, code = 0;
    uint64_t offset = 0;
    const int n = fc->fc_conn.cn_pf->pf_parse_rst_frame(buf, len, &sid, &offset, &code);
    if (n < 0) return 0;
    mpq_ev_log_rst_stream_frame_in(FC_CID(fc), sid, offset, code);
    const uint64_t id = sid;
    // A reset naming stream 0 is consumed and has no effect.
    if (id == 0) return (unsigned)n;
    struct mpq_stream *stream = find_stream(fc, id);
    // A critical stream must never be reset by the peer. Such a reset aborts the connection.
    if (stream && is_special(stream)) {
        fc_abort(fc, "received reset on static stream %" PRIu64, id);
        return 0;
    }
    if (!stream) {
        // A reset for a stream that has already closed is dropped, exactly as in
        // process_stream_frame.
        if (stream_is_closed_id(fc, id)) {
            LOG(MPQ_LOG_DEBUG, "drop frame for closed stream %" PRIu64, id);
            return (unsigned)n;
        }
        if (id & 1) {
            fc_abort(fc, "received reset for never-initiated stream %" PRIu64, id);
            return 0;
        }
        // A peer stream is never opened here; its reset needs no answer.
        if (close_peer_stream(fc, id) != 0) return 0;
        return (unsigned)n;
    }
    // The stream checks the reset's offset and code itself. A nonzero return is taken as an
    // invalid frame and aborts the connection.
    if (mpq_stream_rst_in(stream, offset, code) != 0) {
        fc_abort(fc, "received invalid RST_STREAM");
        return 0;
    }
    return (unsigned)n;
}

unsigned process_goaway_frame(struct full_conn *fc, struct mpq_packet_in *,
                              const unsigned char *buf, size_t len) {
    uint32_t code = 0, last_good = 0;
    uint16_t reason_len = 0;
    const char *reason = nullptr;
    const int n =
        fc->fc_conn.cn_pf->pf_parse_goaway_frame(buf, len, &code, &last_good, &reason_len, &reason);
    if (n < 0) return 0;
    mpq_ev_log_goaway_frame_in(FC_CID(fc), code, last_good, (int)reason_len, reason);
    // Only the first GOAWAY counts. Its last good id is kept, and later ones are consumed without
    // effect.
    if (fc->fc_got_goaway) {
        LOG(MPQ_LOG_DEBUG, "ignore duplicate GOAWAY frame");
        return (unsigned)n;
    }
    fc->fc_got_goaway = 1;
    fc->fc_goaway_stream_id = last_good;
    LOG(MPQ_LOG_INFO, "received GOAWAY frame, last good stream id: %u, error code: 0x%X", last_good,
        code);
    const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
    if (sif && sif->on_goaway_received) {
        LOG(MPQ_LOG_DEBUG, "calling on_goaway_received");
        sif->on_goaway_received(&fc->fc_conn);
    } else {
        LOG(MPQ_LOG_DEBUG, "on_goaway_received not registered");
    }
    struct mpq_hash *h = fc->fc_pub.cp_all_streams;
    struct mpq_hash_elem *saved = mpq_hash_get_next(h);
    // Only this side's streams above the last good id are told. For example, with a last good id
    // of 7, streams 9 and 11 get the notice while 1 through 7 carry on.
    for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
        struct mpq_stream *s = static_cast<struct mpq_stream *>(el->qhe_value);
        if ((s->id & 1) && !is_special(s) && s->id > last_good) mpq_stream_received_goaway(s);
    }
    mpq_hash_set_next(h, saved);
    return (unsigned)n;
}

unsigned process_crypto_frame(struct full_conn *fc, struct mpq_packet_in *, const unsigned char *,
                              size_t) {
    // The carried versions put the handshake on stream 1, never in CRYPTO.
    LOG(MPQ_LOG_WARN, "cannot find handshake stream for CRYPTO frame");
    // Returning 0 stops the packet from being parsed any further.
    return 0;
}

/* ---- passes ---- */

static void spi_pass(struct full_conn *fc, struct mpq_stream_tailq *q, uintptr_t link,
                     const char *name, int drop, uint8_t p, int check_path,
                     void (*dispatch)(struct mpq_stream *)) {
    // drop is 1 to keep only high-priority streams, 2 to skip them and 0 to keep all. With
    // check_path set, the walk stops as soon as path p cannot take more writes, and the remaining
    // streams wait for a later pass.
    if (TAILQ_EMPTY(q)) return;
    struct stream_prio_iter spi;
    mpq_spi_init(&spi, TAILQ_FIRST(q), TAILQ_LAST(q, mpq_stream_tailq), link, &fc->fc_pub, name,
                 nullptr, nullptr);
    if (drop == 1) mpq_spi_drop_non_high(&spi);
    if (drop == 2) mpq_spi_drop_high(&spi);
    for (struct mpq_stream *s = mpq_spi_first(&spi); s; s = mpq_spi_next(&spi)) {
        if (check_path && !write_is_possible(fc, p)) break;
        dispatch(s);
    }
}

void fc_read_pass(struct full_conn *fc) {
    // Before the handshake finishes, only the handshake stream is read.
    if (!fc->fc_hsk_done) {
        struct mpq_stream *h = fc->fc_hsk_stream;
        if (h && (h->sm_qflags & SMQF_WANT_READ)) mpq_stream_dispatch_read_events(h);
        return;
    }
    // The service pass runs here only if this read pass moved the service queue from empty to
    // non-empty, so streams closed while reading are handled in the same tick.
    const int had_service = !TAILQ_EMPTY(&fc->fc_pub.service_streams);
    spi_pass(fc, &fc->fc_pub.read_streams, offsetof(struct mpq_stream, next_read_stream), "read", 0,
             0, 0, mpq_stream_dispatch_read_events);
    if (!had_service && !TAILQ_EMPTY(&fc->fc_pub.service_streams)) fc_service_streams(fc);
}

void fc_write_pass(struct full_conn *fc, uint8_t p, int high) {
    // Before the handshake finishes, only the handshake stream is written, and priority and path
    // checks do not apply.
    if (!fc->fc_hsk_done) {
        struct mpq_stream *h = fc->fc_hsk_stream;
        if (h && (h->sm_qflags & SMQF_WRITE_Q_FLAGS)) mpq_stream_dispatch_write_events(h);
        return;
    }
    // The caller runs the high pass and the low pass separately. Both stop once path p is full.
    spi_pass(fc, &fc->fc_pub.write_streams, offsetof(struct mpq_stream, next_write_stream),
             high ? "write-high" : "write-low", high ? 1 : 2, p, 1,
             mpq_stream_dispatch_write_events);
}

int fc_has_writable_streams(struct full_conn *fc) {
    // Same rule as the passes: before the handshake, only the handshake stream's write flags
    // count.
    if (!fc->fc_hsk_done)
        return fc->fc_hsk_stream && (fc->fc_hsk_stream->sm_qflags & SMQF_WRITE_Q_FLAGS);
    return !TAILQ_EMPTY(&fc->fc_pub.write_streams);
}

int fc_has_readable_streams(struct full_conn *fc) {
    struct mpq_stream *s;
    TAILQ_FOREACH(s, &fc->fc_pub.read_streams, next_read_stream) {
        // Before the handshake finishes, other streams on the read queue are skipped, matching
        // fc_read_pass.
        if (!fc->fc_hsk_done && s != fc->fc_hsk_stream) continue;
        if (mpq_stream_readable(s)) return 1;
    }
    return 0;
}

static int write_rst(struct full_conn *fc, uint8_t p, uint64_t id, uint64_t offset, uint32_t code,
                     struct mpq_stream *stream) {
    // 17 bytes of room are asked for, the size reserved for one RST_STREAM frame. The stream id is
    // narrowed to 32 bits for the frame.
    struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, 17);
    if (!po) return -1;
    const int w = fc->fc_conn.cn_pf->pf_gen_rst_frame(po->po_data + po->po_data_sz,
                                                      (size_t)(po->po_n_alloc - po->po_data_sz),
                                                      (uint32_t)id, offset, code);
    if (w < 0) {
        fc_abort(fc, "gen_rst_frame failed");
        return -1;
    }
    // When a stream is given, the frame is recorded against that stream in the packet, and the
    // packet's size and frame-type bits are updated here directly.
    if (stream) {
        if (mpq_packet_out_add_stream(po, fc->fc_enpub->enp_mm.malo.frame_rec_arr, stream,
                                      QUIC_FRAME_RST_STREAM, po->po_data_sz,
                                      (unsigned short)w) != 0) {
            fc_abort(fc, "adding frame to packet failed: %d", errno);
            return -1;
        }
        po->po_data_sz += (uint16_t)w;
        po->po_frame_types |= QUIC_FTBIT_RST_STREAM;
        // A packet that is already scheduled also adds the new bytes to the send controller's
        // count of scheduled bytes.
        if (po->po_flags & PO_SCHED) mpq_send_ctl_incr_bytes_scheduled(fc_ctl(fc, p), (unsigned)w);
        return 0;
    }
    return fc_packet_add_frame(fc, p, po, QUIC_FRAME_RST_STREAM, (unsigned)w, nullptr);
}

int fc_write_pending_resets(struct full_conn *fc, uint8_t p) {
    while (fc->fc_n_pending_resets) {
        const uint64_t id = fc->fc_pending_resets[0];
        // Standalone resets always carry offset 0 and code 16. They go out in the order they were
        // queued.
        if (write_rst(fc, p, id, 0, 16, nullptr) != 0) return -1;
        LOG(MPQ_LOG_DEBUG, "generated standalone RST_STREAM frame for stream %" PRIu64, id);
        // The entry is removed only after its frame is written, so a failure leaves it at the
        // front for the next try. For example, with 3 queued, the 2 behind the first shift down
        // one place.
        memmove(fc->fc_pending_resets, fc->fc_pending_resets + 1,
                --fc->fc_n_pending_resets * sizeof(uint64_t));
    }
    return 0;
}

static int send_stream_frames(struct full_conn *fc, uint8_t p, struct mpq_stream *s) {
    const struct parse_funcs *pf = fc->fc_conn.cn_pf;
    // At most three frames go out per stream, in this order: window update (13 bytes of room),
    // BLOCKED (5 bytes), then reset.
    if (s->sm_qflags & SMQF_SEND_WUF) {
        struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, 13);
        if (!po) return -1;
        // The window update carries the stream's current receive flow-control offset.
        const uint64_t off = mpq_stream_fc_recv_off(s);
        const int w = pf->pf_gen_window_update_frame(po->po_data + po->po_data_sz,
                                                     (size_t)(po->po_n_alloc - po->po_data_sz),
                                                     (uint32_t)s->id, off);
        if (w < 0) {
            fc_abort(fc, "gen_window_update_frame failed");
            return -1;
        }
        if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_WINDOW_UPDATE, (unsigned)w, nullptr) != 0)
            return -1;
        LOG(MPQ_LOG_DEBUG, "wrote WUF: stream %" PRIu64 "; offset 0x%" PRIX64, s->id, off);
    }
    if (s->sm_qflags & SMQF_SEND_BLOCKED) {
        struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, 5);
        if (!po) return -1;
        const int w =
            pf->pf_gen_blocked_frame(po->po_data + po->po_data_sz,
                                     (size_t)(po->po_n_alloc - po->po_data_sz), (uint32_t)s->id);
        if (w < 0) {
            fc_abort(fc, "gen_blocked_frame failed");
            return -1;
        }
        if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_BLOCKED, (unsigned)w, nullptr) != 0)
            return -1;
        // Each frame-sent call lets the stream update its own queue flags.
        mpq_stream_blocked_frame_sent(s);
    }
    if (s->sm_qflags & SMQF_SEND_RST) {
        // The reset carries the stream's send offset and its error code, both narrowed to fit the
        // frame.
        if (write_rst(fc, p, s->id, s->tosend_off, (uint32_t)s->error_code, s) != 0) return -1;
        LOG(MPQ_LOG_DEBUG,
            "wrote RST: stream %" PRIu64 "; offset 0x%" PRIX64 "; error code %" PRIu64, s->id,
            s->tosend_off, s->error_code);
        mpq_stream_rst_frame_sent(s);
    }
    return 0;
}

int fc_sending_streams_pass(struct full_conn *fc, uint8_t p) {
    if (TAILQ_EMPTY(&fc->fc_pub.sending_streams)) return 0;
    // The streams' path is computed once for the whole pass.
    const uint8_t stream_path = fc_stream_path(fc);
    struct stream_prio_iter spi;
    mpq_spi_init(&spi, TAILQ_FIRST(&fc->fc_pub.sending_streams),
                 TAILQ_LAST(&fc->fc_pub.sending_streams, mpq_stream_tailq),
                 offsetof(struct mpq_stream, next_send_stream), &fc->fc_pub, "send", nullptr,
                 nullptr);
    // Each stream's frames wait for the tick of the path its data takes.
    for (struct mpq_stream *s = mpq_spi_first(&spi); s; s = mpq_spi_next(&spi))
        if (fc_frame_path(fc, s, stream_path) == p && send_stream_frames(fc, p, s) != 0) return -1;
    return 0;
}

static void maybe_close_after_goaway(struct full_conn *fc) {
    // This applies only after this side's GOAWAY has gone out and before any close has begun.
    if ((fc->fc_flags & FC_GOAWAY_SENT) && !(fc->fc_flags & FC_CLOSING)) {
        unsigned special = 0, all = 0;
        struct mpq_hash *h = fc->fc_pub.cp_all_streams;
        struct mpq_hash_elem *saved = mpq_hash_get_next(h);
        for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
            ++all;
            special += is_special(static_cast<struct mpq_stream *>(el->qhe_value));
        }
        mpq_hash_set_next(h, saved);
        // The connection is ready to close once every remaining stream is critical and there are
        // at most 2 of them. For example, the handshake stream plus one critical stream qualifies,
        // while a single open client stream does not.
        if (all == special && all <= 2) {
            fc->fc_flags |= FC_CLOSE_READY | FC_CLOSING;
            LOG(MPQ_LOG_INFO, "closing connection: GOAWAY sent and no responses remain");
        }
    }
}

void fc_service_streams(struct full_conn *fc) {
    int client_closed = 0;
    // A snapshot: on_close may put other streams on the queue; they wait for
    // the next pass.
    unsigned n = 0;
    struct mpq_stream *s;
    TAILQ_FOREACH(s, &fc->fc_pub.service_streams, next_service_stream)++ n;
    if (n) {
        struct mpq_stream **due = static_cast<struct mpq_stream **>(calloc(n, sizeof(*due)));
        if (!due) {
            fc_abort_warn(fc, "%s: malloc failed", "service_streams");
            return;
        }
        unsigned i = 0;
        TAILQ_FOREACH(s, &fc->fc_pub.service_streams, next_service_stream) due[i++] = s;
        for (i = 0; i < n; ++i) {
            s = due[i];
            if (s->sm_qflags & SMQF_ABORT_CONN_DUE) {
                fc_abort(fc, "aborted due to error in stream %" PRIu64, s->id);
                // The flag is cleared so that a later pass does not abort again for the same
                // stream.
                s->sm_qflags &= ~SMQF_ABORT_CONN_DUE;
            }
            if (s->sm_qflags & SMQF_ONCLOSE_DUE) {
                mpq_stream_call_on_close(s);
                // The id goes into the closed set so that late frames and resets for this stream
                // are dropped instead of treated as errors.
                if (mpq_set64_add(&fc->fc_closed_streams[s->id & 1], s->id >> 1) != 0)
                    fc_abort(fc, "could not add element to set: %s", strerror(errno));
                if ((s->id & 1) && !is_special(s)) client_closed = 1;
            }
            if (s->sm_qflags & SMQF_FREE_DUE) {
                // A client stream counts against the peer's limit until it
                // is freed, which may come passes after its on_close.
                if ((s->id & 1) && !is_special(s)) client_closed = 1;
                mpq_hash_erase(fc->fc_pub.cp_all_streams, &s->sm_hash_el);
                // The handshake pointer is cleared before the stream is destroyed, so it never
                // points at freed memory.
                if (s == fc->fc_hsk_stream) fc->fc_hsk_stream = nullptr;
                mpq_stream_destroy(s);
            }
        }
        free(due);
    }
    if (either_side_going_away(fc)) {
        const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
        // Under GOAWAY, every stream still in the backlog is answered with a null stream, one
        // callback each, until the backlog is empty.
        while (fc->fc_n_delayed_streams) {
            --fc->fc_n_delayed_streams;
            LOG(MPQ_LOG_DEBUG, "goaway mode: delayed stream results in null ctor");
            if (sif && sif->on_new_stream)
                sif->on_new_stream(fc->fc_stream_ifs[0].stream_if_ctx, nullptr);
        }
        maybe_close_after_goaway(fc);
    } else if (client_closed && fc->fc_n_delayed_streams) {
        create_delayed_streams(fc);
    }
}

/* ---- handshake end and peer settings ---- */

int mpq_full_conn_on_peer_config(struct full_conn *fc, unsigned cfcw, unsigned sfcw,
                                 unsigned mids) {
    // The connection window may not be smaller than what has already been sent. For example, 70000
    // bytes sent and a CFCW of 65536 aborts the connection.
    if (cfcw < fc->fc_pub.conn_cap.cc_sent) {
        fc_abort(fc,
                 "peer specified CFCW=%u bytes, which is smaller than the amount of data "
                 "already sent on this connection (%" PRIu64 " bytes)",
                 cfcw, fc->fc_pub.conn_cap.cc_sent);
        return -1;
    }
    // The new stream limit applies at once to n_avail_streams and create_delayed_streams.
    fc->fc_cfg.max_streams_out = mids;
    fc->fc_pub.conn_cap.cc_max = cfcw;
    struct mpq_hash *h = fc->fc_pub.cp_all_streams;
    struct mpq_hash_elem *saved = mpq_hash_get_next(h);
    int rc = 0;
    for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
        struct mpq_stream *s = static_cast<struct mpq_stream *>(el->qhe_value);
        // Critical streams keep their own send limits.
        if (is_special(s)) continue;
        if (mpq_stream_set_max_send_off(s, sfcw) != 0) {
            fc_abort(fc, "cannot set peer-supplied SFCW=%u on stream %" PRIu64, sfcw, s->id);
            rc = -1;
            break;
        }
    }
    mpq_hash_set_next(h, saved);
    // The default for future streams is stored even when a stream above failed.
    fc->fc_cfg.default_sfcw = sfcw;
    return rc;
}

static int apply_peer_settings(struct full_conn *fc) {
    // While the environment variable MPQ_TEST_ENGINE_DTOR is set, the peer's settings are not read
    // and success is returned.
    if (getenv("MPQ_TEST_ENGINE_DTOR")) return 0;
    static const struct {
        uint32_t tag;
        const char *name;
    } tags[3] = {{MPQ_TAG('C', 'F', 'C', 'W'), "CFCW"},
                 {MPQ_TAG('S', 'F', 'C', 'W'), "SFCW"},
                 {MPQ_TAG('M', 'I', 'D', 'S'), "MIDS"}};
    uint32_t v[3];
    // All three values are required. The first one missing stops the loop and fails the
    // handshake's settings step.
    for (unsigned i = 0; i < 3; ++i)
        if (mpq_enc_session_get_peer_setting(fc->fc_conn.cn_enc_session, tags[i].tag, &v[i]) != 0) {
            LOG(MPQ_LOG_INFO, "peer did not supply value for %s", tags[i].name);
            return -1;
        }
    LOG(MPQ_LOG_DEBUG, "peer settings: CFCW: %u; SFCW: %u; MIDS: %u", v[0], v[1], v[2]);
    return mpq_full_conn_on_peer_config(fc, v[0], v[1], v[2]);
}

void full_conn_ci_hsk_done(struct mpq_conn *lconn, int status) {
    struct full_conn *fc = full_conn_of(lconn);
    // The handshake alarm is turned off whatever the outcome.
    mpq_alarmset_unset(&fc->fc_alset, AL_HANDSHAKE);
    const int ok = status == MPQ_HSK_OK || status == MPQ_HSK_RESUMED_OK;
    int settings_ok = 0;
    if (!ok) {
        fc->fc_flags |= FC_HSK_FAILED;
    } else if (apply_peer_settings(fc) != 0) {
        fc->fc_flags |= FC_ERROR;
    } else {
        settings_ok = 1;
        fc->fc_pub.cp_hsk_done = 1;
    }
    const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
    // on_hsk_done is called in every case, with the status as given.
    if (sif && sif->on_hsk_done) sif->on_hsk_done(lconn, status);
    if (ok && settings_ok) {
        if (sif && sif->on_sess_resume_info)
            maybe_dispatch_sess_resume(fc->fc_conn.cn_enc_session, sif->on_sess_resume_info);
        // Delayed streams are created before fc_hsk_done is set, but create_delayed_streams does
        // not check that flag, so the order makes no difference to it.
        if (fc->fc_n_delayed_streams) create_delayed_streams(fc);
        if (fc->fc_path_live[0]) mpq_send_ctl_begin_optack_detection(fc_ctl(fc, 0));
        // From here on, the read and write passes serve every stream, not only the handshake
        // stream.
        fc->fc_hsk_done = 1;
    }
}

void full_conn_ci_client_call_on_new(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    // Both ping timestamps start from zero for the new connection.
    fc->fc_last_ping_sched_ms = 0;
    fc->fc_last_ping_req_s = 0;
    const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
    // Whatever on_new_conn returns becomes the connection's context.
    if (sif && sif->on_new_conn)
        lconn->cn_conn_ctx = sif->on_new_conn(fc->fc_stream_ifs[0].stream_if_ctx, lconn);
}

/* ---- version negotiation and stateless reject ---- */

void fc_process_ver_neg_packet(struct full_conn *fc, struct mpq_packet_in *pi) {
    // Only the first version negotiation packet is acted on. Any after that is taken as a
    // duplicate.
    if (fc->fc_ver_neg.vn_state != 0) {
        LOG(MPQ_LOG_DEBUG, "ignore a likely duplicate version negotiation packet");
        return;
    }
    unsigned versions = 0;
    struct ver_iter vi;
    uint32_t tag;
    for (int more = mpq_packet_in_ver_first(pi, &vi, &tag); more;
         more = mpq_packet_in_ver_next(&vi, &tag)) {
        const int v = mpq_tag2ver(tag);
        if (v >= 0) {
            // Each version the server lists sets one bit. For example, versions 1 and 3 give
            // 0b1010. Tags that do not map to a known version are skipped.
            versions |= 1u << v;
            LOG(MPQ_LOG_DEBUG, "server supports version %s", mpq_ver2str[v]);
            mpq_ev_log_version_negotiation(FC_CID(fc), "supports", mpq_ver2str[v]);
            mpq_qlog_version_negotiation(FC_CID(fc), "supports", mpq_ver2str[v]);
        }
    }
    // A version negotiation packet that lists the version already in use makes no sense, so it
    // aborts the connection.
    if (versions & (1u << fc->fc_version)) {
        fc_abort(fc, "server replied with version we support: %s", mpq_ver2str[fc->fc_version]);
        return;
    }
    versions &= fc->fc_ver_neg.vn_supp;
    if (!versions) {
        fc->fc_flags |= FC_HSK_FAILED;
        fc_abort(fc, "client does not support any of the server-specified versions");
        return;
    }
    // The highest-numbered version both sides support is chosen. For example, 0b1010 gives 31 - 28
    // = 3.
    const unsigned v = 31 - __builtin_clz(versions);
    LOG(MPQ_LOG_DEBUG, "negotiating version %s", mpq_ver2str[v]);
    fc->fc_version = v;
    fc->fc_conn.cn_version = (uint8_t)v;
    fc->fc_ver_neg.vn_ver = v;
    // The supported set is narrowed to the versions both sides share.
    fc->fc_ver_neg.vn_supp = versions;
    fc->fc_ver_neg.vn_state = 1;
    const uint32_t t = mpq_ver2tag(v);
    memcpy(fc->fc_ver_tag, &t, 4);
    const uint8_t p = pi->pi_path_id;
    // Packets already sent on the path the reply came in on are expired, so the handshake goes out
    // again under the chosen version.
    if (p < MPQ_MAX_PATHS && fc->fc_path_live[p]) mpq_send_ctl_expire_all(fc_ctl(fc, p));
}

int mpq_gquic_full_conn_srej(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    LOG(MPQ_LOG_INFO, "reinitialize CID and other state due to SREJ");
    // Without a handshake stream, there is nothing to restart.
    if (!fc->fc_hsk_stream) return -1;
    fc->fc_cid.len = GQUIC_CID_LEN;
    fc_new_cid(fc);
    LOG(MPQ_LOG_DEBUG, "not hashed by CID, no need to reinsert");
    mpq_enc_session_reset_cid(fc->fc_conn.cn_enc_session, &fc->fc_cid);
    // Version negotiation goes back to its starting state with this side's original version set.
    fc->fc_ver_neg.vn_state = 0;
    fc->fc_ver_neg.vn_supp = fc->fc_orig_versions;
    mpq_conn_init_path_ctl(lconn, 0);
    // The server's packets under the new ID are no late ones of the old.
    fc->fc_path_last_recv[0] = 0;
    // The handshake stream's read and send offsets go back to 0, so the handshake starts again
    // from its first byte.
    fc->fc_hsk_stream->tosend_off = 0;
    fc->fc_hsk_stream->read_offset = 0;
    mpq_alarmset_unset(&fc->fc_alset, AL_RETX_APP);
    mpq_alarmset_unset(&fc->fc_alset, AL_ACK_APP);
    fc->fc_flags &= ~FC_NSTP;
    fc->fc_flags |= FC_GOT_SREJ;
    return 0;
}

/* ---- going away and closing ---- */

void full_conn_ci_going_away(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    // Calling this a second time, or after closing has begun, does nothing.
    if (fc->fc_flags & (FC_GOING_AWAY | FC_CLOSING)) return;
    LOG(MPQ_LOG_INFO, "connection marked as going away");
    fc->fc_flags |= FC_GOING_AWAY;
    // Sending is left to a tick: fc_generate_goaway writes the frame.
    if (!(fc->fc_flags & FC_GOAWAY_SENT)) {
        fc->fc_flags |= FC_SEND_GOAWAY;
        fc_ask_for_tick(fc);
    }
}

int fc_generate_goaway(struct full_conn *fc, uint8_t p) {
    // 11 bytes of room are asked for, the size reserved for a GOAWAY frame with code 0 and no
    // reason.
    struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, 11);
    if (!po) return -1;
    const int w = fc->fc_conn.cn_pf->pf_gen_goaway_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), 0,
        (uint32_t)fc->fc_max_peer_stream_id, nullptr, 0);
    if (w < 0) {
        fc_abort(fc, "gen_goaway_frame failed");
        return -1;
    }
    if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_GOAWAY, (unsigned)w, nullptr) != 0) return -1;
    // The send request is cleared and the sent flag set only once the frame is in a packet. A
    // failure leaves the request in place for another try.
    fc->fc_flags &= ~FC_SEND_GOAWAY;
    fc->fc_flags |= FC_GOAWAY_SENT;
    LOG(MPQ_LOG_DEBUG, "wrote GOAWAY frame: stream id: %" PRIu64, fc->fc_max_peer_stream_id);
    // If only critical streams remain, the connection can begin closing right away.
    maybe_close_after_goaway(fc);
    return 0;
}

void full_conn_ci_close(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    // Once closing has begun, calling this again does nothing.
    if (fc->fc_flags & FC_CLOSING) return;
    struct mpq_hash *h = fc->fc_pub.cp_all_streams;
    struct mpq_hash_elem *saved = mpq_hash_get_next(h);
    for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
        struct mpq_stream *s = static_cast<struct mpq_stream *>(el->qhe_value);
        // Every non-critical stream is reset. Critical ones are left alone.
        if (!is_special(s)) mpq_stream_maybe_reset(s, 0, 1);
    }
    mpq_hash_set_next(h, saved);
    fc->fc_flags |= FC_CLOSING;
    // A GOAWAY is still sent unless one has already gone out.
    if (!(fc->fc_flags & FC_GOAWAY_SENT)) fc->fc_flags |= FC_SEND_GOAWAY;
    fc_ask_for_tick(fc);
}

int fc_conn_ok_to_close(struct full_conn *fc) {
    // FC_CLOSE_READY, set by maybe_close_after_goaway, allows the close at once.
    if (fc->fc_flags & FC_CLOSE_READY) return 1;
    struct mpq_send_ctl *ctl = fc->fc_path_live[0] ? fc_ctl(fc, 0) : nullptr;
    // Otherwise three things must hold: nothing is waiting to send and nothing is unacked on path
    // 0, and at most 2 streams remain. When path 0 is not live, the two send checks are skipped.
    return (!ctl || !mpq_send_ctl_have_outgoing_stream_frames(ctl)) && fc_n_streams(fc) <= 2 &&
           (!ctl || !mpq_send_ctl_have_unacked_stream_frames(ctl));
}

void full_conn_ci_abort(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    LOG(MPQ_LOG_INFO, "User aborted connection");
    // Only a flag is set here. The close frame is written later by fc_immediate_close_now, where
    // FC_ABORTED selects code 16.
    fc->fc_flags |= FC_ABORTED;
    fc_ask_for_tick(fc);
}

static int write_connection_close(struct full_conn *fc, struct mpq_packet_out *po, uint8_t p,
                                  uint32_t code, const char *reason) {
    // A null reason is sent with length 0.
    const int rlen = reason ? (int)strlen(reason) : 0;
    const int w = fc->fc_conn.cn_pf->pf_gen_connect_close_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), code, reason,
        rlen);
    if (w < 0) return -1;
    return fc_packet_add_frame(fc, p, po, QUIC_FRAME_CONNECTION_CLOSE, (unsigned)w, nullptr);
}

int fc_generate_connection_close(struct full_conn *fc, uint8_t p) {
    // The frame goes into a new packet of its own with code 16 and no reason.
    struct mpq_packet_out *po = fc_new_sched_packet(fc, p, 0, 0);
    if (!po) {
        fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
        return -1;
    }
    if (write_connection_close(fc, po, p, 16, nullptr) != 0) {
        fc_abort(fc, "generate_connection_close_packet failed");
        return -1;
    }
    LOG(MPQ_LOG_DEBUG, "generated CONNECTION_CLOSE frame in its own packet");
    return 0;
}

unsigned fc_immediate_close_now(struct full_conn *fc) {
    // A second call, or a close after the peer reset the connection, sends nothing more.
    if (fc->fc_flags & (FC_RECV_RESET | FC_CLOSED)) return TICK_CLOSE;
    fc->fc_flags |= FC_CLOSED;
    // Everything already scheduled on every live path is dropped, so only the close frame goes
    // out.
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p)
        if (fc->fc_path_live[p]) mpq_send_ctl_drop_scheduled(fc_ctl(fc, (uint8_t)p));
    // A timeout with silent close configured ends the connection without a frame.
    if ((fc->fc_flags & FC_TIMED_OUT) && fc->fc_settings->cfg_silent_close) return TICK_CLOSE;
    uint32_t code;
    const char *reason;
    // The first match wins: error (1), then user abort (16), then timeout (25), and otherwise
    // handshake failure (42). For example, a connection both aborted and timed out sends 16.
    if (fc->fc_flags & FC_ERROR) {
        code = 1;
        reason = "connection error";
    } else if (fc->fc_flags & FC_ABORTED) {
        code = 16;
        reason = "user aborted connection";
    } else if (fc->fc_flags & FC_TIMED_OUT) {
        code = 25;
        reason = "connection timed out";
    } else {
        code = 42;
        reason = "handshake failed";
    }
    // Written where the peer hears the connection now: on the control
    // stream's path and on the streams' path (path 0 alone when no other
    // path runs; never on a dark path 0).
    const uint8_t stream_path = fc_stream_path(fc);
    const uint8_t on[2] = {fc_path0_dark(fc) ? stream_path : (uint8_t)0, stream_path};
    unsigned written = 0;
    for (unsigned i = 0; i < 2; ++i) {
        const uint8_t p = on[i];
        // When both entries name the same path, it is written once. For example, with path 0 as
        // the streams' path, only one close is sent.
        if ((i == 1 && p == on[0]) || !fc->fc_path_live[p]) continue;
        struct zv_path *path = fc_path_find(fc, p);
        // A path other than 0 also needs a socket before a frame can go out on it.
        if (p != 0 && (!path || !path->socket)) continue;
        struct mpq_packet_out *po = fc_new_sched_packet(fc, p, 0, 0);
        if (!po) {
            LOG(MPQ_LOG_WARN, "cannot allocate packet: %s", strerror(errno));
            continue;
        }
        if (write_connection_close(fc, po, p, code, reason) != 0) {
            LOG(MPQ_LOG_WARN, "%s failed", "immediate_close");
            continue;
        }
        LOG(MPQ_LOG_DEBUG, "generated CONNECTION_CLOSE frame in its own packet on path %d", (int)p);
        ++written;
    }
    if (!fc->fc_path_live[0] && !written)
        LOG(MPQ_LOG_WARN, "cannot allocate packet: %s", "path 0 is closed");
    // TICK_SEND is added only when at least one close frame was written.
    return written ? TICK_SEND | TICK_CLOSE : TICK_CLOSE;
}

void fc_maybe_set_noprogress_alarm(struct full_conn *fc, uint64_t now) {
    if (!(fc->fc_flags & FC_NOPROG_TIMEOUT)) return;
    if (!fc->fc_first_noprog_check) {
        // The first call only records the starting point. The alarm is set on later calls.
        fc->fc_first_noprog_check = now;
        fc->fc_pub.last_prog = now;
        return;
    }
    const uint64_t deadline =
        fc->fc_pub.last_prog + (uint64_t)fc->fc_settings->cfg_noprogress_timeout * 1000000;
    // The idle alarm is only ever moved earlier: an alarm already set for sooner is kept.
    if (!mpq_alarmset_is_set(&fc->fc_alset, AL_IDLE) || deadline < fc->fc_alset.as_expiry[AL_IDLE])
        mpq_alarmset_set(&fc->fc_alset, AL_IDLE, deadline);
}

enum mpq_conn_status full_conn_ci_status(struct mpq_conn *lconn, char *errbuf, unsigned bufsz) {
    struct full_conn *fc = full_conn_of(lconn);
    const uint32_t f = fc->fc_flags;
    // With no close condition set, the status comes from GOAWAY and the handshake state.
    if (!(f & FC_CLOSE_CONDITION_FLAGS)) {
        if (fc->fc_got_goaway) return MPQ_CONN_STATUS_PEER_GOING_AWAY;
        return fc->fc_hsk_done ? MPQ_CONN_STATUS_CONNECTED : MPQ_CONN_STATUS_HSK_IN_PROGRESS;
    }
    if (errbuf && bufsz) {
        const char *text = fc->fc_errmsg ? fc->fc_errmsg : "";
        // At most bufsz - 1 bytes are copied, and the text is always terminated. For example, a
        // bufsz of 1 gives an empty string.
        const size_t n = strnlen(text, bufsz - 1);
        memcpy(errbuf, text, n);
        errbuf[n] = '\0';
    }
    // Checked from most specific to least. For example, FC_ERROR together with FC_HSK_FAILED
    // reports a version negotiation failure, not a plain error.
    if ((f & FC_ERROR) && (f & FC_HSK_FAILED)) return MPQ_CONN_STATUS_VERNEG_FAILURE;
    if (f & FC_ERROR) return MPQ_CONN_STATUS_ERROR;
    if (f & FC_TIMED_OUT) return MPQ_CONN_STATUS_TIMED_OUT;
    if (f & FC_ABORTED) return MPQ_CONN_STATUS_USER_ABORTED;
    if (f & FC_RECV_RESET) return MPQ_CONN_STATUS_RESET;
    if (f & FC_HSK_FAILED) return MPQ_CONN_STATUS_HSK_FAILURE;
    if (f & FC_CLOSING) return MPQ_CONN_STATUS_CLOSED;
    // Reached only when the sole close condition is going away.
    return MPQ_CONN_STATUS_GOING_AWAY;
}

void fc_destroy_streams(struct full_conn *fc) {
    struct mpq_hash *h = fc->fc_pub.cp_all_streams;
    // Out of the table first: a stream's on_close no longer finds it there.
    std::size_t n = mpq_hash_count(h), i = 0;
    // At least one element is allocated, so calloc is never asked for zero.
    struct mpq_stream **all = static_cast<struct mpq_stream **>(calloc(n ? n : 1, sizeof(*all)));
    struct mpq_hash_elem *el;
    // The first element is taken each time because erasing it would upset a running iteration.
    while ((el = mpq_hash_first(h))) {
        if (all && i < n) all[i++] = static_cast<struct mpq_stream *>(el->qhe_value);
        mpq_hash_erase(h, el);
    }
    for (std::size_t k = 0; k < i; ++k) mpq_stream_destroy(all[k]);
    free(all);
    fc->fc_hsk_stream = nullptr;
}

void full_conn_ci_destroy(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    LOG(MPQ_LOG_INFO, "destroy connection");
    // Marking the connection as closing first makes stream frames that arrive during teardown be
    // ignored.
    fc->fc_flags |= FC_CLOSING;
    mpq_alarmset_unset(&fc->fc_alset, AL_AUTO_TIMEOUT);
    fc_destroy_streams(fc);
    fc_destroy_datagrams(fc);
    const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
    // on_conn_closed is called only for a connection that was created successfully, and only after
    // its streams and datagrams are gone.
    if ((fc->fc_flags & FC_CREATED_OK) && sif && sif->on_conn_closed) sif->on_conn_closed(lconn);
    LOG(MPQ_LOG_NOTICE, "# ticks: %" PRIu64, fc->fc_stats.n_ticks);
    // The divisor is at least 1, so a connection that sent no packets reports an average of 0
    // instead of dividing by zero.
    const uint64_t sent = fc->fc_stats.out.packets ? fc->fc_stats.out.packets : 1;
    LOG(MPQ_LOG_NOTICE,
        "received %" PRIu64 " packets, of which %" PRIu64 " were not decryptable, %" PRIu64
        " were dups and %" PRIu64 " were errors; sent %" PRIu64
        " packets, avg stream data per outgoing packet is %" PRIu64 " bytes",
        fc->fc_stats.in.packets, fc->fc_stats.in.undec_packets, fc->fc_stats.in.dup_packets,
        fc->fc_stats.in.err_packets, fc->fc_stats.out.packets,
        fc->fc_stats.out.stream_data_sz / sent);
    LOG(MPQ_LOG_NOTICE, "ACKs: in: %" PRIu64 "; processed: %" PRIu64 "; merged: %" PRIu64,
        fc->fc_stats.in.n_acks, fc->fc_stats.in.n_acks_proc, fc->fc_stats.in.n_acks_merged);
    if (fc->fc_pub.cp_dg_reasm.dropped)
        LOG(MPQ_LOG_NOTICE, "incomplete DATAGRAM messages dropped over budget: %" PRIu64,
            fc->fc_pub.cp_dg_reasm.dropped);
    LOG(MPQ_LOG_INFO, "full connection destroyed");
    // fc is not used after this call.
    fc_destroy_record(fc);
}
