// UDP ASSOCIATE over two real links in redundant mode: a client namespace
// with wl0 (10.71.1.2) and ww0 (10.71.2.2), a node namespace with the
// access node on 10.71.9.1 and a UDP echo server on its loopback. The node
// drops a share of what each path carries; echoes sent over both paths at
// once are lost far less often than over one. Needs root; skipped when
// namespaces cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "platform/zv_if_kind.h"
#include "socks5_udp_support.h"
#include "support/access_node.h"
#include "support/two_link_netns.h"
#include "support/test_util.h"
#include "zv_engine.h"

namespace {

using namespace udp_support;

const char kService[] = "10.71.9.1";

class SocksUdpNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net_, "zvu",
                               {"10.71.1.2/24", "10.71.2.2/24", "10.71.1.1/24", "10.71.2.1/24",
                                "10.71.9.1/32", "10.71.9.1/32"});
        AccessNode::Options o;
        o.listen = {std::string(kService) + ":0"};
        o.netns = net_.node;
        // Judged by loss, a path losing a tenth of its packets could be
        // suspended now and then; this test wants both paths running.
        o.args = {"--loss-threshold", "0.95"};
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        {
            InNetns in(net_.node);
            ASSERT_TRUE(in.ok());
            echo_ = std::make_unique<UdpEcho>("127.0.0.1");
        }
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        client_ns_ = std::make_unique<InNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok());
    }
    void TearDown() override {
        StopSocksProxy();
        StopMultipathCore();
        zv_if_kind_unset(nullptr);
        client_ns_.reset();
        echo_.reset();
    }

    // Path id -> local address of each path the node's `stats` lists.
    std::map<int, std::string> node_paths(bool live_only) {
        std::map<int, std::string> paths;
        std::istringstream in(node_.command("stats"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string word, addr, k;
            int id = -1, state = -1;
            l >> word >> id >> k >> addr >> k >> state;
            if (word == "path" && (!live_only || state == 2)) paths[id] = addr;
        }
        return paths;
    }
    static int path_from(const std::map<int, std::string> &paths, const std::string &ip) {
        for (const auto &[id, addr] : paths)
            if (id != 0 && addr.rfind(ip + ":", 0) == 0) return id;
        return -1;
    }

    // Sends n echo requests through the relay in rounds of 20, waiting for
    // each round's answers up to 150 ms each; the number never answered.
    int lost_echoes(int udp, uint16_t relay, int n, int first_id) {
        const sockaddr_in to = ipv4("127.0.0.1", relay);
        std::set<int> answered;
        auto take = [&](bool *got) {
            char buf[256];
            const ssize_t r = recv(udp, buf, sizeof buf, 0);
            *got = r > 10;
            if (*got) answered.insert(atoi(std::string(buf + 10, (size_t)r - 10).c_str()));
        };
        for (int base = 0; base < n; base += 20) {
            for (int i = base; i < base + 20 && i < n; i++) {
                const std::string d =
                    udp_datagram("127.0.0.1", echo_->port(), std::to_string(first_id + i));
                sendto(udp, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to);
            }
            bool got = true;
            while (got && (int)answered.size() < base + 20 && (int)answered.size() < n) take(&got);
        }
        bool got = true;
        while (got) take(&got);  // late answers still count
        return n - (int)answered.size();
    }

    TwoLinkNetns net_;
    AccessNode node_;
    std::unique_ptr<UdpEcho> echo_;
    std::unique_ptr<InNetns> client_ns_;
};

TEST_F(SocksUdpNetnsTest, RedundantPathsLoseFewerEchoesThanOne) {
    zv_core_profile core{};
    const std::string addr = std::string(kService) + ":" + std::to_string(node_.port());
    core.remote_addr = addr.c_str();
    core.port = node_.port();
    core.mode = 2;  // redundant
    core.token = "tok-good";
    ASSERT_EQ(0, StartMultipathCore(core, zv_debug_profile{}));
    int wl = -1, ww = -1;
    ASSERT_TRUE(eventually(
        [&] {
            auto paths = node_paths(true);
            wl = path_from(paths, "10.71.1.2");
            ww = path_from(paths, "10.71.2.2");
            return wl > 0 && ww > 0 && paths.count(0);
        },
        5000))
        << node_.command("stats");
    ASSERT_EQ(0, StartSocksProxy("127.0.0.1", 1080, nullptr, nullptr));

    const int udp = udp_socket("127.0.0.1", 150);
    const int tcp = negotiated(1080);
    ASSERT_GE(tcp, 0);
    const std::string reply = associate(tcp, "127.0.0.1", local_port(udp));
    ASSERT_EQ(10u, reply.size());
    ASSERT_EQ(0, reply[1]);
    const uint16_t relay = reply_port(reply);
    ASSERT_EQ(0, lost_echoes(udp, relay, 20, 0)) << "no loss made yet";

    constexpr int kEchoes = 300;
    for (int id : {0, wl, ww})
        ASSERT_EQ("ok\n", node_.command("impair " + std::to_string(id) + " loss=0.1"));
    const int lost_both = lost_echoes(udp, relay, kEchoes, 1000);
    // The same loss on one path: the other and path 0 go dark.
    for (int id : {0, ww})
        ASSERT_EQ("ok\n", node_.command("impair " + std::to_string(id) + " blackhole=1"));
    const int lost_one = lost_echoes(udp, relay, kEchoes, 2000);
    RecordProperty("lost_both", lost_both);
    RecordProperty("lost_one", lost_one);
    // One path loses about 19% of the round trips, two about 2%.
    EXPECT_GE(lost_one, kEchoes / 20) << "the loss was not made";
    EXPECT_LT(lost_both * 3, lost_one) << lost_both << " lost over two paths, " << lost_one
                                       << " over one";
    close(tcp);
    close(udp);
}

}  // namespace
