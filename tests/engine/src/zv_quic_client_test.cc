// StartMultipathCore and StopMultipathCore against the test access node over
// real UDP on loopback: handshake and Control.Auth, refused tokens, failed
// handshakes, teardown, reconnection, spoofed packets and the statistics
// report; and the engine client's small helpers.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_logger.h"
#include "peer/peer_conn.h"
#include "support/access_node.h"
#include "support/cert_text.h"
#include "support/handshake_timeout.h"
#include "support/proc_counts.h"
#include "support/test_util.h"
#include "zv_api_internal.h"
#include "zv_engine.h"
#include "zv_quic_client.h"

namespace {

struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<long, std::string>> status;
    std::vector<std::string> stats;

    template <class Pred>
    bool wait_for(Pred pred, int seconds) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }
};
Reports g_reports;

void on_status(void *, long code, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    g_reports.status.emplace_back(code, text ? std::string(text, len) : "");
    g_reports.cv.notify_all();
}

void on_stat(void *, const char *json, int len) {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    g_reports.stats.emplace_back(json, (size_t)len);
    g_reports.cv.notify_all();
}

std::vector<std::pair<long, std::string>> status_reports() {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    return g_reports.status;
}

std::vector<std::string> stat_reports() {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    return g_reports.stats;
}

// A UDP socket bound to ip and a free port.
struct UdpSocket {
    int fd = -1;
    sockaddr_in addr{};
    explicit UdpSocket(const char *ip) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0 ||
            getsockname(fd, (sockaddr *)&addr, &len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UdpSocket() {
        if (fd >= 0) close(fd);
    }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    int port() const { return ntohs(addr.sin_port); }
    // Whether a datagram arrives within ms.
    bool receives_within(int ms) const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
};

std::string last_error() {
    char *e = GetError();
    std::string s = e ? e : "";
    FreeString(&e);
    return s;
}

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_reports.mu);
            g_reports.status.clear();
            g_reports.stats.clear();
        }
        InitMultipathService(on_status);
        ASSERT_TRUE(node_.start({})) << "access node did not start";
        addr_ = "127.0.0.1:" + std::to_string(node_.port());
    }
    void TearDown() override {
        StopMultipathCore();
        InitMultipathService(nullptr);
        InitStatService(nullptr, 0);
    }

    int Start(int64_t mode, const char *token = "tok-good", int port = 0) {
        if (port) addr_ = "127.0.0.1:" + std::to_string(port);
        zv_core_profile core{};
        core.remote_addr = addr_.c_str();
        core.port = port ? port : node_.port();
        core.mode = mode;
        core.token = token;
        core.encryption_mode = encryption_mode_;
        return StartMultipathCore(core, zv_debug_profile{});
    }

    AccessNode node_;
    std::string addr_;
    int64_t encryption_mode_ = 0;  // the profile's: 1 asks for cleartext mode
};

std::vector<std::string> g_log;
void on_log(void *, const char *line, int length) {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    g_log.emplace_back(line, (size_t)length);
}

