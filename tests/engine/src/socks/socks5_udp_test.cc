// UDP ASSOCIATE end to end on loopback: a raw client and Python's PySocks
// through StartSocksProxy, the engine client and the test access node to a
// UDP echo server on 127.0.0.1.
#include <gtest/gtest.h>
#include <libgen.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include "socks5_udp_support.h"
#include "support/access_node.h"
#include "support/log_capture.h"
#include "support/proc_counts.h"
#include "support/tcp_server.h"
#include "support/test_util.h"
#include "zv_engine.h"

namespace {

using namespace udp_support;

// Whether a relay's port on 127.0.0.1 is free again.
bool relay_free(uint16_t port) {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4("127.0.0.1", port);
    const bool free = bind(probe, (sockaddr *)&a, sizeof a) == 0;
    close(probe);
    return free;
}

class SocksUdpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AccessNode::Options o;
        o.names = "echo.test 127.0.0.1\n";
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        addr_ = "127.0.0.1:" + std::to_string(node_.port());
        ASSERT_EQ(0, StartCore(2));
        ASSERT_EQ(0, start_on_free_tcp_port(
                         [](int port) { return StartSocksProxy("127.0.0.1", port, nullptr, nullptr); },
                         &proxy_port_));
    }
    void TearDown() override {
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
    int StartCore(int64_t mode) {
        zv_core_profile core{};
        core.remote_addr = addr_.c_str();
        core.port = node_.port();
        core.mode = mode;
        core.token = "tok-good";
        return StartMultipathCore(core, zv_debug_profile{});
    }

    // A TCP connection with an association for a client sending from
    // udp's port (or any port: named 0); the relay's port in *relay.
    int Associate(int udp, uint16_t *relay, bool name_port = true) {
        const int tcp = negotiated(proxy_port_);
        if (tcp < 0) return -1;
        const std::string r = associate(tcp, "0.0.0.0", name_port ? local_port(udp) : 0);
        EXPECT_EQ(10u, r.size());
        if (r.size() != 10 || r[1] != 0) {
            close(tcp);
            return -1;
        }
        EXPECT_EQ(std::string("\5\0\0\1\x7f\0\0\1", 8), r.substr(0, 8)) << "BND.ADDR";
        *relay = reply_port(r);
        EXPECT_NE(0, *relay);
        return tcp;
    }

    // Sends payload to the echo server through the relay and expects it back
    // behind a header naming the echo server; false when it did not come.
    bool Echo(int udp, uint16_t relay, const std::string &payload, uint16_t echo_port,
              const std::string &datagram = "") {
        const sockaddr_in to = ipv4("127.0.0.1", relay);
        const std::string d =
            datagram.empty() ? udp_datagram("127.0.0.1", echo_port, payload) : datagram;
        if (sendto(udp, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to) !=
            (ssize_t)d.size())
            return false;
        std::string buf(70000, '\0');
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(udp, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
        if (n < 0) return false;
        EXPECT_EQ(relay, ntohs(from.sin_port)) << "answered from the relay";
        buf.resize((size_t)n);
        const std::string want = udp_datagram("127.0.0.1", echo_port, payload);
        EXPECT_EQ(want.size(), buf.size());
        EXPECT_TRUE(buf == want) << "header or payload differs";
        return true;
    }

    AccessNode node_;
    std::string addr_;
    int proxy_port_ = 0;
};

// Payloads from one byte to one that takes fifty fragments come back whole,
// addressed by IPv4 or by a name; the relay sits on the proxy's address.
TEST_F(SocksUdpTest, EchoesOfEverySizeComeBackWhole) {
    UdpEcho echo;
    const int udp = udp_socket("127.0.0.1");
    uint16_t relay = 0;
    const int tcp = Associate(udp, &relay);
    ASSERT_GE(tcp, 0);
    unsigned seed = 1;
    for (size_t size : {1u, 1000u, 1300u, 1301u, 1400u, 8000u, 65000u, 65497u}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(Echo(udp, relay, random_bytes(size, seed++), echo.port()));
    }
    const std::string p = random_bytes(500, 99);
    EXPECT_TRUE(Echo(udp, relay, p, echo.port(), udp_name_datagram("localhost", echo.port(), p)));
    // Named datagrams sent back to back wait for their names off the loop
    // and still go out, in order.
    const sockaddr_in to = ipv4("127.0.0.1", relay);
    for (int i = 0; i < 5; i++) {
        const std::string d =
            udp_name_datagram("localhost", echo.port(), "named " + std::to_string(i));
        ASSERT_EQ((ssize_t)d.size(),
                  sendto(udp, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to));
    }
    for (int i = 0; i < 5; i++) {
        char buf[100];
        const ssize_t n = recv(udp, buf, sizeof buf, 0);
        ASSERT_GT(n, 10) << "named datagram " << i << " did not come back";
        EXPECT_EQ("named " + std::to_string(i), std::string(buf + 10, (size_t)n - 10));
    }
    close(tcp);
    close(udp);
}

// An answer of the largest UDP payload cannot reach the client behind the
// relay's header: it is dropped with a log line, and the association goes on.
TEST_F(SocksUdpTest, AnAnswerTooLargeForTheClientIsDropped) {
    LogCapture log;
    UdpEcho echo;
    UdpEcho inflate("127.0.0.1", [](const std::string &) { return std::string(65507, 'z'); });
    const int udp = udp_socket("127.0.0.1");
    uint16_t relay = 0;
    const int tcp = Associate(udp, &relay);
    ASSERT_GE(tcp, 0);
    const std::string d = udp_datagram("127.0.0.1", inflate.port(), "grow");
    const sockaddr_in to = ipv4("127.0.0.1", relay);
    ASSERT_EQ((ssize_t)d.size(),
              sendto(udp, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to));
    EXPECT_TRUE(eventually([&] { return log.contains("does not fit"); }, 5000));
    EXPECT_TRUE(Echo(udp, relay, "after", echo.port()));
    EXPECT_EQ(1, inflate.count());
    close(tcp);
    close(udp);
}

// Datagrams from another port or another address, and datagrams the relay
// cannot read whole (short, unknown address type, IPv6, fragments) are not
// forwarded; the association keeps working.
TEST_F(SocksUdpTest, OnlyWholeDatagramsFromTheClientAreForwarded) {
    UdpEcho echo;
    const int udp = udp_socket("127.0.0.1");
    uint16_t relay = 0;
    const int tcp = Associate(udp, &relay);
    ASSERT_GE(tcp, 0);
    ASSERT_TRUE(Echo(udp, relay, "first", echo.port()));
    const std::string good = udp_datagram("127.0.0.1", echo.port(), "stranger");
    const int other_port = udp_socket("127.0.0.1", 300);
    const int other_addr = udp_socket("127.0.0.2", 300);
    const std::string name_past_end = std::string(
        "\0\0\0\3\x20"
        "abc",
        8);
    struct {
        const char *what;
        int from;
        std::string datagram;
    } cases[] = {
        {"another port", other_port, good},
        {"another address", other_addr, good},
        {"3 bytes", udp, std::string("\0\0\0", 3)},
        {"IPv4 header cut short", udp, good.substr(0, 9)},
        {"name past the end", udp, name_past_end},
        {"empty name", udp, std::string("\0\0\0\3\0\0\7x", 8)},
        {"IPv6", udp, std::string("\0\0\0\4", 4) + std::string(16, '\1') + "\0\7payload"},
        {"address type 9", udp, std::string("\0\0\0\x09\x7f\0\0\1\0\7", 10) + "x"},
        {"FRAG 1", udp, udp_datagram("127.0.0.1", echo.port(), "fragment", 1)},
    };
    const sockaddr_in to = ipv4("127.0.0.1", relay);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ((ssize_t)c.datagram.size(), sendto(c.from, c.datagram.data(), c.datagram.size(),
                                                     0, (const sockaddr *)&to, sizeof to));
    }
    // The relay reads in order: by the time this echo is back, each of the
    // above was either forwarded ahead of it or dropped.
    ASSERT_TRUE(Echo(udp, relay, "second", echo.port()));
    EXPECT_EQ(2, echo.count());
    char b;
    EXPECT_LT(recv(other_port, &b, 1, 0), 0);
    EXPECT_LT(recv(other_addr, &b, 1, 0), 0);
    close(other_port);
    close(other_addr);
    close(tcp);
    close(udp);
}

