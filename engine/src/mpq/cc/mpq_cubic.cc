/*
 * Runs Cubic for one path: slow start adds one segment per ACK up to ssthresh, after which
 * cubic_update sets the window from a cubic curve in time since the epoch start, raised to the
 * TCP-friendly estimate when that flag is set. Loss, time-out and a quiet period restart the
 * epoch. The pacing rate is derived from the window and the path's smoothed RTT.
 */
#include "mpq/cc/mpq_cubic.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/sendctl/mpq_rtt.h"
#include "mpq/support/mpq_time.h"

#define LOG(level, ...) MPQ_LOG2(MPQLM_CUBIC, level, mpq_cong_cid(cubic->cu_conn), __VA_ARGS__)

// The fast-convergence factor, about 0.9, and the loss multiplier, about 0.8.
#define FAST_CONVERGENCE_NUM 922  // of 1024
#define BETA_NUM 819              // of 1024
#define DEFAULT_SAMPLING_RATE 100000
#define DEFAULT_SRTT 50000

// Leaves cu_ssthresh at 0; each caller sets it afterwards.
static void cubic_reset(struct mpq_cubic *cubic) {
    cubic->cu_min_delay = 0;
    cubic->cu_epoch_start = 0;
    cubic->cu_K = 0;
    cubic->cu_origin_point = 0;
    cubic->cu_ssthresh = 0;
    cubic->cu_cwnd = MPQ_CUBIC_INIT_CWND;
    cubic->cu_last_max_cwnd = MPQ_CUBIC_INIT_CWND;
    cubic->cu_tcp_cwnd = MPQ_CUBIC_INIT_CWND;
}

// The window line goes out at most once per sampling period.
static void cubic_maybe_log_cwnd(struct mpq_cubic *cubic) {
    if (!MPQ_LOG_ENABLED(MPQLM_CUBIC, MPQ_LOG_INFO)) return;
    uint64_t t = mpq_time_now();
    // Rounds down to a period boundary: with 100000, 1234567 becomes 1200000, so only the first
    // call in each period logs. A rate of 0 logs at each new timestamp.
    if (cubic->cu_sampling_rate) t -= t % cubic->cu_sampling_rate;
    if (t > cubic->cu_last_logged) {
        LOG(MPQ_LOG_INFO, "CWND: %lu", (unsigned long)cubic->cu_cwnd);
        cubic->cu_last_logged = t;
    }
}

static void cubic_update(struct mpq_cubic *cubic, uint64_t now, unsigned n_bytes) {
    if (cubic->cu_epoch_start == 0) {
        cubic->cu_epoch_start = now;
        if (cubic->cu_cwnd < cubic->cu_last_max_cwnd) {
            cubic->cu_K = cbrt((double)(cubic->cu_last_max_cwnd / MPQ_CUBIC_MIN_CWND));
            cubic->cu_origin_point = cubic->cu_last_max_cwnd;
        } else {
            cubic->cu_K = 0;
            cubic->cu_origin_point = cubic->cu_cwnd;
        }
    }

    const double t = (double)(now + cubic->cu_min_delay - cubic->cu_epoch_start) / 1000000;
    double target;
    // The curve moves 0.4 segments per cubed second: with origin 100000, K=2 and t=1 the target is
    // 100000 - 0.4*1460 = 99416 bytes.
    if (cubic->cu_K > t)
        target = (double)cubic->cu_origin_point - pow(cubic->cu_K - t, 3) * 0.4 * MPQ_CC_SEGMENT;
    else
        target = (double)cubic->cu_origin_point + pow(t - cubic->cu_K, 3) * 0.4 * MPQ_CC_SEGMENT;
    // Converting a double beyond the range of uint64_t is undefined; the
    // curve only gets there after days without a loss.
    uint64_t cwnd;
    if (!(target > 0))
        cwnd = 0;
    else if (target >= 9.0e18)
        cwnd = 9000000000000000000ull;
    else
        cwnd = (uint64_t)target;

    if (cubic->cu_flags & MPQ_CUBIC_FLAG_TCP_FRIENDLY) {
        // Adds about 0.8 segments per window of acknowledged bytes; with 1460 bytes acked and
        // cu_tcp_cwnd 46720 this adds 36. The divisor is never 0, as every assignment keeps it at
        // 2920 or more.
        cubic->cu_tcp_cwnd +=
            (uint64_t)n_bytes * MPQ_CC_SEGMENT * BETA_NUM / 1024 / cubic->cu_tcp_cwnd;
        if (cwnd < cubic->cu_tcp_cwnd) cwnd = cubic->cu_tcp_cwnd;
    }

    // A zero window is raised to one segment so sending can continue.
    cubic->cu_cwnd = cwnd ? cwnd : MPQ_CC_SEGMENT;
}

void mpq_cubic_init(void *cong_ctl, struct mpq_conn_public *conn, uint32_t, uint8_t path_id) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    memset(cubic, 0, sizeof(*cubic));
    cubic_reset(cubic);
    cubic->cu_ssthresh = MPQ_CUBIC_INIT_SSTHRESH;
    cubic->cu_conn = conn;
    cubic->cu_rtt_stats = mpq_cong_rtt_stats(conn, path_id);
    cubic->cu_flags = MPQ_CUBIC_FLAG_TCP_FRIENDLY;

    cubic->cu_sampling_rate = DEFAULT_SAMPLING_RATE;
    // Accepted only if the whole string is a decimal number that fits 32 bits; otherwise the
    // default stays.
    if (const char *s = getenv("MPQ_CUBIC_SAMPLING_RATE")) {
        char *end;
        unsigned long v = strtoul(s, &end, 10);
        if (end != s && *end == '\0' && v <= UINT32_MAX) cubic->cu_sampling_rate = (uint32_t)v;
    }
    LOG(MPQ_LOG_INFO, "initialized");
}

