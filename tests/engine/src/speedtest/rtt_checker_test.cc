/*
 * Tests the RTT checkers by pushing samples straight into UpdateRtt, with no event loop or
 * sockets, and recording every enable or disable advice that comes back through the service
 * callbacks. The fixture builds a service whose callbacks cast their context back to the fixture.
 * `master` feeds mode 100 under the master connection name, and `acc` feeds one acceleration mode
 * under its display name. Table-driven tests call TearDown and SetUp for each row, so checkers,
 * windows and the global check configuration start fresh every time. The free tests check the
 * smoothed statistics and the window figures on their own.
 */
#include "speedtest/checker/rtt_checker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speedtest/metric_service.h"
#include "speedtest/udp_conn.h"

namespace {

// One callback event, flattened; `enable` tells notifyEnableAcc apart from notifyDisableAcc.
struct Advice {
    bool enable;
    int64_t mode;
    bool mandatory;
    int64_t code;
    std::string reason;
};

// A service record without loop or connections: samples go straight into
// UpdateRtt, advice is collected.
class Checkers : public ::testing::Test {
  protected:
    // The configuration is reset before the service is built because tests change it through
    // GetMsgCheckConfig and GetEnableAccConfig, and that state outlives a service.
    void SetUp() override {
        ResetMetricConfig();
        zv_metric_callbacks cbs{};
        cbs.notifyDisableAcc = [](void *ctx, zv_acc_event e) {
            static_cast<Checkers *>(ctx)->advice.push_back(
                {false, e.acc_mode, e.mandatory, e.code, e.reason});
        };
        cbs.notifyEnableAcc = [](void *ctx, zv_acc_event e) {
            static_cast<Checkers *>(ctx)->advice.push_back(
                {true, e.acc_mode, e.mandatory, e.code, e.reason});
        };
        cbs.notifyMetricOutput = [](void *ctx, zv_metric_output) {
            static_cast<Checkers *>(ctx)->outputs++;
        };
        // `this` is passed as the callback context, so each lambda above can reach `advice` and
        // `outputs`. The 2 is the mode that EnableAdvice later sees in every enable event.
        s = NewZvMetricService(nullptr, nullptr, 2, &cbs, this);
        ASSERT_NE(nullptr, s);
        // A best probe address must be set or master samples are dropped (see
        // NoBestAddressNoSample). The name "1" matches the name `master` feeds, so those samples
        // count as the master link.
        strcpy(s->best_probe_addr, "10.0.0.1:7");
        strcpy(s->master_conn_name, "1");
    }
    void TearDown() override {
        // The loops call TearDown themselves, and the harness calls it again at the end, so it
        // must cope with whatever service the latest SetUp built.
        for (AccChecker *&c : s->acc_checkers) StopAccChecker(c);
        StopPhysicalChecker(s->phy_checker);
        ClearConnManager(s->conn_mgr);
        delete s;
        ResetMetricConfig();
    }
    // Slot `mode - 1` holds the checker, so modes 1..3 use indices 0..2 and mode 2 is
    // `acc_checkers[1]`. The checker is created on first use only.
    AccChecker *checker(int mode) {
        AccChecker *&c = s->acc_checkers[mode - 1];
        if (!c) c = NewAccChecker((uint32_t)mode);
        return c;
    }
    // The output record is a local and is thrown away; the tests look at callbacks and checker
    // state instead.
    void feed(int64_t mode, const char *name, uint64_t rtt, uint64_t t) {
        zv_metric_output out{};
        UpdateRtt(s, mode, name, rtt, t, &out);
    }
    void master(uint64_t rtt, uint64_t t) { feed(100, "1", rtt, t); }
    void acc(int mode, uint64_t rtt, uint64_t t) {
        // Indexed by mode; index 0 is never used because modes start at 1.
        static const char *names[] = {"", "Bonding", "Redundant", "FastSwitching"};
        feed(mode, names[mode], rtt, t);
    }
    std::vector<int64_t> codes() const {
        std::vector<int64_t> v;
        for (const Advice &a : advice) v.push_back(a.code);
        return v;
    }
    ZvMetricService *s = nullptr;
    std::vector<Advice> advice;
    int outputs = 0;
};

// The time-out is 2000. The first sample seeds srtt with the RTT and mdev with half of it: 100 and
// 50. The sample of 2000 counts as a loss, so `answered` stays 1 and the loss rate is 1/2. Yet it
// still enters min, max and avg: (100 + 2000) / 2 = 1050. mdev then takes a quarter of |2000 -
// 100| = 1900, and srtt takes an eighth of 2000.
TEST(MetricStats, Update) {
    MetricStats m{};
    UpdateMetricStats(&m, 100, 2000);
    EXPECT_EQ(100u, m.srtt);
    EXPECT_EQ(50u, m.mdev);
    UpdateMetricStats(&m, 2000, 2000);  // a loss
    EXPECT_EQ(2u, m.samples);
    EXPECT_EQ(1u, m.answered);
    EXPECT_FLOAT_EQ(0.5f, m.loss_rate);
    EXPECT_EQ(100u, m.min_rtt);
    EXPECT_EQ(2000u, m.max_rtt);
    EXPECT_EQ(1050u, m.avg_rtt);
    EXPECT_EQ((uint64_t)(0.75f * 50 + 0.25f * 1900), m.mdev);
    EXPECT_EQ((uint64_t)(0.875f * 100 + 0.125f * 2000), m.srtt);
}

TEST(MetricStats, WindowFigures) {
    RttWindow w{};
    // Mean 750 / 5 = 150. The deviations are four of -150 and one of 600, so the squares sum to
    // 450000; divided by 5 that is 90000, whose root is 300. This is the population deviation.
    for (uint64_t r : {0, 0, 0, 0, 750}) w.samples[w.count++] = {0, r};
    uint64_t avg, sdev;
    CalcSdevRTT(&w, &avg, &sdev);
    EXPECT_EQ(150u, avg);
    EXPECT_EQ(300u, sdev);
    // An empty window gives a mean of 0 rather than dividing by a count of zero.
    RttWindow empty{};
    CalcSdevRTT(&empty, &avg, &sdev);
    EXPECT_EQ(0u, avg);

    RttWindow p{};
    // With a time-out of 2000, the sample of 2000 is a loss: 3 valid samples and a loss rate of
    // 1/4. The mean is (20 + 60 + 20) / 3 = 33 after truncation. Jitter skips the loss, so the
    // steps 20→60 and 60→20 give 40 each.
    for (uint64_t r : {20, 60, 2000, 20}) p.samples[p.count++] = {0, r};
    PhyMetricParams res{};
    CalcPhyMetricParams(&res, &p, 2000);
    EXPECT_EQ(3u, res.valid);
    EXPECT_EQ(33u, res.avg_rtt);
    EXPECT_FLOAT_EQ(0.25f, res.loss_rate);
    EXPECT_EQ(40u, res.jitter) << "between consecutive valid samples";
}

// With no best address, a master sample makes no output and never reaches the physical checker's
// observer.
TEST_F(Checkers, NoBestAddressNoSample) {
    s->best_probe_addr[0] = 0;
    master(50, 0);
    EXPECT_EQ(0, outputs);
    EXPECT_EQ(0u, s->phy_checker->observer.stats.samples);
}

// Samples of the acceleration path against the master link, one table row
// per advice; windows shortened so each row is a handful of samples.
TEST_F(Checkers, DisableAdvice) {
    struct Step {
        uint64_t master_rtt, acc_rtt;  // 0 for no master sample
    };
    // One row per scenario. `want` lists the expected disable codes in order, and `why` labels a
    // failing row.
    struct Case {
        int mode;
        bool enhanced;
        std::vector<Step> steps;
        std::vector<int64_t> want;
        const char *why;
    } cases[] = {
        {2,
         false,
         {{50, 2000}, {50, 2000}, {50, 2000}, {50, 2000}},
         {-6},
         "four losses, master answering"},
        {2,
         false,
         {{0, 2000}, {0, 2000}, {0, 2000}, {0, 2000}},
         {},
         "master silent too: no advice"},
        {2, false, {{500, 500}, {500, 500}, {500, 500}, {500, 500}}, {-7}, "both abnormal"},
        {3,
         false,
         {{500, 500}, {500, 500}, {500, 500}, {500, 500}},
         {},
         "mode 3 checks no abnormal RTT"},
        {1, false, {{500, 500}, {500, 500}, {500, 500}, {500, 500}}, {}, "mode 1 neither"},
        {2, true, {{50, 2000}, {50, 2000}, {50, 2000}, {50, 2000}}, {}, "enhanced, switches off"},
    };
    // SetUp never clears `advice`, so it is cleared by hand after the rebuild.
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        advice.clear();
        // Set on every row, including false, so an enhanced row cannot leak into the rows after
        // it.
        SetIsEnhanced(k.enhanced);
        checker(k.mode);
        uint64_t t = 0;
        for (const Step &st : k.steps) {
            // The master sample goes in before the acceleration sample with the same time stamp,
            // so the check compares against the current master state. Steps are 100 ms apart.
            if (st.master_rtt) master(st.master_rtt, t);
            acc(k.mode, st.acc_rtt, t);
            t += 100;
        }
        EXPECT_EQ(k.want, codes()) << k.why;
        // Every disable advice in this table is mandatory and names the mode under test.
        for (const Advice &a : advice) {
            EXPECT_FALSE(a.enable);
            EXPECT_EQ(k.mode, a.mode);
            EXPECT_TRUE(a.mandatory);
        }
    }
}

