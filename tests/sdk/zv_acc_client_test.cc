// ZvAccClient and the status machine against the fake engine: start
// conditions, the start work and its launch checks, failures, stop, the
// restart after 110, network conditions and changes, the switches.
#include <gtest/gtest.h>

#include <thread>

#include "platform/zv_if_kind.h"
#include "register/register_settings.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/ZvNative/Utils/zv_engine_api.h"
#include "sdk_fixture.h"
#include "test_services.h"

namespace zvacc::test {
namespace {

// Writes its upload, flush and Wi-Fi check calls into the shared recorder, so their order against
// the host callbacks can be checked. Log lines are kept apart, under a mutex of their own.
class FakeLogPlugin : public AccLogPlugin {
  public:
    explicit FakeLogPlugin(Recorder *r) : r_(r) {}
    void upLoadLogCacheIfNeed() override { r_->add("plugin upload"); }
    // Returns -1 until a test sets a level.
    int64_t getLogLevel() override { return level; }
    void writeLogWithMessage(const std::string &m) override {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(m);
    }
    void flushLogCacheToFile() override { r_->add("plugin flush"); }
    void uploadLogFile() override {}
    void checkConfigWithIsWifi(bool w) override {
        r_->add(std::string("plugin isWifi ") + (w ? "1" : "0"));
    }
    int64_t level = -1;
    std::mutex mu;
    std::vector<std::string> lines;

  private:
    Recorder *r_;
};

// Its enable calls go into the shared recorder; the port is always 0 and the server address is
// whatever a test puts in ip.
class FakeProxyPlugin : public AccProxyPlugin {
  public:
    explicit FakeProxyPlugin(Recorder *r) : r_(r) {}
    uint16_t getSocksPort() override { return 0; }
    std::string getServerIp() override { return ip; }
    void enableProxyWithEnable(bool e) override {
        r_->add(std::string("proxy ") + (e ? "1" : "0"));
    }
    std::string ip;

