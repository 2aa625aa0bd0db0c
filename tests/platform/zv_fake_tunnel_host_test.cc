// The in-process tunnel host that the VPN tests use, with a provider derived
// from the extension-side base class: the same status sequences and message
// outcomes as the daemon, no root needed.
#include <gtest/gtest.h>

#include <future>

#include "platform/zv_notification_center.h"
#include "platform/zv_tunnel_manager.h"
#include "support/fake_tunnel_host.h"
#include "support/test_util.h"

namespace zvacc {
namespace {

using S = ZvVpnStatus;

// startTunnel keeps the options and fails when "fail" is present; otherwise it applies settings
// and completes with their result. Messages: "cancel" ends the tunnel without a reply, "none"
// replies empty, "opt" replies with config_key, and anything else echoes.
class Provider : public ZvPacketTunnelProvider {
  public:
    void startTunnel(const ZvTunnelOptions &o, Completion done) override {
        options = o;
        if (o.count("fail")) return done(ZvTunnelError{5, "test", "refused"});
        ZvTunnelNetworkSettings s;
        s.addresses = {"10.0.0.1"};
        s.subnetMasks = {"255.255.255.252"};
        s.includedRoutes = {ZvIPv4Route::defaultRoute()};
        setTunnelNetworkSettings(s, [done](std::optional<ZvTunnelError> e) { done(e); });
    }
    void stopTunnel(std::function<void()> done) override { done(); }
    void handleAppMessage(const std::string &b, ReplyCompletion done) override {
        if (b == "cancel") return cancelTunnelWithError(ZvTunnelError{9, "test", "bye"});
        if (b == "none") return done(std::nullopt);
        if (b == "opt") {
            auto it = options.find("config_key");
            return done(it == options.end() ? std::nullopt : std::optional<std::string>(it->second));
        }
        done(b);
    }
    ZvTunnelOptions options;
};

// Records the connection's status on each status-change notification for that connection, and
// removes its observer on destruction.
struct Seen {
    std::mutex mu;
    std::vector<S> all;
    uint64_t token;
    explicit Seen(ZvVpnConnection *c) {
        token = ZvNotificationCenter::defaultCenter().addObserver(kZvVpnStatusDidChange, c, nullptr, [this, c](const void *) {
            std::lock_guard<std::mutex> l(mu);
            all.push_back(c->status());
        });
    }
    ~Seen() { ZvNotificationCenter::defaultCenter().removeObserver(token); }
    // Polls until the most recent recorded status equals s.
    bool last(S s) {
        return eventually([&] {
            std::lock_guard<std::mutex> l(mu);
            return !all.empty() && all.back() == s;
        }, 10000);
    }
};

std::shared_ptr<ZvTunnelProviderManager> saved(const std::string &name) {
    return test::saveTunnelConfiguration(name);
}

TEST(FakeTunnelHost, StatusSequencesSettingsAndMessages) {
    auto host = std::make_shared<test::FakeTunnelHost>([] { return std::make_unique<Provider>(); });
    zvSetTunnelHost(host);
    struct Case {
        ZvTunnelOptions options;
        std::string then;  // "stop", a message, or nothing
        std::vector<S> want;
    } cases[] = {
        {{{"config_key", "cfg"}}, "stop", {S::connecting, S::connected, S::disconnecting, S::disconnected}},
        {{{"fail", ""}}, "", {S::connecting, S::disconnected}},
        {{}, "cancel", {S::connecting, S::connected, S::disconnected}},
    };
    int n = 0;
    for (auto &c : cases) {
        auto m = saved("f" + std::to_string(n++));
        auto conn = m->connection();
        Seen seen(conn.get());
        // Before any start, a true return with the reply never run is the refusal; later calls
        // show false as the accepted case.
        EXPECT_TRUE(conn->sendProviderMessage("x", [](auto) { ADD_FAILURE(); }));  // nothing runs yet
        ASSERT_FALSE(conn->startVPNTunnel(c.options));
        // Only starts that reach connected exchange messages.
        if (c.want[1] == S::connected) {
            ASSERT_TRUE(seen.last(S::connected));
            std::promise<std::optional<std::string>> r1, r2;
            ASSERT_FALSE(conn->sendProviderMessage("opt", [&](auto r) { r1.set_value(r); }));
            ASSERT_FALSE(conn->sendProviderMessage("none", [&](auto r) { r2.set_value(r); }));
            EXPECT_EQ(r1.get_future().get(), c.options.count("config_key") ? std::optional<std::string>("cfg") : std::nullopt);
            EXPECT_EQ(r2.get_future().get(), std::nullopt);
            // The "cancel" message ends the tunnel with an error, going from connected straight to
            // disconnected.
            if (c.then == "stop") conn->stopVPNTunnel();
            else conn->sendProviderMessage(c.then, [](auto) {});
        }
        ASSERT_TRUE(seen.last(c.want.back()));
        // Lets anything already queued on the main queue run before the full sequence is compared.
        zvMainQueue().sync([] {});
        std::lock_guard<std::mutex> l(seen.mu);
        EXPECT_EQ(seen.all, c.want);
    }
    // Two cases reached setTunnelNetworkSettings; the "fail" case returns before it.
    EXPECT_EQ(host->settingsSeen.size(), 2u);
    zvSetTunnelHost(nullptr);
}

}  // namespace
}  // namespace zvacc
