// RTT statistics of one path, in microseconds. The connection keeps one per
// path id; ACK processing and the pinger feed samples, the send controller,
// congestion controllers and scheduler read the fields directly. Engine-loop
// thread only.
#pragma once

#include <cstdint>

struct mpq_rtt_stats {
    uint64_t srtt;  // smoothed RTT; 0 = no sample yet
    uint64_t rttvar;
    uint64_t min_rtt;
    uint64_t latest_rtt;
};

// Forgets everything: the next sample starts afresh.
void mpq_rtt_stats_init(struct mpq_rtt_stats *stats);

// Folds in one sample; ack_delay is taken off unless it is not smaller than
// the sample.
void mpq_rtt_stats_update(struct mpq_rtt_stats *stats, uint64_t sample, uint64_t ack_delay);