// Log lines of the engine at the host's level (info unless given) while it
// lives.
struct LogCapture {
    unsigned saved[N_MPQ_LOGGER_MODULES];
    explicit LogCapture(int level = 4) {
        mpq_get_log_levels(saved);
        clear();
        InitLogService(on_log, level);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(g_reports.mu);
        g_log.clear();
    }
    ~LogCapture() {
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
        mpq_put_log_levels(saved);
    }
    bool saw(const std::string &needle) {
        std::lock_guard<std::mutex> lock(g_reports.mu);
        for (auto &l : g_log)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

// Every mode the profile takes connects, with its scheduler mode and log line.
TEST_F(CoreTest, StartsAndStopsInEveryMode) {
    LogCapture log;
    struct {
        int64_t mode;
        uint32_t scheduler_mode;
        bool bonding_line;
    } cases[] = {{1, 0, true}, {2, 255, false}, {6, 255, false}, {7, 6, false}, {8, 6, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        log.clear();
        g_profile.skip_pacer_schedule = 0;
        ASSERT_EQ(0, Start(c.mode)) << last_error();
        EXPECT_EQ(g_profile.scheduler_mode, c.scheduler_mode);
        EXPECT_EQ(g_profile.skip_pacer_schedule, 1);
        char *id = nullptr;
        ASSERT_EQ(0, GetConnectionID(&id));
        EXPECT_EQ(16u, strlen(id));
        FreeString(&id);
        EXPECT_EQ(0, StopMultipathCore());
        EXPECT_EQ(-ZV_ERR_NOT_STARTED, StopMultipathCore());
        EXPECT_EQ(g_profile.engine_loop, nullptr);
        EXPECT_EQ(g_profile.token.data, nullptr);
        EXPECT_EQ(g_profile.host.data, nullptr);
        EXPECT_TRUE(log.saw("Use mode: " + std::to_string(c.scheduler_mode) +
                            ", enable_priority:0"));
        EXPECT_EQ(c.bonding_line, log.saw("Use mode: Default Bonding, enable_priority:0"));
    }
}

TEST_F(CoreTest, RefusedTokenFailsWithTheNodesText) {
    EXPECT_EQ(-ZV_ERR_AUTH, Start(2, "tok-bad"));
    EXPECT_EQ("auth fail, token refused", last_error());
    std::lock_guard<std::mutex> lock(g_reports.mu);
    ASSERT_EQ(3u, g_reports.status.size()) << "one report per attempt";
    for (const auto &r : g_reports.status) EXPECT_EQ(ZV_ERR_AUTH, r.first);
}

TEST_F(CoreTest, StopLeavesNoThreadOrDescriptor) {
    const int threads = count_threads();
    const int fds = count_entries("/proc/self/fd");
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, Start(2)) << last_error();
        EXPECT_GT(count_threads(), threads);
        ASSERT_EQ(0, StopMultipathCore());
        EXPECT_TRUE(threads_back_to(threads))
            << count_threads() << " threads, " << threads << " before";
        EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    }
    // A failed start leaves nothing behind either.
    EXPECT_EQ(-ZV_ERR_AUTH, Start(2, "tok-bad"));
    EXPECT_TRUE(threads_back_to(threads))
        << count_threads() << " threads, " << threads << " before";
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
}

TEST_F(CoreTest, ReconnectsAfterTheNodeClosesAndReportsOnlyFailedHandshakes) {
    ASSERT_EQ(0, Start(2)) << last_error();
    char *before = nullptr;
    ASSERT_EQ(0, GetConnectionID(&before));
    ASSERT_EQ(0, node_.stop(SIGTERM));  // CONNECTION_CLOSE to the client
    ASSERT_TRUE(node_.restart());
    // A new connection (new ID) once the client has reconnected.
    std::string now;
    for (int i = 0; i < 100 && (now.empty() || now == before); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char *id = nullptr;
        if (GetConnectionID(&id) == 0) now = id;
        FreeString(&id);
    }
    EXPECT_FALSE(now.empty());
    EXPECT_NE(std::string(before), now);
    FreeString(&before);
    std::lock_guard<std::mutex> lock(g_reports.mu);
    for (const auto &r : g_reports.status) EXPECT_NE(ZV_ERR_RECONNECT, r.first) << r.second;
}

std::string connection_id() {
    char *id = nullptr;
    std::string s;
    if (GetConnectionID(&id) == 0) s = id;
    FreeString(&id);
    return s;
}

std::vector<std::string> keys_of(const cJSON *object) {
    std::vector<std::string> keys;
    for (const cJSON *c = object ? object->child : nullptr; c; c = c->next) keys.push_back(c->string);
    return keys;
}

// The CID bytes packets carry: the reported ID is their reverse.
std::string wire_cid(const std::string &id) {
    std::string cid;
    for (size_t i = 0; i + 1 < id.size(); i += 2)
        cid.insert(cid.begin(), (char)std::stoi(id.substr(i, 2), nullptr, 16));
    return cid;
}

std::string hex(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

double number(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsNumber(item)) << key;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

std::string text(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    EXPECT_TRUE(cJSON_IsString(item)) << key;
    return cJSON_IsString(item) ? item->valuestring : "";
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// One path as the node's `stats` command lists it.
struct NodePath {
    int id;
    std::string ip;
    int port;
    uint64_t packets_in;
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<NodePath> node_paths(const std::string &stats) {
    std::vector<NodePath> out;
    for (const std::string &l : lines_of(stats)) {
        NodePath p{};
        char ip[64];
        unsigned long long in = 0;
        const size_t at = l.find(" in ");
        if (sscanf(l.c_str(), " path %d addr %63[0-9.]:%d", &p.id, ip, &p.port) != 3 ||
            at == std::string::npos || sscanf(l.c_str() + at, " in %llu/", &in) != 1)
            continue;
        p.ip = ip;
        p.packets_in = in;
        out.push_back(p);
    }
    return out;
}

// Whether the node lists the connection (by the CID its packets carry) with
// its handshake done and a stream open.
bool node_serves(const std::string &stats, const std::string &cid) {
    const std::string head = "conn " + hex(cid) + " handshake 1 ";
    for (const std::string &l : lines_of(stats)) {
        const size_t at = l.find(" streams ");
        int streams = 0;
        if (l.rfind(head, 0) == 0 && at != std::string::npos &&
            sscanf(l.c_str() + at, " streams %d", &streams) == 1 && streams > 0)
            return true;
    }
    return false;
}


TEST_F(CoreTest, StatisticsReportEveryPathOncePerIntervalWithMovingCounters) {
    InitStatService(on_stat, 1);
    const double t0 = (double)time(nullptr);
    ASSERT_EQ(0, Start(2)) << last_error();
    const std::string id = connection_id();
    ASSERT_EQ(16u, id.size());
    // The session id: the connection ID's eight bytes read as one integer.
    uint8_t cid[8];
    for (int i = 0; i < 8; i++) cid[i] = (uint8_t)std::stoi(id.substr(2 * i, 2), nullptr, 16);
    uint64_t session;
    memcpy(&session, cid, sizeof session);
    const auto t_first = std::chrono::steady_clock::now();
    ASSERT_TRUE(g_reports.wait_for([] { return g_reports.stats.size() >= 3; }, 10));
    const auto elapsed = std::chrono::steady_clock::now() - t_first;
    const std::vector<NodePath> at_node = node_paths(node_.command("stats"));
    const std::vector<std::string> texts = stat_reports();
    // One report per one-second interval, not more.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));

    const std::vector<std::string> root_keys = {"SessionId",    "Scheduler",    "PathSamples",
                                                "TotalRxBytes", "TotalTxBytes", "ColTime"};
    const std::vector<std::string> path_keys = {
        "PathID",       "RxPackets",    "TxPackets",   "RxBytes",     "TxBytes",
        "RxDgPackets",  "TxDgPackets",  "RxDgBytes",   "TxDgBytes",   "RxStPackets",
        "TxStPackets",  "RxStBytes",    "TxStBytes",   "Lost",        "RTT",
        "TotalRxBytes", "TotalTxBytes", "Nic",         "State",       "Src",
        "Dst"};
    const std::vector<std::string> end_keys = {"IP", "Port", "Zone"};
    double last_tx = 0, last_rx = 0;
    std::vector<int> last_ids;
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        Json root(cJSON_Parse(t.c_str()), cJSON_Delete);
        ASSERT_TRUE(root);
        EXPECT_EQ(root_keys, keys_of(root.get()));
        // A double, printed with 15 digits when they read back close enough.
        EXPECT_NEAR((double)session, number(root.get(), "SessionId"), (double)session * 1e-14);
        EXPECT_EQ(255, number(root.get(), "Scheduler"));
        EXPECT_GE(number(root.get(), "ColTime"), t0);
        EXPECT_LE(number(root.get(), "ColTime"), (double)time(nullptr));
        const cJSON *paths = cJSON_GetObjectItemCaseSensitive(root.get(), "PathSamples");
        ASSERT_TRUE(cJSON_IsObject(paths));
        double tx = 0, rx = 0;
        last_ids.clear();
        for (const cJSON *p = paths->child; p; p = p->next) {
            EXPECT_EQ(path_keys, keys_of(p));
            const int path_id = (int)number(p, "PathID");
            EXPECT_EQ(std::to_string(path_id), p->string);
            last_ids.push_back(path_id);
            const cJSON *src = cJSON_GetObjectItemCaseSensitive(p, "Src");
            const cJSON *dst = cJSON_GetObjectItemCaseSensitive(p, "Dst");
            EXPECT_EQ(end_keys, keys_of(src));
            EXPECT_EQ(end_keys, keys_of(dst));
            EXPECT_EQ("udp", text(src, "Zone"));
            EXPECT_EQ("udp", text(dst, "Zone"));
            EXPECT_EQ("127.0.0.1", text(dst, "IP"));
            EXPECT_EQ(node_.port(), number(dst, "Port"));
            in_addr ip;
            EXPECT_EQ(1, inet_pton(AF_INET, text(src, "IP").c_str(), &ip));  // 0.0.0.0 when unbound
            tx += number(p, "TotalTxBytes");
            rx += number(p, "TotalRxBytes");
            if (path_id == 0) {
                // Pings flow both ways in every interval.
                EXPECT_GT(number(p, "TxPackets"), 0);
                EXPECT_GT(number(p, "RxPackets"), 0);
                EXPECT_GT(number(p, "TxBytes"), 0);
                EXPECT_GT(number(p, "RxBytes"), 0);
                EXPECT_LE(number(p, "TxBytes"), number(p, "TotalTxBytes"));
            }
        }
        EXPECT_NE(std::find(last_ids.begin(), last_ids.end(), 0), last_ids.end());
        EXPECT_EQ(tx, number(root.get(), "TotalTxBytes"));
        EXPECT_EQ(rx, number(root.get(), "TotalRxBytes"));
        EXPECT_GT(tx, last_tx);
        EXPECT_GT(rx, last_rx);
        last_tx = tx;
        last_rx = rx;
    }
    // Every path the node knows is in the report, with the address it sees.
    ASSERT_FALSE(at_node.empty());
    for (const NodePath &np : at_node)
        EXPECT_NE(std::find(last_ids.begin(), last_ids.end(), np.id), last_ids.end()) << np.id;
}

TEST_F(CoreTest, NoStatisticsReportWithIntervalZero) {
    LogCapture log;
    InitStatService(on_stat, 0);
    ASSERT_EQ(0, Start(2)) << last_error();
    // The session's periodic check (every 5 s; a timer that fires a few
    // milliseconds early under load defers it by one period) runs, and
    // samples nothing.
    EXPECT_TRUE(eventually([&] { return log.saw("check control stream is connecting"); }, 12000));
    EXPECT_TRUE(stat_reports().empty());
}

// Nothing answers: a bound socket that is never read (no ICMP either).
TEST_F(CoreTest, NodeThatIsNotThereFailsAfterThreeHandshakeAttempts) {
    HandshakeTimeout short_handshake(std::chrono::milliseconds(1000));
    UdpSocket silent("127.0.0.1");
    ASSERT_GE(silent.fd, 0);
    const int threads = count_threads();
    const int fds = count_entries("/proc/self/fd");
    EXPECT_EQ(-ZV_ERR_HANDSHAKE, Start(2, "tok-good", silent.port()));
    EXPECT_EQ("hand shark fail", last_error());
    const auto reports = status_reports();
    ASSERT_EQ(3u, reports.size());
    for (const auto &r : reports) EXPECT_EQ(ZV_ERR_HANDSHAKE, r.first) << r.second;
    EXPECT_TRUE(threads_back_to(threads))
        << count_threads() << " threads, " << threads << " before";
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
}

// A stop does not wait for a start that waits for a node that never
// answers: the start gives up at once with 101 (its status report too) and
// the stop succeeds. A stop with no start under way is a stop without a
// start (-200). Either way the next start is not touched by the stop.
TEST_F(CoreTest, StopEndsAStartThatWaitsForTheNode) {
    struct Case {
        const char *name;
        bool startWaits;
    } cases[] = {{"a start waits for the node", true}, {"no start under way", false}};
    const int threads = count_threads();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_reports.mu);
            g_reports.status.clear();
        }
        UdpSocket silent("127.0.0.1");
        ASSERT_GE(silent.fd, 0);
        std::atomic<bool> returned{false};
        int startResult = 0;
        std::thread starter;
        if (c.startWaits) {
            const std::string addr = "127.0.0.1:" + std::to_string(silent.port());
            starter = std::thread([&, addr] {
                zv_core_profile core{};
                core.remote_addr = addr.c_str();
                core.port = silent.port();
                core.mode = 2;
                core.token = "tok-good";
                startResult = StartMultipathCore(core, zv_debug_profile{});
                returned = true;
            });
            // Its first packet arrived: the start waits for the answer.
            EXPECT_TRUE(silent.receives_within(10000));
        }
        const int stopResult = StopMultipathCore();
        if (c.startWaits) {
            // Three unanswered handshakes take 30 s; the stop ends the wait at once.
            EXPECT_TRUE(eventually([&] { return returned.load(); }, 15000));
            starter.join();
            EXPECT_EQ(0, stopResult);
            EXPECT_EQ(-ZV_ERR_CONNECT, startResult);
            const auto reports = status_reports();
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(ZV_ERR_CONNECT, reports.back().first);
            EXPECT_EQ("connect fail: stopped before connected", reports.back().second);
        } else {
            EXPECT_EQ(-ZV_ERR_NOT_STARTED, stopResult);
            EXPECT_EQ("Multipath Core is not started", last_error());
        }
        EXPECT_EQ(0, Start(2));
        EXPECT_EQ(0, StopMultipathCore());
        EXPECT_TRUE(eventually([&] { return count_threads() == threads; }, 3000));
    }
}

