/*
 * Clocks: a wall clock that tests may replace through an atomic function pointer, monotonic
 * milliseconds, and a tick count measured from the tick recorded when the library's static data is
 * set up.
 */
#include "tamsel/comm/time_utils.h"
#include "tamsel/comm/platform/load_order.h"

#include <atomic>
#include <ctime>

namespace tamsel::comm {
// Atomic so a test may swap the clock while other threads read it.
static std::atomic<WallClockFn> g_wallclock{nullptr};

void set_wallclock_for_testing(WallClockFn fn) { g_wallclock.store(fn); }

struct timeval wallclock_now() {
    if (WallClockFn fn = g_wallclock.load()) return fn();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

time_t wallclock_seconds() { return wallclock_now().tv_sec; }
}  // namespace tamsel::comm

uint64_t gettickcount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t clock_app_monotonic() { return gettickcount(); }

uint64_t gettickspan(uint64_t since) {
    uint64_t now = gettickcount();
    return now > since ? now - since : 0;
}

// tv_sec 2 and tv_usec 345678 give 2345.
uint64_t timeMs() {
    struct timeval tv = tamsel::comm::wallclock_now();
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// Records the monotonic tick once, when this static object is initialized; tickcount_t measures
// from it.
static const struct TickAtLoad {
    uint64_t tick = gettickcount();
} g_tick_at_load TAMSEL_LOAD_STEP(kTamselLoadTick);

tickcount_t::tickcount_t(bool now) : value_(0) {
    if (now) gettickcount();
}

tickcount_t& tickcount_t::gettickcount() {
    // Load at tick 5000 and a call at 7500 give 2000002500.
    value_ = ::gettickcount() - g_tick_at_load.tick + 2000000000ULL;
    return *this;
}
