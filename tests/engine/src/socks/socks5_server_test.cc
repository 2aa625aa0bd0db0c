// The SOCKS5 server end to end on loopback: real curl and a raw client
// through StartSocksProxy, the engine client and the test access node to
// servers on 127.0.0.1. Every name used is in the node's name table (or is
// "localhost"), so no lookup leaves the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/access_node.h"
#include "support/curl_run.h"
#include "support/proc_counts.h"
#include "support/log_capture.h"
#include "support/tcp_server.h"
#include "support/test_util.h"
#include "utils/message_loop.h"
#include "zv_api_internal.h"
#include "zv_engine.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

namespace {

// Everything up to the end of the connection; a read that times out
// (SO_RCVTIMEO) fails the test: the proxy must close, not stall.
std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) s.append(buf, (size_t)n);
    EXPECT_FALSE(n < 0 && errno == EAGAIN) << "no end after " << s.size() << " bytes";
    return s;
}

// Reads everything the client sends, then answers with its size and a
// checksum of it.
std::string summary(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return std::to_string(s.size()) + ":" + std::to_string(h);
}

void serve_sink(int fd) {
    const std::string got = read_all(fd);
    write_all(fd, summary(got));
}

std::string name_of(size_t n, char fill) {
    std::string s(n, fill);
    for (size_t i = 10; i + 1 < n; i += 11) s[i] = '.';
    return s;
}

const std::string kName62 = name_of(62, 'b');
const std::string kName63 = name_of(63, 'c');
const std::string kName255 = name_of(255, 'd');

class SocksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AccessNode::Options o;
        o.names = "files.test 127.0.0.1\na 127.0.0.1\n" + kName62 + " 127.0.0.1\n" + kName63 +
                  " 127.0.0.1\n" + kName255 + " 127.0.0.1\n";
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        addr_ = "127.0.0.1:" + std::to_string(node_.port());
    }
    void TearDown() override {
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);  // lets the node stop its control service too
    }

    int StartCore(int64_t mode) {
        zv_core_profile core{};
        core.remote_addr = addr_.c_str();
        core.port = node_.port();
        core.mode = mode;
        core.token = "tok-good";
        return StartMultipathCore(core, zv_debug_profile{});
    }
    int StartProxy(const char *user = nullptr, const char *pass = nullptr) {
        return start_on_free_tcp_port(
            [&](int port) { return StartSocksProxy("127.0.0.1", port, user, pass); },
            &proxy_port_);
    }
    std::string proxy() const { return "127.0.0.1:" + std::to_string(proxy_port_); }

    // A TCP connection to the proxy, or -1. Reads time out after 30 s: long
    // enough for an 8 MiB upload under the sanitizers on a loaded machine,
    // short enough that a stalled relay fails instead of hanging.
    int ConnectProxy() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)proxy_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    int Negotiated() const {
        const int fd = ConnectProxy();
        if (fd < 0) return -1;
        if (!write_all(fd, std::string("\5\1\0", 3))) {
            close(fd);
            return -1;
        }
        char r[2];
        if (recv(fd, r, 2, MSG_WAITALL) != 2 || r[0] != 5 || r[1] != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static std::string Ipv4Request(uint8_t cmd, uint16_t port) {
        std::string r("\5\0\0\1\x7f\0\0\1", 8);
        r[1] = (char)cmd;
        r += (char)(port >> 8);
        r += (char)(port & 0xFF);
        return r;
    }
    static std::string NameRequest(const std::string &name, uint16_t port) {
        std::string r("\5\1\0\3", 4);
        r += (char)name.size();
        r += name;
        r += (char)(port >> 8);
        r += (char)(port & 0xFF);
        return r;
    }
    // The 10-byte reply, or "" when the connection ended first.
    static std::string Reply(int fd) {
        char r[10];
        return recv(fd, r, 10, MSG_WAITALL) == 10 ? std::string(r, 10) : "";
    }

    AccessNode node_;
    std::string addr_;
    int proxy_port_ = 0;
};

// curl fetches a file byte for byte through the proxy, with and without
// user name and password, by IPv4 address and by name, in modes 2, 7 and 1.
TEST_F(SocksTest, CurlFetchesFilesInEveryMode) {
    const std::string body = random_bytes(3 << 20, 1);
    TcpServer http([&](int fd) { serve_http(fd, body); });
    const std::string by_ip = "http://127.0.0.1:" + std::to_string(http.port()) + "/file";
    const std::string by_name = "http://files.test:" + std::to_string(http.port()) + "/file";
    for (int64_t mode : {2, 7, 1}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, StartCore(mode));
        for (bool creds : {false, true}) {
            SCOPED_TRACE(creds);
            ASSERT_EQ(0, creds ? StartProxy("user", "s3cret") : StartProxy());
            struct {
                const char *flag;
                const std::string &url;
            } cases[] = {{"--socks5", by_ip}, {"--socks5-hostname", by_name}};
            for (auto &c : cases) {
                SCOPED_TRACE(c.flag);
                std::vector<std::string> args = {c.flag, proxy(), c.url};
                if (creds) args.insert(args.begin(), {"-U", "user:s3cret"});
                std::string got;
                EXPECT_EQ(0, run_curl(args, &got));
                EXPECT_EQ(body.size(), got.size());
                EXPECT_TRUE(got == body) << "body differs";
            }
            ASSERT_EQ(0, StopSocksProxy());
        }
        ASSERT_EQ(0, StopMultipathCore());
    }
}