  private:
    Recorder *r_;
};

class ClientTest : public SdkFixture {
  protected:
    // Both queues are manual, so nothing queued runs until a test drains it. The seams are
    // installed before the client is created; they keep the SOCKS5 service the client builds in
    // socks and count registration invalidations.
    void SetUp() override {
        SdkFixture::SetUp();
        work = std::make_shared<ZvManualQueue>("work");
        status = std::make_shared<ZvManualQueue>("status");
        zv_seams().makeSocksService = [this](std::shared_ptr<ZvQueue> w,
                                             std::shared_ptr<ZvQueue> s) {
            socks = std::make_shared<TestSocksService>(w, s);
            return socks;
        };
        zv_seams().invalidateRegistration = [this] { invalidations++; };
        client = ZvAccClient::Impl::createWithQueues(work, status);
        rec = std::make_shared<Recorder>();
        client->registerAccCallback(rec);
        client->registerMeasureCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);
        // Drains whatever the registrations queued, so each test starts with nothing pending.
        callbacks->runPending();
    }
    void TearDown() override {
        client->unRegisterAccCallback(rec);
        client->unRegisterMeasureCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        callbacks->runPending();
        SdkFixture::TearDown();
    }
    // A configuration that passes every start condition in signed-key mode.
    std::shared_ptr<AccConfig> config() {
        auto c = std::make_shared<AccConfig>();
        c->node = std::make_shared<AccNode>(std::vector<std::string>{"1.2.3.4", "5.6.7.8"}, 443);
        for (auto k :
             {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
            c->setString("v", k);
        return c;
    }
    // Host callbacks are delivered on the callback queue, so it is run before the recorder is
    // emptied.
    std::vector<std::string> events() {
        callbacks->runPending();
        return rec->take();
    }
    // start on its own only runs the synchronous checks and the launching status; the start work
    // itself waits on the work queue.
    void startAndRun(const std::shared_ptr<AccConfig> &c) {
        client->start(c);
        work->runPending();
    }

    std::shared_ptr<ZvManualQueue> work, status;
    std::shared_ptr<ZvAccClient> client;
    std::shared_ptr<TestSocksService> socks;
    std::shared_ptr<Recorder> rec;
    int invalidations = 0;
};

using V = std::vector<std::string>;

// Each failure comes straight out of start, before any work runs. The cases show the check order:
// the type first, the ping interval before the group id, and the key id before the signature.
// SOCKS5 needs no group id. A data key removes the need for any key strings.
TEST_F(ClientTest, StartConditionsInTheirOrder) {
    struct Case {
        const char *why;
        AccType type;
        bool dataKey;
        std::function<void(AccConfig &)> edit;
        std::string failure;  // empty: the start goes through
    } cases[] = {
        {"type not set", AccType::unowned, false, [](AccConfig &) {},
         "fail -17 ZvAccClient.shared.accType not set"},
        {"ping interval 0 before group", AccType::vpn, false,
         [](AccConfig &c) { c.pingInterval = 0; }, "fail -17 PingInterval invalid"},
        {"vpn without group", AccType::vpn, false, [](AccConfig &) {}, "fail -17 groupId is empty"},
        {"socks5 without group", AccType::socks5, false, [](AccConfig &) {}, ""},
        {"no signature", AccType::socks5, false,
         [](AccConfig &c) {
             // Replaces the whole configuration, node included, leaving only the key id and
             // ciphertext set.
             c = AccConfig();
             c.setString("", "keyID");
             c.setString("", "ciphertext");
         },
         "fail -17 signature is empty"},
        {"no keys at all", AccType::socks5, false, [](AccConfig &c) { c = AccConfig(); },
         "fail -17 keyID is empty"},
        {"data key set: no keys needed", AccType::socks5, true,
         [](AccConfig &c) { c = AccConfig(); }, ""},
    };
    for (auto &c : cases) {
        // Set on every round so that a data key from an earlier case does not carry over into a
        // case that expects none.
        client->setupDatakey(c.dataKey ? "dk" : "", c.dataKey ? "dev" : "");
        client->setAccType(c.type);
        auto cfg = config();
        c.edit(*cfg);
        client->start(cfg);
        auto ev = events();
        if (c.failure.empty()) {
            EXPECT_EQ(client->status(), AccStatus::launching) << c.why;
            // A start that went through is stopped and drained so that the next case starts from
            // idle.
            client->stop();
            work->runPending();
            events();
        } else {
            EXPECT_EQ(ev, V{c.failure}) << c.why;
            EXPECT_EQ(client->status(), AccStatus::idle) << c.why;
        }
    }
}

// Both starts run before the work queue does. The second therefore finds the first still launching
// and fails with -50, and only one start reaches the service.
TEST_F(ClientTest, SecondStartWhileLaunchingIsRefused) {
    client->setAccType(AccType::socks5);
    client->start(config());
    client->start(config());
    EXPECT_EQ(events(), (V{"status 1 0 2", "fail -50 current status is launching"}));
    work->runPending();
    EXPECT_EQ(socks->starts, 1);
}

TEST_F(ClientTest, StartRunsTheEngineInItsOrderAndReportsSuccess) {
    client->setAccType(AccType::socks5);
    auto cfg = config();
    cfg->accRules.push_back(std::make_shared<AccRule>(1, "10.0.0.0/8", "1-2", "tcp", 2));
    client->start(cfg);
    EXPECT_EQ(events(), V{"status 1 0 2"});
    work->runPending();
    // The engine calls are checked in order, starting with the log service and the context setup
    // and ending with the connection id read after the SOCKS5 proxy starts.
    EXPECT_EQ(engine->calls, (V{"InitLogService(4)", "SetupContextAcc", "AddRule",
                                "InitStatService(1)", "InitMultipathService", "StartMultipathCore",
                                "StartSocksProxy", "GetConnectionID"}));
    // Status 1 is launching and 3 is started, with type 2 for SOCKS5. The success line joins the
    // node's addresses with a comma.
    EXPECT_EQ(events(), (V{"status 3 0 2", "success 1.2.3.4,5.6.7.8 443", "state 1 0"}));
    EXPECT_EQ(client->status(), AccStatus::started);
    EXPECT_TRUE(client->isStart());
    // Compares the pointers, so it checks identity and not equal contents.
    EXPECT_EQ(client->accConfig(), cfg);  // the host's own object, not the copy
    EXPECT_EQ(engine->socks_ip, "127.0.0.1");
    EXPECT_EQ(engine->socks_port, 3000);
}

TEST_F(ClientTest, StopDeliversItsSideEffectsInOrderThenStopsTheEngine) {
    client->setAccType(AccType::socks5);
    startAndRun(config());
    events();
    AccPluginManager::shared().setLogPlugin(std::make_shared<FakeLogPlugin>(rec.get()));
    AccPluginManager::shared().setAccProxyPlugin(std::make_shared<FakeProxyPlugin>(rec.get()));
    // The monitor queue is run so that the client knows about the Wi-Fi path before the stop,
    // which shows up as isWifi 1.
    paths->deliver(make_path({{"wlan0", ZvNwInterfaceType::wifi}}));
    monitorQueue->runPending();
    engine->calls.clear();
    // The plugin calls and the proxy switch all come before the idle status and the state
    // callback.
    client->stop();
    EXPECT_EQ(events(),
              (V{"plugin upload", "plugin isWifi 1", "proxy 0", "status 0 1 2", "state 0 1"}));
    // No measurement runs, so the session summary asks for no measurement
    // summary; the acceleration core's calls are queued on the work queue.
    EXPECT_EQ(engine->calls, V{});
    engine->calls.clear();
    work->runPending();
    EXPECT_EQ(engine->calls, (V{"StopSocksProxy", "StopMultipathCore"}));
    EXPECT_EQ(client->status(), AccStatus::idle);
}

TEST_F(ClientTest, EngineFailureDuringStartReportsTheEngineCode) {
    client->setAccType(AccType::socks5);
    // The fake engine fails the named call with this code and message.
    engine->fail["StartMultipathCore"] = {105, "auth fail, null"};
    startAndRun(config());
    EXPECT_EQ(events(), (V{"status 1 0 2", "status 0 2 2", "fail 105 auth fail, null"}));
    // Code 105 is among those that invalidate the registration; see
    // RefusedChangesHaveNoSideEffects.
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(client->status(), AccStatus::idle);
    work->runPending();  // the queued engine stop finds no SOCKS5 server and stops the core anyway
    EXPECT_EQ(engine->calls.back(), "StopMultipathCore");
}

// The core started, so the failure comes from the proxy step, and its code is the last event.
TEST_F(ClientTest, ServerFailureAfterASuccessfulCoreStartFailsTheStart) {
    client->setAccType(AccType::socks5);
    engine->fail["StartSocksProxy"] = {109, "socket create error"};
    startAndRun(config());
    auto ev = events();
    EXPECT_EQ(ev.back(), "fail 109 socket create error");
    EXPECT_EQ(client->status(), AccStatus::idle);
}

// The stop lands while the start work is still queued, so that work ends without calling the
// service and without reporting a failure.
TEST_F(ClientTest, StopBeforeTheWorkRunsEndsTheStartSilently) {
    client->setAccType(AccType::socks5);
    client->start(config());
    client->stop();
    work->runPending();
    EXPECT_EQ(events(), (V{"status 1 0 2", "status 0 1 2"}));
    EXPECT_EQ(socks->starts, 0);
    // Only the engine stop that every change to idle queues (it finds nothing running).
    EXPECT_EQ(engine->calls, (V{"InitLogService(4)", "SetupContextAcc", "StopSocksProxy",
                                "StopMultipathCore"}));
}

// Two start works are queued. The first belongs to a start that the stop ended, so only the second
// reaches the service.
TEST_F(ClientTest, AStartSupersededByALaterOneEndsSilently) {
    client->setAccType(AccType::socks5);
    client->start(config());
    client->stop();
    client->start(config());
    work->runPending();
    EXPECT_EQ(socks->starts, 1);
    EXPECT_EQ(client->status(), AccStatus::started);
}

// The 110 failure is reported once. Because the configuration has no node of its own, the service
// is started a second time and the host's own object gets retryFor110 set. The extra drains run
// the restart work that the first failure queued.
TEST_F(ClientTest, GatewayLimitRestartsOnceForAConfigurationWithoutItsOwnNode) {
    client->setAccType(AccType::socks5);
    engine->fail["StartMultipathCore"] = {
        110, "CID ab close session due to gateway max connection exceeded"};
    auto cfg = config();
    // An empty node, which counts as no node of the client's own.
    cfg->node = std::make_shared<AccNode>();
    startAndRun(cfg);
    work->runPending();
    work->runPending();
    auto ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(),
                         "fail 110 CID ab close session due to gateway max connection exceeded"),
              1);
    EXPECT_EQ(socks->starts, 2);
    EXPECT_TRUE(cfg->retryFor110);

