#include "conn/sport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "conn/mpq_out_spec.h"
#include "engine/src/conn/fake_engine.h"

namespace {

// One service port on loopback, driven by a test-owned event base, and a
// plain UDP socket standing for the access node.
class SportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = event_base_new();
        ASSERT_NE(base_, nullptr);
        node_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(node_, 0);
        node_addr_ = make_v4("127.0.0.1", 0);
        ASSERT_EQ(bind(node_, sa(&node_addr_), sizeof(sockaddr_in)), 0);
        socklen_t len = sizeof(node_addr_);
        getsockname(node_, reinterpret_cast<sockaddr *>(&node_addr_), &len);
    }
    void TearDown() override {
        for (sport *p : ports_) sport_destroy(p);
        for (int fd : peers_) close(fd);
        close(node_);
        event_base_free(base_);
        unsetenv("MPQ_PACKET_OUT_LIMIT");
    }

    static const sockaddr *sa(const sockaddr_storage *ss) {
        return reinterpret_cast<const sockaddr *>(ss);
    }

    // Binds to loopback, as the path manager's bind step binds to the
    // slot's address.
    static int bind_loopback(void *, const char *, const sockaddr_storage *, int fd) {
        sockaddr_storage lo = make_v4("127.0.0.1", 0);
        return bind(fd, reinterpret_cast<sockaddr *>(&lo), sizeof(sockaddr_in)) == 0 ? 0 : -errno;
    }

    // What the path's closing does to its port, from inside a callback.
    void close_port(sport *p) {
        ports_.erase(std::find(ports_.begin(), ports_.end(), p));
        sport_destroy(p);
    }

    sport *open_port(uint8_t path_id, bool bound = true) {
        sport *p = sport_new(1, fake_.ctx(), &node_addr_);
        sockaddr_storage local{};
        EXPECT_EQ(
            sport_init_client(p, fake_engine::hook_packet_in, fake_engine::hook_service,
                              fake_engine::hook_cant_send, fake_engine::hook_cant_send,
                              bound ? bind_loopback : nullptr, nullptr, path_id, &local, base_),
            0);
        EXPECT_EQ(memcmp(&local, &p->local_addr, sizeof(sockaddr_in)), 0);
        ports_.push_back(p);
        return p;
    }

    // Where the port can be reached on loopback (an unbound socket gets its
    // port with its first send).
    static sockaddr_storage port_addr(const sport *p) {
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        getsockname(p->fd, reinterpret_cast<sockaddr *>(&a), &len);
        reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void node_send(const sport *p, int count, size_t size = 8) {
        sockaddr_storage to = port_addr(p);
        std::string payload(size, 'x');
        for (int i = 0; i < count; i++)
            ASSERT_EQ(
                sendto(node_, payload.data(), payload.size(), 0, sa(&to), sizeof(sockaddr_in)),
                (ssize_t)payload.size())
                << "send " << i << ": " << strerror(errno);
    }

    int node_drain() {
        char buf[2048];
        int n = 0;
        while (recv(node_, buf, sizeof(buf), 0) >= 0) n++;
        return n;
    }

    void run_once() { event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

    struct spec_set {
        std::vector<std::string> bodies;
        std::vector<iovec> iovs;
        std::vector<mpq_out_spec> specs;
    };
    // n specs to the access node, all through port p (or none).
    spec_set make_specs(sport *p, int n, size_t size = 16) {
        spec_set s;
        s.bodies.resize(n, std::string(size, 'y'));
        s.iovs.resize(n);
        s.specs.resize(n);
        for (int i = 0; i < n; i++) {
            s.iovs[i] = {s.bodies[i].data(), s.bodies[i].size()};
            s.specs[i] = {};
            s.specs[i].path_id = p ? p->path_id : 0;
            s.specs[i].packno = (uint64_t)i + 1;
            s.specs[i].iov = &s.iovs[i];
            s.specs[i].iovlen = 1;
            s.specs[i].dest_sa = sa(&node_addr_);
            s.specs[i].peer_ctx = p;
        }
        return s;
    }

    // A port whose socket is a local datagram socket: its peer's queue holds
    // only a few datagrams, so sends fail with EAGAIN once it is full, which
    // UDP on loopback never does (it drops at the receiver instead). The
    // peer's abstract address is as long as the port's non-IPv4 names.
    sport *open_queue_port(uint8_t path_id, sockaddr_storage *dest, int *peer) {
        memset(dest, 0, sizeof(*dest));
        auto *un = reinterpret_cast<sockaddr_un *>(dest);
        un->sun_family = AF_UNIX;
        snprintf(un->sun_path + 1, sizeof(un->sun_path) - 1, "zv-sport-%d-%d-%s", (int)getpid(),
                 (int)path_id, "xxxxxxxxxxxxxxxx");
        *peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        EXPECT_EQ(bind(*peer, sa(dest), sizeof(sockaddr_in6)), 0) << strerror(errno);
        peers_.push_back(*peer);
        sport *p = sport_new(1, fake_.ctx(), dest);
        p->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        p->path_id = path_id;
        p->engine = fake_.ctx();
        p->cant_send_cb = fake_engine::hook_cant_send;
        ports_.push_back(p);
        return p;
    }

    // Packet numbers of the datagrams waiting at fd (the first byte of each
    // is its spec's packet number, see numbered()).
    static std::vector<int> drain_numbers(int fd) {
        std::vector<int> got;
        char buf[2048];
        while (recv(fd, buf, sizeof(buf), 0) > 0) got.push_back((unsigned char)buf[0]);
        return got;
    }

    // Makes each spec's body start with its packet number.
    static void numbered(spec_set &s) {
        for (size_t i = 0; i < s.specs.size(); i++) s.bodies[i][0] = (char)s.specs[i].packno;
    }

    fake_engine fake_;
    std::vector<int> peers_;
    event_base *base_ = nullptr;
    int node_ = -1;
    sockaddr_storage node_addr_{};
    std::vector<sport *> ports_;
};

TEST_F(SportTest, UnsupportedPeerFamilyFailsBeforeAnySocket) {
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    sport *p = sport_new(1, fake_.ctx(), &unix_peer);
    ports_.push_back(p);
    errno = 0;
    EXPECT_EQ(sport_init_client(p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                base_),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p->fd, -1);
}

TEST_F(SportTest, FailedBindStepClosesTheSocket) {
    sport *p = sport_new(1, fake_.ctx(), &node_addr_);
    ports_.push_back(p);
    auto refuse = [](void *, const char *, const sockaddr_storage *, int) { return -1004; };
    EXPECT_EQ(
        sport_init_client(p, nullptr, nullptr, nullptr, nullptr, refuse, "wl0", 1, nullptr, base_),
        -1);
    EXPECT_EQ(p->fd, -1);
}

TEST_F(SportTest, BatchIsSizedFromTheAskedBufferNotTheKernels) {
    sport *p = open_port(0);
    // Linux reports twice what was asked (or its cap); the batch must not follow.
    EXPECT_EQ(p->packs_in->n_alloc, 382u);
    EXPECT_EQ(p->packs_in->data_sz, 524288u + 65535u);
    EXPECT_EQ(p->flags, (uint32_t)(SPORT_SET_SNDBUF | SPORT_SET_RCVBUF));
}

TEST_F(SportTest, BurstIsDeliveredInBatchesOfAHundredOnePassEach) {
    sport *p = open_port(3);
    node_send(p, 250);
    const size_t expect[] = {100, 200, 250};
    for (int i = 0; i < 3; i++) {
        run_once();
        EXPECT_EQ(fake_.packets.size(), expect[i]) << "read event " << i;
        EXPECT_EQ(fake_.services, i + 1);
    }
    EXPECT_EQ(p->n_read_events, 3u);
    EXPECT_EQ(fake_.packets.back().path_id, 3);
}

// Large and small datagrams mixed: each is delivered whole and in order;
// once fewer than 65,535 bytes of the buffer are left, the batch is handed
// on and the same read event goes on with a new one.
TEST_F(SportTest, MixedSizesArriveWholeAndRunOutOfRoomIntoASecondBatch) {
    sport *p = open_port(2);
    const std::vector<size_t> sizes = {60000, 1,     60000, 1350,  60000, 60000, 7,
                                       60000, 60000, 60000, 60000, 60000, 100};
    sockaddr_storage to = port_addr(p);
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string body(sizes[i], (char)('a' + i));
        ASSERT_EQ(sendto(node_, body.data(), body.size(), 0, sa(&to), sizeof(sockaddr_in)),
                  (ssize_t)body.size());
    }
    run_once();
    ASSERT_EQ(fake_.packets.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++)
        EXPECT_EQ(fake_.packets[i].data, std::string(sizes[i], (char)('a' + i))) << i;
    EXPECT_EQ(fake_.services, 2) << "the 13th datagram no longer fits the first batch";
}

