// The blocking HTTP/HTTPS client against the test registration service on
// loopback: request form, server verification (chain, name, SNI), redirects,
// bounded parsing of what comes back, failures.
#include "http/ft_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/regsvc.h"

namespace {

// Lets std::unique_ptr release a client through ft_http_destroy.
struct ClientDeleter {
    void operator()(ft_http_client *c) const { ft_http_destroy(c); }
};
using Client = std::unique_ptr<ft_http_client, ClientDeleter>;

class FtHttpTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite. If the service cannot run, svc_ stays null and SetUp skips
    // every test.
    static void SetUpTestSuite() {
        if (!RegService::available()) return;
        svc_ = new RegService;
        // Listener 0 proves 127.0.0.1 and reg.test; listener 1 only other.test.
        if (!svc_->start({"127.0.0.1:0=127.0.0.1,reg.test", "127.0.0.1:0=other.test"})) {
            delete svc_;
            svc_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete svc_;
        svc_ = nullptr;
    }
    // Each test starts with no recorded requests or rules and a new client. The client trusts the
    // service's CA and has a 5000 timeout.
    void SetUp() override {
        if (!svc_)
            GTEST_SKIP() << "test registration service not available (needs go at build time)";
        svc_->clear();
        client_.reset(ft_http_new());
        ft_http_set_ca_file(client_.get(), svc_->ca_file().c_str());
        ft_http_set_timeout(client_.get(), 5000);
    }

    // Builds an https URL on the chosen listener's host:port, so an empty path gives a URL with no
    // path at all.
    std::string url(const std::string &path, size_t listener = 0) {
        return "https://" + svc_->https(listener) + path;
    }
    std::string post(const std::string &u, const std::string &body) {
        const char *r = ft_http_sync_post_request(client_.get(), u.c_str(), body.c_str(),
                                                  body.size() + 1, FT_HTTP_METHOD_POST, nullptr);
        return r ? r : "<none>";
    }
    int error() { return ft_http_get_error_code(client_.get()); }

    static RegService *svc_;
    Client client_;
};

RegService *FtHttpTest::svc_ = nullptr;

// The body "{\"a\":1}" is 7 characters, so 8 bytes arrive with the zero byte.
TEST_F(FtHttpTest, PostSendsTheRequestLineHostAndBodyWithItsZeroByte) {
    svc_->rule("/zv/sdkRegister", "{\"code\":0}");
    EXPECT_EQ(post(url("/zv/sdkRegister"), "{\"a\":1}"), "{\"code\":0}");
    EXPECT_EQ(error(), 0);
    EXPECT_EQ(ft_http_get_status_code(client_.get()), 200);
    auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/zv/sdkRegister");
    EXPECT_EQ(reqs[0].host, "127.0.0.1");  // the URL's host, without port
    EXPECT_EQ(reqs[0].body, "{\"a\":1}");
    EXPECT_EQ(reqs[0].body_len, 8);  // with its zero byte
    EXPECT_EQ(reqs[0].sni, "");      // addresses are never sent as SNI
}

TEST_F(FtHttpTest, PathAndQueryAsWritten) {
    svc_->rule("", "ok");
    struct {
        const char *suffix;
        const char *path;
    } cases[] = {
        {"", "/"},
        {"/a/b?x=1&y=2", "/a/b?x=1&y=2"},
    };
    // Clearing and re-adding the rule for each case leaves requests() holding only this case's
    // request.
    for (const auto &c : cases) {
        svc_->clear();
        svc_->rule("", "ok");
        const char *r =
            ft_http_sync_request(client_.get(), url(c.suffix).c_str(), FT_HTTP_METHOD_GET, nullptr);
        ASSERT_STREQ(r, "ok") << c.suffix;
        auto reqs = svc_->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].path, c.path);
    }
}

