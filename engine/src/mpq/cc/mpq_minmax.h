// mpq_minmax: windowed maximum (and minimum) filter over three samples, best
// first. BBR keeps its best bandwidth and its best ACK aggregation in one each,
// with the round count as time. Owned by its user; engine-loop thread.
#pragma once

#include <cstdint>

struct minmax_sample {
    uint64_t time;
    uint64_t value;
};

struct minmax {
    uint64_t window;
    struct minmax_sample samples[3];
};

// Empty filter with the given window.
void mpq_minmax_init(struct minmax *, uint64_t window);

// Forgets every sample; the window stays.
void mpq_minmax_reset(struct minmax *);

// The best value, 0 when empty.
static inline uint64_t mpq_minmax_get(const struct minmax *mm) { return mm->samples[0].value; }

void mpq_minmax_update_max(struct minmax *, uint64_t time, uint64_t value);
void mpq_minmax_update_min(struct minmax *, uint64_t time, uint64_t value);
