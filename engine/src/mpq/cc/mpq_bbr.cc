/*
 * Implements a BBR congestion controller for one path. For each ACK the caller runs
 * mpq_bbr_begin_ack, then mpq_bbr_ack for every acknowledged packet and mpq_bbr_lost for every
 * lost one, then mpq_bbr_end_ack. BBR_FLAG_IN_ACK and the asserts enforce that pairing, and in
 * between bbr_ack_state holds the ACK's samples, highest packet number, byte counts and loss flag.
 * end_ack turns that into round counting, the bandwidth max filter, the min RTT, recovery state,
 * ack aggregation and moves among STARTUP, DRAIN, PROBE_BW and PROBE_RTT. It then recomputes the
 * pacing rate, congestion window and recovery window. mpq_bbr_sent feeds the bandwidth sampler,
 * whose per-packet samples come back through mpq_bbr_ack.
 */
#include "mpq/cc/mpq_bbr.h"

#include <cassert>
#include <cstring>

#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/sendctl/mpq_rtt.h"

#define LOG(level, ...) MPQ_LOG2(MPQLM_BBR, level, mpq_cong_cid(bbr->bbr_conn), __VA_ARGS__)

// Packets flagged so by their send controller already went through the
// sampler and are not sampled again.
#define PO_BW_NO_SAMPLE (1u << 0)

#define HIGH_GAIN 2.885f
#define DRAIN_GAIN 0.34662044f  // 1 / HIGH_GAIN
#define PROBE_BW_CWND_GAIN 2.0f
// In STARTUP, bandwidth must grow by 25% per round to count as still growing.
#define STARTUP_GROWTH_TARGET 1.25
#define PROBE_RTT_SLACK 1452  // bytes above min cwnd that still count as drained
#define ROUND_END_LIMIT ((1ull << 62) - 1)

// One PROBE_BW cycle: a phase at 1.25 that probes for more bandwidth, one at 0.75 that drains the
// queue it built, then six phases at 1.
const float kPacingGain[BBR_GAIN_CYCLE_LENGTH] = {1.25f, 0.75f, 1, 1, 1, 1, 1, 1};

static const char *const mode_names[] = {"STARTUP", "DRAIN", "PROBE_BW", "PROBE_RTT"};

const char *mpq_bbr_mode2str(enum bbr_mode mode) {
    // An out-of-range mode gives "?" instead of reading past the table.
    return (unsigned)mode < sizeof(mode_names) / sizeof(mode_names[0]) ? mode_names[mode] : "?";
}

static void set_mode(struct mpq_bbr *bbr, enum bbr_mode mode) {
    if (bbr->bbr_mode != mode) {
        LOG(MPQ_LOG_DEBUG, "mode change %s -> %s", mpq_bbr_mode2str(bbr->bbr_mode),
            mpq_bbr_mode2str(mode));
        bbr->bbr_mode = mode;
    } else
        LOG(MPQ_LOG_DEBUG, "mode remains %s", mpq_bbr_mode2str(mode));
}

static void set_startup_values(struct mpq_bbr *bbr) {
    bbr->bbr_pacing_gain = bbr->bbr_high_gain;
    bbr->bbr_cwnd_gain = bbr->bbr_high_cwnd_gain;
}

