// Measurement end to end through ZvAccClient in two-link namespaces: wl0
// (Wi-Fi, 10.83.1.2) and ww0 (cellular, 10.83.2.2), the probe server on
// 10.83.9.1 and 10.83.9.2, the access node on 10.83.9.3 and the test
// registration service on 10.83.9.4, all in the node's namespace. The test
// thread enters the client namespace before the client is made, so its
// queues, the engine's measurement loop and the network monitor live there.
// Settings shorten the windows; nothing sleeps. Needs root and the probe
// server; the accelerating tests also the registration service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/zv_if_kind.h"
#include "zv_engine.h"
#include "zvacc/zv_link_kind.h"
#include "platform/zv_queue.h"
#include "platform/zv_settings_store.h"
#include "register/register_settings.h"
#include "register/zv_register.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Measure/measure_recorder.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "support/access_node.h"
#include "support/measure_settings.h"
#include "support/probe_echo.h"
#include "support/regsvc.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "zvacc/zvacc.h"

namespace zvacc {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

using Host = test::MeasureRecorder;

// The session summaries the host is handed, parsed.
class Summaries : public AccCallback {
  public:
    void onSummaryInfoUpdate(const std::string &summary) override {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(json::parse(summary, nullptr, false));
    }
    std::vector<json> all() {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

  private:
    std::mutex mu_;
    std::vector<json> seen_;
};

// Whether the summary holds an event of this code whose text starts so.
bool HasEvent(const json &summary, int64_t event, const std::string &prefix) {
    if (!summary.is_object() || !summary.contains("events")) return false;
    for (auto &e : summary["events"])
        if (e.value("event", int64_t{0}) == event &&
            e.value("msg", std::string()).rfind(prefix, 0) == 0)
            return true;
    return false;
}

int ignore_probes(zv_probe_addr *, int32_t) { return 0; }

class MeasureNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ProbeEcho::available()) GTEST_SKIP() << "no probe server (built with Go)";
        TWO_LINK_NETNS_OR_SKIP(net_, "zvk",
                               {"10.83.1.2/24", "10.83.2.2/24", "10.83.1.1/24", "10.83.2.1/24",
                                "10.83.9.1/32", "10.83.9.0/24"});
        for (const char *a : {"10.83.9.2/32", "10.83.9.3/32", "10.83.9.4/32"})
            ASSERT_TRUE(sh("ip -n " + net_.node + " addr add " + std::string(a) + " dev lo"));
        ASSERT_TRUE(echo_.start({"10.83.9.1:0", "10.83.9.2:0"}, net_.node));
        char dir[] = "/tmp/zvmeasure.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dataDir_ = dir;
        setenv("ZV_DATA_DIR", dir, 1);
        ZvSettingsStore::setStandard(std::make_shared<ZvMemorySettingsStore>());
        ZvAccUserDefualt::resetForTesting();
        ZvSummaryInfoManager::shared().resetForTesting();
        zv_seams_reset();
        // Named as a host names them: Linux calls a veth neither.
        ASSERT_FALSE(zvSetInterfaceKind("wl0", ZvLinkKind::wifi));
        ASSERT_FALSE(zvSetInterfaceKind("ww0", ZvLinkKind::cellular));
        client_ns_ = std::make_unique<InNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok());
        ZvNetworkMonitor::setShared(nullptr);
        ZvNetworkMonitor::shared()->currentState();  // the first path
        callbacks_ = std::make_shared<ZvSerialQueue>("host.callbacks");
        ZvCallbackManager::setCallbackQueue(callbacks_);
        zv_seams().sendMessage = [](const std::string &, bool,
                                    std::function<void(const std::string &)>) {};
        client_ = ZvAccClient::create();
        client_->setAccType(AccType::socks5);
        host_ = std::make_shared<Host>();
        client_->registerMeasureCallback(host_);
        summaries_ = std::make_shared<Summaries>();
        client_->registerAccCallback(summaries_);
    }
    void TearDown() override {
        if (client_) {
            client_->stop();
            client_->stopMeasure();
            Drain();
            client_->unRegisterMeasureCallback(host_);
            client_->unRegisterAccCallback(summaries_);
        }
        client_.reset();
        ZvCallbackManager::setCallbackQueue(nullptr);
        callbacks_.reset();
        ZvNetworkMonitor::setShared(nullptr);
        zv_seams_reset();
        zv_register_set_probe_sink(nullptr);
        zv_register_reset_endpoints();
        zv_register_set_ca_file(nullptr);
        ZvSetInterfaceKind(nullptr, ZV_LINK_UNSET);
        client_ns_.reset();
        node_.stop(SIGTERM);
        ZvSettingsStore::setStandard(std::make_shared<ZvMemorySettingsStore>());
        ZvAccUserDefualt::resetForTesting();
        if (!dataDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dataDir_, ec);
            unsetenv("ZV_DATA_DIR");
        }
    }
    // The stop job, then the measurement queue (the service stop), then the callbacks.
    void Drain() {
        auto m = client_->impl().measureManager();
        eventually([&] { return m->status() == ZvMeasureManager::Status::idle; }, 3000);
        Flush();
    }
    // What the measurement and the client queued, then the callbacks.
    void Flush() {
        client_->impl().measureManager()->workQueue()->sync([] {});
        client_->impl().workQueue->sync([] {});
        callbacks_->sync([] {});
    }
    std::shared_ptr<ZvMeasureConfig> Settings() { return short_measure_config(echo_); }
    size_t RequestsOf(const std::string &name) {
        size_t n = 0;
        for (auto &r : echo_.requests())
            if (r["name"] == name) n++;
        return n;
    }
    // When the network monitor told its listeners of this state (ms since
    // 1970), each time.
    std::vector<int64_t> Notices(const std::string &state) {
        std::vector<int64_t> at;
        for (auto &e : ZvSummaryInfoManager::shared().getEventInfos())
            if (e.event == 2000 && e.msg == "[Network Changed: " + state + "]")
                at.push_back(e.time);
        return at;
    }
    bool State(int64_t state) {
        return eventually([&] { return ZvNetworkMonitor::shared()->currentState() == state; },
                          5000);
    }
    // Accelerates through the proxy the way a host does: registration with
    // the service hands out the node and its token, the start follows.
    void Accelerate() {
        if (!RegService::available()) GTEST_SKIP() << "no registration service (built with Go)";
        AccessNode::Options o;
        o.listen = {"10.83.9.3:0"};
        o.netns = net_.node;
        o.tokens = "tok-from-service\n";
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        ASSERT_TRUE(svc_.start({"10.83.9.4:0=10.83.9.4", "10.83.9.4:0=10.83.9.4"}, "",
                               {"ip", "netns", "exec", net_.node}));
        const std::string detect = svc_.responder("10.83.9.4:0", 0);
        ASSERT_FALSE(detect.empty());
        svc_.accept("tok-from-service", "10.83.9.3:" + std::to_string(node_.port()), detect);
        ASSERT_FALSE(client_->setupRegisterEndpoints(RegEnv::prod, svc_.https(0), svc_.https(1)));
        ASSERT_FALSE(client_->setupRegisterCaFile(svc_.ca_file()));
        // The measurement gets its addresses from the settings.
        zv_register_set_probe_sink(ignore_probes);
        client_->setupDatakey("data-key", "device-1");
        auto acc = std::make_shared<AccConfig>();
        acc->accMode = AccMode::redundant;
        acc->socksProxyPort = 21080;
        acc->pingInterval = 1;
        client_->start(acc);
        ASSERT_TRUE(eventually([&] { return client_->isStart(); }, 20000));
        bool registered = false;
        for (auto &r : svc_.requests()) registered = registered || r.path == "/zv/sdkRegister";
        ASSERT_TRUE(registered);
    }
    bool RelayedProbe() {
        return eventually(
            [&] {
                for (auto &r : echo_.requests())
                    if (r["name"] == "Redundant" && r["relayed"] == true) return true;
                return false;
            },
            8000);
    }
    // After the measurement stopped, probes would show within one interval;
    // a link going and coming back gives them a few.
    void ExpectNoProbeAfterStop() {
        Drain();
        ASSERT_TRUE(echo_.clear());
        ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 down"));
        ASSERT_TRUE(State(2));
        ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 up"));
        ASSERT_TRUE(State(3));
        Drain();
        EXPECT_EQ(echo_.requests().size(), 0u) << echo_.requests().dump();
    }

    TwoLinkNetns net_;
    ProbeEcho echo_;
    AccessNode node_;
    RegService svc_;
    std::string dataDir_;
    std::unique_ptr<InNetns> client_ns_;
    std::shared_ptr<ZvSerialQueue> callbacks_;
    std::shared_ptr<ZvAccClient> client_;
    std::shared_ptr<Host> host_;
    std::shared_ptr<Summaries> summaries_;
};