// Wrong credentials are refused; the password and user name never reach
// the log, even at debug level; the server serves the next client.
TEST_F(SocksTest, CredentialsAreCheckedAndNeverLogged) {
    LogCapture log("debug");
    const std::string body = random_bytes(1000, 2);
    TcpServer http([&](int fd) { serve_http(fd, body); });
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/f";
    ASSERT_EQ(0, StartCore(2));
    ASSERT_EQ(0, StartProxy("alice-user", "pw-Zq81x"));
    std::string got;
    for (const char *wrong : {"alice-user:pw-Zq81", "alice-user:pw-Zq81xx", "alice-use:pw-Zq81x",
                              ":pw-Zq81x"})
        EXPECT_NE(0, run_curl({"-U", wrong, "--socks5", proxy(), url}, &got)) << wrong;
    EXPECT_NE(0, run_curl({"--socks5", proxy(), url}, &got)) << "no credentials offered";
    EXPECT_EQ(0, run_curl({"-U", "alice-user:pw-Zq81x", "--socks5", proxy(), url}, &got));
    EXPECT_EQ(body, got);
    EXPECT_TRUE(log.contains("Incorrect username or password"));
    EXPECT_FALSE(log.contains("pw-Zq8"));
    EXPECT_FALSE(log.contains("alice-use"));
}