// One group of rows closes the primary window after 200 ms and keeps the secondary open (100000).
// The other does the reverse with a 400 ms secondary window. Take "slower and spread wider": the
// acceleration samples 0, 0, 0, 0, 750 have mean 150 and deviation 300 against a master of 50, and
// the result is code 2.
TEST_F(Checkers, PrimaryAndSecondaryWindows) {
    struct Case {
        std::vector<uint64_t> master, acc;  // one pair per 100 ms; master 0: none
        uint64_t primary, secondary;        // window spans
        std::vector<int64_t> want;
        const char *why;
    } cases[] = {
        {{50, 50, 50}, {200, 200, 200}, 200, 100000, {-9}, "mean over avgRTT 130"},
        {{50, 50, 50}, {100, 100, 100}, 200, 100000, {-9}, "over 1.2 x master and minAvgRTT"},
        {{90, 90, 90}, {100, 100, 100}, 200, 100000, {}, "within 1.2 x master"},
        {{0, 0, 0}, {100, 100, 100}, 200, 100000, {}, "empty master window: check skipped"},
        {{50, 50, 50, 50, 50}, {0, 0, 0, 0, 750}, 100000, 400, {2}, "slower and spread wider"},
        {{50, 50, 50, 50, 50}, {150, 150, 150, 150, 150}, 100000, 400, {}, "no spread"},
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 750}, 100000, 400, {}, "empty master window: no division"},
        {{50, 50, 50, 50, 50}, {0, 0, 0, 0, 0}, 100000, 400, {}, "zero mean: no division"},
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        advice.clear();
        // The mode 2 configuration is changed in place; ResetMetricConfig in TearDown and SetUp
        // undoes it before the next row.
        MsgCheckCfg *c = GetMsgCheckConfig(2);
        c->primaryDetectTime = k.primary;
        c->secondaryDetectTime = k.secondary;
        checker(2);
        // Sample i is stamped i × 100 ms. A master value of 0 skips that master sample.
        for (size_t i = 0; i < k.acc.size(); i++) {
            if (k.master[i]) master(k.master[i], i * 100);
            acc(2, k.acc[i], i * 100);
        }
        EXPECT_EQ(k.want, codes()) << k.why;
        // Only code -9 comes as mandatory advice; the secondary-window code 2 is optional.
        for (const Advice &a : advice) EXPECT_EQ(a.code == -9, a.mandatory) << k.why;
    }
}