// Answers each new connection's first packet with the handshake reply and a
// CONNECTION_CLOSE, as a node refusing the client would.
class RefusingPeer {
  public:
    RefusingPeer() : identity_(PeerIdentity::make(1024)), socket_("127.0.0.1") {
        thread_ = std::thread([this] { run(); });
    }
    ~RefusingPeer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return socket_.port(); }
    int connections() const { return connections_; }

  private:
    static uint64_t now_us() {
        return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void run() {
        std::map<std::string, std::unique_ptr<PeerConn>> conns;
        while (!stop_) {
            if (!socket_.receives_within(20)) continue;
            unsigned char buf[2048];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                recvfrom(socket_.fd, buf, sizeof buf, 0, (sockaddr *)&from, &from_len);
            PeerHeader h;
            if (n <= 0 || peer_parse_client_header(buf, (size_t)n, &h) != 0 || !h.has_cid)
                continue;
            std::unique_ptr<PeerConn> &c = conns[std::string((char *)h.cid.idbuf, h.cid.len)];
            if (c) continue;  // refused already
            c = std::make_unique<PeerConn>(identity_.get());
            connections_ = (int)conns.size();  // counted before the client can hear back
            c->receive(buf, (size_t)n, now_us());
            c->send_connection_close(28, "handshake refused");
            for (const PeerOut &out : c->drain(now_us()))
                sendto(socket_.fd, out.bytes.data(), out.bytes.size(), 0, (sockaddr *)&from,
                       from_len);
        }
    }

    std::unique_ptr<PeerIdentity> identity_;
    UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(CoreTest, HandshakeClosedByThePeerFailsWithoutWaitingForTheTimeOut) {
    RefusingPeer peer;
    const int threads = count_threads();
    const int fds = count_entries("/proc/self/fd");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-ZV_ERR_HANDSHAKE, Start(2, "tok-good", peer.port()));
    // The close wakes the waiter: three handshake time-outs would take 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_EQ("hand shark fail", last_error());
    EXPECT_EQ(3, peer.connections());
    const auto reports = status_reports();
    ASSERT_EQ(3u, reports.size());
    for (const auto &r : reports) EXPECT_EQ(ZV_ERR_HANDSHAKE, r.first) << r.second;
    EXPECT_TRUE(threads_back_to(threads))
        << count_threads() << " threads, " << threads << " before";
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
}

