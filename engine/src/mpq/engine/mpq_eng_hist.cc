/*
 * Keeps six counters per second in a ring of four slices indexed by the second mod 4.
 * mpq_eng_hist_update switches slices when the second changes: it first logs the slice just ended,
 * then clears the new one, which still holds counts from four seconds earlier. mpq_eng_hist_inc
 * calls update before counting, so every count lands in the current second.
 */
#include "mpq/engine/mpq_eng_hist.h"

#include <cstring>
#include <ctime>

#include "mpq/support/mpq_logger.h"

void mpq_eng_hist_init(struct eng_hist *hist) {
    memset(hist, 0, sizeof(*hist));
    // Both indexes start equal, so updates within the starting second change nothing.
    hist->eh_cur_idx = hist->eh_prev_idx = (unsigned)(time(NULL) & 3);
}

void mpq_eng_hist_log(const struct eng_hist *hist) {
    const struct hist_slice *const slice = &hist->eh_slices[hist->eh_prev_idx];
    const uint32_t *const c = slice->sl_counts;
    // A second that only created connections is not logged.
    if (!(c[HI_PACKETS_IN] || c[HI_PACKETS_OUT] || c[HI_CONNS_DESTROYED] ||
          c[HI_MINI_CONNS_DESTROYED]))
        return;
    // The level check follows the cheap count test.
    if (!MPQ_LOG_ENABLED(MPQLM_ENG_HIST, MPQ_LOG_DEBUG)) return;
    char timestr[16];
    const time_t t = time(NULL);
    struct tm tm;
    localtime_r(&t, &tm);
    // %T gives HH:MM:SS of the moment of logging, not the second the slice counted.
    strftime(timestr, sizeof(timestr), "%T", &tm);
    MPQ_LOG1(MPQLM_ENG_HIST, MPQ_LOG_DEBUG,
             "%s: pi: %u; po: %u; +mc: %u; -mc: %u; +fc: %u; -fc: %u", timestr, c[HI_PACKETS_IN],
             c[HI_PACKETS_OUT], c[HI_MINI_CONNS_CREATED], c[HI_MINI_CONNS_DESTROYED],
             c[HI_CONNS_CREATED], c[HI_CONNS_DESTROYED]);
}

void mpq_eng_hist_update(struct eng_hist *hist, uint64_t now) {
    // now is in microseconds: 5,300,000 is second 5, slice 5 & 3 = 1. A zero now falls back to
    // wall-clock seconds.
    const unsigned idx = now ? (unsigned)((now / 1000000) & 3) : (unsigned)(time(NULL) & 3);
    if (idx == hist->eh_prev_idx) return;
    hist->eh_cur_idx = idx;
    // The ended slice is logged before the new one is cleared, and prev_idx moves only after both
    // steps.
    mpq_eng_hist_log(hist);
    memset(&hist->eh_slices[idx], 0, sizeof(hist->eh_slices[idx]));
    hist->eh_prev_idx = idx;
}
