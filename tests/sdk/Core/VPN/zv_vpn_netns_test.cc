// VPN mode through ZvAccClient end to end: the tunnel host daemon runs the
// demo extension in the client namespace, the test thread is the app (it
// enters the client namespace before the SDK makes its threads), and further
// app processes are this binary again running one VpnNetnsApp test. Every
// app registers with the registration service before it starts; the
// extension registers for the measurement it runs, with the parameters the
// app's settings message carries. Needs root, the daemon, the demo
// extension, the probe server and the registration service.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zv_if_kind.h"
#include "platform/zv_queue.h"
#include "platform/zv_settings_store.h"
#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_manager.h"
#include "register/register_settings.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Measure/measure_recorder.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/test_services.h"
#include "support/measure_settings.h"
#include "support/vpn_netns.h"
#include "zvacc/zvacc.h"

namespace zvacc::vpnnetns {
namespace {

using V = std::vector<std::string>;
using Set = std::set<std::string>;
using Regs = std::vector<zvtest::VpnNetns::Registration>;

const char *kBase = "10.64";
const char *kVpnName = "zv-netns";
const char *kDns = "10.64.9.53";
const char *kDataKey = "dk-netns";
const char *kDeviceId = "dev-netns";
const zvtest::VpnNetns::Registration kAppRegistration{kDataKey, kDeviceId};

std::shared_ptr<AccConfig> vpnConfig(const std::string &white) {
    auto c = std::make_shared<AccConfig>();
    c->vpnName = kVpnName;
    c->vpnTargetBundleId = zvtest::VpnNetns::kBundle;
    c->groupId = zvtest::VpnNetns::kGroup;
    c->dnsServerIp = kDns;
    c->keepAlive = true;
    c->whiteList = {std::make_shared<Ipv4Route>(white, "255.255.255.0")};
    c->blackList = {std::make_shared<Ipv4Route>(std::string(kBase) + ".9.1")};
    return c;
}

Set tableRoutes() { return route_heads(run_output("ip route show table 52000")); }

// The host's callbacks; a failure with its error's domain too.
class HostRecorder : public test::Recorder {
  public:
    void onAccFail(const ZvError &e) override {
        add("fail " + std::to_string(e.code()) + " " +
            (e.localizedFailureReason() ? *e.localizedFailureReason() : e.localizedDescription()) + " (" +
            e.domain() + ")");
    }
    void onSummaryInfoUpdate(const std::string &summary) override {
        std::lock_guard<std::mutex> lock(mu);
        summaries.push_back(nlohmann::json::parse(summary, nullptr, false));
    }
    std::vector<nlohmann::json> takeSummaries() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(summaries, {});
    }
    std::vector<nlohmann::json> summaries;
};

// A process that has not ended (one ended but not yet reaped has not run on).
bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One app: a client in VPN mode on the calling thread's namespace, with a
// data key and the registration service of the environment, and every host
// callback recorded.
class App {
  public:
    App() {
        ZvNetworkMonitor::setShared(nullptr);
        ZvNetworkMonitor::shared()->currentState();  // the first path
        callbacks_ = std::make_shared<ZvSerialQueue>("host.callbacks");
        ZvCallbackManager::setCallbackQueue(callbacks_);
        client = ZvAccClient::create();
        client->setAccType(AccType::vpn);
        const std::string endpoints = getenv(zvtest::kVpnRegisterEnv) ? getenv(zvtest::kVpnRegisterEnv) : "";
        const auto comma = endpoints.find(',');
        registerSetup = comma != std::string::npos &&
                        !client->setupRegisterEndpoints(RegEnv::prod, endpoints.substr(0, comma),
                                                        endpoints.substr(comma + 1)) &&
                        getenv(zvtest::kVpnRegisterCaEnv) &&
                        !client->setupRegisterCaFile(getenv(zvtest::kVpnRegisterCaEnv));
        client->setupDatakey(kDataKey, kDeviceId);
        ZvCallbackManager::acc().registerAccCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);
        client->registerMeasureCallback(measures);
        client->registerMeasureCallback(rtts);
    }
    ~App() {
        ZvCallbackManager::acc().unRegisterAccCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        client->unRegisterMeasureCallback(measures);
        client->unRegisterMeasureCallback(rtts);
        client.reset();
        callbacks_->sync([] {});
        ZvCallbackManager::setCallbackQueue(nullptr);
        ZvNetworkMonitor::setShared(nullptr);
        zv_register_reset_endpoints();
        zv_register_set_ca_file(nullptr);
    }
    // Waits until the status is s and the queues that report it are quiet.
    bool settles(AccStatus s) {
        bool ok = eventually([&] { return client->status() == s; }, 15000);
        zvMainQueue().sync([] {});
        client->impl().workQueue->sync([] {});
        zvMainQueue().sync([] {});
        callbacks_->sync([] {});
        return ok;
    }
    // Status and failure callbacks since the last call.
    V statusEvents() {
        callbacks_->sync([] {});
        V out;
        for (auto &e : rec->take())
            if (e.rfind("status", 0) == 0 || e.rfind("fail", 0) == 0) out.push_back(e);
        return out;
    }
    int64_t vpnStatus() {
        std::promise<int64_t> p;
        client->getVpnStatus([&](int64_t s) { p.set_value(s); });
        auto f = p.get_future();
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : -1;
    }

