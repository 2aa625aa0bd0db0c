// zv_clock: the system's monotonic clock as raw ticks and the time base that
// turns ticks into nanoseconds (ticks * numer / denom). Stateless; any thread.
#pragma once

#include <cstdint>

uint64_t zv_clock_ticks(void);
void zv_clock_timebase(uint32_t *numer, uint32_t *denom);
