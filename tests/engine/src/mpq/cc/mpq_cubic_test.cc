/*
 * Drives the CUBIC congestion controller only through its function table mpq_cong_cubic_if, on one
 * path of a zeroed connection, and checks its window fields after each call. Ack builds a packet
 * sent rtt before now and reports it acknowledged. LoseAt sets the window and reports a loss.
 * LeaveSlowStart spends the one slow-start ACK that follows a loss, at a time well before the
 * scripted clock, so curve tests begin with no epoch started. Windows are multiples of 1460-byte
 * segments: the initial 46720 is 32 of them and the initial ssthresh 14600000 is 10000.
 */
#include "mpq/cc/mpq_cubic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/wire/mpq_packet_out.h"

namespace {

// A nonzero path, so the cu_rtt_stats and pacing checks show that the controller reads
// rtt_stats[kPath] rather than the first entry.
constexpr uint8_t kPath = 3;
constexpr uint64_t kStart = 1000000000;  // scripted clock origin, microseconds

class CubicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&conn_, 0, sizeof(conn_));
        // Clearing any leftover value makes init fall back to the default sampling rate of 100000.
        unsetenv("MPQ_CUBIC_SAMPLING_RATE");
        mpq_cong_cubic_if.cci_init(&cubic_, &conn_, 0, kPath);
    }

    // Acknowledges one packet sent rtt before now.
    void Ack(uint64_t now, uint64_t rtt, unsigned size = 1460, int app_limited = 0) {
        mpq_packet_out packet{};
        // Each ACK's delay sample comes out as rtt, which is what
        // ApplicationLimitedAckKeepsWindowButLearnsDelay relies on for cu_min_delay.
        packet.po_sent = now - rtt;
        mpq_cong_cubic_if.cci_ack(&cubic_, &packet, size, now, app_limited);
    }

    // Leaves slow start at window w with a loss, as the send controller would.
    void LoseAt(uint64_t w) {
        // The window is set directly because the loss cut is computed from the current cwnd.
        cubic_.cu_cwnd = w;
        mpq_cong_cubic_if.cci_loss(&cubic_);
    }

    // The cut leaves cwnd equal to ssthresh, so the next ACK is still a slow
    // start one; it comes long before the scripted curve begins.
    void LeaveSlowStart() {
        const uint64_t w = cubic_.cu_cwnd;
        // This ACK is 10 s before kStart. The asserts confirm it was a plain one-segment
        // slow-start step and that no epoch began.
        Ack(kStart - 10000000, 50000);
        ASSERT_EQ(w + 1460, cubic_.cu_cwnd);
        ASSERT_EQ(0u, cubic_.cu_epoch_start);
    }

    mpq_conn_public conn_;
    mpq_cubic cubic_;
};

TEST_F(CubicTest, NewControllerStartsWithThirtyTwoSegments) {
    EXPECT_EQ(46720u, mpq_cong_cubic_if.cci_get_cwnd(&cubic_));
    EXPECT_EQ(14600000u, cubic_.cu_ssthresh);
    EXPECT_EQ(46720u, cubic_.cu_last_max_cwnd);
    EXPECT_EQ(46720u, cubic_.cu_tcp_cwnd);
    EXPECT_EQ(&conn_.rtt_stats[kPath], cubic_.cu_rtt_stats);
    EXPECT_EQ(MPQ_CUBIC_FLAG_TCP_FRIENDLY, cubic_.cu_flags);
    EXPECT_EQ(100000u, cubic_.cu_sampling_rate);
}

TEST_F(CubicTest, SlowStartAddsOneSegmentPerAckUntilPastSsthresh) {
    // Packet size does not matter in slow start.
    const unsigned sizes[] = {1460, 1, 1350, 65535};
    uint64_t now = kStart;
    for (unsigned sz : sizes) {
        const uint64_t before = cubic_.cu_cwnd;
        Ack(now += 1000, 30000, sz);
        // Each ACK adds exactly 1460, whether it acknowledged 1 byte or 65535.
        EXPECT_EQ(before + 1460, cubic_.cu_cwnd) << sz;
    }
    while (cubic_.cu_cwnd <= 14600000) Ack(now += 1000, 30000);
    // The ACK that finds cwnd equal to ssthresh still adds a segment.
    EXPECT_EQ(14600000u + 1460, cubic_.cu_cwnd);
    const uint64_t past = cubic_.cu_cwnd;
    Ack(now += 1000, 30000);
    EXPECT_NE(past + 1460, cubic_.cu_cwnd) << "congestion avoidance from here";
}

