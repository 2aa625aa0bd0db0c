// The access node over real UDP on loopback, driven by the scripted client.
#include "node/node.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "tools/scripted_client.h"
#include "utils/zv_gob_rpc.h"

namespace {

using sclient::ServerPacket;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t port_of(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// The 12-byte opening header of a stream.
std::string opening_header(uint8_t type, uint16_t port) {
    std::string h("\x00\x01\x01\x7f\x00\x00\x01\x00\x00\x00\x0d\x0a", 12);
    h[1] = (char)type;
    if (type == 5) h.replace(3, 6, std::string(6, '\0'));
    h[7] = (char)(port >> 8);
    h[8] = (char)port;
    return h;
}

// A client on loopback: one UDP socket per path id.
class UdpClient {
  public:
    explicit UdpClient(uint16_t node_port) : node_(loopback(node_port)) {}
    ~UdpClient() {
        for (auto &kv : fds_) close(kv.second);
    }

    sclient::Client c;
    std::map<uint8_t, std::vector<std::string>> paths_frames;  // PATHS frames by path
    std::vector<std::string> paths_in_order;                   // every PATHS frame
    std::vector<std::string> datagrams;                        // DATAGRAM frames
    std::map<uint8_t, int> closes;                             // CONNECTION_CLOSE by path
    std::map<uint8_t, std::vector<uint16_t>> pongs;
    std::vector<uint32_t> resets;   // streams the node reset
    std::vector<uint32_t> goaways;  // last good stream of each GOAWAY

    int fd(uint8_t path) {
        auto it = fds_.find(path);
        if (it != fds_.end()) return it->second;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        fds_[path] = s;
        return s;
    }
    void send_raw(uint8_t path, const std::string &bytes) {
        sendto(fd(path), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&node_),
               sizeof(node_));
    }
    void send(uint8_t path, const std::string &frames, bool numbered = true) {
        send_raw(path, c.packet(path, frames, numbered));
    }

    // Waits up to ms for datagrams; returns {path, bytes} of each.
    std::vector<PeerOut> receive(int ms) {
        std::vector<PeerOut> out;
        std::vector<pollfd> pfds;
        std::vector<uint8_t> ids;
        for (auto &kv : fds_) {
            pfds.push_back({kv.second, POLLIN, 0});
            ids.push_back(kv.first);
        }
        if (poll(pfds.data(), pfds.size(), ms) <= 0) return out;
        for (size_t i = 0; i < pfds.size(); ++i) {
            char buf[2048];
            ssize_t n;
            while ((n = recv(pfds[i].fd, buf, sizeof(buf), 0)) > 0)
                out.push_back({ids[i], std::string(buf, (size_t)n)});
        }
        return out;
    }

    // Reads for up to ms or until done() holds: answers pings, acknowledges
    // every path that brought something, and notes what matters to tests.
    bool pump(int ms, const std::function<bool()> &done) {
        const uint64_t end = node_now_us() + (uint64_t)ms * 1000;
        while (node_now_us() < end) {
            if (done && done()) return true;
            std::map<uint8_t, bool> ack;
            for (const PeerOut &o : receive(20)) {
                ServerPacket sp;
                if (!c.open(o.bytes, node_now_us(), &sp)) continue;
                EXPECT_EQ(o.path_id, sp.path_id) << "a packet of another path on this socket";
                for (const auto &f : sp.frames) {
                    const unsigned char *b = sclient::ub(f.bytes);
                    if (f.type == QUIC_FRAME_PING && b[2] == 1)
                        send(sp.path_id, sclient::ping_frame(2, (uint16_t)(b[3] << 8 | b[4])),
                             false);
                    if (f.type == QUIC_FRAME_PING && b[2] == 2)
                        pongs[sp.path_id].push_back((uint16_t)(b[3] << 8 | b[4]));
                    if (f.type == QUIC_FRAME_PATHS) {
                        paths_frames[sp.path_id].push_back(f.bytes);
                        paths_in_order.push_back(f.bytes);
                    }
                    if (f.type == QUIC_FRAME_DATAGRAM) datagrams.push_back(f.bytes);
                    if (f.type == QUIC_FRAME_CONNECTION_CLOSE) ++closes[sp.path_id];
                    if (f.type == QUIC_FRAME_GOAWAY)
                        goaways.push_back((uint32_t)b[5] << 24 | (uint32_t)b[6] << 16 |
                                          (uint32_t)b[7] << 8 | b[8]);
                    if (f.type == QUIC_FRAME_RST_STREAM)
                        resets.push_back((uint32_t)b[1] << 24 | (uint32_t)b[2] << 16 |
                                         (uint32_t)b[3] << 8 | b[4]);
                }
                if (sp.packno && (sp.has(QUIC_FRAME_STREAM) || sp.has(QUIC_FRAME_PATHS) ||
                                  sp.has(QUIC_FRAME_RST_STREAM) ||
                                  sp.has(QUIC_FRAME_WINDOW_UPDATE) || sp.has(QUIC_FRAME_GOAWAY)))
                    ack[sp.path_id] = true;
            }
            for (const auto &kv : ack) send(kv.first, c.ack_frame(kv.first, node_now_us()));
        }
        return done && done();
    }

    // The handshake over path 0, then a numbered packet with a PATH_INFO on
    // each further path.
    bool connect(std::initializer_list<uint8_t> more_paths = {}) {
        struct Adapter {
            UdpClient *u;
            int receive(const std::string &b, uint64_t) {
                u->send_raw(0, b);
                return 0;
            }
            std::vector<PeerOut> drain(uint64_t) {
                std::vector<PeerOut> all;
                for (int i = 0; i < 50; ++i) {
                    auto got = u->receive(all.empty() ? 100 : 60);
                    if (got.empty() && !all.empty()) break;
                    all.insert(all.end(), got.begin(), got.end());
                }
                return all;
            }
        } adapter{this};
        if (!c.handshake(adapter, node_now_us())) return false;
        for (uint8_t p : more_paths) {
            const std::string addr = "127.0.0.1";
            send(p, sclient::path_info_frame(p, 64, addr.c_str(), "lo"));
        }
        return true;
    }

  private:
    sockaddr_in node_;
    std::map<uint8_t, int> fds_;
};

// The node on a thread of its own.
class NodeRunner {
  public:
    NodeRunner(NodeConfig cfg, const PeerIdentity *id) : node(std::move(cfg), id) {
        std::string err;
        ok = node.start(&err) == 0;
        EXPECT_TRUE(ok) << err;
        thread_ = std::thread([this] {
            while (!stop_) node.poll_once(10);
        });
    }
    ~NodeRunner() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() { return node.ports().at(0); }
    Node node;
    bool ok = false;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class NodeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mpq_handshake_init(0);
        signal(SIGPIPE, SIG_IGN);
        if (!identity_) identity_ = PeerIdentity::make().release();
    }
    NodeConfig Config() {
        NodeConfig cfg;
        cfg.listen.push_back(loopback(0));
        return cfg;
    }
    static PeerIdentity *identity_;
};
PeerIdentity *NodeTest::identity_;

