// The measurement tracker with fakes of engine, monitor and queues: the
// conversion tables, start failures, network states, events across stops
// and the service's notifications.
#include "sdk/Measure/zv_measure_tracker.h"

#include <gtest/gtest.h>
#include <limits>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "platform/zv_if_kind.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/Measure/measure_recorder.h"
#include "sdk/sdk_fixture.h"

namespace zvacc::test {
namespace {

using json = nlohmann::json;


// Fake delegate the tracker asks at start whether the host is accelerating (set `acc` before a
// start to choose). It records each escape it is told of as "code message", so a mandatory disable
// of -6 "silent" lands here as "-6 silent".
class Owner : public ZvMeasureTrackerDelegate {
  public:
    bool acc = false;
    std::vector<std::string> escapes;
    bool accStatus() override { return acc; }
    void accEscape(int64_t code, const std::string &msg) override {
        escapes.push_back(std::to_string(code) + " " + msg);
    }
};

// Fixture that builds a tracker on a manual "work" queue, so nothing the tracker queues runs until
// a test runs or advances that queue. It also registers a recorder for the host's measurement
// callbacks and keeps a default config, register parameters and owner for `start()`.
class TrackerTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        // Both metric singletons keep state across tests (held delegate, probe start flags), so
        // they are reset here and again in TearDown.
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        // Names the kinds of two interfaces as Wi-Fi and cellular; TearDown undoes this through
        // zv_if_kind_unset.
        zv_if_kind_set("wlan9", ZV_IF_WIFI);
        zv_if_kind_set("wwan9", ZV_IF_CELLULAR);
        work = std::make_shared<ZvManualQueue>("work");
        tracker = ZvMeasureTracker::create(work);
        host = std::make_shared<MeasureRecorder>(true);
        ZvCallbackManager::measure().registerMeasureCallback(host);
        owner = std::make_shared<Owner>();
        cfg = std::make_shared<ZvMeasureConfig>();
        cfg->addr = "10.9.0.1:7000";
        // With 10000 ms, a single link while accelerating is advised only after `settle` is given
        // 10 s of extra work-queue time (see NetworkStatesTable).
        cfg->delayRemindTime = 10000;
        param.dataKey = "key";
        param.deviceId = "dev";
        setLinks(true, true);
    }
    void TearDown() override {
        // The stop queues the service's stop on the work queue, so the queue is run before the
        // callback is unregistered and the singletons are reset.
        tracker->stopMeasure();
        work->runPending();
        ZvCallbackManager::measure().unRegisterMeasureCallback(host);
        zv_if_kind_unset(nullptr);
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        SdkFixture::TearDown();
    }
    // Starts with the fixture's current cfg, owner and param; a test may change any of them first.
    bool start(std::optional<ZvError> *error = nullptr) {
        return tracker->startMeasure(cfg, owner, param, error);
    }
    // Lets the network debounce pass and everything queued run.
    void settle(std::chrono::milliseconds more = std::chrono::milliseconds(0)) {
        // Four rounds of 500 ms (2 s in all) on the network queue. Each round is followed by a run
        // of the work queue, so events the network side queued reach the tracker in order.
        for (int i = 0; i < 4; i++) {
            netQueue->advance(std::chrono::milliseconds(500));
            work->runPending();
        }
        // Only `more` moves the work queue's clock, so timed advice such as delayRemindTime fires
        // only when a test passes enough time here.
        if (more.count()) work->advance(more);
        work->runPending();
    }
    std::vector<std::string> hostSeen() {
        // Host callbacks are delivered on the callbacks queue, so it is run before the recorder is
        // drained; take() empties the recorder, so each call sees only new notifications.
        callbacks->runPending();
        return host->take();
    }
    // A new measurement, the host accelerating or not, with both links up
    // and what its start told the host already taken.
    bool restart(bool acc) {
        // Settling after the stop and again after both links are up puts every case in the same
        // network state before the start, whatever the previous case left.
        tracker->stopMeasure();
        settle();
        setLinks(true, true);
        settle();
        owner->acc = acc;
        if (!start()) return false;
        settle();
        // Drains what the start told the host, so a caller's next hostSeen() holds only what its
        // own change caused.
        hostSeen();
        return true;
    }
    std::vector<std::string> metricConfigs() {
        std::vector<std::string> out;
        // Each entry is the engine's recorded text of one SetMetricConfig call.
        for (auto &c : engine->metricCalls("SetMetricConfig")) out.push_back(c);
        return out;
    }
    json configJson(size_t i) {
        auto c = metricConfigs().at(i);
        // The call text ends with ")" after the JSON. For "SetMetricConfig(2,0,{...})" the
        // substring starts at "{" and is size-p-1 long, which drops that last ")". at(i) throws if
        // fewer calls were made.
        auto p = c.find('{');
        return json::parse(c.substr(p, c.size() - p - 1));
    }

