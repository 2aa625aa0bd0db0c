// mpq_eng_hist: the engine's per-second counters (packets in and out,
// connections created and destroyed) kept in four one-second slices, and the
// debug line that logs each second once it has ended. Part of the engine
// record; engine-loop thread only.
#pragma once

#include <cstdint>

enum hist_item {
    HI_PACKETS_IN,
    HI_PACKETS_OUT,
    HI_CONNS_CREATED,
    HI_MINI_CONNS_CREATED,
    HI_CONNS_DESTROYED,
    HI_MINI_CONNS_DESTROYED,
    N_HIST_ITEMS
};

struct hist_slice {
    uint32_t sl_counts[N_HIST_ITEMS];
};

struct eng_hist {
    struct hist_slice eh_slices[4];
    unsigned eh_cur_idx;
    unsigned eh_prev_idx;
};

// Both indexes start at the current wall-clock second mod 4.
void mpq_eng_hist_init(struct eng_hist *);

// Logs the slice at the previous index (the second that just ended) when it
// counted packets or destroyed connections.
void mpq_eng_hist_log(const struct eng_hist *);

// Moves to the slice of `now` (microseconds; 0 = the wall clock's seconds):
// when that is another slice, logs the ended one and clears the new one.
void mpq_eng_hist_update(struct eng_hist *, uint64_t now);

static inline void mpq_eng_hist_inc(struct eng_hist *hist, uint64_t now, enum hist_item item) {
    mpq_eng_hist_update(hist, now);
    ++hist->eh_slices[hist->eh_cur_idx].sl_counts[item];
}
