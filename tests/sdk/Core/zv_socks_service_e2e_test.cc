// SOCKS5-mode acceleration through ZvAccClient against the real engine and
// the test access node: starts in each mode, curl through the configured
// SOCKS5 port, stops that leave nothing behind, failures with their codes,
// the host's callbacks in order on the callback queue, and (in namespaces
// with two links) statistics records that agree with the bytes moved.
// The token comes from a registration stand-in installed in the seams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_if_kind.h"
#include "platform/zv_queue.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"
#include "sdk/host_threads.h"
#include "support/access_node.h"
#include "support/cert_text.h"
#include "support/curl_run.h"
#include "support/handshake_timeout.h"
#include "support/link_capture.h"
#include "support/proc_counts.h"
#include "support/tcp_server.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "zvacc/zvacc.h"

namespace zvacc {
namespace {

using V = std::vector<std::string>;

thread_local bool t_on_callback_queue = false;

// A TCP socket bound to addr:0 (or the port given) and listening; its port
// in *port. With reuse, connections of the port in TIME_WAIT do not stand in
// the way (a listener still does).
int listen_on(const char *addr, int *port, int want = 0, bool reuse = false) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)want);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int free_port() {
    int port = 0;
    const int fd = listen_on("127.0.0.1", &port);
    close(fd);
    return port;
}

// curl through the SOCKS5 proxy; its exit status, the body in *out.
int curl_via(int proxyPort, const std::string &url, std::string *out) {
    return run_curl({"--socks5", "127.0.0.1:" + std::to_string(proxyPort), url}, out, 60);
}

struct Report {
    int64_t tRx = 0, tTx = 0;
    std::vector<std::shared_ptr<ZvPathDetail>> paths;
};

// Every host callback as one line, in delivery order; a callback that does
// not arrive on the callback queue is marked.
class Host : public AccCallback, public ZvMeasureCallback, public ZvAccStatusCallback {
  public:
    void onAccSuccess(const std::string &ip, int64_t port) override {
        add("success " + ip + " " + std::to_string(port));
    }
    void onAccFail(const ZvError &e) override {
        add("fail " + std::to_string(e.code()) + " " +
            (e.localizedFailureReason() ? *e.localizedFailureReason() : e.localizedDescription()));
    }
    void onAccStateChanged(bool state, int64_t code) override {
        add(std::string("state ") + (state ? "1" : "0") + " " + std::to_string(code));
    }
    void onAccStatusChange(int64_t status, int64_t code, int64_t type) override {
        add("status " + std::to_string(status) + " " + std::to_string(code) + " " +
            std::to_string(type));
    }
    void onAccDataUpdate(int64_t tRx, int64_t tTx,
                         const std::vector<std::shared_ptr<ZvPathDetail>> &paths) override {
        if (!t_on_callback_queue) add("data off the callback queue");
        std::lock_guard<std::mutex> lock(mu);
        reports.push_back({tRx, tTx, paths});
    }
    void onSummaryInfoUpdate(const std::string &summary) override {
        if (!t_on_callback_queue) add("summary off the callback queue");
        std::lock_guard<std::mutex> lock(mu);
        summaries.push_back(summary);
        if (summaryLines) events.push_back("summary");
    }
    void add(const std::string &s) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(t_on_callback_queue ? s : s + " (off the callback queue)");
    }
    V take() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(events, {});
    }
    bool has(const std::string &s) {
        std::lock_guard<std::mutex> lock(mu);
        return std::find(events.begin(), events.end(), s) != events.end();
    }
    bool hasPrefix(const std::string &s) {
        std::lock_guard<std::mutex> lock(mu);
        for (auto &e : events)
            if (e.rfind(s, 0) == 0) return true;
        return false;
    }
    std::vector<Report> takeReports() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(reports, {});
    }
    size_t reportCount() {
        std::lock_guard<std::mutex> lock(mu);
        return reports.size();
    }
    std::vector<std::string> takeSummaries() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(summaries, {});
    }
    std::mutex mu;
    V events;
    bool summaryLines = false;  // summaries take their place among the events too
    std::vector<Report> reports;
    std::vector<std::string> summaries;
};