// A request naming port 0 takes any port of the client's address, and
// answers go to whichever sent last; another address is still ignored.
TEST_F(SocksUdpTest, UnnamedPortFollowsTheLatestSender) {
    UdpEcho echo;
    const int a = udp_socket("127.0.0.1");
    const int b = udp_socket("127.0.0.1");
    const int stranger = udp_socket("127.0.0.2", 300);
    uint16_t relay = 0;
    const int tcp = Associate(a, &relay, false);
    ASSERT_GE(tcp, 0);
    EXPECT_TRUE(Echo(a, relay, "from a", echo.port()));
    EXPECT_TRUE(Echo(b, relay, "from b", echo.port()));
    const std::string d = udp_datagram("127.0.0.1", echo.port(), "x");
    const sockaddr_in to = ipv4("127.0.0.1", relay);
    sendto(stranger, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to);
    EXPECT_TRUE(Echo(a, relay, "from a again", echo.port()));
    EXPECT_EQ(3, echo.count());
    for (int fd : {a, b, stranger, tcp}) close(fd);
}

// Several associations at once each get their own answers; closing the TCP
// connection of one (or sending it an empty datagram) ends it: its relay
// port is free again and no descriptor is left, while the others go on.
TEST_F(SocksUdpTest, EachAssociationLivesWithItsTcpConnection) {
    LogCapture log("info");
    UdpEcho echo;
    const int fds_before = count_entries("/proc/self/fd");
    struct Assoc {
        int udp, tcp;
        uint16_t relay;
    };
    std::vector<Assoc> all;
    for (int i = 0; i < 3; i++) {
        Assoc x{udp_socket("127.0.0.1"), -1, 0};
        x.tcp = Associate(x.udp, &x.relay);
        ASSERT_GE(x.tcp, 0);
        all.push_back(x);
    }
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < all.size(); i++)
            EXPECT_TRUE(Echo(all[i].udp, all[i].relay,
                             random_bytes(3000, (unsigned)(i * 7 + round)), echo.port()));
    for (uint16_t p : {all[0].relay, all[1].relay, all[2].relay}) EXPECT_FALSE(relay_free(p));

    // Ended by its TCP connection.
    close(all[0].tcp);
    EXPECT_TRUE(eventually([&] { return relay_free(all[0].relay); }, 5000));
    // Ended by an empty datagram: the proxy closes the TCP connection.
    const sockaddr_in to = ipv4("127.0.0.1", all[1].relay);
    ASSERT_EQ(0, sendto(all[1].udp, "", 0, 0, (const sockaddr *)&to, sizeof to));
    char b;
    EXPECT_EQ(0, recv(all[1].tcp, &b, 1, 0)) << "TCP connection closed";
    EXPECT_TRUE(eventually([&] { return relay_free(all[1].relay); }, 5000));
    close(all[1].tcp);

    EXPECT_TRUE(Echo(all[2].udp, all[2].relay, "still here", echo.port()));
    close(all[2].tcp);
    EXPECT_TRUE(eventually([&] { return relay_free(all[2].relay); }, 5000));
    for (auto &x : all) close(x.udp);
    // No more than before: the engine may meanwhile close a socket of its
    // own that was open when the test began.
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds_before; }, 5000))
        << count_entries("/proc/self/fd") << " descriptors, " << fds_before << " before";
    // Each flow was closed with its association.
    int flows_closed = 0;
    for (const std::string &l : log.lines())
        flows_closed += l.find("datagram_close") != std::string::npos;
    EXPECT_EQ(3, flows_closed);
}

