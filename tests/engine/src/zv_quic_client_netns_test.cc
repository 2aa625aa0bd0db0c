// The engine client over two real links: a client namespace with wl0
// (standing for Wi-Fi, 10.74.1.2) and ww0 (cellular, 10.74.2.2), and a node
// namespace running the test access node on 10.74.9.1, reachable over
// either link. The test thread enters the client namespace before
// StartMultipathCore, so the engine loop and every path socket live there.
// Needs root; skipped when namespaces cannot be made.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_if_kind.h"
#include "support/access_node.h"
#include "support/handshake_timeout.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "zv_engine.h"

namespace {

const char kService[] = "10.74.9.1";

std::mutex g_mu;
std::vector<std::pair<long, std::string>> g_status;
// One path of a statistics sample.
struct SamplePath {
    long tx = 0, stream_tx = 0, stream_rx = 0;  // packets
    std::string nic, src;
};
// Per statistics sample: path id -> its figures.
std::vector<std::map<int, SamplePath>> g_samples;

void on_status(void *, long code, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_status.emplace_back(code, text ? std::string(text, len) : "");
}

void on_stat(void *, const char *json, int len) {
    std::map<int, SamplePath> sample;
    if (cJSON *root = cJSON_ParseWithLength(json, (size_t)len)) {
        const cJSON *paths = cJSON_GetObjectItemCaseSensitive(root, "PathSamples");
        const cJSON *p;
        cJSON_ArrayForEach(p, paths) {
            auto number = [p](const char *name) {
                const cJSON *n = cJSON_GetObjectItemCaseSensitive(p, name);
                return cJSON_IsNumber(n) ? (long)n->valuedouble : -1;
            };
            auto text = [](const cJSON *o, const char *name) {
                const cJSON *t = cJSON_GetObjectItemCaseSensitive(o, name);
                return cJSON_IsString(t) ? std::string(t->valuestring) : "";
            };
            SamplePath sp;
            sp.tx = number("TxPackets");
            sp.stream_tx = number("TxStPackets");
            sp.stream_rx = number("RxStPackets");
            sp.nic = text(p, "Nic");
            sp.src = text(cJSON_GetObjectItemCaseSensitive(p, "Src"), "IP");
            sample[atoi(p->string)] = sp;
        }
        cJSON_Delete(root);
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_samples.push_back(sample);
}

// A path's state and the node's verdict on it, as `stats` prints them.
enum { kPinging = 1, kLive = 2, kClosed = 4 };
enum { kRunning = 0, kSuspendedLoss = 1 };

// One path of the node's `stats` reply.
struct NodePath {
    std::string addr;
    int state = -1;   // kLive, kClosed ...
    int policy = -1;  // kRunning, kSuspendedLoss ...
    uint64_t in = 0, out = 0;  // packets
    uint64_t dropped_in = 0;   // what the client sent that the impairment dropped
};

class NetnsCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net_, "zvq",
                               {"10.74.1.2/24", "10.74.2.2/24", "10.74.1.1/24", "10.74.2.1/24",
                                "10.74.9.1/32", "10.74.9.1/32"});
        AccessNode::Options o;
        o.listen = {std::string(kService) + ":0"};
        o.netns = net_.node;
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_status.clear();
            g_samples.clear();
        }
        InitMultipathService(on_status);
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        client_ns_ = std::make_unique<InNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok());
    }

    void TearDown() override {
        StopMultipathCore();
        InitMultipathService(nullptr);
        InitStatService(nullptr, 0);
        zv_if_kind_unset(nullptr);
        client_ns_.reset();
    }

    int Start(int64_t mode) {
        zv_core_profile core{};
        const std::string addr = std::string(kService) + ":" + std::to_string(node_.port());
        core.remote_addr = addr.c_str();
        core.port = node_.port();
        core.mode = mode;
        core.token = "tok-good";
        return StartMultipathCore(core, zv_debug_profile{});
    }

    // GetConnectionID's text; the node prints the ID's bytes in wire order,
    // the connection keeps them the other way round.
    std::string node_key() {
        char *id = nullptr;
        std::string s;
        if (GetConnectionID(&id) == 0 && id) s = id;
        FreeString(&id);
        std::string wire;
        for (size_t i = s.size(); i >= 2; i -= 2) wire += s.substr(i - 2, 2);
        return wire;
    }

    // The node's paths of the connection it keys by `key`.
    std::map<int, NodePath> node_paths(const std::string &key) {
        std::map<int, NodePath> paths;
        std::istringstream in(node_.command("stats"));
        std::string line;
        bool ours = false;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string word;
            l >> word;
            if (word == "conn") {
                std::string id, k;
                l >> id >> k >> k >> k >> k >> k >> streams_;
                ours = id == key;
            } else if (word == "path" && ours) {
                int p;
                NodePath np;
                std::string k;
                l >> p >> k >> np.addr >> k >> np.state >> k >> np.policy;
                while (l >> k) {
                    std::string v;
                    if (!(l >> v)) break;
                    if (k == "in") np.in = strtoull(v.c_str(), nullptr, 10);
                    if (k == "out") np.out = strtoull(v.c_str(), nullptr, 10);
                    if (k == "impaired_in") np.dropped_in = strtoull(v.c_str(), nullptr, 10);
                }
                paths[p] = np;
            }
        }
        return paths;
    }

    // The non-zero path the node sees from this local address, or -1.
    static int path_from(const std::map<int, NodePath> &paths, const std::string &ip) {
        for (const auto &[id, p] : paths)
            if (id != 0 && p.addr.rfind(ip + ":", 0) == 0) return id;
        return -1;
    }

    // Waits until path 0 and one path per link are live at the node, with
    // traffic both ways; their ids in wl_, ww_.
    bool paths_live(const std::string &key) {
        return eventually(
            [&] {
                auto paths = node_paths(key);
                wl_ = path_from(paths, "10.74.1.2");
                ww_ = path_from(paths, "10.74.2.2");
                if (wl_ < 0 || ww_ < 0 || !paths.count(0)) return false;
                for (int id : {0, wl_, ww_})
                    if (paths[id].state != kLive || !paths[id].in || !paths[id].out) return false;
                return true;
            },
            5000);
    }

    std::vector<std::pair<long, std::string>> status() {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_status;
    }

    TwoLinkNetns net_;
    AccessNode node_;
    std::unique_ptr<InNetns> client_ns_;
    int wl_ = -1, ww_ = -1;
    size_t streams_ = 0;  // the node's stream count of the last connection parsed
};