// Everything but the sampler and the fields that track packet numbers and
// recovery across a repath.
static void init_values(struct mpq_bbr *bbr) {
    bbr->bbr_mode = BBR_MODE_STARTUP;
    // Keeps only BBR_FLAG_IN_ACK. A reinit between begin_ack and end_ack therefore still satisfies
    // end_ack's assert, while the full-bandwidth and sample flags are cleared.
    bbr->bbr_flags &= BBR_FLAG_IN_ACK;
    bbr->bbr_cycle_index = 0;
    mpq_minmax_init(&bbr->bbr_max_bandwidth, BBR_BW_WINDOW);
    mpq_minmax_init(&bbr->bbr_max_ack_height, BBR_BW_WINDOW);
    bbr->bbr_init_cwnd = BBR_INIT_CWND;
    bbr->bbr_min_cwnd = BBR_MIN_CWND;
    bbr->bbr_max_cwnd = BBR_MAX_CWND;
    bbr->bbr_cwnd = BBR_INIT_CWND;
    bbr->bbr_aggregation_epoch_start = 0;
    bbr->bbr_aggregation_epoch_bytes = 0;
    bbr->bbr_pacing_rate = 0;
    bbr->bbr_pacing_gain = 1.0f;
    bbr->bbr_high_gain = HIGH_GAIN;
    bbr->bbr_high_cwnd_gain = HIGH_GAIN;
    bbr->bbr_drain_gain = DRAIN_GAIN;
    bbr->bbr_num_startup_rtts = BBR_STARTUP_ROUNDS;
    bbr->bbr_round_wo_bw_gain = 0;
    bbr->bbr_cwnd_gain = 1.0f;
    bbr->bbr_bw_at_last_round = 0;
    bbr->bbr_last_cycle_start = 0;
    bbr->bbr_exit_probe_rtt_at = 0;
    bbr->bbr_min_rtt = 0;
    bbr->bbr_min_rtt_timestamp = 0;
    bbr->bbr_round_count = 0;
    set_startup_values(bbr);
}

void mpq_bbr_init(void *cong_ctl, struct mpq_conn_public *conn, uint32_t retx_frames,
                  uint8_t path_id) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    // Zeroing first makes the round-end, recovery and last-sent fields, which init_values leaves
    // alone, start at 0.
    memset(bbr, 0, sizeof(*bbr));
    bbr->bbr_conn = conn;
    bbr->bbr_rtt_stats = mpq_cong_rtt_stats(conn, path_id);
    // Without its pool the sampler aborts the connection at the first send.
    if (0 != mpq_bw_sampler_init(&bbr->bbr_bw_sampler, conn, retx_frames))
        LOG(MPQ_LOG_WARN, "cannot initialize bandwidth sampler");
    // UINT64_MAX marks that no packet has been acknowledged yet; begin_ack sets the same sentinel.
    bbr->bbr_ack_state.max_packno = UINT64_MAX;
    init_values(bbr);
    LOG(MPQ_LOG_DEBUG, "initialized");
}

// The sampler, packet-number tracking and recovery state are kept; only the estimates, gains and
// mode restart.
void mpq_bbr_reinit(void *cong_ctl) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    init_values(bbr);
    LOG(MPQ_LOG_DEBUG, "re-initialized");
}

// Prefers BBR's own filtered min RTT, then the path's RTT statistics, then BBR_DEFAULT_MIN_RTT.
static uint64_t get_min_rtt(const struct mpq_bbr *bbr) {
    if (bbr->bbr_min_rtt) return bbr->bbr_min_rtt;
    if (bbr->bbr_rtt_stats->min_rtt) return bbr->bbr_rtt_stats->min_rtt;
    return BBR_DEFAULT_MIN_RTT;
}

static uint64_t get_target_cwnd(const struct mpq_bbr *bbr, float gain) {
    // Example: min RTT 20000 and bandwidth 80000000 give 20000 * 10000000 / 1000000 = 200000. With
    // gain 2.885 the target is 577000.
    const uint64_t bdp = get_min_rtt(bbr) * (mpq_bbr_bandwidth(bbr) >> 3) / 1000000;
    uint64_t cwnd = (uint64_t)(gain * (float)bdp);
    // With no bandwidth estimate the BDP is zero, so the gain is applied to the initial window
    // instead.
    if (cwnd == 0) cwnd = (uint64_t)(gain * (float)bbr->bbr_init_cwnd);
    return cwnd < bbr->bbr_min_cwnd ? bbr->bbr_min_cwnd : cwnd;
}

static int in_recovery(const struct mpq_bbr *bbr) {
    return bbr->bbr_recovery_state != BBR_RS_NOT_IN_RECOVERY;
}

uint64_t mpq_bbr_get_cwnd(void *cong_ctl) {
    const struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    if (bbr->bbr_mode == BBR_MODE_PROBE_RTT) return bbr->bbr_min_cwnd;
    // During recovery, the smaller of the recovery window and cwnd applies.
    if (in_recovery(bbr) && bbr->bbr_recovery_window < bbr->bbr_cwnd)
        return bbr->bbr_recovery_window;
    return bbr->bbr_cwnd;
}

