// metric_clock: the two clocks of the measurement service. Round-trip
// times, time-outs and windows run on the monotonic clock, so a step of the
// wall clock gives no false loss or RTT; the send time written into a probe
// and the time stamp handed to the SDK layer stay milliseconds since 1970.
// Tests install a clock of their own; any thread.
#pragma once

#include <cstdint>

struct metric_clock {
    uint64_t (*mono_ms)(void *ctx);
    uint64_t (*wall_ms)(void *ctx);
    void *ctx;
};

uint64_t metric_mono_ms();
uint64_t metric_wall_ms();
// NULL puts the system clocks back. The record must outlive its use.
void metric_set_clock(const metric_clock *clock);