    std::shared_ptr<ZvAccClient> client;
    bool registerSetup = false;  // endpoints and CA taken
    std::shared_ptr<HostRecorder> rec = std::make_shared<HostRecorder>();
    std::shared_ptr<test::MeasureRecorder> measures = std::make_shared<test::MeasureRecorder>();
    std::shared_ptr<test::MeasureRecorder> rtts = std::make_shared<test::MeasureRecorder>(true);

  private:
    std::shared_ptr<ZvSerialQueue> callbacks_;
};

class VpnNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        VPN_NETNS_OR_SKIP(env_, "zvvs", kBase);
        // The data root and daemon socket are this test's; no registration
        // result is kept from another test.
        ZvSettingsStore::setStandard(nullptr);
        zv_seams_reset();
        ZvAccUserDefualt::resetForTesting();
        zvSetTunnelHost(nullptr);
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        in_ = std::make_unique<InNetns>(env_.net.client);
        ASSERT_TRUE(in_->ok());
        app_ = std::make_unique<App>();
        ASSERT_TRUE(app_->registerSetup);
    }
    void TearDown() override {
        if (app_) {
            app_->client->stopMeasure();
            app_->client->stop();
            app_->settles(AccStatus::idle);
        }
        app_.reset();
        zvSetTunnelHost(nullptr);
        ZvSettingsStore::setStandard(nullptr);
        zv_seams_reset();
        ZvAccUserDefualt::resetForTesting();
        zv_if_kind_unset(nullptr);
        in_.reset();
    }
    // Another app process running VpnNetnsApp.<step>; its output on failure.
    void runApp(const std::string &step, std::vector<std::pair<std::string, std::string>> env = {}) {
        auto r = env_.runApp("VpnNetnsApp." + step, step, env);
        EXPECT_EQ(r.status, 0) << r.output;
    }

    zvtest::VpnNetns env_;
    std::unique_ptr<InNetns> in_;
    std::unique_ptr<App> app_;
};

