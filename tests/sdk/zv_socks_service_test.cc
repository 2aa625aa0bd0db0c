// The SOCKS5-mode service through ZvAccClient against the fake engine: how
// the engine's results and status reports decide a start and a running
// session, the restart after 110, the proxy plug-in's port, and statistics
// reaching the host as records.
#include "sdk/Core/zv_socks_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <latch>
#include <set>
#include <thread>

#include "host_threads.h"
#include "platform/zv_if_kind.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Measure/zv_measure_tracker.h"
#include "sdk/Statistics/acc_report_parse_util.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk_fixture.h"
#include "test_services.h"

namespace zvacc::test {
namespace {

using V = std::vector<std::string>;

// Reports scripted status codes from inside StartSocksProxy, before its result.
class ReportingEngine : public FakeEngine {
  public:
    std::vector<std::pair<long, std::string>> onProxyStart;
    int StartSocksProxy(const char *ip, int port, const char *u, const char *p) override {
        for (auto &[code, text] : onProxyStart) emitStatus(code, text);
        return FakeEngine::StartSocksProxy(ip, port, u, p);
    }
};

// An engine start that a stop reaches while it waits for the node: the
// hook runs inside the start as the host's stop would, on another thread;
// a start whose ticket a cancel outdated gives up with 101 unless it had
// connected already.
class WaitingEngine : public ReportingEngine {
  public:
    std::function<void()> whileStarting;
    bool connectedBeforeTheStop = false;
    uint64_t epoch = 1;
    int cancels = 0;
    uint64_t StartTicket() override { return epoch; }
    void CancelStarts() override {
        cancels++;
        epoch++;
    }
    int StartMultipathCoreFor(uint64_t ticket, zv_core_profile core,
                              zv_debug_profile debug) override {
        if (auto hook = std::exchange(whileStarting, nullptr)) hook();
        if (ticket != epoch && !connectedBeforeTheStop) {
            calls.push_back("StartMultipathCore");
            return failOnce("StartMultipathCore", 101, "connect fail: stopped before connected");
        }
        return StartMultipathCore(core, debug);
    }
};

class DataRecorder : public Recorder {
  public:
    void onAccDataUpdate(int64_t tRx, int64_t tTx,
                         const std::vector<std::shared_ptr<ZvPathDetail>> &paths) override {
        std::string s = "data " + std::to_string(tRx) + " " + std::to_string(tTx);
        for (auto &p : paths) s += " " + p->InterfaceName() + ":" + std::to_string(p->rxBytes());
        add(s);
    }
};

class ProxyPlugin : public AccProxyPlugin {
  public:
    uint16_t port = 0;
    uint16_t getSocksPort() override { return port; }
    std::string getServerIp() override { return "127.0.0.1"; }
    void enableProxyWithEnable(bool) override {}
};

class SocksServiceTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        engine = reporting = waiting = std::make_shared<WaitingEngine>();
        ZvEngineApi::setCurrent(engine);
        work = std::make_shared<ZvManualQueue>("work");
        status = std::make_shared<ZvManualQueue>("status");
        zv_seams().invalidateRegistration = [this] { invalidations++; };
        zv_seams().addEventInfo = [this](const ZvSummaryInfo::EventInfo &e) {
            summaryEvents.push_back(std::to_string(e.event) + " " + e.msg);
        };
        zv_seams().reportSummaryInfo = [this](AccType, AccMode mode, const std::string &, bool,
                                              std::optional<ZvError> e) {
            summaries.push_back(e ? std::to_string(e->code()) : std::string("-"));
            summaryModes.push_back(rawValue(mode));
        };
        zv_seams().recordLaunchedSuccess = [this](const std::string &ip, const std::string &id) {
            launched.push_back(ip + " " + id);
        };
        zv_seams().setMeasureSocksProxy = [this](bool on, int64_t port,
                                                 const std::optional<std::string> &u,
                                                 const std::optional<std::string> &) {
            measureProxy = std::to_string(on) + " " + std::to_string(port) + " " + u.value_or("-");
        };
        client = ZvAccClient::Impl::createWithQueues(work, status);
        client->setAccType(AccType::socks5);
        rec = std::make_shared<DataRecorder>();
        client->registerAccCallback(rec);
        client->registerMeasureCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);
        callbacks->runPending();
    }
    void TearDown() override {
        client->unRegisterAccCallback(rec);
        client->unRegisterMeasureCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        callbacks->runPending();
        SdkFixture::TearDown();
    }
    std::shared_ptr<AccConfig> config(bool ownNode = true) {
        auto c = std::make_shared<AccConfig>();
        if (ownNode) c->node = std::make_shared<AccNode>(std::vector<std::string>{"10.1.1.1"}, 443);
        c->pingInterval = 2;
        for (auto k :
             {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
            c->setString("v", k);
        return c;
    }
    void startAndRun(const std::shared_ptr<AccConfig> &c) {
        client->start(c);
        work->runPending();
    }
    V events() {
        callbacks->runPending();
        return rec->take();
    }
    std::shared_ptr<ZvSocksService> service() {
        return std::dynamic_pointer_cast<ZvSocksService>(client->impl().service());
    }
    int count(const std::string &call) {
        return (int)std::count(engine->calls.begin(), engine->calls.end(), call);
    }

    std::shared_ptr<ReportingEngine> reporting;
    std::shared_ptr<WaitingEngine> waiting;
    std::shared_ptr<ZvManualQueue> work, status;
    std::shared_ptr<ZvAccClient> client;
    std::shared_ptr<DataRecorder> rec;
    V summaryEvents;
    V summaries;                        // each summary reported: its error's code, or "-"
    std::vector<int64_t> summaryModes;  // each summary's mode, as its configuration has it
    V launched;                // each start recorded as launched: its node and connection ID
    std::string measureProxy;  // the last proxy settings handed to the measurement
    int invalidations = 0;
};

TEST_F(SocksServiceTest, StartStopAndTheOrderOfCallbacks) {
    ASSERT_TRUE(service());
    engine->connection_id = "1f";
    startAndRun(config());
    EXPECT_EQ(client->status(), AccStatus::started);
    EXPECT_EQ(events(), (V{"status 1 0 2", "status 3 0 2", "success 10.1.1.1 443", "state 1 0"}));
    EXPECT_EQ(launched, V{"10.1.1.1 1f"});
    EXPECT_EQ(measureProxy, "1 3000 -");
    EXPECT_EQ(engine->socks_ip, "127.0.0.1");
    EXPECT_EQ(engine->socks_port, 3000);
    EXPECT_EQ(engine->interval, 2u);
    EXPECT_EQ(summaryEvents, V{"0 socks5 core Status: 0 msg: "});
    client->stop();
    EXPECT_EQ(events(), (V{"status 0 1 2", "state 0 1"}));
    work->runPending();
    EXPECT_FALSE(engine->core_started);
    EXPECT_FALSE(engine->socks_started);
    EXPECT_FALSE(service()->accConfig());
    bool done = true;
    service()->updateDirect(true, true, [&](bool ok) { done = ok; });
    EXPECT_FALSE(done);
    EXPECT_FALSE(service()->updateDirect(true, false));
}

// What the engine reports during a start decides it, whatever the result.
TEST_F(SocksServiceTest, StartOutcomes) {
    struct Case {
        const char *name;
        std::map<std::string, std::pair<int, std::string>> fail;
        std::vector<std::pair<long, std::string>> reports;
        AccStatus end;
        std::string last;
        int invalidations;
    } cases[] = {
        {"core fails",
         {{"StartMultipathCore", {107, "hand shark fail"}}},
         {},
         AccStatus::idle,
         "fail 107 hand shark fail",
         1},
        {"refused token",
         {{"StartMultipathCore", {105, "auth fail, token refused"}}},
         {},
         AccStatus::idle,
         "fail 105 auth fail, token refused",
         1},
        {"proxy port taken",
         {{"StartSocksProxy", {109, "socket create error"}}},
         {},
         AccStatus::idle,
         "fail 109 socket create error",
         1},
        {"report 109 with a good result",
         {},
         {{109, "socket create error"}},
         AccStatus::idle,
         "fail 109 socket create error",
         1},
        {"report 100 only", {}, {{100, "x"}}, AccStatus::started, "state 1 0", 0},
        // The engine's report (positive code) wins over the call's result.
        {"a rule fails",
         {{"AddRule", {104, "invalid mode: 9"}}},
         {},
         AccStatus::idle,
         "fail 104 invalid mode: 9",
         1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        engine->fail = c.fail;
        reporting->onProxyStart = c.reports;
        auto cfg = config();
        cfg->accRules.push_back(std::make_shared<AccRule>(1, "10.0.0.0/8", "", "tcp", 2));
        invalidations = 0;
        startAndRun(cfg);
        EXPECT_EQ(client->status(), c.end);
        auto ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back(), c.last);
        EXPECT_EQ(invalidations, c.invalidations);
        client->stop();
        work->runPending();
        // Whatever came up is stopped again: the next start is never refused with -100.
        EXPECT_FALSE(engine->core_started);
        EXPECT_FALSE(engine->socks_started);
        events();
    }
}

// A stop while the engine's start waits for the node: the stop cancels that
// start from the stopping thread (the start holds the work queue), the
// stop's idle and summary answer it, and whatever the engine then returns
// (given up, or connected just before the stop) reaches the host no more;
// the engine is stopped after it, and a start made right after the stop
// runs as a start of its own.
TEST_F(SocksServiceTest, AStopAnswersAStartThatWaitsForTheEngine) {
    struct Case {
        const char *name;
        bool connectedBeforeTheStop;
        bool startAgain;
    } cases[] = {
        {"the start gives up", false, false},
        {"the start had connected", true, false},
        {"the start gives up, a start follows at once", false, true},
        {"the start had connected, a start follows at once", true, true},
    };
    const V stopped{"status 1 0 2", "status 0 1 2"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events();
        summaries.clear();
        waiting->cancels = 0;
        waiting->connectedBeforeTheStop = c.connectedBeforeTheStop;
        waiting->whileStarting = [&] {
            client->stop();
            if (c.startAgain) client->start(config());
        };
        startAndRun(config());
        work->runPending();  // what the stop and the next start queued
        EXPECT_EQ(waiting->cancels, 1);
        // The stop's summary only; a session that runs has none yet.
        EXPECT_EQ(summaries, V{"-"});
        V want = stopped;
        if (c.startAgain) {
            EXPECT_EQ(client->status(), AccStatus::started);
            EXPECT_TRUE(engine->core_started && engine->socks_started);
            want.insert(want.end(),
                        {"status 1 0 2", "status 3 0 2", "success 10.1.1.1 443", "state 1 0"});
        } else {
            EXPECT_EQ(client->status(), AccStatus::idle);
            EXPECT_FALSE(engine->core_started || engine->socks_started);
        }
        EXPECT_EQ(events(), want);
        client->stop();
        work->runPending();
        EXPECT_FALSE(engine->core_started || engine->socks_started);
        events();
    }
}

// A failure of the engine stop after a proxy failure no longer leaves the
// core running into the next start.
TEST_F(SocksServiceTest, NextStartAfterAProxyThatNeverCameUp) {
    engine->fail["StartSocksProxy"] = {109, "ip port error"};
    startAndRun(config());
    EXPECT_EQ(events().back(), "fail 109 ip port error");
    engine->fail.clear();
    startAndRun(config());
    EXPECT_EQ(client->status(), AccStatus::started);
    EXPECT_EQ(count("StartMultipathCore"), 2);
}

TEST_F(SocksServiceTest, ReportsWhileStarted) {
    struct Case {
        long code;
        AccStatus end;
        V events;
    } cases[] = {
        {105, AccStatus::started, {}},
        {108, AccStatus::started, {}},
        {100, AccStatus::started, {}},
        {0, AccStatus::started, {}},
        {106, AccStatus::idle, {"status 0 2 2", "state 0 2", "fail 106 stop by gateway"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        engine->connection_id = "1f";
        startAndRun(config());
        events();
        summaryEvents.clear();
        invalidations = 0;
        engine->emitStatus(c.code, c.code == 106 ? "stop by gateway" : "t");
        EXPECT_EQ(client->status(), c.end);
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(summaryEvents,
                  V{std::to_string(c.code) + " socks5 core Status: " + std::to_string(c.code) +
                    " msg: " + (c.code == 106 ? "stop by gateway" : "t")});
        EXPECT_EQ(invalidations, c.code == 106 ? 1 : 0);
        if (c.code > 100) {
            ASSERT_TRUE(service()->coreError());
            EXPECT_EQ(service()->coreError()->code(), c.code);
        }
        client->stop();
        work->runPending();
        events();
    }
}

// 110 during a start restarts it once when the node came from registration;
// the second 110 on the same configuration is reported.
TEST_F(SocksServiceTest, ConnectionLimitRestartsOnce) {
    const std::string text = "CID 1f close session due to gateway max connection exceeded";
    for (bool ownNode : {false, true}) {
        SCOPED_TRACE(ownNode);
        engine->calls.clear();
        engine->fail["StartMultipathCore"] = {110, text};
        startAndRun(config(ownNode));
        auto ev = events();
        EXPECT_EQ(count("StartMultipathCore"), ownNode ? 1 : 2);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "fail 110 " + text), 1);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "status 1 0 2"), ownNode ? 1 : 2);
        EXPECT_EQ(client->status(), AccStatus::idle);
        EXPECT_TRUE(client->accConfig()->retryFor110 != ownNode);
    }
}