TEST_F(CoreTest, ReconnectWhoseHandshakeFailsReports108UntilTheNodeIsBack) {
    HandshakeTimeout short_handshake(std::chrono::milliseconds(2000));
    ASSERT_EQ(0, Start(2)) << last_error();
    const std::string before = connection_id();
    ASSERT_EQ(0, node_.stop(SIGTERM));
    // One reconnect attempt: a second's pause, then its handshake times out.
    auto has_108 = [] {
        for (const auto &r : g_reports.status)
            if (r.first == ZV_ERR_RECONNECT) return true;
        return false;
    };
    ASSERT_TRUE(g_reports.wait_for(has_108, 25));
    for (const auto &r : status_reports()) {
        if (r.first == ZV_ERR_RECONNECT) {
            EXPECT_EQ("reconnect hardshark fail", r.second);
        }
    }
    // Reported through the callback only: the last error is cleared again.
    EXPECT_TRUE(eventually([] { return last_error().empty(); }, 1000)) << last_error();
    ASSERT_TRUE(node_.restart());
    // A new connection whose handshake completed and whose control stream
    // the node relays.
    std::string now;
    EXPECT_TRUE(eventually(
        [&] {
            now = connection_id();
            return !now.empty() && node_serves(node_.command("stats"), wire_cid(now));
        },
        15000))
        << node_.command("stats") << "client: " << now;
    EXPECT_NE(before, now);
}

