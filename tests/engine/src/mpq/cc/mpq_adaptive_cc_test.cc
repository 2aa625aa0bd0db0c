/*
 * Tests for the adaptive congestion controller, which forwards every sender event to both a Cubic
 * half and a BBR half kept in one mpq_adaptive_cc area, reports BBR's window and pacing until it
 * settles, and then hands over whichever half the smoothed RTT selects. The fixture zeroes the
 * connection and the area, selects algorithm 3 to get the adaptive table with a context at the
 * area's start, and binds it to path kPath. SendAndAck drives one packet through the sent,
 * begin-ack, ack and end-ack calls in that order.
 */
#include "mpq/cc/mpq_adaptive_cc.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_out.h"

namespace {

constexpr uint32_t kRetx = 0x381001f2;
constexpr uint8_t kPath = 2;

class AdaptiveCcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&conn_, 0, sizeof(conn_));
        memset(&acc_, 0, sizeof(acc_));
        // Algorithm 3 is neither 1 nor 2, so the adaptive table comes back and ctx_ is &acc_
        // itself, which is why TearDown can pass &acc_ directly.
        ci_ = mpq_cong_select(3, &acc_, &ctx_);
        ci_->cci_init(ctx_, &conn_, kRetx, kPath);
    }
    void TearDown() override { mpq_cong_adaptive_if.cci_cleanup(&acc_); }

    // One packet sent and acknowledged rtt later through the adaptive table.
    void SendAndAck(uint64_t t, uint64_t rtt) {
        mpq_packet_out p{};
        p.po_packno = ++packno_;
        p.po_sent = t;
        // Bit 1 is the same frame bit the BBR tests send as kStreamFrame.
        p.po_frame_types = 1u << 1;
        p.po_flags = PO_SENT_SZ;
        p.po_sent_sz = 1000;
        mpq_cong_sent(ci_, ctx_, &p, 0, 0);
        mpq_cong_begin_ack(ci_, ctx_, t + rtt, 1000);
        ci_->cci_ack(ctx_, &p, 1000, t + rtt, 0);
        mpq_cong_end_ack(ci_, ctx_, 0);
        // The test owns the packet, so any sampler state attached when it was sent is returned
        // here.
        if (p.po_bwp_state) mpq_malo_put(p.po_bwp_state);
    }

    mpq_conn_public conn_;
    mpq_adaptive_cc acc_;
    const mpq_cong_if *ci_;
    void *ctx_;
    uint64_t packno_ = 0;
};

TEST(CongSelectTest, AlgorithmPicksTableAndPartOfArea) {
    mpq_adaptive_cc area;
    struct {
        unsigned algo;
        const mpq_cong_if *want_if;
        size_t want_offset;
    } cases[] = {
        {1, &mpq_cong_cubic_if, offsetof(mpq_adaptive_cc, acc_cubic)},
        {2, &mpq_cong_bbr_if, offsetof(mpq_adaptive_cc, acc_bbr)},
        {0, &mpq_cong_adaptive_if, 0},
        {3, &mpq_cong_adaptive_if, 0},
        {77, &mpq_cong_adaptive_if, 0},
    };
    for (const auto &c : cases) {
        void *ctx = nullptr;
        // Each known algorithm gets a context at its half's offset inside the area; any other
        // value falls back to the adaptive table at offset 0.
        EXPECT_EQ(c.want_if, mpq_cong_select(c.algo, &area, &ctx)) << c.algo;
        EXPECT_EQ((char *)&area + c.want_offset, (char *)ctx) << c.algo;
    }
}

TEST_F(AdaptiveCcTest, ReportsBbrUntilSettled) {
    EXPECT_EQ(&mpq_cong_adaptive_if, ci_);
    EXPECT_EQ(46720u, ci_->cci_get_cwnd(ctx_));
    EXPECT_EQ(mpq_cong_bbr_if.cci_pacing_rate(&acc_.acc_bbr, 0), ci_->cci_pacing_rate(ctx_, 0));
    // Both halves bound to the same path.
    EXPECT_EQ(&conn_.rtt_stats[kPath], acc_.acc_cubic.cu_rtt_stats);
    EXPECT_EQ(&conn_.rtt_stats[kPath], acc_.acc_bbr.bbr_rtt_stats);
}