TEST_F(CubicTest, LossCutsWindowAndRemembersMaximum) {
    struct {
        uint64_t cwnd, last_max;
        uint64_t want_last_max, want_cwnd;
        const char *what;
    } cases[] = {
        {100000, 46720, 100000, 79980, "above last max: last max = cwnd"},
        {100000, 100000, 100000, 79980, "equal: last max = cwnd"},
        {40000, 46720, 36015, 31992, "below last max: fast convergence"},
        {14600000, 20000000, 13145703, 11677148, "large window"},
        // Successive cuts would reach 0 bytes and stall the path for good.
        {3000, 46720, 2701, 2920, "floor of two segments"},
        {2920, 2920, 2920, 2920, "already at the floor"},
    };
    for (const auto &c : cases) {
        mpq_cong_cubic_if.cci_init(&cubic_, &conn_, 0, kPath);
        cubic_.cu_last_max_cwnd = c.last_max;
        // A nonzero epoch shows that the loss resets it to 0.
        cubic_.cu_epoch_start = 5;
        LoseAt(c.cwnd);
        EXPECT_EQ(c.want_last_max, cubic_.cu_last_max_cwnd) << c.what;
        EXPECT_EQ(c.want_cwnd, cubic_.cu_cwnd) << c.what;
        // Loss sets cwnd, the TCP estimate and ssthresh to the same cut value.
        EXPECT_EQ(c.want_cwnd, cubic_.cu_tcp_cwnd) << c.what;
        EXPECT_EQ(c.want_cwnd, cubic_.cu_ssthresh) << c.what;
        EXPECT_EQ(0u, cubic_.cu_epoch_start) << c.what;
    }
}

TEST_F(CubicTest, RepeatedLossesNeverCloseTheWindow) {
    // Starting from 46720, each loss cuts further until the 2920 floor holds.
    for (int i = 0; i < 100; ++i) mpq_cong_cubic_if.cci_loss(&cubic_);
    EXPECT_EQ(2920u, mpq_cong_cubic_if.cci_get_cwnd(&cubic_));
    // Leaves congestion avoidance working (no division by a zero window).
    Ack(kStart, 20000);
    Ack(kStart + 1000000, 20000);
    EXPECT_GE(cubic_.cu_cwnd, 2920u);
}

TEST_F(CubicTest, TimeoutCollapsesWindowAndHalvesSsthresh) {
    cubic_.cu_cwnd = 100000;
    cubic_.cu_last_max_cwnd = 200000;
    cubic_.cu_min_delay = 12345;
    // Timeout drops cwnd to two segments and halves the old cwnd into ssthresh (100000 becomes
    // 50000). It also restores the initial 46720 as last max and forgets the delay.
    mpq_cong_cubic_if.cci_timeout(&cubic_);
    EXPECT_EQ(2920u, cubic_.cu_cwnd);
    EXPECT_EQ(2920u, cubic_.cu_tcp_cwnd);
    EXPECT_EQ(50000u, cubic_.cu_ssthresh);
    EXPECT_EQ(46720u, cubic_.cu_last_max_cwnd);
    EXPECT_EQ(0u, cubic_.cu_min_delay);
    // Slow start again up to the halved threshold.
    Ack(kStart, 20000);
    // 2920 is below ssthresh 50000, so this is a slow-start step.
    EXPECT_EQ(2920u + 1460, cubic_.cu_cwnd);
}

TEST_F(CubicTest, ReinitRestoresInitialWindows) {
    // The windows and the delay are disturbed first so that reinit visibly restores each one.
    LoseAt(500000);
    cubic_.cu_min_delay = 777;
    mpq_cong_cubic_if.cci_reinit(&cubic_);
    EXPECT_EQ(46720u, cubic_.cu_cwnd);
    EXPECT_EQ(46720u, cubic_.cu_last_max_cwnd);
    EXPECT_EQ(14600000u, cubic_.cu_ssthresh);
    EXPECT_EQ(0u, cubic_.cu_min_delay);
    EXPECT_EQ(&conn_.rtt_stats[kPath], cubic_.cu_rtt_stats);
}