uint64_t mpq_bbr_pacing_rate(void *cong_ctl, int) {
    const struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    // The stored rate is divided by 8 on output, the same scaling as the >>3 applied to the
    // bandwidth estimate before byte windows are computed.
    if (bbr->bbr_pacing_rate) return bbr->bbr_pacing_rate / 8;
    // Example: initial window 10000 and min RTT 100000 give bw 800000. Multiplied by 2.885 that is
    // 2308000, and divided by 8 it returns 288500.
    const uint64_t bw = bbr->bbr_init_cwnd * 8000000 / get_min_rtt(bbr);
    return (uint64_t)((float)bw * bbr->bbr_high_cwnd_gain) / 8;
}

void mpq_bbr_begin_ack(void *cong_ctl, uint64_t ack_time, uint64_t in_flight) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    // A begin_ack without a matching end_ack trips this assert.
    assert(!(bbr->bbr_flags & BBR_FLAG_IN_ACK));
    bbr->bbr_flags |= BBR_FLAG_IN_ACK;
    // Zeroing the state clears the previous ACK's samples, byte counts and loss flag before this
    // ACK starts.
    memset(&bbr->bbr_ack_state, 0, sizeof(bbr->bbr_ack_state));
    bbr->bbr_ack_state.samples_tail = &bbr->bbr_ack_state.samples;
    bbr->bbr_ack_state.ack_time = ack_time;
    bbr->bbr_ack_state.max_packno = UINT64_MAX;
    bbr->bbr_ack_state.in_flight = in_flight;
    bbr->bbr_ack_state.total_bytes_acked_before = mpq_bw_sampler_total_acked(&bbr->bbr_bw_sampler);
}

void mpq_bbr_ack(void *cong_ctl, struct mpq_packet_out *packet, unsigned packet_sz, uint64_t, int) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    assert(bbr->bbr_flags & BBR_FLAG_IN_ACK);
    struct bw_sample *sample =
        mpq_bw_sampler_packet_acked(&bbr->bbr_bw_sampler, packet, bbr->bbr_ack_state.ack_time);
    if (sample) {
        *bbr->bbr_ack_state.samples_tail = sample;
        bbr->bbr_ack_state.samples_tail = &sample->next;
    }
    // The sentinel check makes the first acknowledged packet set max_packno whatever its number.
    if (bbr->bbr_ack_state.max_packno == UINT64_MAX ||
        packet->po_packno > bbr->bbr_ack_state.max_packno)
        bbr->bbr_ack_state.max_packno = packet->po_packno;
    // acked_bytes adds up packet sizes, but end_ack measures newly acknowledged bytes from the
    // sampler's total instead.
    bbr->bbr_ack_state.acked_bytes += packet_sz;
}

void mpq_bbr_lost(void *cong_ctl, struct mpq_packet_out *packet, unsigned packet_sz) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    // Losses are only recorded here. end_ack uses has_losses for the recovery state and lost_bytes
    // to shrink the recovery window.
    mpq_bw_sampler_packet_lost(&bbr->bbr_bw_sampler, packet);
    bbr->bbr_ack_state.has_losses = 1;
    bbr->bbr_ack_state.lost_bytes += packet_sz;
}

void mpq_bbr_sent(void *cong_ctl, struct mpq_packet_out *packet, uint64_t in_flight,
                  int app_limited) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    if (!(packet->po_flags & PO_BW_NO_SAMPLE))
        mpq_bw_sampler_packet_sent(&bbr->bbr_bw_sampler, packet, in_flight);
    // A packet without a number is never acknowledged: it cannot end a round
    // or a recovery.
    if (packet->po_packno) bbr->bbr_last_sent_packno = packet->po_packno;
    // The sampler is marked only when an app-limited send also leaves room in the window. Samples
    // taken while the window was full still count as not application-limited.
    if (app_limited && in_flight < mpq_bbr_get_cwnd(bbr)) {
        mpq_bw_sampler_app_limited(&bbr->bbr_bw_sampler);
        LOG(MPQ_LOG_DEBUG, "becoming application-limited.  Last sent packet: %llu; CWND: %llu",
            (unsigned long long)bbr->bbr_last_sent_packno,
            (unsigned long long)mpq_bbr_get_cwnd(bbr));
    }
}