// Names of 1, 62, 63 and 255 bytes are read whole and resolved by the node;
// a name the node does not know is resolved locally.
TEST_F(SocksTest, NamesOfEveryLengthAreResolved) {
    const std::string body = random_bytes(5000, 3);
    TcpServer http([&](int fd) { serve_http(fd, body); });
    ASSERT_EQ(0, StartCore(2));
    ASSERT_EQ(0, StartProxy());
    for (const std::string &name : {std::string("a"), kName62, kName63, kName255,
                                    std::string("localhost")}) {
        SCOPED_TRACE(name.size());
        const int fd = Negotiated();
        ASSERT_GE(fd, 0);
        // Sent in two pieces: the server waits for the whole request.
        const std::string req = NameRequest(name, (uint16_t)http.port());
        ASSERT_TRUE(write_all(fd, req.substr(0, 6)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(write_all(fd, req.substr(6) + "GET / HTTP/1.0\r\n\r\n"));
        const std::string reply = Reply(fd);
        ASSERT_EQ(10u, reply.size());
        EXPECT_EQ(std::string("\5\0\0\1", 4), reply.substr(0, 4));
        const std::string resp = read_all(fd);
        EXPECT_EQ(body, resp.substr(resp.size() > body.size() ? resp.size() - body.size() : 0));
        close(fd);
    }
}

// Refusals with their codes; the server serves the next client after each.
TEST_F(SocksTest, RefusalsKeepTheServerServing) {
    const std::string body = random_bytes(100, 4);
    TcpServer http([&](int fd) { serve_http(fd, body); });
    ASSERT_EQ(0, StartCore(2));
    ASSERT_EQ(0, StartProxy());
    struct {
        const char *what;
        std::string request;
        std::string reply;  // "" : closed without reply
    } cases[] = {
        {"IPv6", std::string("\5\1\0\4", 4) + std::string(16, '\0') + std::string("\0\x50", 2),
         std::string("\5\x08\0\0\0\0\0\0\0\0", 10)},
        {"IPv6 UDP ASSOCIATE",
         std::string("\5\3\0\4", 4) + std::string(16, '\0') + std::string("\0\x50", 2),
         std::string("\5\x08\0\0\0\0\0\0\0\0", 10)},
        {"BIND", Ipv4Request(2, 80), std::string("\5\x07\0\1\0\0\0\0\0\0", 10)},
        {"command 9", Ipv4Request(9, 80), std::string("\5\x07\0\1\0\0\0\0\0\0", 10)},
        {"address type 7", std::string("\5\1\0\7\1\2\3\4\0\0", 10),
         std::string("\5\x08\0\0\0\0\0\0\0\0", 10)},
        {"short request then end", std::string("\5\1\0\1\x7f\0\0\1\0", 9), ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Negotiated();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, c.request));
        if (c.reply.empty()) shutdown(fd, SHUT_WR);
        EXPECT_EQ(c.reply, Reply(fd));
        char b;
        EXPECT_EQ(0, recv(fd, &b, 1, 0)) << "closed after the reply";
        close(fd);
    }
    // A greeting of another version is closed without reply, one without
    // method 0 gets 05 FF.
    for (auto &g : {std::string("\4\1\0", 3), std::string("\5\1\2", 3)}) {
        const int fd = ConnectProxy();
        ASSERT_GE(fd, 0);
        write_all(fd, g);
        const std::string r = read_all(fd);
        EXPECT_EQ(g[0] == 4 ? std::string() : std::string("\5\xff", 2), r);
        close(fd);
    }
    std::string got;
    EXPECT_EQ(0, run_curl({"--socks5", proxy(),
                           "http://127.0.0.1:" + std::to_string(http.port()) + "/"},
                          &got));
    EXPECT_EQ(body, got);
}

std::vector<std::pair<long, std::string>> g_status;
void on_status(void *, long code, const char *text, size_t len) {
    g_status.emplace_back(code, text ? std::string(text, len) : "");
}

// The proxy listens on an IPv4 literal only; anything else is refused at
// once instead of listening on 255.255.255.255 and reporting success.
TEST_F(SocksTest, ListenAddressesThatAreNotIpv4AreRefused) {
    ASSERT_EQ(0, StartCore(2));
    InitMultipathService(on_status);
    for (const char *ip : {"::1", "[::1]", "::", "localhost", "127.1", "", "127.0.0.1 "}) {
        SCOPED_TRACE(std::string("\"") + ip + "\"");
        g_status.clear();
        EXPECT_EQ(-109, StartSocksProxy(ip, 1080, nullptr, nullptr));
        char *err = GetError();
        EXPECT_STREQ("ip port error", err);
        FreeString(&err);
        EXPECT_EQ((std::vector<std::pair<long, std::string>>{{109, "ip port error"}}), g_status);
    }
    InitMultipathService(nullptr);
    ASSERT_EQ(0, StartProxy()) << "nothing of a refused start is left";
}

// Without an engine client a CONNECT gets REP 1; the proxy outlives the core.
TEST_F(SocksTest, ConnectWithoutEngineFailsWithGeneralFailure) {
    ASSERT_EQ(0, StartCore(2));
    ASSERT_EQ(0, StartProxy());
    ASSERT_EQ(0, StopMultipathCore());
    for (const std::string &req : {Ipv4Request(1, 80), NameRequest("localhost", 80)}) {
        const int fd = Negotiated();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, req));
        EXPECT_EQ(std::string("\5\1\0\1\0\0\0\0\0\0", 10), Reply(fd));
        close(fd);
    }
}