TEST_F(NodeTest, HandshakeThenASecondPathGetsItsPingAnswered) {
    NodeRunner n(Config(), identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect());
    EXPECT_TRUE(u.c.hsk_done());
    // A new path pings before it carries anything; the answer comes back to
    // that path's own socket.
    u.send(1, sclient::ping_frame(1, 77), false);
    EXPECT_TRUE(u.pump(2000, [&] { return !u.pongs[1].empty(); }));
    ASSERT_FALSE(u.pongs[1].empty());
    EXPECT_EQ(77, u.pongs[1][0]);
    EXPECT_TRUE(u.pongs[0].empty());
}

TEST_F(NodeTest, TypeOneStreamFetchesFromATcpServer) {
    // A TCP server that reads the request to its end, then answers.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(ls, 1));
    std::string request;
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = (char)('A' + i % 23);
    std::thread server([&] {
        const int s = accept(ls, nullptr, nullptr);
        char buf[4096];
        ssize_t r;
        while ((r = read(s, buf, sizeof(buf))) > 0) request.append(buf, (size_t)r);
        // The client's FIN arrived as end of file: answer and close.
        size_t off = 0;
        while (off < body.size()) {
            const ssize_t w = write(s, body.data() + off, body.size() - off);
            if (w <= 0) break;
            off += (size_t)w;
        }
        close(s);
    });
    NodeRunner n(Config(), identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect());
    u.send(0, sclient::stream_frame(3, 0, opening_header(1, port_of(ls)) + "GET /", true));
    EXPECT_TRUE(u.pump(10000, [&] { return u.c.stream_fin(3); }));
    server.join();
    close(ls);
    EXPECT_EQ("GET /", request);
    EXPECT_EQ(body.size(), u.c.stream(3).size());
    EXPECT_TRUE(u.c.stream(3) == body);
    // Runs of full-size packets left in segmented sends the socket took:
    // none was refused for its size.
    EXPECT_NE(std::string::npos, n.node.stats_text().find(" send_refused 0\n"));
}