class SdkEndToEnd : public ::testing::Test {
  protected:
    // Within the namespace the test may have entered: the client, its
    // queues, the network monitor and the callback queue are made here.
    void MakeClient() {
        ZvNetworkMonitor::setShared(nullptr);
        ZvNetworkMonitor::shared()->currentState();  // the first path
        callbackQueue_ = std::make_shared<ZvSerialQueue>("host.callbacks");
        client_ = ZvAccClient::create();
        std::weak_ptr<ZvSerialQueue> q = callbackQueue_;
        client_->setupCallbackQueue([q](std::function<void()> fn) {
            if (auto queue = q.lock())
                queue->async([fn] {
                    t_on_callback_queue = true;
                    fn();
                    t_on_callback_queue = false;
                });
        });
        client_->setAccType(AccType::socks5);
        client_->setupDatakey("data-key", "device-1");
        host_ = std::make_shared<Host>();
        client_->registerAccCallback(host_);
        client_->registerMeasureCallback(host_);
        ZvCallbackManager::status().registerAccStatusCallback(host_);
        zv_seams().registerFlow = [this](const ZvRegisterParam &, AccMode) {
            return ZvResult<RegisterResult>::ok(RegisterResult{nullptr, token_});
        };
        // Registration is faked: there is nothing of it to forget.
        zv_seams().invalidateRegistration = [] {};
        Drain();
    }
    void TearDown() override {
        if (client_) {
            client_->stop();
            Drain();
            client_->unRegisterAccCallback(host_);
            client_->unRegisterMeasureCallback(host_);
            ZvCallbackManager::status().unRegisterAccStatusCallback(host_);
            Drain();
        }
        zv_seams_reset();
        ZvCallbackManager::setCallbackQueue(nullptr);
        client_.reset();
        callbackQueue_.reset();
        ZvNetworkMonitor::setShared(nullptr);
    }
    // Waits for the work queue (queued engine stops) and the callback queue.
    void Drain() {
        client_->impl().workQueue->sync([] {});
        callbackQueue_->sync([] {});
    }
    std::shared_ptr<AccConfig> Config(const std::string &nodeIp, int nodePort, AccMode mode,
                                      int socksPort) {
        auto c = std::make_shared<AccConfig>();
        c->node = std::make_shared<AccNode>(std::vector<std::string>{nodeIp}, nodePort);
        c->accMode = mode;
        c->socksProxyPort = socksPort;
        c->pingInterval = 1;
        return c;
    }
    // Starts and waits for started or a failure.
    void StartAndWait(const std::shared_ptr<AccConfig> &c, int ms = 20000) {
        client_->start(c);
        EXPECT_TRUE(
            eventually([&] { return host_->has("status 3 0 2") || host_->hasPrefix("fail"); }, ms));
        Drain();
    }
    void StopAndWait() {
        client_->stop();
        Drain();
        EXPECT_EQ(client_->status(), AccStatus::idle);
    }
    // The callbacks without network reports (which depend on the machine).
    V Events() {
        V out;
        for (auto &e : host_->take())
            if (e.rfind("network", 0) != 0) out.push_back(e);
        return out;
    }

    std::string token_ = "tok-good";
    std::shared_ptr<ZvSerialQueue> callbackQueue_;
    std::shared_ptr<ZvAccClient> client_;
    std::shared_ptr<Host> host_;
};

class LoopbackEndToEnd : public SdkEndToEnd {
  protected:
    void SetUp() override {
        char cert[] = "/tmp/zv_e2e_cert_XXXXXX";
        const int fd = mkstemp(cert);
        ASSERT_GE(fd, 0);
        close(fd);
        AccessNode::Options o;
        o.args = {"--write-cert", cert};
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        nodePem_ = read_text_file(cert);
        unlink(cert);
        MakeClient();
    }
    void TearDown() override {
        SdkEndToEnd::TearDown();
        node_.stop(SIGTERM);
    }
    AccessNode node_;
    std::string nodePem_;  // the node's certificate
};

// The host's log lines.
class LogLines : public ZvLoggerDelegate {
  public:
    void didReceiveLog(const std::string &line) override {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
    }
    bool saw(const std::string &text) {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }
    V lines() {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

  private:
    std::mutex mu_;
    V lines_;
};

TEST_F(LoopbackEndToEnd, EachModeStartsCarriesTrafficAndStopsClean) {
    const std::string body = random_bytes(2 << 20, 7);
    TcpServer http([&body](int fd) { serve_http(fd, body); });
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/file";
    const int threads = count_threads(), fds = count_entries("/proc/self/fd");
    for (AccMode mode : {AccMode::redundant, AccMode::fastSwitching}) {
        SCOPED_TRACE(description(mode));
        const int socks = free_port();
        StartAndWait(Config("127.0.0.1", node_.port(), mode, socks));
        ASSERT_EQ(client_->status(), AccStatus::started);
        std::string got;
        EXPECT_EQ(curl_via(socks, url, &got), 0);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body) << "body differs";
        StopAndWait();
        const std::string node = "127.0.0.1 " + std::to_string(node_.port());
        EXPECT_EQ(Events(), (V{"status 1 0 2", "status 3 0 2", "success " + node, "state 1 0",
                               "status 0 1 2", "state 0 1"}));
        EXPECT_TRUE(eventually([&] { return count_threads() == threads; }, 3000))
            << count_threads() << " threads, " << threads << " before";
        // The HTTP server's side of the fetch closes on its own thread.
        EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") == fds; }, 3000))
            << count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
        // Nothing listens on the SOCKS5 port any more.
        int port = 0;
        const int fd = listen_on("127.0.0.1", &port, socks, true);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
}

// Each failure ends in idle with the engine's code and text, leaves nothing
// running, and the next start succeeds.
TEST_F(LoopbackEndToEnd, FailuresEndIdleWithTheirCodes) {
    int busyPort = 0;
    const int busy = listen_on("127.0.0.1", &busyPort);
    ASSERT_GE(busy, 0);
    struct Case {
        const char *name;
        std::string token;
        int socksPort;
        std::string fail;
    } cases[] = {
        {"refused token", "tok-bad", 0, "fail 105 auth fail, token refused"},
        {"SOCKS5 port in use", "tok-good", busyPort, "fail 109 socket create error"},
    };
    const int threads = count_threads(), fds = count_entries("/proc/self/fd");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        token_ = c.token;
        StartAndWait(Config("127.0.0.1", node_.port(), AccMode::redundant,
                            c.socksPort ? c.socksPort : free_port()));
        EXPECT_EQ(client_->status(), AccStatus::idle);
        auto ev = Events();
        ASSERT_GE(ev.size(), 3u);
        EXPECT_EQ(V(ev.begin(), ev.begin() + 2), (V{"status 1 0 2", "status 0 2 2"}));
        EXPECT_EQ(ev.back(), c.fail);
        EXPECT_TRUE(eventually([&] { return count_threads() == threads; }, 3000));
        // Closing may still be under way when the failure is reported; a leak
        // still fails.
        EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") == fds; }, 3000))
            << count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
        // Not refused with "multipath core is started already".
        token_ = "tok-good";
        StartAndWait(Config("127.0.0.1", node_.port(), AccMode::redundant, free_port()));
        EXPECT_EQ(client_->status(), AccStatus::started);
        StopAndWait();
        Events();
    }
    close(busy);
}