// A client that half-closes after its request still gets the whole answer;
// one that reads slowly gets every byte; an upload whose client closes
// right after its last bytes arrives whole.
TEST_F(SocksTest, NothingIsLostAtEitherEnd) {
    LogCapture log;
    mpq_set_module_log_level(MPQLM_SOCKS5, MPQ_LOG_DEBUG);
    const std::string body = random_bytes(6 << 20, 5);
    TcpServer http([&](int fd) { serve_http(fd, body); });
    TcpServer sink(serve_sink);
    ASSERT_EQ(0, StartCore(2));
    ASSERT_EQ(0, StartProxy());
    {
        SCOPED_TRACE("half-close after the request");
        const int fd = Negotiated();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, Ipv4Request(1, (uint16_t)http.port()) + "GET / HTTP/1.0\r\n\r\n"));
        shutdown(fd, SHUT_WR);
        ASSERT_EQ(10u, Reply(fd).size());
        const std::string resp = read_all(fd);
        ASSERT_GE(resp.size(), body.size());
        EXPECT_TRUE(resp.substr(resp.size() - body.size()) == body);
        close(fd);
    }
    {
        SCOPED_TRACE("slow reader");
        const int fd = Negotiated();
        ASSERT_GE(fd, 0);
        int small = 65536;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(write_all(fd, Ipv4Request(1, (uint16_t)http.port()) + "GET / HTTP/1.0\r\n\r\n"));
        ASSERT_EQ(10u, Reply(fd).size());
        // Nothing read for a while: the proxy's socket fills and takes less
        // than the stream gives.
        for (int i = 0; i < 500 && !log.contains("took"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string resp = read_all(fd);
        ASSERT_GE(resp.size(), body.size());
        EXPECT_TRUE(resp.substr(resp.size() - body.size()) == body);
        EXPECT_TRUE(log.contains("took")) << "the socket always took everything";
        close(fd);
    }
    {
        SCOPED_TRACE("upload then close");
        log.clear();
        mpq_set_module_log_level(MPQLM_ZVQUIC, MPQ_LOG_DEBUG);
        const std::string up = random_bytes(8 << 20, 6);
        const int fd = Negotiated();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, Ipv4Request(1, (uint16_t)sink.port())));
        ASSERT_EQ(10u, Reply(fd).size());
        ASSERT_TRUE(write_all(fd, up));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(summary(up), read_all(fd));
        EXPECT_TRUE(log.contains("took")) << "the stream always took whole frames";
        close(fd);
    }
}

// What read() gives on the engine's loop, where the engine client's state
// lives.
template <class T, class F>
T on_engine_loop(F read) {
    T v{};
    struct call {
        F *read;
        T *v;
        static void *run(void *arg) {
            auto *c = static_cast<call *>(arg);
            *c->v = (*c->read)();
            return arg;
        }
    } c{&read, &v};
    sync_message_notify(g_profile.engine_loop, call::run, &c);
    return v;
}

