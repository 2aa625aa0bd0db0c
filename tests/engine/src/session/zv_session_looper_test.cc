// The session's timer period for a statistics interval, and when the
// watchdog takes an established session as deaf.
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

// Each wait counts on its own; a wait of exactly the limit is still
// allowed, and 0 means nothing waits.
TEST(SessionDeaf, AnyWaitLongerThanTheLimitMakesTheSessionDeaf) {
    const uint64_t t = 100000000, lim = ZV_SESSION_DEAF_US;
    const struct {
        const char *why;
        uint64_t unanswered, call, down;
        const char *deaf;  // nullptr: not deaf
    } cases[] = {
        {"nothing waits", 0, 0, 0, nullptr},
        {"a short blackhole", t - 2000000, t - 3000000, 0, nullptr},
        {"exactly the limit", t - lim, t - lim, t - lim, nullptr},
        {"no path answered", t - lim - 1, 0, 0, "no path answered"},
        {"paths answer, the control stream does not", t - 1000, t - lim - 1, 0,
         "the control stream's calls went unanswered"},
        {"no control stream", 0, 0, t - lim - 1, "no control stream could be opened"},
        {"a time after now (another clock read first)", t + 5, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const session_deafness d = session_deaf(t, c.unanswered, c.call, c.down);
        if (!c.deaf) {
            EXPECT_EQ(nullptr, d.why);
            continue;
        }
        ASSERT_NE(nullptr, d.why);
        EXPECT_STREQ(c.deaf, d.why);
        EXPECT_EQ(t - lim - 1, d.since);
    }
}

}  // namespace
