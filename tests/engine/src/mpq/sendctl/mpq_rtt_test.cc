/*
 * Checks how RTT samples fold into the smoothed statistics. A sample above its ACK delay is
 * reduced by that delay; otherwise it is used whole. The first sample sets srtt to itself and
 * rttvar to half of it. Later samples move srtt by an eighth and rttvar by a quarter of the
 * difference, and init makes the next sample count as the first again.
 */
#include "mpq/sendctl/mpq_rtt.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Sample {
    uint64_t rtt, delay;
};

struct RttCase {
    std::vector<Sample> samples;
    mpq_rtt_stats expected;  // srtt, rttvar, min_rtt, latest_rtt
    const char *what;
};

// Each case starts from a fresh init. In the second-sample case srtt is 80000 + (120000 - 80000) /
// 8 = 85000 and rttvar is 40000 * 3/4 + 40000 / 4 = 40000, while min_rtt keeps the delay-reduced
// 80000.
TEST(MpqRttStatsTest, SamplesFoldIntoSmoothedValues) {
    const RttCase cases[] = {
        {{{100000, 20000}}, {80000, 40000, 80000, 80000}, "first sample less its delay"},
        {{{100000, 100000}}, {100000, 50000, 100000, 100000}, "delay equal to sample is ignored"},
        {{{100000, 150000}}, {100000, 50000, 100000, 100000}, "delay above sample is ignored"},
        {{{100000, 20000}, {120000, 0}}, {85000, 40000, 80000, 120000}, "second sample"},
        {{{100000, 0}, {60000, 0}}, {95000, 47500, 60000, 60000}, "lower sample lowers min"},
        // Each term truncated on its own: a combined formula gives 13 and 6.
        {{{14, 0}, {8, 0}}, {14, 7, 8, 8}, "integer steps in order"},
    };
    for (const RttCase &c : cases) {
        mpq_rtt_stats s;
        mpq_rtt_stats_init(&s);
        for (const Sample &x : c.samples) mpq_rtt_stats_update(&s, x.rtt, x.delay);
        EXPECT_EQ(c.expected.srtt, s.srtt) << c.what;
        EXPECT_EQ(c.expected.rttvar, s.rttvar) << c.what;
        EXPECT_EQ(c.expected.min_rtt, s.min_rtt) << c.what;
        EXPECT_EQ(c.expected.latest_rtt, s.latest_rtt) << c.what;
    }
}

TEST(MpqRttStatsTest, InitMakesNextSampleTheFirst) {
    mpq_rtt_stats s;
    mpq_rtt_stats_init(&s);
    mpq_rtt_stats_update(&s, 10000, 0);
    mpq_rtt_stats_update(&s, 50000, 0);
    mpq_rtt_stats_init(&s);
    EXPECT_EQ(0u, s.srtt);
    mpq_rtt_stats_update(&s, 30000, 0);
    EXPECT_EQ(30000u, s.srtt);
    EXPECT_EQ(15000u, s.rttvar);
    EXPECT_EQ(30000u, s.min_rtt);
    EXPECT_EQ(30000u, s.latest_rtt);
}

}  // namespace