// The configuration's trust decides whether the node's certificate passes:
// its key pinned or its certificate as anchor starts; a wrong pin ends the
// start with the handshake code, and the host's log says why.
TEST_F(LoopbackEndToEnd, NodeCertificateIsHeldToTheConfiguredTrust) {
    HandshakeTimeout short_handshake(std::chrono::milliseconds(1000));
    const std::string pin = pin_of_pem(nodePem_);
    ASSERT_EQ(64u, pin.size());
    auto log = std::make_shared<LogLines>();
    client_->setupLogDelegate(log);
    client_->setupLogLevel(LogLevel::info);
    const std::string refused = "server certificate matches no pinned key or trust anchor";
    const std::string unchecked = "the access node's certificate is not checked";
    struct Case {
        const char *name;
        std::string anchors;
        V pins;
        bool starts;
    } cases[] = {
        {"pinned", "", {pin}, true},
        {"anchored", nodePem_, {}, true},
        {"not set", "", {}, true},
        {"wrong pin", "", {std::string(64, 'f')}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        auto config = Config("127.0.0.1", node_.port(), AccMode::redundant, free_port());
        config->nodeTrustAnchors = c.anchors;
        config->nodeTrustPins = c.pins;
        StartAndWait(config);
        auto ev = Events();
        if (c.starts) {
            EXPECT_EQ(client_->status(), AccStatus::started);
            StopAndWait();
            Events();
        } else {
            EXPECT_EQ(client_->status(), AccStatus::idle);
            ASSERT_FALSE(ev.empty());
            EXPECT_EQ(ev.back(), "fail 107 hand shark fail");
        }
        EXPECT_EQ(!c.starts, log->saw(refused));
        EXPECT_EQ(c.anchors.empty() && c.pins.empty(), log->saw(unchecked));
    }
    // A pin that is not one is refused before the engine starts.
    auto config = Config("127.0.0.1", node_.port(), AccMode::redundant, free_port());
    config->nodeTrustPins = {"sha256//" + pin};
    StartAndWait(config);
    EXPECT_EQ(client_->status(), AccStatus::idle);
    auto ev = Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().rfind("fail -17 node trust refused: pin", 0), 0u) << ev.back();
    client_->setupLogDelegate(nullptr);
}

