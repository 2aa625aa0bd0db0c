/*
 * Tests CreateAccProxyConn, the SOCKS5 UDP ASSOCIATE exchange, against a scripted loopback TCP
 * server, and tests the reply parser socks5_parse_assoc_reply on its own. Each Socks5Stub serves
 * one connection on its own thread and records the method and authentication requests under a
 * mutex. It sets done_ once that connection is over. The fixture shortens the exchange time-out to
 * 50 and restores 2000 afterwards, and run() picks between the two per stub so silent scripts end
 * fast while answering ones have slack. Cases check the result, the port taken from the bound
 * address, and the exact bytes the client sent.
 */
#include "speedtest/metric_socks5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

using bytes = std::string;

// A SOCKS5 server that answers from a script: the method reply, then (when
// the client authenticates) the authentication reply, then the reply to the
// UDP ASSOCIATE request. An empty reply means silence until the client
// gives up. It keeps what the client sent (read it through the accessors
// once ended(): the stub's thread writes it, maybe after the client gave up).
class Socks5Stub {
  public:
    struct Script {
        bytes method_reply;
        bytes auth_reply;
        bytes dest_reply;
    };
    // Listens on an ephemeral loopback port with a backlog of 1. The stub serves only the first
    // connection.
    explicit Socks5Stub(Script s) : script_(std::move(s)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(0, bind(fd_, (sockaddr *)&sa, sizeof sa));
        EXPECT_EQ(0, listen(fd_, 1));
        getsockname(fd_, (sockaddr *)&sa, &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Socks5Stub() {
        // Shutting down the listening socket stops an accept that no client ever reached, so the
        // join does not wait on it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Whether the exchange ended at the stub's end (the client closed).
    bool ended() {
        // done_ is set only after serve_one returns, that is, once the client has closed or accept
        // has failed.
        return eventually([this] { return done_.load(); }, 10000);
    }
    // Whether the client meets a silence: the exchange ends only with its time-out.
    bool silent() const {
        // Mirrors the branches of serve_one that send nothing: no method reply, a 05 02 reply with
        // no auth reply, or no reply to the request.
        return script_.method_reply.empty() ||
               (script_.method_reply == bytes("\5\2", 2) && script_.auth_reply.empty()) ||
               script_.dest_reply.empty();
    }
    bytes method_request() {
        std::lock_guard<std::mutex> lock(mu_);
        return method_request_;
    }
    bytes auth_request() {
        std::lock_guard<std::mutex> lock(mu_);
        return auth_request_;
    }

  private:
    // Reads until it has n bytes, stopping early on close or error, so a short result means the
    // client stopped sending.
    static bytes take(int c, size_t n) {
        bytes out;
        char b[600];
        while (out.size() < n) {
            ssize_t r = recv(c, b, std::min(sizeof b, n - out.size()), 0);
            if (r <= 0) break;
            out.append(b, (size_t)r);
        }
        return out;
    }
    // Silence: wait for the client to close.
    static void hold(int c) {
        char b[64];
        while (recv(c, b, sizeof b, 0) > 0) {
        }
    }
    void serve() {
        serve_one();
        done_ = true;
    }
    void serve_one() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        bytes method = take(c, 2);
        // A method request is the version, the method count, then that many method bytes.
        if (method.size() == 2) method += take(c, (uint8_t)method[1]);
        keep(method_request_, method);
        // With nothing scripted, the stub waits for the client to give up and close, so done_ then
        // marks the client's time-out.
        if (script_.method_reply.empty()) return hold(c), (void)close(c);
        send(c, script_.method_reply.data(), script_.method_reply.size(), MSG_NOSIGNAL);
        if (script_.method_reply == bytes("\5\2", 2)) {
            bytes auth = take(c, 2);
            if (auth.size() == 2) {
                // The username/password request is the version and user length, then the user plus
                // the password-length byte, then the password. It is read in three steps because
                // each length comes from the bytes before it.
                auth += take(c, (uint8_t)auth[1] + 1);
                auth += take(c, (uint8_t)auth.back());
            }
            keep(auth_request_, auth);
            if (script_.auth_reply.empty()) return hold(c), (void)close(c);
            send(c, script_.auth_reply.data(), script_.auth_reply.size(), MSG_NOSIGNAL);
        }
        // Reads the 10-byte request of an IPv4 destination without checking it, replies, then
        // holds the connection until the client closes it.
        take(c, 10);
        send(c, script_.dest_reply.data(), script_.dest_reply.size(), MSG_NOSIGNAL);
        hold(c);
        close(c);
    }
    // Written by the stub thread and read by the test thread through the accessors, hence the
    // lock.
    void keep(bytes &field, const bytes &value) {
        std::lock_guard<std::mutex> lock(mu_);
        field = value;
    }
    Script script_;
    std::mutex mu_;
    bytes method_request_, auth_request_;
    std::atomic<bool> done_{false};
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Method replies with version 5: method 00, no authentication, and method 02, username and
// password.
const bytes kNone("\5\0", 2);
const bytes kAuth("\5\2", 2);
const bytes kV4Ok("\5\0\0\1\x7f\0\0\1\x12\x34", 10);

class MetricSocks5 : public ::testing::Test {
  protected:
    void SetUp() override { metric_socks5_set_timeout_ms(50); }
    void TearDown() override { metric_socks5_set_timeout_ms(2000); }
    // A stub that answers gets seconds, which a busy machine may take to
    // schedule its thread; a silent one the short time-out, so that the
    // cases end soon.
    int run(Socks5Stub &stub, const char *user, const char *password, uint16_t *port) {
        metric_socks5_set_timeout_ms(stub.silent() ? 50 : 2000);
        int udp = -1, ctrl = -1;
        // On success both returned descriptors are closed here, so nothing carries into the next
        // case.
        int r = CreateAccProxyConn("127.0.0.1", stub.port(), user, password, port, &udp, &ctrl);
        if (r == 0) {
            EXPECT_GE(udp, 0);
            EXPECT_GE(ctrl, 0);
            close(udp);
            close(ctrl);
        }
        return r;
    }
};

TEST_F(MetricSocks5, AssociationByReply) {
    struct Case {
        Socks5Stub::Script script;
        int result;
        uint16_t port;  // host order, when it succeeds
        const char *why;
    } cases[] = {
        {{kNone, "", kV4Ok}, 0, 0x1234, "IPv4 bound address"},
        {{kNone, "", bytes("\5\0\0\3\4host\x20\x01", 11)}, 0, 0x2001, "name bound address"},
        {{kNone, "", bytes("\5\0\0\4", 4) + bytes(16, '\0') + bytes("\x30\x02", 2)},
         0,
         0x3002,
         "IPv6 bound address"},
        {{kNone, "", bytes("\5\1\0\1\0\0\0\0\0\0", 10)}, -1, 0, "general failure is no success"},
        {{kNone, "", bytes("\5\5\0\1\0\0\0\0\0\0", 10)}, -1, 0, "refused"},
        {{kNone, "", bytes("\5\7\0\1\0\0\0\0\0\0", 10)}, -1, 0, "command not supported"},
        {{kNone, "", bytes("\5\0\0", 3)}, -1, 0, "short header"},
        {{kNone, "", bytes("\5\0\0\1\1\2", 6)}, -1, 0, "short address"},
        {{kNone, "", bytes("\5\0\0\3\4ho", 7)}, -1, 0, "short name"},
        {{bytes("\5\xff", 2), "", ""}, -1, 0, "no acceptable method"},
        {{"", "", ""}, -1, 0, "silent after the method request"},
        {{kNone, "", ""}, -1, 0, "silent after the request"},
    };
    // Uses a fresh stub per case. Whatever the reply, the client must close, and without
    // credentials it offers only method 00.
    for (const Case &k : cases) {
        Socks5Stub stub(k.script);
        uint16_t port = 0;
        EXPECT_EQ(k.result, run(stub, "", "", &port)) << k.why;
        if (k.result == 0) {
            // The port comes back in network order: bytes 12 34 read as 0x1234 after ntohs.
            EXPECT_EQ(k.port, ntohs(port)) << k.why;
        }
        ASSERT_TRUE(stub.ended()) << k.why;
        EXPECT_EQ(bytes("\5\1\0", 3), stub.method_request()) << "without credentials only method 00";
    }
}

TEST_F(MetricSocks5, Authentication) {
    // A 255-byte password is the longest a one-byte length allows, so any truncation would show in
    // the recorded request.
    const std::string user(40, 'u'), password(255, 'p');
    struct Case {
        bytes auth_reply;
        int result;
        const char *why;
    } cases[] = {
        {bytes("\1\0", 2), 0, "accepted"},
        {bytes("\1\1", 2), -1, "refused"},
        {bytes("\5\0", 2), -1, "wrong version"},
        {"", -1, "silent"},
    };
    for (const Case &k : cases) {
        Socks5Stub stub({kAuth, k.auth_reply, kV4Ok});
        uint16_t port = 0;
        EXPECT_EQ(k.result, run(stub, user.c_str(), password.c_str(), &port)) << k.why;
        ASSERT_TRUE(stub.ended()) << k.why;
        // With both credentials, the client offers methods 00 and 02.
        EXPECT_EQ(bytes("\5\2\0\2", 4), stub.method_request());
        EXPECT_EQ(bytes(1, '\1') + bytes(1, (char)40) + user + bytes(1, (char)255) + password,
                  stub.auth_request())
            << "credentials go whole";
    }
}

TEST_F(MetricSocks5, UserWithoutPasswordOffersNoAuthentication) {
    Socks5Stub stub({kAuth, bytes("\1\0", 2), kV4Ok});
    uint16_t port = 0;
    // A user alone is not enough: only method 00 is offered, so the stub's unrequested 02 reply
    // makes the exchange fail.
    EXPECT_EQ(-1, run(stub, "user", "", &port)) << "method 02 was not offered";
    ASSERT_TRUE(stub.ended());
    EXPECT_EQ(bytes("\5\1\0", 3), stub.method_request());
}

// A listener whose accept queue is full drops further SYNs: the connect
// would wait for the system's connect time-out (minutes) if the exchange's
// time-out did not cover it.
TEST_F(MetricSocks5, AProxyThatNeverAcceptsFailsWithinTheTimeOut) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, bind(lfd, (sockaddr *)&sa, sizeof sa));
    // Uses backlog 0 and never accepts, so connects beyond the queue's capacity stay pending.
    ASSERT_EQ(0, listen(lfd, 0));
    ASSERT_EQ(0, getsockname(lfd, (sockaddr *)&sa, &len));
    // Fill the queue until a connect stays pending.
    std::vector<int> fillers;
    bool pending = false;
    // Makes non-blocking connects until one has not completed within 200 ms, capped at 16 sockets.
    // A connect that completes at once just adds to the queue.
    while (!pending && fillers.size() < 16) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers.push_back(f);
        if (connect(f, (sockaddr *)&sa, sizeof sa) == 0) continue;
        ASSERT_EQ(EINPROGRESS, errno);
        pollfd p = {f, POLLOUT, 0};
        pending = poll(&p, 1, 200) == 0;
    }
    ASSERT_TRUE(pending) << "the accept queue never filled";
    int udp = -1, ctrl = -1;
    uint16_t port = 0;
    auto start = std::chrono::steady_clock::now();
    // The time-out here is the fixture's 50 from SetUp, since this test does not use run().
    EXPECT_EQ(-1, CreateAccProxyConn("127.0.0.1", ntohs(sa.sin_port), "", "", &port, &udp, &ctrl));
    // Not a measurement: without the bound the call waits for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (int f : fillers) close(f);
    close(lfd);
}

