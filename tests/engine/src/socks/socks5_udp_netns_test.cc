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
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "mpq/wire/mpq_public_header.h"
#include "platform/zv_if_kind.h"
#include "socks5_udp_support.h"
#include "support/access_node.h"
#include "support/link_capture.h"
#include "support/tcp_server.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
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

std::mutex g_log_mu;
std::vector<std::string> g_log;
void on_log(void *, const char *line, int len) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.emplace_back(line, (size_t)len);
}

// What a capture of a session shows of its sealed packets: per direction,
// the packets of each kind, and each nonce seen with the bytes sealed under
// it (a datagram sent again as it was is the same sealing, not a second).
struct NonceCensus {
    struct Side {
        uint64_t numbered = 0, pings = 0, datagrams = 0, resent = 0;
        std::map<std::string, std::string> sealed;  // nonce -> bytes
        std::vector<std::string> repeated;          // nonces sealed twice
        std::map<std::string, uint64_t> largest;    // per CID and path
    } side[2];                                      // 0 client to node, 1 node to client
    uint64_t unparsed = 0;

    // One datagram: its CID, path id and number (restored next to the
    // largest of its path and direction) or, unnumbered, the sequence after
    // its header. Packets under the initial key (the node's carry the
    // diversification nonce) are under another key and left out.
    void take(bool to_node, const std::string &d, bool path_form) {
        Side &s = side[to_node ? 0 : 1];
        const auto *b = reinterpret_cast<const unsigned char *>(d.data());
        if (d.size() < 11 || !(b[0] & 0x08) || (b[0] & 0xC2)) {
            ++unparsed;
            return;
        }
        size_t pos = 9;
        if (b[0] & 0x01) pos += 4;
        if (b[0] & 0x04) return;
        static const unsigned lens[4] = {1, 2, 4, 6};
        const unsigned nbytes = lens[(b[0] >> 4) & 3];
        if (d.size() < pos + 1 + nbytes) {
            ++unparsed;
            return;
        }
        const uint8_t path = b[pos++];
        uint64_t truncated = 0;
        for (unsigned i = 0; i < nbytes; i++) truncated = truncated << 8 | b[pos + i];
        pos += nbytes;
        const std::string cid = d.substr(1, 8);
        std::string nonce = cid + "/" + std::to_string(path) + "/";
        if (truncated == 0) {
            const size_t seq_sz = path_form ? 6 : 0;
            if (d.size() < pos + seq_sz) {
                ++unparsed;
                return;
            }
            uint64_t seq = 0;
            for (size_t i = 0; i < seq_sz; i++) seq = seq << 8 | b[pos + i];
            nonce += "u" + std::to_string(seq);
            (d.size() - pos - seq_sz <= 24 ? s.pings : s.datagrams)++;
        } else {
            uint64_t &largest = s.largest[cid + (char)path];
            const uint64_t n = mpq_restore_packno(truncated, nbytes, largest);
            if (n > largest) largest = n;
            nonce += std::to_string(n);
            ++s.numbered;
        }
        auto [it, fresh] = s.sealed.emplace(nonce, d);
        if (fresh) return;
        if (it->second == d)
            ++s.resent;
        else
            s.repeated.push_back(nonce);
    }
    std::string text(int i) const {
        const Side &s = side[i];
        return std::to_string(s.numbered) + " numbered, " + std::to_string(s.pings) +
               " unnumbered pings, " + std::to_string(s.datagrams) + " unnumbered datagrams, " +
               std::to_string(s.resent) + " sent again as they were, " +
               std::to_string(s.repeated.size()) + " nonces sealed twice";
    }
};