TEST_F(FtHttpTest, ServerIsVerifiedByChainAndName) {
    svc_->rule("", "ok");
    struct {
        size_t listener;
        const char *ca;  // nullptr: the system's anchors only
        const char *name;
        int error;
        const char *sni;
        const char *why;
    } cases[] = {
        {0, "svc", nullptr, 0, "", "address in the certificate"},
        {0, nullptr, nullptr, FT_HTTP_ERR_TLS, nullptr, "test CA not trusted"},
        {0, "svc", "reg.test", 0, "reg.test", "endpoint name checked and sent as SNI"},
        {0, "svc", "other.test", FT_HTTP_ERR_TLS, nullptr, "certificate not for that name"},
        {1, "svc", nullptr, FT_HTTP_ERR_TLS, nullptr, "certificate lacks the address"},
        {1, "svc", "other.test", 0, "other.test", "name the certificate holds"},
        {0, "svc", "*.test", FT_HTTP_ERR_TLS, nullptr, "no wildcard name"},
    };
    // Each case gets its own client because trust and server name differ between rows. The CA file
    // is set only when c.ca is non-null.
    for (const auto &c : cases) {
        svc_->clear();
        svc_->rule("", "ok");
        Client cl(ft_http_new());
        ft_http_set_timeout(cl.get(), 5000);
        if (c.ca) ft_http_set_ca_file(cl.get(), svc_->ca_file().c_str());
        // A null name means the URL's host is checked and, being an address, is not sent as SNI.
        ft_http_set_server_name(cl.get(), c.name);
        const char *r = ft_http_sync_request(cl.get(), url("/v", c.listener).c_str(),
                                             FT_HTTP_METHOD_GET, nullptr);
        EXPECT_EQ(ft_http_get_error_code(cl.get()), c.error) << c.why;
        if (c.error == 0) {
            EXPECT_STREQ(r, "ok") << c.why;
            auto reqs = svc_->requests();
            ASSERT_EQ(reqs.size(), 1u) << c.why;
            EXPECT_EQ(reqs[0].sni, c.sni) << c.why;
        } else {
            // A failed check ends the handshake before any request is written, so the service
            // records nothing.
            EXPECT_EQ(r, nullptr) << c.why;
            EXPECT_TRUE(svc_->requests().empty()) << c.why;
        }
    }
}

TEST_F(FtHttpTest, LocationIsFollowedOnlyToHttpsAndNeverInCircles) {
    const std::string a = url("/a"), b = url("/b");
    // Status 200 with a Location still redirects; the body goes again.
    svc_->rule("/a", "first", 200, 0, "", -1, "", {{"Location", b}});
    svc_->rule("/b", "second");
    EXPECT_EQ(post(a, "payload"), "second");
    auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/b");
    EXPECT_EQ(reqs[1].body, "payload");
    // "payload" is 7 bytes, plus the zero byte the second hop sends again.
    EXPECT_EQ(reqs[1].body_len, 8);

    // Each row must end in FT_HTTP_ERR_REDIRECT. "too many" is six hops, /a through /5 to /6, one
    // more than the five allowed below.
    struct {
        const char *why;
        std::vector<std::pair<std::string, std::string>> hops;  // path -> Location
    } cases[] = {
        {"plain http", {{"/a", "http://" + svc_->https(0) + "/b"}}},
        {"relative location", {{"/a", "/b"}}},
        {"loop", {{"/a", b}, {"/b", a}}},
        {"too many",
         {{"/a", url("/1")},
          {"/1", url("/2")},
          {"/2", url("/3")},
          {"/3", url("/4")},
          {"/4", url("/5")},
          {"/5", url("/6")}}},
    };
    // /6 and /b answer with a body, so a success would show that a refused redirect had been
    // followed.
    for (const auto &c : cases) {
        svc_->clear();
        svc_->rule("/6", "end");
        svc_->rule("/b", "end");
        for (const auto &h : c.hops)
            svc_->rule(h.first, "", 302, 0, "", -1, "", {{"Location", h.second}});
        EXPECT_EQ(post(a, "x"), "<none>") << c.why;
        EXPECT_EQ(error(), FT_HTTP_ERR_REDIRECT) << c.why;
    }
    // Five hops are fine.
    svc_->clear();
    // For i = 1..5 this adds /0 -> /1 up to /4 -> /5: exactly five redirects before /5 answers.
    for (int i = 1; i <= 5; i++)
        svc_->rule("/" + std::to_string(i - 1), "", 302, 0, "", -1, "",
                   {{"Location", url("/" + std::to_string(i))}});
    svc_->rule("/5", "end");
    EXPECT_EQ(post(url("/0"), "x"), "end");
}