// At 100 ms a secondary window of 300 s fills before its span: it closes
// full, and the counters and checks go on instead of freezing.
TEST_F(Checkers, FullAccelerationWindowClosesAndChecksGoOn) {
    // A primary span of 1000000 keeps the primary window from closing, so only the secondary
    // window's behaviour is observed. The loop feeds 1000 pairs, 100 s of samples.
    GetMsgCheckConfig(2)->primaryDetectTime = 1000000;
    checker(2);
    uint64_t t = 0;
    for (int i = 0; i < 1000; i++, t += 100) {
        master(50, t);
        acc(2, 50, t);
    }
    // A count of 0 after 1000 samples shows that the window closed and restarted when its storage
    // filled.
    EXPECT_EQ(0u, s->acc_checkers[1]->acc.secondary.count) << "closed when full";
    for (int i = 0; i < 4; i++, t += 100) {
        master(50, t);
        acc(2, 2000, t);
    }
    // The four losses that follow still produce the loss advice, so the abnormal counters kept
    // working after the window closed.
    EXPECT_EQ(std::vector<int64_t>{-6}, codes());
}

// The master window inside a checker fills while no acceleration sample
// empties it; it drops samples but its counters go on.
TEST_F(Checkers, FullMasterWindowKeepsCounting) {
    // Only master samples arrive. Nothing closes the checker's master window, so it fills to
    // capacity.
    checker(2);
    uint64_t t = 0;
    for (int i = 0; i < 1000; i++, t += 100) master(50, t);
    for (int i = 0; i < 4; i++, t += 100) master(500, t);
    // The window stops at RTT_WINDOW_SIZE, but the four 500 ms samples after it filled are still
    // counted as abnormal.
    EXPECT_EQ(RTT_WINDOW_SIZE, s->acc_checkers[1]->master.primary.count);
    EXPECT_EQ(4u, s->acc_checkers[1]->master.abnormal_count);
    // Acceleration samples at 500 then meet that master count and give the "both abnormal" advice.
    for (int i = 0; i < 4; i++, t += 100) acc(2, 500, t);
    EXPECT_EQ(std::vector<int64_t>{-7}, codes());
}