TEST_F(NodeTest, BadOpeningHeaderResetsTheStream) {
    NodeRunner n(Config(), identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect());
    std::string h = opening_header(1, 9);
    h[10] = 'x';
    u.send(0, sclient::stream_frame(3, 0, h + "data", false));
    // A connection refused by the destination is reset too.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    const uint16_t closed_port = port_of(ls);
    close(ls);
    u.send(0, sclient::stream_frame(5, 0, opening_header(1, closed_port) + "x", false));
    EXPECT_TRUE(u.pump(3000, [&] { return u.resets.size() >= 2; }));
    std::sort(u.resets.begin(), u.resets.end());
    EXPECT_EQ((std::vector<uint32_t>{3, 5}), u.resets);
    // The connection itself stays.
    EXPECT_NE(std::string::npos, n.node.stats_text().find("handshake 1"));
}

// After `goaway`: the open stream runs to its end, a stream opened after
// the GOAWAY is reset, and the connection is closed once nothing is left.
TEST_F(NodeTest, GoawayLetsOpenStreamsEndRefusesNewOnesThenCloses) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(ls, 4));
    std::atomic<bool> accepted{false}, release{false};
    std::thread server([&] {
        const int s = accept(ls, nullptr, nullptr);
        accepted = true;
        char buf[256];
        while (read(s, buf, sizeof(buf)) > 0) {
        }
        while (!release) usleep(1000);
        EXPECT_EQ(4, write(s, "body", 4));
        close(s);
    });
    NodeRunner n(Config(), identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect());
    u.send(0, sclient::stream_frame(3, 0, opening_header(1, port_of(ls)) + "GET", true));
    ASSERT_TRUE(u.pump(5000, [&] { return accepted.load(); }));
    EXPECT_EQ("ok\n", n.node.command("goaway"));
    EXPECT_TRUE(u.pump(3000, [&] { return !u.goaways.empty(); }));
    EXPECT_EQ((std::vector<uint32_t>{3}), u.goaways);
    u.send(0, sclient::stream_frame(5, 0, opening_header(1, port_of(ls)) + "GET", true));
    EXPECT_TRUE(u.pump(3000, [&] { return !u.resets.empty(); }));
    EXPECT_EQ((std::vector<uint32_t>{5}), u.resets);
    EXPECT_TRUE(u.closes.empty()) << "stream 3 is still open";
    release = true;
    EXPECT_TRUE(u.pump(5000, [&] { return u.closes[0] > 0; }));
    server.join();
    close(ls);
    EXPECT_TRUE(u.c.stream_fin(3));
    EXPECT_EQ("body", u.c.stream(3));
    EXPECT_EQ(1u, u.goaways.size());
}