// A node that never answers: a bound UDP socket nobody reads (no ICMP
// either), so a start to it waits for the node the full handshake time-out.
class SilentNode {
  public:
    SilentNode() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd_, (sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentNode() { close(fd_); }
    int port() const { return port_; }
    // Forgets what arrived so far.
    void drain() {
        char buf[2048];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    // A client's packet arrives within ms: its start waits for the answer.
    bool hears_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The host's callbacks as letters: L launching, S started, K success, U
// state up, I idle by stop, E idle by error, D state down, F failure, R
// refused start (-50), M summary, X anything else.
std::string letters(const V &events) {
    std::string out;
    for (const std::string &e : events) {
        if (e == "status 1 0 2") out += 'L';
        else if (e == "status 3 0 2") out += 'S';
        else if (e == "status 0 1 2") out += 'I';
        else if (e == "status 0 2 2") out += 'E';
        else if (e.rfind("success ", 0) == 0) out += 'K';
        else if (e == "state 1 0") out += 'U';
        else if (e.rfind("state 0 ", 0) == 0) out += 'D';
        else if (e.rfind("fail -50 ", 0) == 0) out += 'R';
        else if (e.rfind("fail ", 0) == 0) out += 'F';
        else if (e == "summary") out += 'M';
        else out += 'X';
    }
    return out;
}

// A host program against the node, its main thread serving the host's
// executor and proxy plug-in: a stop made while the start's change to
// started is being told (from onAccSuccess, from the main thread as it reads
// started, or from the main thread while the plug-in waits for it) never
// waits for that telling, whatever the executor (the default queue, one
// that runs each block at once, one that hands each block to the main
// thread and waits). Each ends idle with the proxy disabled last, no
// network listener kept and nothing listening on the SOCKS5 port.
TEST_F(LoopbackEndToEnd, AStopWhileTheStartIsToldEndsIdleUnderEachExecutor) {
    using test::Executor;
    using test::StopFrom;
    test::HostMain main;
    const std::string node = "127.0.0.1 " + std::to_string(node_.port());
    for (auto &[executor, executorName] : test::kExecutors) {
        for (auto &[from, fromName] : test::kStops) {
            SCOPED_TRACE(std::string(executorName) + ", " + fromName);
            test::useExecutor(*client_, executor, main);
            auto rec = std::make_shared<test::HostRecorder>();
            client_->registerAccCallback(rec);
            client_->registerMeasureCallback(rec);
            ZvCallbackManager::status().registerAccStatusCallback(rec);
            ZvCallbackManager::callbackQueue()->sync([] {});
            auto plugin = std::make_shared<test::MainThreadProxyPlugin>(main);
            plugin->port = (uint16_t)free_port();
            AccPluginManager::shared().setAccProxyPlugin(plugin);

            std::atomic<bool> readStarted{false}, stopped{false};
            auto stop = [&] {
                client_->stop();
                stopped = true;
            };
            if (from == StopFrom::successCallback) rec->onSuccess = stop;
            if (from == StopFrom::mainOnReadingStarted)
                rec->onStarted = [&] { readStarted = true; };
            if (from == StopFrom::mainWhilePluginWaits) plugin->onMain = stop;
            client_->start(Config("127.0.0.1", node_.port(), AccMode::redundant, 0));
            bool settled = main.serveUntil(
                [&] {
                    return stopped && rec->saw("status 0 1 2") && rec->saw("state 0 1") &&
                           plugin->settled().size() == 2;
                },
                [&] {
                    if (readStarted && !stopped) stop();
                });
            EXPECT_TRUE(settled) << testing::PrintToString(rec->take());
            std::atomic<bool> drained{false};
            client_->impl().workQueue->async([&] { drained = true; });
            EXPECT_TRUE(main.serveUntil([&] { return drained.load(); }, [] {}));
            EXPECT_EQ(main.failedHandOvers.exchange(0), 0)
                << "a hand-over to the main thread waited in vain";
            EXPECT_EQ(client_->status(), AccStatus::idle);
            EXPECT_EQ(plugin->settled(), (std::vector<bool>{true, false}));
            // The monitor holds its listeners: the client's own reference is the only one left.
            EXPECT_EQ(client_->impl().networkListener().use_count(), 2);
            V told;
            for (auto &e : rec->take())
                if (e.rfind("network", 0) != 0) told.push_back(e);
            EXPECT_EQ(told, (V{"status 1 0 2", "status 3 0 2", "success " + node, "state 1 0",
                               "status 0 1 2", "state 0 1"}));
            int port = 0;
            const int fd = listen_on("127.0.0.1", &port, plugin->port, true);
            EXPECT_GE(fd, 0) << "the SOCKS5 port is still taken";
            if (fd >= 0) close(fd);

            client_->unRegisterAccCallback(rec);
            client_->unRegisterMeasureCallback(rec);
            ZvCallbackManager::status().unRegisterAccStatusCallback(rec);
            ZvCallbackManager::callbackQueue()->sync([] {});
            AccPluginManager::shared().setAccProxyPlugin(nullptr);
        }
    }
    // Not the executor that hands blocks to `main`: it ends with the test.
    ZvCallbackManager::setCallbackQueue(nullptr);
}

// Quick sequences of start and stop, some while a start still waits for a
// node that never answers. Every start gets exactly one answer: its
// success, its failure with the summary, or the stop's idle with the
// summary (a start refused while another runs: -50); a start after a stop
// is answered as soon as its own node answers, not when the stopped one
// would have given up (three handshakes of 10 s); and nothing comes late.
TEST_F(LoopbackEndToEnd, EveryStartInQuickSequencesGetsOneAnswer) {
    enum Op { kStartSilent, kStartGood, kWaitPending, kStop };
    struct Step {
        Op op;
        int msBefore;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int refused;  // starts answered -50
    } cases[] = {
        {"stop while a start waits for a silent node, then start",
         {{kStartSilent, 0}, {kWaitPending, 0}, {kStop, 0}, {kStartGood, 0}},
         0},
        {"the same twice",
         {{kStartSilent, 0},
          {kWaitPending, 0},
          {kStop, 0},
          {kStartSilent, 0},
          {kWaitPending, 0},
          {kStop, 0},
          {kStartGood, 0}},
         0},
        {"a second start while one waits, stop, start",
         {{kStartSilent, 0}, {kWaitPending, 0}, {kStartGood, 0}, {kStop, 0}, {kStartGood, 0}},
         1},
        {"stop right after start", {{kStartGood, 0}, {kStop, 0}}, 0},
        {"start, stop, start at once", {{kStartGood, 0}, {kStop, 0}, {kStartGood, 0}}, 0},
        {"start-stop-start-stop at 0 ms",
         {{kStartGood, 0}, {kStop, 0}, {kStartGood, 0}, {kStop, 0}},
         0},
        {"start-stop-start-stop at 30 ms",
         {{kStartGood, 0}, {kStop, 30}, {kStartGood, 30}, {kStop, 30}},
         0},
        {"start-stop-start-stop at 100 ms",
         {{kStartGood, 0}, {kStop, 100}, {kStartGood, 100}, {kStop, 100}},
         0},
        {"two starts", {{kStartGood, 0}, {kStartGood, 0}}, 1},
    };
    SilentNode silent;
    ASSERT_GT(silent.port(), 0);
    host_->summaryLines = true;
    // Every start answered, each session perhaps still running.
    const std::regex answered("^(L(IM|EFM|SKU(IDM|EDFM)?))*$");
    const std::regex ended("^(L(IM|EFM|SKU(IDM|EDFM)))*$");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        V events;
        // The letters without the refused starts, which come at any point.
        auto collect = [&] {
            for (auto &e : Events()) events.push_back(e);
            std::string l = letters(events);
            l.erase(std::remove(l.begin(), l.end(), 'R'), l.end());
            return l;
        };
        auto refused = [&] {
            const std::string l = letters(events);
            return (int)std::count(l.begin(), l.end(), 'R');
        };
        int starts = 0;
        bool lastIsStart = false;
        for (const Step &step : c.steps) {
            if (step.msBefore) std::this_thread::sleep_for(std::chrono::milliseconds(step.msBefore));
            switch (step.op) {
                case kStartSilent:
                    silent.drain();
                    client_->start(Config("127.0.0.1", silent.port(), AccMode::redundant,
                                          free_port()));
                    break;
                case kStartGood:
                    client_->start(Config("127.0.0.1", node_.port(), AccMode::redundant,
                                          free_port()));
                    break;
                case kWaitPending:
                    ASSERT_TRUE(silent.hears_within(10000)) << "the start sent nothing";
                    break;
                case kStop:
                    client_->stop();
                    break;
            }
            if (step.op == kStartSilent || step.op == kStartGood) starts++;
            if (step.op != kWaitPending) lastIsStart = step.op != kStop;
        }
        // The last start is answered once its own node answered.
        auto allAnswered = [&] {
            const std::string l = collect();
            return std::regex_match(l, answered) &&
                   std::count(l.begin(), l.end(), 'L') + refused() == starts;
        };
        EXPECT_TRUE(eventually(allAnswered, 15000)) << testing::PrintToString(events);
        // Nothing late: what the stopped starts still had under way on the
        // work queue is done after the drain.
        Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Drain();
        std::string l = collect();
        if (lastIsStart) {
            EXPECT_EQ(client_->status(), AccStatus::started) << l;
            EXPECT_TRUE(l.size() >= 4 && l.substr(l.size() - 4) == "LSKU") << l;
        }
        client_->stop();
        Drain();
        l = collect();
        EXPECT_EQ(client_->status(), AccStatus::idle);
        EXPECT_TRUE(std::regex_match(l, ended)) << l << " " << testing::PrintToString(events);
        EXPECT_EQ(refused(), c.refused) << testing::PrintToString(events);
        EXPECT_EQ(std::count(l.begin(), l.end(), 'L') + c.refused, starts) << l;
        host_->takeSummaries();
    }
}

// Two host threads call start() at the same moment, round after round,
// against the node and against a node that never answers: one start
// begins, the other is answered at once with -50 and the status it met;
// the one that began is answered once too (its success, or the stop's idle
// with its summary), and nothing comes late.
TEST_F(LoopbackEndToEnd, TwoStartsAtOnceAreEachAnsweredOnce) {
    struct Case {
        const char *name;
        bool silentNode;
        const char *ended;  // the letters of the round, but the refused start
    } cases[] = {{"the node", false, "LSKUIDM"}, {"a node that never answers", true, "LIM"}};
    SilentNode silent;
    ASSERT_GT(silent.port(), 0);
    host_->summaryLines = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 10; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            silent.drain();
            const int port = c.silentNode ? silent.port() : node_.port();
            std::latch together(2);
            auto start = [&] {
                auto config = Config("127.0.0.1", port, AccMode::redundant, free_port());
                together.arrive_and_wait();
                client_->start(config);
            };
            std::thread a(start), b(start);
            a.join();
            b.join();
            V events;
            auto collect = [&] {
                callbackQueue_->sync([] {});
                for (auto &e : Events()) events.push_back(e);
                return letters(events);
            };
            auto has = [&](char letter) { return collect().find(letter) != std::string::npos; };
            // The refused start is answered before start() returns.
            EXPECT_TRUE(has('R')) << testing::PrintToString(events);
            if (c.silentNode) {
                ASSERT_TRUE(silent.hears_within(10000)) << "the start sent nothing";
            } else {
                EXPECT_TRUE(eventually([&] { return has('K') || has('F'); }, 20000))
                    << testing::PrintToString(events);
            }
            client_->stop();
            Drain();
            std::string l = collect();
            EXPECT_EQ(client_->status(), AccStatus::idle);
            EXPECT_EQ(std::count(l.begin(), l.end(), 'R'), 1) << testing::PrintToString(events);
            l.erase(std::remove(l.begin(), l.end(), 'R'), l.end());
            EXPECT_EQ(l, c.ended) << testing::PrintToString(events);
            for (auto &e : events) {
                if (e.rfind("fail -50 ", 0) == 0) {
                    EXPECT_EQ(e.rfind("fail -50 current status is ", 0), 0u) << e;
                }
            }
            host_->takeSummaries();
        }
    }
}