    std::shared_ptr<ZvManualQueue> work;
    std::shared_ptr<ZvMeasureTracker> tracker;
    std::shared_ptr<MeasureRecorder> host;
    std::shared_ptr<Owner> owner;
    std::shared_ptr<ZvMeasureConfig> cfg;
    ZvRegisterParam param;
};

TEST_F(TrackerTest, ConversionWithoutSlaUsesFallbacks) {
    // No SLA response is set here, so both configurations hold the fallback thresholds checked
    // below.
    ASSERT_TRUE(start());
    ASSERT_EQ(metricConfigs().size(), 2u);
    // rfind with position 0 is a starts-with test. The first configuration is sent as (2,0,...)
    // and the second as (100,0,...).
    EXPECT_EQ(metricConfigs()[0].rfind("SetMetricConfig(2,0,", 0), 0u);
    EXPECT_EQ(metricConfigs()[1].rfind("SetMetricConfig(100,0,", 0), 0u);
    json a = configJson(0), b = configJson(1);
    EXPECT_EQ(a["probeCfg"], json::parse(R"({"FastProbeInterval":100,"NormalProbeInterval":1000,
        "minTimeForSelectProbePoint":1500})"));
    EXPECT_EQ(a["checkCfg"], json::parse(R"({"quicDetectTime":10000,"primaryDetectTime":60000,
        "secondaryDetectTime":300000,"iQRAlpha":0.75,"minDetectCount":10,"maxDetectRTT":400,
        "detectTimeout":1000})"));
    EXPECT_EQ(a["enableAcc"], json::parse(R"({"lossRate":5.0,"avgRTT":90,"jitterRTT":15,
        "mdevRTT":20,"quicRTT":100,"DisableQuicWndDetect":false,"DisableAvgRTTDetect":false,
        "DisableJitterDetect":false,"DisableLossDetect":false})"));
    EXPECT_EQ(a["disableAcc"], json::parse(R"({"lossCount":4,"maxRTTCount":4,"avgRTT":130,
        "toleranceRate":1.1,"minAvgRTT":66,"SecondaryToleranceRate":0.0,"SecondaryJitterRate":0.0,
        "EnableLossDetect":false,"EnableMaxRTTDetect":false,"EnablePrimaryAvgRTTDetect":false,
        "EnablePrimaryDetect":false,"EnableSecondaryDetect":false,"EnableSlaveLossDetect":true})"));
    // The two configurations differ in primaryDetectTime (60000 in the first, 30000 in the second)
    // but share the disable thresholds.
    EXPECT_EQ(b["checkCfg"]["primaryDetectTime"], 30000);
    EXPECT_EQ(b["disableAcc"], a["disableAcc"]);
}

