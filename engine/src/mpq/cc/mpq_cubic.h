// mpq_cubic: the Cubic congestion controller of one path (table
// mpq_cong_cubic_if). Windows are bytes in 1460-byte segments; slow start adds
// a segment per acknowledged packet, a loss multiplies by 819/1024. The state
// lives in its send controller's controller area; engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/cc/mpq_cong_ctl.h"

#define MPQ_CUBIC_INIT_CWND (32 * MPQ_CC_SEGMENT)         // 46720
#define MPQ_CUBIC_INIT_SSTHRESH (10000 * MPQ_CC_SEGMENT)  // 14600000
#define MPQ_CUBIC_MIN_CWND (2 * MPQ_CC_SEGMENT)           // 2920, after a time-out

#define MPQ_CUBIC_FLAG_TCP_FRIENDLY (1u << 0)

struct mpq_cubic {
    // Reset to zero, then the windows to their initial values:
    uint64_t cu_min_delay;     // smallest RTT sample, 0 until the first
    uint64_t cu_epoch_start;   // first ACK of the growth epoch; 0 = none
    double cu_K;               // seconds from epoch start back to the origin point
    uint64_t cu_origin_point;  // window the cubic curve is centred on
    uint64_t cu_last_max_cwnd;
    uint64_t cu_cwnd;
    uint64_t cu_tcp_cwnd;  // TCP-friendly estimate
    uint64_t cu_ssthresh;
    // Kept across resets:
    struct mpq_conn_public *cu_conn;
    const struct mpq_rtt_stats *cu_rtt_stats;
    uint32_t cu_flags;
    uint32_t cu_sampling_rate;  // period of the "CWND" log line, microseconds
    uint64_t cu_last_logged;
};

extern const struct mpq_cong_if mpq_cong_cubic_if;

void mpq_cubic_init(void *cubic, struct mpq_conn_public *, uint32_t retx_frames, uint8_t path_id);
void mpq_cubic_reinit(void *cubic);
void mpq_cubic_ack(void *cubic, struct mpq_packet_out *, unsigned packet_sz, uint64_t now,
                   int app_limited);
void mpq_cubic_loss(void *cubic);
void mpq_cubic_timeout(void *cubic);
void mpq_cubic_was_quiet(void *cubic, uint64_t now, uint64_t in_flight);
uint64_t mpq_cubic_get_cwnd(void *cubic);
uint64_t mpq_cubic_pacing_rate(void *cubic, int in_recovery);
void mpq_cubic_cleanup(void *cubic);

// Replaces the flag word (bit 0: apply the TCP-friendly estimate).
void mpq_cubic_set_flags(struct mpq_cubic *, uint32_t flags);