// Path 0 goes out unbound (over wl0, the preferred route); the engine client
// adds one path per link, bound to it, and the node's ping answers enable
// them, in every mode. The statistics report each path with its link.
TEST_F(NetnsCoreTest, EachLinkGetsAPathTheNodeSeesLive) {
    InitStatService(on_stat, 1);
    for (int64_t mode : {2, 7, 1}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, Start(mode));
        const std::string key = node_key();
        ASSERT_EQ(16u, key.size());
        ASSERT_TRUE(paths_live(key)) << node_.command("stats");
        auto paths = node_paths(key);
        EXPECT_EQ(paths[0].addr.rfind("10.74.1.2:", 0), 0u) << paths[0].addr;
        EXPECT_EQ(3u, paths.size());
        EXPECT_NE(wl_ % 2, 0);
        EXPECT_NE(ww_ % 2, 0);
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_samples.clear();
        }
        const std::map<int, std::pair<std::string, std::string>> want = {
            {0, {"", "0.0.0.0"}}, {wl_, {"wl0", "10.74.1.2"}}, {ww_, {"ww0", "10.74.2.2"}}};
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> lock(g_mu);
                for (const auto &sample : g_samples) {
                    bool all = sample.size() == want.size();
                    for (const auto &[id, w] : want) {
                        auto it = sample.find(id);
                        all = all && it != sample.end() && it->second.nic == w.first &&
                              it->second.src == w.second && it->second.tx > 0;
                    }
                    if (all) return true;
                }
                return false;
            },
            3000));
        EXPECT_EQ(0, StopMultipathCore());
    }
    EXPECT_TRUE(status().empty()) << testing::PrintToString(status());
}

