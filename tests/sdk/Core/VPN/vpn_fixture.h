// What the VPN-mode tests share: a packet-tunnel provider whose answers the
// test scripts, run by the in-process tunnel host; the extension's end of the
// app-group channel; a recorder of every host callback.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_app_group_channel.h"
#include "platform/zv_packet_tunnel_provider.h"
#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/sdk_fixture.h"
#include "sdk/test_services.h"
#include "support/fake_tunnel_host.h"
#include "support/test_util.h"

namespace zvacc::test {

// The extension as the test scripts it. Shared by every provider the host makes.
struct Extension {
    std::mutex mu;
    // Reply to an app message; none by default (the reply without data).
    using Answer = std::function<void(ZvPacketTunnelProvider &, const std::string &,
                                      ZvPacketTunnelProvider::ReplyCompletion)>;
    Answer answer;
    std::optional<ZvTunnelError> refuseStart;
    bool holdStart = false;               // startTunnel does not complete
    bool holdStop = false;                // stopTunnel does not complete
    std::vector<std::string> messages;    // app messages as received
    std::vector<ZvTunnelOptions> starts;  // start options as received
    std::vector<std::function<void()>> heldStops;

    void setAnswer(Answer a) {
        std::lock_guard<std::mutex> l(mu);
        answer = std::move(a);
    }
    void replyWith(std::optional<std::string> bytes) {
        std::lock_guard<std::mutex> l(mu);
        answer = [bytes](ZvPacketTunnelProvider &, const std::string &,
                         ZvPacketTunnelProvider::ReplyCompletion done) { done(bytes); };
    }
    std::vector<std::string> takeMessages() {
        std::lock_guard<std::mutex> l(mu);
        return std::exchange(messages, {});
    }
};

// The in-process host with one more fault: the n-th load of all
// configurations fails.
class FaultyHost : public FakeTunnelHost {
  public:
    using FakeTunnelHost::FakeTunnelHost;
    // The n-th load from now fails (1: the next one).
    void failLoadIn(int n) {
        std::lock_guard<std::mutex> l(loadMu_);
        failAt_ = loads_ + n;
    }
    void loadAll(Loaded done) override {
        {
            std::lock_guard<std::mutex> l(loadMu_);
            if (++loads_ == failAt_) failLoad = ZvTunnelError{3, kZvTunnelErrorDomain, "load refused"};
        }
        FakeTunnelHost::loadAll(std::move(done));
        failLoad.reset();
    }

  private:
    std::mutex loadMu_;
    int loads_ = 0;
    int failAt_ = -1;
};

class ScriptedProvider : public ZvPacketTunnelProvider {
  public:
    explicit ScriptedProvider(std::shared_ptr<Extension> e) : ext_(std::move(e)) {}
    void startTunnel(const ZvTunnelOptions &options, Completion done) override {
        std::optional<ZvTunnelError> refuse;
        {
            std::lock_guard<std::mutex> l(ext_->mu);
            ext_->starts.push_back(options);
            refuse = ext_->refuseStart;
        }
        if (refuse) return done(refuse);
        {
            std::lock_guard<std::mutex> l(ext_->mu);
            if (ext_->holdStart) return;
        }
        ZvTunnelNetworkSettings s;
        s.addresses = {"10.0.0.1"};
        s.subnetMasks = {"255.255.255.252"};
        s.includedRoutes = {ZvIPv4Route::defaultRoute()};
        setTunnelNetworkSettings(s, [done](std::optional<ZvTunnelError> e) { done(e); });
    }
    void stopTunnel(std::function<void()> done) override {
        std::lock_guard<std::mutex> l(ext_->mu);
        if (ext_->holdStop) return ext_->heldStops.push_back(done);
        done();
    }
    void handleAppMessage(const std::string &bytes, ReplyCompletion done) override {
        Extension::Answer answer;
        {
            std::lock_guard<std::mutex> l(ext_->mu);
            ext_->messages.push_back(bytes);
            answer = ext_->answer;
        }
        if (answer) return answer(*this, bytes, done);
        done(std::nullopt);
    }

  private:
    std::shared_ptr<Extension> ext_;
};

// Every host callback the VPN mode reaches, one line each.
class VpnRecorder : public Recorder {
  public:
    void onAccDataUpdate(int64_t tRx, int64_t tTx, const std::vector<std::shared_ptr<ZvPathDetail>> &) override {
        add("data " + std::to_string(tRx) + " " + std::to_string(tTx));
    }
    void onSummaryInfoUpdate(const std::string &s) override { add("summary " + s); }
    void onStartZvAcc(int64_t code) override { add("startAdvice " + std::to_string(code)); }
    void onStopZvAcc(int64_t code, const std::string &msg) override {
        add("stopAdvice " + std::to_string(code) + " " + msg);
    }
    void onAccException(int64_t code, const std::string &msg) override {
        add("exception " + std::to_string(code) + " " + msg);
    }
    void onRttChanged(int64_t type, int64_t rtt) override {
        add("rtt " + std::to_string(type) + " " + std::to_string(rtt));
    }
};

class VpnFixture : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        ext = std::make_shared<Extension>();
        host = std::make_shared<FaultyHost>([e = ext] { return std::make_unique<ScriptedProvider>(e); });
        zvSetTunnelHost(host);
        rec = std::make_shared<VpnRecorder>();
        ZvCallbackManager::acc().registerAccCallback(rec);
        ZvCallbackManager::measure().registerMeasureCallback(rec);
        ZvCallbackManager::status().registerAccStatusCallback(rec);
        callbacks->runPending();
    }
    void TearDown() override {
        ZvCallbackManager::acc().unRegisterAccCallback(rec);
        ZvCallbackManager::measure().unRegisterMeasureCallback(rec);
        ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
        callbacks->runPending();
        zvSetTunnelHost(nullptr);
        host.reset();  // ends every tunnel
        zvMainQueue().sync([] {});
        SdkFixture::TearDown();
    }
    // Host callbacks delivered so far.
    std::vector<std::string> events() {
        callbacks->runPending();
        return rec->take();
    }
    // A saved configuration of that name, loaded again as the service would.
    std::shared_ptr<ZvTunnelProviderManager> savedManager(const std::string &name) {
        return saveTunnelConfiguration(name);
    }
    // Waits until the connection's status, as the main queue published it, is s.
    static bool reaches(const std::shared_ptr<ZvVpnConnection> &c, ZvVpnStatus s) {
        return eventually([&] {
            zvMainQueue().sync([] {});
            return c->status() == s;
        }, 10000);
    }
    // The extension passing one event to the app. A channel object per pass
    // keeps the order of passes: message names come from one sequence per
    // process, as they would from the extension's one channel.
    void passFromExtension(const std::string &groupId, const std::string &identifier, const std::string &bytes) {
        ZvAppGroupChannel channel(groupId, kZvWormholeDirectory);
        ASSERT_TRUE(channel.passMessage(identifier, bytes));
    }

    std::shared_ptr<Extension> ext;
    std::shared_ptr<FaultyHost> host;
    std::shared_ptr<VpnRecorder> rec;
};

}  // namespace zvacc::test
