// The measurement manager with manual queues, a fake extension delivery and
// a fake VPN service: where a start goes, how it ends, stops in every state,
// stop and start back to back, and the VPN moving the measurement.
#include "sdk/Measure/zv_measure_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/zv_if_kind.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Measure/measure_recorder.h"
#include "sdk/sdk_fixture.h"

namespace zvacc::test {
namespace {

using S = ZvMeasureManager::Status;
using V = std::vector<std::string>;

using Host = MeasureRecorder;

// A service whose status the test sets; its changes reach the status
// listeners as the real services' do.
class FakeService : public ZvVpnServiceBase {
  public:
    using ZvVpnServiceBase::ZvVpnServiceBase;
    // Returns no error and changes no status; the tests move the service's status themselves with
    // transformStatus, as vpnStarted does.
    std::optional<ZvError> start(std::shared_ptr<AccConfig>, std::shared_ptr<ZvAccClient>) override {
        return std::nullopt;
    }
    // Counts calls so MandatoryDisableEscapes can check that a disable stops the SOCKS5 service
    // exactly once, before any queue is drained.
    void stop() override { stops++; }
    // Answers false through the callback at once, on the caller's thread, so no queue has to run
    // for the reply.
    void updateDirect(bool, bool, std::function<void(bool)> c) override { c(false); }
    bool updateDirect(bool, bool) override { return false; }
    void resume(std::function<void(std::shared_ptr<AccConfig>)>) override {}
    // Reports status 0 synchronously; nothing here depends on the status the fake was given with
    // transformStatus.
    void getVpnStatus(std::function<void(int64_t)> c) override { c(0); }
    void addEventInfo(const ZvSummaryInfo::EventInfo &) override {}
    void changeLogLevelToVPN(LogLevel) override {}
    int stops = 0;
};

// A manual queue that runs a hook just before it takes a block: the test's
// way into the gap between a compare-and-set and the block it queues.
class HookedQueue : public ZvManualQueue {
  public:
    using ZvManualQueue::ZvManualQueue;
    // Cleared by std::exchange before it runs, so the hook fires once, and a hook that queues on
    // this same queue does not fire itself again.
    std::function<void()> beforeNext;
    void async(std::function<void()> fn) override {
        if (auto h = std::exchange(beforeNext, nullptr)) h();
        ZvManualQueue::async(std::move(fn));
    }
};

class ManagerTest : public SdkFixture {
  protected:
    // The table tests call TearDown and SetUp once per case. Every recorded vector, hook and error
    // is a fixture member, so each must be reset here or it would leak into the next case.
    void SetUp() override {
        SdkFixture::SetUp();
        registrations.clear();
        sent.clear();
        replies.clear();
        registerError.reset();
        onRegister = nullptr;
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        zv_if_kind_set("wlan9", ZV_IF_WIFI);
        zv_if_kind_set("wwan9", ZV_IF_CELLULAR);
        clientWork = std::make_shared<ZvManualQueue>("client");
        clientStatus = std::make_shared<ZvManualQueue>("status");
        // Each service the client builds is kept in vpn or socks so the test can drive its status.
        // A later build replaces the earlier pointer.
        zv_seams().makeVpnService = [this](std::shared_ptr<ZvQueue> w,
                                           std::shared_ptr<ZvQueue> s) {
            vpn = std::make_shared<FakeService>(AccType::vpn, w, s);
            return vpn;
        };
        zv_seams().makeSocksService = [this](std::shared_ptr<ZvQueue> w,
                                             std::shared_ptr<ZvQueue> s) {
            socks = std::make_shared<FakeService>(AccType::socks5, w, s);
            return socks;
        };
        // Records "deviceId rawMode", for example "dev " plus the mode's raw value after
        // setupDatakey("dk", "dev"). onRegister runs inside the start job's registration, before
        // the result is returned, and registerError turns that result into a failure.
        zv_seams().registerFlow = [this](const ZvRegisterParam &p, AccMode mode) {
            registrations.push_back(p.deviceId + " " + std::to_string(rawValue(mode)));
            if (onRegister) onRegister();
            if (registerError) return ZvResult<RegisterResult>::fail(*registerError);
            return ZvResult<RegisterResult>::ok(RegisterResult{});
        };
        // Swallows every message and never calls back.
        zv_seams().sendMessage = [](const std::string &, bool,
                                    std::function<void(const std::string &)>) {};
        // The client's queues are manual, so nothing it posts runs until drain.
        client = ZvAccClient::Impl::createWithQueues(clientWork, clientStatus);
        work = std::make_shared<HookedQueue>("measure");
        // The manager is built on the hooked queue and installed on the client, so
        // client->startMeasure reaches this manager and its jobs wait for drain.
        manager = ZvMeasureManager::create(client, work);
        client->impl().measure = manager;
        host = std::make_shared<Host>();
        ZvCallbackManager::measure().registerMeasureCallback(host);
        cfg = std::make_shared<ZvMeasureConfig>();
        cfg->addr = "10.9.0.1:7000";
        // Both links come up, and advancing the fixture's network queue lets that state through
        // before any start. The "not connected" case repeats this with both links down and then
        // gets -26.
        setLinks(true, true);
        netQueue->advance(std::chrono::milliseconds(500));
    }
    void TearDown() override {
        // The tracker is stopped directly and the queues drained first, so no measurement or
        // queued job survives into the next case.
        manager->measureTracker()->stopMeasure();
        drain();
        ZvCallbackManager::measure().unRegisterMeasureCallback(host);
        zv_if_kind_unset(nullptr);
        ZvMetricNative::resetForTesting();
        ZvMetricManager::shared().resetForTesting();
        SdkFixture::TearDown();
    }
    // Installs the fake delivery: messages are recorded, replies held.
    void withDelivery() {
        // Each message's case name is recorded and its reply callback is held, not called. Tests
        // answer later through replies[i], which lets a stop or a status change land between the
        // send and the answer.
        zv_seams().deliverToExtension = [this](const ZvTunnel::AppMsg &m,
                                               std::function<void(const ZvTunnel::VpnMsg &)> r) {
            sent.push_back(zv_msg_case_name(m));
            replies.push_back(std::move(r));
            return true;
        };
    }
    void vpnStarted() {
        client->setAccType(AccType::vpn);
        // launching and then started, in that order, as a real launch reports them. The manager's
        // accStatus turns true only after this.
        vpn->transformStatus(AccStatus::launching, 0, std::nullopt);
        vpn->transformStatus(AccStatus::started, 0, std::nullopt);
    }
    // Each round runs the measure, callback and client queues in turn. A block that a later queue
    // posts to an earlier one runs in the next round, so three rounds cover chains of hops that
    // deep.
    void drain() {
        for (int i = 0; i < 3; i++) {
            work->runPending();
            callbacks->runPending();
            clientWork->runPending();
        }
    }
    V hostSeen() {
        // Drains first so that callbacks still on the callback queue reach the recorder. take()
        // then empties it, so each call shows only what is new.
        drain();
        return host->take();
    }
    std::shared_ptr<ZvMeasureTracker> tracker() { return manager->measureTracker(); }
    // Counted from the engine's recorded calls named StopZvMetricService.
    size_t serviceStops() { return engine->metricCalls("StopZvMetricService").size(); }