TEST_F(SportTest, UnboundPortReportsTheDestinationAsLocalAddress) {
    sport *p = open_port(0, false);
    ASSERT_EQ(reinterpret_cast<sockaddr_in *>(&p->local_addr)->sin_addr.s_addr, INADDR_ANY);
    spec_set s = make_specs(p, 1);
    ASSERT_EQ(send_packets_one_by_one(s.specs.data(), 1), 1);
    node_send(p, 1);
    run_once();
    ASSERT_EQ(fake_.packets.size(), 1u);
    const auto *local = reinterpret_cast<const sockaddr_in *>(&fake_.packets[0].local);
    EXPECT_EQ(local->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(memcmp(&fake_.packets[0].peer, &node_addr_, sizeof(sockaddr_in)), 0);
}

TEST_F(SportTest, RefusedPacketEndsTheBatch) {
    sport *p = open_port(0);
    fake_.packet_in_result = -1;
    node_send(p, 3);
    run_once();
    EXPECT_EQ(fake_.packets.size(), 1u);
    EXPECT_EQ(fake_.services, 1);
}

TEST_F(SportTest, PacketOutLimitCutsTheBatchWithEagain) {
    sport *p = open_port(1);
    setenv("MPQ_PACKET_OUT_LIMIT", "2", 1);
    spec_set s = make_specs(p, 5);
    errno = 0;
    EXPECT_EQ(send_packets_one_by_one(s.specs.data(), 5), 2);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(node_drain(), 2);
}

TEST_F(SportTest, SpecWithoutPortFailsAfterSendingTheEarlierOnes) {
    sport *p = open_port(1);
    spec_set s = make_specs(p, 4);
    s.specs[2].peer_ctx = nullptr;
    EXPECT_EQ(send_packets_one_by_one(s.specs.data(), 4), -1);
    EXPECT_EQ(node_drain(), 2);
    EXPECT_EQ(send_packets_one_by_one(s.specs.data(), 0), 0);
}

// A send that fails for another reason than a full buffer is reported. It
// counts as handled but is marked not sent, so the engine gives its packet
// back. When the callback says the packet must wait (no other path could
// take it), its port's later packets in the batch wait with it, while the
// other ports' packets still leave (a new path's pings among them, without
// which it never becomes one that could take over); the batch ends with
// EAGAIN, so the engine pauses its sending.
TEST_F(SportTest, OtherSendErrorIsReportedAndMarkedNotSent) {
    for (const int wait : {0, 1}) {
        SCOPED_TRACE(wait ? "the packet waits" : "the path closes");
        fake_.cant_send_errno.clear();
        fake_.cant_send_result = wait;
        sport *p = open_port(1);
        sport *other = open_port(3);
        spec_set s = make_specs(p, 4);
        s.specs[3].peer_ctx = other;
        s.specs[3].path_id = other->path_id;
        sockaddr_storage port0 = make_v4("127.0.0.1", 0);  // UDP refuses port 0
        s.specs[1].dest_sa = sa(&port0);
        errno = 0;
        EXPECT_EQ(send_packets_one_by_one(s.specs.data(), 4), 4);
        if (wait) {
            EXPECT_EQ(errno, EAGAIN);
        }
        ASSERT_EQ(fake_.cant_send_errno.size(), 1u);
        EXPECT_NE(fake_.cant_send_errno[0], EAGAIN);
        EXPECT_EQ(s.specs[0].not_sent, 0);
        EXPECT_EQ(s.specs[1].not_sent, 1);
        EXPECT_EQ(s.specs[2].not_sent, wait ? 1 : 0);  // behind the waiting one on its path
        EXPECT_EQ(s.specs[3].not_sent, 0);             // another path's
        EXPECT_EQ(node_drain(), wait ? 2 : 3);
    }
}

// Every path that must wait holds its later packets for the rest of the
// batch, however many wait: a later packet of a waiting path that went
// through would leave ahead of the one given back, and its path's numbers
// would leave out of order. The other paths' packets still leave.
TEST_F(SportTest, EveryWaitingPathHoldsItsLaterPacketsForTheBatch) {
    const struct {
        const char *why;
        std::string through;  // the port of each spec: 'a' to 'd'
        std::string fails;    // 'x' where its send fails
        std::string held;     // 'h' where it is given back
    } cases[] = {
        {"one path waits", "abab", "x...", "h.h."},
        {"two paths wait", "ababc", "xx...", "hhhh."},
        {"three paths wait", "abcabcd", "xxx....", "hhhhhh."},
        {"the second waits first", "babac", ".xx..", ".hhh."},
    };
    fake_.cant_send_result = 1;  // no other path could take them
    sport *ports[] = {open_port(1), open_port(3), open_port(5), open_port(7)};
    sockaddr_storage port0 = make_v4("127.0.0.1", 0);  // UDP refuses port 0
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const unsigned n = (unsigned)c.through.size();
        spec_set s = make_specs(ports[0], (int)n);
        numbered(s);
        std::vector<int> left;
        for (unsigned i = 0; i < n; i++) {
            s.specs[i].peer_ctx = ports[c.through[i] - 'a'];
            s.specs[i].path_id = ports[c.through[i] - 'a']->path_id;
            if (c.fails[i] == 'x') s.specs[i].dest_sa = sa(&port0);
            if (c.held[i] != 'h') left.push_back((int)s.specs[i].packno);
        }
        errno = 0;
        EXPECT_EQ(send_packets_one_by_one(s.specs.data(), n), (int)n);
        EXPECT_EQ(errno, EAGAIN) << "sending pauses";
        std::string held;
        for (unsigned i = 0; i < n; i++) held += s.specs[i].not_sent ? 'h' : '.';
        EXPECT_EQ(c.held, held);
        EXPECT_EQ(left, drain_numbers(node_));
    }
}