void mpq_cubic_reinit(void *cong_ctl) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    cubic_reset(cubic);
    cubic->cu_ssthresh = MPQ_CUBIC_INIT_SSTHRESH;
    LOG(MPQ_LOG_INFO, "re-initialized");
}

void mpq_cubic_ack(void *cong_ctl, struct mpq_packet_out *packet, unsigned n_bytes, uint64_t now,
                   int app_limited) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    const uint64_t rtt = now - packet->po_sent;
    if (cubic->cu_min_delay == 0 || rtt < cubic->cu_min_delay) {
        cubic->cu_min_delay = rtt;
        LOG(MPQ_LOG_INFO, "min_delay: %llu", (unsigned long long)rtt);
    }

    // Slow start grows by a whole segment per ACK call, whatever n_bytes is; in congestion
    // avoidance, app-limited ACKs leave the window alone.
    if (cubic->cu_cwnd <= cubic->cu_ssthresh)
        cubic->cu_cwnd += MPQ_CC_SEGMENT;
    else if (!app_limited)
        cubic_update(cubic, now, n_bytes);

    cubic_maybe_log_cwnd(cubic);
}

void mpq_cubic_loss(void *cong_ctl) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    cubic->cu_epoch_start = 0;
    // Below the previous peak, the remembered peak is set lower than the current window: with
    // cu_cwnd 100000 below it, cu_last_max_cwnd becomes 90039 and the window 79980.
    if (cubic->cu_cwnd < cubic->cu_last_max_cwnd)
        cubic->cu_last_max_cwnd = cubic->cu_cwnd * FAST_CONVERGENCE_NUM / 1024;
    else
        cubic->cu_last_max_cwnd = cubic->cu_cwnd;
    uint64_t cwnd = cubic->cu_cwnd * BETA_NUM / 1024;
    // Successive cuts would reach a window of 0 bytes: nothing could be sent,
    // so no ACK and no time-out would ever open it again.
    if (cwnd < MPQ_CUBIC_MIN_CWND) cwnd = MPQ_CUBIC_MIN_CWND;
    // ssthresh equals the new window, so the next ACK still takes the slow-start branch once,
    // since the test is cwnd <= ssthresh.
    cubic->cu_cwnd = cubic->cu_tcp_cwnd = cubic->cu_ssthresh = cwnd;
    LOG(MPQ_LOG_INFO, "loss detected, last_max_cwnd: %lu, cwnd: %lu",
        (unsigned long)cubic->cu_last_max_cwnd, (unsigned long)cubic->cu_cwnd);
    cubic_maybe_log_cwnd(cubic);
}

void mpq_cubic_timeout(void *cong_ctl) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    const uint64_t cwnd = cubic->cu_cwnd;
    cubic_reset(cubic);
    // Half the window before the time-out; cubic_reset has also set cu_last_max_cwnd back to the
    // initial window.
    cubic->cu_ssthresh = cwnd / 2;
    cubic->cu_cwnd = cubic->cu_tcp_cwnd = MPQ_CUBIC_MIN_CWND;
    LOG(MPQ_LOG_INFO, "timeout, cwnd: %lu", (unsigned long)cubic->cu_cwnd);
    cubic_maybe_log_cwnd(cubic);
}

void mpq_cubic_was_quiet(void *cong_ctl, uint64_t, uint64_t) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    // Restarting the epoch keeps the idle time out of the curve's t.
    cubic->cu_epoch_start = 0;
}

uint64_t mpq_cubic_get_cwnd(void *cong_ctl) { return ((struct mpq_cubic *)cong_ctl)->cu_cwnd; }

uint64_t mpq_cubic_pacing_rate(void *cong_ctl, int in_recovery) {
    struct mpq_cubic *const cubic = (struct mpq_cubic *)cong_ctl;
    uint64_t srtt = cubic->cu_rtt_stats->srtt;
    if (srtt == 0) srtt = DEFAULT_SRTT;
    // Bytes per second: a window of 46720 over 50000 microseconds gives 934400. The rate is
    // doubled below ssthresh, with a strict <, so a window equal to ssthresh already gets the 1.25
    // factor outside recovery.
    const uint64_t rate = cubic->cu_cwnd * 1000000 / srtt;
    if (cubic->cu_cwnd < cubic->cu_ssthresh) return rate * 2;
    if (!in_recovery) return rate + rate / 4;
    return rate;
}

void mpq_cubic_cleanup(void *) {}

void mpq_cubic_set_flags(struct mpq_cubic *cubic, uint32_t flags) { cubic->cu_flags = flags; }

// The NULL slots are the optional ones; the mpq_cong_* wrappers skip them.
const struct mpq_cong_if mpq_cong_cubic_if = {
    mpq_cubic_init,    mpq_cubic_reinit,    mpq_cubic_ack,      mpq_cubic_loss,
    nullptr,  // begin_ack
    nullptr,  // end_ack
    nullptr,  // sent
    nullptr,  // lost
    mpq_cubic_timeout, mpq_cubic_was_quiet, mpq_cubic_get_cwnd, mpq_cubic_pacing_rate,
    mpq_cubic_cleanup,
};
