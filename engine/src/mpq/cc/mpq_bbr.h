// mpq_bbr: BBR version 1, the default congestion controller of a path (table
// mpq_cong_bbr_if). Bandwidth comes from the path's bandwidth sampler and is
// kept in bits per second; the pacing_rate operation returns bytes per
// second. Losses reach BBR through the per-packet lost calls and its recovery
// state, so loss and timeout do nothing. The state lives in its send
// controller's controller area; engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/cc/mpq_bw_sampler.h"
#include "mpq/cc/mpq_cong_ctl.h"
#include "mpq/cc/mpq_minmax.h"

enum bbr_mode {
    BBR_MODE_STARTUP,
    BBR_MODE_DRAIN,
    BBR_MODE_PROBE_BW,
    BBR_MODE_PROBE_RTT,
};

enum bbr_recovery_state {
    BBR_RS_NOT_IN_RECOVERY,
    BBR_RS_CONSERVATION,
    BBR_RS_GROWTH,
};

#define BBR_FLAG_IN_ACK (1u << 0)
#define BBR_FLAG_LAST_SAMPLE_APP_LIMITED (1u << 1)
#define BBR_FLAG_HAS_NON_APP_LIMITED (1u << 2)
#define BBR_FLAG_AT_FULL_BW (1u << 7)
#define BBR_FLAG_PROBE_RTT_ROUND_PASSED (1u << 9)

#define BBR_INIT_CWND (32 * MPQ_CC_SEGMENT)   // 46720
#define BBR_MIN_CWND (4 * MPQ_CC_SEGMENT)     // 5840
#define BBR_MAX_CWND (2000 * MPQ_CC_SEGMENT)  // 2920000
#define BBR_BW_WINDOW 10                      // rounds
#define BBR_STARTUP_ROUNDS 3
#define BBR_MIN_RTT_EXPIRY 10000000  // microseconds
#define BBR_PROBE_RTT_TIME 200000    // microseconds
#define BBR_DEFAULT_MIN_RTT 25000    // microseconds
#define BBR_GAIN_CYCLE_LENGTH 8

extern const float kPacingGain[BBR_GAIN_CYCLE_LENGTH];

struct mpq_bbr {
    struct mpq_conn_public *bbr_conn;
    enum bbr_mode bbr_mode;
    enum bbr_recovery_state bbr_recovery_state;
    uint32_t bbr_flags;
    uint32_t bbr_cycle_index;
    const struct mpq_rtt_stats *bbr_rtt_stats;
    struct mpq_bw_sampler bbr_bw_sampler;
    struct minmax bbr_max_bandwidth;   // bits per second, by round
    struct minmax bbr_max_ack_height;  // bytes, by round
    uint64_t bbr_init_cwnd;
    uint64_t bbr_min_cwnd;
    uint64_t bbr_max_cwnd;
    uint64_t bbr_cwnd;
    uint64_t bbr_aggregation_epoch_start;
    uint64_t bbr_aggregation_epoch_bytes;
    uint64_t bbr_last_sent_packno;
    uint64_t bbr_current_round_trip_end;
    uint64_t bbr_end_recovery_at;
    uint64_t bbr_pacing_rate;  // bits per second; 0 = not set yet
    float bbr_pacing_gain;
    float bbr_high_gain;
    float bbr_high_cwnd_gain;
    float bbr_drain_gain;
    uint32_t bbr_num_startup_rtts;
    uint32_t bbr_round_wo_bw_gain;
    float bbr_cwnd_gain;
    uint64_t bbr_bw_at_last_round;
    uint64_t bbr_last_cycle_start;
    uint64_t bbr_exit_probe_rtt_at;
    uint64_t bbr_min_rtt;
    uint64_t bbr_min_rtt_timestamp;
    uint64_t bbr_recovery_window;
    uint64_t bbr_round_count;
    struct {
        struct bw_sample *samples;  // this ACK's samples, in order
        struct bw_sample **samples_tail;
        uint64_t ack_time;
        uint64_t max_packno;  // UINT64_MAX = none
        uint64_t acked_bytes;
        uint64_t lost_bytes;
        uint64_t total_bytes_acked_before;
        uint64_t in_flight;
        int has_losses;
    } bbr_ack_state;
};

extern const struct mpq_cong_if mpq_cong_bbr_if;

void mpq_bbr_init(void *bbr, struct mpq_conn_public *, uint32_t retx_frames, uint8_t path_id);
void mpq_bbr_reinit(void *bbr);
void mpq_bbr_ack(void *bbr, struct mpq_packet_out *, unsigned packet_sz, uint64_t now,
                 int app_limited);
void mpq_bbr_loss(void *bbr);
void mpq_bbr_begin_ack(void *bbr, uint64_t ack_time, uint64_t in_flight);
void mpq_bbr_end_ack(void *bbr, uint64_t in_flight);
void mpq_bbr_sent(void *bbr, struct mpq_packet_out *, uint64_t in_flight, int app_limited);
void mpq_bbr_lost(void *bbr, struct mpq_packet_out *, unsigned packet_sz);
void mpq_bbr_timeout(void *bbr);
void mpq_bbr_was_quiet(void *bbr, uint64_t now, uint64_t in_flight);
uint64_t mpq_bbr_get_cwnd(void *bbr);
uint64_t mpq_bbr_pacing_rate(void *bbr, int in_recovery);
void mpq_bbr_cleanup(void *bbr);

// The estimate of the path's bandwidth, bits per second.
static inline uint64_t mpq_bbr_bandwidth(const struct mpq_bbr *bbr) {
    return mpq_minmax_get(&bbr->bbr_max_bandwidth);
}

const char *mpq_bbr_mode2str(enum bbr_mode);