// Stopped in the middle of a reconnection (the node is gone, a new
// connection's handshake is unanswered): nothing is left behind.
TEST_F(CoreTest, StopWhileReconnectingLeavesNoThreadOrDescriptor) {
    const int threads = count_threads();
    const int fds = count_entries("/proc/self/fd");
    ASSERT_EQ(0, Start(2)) << last_error();
    const std::string before = connection_id();
    ASSERT_EQ(0, node_.stop(SIGTERM));
    EXPECT_TRUE(eventually(
        [&] {
            const std::string id = connection_id();
            return !id.empty() && id != before;
        },
        5000));
    ASSERT_EQ(0, StopMultipathCore());
    EXPECT_TRUE(threads_back_to(threads))
        << count_threads() << " threads, " << threads << " before";
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    for (const auto &r : status_reports()) EXPECT_NE(ZV_ERR_RECONNECT, r.first) << r.second;
}

// Packets to the client's path socket from another address: none is taken,
// not even one carrying the connection's ID, so the path keeps sending to
// the node and the spoofer hears nothing (a spoofed ping request would be
// answered there).
TEST_F(CoreTest, SpoofedPacketsAreDroppedAndNeverRedirectThePath) {
    // In cleartext mode, where the packets below would open: only their
    // source address keeps them out.
    encryption_mode_ = 1;
    ASSERT_EQ(0, Start(2)) << last_error();
    const std::string id = connection_id();
    ASSERT_EQ(16u, id.size());
    const std::string cid = wire_cid(id);
    std::vector<NodePath> paths = node_paths(node_.command("stats"));
    ASSERT_FALSE(paths.empty());
    ASSERT_EQ(0, paths[0].id);
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_port = htons((uint16_t)paths[0].port);
    inet_pton(AF_INET, paths[0].ip.c_str(), &client.sin_addr);
    const uint64_t in_before = paths[0].packets_in;

    // Cleartext packets: header (flags, CID, path id, one packet-number
    // byte), a ping request (code 1), the trailer.
    auto packet = [&](bool with_cid, uint8_t path_id, uint8_t packno) {
        std::string p(1, (char)(with_cid ? 0x08 : 0x00));
        if (with_cid) p += cid;
        p += (char)path_id;
        p += (char)packno;
        p += std::string("\x07\x00\x01\x00", 4) + (char)packno;
        return p + "\xff\xff\xff\xff";
    };
    std::vector<std::string> spoofed = {"not a packet", std::string(1, '\0')};
    for (int n = 1; n < 256; n++) spoofed.push_back(packet(true, 0, (uint8_t)n));
    for (int n = 1; n < 8; n++) {
        spoofed.push_back(packet(false, 0, (uint8_t)n));
        spoofed.push_back(packet(true, 1, (uint8_t)n));
    }
    UdpSocket spoofer("127.0.0.5");
    ASSERT_GE(spoofer.fd, 0);
    for (const std::string &p : spoofed)
        ASSERT_EQ((ssize_t)p.size(),
                  sendto(spoofer.fd, p.data(), p.size(), 0, (sockaddr *)&client, sizeof client));
    // The client pings every 100 ms: a redirected path would reach the spoofer.
    EXPECT_FALSE(spoofer.receives_within(600));
    EXPECT_TRUE(eventually(
        [&] {
            paths = node_paths(node_.command("stats"));
            return !paths.empty() && paths[0].packets_in > in_before;
        },
        2000));
    EXPECT_EQ(id, connection_id());
    EXPECT_TRUE(status_reports().empty());
}

