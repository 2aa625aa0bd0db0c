// mpq_adaptive_cc: runs Cubic and BBR side by side on the same events until a
// path's first RTT sample; the send controller then settles on one of them by
// the path's smoothed RTT and keeps driving it on its half of this record.
// The record is also the send controller's controller area for Cubic and BBR
// alone. Engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/cc/mpq_bbr.h"
#include "mpq/cc/mpq_cong_ctl.h"
#include "mpq/cc/mpq_cubic.h"

// Values of the engine setting cfg_cc_algo.
#define MPQ_CC_ALGO_CUBIC 1
#define MPQ_CC_ALGO_BBR 2

struct mpq_adaptive_cc {
    struct mpq_cubic acc_cubic;
    struct mpq_bbr acc_bbr;
};

extern const struct mpq_cong_if mpq_cong_adaptive_if;

// The controller for cfg_cc_algo (1 Cubic, 2 BBR, anything else adaptive)
// and, in *ctx, the part of the area it works on.
const struct mpq_cong_if *mpq_cong_select(unsigned cc_algo, struct mpq_adaptive_cc *area,
                                          void **ctx);

// Called at the path's first RTT sample while the adaptive controller runs:
// BBR when srtt is above the threshold (cfg_cc_rtt_threshold), else Cubic;
// *ctx gets the chosen half. The other half is no longer fed.
const struct mpq_cong_if *mpq_adaptive_cc_settle(struct mpq_adaptive_cc *area, uint64_t srtt,
                                                 unsigned threshold, void **ctx);