// The node goes away while CONNECTs wait for the client's next connection:
// one by address that waited for a stream when the connection was lost, one
// by address and one by a name only the node knows made while the client
// reconnects. Stopping the proxy, or the core, answers each with reply 1
// before the stop returns.
TEST_F(SocksTest, StopDuringAReconnectionAnswersEveryWaitingConnect) {
    TcpServer hold([](int fd) { read_all(fd); });
    const struct {
        const char *what;
        int (*stop)();
    } cases[] = {{"the proxy stops", StopSocksProxy}, {"the core stops", StopMultipathCore}};
    AccessNode::Options o;  // the name table of the first start stays
    o.args = {"--mids", "2"};  // one stream besides the control stream
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        node_.stop(SIGTERM);
        ASSERT_TRUE(node_.start(o));
        addr_ = "127.0.0.1:" + std::to_string(node_.port());
        ASSERT_EQ(0, StartCore(7));
        ASSERT_EQ(0, StartProxy());
        const int held = Negotiated();
        ASSERT_GE(held, 0);
        ASSERT_TRUE(write_all(held, Ipv4Request(1, (uint16_t)hold.port())));
        ASSERT_EQ(10u, Reply(held).size());
        std::vector<int> fds;
        const auto wait_for = [&](const std::string &request) {
            const int fd = Negotiated();
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(write_all(fd, request));
            fds.push_back(fd);
        };
        const auto waiting = [] {
            return on_engine_loop<size_t>(
                [] { return zv_client_dials_waiting(g_profile.engine_ctx); });
        };
        wait_for(Ipv4Request(1, (uint16_t)hold.port()));
        ASSERT_TRUE(eventually([&] { return waiting() == 1; }, 10000));
        ASSERT_EQ(0, node_.stop(SIGTERM));
        ASSERT_TRUE(eventually(
            [] { return on_engine_loop<bool>([] { return g_profile.engine_ctx->hold_dials; }); },
            10000));
        wait_for(Ipv4Request(1, (uint16_t)hold.port()));
        wait_for(NameRequest("files.test", (uint16_t)hold.port()));
        ASSERT_TRUE(eventually(
            [&] {
                return waiting() == 2 && on_engine_loop<size_t>([] {
                           return g_profile.engine_ctx->session.lookups.size();
                       }) == 1;
            },
            10000));
        ASSERT_EQ(0, c.stop());
        for (size_t i = 0; i < fds.size(); i++) {
            SCOPED_TRACE(i);
            char r[10];
            EXPECT_EQ(10, recv(fds[i], r, sizeof r, MSG_DONTWAIT)) << "answered by the stop";
            EXPECT_EQ(std::string("\5\1", 2), std::string(r, 2));
            close(fds[i]);
        }
        close(held);
        StopSocksProxy();
        StopMultipathCore();
    }
}

// Writes until the connection fails.
void serve_forever(int fd) {
    const std::string chunk = random_bytes(65536, 7);
    while (write_all(fd, chunk)) {
    }
}

// StopSocksProxy with clients in every state, one of them in the middle of
// a download, closes them all and leaves no thread or descriptor;
// StopMultipathCore afterwards as well.
TEST_F(SocksTest, StopClosesEveryClientAndLeavesNothing) {
    TcpServer sink(serve_sink);
    TcpServer firehose(serve_forever);
    const int threads = count_threads();
    const int fds = count_entries("/proc/self/fd");
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, StartCore(7));
        ASSERT_EQ(0, StartProxy());
        std::vector<int> clients;
        const int greeting_only = ConnectProxy();
        ASSERT_GE(greeting_only, 0);
        clients.push_back(greeting_only);
        const int relaying = Negotiated();
        ASSERT_GE(relaying, 0);
        ASSERT_TRUE(write_all(relaying, Ipv4Request(1, (uint16_t)sink.port()) + "data"));
        ASSERT_EQ(10u, Reply(relaying).size());
        clients.push_back(relaying);
        const int downloading = Negotiated();
        ASSERT_GE(downloading, 0);
        ASSERT_TRUE(write_all(downloading, Ipv4Request(1, (uint16_t)firehose.port())));
        ASSERT_EQ(10u, Reply(downloading).size());
        std::atomic<size_t> got{0};
        int end_errno = 0;
        std::thread reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = recv(downloading, buf, sizeof buf, 0)) > 0) got += (size_t)n;
            end_errno = n < 0 ? errno : 0;
        });
        for (int i = 0; i < 500 && got < (1u << 20); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(got, 1u << 20) << "the download runs";
        ASSERT_EQ(0, StopSocksProxy());
        reader.join();
        EXPECT_NE(EAGAIN, end_errno) << "closed by the stop, not timed out";
        close(downloading);
        for (int fd : clients) {
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char b;
            EXPECT_LE(recv(fd, &b, 1, 0), 0) << "closed by the stop";
            close(fd);
        }
        ASSERT_EQ(0, StopMultipathCore());
        // The sink's worker ends once the node has dropped its connection.
        for (int i = 0;
             i < 100 && (threads != count_threads() || fds != count_entries("/proc/self/fd")); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(threads_back_to(threads))
            << count_threads() << " threads, " << threads << " before";
        EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    }
}

}  // namespace
