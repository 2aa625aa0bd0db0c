#include "mpq/support/mpq_time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

uint64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000;
}

// Bracketed by direct reads of the same clock: catches a wrong clock or unit.
void expect_now_in_microseconds() {
    uint64_t before = monotonic_us();
    uint64_t now = mpq_time_now();
    uint64_t after = monotonic_us();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(MpqTimeTest, NowIsMonotonicMicroseconds) {
    expect_now_in_microseconds();  // usable before initialisation
    mpq_init_timers();
    expect_now_in_microseconds();
    uint64_t a = mpq_time_now();
    EXPECT_LE(a, mpq_time_now());
}

}  // namespace