// Loss and timeout events have no effect here; losses take effect through mpq_bbr_lost and
// end_ack.
void mpq_bbr_loss(void *) {}

void mpq_bbr_timeout(void *) {}

void mpq_bbr_was_quiet(void *cong_ctl, uint64_t, uint64_t) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    LOG(MPQ_LOG_DEBUG, "was quiet");
}

// Feeds this ACK's samples to the bandwidth filter and the min RTT; returns
// whether the min RTT had expired.
static int update_bandwidth_and_min_rtt(struct mpq_bbr *bbr) {
    uint64_t sample_min_rtt = UINT64_MAX;
    struct bw_sample *sample, *next;
    // Walks this ACK's samples in order, updating the app-limited flags, the smallest RTT and the
    // bandwidth filter.
    for (sample = bbr->bbr_ack_state.samples; sample; sample = next) {
        next = sample->next;
        if (sample->is_app_limited)
            bbr->bbr_flags |= BBR_FLAG_LAST_SAMPLE_APP_LIMITED;
        else {
            bbr->bbr_flags &= ~BBR_FLAG_LAST_SAMPLE_APP_LIMITED;
            bbr->bbr_flags |= BBR_FLAG_HAS_NON_APP_LIMITED;
        }
        if (sample->rtt < sample_min_rtt) sample_min_rtt = sample->rtt;
        // An application-limited sample understates the path unless it beats
        // the estimate anyway.
        if (!sample->is_app_limited || sample->bandwidth > mpq_bbr_bandwidth(bbr))
            mpq_minmax_update_max(&bbr->bbr_max_bandwidth, bbr->bbr_round_count, sample->bandwidth);
        // Each sample is handed back to the sampler after use, so the list is empty when the loop
        // ends.
        mpq_bw_sampler_put_sample(sample);
    }
    bbr->bbr_ack_state.samples = nullptr;
    bbr->bbr_ack_state.samples_tail = &bbr->bbr_ack_state.samples;

    // With no sample there is no RTT information: the min RTT is left unchanged and no expiry is
    // reported.
    if (sample_min_rtt == UINT64_MAX) return 0;

    const uint64_t ack_time = bbr->bbr_ack_state.ack_time;
    const int expired =
        bbr->bbr_min_rtt != 0 && bbr->bbr_min_rtt_timestamp + BBR_MIN_RTT_EXPIRY < ack_time;
    if (expired || sample_min_rtt < bbr->bbr_min_rtt || bbr->bbr_min_rtt == 0) {
        LOG(MPQ_LOG_DEBUG, "min rtt updated: %llu -> %llu", (unsigned long long)bbr->bbr_min_rtt,
            (unsigned long long)sample_min_rtt);
        bbr->bbr_min_rtt = sample_min_rtt;
        bbr->bbr_min_rtt_timestamp = ack_time;
    }
    return expired;
}

static void update_recovery_state(struct mpq_bbr *bbr, int is_round_start) {
    const int has_losses = bbr->bbr_ack_state.has_losses;
    // Every lossy ACK moves the recovery end to the latest sent packet. Recovery therefore lasts
    // until a packet sent after the last loss is acknowledged.
    if (has_losses) bbr->bbr_end_recovery_at = bbr->bbr_last_sent_packno;

    switch (bbr->bbr_recovery_state) {
        case BBR_RS_NOT_IN_RECOVERY:
            if (has_losses) {
                bbr->bbr_recovery_state = BBR_RS_CONSERVATION;
                // Zero tells calculate_recovery_window, later in the same end_ack, to seed the
                // window from in_flight plus acked bytes.
                bbr->bbr_recovery_window = 0;
                // Conservation lasts one full round from here.
                bbr->bbr_current_round_trip_end = bbr->bbr_last_sent_packno;
            }
            break;
        case BBR_RS_CONSERVATION:
            if (is_round_start) bbr->bbr_recovery_state = BBR_RS_GROWTH;
            // Falling through lets an ACK without losses that reaches past bbr_end_recovery_at end
            // recovery directly from conservation.
            [[fallthrough]];
        case BBR_RS_GROWTH:
            if (!has_losses && bbr->bbr_ack_state.max_packno > bbr->bbr_end_recovery_at)
                bbr->bbr_recovery_state = BBR_RS_NOT_IN_RECOVERY;
            break;
    }
}

