/*
 * Implements a congestion controller that runs Cubic and BBR together. Every event the send
 * controller delivers is passed to both halves of one mpq_adaptive_cc, BBR first and then Cubic,
 * so each half keeps complete state. While both run, only BBR answers the window and pacing-rate
 * queries. mpq_cong_select picks a path's interface, and the part of the area it works on, from
 * the configured algorithm. mpq_adaptive_cc_settle later replaces the adaptive interface with one
 * half, chosen by smoothed RTT, and that half continues from the state it already has.
 */
#include "mpq/cc/mpq_adaptive_cc.h"

#include "mpq/support/mpq_logger.h"

// Log lines carry the connection id taken from the Cubic half, so every function that logs needs a
// local named acc.
#define LOG(level, ...) \
    MPQ_LOG2(MPQLM_ADAPTIVE_CC, level, mpq_cong_cid(acc->acc_cubic.cu_conn), __VA_ARGS__)

static void adaptive_cc_init(void *cong_ctl, struct mpq_conn_public *conn, uint32_t retx_frames,
                             uint8_t path_id) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    // Both halves get the same connection, retransmission frame count and path, so either one can
    // take over at settling.
    mpq_cong_bbr_if.cci_init(&acc->acc_bbr, conn, retx_frames, path_id);
    mpq_cong_cubic_if.cci_init(&acc->acc_cubic, conn, retx_frames, path_id);
    LOG(MPQ_LOG_DEBUG, "initialized");
}

static void adaptive_cc_reinit(void *cong_ctl) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_bbr_if.cci_reinit(&acc->acc_bbr);
    mpq_cong_cubic_if.cci_reinit(&acc->acc_cubic);
}

static void adaptive_cc_ack(void *cong_ctl, struct mpq_packet_out *packet, unsigned packet_sz,
                            uint64_t now, int app_limited) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_bbr_if.cci_ack(&acc->acc_bbr, packet, packet_sz, now, app_limited);
    mpq_cong_cubic_if.cci_ack(&acc->acc_cubic, packet, packet_sz, now, app_limited);
}

static void adaptive_cc_loss(void *cong_ctl) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_bbr_if.cci_loss(&acc->acc_bbr);
    mpq_cong_cubic_if.cci_loss(&acc->acc_cubic);
}

static void adaptive_cc_begin_ack(void *cong_ctl, uint64_t ack_time, uint64_t in_flight) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    // Grouped ACK, send and loss events go through the mpq_cong_ helpers with the matching
    // interface passed in. Single events call the interface tables directly.
    mpq_cong_begin_ack(&mpq_cong_bbr_if, &acc->acc_bbr, ack_time, in_flight);
    mpq_cong_begin_ack(&mpq_cong_cubic_if, &acc->acc_cubic, ack_time, in_flight);
}

static void adaptive_cc_end_ack(void *cong_ctl, uint64_t in_flight) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_end_ack(&mpq_cong_bbr_if, &acc->acc_bbr, in_flight);
    mpq_cong_end_ack(&mpq_cong_cubic_if, &acc->acc_cubic, in_flight);
}

static void adaptive_cc_sent(void *cong_ctl, struct mpq_packet_out *packet, uint64_t in_flight,
                             int app_limited) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_sent(&mpq_cong_bbr_if, &acc->acc_bbr, packet, in_flight, app_limited);
    mpq_cong_sent(&mpq_cong_cubic_if, &acc->acc_cubic, packet, in_flight, app_limited);
}

static void adaptive_cc_lost(void *cong_ctl, struct mpq_packet_out *packet, unsigned packet_sz) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_lost(&mpq_cong_bbr_if, &acc->acc_bbr, packet, packet_sz);
    mpq_cong_lost(&mpq_cong_cubic_if, &acc->acc_cubic, packet, packet_sz);
}

