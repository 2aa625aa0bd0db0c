// Clocks of the base library: monotonic milliseconds, wall-clock
// milliseconds and the tick count relative to library load. Safe from any
// thread.
#pragma once

#include <cstdint>

#include "assert/__assert.h"

// Monotonic milliseconds (clock_app_monotonic is the same clock).
ZV_LW_EXPORT uint64_t gettickcount();
ZV_LW_EXPORT uint64_t clock_app_monotonic();
// gettickcount() - since, 0 when since lies ahead.
ZV_LW_EXPORT uint64_t gettickspan(uint64_t since);
// Wall-clock milliseconds since 1970.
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