// Not accelerating: the master link (Wi-Fi, "1") is probed; slowed down, it
// gives start advice. With Wi-Fi alone there is no policy. After the stop a
// network change restarts nothing.
TEST_F(MeasureNetns, SlowMasterAdvisesStartAndWifiAloneHasNoPolicy) {
    client_->startMeasure(Settings());
    ASSERT_TRUE(eventually([&] { return RequestsOf("1") >= 5; }, 5000));
    EXPECT_EQ(client_->impl().measureManager()->status(), ZvMeasureManager::Status::luanchedOnApp);
    ASSERT_TRUE(echo_.set({{"name", "1"}, {"delay_ms", 150}}));
    ASSERT_TRUE(eventually([&] { return host_->has("start 1"); }, 8000));
    ASSERT_TRUE(echo_.set({{"name", "1"}, {"delay_ms", 0}}));

    ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 down"));
    ASSERT_TRUE(eventually([&] { return host_->has("nopolicy 2"); }, 5000));
    // The quick window's advice first; the longer windows may repeat it
    // (their own codes) until the delay is gone.
    V seen = host_->take();
    EXPECT_EQ(seen.front(), "start 1");
    EXPECT_EQ(seen.back(), "nopolicy 2");
    for (size_t i = 1; i + 1 < seen.size(); i++) EXPECT_EQ(seen[i].rfind("start ", 0), 0u) << seen[i];

    client_->stopMeasure();
    Drain();
    ASSERT_TRUE(echo_.clear());
    // The link coming back reaches no measurement: no probe, no advice.
    ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 up"));
    ASSERT_TRUE(State(3));
    Drain();
    EXPECT_EQ(RequestsOf("1"), 0u);
    EXPECT_EQ(host_->take(), V{});
}

