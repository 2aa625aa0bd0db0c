// A start that registers, with the real engine throughout: the token the
// test registration service hands out opens a session on the test access
// node at the node of the reply; a registered reply without any access
// entry gives no node, and the start fails with the engine's address error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/zv_queue.h"
#include "platform/zv_settings_store.h"
#include "register/register_settings.h"
#include "register/zv_register.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Utils/zv_engine_api.h"
#include "sdk/test_services.h"
#include "support/access_node.h"
#include "support/regsvc.h"
#include "support/tcp_server.h"
#include "support/test_util.h"

namespace zvacc::test {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

// Wall-clock seconds, used to set expiry times relative to the moment the test runs.
int64_t now_sec() { return static_cast<int64_t>(time(nullptr)); }

// A probe sink that drops every probe list it is given and reports 0.
int ignore_probes(zv_probe_addr *, int32_t) { return 0; }

// The library's own engine, with the registration answered by the test.
class ScriptedRegisterEngine : public ZvRealEngineApi {
  public:
    // The raw reply text that every `ZvRegister` call hands back, whatever the request.
    std::string registration;
    int SetupContextRegister(void *) override { return 0; }
    int ZvRegister(const std::string &, int, zv_register_cache_get, zv_register_cache_set, int,
                   std::optional<std::string> *out) override {
        *out = registration;
        return 0;
    }
    // An enabled verdict that runs for an hour, so the start passes the verdict check and goes on
    // to registration.
    int GetSlaConfig(const std::string &, int, int, std::optional<std::string> *out) override {
        *out = json({{"zv_acc_enable", true}, {"expire_time", now_sec() + 3600}}).dump();
        return 0;
    }
};

// Drives a client created by `ZvAccClient::create()` on real serial queues, so the tests wait with
// `Drain` and `eventually` instead of running queues by hand.
class RegisteredStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/zvsdk.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dataDir_ = dir;
        setenv("ZV_DATA_DIR", dir, 1);
        // An in-memory settings store, so stored registration values from another run are never
        // read.
        ZvSettingsStore::setStandard(std::make_shared<ZvMemorySettingsStore>());
        ZvAccUserDefualt::resetForTesting();
        zv_seams_reset();
        ZvNetworkMonitor::setShared(nullptr);
        // Builds the shared monitor's first path before the client is created.
        ZvNetworkMonitor::shared()->currentState();  // the first path
        callbackQueue_ = std::make_shared<ZvSerialQueue>("host.callbacks");
        ZvCallbackManager::setCallbackQueue(callbackQueue_);
        client_ = ZvAccClient::create();
        client_->setAccType(AccType::socks5);
        client_->setupDatakey("dk-e2e", "dev-e2e");
        rec_ = std::make_shared<Recorder>();
        client_->registerAccCallback(rec_);
        Drain();
    }
    // The client is stopped and both queues are drained before the callback is unregistered and
    // the client dropped, so no queued work runs against a released client.
    void TearDown() override {
        client_->stop();
        Drain();
        client_->unRegisterAccCallback(rec_);
        Drain();
        client_.reset();
        zv_seams_reset();
        ZvCallbackManager::setCallbackQueue(nullptr);
        callbackQueue_.reset();
        ZvNetworkMonitor::setShared(nullptr);
        // Clears the scripted engine a test may have installed, since the current engine is shared
        // by everything in the process.
        ZvEngineApi::setCurrent(nullptr);
        ZvSettingsStore::setStandard(std::make_shared<ZvMemorySettingsStore>());
        ZvAccUserDefualt::resetForTesting();
        std::error_code ec;
        // The `error_code` overload reports a failed removal in `ec` instead of throwing during
        // teardown.
        std::filesystem::remove_all(dataDir_, ec);
        unsetenv("ZV_DATA_DIR");
    }
    void Drain() {
        // The work queue is drained before the callback queue because work items post callbacks;
        // empty sync blocks wait for everything queued before them.
        client_->impl().workQueue->sync([] {});
        callbackQueue_->sync([] {});
    }
    // Starts without a node of the host's and waits for started or a failure.
    V StartAndWait() {
        auto c = std::make_shared<AccConfig>();
        // A free local port for the SOCKS listener, so that parallel runs do not clash over a
        // fixed port.
        c->socksProxyPort = free_tcp_port();
        client_->start(c);
        V all;
        eventually(
            [&] {
                for (auto &e : rec_->take()) all.push_back(e);
                for (auto &e : all)
                    if (e.rfind("success", 0) == 0 || e.rfind("fail", 0) == 0) return true;
                return false;
            },
            30000);
        // A final drain picks up events that were posted after the one the wait stopped on.
        Drain();
        for (auto &e : rec_->take()) all.push_back(e);
        return all;
    }

    std::string dataDir_;
    std::shared_ptr<ZvSerialQueue> callbackQueue_;
    std::shared_ptr<ZvAccClient> client_;
    std::shared_ptr<Recorder> rec_;
};

