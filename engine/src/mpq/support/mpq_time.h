// Engine clock: unsigned 64-bit microseconds of the monotonic clock, the unit
// of every time stamp, time-out, RTT and alarm of the QUIC code. The library
// calls mpq_init_timers once at start-up; mpq_time_now may then be read from
// any thread.
#pragma once

#include <cstdint>

void mpq_init_timers(void);
uint64_t mpq_time_now(void);