// Every sealed packet of a session as the node's links carry it (AF_PACKET
// in the node's namespace): paths pinging (also while idle, before the
// proxy starts and between rounds), UDP echoes as redundant datagrams on
// both links, downloads through the proxy, the cellular link's address going and
// coming back (its path closed, then rebuilt under its id), its sends failing
// for a while (its path closed by the error, then rebuilt by the retry timer)
// and echoes on it again. Each packet's nonce is recovered from its header and path; with the
// per-path nonces none comes twice in either direction. The same session
// against a node without them: every echo still comes back, the client
// warns once, and the capture shows the nonces it repeats.
TEST_F(SocksUdpNetnsTest, NoNonceIsSealedTwiceInEitherDirection) {
    const std::string warning = "this session's sealing repeats nonces";
    for (bool path_form : {true, false}) {
        SCOPED_TRACE(path_form ? "per-path nonces" : "a node without them");
        if (!path_form) {
            node_.stop();
            AccessNode::Options o;
            o.listen = {std::string(kService) + ":0"};
            o.netns = net_.node;
            o.args = {"--loss-threshold", "0.95", "--no-path-nonce"};
            ASSERT_TRUE(node_.start(o));
        }
        {
            std::lock_guard<std::mutex> lock(g_log_mu);
            g_log.clear();
        }
        ASSERT_EQ(0, InitLogService(on_log, 3));
        DatagramCapture capture(net_.node, {"p0", "p1"}, (uint16_t)node_.port());
        ASSERT_TRUE(capture.ok());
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
        const int udp = udp_socket("127.0.0.1", 300);
        const int tcp = negotiated(1080);
        ASSERT_GE(tcp, 0);
        const std::string reply = associate(tcp, "127.0.0.1", local_port(udp));
        ASSERT_EQ(10u, reply.size());
        const uint16_t relay = reply_port(reply);
        EXPECT_EQ(0, lost_echoes(udp, relay, 60, 0));
        // Stream data: a download through the proxy from a source behind
        // the node (on the streams' path, numbered).
        std::string body(1 << 20, '\0');
        for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 + (i >> 9));
        std::unique_ptr<TcpServer> source;
        {
            InNetns in(net_.node);
            ASSERT_TRUE(in.ok());
            source = std::make_unique<TcpServer>([&body](int fd) { write_all(fd, body); });
        }
        const auto fetch = [&] {
            const int t = negotiated(1080);
            if (t < 0) return std::string();
            std::string req("\5\1\0\1\x7f\0\0\1", 8), got;
            req += (char)(source->port() >> 8);
            req += (char)(source->port() & 0xFF);
            char buf[65536];
            ssize_t n;
            if (send_all(t, req) && recv(t, buf, 10, MSG_WAITALL) == 10 && buf[1] == 0)
                while ((n = recv(t, buf, sizeof buf, 0)) > 0) got.append(buf, (size_t)n);
            close(t);
            return got;
        };
        EXPECT_TRUE(fetch() == body) << "the first download";

        // Cellular's address goes (its path is closed) and comes back (the
        // path is rebuilt under its id); echoes go over it again.
        const std::string c = "ip -n " + net_.client + " ";
        const auto state_of = [&](int id) {
            std::istringstream in(node_.command("stats"));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream l(line);
                std::string word, a, k;
                int pid = -1, state = -1;
                l >> word >> pid >> k >> a >> k >> state;
                if (word == "path" && pid == id) return state;
            }
            return -1;
        };
        ASSERT_TRUE(sh(c + "addr del 10.71.2.2/24 dev ww0"));
        ASSERT_TRUE(eventually([&] { return state_of(ww) == 4; }, 5000)) << node_.command("stats");
        EXPECT_EQ(0, lost_echoes(udp, relay, 20, 100));
        ASSERT_TRUE(sh(c + "route replace 10.71.9.1/32 via 10.71.2.1 dev ww0 metric 10 onlink"));
        ASSERT_TRUE(sh(c + "addr add 10.71.2.2/24 dev ww0"));
        ASSERT_TRUE(eventually([&] { return state_of(ww) == 2; }, 15000)) << node_.command("stats");
        EXPECT_EQ(0, lost_echoes(udp, relay, 60, 200));
        EXPECT_TRUE(fetch() == body) << "the download after the rebuild";
        // Then cellular's sends start failing part-way through the echoes (a
        // firewall rule drops them once a KiB went): the error closes its
        // path, maybe in the middle of a send batch, and the retry timer
        // rebuilds it under its id once sends go through again.
        if (access("/usr/sbin/nft", X_OK) == 0) {
            const std::string nft = "ip netns exec " + net_.client + " /usr/sbin/nft ";
            ASSERT_TRUE(sh(nft + "add table ip zvfault"));
            ASSERT_TRUE(
                sh(nft + "add chain ip zvfault out '{ type filter hook output priority 0; }'"));
            ASSERT_TRUE(sh(nft + "add rule ip zvfault out oifname ww0 ip daddr " + kService +
                           " quota over 1 kbytes drop"));
            lost_echoes(udp, relay, 60, 300);  // the Wi-Fi copies answer
            const bool closed = eventually([&] { return state_of(ww) == 4; }, 5000);
            EXPECT_TRUE(sh(nft + "delete table ip zvfault"));
            ASSERT_TRUE(closed) << node_.command("stats");
            ASSERT_TRUE(eventually([&] { return state_of(ww) == 2; }, 15000))
                << node_.command("stats");
            EXPECT_EQ(0, lost_echoes(udp, relay, 60, 400));
        }
        const std::string conn = node_.command("stats");
        EXPECT_NE(std::string::npos, conn.find(path_form ? " path_nonce 1" : " path_nonce 0"))
            << conn;
        close(tcp);
        close(udp);
        StopSocksProxy();
        ASSERT_EQ(0, StopMultipathCore());
        InitLogService(nullptr, 3);
        capture.stop();

        NonceCensus census;
        for (const auto &d : capture.datagrams()) census.take(d.to_port, d.payload, path_form);
        EXPECT_EQ(0u, census.unparsed);
        EXPECT_EQ(0u, capture.dropped()) << "the capture missed frames";
        for (int i : {0, 1}) {
            SCOPED_TRACE(i == 0 ? "client to node" : "node to client");
            const auto &sd = census.side[i];
            printf("[ capture  ] %s, %s: %s\n", path_form ? "per-path nonces" : "without them",
                   i == 0 ? "client to node" : "node to client", census.text(i).c_str());
            EXPECT_GT(sd.numbered, 0u);
            EXPECT_GT(sd.pings, 0u);
            EXPECT_GT(sd.datagrams, 0u);
            if (path_form)
                EXPECT_TRUE(sd.repeated.empty()) << sd.repeated.size() << " nonces sealed twice";
            else
                EXPECT_FALSE(sd.repeated.empty()) << "the capture sees the repeated nonces";
        }
        size_t warned = 0;
        {
            std::lock_guard<std::mutex> lock(g_log_mu);
            for (const auto &l : g_log) warned += l.find(warning) != std::string::npos;
        }
        EXPECT_EQ(path_form ? 0u : 1u, warned);
    }
}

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