// Cellular goes away, as the route monitor sees it (its address removed)
// or as the host reports it: its path is closed and the node is told
// (CLOSE_PATH); the others carry on. Cellular comes back: the path is
// rebuilt on it under its old id, probed again, answered and live again.
TEST_F(NetnsCoreTest, CellularLeavingClosesItsPathAndItsReturnRebuildsIt) {
    const std::string c = "ip -n " + net_.client + " ";
    struct {
        const char *how;
        std::function<bool()> down, up;
    } cases[] = {
        {"route monitor", [&] { return sh(c + "addr del 10.74.2.2/24 dev ww0"); },
         [&] {
             // The route first (it left with the address): a path rebuilt
             // on an address without a route fails its first send and is
             // closed again.
             return sh(c + "route replace 10.74.9.1/32 via 10.74.2.1 dev ww0 metric 10 onlink") &&
                    sh(c + "addr add 10.74.2.2/24 dev ww0");
         }},
        {"host report", [] { return SetNetworkStatus(2, false, "10.74.2.2", "ww0") == 0; },
         [] { return SetNetworkStatus(2, true, "10.74.2.2", "ww0") == 0; }},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.how);
        ASSERT_EQ(0, Start(2));
        const std::string key = node_key();
        ASSERT_TRUE(paths_live(key)) << node_.command("stats");
        const int ww = ww_, wl = wl_;

        ASSERT_TRUE(k.down());
        ASSERT_TRUE(eventually([&] { return node_paths(key)[ww].state == kClosed; }, 3000))
            << node_.command("stats");
        auto paths = node_paths(key);
        EXPECT_EQ(kLive, paths[0].state);
        EXPECT_EQ(kLive, paths[wl].state);
        const uint64_t in_closed = paths[ww].in;

        ASSERT_TRUE(k.up());
        // Probed at the next ping alarm (within 7 s with every path
        // enabled), then enabled by the node's answer and used.
        ASSERT_TRUE(eventually(
            [&] {
                auto now = node_paths(key);
                return now[ww].state == kLive && now[ww].in > in_closed + 2 && now[ww].out;
            },
            10000))
            << node_.command("stats");
        paths = node_paths(key);
        EXPECT_EQ(paths[ww].addr.rfind("10.74.2.2:", 0), 0u) << paths[ww].addr;
        EXPECT_EQ(key, node_key());
        EXPECT_EQ(0, StopMultipathCore());
    }
    // The host's report stays with the process: leave it disabled.
    SetNetworkStatus(2, false, "10.74.2.2", "ww0");
    EXPECT_TRUE(status().empty()) << testing::PrintToString(status());
}

// A dark second path: the node suspends it (PATHS) and the connection
// carries on; once the darkness ends the path runs again.
TEST_F(NetnsCoreTest, BlackholedPathIsSuspendedAndComesBack) {
    ASSERT_EQ(0, Start(2));
    const std::string key = node_key();
    ASSERT_TRUE(paths_live(key)) << node_.command("stats");
    const int ww = ww_;
    const std::string id = std::to_string(ww);

    ASSERT_EQ("ok\n", node_.command("impair " + id + " blackhole=1"));
    ASSERT_TRUE(eventually([&] { return node_paths(key)[ww].policy == kSuspendedLoss; }, 10000))
        << node_.command("stats");
    EXPECT_EQ(key, node_key());

    ASSERT_EQ("ok\n", node_.command("clear " + id));
    const uint64_t in = node_paths(key)[ww].in;
    ASSERT_TRUE(eventually(
        [&] {
            NodePath p = node_paths(key)[ww];
            return p.policy == kRunning && p.in > in;
        },
        10000))
        << node_.command("stats");
    EXPECT_EQ(key, node_key());
    EXPECT_TRUE(status().empty()) << testing::PrintToString(status());
}

// Path 0 carries the control stream. With it dark, the next heartbeat goes
// into the dark; path 0 is found dark (its packets unanswered while the
// other paths answer), the heartbeat goes again on a data path and its
// answer comes while path 0 is still dark, on the same control stream. Once
// path 0 answers again, the control stream writes on it again.
TEST_F(NetnsCoreTest, ControlStreamLeavesADarkPathZeroAndComesBack) {
    InitStatService(on_stat, 1);
    ASSERT_EQ(0, Start(2));
    const std::string key = node_key();
    ASSERT_TRUE(paths_live(key)) << node_.command("stats");
    node_paths(key);
    EXPECT_EQ(1u, streams_);
    ASSERT_EQ("ok\n", node_.command("impair 0 blackhole=1"));
    // With two links running, path 0 sends no pings, and the node's pings
    // on it are dropped too: what the client sends there now is the next
    // heartbeat. It goes into the dark.
    ASSERT_TRUE(eventually([&] { return node_paths(key)[0].dropped_in > 0; }, 15000))
        << node_.command("stats");
    const auto since = [&] {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_samples.size();
    };
    // Whether a sample taken after `from` shows the control stream's bytes
    // leaving on one of `paths`, and one shows bytes of it arriving.
    const auto control_traffic = [&](size_t from, std::vector<int> paths) {
        bool out = false, in = false;
        std::lock_guard<std::mutex> lock(g_mu);
        for (size_t i = from; i < g_samples.size(); i++)
            for (const auto &[id, sp] : g_samples[i]) {
                if (sp.stream_rx > 0) in = true;
                for (int p : paths) out = out || (id == p && sp.stream_tx > 0);
            }
        return out && in;
    };
    const size_t dark = since();
    EXPECT_TRUE(eventually(
        [&] {
            return control_traffic(dark, {wl_, ww_});
        },
        10000))
        << "the heartbeat went again on a data path and was answered while path 0 is dark";
    EXPECT_EQ(key, node_key());

    ASSERT_EQ("ok\n", node_.command("clear 0"));
    // The next heartbeat (one each 10 s) leaves on path 0.
    const size_t back = since();
    EXPECT_TRUE(eventually([&] { return control_traffic(back, {0}); }, 20000))
        << node_.command("stats");
    EXPECT_EQ(key, node_key());
    node_paths(key);
    EXPECT_EQ(1u, streams_) << "a second control stream was opened";
    EXPECT_TRUE(status().empty()) << testing::PrintToString(status());
}