    // A node of its own: no restart.
    auto own = config();
    socks->starts = 0;
    startAndRun(own);
    work->runPending();
    EXPECT_EQ(socks->starts, 1);
    EXPECT_FALSE(own->retryFor110);
}

// The token always comes from registration. The node is replaced when it is empty or has port -1.
// An address with port 0 keeps its own address.
TEST_F(ClientTest, RegistrationGivesTheTokenAndOnlyAMissingNode) {
    struct Case {
        std::shared_ptr<AccNode> node;
        std::string remote;
    } cases[] = {
        {std::make_shared<AccNode>(), "9.9.9.9"},
        {std::make_shared<AccNode>(std::vector<std::string>{"1.1.1.1"}, -1), "9.9.9.9"},
        {std::make_shared<AccNode>(std::vector<std::string>{"1.1.1.1"}, 0), "1.1.1.1"},
    };
    zv_seams().registerFlow = [](const ZvRegisterParam &p, AccMode) {
        EXPECT_EQ(p.dataKey, "dk");
        return ZvResult<RegisterResult>::ok(
            {std::make_shared<AccNode>(std::vector<std::string>{"9.9.9.9"}, 7000), "fresh-token"});
    };
    client->setupDatakey("dk", "dev");
    client->setAccType(AccType::socks5);
    for (auto &c : cases) {
        auto cfg = std::make_shared<AccConfig>();
        cfg->node = c.node;
        startAndRun(cfg);
        // These read what the fake engine was given, not the host's configuration.
        EXPECT_EQ(engine->core_text["remote_addr"], c.remote);
        EXPECT_EQ(engine->core_text["token"], "fresh-token");
        EXPECT_EQ(engine->core.service_mode, 0);
        EXPECT_EQ(cfg->token, "");  // the host's object is untouched
        client->stop();
        work->runPending();
    }
}

// Code -11 invalidates the registration, and the service is never started.
TEST_F(ClientTest, RegistrationFailureFailsTheStart) {
    zv_seams().registerFlow = [](const ZvRegisterParam &, AccMode) {
        return ZvResult<RegisterResult>::fail(
            ZvError::sdk("registration service unavailable", AccErrorType::noRegisterServer));
    };
    client->setupDatakey("dk", "dev");
    client->setAccType(AccType::socks5);
    startAndRun(config());
    EXPECT_EQ(events(),
              (V{"status 1 0 2", "status 0 2 2", "fail -11 registration service unavailable"}));
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(socks->starts, 0);
}

// In these cases bit 1 asks for Wi-Fi, bit 4 for 4G/5G, and bit 2 for a SIM with radio
// information. Each check runs on the work queue, so its failure appears only after the work runs.
TEST_F(ClientTest, NetworkConditionsAreCheckedOnTheWorkQueue) {
    settlePath(make_path({{"wlan0", ZvNwInterfaceType::wifi}}));
    struct Case {
        int64_t conditions;
        bool radio;
        std::string failure;
    } cases[] = {
        {0, false, ""},
        {1, false, ""},
        {1 | 4, false, "fail -22 4G/5G is not available"},
        {2, false, "fail -22 sim is not inserted or the phone is in airplane mode"},
        {2, true, ""},
    };
    client->setAccType(AccType::socks5);
    for (auto &c : cases) {
        // Radio information present, or absent.
        if (c.radio)
            radio->set(std::map<std::string, std::string>{{"1", "LTE"}});
        else
            radio->set(std::nullopt);
        auto cfg = config();
        cfg->networkConditions = std::make_shared<NetworkConditions>(c.conditions);
        startAndRun(cfg);
        auto ev = events();
        if (c.failure.empty()) {
            EXPECT_EQ(client->status(), AccStatus::started) << c.conditions;
            client->stop();
            work->runPending();
        } else {
            EXPECT_EQ(ev.back(), c.failure) << c.conditions;
            EXPECT_EQ(client->status(), AccStatus::idle);
        }
        events();
    }
    // Cellular only: the Wi-Fi test comes first.
    settlePath(make_path({{"wwan0", ZvNwInterfaceType::cellular}}));
    // With only a cellular path, the same 1|4 request now fails on Wi-Fi, which shows that the
    // Wi-Fi check runs first.
    auto cfg = config();
    cfg->networkConditions = std::make_shared<NetworkConditions>(1 | 4);
    startAndRun(cfg);
    EXPECT_EQ(events().back(), "fail -22 WiFi is not available");
}

// A change is told only while the session runs, and only against what the session last saw. That
// is one line per link kind that appeared or went, with an empty address for one that went. Seeing
// the same thing again tells nothing, and the second Wi-Fi interface adds no line of its own.
TEST_F(ClientTest, NetworkChangesWhileRunningReportWhatAppearedOrWent) {
    auto &impl = client->impl();
    ZvInterfaceInfo wifi{"wlan0", "192.168.1.2", ZvInterfaceType::wifi};
    ZvInterfaceInfo wifi2{"wlan1", "192.168.1.3", ZvInterfaceType::wifi};
    ZvInterfaceInfo cell{"wwan0", "10.1.1.1", ZvInterfaceType::mobile};
    // As the monitor tells it: to the client's listener of the moment.
    auto tell = [&](int64_t state, const std::vector<ZvInterfaceInfo> &ifs) {
        impl.networkListener()->onNetworkChanged(state, ifs);
    };
    client->setAccType(AccType::socks5);
    // Nothing is remembered while idle or launching either, so the Wi-Fi reported after the start
    // still counts as new.
    tell(2, {wifi});  // not running: nothing, nothing remembered
    client->start(config());
    tell(2, {wifi});  // launching: nothing
    work->runPending();
    events();
    tell(2, {wifi, wifi2});
    EXPECT_EQ(events(), V{"network 1 1 192.168.1.2"});
    tell(1, {cell});
    EXPECT_EQ(events(), (V{"network 1 0 ", "network 0 1 10.1.1.1"}));
    tell(1, {cell});
    EXPECT_EQ(events(), V{});

    // A change under way when its session ended reaches that session's
    // listener late: ignored, after the stop and in the next session alike.
    auto ended = impl.networkListener();
    client->stop();
    work->runPending();
    ended->onNetworkChanged(2, {wifi});
    client->start(config());
    work->runPending();
    ASSERT_EQ(client->status(), AccStatus::started);
    events();
    ended->onNetworkChanged(2, {wifi});
    EXPECT_EQ(events(), V{});
    tell(2, {wifi});
    EXPECT_EQ(events(), V{"network 1 1 192.168.1.2"});
}

// A host that stops the session from a network callback.
class StopFromNetworkCallback : public Recorder {
  public:
    // std::exchange empties the slot before the call, so the stop runs at most once, even if
    // further network callbacks come in.
    std::function<void()> stop;  // called once, from the first network callback
    void onNetworkStateChanged(int64_t type, bool available, const std::string &ip) override {
        Recorder::onNetworkStateChanged(type, available, ip);
        if (auto s = std::exchange(stop, nullptr)) s();
    }
};

// Both links come up for a running session and the host, with an executor
// that runs each block as it is handed over, stops the session from the
// first network callback: the rest of that change is not told, and no
// network callback comes after the session's onAccStateChanged(false),
// whether the stop runs on the callback's thread or on another one.
TEST_F(ClientTest, AStopFromANetworkCallbackEndsTheRestOfThatChange) {
    // Marks the two interface names as Wi-Fi and cellular for the fake links below.
    zv_if_kind_set("wlan9", ZV_IF_WIFI);
    zv_if_kind_set("wwan9", ZV_IF_CELLULAR);
    client->setAccType(AccType::socks5);
    setLinks(true, true);
    for (bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "stop on another thread" : "stop on the callback's thread");
        // The manual callback queue is put back each round, because the round before switched to
        // an executor that runs blocks at once.
        ZvCallbackManager::setCallbackQueue(callbacks);
        startAndRun(config());
        ASSERT_EQ(client->status(), AccStatus::started);
        auto host = std::make_shared<StopFromNetworkCallback>();
        client->registerAccCallback(host);
        client->registerMeasureCallback(host);
        events();
        host->stop = [&] {
            if (otherThread)
                std::thread([&] { client->stop(); }).join();
            else
                client->stop();
        };
        // Runs each callback block inline, so the host's stop happens inside the first network
        // callback.
        client->setupCallbackQueue([](std::function<void()> block) { block(); });
        // The session's first change: both links, told one after the other.
        netQueue->advance(std::chrono::milliseconds(500));
        // Only the first link's line is delivered, then the stop's state callback, in both rounds.
        EXPECT_EQ(client->status(), AccStatus::idle);
        EXPECT_EQ(host->take(), (V{"network 1 1 10.0.0.2", "state 0 1"}));
        client->unRegisterAccCallback(host);
        client->unRegisterMeasureCallback(host);
        // Drains the engine stop queued by the change to idle before the next round starts.
        work->runPending();
    }
    // Undoes the interface marks so that other tests see none.
    zv_if_kind_unset(nullptr);
}

