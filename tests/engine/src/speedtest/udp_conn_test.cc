/*
 * Tests the UDP probe connection against two loopback servers that the test answers by hand, while
 * a fake clock installed through metric_set_clock drives all timing. A send tick sends requests; a
 * server reads one with `take` and sends back `echo`, which puts the requester's address and a tab
 * in front of the request. `udp_conn_receive` then matches the reply to a pending request and
 * turns it into an RTT. After the first tick, which probes every listed address, `udp_conn_select`
 * picks the best address, and from then on only that address is probed. Output and best-address
 * callbacks are recorded in the fixture.
 */
#include "speedtest/udp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "speedtest/metric_clock.h"
#include "speedtest/probe_msg.h"

namespace {

// The monotonic and wall clocks are separate fields, so a test can step one without the other. The
// callbacks read them through the context pointer, so the clock must stay at this address while it
// is installed.
struct FakeClock {
    uint64_t mono = 5000000;
    uint64_t wall = 1700000000000ull;
    metric_clock clock{[](void *c) { return static_cast<FakeClock *>(c)->mono; },
                       [](void *c) { return static_cast<FakeClock *>(c)->wall; }, this};
};

// Port 0 lets the kernel choose a free loopback port, and getsockname reads back the port it
// chose. The socket is non-blocking, so reads return at once when nothing is queued.
int udp_socket(sockaddr_in *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &len);
    if (bound) *bound = sa;
    return fd;
}

// The "ip:port" form is used for the probe address list and is compared with the public address
// that servers echo.
std::string text_of(const sockaddr_in &sa) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// A probe server the test answers by hand.
struct Server {
    int fd;
    sockaddr_in addr;
    Server() { fd = udp_socket(&addr); }
    ~Server() { close(fd); }
    std::string text() const { return text_of(addr); }
    // The next request and who sent it; empty when none is queued.
    std::string take(sockaddr_in *from) {
        char buf[2048];
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)from, &len);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    // `via` sends the reply from a different socket, so the reply comes from a source that was
    // never probed.
    void answer(const sockaddr_in &to, const std::string &data, int via = -1) {
        sendto(via >= 0 ? via : fd, data.data(), data.size(), 0, (const sockaddr *)&to, sizeof to);
    }
};

class ProbeConn : public ::testing::Test {
  public:
    // The clock is installed before the service is built. The address list holds `a` then `b`, in
    // that order. NewUdpConn returns 0 on success. `conn_addr` keeps the connection's own address
    // to compare with the public address the servers echo.
    void SetUp() override {
        ResetMetricConfig();
        outputs.clear();
        best.clear();
        metric_set_clock(&clock.clock);
        zv_metric_callbacks cbs{};
        cbs.notifyMetricOutput = [](void *ctx, zv_metric_output o) {
            static_cast<ProbeConn *>(ctx)->outputs.push_back(
                {o.rtt, o.public_addr, o.remote_addr, o.timestamp});
        };
        cbs.notifyBestProbeAddr = [](void *ctx, const char *addr, const char *name) {
            static_cast<ProbeConn *>(ctx)->best.push_back(std::string(addr) + "/" + name);
        };
        s = NewZvMetricService(nullptr, nullptr, 2, &cbs, this);
        s->probe_addrs = std::make_shared<ProbeAddrList>(ProbeAddrList{a.text(), b.text()});
        sockaddr_in local;
        int fd = udp_socket(&local);
        conn_addr = local;
        ASSERT_EQ(0, NewUdpConn(s, fd, "1", 1, 100, false));
        c = ConnMgrGet(s->conn_mgr, "1");
        ASSERT_NE(nullptr, c);
    }
    // The connections are removed before the manager is cleared and the service deleted. The clock
    // is detached only after that.
    void TearDown() override {
        ConnMgrClear(s->conn_mgr);
        ClearConnManager(s->conn_mgr);
        StopPhysicalChecker(s->phy_checker);
        delete s;
        metric_set_clock(nullptr);
        ResetMetricConfig();
    }
    // The echo of a request as the probe server sends it.
    static std::string echo(const sockaddr_in &from, const std::string &req) {
        return text_of(from) + "\t" + req;
    }
    struct Out {
        uint64_t rtt;
        std::string public_addr, remote;
        uint64_t timestamp;
    };
    FakeClock clock;
    Server a, b;
    sockaddr_in conn_addr{};
    ZvMetricService *s = nullptr;
    UdpConn *c = nullptr;
    std::vector<Out> outputs;
    std::vector<std::string> best;
};