TEST_F(NodeTest, ControlStreamGetsGoReplies) {
    char tokens[] = "/tmp/node_test_tokens_XXXXXX";
    const int tfd = mkstemp(tokens);
    ASSERT_GE(tfd, 0);
    ASSERT_EQ(6, write(tfd, "good1\n", 6));
    close(tfd);
    char names[] = "/tmp/node_test_names_XXXXXX";
    const int nfd = mkstemp(names);
    ASSERT_GE(nfd, 0);
    ASSERT_EQ(19, write(nfd, "media.test 10.9.8.7", 19));
    close(nfd);
    std::string addr;
    const pid_t pid = node_start_control(ZV_NODE_CONTROL_BIN, tokens, names, &addr);
    unlink(names);
    if (pid < 0) {
        unlink(tokens);
        GTEST_SKIP() << "control service not built (no go toolchain)";
    }
    NodeConfig cfg = Config();
    cfg.control_server = addr;
    {
        NodeRunner n(cfg, identity_);
        UdpClient u(n.port());
        ASSERT_TRUE(u.connect());
        const struct {
            uint32_t stream;
            const char *token;
            bool accepted;
        } cases[] = {{3, "good1", true}, {5, "bad", false}};
        for (const auto &tc : cases) {
            uint8_t req[1024];
            const int len = zv_gob_rpc_auth(req, sizeof(req), tc.token);
            ASSERT_GT(len, 0);
            u.send(0, sclient::stream_frame(
                          tc.stream, 0,
                          opening_header(5, 0) + std::string(reinterpret_cast<char *>(req), len),
                          false));
        }
        // Go's reply: the Response definition and value naming the method,
        // with the Error field only on a refused token.
        EXPECT_TRUE(u.pump(5000, [&] {
            return u.c.stream(3).find("Control.Auth") != std::string::npos &&
                   u.c.stream(5).find("token refused") != std::string::npos;
        }));
        EXPECT_NE(std::string::npos, u.c.stream(3).find("Response"));
        EXPECT_EQ(std::string::npos, u.c.stream(3).find("token refused"));

        // A name lookup on the authenticated stream: the table's address;
        // an unknown name: an empty list.
        const size_t before = u.c.stream(3).size();
        uint8_t req[1024];
        int len = zv_gob_rpc_lookup(req, sizeof(req), 1, "media.test", 1);
        ASSERT_GT(len, 0);
        std::string more(reinterpret_cast<char *>(req), (size_t)len);
        len = zv_gob_rpc_lookup(req, sizeof(req), 2, "nowhere.test", 0);
        ASSERT_GT(len, 0);
        more.append(reinterpret_cast<char *>(req), (size_t)len);
        const size_t sent =
            opening_header(5, 0).size() + (size_t)zv_gob_rpc_auth(req, sizeof(req), "good1");
        u.send(0, sclient::stream_frame(3, sent, more, false));
        EXPECT_TRUE(u.pump(5000, [&] {
            const std::string r = u.c.stream(3).substr(before);
            return r.find("Control.LookupIP") != std::string::npos &&
                   r.find(std::string("\x0a\x09\x08\x07", 4)) != std::string::npos &&
                   r.rfind("Control.LookupIP") != r.find("Control.LookupIP");
        }));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(tokens);
}

TEST_F(NodeTest, DatagramReachesAnEchoServerAndComesBack) {
    const int echo = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(echo, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    std::thread server([&] {
        pollfd p = {echo, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        char buf[4096];
        sockaddr_in from = {};
        socklen_t fl = sizeof(from);
        const ssize_t n =
            recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n > 0) sendto(echo, buf, (size_t)n, 0, reinterpret_cast<sockaddr *>(&from), fl);
    });
    NodeRunner n(Config(), identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect());
    const std::string payload = "echo me";
    std::string hdr("\x01\x7f\x00\x00\x01\x00\x00\x00\x00\x0d\x0a", 11);
    const uint16_t port = port_of(echo);
    hdr[5] = (char)(port >> 8);
    hdr[6] = (char)port;
    hdr[8] = (char)payload.size();
    u.send(0, sclient::datagram_frame(1, 1, 0, false, hdr + payload));
    EXPECT_TRUE(u.pump(5000, [&] { return !u.datagrams.empty(); }));
    server.join();
    close(echo);
    ASSERT_FALSE(u.datagrams.empty());
    datagram_header h;
    const unsigned char *d;
    size_t sz;
    const std::string &f = u.datagrams[0];
    ASSERT_GT(mpq_gquic_be_parse_datagram_frame(sclient::ub(f), f.size(), &h, &d, &sz), 0);
    EXPECT_EQ(1u, h.FlowID);
    EXPECT_EQ(1u, h.Seq);  // the node's own sequence on the flow
    const std::string back(reinterpret_cast<const char *>(d), sz);
    ASSERT_EQ(11 + payload.size(), back.size());
    // The header names the source: the echo server.
    EXPECT_EQ(hdr, back.substr(0, 11));
    EXPECT_EQ(payload, back.substr(11));
}

// PATHS entries of one path in the frames seen, in order.
std::vector<uint64_t> paths_entries(UdpClient &u, uint8_t path) {
    std::vector<uint64_t> v;
    for (const auto &f : u.paths_in_order) {
        paths_info pi;
        if (mpq_gquic_be_parse_paths_frame(sclient::ub(f), f.size(), &pi) <= 0) continue;
        for (unsigned i = 0; i < pi.n_paths; ++i)
            if (pi.paths[i].path_id == path) v.push_back(pi.paths[i].rtt);
    }
    return v;
}

// PATHS entries from this value on tell the client a path is suspended.
constexpr uint64_t kSuspendedEntry = 600000000ull;

// The node's latest PATHS entry for the path suspends it.
bool last_suspends(UdpClient &u, uint8_t path) {
    const auto e = paths_entries(u, path);
    return !e.empty() && e.back() >= kSuspendedEntry;
}

TEST_F(NodeTest, BlackholedPathIsSuspendedWithPathsAndRestored) {
    NodeConfig cfg = Config();
    cfg.policy.probe_ms = 50;
    cfg.policy.silent_ms = 400;
    NodeRunner n(cfg, identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect({1, 3}));
    u.pump(300, nullptr);
    EXPECT_EQ("ok\n", n.node.command("impair 1 blackhole=1"));
    EXPECT_TRUE(u.pump(4000, [&] { return last_suspends(u, 1); }));
    auto e = paths_entries(u, 1);
    ASSERT_FALSE(e.empty());
    // The high-loss code (state 30 at the client), as a UFloat16 carries it.
    EXPECT_EQ(mpq_ufloat16_decode(mpq_ufloat16_encode(1800000000ull)), e.back());
    // Suspending PATHS travel on a live path, never on the dark one.
    EXPECT_TRUE(u.paths_frames[1].empty());
    EXPECT_EQ("ok\n", n.node.command("clear 1"));
    EXPECT_TRUE(u.pump(4000, [&] {
        auto e2 = paths_entries(u, 1);
        return !e2.empty() && e2.back() < kSuspendedEntry;
    }));
    const std::string stats = n.node.stats_text();
    EXPECT_NE(std::string::npos, stats.find("impaired_out"));
}

// The client rebuilds a path under its id once its link is back: closed,
// then a numbered packet on it again. The node judges the new path by its
// own answers, not as lossy for the old path's count of them: it answers
// every probe, so it stays running and is the live path the other path's
// traffic moves to when that one goes dark.
TEST_F(NodeTest, PathRebuiltUnderItsIdIsJudgedByItsOwnAnswers) {
    NodeConfig cfg = Config();
    cfg.policy.probe_ms = 20;
    cfg.policy.silent_ms = 200;
    NodeRunner n(cfg, identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect({1, 3}));
    u.pump(1000, nullptr);  // some 50 probes of path 3 answered
    u.send(1, sclient::close_path_frame(3));
    u.pump(100, nullptr);
    u.send(3, sclient::path_info_frame(3, 64, "127.0.0.1", "lo"));
    u.pump(1000, nullptr);
    for (uint64_t e : paths_entries(u, 3)) EXPECT_LT(e, kSuspendedEntry) << "rebuilt path 3 suspended";
    EXPECT_EQ("ok\n", n.node.command("impair 1 blackhole=1"));
    EXPECT_TRUE(u.pump(2000, [&] { return last_suspends(u, 1); })) << "dark path 1 not suspended";
}

TEST_F(NodeTest, DownloadSurvivesTheLossOfItsPath) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(ls, 1));
    std::string body(1500000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = (char)(i * 7 + i / 1000);
    std::thread server([&] {
        const int s = accept(ls, nullptr, nullptr);
        size_t off = 0;
        while (off < body.size()) {
            const ssize_t w =
                write(s, body.data() + off, std::min<size_t>(65536, body.size() - off));
            if (w <= 0) break;
            off += (size_t)w;
        }
        close(s);
    });
    NodeConfig cfg = Config();
    cfg.policy.probe_ms = 50;
    cfg.policy.silent_ms = 300;
    NodeRunner n(cfg, identity_);
    UdpClient u(n.port());
    ASSERT_TRUE(u.connect({1, 3}));
    u.pump(200, nullptr);
    // Stream data takes path 1, the first live non-zero path.
    u.send(1, sclient::stream_frame(3, 0, opening_header(1, port_of(ls)), true));
    EXPECT_TRUE(u.pump(5000, [&] { return u.c.stream(3).size() > 100000; }));
    EXPECT_EQ("ok\n", n.node.command("impair 1 blackhole=1"));
    EXPECT_TRUE(u.pump(20000, [&] { return u.c.stream_fin(3); }));
    server.join();
    close(ls);
    EXPECT_EQ(body.size(), u.c.stream(3).size());
    EXPECT_TRUE(u.c.stream(3) == body);
    EXPECT_FALSE(paths_entries(u, 1).empty());
}

TEST(NodeImpairTest, SettingsParse) {
    const struct {
        const char *text;
        int rc;
    } cases[] = {
        {"loss=0.1 delay=20 jitter=5 dup=0.01 reorder=0.05 blackhole=1 flip=0.02", 0},
        {"", 0},
        {"loss=1.5", -1},
        {"flip=2", -1},
        {"delay=-1", -1},
        {"speed=3", -1},
        {"loss", -1},
        {"delay=abc", -1},
    };
    for (const auto &tc : cases) {
        ImpairSpec s;
        std::string err;
        EXPECT_EQ(tc.rc, impair_parse(tc.text, &s, &err)) << tc.text;
    }
    ImpairSpec s;
    std::string err;
    ASSERT_EQ(0, impair_parse("loss=0.25 delay=7 blackhole=1 flip=0.5", &s, &err));
    EXPECT_EQ("loss=0.25 delay=7 jitter=0 dup=0 reorder=0 blackhole=1 flip=0.5", impair_text(s));
}

// The executable: bad arguments, and SIGTERM closing every path.
TEST_F(NodeTest, CommandLine) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--bogus"}, 2},
        {{}, 2},
        {{"--listen", "300.1.1.1:5"}, 2},
        {{"--listen", "127.0.0.1:0", "--loss", "7"}, 2},
        {{"--listen", "127.0.0.1:0", "--impair", "40:loss=0.1"}, 2},
        {{"--listen"}, 2},
        {{"--help"}, 0},
    };
    for (const auto &tc : cases) {
        std::string cmd = std::string(ZV_ACCESS_NODE_BIN);
        for (const auto &a : tc.args) cmd += " '" + a + "'";
        cmd += " >/dev/null 2>&1";
        const int st = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(st)) << cmd;
        EXPECT_EQ(tc.status, WEXITSTATUS(st)) << cmd;
    }
}