// How many bytes this ACK brought beyond what the estimate explains.
static uint64_t update_ack_aggregation_bytes(struct mpq_bbr *bbr, uint64_t newly_acked) {
    const uint64_t ack_time = bbr->bbr_ack_state.ack_time;
    // Example: an estimate of 8000000 shifted to 1000000, times 10000 since the epoch start,
    // divided by 1000000, expects 10000 bytes.
    const uint64_t expected =
        (mpq_bbr_bandwidth(bbr) >> 3) * (ack_time - bbr->bbr_aggregation_epoch_start) / 1000000;
    // The comparison uses the bytes acknowledged before this ACK. If the epoch has not outrun the
    // estimate, a new epoch starts at this ACK with this ACK's bytes.
    if (expected >= bbr->bbr_aggregation_epoch_bytes) {
        bbr->bbr_aggregation_epoch_bytes = newly_acked;
        bbr->bbr_aggregation_epoch_start = ack_time;
        return 0;
    }
    bbr->bbr_aggregation_epoch_bytes += newly_acked;
    // Continuing the example, 15000 epoch bytes plus 3000 new gives 18000, an excess of 8000.
    const uint64_t excess = bbr->bbr_aggregation_epoch_bytes - expected;
    // Like the bandwidth filter, this filter is keyed by round count with a BBR_BW_WINDOW window.
    mpq_minmax_update_max(&bbr->bbr_max_ack_height, bbr->bbr_round_count, excess);
    return excess;
}

static void update_gain_cycle_phase(struct mpq_bbr *bbr, uint64_t in_flight) {
    const uint64_t prior_in_flight = bbr->bbr_ack_state.in_flight;
    const uint64_t ack_time = bbr->bbr_ack_state.ack_time;
    // A phase normally lasts one min RTT. Example: with min RTT 20000 and the last start at
    // 100000, the phase advances at the first ACK after 120000.
    int advance = ack_time - bbr->bbr_last_cycle_start > get_min_rtt(bbr);

    // Probing up lasts until the pipe is full, unless losses say it is.
    if (bbr->bbr_pacing_gain > 1.0f && !bbr->bbr_ack_state.has_losses &&
        prior_in_flight < get_target_cwnd(bbr, bbr->bbr_pacing_gain))
        advance = 0;
    // Draining ends as soon as the queue is gone.
    if (bbr->bbr_pacing_gain < 1.0f && in_flight <= get_target_cwnd(bbr, 1.0f)) advance = 1;

    if (advance) {
        // The index wraps from 7 to 0, restarting at the 1.25 phase.
        bbr->bbr_cycle_index = (bbr->bbr_cycle_index + 1) % BBR_GAIN_CYCLE_LENGTH;
        bbr->bbr_last_cycle_start = ack_time;
        bbr->bbr_pacing_gain = kPacingGain[bbr->bbr_cycle_index];
        LOG(MPQ_LOG_DEBUG, "advanced gain cycle, pacing gain set to %.2f", bbr->bbr_pacing_gain);
    }
}

static void check_if_full_bw_reached(struct mpq_bbr *bbr) {
    // An application-limited last sample cannot show whether the path is full, so the round is not
    // counted as one without growth.
    if (bbr->bbr_flags & BBR_FLAG_LAST_SAMPLE_APP_LIMITED) {
        LOG(MPQ_LOG_DEBUG, "last sample app limited: full BW not reached");
        return;
    }
    const uint64_t bw = mpq_bbr_bandwidth(bbr);
    // Example: bw_at_last_round 1000000 gives a target of 1250000. A bandwidth of 1200000 counts
    // as a round without growth.
    const uint64_t target = (uint64_t)((double)bbr->bbr_bw_at_last_round * STARTUP_GROWTH_TARGET);
    if (bw >= target) {
        bbr->bbr_bw_at_last_round = bw;
        bbr->bbr_round_wo_bw_gain = 0;
        LOG(MPQ_LOG_DEBUG, "still growing, set bw_at_last_round to %llu", (unsigned long long)bw);
        return;
    }
    // Full bandwidth is declared after bbr_num_startup_rtts consecutive rounds below the 25%
    // target.
    if (++bbr->bbr_round_wo_bw_gain >= bbr->bbr_num_startup_rtts) {
        bbr->bbr_flags |= BBR_FLAG_AT_FULL_BW;
        LOG(MPQ_LOG_DEBUG, "reached full BW");
        assert(bbr->bbr_flags & BBR_FLAG_HAS_NON_APP_LIMITED);
    }
}