TEST_F(FtHttpTest, RedirectElsewhereChecksTheNewHostNotTheCallersName) {
    // other.test stands for listener 1 only; the hop to listener 0 is
    // checked against 127.0.0.1, which its certificate holds.
    ft_http_set_server_name(client_.get(), "other.test");
    svc_->rule("/a", "", 302, 0, "", 1, "", {{"Location", url("/b", 0)}});
    svc_->rule("/b", "second", 200, 0, "", 0);
    EXPECT_EQ(post(url("/a", 1), "x"), "second");
    auto reqs = svc_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The first hop carries the caller's name. The hop to listener 0 is by address, so it carries
    // no SNI.
    EXPECT_EQ(reqs[0].sni, "other.test");
    EXPECT_EQ(reqs[1].sni, "");
    // Back to listener 1 by address: its certificate lacks it.
    svc_->clear();
    // Starting on listener 0 with reg.test succeeds. The hop to listener 1 by address then fails,
    // because its certificate holds only other.test.
    svc_->rule("/a", "", 302, 0, "", 0, "", {{"Location", url("/b", 1)}});
    svc_->rule("/b", "second", 200, 0, "", 1);
    ft_http_set_server_name(client_.get(), "reg.test");
    EXPECT_EQ(post(url("/a", 0), "x"), "<none>");
    EXPECT_EQ(error(), FT_HTTP_ERR_TLS);
}

// The service sends each raw reply as written, which tests length, chunked and read-until-close
// handling and their limits.
TEST_F(FtHttpTest, ResponsesAreReadWithinTheirBounds) {
    struct {
        const char *why;
        std::string raw;
        int error;
        std::string body;
    } cases[] = {
        {"read until the peer closes", "HTTP/1.1 200 OK\r\n\r\nno length here", 0,
         "no length here"},
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0,
         "abcde"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", FT_HTTP_ERR_READ,
         ""},
        {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Le", FT_HTTP_ERR_READ, ""},
        {"announced body above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\nx",
         FT_HTTP_ERR_PARSE, ""},
        {"chunk size overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
         FT_HTTP_ERR_PARSE, ""},
        {"header value above its bound",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'v') + "\r\n\r\n", FT_HTTP_ERR_PARSE, ""},
        {"content length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nabc",
         FT_HTTP_ERR_PARSE, ""},
        {"not http", "SSH-2.0-OpenSSH\r\n", FT_HTTP_ERR_PARSE, ""},
    };
    for (const auto &c : cases) {
        svc_->clear();
        // The fourth argument supplies the raw bytes the service answers with instead of a built
        // response.
        svc_->rule("/raw", "", 200, 0, c.raw);
        std::string got = post(url("/raw"), "x");
        EXPECT_EQ(error(), c.error) << c.why;
        EXPECT_EQ(got, c.error ? "<none>" : c.body) << c.why;
    }
}

