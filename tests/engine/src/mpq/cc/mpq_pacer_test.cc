/*
 * Tests a packet pacer that first lets a burst out on tokens and then spaces packets by the
 * transfer time a callback returns. A tick is bracketed by mpq_pacer_tick_in, which sets the
 * pacer's now, and mpq_pacer_tick_out. Between them, can_schedule says whether a packet may go,
 * packet_scheduled records one going and advances pa_next once tokens run out, and a delayed flag
 * records that the pacer held something back. The granularity is how far pa_next may lie ahead of
 * now while still allowing a send. The last test runs a scripted clock the way a tick queue would
 * and measures the released rate.
 */
#include "mpq/cc/mpq_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kStart = 5000000;

// Returns the per-packet transfer time in microseconds from the uint64_t that ctx points to. The
// fixture passes &cost_, so tests change the cost by assigning cost_.
uint64_t TxTime(void *ctx) { return *(uint64_t *)ctx; }

class PacerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Granularity is 1000 us.
        mpq_pacer_init(&pacer_, nullptr, 1000);
        mpq_pacer_tick_in(&pacer_, kStart);
    }

    void Schedule(unsigned in_flight, int in_recovery = 0) {
        mpq_pacer_packet_scheduled(&pacer_, in_flight, in_recovery, TxTime, &cost_);
    }

    mpq_pacer pacer_;
    uint64_t cost_ = 3000;  // microseconds per packet
};

TEST_F(PacerTest, BurstOfTenThenPaced) {
    // A new pacer holds 10 tokens.
    EXPECT_EQ(10u, pacer_.pa_burst);
    for (unsigned i = 0; i < 10; ++i) {
        ASSERT_TRUE(mpq_pacer_can_schedule(&pacer_, i + 1));
        Schedule(i + 1);
    }
    EXPECT_EQ(0u, pacer_.pa_next) << "tokens leave no schedule behind";
    // With no tokens left, pa_next = now + cost = kStart + 3000. That is 2000 us beyond the
    // granularity, so the next packet is refused.
    Schedule(11);
    EXPECT_EQ(kStart + 3000, mpq_pacer_next_sched(&pacer_));
    EXPECT_FALSE(mpq_pacer_can_schedule(&pacer_, 12));
    EXPECT_TRUE(mpq_pacer_delayed(&pacer_));
    EXPECT_TRUE(mpq_pacer_can_schedule(&pacer_, 0)) << "nothing in flight always goes";
}

TEST_F(PacerTest, LossWithdrawsTokensAndIdlePathRefillsThem) {
    // A loss takes away every token.
    mpq_pacer_loss_event(&pacer_);
    Schedule(5);
    EXPECT_EQ(kStart + 3000, pacer_.pa_next) << "very next packet is paced";

    // In recovery with nothing in flight, pa_next is still ahead of now, so it moves on from
    // itself by one cost: 3000 + 3000.
    Schedule(0, 1);
    EXPECT_EQ(0u, pacer_.pa_burst) << "no refill in recovery";
    EXPECT_EQ(kStart + 6000, pacer_.pa_next);

    // Outside recovery with nothing in flight, the 10 tokens are refilled, one is spent, and the
    // schedule is cleared.
    Schedule(0, 0);
    EXPECT_EQ(9u, pacer_.pa_burst) << "refilled, one used";
    EXPECT_EQ(0u, pacer_.pa_next);
}

TEST_F(PacerTest, CanScheduleWithinClockGranularity) {
    // A packet may go when pa_next is at most the granularity ahead of now, when a token remains,
    // or when nothing is in flight. delayed is set exactly when the answer is no.
    struct {
        uint64_t ahead;  // pa_next - pa_now
        unsigned burst, in_flight;
        int want;
    } cases[] = {
        {0, 0, 5, 1}, {1000, 0, 5, 1}, {1001, 0, 5, 0}, {5000, 1, 5, 1}, {5000, 0, 0, 1},
    };
    for (const auto &c : cases) {
        pacer_.pa_next = pacer_.pa_now + c.ahead;
        pacer_.pa_burst = c.burst;
        // This clears the delay left by the previous case.
        pacer_.pa_flags = 0;
        EXPECT_EQ(c.want, mpq_pacer_can_schedule(&pacer_, c.in_flight)) << c.ahead;
        EXPECT_EQ(!c.want, mpq_pacer_delayed(&pacer_)) << c.ahead;
    }
}

TEST_F(PacerTest, ProbeQuestion) {
    // In these cases, two tokens always allow a probe. One token allows it only when nothing is in
    // flight. With no tokens, the answer turns on how far pa_next is ahead for a 1000 us transfer:
    // 501 gives 1 and 500 gives 0.
    struct {
        uint64_t ahead;
        unsigned burst, in_flight;
        uint64_t tx_time;
        int want;
    } cases[] = {
        {0, 2, 5, 1000, 1},   {0, 1, 5, 1000, 0},   {0, 1, 0, 1000, 1},
        {501, 0, 5, 1000, 1}, {500, 0, 5, 1000, 0},
    };
    for (const auto &c : cases) {
        pacer_.pa_next = pacer_.pa_now + c.ahead;
        pacer_.pa_burst = c.burst;
        EXPECT_EQ(c.want, mpq_pacer_can_schedule_probe(&pacer_, c.in_flight, c.tx_time))
            << c.ahead << " " << c.burst;
    }
}