// Before any start the answer is a synchronous false. Without a type the completion still comes on
// the callback queue, not inline. In running SOCKS5 mode it passes through the work queue and then
// the callback queue.
TEST_F(ClientTest, DirectSwitches) {
    // Before any start.
    client->setAccType(AccType::socks5);
    EXPECT_FALSE(client->updateUDPDirect(true, NetworkConditions::MUST_NONE()));
    // Without a type.
    client->setAccType(AccType::unowned);
    bool answered = false, result = true;
    client->updateTCPDirect(true, NetworkConditions::MUST_NONE(),
                            [&](bool ok) { answered = true, result = ok; });
    EXPECT_FALSE(answered);  // on the callback queue
    callbacks->runPending();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(result);
    // SOCKS5 mode running: the service answers false on the callback queue.
    client->setAccType(AccType::socks5);
    startAndRun(config());
    answered = false;
    client->updateUDPDirect(false, NetworkConditions::MUST_NONE(),
                            [&](bool ok) { answered = true, result = ok; });
    work->runPending();
    callbacks->runPending();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(result);
    EXPECT_FALSE(client->updateTCPDirect(true, NetworkConditions::MUST_WIFI_ACTIVE()));
}

// startMeasure without a type reports no policy (-19) and sends one message through the seam. The
// message carries the shared client's version text and the error code.
TEST_F(ClientTest, MeasurementAndVpnQueriesOutsideTheirMode) {
    std::vector<std::string> sent;
    zv_seams().sendMessage = [&](const std::string &t, bool,
                                 std::function<void(const std::string &)>) {
        sent.push_back(t);
    };
    client->setupDatakey("dk", "device-1");
    client->startMeasure(nullptr);
    EXPECT_EQ(events(), V{"nopolicy -19 ZvAccClient.accType not set!"});
    // notifyNoPolicy reports through the shared client's parameters.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(" version: 3.0.0.x error: notifyNoPolicy: -19"), std::string::npos);
    int64_t vpnStatus = -1;
    client->setAccType(AccType::socks5);
    client->getVpnStatus([&](int64_t s) { vpnStatus = s; });
    // Answered synchronously with 0 in SOCKS5 mode.
    EXPECT_EQ(vpnStatus, 0);
    client->registerWithMode(AccMode::redundant, [&](std::optional<ZvError> e) {
        rec->add(e ? e->localizedDescription() : "ok");
    });
    // The data key is cleared after the call but before its work runs. The error therefore shows
    // that the key is checked on the work queue.
    client->setupDatakey("", "");
    work->runPending();
    EXPECT_EQ(rec->take(), V{"please call ZvAccClient.shared.setupDatakey first"});
}

