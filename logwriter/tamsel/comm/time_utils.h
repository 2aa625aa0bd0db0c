// Clocks of the log writer: monotonic milliseconds and wall-clock time.
// The wall clock is one injectable function so tests can move the day
// and the hour without sleeping. Safe from any thread.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "tamsel/comm/assert/__assert.h"

namespace tamsel::comm {
using WallClockFn = struct timeval (*)();
// Installs a wall clock (nullptr: the system's). Tests only.
ZV_LW_EXPORT void set_wallclock_for_testing(WallClockFn fn);
ZV_LW_EXPORT struct timeval wallclock_now();
ZV_LW_EXPORT time_t wallclock_seconds();
}  // namespace tamsel::comm

ZV_LW_EXPORT uint64_t gettickcount();
ZV_LW_EXPORT uint64_t clock_app_monotonic();
ZV_LW_EXPORT uint64_t gettickspan(uint64_t since);
ZV_LW_EXPORT uint64_t timeMs();

// Milliseconds since library load plus 2000000000, or 0 when made without "now".
class ZV_LW_EXPORT tickcount_t {
  public:
    explicit tickcount_t(bool now = false);
    tickcount_t& gettickcount();
    uint64_t get() const { return value_; }

  private:
    uint64_t value_;
};
