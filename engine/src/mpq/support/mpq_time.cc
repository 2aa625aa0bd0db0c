#include "mpq/support/mpq_time.h"

#include "platform/zv_clock.h"

// Written once by mpq_init_timers before any engine exists. The 1/1 default
// keeps the clock usable (and free of a division by zero) before that.
static uint32_t s_timebase_numer = 1;
static uint32_t s_timebase_denom = 1;

void mpq_init_timers(void) {
    uint32_t numer = 0, denom = 0;
    zv_clock_timebase(&numer, &denom);
    if (numer != 0 && denom != 0) {
        s_timebase_numer = numer;
        s_timebase_denom = denom;
    }
}

uint64_t mpq_time_now(void) {
    unsigned __int128 ns = (unsigned __int128)zv_clock_ticks() * s_timebase_numer;
    return (uint64_t)(ns / s_timebase_denom / 1000);
}