static void adaptive_cc_timeout(void *cong_ctl) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_bbr_if.cci_timeout(&acc->acc_bbr);
    mpq_cong_cubic_if.cci_timeout(&acc->acc_cubic);
}

static void adaptive_cc_was_quiet(void *cong_ctl, uint64_t now, uint64_t in_flight) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    mpq_cong_bbr_if.cci_was_quiet(&acc->acc_bbr, now, in_flight);
    mpq_cong_cubic_if.cci_was_quiet(&acc->acc_cubic, now, in_flight);
}

static uint64_t adaptive_cc_get_cwnd(void *cong_ctl) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    // Cubic's window is kept up to date but is not consulted until settling picks Cubic.
    return mpq_cong_bbr_if.cci_get_cwnd(&acc->acc_bbr);
}

static uint64_t adaptive_cc_pacing_rate(void *cong_ctl, int in_recovery) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    // in_recovery is handed to BBR unchanged.
    return mpq_cong_bbr_if.cci_pacing_rate(&acc->acc_bbr, in_recovery);
}

static void adaptive_cc_cleanup(void *cong_ctl) {
    struct mpq_adaptive_cc *const acc = (struct mpq_adaptive_cc *)cong_ctl;
    // Both halves are cleaned up, which includes releasing BBR's bandwidth sampler.
    mpq_cong_bbr_if.cci_cleanup(&acc->acc_bbr);
    mpq_cong_cubic_if.cci_cleanup(&acc->acc_cubic);
    LOG(MPQ_LOG_DEBUG, "cleanup");
}

// This is a positional initializer, so the entries must follow the member order of mpq_cong_if,
// the same order mpq_cong_bbr_if uses.
const struct mpq_cong_if mpq_cong_adaptive_if = {
    adaptive_cc_init,      adaptive_cc_reinit,    adaptive_cc_ack,      adaptive_cc_loss,
    adaptive_cc_begin_ack, adaptive_cc_end_ack,   adaptive_cc_sent,     adaptive_cc_lost,
    adaptive_cc_timeout,   adaptive_cc_was_quiet, adaptive_cc_get_cwnd, adaptive_cc_pacing_rate,
    adaptive_cc_cleanup,
};

// Example: cc_algo 0 or 3 returns the adaptive interface with *ctx set to the whole area. cc_algo
// 1 returns Cubic with *ctx set to acc_cubic only.
const struct mpq_cong_if *mpq_cong_select(unsigned cc_algo, struct mpq_adaptive_cc *area,
                                          void **ctx) {
    switch (cc_algo) {
        case MPQ_CC_ALGO_CUBIC:
            *ctx = &area->acc_cubic;
            return &mpq_cong_cubic_if;
        case MPQ_CC_ALGO_BBR:
            *ctx = &area->acc_bbr;
            return &mpq_cong_bbr_if;
        default:
            *ctx = area;
            return &mpq_cong_adaptive_if;
    }
}

const struct mpq_cong_if *mpq_adaptive_cc_settle(struct mpq_adaptive_cc *area, uint64_t srtt,
                                                 unsigned threshold, void **ctx) {
    // This alias exists only because LOG reads acc.
    struct mpq_adaptive_cc *const acc = area;
    // The comparison is strictly greater. With threshold 50000, srtt 50000 selects Cubic and 50001
    // selects BBR.
    if (srtt > threshold) {
        LOG(MPQ_LOG_INFO,
            "srtt is %llu usec, which is greater than the threshold of %u usec: select BBRv1 "
            "congestion controller",
            (unsigned long long)srtt, threshold);
        *ctx = &area->acc_bbr;
        return &mpq_cong_bbr_if;
    }
    LOG(MPQ_LOG_INFO,
        "srtt is %llu usec, which is smaller than or equal to the threshold of %u usec: select "
        "Cubic congestion controller",
        (unsigned long long)srtt, threshold);
    *ctx = &area->acc_cubic;
    return &mpq_cong_cubic_if;
}
