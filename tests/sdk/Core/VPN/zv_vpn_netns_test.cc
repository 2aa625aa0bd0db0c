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
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_if_kind.h"
#include "platform/zv_queue.h"
#include "platform/zv_settings_store.h"
#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/Core/VPN/zv_vpn_service.h"
#include "sdk/Summary/zv_summary_info.h"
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

// The SDK's log lines while it lives.
class LogLines {
  public:
    LogLines() {
        ZvLogger::setSystemLogSink([this](const std::string &l) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(l);
        });
    }
    ~LogLines() { ZvLogger::setSystemLogSink(nullptr); }
    // The last line holding `needle` once the log is flushed; "" for none.
    std::string last(const std::string &needle) {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu_);
        for (auto l = lines_.rbegin(); l != lines_.rend(); ++l)
            if (l->find(needle) != std::string::npos) return *l;
        return "";
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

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

// The host's callbacks; a failure with its error's domain too, and as
// "code description: reason" in failures().
class HostRecorder : public test::Recorder {
  public:
    void onAccFail(const ZvError &e) override {
        add("fail " + std::to_string(e.code()) + " " +
            (e.localizedFailureReason() ? *e.localizedFailureReason() : e.localizedDescription()) + " (" +
            e.domain() + ")");
        std::lock_guard<std::mutex> lock(mu);
        failed.push_back(std::to_string(e.code()) + " " + e.localizedDescription() + ": " +
                         e.localizedFailureReason().value_or("(none)"));
    }
    V failures() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(failed, {});
    }
    V failed;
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
    // What the app heard of a start that failed: launching, idle and the
    // failure, the last maybe a moment after the idle.
    V failedStartEvents() {
        V events;
        eventually([&] {
            for (auto &e : app_->statusEvents()) events.push_back(e);
            return events.size() >= 3;
        }, 5000);
        return events;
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
    app_->rec->failures();
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(app_->settles(AccStatus::idle));
    EXPECT_EQ(app_->statusEvents(),
              (V{"status 0 2 1", "fail -3 extension killed by signal 9 (SIGKILL) (com.kestrune.zvacc)"}));
    EXPECT_EQ(app_->rec->failures(), V{"-3 [status] connection fail: extension killed by signal 9 (SIGKILL)"});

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
    const std::string lost = "tunnel host lost (" + env_.socketPath() + " closed): it stopped or restarted";
    EXPECT_EQ(app_->statusEvents(), (V{"status 0 2 1", "fail -3 " + lost + " (com.kestrune.zvacc)"}));
    EXPECT_EQ(app_->rec->failures(), V{"-3 [status] connection fail: " + lost});
}