TEST_F(SocksServiceTest, ProxyPluginPort) {
    auto plugin = std::make_shared<ProxyPlugin>();
    AccPluginManager::shared().setAccProxyPlugin(plugin);
    startAndRun(config());
    EXPECT_EQ(measureProxy, "");  // untouched
    EXPECT_EQ(events(),
              (V{"status 1 0 2", "status 0 2 2", "fail -25 accProxyPlugin param.socksPort error"}));
    EXPECT_EQ(count("StartMultipathCore"), 0);
    plugin->port = 4321;
    auto cfg = config();
    cfg->socksUsername = "u";
    startAndRun(cfg);
    EXPECT_EQ(client->status(), AccStatus::started);
    EXPECT_EQ(engine->socks_port, 4321);
    EXPECT_EQ(measureProxy, "1 4321 u");
}

// A stop from another thread while the start's change to started is still
// being told (the proxy plug-in being enabled, which takes a while) waits
// for it: the host hears the start's success and state before the stop's
// idle, and the plug-in ends disabled, not enabled after the stop.
TEST_F(SocksServiceTest, AStopRacingTheChangeToStartedIsToldAfterIt) {
    struct SlowPlugin : ProxyPlugin {
        std::function<void()> whileEnabling;
        std::mutex mu;
        std::vector<bool> settled;  // each call's setting, as it took effect
        void enableProxyWithEnable(bool on) override {
            if (on)
                if (auto hook = std::exchange(whileEnabling, nullptr)) hook();
            std::lock_guard<std::mutex> lock(mu);
            settled.push_back(on);
        }
    };
    auto plugin = std::make_shared<SlowPlugin>();
    plugin->port = 4321;
    AccPluginManager::shared().setAccProxyPlugin(plugin);
    std::thread stopper;
    std::promise<void> stopped;
    plugin->whileEnabling = [&] {
        stopper = std::thread([&] {
            client->stop();
            stopped.set_value();
        });
        // A stop told out of order has ended by now.
        stopped.get_future().wait_for(std::chrono::milliseconds(300));
    };
    startAndRun(config());
    stopper.join();
    work->runPending();
    EXPECT_EQ(client->status(), AccStatus::idle);
    EXPECT_EQ(plugin->settled, (std::vector<bool>{true, false}));
    EXPECT_EQ(events(), (V{"status 1 0 2", "status 3 0 2", "success 10.1.1.1 443", "state 1 0",
                           "status 0 1 2", "state 0 1"}));
    EXPECT_FALSE(engine->core_started || engine->socks_started);
}