// The first tick sends a 33-byte request to every listed address from the connection's own socket.
// `b` answers after 10 ms and `a` after 30 ms, so their `rtt_sum` values are 10 and 30. Select
// takes the lower sum, `b`, and reports it with the connection name "1". After another 100 ms the
// tick probes only `b`.
TEST_F(ProbeConn, FastPhaseProbesEveryAddressThenSelectsTheQuickest) {
    udp_conn_send_tick(c);
    sockaddr_in from_a, from_b;
    const std::string ra = a.take(&from_a), rb = b.take(&from_b);
    ASSERT_EQ(33u, ra.size());
    ASSERT_EQ(33u, rb.size());
    EXPECT_EQ(text_of(conn_addr), text_of(from_a));
    clock.mono += 10;
    b.answer(from_b, echo(from_b, rb));
    udp_conn_receive(c);
    clock.mono += 20;
    a.answer(from_a, echo(from_a, ra));
    udp_conn_receive(c);
    EXPECT_EQ(10u, udp_conn_entry(c, b.text().c_str())->rtt_sum);
    EXPECT_EQ(30u, udp_conn_entry(c, a.text().c_str())->rtt_sum);
    EXPECT_TRUE(outputs.empty()) << "no samples before the choice";
    udp_conn_select(c);
    EXPECT_EQ(b.text(), s->best_probe_addr);
    EXPECT_EQ(std::vector<std::string>{b.text() + "/1"}, best);
    clock.mono += 100;
    udp_conn_send_tick(c);
    sockaddr_in from;
    EXPECT_TRUE(a.take(&from).empty()) << "normal phase: only the best address";
    EXPECT_FALSE(b.take(&from).empty());
}

// With no replies at all, select falls back to the first listed address.
TEST_F(ProbeConn, NoReplyChoosesTheFirstAddress) {
    udp_conn_send_tick(c);
    udp_conn_select(c);
    EXPECT_EQ(a.text(), s->best_probe_addr);
}

// Replies are untrusted: only an answer to a pending request, from the
// probed address, counts, and only once.
TEST_F(ProbeConn, HostileReplies) {
    // Each row sends one kind of bad reply to the single request that `a` received. `samples` is
    // how many RTT samples must come out of it.
    Server other;
    struct Case {
        std::function<void(ProbeConn &, const sockaddr_in &, const std::string &)> send;
        size_t samples;
        const char *why;
    } cases[] = {
        {[](ProbeConn &t, auto &f, auto &r) { t.a.answer(f, echo(f, r)); }, 1, "good"},
        {[](ProbeConn &t, auto &f, auto &r) {
             t.a.answer(f, echo(f, r));
             t.a.answer(f, echo(f, r));
         },
         1, "duplicate counted once"},
        {[](ProbeConn &t, auto &f, auto &r) {
             std::string x = r;
             // The first eight bytes hold the echoed send time (see RttFromStoredSendTime), so
             // byte 8 falls in the part that tells requests apart.
             x[8] ^= 0x55;  // another id
             t.a.answer(f, echo(f, x));
         },
         0, "unknown id"},
        {[&other](ProbeConn &t, auto &f, auto &r) { t.a.answer(f, echo(f, r), other.fd); }, 0,
         "from another source"},
        {[](ProbeConn &t, auto &f, auto &r) { t.a.answer(f, "1.2.3.4\t" + r); }, 0,
         "public address under 9 characters"},
        {[](ProbeConn &t, auto &f, auto &r) { t.a.answer(f, "1.2.3.4:55" + r); }, 0, "no tab"},
        {[](ProbeConn &t, auto &f, auto &r) { t.a.answer(f, echo(f, r).substr(0, 30)); }, 0,
         "short"},
        {[](ProbeConn &t, auto &f, auto &r) { t.a.answer(f, echo(f, r) + std::string(1100, 'x')); },
         0, "over 1024 bytes: truncated"},
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        udp_conn_send_tick(c);
        sockaddr_in from, fb;
        const std::string req = a.take(&from);
        // The servers outlive TearDown and SetUp, so `b`'s request is drained here to keep it from
        // lingering into the next row.
        b.take(&fb);
        ASSERT_FALSE(req.empty());
        clock.mono += 15;
        k.send(*this, from, req);
        // Three receive calls drain every reply queued for the row, including the duplicate.
        for (int i = 0; i < 3; i++) udp_conn_receive(c);
        EXPECT_EQ(k.samples, udp_conn_entry(c, a.text().c_str())->samples) << k.why;
        // An accepted reply removes its pending request. A rejected one leaves the request
        // pending.
        EXPECT_EQ(k.samples ? 0u : 1u, udp_conn_entry(c, a.text().c_str())->pending.size())
            << k.why;
    }
}