// The access node as a child process on a loopback port with the options
// given; its pid (-1 when it could not start) and the read end of its output.
pid_t spawn_node(std::vector<const char *> options, int *output) {
    int out[2];
    if (pipe(out) != 0) return -1;
    std::vector<const char *> argv = {ZV_ACCESS_NODE_BIN, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execv(ZV_ACCESS_NODE_BIN, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(out[1]);
    *output = out[0];
    return pid;
}

TEST_F(NodeTest, SigtermSendsConnectionCloseOnEveryPath) {
    int output = -1;
    const pid_t pid = spawn_node({"--control-server", "127.0.0.1:9"}, &output);
    ASSERT_GE(pid, 0);
    std::string line;
    char ch;
    while (read(output, &ch, 1) == 1 && ch != '\n') line += ch;
    close(output);
    ASSERT_EQ(0u, line.rfind("listening 127.0.0.1:", 0)) << line;
    const uint16_t port = (uint16_t)atoi(line.c_str() + strlen("listening 127.0.0.1:"));
    {
        UdpClient u(port);
        ASSERT_TRUE(u.connect({1}));
        u.pump(200, nullptr);
        ASSERT_EQ(0, kill(pid, SIGTERM));
        EXPECT_TRUE(u.pump(3000, [&] { return u.closes[0] && u.closes[1]; }));
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}


// What a TCP server behind the node sees of a stream once it had all its
// bytes: the end of the data when the stream ended with its FIN, a reset when
// it was cut short (reset by the client, its connection closed or the node
// gone), so a cut-short upload is never taken for a whole one.
TEST_F(NodeTest, AStreamEndedWithoutItsFinResetsItsDestination) {
    const struct {
        char end;  // 'f' FIN, 'r' RST_STREAM, 'c' CONNECTION_CLOSE, 's' the node stops
        bool reset;
        const char *why;
    } cases[] = {
        {'f', false, "ended with its FIN"},
        {'r', true, "reset by the client"},
        {'c', true, "its connection closed by the client"},
        {'s', true, "the node shutting down"},
    };
    const std::string upload(1000, 'u');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
        ASSERT_EQ(0, listen(ls, 1));
        std::atomic<size_t> got{0};
        std::atomic<bool> over{false};
        int end_errno = -1;  // 0: end of file; -1: nothing within the bound
        std::thread server([&] {
            pollfd p = {ls, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) {
                over = true;
                return;
            }
            const int s = accept(ls, nullptr, nullptr);
            char buf[4096];
            for (;;) {
                p = {s, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1) break;
                const ssize_t r = recv(s, buf, sizeof(buf), 0);
                if (r > 0) {
                    got += (size_t)r;
                    continue;
                }
                end_errno = r == 0 ? 0 : errno;
                break;
            }
            close(s);
            over = true;
        });
        {
            NodeRunner n(Config(), identity_);
            UdpClient u(n.port());
            ASSERT_TRUE(u.connect());
            const std::string head = opening_header(1, port_of(ls));
            u.send(0, sclient::stream_frame(3, 0, head + upload, false));
            EXPECT_TRUE(u.pump(10000, [&] { return got == upload.size(); }));
            const uint64_t off = head.size() + upload.size();
            if (c.end == 'f') u.send(0, sclient::stream_frame(3, off, "", true));
            if (c.end == 'r') u.send(0, sclient::rst_frame(3, off, 1));
            if (c.end == 'c') u.send(0, sclient::connection_close_frame(0, "done"));
            if (c.end == 's') n.node.close_all(16, "node shutting down");
            EXPECT_TRUE(u.pump(10000, [&] { return over.load(); }));
        }
        server.join();
        close(ls);
        EXPECT_EQ(upload.size(), got.load());
        EXPECT_EQ(c.reset ? ECONNRESET : 0, end_errno) << strerror(end_errno > 0 ? end_errno : 0);
    }
}

// The pids of the processes whose parent is ppid.
std::vector<pid_t> children_of(pid_t ppid) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        const pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0) continue;
        FILE *f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (!f) continue;
        char line[1024] = {};
        const bool read = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        const char *rp = read ? strrchr(line, ')') : nullptr;  // the name may hold blanks
        char state = 0;
        int parent = 0;
        if (rp && sscanf(rp + 1, " %c %d", &state, &parent) == 2 && parent == ppid)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Whether pid is gone: no such process, or a zombie nobody reaped yet.
bool process_gone(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return true;
    char line[1024] = {};
    const bool read = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    const char *rp = read ? strrchr(line, ')') : nullptr;
    char state = 0;
    return !rp || sscanf(rp + 1, " %c", &state) != 1 || state == 'Z' || state == 'X';
}

bool tcp_accepts(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    const bool ok = connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// The control service the node starts ends with it, also when the node is
// killed with no chance to stop it.
TEST_F(NodeTest, ControlServiceEndsWhenTheNodeIsKilled) {
    if (access(ZV_NODE_CONTROL_BIN, X_OK) != 0) GTEST_SKIP() << "node_control not built (no go)";
    int output = -1;
    const pid_t pid = spawn_node({}, &output);
    ASSERT_GE(pid, 0);
    std::string line, control;
    char ch;
    while (control.empty() && read(output, &ch, 1) == 1) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (line.rfind("control 127.0.0.1:", 0) == 0) control = line;
        line.clear();
    }
    close(output);
    ASSERT_FALSE(control.empty()) << "the node announced no control service";
    const uint16_t port = (uint16_t)atoi(control.c_str() + strlen("control 127.0.0.1:"));
    const std::vector<pid_t> kids = children_of(pid);
    ASSERT_EQ(1u, kids.size());
    const pid_t ctl = kids[0];
    EXPECT_TRUE(tcp_accepts(port));
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFSIGNALED(st));
    // Its leader may show as a zombie while its other threads still go.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = process_gone(ctl) && !tcp_accepts(port);
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "the control service " << ctl << " outlived the node";
    if (!gone) kill(ctl, SIGKILL);
}

}  // namespace
