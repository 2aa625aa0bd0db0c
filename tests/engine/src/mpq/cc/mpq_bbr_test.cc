#include "mpq/cc/mpq_bbr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/crypto/mpq_crand.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_out.h"

namespace {

constexpr uint32_t kStreamFrame = 1u << 1;
constexpr uint32_t kPingFrame = 1u << 10;
constexpr uint32_t kRetx = 0x381001f2;
constexpr unsigned kSize = 1000;
constexpr uint8_t kPath = 5;

// One path under BBR with a scripted clock. Rounds send packets on a fixed
// spacing and take each ACK one RTT after its packet, in time order.
class BbrTest : public ::testing::Test {
  protected:
    void SetUp() override { Init(); }
    void TearDown() override { Destroy(); }

    void Init() {
        memset(&conn_, 0, sizeof(conn_));
        SetRandomByte(0);
        conn_.cp_crand = &crand_;
        ci_->cci_init(&bbr_, &conn_, kRetx, kPath);
        now_ = 1000000;
        packno_ = in_flight_ = 0;
    }

    // Every byte of the engine's random cache becomes b.
    void SetRandomByte(unsigned b) {
        memset(crand_.rand_buf, (int)b, sizeof(crand_.rand_buf));
        crand_.nybble_off = 2;
    }

    void Destroy() {
        for (auto &p : packets_)
            if (p->po_bwp_state) mpq_malo_put(p->po_bwp_state);
        packets_.clear();
        ci_->cci_cleanup(&bbr_);
    }

    mpq_packet_out *Send(uint64_t t, int app_limited = 0, uint32_t frames = kStreamFrame,
                         bool numbered = true) {
        packets_.push_back(std::make_unique<mpq_packet_out>());
        mpq_packet_out *p = packets_.back().get();
        memset(p, 0, sizeof(*p));
        p->po_packno = numbered ? ++packno_ : 0;
        p->po_sent = t;
        p->po_frame_types = frames;
        p->po_flags = PO_SENT_SZ;
        p->po_sent_sz = kSize;
        ci_->cci_sent(&bbr_, p, in_flight_, app_limited);
        if (numbered) in_flight_ += kSize;
        return p;
    }

    void Ack(uint64_t t, std::vector<mpq_packet_out *> acked,
             std::vector<mpq_packet_out *> lost = {}) {
        ci_->cci_begin_ack(&bbr_, t, in_flight_);
        for (mpq_packet_out *p : acked) {
            in_flight_ -= kSize;
            ci_->cci_ack(&bbr_, p, kSize, t, 0);
        }
        for (mpq_packet_out *p : lost) {
            in_flight_ -= kSize;
            ci_->cci_lost(&bbr_, p, kSize);
        }
        ci_->cci_end_ack(&bbr_, in_flight_);
    }

    // Sends n packets on a fixed spacing through a link that delivers one
    // packet per `service` microseconds (0: unlimited) and a fixed RTT, taking
    // each ACK when it arrives. Returns the mode after each ACK.
    std::vector<bbr_mode> Round(int n, uint64_t spacing, uint64_t rtt, int app_limited = 0,
                                uint64_t service = 0) {
        std::vector<bbr_mode> modes;
        gains_.clear();
        cycles_.clear();
        std::deque<std::pair<mpq_packet_out *, uint64_t>> flight;  // packet, ACK time
        int sent = 0;
        const uint64_t start = now_;
        uint64_t t = now_, last_ack = 0;
        while (sent < n || !flight.empty()) {
            const uint64_t next_send = start + sent * spacing;
            if (!flight.empty() && (sent == n || flight.front().second <= next_send)) {
                t = flight.front().second;
                Ack(t, {flight.front().first});
                flight.pop_front();
                modes.push_back(bbr_.bbr_mode);
                gains_.emplace_back(bbr_.bbr_pacing_gain, bbr_.bbr_cwnd_gain);
                cycles_.push_back(bbr_.bbr_cycle_index);
            } else {
                t = next_send;
                uint64_t ack_at = t + rtt;
                if (service && last_ack + service > ack_at) ack_at = last_ack + service;
                last_ack = ack_at;
                flight.emplace_back(Send(t, app_limited), ack_at);
                ++sent;
            }
        }
        now_ = t + spacing;
        return modes;
    }