static void enter_startup_mode(struct mpq_bbr *bbr) {
    set_mode(bbr, BBR_MODE_STARTUP);
    set_startup_values(bbr);
}

static void enter_probe_bw_mode(struct mpq_bbr *bbr, uint64_t now) {
    set_mode(bbr, BBR_MODE_PROBE_BW);
    bbr->bbr_cwnd_gain = PROBE_BW_CWND_GAIN;
    // Any phase but the one that drains: the pipe was just emptied.
    bbr->bbr_cycle_index = mpq_cong_random_byte(bbr->bbr_conn) % (BBR_GAIN_CYCLE_LENGTH - 1);
    if (bbr->bbr_cycle_index != 0) ++bbr->bbr_cycle_index;
    bbr->bbr_last_cycle_start = now;
    bbr->bbr_pacing_gain = kPacingGain[bbr->bbr_cycle_index];
}

static void maybe_exit_startup_or_drain(struct mpq_bbr *bbr, uint64_t now, uint64_t in_flight) {
    // Both checks run in one call. STARTUP can therefore pass through DRAIN to PROBE_BW on the
    // same ACK when in_flight is already at or below one BDP.
    if (bbr->bbr_mode == BBR_MODE_STARTUP && (bbr->bbr_flags & BBR_FLAG_AT_FULL_BW)) {
        set_mode(bbr, BBR_MODE_DRAIN);
        bbr->bbr_pacing_gain = bbr->bbr_drain_gain;
        bbr->bbr_cwnd_gain = bbr->bbr_high_cwnd_gain;
    }
    if (bbr->bbr_mode == BBR_MODE_DRAIN && in_flight <= get_target_cwnd(bbr, 1.0f))
        enter_probe_bw_mode(bbr, now);
}

static void maybe_enter_or_exit_probe_rtt(struct mpq_bbr *bbr, uint64_t now, int is_round_start,
                                          int min_rtt_expired, uint64_t in_flight) {
    if (min_rtt_expired && bbr->bbr_mode != BBR_MODE_PROBE_RTT) {
        set_mode(bbr, BBR_MODE_PROBE_RTT);
        bbr->bbr_pacing_gain = 1.0f;
        bbr->bbr_exit_probe_rtt_at = 0;
    }
    if (bbr->bbr_mode != BBR_MODE_PROBE_RTT) return;

    // While probing RTT the sampler is marked application-limited, because the window is held at
    // its minimum.
    mpq_bw_sampler_app_limited(&bbr->bbr_bw_sampler);
    if (bbr->bbr_exit_probe_rtt_at == 0) {
        // The timer starts only once in_flight falls below min cwnd plus PROBE_RTT_SLACK. Clearing
        // the round flag at the same time means a round start must follow before exit.
        if (in_flight < bbr->bbr_min_cwnd + PROBE_RTT_SLACK) {
            bbr->bbr_exit_probe_rtt_at = now + BBR_PROBE_RTT_TIME;
            bbr->bbr_flags &= ~BBR_FLAG_PROBE_RTT_ROUND_PASSED;
        }
    } else {
        if (is_round_start) bbr->bbr_flags |= BBR_FLAG_PROBE_RTT_ROUND_PASSED;
        if (now >= bbr->bbr_exit_probe_rtt_at &&
            (bbr->bbr_flags & BBR_FLAG_PROBE_RTT_ROUND_PASSED)) {
            // Restamping the min RTT keeps it from counting as expired again on the next ACK.
            bbr->bbr_min_rtt_timestamp = now;
            if (bbr->bbr_flags & BBR_FLAG_AT_FULL_BW)
                enter_probe_bw_mode(bbr, now);
            else
                enter_startup_mode(bbr);
        }
    }
}