TEST_F(TrackerTest, OptionsAndSlaTable) {
    ZvSlaConfigResponse r;
    r.zv_acc_enable = true;
    r.sla_config = ZvSlaConfig{};
    // By the first case's expectations, 5, 6, 350, 20000, 50, 30, 90000 and 140 become lossCount,
    // maxRTTCount, maxDetectRTT, primaryDetectTime, minAvgRTT, toleranceRate 1.3,
    // secondaryDetectTime and avgRTT.
    r.sla_config->dynamic_threshold_config =
        DynamicThesholdConfig{5, 6, 350, 20000, 50, 30, 90000, 140, 0, 0, 0, 0, 0, 0};
    // The SLA response is stored through the user defaults and read by buildConfigs below, which
    // is called without any start.
    ZvAccUserDefualt::setSlaConfigResponse(r);
    using O = ZvAdditionalOptions;
    // Each case sets some options on a fresh ZvAdditionalOptions and lists only the fields it
    // expects in the first configuration. A percent p turns into a rate of 1 + p/100: 30 gives
    // 1.3, 20 gives 1.2, 0 gives 1.0, and -50 gives 0.5.
    struct Case {
        std::function<void(O &)> set;
        std::map<std::string, json> want;  // "part.key" -> value in the first configuration
        const char *why;
    } cases[] = {
        {[](O &) {},
         {{"checkCfg.primaryDetectTime", 20000},
          {"checkCfg.secondaryDetectTime", 90000},
          {"checkCfg.maxDetectRTT", 350},
          {"disableAcc.lossCount", 5},
          {"disableAcc.maxRTTCount", 6},
          {"disableAcc.avgRTT", 140},
          {"disableAcc.toleranceRate", 1.3},
          {"disableAcc.minAvgRTT", 50}},
         "SLA thresholds, no option"},
        {[](O &o) { o.packetLossEscape = std::make_shared<O::PacketLossEscape>(7); },
         {{"disableAcc.lossCount", 7}, {"disableAcc.EnableLossDetect", true}},
         "loss escape"},
        {[](O &o) { o.maxRttEscape = std::make_shared<O::MaxRttEscape>(3, 250); },
         {{"checkCfg.maxDetectRTT", 250},
          {"disableAcc.maxRTTCount", 3},
          {"disableAcc.EnableMaxRTTDetect", true}},
         "rtt escape"},
        {[](O &o) { o.rttExceptionEscape = std::make_shared<O::RttExceptionEscape>(15000, 40, 0); },
         {{"checkCfg.primaryDetectTime", 15000},
          {"disableAcc.toleranceRate", 1.0},
          {"disableAcc.minAvgRTT", 40},
          {"disableAcc.EnablePrimaryDetect", true},
          {"disableAcc.EnablePrimaryAvgRTTDetect", false}},
         "exception escape"},
        {[](O &o) { o.stopAccRemind = std::make_shared<O::StopAccRemind>(120000, 20, 50); },
         {{"checkCfg.secondaryDetectTime", 120000},
          {"disableAcc.SecondaryToleranceRate", 1.2},
          {"disableAcc.SecondaryJitterRate", 1.5},
          {"disableAcc.EnableSecondaryDetect", true}},
         "reminder"},
        {[](O &o) { o.stopAccRemind = std::make_shared<O::StopAccRemind>(1, -50, 0); },
         {{"disableAcc.SecondaryToleranceRate", 0.5}, {"disableAcc.SecondaryJitterRate", 1.0}},
         "negative percent passes"},
    };
    for (const auto &c : cases) {
        ZvMeasureConfig m;
        m.additionalOptions = std::make_shared<O>();
        c.set(*m.additionalOptions);
        // buildConfigs is static and returns both configurations as a pair, so the table needs no
        // engine or running measurement.
        auto [first, second] = ZvMeasureTracker::buildConfigs(m);
        json a = json::parse(first.toJson()), b = json::parse(second.toJson());
        for (const auto &[path, v] : c.want) {
            // Splits at the first dot: "disableAcc.lossCount" is looked up as
            // a["disableAcc"]["lossCount"].
            auto dot = path.find('.');
            EXPECT_EQ(a[path.substr(0, dot)][path.substr(dot + 1)], v) << c.why << " " << path;
        }
        // The links' configuration keeps the settings' window and the SLA's others.
        EXPECT_EQ(b["checkCfg"]["primaryDetectTime"], 30000) << c.why;
        EXPECT_EQ(b["checkCfg"]["maxDetectRTT"], 350) << c.why;
        EXPECT_EQ(b["checkCfg"]["secondaryDetectTime"], 90000) << c.why;
        EXPECT_EQ(b["disableAcc"], a["disableAcc"]) << c.why;
    }
}

