/*
 * Tracks how far the peer may send on one stream. Once less than half the window remains before
 * the limit sf_recv_off, the limit moves to sf_read_off plus the window, and the window doubles at
 * each such move within the engine and connection caps. Growth of the highest received offset is
 * checked against the limit and charged to the connection window, and read progress is passed on
 * the same way.
 */
#include "mpq/stream/mpq_sfcw.h"

#include <cstring>

#include "mpq/stream/mpq_cfcw.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/support/mpq_time.h"

static const struct mpq_cid *fc_cid(const struct mpq_sfcw *fc) {
    return fc->sf_conn_pub ? &fc->sf_conn_pub->cp_cid : NULL;
}

#define LOG(level, ...) MPQ_LOG3(MPQLM_SFCW, level, fc_cid(fc), fc->sf_stream_id, __VA_ARGS__)

void mpq_sfcw_init(struct mpq_sfcw *fc, unsigned max_recv_window, struct mpq_cfcw *parent,
                   struct mpq_conn_public *conn_pub, uint64_t stream_id) {
    // From zero offsets the call below finds less than half the window left (for a window of 2 or
    // more), so it grows the window once and sets recv_off; e.g. window 16384 with caps of 65536
    // gives recv_off 32768.
    memset(fc, 0, sizeof(*fc));
    fc->sf_cfcw = parent;
    fc->sf_conn_pub = conn_pub;
    fc->sf_max_recv_win = max_recv_window;
    fc->sf_stream_id = stream_id;
    (void)mpq_sfcw_fc_offsets_changed(fc);
}

void sfcw_maybe_increase_max_window(struct mpq_sfcw *fc) {
    const struct mpq_engine_settings *settings =
        fc->sf_conn_pub ? fc->sf_conn_pub->cp_settings : NULL;
    // Doubling is done in 64 bits; without settings the cap is 0, so the window never grows.
    uint64_t candidate = 2ull * fc->sf_max_recv_win;
    const uint64_t cap = settings ? settings->cfg_max_stream_window : 0;
    if (candidate > cap) candidate = cap;
    if (fc->sf_cfcw && candidate > fc->sf_cfcw->cf_max_recv_win)
        candidate = fc->sf_cfcw->cf_max_recv_win;
    if (candidate > fc->sf_max_recv_win) {
        LOG(MPQ_LOG_DEBUG, "max window increase %u -> %u", fc->sf_max_recv_win,
            (unsigned)candidate);
        MPQ_LOG3(MPQLM_EVENT, MPQ_LOG_DEBUG, fc_cid(fc), fc->sf_stream_id,
                 "max SFCW increase %u -> %u", fc->sf_max_recv_win, (unsigned)candidate);
        fc->sf_max_recv_win = (uint32_t)candidate;
    } else
        LOG(MPQ_LOG_DEBUG, "max window could use an increase, but we're stuck at %u",
            fc->sf_max_recv_win);
}

int mpq_sfcw_fc_offsets_changed(struct mpq_sfcw *fc) {
    // E.g. window 32768, recv_off 32768 and read_off 20000 leave 12768, below 16384, so recv_off
    // becomes 20000 plus the possibly grown window.
    if (fc->sf_recv_off - fc->sf_read_off >= fc->sf_max_recv_win / 2) {
        LOG(MPQ_LOG_DEBUG, "recv_off has not changed, still at %llu",
            (unsigned long long)fc->sf_recv_off);
        return 0;
    }
    fc->sf_last_updated = mpq_time_now();
    // Growth happens before the new limit is computed, so the limit uses the larger window.
    sfcw_maybe_increase_max_window(fc);
    fc->sf_recv_off = fc->sf_read_off + fc->sf_max_recv_win;
    LOG(MPQ_LOG_DEBUG, "recv_off changed: read_off: %llu; recv_off: %llu",
        (unsigned long long)fc->sf_read_off, (unsigned long long)fc->sf_recv_off);
    return 1;
}

int mpq_sfcw_set_max_recv_off(struct mpq_sfcw *fc, uint64_t offset) {
    if (offset > fc->sf_recv_off) {
        LOG(MPQ_LOG_INFO,
            "flow control violation: received at offset %llu, while flow control receive offset "
            "is %llu",
            (unsigned long long)offset, (unsigned long long)fc->sf_recv_off);
        return 0;
    }
    // Only the part beyond the previous maximum is charged to the connection, so repeated or lower
    // offsets cost nothing; if the connection refuses, sf_max_recv_off is left unchanged.
    if (offset > fc->sf_max_recv_off && fc->sf_cfcw &&
        !mpq_cfcw_incr_max_recv_off(fc->sf_cfcw, offset - fc->sf_max_recv_off))
        return 0;
    LOG(MPQ_LOG_DEBUG, "max_recv_off goes from %llu to %llu",
        (unsigned long long)fc->sf_max_recv_off, (unsigned long long)offset);
    if (offset > fc->sf_max_recv_off) fc->sf_max_recv_off = offset;
    return 1;
}

void mpq_sfcw_set_read_off(struct mpq_sfcw *fc, uint64_t offset) {
    // Backward moves are ignored, so the difference passed to the parent never wraps.
    if (offset < fc->sf_read_off) return;
    if (fc->sf_cfcw) mpq_cfcw_incr_read_off(fc->sf_cfcw, offset - fc->sf_read_off);
    LOG(MPQ_LOG_DEBUG, "read_off goes from %llu to %llu", (unsigned long long)fc->sf_read_off,
        (unsigned long long)offset);
    fc->sf_read_off = offset;
}