// Every start that ends has one summary, made with its own configuration:
// a start stopped while it registers (before the client takes its
// configuration), a fresh client's first one, one after a start of another
// mode, and a session that ran and was stopped.
TEST_F(SocksServiceTest, EachEndedStartsSummaryHasItsOwnMode) {
    struct Case {
        const char *name;
        std::optional<AccMode> before;  // the mode of a start that ran and ended before
        AccMode mode;
        bool stopWhileRegistering;
    } cases[] = {
        {"a fresh client's first start, stopped while registering", std::nullopt,
         AccMode::redundant, true},
        {"stopped while registering after a session of another mode", AccMode::fastSwitching,
         AccMode::redundant, true},
        {"the other way round", AccMode::redundant, AccMode::fastSwitching, true},
        {"a session after one of another mode, stopped", AccMode::redundant, AccMode::fastSwitching,
         false},
    };
    std::function<void()> whileRegistering;
    zv_seams().registerFlow = [&](const ZvRegisterParam &, AccMode) {
        if (auto hook = std::exchange(whileRegistering, nullptr)) hook();
        return ZvResult<RegisterResult>::ok({nullptr, "token"});
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        client = ZvAccClient::Impl::createWithQueues(work, status);
        client->setAccType(AccType::socks5);
        client->setupDatakey("dk", "dev");
        auto withMode = [&](AccMode m) {
            auto cfg = config();
            cfg->accMode = m;
            return cfg;
        };
        if (c.before) {
            startAndRun(withMode(*c.before));
            ASSERT_EQ(client->status(), AccStatus::started);
            client->stop();
            work->runPending();
        }
        summaryModes.clear();
        if (c.stopWhileRegistering) whileRegistering = [&] { client->stop(); };
        startAndRun(withMode(c.mode));
        if (!c.stopWhileRegistering) {
            ASSERT_EQ(client->status(), AccStatus::started);
            client->stop();
        }
        work->runPending();
        EXPECT_EQ(client->status(), AccStatus::idle);
        EXPECT_EQ(summaryModes, std::vector<int64_t>{rawValue(c.mode)});
        events();
    }
}