    // A full pipe at 8 Mbit/s until BBR has found the full bandwidth.
    void ReachProbeBw() {
        for (int i = 0; i < 10 && bbr_.bbr_mode != BBR_MODE_PROBE_BW; ++i) Round(40, 1000, 20000);
        ASSERT_EQ(BBR_MODE_PROBE_BW, bbr_.bbr_mode);
    }

    const mpq_cong_if *ci_ = &mpq_cong_bbr_if;
    mpq_crand crand_;
    std::vector<std::pair<float, float>> gains_;  // pacing, cwnd after each ACK of a Round
    std::vector<unsigned> cycles_;                // gain-cycle index after each ACK
    mpq_conn_public conn_;
    mpq_bbr bbr_;
    std::deque<std::unique_ptr<mpq_packet_out>> packets_;
    uint64_t now_ = 0, packno_ = 0, in_flight_ = 0;
};

TEST_F(BbrTest, NewControllerStartsUp) {
    EXPECT_EQ(BBR_MODE_STARTUP, bbr_.bbr_mode);
    EXPECT_EQ(46720u, ci_->cci_get_cwnd(&bbr_));
    EXPECT_EQ(2.885f, bbr_.bbr_pacing_gain);
    EXPECT_EQ(2.885f, bbr_.bbr_cwnd_gain);
    EXPECT_EQ(&conn_.rtt_stats[kPath], bbr_.bbr_rtt_stats);
    // No RTT anywhere yet: 25 ms.
    EXPECT_EQ((uint64_t)((float)(46720ull * 8000000 / 25000) * 2.885f) / 8,
              ci_->cci_pacing_rate(&bbr_, 0));
    conn_.rtt_stats[kPath].min_rtt = 10000;
    EXPECT_EQ((uint64_t)((float)(46720ull * 8000000 / 10000) * 2.885f) / 8,
              ci_->cci_pacing_rate(&bbr_, 1));
}

TEST_F(BbrTest, StartupEndsAfterThreeRoundsWithoutGrowth) {
    // Each batch of 40 packets at 1 per spacing spans two round trips of
    // 20 ms; the first round of a batch still sees the previous estimate.
    struct {
        std::vector<uint64_t> spacings;  // one batch each
        int app_limited;
        int want_full_batch;  // first batch after which full BW is set; 0 = never
        const char *what;
    } cases[] = {
        {{1000, 1000, 1000, 1000}, 0, 3, "flat: three rounds without growth"},
        {{1000, 800, 1000, 1000, 1000}, 0, 4, "a 25% gain restarts the count"},
        {{1000, 900, 1000, 1000, 1000}, 0, 3, "an 11% gain does not"},
        {{1000, 500, 250, 125, 62, 31}, 0, 0, "doubling each batch"},
        {{1000, 1000, 1000, 1000, 1000, 1000}, 1, 0, "application-limited samples never count"},
    };
    for (const auto &c : cases) {
        Destroy();
        Init();
        int full_batch = 0;
        for (size_t r = 0; r < c.spacings.size(); ++r) {
            Round(40, c.spacings[r], 20000, c.app_limited);
            if (!full_batch && (bbr_.bbr_flags & BBR_FLAG_AT_FULL_BW)) full_batch = (int)r + 1;
        }
        EXPECT_EQ(c.want_full_batch, full_batch) << c.what;
        EXPECT_EQ(c.want_full_batch != 0, bbr_.bbr_mode != BBR_MODE_STARTUP) << c.what;
    }
}

TEST_F(BbrTest, FindsBottleneckAndDrainsQueueBeforeProbing) {
    // Sender at twice the 8 Mbit/s link: the queue grows until STARTUP ends.
    std::vector<bbr_mode> modes;
    for (int r = 0; r < 6 && bbr_.bbr_mode == BBR_MODE_STARTUP; ++r)
        modes = Round(80, 500, 20000, 0, 1000);
    ASSERT_NE(BBR_MODE_STARTUP, bbr_.bbr_mode);
    EXPECT_EQ(8000000u, mpq_bbr_bandwidth(&bbr_));
    EXPECT_EQ(20000u, bbr_.bbr_min_rtt);
    bool drained = false;
    for (bbr_mode m : modes) drained |= m == BBR_MODE_DRAIN;
    EXPECT_TRUE(drained);
    EXPECT_EQ(BBR_MODE_PROBE_BW, modes.back());
    EXPECT_EQ(2.0f, bbr_.bbr_cwnd_gain);
    // In PROBE_BW the window is two BDPs (20 ms at 8 Mbit/s) plus the ACK
    // aggregation, and within the controller's bounds.
    Round(80, 1000, 20000, 0, 1000);
    EXPECT_GE(bbr_.bbr_cwnd, 40000u);
    EXPECT_LE(bbr_.bbr_cwnd, 40000u + mpq_minmax_get(&bbr_.bbr_max_ack_height));
}

TEST_F(BbrTest, DrainPacesBelowEstimate) {
    bool seen = false;
    for (int r = 0; r < 6 && !seen; ++r) {
        std::vector<bbr_mode> modes = Round(80, 500, 20000, 0, 1000);
        for (size_t i = 0; i < modes.size() && !seen; ++i) {
            if (modes[i] != BBR_MODE_DRAIN) continue;
            seen = true;
            EXPECT_EQ(0.34662044f, gains_[i].first);
            EXPECT_EQ(2.885f, gains_[i].second);
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(BbrTest, FirstProbePhaseIsNeverTheDrainingOne) {
    for (unsigned b = 0; b < 256; ++b) {
        Destroy();
        Init();
        SetRandomByte(b);
        std::vector<bbr_mode> modes;
        for (int i = 0; i < 10 && bbr_.bbr_mode != BBR_MODE_PROBE_BW; ++i)
            modes = Round(40, 1000, 20000);
        size_t i = 0;
        while (i < modes.size() && modes[i] != BBR_MODE_PROBE_BW) ++i;
        ASSERT_LT(i, modes.size()) << b;
        const unsigned want = b % 7 ? b % 7 + 1 : 0;
        EXPECT_EQ(want, cycles_[i]) << b;
        EXPECT_NE(0.75f, gains_[i].first) << b;
    }
}

TEST_F(BbrTest, GainCycleAdvancesEachMinRttUntilProbing) {
    SetRandomByte(1);  // phase 2, gain 1
    ReachProbeBw();
    ASSERT_NE(0u, bbr_.bbr_cycle_index);
    // Rounds 30 ms apart: each moves a gain-1 phase on by one.
    while (bbr_.bbr_cycle_index != 0) {
        const unsigned prev = bbr_.bbr_cycle_index;
        Round(10, 1000, 20000);
        ASSERT_EQ((prev + 1) % 8, bbr_.bbr_cycle_index);
        EXPECT_EQ(kPacingGain[bbr_.bbr_cycle_index], bbr_.bbr_pacing_gain);
    }
    // The probing phase then waits for a full pipe, which ten packets are not.
    Round(10, 1000, 20000);
    Round(10, 1000, 20000);
    EXPECT_EQ(0u, bbr_.bbr_cycle_index);
    EXPECT_EQ(1.25f, bbr_.bbr_pacing_gain);
}

TEST_F(BbrTest, ProbingPhaseWaitsForFullPipeOrLoss) {
    SetRandomByte(0);  // phase 0, gain 1.25
    ReachProbeBw();
    ASSERT_EQ(0u, bbr_.bbr_cycle_index);
    // Twenty packets in flight never fill 1.25 BDPs: the phase holds.
    for (int r = 0; r < 3; ++r) Round(40, 1000, 20000);
    EXPECT_EQ(0u, bbr_.bbr_cycle_index);

    // A loss ends it; the draining phase then ends as soon as the flight is
    // at most one BDP.
    mpq_packet_out *a = Send(now_), *b = Send(now_ + 1000), *c = Send(now_ + 2000);
    Ack(now_ + 21000, {b}, {a});
    EXPECT_EQ(1u, bbr_.bbr_cycle_index);
    EXPECT_EQ(0.75f, bbr_.bbr_pacing_gain);
    Ack(now_ + 22000, {c});
    EXPECT_EQ(2u, bbr_.bbr_cycle_index);
}

TEST_F(BbrTest, ProbeRttAfterMinRttExpires) {
    ReachProbeBw();
    now_ += 10000000;  // the 20 ms min RTT is now more than 10 s old
    std::vector<bbr_mode> modes = Round(10, 1000, 20000);
    EXPECT_EQ(BBR_MODE_PROBE_RTT, modes[0]);
    EXPECT_EQ(BBR_MODE_PROBE_RTT, bbr_.bbr_mode);
    EXPECT_EQ(5840u, ci_->cci_get_cwnd(&bbr_));
    EXPECT_EQ(1.0f, bbr_.bbr_pacing_gain);
    // Exit time set once the flight fell below 7292 bytes.
    ASSERT_NE(0u, bbr_.bbr_exit_probe_rtt_at);
    const uint64_t exit_at = bbr_.bbr_exit_probe_rtt_at;

    // Rounds before the 200 ms are up keep it there.
    while (now_ + 20000 < exit_at) {
        Round(3, 1000, 20000);
        EXPECT_EQ(BBR_MODE_PROBE_RTT, bbr_.bbr_mode);
    }
    Round(3, 1000, 20000);
    EXPECT_EQ(BBR_MODE_PROBE_BW, bbr_.bbr_mode) << "full bandwidth was reached before";
    EXPECT_GE(bbr_.bbr_min_rtt_timestamp, exit_at);
    EXPECT_GT(ci_->cci_get_cwnd(&bbr_), 5840u);
}

TEST_F(BbrTest, ProbeRttWaitsForRoundAfterExitTime) {
    ReachProbeBw();
    now_ += 10000000;
    Round(10, 1000, 20000);
    ASSERT_EQ(BBR_MODE_PROBE_RTT, bbr_.bbr_mode);
    const uint64_t exit_at = bbr_.bbr_exit_probe_rtt_at;
    // An ACK after the exit time but in the same round does not end it.
    mpq_packet_out *a = Send(exit_at - 30000), *b = Send(exit_at - 29000);
    Ack(exit_at - 10000, {a});  // round start: sets the round-passed flag
    EXPECT_EQ(BBR_MODE_PROBE_RTT, bbr_.bbr_mode);
    Ack(exit_at, {b});
    EXPECT_EQ(BBR_MODE_PROBE_BW, bbr_.bbr_mode);
}

TEST_F(BbrTest, LossStartsConservationUntilNewerPacketIsAcked) {
    Round(10, 1000, 20000);
    std::vector<mpq_packet_out *> p;
    for (int i = 0; i < 10; ++i) p.push_back(Send(now_ + i * 1000));
    const uint64_t last_of_flight = p.back()->po_packno;
    uint64_t t = now_ + 20000;

    Ack(t, {p[1]}, {p[0]});
    EXPECT_EQ(BBR_RS_CONSERVATION, bbr_.bbr_recovery_state);
    EXPECT_EQ(last_of_flight, bbr_.bbr_end_recovery_at);
    // Window: what is in flight plus what this ACK delivered.
    EXPECT_EQ(8000u + 1000, bbr_.bbr_recovery_window);
    EXPECT_EQ(9000u, ci_->cci_get_cwnd(&bbr_));

    for (int i = 2; i < 10; ++i) {
        Ack(t += 1000, {p[i]});
        EXPECT_NE(BBR_RS_NOT_IN_RECOVERY, bbr_.bbr_recovery_state) << i;
        EXPECT_GE(bbr_.bbr_recovery_window, 5840u);
    }
    // Only a packet sent after the loss ends recovery.
    mpq_packet_out *late = Send(t);
    Ack(t + 20000, {late});
    EXPECT_EQ(BBR_RS_NOT_IN_RECOVERY, bbr_.bbr_recovery_state);
    EXPECT_EQ(bbr_.bbr_cwnd, ci_->cci_get_cwnd(&bbr_));
}

TEST_F(BbrTest, RecoveryWindowShrinksByLossesAndGrowsInGrowth) {
    Round(10, 1000, 20000);
    std::vector<mpq_packet_out *> p;
    for (int i = 0; i < 20; ++i) p.push_back(Send(now_ + i * 100));
    uint64_t t = now_ + 20000;
    Ack(t, {p[2]}, {p[0], p[1]});  // in flight 17000 + acked 1000
    ASSERT_EQ(18000u, bbr_.bbr_recovery_window);
    Ack(t += 100, {p[4]}, {p[3]});  // -1000 lost, floor: flight 15000 + 1000
    EXPECT_EQ(17000u, bbr_.bbr_recovery_window);
    EXPECT_EQ(BBR_RS_CONSERVATION, bbr_.bbr_recovery_state);
}

TEST_F(BbrTest, LossOutsideAckBracketIsForgotten) {
    Round(10, 1000, 20000);
    mpq_packet_out *a = Send(now_), *b = Send(now_ + 1000);
    in_flight_ -= kSize;
    ci_->cci_lost(&bbr_, a, kSize);  // by a time-out, not by an ACK
    EXPECT_EQ(nullptr, a->po_bwp_state);
    Ack(now_ + 21000, {b});
    EXPECT_EQ(BBR_RS_NOT_IN_RECOVERY, bbr_.bbr_recovery_state);
    EXPECT_EQ(kSize, bbr_.bbr_bw_sampler.bws_total_lost);
}

TEST_F(BbrTest, AckOfNothingNewStartsNoRoundButRunsModeChecks) {
    Round(10, 1000, 20000);
    const uint64_t rounds = bbr_.bbr_round_count;
    const uint64_t cwnd = bbr_.bbr_cwnd;
    // A DRAIN whose queue is gone moves on at the next ACK, even an empty one.
    bbr_.bbr_mode = BBR_MODE_DRAIN;
    Ack(now_, {});
    EXPECT_EQ(rounds, bbr_.bbr_round_count);
    EXPECT_EQ(BBR_MODE_PROBE_BW, bbr_.bbr_mode);
    EXPECT_EQ(cwnd, bbr_.bbr_cwnd);
    // A packet without a sampler state adds no bytes either.
    mpq_packet_out *ping = Send(now_, 0, kPingFrame);
    Ack(now_ + 20000, {ping});
    EXPECT_EQ(rounds, bbr_.bbr_round_count);
}

TEST_F(BbrTest, UnnumberedPacketDoesNotBreakRoundCounting) {
    Round(10, 1000, 20000);
    const uint64_t rounds = bbr_.bbr_round_count;
    std::vector<mpq_packet_out *> p;
    for (int i = 0; i < 5; ++i) p.push_back(Send(now_ + i * 1000));
    Send(now_ + 5000, 0, kPingFrame, false);  // number 0, never acknowledged
    EXPECT_EQ(p.back()->po_packno, bbr_.bbr_last_sent_packno);
    for (int i = 0; i < 5; ++i) Ack(now_ + 20000 + i * 1000, {p[i]});
    EXPECT_EQ(rounds + 1, bbr_.bbr_round_count) << "one round, not one per ACK";
}

TEST_F(BbrTest, WindowGrowsByAckedBytesInStartupUpToMax) {
    mpq_packet_out *a = Send(now_);
    Ack(now_ + 20000, {a});
    EXPECT_EQ(46720u + 1000, bbr_.bbr_cwnd);
    bbr_.bbr_cwnd = 2920000 - 500;
    mpq_packet_out *b = Send(now_ + 21000);
    Ack(now_ + 41000, {b});
    EXPECT_EQ(2920000u, bbr_.bbr_cwnd);
}

TEST_F(BbrTest, PacingRateStartsFromPathRttAndNeverFallsInStartup) {
    conn_.rtt_stats[kPath].min_rtt = 20000;
    mpq_packet_out *a = Send(now_);
    Ack(now_ + 20000, {a});  // first estimate: 400 kbit/s
    EXPECT_EQ(46720ull * 8000000 / 20000 / 8, ci_->cci_pacing_rate(&bbr_, 0));
    uint64_t prev = ci_->cci_pacing_rate(&bbr_, 0);
    // The sender doubles its rate each batch: still starting up.
    for (uint64_t spacing : {400, 200, 100}) {
        Round((int)(40000 / spacing), spacing, 20000);  // two round trips each
        ASSERT_EQ(BBR_MODE_STARTUP, bbr_.bbr_mode);
        EXPECT_GE(ci_->cci_pacing_rate(&bbr_, 0), prev);
        prev = ci_->cci_pacing_rate(&bbr_, 0);
    }
    const uint64_t bw = mpq_bbr_bandwidth(&bbr_);
    EXPECT_GT(bw, 40000000u);
    EXPECT_EQ((uint64_t)((float)bw * 2.885f) / 8, prev);
}

TEST_F(BbrTest, LossTimeoutAndQuietLeaveStateAlone) {
    Round(10, 1000, 20000);
    const mpq_bbr before = bbr_;
    ci_->cci_loss(&bbr_);
    ci_->cci_timeout(&bbr_);
    ci_->cci_was_quiet(&bbr_, now_, 0);
    EXPECT_EQ(0, memcmp(&before, &bbr_, sizeof(bbr_)));
}

TEST_F(BbrTest, ReinitRestartsButKeepsSamplerAndPacketNumbers) {
    ReachProbeBw();
    const uint64_t total_acked = bbr_.bbr_bw_sampler.bws_total_acked;
    const uint64_t last_sent = bbr_.bbr_last_sent_packno;
    ci_->cci_reinit(&bbr_);
    EXPECT_EQ(BBR_MODE_STARTUP, bbr_.bbr_mode);
    EXPECT_EQ(46720u, ci_->cci_get_cwnd(&bbr_));
    EXPECT_EQ(0u, mpq_bbr_bandwidth(&bbr_));
    EXPECT_EQ(0u, bbr_.bbr_flags);
    EXPECT_EQ(2.885f, bbr_.bbr_pacing_gain);
    EXPECT_EQ(total_acked, bbr_.bbr_bw_sampler.bws_total_acked);
    EXPECT_EQ(last_sent, bbr_.bbr_last_sent_packno);
    Round(40, 1000, 20000);  // keeps working on the kept sampler
    EXPECT_EQ(8000000u, mpq_bbr_bandwidth(&bbr_));
}

TEST_F(BbrTest, ModeNames) {
    EXPECT_STREQ("STARTUP", mpq_bbr_mode2str(BBR_MODE_STARTUP));
    EXPECT_STREQ("DRAIN", mpq_bbr_mode2str(BBR_MODE_DRAIN));
    EXPECT_STREQ("PROBE_BW", mpq_bbr_mode2str(BBR_MODE_PROBE_BW));
    EXPECT_STREQ("PROBE_RTT", mpq_bbr_mode2str(BBR_MODE_PROBE_RTT));
}

}  // namespace