TEST(MetricSocks5Parse, ReplyLengthByAddressType) {
    struct Case {
        bytes data;
        socks5_reply_status st;
        size_t need;
    } cases[] = {
        {"", SOCKS5_REPLY_SHORT, 4},
        {kV4Ok, SOCKS5_REPLY_OK, 10},
        {kV4Ok.substr(0, 9), SOCKS5_REPLY_SHORT, 10},
        {bytes("\5\0\0\3", 4), SOCKS5_REPLY_SHORT, 5},
        {bytes("\5\0\0\3\0\1\2", 7), SOCKS5_REPLY_OK, 7},
        {bytes("\4\0\0\1", 4), SOCKS5_REPLY_BAD, 4},
        {bytes("\5\0\0\x09", 4), SOCKS5_REPLY_BAD, 4},
        {bytes("\5\1\0\x09", 4), SOCKS5_REPLY_FAILED, 4},
    };
    // need reports how many bytes a full reply takes as far as the data shows: 4 for the header,
    // 10 for IPv4, and 5 until a name's length byte arrives. After that it is 4 + 1 + length + 2,
    // so 7 for an empty name. A bad version or an unknown type is BAD, but a nonzero reply code
    // with an unknown type is FAILED, so the code is judged first.
    for (const Case &k : cases) {
        size_t need = 0;
        uint8_t rep = 0;
        uint16_t port = 0;
        EXPECT_EQ(k.st, socks5_parse_assoc_reply((const uint8_t *)k.data.data(), k.data.size(),
                                                 &need, &rep, &port));
        EXPECT_EQ(k.need, need);
    }
}

}  // namespace