// Sums of one counter over the node's `stats` lines that start with `head`.
uint64_t node_count(const std::string &stats, const std::string &head, const std::string &key) {
    uint64_t sum = 0;
    std::istringstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        if (!(words >> w) || w != head) continue;
        while (words >> w)
            if (w == key && words >> w) sum += strtoull(w.c_str(), nullptr, 10);
    }
    return sum;
}

// HTTP/1.0 echo: the request's body comes back as the response's.
void serve_echo(int fd) {
    std::string req;
    char buf[65536];
    size_t head;
    while ((head = req.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, (size_t)n);
    }
    const size_t at = req.find("Content-Length: ");
    const size_t want = at < head ? strtoul(req.c_str() + at + 16, nullptr, 10) : 0;
    std::string body = req.substr(head + 4);
    while (body.size() < want) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, (size_t)n);
    }
    write_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
}

// A forger on the path: the node changes one byte of some datagrams each
// way. Changed packets do not open, so both ends drop and count them, and
// the bytes sent up and back arrive whole.
TEST_F(LoopbackEndToEnd, ForgedBytesAreDroppedAndTheFileArrivesWhole) {
    const std::string body = random_bytes(1 << 20, 11);
    char path[] = "/tmp/zv_e2e_body_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)body.size(), write(fd, body.data(), body.size()));
    close(fd);
    TcpServer http(serve_echo);
    auto log = std::make_shared<LogLines>();
    client_->setupLogDelegate(log);
    client_->setupLogLevel(LogLevel::info);
    const int socks = free_port();
    StartAndWait(Config("127.0.0.1", node_.port(), AccMode::fastSwitching, socks));
    ASSERT_EQ(client_->status(), AccStatus::started);
    ASSERT_EQ("ok\n", node_.command("impair all flip=0.03"));
    std::string got;
    EXPECT_EQ(run_curl({"--socks5", "127.0.0.1:" + std::to_string(socks), "-H", "Expect:",
                        "--data-binary", std::string("@") + path,
                        "http://127.0.0.1:" + std::to_string(http.port()) + "/echo"},
                       &got, 60),
              0);
    unlink(path);
    EXPECT_TRUE(got == body) << got.size() << " bytes";
    const std::string stats = node_.command("stats");
    EXPECT_GT(node_count(stats, "impairment", "flipped_out"), 0u) << stats;
    const uint64_t flipped_in = node_count(stats, "impairment", "flipped_in");
    EXPECT_GT(flipped_in, 0u) << stats;
    EXPECT_GE(node_count(stats, "path", "undecryptable"), flipped_in) << stats;
    StopAndWait();
    // The client's count, from the line it logs when the connection ends.
    ZvLogger::flush();
    unsigned long long received = 0, undecryptable = 0;
    for (const std::string &l : log->lines()) {
        const size_t at = l.find("received ");
        if (at != std::string::npos &&
            sscanf(l.c_str() + at, "received %llu packets, of which %llu were not decryptable",
                   &received, &undecryptable) == 2)
            break;
    }
    EXPECT_GT(received, 0u);
    EXPECT_GT(undecryptable, 0u);
    client_->setupLogDelegate(nullptr);
}

