/*
 * Checks that ticks scaled by the timebase ratio give nanoseconds lying between two
 * CLOCK_MONOTONIC readings taken around them.
 */
#include "platform/zv_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

uint64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

TEST(ZvClockTest, TicksFollowTheMonotonicClockInNanoseconds) {
    uint32_t numer = 0, denom = 0;
    zv_clock_timebase(&numer, &denom);
    ASSERT_NE(0u, numer);
    ASSERT_NE(0u, denom);

    uint64_t before = monotonic_ns();
    uint64_t ticks = zv_clock_ticks();
    uint64_t after = monotonic_ns();
    // Both factors were checked nonzero above, so this scaling is defined.
    uint64_t ns = ticks * numer / denom;
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);
}

}  // namespace
