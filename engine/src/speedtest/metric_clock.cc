/*
 * Sends every time read through one swappable clock record, which starts out as the system
 * monotonic and wall clocks.
 */
#include "speedtest/metric_clock.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>

static uint64_t system_mono_ms(void *) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut down to whole milliseconds, e.g. 5 s and 999999999 ns gives 5999.
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static uint64_t system_wall_ms(void *) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

static const metric_clock kSystemClock = {system_mono_ms, system_wall_ms, nullptr};
// Acquire loads pair with the release store below, so a reader sees a fully set record.
static std::atomic<const metric_clock *> g_clock{&kSystemClock};

uint64_t metric_mono_ms() {
    const metric_clock *c = g_clock.load(std::memory_order_acquire);
    return c->mono_ms(c->ctx);
}

uint64_t metric_wall_ms() {
    const metric_clock *c = g_clock.load(std::memory_order_acquire);
    return c->wall_ms(c->ctx);
}

void metric_set_clock(const metric_clock *clock) {
    g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
}