TEST(EngineClientHelpers, TimerSettingForTheEarliestTick) {
    struct {
        int diff;
        long sec, usec;
    } cases[] = {
        {0, 0, 1000},       {999, 0, 1000},          {-1, 0, 1000},
        {INT32_MIN, 0, 1000}, {1500000, 1, 500000}, {7250000, 2, 250000},
        {5300000, 2, 300000}, {2000000, 2, 0},      {1000, 0, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.diff);
        long sec = -1, usec = -1;
        zv_quic_tick_timeval(c.diff, 1000, &sec, &usec);
        EXPECT_EQ(c.sec, sec);
        EXPECT_EQ(c.usec, usec);
    }
}

// The host's trust decides whether the node's chain passes: a pin of the
// node's key or an anchor it verifies to lets the start through; anything
// else ends the handshake with its code and a line saying why. Without a
// setting each start warns once that the node is not checked.
TEST_F(CoreTest, NodeCertificateIsHeldToTheHostsTrust) {
    HandshakeTimeout short_handshake(std::chrono::milliseconds(1000));
    char cert_path[] = "/tmp/zv_node_cert_XXXXXX";
    const int fd = mkstemp(cert_path);
    ASSERT_GE(fd, 0);
    close(fd);
    AccessNode node;
    AccessNode::Options o;
    o.args = {"--write-cert", cert_path};
    ASSERT_TRUE(node.start(o));
    const std::string pem = read_text_file(cert_path);
    unlink(cert_path);
    const std::string pin = pin_of_pem(pem);
    ASSERT_EQ(64u, pin.size());
    auto stranger = PeerIdentity::make(1024, "stranger.test");
    const std::string other_pem = pem_of_der(stranger->chain[0]);
    const std::string refused = "server certificate matches no pinned key or trust anchor";
    const std::string unchecked = "the access node's certificate is not checked";
    struct Case {
        const char *name;
        std::string anchors, pins;
        int rc;
    } cases[] = {
        {"not set", "", "", 0},
        {"pinned", "", pin, 0},
        {"pinned among others", "", std::string(64, 'a') + "," + pin, 0},
        {"anchored", pem, "", 0},
        {"wrong pin", "", std::string(64, '0'), -ZV_ERR_HANDSHAKE},
        {"another anchor", other_pem, "", -ZV_ERR_HANDSHAKE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ASSERT_EQ(0, ZvSetNodeTrust(c.anchors.c_str(), c.pins.c_str()));
        EXPECT_EQ(c.rc, Start(2, "tok-good", node.port()));
        if (c.rc != 0) {
            EXPECT_EQ("hand shark fail", last_error());
        }
        StopMultipathCore();
        EXPECT_EQ(c.rc != 0, log.saw(refused));
        EXPECT_EQ(c.anchors.empty() && c.pins.empty(), log.saw(unchecked));
    }
    ZvSetNodeTrust(nullptr, nullptr);
}

// The profile decides the protection: packets are sealed by default and for
// any encryption_mode but 1, which asks the node for cleartext mode; each
// such start warns, at the warning level a host sees, that the session
// crosses the network readable. The node tells which mode it serves.
TEST_F(CoreTest, PacketsAreSealedUnlessTheProfileAsksForCleartext) {
    const std::string warning =
        "the session, access token included, crosses the network readable and unprotected";
    struct {
        int64_t encryption_mode;
        bool cleartext;
    } cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encryption_mode);
        LogCapture log(3);
        encryption_mode_ = c.encryption_mode;
        ASSERT_EQ(0, Start(2)) << last_error();
        const std::string head = "conn " + hex(wire_cid(connection_id())) + " handshake 1 ";
        std::string conn;
        for (const std::string &l : lines_of(node_.command("stats")))
            if (l.rfind(head, 0) == 0) conn = l;
        EXPECT_NE(std::string::npos,
                  conn.find(std::string(" cleartext ") + (c.cleartext ? "1" : "0")))
            << conn;
        EXPECT_EQ(0, StopMultipathCore());
        EXPECT_EQ(c.cleartext, log.saw(warning));
    }
}

TEST(EngineClientHelpers, StreamOpeningHeader) {
    struct {
        uint8_t kind;
        const char *ip;
        uint16_t port;
        std::vector<uint8_t> header;
    } cases[] = {
        {MPQ_STREAM_KIND_CONTROL, "0.0.0.0", 0, {0, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0A}},
        {0, "10.0.0.1", 80, {0, 1, 1, 0x0A, 0, 0, 1, 0, 0x50, 0, 0x0D, 0x0A}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        in_addr a{};
        inet_pton(AF_INET, c.ip, &a);
        uint8_t out[12];
        zv_client_opening_header(out, c.kind, a.s_addr, htons(c.port));
        EXPECT_EQ(c.header, std::vector<uint8_t>(out, out + 12));
    }
}

}  // namespace
