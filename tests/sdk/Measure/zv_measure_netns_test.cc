// Measurement end to end through ZvAccClient in two-link namespaces: wl0
// (Wi-Fi, 10.83.1.2) and ww0 (cellular, 10.83.2.2), the probe server on
// 10.83.9.1 and 10.83.9.2 and the access node on 10.83.9.3 in the node's
// namespace. The test thread enters
// the client namespace before the client is made, so its queues, the
// engine's measurement loop and the network monitor live there. Settings
// shorten the windows; nothing sleeps. Needs root and the probe server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zv_if_kind.h"
#include "platform/zv_queue.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Measure/measure_recorder.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "support/access_node.h"
#include "support/probe_echo.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "zvacc/zvacc.h"

namespace zvacc {
namespace {

using V = std::vector<std::string>;

using Host = test::MeasureRecorder;

class MeasureNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ProbeEcho::available()) GTEST_SKIP() << "no probe server (built with Go)";
        TWO_LINK_NETNS_OR_SKIP(net_, "zvk",
                               {"10.83.1.2/24", "10.83.2.2/24", "10.83.1.1/24", "10.83.2.1/24",
                                "10.83.9.1/32", "10.83.9.0/24"});
        for (const char *a : {"10.83.9.2/32", "10.83.9.3/32"})
            ASSERT_TRUE(sh("ip -n " + net_.node + " addr add " + std::string(a) + " dev lo"));
        ASSERT_TRUE(echo_.start({"10.83.9.1:0", "10.83.9.2:0"}, net_.node));
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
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
    }
    void TearDown() override {
        if (client_) {
            client_->stop();
            client_->stopMeasure();
            Drain();
            client_->unRegisterMeasureCallback(host_);
        }
        client_.reset();
        ZvCallbackManager::setCallbackQueue(nullptr);
        callbacks_.reset();
        ZvNetworkMonitor::setShared(nullptr);
        zv_seams_reset();
        zv_if_kind_unset(nullptr);
        client_ns_.reset();
        node_.stop(SIGTERM);
    }
    // The stop job, then the measurement queue (the service stop), then the callbacks.
    void Drain() {
        auto m = client_->impl().measureManager();
        eventually([&] { return m->status() == ZvMeasureManager::Status::idle; }, 3000);
        m->workQueue()->sync([] {});
        callbacks_->sync([] {});
    }
    std::shared_ptr<ZvMeasureConfig> Settings() {
        auto c = std::make_shared<ZvMeasureConfig>();
        c->addr = echo_.addr(0) + ";" + echo_.addr(1);
        c->interval = 100;
        c->quickTime = 500;
        c->time = 1000;
        c->pingTimeout = 300;
        c->delayRemindTime = 300;
        return c;
    }
    size_t RequestsOf(const std::string &name) {
        size_t n = 0;
        for (auto &r : echo_.requests())
            if (r["name"] == name) n++;
        return n;
    }

    TwoLinkNetns net_;
    ProbeEcho echo_;
    AccessNode node_;
    std::unique_ptr<InNetns> client_ns_;
    std::shared_ptr<ZvSerialQueue> callbacks_;
    std::shared_ptr<ZvAccClient> client_;
    std::shared_ptr<Host> host_;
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
    ASSERT_TRUE(eventually([] { return ZvNetworkMonitor::shared()->currentState() == 3; }, 5000));
    Drain();
    EXPECT_EQ(RequestsOf("1"), 0u);
    EXPECT_EQ(host_->take(), V{});
}

// Accelerating through the SOCKS5 proxy: the acceleration path is probed
// through it and the access node; silenced, it is a mandatory escape: the
// host hears -6, and acceleration and the measurement both stop.
TEST_F(MeasureNetns, SilentAccelerationPathEscapes) {
    AccessNode::Options o;
    o.listen = {"10.83.9.3:0"};
    o.netns = net_.node;
    ASSERT_TRUE(node_.start(o)) << "access node did not start";
    zv_seams().registerFlow = [](const ZvRegisterParam &, AccMode) {
        return ZvResult<RegisterResult>::ok(RegisterResult{nullptr, "tok-good"});
    };
    zv_seams().invalidateRegistration = [] {};
    auto acc = std::make_shared<AccConfig>();
    acc->node = std::make_shared<AccNode>(std::vector<std::string>{"10.83.9.3"}, node_.port());
    acc->accMode = AccMode::redundant;
    acc->socksProxyPort = 21080;
    acc->pingInterval = 1;
    client_->setupDatakey("data-key", "device-1");
    client_->start(acc);
    ASSERT_TRUE(eventually([&] { return client_->isStart(); }, 20000));

    client_->startMeasure(Settings());
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &r : echo_.requests())
                if (r["name"] == "Redundant" && r["relayed"] == true) return true;
            return false;
        },
        8000));
    ASSERT_TRUE(echo_.set({{"name", "Redundant"}, {"silent", true}}));
    ASSERT_TRUE(eventually([&] { return host_->hasPrefix("exception -6"); }, 10000));
    ASSERT_TRUE(eventually([&] { return client_->status() == AccStatus::idle; }, 5000));
    Drain();
    EXPECT_EQ(client_->impl().measureManager()->status(), ZvMeasureManager::Status::idle);
    EXPECT_FALSE(client_->impl().measureManager()->measureTracker()->isEnabled());
}

}  // namespace
}  // namespace zvacc