TEST_F(SocksServiceTest, StatisticsReachTheHostAsRecords) {
    ZvSummaryInfoManager::shared().resetForTesting();
    paths->setAddresses({{"wl0", AF_INET, "10.0.0.12"}});
    settlePath(make_path({{"wl0", ZvNwInterfaceType::wifi}}));
    zv_if_kind_set("wl0", ZV_IF_WIFI);
    const std::string json =
        R"({"TotalRxBytes":900,"TotalTxBytes":800,"PathSamples":{"1":{"PathID":1,"RxBytes":600,)"
        R"("Src":{"IP":"10.0.0.12"},"Dst":{}}}})";
    engine->stat_cb = nullptr;
    service()->report(json);  // no configuration yet: ignored
    EXPECT_TRUE(events().empty());
    startAndRun(config());
    events();
    ASSERT_TRUE(engine->stat_cb);
    engine->stat_cb(engine->context, json.c_str(), (int)json.size());
    engine->stat_cb(engine->context, "{bad", 4);  // logged and dropped
    engine->stat_cb(engine->context, json.c_str(), 0);
    EXPECT_EQ(events(), V{"data 900 800 wl0:300 tun:0"});
    zv_if_kind_unset("wl0");
    client->stop();
    work->runPending();
}

// A host program's threads around a SOCKS5-mode start: the work on a queue
// of its own, the host's main thread serving its executor and plug-in. A
// stop made while a start's change to started is being told (from a
// callback, or from the main thread the executor or the plug-in waits
// for) never waits for that telling and is told after it, whatever the
// host's executor: the default queue, one that runs each block at once, or
// one that hands each block to the main thread and waits.
class HostThreadsTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        zv_seams().reportSummaryInfo = [this](AccType, AccMode, const std::string &, bool,
                                              std::optional<ZvError>) { summaries++; };
        zv_seams().recordLaunchedSuccess = [](const std::string &, const std::string &) {};
        zv_seams().setMeasureSocksProxy = [](bool, int64_t, const std::optional<std::string> &,
                                             const std::optional<std::string> &) {};
        work = std::make_shared<ZvSerialQueue>("host-work");
        client = ZvAccClient::Impl::createWithQueues(
            work, std::make_shared<ZvSerialQueue>("host-status"));
        client->setAccType(AccType::socks5);
    }
    void TearDown() override {
        client.reset();
        SdkFixture::TearDown();
    }
    void useExecutor(Executor e) { test::useExecutor(*client, e, main); }
    std::shared_ptr<AccConfig> config() {
        auto c = std::make_shared<AccConfig>();
        c->node = std::make_shared<AccNode>(std::vector<std::string>{"10.1.1.1"}, 443);
        c->pingInterval = 2;
        for (auto k :
             {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
            c->setString("v", k);
        return c;
    }
    // The main thread serves until the work queue has nothing left (its
    // last block may wait for the main thread).
    bool workQueueDrained() {
        std::atomic<bool> drained{false};
        work->async([&] { drained = true; });
        return main.serveUntil([&] { return drained.load(); }, [] {});
    }

    HostMain main;
    std::shared_ptr<ZvSerialQueue> work;
    std::shared_ptr<ZvAccClient> client;
    std::atomic<int> summaries{0};
};

TEST_F(HostThreadsTest, AStopDuringTheChangeToStartedEndsIdleWithTheProxyDisabled) {
    for (auto &[executor, executorName] : kExecutors) {
        for (auto &[from, fromName] : kStops) {
            SCOPED_TRACE(std::string(executorName) + ", " + fromName);
            useExecutor(executor);
            auto rec = std::make_shared<HostRecorder>();
            client->registerAccCallback(rec);
            client->registerMeasureCallback(rec);
            ZvCallbackManager::status().registerAccStatusCallback(rec);
            ZvCallbackManager::callbackQueue()->sync([] {});
            auto plugin = std::make_shared<MainThreadProxyPlugin>(main);
            AccPluginManager::shared().setAccProxyPlugin(plugin);
            summaries = 0;

            std::atomic<bool> readStarted{false}, stopped{false};
            auto stop = [&] {
                client->stop();
                stopped = true;
            };
            if (from == StopFrom::successCallback) rec->onSuccess = stop;
            if (from == StopFrom::mainOnReadingStarted)
                rec->onStarted = [&] { readStarted = true; };
            if (from == StopFrom::mainWhilePluginWaits) plugin->onMain = stop;
            client->start(config());
            bool settled = main.serveUntil(
                [&] {
                    auto calls = plugin->settled();
                    return stopped && rec->saw("status 0 1 2") && rec->saw("state 0 1") &&
                           calls.size() == 2;
                },
                [&] {
                    if (readStarted && !stopped) stop();
                });
            EXPECT_TRUE(settled) << testing::PrintToString(rec->take());
            EXPECT_TRUE(workQueueDrained());
            EXPECT_EQ(main.failedHandOvers.exchange(0), 0)
                << "a hand-over to the main thread waited in vain";
            EXPECT_EQ(client->status(), AccStatus::idle);
            EXPECT_EQ(plugin->settled(), (std::vector<bool>{true, false}));
            // The monitor holds its listeners: the client's own reference is the only one left.
            EXPECT_EQ(client->impl().networkListener().use_count(), 2);
            EXPECT_FALSE(engine->core_started || engine->socks_started);
            EXPECT_EQ(summaries.load(), 1);
            auto events = rec->take();
            V told;
            for (auto &e : events)
                if (e.rfind("status", 0) == 0 || e.rfind("state", 0) == 0 ||
                    e.rfind("success", 0) == 0)
                    told.push_back(e);
            EXPECT_EQ(told, (V{"status 1 0 2", "status 3 0 2", "success 10.1.1.1 443", "state 1 0",
                               "status 0 1 2", "state 0 1"}));

            client->unRegisterAccCallback(rec);
            client->unRegisterMeasureCallback(rec);
            ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
            ZvCallbackManager::callbackQueue()->sync([] {});
            AccPluginManager::shared().setAccProxyPlugin(nullptr);
        }
    }
}

// A log plug-in that hands work to the main thread and waits, from the
// telling of a stop on the callback queue or of a failed start on the work
// queue, while the main thread starts again: the start waits for neither,
// and its change is told after the one being told.
TEST_F(HostThreadsTest, ALogPluginWaitsForTheMainThreadWhileItStartsAgain) {
    struct Case {
        const char *name;
        const char *handsFrom;
        bool firstFails;
        V told;
    } cases[] = {
        {"checkConfigWithIsWifi of a stop made in onAccSuccess",
         "checkConfig",
         false,
         {"status 1 0 2", "status 3 0 2", "success 10.1.1.1 443", "state 1 0", "status 0 1 2",
          "state 0 1", "status 1 0 2", "status 3 0 2", "success 10.1.1.1 443", "state 1 0"}},
        {"flushLogCacheToFile of a failed start",
         "flush",
         true,
         {"status 1 0 2", "status 0 2 2", "fail 107 hand shark fail", "status 1 0 2",
          "status 3 0 2", "success 10.1.1.1 443", "state 1 0"}},
    };
    zv_seams().invalidateRegistration = [] {};
    useExecutor(Executor::defaultQueue);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<HostRecorder>();
        client->registerAccCallback(rec);
        client->registerMeasureCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);
        ZvCallbackManager::callbackQueue()->sync([] {});
        auto plugin = std::make_shared<MainThreadLogPlugin>(main);
        plugin->handsFrom = c.handsFrom;
        AccPluginManager::shared().setLogPlugin(plugin);
        if (c.firstFails)
            engine->fail["StartMultipathCore"] = {107, "hand shark fail"};
        else
            rec->onSuccess = [&] { client->stop(); };
        std::atomic<bool> startedAgain{false};
        plugin->onMain = [&] {
            // On the work queue, where the engine is called: after the
            // failed start's engine stop, before the next start.
            work->async([&] { engine->fail.clear(); });
            client->start(config());
            startedAgain = true;
        };
        client->start(config());
        auto told = [&] {
            V out;
            std::lock_guard<std::mutex> lock(rec->mu);
            for (auto &e : rec->events)
                if (e.rfind("network", 0) != 0) out.push_back(e);
            return out;
        };
        EXPECT_TRUE(
            main.serveUntil([&] { return startedAgain && told().size() >= c.told.size(); }, [] {}))
            << testing::PrintToString(told());
        EXPECT_TRUE(workQueueDrained());
        EXPECT_EQ(main.failedHandOvers.exchange(0), 0)
            << "a hand-over to the main thread waited in vain";
        EXPECT_EQ(client->status(), AccStatus::started);
        EXPECT_EQ(told(), c.told);

        client->stop();
        EXPECT_TRUE(workQueueDrained());
        EXPECT_FALSE(engine->core_started || engine->socks_started);
        client->unRegisterAccCallback(rec);
        client->unRegisterMeasureCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        ZvCallbackManager::callbackQueue()->sync([] {});
        AccPluginManager::shared().setLogPlugin(nullptr);
    }
}

