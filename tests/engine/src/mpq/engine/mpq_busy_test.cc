// The busy detector, driven step by step under a clock the test moves.
#include "mpq/engine/mpq_busy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mpq/conn/mpq_conn.h"
#include "support/log_capture.h"

namespace {

// Counts ci_log_stats calls, so each step can check when statistics were taken.
int g_stats_taken = 0;
void take_stats(struct mpq_conn *) { ++g_stats_taken; }

conn_iface with_stats() {
    conn_iface i{};
    i.ci_log_stats = take_stats;
    return i;
}
const conn_iface kWithStats = with_stats();
// With no ci_log_stats, mute_ can never be marked busy.
const conn_iface kWithout{};

class BusyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_stats_taken = 0;
        for (mpq_conn *c : {&a_, &b_, &mute_}) *c = mpq_conn{};
        a_.cn_if = b_.cn_if = &kWithStats;
        mute_.cn_if = &kWithout;
        // One-byte IDs make log lines name the connections aa, bb and cc.
        a_.cn_cid.len = b_.cn_cid.len = mute_.cn_cid.len = 1;
        a_.cn_cid.idbuf[0] = 0xaa;
        b_.cn_cid.idbuf[0] = 0xbb;
        mute_.cn_cid.idbuf[0] = 0xcc;
    }
    void Immediate(mpq_conn *c, int times) {
        // Each call reports an immediate tick (1) for c.
        for (int i = 0; i < times; ++i) mpq_busy_update(&busy_, c, 1);
    }
    // A tick of c at now_, the previous one `gap` earlier.
    void Tick(mpq_conn *c, uint64_t gap) { mpq_busy_after_tick(&busy_, c, now_ - gap, now_); }

    mpq_busy busy_{};
    mpq_conn a_, b_, mute_;
    // Microseconds: 1000000 is one second.
    uint64_t now_ = 5000000;
};

TEST_F(BusyTest, MarkedAfterSixteenImmediateTicksAndUnmarkedAfterAQuietSecond) {
    LogCapture log("notice");
    const std::string marked = "connection aa marked busy: it's had 16 immediate ticks in a row";
    const std::string unmarked = "stop logging status for connection aa: no longer busy";
    struct Step {
        const char *what;
        std::function<void()> act;
        std::vector<std::string> lines;  // new lines, each found in one line in order
        int stats;                       // statistics taken so far
    } steps[] = {
        // The first update for a connection only starts its run.
        {"a new connection and fifteen in a row", [&] { Immediate(&a_, 16); }, {}, 0},
        {"a tick before it is busy takes nothing", [&] { Tick(&a_, 1000); }, {}, 0},
        {"the sixteenth in a row marks it", [&] { Immediate(&a_, 1); }, {marked}, 0},
        {"more immediate ticks mark it once", [&] { Immediate(&a_, 5); }, {}, 0},
        {"a tick takes its statistics", [&] { Tick(&a_, 1000); }, {}, 1},
        {"half a second later: not yet",
         [&] {
             // Half a second after the statistics were taken.
             now_ += 500000;
             Tick(&a_, 500000);
         },
         {},
         1},
        {"999 ms after the first: again",
         [&] {
             now_ += 499000;
             Tick(&a_, 499000);
         },
         {},
         2},
        {"another connection's tick changes nothing", [&] { Tick(&b_, 2000000); }, {}, 2},
        {"a quiet second unmarks it",
         [&] {
             // A gap just over one second counts as quiet.
             now_ += 1000001;
             Tick(&a_, 1000001);
         },
         {unmarked},
         2},
        {"ticks after that take nothing", [&] { Tick(&a_, 1000); }, {}, 2},
    };
    // Each step clears the log, acts, then checks only its own new lines and the total statistics
    // count so far.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        log.clear();
        s.act();
        const auto lines = log.lines();
        ASSERT_EQ(s.lines.size(), lines.size()) << (lines.empty() ? "" : lines[0]);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(std::string::npos, lines[i].find(s.lines[i])) << lines[i];
        EXPECT_EQ(s.stats, g_stats_taken);
    }
}

TEST_F(BusyTest, WhatKeepsAConnectionFromBeingMarked) {
    struct Case {
        const char *what;
        const char *conn_stats_level;
        std::function<void()> feed;
    } cases[] = {
        {"two connections taking turns", "notice",
         [&] {
             for (int i = 0; i < 20; ++i) {
                 Immediate(&a_, 1);
                 Immediate(&b_, 1);
             }
         }},
        {"one later tick among twenty", "notice",
         [&] {
             Immediate(&a_, 10);
             // A non-immediate update breaks the run, so neither run of 10 reaches 16.
             mpq_busy_update(&busy_, &a_, 0);
             Immediate(&a_, 10);
         }},
        {"conn-stats below notice", "warn", [&] { Immediate(&a_, 20); }},
        {"a connection without log_stats", "notice", [&] { Immediate(&mute_, 20); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh detector state per case, so runs do not carry over from the last case.
        busy_ = mpq_busy{};
        LogCapture log("notice");
        // With conn-stats logging below notice, the detector does not mark.
        mpq_set_module_log_level(MPQLM_CONN_STATS, (unsigned)mpq_str_to_log_level(c.conn_stats_level));
        c.feed();
        EXPECT_EQ(nullptr, busy_.current);
        EXPECT_FALSE(log.contains("marked busy"));
    }
}

TEST_F(BusyTest, ADestroyedBusyConnectionIsForgotten) {
    LogCapture log("notice");
    // The first update starts the run; the next 16 mark a_.
    Immediate(&a_, 17);
    ASSERT_EQ(&a_, busy_.current);
    // Forgetting an unmarked connection changes nothing.
    mpq_busy_forget(&busy_, &b_);
    EXPECT_FALSE(log.contains("is destroyed"));
    mpq_busy_forget(&busy_, &a_);
    EXPECT_TRUE(log.contains("busy connection aa is destroyed"));
    EXPECT_EQ(nullptr, busy_.current);
    EXPECT_EQ(nullptr, busy_.last_conn);
    // A new record at the same place starts from nothing.
    Immediate(&a_, 16);
    EXPECT_EQ(nullptr, busy_.current);
}

}  // namespace
