// Start, stop and restart-while-connected times of VPN mode through
// ZvAccClient, next to the same steps done straight through the platform
// layer (save, load, start with the same options; stop) in the same run,
// against the same daemon, configuration and extension. Prints one JSON line
// of medians in milliseconds: {"sdk_start_ms", "bare_start_ms", "sdk_stop_ms",
// "bare_stop_ms", "sdk_restart_ms", "bare_restart_ms", "reps"}.
// Usage: vpn_startstop <daemon socket> <bundle id> <reps>; ZV_DATA_DIR is the
// data root the daemon hands the extension.
//
// start: start() to the started status (bare: save to connected).
// stop: stop() to the tunnel disconnected (bare: the same from stopVPNTunnel).
// restart: a start() by a second client while the tunnel runs, to started
// (bare: the sync message, stop, disconnected, start, connected).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/Core/VPN/zv_vpn_service.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "zvacc/zvacc.h"

using namespace zvacc;
using Clock = std::chrono::steady_clock;

namespace {

const char *kName = "bench-vpn";
const char *kGroup = "group.bench.vpn";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <typename Pred>
bool until(Pred pred) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (Clock::now() > end) return false;
        usleep(200);
    }
    return true;
}

std::shared_ptr<AccConfig> config(const std::string &bundle) {
    auto c = std::make_shared<AccConfig>();
    c->vpnName = kName;
    c->vpnTargetBundleId = bundle;
    c->groupId = kGroup;
    c->dnsServerIp = "10.99.0.53";
    c->whiteList = {std::make_shared<Ipv4Route>("10.99.0.0", "255.255.0.0")};
    c->blackList = {std::make_shared<Ipv4Route>("10.99.9.1")};
    for (auto k : {AccConfig::KEY_SECRET_KEY_ID, AccConfig::KEY_CIPHERTEXT, AccConfig::KEY_SIGNTURE})
        c->setString("v", k);
    return c;
}

int fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    fflush(stderr);
    _exit(1);
}

struct Sdk {
    std::shared_ptr<ZvAccClient> client;
    std::shared_ptr<ZvVpnConnection> connection() {
        auto s = std::dynamic_pointer_cast<ZvVpnService>(client->impl().service());
        return s ? s->tunnelConnection() : nullptr;
    }
    static std::shared_ptr<ZvAccClient> make() {
        auto c = ZvAccClient::create();
        c->setAccType(AccType::vpn);
        return c;
    }
};

// The bare steps: what the service does with the platform layer, no SDK.
struct Bare {
    std::string bundle;
    std::shared_ptr<ZvTunnelProviderManager> m = ZvTunnelProviderManager::create();
    ZvTunnelOptions options() {
        auto c = config(bundle);
        ZvTunnel::syncAccSettingToVPN sync;
        sync.ipList.whiteList = c->whiteList;
        sync.ipList.blackList = c->blackList;
        c->whiteList.clear();
        c->blackList.clear();
        return {{kZvTunnelConfigKey, *c->toJson().value}, {kZvTunnelSyncKey, zv_msg_encode(ZvTunnel::AppMsg(sync))}};
    }
    void start() {
        auto p = std::make_shared<ZvTunnelProviderProtocol>();
        p->serverAddress = "127.0.0.1";
        p->providerBundleIdentifier = bundle;
        m->protocolConfiguration = p;
        m->localizedDescription = kName;
        m->enabled = true;
        std::promise<bool> done;
        m->saveToPreferences([&](auto e) {
            if (e) return done.set_value(false);
            m->loadFromPreferences([&](auto e2) { done.set_value(!e2); });
        });
        if (!done.get_future().get()) fail("bare: save or load failed");
        if (m->connection()->startVPNTunnel(options())) fail("bare: start failed");
        if (!until([&] { return m->connection()->status() == ZvVpnStatus::connected; })) fail("bare: no connect");
    }
    void stop() {
        m->connection()->stopVPNTunnel();
        if (!until([&] { return m->connection()->status() == ZvVpnStatus::disconnected; }))
            fail("bare: no disconnect");
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const std::string bundle = argv[2];
    const int reps = atoi(argv[3]);
    zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(argv[1]));
    std::vector<double> sdkStart, sdkStop, sdkRestart, bareStart, bareStop, bareRestart;

    Sdk sdk{Sdk::make()};
    for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        sdk.client->start(config(bundle));
        if (!until([&] { return sdk.client->status() == AccStatus::started; })) fail("sdk: not started");
        sdkStart.push_back(msSince(t0));

        // A second client (as a new app process would) starts while it runs.
        auto second = Sdk::make();
        t0 = Clock::now();
        second->start(config(bundle));
        if (!until([&] { return second->status() == AccStatus::started; })) fail("sdk: restart not started");
        sdkRestart.push_back(msSince(t0));
        sdk.client = second;

        auto conn = sdk.connection();
        if (!conn) fail("sdk: no connection");
        t0 = Clock::now();
        sdk.client->stop();
        if (!until([&] { return conn->status() == ZvVpnStatus::disconnected; })) fail("sdk: no disconnect");
        sdkStop.push_back(msSince(t0));
    }
    sdk.client.reset();

    Bare bare{bundle};
    for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        bare.start();
        bareStart.push_back(msSince(t0));

        t0 = Clock::now();
        ZvTunnel::syncAccSettingToVPN sync;
        bare.m->connection()->sendProviderMessage(zv_msg_encode(ZvTunnel::AppMsg(sync)),
                                                  ZvVpnConnection::ReplyHandler([](auto) {}));
        bare.stop();
        bare.start();
        bareRestart.push_back(msSince(t0));

        t0 = Clock::now();
        bare.stop();
        bareStop.push_back(msSince(t0));
    }
    printf("{\"sdk_start_ms\": %.2f, \"bare_start_ms\": %.2f, \"sdk_stop_ms\": %.2f, \"bare_stop_ms\": %.2f, "
           "\"sdk_restart_ms\": %.2f, \"bare_restart_ms\": %.2f, \"reps\": %d}\n",
           median(sdkStart), median(bareStart), median(sdkStop), median(bareStop), median(sdkRestart),
           median(bareRestart), reps);
    fflush(stdout);
    _exit(0);
}
