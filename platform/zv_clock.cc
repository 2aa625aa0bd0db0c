#include "platform/zv_clock.h"

#include <ctime>

// CLOCK_MONOTONIC already counts nanoseconds, so a tick is one nanosecond.
uint64_t zv_clock_ticks(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void zv_clock_timebase(uint32_t *numer, uint32_t *denom) {
    *numer = 1;
    *denom = 1;
}