// Stopping the proxy, or the engine under it, ends every association: the
// TCP connection is closed and the relay port is free again.
TEST_F(SocksUdpTest, StoppingEndsAssociations) {
    UdpEcho echo;
    for (const char *stop : {"proxy", "core"}) {
        SCOPED_TRACE(stop);
        const int fds_before = count_entries("/proc/self/fd");
        const int udp = udp_socket("127.0.0.1");
        uint16_t relay = 0;
        const int tcp = Associate(udp, &relay);
        ASSERT_GE(tcp, 0);
        ASSERT_TRUE(Echo(udp, relay, "before", echo.port()));
        ASSERT_EQ(0, std::string(stop) == "proxy" ? StopSocksProxy() : StopMultipathCore());
        char b;
        EXPECT_EQ(0, recv(tcp, &b, 1, 0)) << "TCP connection closed";
        close(tcp);
        close(udp);
        EXPECT_TRUE(eventually([&] { return relay_free(relay); }, 5000));
        // Stopping the core closes its own sockets as well.
        EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds_before; }, 5000))
            << count_entries("/proc/self/fd") << " descriptors, " << fds_before << " before";
        // On a port free now: a test running beside may have taken the old one.
        if (std::string(stop) == "proxy") {
            ASSERT_EQ(0, start_on_free_tcp_port(
                             [](int port) {
                                 return StartSocksProxy("127.0.0.1", port, nullptr, nullptr);
                             },
                             &proxy_port_));
        }
    }
}