    std::shared_ptr<ZvManualQueue> clientWork, clientStatus;
    std::shared_ptr<HookedQueue> work;
    std::shared_ptr<ZvAccClient> client;
    std::shared_ptr<FakeService> vpn, socks;
    std::shared_ptr<ZvMeasureManager> manager;
    std::shared_ptr<Host> host;
    std::shared_ptr<ZvMeasureConfig> cfg;
    V registrations, sent;
    std::vector<std::function<void(const ZvTunnel::VpnMsg &)>> replies;
    std::optional<ZvError> registerError;
    std::function<void()> onRegister;
};

TEST_F(ManagerTest, WhereAStartGoesAndHowItEnds) {
    struct Case {
        const char *why;
        std::function<void()> set;
        std::optional<ZvTunnel::VpnMsg> reply;  // the extension's answer, when asked
        S want;
        V host;
        V sent;
        bool trackerRuns;
        size_t registrations;
    } cases[] = {
        {"SOCKS5 without data key: tracker only", [this] { client->setAccType(AccType::socks5); },
         {}, S::luanchedOnApp, {}, {}, true, 0},
        {"SOCKS5 with data key: registration first",
         [this] {
             client->setAccType(AccType::socks5);
             client->setupDatakey("dk", "dev");
         },
         {}, S::luanchedOnApp, {}, {}, true, 1},
        {"registration fails",
         [this] {
             client->setAccType(AccType::socks5);
             client->setupDatakey("dk", "dev");
             // The code and message come back to the host unchanged as "nopolicy -26 no connected
             // network".
             registerError = ZvError::sdk("no connected network", -26);
         },
         {}, S::idle, {"nopolicy -26 no connected network"}, {}, false, 1},
        {"tracker refuses the mode",
         [this] {
             client->setAccType(AccType::socks5);
             // A mode value outside the enum; the tracker refuses it with -2 and the host hears
             // the reason.
             cfg->mode = static_cast<AccMode>(9);
         },
         {}, S::idle, {"nopolicy -2 ZvMeasureConfig.mode is invalid"}, {}, false, 0},
        {"not connected",
         [this] {
             client->setAccType(AccType::socks5);
             // Here the host line is just "nopolicy -26": the recorder adds " text" only when a
             // message is present.
             setLinks(false, false);
             netQueue->advance(std::chrono::milliseconds(500));
         },
         {}, S::idle, {"nopolicy -26"}, {}, false, 0},
        {"VPN mode, VPN not started: in the app", [this] { client->setAccType(AccType::vpn); },
         {}, S::luanchedOnApp, {}, {}, true, 0},
        {"VPN started, no delivery yet", [this] { vpnStarted(); }, {}, S::idle,
         {"nopolicy -1 vpn not luanch"}, {}, false, 0},
        {"VPN started, extension succeeds",
         [this] {
             // The VPN is started but no delivery was installed, in contrast to the case just
             // before, which fails with -1 and no message sent.
             vpnStarted();
             withDelivery();
         },
         ZvTunnel::success{}, S::luanchedOnVPN, {}, {"startMeasure"}, false, 0},
        {"VPN started, extension answers empty",
         [this] {
             vpnStarted();
             withDelivery();
         },
         ZvTunnel::empty{}, S::luanchedOnVPN, {}, {"startMeasure"}, false, 0},
        {"VPN started, extension fails",
         [this] {
             vpnStarted();
             withDelivery();
         },
         ZvTunnel::error{5, "bad"}, S::idle, {"nopolicy 5 bad"}, {"startMeasure"}, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        // TEST_F gives one fixture for the whole loop, so each case tears down and rebuilds it.
        TearDown();
        SetUp();
        c.set();
        drain();
        // Drops whatever the case's own setup produced, so the host lines checked below come only
        // from the start.
        hostSeen();
        client->startMeasure(cfg);
        // A start is decided on the caller's thread: the status is willLuanching before any queue
        // has run.
        EXPECT_EQ(manager->status(), S::willLuanching);
        drain();
        if (c.reply) {
            ASSERT_EQ(replies.size(), 1u);
            // The extension's answer arrives only after the start job ran and sent startMeasure,
            // as a late reply would.
            replies[0](*c.reply);
        }
        EXPECT_EQ(manager->status(), c.want);
        EXPECT_EQ(hostSeen(), c.host);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(tracker()->isEnabled(), c.trackerRuns);
        EXPECT_EQ(registrations.size(), c.registrations);
        // Whatever happened, the next start is taken once idle.
        if (c.want == S::idle) {
            registerError.reset();
            cfg->mode = AccMode::redundant;
            client->startMeasure(cfg);
            EXPECT_EQ(manager->status(), S::willLuanching);
            drain();
            EXPECT_NE(manager->status(), S::willLuanching);
        }
    }
}

TEST_F(ManagerTest, SecondStartIsIgnoredAndKeepsTheFirstSettings) {
    client->setAccType(AccType::socks5);
    auto second = std::make_shared<ZvMeasureConfig>();
    // The second start, made while the first job is still queued, must not replace the settings.
    // The same holds once the first has run.
    manager->startMeasure(cfg);
    manager->startMeasure(second);
    EXPECT_EQ(manager->currentConfig(), cfg);
    drain();
    manager->startMeasure(second);
    EXPECT_EQ(manager->currentConfig(), cfg);
    EXPECT_EQ(tracker()->measureConfig(), cfg);
}

// A stop in each state ends the measurement it found, and nothing else.
TEST_F(ManagerTest, StopInEveryState) {
    struct Case {
        const char *why;
        bool vpn;
        std::function<void()> reach;  // brings the manager to the state, then stops
        V sentAfter;                  // messages to the extension in all
        size_t serviceStops;
        std::optional<ZvTunnel::VpnMsg> lateReply;
    } cases[] = {
        {"willLuanching: the start job does nothing",
         false, [this] { manager->stopMeasure(); }, {}, 0, {}},
        {"luanchingOnApp: the start job stops before the tracker",
         false,
         [this] {
             // The hook stops the manager from inside the registration, so the start job finds the
             // stop after registering and before it starts the tracker.
             client->setupDatakey("dk", "dev");
             onRegister = [this] { manager->stopMeasure(); };
         },
         {}, 0, {}},
        {"luanchedOnApp: the tracker stops",
         false,
         [this] {
             drain();
             manager->stopMeasure();
         },
         {}, 1, {}},
        {"luanchingOnVPN: nothing sent, a late success is stopped",
         true,
         [this] {
             drain();
             // startMeasure is already sent with no answer yet. A late success must be followed by
             // one stopMeasure, while a late error must send nothing and tell the host nothing.
             manager->stopMeasure();
         },
         {"startMeasure", "stopMeasure"}, 0, ZvTunnel::success{}},
        {"luanchingOnVPN: a late error stays quiet",
         true,
         [this] {
             drain();
             manager->stopMeasure();
         },
         {"startMeasure"}, 0, ZvTunnel::error{3, "x"}},
        {"luanchedOnVPN: one stop message",
         true,
         [this] {
             drain();
             // The success moves the manager to luanchedOnVPN first, so the stop sends exactly one
             // stopMeasure.
             replies.at(0)(ZvTunnel::success{});
             manager->stopMeasure();
         },
         {"startMeasure", "stopMeasure"}, 0, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        withDelivery();
        if (c.vpn)
            vpnStarted();
        else
            client->setAccType(AccType::socks5);
        drain();
        manager->startMeasure(cfg);
        c.reach();
        drain();
        if (c.lateReply) replies.at(0)(*c.lateReply);
        drain();
        EXPECT_EQ(manager->status(), S::idle);
        EXPECT_EQ(sent, c.sentAfter);
        EXPECT_FALSE(tracker()->isEnabled());
        // Only the case where the tracker ran in the app stops the metric service once; the others
        // never started it.
        EXPECT_EQ(serviceStops(), c.serviceStops);
        // A stop asked for by the host produces no callback to the host in any state. RTT lines
        // are off in this recorder.
        EXPECT_EQ(hostSeen(), V{});
    }
}

// A stop is decided before it returns, so a start right after it is taken
// whatever the stop still has queued, also while a start is still under
// way; the last start's measurement runs, with its own settings, and a stop
// after it still ends it. (A stop job on a queue of its own once left the
// manager busy: the next start was dropped as a second one, and the late
// stop then ended the measurement.)
TEST_F(ManagerTest, AStartRightAfterAStopIsTaken) {
    struct Case {
        const char *name;
        std::function<void(const std::shared_ptr<ZvMeasureConfig> &)> run;
        bool runs;  // the last start's measurement runs at the end
    } cases[] = {
        {"stop and start before the start job ran",
         [this](const std::shared_ptr<ZvMeasureConfig> &again) {
             manager->stopMeasure();
             manager->startMeasure(again);
         },
         true},
        {"stop and start while the start job registers",
         [this](const std::shared_ptr<ZvMeasureConfig> &again) {
             client->setupDatakey("dk", "dev");
             // Called by registerFlow while the start job runs, so stop and start land in the
             // middle of that job.
             onRegister = [this, again] {
                 // Once only; the hook goes with this call, so its captures are copied first.
                 auto m = manager;
                 auto a = again;
                 onRegister = nullptr;
                 m->stopMeasure();
                 m->startMeasure(a);
             };
             drain();
         },
         true},
        {"stop and start once the measurement runs",
         [this](const std::shared_ptr<ZvMeasureConfig> &again) {
             drain();
             ASSERT_EQ(manager->status(), S::luanchedOnApp);
             manager->stopMeasure();
             manager->startMeasure(again);
         },
         true},
        {"stop and start once the stop's work ran",
         [this](const std::shared_ptr<ZvMeasureConfig> &again) {
             drain();
             manager->stopMeasure();
             drain();
             manager->startMeasure(again);
         },
         true},
        {"start, stop, start, stop at once",
         [this](const std::shared_ptr<ZvMeasureConfig> &again) {
             manager->stopMeasure();
             manager->startMeasure(again);
             // The final stop must end the second start's measurement, leaving idle with the
             // tracker off.
             manager->stopMeasure();
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        client->setAccType(AccType::socks5);
        manager->startMeasure(cfg);
        // A copy with its own pointer, so measureConfig() == again proves that the last start's
        // settings won over cfg's.
        auto again = std::make_shared<ZvMeasureConfig>(*cfg);
        c.run(again);
        drain();
        EXPECT_EQ(manager->status(), c.runs ? S::luanchedOnApp : S::idle);
        EXPECT_EQ(tracker()->isEnabled(), c.runs);
        if (c.runs) {
            EXPECT_EQ(tracker()->measureConfig(), again);
            // While a measurement runs, the native metric layer holds the tracker as its delegate;
            // after the stop it holds nothing.
            EXPECT_EQ(ZvMetricNative::heldDelegate(), tracker());
        }
        EXPECT_EQ(hostSeen(), V{});
        // And the next stop still ends it.
        manager->stopMeasure();
        drain();
        EXPECT_FALSE(tracker()->isEnabled());
        EXPECT_EQ(ZvMetricNative::heldDelegate(), nullptr);
    }
}

TEST_F(ManagerTest, VpnStatusMovesTheMeasurement) {
    struct Case {
        const char *why;
        bool inVpn;           // measurement started in the extension
        int64_t accType;      // of the status change
        AccStatus status;
        S want;
        V sent;
        bool trackerRuns;
    } cases[] = {
        {"VPN up while in the app: moves", false, 1, AccStatus::started, S::luanchingOnVPN,
         {"startMeasure"}, false},
        {"VPN launched while in the app: moves", false, 1, AccStatus::launched, S::luanchingOnVPN,
         {"startMeasure"}, false},
        {"VPN launching: nothing yet", false, 1, AccStatus::launching, S::luanchedOnApp, {}, true},
        {"VPN idle while in the app: the app keeps it", false, 1, AccStatus::idle,
         S::luanchedOnApp, {}, true},
        {"SOCKS5 status: not the manager's", false, 2, AccStatus::started, S::luanchedOnApp, {},
         true},
        {"VPN idle while in the extension: idle, nothing sent", true, 1, AccStatus::idle, S::idle,
         {"startMeasure"}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        withDelivery();
        // Started VPN plus a success answer puts the measurement in the extension, at
        // luanchedOnVPN.
        if (c.inVpn) {
            vpnStarted();
            drain();
            manager->startMeasure(cfg);
            drain();
            replies.at(0)(ZvTunnel::success{});
        } else {
            // VPN mode with the service not started, so the measurement runs in the app.
            client->setAccType(AccType::vpn);
            manager->startMeasure(cfg);
            drain();
        }
        // Calls the manager's status listener directly with the raw status and the case's service
        // type. The SOCKS5 case shows that another type's change is ignored.
        manager->onAccStatusChange(rawValue(c.status), 0, c.accType);
        drain();
        EXPECT_EQ(manager->status(), c.want);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(tracker()->isEnabled(), c.trackerRuns);
        // A measurement left in the app still stops on the host's stop.
        manager->stopMeasure();
        drain();
        EXPECT_FALSE(tracker()->isEnabled());
    }
}

// The extension ends (escape, stop, crash): the VPN service falls to idle,
// and a later start is taken, not dropped as "measure has begun".
TEST_F(ManagerTest, AStartAfterTheExtensionEndedIsTaken) {
    withDelivery();
    vpnStarted();
    drain();
    manager->startMeasure(cfg);
    drain();
    ASSERT_EQ(replies.size(), 1u);
    replies.at(0)(ZvTunnel::success{});
    ASSERT_EQ(manager->status(), S::luanchedOnVPN);
    // The extension going away shows up as the VPN service falling to idle, which must return the
    // manager to idle.
    vpn->transformStatus(AccStatus::idle, 0, std::nullopt);
    drain();
    EXPECT_EQ(manager->status(), S::idle);
    // The VPN is down: the next measurement runs in the app.
    manager->startMeasure(cfg);
    drain();
    EXPECT_EQ(manager->status(), S::luanchedOnApp);
    // Only the first start reached the extension; the second ran in the app.
    EXPECT_EQ(sent, V{"startMeasure"});
}

TEST_F(ManagerTest, MoveToTheExtensionAfterTheHostStoppedSendsNothing) {
    withDelivery();
    client->setAccType(AccType::vpn);
    manager->startMeasure(cfg);
    drain();
    manager->stopMeasure();  // the stop job waits on the global queue
    // The VPN comes up while the stop is still queued. The manager must not move a stopped
    // measurement, so nothing is sent.
    manager->onAccStatusChange(rawValue(AccStatus::started), 0, 1);
    drain();
    EXPECT_EQ(manager->status(), S::idle);
    EXPECT_EQ(sent, V{});
    EXPECT_FALSE(tracker()->isEnabled());
}

TEST_F(ManagerTest, AccStatusFollowsTheClientsService) {
    // Reads the client's current service: false with no type set, and false for a VPN not yet
    // started.
    EXPECT_FALSE(manager->accStatus());
    client->setAccType(AccType::vpn);
    EXPECT_FALSE(manager->accStatus());
    vpnStarted();
    EXPECT_TRUE(manager->accStatus());
    // Switching away makes it false, although the VPN service object itself still reports started.
    client->setAccType(AccType::unowned);
    EXPECT_FALSE(manager->accStatus());
}

// A mandatory disable while the app measures: the host hears the exception,
// acceleration stops and so does the measurement.
TEST_F(ManagerTest, MandatoryDisableEscapes) {
    client->setAccType(AccType::socks5);
    socks->transformStatus(AccStatus::launching, 0, std::nullopt);
    socks->transformStatus(AccStatus::started, 0, std::nullopt);
    manager->startMeasure(cfg);
    drain();
    ASSERT_EQ(manager->status(), S::luanchedOnApp);
    ASSERT_TRUE(tracker()->accStatus());
    auto d = ZvMetricNative::heldDelegate();
    ASSERT_EQ(d, tracker());
    // The disable comes through the held delegate. The SOCKS5 service stops at once, while the
    // manager reaches idle and the host hears "exception -6 silent" only after drain.
    d->notifyDisableAcc(ZvDisableAccEvent(zv_acc_event{2, true, -6, "silent"}));
    EXPECT_EQ(socks->stops, 1);
    drain();
    EXPECT_EQ(manager->status(), S::idle);
    EXPECT_FALSE(tracker()->isEnabled());
    EXPECT_EQ(hostSeen(), V{"exception -6 silent"});
}

TEST_F(ManagerTest, ClientMakesOneManagerWithOneTracker) {
    auto other = ZvAccClient::Impl::createWithQueues(clientWork, clientStatus);
    auto m = other->impl().measureManager();
    // The client builds its manager once and hands back the same one.
    EXPECT_EQ(other->impl().measureManager(), m);
    EXPECT_EQ(m->workQueue()->label(), kZvMeasureQueueLabel);
    std::shared_ptr<ZvMeasureTracker> seen[4];
    std::vector<std::thread> threads;
    // Four threads ask for the tracker at the same time; all must get the same object, so it is
    // created only once.
    for (auto &s : seen) threads.emplace_back([&s, m] { s = m->measureTracker(); });
    for (auto &t : threads) t.join();
    for (auto &s : seen) EXPECT_EQ(s, seen[0]);
    // The session summary's detect map reads the latest manager's tracker.
    EXPECT_EQ(ZvMeasureManager::latest(), m);
    EXPECT_TRUE(zv_seams().detectIpMap().empty());
}

}  // namespace
}  // namespace zvacc::test