// Enable advice comes from master samples alone while no acceleration runs. Master mode 100 gets
// quic and primary windows of 200 ms, so three samples at 0, 100 and 200 close both. For example,
// 150 ms is slow in both windows and gives code 1 twice, while 80 ms trips only the primary mean.
TEST_F(Checkers, EnableAdvice) {
    struct Case {
        std::vector<uint64_t> rtts;  // master samples, 100 ms apart
        bool acc_running;
        bool enhanced_no_jitter;
        std::vector<int64_t> want;
        const char *why;
    } cases[] = {
        {{150, 150, 150}, false, false, {1, 1}, "slow in the quic and the primary window"},
        {{150, 150, 150}, true, false, {}, "acceleration measured: no advice"},
        {{80, 80, 80}, false, false, {1}, "primary mean only"},
        {{50, 2000, 50}, false, false, {2}, "loss"},
        {{20, 60, 20}, false, false, {3}, "jitter"},
        {{20, 60, 20}, false, true, {}, "jitter switched off"},
        {{2000, 2000, 2000}, false, false, {2}, "all lost: loss, no mean"},
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        advice.clear();
        MsgCheckCfg *c = GetMsgCheckConfig(100);
        c->quicDetectTime = c->primaryDetectTime = 200;
        if (k.enhanced_no_jitter) {
            SetIsEnhanced(true);
            // The jitter switch sits in the mode 2 enable configuration and is set only together
            // with enhanced mode.
            GetEnableAccConfig(2)->DisableJitterDetect = true;
        }
        // While acc_running is set, the master samples must give no enable advice.
        s->acc_running = k.acc_running;
        for (size_t i = 0; i < k.rtts.size(); i++) master(k.rtts[i], i * 100);
        EXPECT_EQ(k.want, codes()) << k.why;
        for (const Advice &a : advice) {
            EXPECT_TRUE(a.enable);
            // The advice carries the service's mode, not the master's mode 100.
            EXPECT_EQ(2, a.mode) << "the service's mode";
            EXPECT_FALSE(a.mandatory);
        }
    }
}

// A second connection name under mode 100 ("0") gets its own record next to the master in both
// summaries. An acceleration checker lists its own mode's record first.
TEST_F(Checkers, SummaryRecords) {
    checker(2);
    master(50, 0);
    master(70, 100);
    feed(100, "0", 30, 0);
    acc(2, 40, 0);
    // The two master samples reach both the physical checker's record and the acceleration
    // checker's master record.
    const auto phy = PhysicalCheckerSummary(s->phy_checker);
    ASSERT_EQ(2u, phy.size());
    EXPECT_STREQ("Master", phy[0].name);
    EXPECT_EQ(2u, phy[0].samples) << "the physical checker's master record is fed";
    EXPECT_STREQ("0", phy[1].name);
    const auto accs = AccCheckerSummary(s->acc_checkers[1]);
    ASSERT_EQ(3u, accs.size());
    EXPECT_STREQ("Redundant", accs[0].name);
    EXPECT_STREQ("Master", accs[1].name);
    EXPECT_EQ(2u, accs[1].samples);
    EXPECT_STREQ("0", accs[2].name);
    // Clearing resets the counters of the checker's own record but keeps its name.
    ClearAccStats(s->acc_checkers[1]);
    EXPECT_EQ(0u, s->acc_checkers[1]->acc.stats.samples);
    EXPECT_STREQ("Redundant", s->acc_checkers[1]->acc.stats.name);
}

}  // namespace