// A session that ends by itself says why: the failure is the one the
// service gives (-3 "[status] connection fail", nothing reported by the
// extension first) and its reason names what ended it. Each is followed by
// a start that succeeds: nothing of the ended session is left in the way.
TEST_F(VpnNetns, ASessionThatEndsByItselfSaysWhy) {
    const std::string base = kBase;
    struct Case {
        const char *name;
        const char *bundle;                        // the extension started
        std::function<void(zvtest::VpnNetns &)> end;  // after the start; none: it ends itself
        std::string reason;
    } cases[] = {
        {"extension killed", zvtest::VpnNetns::kBundle,
         [](auto &env) {
             const pid_t ext = env.extension();
             ASSERT_GT(ext, 0);
             ASSERT_EQ(kill(ext, SIGKILL), 0);
         },
         "extension killed by signal 9 (SIGKILL)"},
        {"tunnel host restarted", zvtest::VpnNetns::kBundle,
         [](auto &env) { ASSERT_TRUE(env.restartDaemon(SIGTERM)); }, "tunnel host stopping"},
        {"extension exits with a status in its start", zvtest::VpnNetns::kExitingBundle, nullptr,
         "extension exited with status 2"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto config = vpnConfig(base + ".200.0");
        config->vpnTargetBundleId = c.bundle;
        app_->client->start(config);
        if (c.end) {
            ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
            EXPECT_EQ(app_->statusEvents(), (V{"status 1 0 1", "status 3 0 1"}));
            c.end(env_);
            ASSERT_TRUE(app_->settles(AccStatus::idle));
            EXPECT_EQ(app_->statusEvents(), (V{"status 0 2 1", "fail -3 " + c.reason + " (com.kestrune.zvacc)"}));
        } else {
            ASSERT_TRUE(app_->settles(AccStatus::idle));
            EXPECT_EQ(failedStartEvents(),
                      (V{"status 1 0 1", "status 0 2 1", "fail -3 " + c.reason + " (com.kestrune.zvacc)"}));
        }
        EXPECT_EQ(app_->rec->failures(), V{"-3 [status] connection fail: " + c.reason});
        app_->client->start(vpnConfig(base + ".200.0"));
        ASSERT_TRUE(app_->settles(AccStatus::started)) << testing::PrintToString(app_->statusEvents());
        app_->client->stop();
        ASSERT_TRUE(app_->settles(AccStatus::idle));
        ASSERT_TRUE(eventually([&] { return env_.extension() < 0; }, 10000));
        EXPECT_EQ(app_->statusEvents(), (V{"status 1 0 1", "status 3 0 1", "status 0 1 1"}));
        EXPECT_EQ(app_->rec->failures(), V{});
    }
}

// No tunnel host at the configured socket: the start fails as a failed
// configuration load does, its reason naming the socket and the error.
TEST_F(VpnNetns, NoTunnelHostAtTheSocketIsNamed) {
    struct Case {
        const char *name;
        bool bound;  // a socket file no one listens on
        const char *error;
    } cases[] = {
        {"no socket file", false, "No such file or directory"},
        {"nobody listening", true, "Connection refused"},
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            env_.socketPath().substr(0, env_.socketPath().rfind('/')) + "/none" + std::to_string(i++) + ".sock";
        int fd = -1;
        if (c.bound) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0) << strerror(errno);
        }
        zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(path));
        app_->client->start(vpnConfig(std::string(kBase) + ".200.0"));
        ASSERT_TRUE(app_->settles(AccStatus::idle));
        const std::string why =
            "com.kestrune.zvacc.tunnel -1 tunnel host unreachable: connect(" + path + "): " + c.error;
        EXPECT_EQ(failedStartEvents(), (V{"status 1 0 1", "status 0 2 1", "fail -3 " + why + " (com.kestrune.zvacc)"}));
        EXPECT_EQ(app_->rec->failures(), V{"-3 create vpn error: " + why});
        if (fd >= 0) close(fd);
    }
}

// A uid the tunnel host's registry does not list: the start fails as a
// failed configuration load does, and the log says why and where.
TEST_F(VpnNetns, UidOutsideTheRegistryIsToldWhy) {
    LogLines log;
    const std::string sock = env_.refusingDaemon();
    zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(sock));
    app_->client->start(vpnConfig(std::string(kBase) + ".200.0"));
    ASSERT_TRUE(eventually([&] { return app_->client->status() == AccStatus::idle; }, 15000));
    app_->settles(AccStatus::idle);
    const V events = failedStartEvents();
    // The daemon's refusal is the failure's reason.
    const std::string refusal = "com.kestrune.zvacc.tunnel 104 uid 0 may not start tunnels: not in allowedUids of " +
                                sock.substr(0, sock.rfind('/')) + "/registry.json";
    EXPECT_EQ(events, (V{"status 1 0 1", "status 0 2 1", "fail -3 " + refusal + " (com.kestrune.zvacc)"}));
    EXPECT_EQ(app_->rec->failures(), V{"-3 create vpn error: " + refusal});
    const std::string why = log.last("loadAllFromPreferences error");
    EXPECT_NE(why.find("may not start tunnels"), std::string::npos) << why;
    EXPECT_NE(why.find("/refusing/registry.json"), std::string::npos) << why;
}

// One step of a start/stop sequence: a call, a pause before the next call
// (only shapes the sequence; nothing below depends on how long it was), a
// wait for the tunnel to have connected or for the last start to wait for
// the old tunnel to go down, or the running extension held (SIGSTOP) and
// let go, which keeps that wait going until then.
struct Step {
    enum Kind { start, stop, pause, connected, waitsForOld, hold, letGo } kind;
    int ms = 0;
};
Step Start{Step::start}, Stop{Step::stop}, Connected{Step::connected}, WaitsForOld{Step::waitsForOld},
    Hold{Step::hold}, LetGo{Step::letGo};
Step pauseMs(int ms) { return {Step::pause, ms}; }

// What a start went through, in wall-clock milliseconds (the clock of the
// summaries).
struct StartRecord {
    int64_t beforeStart = 0, beforeStop = 0, afterStop = 0;
};