// This parses directly without a network, so the body-size bound can be checked at exactly its
// edge.
TEST_F(FtHttpTest, BodyWithoutLengthAboveTheCapIsRefused) {
    // Without a length the cap applies as the body arrives.
    std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string big = head + std::string(FT_HTTP_MAX_BODY + 1, 'z');
    EXPECT_EQ(ft_http_parse_response_for_test(client_.get(), big.data(), big.size()),
              FT_HTTP_ERR_PARSE);
    std::string fits = head + std::string(FT_HTTP_MAX_BODY, 'z');
    // The bound is inclusive: a body of exactly FT_HTTP_MAX_BODY bytes is accepted and kept whole.
    EXPECT_EQ(ft_http_parse_response_for_test(client_.get(), fits.data(), fits.size()), 0);
    EXPECT_EQ(ft_http_get_body_length(client_.get()), (size_t)FT_HTTP_MAX_BODY);
}

// The /slow rule answers after 1500, well past the 300 timeout of the last case.
TEST_F(FtHttpTest, RequestFailuresCarryTheirCodes) {
    svc_->rule("/slow", "late", 200, 1500);
    int closed_port;
    {
        // Binding to port 0 gets a free port from the kernel. Closing the socket then leaves that
        // port with no listener.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        closed_port = ntohs(sin.sin_port);
        close(fd);
    }
    struct {
        std::string url;
        int timeout;
        std::vector<int> errors;
        const char *why;
    } cases[] = {
        {"not a url", 5000, {FT_HTTP_ERR_URL}, "no URL"},
        {"ftp://127.0.0.1/x", 5000, {FT_HTTP_ERR_SCHEME}, "scheme"},
        {"https://300.1.2.3/x", 5000, {FT_HTTP_ERR_RESOLVE}, "bad dotted address"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/",
         5000,
         {FT_HTTP_ERR_CONNECT, FT_HTTP_ERR_CONNECT_WAIT},
         "nobody listens"},
        {url("/slow"), 300, {FT_HTTP_ERR_READ}, "answer later than the timeout"},
    };
    // The connection failure may come at once or while waiting for the connect, so either code is
    // accepted.
    for (const auto &c : cases) {
        ft_http_set_timeout(client_.get(), c.timeout);
        EXPECT_EQ(post(c.url, "x"), "<none>") << c.why;
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error()), c.errors.end())
            << c.why << ": " << error();
    }
}

// After exit every later request fails to write. Two requests check that the state stays.
TEST_F(FtHttpTest, AfterExitEveryRequestFailsToWrite) {
    svc_->rule("", "ok");
    ASSERT_EQ(post(url("/x"), "x"), "ok");
    ft_http_exit(client_.get());
    EXPECT_EQ(post(url("/x"), "x"), "<none>");
    EXPECT_EQ(error(), FT_HTTP_ERR_WRITE);
    EXPECT_EQ(post(url("/y"), "x"), "<none>");
    EXPECT_EQ(error(), FT_HTTP_ERR_WRITE);
}

// The thread cancels only once the service has recorded the request, so the cancel reaches a
// request already waiting for its answer.
TEST_F(FtHttpTest, CancelFromAnotherThreadEndsABlockedRequest) {
    svc_->rule("/slow", "late", 200, 3000);
    std::thread t([&] {
        while (svc_->requests().empty()) std::this_thread::yield();
        ft_http_cancel_request(client_.get());
    });
    EXPECT_EQ(post(url("/slow"), "x"), "<none>");
    t.join();
    // A cancelled wait reports as a read failure.
    EXPECT_EQ(error(), FT_HTTP_ERR_READ);
    // The client is usable again.
    svc_->rule("/fast", "ok");
    EXPECT_EQ(post(url("/fast"), "x"), "ok");
}