// RTTs come from the stored send time on the monotonic clock: a step of the
// wall clock, or a forged echoed time, changes nothing.
TEST_F(ProbeConn, RttFromStoredSendTime) {
    struct Case {
        int64_t wall_step;
        uint64_t forged_time;  // 0: echoed unchanged
        const char *why;
    } cases[] = {
        {0, 0, "plain"},
        {-3600000, 0, "wall clock stepped back an hour"},
        {+3600000, 0, "wall clock stepped forward"},
        {0, 1, "echoed send time forged"},
    };
    for (const Case &k : cases) {
        TearDown();
        SetUp();
        // Setting the best address and selecting ends the first phase, so the next tick probes
        // only `a`.
        strcpy(s->best_probe_addr, a.text().c_str());
        udp_conn_select(c);
        clock.mono += 100;
        udp_conn_send_tick(c);
        sockaddr_in from;
        std::string req = a.take(&from);
        // The forged bytes overwrite the send time inside the request; the RTT still comes out at
        // 42 because the stored send time is used.
        if (k.forged_time) memcpy(&req[0], &k.forged_time, 8);
        clock.mono += 42;
        clock.wall += k.wall_step;
        a.answer(from, echo(from, req));
        udp_conn_receive(c);
        ASSERT_EQ(1u, outputs.size()) << k.why;
        EXPECT_EQ(42u, outputs[0].rtt) << k.why;
        EXPECT_EQ(text_of(conn_addr), outputs[0].public_addr);
        EXPECT_EQ(a.text(), outputs[0].remote);
        // The time stamp follows the wall clock even after it was stepped.
        EXPECT_EQ(clock.wall, outputs[0].timestamp) << "time stamps stay wall-clock ms";
    }
}

// A reply that arrives exactly 2000 ms after the request is already too late. It is ignored, and
// its request stays pending until the next tick expires it.
TEST_F(ProbeConn, SlowReplyStaysPendingAndTimesOut) {
    strcpy(s->best_probe_addr, a.text().c_str());
    udp_conn_select(c);
    clock.mono += 100;
    udp_conn_send_tick(c);
    sockaddr_in from;
    const std::string req = a.take(&from);
    clock.mono += 2000;  // exactly detectTimeout
    a.answer(from, echo(from, req));
    udp_conn_receive(c);
    EXPECT_TRUE(outputs.empty()) << "over time-out";
    EXPECT_EQ(1u, udp_conn_entry(c, a.text().c_str())->pending.size());
    udp_conn_send_tick(c);
    ASSERT_EQ(1u, outputs.size());
    // An expired request is reported with the time-out as its RTT and an empty public address.
    EXPECT_EQ(2000u, outputs[0].rtt) << "a loss counts as the time-out";
    EXPECT_EQ("", outputs[0].public_addr);
}

// `a` never answers, across clock steps of 10, 100 and 1000 ms. Requests expire after 2000 ms, so
// at most 2000 / interval + 1 can be pending at once: 201, 21 and 3.
TEST_F(ProbeConn, SilentAddressKeepsPendingBounded) {
    for (uint64_t interval : {10u, 100u, 1000u}) {
        TearDown();
        SetUp();
        strcpy(s->best_probe_addr, a.text().c_str());
        udp_conn_select(c);
        size_t most = 0;
        for (int i = 0; i < 2000; i++) {
            clock.mono += interval;
            udp_conn_send_tick(c);
            sockaddr_in from;
            // The queued requests are drained each tick so the server socket's buffer never fills.
            while (!a.take(&from).empty()) {
            }
            most = std::max(most, udp_conn_entry(c, a.text().c_str())->pending.size());
        }
        EXPECT_LE(most, 2000 / interval + 1) << interval;
        // More than 1000 of the 2000 ticks must end in a reported loss.
        EXPECT_GT(outputs.size(), 1000u) << "losses reported";
    }
}

// The connection gets the new list through AddProbeAddrsToConnMgr. Once it and the service have
// both dropped the old list, the weak pointer expires.
TEST_F(ProbeConn, NewListKeepsEntries) {
    udp_conn_send_tick(c);
    auto list = std::make_shared<ProbeAddrList>(ProbeAddrList{b.text()});
    std::weak_ptr<const ProbeAddrList> old = s->probe_addrs;
    s->probe_addrs = list;
    AddProbeAddrsToConnMgr(s->conn_mgr, list);
    EXPECT_TRUE(old.expired()) << "the replaced list is freed once no connection holds it";
    // The entry for `a`, still holding the request from the first tick, stays in the connection
    // after the list change.
    EXPECT_EQ(1u, udp_conn_entry(c, a.text().c_str())->pending.size());
    udp_conn_select(c);
    EXPECT_EQ(b.text(), s->best_probe_addr) << "only listed addresses are chosen";
}

// The service has no probe addresses, so NewUdpConn returns -1 and closes the socket it was given.
// fcntl failing on that descriptor shows it was closed. No connection was added, so cleanup skips
// ConnMgrClear.
TEST(ProbeConnCreate, NeedsProbeAddresses) {
    zv_metric_callbacks cbs{};
    ZvMetricService *s = NewZvMetricService(nullptr, nullptr, 2, &cbs, nullptr);
    int fd = udp_socket(nullptr);
    EXPECT_EQ(-1, NewUdpConn(s, fd, "1", 1, 100, false));
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the socket was closed";
    ClearConnManager(s->conn_mgr);
    StopPhysicalChecker(s->phy_checker);
    delete s;
}

}  // namespace