TEST_F(ClientTest, AnUnavailableServiceAnswersWithAnError) {
    // Drops the fixture's seams, so socks stays null in this test.
    zv_seams_reset();
    zv_seams().makeSocksService = [](std::shared_ptr<ZvQueue> w, std::shared_ptr<ZvQueue> s) {
        return std::make_shared<ZvUnavailableService>(AccType::socks5, w, s);
    };
    // Code -1 invalidates the registration, so a no-op is installed in place of the reset seam.
    zv_seams().invalidateRegistration = [] {};
    client->setAccType(AccType::socks5);
    startAndRun(config());
    EXPECT_EQ(events(), (V{"status 1 0 2", "status 0 2 2", "fail -1 socks5 service unavailable"}));
}

TEST_F(ClientTest, LogLevelGoesToTheEngineOnlyWhenItChanges) {
    client->setupLogLevel(LogLevel::debug);
    client->setupLogLevel(LogLevel::debug);
    client->setupLogLevel(LogLevel::error);
    // The repeated debug level reaches the engine once; the engine gets 5 for debug and 2 for
    // error.
    EXPECT_EQ(engine->calls, (V{"InitLogService(5)", "InitLogService(2)"}));
    // The last level is also stored in the key-value store.
    EXPECT_EQ(std::get<int64_t>(*store->object("kr_zv_log_level")), 2);
}

