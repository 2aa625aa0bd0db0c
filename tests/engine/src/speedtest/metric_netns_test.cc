// The measurement service over two real links: a client namespace with wl0
// (10.72.1.2, Wi-Fi, the master link "1") and ww0 (10.72.2.2, cellular,
// "0"), a node namespace with the access node on 10.72.9.1 and the probe
// server on 10.72.9.2 and 10.72.9.3. Mode 2 is probed from port 1013 and
// through the engine's SOCKS5 proxy and the access node. Needs root and the
// probe server (Go); skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zv_if_kind.h"
#include "speedtest/metric_service.h"
#include "speedtest/probe_cache.h"
#include "speedtest/udp_conn.h"
#include "support/access_node.h"
#include "support/probe_echo.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "zv_engine.h"

namespace {

// Serves both as the access node's listen address and, joined with its port, as the core's remote
// address.
const char kNode[] = "10.72.9.1";

// Collects what the metric callbacks report. It is guarded by mu because the test thread reads it
// while the service calls into it.
struct Seen {
    std::mutex mu;
    std::vector<std::string> best;
    std::vector<zv_acc_event> enable, disable;
    std::vector<std::string> reasons;
};

std::string rx_packets(const std::string &ns, const std::string &dev) {
    // Reads the interface's receive counter inside the namespace through ip netns exec. The result
    // is an empty string if popen fails or no line is read.
    FILE *f = popen(
        ("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/statistics/rx_packets").c_str(),
        "r");
    char buf[64] = "";
    if (f) {
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        pclose(f);
    }
    return buf;
}

// atol turns an empty or unreadable counter into 0.
long rx(const std::string &ns, const std::string &dev) { return atol(rx_packets(ns, dev).c_str()); }

class MetricNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skips first when the probe server is missing. The netns macro then skips when the
        // namespaces cannot be built.
        if (!ProbeEcho::available()) GTEST_SKIP() << "no probe server (built with Go)";
        TWO_LINK_NETNS_OR_SKIP(net_, "zvm",
                               {"10.72.1.2/24", "10.72.2.2/24", "10.72.1.1/24", "10.72.2.1/24",
                                "10.72.9.1/32", "10.72.9.0/24"});
        // The two probe addresses go on lo in the node namespace before the probe server starts
        // listening on both of them with port 0.
        for (const char *a : {"10.72.9.2/32", "10.72.9.3/32"})
            ASSERT_TRUE(sh("ip -n " + net_.node + " addr add " + std::string(a) + " dev lo"));
        ASSERT_TRUE(echo_.start({"10.72.9.2:0", "10.72.9.3:0"}, net_.node));
        // These settings mark wl0 as Wi-Fi and ww0 as cellular, matching how the links are treated
        // in the test.
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        client_ns_ = std::make_unique<InNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok());
        // Clears configuration and cached probe addresses so that state left by another test does
        // not apply here.
        ResetMetricConfig();
        FreeCacheProbeAddrs();
    }
    void TearDown() override {
        // Stops the service, the proxy and the core in the reverse of the order the test starts
        // them, then clears the global state.
        StopZvMetricService();
        StopSocksProxy();
        StopMultipathCore();
        ResetMetricConfig();
        FreeCacheProbeAddrs();
        zv_if_kind_unset(nullptr);
        client_ns_.reset();
    }
    zv_metric_callbacks callbacks() {
        // Captureless lambdas convert to the plain function pointers the struct holds. ctx is the
        // pointer passed to StartZvMetricService, here &seen_, and each callback appends under its
        // lock.
        zv_metric_callbacks cbs{};
        cbs.notifyBestProbeAddr = [](void *ctx, const char *addr, const char *) {
            Seen *s = static_cast<Seen *>(ctx);
            std::lock_guard<std::mutex> l(s->mu);
            s->best.push_back(addr);
        };
        cbs.notifyEnableAcc = [](void *ctx, zv_acc_event e) {
            Seen *s = static_cast<Seen *>(ctx);
            std::lock_guard<std::mutex> l(s->mu);
            s->enable.push_back(e);
        };
        cbs.notifyDisableAcc = [](void *ctx, zv_acc_event e) {
            Seen *s = static_cast<Seen *>(ctx);
            std::lock_guard<std::mutex> l(s->mu);
            s->disable.push_back(e);
            s->reasons.push_back(e.reason);
        };
        return cbs;
    }
    // Requests the probe server saw for a connection name.
    std::vector<nlohmann::json> requests_of(const std::string &name) {
        std::vector<nlohmann::json> out;
        // Keeps only the requests whose name field equals the given connection name.
        for (auto &r : echo_.requests())
            if (r["name"] == name) out.push_back(r);
        return out;
    }
    size_t enables() {
        std::lock_guard<std::mutex> l(seen_.mu);
        return seen_.enable.size();
    }

    TwoLinkNetns net_;
    AccessNode node_;
    ProbeEcho echo_;
    std::unique_ptr<InNetns> client_ns_;
    Seen seen_;
};