TEST_F(CubicTest, WindowClimbsBackToOriginAlongTheCurve) {
    LoseAt(146000);  // last max 146000, cwnd 116771, K = cbrt(50) s
    // 146000 × 0.7998 is about 116771. The window then sits about 20 segments below the old
    // maximum, and 20 / 0.4 = 50, hence K = cbrt(50) ≈ 3.684 s.
    ASSERT_EQ(116771u, cubic_.cu_cwnd);
    LeaveSlowStart();
    const uint64_t rtt = 50000;

    // First ACK starts the epoch: origin - (K - 0.05)^3 * 0.4 * 1460.
    Ack(kStart, rtt);
    // The curve's value replaces the window, even below the 116771 + 1460 = 118231 that
    // LeaveSlowStart left: 146000 − 3.634³ × 584 ≈ 117972.
    EXPECT_EQ(117972u, cubic_.cu_cwnd);
    EXPECT_EQ(116785u, cubic_.cu_tcp_cwnd);
    EXPECT_NEAR(3.684, cubic_.cu_K, 0.001);

    // Concave up to the old maximum at K, convex beyond it.
    uint64_t prev = cubic_.cu_cwnd;
    // Every 100 ms up to 3600 ms the window never falls and stays under the old maximum.
    for (uint64_t ms = 100; ms <= 3600; ms += 100) {
        Ack(kStart + ms * 1000, rtt);
        EXPECT_GE(cubic_.cu_cwnd, prev) << ms;
        EXPECT_LT(cubic_.cu_cwnd, 146000u) << ms;
        prev = cubic_.cu_cwnd;
    }
    // The curve is read one 50 ms delay ahead, so 3634 ms after the epoch plus 50 ms is about K =
    // 3.684 s.
    Ack(kStart + 3634000, rtt);  // t = K
    EXPECT_NEAR(146000.0, (double)cubic_.cu_cwnd, 10);
    Ack(kStart + 6000000, rtt);
    EXPECT_GT(cubic_.cu_cwnd, 146000u + 5000);
}

TEST_F(CubicTest, ApplicationLimitedAckKeepsWindowButLearnsDelay) {
    LoseAt(146000);
    LeaveSlowStart();
    const uint64_t w = cubic_.cu_cwnd;
    // An application-limited ACK leaves cwnd alone but still feeds cu_min_delay, which only ever
    // moves down.
    Ack(kStart, 40000, 1460, 1);
    EXPECT_EQ(w, cubic_.cu_cwnd);
    EXPECT_EQ(40000u, cubic_.cu_min_delay);
    Ack(kStart + 1000, 30000, 1460, 1);
    EXPECT_EQ(30000u, cubic_.cu_min_delay);
    Ack(kStart + 2000, 35000, 1460, 1);
    EXPECT_EQ(30000u, cubic_.cu_min_delay) << "only smaller samples count";
    EXPECT_EQ(0u, cubic_.cu_epoch_start) << "no epoch while limited";
}

TEST_F(CubicTest, QuietPeriodStartsNewEpoch) {
    LoseAt(146000);
    LeaveSlowStart();
    Ack(kStart, 50000);
    Ack(kStart + 6000000, 50000);  // past K: above the old maximum
    const uint64_t before = cubic_.cu_cwnd;

    // Without the restart the curve would jump by (100 s - K)^3 segments.
    mpq_cong_cubic_if.cci_was_quiet(&cubic_, kStart + 100000000, 0);
    Ack(kStart + 100000000, 50000);
    // After the restart, the first ACK grows the window by less than one segment.
    EXPECT_GE(cubic_.cu_cwnd, before);
    EXPECT_LT(cubic_.cu_cwnd, before + 1460);
    EXPECT_EQ(kStart + 100000000, cubic_.cu_epoch_start);
    EXPECT_EQ(0.0, cubic_.cu_K) << "cwnd at or above last max: no way back up";
}