// The life of one configuration across app processes: a first start hands
// the extension the host's lists and DNS; stop() is a silent idle (1); a
// second app process resumes the running tunnel; a killed extension is a
// connection failure; an app process starting while the tunnel runs gets a
// new extension with its own lists, and loses it to a removed configuration.
TEST_F(VpnNetns, StartStopResumeLossAndRestart) {
    const std::string base = kBase;
    app_->client->start(vpnConfig(base + ".200.0"));
    ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
    EXPECT_EQ(app_->statusEvents(), (V{"status 1 0 1", "status 3 0 1"}));
    EXPECT_EQ(env_.routes(), (Set{base + ".200.0/24 dev", "throw " + env_.far()}));
    EXPECT_NE(env_.resolvConf().find(std::string("nameserver ") + kDns), std::string::npos) << env_.resolvConf();
    EXPECT_EQ(app_->vpnStatus(), (int64_t)ZvVpnStatus::connected);
    // The app registered before the start; with no measurement the
    // extension registers nothing.
    EXPECT_EQ(env_.registrations(), Regs{kAppRegistration});

    // With keepAlive, UDP going direct leaves the tunnel up: launched, and
    // started again when UDP comes back (the waiting form of the switch).
    EXPECT_TRUE(app_->client->updateUDPDirect(true, nullptr));
    ASSERT_TRUE(app_->settles(AccStatus::launched));
    EXPECT_TRUE(app_->client->updateUDPDirect(false, nullptr));
    ASSERT_TRUE(app_->settles(AccStatus::started));
    EXPECT_EQ(app_->statusEvents(), (V{"status 2 0 1", "status 3 0 1"}));

    app_->client->stop();
    ASSERT_TRUE(app_->settles(AccStatus::idle));
    ASSERT_TRUE(eventually([&] { return env_.extension() < 0; }, 10000));
    EXPECT_TRUE(eventually([&] { return env_.routes().empty(); }, 5000));
    app_->settles(AccStatus::idle);  // what the disconnect brought has been reported
    EXPECT_EQ(app_->statusEvents(), (V{"status 0 1 1"}));  // no failure with it
    // The extension's summaries, of the session until UDP went direct and of
    // the one after it came back: each accelerated, with its times. Without a
    // measurement the extension asked for no measurement summary.
    std::vector<nlohmann::json> summaries;
    EXPECT_TRUE(eventually([&] {
        for (auto &j : app_->rec->takeSummaries()) summaries.push_back(j);
        return summaries.size() >= 2;
    }, 10000));
    ASSERT_EQ(summaries.size(), 2u);
    for (auto &j : summaries) {
        EXPECT_EQ(j["accType"], "vpn");
        EXPECT_EQ(j["isAccSuccess"], true) << j.dump();
        EXPECT_GT(j["startTime"].get<int64_t>(), 0);
        EXPECT_GE(j["endTime"].get<int64_t>(), j["startTime"].get<int64_t>());
        EXPECT_EQ(j["connectTime"], j["endTime"].get<int64_t>() - j["startTime"].get<int64_t>());
    }
    EXPECT_LE(summaries[0]["endTime"].get<int64_t>(), summaries[1]["startTime"].get<int64_t>());
    EXPECT_EQ(env_.extensionLogCount("getSummaryInfo failed"), 0u);

    app_->client->start(vpnConfig(base + ".200.0"));
    ASSERT_TRUE(app_->settles(AccStatus::started));
    app_->statusEvents();
    EXPECT_EQ(env_.registrations(), Regs{kAppRegistration});  // the kept one
    runApp("Resume");

    const pid_t killed = env_.extension();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(app_->settles(AccStatus::idle));
    EXPECT_EQ(app_->statusEvents(), (V{"status 0 2 1", "fail -3 [status] connection fail (com.kestrune.zvacc)"}));

    app_->client->start(vpnConfig(base + ".200.0"));
    ASSERT_TRUE(app_->settles(AccStatus::started));
    // The failure's code dropped the kept registration: registered anew.
    EXPECT_EQ(env_.registrations(), (Regs{kAppRegistration, kAppRegistration}));
    runApp("StartWhileConnected", {{"ZV_VPN_NETNS_OLD_EXTENSION", std::to_string(env_.extension())}});
    EXPECT_TRUE(eventually([&] { return env_.extension() < 0; }, 10000));
    // The running extension got that start's settings before it was stopped
    // (a cold start's message finds no extension).
    EXPECT_EQ(env_.extensionLogCount("messageType:syncAccSettingToVPN"), 1u);
    EXPECT_EQ(env_.extensionLogCount("whiteList: [[" + base + ".201.0/255.255.255.0]]"), 1u);
    // That app process found the registration cached.
    EXPECT_EQ(env_.registrations(), (Regs{kAppRegistration, kAppRegistration}));
}

// Requests the probe server saw from the tunnel's address, by probe name.
size_t tunnelRequests(ProbeEcho &echo, const std::string &name = "") {
    size_t n = 0;
    for (auto &r : echo.requests())
        if (r["source"].get<std::string>().rfind("10.0.0.1:", 0) == 0 && (name.empty() || r["name"] == name)) n++;
    return n;
}