// The engine tries three times, each with the handshake time-out (1 s here).
TEST_F(LoopbackEndToEnd, UnreachableNodeFailsWithTheHandshakeCode) {
    HandshakeTimeout short_handshake(std::chrono::milliseconds(1000));
    const int threads = count_threads(), fds = count_entries("/proc/self/fd");
    StartAndWait(Config("127.0.0.1", free_port(), AccMode::fastSwitching, free_port()), 45000);
    EXPECT_EQ(client_->status(), AccStatus::idle);
    EXPECT_EQ(Events(), (V{"status 1 0 2", "status 0 2 2", "fail 107 hand shark fail"}));
    EXPECT_TRUE(eventually([&] { return count_threads() == threads; }, 3000));
    // Fewer is no leak: an earlier test's descriptor may close meanwhile.
    EXPECT_LE(count_entries("/proc/self/fd"), fds);
}

// Two links in namespaces: wl0 (Wi-Fi, 10.76.1.2) and ww0 (cellular,
// 10.76.2.2) to the node on 10.76.9.1. The test thread enters the client
// namespace before the client is made, so its queues, the engine and the
// network monitor live there; curl runs there too, the HTTP server in the
// node's namespace.
class NetnsEndToEnd : public SdkEndToEnd {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net_, "zvs",
                               {"10.76.1.2/24", "10.76.2.2/24", "10.76.1.1/24", "10.76.2.1/24",
                                "10.76.9.1/32", "10.76.9.1/32"});
        AccessNode::Options o;
        o.listen = {"10.76.9.1:0"};
        o.netns = net_.node;
        o.tokens = "tok-good\n" + std::string(kCaptureToken) + "\n";
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        client_ns_ = std::make_unique<InNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok());
        MakeClient();
    }
    void TearDown() override {
        SdkEndToEnd::TearDown();
        zv_if_kind_unset(nullptr);
        client_ns_.reset();
        node_.stop(SIGTERM);
    }
    // Makes the HTTP server inside the node's namespace.
    std::unique_ptr<TcpServer> ServerInNode(const std::string &body) {
        std::unique_ptr<TcpServer> server;
        InNetns in(net_.node);
        if (in.ok())
            server = std::make_unique<TcpServer>([body](int fd) { serve_http(fd, body); },
                                                 "10.76.9.1");
        return server;
    }

    // A token nothing else on the wire could spell.
    static constexpr const char *kCaptureToken = "zv-capture-token-5d1e8b27c4";

    TwoLinkNetns net_;
    AccessNode node_;
    std::unique_ptr<InNetns> client_ns_;
};