TEST_F(AdaptiveCcTest, EveryEventReachesBothHalves) {
    SendAndAck(1000000, 20000);
    // Cubic slow start adds 1460 for the ACK while BBR startup adds the 1000 acked bytes.
    EXPECT_EQ(46720u + 1460, acc_.acc_cubic.cu_cwnd) << "Cubic slow start";
    EXPECT_EQ(46720u + 1000, acc_.acc_bbr.bbr_cwnd) << "BBR startup";
    EXPECT_EQ(1u, acc_.acc_bbr.bbr_round_count);

    ci_->cci_loss(ctx_);
    // The loss scales Cubic's 48180 by 819/1024, giving 38534.
    EXPECT_EQ(48180u * 819 / 1024, acc_.acc_cubic.cu_cwnd);
    ci_->cci_timeout(ctx_);
    // A timeout drops Cubic to 2920, which is 2 × 1460.
    EXPECT_EQ(2920u, acc_.acc_cubic.cu_cwnd);
    EXPECT_EQ(46720u + 1000, ci_->cci_get_cwnd(ctx_)) << "BBR ignores both";

    // A nonzero epoch start makes the reset by was_quiet visible.
    acc_.acc_cubic.cu_epoch_start = 9;
    ci_->cci_was_quiet(ctx_, 2000000, 0);
    EXPECT_EQ(0u, acc_.acc_cubic.cu_epoch_start);

    ci_->cci_reinit(ctx_);
    EXPECT_EQ(46720u, acc_.acc_cubic.cu_cwnd);
    EXPECT_EQ(46720u, acc_.acc_bbr.bbr_cwnd);
    EXPECT_EQ(0u, acc_.acc_bbr.bbr_round_count);
}

TEST_F(AdaptiveCcTest, SettlesByRttThreshold) {
    struct {
        uint64_t srtt;
        unsigned threshold;
        const mpq_cong_if *want;
    } cases[] = {
        {1500, 1500, &mpq_cong_cubic_if},     {1501, 1500, &mpq_cong_bbr_if},
        {1, 1500, &mpq_cong_cubic_if},        {200000, 1500, &mpq_cong_bbr_if},
        {200000, 300000, &mpq_cong_cubic_if},
    };
    for (const auto &c : cases) {
        void *ctx = nullptr;
        // The RTT equal to the threshold still picks Cubic; only a strictly greater one, such as
        // 1501 against 1500, picks BBR.
        EXPECT_EQ(c.want, mpq_adaptive_cc_settle(&acc_, c.srtt, c.threshold, &ctx)) << c.srtt;
        EXPECT_EQ(c.want == &mpq_cong_bbr_if ? (void *)&acc_.acc_bbr : (void *)&acc_.acc_cubic,
                  ctx);
    }
}

TEST_F(AdaptiveCcTest, ChosenControllerContinuesWithItsHistory) {
    // With sends 30 ms apart and a 20 ms RTT, each ACK starts a new BBR round, giving the five
    // rounds checked below.
    for (int i = 0; i < 5; ++i) SendAndAck(1000000 + i * 30000, 20000);
    ci_->cci_loss(ctx_);
    const uint64_t cubic_cwnd = acc_.acc_cubic.cu_cwnd;
    const uint64_t bbr_cwnd = acc_.acc_bbr.bbr_cwnd;

    void *ctx;
    const mpq_cong_if *cubic = mpq_adaptive_cc_settle(&acc_, 1000, 1500, &ctx);
    EXPECT_EQ(cubic_cwnd, cubic->cci_get_cwnd(ctx));
    const mpq_cong_if *bbr = mpq_adaptive_cc_settle(&acc_, 2000, 1500, &ctx);
    EXPECT_EQ(bbr_cwnd, bbr->cci_get_cwnd(ctx));
    EXPECT_EQ(5u, acc_.acc_bbr.bbr_round_count);
}

}  // namespace