// Links nobody named are no network to the measurement: the host hears
// onNoPolicy(3) at once instead of nothing. Named through the public call,
// the same links are measured and the advice arrives.
TEST_F(MeasureNetns, UnnamedLinksHaveNoPolicyUntilTheHostNamesThem) {
    for (const char *link : {"wl0", "ww0"}) ASSERT_FALSE(zvSetInterfaceKind(link, ZvLinkKind::unset));
    client_->startMeasure(Settings());
    ASSERT_TRUE(eventually([&] { return host_->has("nopolicy 3"); }, 5000)) << host_->take().size();
    EXPECT_EQ(RequestsOf("1"), 0u);
    client_->stopMeasure();
    Drain();
    host_->take();

    ASSERT_FALSE(zvSetInterfaceKind("wl0", ZvLinkKind::wifi));
    ASSERT_FALSE(zvSetInterfaceKind("ww0", ZvLinkKind::cellular));
    client_->startMeasure(Settings());
    ASSERT_TRUE(eventually([&] { return RequestsOf("1") >= 5; }, 5000));
    ASSERT_TRUE(echo_.set({{"name", "1"}, {"delay_ms", 150}}));
    EXPECT_TRUE(eventually([&] { return host_->has("start 1"); }, 8000));
    ASSERT_TRUE(echo_.set({{"name", "1"}, {"delay_ms", 0}}));
}