TEST_F(CubicTest, TcpFriendlyEstimateIsAFloorOnlyWhenEnabled) {
    // Both settings run the same script after a fresh init. 117972 is the curve's value at kStart,
    // as in WindowClimbsBackToOriginAlongTheCurve; only the TCP estimate moves across the 3000
    // ACKs.
    for (uint32_t flags : {MPQ_CUBIC_FLAG_TCP_FRIENDLY, 0u}) {
        mpq_cong_cubic_if.cci_init(&cubic_, &conn_, 0, kPath);
        mpq_cubic_set_flags(&cubic_, flags);
        LoseAt(146000);
        LeaveSlowStart();
        // Many ACKs at one instant: the cubic target stays put, the TCP
        // estimate grows by a fraction of a segment per ACK.
        for (int i = 0; i < 3000; ++i) Ack(kStart, 50000);
        if (flags) {
            EXPECT_EQ(cubic_.cu_tcp_cwnd, cubic_.cu_cwnd);
            EXPECT_GT(cubic_.cu_cwnd, 117972u + 10000);
        } else {
            EXPECT_EQ(117972u, cubic_.cu_cwnd);
            // With the flag off, the estimate stays at the loss cut 116771 rather than growing.
            EXPECT_EQ(116771u, cubic_.cu_tcp_cwnd) << "estimate not kept";
        }
    }
}

TEST_F(CubicTest, PacingRateFollowsPhase) {
    struct {
        uint64_t srtt, cwnd, ssthresh;
        int in_recovery;
        uint64_t want;
        const char *what;
    } cases[] = {
        {0, 46720, 14600000, 0, 2 * (46720ull * 1000000 / 50000), "no RTT yet: 50 ms, slow start"},
        {100000, 200000, 300000, 1, 4000000, "slow start doubles even in recovery"},
        {100000, 200000, 100000, 0, 2500000, "avoidance: 1.25"},
        {100000, 200000, 100000, 1, 2000000, "recovery: plain"},
        {100000, 200000, 200000, 0, 2500000, "cwnd == ssthresh paces as avoidance"},
    };
    for (const auto &c : cases) {
        conn_.rtt_stats[kPath].srtt = c.srtt;
        cubic_.cu_cwnd = c.cwnd;
        cubic_.cu_ssthresh = c.ssthresh;
        EXPECT_EQ(c.want, mpq_cong_cubic_if.cci_pacing_rate(&cubic_, c.in_recovery)) << c.what;
    }
}

TEST_F(CubicTest, PacingReadsItsOwnPathOnly) {
    // Only the neighbouring path gets an RTT. kPath's srtt is still 0, so the 50 ms default
    // applies.
    conn_.rtt_stats[kPath + 1].srtt = 1000;
    EXPECT_EQ(2 * (46720ull * 1000000 / 50000), mpq_cong_cubic_if.cci_pacing_rate(&cubic_, 0));
}

TEST_F(CubicTest, SamplingRateFromEnvironment) {
    struct {
        const char *value;
        uint32_t want;
    } cases[] = {{"5000", 5000}, {"0", 0}, {"abc", 100000}, {"12x", 100000}, {"", 100000}};
    for (const auto &c : cases) {
        setenv("MPQ_CUBIC_SAMPLING_RATE", c.value, 1);
        mpq_cong_cubic_if.cci_init(&cubic_, &conn_, 0, kPath);
        EXPECT_EQ(c.want, cubic_.cu_sampling_rate) << c.value;
    }
    unsetenv("MPQ_CUBIC_SAMPLING_RATE");
}

TEST(CubicIfTest, OptionalSlotsAreEmpty) {
    // The CUBIC table leaves these four hooks null.
    EXPECT_EQ(nullptr, mpq_cong_cubic_if.cci_begin_ack);
    EXPECT_EQ(nullptr, mpq_cong_cubic_if.cci_end_ack);
    EXPECT_EQ(nullptr, mpq_cong_cubic_if.cci_sent);
    EXPECT_EQ(nullptr, mpq_cong_cubic_if.cci_lost);
}

}  // namespace
