// Clocks of the log writer: the base library's clocks (tickcount.h) and the
// wall clock, one injectable function so tests can move the day and the
// hour without sleeping. Internal to the log writer; not installed. Safe
// from any thread.
#pragma once

#include <sys/time.h>

#include <ctime>

#include "tamsel/comm/tickcount.h"

namespace tamsel::comm {
using WallClockFn = struct timeval (*)();
// Installs a wall clock (nullptr: the system's). Tests only.
void set_wallclock_for_testing(WallClockFn fn);
struct timeval wallclock_now();
time_t wallclock_seconds();
}  // namespace tamsel::comm