static void calculate_pacing_rate(struct mpq_bbr *bbr) {
    const uint64_t bw = mpq_bbr_bandwidth(bbr);
    // Without an estimate the previous rate stays as it is. If that rate is 0, mpq_bbr_pacing_rate
    // uses its initial-window formula.
    if (bw == 0) return;
    const uint64_t target_rate = (uint64_t)((float)bw * bbr->bbr_pacing_gain);
    // Once full bandwidth is reached, the rate follows the gain exactly, so the 0.75 phase and
    // DRAIN can lower it.
    if (bbr->bbr_flags & BBR_FLAG_AT_FULL_BW) {
        bbr->bbr_pacing_rate = target_rate;
        return;
    }
    // Before the first estimate is trusted, pace the initial window over the
    // path's minimum RTT.
    if (bbr->bbr_pacing_rate == 0 && bbr->bbr_rtt_stats->min_rtt) {
        bbr->bbr_pacing_rate = bbr->bbr_init_cwnd * 8 * 1000000 / bbr->bbr_rtt_stats->min_rtt;
        return;
    }
    // Before full bandwidth the rate only rises, so a smaller estimate never slows STARTUP.
    if (bbr->bbr_pacing_rate < target_rate) bbr->bbr_pacing_rate = target_rate;
}

static void calculate_cwnd(struct mpq_bbr *bbr, uint64_t bytes_acked) {
    // In PROBE_RTT cwnd is left unchanged; mpq_bbr_get_cwnd reports the minimum window instead.
    if (bbr->bbr_mode == BBR_MODE_PROBE_RTT) return;

    uint64_t target = get_target_cwnd(bbr, bbr->bbr_cwnd_gain);
    if (bbr->bbr_flags & BBR_FLAG_AT_FULL_BW) {
        // At full bandwidth the target also includes the largest recent aggregation excess. cwnd
        // grows by acked bytes but never past the target; e.g. cwnd 100000, acked 20000 and target
        // 110000 give 110000.
        target += mpq_minmax_get(&bbr->bbr_max_ack_height);
        const uint64_t grown = bbr->bbr_cwnd + bytes_acked;
        bbr->bbr_cwnd = grown < target ? grown : target;
    } else if (bbr->bbr_cwnd < target ||
               mpq_bw_sampler_total_acked(&bbr->bbr_bw_sampler) < bbr->bbr_init_cwnd)
        bbr->bbr_cwnd += bytes_acked;

    // Before full bandwidth, cwnd grew by every acked byte while below target or while fewer than
    // bbr_init_cwnd bytes had ever been acknowledged. Either way the result is clamped to the min
    // and max windows.
    if (bbr->bbr_cwnd < bbr->bbr_min_cwnd) bbr->bbr_cwnd = bbr->bbr_min_cwnd;
    if (bbr->bbr_cwnd > bbr->bbr_max_cwnd) {
        LOG(MPQ_LOG_DEBUG, "exceed max cwnd");
        bbr->bbr_cwnd = bbr->bbr_max_cwnd;
    }
}

static void calculate_recovery_window(struct mpq_bbr *bbr, uint64_t bytes_acked,
                                      uint64_t bytes_lost, uint64_t in_flight) {
    if (!in_recovery(bbr)) return;

    // The first pass after entering recovery seeds the window from what is in flight plus what
    // this ACK freed.
    if (bbr->bbr_recovery_window == 0) {
        bbr->bbr_recovery_window = in_flight + bytes_acked;
        if (bbr->bbr_recovery_window < bbr->bbr_min_cwnd)
            bbr->bbr_recovery_window = bbr->bbr_min_cwnd;
        return;
    }

    // Losses shrink the window; a loss larger than the window leaves one MPQ_CC_SEGMENT.
    if (bbr->bbr_recovery_window >= bytes_lost)
        bbr->bbr_recovery_window -= bytes_lost;
    else
        bbr->bbr_recovery_window = MPQ_CC_SEGMENT;
    // Example in growth: window 30000, lost 5000 and acked 4000 give 29000. That is above
    // in_flight 20000 plus 4000, so it stays 29000.
    if (bbr->bbr_recovery_state == BBR_RS_GROWTH) bbr->bbr_recovery_window += bytes_acked;
    if (bbr->bbr_recovery_window < in_flight + bytes_acked)
        bbr->bbr_recovery_window = in_flight + bytes_acked;
    if (bbr->bbr_recovery_window < bbr->bbr_min_cwnd) bbr->bbr_recovery_window = bbr->bbr_min_cwnd;
}

