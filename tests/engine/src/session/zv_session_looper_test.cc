// The session's timer period for a statistics interval.
#include "session/zv_session_looper.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionPeriod, OneToFiveSecondsAsAskedElseFive) {
    struct {
        uint64_t interval, period_us;
    } cases[] = {{0, 5000000}, {1, 1000000}, {3, 3000000}, {5, 5000000}, {6, 5000000},
                 {10, 5000000}};
    for (const auto &c : cases) EXPECT_EQ(c.period_us, session_period_us(c.interval)) << c.interval;
}

}  // namespace
