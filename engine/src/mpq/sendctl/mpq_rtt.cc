/*
 * Keeps one path's RTT estimate from samples. The first sample sets srtt and min_rtt to itself and
 * rttvar to half of it; each later sample moves rttvar a quarter and srtt an eighth of the way
 * toward the new values.
 */
#include "mpq/sendctl/mpq_rtt.h"

#include <cstring>

void mpq_rtt_stats_init(struct mpq_rtt_stats *stats) { memset(stats, 0, sizeof(*stats)); }

void mpq_rtt_stats_update(struct mpq_rtt_stats *stats, uint64_t sample, uint64_t ack_delay) {
    // Example: sample 100000 with ack_delay 30000 folds in as 70000; an ack_delay of 100000 or
    // more leaves the sample whole. min_rtt and latest_rtt also take the reduced value.
    if (ack_delay < sample) sample -= ack_delay;

    if (stats->srtt == 0) {
        stats->srtt = sample;
        stats->rttvar = sample >> 1;
        stats->min_rtt = sample;
    } else {
        uint64_t diff = sample > stats->srtt ? sample - stats->srtt : stats->srtt - sample;
        // Each term truncated on its own, rttvar from the old srtt.
        stats->rttvar = stats->rttvar - (stats->rttvar >> 2) + (diff >> 2);
        stats->srtt = stats->srtt - (stats->srtt >> 3) + (sample >> 3);
        if (sample < stats->min_rtt) stats->min_rtt = sample;
    }
    stats->latest_rtt = sample;
}