void mpq_bbr_end_ack(void *cong_ctl, uint64_t in_flight) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    assert(bbr->bbr_flags & BBR_FLAG_IN_ACK);
    bbr->bbr_flags &= ~BBR_FLAG_IN_ACK;

    // Newly acknowledged bytes come from the sampler's running total, so zero means this ACK
    // acknowledged nothing new.
    const uint64_t bytes_acked = mpq_bw_sampler_total_acked(&bbr->bbr_bw_sampler) -
                                 bbr->bbr_ack_state.total_bytes_acked_before;
    const uint64_t now = bbr->bbr_ack_state.ack_time;
    int is_round_start = 0, min_rtt_expired = 0;

    if (bytes_acked > 0) {
        // A round starts when the ACK covers a packet beyond the stored round end. The
        // ROUND_END_LIMIT test also starts a round whenever that stored end is above 2^62 - 1.
        is_round_start = bbr->bbr_ack_state.max_packno > bbr->bbr_current_round_trip_end ||
                         bbr->bbr_current_round_trip_end > ROUND_END_LIMIT;
        if (is_round_start) {
            ++bbr->bbr_round_count;
            bbr->bbr_current_round_trip_end = bbr->bbr_last_sent_packno;
            LOG(MPQ_LOG_DEBUG, "up round count to %llu; new rt end: %llu",
                (unsigned long long)bbr->bbr_round_count,
                (unsigned long long)bbr->bbr_current_round_trip_end);
        }
        min_rtt_expired = update_bandwidth_and_min_rtt(bbr);
        update_recovery_state(bbr, is_round_start);
        update_ack_aggregation_bytes(bbr, bytes_acked);
    } else {
        // Samples only come with acknowledged bytes; never leave any behind.
        struct bw_sample *sample, *next;
        for (sample = bbr->bbr_ack_state.samples; sample; sample = next) {
            next = sample->next;
            mpq_bw_sampler_put_sample(sample);
        }
        bbr->bbr_ack_state.samples = nullptr;
        bbr->bbr_ack_state.samples_tail = &bbr->bbr_ack_state.samples;
    }

    // Gain cycling runs before the mode checks, so it acts only when the ACK began in PROBE_BW.
    if (bbr->bbr_mode == BBR_MODE_PROBE_BW) update_gain_cycle_phase(bbr, in_flight);

    // Full-bandwidth detection runs once per round and stops once full bandwidth is reached.
    if (is_round_start && !(bbr->bbr_flags & BBR_FLAG_AT_FULL_BW)) check_if_full_bw_reached(bbr);

    maybe_exit_startup_or_drain(bbr, now, in_flight);
    maybe_enter_or_exit_probe_rtt(bbr, now, is_round_start, min_rtt_expired, in_flight);

    // Order matters: pacing and cwnd use the mode and gains just set, and the recovery window uses
    // the recovery state updated above.
    calculate_pacing_rate(bbr);
    calculate_cwnd(bbr, bytes_acked);
    calculate_recovery_window(bbr, bytes_acked, bbr->bbr_ack_state.lost_bytes, in_flight);
}

void mpq_bbr_cleanup(void *cong_ctl) {
    struct mpq_bbr *const bbr = (struct mpq_bbr *)cong_ctl;
    // Releases the bandwidth sampler's resources.
    mpq_bw_sampler_cleanup(&bbr->bbr_bw_sampler);
    LOG(MPQ_LOG_DEBUG, "cleanup");
}

// This is a positional initializer, so the entries must follow the member order of mpq_cong_if, as
// mpq_cong_adaptive_if does.
const struct mpq_cong_if mpq_cong_bbr_if = {
    mpq_bbr_init,     mpq_bbr_reinit,      mpq_bbr_ack,     mpq_bbr_loss,    mpq_bbr_begin_ack,
    mpq_bbr_end_ack,  mpq_bbr_sent,        mpq_bbr_lost,    mpq_bbr_timeout, mpq_bbr_was_quiet,
    mpq_bbr_get_cwnd, mpq_bbr_pacing_rate, mpq_bbr_cleanup,
};