TEST_F(RegisteredStartTest, TokenFromTheServiceOpensASessionOnTheNode) {
    if (!RegService::available()) GTEST_SKIP() << "test registration service not available";
    RegService svc;
    // Two listeners on loopback with port 0, so each gets a free port; they serve as the two
    // registration endpoints below.
    ASSERT_TRUE(svc.start({"127.0.0.1:0=127.0.0.1", "127.0.0.1:0=127.0.0.1"}));
    AccessNode node;
    AccessNode::Options o;
    // The access node accepts only this token, so a session opens only if the token from the
    // registration service is the one handed over.
    o.tokens = "tok-from-service\n";
    ASSERT_TRUE(node.start(o)) << "access node did not start";
    // As a host sets them.
    ASSERT_FALSE(client_->setupRegisterEndpoints(RegEnv::prod, "127.0.0.1:" + svc.port(0),
                                                 "127.0.0.1:" + svc.port(1)));
    ASSERT_FALSE(client_->setupRegisterCaFile(svc.ca_file()));
    zv_register_set_probe_sink(ignore_probes);
    std::string detect = svc.responder("127.0.0.1:0", 0);
    std::string publicAddr = "127.0.0.1:" + std::to_string(node.port());
    // The service then answers registration with this token, the node's address as the public
    // address and the responder as the detect address.
    svc.accept("tok-from-service", publicAddr, detect);
    V ev = StartAndWait();
    EXPECT_EQ(client_->status(), AccStatus::started);
    EXPECT_NE(std::find(ev.begin(), ev.end(), "success 127.0.0.1 " + std::to_string(node.port())),
              ev.end());
    client_->stop();
    Drain();
    // The endpoints, the CA file and the probe sink are process-wide registration settings, so
    // they are put back before the next test.
    zv_register_set_probe_sink(nullptr);
    zv_register_reset_endpoints();
    zv_register_set_ca_file(nullptr);
    node.stop(SIGTERM);
}

TEST_F(RegisteredStartTest, RegisteredReplyWithoutAccessEntryFailsWithTheAddressError) {
    auto engine = std::make_shared<ScriptedRegisterEngine>();
    // The reply says registered and carries a token, but has no access entry, so the start has no
    // node to connect to.
    engine->registration = json({{"Token", "tok-x"},
                                 {"IpLibrary", ""},
                                 {"IpLibraryExpireTime", now_sec() + 3600},
                                 {"Code", 0},
                                 {"ErrorMsg", ""},
                                 {"IsRegistered", true}})
                               .dump();
    ZvEngineApi::setCurrent(engine);
    V ev = StartAndWait();
    EXPECT_EQ(client_->status(), AccStatus::idle);
    ASSERT_FALSE(ev.empty());
    // The start ends with a failure whose code is 103, and the client returns to idle.
    EXPECT_EQ(ev.back().rfind("fail 103 ", 0), 0u) << ev.back();
}

}  // namespace
}  // namespace zvacc::test