// What of a tunnel is still on the system: device, routes, rule, resolver
// file, the daemon's record, the extension.
V leftovers(zvtest::VpnNetns &env) {
    V out;
    if (run_output("ip -n " + env.net.client + " -o link show").find("zvtun") != std::string::npos)
        out.push_back("device");
    if (!env.routes().empty()) out.push_back("routes");
    if (run_output("ip -n " + env.net.client + " rule show").find("lookup 52000") != std::string::npos)
        out.push_back("rule");
    if (env.resolvConf() != "nameserver 127.0.0.1\n") out.push_back("resolv.conf");
    if (access((env.stateDir() + "/net.active").c_str(), F_OK) == 0) out.push_back("net.active");
    if (env.extension() >= 0) out.push_back("extension");
    return out;
}

// Starts and stops in quick succession, through the real tunnel host: every
// start is answered once (connected, or the stop's idle when stopped before),
// nothing is heard after the last stop's idle but summaries, nothing of any
// tunnel stays, and each session that connected delivers its own summary
// (a stopped start the app's own). Where the sequence waits for a start to
// connect, its tunnel is up then, whatever came before.
TEST_F(VpnNetns, QuickStartsAndStopsEachGetTheirAnswer) {
    const std::string base = kBase;
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int runs;
    };
    std::vector<Case> cases = {
        {"start, connected, stop, start, 20 ms, stop", {Start, Connected, Stop, Start, pauseMs(20), Stop}, 3},
        {"start, connected, stop, start, stop", {Start, Connected, Stop, Start, Stop}, 2},
        // The stop comes while the start waits for the stopped tunnel.
        {"start, connected, held, stop, start, waiting for the old tunnel, stop, let go",
         {Start, Connected, Hold, Stop, Start, WaitsForOld, Stop, LetGo}, 2},
        {"start, stop", {Start, Stop}, 2},
        {"start, 50 ms, stop", {Start, pauseMs(50), Stop}, 2},
        {"start, 100 ms, stop, start, 10 ms, stop, start, connected, stop",
         {Start, pauseMs(100), Stop, Start, pauseMs(10), Stop, Start, Connected, Stop}, 2},
        {"start, connected, stop, start, 100 ms, stop, start, connected, stop",
         {Start, Connected, Stop, Start, pauseMs(100), Stop, Start, Connected, Stop}, 2},
        {"start, 20 ms, stop, start, 0 ms, stop, start, connected, stop",
         {Start, pauseMs(20), Stop, Start, Stop, Start, Connected, Stop}, 2},
    };
    {
        Case restarts{"20 connected sessions restarted without a pause", {}, 1};
        for (int i = 0; i < 20; i++)
            for (Step s : {Start, Connected, Stop}) restarts.steps.push_back(s);
        cases.push_back(restarts);
    }
    auto vpn = [&] { return std::dynamic_pointer_cast<ZvVpnService>(app_->client->impl().service()); };
    // Counts the log lines of a start that waits for the old tunnel.
    struct WaitLines {
        std::mutex mu;
        size_t n = 0;
        size_t count() {
            ZvLogger::flush();
            std::lock_guard<std::mutex> lock(mu);
            return n;
        }
        ~WaitLines() { ZvLogger::setSystemLogSink(nullptr); }
    } waits;
    ZvLogger::setSystemLogSink([&waits](const std::string &l) {
        if (l.find("vpn has been started early, will restart") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(waits.mu);
        waits.n++;
    });
    pid_t held = -1;
    struct LetGoAtEnd {
        pid_t &pid;
        ~LetGoAtEnd() {
            if (pid > 0) kill(pid, SIGCONT);
        }
    } letGoAtEnd{held};
    size_t cycles = 0, connectedSessions = 0, stoppedStarts = 0, summariesMatched = 0, secondSummaries = 0,
           leftoversFound = 0;
    for (auto &c : cases) {
        for (int run = 0; run < c.runs; run++) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            app_->rec->take();
            app_->rec->takeSummaries();
            std::vector<StartRecord> starts;
            size_t waitsBefore = 0;
            for (size_t i = 0; i < c.steps.size(); i++) {
                const Step &s = c.steps[i];
                switch (s.kind) {
                    case Step::start:
                        waitsBefore = waits.count();
                        starts.push_back({zv_now_ms()});
                        app_->client->start(vpnConfig(base + ".200.0"));
                        break;
                    case Step::pause:
                        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                        break;
                    case Step::connected:
                        ASSERT_TRUE(eventually([&] { return app_->client->status() == AccStatus::started; }, 15000));
                        // The last call was a start: its tunnel is up, whatever came before.
                        EXPECT_EQ(app_->vpnStatus(), (int64_t)ZvVpnStatus::connected);
                        EXPECT_EQ(env_.routes(), (Set{base + ".200.0/24 dev", "throw " + env_.far()}));
                        EXPECT_NE(env_.resolvConf().find(std::string("nameserver ") + kDns), std::string::npos);
                        break;
                    case Step::waitsForOld:
                        ASSERT_TRUE(eventually([&] { return waits.count() > waitsBefore; }, 15000));
                        break;
                    case Step::hold:
                        held = env_.extension();
                        ASSERT_GT(held, 0);
                        ASSERT_EQ(kill(held, SIGSTOP), 0);
                        break;
                    case Step::letGo:
                        ASSERT_EQ(kill(held, SIGCONT), 0);
                        held = -1;
                        break;
                    case Step::stop:
                        starts.back().beforeStop = zv_now_ms();
                        app_->client->stop();
                        starts.back().afterStop = zv_now_ms();
                        break;
                }
            }
            // After the last stop: idle, and in the end nothing of a tunnel.
            EXPECT_EQ(app_->client->status(), AccStatus::idle);
            V left;
            EXPECT_TRUE(eventually([&] {
                left = leftovers(env_);
                return left.empty();
            }, 20000)) << testing::PrintToString(left);
            leftoversFound += left.size();
            ASSERT_TRUE(app_->settles(AccStatus::idle));
            // The host's last event may still be on its way to the app.
            int64_t tunnel = -1;
            EXPECT_TRUE(eventually([&] { return (tunnel = app_->vpnStatus()) == (int64_t)ZvVpnStatus::disconnected; },
                                   10000)) << tunnel;
            // The extensions are gone: what they passed is all there is.
            if (auto s = vpn()) s->delivery()->drainMessages();
            app_->settles(AccStatus::idle);
            EXPECT_EQ(leftovers(env_), V{});

            // Every start answered once: launching, then connected (and the
            // stop's idle later) or the stop's idle; no failure, nothing after.
            V events;
            for (auto &e : app_->rec->take())
                if (e.rfind("status", 0) == 0 || e.rfind("fail", 0) == 0 || e.rfind("success", 0) == 0)
                    events.push_back(e);
            std::vector<bool> connected;
            size_t at = 0;
            for (size_t n = 0; n < starts.size(); n++) {
                ASSERT_LT(at, events.size()) << "start " << n << " unanswered: " << testing::PrintToString(events);
                ASSERT_EQ(events[at++], "status 1 0 1") << n << ": " << testing::PrintToString(events);
                ASSERT_LT(at, events.size()) << "start " << n << " unanswered: " << testing::PrintToString(events);
                if (events[at] == "status 3 0 1") {
                    ASSERT_LT(at + 2, events.size()) << testing::PrintToString(events);
                    EXPECT_EQ(events[at + 1].rfind("success", 0), 0u) << testing::PrintToString(events);
                    at += 2;
                    connected.push_back(true);
                } else {
                    connected.push_back(false);
                }
                ASSERT_LT(at, events.size()) << testing::PrintToString(events);
                EXPECT_EQ(events[at++], "status 0 1 1") << n << ": " << testing::PrintToString(events);
            }
            EXPECT_EQ(at, events.size()) << "heard after the last stop: " << testing::PrintToString(events);
            for (size_t i = 0, n = 0; i < c.steps.size(); i++) {
                if (c.steps[i].kind == Step::start) n++;
                if (c.steps[i].kind == Step::connected) {
                    EXPECT_TRUE(connected.at(n - 1)) << "start " << n - 1;
                }
            }

            // Summaries: each connected session's own, its tunnel's times
            // inside that session's calls; the app's own for a stopped start,
            // and no other, also when its tunnel came up as the stop was made
            // (even after the stop returned).
            std::vector<nlohmann::json> ext, app;
            for (auto &j : app_->rec->takeSummaries()) {
                ASSERT_TRUE(j.is_object()) << j.dump();
                EXPECT_EQ(j["accType"], "vpn");
                (j["isAccSuccess"] == true ? ext : app).push_back(j);
            }
            std::vector<int> matched(ext.size(), -1);
            for (size_t n = 0; n < starts.size(); n++) {
                std::vector<size_t> in;
                for (size_t k = 0; k < ext.size(); k++) {
                    int64_t st = ext[k]["startTime"].get<int64_t>(), en = ext[k]["endTime"].get<int64_t>();
                    if (st >= starts[n].beforeStart && st <= starts[n].afterStop && en >= starts[n].beforeStop) in.push_back(k);
                }
                if (connected[n]) {
                    connectedSessions++;
                    EXPECT_EQ(in.size(), 1u) << "session " << n;
                    summariesMatched += in.size() == 1;
                } else {
                    stoppedStarts++;
                    EXPECT_EQ(in.size(), 0u) << "a second summary for stopped start " << n;
                    secondSummaries += in.size();
                }
                for (size_t k : in) {
                    EXPECT_EQ(matched[k], -1) << "one summary for two starts";
                    matched[k] = (int)n;
                }
            }
            for (size_t k = 0; k < ext.size(); k++)
                EXPECT_NE(matched[k], -1) << "a summary of no session: " << ext[k].dump();
            EXPECT_EQ(app.size(), (size_t)std::count(connected.begin(), connected.end(), false));
            cycles += starts.size();
        }
    }
    std::cout << "cycles " << cycles << ", connected sessions " << connectedSessions << " (summaries matched "
              << summariesMatched << "), stopped starts " << stoppedStarts << " (second summaries "
              << secondSummaries << "), leftovers " << leftoversFound << "\n";
}