// Both links captured at the node's side during a fetch through the proxy.
// Sealed (the default), neither the token of Control.Auth nor the file's
// marker shows in any datagram; in cleartext mode, asked for by the
// configuration, both do, and the host's log says so at every start.
TEST_F(NetnsEndToEnd, CaptureOnBothLinksShowsTokenAndFileOnlyInCleartextMode) {
    const std::string marker = "zv-capture-marker-3f9a41c0";
    std::string body;
    while (body.size() < (1u << 20)) body += marker + " line " + std::to_string(body.size()) + "\n";
    auto http = ServerInNode(body);
    ASSERT_TRUE(http);
    auto log = std::make_shared<LogLines>();
    client_->setupLogDelegate(log);
    client_->setupLogLevel(LogLevel::warn);
    const std::string warning = "crosses the network readable and unprotected";
    token_ = kCaptureToken;
    for (bool encryption : {true, false}) {
        SCOPED_TRACE(encryption ? "sealed" : "cleartext");
        log->clear();
        LinkCapture capture(net_.node, {"p0", "p1"}, (uint16_t)node_.port(),
                            {kCaptureToken, marker});
        ASSERT_TRUE(capture.ok());
        const int socks = free_port();
        auto cfg = Config("10.76.9.1", node_.port(), AccMode::redundant, socks);
        cfg->encryption = encryption;
        StartAndWait(cfg);
        ASSERT_EQ(client_->status(), AccStatus::started);
        // Both links carry a path before the fetch.
        ASSERT_TRUE(eventually(
            [&] {
                const std::string stats = node_.command("stats");
                return stats.find("addr 10.76.1.2:") != std::string::npos &&
                       stats.find("addr 10.76.2.2:") != std::string::npos;
            },
            10000));
        std::string got;
        EXPECT_EQ(curl_via(socks, "http://10.76.9.1:" + std::to_string(http->port()) + "/f", &got),
                  0);
        EXPECT_TRUE(got == body) << got.size() << " bytes";
        const std::string stats = node_.command("stats");
        EXPECT_NE(std::string::npos, stats.find(encryption ? " cleartext 0" : " cleartext 1"))
            << stats;
        StopAndWait();
        Events();
        capture.stop();
        bool token = false, file = false;
        for (const auto &l : capture.links()) {
            SCOPED_TRACE(l.name);
            EXPECT_GT(l.datagrams, 0u) << "nothing captured";
            token |= l.found[0];
            file |= l.found[1];
        }
        EXPECT_EQ(!encryption, token);
        EXPECT_EQ(!encryption, file);
        EXPECT_EQ(!encryption, log->saw(warning));
    }
    client_->setupLogDelegate(nullptr);
    client_->setupLogLevel(LogLevel::info);
}

