/*
 * Keeps the connection-wide receive limit. Streams add their received bytes through
 * mpq_cfcw_incr_max_recv_off, which refuses any increment past the advertised limit. The
 * application's reads go through mpq_cfcw_incr_read_off. mpq_cfcw_fc_offsets_changed then moves
 * the limit to read_off plus the window once less than half a window stays open. Each such move
 * first doubles the window, up to the settings' ceiling.
 */
#include "mpq/stream/mpq_cfcw.h"

#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/support/mpq_time.h"

#define LOG(level, ...) \
    MPQ_LOG2(MPQLM_CFCW, level, fc->cf_conn_pub ? &fc->cf_conn_pub->cp_cid : NULL, __VA_ARGS__)

void mpq_cfcw_init(struct mpq_cfcw *fc, struct mpq_conn_public *conn_pub,
                   unsigned max_recv_window) {
    // The first fc_offsets_changed call sees 0 open bytes, so with a nonzero window it sets the
    // first limit. The window may already be doubled then: window 16384 with a ceiling of 1 MiB
    // gives a limit of 32768.
    memset(fc, 0, sizeof(*fc));
    fc->cf_conn_pub = conn_pub;
    fc->cf_max_recv_win = max_recv_window;
    (void)mpq_cfcw_fc_offsets_changed(fc);
}

static void maybe_increase_max_window(struct mpq_cfcw *fc) {
    const struct mpq_engine_settings *settings =
        fc->cf_conn_pub ? fc->cf_conn_pub->cp_settings : NULL;
    // Without a connection or settings the ceiling is 0, so the window never grows. A ceiling
    // below the current window never shrinks it.
    uint64_t cap = settings ? settings->cfg_max_conn_window : 0;
    uint64_t candidate = 2ull * fc->cf_max_recv_win;
    if (candidate > cap) candidate = cap;
    if (candidate > fc->cf_max_recv_win) {
        LOG(MPQ_LOG_DEBUG, "max window increase %u -> %u", fc->cf_max_recv_win,
            (unsigned)candidate);
        MPQ_LOG2(MPQLM_EVENT, MPQ_LOG_DEBUG, fc->cf_conn_pub ? &fc->cf_conn_pub->cp_cid : NULL,
                 "max CFCW increase %u -> %u", fc->cf_max_recv_win, (unsigned)candidate);
        fc->cf_max_recv_win = (uint32_t)candidate;
    } else
        LOG(MPQ_LOG_DEBUG, "max window could use an increase, but we're stuck at %u",
            fc->cf_max_recv_win);
}

int mpq_cfcw_fc_offsets_changed(struct mpq_cfcw *fc) {
    // Example: window 100, read_off 60, recv_off 100 leaves 40 open, below 50. The window grows to
    // 200 and the limit becomes 260.
    if (fc->cf_recv_off - fc->cf_read_off >= fc->cf_max_recv_win / 2) return 0;
    fc->cf_last_updated = mpq_time_now();
    // Growth comes before the new limit so that the limit uses the larger window.
    maybe_increase_max_window(fc);
    fc->cf_recv_off = fc->cf_read_off + fc->cf_max_recv_win;
    LOG(MPQ_LOG_DEBUG, "recv_off changed: read_off: %llu; recv_off: %llu",
        (unsigned long long)fc->cf_read_off, (unsigned long long)fc->cf_recv_off);
    return 1;
}

int mpq_cfcw_incr_max_recv_off(struct mpq_cfcw *fc, uint64_t n) {
    // Compared without forming the sum, which a huge n would wrap.
    if (n > fc->cf_recv_off - fc->cf_max_recv_off) {
        LOG(MPQ_LOG_INFO,
            "flow control violation: received at offset %llu, while flow control receive offset "
            "is %llu",
            (unsigned long long)(fc->cf_max_recv_off + n), (unsigned long long)fc->cf_recv_off);
        return 0;
    }
    fc->cf_max_recv_off += n;
    return 1;
}

void mpq_cfcw_incr_read_off(struct mpq_cfcw *fc, uint64_t n) {
    // Reads only move the base; the limit moves at the next fc_offsets_changed.
    fc->cf_read_off += n;
}