TEST_F(ClientTest, PluginLevelIsTakenAtStart) {
    auto plugin = std::make_shared<FakeLogPlugin>(rec.get());
    AccPluginManager::shared().setLogPlugin(plugin);
    client->setAccType(AccType::socks5);
    // Each level is read from the plugin at start: 1 and 6 both leave the logger at 4, and only 5
    // is kept.
    for (int64_t level : {1, 6, 5}) {
        plugin->level = level;
        startAndRun(config());
        client->stop();
        work->runPending();
        EXPECT_EQ(ZvLogger::sLogLevel(), level == 5 ? 5 : 4) << level;
    }
}

TEST_F(ClientTest, NoSecretReachesALogLine) {
    auto plugin = std::make_shared<FakeLogPlugin>(rec.get());
    AccPluginManager::shared().setLogPlugin(plugin);
    client->setupLogLevel(LogLevel::debug);
    client->setupDatakey("DATA-KEY-SECRET", "dev");
    zv_seams().registerFlow = [](const ZvRegisterParam &, AccMode) {
        return ZvResult<RegisterResult>::ok({nullptr, "TOKEN-SECRET"});
    };
    client->setAccType(AccType::socks5);
    auto cfg = config();
    cfg->socksUsername = "USER-SECRET";
    cfg->socksPassword = "PASSWORD-SECRET";
    cfg->setString("SIGNATURE-SECRET", AccConfig::KEY_SIGNTURE);
    startAndRun(cfg);
    client->stop();
    work->runPending();
    // Flushed so that buffered lines reach the plugin before they are searched. The size check
    // makes sure there was logging to search.
    ZvLogger::flush();
    std::lock_guard<std::mutex> lock(plugin->mu);
    EXPECT_GT(plugin->lines.size(), 5u);
    for (auto &line : plugin->lines)
        for (auto secret : {"DATA-KEY-SECRET", "TOKEN-SECRET", "USER-SECRET", "PASSWORD-SECRET",
                            "SIGNATURE-SECRET"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The status machine on its own.
TEST(StatusMachine, TransitionTable) {
    using S = AccStatus;
    // Only a move to a different state is allowed. From idle the only move is to launching, and
    // nothing moves back to launching.
    const S all[] = {S::idle, S::launching, S::launched, S::started};
    // Rows: current; columns: requested.
    const bool want[4][4] = {
        {false, true, false, false},
        {true, false, true, true},
        {true, false, false, true},
        {true, false, true, false},
    };
    for (int from = 0; from < 4; from++)
        for (int to = 0; to < 4; to++)
            EXPECT_EQ(zv_status_transition_allowed(all[from], all[to]), want[from][to])
                << description(all[from]) << " -> " << description(all[to]);
}

// Each refused change returns false without delivering a status, so the single launching move is
// the only event.
TEST_F(ClientTest, RefusedChangesHaveNoSideEffects) {
    client->setAccType(AccType::socks5);
    auto svc = client->impl().service();
    EXPECT_FALSE(svc->transformStatus(AccStatus::idle, 1, std::nullopt));
    EXPECT_FALSE(svc->transformStatus(AccStatus::started, 0, std::nullopt));
    EXPECT_FALSE(svc->transformStatus(AccStatus::launched, 0, std::nullopt));
    EXPECT_TRUE(svc->transformStatus(AccStatus::launching, 0, std::nullopt));
    EXPECT_FALSE(svc->transformStatus(AccStatus::launching, 0, std::nullopt));
    EXPECT_EQ(events(), V{"status 1 0 2"});
    // Codes whose bits lie within 0x6F invalidate the registration, others leave it alone.
    struct Case {
        int64_t code;
        bool invalidates;
    } cases[] = {{-17, false}, {-22, false}, {-50, false}, {200, false}, {201, false}, {16, false},
                 {-105, true}, {105, true},  {110, true},  {-1, true},   {13, true},   {32, true}};
    // The cases match reading a negative code by its magnitude. 105 is 0x69, all within 0x6F, so
    // it invalidates. 16 (0x10) and -17 (17 is 0x11) have the 0x10 bit and do not. 200 (0xC8) has
    // bits above 0x6F.
    for (auto &c : cases) {
        invalidations = 0;
        // Moves to launching first, since a change from idle to idle is refused.
        svc->transformStatus(AccStatus::launching, 0, std::nullopt);
        svc->transformStatus(AccStatus::idle, 2, ZvError::sdk("x", c.code));
        EXPECT_EQ(invalidations, c.invalidates ? 1 : 0) << c.code;
        events();
    }
}

// The registration settings reach the engine; a bad value comes back as a
// configError with the engine's reason and changes nothing.
TEST(ZvAccClientSettings, RegistrationSettingsAreCheckedByTheEngine) {
    // Runs against the library itself rather than the fake engine, so the engine does the
    // checking.
    ZvEngineApi::setCurrent(nullptr);  // the library itself
    auto client = ZvAccClient::create();
    struct Case {
        const char *what;
        std::function<std::optional<ZvError>()> set;
        const char *error;  // nullptr: accepted
    } cases[] = {
        {"two endpoints",
         [&] { return client->setupRegisterEndpoints(RegEnv::test, "r1.example", "r2.example:8443"); },
         nullptr},
        {"a blank in a host",
         [&] { return client->setupRegisterEndpoints(RegEnv::test, "r1 example", ""); },
         "registration endpoint \"r1 example\" is not host or host:port"},
        {"an unreadable CA file", [&] { return client->setupRegisterCaFile("/nonexistent/ca.pem"); },
         "registration CA file /nonexistent/ca.pem: cannot be read"},
        {"no CA file", [&] { return client->setupRegisterCaFile(""); }, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto e = c.set();
        if (!c.error) {
            EXPECT_FALSE(e) << e->localizedDescription();
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), rawValue(AccErrorType::configError));
        EXPECT_EQ(e->localizedDescription(), c.error);
    }
    // The endpoints read back are those from the first case. This shows that the rejected host in
    // the second case left them unchanged.
    zv_register_endpoint kept[2];
    zv_register_get_endpoints(-1, kept);
    EXPECT_EQ(kept[0].text, "r1.example");
    EXPECT_EQ(kept[1].text, "r2.example:8443");
    // Resets the stored endpoints so that later tests do not see them.
    zv_register_reset_endpoints();
}

}  // namespace
}  // namespace zvacc::test
