/*
 * Tracks a windowed maximum or minimum with three samples: the best, and two later ones kept in
 * reserve so the best can be replaced when it ages past the window. Time and window share whatever
 * unit the caller uses.
 */
#include "mpq/cc/mpq_minmax.h"

#include <cstring>

void mpq_minmax_init(struct minmax *mm, uint64_t window) {
    memset(mm, 0, sizeof(*mm));
    mm->window = window;
}

// Keeps the window; a zero value marks the tracker empty to the update functions.
void mpq_minmax_reset(struct minmax *mm) { memset(mm->samples, 0, sizeof(mm->samples)); }

static void minmax_set_all(struct minmax *mm, struct minmax_sample s) {
    mm->samples[0] = mm->samples[1] = mm->samples[2] = s;
}

// Keeps the second and third best samples from ageing together with the best
// one, so that when the best leaves the window a recent one takes its place.
static void minmax_subwin_update(struct minmax *mm, struct minmax_sample s) {
    const uint64_t dt = s.time - mm->samples[0].time;
    // The best has aged out: the reserves shift up, twice if the new best is also outside the
    // window.
    if (dt > mm->window) {
        mm->samples[0] = mm->samples[1];
        mm->samples[1] = mm->samples[2];
        mm->samples[2] = s;
        if (s.time - mm->samples[0].time > mm->window) {
            mm->samples[0] = mm->samples[1];
            mm->samples[1] = mm->samples[2];
            mm->samples[2] = s;
        }
    } else if (mm->samples[1].time == mm->samples[0].time && dt > mm->window / 4) {
        mm->samples[1] = mm->samples[2] = s;
    } else if (mm->samples[2].time == mm->samples[1].time && dt > mm->window / 2) {
        mm->samples[2] = s;
    }
}

void mpq_minmax_update_max(struct minmax *mm, uint64_t time, uint64_t value) {
    const struct minmax_sample s = {time, value};
    // An empty tracker, a new best, or even the newest reserve out of the window restarts all
    // three from this sample.
    if (mm->samples[0].value == 0 || value >= mm->samples[0].value ||
        time - mm->samples[2].time > mm->window) {
        minmax_set_all(mm, s);
        return;
    }
    if (value >= mm->samples[1].value)
        mm->samples[1] = mm->samples[2] = s;
    else if (value >= mm->samples[2].value)
        mm->samples[2] = s;
    minmax_subwin_update(mm, s);
}

void mpq_minmax_update_min(struct minmax *mm, uint64_t time, uint64_t value) {
    const struct minmax_sample s = {time, value};
    if (mm->samples[0].value == 0 || value <= mm->samples[0].value ||
        time - mm->samples[2].time > mm->window) {
        minmax_set_all(mm, s);
        return;
    }
    if (value <= mm->samples[1].value)
        mm->samples[1] = mm->samples[2] = s;
    else if (value <= mm->samples[2].value)
        mm->samples[2] = s;
    minmax_subwin_update(mm, s);
}