TEST_F(TrackerTest, StartFailureTable) {
    // `set` breaks one input or makes one engine call fail. `code` is the ZvError code the start
    // must report, and every case must leave the tracker disabled with no delegate held.
    struct Case {
        std::function<void()> set;
        int64_t code;
        bool enabledAfter;
        const char *why;
    } cases[] = {
        {[this] { cfg->mode = static_cast<AccMode>(5); }, -2, false, "bad mode"},
        {[this] { cfg->addr = "1.2.3.4"; }, -1, false, "bad address"},
        {[this] {
             // An empty address is only refused once the data key is cleared too, and this gives
             // -23 rather than the bad-address -1.
             cfg->addr = "";
             param.dataKey.clear();
         },
         -23, false, "no address without registration"},
        {[this] {
             // engine->fail maps a call name to the error it returns. All three engine refusals
             // surface as code 4, whichever step failed.
             engine->fail["SetMetricConfig"] = {1, "set metric config failed"};
         },
         4, false, "configuration refused"},
        // Past these steps the host hears onNoPolicy: nothing may go on running.
        {[this] {
             engine->fail["StartZvMetricService"] = {1, "no"};
         },
         4, false, "service start refused"},
        {[this] {
             engine->fail["SendZvMetricAccEvent"] = {1, "no"};
         },
         4, false, "acc event refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case begins from a stopped tracker with the service stop run, no engine failures,
        // no recorded calls and a fresh default config. This keeps the mode or failure of the
        // previous case from leaking in.
        tracker->stopMeasure();
        work->runPending();
        engine->fail.clear();
        engine->calls.clear();
        cfg = std::make_shared<ZvMeasureConfig>();
        cfg->addr = "10.9.0.1:7000";
        param.dataKey = "key";
        c.set();
        std::optional<ZvError> error;
        EXPECT_FALSE(start(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(tracker->isEnabled(), c.enabledAfter);
        // Runs the teardown the failed start queued before checking that no delegate is left held.
        work->runPending();
        EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
        // A bad mode and a missing address are found before any engine call; the other codes are
        // reached after some metric calls.
        if (c.code == -2 || c.code == -23) {
            EXPECT_TRUE(engine->metricCalls().empty());
        }
    }
    EXPECT_EQ(std::string("ZvMeasureConfig.mode is invalid"), [&] {
        // A different out-of-range mode gives the same message; this cfg stays in place until
        // TearDown stops the tracker.
        cfg->mode = static_cast<AccMode>(7);
        std::optional<ZvError> e;
        start(&e);
        return e->localizedDescription();
    }());
}

TEST_F(TrackerTest, NetworkStatesTable) {
    // In each case the host's acceleration state and the two links are set after a fresh restart,
    // and `host` lists what the host must hear. Not accelerating, the host hears nopolicy at once
    // with 2 for Wi-Fi only, 1 for cellular only and 3 for no network. Accelerating, no network
    // stops at once, while a single link waits waitMs of work-queue time.
    struct Case {
        bool acc;
        bool wifi, cell;
        int64_t waitMs;
        std::vector<std::string> host;
        const char *why;
    } cases[] = {
        {false, true, false, 0, {"nopolicy 2"}, "Wi-Fi only, not accelerating: at once"},
        {false, false, true, 0, {"nopolicy 1"}, "cellular only, not accelerating"},
        {false, false, false, 0, {"nopolicy 3"}, "no network, not accelerating"},
        {true, false, false, 0, {"stop 3 onNetworkUnavailable"}, "no network, accelerating"},
        {true, true, false, 0, {}, "single link while accelerating waits"},
        {true, true, false, 10000, {"stop 1 SIGNAL_NETWORK_CARD"}, "after delayRemindTime"},
        {false, true, true, 0, {}, "both links: probes only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(restart(c.acc));
        setLinks(c.wifi, c.cell);
        // With waitMs 0 the work queue's clock does not move, so the single-link advice of the
        // accelerating case stays pending. Passing 10000 reaches delayRemindTime and gives "stop 1
        // SIGNAL_NETWORK_CARD".
        settle(std::chrono::milliseconds(c.waitMs));
        EXPECT_EQ(hostSeen(), c.host);
    }
}

// A path that is up with no Wi-Fi or cellular link (unnamed ethernet or veth
// links) is no network to the measurement, at start and later; the log names
// the interfaces and the call that names their kinds.
TEST_F(TrackerTest, NoUsableLinkIsNoNetwork) {
    // Gives eth9 an IPv4 address and settles a satisfied path whose only interface is wired
    // Ethernet, so the path is up but has no Wi-Fi or cellular link.
    auto ethernetOnly = [this] {
        paths->setAddresses({{"eth9", AF_INET, "10.2.0.2"}});
        settlePath(make_path({{"eth9", ZvNwInterfaceType::wiredEthernet}}, ZvPathStatus::satisfied));
    };
    struct Case {
        bool acc;
        bool atStart;  // the path had no usable link before the start
        std::vector<std::string> host;
    } cases[] = {
        {false, true, {"nopolicy 3"}},
        {true, true, {"stop 3 onNetworkUnavailable"}},
        {false, false, {"nopolicy 3"}},
        {true, false, {"stop 3 onNetworkUnavailable"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.acc ? "accelerating" : "not accelerating") +
                     (c.atStart ? ", at start" : ", later"));
        // Stop, both links up and a settle give every case the same starting path, whether or not
        // the previous case left Ethernet only.
        tracker->stopMeasure();
        setLinks(true, true);
        settle();
        if (c.atStart) ethernetOnly();
        owner->acc = c.acc;
        // Drops earlier log lines, so the check below only finds lines logged by this case.
        syslog.take();
        ASSERT_TRUE(start());
        settle();
        if (!c.atStart) {
            // In the "later" cases, what the start told the host is drained before the path
            // changes, so only the change's notification is compared.
            hostSeen();
            ethernetOnly();
            settle();
        }
        EXPECT_EQ(hostSeen(), c.host);
        bool named = false;
        for (const auto &l : syslog.take())
            named |= l.find("interfaces seen: [eth9]") != std::string::npos &&
                     l.find("zvSetInterfaceKind") != std::string::npos;
        EXPECT_TRUE(named);
    }
}

TEST_F(TrackerTest, SingleLinkEventCancelledByReturn) {
    owner->acc = true;
    ASSERT_TRUE(start());
    settle();
    hostSeen();
    // Wi-Fi is gone for 4 s of work-queue time, short of the 10 s delayRemindTime, and then comes
    // back. The pending single-link advice is dropped, so even 20 s more brings nothing.
    setLinks(false, true);
    settle(std::chrono::milliseconds(4000));
    setLinks(true, true);
    settle(std::chrono::milliseconds(20000));
    EXPECT_EQ(hostSeen(), std::vector<std::string>{});
}

TEST_F(TrackerTest, EventQueuedBeforeStopDoesNothing) {
    for (bool acc : {true, false}) {
        SCOPED_TRACE(acc ? "accelerating" : "not accelerating");
        owner->acc = acc;
        // Each round restarts, with both links up, from whatever the previous round left. The
        // first round runs from the fixture's start state.
        setLinks(true, true);
        ASSERT_TRUE(start());
        settle();
        hostSeen();
        // The network change queues its event on the work queue; the stop
        // comes before the work queue runs it.
        setLinks(false, true);
        netQueue->advance(std::chrono::milliseconds(500));
        // Makes sure the event really waits on the work queue, so the stop below lands between its
        // queuing and its run.
        ASSERT_GT(work->pendingCount(), 0u);
        tracker->stopMeasure();
        // Calls are cleared after the stop, so any single-link event found below can only come
        // from the stale event run afterwards.
        engine->calls.clear();
        work->runPending();
        work->advance(std::chrono::milliseconds(20000));
        EXPECT_EQ(hostSeen(), std::vector<std::string>{});
        EXPECT_TRUE(engine->metricCalls("SendZvMetricPhyEvent(1").empty());
    }
}

// A change of no network that was under way when its measurement stopped
// reaches the tracker late: nothing is told, after the stop and once the
// next measurement runs alike; the running one's own changes are told.
TEST_F(TrackerTest, ChangeUnderWayForAnEndedMeasurementIsIgnored) {
    for (bool acc : {true, false}) {
        SCOPED_TRACE(acc ? "accelerating" : "not accelerating");
        owner->acc = acc;
        ASSERT_TRUE(start());
        settle();
        // generation() identifies a measurement. Calls carrying an ended generation must be
        // ignored.
        const uint64_t ended = tracker->generation();
        tracker->stopMeasure();
        settle();
        // Changes under way for the ended measurement come in late: unheard.
        const auto lateChangesAreUnheard = [&] {
            hostSeen();
            // State 0 is no network, which a current generation turns into "nopolicy 3" or "stop 3
            // onNetworkUnavailable" below. onNoUsableLink with the old generation must be ignored
            // too.
            tracker->onNetworkChanged(ended, 0, {});
            tracker->onNoUsableLink(ended, {"eth9"});
            settle();
            EXPECT_EQ(hostSeen(), std::vector<std::string>{});
        };
        lateChangesAreUnheard();
        ASSERT_TRUE(start());
        settle();
        lateChangesAreUnheard();
        // The same change with the running measurement's generation is told, which shows the late
        // ones above were dropped for their generation and not for their content.
        tracker->onNetworkChanged(tracker->generation(), 0, {});
        settle();
        EXPECT_EQ(hostSeen(),
                  std::vector<std::string>{acc ? "stop 3 onNetworkUnavailable" : "nopolicy 3"});
        tracker->stopMeasure();
        settle();
    }
}

// A change taken for one measurement and held while that measurement stops
// and the next starts acts in neither: no advice or onNoPolicy, and the new
// measurement's probes stay as it set them.
TEST_F(TrackerTest, ChangeHeldAcrossStopAndStartActsInNeither) {
    struct Case {
        bool acc;
        int64_t state;
        const char *why;
    } cases[] = {
        {false, 1, "cellular only"},
        {false, 2, "Wi-Fi only"},
        {false, 0, "no network"},
        {true, 1, "cellular only, accelerating"},
        {true, 0, "no network, accelerating"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(restart(c.acc));
        // The generation of the measurement the held change belongs to, compared after the swap to
        // prove a new measurement took over.
        const uint64_t first = tracker->generation();
        bool held = true;
        // The hook runs when the tracker takes a change. Only on its first call (std::exchange
        // returns true once) does it stop and start again, so the change is acted on after its
        // measurement has ended and the next has begun.
        tracker->setChangeTakenHookForTesting([&] {
            if (!std::exchange(held, false)) return;
            tracker->stopMeasure();
            EXPECT_TRUE(start());
        });
        // States are 1 for cellular only, 2 for Wi-Fi only and 0 for no network, none of which may
        // reach the host here.
        tracker->onNetworkChanged(first, c.state, {});
        // What the held change queued runs before the new measurement hears
        // its own first change.
        work->runPending();
        settle(std::chrono::milliseconds(20000));
        tracker->setChangeTakenHookForTesting(nullptr);
        EXPECT_FALSE(held);
        EXPECT_NE(tracker->generation(), first);
        EXPECT_EQ(hostSeen(), std::vector<std::string>{});
        // The new measurement's own start left the Wi-Fi probe running, and the cellular probe
        // running only when accelerating. The stale change must not alter either.
        EXPECT_TRUE(ZvMetricManager::shared().wifiMetric.isStart);
        EXPECT_EQ(ZvMetricManager::shared().mobileMetric.isStart, c.acc);
    }
}

// Whatever the order of starts and stops (the tunnel's extension starts a
// measurement on each request, running or not), the monitor holds one
// listener of the tracker while a measurement runs and none once it ended.
TEST_F(TrackerTest, NoListenerOutlivesItsMeasurement) {
    // Baseline of monitor listeners before any step, since the fixture's other parts may hold
    // their own.
    const size_t none = monitor->registrationCount();
    // s: a start, x: a stop.
    for (const char *steps : {"ssx", "sssx", "sxsx", "ssxsx", "sxssx", "sxxsx"}) {
        SCOPED_TRACE(steps);
        for (const char *p = steps; *p; p++) {
            if (*p == 's')
                ASSERT_TRUE(start());
            else
                tracker->stopMeasure();
            settle();
            EXPECT_EQ(monitor->registrationCount(), none + (*p == 's' ? 1 : 0))
                << "after step " << p - steps + 1;
        }
    }
}

TEST_F(TrackerTest, StaleStopLeavesTheNextMeasurement) {
    ASSERT_TRUE(start());
    settle();
    // The stop leaves the service stop pending on the work queue, and the next start comes before
    // that queue runs.
    tracker->stopMeasure();  // its service stop waits on the work queue
    ASSERT_TRUE(start());
    // Running the stale stop must not end the new measurement: it stays enabled, keeps the
    // delegate and makes no StopZvMetricService call.
    work->runPending();
    EXPECT_TRUE(tracker->isEnabled());
    EXPECT_EQ(ZvMetricNative::heldDelegate(), tracker);
    EXPECT_EQ(engine->metricCalls("StopZvMetricService").size(), 0u);
    tracker->stopMeasure();
    work->runPending();
    // Only the second stop reaches the service, once.
    EXPECT_EQ(engine->metricCalls("StopZvMetricService").size(), 1u);
    EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
}

TEST_F(TrackerTest, ServiceNotificationsTable) {
    // The summary manager is reset, since the notifications below also record summary events.
    ZvSummaryInfoManager::shared().resetForTesting();
    ASSERT_TRUE(start());
    settle();
    hostSeen();
    auto d = ZvMetricNative::heldDelegate();
    ASSERT_EQ(d, tracker);
    // Fields read as mode, whether the disable is mandatory, code and message, per the host
    // strings expected below. An enable gives "start 1", and an advised disable gives "stop 5
    // slow".
    d->notifyEnableAcc(ZvEnableAccEvent(zv_acc_event{2, false, 1, "rtt"}));
    d->notifyDisableAcc(ZvDisableAccEvent(zv_acc_event{2, false, 5, "slow"}));
    // A mandatory disable is told to the host as an exception and also to the owner as an escape.
    d->notifyDisableAcc(ZvDisableAccEvent(zv_acc_event{2, true, -6, "silent"}));
    // The output is reported to the host as "rtt 2 33", and the status as "nopolicy 2 x".
    d->notifyMetricOutput(ZvMetricOutput(zv_metric_output{2, "acc", 2, 1, "l", "p", "r", 33}));
    d->notifyStatus(2, "x");
    EXPECT_EQ(hostSeen(), (std::vector<std::string>{"start 1", "stop 5 slow", "exception -6 silent",
                                                    "rtt 2 33", "nopolicy 2 x"}));
    EXPECT_EQ(owner->escapes, std::vector<std::string>{"-6 silent"});
    d->notifyBestProbeAddr(ZvBestProbeAddrEvent(zv_best_probe_addr_event{"1.2.3.4:7000", "wifi"}));
    // The "acc" report with ":::" leaves no entry. The later Wi-Fi report replaces the first, and
    // only the host part without the port is kept, so the map is wifi -> 5.6.7.8.
    d->notifyBestProbeAddr(ZvBestProbeAddrEvent(zv_best_probe_addr_event{":::", "acc"}));
    d->notifyBestProbeAddr(ZvBestProbeAddrEvent(zv_best_probe_addr_event{"5.6.7.8:1", "wifi"}));
    EXPECT_EQ(tracker->detectIpMap(), (std::map<std::string, std::string>{{"wifi", "5.6.7.8"}}));
    // The probe addresses are the configured address, whatever best addresses are reported.
    EXPECT_EQ(tracker->mProbeAddrs(), "10.9.0.1:7000");
    tracker->stopMeasure();
    // Stopping clears both the best-address map and the probe addresses at once, without the work
    // queue running.
    EXPECT_TRUE(tracker->detectIpMap().empty());
    EXPECT_EQ(tracker->mProbeAddrs(), "");
}

// The service repeats a mandatory disable with every failed sample until
// its queued stop reaches it: one escape per measurement, and no advice
// from a measurement that escaped or ended; the next measurement may
// escape again.
TEST_F(TrackerTest, EscapeOncePerMeasurement) {
    const auto silent = ZvDisableAccEvent(zv_acc_event{2, true, -6, "silent"});
    const auto slow = ZvDisableAccEvent(zv_acc_event{2, false, 5, "slow"});
    for (const char *round : {"first", "second"}) {
        SCOPED_TRACE(round);
        owner->escapes.clear();
        ASSERT_TRUE(start());
        settle();
        hostSeen();
        auto d = ZvMetricNative::heldDelegate();
        ASSERT_EQ(d, tracker);
        // The repeated mandatory disable and the advised one after it are dropped once this
        // measurement has escaped.
        d->notifyDisableAcc(silent);
        d->notifyDisableAcc(silent);
        d->notifyDisableAcc(slow);
        EXPECT_EQ(hostSeen(), std::vector<std::string>{"exception -6 silent"});
        EXPECT_EQ(owner->escapes, std::vector<std::string>{"-6 silent"});
        // Stopped, with the service's stop still queued.
        tracker->stopMeasure();
        // The tracker is stopped but the service's stop is still queued, so the service may still
        // notify. Neither kind of disable may reach the host or the owner now.
        d->notifyDisableAcc(silent);
        d->notifyDisableAcc(slow);
        EXPECT_EQ(hostSeen(), std::vector<std::string>{});
        EXPECT_EQ(owner->escapes.size(), 1u);
        // Runs the queued service stop, so the next round starts from a stopped service and may
        // escape again.
        work->runPending();
    }
}

// SOCKS5-mode status changes reach the service as acceleration events and
// move the probes; other modes and launching are not the tracker's.
TEST_F(TrackerTest, StatusChangeTable) {
    // accType 2 is the SOCKS5 mode that the tracker handles. `accEvents` holds the call text up to
    // the second comma (mode and status), and `accAfter` is the tracker's acceleration state
    // afterwards.
    struct Case {
        int64_t accType;
        AccStatus status;
        std::vector<std::string> accEvents;  // SendZvMetricAccEvent(mode,status,...) prefixes
        bool accAfter;
        bool bothProbes;  // the acceleration-open action starts both links' probes
        const char *why;
    } cases[] = {
        {2, AccStatus::started, {"SendZvMetricAccEvent(2,1"}, true, true, "SOCKS5 started"},
        {2, AccStatus::launched, {"SendZvMetricAccEvent(2,0"}, false, false,
         "launched is not started"},
        {2, AccStatus::idle, {"SendZvMetricAccEvent(2,0"}, false, false, "SOCKS5 idle"},
        {2, AccStatus::launching, {}, false, false, "launching: ignored"},
        {1, AccStatus::started, {}, false, false, "VPN status: ignored"},
        {0, AccStatus::started, {}, false, false, "no type: ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        tracker->stopMeasure();
        settle();
        ZvMetricManager::shared().resetForTesting();
        owner->acc = false;
        // Each case starts not accelerating with Wi-Fi only, then resets the probe flags and
        // clears the recorded calls. This way only the status change can start both probes or send
        // an acceleration event.
        setLinks(true, false);
        ASSERT_TRUE(start());
        settle();
        hostSeen();
        engine->calls.clear();
        ZvMetricManager::shared().resetForTesting();
        // Both links come up without a settle, so the status change is handled with both links
        // present.
        setLinks(true, true);
        tracker->onAccStatusChange(rawValue(c.status), 0, c.accType);
        work->runPending();
        std::vector<std::string> got;
        for (auto &call : engine->metricCalls("SendZvMetricAccEvent"))
            got.push_back(call.substr(0, call.find(',', call.find(',') + 1)));
        // started sends status 1, launched and idle send 0, and launching or any other type sends
        // nothing.
        EXPECT_EQ(got, c.accEvents);
        EXPECT_EQ(tracker->accStatus(), c.accAfter);
        // A second run for whatever the first run queued, such as the probe starts of the
        // acceleration-open action.
        work->runPending();
        EXPECT_EQ(ZvMetricManager::shared().wifiMetric.isStart &&
                      ZvMetricManager::shared().mobileMetric.isStart,
                  c.bothProbes);
    }
    // After the stop a status change does nothing.
    tracker->stopMeasure();
    settle();
    engine->calls.clear();
    // Even a SOCKS5 start after the stop sends no event and leaves the tracker not accelerating.
    tracker->onAccStatusChange(rawValue(AccStatus::started), 0, 2);
    work->runPending();
    EXPECT_TRUE(engine->metricCalls("SendZvMetricAccEvent").empty());
    EXPECT_FALSE(tracker->accStatus());
}

// What the host is advised also goes into the session summary.
TEST_F(TrackerTest, AdviceReachesTheSummary) {
    using E = ZvSummaryInfo::EventInfo;
    struct Case {
        std::function<void()> cause;
        // Summary events expected from the cause, as code and message. Single link gives 1001, no
        // network 1003 and an advised disable 1005, while a mandatory disable records -6 and also
        // sets endReason to -6.
        std::vector<std::pair<int64_t, std::string>> events;
        int64_t endReason;
        const char *why;
    } cases[] = {
        {[this] {
             setLinks(true, false);
             settle(std::chrono::milliseconds(10000));
         },
         {{1001, "notifyStopZvAcc: SIGNAL_NETWORK_CARD"}},
         std::numeric_limits<int64_t>::max(),
         "single link"},
        {[this] {
             setLinks(false, false);
             settle();
         },
         {{1003, "notifyStopZvAcc: onNetworkUnavailable"}},
         std::numeric_limits<int64_t>::max(),
         "no network"},
        {[] {
             ZvMetricNative::heldDelegate()->notifyDisableAcc(
                 ZvDisableAccEvent(zv_acc_event{2, false, 5, "slow"}));
         },
         {{1005, "notifyStopZvAcc: slow"}},
         std::numeric_limits<int64_t>::max(),
         "advised disable"},
        {[] {
             ZvMetricNative::heldDelegate()->notifyDisableAcc(
                 ZvDisableAccEvent(zv_acc_event{2, true, -6, "silent"}));
         },
         {{-6, "onAccException: silent"}},
         -6,
         "mandatory disable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        tracker->stopMeasure();
        settle();
        setLinks(true, true);
        settle();
        owner->acc = true;
        ASSERT_TRUE(start());
        settle();
        // Reset after the start, so only what the cause records is compared.
        ZvSummaryInfoManager::shared().resetForTesting();
        c.cause();
        std::vector<std::pair<int64_t, std::string>> got;
        // Network changes (2000) are recorded by the monitor, not the tracker.
        for (const E &e : ZvSummaryInfoManager::shared().getEventInfos())
            if (e.event != 2000) got.emplace_back(e.event, e.msg);
        EXPECT_EQ(got, c.events);
        // Advice leaves endReason at the int64 maximum; only the mandatory disable sets it to its
        // code.
        EXPECT_EQ(ZvSummaryInfoManager::shared().summaryInfo().endReason, c.endReason);
    }
}

// A second start while one runs takes over: the service and its delegate
// stay, the new settings rule, and the first measurement's pending advice
// gives way to the second's.
TEST_F(TrackerTest, SecondStartTakesOver) {
    owner->acc = true;
    ASSERT_TRUE(start());
    settle();
    hostSeen();
    setLinks(true, false);
    netQueue->advance(std::chrono::milliseconds(500));
    // Wi-Fi only while accelerating: the single-link advice is now pending for the first config's
    // 10000 ms.
    work->runPending();  // advice due in 10 s
    // A copy of the running config with only delayRemindTime shortened to 2000 ms.
    auto second = std::make_shared<ZvMeasureConfig>(*cfg);
    second->delayRemindTime = 2000;
    // The second start replaces the config and keeps the same tracker as the service's delegate.
    ASSERT_TRUE(tracker->startMeasure(second, owner, param, nullptr));
    EXPECT_EQ(tracker->measureConfig(), second);
    EXPECT_EQ(ZvMetricNative::heldDelegate(), tracker);
    settle(std::chrono::milliseconds(2000));
    // The advice comes after the second config's 2 s. Another 10 s brings nothing, so the first
    // measurement's pending advice was dropped.
    EXPECT_EQ(hostSeen(), std::vector<std::string>{"stop 1 SIGNAL_NETWORK_CARD"});
    work->advance(std::chrono::milliseconds(10000));
    EXPECT_EQ(hostSeen(), std::vector<std::string>{});
    // Each start calls StartZvMetricService, but the single stop calls StopZvMetricService only
    // once.
    EXPECT_EQ(engine->metricCalls("StartZvMetricService").size(), 2u);
    tracker->stopMeasure();
    work->runPending();
    EXPECT_EQ(engine->metricCalls("StopZvMetricService").size(), 1u);
    EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
}

// The owner's escape can reach stop while a start is in progress on the
// same or another thread; the stop must not wait for that start.
class StoppingOwner : public Owner {
  public:
    // Set after construction; accStatus calls stop on it during the start.
    std::shared_ptr<ZvMeasureTracker> tracker;
    // The start asks the owner for its status, so this stop arrives while the start is still
    // running.
    bool accStatus() override {
        tracker->stopMeasure();  // returns at once; the start ends the measurement
        return false;
    }
};

TEST_F(TrackerTest, StopDuringStartIsCarriedOutByTheStart) {
    auto stopping = std::make_shared<StoppingOwner>();
    stopping->tracker = tracker;
    // The start still reports success, yet the measurement is already off when it returns, and its
    // service stop waits on the work queue.
    ASSERT_TRUE(tracker->startMeasure(cfg, stopping, param, nullptr));
    EXPECT_FALSE(tracker->isEnabled());
    work->runPending();
    // The stop requested mid-start reaches the service once and releases the delegate.
    EXPECT_EQ(engine->metricCalls("StopZvMetricService").size(), 1u);
    EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
    // The tracker takes the next start normally.
    ASSERT_TRUE(start());
    EXPECT_TRUE(tracker->isEnabled());
}

}  // namespace
}  // namespace zvacc::test