// A measurement's owner that says whether the acceleration runs.
class MeasureOwner : public ZvMeasureTrackerDelegate {
  public:
    explicit MeasureOwner(bool acc) : acc_(acc) {}
    bool accStatus() override { return acc_; }
    void accEscape(int64_t, const std::string &) override {}

  private:
    bool acc_;
};

// A network change told while the session runs, by a listener that calls
// the host's executor, which hands the block to the main thread and waits;
// the main thread meanwhile stops the session, whose change unregisters the
// client's listener. The stop never waits for the listener's call, and the
// callback under way still reaches the host after it; the rest of the
// client's change (the second link) is not told.
TEST_F(HostThreadsTest, ANetworkChangeToldWhileTheMainThreadStopsNeverWaitsForIt) {
    ZvNwInterface wifi{"wlan9", ZvNwInterfaceType::wifi},
        cell{"wwan9", ZvNwInterfaceType::cellular}, wired{"eth9", ZvNwInterfaceType::wiredEthernet};
    enum class Listener { client, measureWithAcc, measureWithoutAcc };
    struct Case {
        const char *name;
        Listener listener;
        ZvNwPath change;
        std::string told;  // what the host hears of the change
    } cases[] = {
        {"the client, both links appearing", Listener::client, make_path({wifi, cell}),
         "network 1 1 10.0.0.2"},
        {"the measurement's stop advice on no network", Listener::measureWithAcc,
         make_path({}, ZvPathStatus::unsatisfied), "advice 3 onNetworkUnavailable"},
        {"the measurement's stop advice on no usable link", Listener::measureWithAcc,
         make_path({wired}), "advice 3 onNetworkUnavailable"},
        {"the measurement's no-policy status on no network", Listener::measureWithoutAcc,
         make_path({}, ZvPathStatus::unsatisfied), "nopolicy 3 <none>"},
        {"the measurement's no-policy status on no usable link", Listener::measureWithoutAcc,
         make_path({wired}), "nopolicy 3 <none>"},
    };
    zv_if_kind_set("wlan9", ZV_IF_WIFI);
    zv_if_kind_set("wwan9", ZV_IF_CELLULAR);
    zv_if_kind_set("eth9", ZV_IF_OTHER);
    ZvMetricNative::resetForTesting();
    ZvMetricManager::shared().resetForTesting();
    useExecutor(Executor::handsToMain);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Changes are told on a thread of their own; a path reaches the
        // monitor only through a trigger (its own queue is never run).
        auto links = std::make_shared<ZvFakePathMonitor>();
        links->setAddresses({{"wlan9", AF_INET, "10.0.0.2"}, {"wwan9", AF_INET, "10.1.0.2"}});
        links->deliver(make_path({wifi}));
        auto told = std::make_shared<ZvSerialQueue>("host-network");
        ZvNetworkMonitor::setShared(
            ZvNetworkMonitor::create(links, std::make_shared<ZvManualQueue>("host-paths"), told,
                                     std::chrono::milliseconds(0)));
        auto toldDrained = [&] {
            std::atomic<bool> drained{false};
            told->async([&] { drained = true; });
            return main.serveUntil([&] { return drained.load(); }, [] {});
        };
        auto rec = std::make_shared<HostRecorder>();
        client->registerAccCallback(rec);
        client->registerMeasureCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);

        // The measurement's own queue is left alone until the end: what it
        // queues (probes, status events) plays no part here.
        auto measureQueue = std::make_shared<ZvManualQueue>("host-measure");
        auto tracker = ZvMeasureTracker::create(measureQueue);
        if (c.listener != Listener::client) {
            auto cfg = std::make_shared<ZvMeasureConfig>();
            cfg->addr = "10.9.0.1:7000";
            ZvRegisterParam param;
            param.dataKey = "key";
            std::optional<ZvError> error;
            ASSERT_TRUE(tracker->startMeasure(
                cfg, std::make_shared<MeasureOwner>(c.listener == Listener::measureWithAcc), param,
                &error));
        }
        client->start(config());
        ASSERT_TRUE(main.serveUntil([&] { return rec->saw("state 1 0"); }, [] {}));
        ASSERT_TRUE(toldDrained());
        rec->take();

        links->deliver(c.change);
        ZvNetworkMonitor::shared()->triggerNetworkStatusCallback();
        ASSERT_TRUE(main.waitForHandOver()) << "the change reached no listener";
        client->stop();
        EXPECT_EQ(main.failedHandOvers.exchange(0), 0)
            << "stop() waited for the listener, which waited for the main thread";
        EXPECT_EQ(client->status(), AccStatus::idle);
        EXPECT_TRUE(
            main.serveUntil([&] { return rec->saw(c.told) && rec->saw("state 0 1"); }, [] {}))
            << testing::PrintToString(rec->take());
        EXPECT_TRUE(toldDrained());
        EXPECT_FALSE(rec->saw("network 0 1 10.1.0.2"));
        EXPECT_TRUE(workQueueDrained());
        EXPECT_EQ(main.failedHandOvers.exchange(0), 0);
        EXPECT_EQ(client->impl().networkListener().use_count(), 2);

        tracker->stopMeasure();
        measureQueue->runPending();
        client->unRegisterAccCallback(rec);
        client->unRegisterMeasureCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        ZvNetworkMonitor::setShared(monitor);
    }
    ZvMetricNative::resetForTesting();
    ZvMetricManager::shared().resetForTesting();
    zv_if_kind_unset(nullptr);
}