// Stopping closes the connection: the node hears the close and ends its
// session at once instead of keeping it to its idle limit (here 120 s),
// also when path 0 is dark.
TEST_F(NetnsCoreTest, StopEndsTheNodesSession) {
    const struct {
        const char *why;
        int64_t mode;
        bool dark0;
    } cases[] = {
        {"redundant, every path running", 2, false},
        {"fast switching, path 0 dark", 7, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(0, Start(c.mode));
        const std::string key = node_key();
        ASSERT_TRUE(paths_live(key)) << node_.command("stats");
        if (c.dark0) {
            ASSERT_EQ("ok\n", node_.command("impair 0 blackhole=1"));
            ASSERT_TRUE(eventually([&] { return node_paths(key)[0].dropped_in > 0; }, 15000))
                << node_.command("stats");
        }
        ASSERT_EQ(0, StopMultipathCore());
        EXPECT_TRUE(eventually(
            [&] { return node_.command("stats").find("conn " + key) == std::string::npos; }, 3000))
            << node_.command("stats");
        ASSERT_EQ("ok\n", node_.command("clear 0"));
    }
    EXPECT_TRUE(status().empty());
}

// The Wi-Fi link goes dark both ways (its queues drop everything), so path
// 0, which follows it by the default route, goes dark with the Wi-Fi path.
// Then the node closes the connection, three times: each reconnection takes
// path 0 on the next local address, so one of them meets the dark link. It
// waits there no longer than a handshake time-out (shortened to 2 s here,
// reported as 108) and goes on: every time a new connection whose path 0
// runs over cellular.
TEST_F(NetnsCoreTest, ReconnectionDoesNotWaitBehindADarkPathZero) {
    HandshakeTimeout hsk(std::chrono::milliseconds(2000));
    ASSERT_EQ(0, Start(2));
    std::string key = node_key();
    ASSERT_TRUE(paths_live(key)) << node_.command("stats");
    const std::string dark_c = "tc -n " + net_.client + " qdisc ";
    const std::string dark_n = "tc -n " + net_.node + " qdisc ";
    if (!sh(dark_c + "add dev wl0 root pfifo limit 0")) GTEST_SKIP() << "no tc qdisc here";
    ASSERT_TRUE(sh(dark_n + "add dev p0 root pfifo limit 0"));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ("ok\n", node_.command("close"));
        std::string now;
        ASSERT_TRUE(eventually(
            [&] {
                now = node_key();
                if (now.size() != 16 || now == key) return false;
                auto paths = node_paths(now);
                return paths.count(0) && paths[0].state == kLive && paths[0].in && paths[0].out &&
                       streams_ == 1;
            },
            30000))
            << node_.command("stats");
        EXPECT_EQ(node_paths(now)[0].addr.rfind("10.74.2.2:", 0), 0u) << "path 0 over cellular";
        key = now;
    }
    sh(dark_c + "del dev wl0 root");
    sh(dark_n + "del dev p0 root");
    // Reported meanwhile: the handshakes into the dark, and the asking for
    // a connection ID while there was none.
    int dark_attempts = 0;
    for (const auto &[code, text] : status()) {
        EXPECT_TRUE(code == 108 || code == 201) << code << " " << text;
        dark_attempts += code == 108;
    }
    EXPECT_GT(dark_attempts, 0) << "no reconnection met the dark link";
}

}  // namespace