// A start whose extension the tunnel host refuses its settings (another
// tunnel holds them): a connection failure, and the host's reason reaches
// the failure and the log.
TEST_F(VpnNetns, SettingsRefusedCarryTheHostsReason) {
    const std::string base = kBase;
    LogLines log;
    // Another configuration's tunnel holds the network settings.
    auto holder = ZvTunnelProviderManager::create();
    auto protocol = std::make_shared<ZvTunnelProviderProtocol>();
    protocol->serverAddress = "127.0.0.1";
    protocol->providerBundleIdentifier = zvtest::VpnNetns::kBundle;
    holder->protocolConfiguration = protocol;
    holder->localizedDescription = "zv-netns-holder";
    holder->enabled = true;
    std::promise<bool> saved;
    holder->saveToPreferences([&](auto e) {
        if (e) return saved.set_value(false);
        holder->loadFromPreferences([&](auto e2) { saved.set_value(!e2); });
    });
    ASSERT_TRUE(saved.get_future().get());
    auto holding = vpnConfig(base + ".202.0");
    ZvTunnel::syncAccSettingToVPN sync;
    sync.ipList.whiteList = holding->whiteList;
    sync.ipList.blackList = holding->blackList;
    holding->whiteList.clear();
    holding->blackList.clear();
    ASSERT_FALSE(holder->connection()->startVPNTunnel(
        {{kZvTunnelConfigKey, *holding->toJson().value}, {kZvTunnelSyncKey, zv_msg_encode(ZvTunnel::AppMsg(sync))}}));
    ASSERT_TRUE(eventually([&] { return holder->connection()->status() == ZvVpnStatus::connected; }, 15000));

    app_->client->start(vpnConfig(base + ".200.0"));
    ASSERT_TRUE(eventually([&] { return app_->client->status() == AccStatus::idle; }, 15000));
    app_->settles(AccStatus::idle);
    const V events = failedStartEvents();
    EXPECT_EQ(events, (V{"status 1 0 1", "status 0 2 1",
                         "fail -3 com.kestrune.zvacc.tunnel 106 another tunnel holds the network settings "
                         "(com.kestrune.zvacc)"}));
    const std::string why = log.last("[status] connection fail: ");
    EXPECT_NE(why.find("com.kestrune.zvacc.tunnel 106 another tunnel holds the network settings"), std::string::npos)
        << why;
    // The holder's settings stayed; its stop takes them away.
    EXPECT_EQ(env_.routes(), (Set{base + ".202.0/24 dev", "throw " + env_.far()}));
    holder->connection()->stopVPNTunnel();
    EXPECT_TRUE(eventually([&] { return leftovers(env_).empty(); }, 20000)) << testing::PrintToString(leftovers(env_));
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