// Measurement and VPN together: a measurement started in the app moves into
// the extension when the VPN comes up (its probes then leave through the
// tunnel, whose lists carry the probe hosts as /32 routes); stopMeasure ends
// it there, also when it came while the start was in flight; an extension's
// refusal reaches onNoPolicy; started while the VPN runs it goes there at
// once, and its events reach the host's callbacks; silenced acceleration
// probes make the extension escape, which the host hears as the escape and
// the failure, with the status idle.
TEST_F(VpnNetns, MeasurementMovesIntoTheExtensionAndEscapes) {
    const std::string base = kBase;
    auto settings = [&] { return short_measure_config(env_.echo); };
    auto manager = [&] { return app_->client->impl().measureManager(); };
    using S = ZvMeasureManager::Status;

    app_->client->startMeasure(settings());
    ASSERT_TRUE(eventually([&] { return manager()->status() == S::luanchedOnApp; }, 5000));
    // The app registered before its measurement started.
    EXPECT_EQ(env_.registrations(), Regs{kAppRegistration});
    app_->client->start(vpnConfig(base + ".200.0"));
    ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
    EXPECT_EQ(app_->statusEvents(), (V{"status 1 0 1", "status 3 0 1"}));
    EXPECT_EQ(env_.routes(), (Set{base + ".200.0/24 dev", "throw " + env_.far(), env_.probeIp(0) + " dev",
                                  env_.probeIp(1) + " dev"}));
    ASSERT_TRUE(eventually([&] { return manager()->status() == S::luanchedOnVPN; }, 5000));
    // The extension registered for it with the parameters the app's settings
    // message carried; it shares the app's data root, so the registration
    // the app cached answered it (other parameters would have gone to the
    // service).
    EXPECT_EQ(env_.extensionLogCount("Register to prod env"), 1u);
    EXPECT_EQ(env_.registrations(), Regs{kAppRegistration});
    ASSERT_TRUE(eventually([&] { return tunnelRequests(env_.echo) >= 5; }, 8000))
        << env_.echo.requests().dump();

    app_->client->stopMeasure();
    ASSERT_TRUE(eventually([&] { return manager()->status() == S::idle; }, 5000));
    ASSERT_TRUE(eventually([&] { return env_.extensionLogCount("messageType:stopMeasure") > 0; }, 5000));

    auto bad = settings();
    bad->mode = static_cast<AccMode>(7);
    app_->measures->take();
    app_->client->startMeasure(bad);
    ASSERT_TRUE(eventually([&] { return app_->measures->hasPrefix("nopolicy "); }, 5000));
    // The extension cannot read it: its error reply, code and text.
    EXPECT_EQ(app_->measures->take(), (V{"nopolicy -1 startMeasure.measureConfig: mode: not 2 or 3"}));
    EXPECT_EQ(manager()->status(), S::idle);
    // Messages reach the extension in order: after this reply, one stop came.
    EXPECT_EQ(env_.extensionLogCount("messageType:stopMeasure"), 1u);

    // A stop while the start is in flight (the extension held stopped): the
    // start's success comes back to an idle manager, which then sends a stop.
    const pid_t ext = env_.extension();
    ASSERT_GT(ext, 0);
    const size_t starts = env_.extensionLogCount("messageType:startMeasure");
    ASSERT_EQ(kill(ext, SIGSTOP), 0);
    app_->client->startMeasure(settings());
    const bool inFlight = eventually([&] { return manager()->status() == S::luanchingOnVPN; }, 5000);
    app_->client->stopMeasure();
    const bool stopped = eventually([&] { return manager()->status() == S::idle; }, 5000);
    ASSERT_EQ(kill(ext, SIGCONT), 0);
    ASSERT_TRUE(inFlight && stopped);
    EXPECT_TRUE(eventually([&] { return env_.extensionLogCount("messageType:stopMeasure") == 2; }, 5000));
    EXPECT_EQ(env_.extensionLogCount("messageType:startMeasure"), starts + 1);

    // Started while the VPN runs: in the extension at once. Its events come
    // back over the channel: silenced, the acceleration path reports the
    // probe timeout as its RTT.
    app_->client->startMeasure(settings());
    ASSERT_TRUE(eventually([&] { return manager()->status() == S::luanchedOnVPN; }, 5000));
    ASSERT_TRUE(eventually([&] { return tunnelRequests(env_.echo, "Redundant") >= 3; }, 8000))
        << env_.echo.requests().dump();
    ASSERT_TRUE(env_.echo.set({{"name", "Redundant"}, {"silent", true}}));
    EXPECT_TRUE(eventually([&] { return app_->rtts->has("rtt 2 300"); }, 10000))
        << testing::PrintToString(app_->rtts->take());

    // Still silenced, the acceleration path fails: the extension escapes,
    // and the host hears the exception, then idle with the extension's error.
    ASSERT_TRUE(eventually([&] { return app_->measures->hasPrefix("exception -6 "); }, 10000))
        << testing::PrintToString(app_->measures->take());
    ASSERT_TRUE(app_->settles(AccStatus::idle));
    EXPECT_EQ(app_->statusEvents(), (V{"status 0 2 1", "fail -6 continuous packet loss (com.kestrune.zvacc)"}));
    EXPECT_EQ(manager()->status(), S::idle);
}