TEST_F(MetricNetns, LinksAndAccelerationPath) {
    const char *probe = R"({"probeCfg":{"FastProbeInterval":20,"NormalProbeInterval":20,)"
                        R"("minTimeForSelectProbePoint":300}})";
    // Gives modes 2 and 100 20 ms probe periods and 300 ms for choosing a probe point, so the
    // phases below finish within their waits.
    for (int64_t m : {2, 100}) ASSERT_EQ(0, SetMetricConfig(m, probe, false));
    ASSERT_EQ(0, SetMetricConfig(100, R"({"checkCfg":{"quicDetectTime":400}})", false));
    ASSERT_EQ(0, SetMetricConfig(2, R"({"checkCfg":{"detectTimeout":300}})", false));
    // The second probe address is made silent, so only addr(0) can answer and be chosen as the
    // best address.
    ASSERT_TRUE(echo_.set({{"listener", echo_.addr(1)}, {"silent", true}}));
    const std::string ip_a = echo_.ip(0), ip_b = echo_.ip(1);
    zv_probe_addr addrs[] = {{ip_a.c_str(), echo_.port(0)}, {ip_b.c_str(), echo_.port(1)}};
    ASSERT_EQ(0, AddProbeAddrs(addrs, 2));
    // seen_ becomes the ctx handed to every callback.
    ASSERT_EQ(0, StartZvMetricService(&seen_, 2, "", callbacks()));

    // The cellular link alone: its probes leave by ww0, though the route
    // to the probe server prefers wl0.
    const long p0 = rx(net_.node, "p0"), p1 = rx(net_.node, "p1");
    // Link "0" comes up with the cellular address. The first field is false here and true for the
    // Wi-Fi link "1".
    ASSERT_EQ(0, SendZvMetricPhyEvent({false, "0", true, "10.72.2.2", 0}));
    ASSERT_TRUE(eventually([&] { return requests_of("0").size() >= 20; }, 5000));
    // p1 must see at least the 20 probes and p0 fewer than 5, which allows for stray packets on
    // wl0.
    EXPECT_GE(rx(net_.node, "p1") - p1, 20);
    EXPECT_LT(rx(net_.node, "p0") - p0, 5) << "nothing of the cellular probes on wl0";
    // rfind with position 0 matches only at the start, so this checks that each source begins with
    // the cellular address.
    for (auto &r : requests_of("0"))
        EXPECT_EQ(0u, r["source"].get<std::string>().rfind("10.72.2.2:", 0));

    ASSERT_EQ(0, SendZvMetricPhyEvent({true, "1", true, "10.72.1.2", 1}));
    ASSERT_TRUE(eventually([&] { return requests_of("1").size() >= 20; }, 5000));
    for (auto &r : requests_of("1"))
        EXPECT_EQ(0u, r["source"].get<std::string>().rfind("10.72.1.2:", 0));
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> l(seen_.mu);
            return !seen_.best.empty();
        },
        5000));
    {
        std::lock_guard<std::mutex> l(seen_.mu);
        // Each best-address notification must name addr(0), the only address that answers.
        for (const std::string &b : seen_.best)
            EXPECT_EQ(echo_.addr(0), b) << "chosen once, shared";
    }

    // A slow master link gives enable advice.
    ASSERT_TRUE(echo_.set({{"name", "1"}, {"delay_ms", 150}}));
    ASSERT_TRUE(eventually([&] { return enables() > 0; }, 5000));
    {
        std::lock_guard<std::mutex> l(seen_.mu);
        EXPECT_EQ(1, seen_.enable[0].code);
        EXPECT_EQ(2, seen_.enable[0].acc_mode);
    }
    // The delay is removed so that it does not affect the mode 2 phases that follow.
    ASSERT_TRUE(echo_.set({{"name", "1"}, {"delay_ms", 0}}));

    // Mode 2 straight from its fixed port.
    ASSERT_EQ(0, SendZvMetricAccEvent({2, true, 2, false, "", "", ""}));
    ASSERT_TRUE(eventually([&] { return requests_of("Redundant").size() >= 5; }, 5000));
    for (auto &r : requests_of("Redundant")) {
        // The text after the last ':' of the source must be 1013, the fixed port for mode 2.
        EXPECT_EQ(":1013",
                  r["source"].get<std::string>().substr(r["source"].get<std::string>().rfind(':')));
        EXPECT_FALSE(r["relayed"].get<bool>());
    }
    ASSERT_EQ(0, SendZvMetricAccEvent({2, false, 2, false, "", "", ""}));

    // Mode 2 through the engine's SOCKS5 proxy and the access node.
    AccessNode::Options o;
    o.listen = {std::string(kNode) + ":0"};
    o.netns = net_.node;
    ASSERT_TRUE(node_.start(o));
    zv_core_profile core{};
    const std::string node_addr = std::string(kNode) + ":" + std::to_string(node_.port());
    core.remote_addr = node_addr.c_str();
    core.port = node_.port();
    core.mode = 2;
    core.token = "tok-good";
    ASSERT_EQ(0, StartMultipathCore(core, zv_debug_profile{}));
    // The credentials given here must match the ones in the relayed acceleration event below.
    ASSERT_EQ(0, StartSocksProxy("127.0.0.1", 1080, "probe", "secret"));
    // Recorded requests are emptied so that only relayed Redundant requests are counted. The
    // silent listener is set again right after.
    ASSERT_TRUE(echo_.clear());
    ASSERT_TRUE(echo_.set({{"listener", echo_.addr(1)}, {"silent", true}}));
    ASSERT_EQ(0, SendZvMetricAccEvent({2, true, 2, true, "127.0.0.1:1080", "probe", "secret"}));
    ASSERT_TRUE(eventually([&] { return requests_of("Redundant").size() >= 5; }, 8000));
    for (auto &r : requests_of("Redundant")) EXPECT_TRUE(r["relayed"].get<bool>());
    ASSERT_TRUE(eventually(
        [&] {
            char *json = nullptr;
            if (GetZvMetricSummary(2, &json) != 0) return false;
            // ordered_json keeps the summary's key order, so comparing with the vector checks the
            // exact keys and their order. The string is freed once it is parsed.
            auto doc = nlohmann::ordered_json::parse(json);
            FreeString(&json);
            std::vector<std::string> keys;
            for (auto &[k, v] : doc.items()) keys.push_back(k);
            return keys == std::vector<std::string>{"Redundant", "Master", "0"} &&
                   doc["Redundant"]["Rx"].get<int>() > 0;
        },
        5000));

    // A silent acceleration path beside a healthy master: escape, -6.
    ASSERT_TRUE(echo_.set({{"name", "Redundant"}, {"silent", true}}));
    // Waits up to 8 s for a mandatory disable event for mode 2 with code -6.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> l(seen_.mu);
            for (const zv_acc_event &e : seen_.disable)
                if (e.code == -6 && e.mandatory && e.acc_mode == 2) return true;
            return false;
        },
        8000));
}

// The fixed ports need CAP_NET_BIND_SERVICE; a taken port falls back to any.
TEST_F(MetricNetns, AccelerationSocketPort) {
    auto port_of = [](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        return ntohs(a.sin_port);
    };
    int fd = CreateAccNormalConn(nullptr, 2);
    // The first mode-2 socket gets port 1013. The second one, made while the first is still open,
    // gets some other nonzero port.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1013, port_of(fd));
    int again = CreateAccNormalConn(nullptr, 2);
    ASSERT_GE(again, 0);
    EXPECT_NE(1013, port_of(again)) << "taken: any port";
    EXPECT_NE(0, port_of(again));
    close(again);
    close(fd);
    struct {
        int64_t mode;
        int port;
    } cases[] = {{1, 1011}, {3, 1012}};
    // The sockets are closed in between, so modes 1 and 3 each find their own port, 1011 and 1012,
    // free.
    for (auto k : cases) {
        fd = CreateAccNormalConn(nullptr, k.mode);
        EXPECT_EQ(k.port, port_of(fd));
        close(fd);
    }
}

}  // namespace