TEST_F(PacerTest, LateTickMakesUpThenClearsDelay) {
    cost_ = 100;
    // Granularity 0, so any pa_next ahead of now blocks a send.
    mpq_pacer_init(&pacer_, nullptr, 0);
    mpq_pacer_tick_in(&pacer_, kStart);
    // With no tokens, the very first packet is paced.
    pacer_.pa_burst = 0;
    Schedule(5);
    ASSERT_EQ(kStart + 100, pacer_.pa_next);
    ASSERT_FALSE(mpq_pacer_can_schedule(&pacer_, 5));
    mpq_pacer_tick_out(&pacer_);
    // Held back, then woken 400 us late: packets go until the schedule
    // catches up with now.
    mpq_pacer_tick_in(&pacer_, kStart + 500);
    // While delayed, each send moves pa_next one cost on from its old value rather than from now.
    // The delay clears once pa_next passes now: at 500, which equals now, it is still delayed; at
    // 600 it is not.
    const uint64_t want_next[] = {200, 300, 400, 500, 600};
    const bool want_delayed[] = {true, true, true, true, false};
    for (size_t i = 0; i < 5; ++i) {
        Schedule(5);
        EXPECT_EQ(kStart + want_next[i], pacer_.pa_next) << i;
        EXPECT_EQ(want_delayed[i], (bool)mpq_pacer_delayed(&pacer_)) << i;
    }
    // Not delayed: the next one is a full cost after now or after pa_next.
    Schedule(5);
    EXPECT_EQ(kStart + 700, pacer_.pa_next);
}

TEST_F(PacerTest, IdleTickClearsStaleDelay) {
    // With no tokens, this send puts pa_next at kStart + 3000, and the refusal that follows sets
    // the delay.
    pacer_.pa_burst = 0;
    Schedule(5);
    EXPECT_FALSE(mpq_pacer_can_schedule(&pacer_, 5));
    mpq_pacer_tick_out(&pacer_);
    ASSERT_TRUE(mpq_pacer_delayed(&pacer_));

    struct {
        uint64_t now;
        bool schedule;
        bool want_delayed;
        const char *what;
    } steps[] = {
        {kStart + 1000, false, true, "pa_next still ahead"},
        {kStart + 3000, false, true, "pa_next == now is not in the past"},
        {kStart + 3001, false, false, "idle tick past pa_next"},
    };
    for (const auto &s : steps) {
        // Ticks that schedule nothing clear the delay only once now is strictly past pa_next.
        mpq_pacer_tick_in(&pacer_, s.now);
        mpq_pacer_tick_out(&pacer_);
        EXPECT_EQ(s.want_delayed, (bool)mpq_pacer_delayed(&pacer_)) << s.what;
    }
}

TEST_F(PacerTest, TickThatScheduledKeepsDelay) {
    pacer_.pa_burst = 0;
    Schedule(5);
    EXPECT_FALSE(mpq_pacer_can_schedule(&pacer_, 5));
    mpq_pacer_tick_out(&pacer_);
    // Woken late: this packet still makes up (6000 <= 10000) and stays delayed.
    mpq_pacer_tick_in(&pacer_, kStart + 10000);
    Schedule(5);
    ASSERT_EQ(kStart + 6000, pacer_.pa_next);
    mpq_pacer_tick_out(&pacer_);
    EXPECT_TRUE(mpq_pacer_delayed(&pacer_)) << "the tick scheduled something";
    // An idle tick past pa_next (kStart + 6000) clears the delay.
    mpq_pacer_tick_in(&pacer_, kStart + 10001);
    mpq_pacer_tick_out(&pacer_);
    EXPECT_FALSE(mpq_pacer_delayed(&pacer_));
}

// Ticks whenever the pacer asks to be woken, as the engine's tick queue
// would, and counts what goes out.
TEST(PacerRateTest, ReleasesAtGivenRateWithinGranularity) {
    struct {
        uint64_t rate;  // bytes per second
        unsigned granularity;
    } cases[] = {{1000000, 1000}, {12000000, 1000}, {500000, 5000}, {100000000, 1000}};
    const uint64_t packet = 1370, duration = 2000000;
    for (const auto &c : cases) {
        // Microseconds per packet, truncated. 1370 bytes at 1,000,000 B/s gives 1370; at
        // 12,000,000 it gives 114; at 500,000 it gives 2740; at 100,000,000 it gives 13.
        uint64_t cost = packet * 1000000 / c.rate;
        mpq_pacer pacer;
        mpq_pacer_init(&pacer, nullptr, c.granularity);
        mpq_pacer_loss_event(&pacer);  // no burst: measure the pace alone
        uint64_t now = kStart;
        std::vector<uint64_t> times;
        while (now < kStart + duration) {
            mpq_pacer_tick_in(&pacer, now);
            while (mpq_pacer_can_schedule(&pacer, 5)) {
                mpq_pacer_packet_scheduled(&pacer, 5, 0, TxTime, &cost);
                times.push_back(now);
                // This guards against a pacer that never refuses.
                ASSERT_LT(times.size(), 1000000u);
            }
            mpq_pacer_tick_out(&pacer);
            // The clock wakes when pa_next comes within the granularity; otherwise it steps 1 us
            // so it always advances.
            const uint64_t wake = pacer.pa_next - c.granularity;
            now = wake > now ? wake : now + 1;
        }
        const double want = (double)duration / (double)cost;
        // For example, at 1,000,000 B/s the expected count is 2000000 / 1370 ≈ 1459.9 packets,
        // with a tolerance of 1 + 1000/1370 ≈ 1.73.
        EXPECT_NEAR(want, (double)times.size(), 1 + c.granularity / (double)cost) << c.rate;
        // Never ahead of the schedule by more than the granularity.
        for (size_t i = 0; i < times.size(); ++i)
            ASSERT_LE(kStart + i * cost, times[i] + c.granularity + cost) << c.rate << " " << i;
    }
}

}  // namespace