// The tunnel host dies under a running tunnel: the app is told without
// asking, as for any unexpected disconnect.
TEST_F(VpnNetns, TunnelHostKilledIsAConnectionFailure) {
    app_->client->start(vpnConfig(std::string(kBase) + ".200.0"));
    ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
    app_->statusEvents();
    env_.killDaemon(SIGKILL);
    ASSERT_TRUE(app_->settles(AccStatus::idle));
    EXPECT_EQ(app_->statusEvents(), (V{"status 0 2 1", "fail -3 [status] connection fail (com.kestrune.zvacc)"}));
}

// A uid the tunnel host's registry does not list: the start fails as a
// failed configuration load does, and the log says why and where.
TEST_F(VpnNetns, UidOutsideTheRegistryIsToldWhy) {
    std::mutex mu;
    std::vector<std::string> lines;
    ZvLogger::setSystemLogSink([&](const std::string &l) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(l);
    });
    const std::string sock = env_.refusingDaemon();
    zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(sock));
    app_->client->start(vpnConfig(std::string(kBase) + ".200.0"));
    ASSERT_TRUE(eventually([&] { return app_->client->status() == AccStatus::idle; }, 15000));
    app_->settles(AccStatus::idle);
    V events;
    eventually([&] {
        for (auto &e : app_->statusEvents()) events.push_back(e);
        return events.size() >= 3;
    }, 5000);
    EXPECT_EQ(events, (V{"status 1 0 1", "status 0 2 1", "fail -3 create vpn error (com.kestrune.zvacc)"}));
    ZvLogger::flush();
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto &l : lines)
            if (l.find("loadAllFromPreferences error") != std::string::npos) why = l;
    }
    ZvLogger::setSystemLogSink(nullptr);
    EXPECT_NE(why.find("may not start tunnels"), std::string::npos) << why;
    EXPECT_NE(why.find("/refusing/registry.json"), std::string::npos) << why;
}

// The app processes the tests above start; each skips when run on its own.
class VpnNetnsApp : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *step = getenv(zvtest::kVpnAppStepEnv);
        if (!step) GTEST_SKIP() << "an app process of another test";
        app_ = std::make_unique<App>();
        ASSERT_TRUE(app_->registerSetup);
    }
    void TearDown() override { app_.reset(); }
    std::unique_ptr<App> app_;
};

// Resumes the running tunnel: started with the extension's configuration,
// and the status query answers connected.
TEST_F(VpnNetnsApp, Resume) {
    app_->client->resumeVpn();
    ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
    ASSERT_TRUE(app_->client->accConfig());
    EXPECT_EQ(app_->client->accConfig()->groupId, zvtest::VpnNetns::kGroup);
    EXPECT_EQ(app_->client->accConfig()->vpnName, kVpnName);
    EXPECT_EQ(app_->vpnStatus(), (int64_t)ZvVpnStatus::connected);
    EXPECT_EQ(app_->statusEvents(), (V{"status 1 0 1", "status 3 0 1"}));
}

// Starts while another process's tunnel runs: the running extension is
// stopped and a new one comes up with this start's lists. Then the
// configuration is removed: -5 and idle.
TEST_F(VpnNetnsApp, StartWhileConnected) {
    const std::string base = kBase;
    app_->client->start(vpnConfig(base + ".201.0"));
    ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
    EXPECT_EQ(app_->statusEvents(), (V{"status 1 0 1", "status 3 0 1"}));
    const char *old = getenv("ZV_VPN_NETNS_OLD_EXTENSION");
    ASSERT_TRUE(old);
    EXPECT_TRUE(eventually([&] { return !running(atoi(old)); }, 5000)) << "the first extension still runs";
    EXPECT_EQ(tableRoutes(), (Set{base + ".201.0/24 dev", "throw " + base + ".9.1"}));

    std::promise<std::optional<ZvTunnelError>> removed;
    ZvTunnelProviderManager::loadAllFromPreferences([&](auto all, auto err) {
        for (auto &m : all)
            if (m->localizedDescription == kVpnName)
                return m->removeFromPreferences([&](auto e) { removed.set_value(e); });
        removed.set_value(err ? err : ZvTunnelError{-1, "test", "no configuration"});
    });
    ASSERT_FALSE(removed.get_future().get());
    ASSERT_TRUE(app_->settles(AccStatus::idle));
    EXPECT_EQ(app_->statusEvents(), (V{"status 0 2 1", "fail -5 [status]invalid (com.kestrune.zvacc)"}));
}

}  // namespace
}  // namespace zvacc::vpnnetns