// Runs of one port leave together; the order across ports is the engine's.
TEST_F(SportTest, EachSpecLeavesThroughItsOwnPortInOrder) {
    sport *a = open_port(1);
    sport *b = open_port(3);
    const std::vector<sport *> through = {a, b, b, a, a, a, b, a};
    spec_set s = make_specs(a, (int)through.size());
    numbered(s);
    for (size_t i = 0; i < through.size(); i++) s.specs[i].peer_ctx = through[i];
    ASSERT_EQ(send_packets_one_by_one(s.specs.data(), (unsigned)through.size()),
              (int)through.size());
    std::vector<std::pair<int, uint16_t>> got, want;
    char buf[64];
    sockaddr_in src{};
    socklen_t len = sizeof(src);
    while (recvfrom(node_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&src), &len) >= 0)
        got.emplace_back((unsigned char)buf[0], src.sin_port);
    for (size_t i = 0; i < through.size(); i++)
        want.emplace_back((int)i + 1,
                          reinterpret_cast<const sockaddr_in *>(&through[i]->local_addr)->sin_port);
    EXPECT_EQ(got, want);
}

// Consecutive specs of one port may leave as one segmented datagram: the
// node still gets each spec as its own datagram, whole and in order, and the
// count is of specs, with and without segmentation.
TEST_F(SportTest, SpecsOfOneSizeArriveAsTheirOwnDatagrams) {
    const struct {
        const char *what;
        std::vector<size_t> sizes;
    } cases[] = {
        {"one size", std::vector<size_t>(50, 1200)},
        {"a shorter one ends a run", {1200, 1200, 1200, 700, 1200, 1200, 1300, 1300, 5, 1200}},
        {"a longer one starts a run", {300, 1300, 1300, 1300, 1300}},
        {"runs longer than one send", std::vector<size_t>(90, 1000)},
    };
    for (const bool gso : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (gso ? ", segmented" : ", one by one"));
            sport *p = open_port(1);
            if (!gso) p->gso = 0;
            spec_set s = make_specs(p, (int)c.sizes.size());
            for (size_t i = 0; i < c.sizes.size(); i++) {
                s.bodies[i] = std::string(c.sizes[i], (char)('a' + i % 26));
                s.bodies[i][0] = (char)i;
                s.iovs[i] = {s.bodies[i].data(), s.bodies[i].size()};
            }
            ASSERT_EQ(send_packets_one_by_one(s.specs.data(), (unsigned)c.sizes.size()),
                      (int)c.sizes.size());
            // Each datagram as {number, size}, and whether its bytes are the spec's.
            std::vector<std::pair<int, size_t>> got, want;
            size_t wrong = 0;
            char buf[2048];
            ssize_t n;
            while ((n = recv(node_, buf, sizeof(buf), 0)) > 0) {
                const int i = (unsigned char)buf[0];
                got.emplace_back(i, (size_t)n);
                if (i >= (int)s.bodies.size() || s.bodies[i] != std::string(buf, (size_t)n))
                    wrong++;
            }
            for (size_t i = 0; i < s.bodies.size(); i++)
                want.emplace_back((int)i, s.bodies[i].size());
            EXPECT_EQ(got, want);
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Where the kernel coalesces datagrams (UDP GRO), the engine still gets
// them one by one, whole and in order, the shorter last one included.
TEST_F(SportTest, CoalescedDatagramsAreHandedOnOneByOne) {
    sport *p = open_port(2);
    std::vector<std::string> bodies;
    std::string all;
    for (int i = 0; i < 11; i++) {
        bodies.emplace_back(i < 10 ? 1000 : 300, (char)('A' + i));
        all += bodies.back();
    }
    sockaddr_storage to = port_addr(p);
    iovec iov = {all.data(), all.size()};
    union {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr align;
    } ctl{};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(sockaddr_in);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof(ctl.buf);
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = 1000;
    memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    if (sendmsg(node_, &msg, 0) < 0) GTEST_SKIP() << "no segmented sends: " << strerror(errno);
    run_once();
    std::vector<std::string> got;
    for (const auto &pk : fake_.packets) got.push_back(pk.data);
    EXPECT_EQ(got, bodies);
    EXPECT_EQ(fake_.services, 1);
}

// A full socket stops the batch at the packet that did not fit: the count
// is what left, errno EAGAIN, the port asks once to wait for writability,
// and nothing after that packet leaves, not even through another port. The
// engine sends the rest again once the socket drained.
TEST_F(SportTest, FullSocketCutsTheBatchAndHandsTheRestBack) {
    const struct {
        const char *what;
        bool other_port_first;
    } cases[] = {{"one port", false}, {"behind a packet of another port", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_.cant_send_errno.clear();
        sockaddr_storage dest;
        int peer;
        sport *q = open_queue_port(c.other_port_first ? 2 : 1, &dest, &peer);
        sport *udp = open_port(3);
        const int n = 200;  // far more than the peer's queue holds
        spec_set s = make_specs(q, n);
        for (auto &spec : s.specs) spec.dest_sa = sa(&dest);
        if (c.other_port_first) {
            s.specs[0].peer_ctx = udp;
            s.specs[0].dest_sa = sa(&node_addr_);
        }
        s.specs[n - 1].peer_ctx = udp;  // must not leave: it comes after the cut
        s.specs[n - 1].dest_sa = sa(&node_addr_);
        for (int i = 0; i < n; i++) s.specs[i].packno = (uint64_t)(i % 250) + 1;
        numbered(s);

        errno = 0;
        const int sent = send_packets_one_by_one(s.specs.data(), n);
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_GT(sent, c.other_port_first ? 1 : 0);
        ASSERT_LT(sent, n - 1);
        EXPECT_EQ(fake_.cant_send_errno, std::vector<int>{EAGAIN});
        std::vector<int> want;
        for (int i = c.other_port_first ? 1 : 0; i < sent; i++) want.push_back(i + 1);
        EXPECT_EQ(drain_numbers(peer), want);
        EXPECT_EQ(node_drain(), c.other_port_first ? 1 : 0);

        // The rest, handed back, leaves in order as the peer keeps reading.
        int at = sent;
        std::vector<int> rest;
        while (at < n) {
            const int more = send_packets_one_by_one(s.specs.data() + at, (unsigned)(n - at));
            ASSERT_GT(more, 0);
            at += more;
            for (int v : drain_numbers(peer)) rest.push_back(v);
        }
        want.clear();
        for (int i = sent; i < n - 1; i++) want.push_back(i + 1);
        EXPECT_EQ(rest, want);
        EXPECT_EQ(node_drain(), 1);
        close_port(q);
        close_port(udp);
    }
}

// A path closed from inside the port's own read loop: by a packet of the
// batch (a CLOSE_PATH) or by the engine pass after it. The port stops at
// once and is freed after the loop (the sanitizer build checks both).
TEST_F(SportTest, PortClosedFromInsideItsReadLoopStopsAndIsFreedAfterIt) {
    const struct {
        bool in_packet_in;
        size_t delivered;
        int services;
        const char *what;
    } cases[] = {
        {true, 1, 0, "closed by the first packet of three"},
        {false, 3, 1, "closed by the engine pass after the batch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_.packets.clear();
        fake_.services = 0;
        sport *p = open_port(1);
        auto close = [this, p] { close_port(p); };
        if (c.in_packet_in)
            fake_.on_packet_in = [close](sport *) { close(); };
        else
            fake_.on_service = close;
        node_send(p, 3);
        run_once();
        EXPECT_EQ(fake_.packets.size(), c.delivered);
        EXPECT_EQ(fake_.services, c.services);
        fake_.on_packet_in = nullptr;
        fake_.on_service = nullptr;
        EXPECT_TRUE(ports_.empty());
    }
}

// A send error other than EAGAIN on the first of two packets closes the
// path from inside the send loop; the second packet names the same port.
TEST_F(SportTest, PortClosedFromInsideTheSendLoopIsNotUsedAgain) {
    sport *a = open_port(1);
    sport *b = open_port(3);
    spec_set s = make_specs(a, 3);
    s.specs[2].peer_ctx = b;
    sockaddr_storage port0 = make_v4("127.0.0.1", 0);  // UDP refuses port 0
    s.specs[0].dest_sa = sa(&port0);
    fake_.on_cant_send = [this](sport *p) { close_port(p); };
    EXPECT_EQ(send_packets_one_by_one(s.specs.data(), 3), 3);
    EXPECT_EQ(fake_.cant_send_errno.size(), 1u);
    EXPECT_EQ(node_drain(), 1) << "only the packet of the other path leaves";
    EXPECT_EQ(ports_, std::vector<sport *>{b});
    // Neither packet of the closed path left: the engine gets both back.
    EXPECT_EQ(s.specs[0].not_sent, 1);
    EXPECT_EQ(s.specs[1].not_sent, 1);
    EXPECT_EQ(s.specs[2].not_sent, 0);
}

}  // namespace