// Accelerating through the SOCKS5 proxy: the acceleration path is probed
// through it and the access node; silenced, it is a mandatory escape: the
// host hears -6, acceleration and the measurement both stop, and the
// session's summary carries the escape, the measurement's own summary and
// the addresses the measurement detected.
TEST_F(MeasureNetns, SilentAccelerationPathEscapes) {
    Accelerate();
    if (IsSkipped() || HasFatalFailure()) return;
    client_->startMeasure(Settings());
    ASSERT_TRUE(RelayedProbe());
    auto tracker = client_->impl().measureManager()->measureTracker();
    // Each measured connection, the links' and the path's, has its best address.
    const V conns = {"0", "1", "Redundant"};
    ASSERT_TRUE(eventually([&] { return tracker->detectIpMap().size() == conns.size(); }, 5000));
    auto isEcho = [&](const std::string &ip) { return ip == echo_.ip(0) || ip == echo_.ip(1); };

    ASSERT_TRUE(echo_.set({{"name", "Redundant"}, {"silent", true}}));
    ASSERT_TRUE(eventually([&] { return host_->hasPrefix("exception -6"); }, 10000));
    ASSERT_TRUE(eventually([&] { return client_->status() == AccStatus::idle; }, 5000));
    Drain();
    EXPECT_EQ(client_->impl().measureManager()->status(), ZvMeasureManager::Status::idle);
    EXPECT_FALSE(tracker->isEnabled());

    auto summaries = summaries_->all();
    ASSERT_EQ(summaries.size(), 1u);
    const json &s = summaries[0];
    EXPECT_TRUE(HasEvent(s, -6, "onAccException: continuous packet loss")) << s.dump();
    // The measurement's own summary: the silenced path lost probes.
    json measured;
    for (auto &e : s["events"])
        if (e["event"] == 99) measured = json::parse(e["msg"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(measured.is_object()) << s.dump();
    ASSERT_TRUE(measured.contains("Redundant") && measured.contains("Master")) << measured.dump();
    EXPECT_GT(measured["Redundant"].value("LossRate", 0.0), 0.0) << measured.dump();
    json map = json::parse(s.value("detectIpInfo", std::string()), nullptr, false);
    ASSERT_TRUE(map.is_object()) << s.dump();
    EXPECT_EQ(map.size(), conns.size()) << s.dump();
    for (auto &conn : conns) EXPECT_TRUE(isEcho(map.value(conn, std::string()))) << s.dump();

    ExpectNoProbeAfterStop();
}

// Accelerating, a link that goes and comes back within delayRemindTime
// gives no advice; one that stays away gives the single-link stop advice,
// once, and the session's summary records it. The delay is longer than the
// network monitor's debounce, so the return can be seen within it.
TEST_F(MeasureNetns, LostLinkAdvisesStopOnlyWhenItStaysAway) {
    Accelerate();
    if (IsSkipped() || HasFatalFailure()) return;
    auto settings = Settings();
    settings->delayRemindTime = 2000;
    client_->startMeasure(settings);
    ASSERT_TRUE(RelayedProbe());
    ASSERT_TRUE(eventually([&] { return RequestsOf("0") > 0; }, 5000));

    // Gone and back: the pending single-link event is replaced. It was
    // queued when the listeners heard of Wi-Fi alone; its deadline is passed
    // once the probe server has seen a probe sent after it.
    const size_t wifi = Notices("WiFi").size(), both = Notices("mobile and WiFi").size();
    ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 down"));
    ASSERT_TRUE(eventually([&] { return Notices("WiFi").size() > wifi; }, 5000));
    const int64_t deadline = Notices("WiFi").back() + settings->delayRemindTime;
    ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 up"));
    ASSERT_TRUE(eventually([&] { return Notices("mobile and WiFi").size() > both; }, 5000));
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &r : echo_.requests())
                if (r["time_ms"].get<int64_t>() > deadline + 200) return true;
            return false;
        },
        10000));
    Flush();
    EXPECT_EQ(host_->take(), V{}) << "back " << Notices("mobile and WiFi").back() - deadline
                                  << " ms from the deadline";

    // Gone for good.
    ASSERT_TRUE(sh("ip -n " + net_.client + " link set ww0 down"));
    ASSERT_TRUE(eventually([&] { return host_->hasPrefix("stop "); }, 10000));
    Flush();
    EXPECT_EQ(host_->take(), V{"stop 1 SIGNAL_NETWORK_CARD"});

    client_->stop();
    ASSERT_TRUE(eventually([&] { return !summaries_->all().empty(); }, 5000));
    EXPECT_TRUE(HasEvent(summaries_->all().back(), 1001, "notifyStopZvAcc: SIGNAL_NETWORK_CARD"))
        << summaries_->all().back().dump();
    client_->stopMeasure();
    ExpectNoProbeAfterStop();
}

}  // namespace
}  // namespace zvacc