// mkstemp gives a unique name. The file is then removed so the test can check that a failed
// download creates nothing.
TEST_F(FtHttpTest, DownloadWritesOnlyA2xxBodyToTheFile) {
    char path[] = "/tmp/zvdlXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);
    svc_->rule("/f", "file body");
    svc_->rule("/missing", "not found page", 404);
    int seen = 0;
    ft_http_set_data_recv_cb(
        client_.get(),
        [](void *ctx, const char *, size_t len) {
            *static_cast<int *>(ctx) += (int)len;
            return 0;
        },
        &seen);
    // A 404 still returns 0 but writes no file.
    EXPECT_EQ(ft_http_sync_download_file(client_.get(), url("/missing").c_str(), path, nullptr), 0);
    EXPECT_NE(access(path, F_OK), 0);
    EXPECT_EQ(ft_http_sync_download_file(client_.get(), url("/f").c_str(), path, nullptr), 0);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "file body");
    // "file body" is 9 bytes, all passed through the callback.
    EXPECT_EQ(seen, 9);
    unlink(path);
    // A refused chunk fails the download.
    ft_http_set_data_recv_cb(
        client_.get(), [](void *, const char *, size_t) { return 1; }, nullptr);
    EXPECT_EQ(ft_http_sync_download_file(client_.get(), url("/f").c_str(), path, nullptr),
              FT_HTTP_ERR_PARSE);
    unlink(path);
}

}  // namespace

namespace {

// ft_http_perform: the caller's method, headers and body as sent, and the
// reply kept as it came unless redirects are switched on.
TEST_F(FtHttpTest, PerformSendsAnyMethodWithTheCallersHeadersOnly) {
    svc_->rule("/a", "", 302, 0, "", -1, "", {{"Location", url("/b")}});
    svc_->rule("/b", "landed");
    struct Row {
        const char *method;
        bool follow;
        int status;
        const char *body;
        size_t requests;
    } rows[] = {
        {"PATCH", false, 302, "", 1},
        {"PATCH", true, 200, "landed", 2},
        {"HEAD", false, 302, "", 1},
    };
    // The loop clears the service and re-adds both rules, so each row counts only its own
    // requests.
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.method) + (r.follow ? " following" : ""));
        svc_->clear();
        svc_->rule("/a", "", 302, 0, "", -1, "", {{"Location", url("/b")}});
        svc_->rule("/b", "landed");
        ft_http_request req;
        req.method = r.method;
        req.url = url("/a");
        // The client must ignore the caller's Content-Length of 999 and drop a header whose name
        // contains a line break.
        req.headers = {{"X-One", "1"}, {"Content-Length", "999"}, {"Bad\r\nX-Two", "2"}};
        // HEAD is sent with no body, so the recorded length for it is 0.
        req.body = std::string(r.method) == "HEAD" ? "" : "payload";
        req.follow_redirects = r.follow;
        ft_http_response resp;
        ASSERT_EQ(ft_http_perform(client_.get(), req, &resp), 0);
        EXPECT_EQ(resp.status, r.status);
        EXPECT_EQ(resp.body, r.body);
        auto reqs = svc_->requests();
        ASSERT_EQ(reqs.size(), r.requests);
        EXPECT_EQ(reqs[0].method, r.method);
        std::map<std::string, std::string> h(reqs[0].headers.begin(), reqs[0].headers.end());
        EXPECT_EQ(h["X-One"], "1");
        EXPECT_EQ(h.count("X-Two"), 0u) << "a header with a line break is not sent";
        EXPECT_EQ(h.count("Connection"), 0u);
        EXPECT_EQ(h.count("User-Agent"), 0u);
        // The length sent comes from req.body, so 7 for "payload" and 0 for HEAD.
        EXPECT_EQ(reqs[0].body_len, (int)req.body.size()) << "the real length, not the caller's";
    }
}

// A cancel issued while nothing runs stays pending and ends the next perform before it connects.
TEST_F(FtHttpTest, PerformCancelledBeforeItStartsNeverConnects) {
    svc_->rule("/a", "ok");
    ft_http_cancel_request(client_.get());
    ft_http_request req;
    req.url = url("/a");
    // A null response pointer is accepted; only the failure code is checked.
    EXPECT_NE(ft_http_perform(client_.get(), req, nullptr), 0);
    EXPECT_EQ(ft_http_get_failure(client_.get()), FT_HTTP_FAIL_CANCELLED);
    EXPECT_TRUE(svc_->requests().empty());
}

}  // namespace