// A node that never answers: an engine start waits until a stop cancels it,
// then gives up as the engine does.
class SilentNodeEngine : public FakeEngine {
  public:
    uint64_t StartTicket() override {
        std::lock_guard<std::mutex> lock(mu_);
        return epoch_;
    }
    void CancelStarts() override {
        std::lock_guard<std::mutex> lock(mu_);
        epoch_++;
        cv_.notify_all();
    }
    int StartMultipathCoreFor(uint64_t ticket, zv_core_profile, zv_debug_profile) override {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, HostMain::kBound, [&] { return epoch_ != ticket; });
        }
        calls.push_back("StartMultipathCore");
        return failOnce("StartMultipathCore", 101, "connect fail: stopped before connected");
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t epoch_ = 1;
};

// Two host threads call start() at the same moment, round after round: one
// start begins, the other is answered at once with -50 and the status it
// met, whether it lost at the condition check or at the change to
// launching. The start that began is answered once too: its success, or,
// against a node that never answers, the stop's idle with its summary.
TEST_F(HostThreadsTest, TwoStartsAtOnceAreEachAnsweredOnce) {
    struct Case {
        const char *name;
        bool silentNode;
    } cases[] = {{"a node that serves", false}, {"a node that never answers", true}};
    const std::set<std::string> statuses = {"launching", "launched", "started"};
    useExecutor(Executor::defaultQueue);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.silentNode) {
            // The engine a client's service takes is the one in use when it is made.
            engine = std::make_shared<SilentNodeEngine>();
            ZvEngineApi::setCurrent(engine);
            client = ZvAccClient::Impl::createWithQueues(
                work, std::make_shared<ZvSerialQueue>("host-status"));
            client->setAccType(AccType::socks5);
        }
        auto rec = std::make_shared<HostRecorder>();
        client->registerAccCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);
        for (int round = 0; round < 100; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            summaries = 0;
            std::latch together(2);
            auto start = [&] {
                together.arrive_and_wait();
                client->start(config());
            };
            std::thread a(start), b(start);
            a.join();
            b.join();
            // The start that began is told launching; a serving node's is started then.
            auto answers = [&] {
                ZvCallbackManager::callbackQueue()->sync([] {});
                V out;
                std::lock_guard<std::mutex> lock(rec->mu);
                for (auto &e : rec->events)
                    if (e.rfind("success", 0) == 0 || e.rfind("fail", 0) == 0) out.push_back(e);
                return out;
            };
            if (!c.silentNode) {
                ASSERT_TRUE(main.serveUntil([&] { return answers().size() >= 2; }, [] {}))
                    << testing::PrintToString(answers());
            }
            auto told = answers();
            ASSERT_EQ(told.size(), c.silentNode ? 1u : 2u) << testing::PrintToString(told);
            auto refused = std::find_if(told.begin(), told.end(),
                                        [](auto &e) { return e.rfind("fail", 0) == 0; });
            ASSERT_NE(refused, told.end());
            const std::string prefix = "fail -50 current status is ";
            ASSERT_EQ(refused->rfind(prefix, 0), 0u) << *refused;
            EXPECT_TRUE(statuses.count(refused->substr(prefix.size()))) << *refused;
            if (!c.silentNode) {
                EXPECT_TRUE(rec->saw("success 10.1.1.1 443"));
            }

            client->stop();
            EXPECT_TRUE(workQueueDrained());
            EXPECT_EQ(client->status(), AccStatus::idle);
            EXPECT_EQ(answers().size(), told.size()) << "a start was answered twice";
            EXPECT_EQ(summaries.load(), 1);
            EXPECT_EQ(main.failedHandOvers.exchange(0), 0);
            rec->take();
        }
        client->unRegisterAccCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        ZvCallbackManager::callbackQueue()->sync([] {});
    }
}

}  // namespace
}  // namespace zvacc::test