// Records name the link each path runs over, end with "tun", and their rates
// times the interval add up to at least the bytes fetched and at most what
// the session received (over every path, the first included). The stop
// delivers the session's summary, whose figures follow the same session.
TEST_F(NetnsEndToEnd, StatisticsAndSummaryAgreeWithTheBytesMoved) {
    const std::string body = random_bytes(6 << 20, 9);
    auto http = ServerInNode(body);
    ASSERT_TRUE(http);
    const int socks = free_port();
    const int64_t interval = 2;
    auto cfg = Config("10.76.9.1", node_.port(), AccMode::redundant, socks);
    cfg->pingInterval = interval;
    StartAndWait(cfg);
    ASSERT_EQ(client_->status(), AccStatus::started);
    // Both links carry a path; the session total before the fetch.
    int64_t startRx = 0;
    auto both = [&] {
        for (auto &r : host_->takeReports()) {
            startRx = r.tRx;
            bool wl = false, ww = false;
            for (auto &p : r.paths) {
                wl |= p->InterfaceName() == "wl0" && p->type() == ZvInterfaceType::wifi;
                ww |= p->InterfaceName() == "ww0" && p->type() == ZvInterfaceType::mobile;
            }
            if (wl && ww) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(both, 15000)) << "no report with both links";
    std::string got;
    EXPECT_EQ(curl_via(socks, "http://10.76.9.1:" + std::to_string(http->port()) + "/f", &got), 0);
    EXPECT_TRUE(got == body) << got.size() << " bytes";
    // One more interval for the last bytes to be counted, and one to spare.
    const size_t after = host_->reportCount();
    ASSERT_TRUE(eventually([&] { return host_->reportCount() >= after + 2; }, 4 * 1000 * interval));
    auto reports = host_->takeReports();
    ASSERT_GE(reports.size(), 2u);
    int64_t rx = 0;
    for (auto &r : reports) {
        ASSERT_FALSE(r.paths.empty());
        auto &tun = *r.paths.back();
        EXPECT_EQ(tun.InterfaceName(), "tun");
        EXPECT_EQ(tun.type(), ZvInterfaceType::acc);
        for (size_t i = 0; i + 1 < r.paths.size(); i++) {
            auto &p = *r.paths[i];
            EXPECT_TRUE(p.InterfaceName() == "wl0" || p.InterfaceName() == "ww0");
            EXPECT_GE(p.peakRxBytes, p.rxBytes());
            rx += p.rxBytes() * interval;
        }
    }
    const int64_t sessionRx = reports.back().tRx - startRx;
    EXPECT_GE(rx, (int64_t)body.size());
    EXPECT_LE(rx, sessionRx + 2 * interval);

    auto svc = client_->impl().service();
    ASSERT_TRUE(svc && svc->native());
    const auto connectionId = svc->native()->getConnectionID();
    ASSERT_TRUE(connectionId && !connectionId->empty());
    host_->takeSummaries();
    StopAndWait();
    auto summaries = host_->takeSummaries();
    ASSERT_EQ(summaries.size(), 1u);
    const auto j = nlohmann::json::parse(summaries[0]);
    EXPECT_EQ(j.size(), 22u);
    EXPECT_EQ(j["accType"], "socks5");
    EXPECT_EQ(j["accMode"], 2);
    EXPECT_EQ(j["deviceId"], "device-1");
    EXPECT_EQ(j["isAccSuccess"], true);
    EXPECT_EQ(j["connectId"], *connectionId);
    EXPECT_EQ(j["publicIp"], "10.76.9.1");
    EXPECT_GT(j["connectTime"].get<int64_t>(), 0);
    EXPECT_EQ(j["endTime"].get<int64_t>() - j["startTime"].get<int64_t>(),
              j["connectTime"].get<int64_t>());
    EXPECT_EQ(j["endReason"], 1);
    EXPECT_EQ(j["accFailReason"], 0);
    EXPECT_EQ(j["detectIpInfo"], "{}");
    EXPECT_EQ(j["userMobileDataEnable"], true);
    EXPECT_GT(j["maxRx"].get<int64_t>(), 0);
    int64_t totalRx = 0;
    std::set<int64_t> types;
    for (auto &d : j["pathDetails"]) {
        types.insert(d["type"].get<int64_t>());
        totalRx += d["TotalRxBytes"].get<int64_t>();
    }
    EXPECT_EQ(types, (std::set<int64_t>{rawValue(ZvInterfaceType::mobile),
                                        rawValue(ZvInterfaceType::wifi)}));
    EXPECT_GE(totalRx, (int64_t)body.size());
    // The engine's status reports were noted along the way (0: the proxy is up).
    bool engineStatus = false;
    for (auto &e : j["events"])
        engineStatus |= e["event"] == 0 &&
                        e["msg"].get<std::string>().rfind("socks5 core Status: 0", 0) == 0;
    EXPECT_TRUE(engineStatus) << j["events"].dump();
}

}  // namespace
}  // namespace zvacc