// Without an engine connection, or asked twice on one connection, the
// association is refused with a general failure and the connection closed.
TEST_F(SocksUdpTest, AssociationsThatCannotBeMadeAreRefused) {
    {
        SCOPED_TRACE("second association on one connection");
        const int tcp = negotiated(proxy_port_);
        ASSERT_GE(tcp, 0);
        EXPECT_EQ(0, associate(tcp, "0.0.0.0", 0)[1]);
        EXPECT_EQ(std::string("\5\1\0\1", 4), associate(tcp, "0.0.0.0", 0).substr(0, 4));
        char b;
        EXPECT_EQ(0, recv(tcp, &b, 1, 0));
        close(tcp);
    }
    ASSERT_EQ(0, StopMultipathCore());
    {
        SCOPED_TRACE("no engine");
        const int tcp = negotiated(proxy_port_);
        ASSERT_GE(tcp, 0);
        EXPECT_EQ(std::string("\5\1\0\1", 4), associate(tcp, "0.0.0.0", 0).substr(0, 4));
        char b;
        EXPECT_EQ(0, recv(tcp, &b, 1, 0));
        close(tcp);
    }
}

// Python's PySocks, an independent client: a CONNECT to a TCP server behind
// the node and a UDP ASSOCIATE exchange with the echo server.
TEST_F(SocksUdpTest, PySocksConnectsAndAssociates) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    UdpEcho echo;
    // Echoes TCP bytes back until the client half-closes.
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la = ipv4("127.0.0.1", 0);
    ASSERT_EQ(0, bind(lfd, (sockaddr *)&la, sizeof la));
    ASSERT_EQ(0, listen(lfd, 4));
    std::thread tcp_echo([lfd] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return;
        const int c = accept(lfd, nullptr, nullptr);
        char buf[65536];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, (size_t)n, MSG_NOSIGNAL);
        close(c);
    });
    std::string file = __FILE__;
    const std::string script = std::string(dirname(file.data())) + "/socks5_pysocks_check.py";
    const std::vector<std::string> argv = {"/usr/bin/python3", script, std::to_string(proxy_port_),
                                           std::to_string(local_port(lfd)),
                                           std::to_string(echo.port())};
    // Built before the fork: the child of a threaded process allocates nothing.
    std::vector<char *> v;
    for (auto &s : argv) v.push_back(const_cast<char *>(s.c_str()));
    v.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(v[0], v.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    tcp_echo.join();
    close(lfd);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "the script prints what failed";
    EXPECT_GE(echo.count(), 3);
}

}  // namespace
