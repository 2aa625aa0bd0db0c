// The SOCKS5 proxy over two real links: a client namespace with wl0
// (10.72.1.2) and ww0 (10.72.2.2) running the engine, the proxy and its
// clients, and a node namespace running the test access node on 10.72.9.1
// with the HTTP and TCP servers behind it. Transfers are checked byte for
// byte against a pattern both ends can compute, at every offset. Each
// namespace gets a resolv.conf naming only 127.0.0.1, so no lookup leaves
// the machine. Needs root; skipped when namespaces cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libgen.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mpq/engine/mpq_engine_public.h"
#include "platform/zv_if_kind.h"
#include "socks5_udp_support.h"
#include "support/access_node.h"
#include "support/log_capture.h"
#include "support/tcp_server.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "utils/message_loop.h"
#include "zv_api_internal.h"
#include "zv_engine.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

namespace {

const char kService[] = "10.72.9.1";
// The sealing guard's line: a packet offered for sealing under a number its
// path sealed before with other bytes. It is a last line of defence and has
// no reason to fire, refused sends, flaps and outages included.
const char kSealedBefore[] = "its number was sealed on the path before";
// The node's impairments for the links as a device has them: Wi-Fi (path 3,
// and path 0 over it) about 22 ms round trip with 0.1 % loss, cellular (path
// 1) about 80 ms; the node delays each way.
const std::vector<std::string> kFieldLinks = {"--impair", "0:delay=11,loss=0.001", "--impair",
                                              "1:delay=40", "--impair", "3:delay=11,loss=0.001"};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Byte i of the stream named by seed: both ends compute it, so a receiver
// finds the first wrong offset without holding the whole transfer.
class Pattern {
  public:
    explicit Pattern(uint64_t seed) : seed_(seed) {}
    uint8_t at(uint64_t i) const {
        uint64_t z = seed_ + (i / 8) * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return (uint8_t)(z >> (8 * (i % 8)));
    }
    void fill(uint64_t off, uint8_t *buf, size_t n) const {
        for (size_t k = 0; k < n; k++) buf[k] = at(off + k);
    }

  private:
    uint64_t seed_;
};

// Checks a stream chunk by chunk against its pattern.
struct Checker {
    explicit Checker(uint64_t seed) : pattern(seed) {}
    void take(const uint8_t *p, size_t n) {
        for (size_t k = 0; k < n && first_bad < 0; k++)
            if (p[k] != pattern.at(got + k)) first_bad = (int64_t)(got + k);
        got += n;
    }
    Pattern pattern;
    uint64_t got = 0;
    int64_t first_bad = -1;
};

// Opens once; waiters block until then.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool write_all(int fd, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Closes with a reset instead of an orderly end, as a client that aborts.
void reset_connection(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Writes bytes [from, to) of the pattern; says where and why it stopped
// when it could not.
bool write_pattern(int fd, const Pattern &pat, uint64_t from, uint64_t to) {
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t off = from; off < to;) {
        const size_t n = (size_t)std::min<uint64_t>(buf.size(), to - off);
        pat.fill(off, buf.data(), n);
        if (!write_all(fd, buf.data(), n)) {
            const int err = errno;
            fprintf(stderr, "pattern writer stopped at byte %llu of %llu: %s\n",
                    (unsigned long long)off, (unsigned long long)to,
                    err == EAGAIN ? "nothing taken for 30 s" : strerror(err));
            return false;
        }
        off += n;
    }
    return true;
}

// Reads and writes give up after this long: a stall fails the test.
void io_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP server in the node namespace on the service address; reads and
// writes on its connections give up after 30 s.
class NodeServer {
  public:
    NodeServer(const std::string &netns, std::function<void(int)> serve) {
        InNetns in(netns);
        if (!in.ok()) return;
        server_ = std::make_unique<TcpServer>(
            [serve = std::move(serve)](int fd) {
                io_timeout(fd, 30);
                serve(fd);
            },
            kService);
    }
    uint16_t port() const { return server_ ? (uint16_t)server_->port() : 0; }

  private:
    std::unique_ptr<TcpServer> server_;
};

// HTTP/1.0: answers a GET with `size` bytes of the pattern, the first
// `gate_at` of them before waiting at the gate (when one is given).
void serve_http(int fd, uint64_t seed, uint64_t size, Gate *gate, uint64_t gate_at) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, (size_t)n);
    }
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) +
                             "\r\nConnection: close\r\n\r\n";
    if (!write_all(fd, head.data(), head.size())) return;
    const Pattern pat(seed);
    const uint64_t first = gate ? gate_at : size;
    if (!write_pattern(fd, pat, 0, first)) return;
    if (gate) gate->wait();
    write_pattern(fd, pat, first, size);
}

// Takes an upload to its end, checking it against the pattern as it comes
// (bytes so far in *got), and answers "<bytes> <first wrong offset or -1>".
void serve_sink(int fd, uint64_t seed, std::atomic<uint64_t> *got) {
    Checker check(seed);
    uint8_t buf[1 << 16];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        check.take(buf, (size_t)n);
        *got = check.got;
    }
    const std::string answer = std::to_string(check.got) + " " + std::to_string(check.first_bad);
    write_all(fd, answer.data(), answer.size());
}

// One path of the node's `stats` reply.
struct NodePath {
    int policy = -1;  // 0 running, 1 suspended for loss, 2 for RTT
    uint64_t in_bytes = 0, out_bytes = 0;
    std::string addr;  // the client's address and port on it
};
using NodePaths = std::map<int, NodePath>;
enum { kRunning = 0, kSuspendedLoss = 1 };

// The non-zero path whose bytes (in or out) grew most between two reports.
int busiest(const NodePaths &before, const NodePaths &after, bool in) {
    int best = -1;
    uint64_t most = 0;
    for (const auto &[id, p] : after) {
        if (id == 0) continue;
        auto b = before.find(id);
        const uint64_t was = b == before.end() ? 0 : (in ? b->second.in_bytes : b->second.out_bytes);
        const uint64_t grew = (in ? p.in_bytes : p.out_bytes) - was;
        if (grew > most) {
            most = grew;
            best = id;
        }
    }
    return best;
}

uint64_t grew(const NodePaths &before, const NodePaths &after, int id, bool in) {
    const NodePath &a = after.at(id);
    auto b = before.find(id);
    const uint64_t was = b == before.end() ? 0 : (in ? b->second.in_bytes : b->second.out_bytes);
    return (in ? a.in_bytes : a.out_bytes) - was;
}

// What read() gives when run on the engine's loop, where the client's state
// lives; T{} when the loop did not run it.
template <class T, class F>
T OnEngineLoop(F read) {
    auto *p = static_cast<T *>(sync_message_notify(
        g_profile.engine_loop, [](void *f) -> void * { return new T((*static_cast<F *>(f))()); },
        &read));
    const T v = p ? *p : T{};
    delete p;
    return v;
}

// Ends the running connection as a deaf session would (the lost-connection
// path then reconnects).
void *restart_client(void *) {
    zv_client_restart(g_profile.engine_ctx);
    return nullptr;
}

// Whether the client has a running path with a socket on the device.
struct PathOnDev {
    const char *dev;
    bool running;
};
void *read_path_on_dev(void *arg) {
    auto *q = static_cast<PathOnDev *>(arg);
    q->running = false;
    zv_quic_ctx *ctx = g_profile.engine_ctx;
    for (int id = 1; ctx && id < PATH_ID_LIMIT; id += 2) {
        const zv_path *p = paths_find(&ctx->session.pm, (uint8_t)id);
        if (p && p->socket && p->state == PATH_STATE_RUNNING && strcmp(p->if_name, q->dev) == 0)
            q->running = true;
    }
    return arg;
}

// How many CONNECTs may wait for a stream, and for how long (ms): the
// running engine's settings, changed on its loop.
struct WaitBounds {
    uint32_t count, wait_ms;
};
void *set_wait_bounds(void *arg) {
    auto *b = static_cast<WaitBounds *>(arg);
    zv_quic_ctx *ctx = g_profile.engine_ctx;
    if (!ctx || !ctx->engine) return nullptr;
    mpq_engine_settings &s = mpq_engine_get_public(ctx->engine)->enp_settings;
    s.cfg_max_delayed_streams = b->count;
    s.cfg_delayed_stream_wait = b->wait_ms;
    return arg;
}

// The engine's last lines, for a failure's account.
void PrintTail(const LogCapture &log, size_t n = 150) {
    const std::vector<std::string> lines = log.lines();
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); i++)
        printf("engine: %s\n", lines[i].c_str());
}

class SocksNetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net_, "zvs",
                               {"10.72.1.2/24", "10.72.2.2/24", "10.72.1.1/24", "10.72.2.1/24",
                                "10.72.9.1/32", "10.72.9.1/32"});
        zv_if_kind_set("wl0", ZV_IF_WIFI);
        zv_if_kind_set("ww0", ZV_IF_CELLULAR);
        // The engine loop, its path sockets and the proxy's listener are
        // made by this thread, so they live in the client namespace.
        client_ns_ = std::make_unique<InNetns>(net_.client);
        ASSERT_TRUE(client_ns_->ok());
    }

    void TearDown() override {
        StopSocksProxy();
        StopMultipathCore();
        zv_if_kind_unset(nullptr);
        client_ns_.reset();
        node_.stop(SIGTERM);
    }

    // In scheduling modes 2 (redundant) and 7 (fast switching) by default.
    void OutageUnderLoad(const std::vector<std::string> &node_args, int back_within_s,
                         const std::vector<int64_t> &modes = {2, 7});

    // The node (with these options), the core in `mode`, the proxy on
    // 127.0.0.1, and both links' paths live at the node with traffic both
    // ways.
    void Start(int64_t mode, const std::vector<std::string> &node_args = {},
               bool wait_for_paths = true) {
        AccessNode::Options o;
        o.listen = {std::string(kService) + ":0"};
        o.netns = net_.node;
        o.names = std::string("files.test ") + kService + "\n";
        o.args = node_args;
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        zv_core_profile core{};
        const std::string addr = std::string(kService) + ":" + std::to_string(node_.port());
        core.remote_addr = addr.c_str();
        core.port = node_.port();
        core.mode = mode;
        core.token = "tok-good";
        ASSERT_EQ(0, StartMultipathCore(core, zv_debug_profile{}));
        for (proxy_port_ = 20800; proxy_port_ < 20900; proxy_port_++)
            if (StartSocksProxy("127.0.0.1", proxy_port_, nullptr, nullptr) == 0) break;
        ASSERT_LT(proxy_port_, 20900) << "no port for the proxy";
        // The node prints the connection ID's bytes the other way round.
        char *id = nullptr;
        ASSERT_EQ(0, GetConnectionID(&id));
        const std::string s = id ? id : "";
        FreeString(&id);
        key_.clear();
        for (size_t i = s.size(); i >= 2; i -= 2) key_ += s.substr(i - 2, 2);
        if (!wait_for_paths) return;
        ASSERT_TRUE(eventually(
            [&] {
                const NodePaths p = Paths();
                int live = 0;
                for (const auto &[id, np] : p)
                    if (id != 0 && np.policy == kRunning && np.in_bytes && np.out_bytes) live++;
                return live >= 2;
            },
            8000))
            << node_.command("stats");
    }

    // The node's paths of the running connection (the node may still
    // remember earlier ones).
    NodePaths Paths() {
        NodePaths paths;
        std::istringstream in(node_.command("stats"));
        std::string line;
        bool ours = false;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string word, k;
            l >> word;
            if (word == "conn") {
                l >> k;
                ours = k == key_;
            }
            if (word != "path" || !ours) continue;
            int id;
            NodePath np;
            l >> id;
            while (l >> k) {
                std::string v;
                if (!(l >> v)) break;
                if (k == "policy") np.policy = atoi(v.c_str());
                if (k == "addr") np.addr = v;
                if (k == "in") np.in_bytes = strtoull(v.c_str() + v.find('/') + 1, nullptr, 10);
                if (k == "out") np.out_bytes = strtoull(v.c_str() + v.find('/') + 1, nullptr, 10);
            }
            paths[id] = np;
        }
        return paths;
    }

    // A client connected through the proxy to the service's port (CONNECT
    // by address, no authentication), reads and writes giving up after 30 s; -1.
    int Connect(uint16_t port) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        io_timeout(fd, 30);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)proxy_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t req[10] = {5, 1, 0, 1, 0, 0, 0, 0, (uint8_t)(port >> 8), (uint8_t)port};
        inet_pton(AF_INET, kService, req + 4);
        uint8_t choice[2], reply[10];
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !write_all(fd, "\5\1\0", 3) ||
            recv(fd, choice, 2, MSG_WAITALL) != 2 || choice[1] != 0 ||
            !write_all(fd, req, sizeof req) || recv(fd, reply, 10, MSG_WAITALL) != 10 ||
            reply[1] != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // A client whose CONNECT (by address, no authentication) was sent and
    // whose reply is not read yet; -1.
    int StartConnect(uint16_t port) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        io_timeout(fd, 30);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)proxy_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t req[10] = {5, 1, 0, 1, 0, 0, 0, 0, (uint8_t)(port >> 8), (uint8_t)port};
        inet_pton(AF_INET, kService, req + 4);
        uint8_t choice[2];
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !write_all(fd, "\5\1\0", 3) ||
            recv(fd, choice, 2, MSG_WAITALL) != 2 || choice[1] != 0 ||
            !write_all(fd, req, sizeof req)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // A client whose greeting and CONNECT by name (no authentication) went
    // out in one write, nothing read yet; -1.
    int StartConnectByName(const std::string &name, uint16_t port) const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        io_timeout(fd, 30);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)proxy_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string req = {5, 1, 0, 5, 1, 0, 3, (char)name.size()};
        req += name;
        req += (char)(port >> 8);
        req += (char)(port & 0xFF);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !write_all(fd, req.data(), req.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The session's lookups not answered yet and the control calls awaiting
    // a reply.
    static std::pair<size_t, size_t> Lookups() {
        return OnEngineLoop<std::pair<size_t, size_t>>([] {
            const session_looper &s = g_profile.engine_ctx->session;
            return std::pair<size_t, size_t>(s.lookups.size(),
                                             s.control ? s.control->awaiting_calls() : 0);
        });
    }
    // The REP byte of a CONNECT's reply; -1 when none came within 10 s.
    static int Reply(int fd) {
        pollfd p{fd, POLLIN, 0};
        uint8_t r[10];
        if (poll(&p, 1, 10000) != 1 || recv(fd, r, sizeof r, MSG_WAITALL) != 10) return -1;
        return r[1];
    }
    // CONNECTs waiting for a stream in the engine client.
    static size_t Waiting() {
        return OnEngineLoop<size_t>([] { return zv_client_dials_waiting(g_profile.engine_ctx); });
    }
    static bool SetWaitBounds(uint32_t count, uint32_t wait_ms) {
        WaitBounds b{count, wait_ms};
        return sync_message_notify(g_profile.engine_loop, set_wait_bounds, &b) != nullptr;
    }
    // Streams the node holds for the running connection.
    int NodeStreams() {
        std::istringstream in(node_.command("stats"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string word, k;
            l >> word >> k;
            if (word != "conn" || k != key_) continue;
            while (l >> word)
                if (word == "streams" && l >> k) return atoi(k.c_str());
        }
        return -1;
    }

    // Runs curl in the client namespace through the proxy, checking its
    // output against the pattern as it comes; curl's exit status.
    int CurlFetch(const std::string &url, Checker *check, std::atomic<uint64_t> *progress = nullptr,
                  int max_s = 100) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return -1;
        const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port_);
        // A transfer that stops for 30 s fails at once, with its own message.
        const std::string max = std::to_string(max_s);
        std::vector<std::string> argv = {"ip",   "netns", "exec",     net_.client,
                                         "curl", "-sS",   "--max-time", max,
                                         "--speed-limit", "1", "--speed-time", "30",
                                         "--socks5-hostname", proxy,   url};
        // Built before the fork: the child of a threaded process allocates nothing.
        std::vector<char *> v;
        for (auto &s : argv) v.push_back(s.data());
        v.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            for (const char *e : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"})
                unsetenv(e);
            execvp(v[0], v.data());
            _exit(127);
        }
        close(out[1]);
        uint8_t buf[1 << 16];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) {
            check->take(buf, (size_t)n);
            if (progress) *progress = check->got;
        }
        close(out[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // The most bytes one stream held queued on the running engine client.
    static uint64_t QueuedPeak() {
        return OnEngineLoop<uint64_t>([] { return zv_client_queued_peak(g_profile.engine_ctx); });
    }

    // `ip link set down`, as a Wi-Fi that drops: the kernel takes the
    // routes through the link away with it.
    void LinkDown(const std::string &dev) {
        ASSERT_TRUE(sh("ip -n " + net_.client + " link set " + dev + " down"));
    }
    // Up again, its route to the service put back as a network manager
    // would (the kernel does not).
    void LinkUp(const std::string &dev) {
        const std::string c = "ip -n " + net_.client + " ";
        ASSERT_TRUE(sh(c + "link set " + dev + " up"));
        const std::string route =
            dev == "wl0" ? "via 10.72.1.1 dev wl0" : "via 10.72.2.1 dev ww0 metric 10";
        ASSERT_TRUE(sh(c + "route replace " + kService + "/32 " + route + " onlink"));
    }
    // Sends from the client to the service on dev fail ("Operation not
    // permitted"), as a firewall makes them, with no address or link event;
    // AllowSends lifts it.
    bool RefuseSends(const std::string &dev) {
        const std::string nft = "ip netns exec " + net_.client + " /usr/sbin/nft ";
        return sh(nft + "add table ip zvfault") &&
               sh(nft + "add chain ip zvfault out '{ type filter hook output priority 0; }'") &&
               sh(nft + "add rule ip zvfault out oifname " + dev + " ip daddr " + kService +
                  " drop");
    }
    bool AllowSends() {
        return sh("ip netns exec " + net_.client + " /usr/sbin/nft delete table ip zvfault");
    }
    // The connection as the node names it, now.
    static std::string NodeKey() {
        char *id = nullptr;
        std::string s;
        if (GetConnectionID(&id) == 0 && id) s = id;
        FreeString(&id);
        std::string key;
        for (size_t i = s.size(); i >= 2; i -= 2) key += s.substr(i - 2, 2);
        return key;
    }
    // The client on a connection other than `first` within ms; key_ then
    // names it.
    // A new connection that both ends know: the node names it, and the
    // client's side finished its handshake (the node sees the connection
    // a moment before that).
    bool Reconnected(const std::string &first, int ms = 15000) {
        if (!eventually(
                [&] {
                    const std::string k = NodeKey();
                    return k.size() == 16 && k != first && ClientConnected();
                },
                ms))
            return false;
        key_ = NodeKey();
        return true;
    }
    // Whether the client's own connection finished its handshake: before
    // that a CONNECT by address is refused, as no stream can be made.
    static bool ClientConnected() {
        return OnEngineLoop<bool>([] {
            mpq_conn *conn = g_profile.engine_ctx->conn;
            return conn && mpq_conn_status(conn, nullptr, 0) == MPQ_CONN_STATUS_CONNECTED;
        });
    }
    // Whether the client runs a path on the device now.
    static bool ClientPathRunning(const char *dev) {
        PathOnDev q{dev, false};
        return sync_message_notify(g_profile.engine_loop, read_path_on_dev, &q) && q.running;
    }
    // A running path at the node on each link, both carrying traffic from
    // here on: their ids in *wl, *ww.
    static bool HavePySocks() {
        return access("/usr/bin/python3", X_OK) == 0 &&
               sh("/usr/bin/python3 -c 'import socks'");
    }
    // A UDP echo on the node's loopback (the service address's namespace);
    // null when the namespace cannot be entered.
    std::unique_ptr<udp_support::UdpEcho> NodeUdpEcho() {
        InNetns in(net_.node);
        if (!in.ok()) return nullptr;
        return std::make_unique<udp_support::UdpEcho>("127.0.0.1");
    }
    // PySocks in the client namespace sends `count` numbered datagrams to
    // the echo at `rate` a second through the proxy; false when it did not
    // report. What came back in *returned; the numbers missing and the
    // longest round trip in *detail.
    bool EchoRate(uint16_t echo_port, int count, int rate, int *sent, int *returned,
                  std::string *detail = nullptr) {
        std::string file = __FILE__;
        const std::string cmd = "ip netns exec " + net_.client + " /usr/bin/python3 " +
                                std::string(dirname(file.data())) + "/socks5_udp_echo_rate.py " +
                                std::to_string(proxy_port_) + " 127.0.0.1 " +
                                std::to_string(echo_port) + " " + std::to_string(count) + " " +
                                std::to_string(rate);
        FILE *out = popen(cmd.c_str(), "r");
        if (!out) return false;
        *sent = *returned = 0;
        const bool read = fscanf(out, "sent %d returned %d", sent, returned) == 2;
        char rest[4096] = {};
        if (detail) *detail = fgets(rest, sizeof rest, out) ? rest : "";
        pclose(out);
        return read;
    }
    bool PathOnEachLink(int ms, int *wl = nullptr, int *ww = nullptr) {
        const NodePaths before = Paths();
        return eventually(
            [&] {
                const NodePaths now = Paths();
                int found[2] = {-1, -1};
                const char *ips[2] = {"10.72.1.2:", "10.72.2.2:"};
                for (const auto &[id, np] : now) {
                    const auto was = before.find(id);
                    const NodePath old = was == before.end() ? NodePath{} : was->second;
                    for (int k = 0; k < 2; k++)
                        if (id != 0 && np.addr.rfind(ips[k], 0) == 0 && np.policy == kRunning &&
                            np.in_bytes > old.in_bytes && np.out_bytes > old.out_bytes)
                            found[k] = id;
                }
                if (wl) *wl = found[0];
                if (ww) *ww = found[1];
                return found[0] > 0 && found[1] > 0;
            },
            ms);
    }

    TwoLinkNetns net_;
    AccessNode node_;
    std::unique_ptr<InNetns> client_ns_;
    int proxy_port_ = 0;
    std::string key_;  // the running connection, as the node names it
};

// How a connection's reading ended: "end of stream", or the error.
std::string how_ended(int err) {
    if (err == 0) return "end of stream";
    if (err == EAGAIN || err == EWOULDBLOCK) return "nothing came within the socket's time-out";
    return strerror(err);
}

// Reads an HTTP response to its end, checking the body (bytes so far in
// *progress); `each` runs after every read of body bytes. 0 when the
// connection ended cleanly, else the error that ended it.
int read_body(int fd, Checker *check, std::atomic<uint64_t> *progress,
              const std::function<void()> &each = {}) {
    std::string head;
    uint8_t buf[1 << 16];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        size_t skip = 0;
        if (head.find("\r\n\r\n") == std::string::npos) {
            const size_t before = head.size();
            head.append(reinterpret_cast<char *>(buf), (size_t)n);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            skip = end + 4 - before;
        }
        check->take(buf + skip, (size_t)n - skip);
        if (each) each();
        *progress = check->got;
    }
    return n == 0 ? 0 : errno;
}

// Reads an HTTP request's head and answers with the head of a body that
// ends when the connection closes (HTTP/1.0, no length); false when the
// client went first.
bool AnswerWithEndlessBody(int fd) {
    char b[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        req.append(b, (size_t)n);
    }
    const std::string head = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";
    return write_all(fd, head.data(), head.size());
}

// Traffic that never pauses by itself, to see which paths carry it: a
// download without an end (HTTP/1.0 without a length: 64 KiB of the
// pattern every 10 ms) and 1 KiB datagrams through the proxy's UDP relay to
// an echo, about 200 a second. In redundant mode every running path carries
// a copy of each datagram.
class SteadyTraffic {
  public:
    SteadyTraffic(const std::string &node_ns, uint64_t seed)
        : check(seed), http_(node_ns, [this, seed](int fd) { serve(fd, seed); }) {}
    ~SteadyTraffic() { Stop(); }
    uint16_t http_port() const { return http_.port(); }

    // Reads the download on fd (a CONNECT to http_port() through the proxy
    // at proxy_port) and sends the datagrams to the echo; false when the
    // relay could not be set up.
    bool Start(int fd, int proxy_port, uint16_t echo_port) {
        fd_ = fd;
        reader_ = std::thread([this] {
            write_all(fd_, "GET /f HTTP/1.0\r\n\r\n", 19);
            read_body(fd_, &check, &progress);
        });
        udp_ = udp_support::udp_socket("127.0.0.1", 10);
        tcp_ = udp_support::negotiated(proxy_port);
        if (tcp_ < 0) return false;
        const std::string reply =
            udp_support::associate(tcp_, "127.0.0.1", udp_support::local_port(udp_));
        if (reply.size() != 10) return false;
        datagrams_ = std::thread([this, reply, echo_port] {
            const sockaddr_in to = udp_support::ipv4("127.0.0.1", udp_support::reply_port(reply));
            const std::string d =
                udp_support::udp_datagram("127.0.0.1", echo_port, std::string(1024, 'x'));
            char buf[2048];
            while (!stop_) {
                sendto(udp_, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to);
                while (recv(udp_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (datagrams_.joinable()) datagrams_.join();
        if (reader_.joinable()) reader_.join();
        for (int *fd : {&fd_, &tcp_, &udp_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    Checker check;
    std::atomic<uint64_t> progress{0};

  private:
    void serve(int fd, uint64_t seed) {
        if (!AnswerWithEndlessBody(fd)) return;
        const Pattern pat(seed);
        for (uint64_t off = 0; !stop_; off += 1 << 16) {
            if (!write_pattern(fd, pat, off, off + (1 << 16))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::atomic<bool> stop_{false};
    NodeServer http_;
    int fd_ = -1, tcp_ = -1, udp_ = -1;
    std::thread reader_, datagrams_;
};

// Fast switching: the path carrying a transfer goes dark half way through
// (the sender holds the second half back until then). The node suspends
// it, and the transfer completes byte for byte on the other path.
TEST_F(SocksNetnsTest, TransferSurvivesItsPathGoingDark) {
    const uint64_t size = kSanitized ? 24 << 20 : 64 << 20;
    struct {
        const char *what;
        bool upload;
    } cases[] = {{"download", false}, {"upload", true}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        Start(7);
        Gate gate;
        std::atomic<uint64_t> sink_got{0};
        NodeServer server(net_.node, [&](int fd) {
            if (k.upload)
                serve_sink(fd, 11, &sink_got);
            else
                serve_http(fd, 11, size, &gate, size / 2);
        });
        ASSERT_NE(0, server.port());
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0);
        const NodePaths start = Paths();
        Checker check(11);
        std::atomic<uint64_t> progress{0};
        std::thread peer([&] {
            if (k.upload) {
                const Pattern pat(11);
                write_pattern(fd, pat, 0, size / 2);
                gate.wait();
                write_pattern(fd, pat, size / 2, size);
                shutdown(fd, SHUT_WR);
                char answer[64] = {};
                recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
                EXPECT_EQ(std::to_string(size) + " -1", answer);
            } else {
                write_all(fd, "GET /f HTTP/1.0\r\n\r\n", 19);
                read_body(fd, &check, &progress);
            }
        });
        std::atomic<uint64_t> &moved = k.upload ? sink_got : progress;
        const bool half_way = eventually([&] { return moved >= size / 4; }, 30000);
        const NodePaths before = Paths();
        const int dark = busiest(start, before, k.upload);
        if (half_way && dark > 0) {
            EXPECT_EQ("ok\n", node_.command("impair " + std::to_string(dark) + " blackhole=1"));
        }
        gate.open();
        peer.join();
        close(fd);
        ASSERT_TRUE(half_way) << "the transfer did not start";
        ASSERT_GT(dark, 0) << node_.command("stats");
        if (!k.upload) {
            EXPECT_EQ(size, check.got);
            EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
        }
        // The transfer may end on the other path before the dark one was
        // silent for long enough to be suspended.
        EXPECT_TRUE(eventually([&] { return Paths()[dark].policy == kSuspendedLoss; }, 5000))
            << node_.command("stats");
        const NodePaths after = Paths();
        const int other = busiest(before, after, k.upload);
        EXPECT_NE(dark, other);
        if (other > 0) {
            EXPECT_GE(grew(before, after, other, k.upload), size / 2);
        }
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// 100 MiB each way through paths that lose 1% of their packets, by curl
// (the name resolved by the node) down and a raw client up. The sanitizer
// builds move 32 MiB each way (100 MiB take about a minute there).
TEST_F(SocksNetnsTest, LargeTransfersThroughLossArriveWhole) {
    const uint64_t size = kSanitized ? 32 << 20 : 100 << 20;
    // Loss, not failover, is the point here: the node never suspends a path
    // (no share of lost probes is above 1, nor a silence or RTT above a
    // minute), so a path slowed by a busy (sanitizer) build keeps running.
    Start(7, {"--silent-ms", "60000", "--loss-threshold", "1", "--rtt-threshold-ms", "60000"});
    ASSERT_EQ("ok\n", node_.command("impair all loss=0.01 delay=2"));
    std::atomic<uint64_t> sink_got{0};
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 21, size, nullptr, 0); });
    NodeServer sink(net_.node, [&](int fd) { serve_sink(fd, 22, &sink_got); });
    {
        SCOPED_TRACE("download by curl");
        Checker check(21);
        EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(http.port()) + "/big",
                               &check));
        EXPECT_EQ(size, check.got);
        EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
    }
    {
        SCOPED_TRACE("upload");
        const int fd = Connect(sink.port());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(write_pattern(fd, Pattern(22), 0, size));
        shutdown(fd, SHUT_WR);
        char answer[64] = {};
        recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
        EXPECT_EQ(std::to_string(size) + " -1", answer);
        close(fd);
    }
    NodePaths paths = Paths();
    uint64_t dropped = 0;
    std::istringstream in(node_.command("stats"));
    for (std::string w; in >> w;)
        if (w == "impaired_in" || w == "impaired_out") {
            uint64_t v;
            in >> v;
            dropped += v;
        }
    EXPECT_GT(dropped, 0u) << "the loss took nothing";
}

// An upload faster than its path: the proxy stops reading the client while
// its stream holds about 1 MiB it has not taken, and the upload still
// arrives whole and in order.
TEST_F(SocksNetnsTest, UploadFasterThanItsPathIsHeldBack) {
    const uint64_t size = 8 << 20;
    Start(7);
    ASSERT_EQ("ok\n", node_.command("impair all delay=25"));
    std::atomic<uint64_t> sink_got{0};
    NodeServer sink(net_.node, [&](int fd) { serve_sink(fd, 31, &sink_got); });
    const int fd = Connect(sink.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_pattern(fd, Pattern(31), 0, size));
    shutdown(fd, SHUT_WR);
    char answer[64] = {};
    recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
    EXPECT_EQ(std::to_string(size) + " -1", answer);
    close(fd);
    const uint64_t peak = QueuedPeak();
    EXPECT_LE(peak, 1u << 20);
    EXPECT_GT(peak, 256u << 10) << "the path was never slower than the uploader";
}

// Path 0 goes dark in the middle of a download: together with the path the
// data takes (what a Wi-Fi link that carries nothing does when the data runs
// on it), in fast switching and in redundant mode, and alone while the data
// runs on another path. Path 0 held the download's WINDOW_UPDATE frames,
// and the node, its window used up, would send nothing more. Each download
// finishes byte for byte; the longest pause after the blackhole is printed
// (about the node's silence time for a dark data path, a few round trips
// otherwise).
TEST_F(SocksNetnsTest, DownloadSurvivesADarkPathZero) {
    const uint64_t size = kSanitized ? 24 << 20 : 64 << 20;
    const struct {
        const char *what;
        int64_t mode;
        bool data_path_too;  // the data path goes dark with path 0
    } cases[] = {
        {"fast switching: path 0 and the data path", 7, true},
        {"redundant: path 0 and the data path", 2, true},
        {"fast switching: path 0 alone", 7, false},
        {"redundant: path 0 alone", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A sanitizer build runs several times slower: a node that takes
        // 600 ms without a packet for a dark path suspends the healthy one
        // too now and then (under ThreadSanitizer about once a run). With
        // path 0 and the data path dark as well, the control stream's calls
        // then went unanswered for the session's 10 s, the session
        // reconnected and the download ended short.
        Start(c.mode, kSanitized ? std::vector<std::string>{"--silent-ms", "1500"}
                                 : std::vector<std::string>{});
        // The engine's account of a download that ends short: which side
        // ended its stream, and why.
        LogCapture log("info");
        Gate gate;
        NodeServer server(net_.node, [&](int fd) { serve_http(fd, 41, size, &gate, size / 2); });
        ASSERT_NE(0, server.port());
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0);
        const NodePaths start = Paths();
        Checker check(41);
        std::atomic<uint64_t> progress{0};
        std::vector<std::chrono::steady_clock::time_point> reads;  // one per recv after the head
        int ended = -1;
        std::thread reader([&] {
            write_all(fd, "GET /f HTTP/1.0\r\n\r\n", 19);
            ended = read_body(fd, &check, &progress,
                              [&] { reads.push_back(std::chrono::steady_clock::now()); });
        });
        const bool started = eventually([&] { return progress >= size / 4; }, 30000);
        const NodePaths before = Paths();
        const int data = busiest(start, before, false);
        std::vector<int> dark = {0};
        if (c.data_path_too && data > 0) dark.push_back(data);
        const auto t_dark = std::chrono::steady_clock::now();
        if (started) {
            for (int id : dark) {
                EXPECT_EQ("ok\n", node_.command("impair " + std::to_string(id) + " blackhole=1"));
            }
        }
        gate.open();
        reader.join();
        close(fd);
        ASSERT_TRUE(started) << "the transfer did not start";
        ASSERT_GT(data, 0) << node_.command("stats");
        EXPECT_EQ(size, check.got) << how_ended(ended) << "\n" << node_.command("stats");
        if (size != check.got) PrintTail(log);
        EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
        double gap_ms = 0;
        for (size_t i = 1; i < reads.size(); i++)
            if (reads[i] > t_dark)
                gap_ms = std::max(gap_ms, std::chrono::duration<double, std::milli>(
                                              reads[i] - std::max(reads[i - 1], t_dark))
                                              .count());
        printf("%s: data path %d (%s), longest pause after the blackhole %.0f ms\n", c.what, data,
               before.count(data) ? before.at(data).addr.c_str() : "?", gap_ms);
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// A client whose stream ends before its end sees a reset of its connection,
// never a clean end that would pass for a complete transfer: the node resets
// the stream because the destination refuses (the CONNECT was answered at
// once) or resets in the middle of the body, or the node closes the
// connection in the middle of a download (the client reconnects). A
// transfer that reaches its end ends cleanly.
TEST_F(SocksNetnsTest, ClientSeesAResetWhenItsStreamEndsEarly) {
    const uint64_t size = 4 << 20;
    enum How { kRefused, kServerResets, kNodeCloses, kWhole };
    const struct {
        const char *what;
        int ends;  // how the client's connection must end: 0 cleanly, else the error
        How how;
    } cases[] = {
        {"the destination refuses", ECONNRESET, kRefused},
        {"the destination resets half way", ECONNRESET, kServerResets},
        {"the node closes the connection half way", ECONNRESET, kNodeCloses},
        {"a whole transfer", 0, kWhole},
    };
    Start(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        NodeServer http(net_.node, [&](int fd) {
            if (c.how != kServerResets) {
                serve_http(fd, 45, size, c.how == kNodeCloses ? &gate : nullptr, size / 2);
                return;
            }
            // Half the body, then a reset instead of the rest.
            std::string req;
            char b[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(fd, b, sizeof b, 0);
                if (n <= 0) return;
                req.append(b, (size_t)n);
            }
            const std::string head =
                "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            if (!write_all(fd, head.data(), head.size()) ||
                !write_pattern(fd, Pattern(45), 0, size / 2))
                return;
            gate.wait();
            const linger now = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        });
        ASSERT_NE(0, http.port());
        const std::string first = NodeKey();
        const int fd = Connect(c.how == kRefused ? 1 : http.port());
        ASSERT_GE(fd, 0) << "the CONNECT was refused";
        Checker check(45);
        std::atomic<uint64_t> progress{0};
        int ended = -1;
        std::thread reader([&] {
            // The reset may come before the request is sent: the send reports it.
            ended = write_all(fd, "GET /f HTTP/1.0\r\n\r\n", 19) ? read_body(fd, &check, &progress)
                                                                   : errno;
        });
        if (c.how == kServerResets || c.how == kNodeCloses) {
            EXPECT_TRUE(eventually([&] { return progress >= size / 4; }, 20000));
            if (c.how == kNodeCloses) {
                EXPECT_EQ("ok\n", node_.command("close"));
            }
            gate.open();
        }
        reader.join();
        close(fd);
        EXPECT_EQ(how_ended(c.ends), how_ended(ended)) << check.got << " bytes of " << size;
        EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
        if (c.how == kWhole) {
            EXPECT_EQ(size, check.got);
        } else {
            EXPECT_LT(check.got, size);
        }
        if (c.how == kNodeCloses) {
            EXPECT_TRUE(Reconnected(first)) << "no new connection";
        }
    }
}

// A name looked up while path 0 is dark: the lookup goes on the control
// stream, which leaves path 0 once it is found dark, and the fetch by name
// succeeds (the node answers the lookup on whichever path it takes).
TEST_F(SocksNetnsTest, FetchByNameWhilePathZeroIsDark) {
    const uint64_t size = 1 << 20;
    for (int64_t mode : {7, 2}) {
        SCOPED_TRACE(mode);
        Start(mode);
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 51, size, nullptr, 0); });
        ASSERT_EQ("ok\n", node_.command("impair 0 blackhole=1"));
        Checker check(51);
        EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check));
        EXPECT_EQ(size, check.got);
        EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// A link goes down for 2 s and comes back while curl downloads by name, in
// both modes, for the link path 0 takes (wl0, the preferred route) and for
// the other. Neither side aborts (the connection stays the one it was), the
// download arrives whole, every path over the link is rebuilt and carries
// traffic again, and with every other path dark the rebuilt one alone
// carries a name lookup and a fetch.
TEST_F(SocksNetnsTest, DownloadsSurviveALinkGoingDownAndUp) {
    const uint64_t size = 8 << 20;
    const struct {
        int64_t mode;
        const char *dev;
    } cases[] = {{7, "wl0"}, {7, "ww0"}, {2, "wl0"}, {2, "ww0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode == 7 ? "fast switching, " : "redundant, ") + c.dev);
        Start(c.mode);
        LogCapture log("info");
        const std::string key = NodeKey();
        // The link's path is the slow one (100 ms each way at the node): its
        // packets, ACKs and pings are still on their way when it goes down,
        // and the client's CLOSE_PATH on the other link overtakes them.
        int wl0 = -1, ww0 = -1;
        ASSERT_TRUE(PathOnEachLink(8000, &wl0, &ww0)) << node_.command("stats");
        const int slow = std::string(c.dev) == "wl0" ? wl0 : ww0;
        ASSERT_EQ("ok\n", node_.command("impair " + std::to_string(slow) + " delay=100"));
        Gate gate;
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 61, size, &gate, size / 4); });
        ASSERT_NE(0, http.port());
        const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
        Checker check(61);
        std::atomic<uint64_t> progress{0};
        int rc = -1;
        std::thread fetch([&] { rc = CurlFetch(url, &check, &progress, 60); });
        const bool started = eventually([&] { return progress >= size / 8; }, 20000);
        if (started) {
            LinkDown(c.dev);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            LinkUp(c.dev);
        }
        gate.open();
        fetch.join();
        ASSERT_TRUE(started) << "the download did not start";
        EXPECT_EQ(0, rc);
        EXPECT_EQ(size, check.got);
        EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
        EXPECT_EQ(key, NodeKey()) << "the connection was closed";
        int wl = -1, ww = -1;
        EXPECT_TRUE(PathOnEachLink(8000, &wl, &ww)) << node_.command("stats");
        // Everything but the rebuilt path goes dark: it alone carries the
        // lookup and the fetch.
        const int other = std::string(c.dev) == "wl0" ? ww : wl;
        for (int id : {0, other}) {
            if (id >= 0) {
                EXPECT_EQ("ok\n", node_.command("impair " + std::to_string(id) + " blackhole=1"));
            }
        }
        Checker again(61);
        NodeServer small(net_.node, [&](int fd) { serve_http(fd, 61, 1 << 20, nullptr, 0); });
        EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(small.port()) + "/g", &again,
                               nullptr, 20));
        EXPECT_EQ(1u << 20, again.got);
        EXPECT_EQ(-1, again.first_bad);
        EXPECT_EQ(key, NodeKey()) << "the connection was closed";
        if (HasFailure()) PrintTail(log);
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// The node closes the connection: the reconnected session gets a path on
// each link within seconds (path 0 on the next local address). Then path
// 0's link goes down for 3 s and comes back: path 0 is rebuilt, the control
// stream and the name lookups work again, and so does a fetch by name; the
// session is never left deaf.
TEST_F(SocksNetnsTest, ReconnectionGetsEveryPathAndSurvivesPathZerosLinkFlapping) {
    Start(7);
    const std::string first = NodeKey();
    ASSERT_EQ("ok\n", node_.command("close"));
    ASSERT_TRUE(Reconnected(first));
    ASSERT_TRUE(PathOnEachLink(8000)) << node_.command("stats");
    NodePaths paths = Paths();
    ASSERT_TRUE(paths.count(0)) << node_.command("stats");
    const std::string dev = paths[0].addr.rfind("10.72.2.2:", 0) == 0 ? "ww0" : "wl0";
    SCOPED_TRACE("path 0 on " + dev + " (" + paths[0].addr + ")");
    LinkDown(dev);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    LinkUp(dev);
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 71, 1 << 20, nullptr, 0); });
    Checker check(71);
    EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check,
                           nullptr, 15));
    EXPECT_EQ(1u << 20, check.got);
    EXPECT_EQ(-1, check.first_bad);
    EXPECT_EQ(key_, NodeKey()) << "the connection was closed";
    EXPECT_TRUE(PathOnEachLink(8000)) << node_.command("stats");
}

// Fast switching with one link carrying everything (the other link's path
// dark at the node, so suspended), for each link in turn: UDP echoes by
// PySocks at 100 a second while curl downloads on the same path come back
// as the path delivers them, all of them here (the path loses nothing).
TEST_F(SocksNetnsTest, FastSwitchingDatagramsLoseNoMoreThanTheirPath) {
    if (!HavePySocks()) GTEST_SKIP() << "no python3-socks";
    std::unique_ptr<udp_support::UdpEcho> echo = NodeUdpEcho();
    ASSERT_TRUE(echo);
    // A round trip of about 20 ms, as over a Wi-Fi link.
    Start(7, {"--delay", "10"});
    int wl = -1, ww = -1;
    ASSERT_TRUE(PathOnEachLink(8000, &wl, &ww)) << node_.command("stats");
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 81, 96 << 20, nullptr, 0); });
    const struct {
        const char *link;
        int carries, dark;
    } cases[] = {{"wl0", wl, ww}, {"ww0", ww, wl}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        const std::string dark = std::to_string(c.dark);
        ASSERT_EQ("ok\n", node_.command("impair " + dark + " blackhole=1"));
        ASSERT_TRUE(eventually([&] { return Paths()[c.dark].policy == kSuspendedLoss; }, 10000))
            << node_.command("stats");
        Checker check(81);
        std::atomic<uint64_t> progress{0};
        std::thread fetch([&] {
            CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check, &progress,
                      30);
        });
        ASSERT_TRUE(eventually([&] { return progress > (1u << 20); }, 10000));
        int sent = 0, returned = 0;
        std::string detail;
        EXPECT_TRUE(EchoRate(echo->port(), 300, 100, &sent, &returned, &detail));
        fetch.join();
        EXPECT_EQ(-1, check.first_bad);
        EXPECT_EQ(300, sent);
        EXPECT_GE(returned, 297) << "of 300 echoes over " << c.link << ";" << detail;
        ASSERT_EQ("ok\n", node_.command("clear " + dark));
        ASSERT_TRUE(eventually([&] { return Paths()[c.dark].policy == kRunning; }, 10000))
            << node_.command("stats");
    }
}

// Fast switching from a cold start, with path 1 (the first non-zero path in
// table order) slow as a cellular link: 80 ms round trip, against 22 ms and
// 0.1 % loss on path 3 and path 0. Four downloads by name start as soon as
// the proxy is up. Each download's first byte comes within seconds (not after
// the 11 s stalls seen in the field), and once both paths are measured the
// traffic settles on the faster one both ways: from the first node report
// whose growth is on path 3, the node sends the downloads there, and the
// client sends an upload made after them there too. What went on path 1
// before the paths were measured is not judged: how much that is depends on
// how busy the machine is. Nor is an upload beside the downloads: on a busy
// machine the client's own backlog of download packets delays the node's
// acknowledgements on path 3 by hundreds of milliseconds, which makes it
// the slower path by measure, and the client rightly sends on path 1. The
// downloads share the path: when the first is complete, the others are well
// under way.
TEST_F(SocksNetnsTest, FastSwitchingStartsAtOnceAndSettlesOnTheFasterPath) {
    const uint64_t size = kSanitized ? 4 << 20 : 16 << 20, up = kSanitized ? 2 << 20 : 8 << 20;
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 91, size, nullptr, 0); });
    std::atomic<uint64_t> sink_got{0};
    NodeServer sink(net_.node, [&](int fd) { serve_sink(fd, 92, &sink_got); });
    ASSERT_NE(0, http.port());
    ASSERT_NE(0, sink.port());
    Start(7, kFieldLinks, false);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
    constexpr int kFetches = 4;
    // Made before any fetch starts: the fetches read the vector.
    std::vector<std::unique_ptr<Checker>> checks;
    for (int i = 0; i < kFetches; i++) checks.push_back(std::make_unique<Checker>(91));
    std::vector<std::atomic<uint64_t>> progress(kFetches);
    std::vector<int> rc(kFetches, -1);
    std::vector<std::thread> fetches;
    for (int i = 0; i < kFetches; i++)
        fetches.emplace_back([&, i] { rc[i] = CurlFetch(url, checks[i].get(), &progress[i], 60); });
    auto bytes = [](const NodePaths &p, int id, bool in) -> uint64_t {
        auto it = p.find(id);
        return it == p.end() ? 0 : in ? it->second.in_bytes : it->second.out_bytes;
    };
    auto growth = [](uint64_t before, uint64_t after) { return after > before ? after - before : 0; };
    // When each download's first byte came, in seconds from the start, the
    // least any other had when the first one was complete, and the node's
    // report from which the traffic is judged with what the downloads had then.
    std::vector<double> first(kFetches, -1);
    uint64_t others_least = UINT64_MAX, had_when_settled = 0;
    NodePaths last = Paths(), settled;
    bool is_settled = false;
    eventually(
        [&] {
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            int started = 0, complete = -1;
            uint64_t had = 0;
            for (int i = 0; i < kFetches; i++) {
                if (first[i] < 0 && progress[i] > 0) first[i] = t;
                started += first[i] >= 0;
                had += progress[i];
                if (progress[i] >= size) complete = i;
            }
            if (complete >= 0 && others_least == UINT64_MAX)
                for (int i = 0; i < kFetches; i++)
                    if (i != complete) others_least = std::min<uint64_t>(others_least, progress[i]);
            if (!is_settled) {
                const NodePaths now = Paths();
                auto grew = [&](int id) { return growth(bytes(last, id, false), bytes(now, id, false)); };
                if (grew(3) >= 64 << 10 && grew(3) > 3 * (grew(1) + grew(0))) {
                    settled = now;
                    had_when_settled = had;
                    is_settled = true;
                }
                last = now;
            }
            return started == kFetches && others_least != UINT64_MAX && is_settled;
        },
        30000);
    for (auto &f : fetches) f.join();
    const NodePaths downloaded = Paths();
    std::string answer;
    if (const int fd = Connect(sink.port()); fd >= 0) {
        write_pattern(fd, Pattern(92), 0, up);
        shutdown(fd, SHUT_WR);
        char buf[64] = {};
        if (recv(fd, buf, sizeof buf - 1, MSG_WAITALL) > 0) answer = buf;
        close(fd);
    }
    std::string firsts;
    for (int i = 0; i < kFetches; i++) {
        SCOPED_TRACE("download " + std::to_string(i));
        EXPECT_EQ(0, rc[i]);
        EXPECT_EQ(size, checks[i]->got);
        EXPECT_EQ(-1, checks[i]->first_bad) << "first wrong byte";
        EXPECT_GE(first[i], 0) << "no byte";
        EXPECT_LT(first[i], 10.0) << "first byte too late: the field saw 11 s stalls";
        char t[16];
        snprintf(t, sizeof t, " %.2f", first[i]);
        firsts += t;
    }
    // The downloads share the path: none waits for another to end.
    EXPECT_GE(others_least, size / 4) << "a download was held back until another one ended";
    ASSERT_TRUE(is_settled) << "the node's sends never moved to path 3\n" << node_.command("stats");
    EXPECT_EQ(std::to_string(up) + " -1", answer) << "the upload";
    // Settled while most of the downloads were still to come, so what the
    // node sent since is theirs.
    EXPECT_LE(had_when_settled, kFetches * size * 3 / 4)
        << "the traffic moved to path 3 only near the end of the downloads";
    const NodePaths paths = Paths();
    ASSERT_TRUE(paths.count(1) && paths.count(3)) << node_.command("stats");
    auto since = [&](const NodePaths &from, int id, bool in) {
        return growth(bytes(from, id, in), bytes(paths, id, in));
    };
    const uint64_t down0 = since(settled, 0, false), down1 = since(settled, 1, false),
                   down3 = since(settled, 3, false), up0 = since(downloaded, 0, true),
                   up1 = since(downloaded, 1, true), up3 = since(downloaded, 3, true);
    EXPECT_GT(down3, 3 * (down1 + down0)) << "the downloads left the faster path\n"
                                          << node_.command("stats");
    EXPECT_GT(up3, 3 * (up1 + up0)) << "the upload ran on the slow path\n" << node_.command("stats");
    printf("first bytes after (s):%s; the others had at least %llu bytes when one was complete;"
           " settled with %llu bytes downloaded; bytes from the node on paths 0, 1 and 3 since: %llu"
           " %llu %llu; to it during the upload: %llu %llu %llu\n",
           firsts.c_str(), (unsigned long long)others_least, (unsigned long long)had_when_settled,
           (unsigned long long)down0, (unsigned long long)down1, (unsigned long long)down3,
           (unsigned long long)up0, (unsigned long long)up1, (unsigned long long)up3);
}

// Fast switching over both links as in the field: path 3 (wl0) 22 ms round
// trip with 0.1 % loss, path 1 (ww0) 80 ms, four downloads in a loop on the
// faster path and UDP echoes by PySocks at 50 a second through the proxy
// beside them: the echoes come back as that path delivers them, not fewer.
TEST_F(SocksNetnsTest, FastSwitchingDatagramsBesideDownloadsOnTheFasterPath) {
    if (!HavePySocks()) GTEST_SKIP() << "no python3-socks";
    std::unique_ptr<udp_support::UdpEcho> echo = NodeUdpEcho();
    ASSERT_TRUE(echo);
    Start(7, kFieldLinks);
    const uint64_t size = kSanitized ? 4 << 20 : 16 << 20;
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 83, size, nullptr, 0); });
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, bad{0};
    std::vector<std::thread> loads;
    for (int i = 0; i < 4; i++)
        loads.emplace_back([&] {
            while (!stop) {
                Checker check(83);
                const int rc = CurlFetch(
                    "http://files.test:" + std::to_string(http.port()) + "/f", &check, nullptr, 30);
                (rc == 0 && check.got == size && check.first_bad < 0 ? whole : bad)++;
            }
        });
    ASSERT_TRUE(eventually([&] { return Paths()[3].out_bytes > (8u << 20); }, 10000))
        << node_.command("stats");
    const NodePaths before = Paths();
    int sent = 0, returned = 0;
    std::string detail;
    EXPECT_TRUE(EchoRate(echo->port(), 200, 50, &sent, &returned, &detail));
    const NodePaths after = Paths();
    stop = true;
    for (auto &t : loads) t.join();
    EXPECT_EQ(0, bad.load()) << "downloads that failed or went wrong";
    EXPECT_EQ(3, busiest(before, after, false)) << "the downloads left the faster path\n"
                                                << node_.command("stats");
    EXPECT_EQ(200, sent);
    // The kernel's UDP counters say whether a socket buffer overflowed.
    std::string kernel;
    for (const std::string &ns : {net_.client, net_.node})
        kernel += ns + ":\n" + run_output("ip netns exec " + ns + " grep Udp: /proc/net/snmp");
    EXPECT_GE(returned, 194) << "of 200 echoes beside " << whole.load() << " downloads;" << detail
                             << node_.command("stats") << kernel;
    printf("%d of 200 echoes returned beside %d downloads;%s", returned, whole.load(),
           detail.c_str());
}

// More downloads at once than the node allows streams: the ones past its
// limit wait for a stream instead of failing, and every byte of every
// download arrives. The node lets go of the streams that ended.
TEST_F(SocksNetnsTest, DownloadsPastTheNodesStreamLimitWaitAndAllComplete) {
    const int kClients = 30, kMids = 10;  // the control stream takes one of the node's streams
    const uint64_t size = kSanitized ? 256 << 10 : 1 << 20;
    Start(7, {"--mids", std::to_string(kMids)});
    Gate gate;
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 41, size, &gate, 0); });
    ASSERT_NE(0, http.port());
    const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
    std::vector<Checker> checks(kClients, Checker(41));
    std::vector<int> status(kClients, -1);
    std::vector<std::thread> curls;
    for (int i = 0; i < kClients; i++)
        curls.emplace_back([&, i] { status[i] = CurlFetch(url, &checks[i]); });
    // Every response is held until all the streams the node allows are open
    // and the rest wait.
    const bool all_waiting =
        eventually([&] { return Waiting() == (size_t)(kClients - (kMids - 1)); }, 30000);
    gate.open();
    for (auto &t : curls) t.join();
    ASSERT_TRUE(all_waiting) << Waiting() << " waiting";
    for (int i = 0; i < kClients; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, status[i]);
        EXPECT_EQ(size, checks[i].got);
        EXPECT_EQ(-1, checks[i].first_bad) << "first wrong byte";
    }
    EXPECT_EQ(0u, Waiting());
    EXPECT_TRUE(eventually([&] { return NodeStreams() == 1; }, 10000))
        << "only the control stream stays: " << node_.command("stats");
}

// The waiting CONNECTs one by one: served oldest first; one whose
// connection is reset leaves the queue and never gets a stream; past the number
// allowed to wait, or after the time allowed, the reply is 1 with a log line
// that says why; stopping the proxy answers every waiter with 1; losing the
// connection does not: the waiter is served on the next one.
TEST_F(SocksNetnsTest, WaitingConnectsAreServedInOrderWithinTheirBounds) {
    Start(7, {"--mids", "4"});  // three streams besides the control stream
    std::atomic<int> accepted{0};
    // Holds each connection until the client side closes it.
    NodeServer hold(net_.node, [&](int fd) {
        accepted++;
        char b[256];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
    });
    ASSERT_NE(0, hold.port());
    LogCapture log("warn");
    ASSERT_TRUE(SetWaitBounds(3, 30000));
    std::vector<int> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(Connect(hold.port()));
        ASSERT_GE(held.back(), 0);
    }
    int w[4];
    for (int i = 0; i < 3; i++) {
        w[i] = StartConnect(hold.port());
        ASSERT_GE(w[i], 0);
        ASSERT_TRUE(eventually([&] { return Waiting() == (size_t)i + 1; }, 10000)) << i;
    }
    {
        SCOPED_TRACE("one more than may wait");
        w[3] = StartConnect(hold.port());
        EXPECT_EQ(1, Reply(w[3]));
        EXPECT_TRUE(log.contains("dial refused: 3 dials wait for a stream already"));
        close(w[3]);
    }
    reset_connection(w[1]);  // the second waiter gives up
    EXPECT_TRUE(eventually([&] { return Waiting() == 2; }, 10000));
    close(held[0]);
    EXPECT_EQ(0, Reply(w[0])) << "the oldest waiter first";
    EXPECT_EQ(1u, Waiting());
    close(held[1]);
    EXPECT_EQ(0, Reply(w[2]));
    EXPECT_EQ(0u, Waiting());
    EXPECT_TRUE(eventually([&] { return accepted == 5; }, 10000))
        << accepted << ": the waiter that left must not have been connected";
    {
        SCOPED_TRACE("waiting past the time allowed");
        ASSERT_TRUE(SetWaitBounds(3, 300));
        const int fd = StartConnect(hold.port());
        EXPECT_EQ(1, Reply(fd));
        EXPECT_TRUE(log.contains("dial gave up: no stream within 300 ms"));
        EXPECT_EQ(0u, Waiting());
        close(fd);
    }
    ASSERT_TRUE(SetWaitBounds(3, 30000));
    {
        SCOPED_TRACE("the proxy stops");
        const int fd = StartConnect(hold.port());
        ASSERT_TRUE(eventually([&] { return Waiting() == 1; }, 10000));
        StopSocksProxy();
        EXPECT_EQ(1, Reply(fd));
        EXPECT_EQ(0u, Waiting());
        close(fd);
        for (int h : {held[2], w[0], w[2]}) close(h);
        EXPECT_TRUE(eventually([&] { return NodeStreams() == 1; }, 10000))
            << "the stop ended every stream: " << node_.command("stats");
    }
    {
        SCOPED_TRACE("the connection is lost");
        ASSERT_EQ(0, StartSocksProxy("127.0.0.1", proxy_port_, nullptr, nullptr));
        // The node's streams taken again (the stop closed their holders).
        for (int &h : held) {
            h = Connect(hold.port());
            ASSERT_GE(h, 0) << Waiting() << " waiting; " << node_.command("stats");
        }
        const int fd = StartConnect(hold.port());
        ASSERT_TRUE(eventually([&] { return Waiting() == 1; }, 10000));
        EXPECT_EQ("ok\n", node_.command("close"));
        EXPECT_EQ(0, Reply(fd)) << "served on the next connection";
        EXPECT_FALSE(log.contains("waiting dial gave up"));
        close(fd);
    }
    for (int fd : held) close(fd);
}

// The node sends GOAWAY while every stream it allows is busy and CONNECTs
// wait. The downloads already running end whole on the old connection. The
// waiting CONNECTs are not refused, nor are those made while it drains (by
// address, and by a name only the node knows, asked on the old control
// stream): they wait, and once the node has closed the drained connection
// the client reconnects and serves them all on the new one.
TEST_F(SocksNetnsTest, GoawayLetsDownloadsEndAndServesWaitersOnTheNextConnection) {
    const int kMids = 10, kDownloads = kMids - 1;  // the control stream takes one
    const uint64_t size = kSanitized ? 256 << 10 : 1 << 20, head_start = 64 << 10;
    Start(7, {"--mids", std::to_string(kMids)});
    Gate gate;
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 43, size, &gate, head_start); });
    ASSERT_NE(0, http.port());
    LogCapture log("warn");
    const std::string get = "GET /f HTTP/1.0\r\n\r\n";
    std::vector<Checker> checks(kDownloads, Checker(43));
    std::vector<std::atomic<uint64_t>> progress(kDownloads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kDownloads; i++) {
        const int fd = Connect(http.port());
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(write_all(fd, get.data(), get.size()));
        readers.emplace_back([&, i, fd] {
            read_body(fd, &checks[i], &progress[i]);
            close(fd);
        });
    }
    // Every download is under way and holds its stream; three CONNECTs wait.
    ASSERT_TRUE(eventually(
        [&] {
            for (auto &p : progress)
                if (p < head_start) return false;
            return true;
        },
        10000));
    std::vector<int> waiters;
    for (int i = 0; i < 3; i++) {
        waiters.push_back(StartConnect(http.port()));
        ASSERT_GE(waiters.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return Waiting() == 3; }, 10000)) << Waiting();
    const std::string first = key_;
    ASSERT_EQ("ok\n", node_.command("goaway"));
    // Made while the connection drains: they wait with the others.
    waiters.push_back(StartConnect(http.port()));
    ASSERT_GE(waiters.back(), 0);
    const int by_name = StartConnectByName("files.test", http.port());
    ASSERT_GE(by_name, 0);
    EXPECT_TRUE(eventually([&] { return Waiting() == 5; }, 10000)) << Waiting();
    gate.open();
    for (auto &t : readers) t.join();
    for (int i = 0; i < kDownloads; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(size, checks[i].got);
        EXPECT_EQ(-1, checks[i].first_bad) << "first wrong byte";
    }
    // The node closes the connection once its downloads are over; the
    // client comes back on a new one and serves every waiter there.
    ASSERT_TRUE(Reconnected(first)) << node_.command("stats");
    uint8_t choice[2];
    ASSERT_EQ(2, recv(by_name, choice, 2, MSG_WAITALL));
    waiters.push_back(by_name);
    for (size_t i = 0; i < waiters.size(); i++) {
        SCOPED_TRACE(i);
        const int fd = waiters[i];
        ASSERT_EQ(0, Reply(fd));
        ASSERT_TRUE(write_all(fd, get.data(), get.size()));
        Checker check(43);
        std::atomic<uint64_t> got{0};
        read_body(fd, &check, &got);
        close(fd);
        EXPECT_EQ(size, check.got);
        EXPECT_EQ(-1, check.first_bad);
    }
    EXPECT_EQ(0u, Waiting());
    EXPECT_FALSE(log.contains("gave up")) << "no dial or name was given up";
    EXPECT_FALSE(log.contains("cannot resolve"));
}

// Whether the engine client holds new dials for its next connection (after
// a GOAWAY, or once it has seen its connection lost).
bool HoldsDials() {
    return OnEngineLoop<bool>([] { return g_profile.engine_ctx->hold_dials; });
}

// While the client reconnects, CONNECTs by address and by a name only the
// node knows wait instead of getting reply 1, and so does the CONNECT that
// waited for a stream when the connection was lost. Once the new connection
// has signed in every one is served on it, in order, on the one stream the
// node allows, each download whole. The reconnection waits for the node to
// come back, or for a link after both went down.
TEST_F(SocksNetnsTest, ConnectsDuringAReconnectionAreServedOnTheNewConnection) {
    const uint64_t size = 256 << 10;
    const struct {
        const char *what;
        bool links_down;  // else the node stops
    } cases[] = {{"the node restarts", false}, {"both links down", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Start(7, {"--mids", "2"});  // one stream besides the control stream
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 61, size, nullptr, 0); });
        NodeServer hold(net_.node, [](int fd) {
            char b[256];
            while (recv(fd, b, sizeof b, 0) > 0) {
            }
        });
        ASSERT_NE(0, http.port());
        ASSERT_NE(0, hold.port());
        LogCapture log("warn");
        const std::string first = key_;
        const int held = Connect(hold.port());
        ASSERT_GE(held, 0);
        std::vector<int> fds = {StartConnect(http.port())};
        ASSERT_GE(fds[0], 0);
        ASSERT_TRUE(eventually([] { return Waiting() == 1; }, 10000));
        if (c.links_down) {
            LinkDown("wl0");
            LinkDown("ww0");
            sync_message_notify(g_profile.engine_loop, restart_client, nullptr);
        } else {
            ASSERT_EQ(0, node_.stop(SIGTERM));
        }
        ASSERT_TRUE(eventually(HoldsDials, 10000)) << "the loss was not seen";
        fds.push_back(StartConnect(http.port()));
        fds.push_back(StartConnectByName("files.test", http.port()));
        for (int fd : fds) ASSERT_GE(fd, 0);
        EXPECT_TRUE(eventually([] { return Waiting() == 2 && Lookups().first == 1; }, 10000))
            << Waiting() << " dials and " << Lookups().first << " lookups wait";
        if (c.links_down) {
            LinkUp("wl0");
            LinkUp("ww0");
        } else {
            ASSERT_TRUE(node_.restart());
        }
        ASSERT_TRUE(Reconnected(first)) << node_.command("stats");
        uint8_t choice[2];
        ASSERT_EQ(2, recv(fds[2], choice, 2, MSG_WAITALL));
        const std::string get = "GET /f HTTP/1.0\r\n\r\n";
        for (size_t i = 0; i < fds.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(0, Reply(fds[i]));
            ASSERT_TRUE(write_all(fds[i], get.data(), get.size()));
            Checker check(61);
            std::atomic<uint64_t> got{0};
            EXPECT_EQ(0, read_body(fds[i], &check, &got));
            close(fds[i]);
            EXPECT_EQ(size, check.got);
            EXPECT_EQ(-1, check.first_bad);
        }
        close(held);
        EXPECT_EQ(0u, Waiting());
        EXPECT_FALSE(log.contains("gave up")) << "no dial or name was given up";
        EXPECT_FALSE(log.contains("cannot resolve")) << "a name resolved here";
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// A reconnection keeps the waiting bounds: past the number allowed to wait
// a CONNECT gets reply 1 at once; those that wait get reply 1 once their
// time is over; once the reconnection has waited for a route to the node as
// long as a CONNECT may wait, every new CONNECT gets reply 1 at once (one
// line, and one with the count once a route is back), never a hang. With
// the links back the client reconnects and serves CONNECTs again; stopping
// the proxy, or the core, during a reconnection answers the CONNECT waiting
// for it before the stop returns.
TEST_F(SocksNetnsTest, ConnectsDuringAReconnectionKeepTheirBounds) {
    Start(7);
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 63, 1 << 10, nullptr, 0); });
    ASSERT_NE(0, http.port());
    LogCapture log("warn");
    const auto lose_connection = [&] {
        LinkDown("wl0");
        LinkDown("ww0");
        sync_message_notify(g_profile.engine_loop, restart_client, nullptr);
        return eventually(HoldsDials, 10000);
    };
    ASSERT_TRUE(SetWaitBounds(2, 3000));  // the old engine's, kept while it reconnects
    ASSERT_TRUE(lose_connection());
    int w[2];
    for (int &fd : w) {
        fd = StartConnect(http.port());
        ASSERT_GE(fd, 0);
    }
    ASSERT_TRUE(eventually([] { return Waiting() == 2; }, 10000));
    {
        SCOPED_TRACE("one more than may wait");
        const int fd = StartConnect(http.port());
        EXPECT_EQ(1, Reply(fd));
        EXPECT_TRUE(log.contains("dial refused: 2 dials wait for a stream already"));
        close(fd);
    }
    for (int fd : w) {
        EXPECT_EQ(1, Reply(fd)) << "past its time";
        close(fd);
    }
    {
        SCOPED_TRACE("no route for as long as a CONNECT may wait");
        for (int i = 0; i < 10 && !log.contains("dial refused: no route to the node for"); i++) {
            const int fd = StartConnect(http.port());
            EXPECT_EQ(1, Reply(fd));
            close(fd);
        }
        ASSERT_TRUE(log.contains("dial refused: no route to the node for"));
        const int fd = StartConnect(http.port());
        EXPECT_EQ(1, Reply(fd));
        EXPECT_EQ(0u, Waiting()) << "refused without waiting";
        close(fd);
        LinkUp("wl0");
        LinkUp("ww0");
        EXPECT_TRUE(eventually(
            [&] { return log.contains("a route leads to the node again: "); }, 10000));
        ASSERT_TRUE(Reconnected(key_));
        const int served = StartConnect(http.port());
        EXPECT_EQ(0, Reply(served));
        close(served);
    }
    const struct {
        const char *what;
        int (*stop)();
    } stops[] = {{"the proxy stops", StopSocksProxy}, {"the core stops", StopMultipathCore}};
    for (const auto &st : stops) {
        SCOPED_TRACE(st.what);
        ASSERT_TRUE(lose_connection());
        const int fd = StartConnect(http.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([] { return Waiting() == 1; }, 10000));
        ASSERT_EQ(0, st.stop());
        uint8_t r[10];
        EXPECT_EQ(10, recv(fd, r, sizeof r, MSG_DONTWAIT)) << "answered by the stop";
        EXPECT_EQ(1, r[1]);
        close(fd);
        LinkUp("wl0");
        LinkUp("ww0");
        if (st.stop == StopSocksProxy) {
            ASSERT_EQ(0, StartSocksProxy("127.0.0.1", proxy_port_, nullptr, nullptr));
            ASSERT_TRUE(Reconnected(key_));
        }
    }
}

// A client that sends its request and then shuts down its sending side
// (HTTP/1.0 tools, nc -N) while every stream is busy keeps its place: once
// a stream is free it gets reply 0, its request goes out with the end of
// its upload, and the whole answer comes back.
TEST_F(SocksNetnsTest, HalfClosedWaiterIsServedOnceAStreamIsFree) {
    const uint64_t size = 256 << 10;
    Start(7, {"--mids", "2"});  // one stream besides the control stream
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 47, size, nullptr, 0); });
    NodeServer hold(net_.node, [&](int fd) {
        char b[256];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
    });
    ASSERT_NE(0, http.port());
    ASSERT_NE(0, hold.port());
    const int held = Connect(hold.port());
    ASSERT_GE(held, 0);
    const int fd = StartConnect(http.port());
    ASSERT_GE(fd, 0);
    const std::string get = "GET /f HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(write_all(fd, get.data(), get.size()));
    ASSERT_EQ(0, shutdown(fd, SHUT_WR));
    ASSERT_TRUE(eventually([&] { return Waiting() == 1; }, 10000));
    close(held);
    EXPECT_EQ(0, Reply(fd));
    Checker check(47);
    std::atomic<uint64_t> got{0};
    read_body(fd, &check, &got);
    close(fd);
    EXPECT_EQ(size, check.got);
    EXPECT_EQ(-1, check.first_bad);
    EXPECT_EQ(0u, Waiting());
}

// A burst of CONNECTs by a name only the node knows, more than may await a
// reply on the control stream, while the node holds the control stream's
// answers back: the lookups past that bound wait in order instead of
// giving way to newer ones. Once the node answers, every name is the
// node's answer (none is resolved here, where it is unknown) and every
// CONNECT is served in turn on the node's few streams. The benchmark's
// ratio (1,500 CONNECTs, 100 node streams) at a fifth of its scale.
TEST_F(SocksNetnsTest, BurstOfConnectsByNameIsAllResolvedByTheNode) {
    const int kClients = 300, kMids = 20;
    Start(7, {"--mids", std::to_string(kMids)});
    NodeServer echo(net_.node, [](int fd) {
        char b[64];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n > 0) write_all(fd, b, (size_t)n);
    });
    ASSERT_NE(0, echo.port());
    LogCapture log("warn");
    ASSERT_EQ("ok\n", node_.command("control hold"));
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
        fds.push_back(StartConnectByName("files.test", echo.port()));
        if (fds.back() < 0) break;
    }
    std::pair<size_t, size_t> asked;
    const bool all_asked = eventually(
        [&] {
            asked = Lookups();
            return asked.first == (size_t)kClients;
        },
        20000);
    ASSERT_EQ("ok\n", node_.command("control release"));
    ASSERT_EQ((size_t)kClients, fds.size());
    ASSERT_TRUE(all_asked) << asked.first << " lookups pending";
    EXPECT_LE(asked.second, ZV_CONTROL_MAX_AWAITING);
    // Each client, once its reply came, sends a line and reads it back, then
    // leaves: its stream goes to the next CONNECT waiting for one.
    struct Client {
        std::string got, line;
        bool done = false;
    };
    std::vector<Client> cs(kClients);
    int done = 0, served = 0, echoed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (done < kClients && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> ps;
        std::vector<int> who;
        for (int i = 0; i < kClients; i++)
            if (!cs[i].done) {
                ps.push_back({fds[i], POLLIN, 0});
                who.push_back(i);
            }
        if (poll(ps.data(), ps.size(), 1000) <= 0) continue;
        for (size_t k = 0; k < ps.size(); k++) {
            if (!ps[k].revents) continue;
            Client &c = cs[who[k]];
            char b[64];
            const ssize_t n = recv(ps[k].fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) c.got.append(b, (size_t)n);
            if (c.line.empty() && c.got.size() >= 12) {
                if (c.got[3] == 0) served++;
                c.line = std::to_string(who[k]) + "\n";
                write_all(ps[k].fd, c.line.data(), c.line.size());
                c.got.erase(0, 12);
            }
            if (n <= 0 || (!c.line.empty() && c.got.size() >= c.line.size())) {
                echoed += c.got == c.line;
                c.done = true;
                done++;
                close(ps[k].fd);
            }
        }
    }
    EXPECT_EQ(kClients, done);
    EXPECT_EQ(kClients, served) << "every CONNECT got reply 0";
    EXPECT_EQ(kClients, echoed) << "and its line back";
    EXPECT_FALSE(log.contains("cannot resolve")) << "a name resolved here";
    EXPECT_FALSE(log.contains("gave up"));
    EXPECT_FALSE(log.contains("refused"));
}

// Past the waiting dials' bounds a CONNECT by name is refused with reply 1,
// never resolved here. The node holds the control stream's answers, so every
// place a lookup may take is taken; then 5 more lookups may wait and the
// rest are refused at once (logged once a run of refusals), and those that
// waited give up when their time (2 s here) is over. A slow machine may take
// longer than that to start every client: then the places of those that gave
// up are taken again by later clients, which changes the counts but none of
// the rules.
TEST_F(SocksNetnsTest, LookupsPastTheWaitingBoundsAreRefusedNotResolvedHere) {
    const int kClients = 300, kWait = 5;
    Start(7);
    LogCapture log("warn");
    ASSERT_TRUE(SetWaitBounds(kWait, 2000));
    ASSERT_EQ("ok\n", node_.command("control hold"));
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
        fds.push_back(StartConnectByName("files.test", 80));
        if (fds.back() < 0) break;
    }
    // Counts from the log: lookups given up, runs of refusals started and ended.
    struct Counts {
        unsigned gave_up = 0;
        int refusal_lines = 0, taken_again = 0;
    };
    const auto counts = [&] {
        Counts c;
        for (const std::string &l : log.lines()) {
            if (const size_t at = l.find(" name lookups gave up"); at != std::string::npos)
                c.gave_up += (unsigned)atoi(l.c_str() + l.rfind(' ', at - 1) + 1);
            c.refusal_lines += l.find("lookup refused: 5 lookups wait") != std::string::npos;
            c.taken_again += l.find("lookups taken again") != std::string::npos;
        }
        return c;
    };
    // Reply 1 for every lookup that was not asked; none for those asked. It
    // settles once no lookup waits any more: every one left was asked.
    int refused = 0, other = 0;
    std::vector<bool> answered(fds.size());
    std::pair<size_t, size_t> pending;
    const bool settled = eventually(
        [&] {
            for (size_t i = 0; i < fds.size(); i++) {
                uint8_t r[12];
                if (answered[i] || recv(fds[i], r, sizeof r, MSG_PEEK | MSG_DONTWAIT) != 12)
                    continue;
                recv(fds[i], r, sizeof r, 0);
                answered[i] = true;
                (r[3] == 1 ? refused : other)++;
            }
            pending = Lookups();
            return pending.first < ZV_CONTROL_MAX_AWAITING && counts().gave_up >= (unsigned)kWait &&
                   refused + pending.first == (size_t)kClients;
        },
        20000);
    ASSERT_EQ("ok\n", node_.command("control release"));
    for (int fd : fds) close(fd);
    ASSERT_EQ((size_t)kClients, fds.size());
    const Counts c = counts();
    EXPECT_TRUE(settled) << refused << " refused, " << pending.first << " pending, " << c.gave_up
                         << " gave up";
    EXPECT_EQ(0, other);
    EXPECT_GE(pending.first + kWait, ZV_CONTROL_MAX_AWAITING) << "every place a lookup may take";
    EXPECT_LE(c.gave_up, (unsigned)refused) << "each one that gave up was answered";
    EXPECT_EQ(c.refusal_lines, c.taken_again + 1) << "one line a run of refusals";
    EXPECT_FALSE(log.contains("cannot resolve")) << "a name resolved here";
}

// The proxy's process at its descriptor limit with more clients coming than
// it can take: it pauses accepting (logged once), takes the waiting clients
// as others leave and greets every one, logs once that the pause ended, and
// serves a normal download right after.
TEST_F(SocksNetnsTest, DescriptorLimitPausesAcceptingAndEveryClientIsGreeted) {
    const int kClients = 100, kRoom = 40;
    Start(7);
    NodeServer http(net_.node, [](int fd) { serve_http(fd, 53, 1 << 20, nullptr, 0); });
    ASSERT_NE(0, http.port());
    LogCapture log("warn");
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    int open_fds = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        open_fds++;
    }
    const rlimit low{(rlim_t)(open_fds + kRoom), old.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{old};
    // The clients live in a process of their own, with its own limit.
    int in[2], out[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    std::string file = __FILE__;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(dirname(file.data())) + "/socks5_many_clients.py",
                                     std::to_string(proxy_port_), std::to_string(kClients)};
    std::vector<char *> v;
    for (auto &a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(v[0], v.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    FILE *from = fdopen(out[0], "r");
    char line[128] = {};
    const bool opened = from && fgets(line, sizeof line, from) && std::string(line) == "open\n";
    EXPECT_TRUE(opened) << line;
    EXPECT_TRUE(eventually([&] { return log.contains("accept paused"); }, 10000));
    EXPECT_EQ(3, write(in[1], "go\n", 3));
    close(in[1]);
    int greeted = -1, all = -1;
    if (opened && fgets(line, sizeof line, from)) sscanf(line, "greeted %d of %d", &greeted, &all);
    if (from) fclose(from);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(kClients, greeted) << "every client got the method choice";
    // The download, with the limit still low: the clients' descriptors are free again.
    Checker check(53);
    EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check));
    EXPECT_EQ(1u << 20, check.got);
    EXPECT_EQ(-1, check.first_bad);
    int paused = 0, resumed = 0;
    unsigned long long failed = 0;
    for (const std::string &l : log.lines()) {
        paused += l.find("accept paused") != std::string::npos;
        if (const size_t at = l.find("accept resumed"); at != std::string::npos) {
            resumed++;
            const size_t n = l.find("taken from the queue, ");
            if (n != std::string::npos) failed = strtoull(l.c_str() + n + 22, nullptr, 10);
        }
    }
    EXPECT_EQ(1, paused) << "logged once when the pause starts";
    EXPECT_EQ(1, resumed) << "and once when it ends";
    // A few per client released and per retry: no loop around a failing accept.
    EXPECT_LT(failed, 2000u);
}

// The node stops answering, without a close: on every path of the
// connection, or only on the control stream (its service stalls while the
// paths answer). A 3 s blackhole of every path is ridden out on the same
// connection. A fault longer than the watchdog's limit makes the client
// give the connection up by itself, saying why; it reconnects once the node
// answers again, and a fetch by name through the proxy succeeds. A name
// asked for during the fault puts a call on the control stream at once.
TEST_F(SocksNetnsTest, SessionTheNodeStopsAnsweringIsReconnectedByItself) {
    const std::string deaf = "session cannot carry traffic: ";
    {
        SCOPED_TRACE("a 3 s blackhole of every path");
        Start(7);
        LogCapture log("warn");
        const std::string first = NodeKey();
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 81, 1 << 20, nullptr, 0); });
        ASSERT_EQ("ok\n", node_.command("impair all blackhole=1"));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_EQ("ok\n", node_.command("clear all"));
        Checker check(81);
        EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check,
                               nullptr, 20));
        EXPECT_EQ(1u << 20, check.got);
        EXPECT_EQ(first, NodeKey()) << "the connection was given up";
        EXPECT_FALSE(log.contains(deaf));
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
    // After both links were down, the grace given to a node's back-off
    // spares only a node that still answers: one that answers nothing is
    // given up as soon as ever.
    const struct {
        const char *what, *fault, *end, *why;
        bool after_pause;
    } cases[] = {
        {"every path dark", "impair all blackhole=1", "clear all", "no path answered", false},
        {"the control stream stalled", "control hold", "control release",
         "the control stream's calls went unanswered", false},
        {"every path dark after both links were down", "impair all blackhole=1", "clear all",
         "no path answered", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Start(7);
        LogCapture log("warn");
        const std::string first = NodeKey();
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 81, 1 << 20, nullptr, 0); });
        ASSERT_NE(0, http.port());
        const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
        if (c.after_pause) {
            LinkDown("wl0");
            LinkDown("ww0");
            std::this_thread::sleep_for(std::chrono::seconds(8));
        }
        ASSERT_EQ("ok\n", node_.command(c.fault));
        if (c.after_pause) {
            LinkUp("wl0");
            LinkUp("ww0");
        }
        Checker lost(81);
        std::thread asking([&] { CurlFetch(url, &lost, nullptr, 25); });
        // The limit and the watchdog's period, counted from the call, which
        // goes out only once curl runs and has asked the proxy: on a busy
        // machine seconds after this. A watchdog that never gives up still
        // fails.
        const int limit_ms = (int)(ZV_SESSION_DEAF_US / 1000);
        const bool gave_up =
            eventually([&] { return log.contains(deaf + c.why); }, limit_ms + 10000);
        ASSERT_EQ("ok\n", node_.command(c.end));
        asking.join();
        ASSERT_TRUE(gave_up) << "still on the unanswering connection";
        ASSERT_TRUE(Reconnected(first)) << "no new connection";
        Checker check(81);
        EXPECT_EQ(0, CurlFetch(url, &check, nullptr, 20));
        EXPECT_EQ(1u << 20, check.got);
        EXPECT_EQ(-1, check.first_bad);
        EXPECT_TRUE(PathOnEachLink(8000)) << node_.command("stats");
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// Redundant mode: the control stream stalls at the node (as it did in the
// field after a link flap) and the watchdog reconnects. A fetch by name
// asked during the stall is not lost: its name, which only the node knows,
// is asked again on the new connection's control stream instead of being
// resolved here. Right after the reconnection a fetch by name and UDP
// echoes through the proxy work.
TEST_F(SocksNetnsTest, NameAskedWhileTheSessionIsDeafIsAnsweredAfterTheReconnection) {
    if (!HavePySocks()) GTEST_SKIP() << "no python3-socks";
    std::unique_ptr<udp_support::UdpEcho> echo = NodeUdpEcho();
    ASSERT_TRUE(echo);
    Start(2);
    LogCapture log("warn");
    const std::string first = NodeKey();
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 83, 1 << 20, nullptr, 0); });
    ASSERT_NE(0, http.port());
    const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";

    ASSERT_EQ("ok\n", node_.command("control hold"));
    Checker asked(83);
    int asked_rc = -1;
    std::thread asking([&] { asked_rc = CurlFetch(url, &asked, nullptr, 30); });
    const bool gave_up = eventually(
        [&] {
            return log.contains("session cannot carry traffic: the control stream's calls "
                                "went unanswered");
        },
        // Counted from the call, made once curl runs: seconds late on a busy machine.
        (int)(ZV_SESSION_DEAF_US / 1000) + 10000);
    node_.command("control release");
    const bool replaced = gave_up && Reconnected(first);
    asking.join();
    ASSERT_TRUE(gave_up) << "still on the unanswering connection";
    ASSERT_TRUE(replaced) << "no new connection";
    EXPECT_EQ(0, asked_rc) << "the fetch asked while the session was deaf";
    EXPECT_EQ(1u << 20, asked.got);
    EXPECT_EQ(-1, asked.first_bad);
    EXPECT_FALSE(log.contains("cannot resolve")) << "a name resolved here";

    Checker check(83);
    EXPECT_EQ(0, CurlFetch(url, &check, nullptr, 10));
    EXPECT_EQ(1u << 20, check.got);
    int sent = 0, returned = 0;
    EXPECT_TRUE(EchoRate(echo->port(), 100, 100, &sent, &returned));
    EXPECT_EQ(100, sent);
    EXPECT_GE(returned, 95) << "UDP echoes after the reconnection";
}

// Redundant mode, a download at a steady 6 MiB/s; the cellular link's path
// goes dark for 2 s: before any flap, and after the Wi-Fi link went down
// for 2 s and came back (its route restored) and its path was rebuilt. The
// Wi-Fi path carries the transfer meanwhile: it never pauses for as long as
// the blackhole, and the node's statistics show it carrying the bytes.
TEST_F(SocksNetnsTest, RedundancyComesBackWithAPathRebuiltAfterAFlap) {
    for (bool flap : {false, true}) {
        SCOPED_TRACE(flap ? "after a Wi-Fi flap" : "before any flap");
        Start(2);
        const std::string key = NodeKey();
        // HTTP/1.0 without a length: 64 KiB of the pattern every 10 ms
        // until told to stop, then the end of the body.
        std::atomic<bool> stop{false};
        NodeServer http(net_.node, [&](int fd) {
            if (!AnswerWithEndlessBody(fd)) return;
            const Pattern pat(91);
            for (uint64_t off = 0; !stop; off += 1 << 16) {
                if (!write_pattern(fd, pat, off, off + (1 << 16))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        ASSERT_NE(0, http.port());
        const int fd = Connect(http.port());
        ASSERT_GE(fd, 0);
        Checker check(91);
        std::atomic<uint64_t> progress{0};
        std::mutex mu;
        std::vector<std::chrono::steady_clock::time_point> reads;
        std::thread reader([&] {
            write_all(fd, "GET /f HTTP/1.0\r\n\r\n", 19);
            read_body(fd, &check, &progress, [&] {
                std::lock_guard<std::mutex> lock(mu);
                reads.push_back(std::chrono::steady_clock::now());
            });
        });
        const bool started = eventually([&] { return progress >= 4 << 20; }, 20000);
        int wl = -1, ww = -1;
        bool both = false;
        if (started) {
            if (flap) {
                LinkDown("wl0");
                std::this_thread::sleep_for(std::chrono::seconds(2));
                LinkUp("wl0");
            }
            both = PathOnEachLink(10000, &wl, &ww);
        }
        NodePaths before, after;
        std::chrono::steady_clock::time_point t_dark, t_light;
        if (both) {
            before = Paths();
            t_dark = std::chrono::steady_clock::now();
            EXPECT_EQ("ok\n", node_.command("impair " + std::to_string(ww) + " blackhole=1"));
            std::this_thread::sleep_for(std::chrono::seconds(2));
            after = Paths();
            EXPECT_EQ("ok\n", node_.command("clear " + std::to_string(ww)));
            t_light = std::chrono::steady_clock::now();
            // Still running afterwards.
            const uint64_t now = progress;
            EXPECT_TRUE(eventually([&] { return progress > now + (1 << 20); }, 10000));
        }
        stop = true;
        reader.join();
        close(fd);
        ASSERT_TRUE(started) << "the download did not start";
        ASSERT_TRUE(both) << node_.command("stats");
        EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
        EXPECT_EQ(key, NodeKey()) << "the connection was closed";
        // The longest pause while cellular was dark, from its start.
        double gap_ms = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto last = t_dark;
            for (auto r : reads) {
                if (r <= t_dark) continue;
                gap_ms = std::max(gap_ms, std::chrono::duration<double, std::milli>(r - last).count());
                last = r;
                if (r > t_light) break;
            }
        }
        printf("%s: wl0 path %d, dark ww0 path %d: longest pause %.0f ms\n",
               flap ? "after a flap" : "before any flap", wl, ww, gap_ms);
        EXPECT_LT(gap_ms, 1500) << "the transfer stalled while cellular was dark";
        ASSERT_TRUE(after.count(wl)) << node_.command("stats");
        EXPECT_GT(grew(before, after, wl, false), 1u << 20)
            << "the Wi-Fi path did not carry the transfer\n"
            << node_.command("stats");
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// Downloads back to back while the Wi-Fi link, which carries them in fast
// switching, flaps ten times within 12 s (down 0.4 s, up 0.8 s), in both
// modes: every download arrives whole, on the same connection. Window
// updates and stream data in packets whose send failed, or whose path closed
// while they were in a send batch, reach the node on the other link.
TEST_F(SocksNetnsTest, DownloadsSurviveTenFlapsOfTheirLink) {
    const uint64_t size = 4 << 20;
    for (const int64_t mode : {7, 2}) {
        SCOPED_TRACE(mode == 7 ? "fast switching" : "redundant");
        Start(mode, kFieldLinks);
        const std::string key = NodeKey();
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 91, size, nullptr, 0); });
        ASSERT_NE(0, http.port());
        const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
        std::atomic<bool> flapping{true};
        int whole = 0;
        std::vector<std::string> bad;  // the fetching thread's until it is joined
        std::thread fetch([&] {
            while (flapping) {
                Checker check(91);
                const int rc = CurlFetch(url, &check, nullptr, 60);
                if (rc == 0 && check.got == size && check.first_bad < 0)
                    whole++;
                else
                    bad.push_back("curl " + std::to_string(rc) + ", " + std::to_string(check.got) +
                                  " bytes, first wrong at " + std::to_string(check.first_bad));
            }
        });
        LogCapture log("warn");
        for (int i = 0; i < 10; i++) {
            LinkDown("wl0");
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            LinkUp("wl0");
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        flapping = false;
        fetch.join();
        for (const std::string &b : bad) ADD_FAILURE() << b;
        EXPECT_FALSE(log.contains(kSealedBefore));
        EXPECT_GT(whole, 0);
        EXPECT_EQ(key, NodeKey()) << "the connection was closed";
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// Both links go down for 3 s in the middle of a download: no packet can
// leave, and that is a pause. The connection stays (no connection attempt
// while no link leads to the node, no "all path closed", no deaf-session
// restart) and the download arrives whole once the links are back.
TEST_F(SocksNetnsTest, DownloadWaitsThroughBothLinksDownAndArrivesWhole) {
    const uint64_t size = 8 << 20;
    Start(7);
    const std::string key = NodeKey();
    Gate gate;
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 93, size, &gate, size / 4); });
    ASSERT_NE(0, http.port());
    const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
    Checker check(93);
    std::atomic<uint64_t> progress{0};
    int rc = -1;
    std::thread fetch([&] { rc = CurlFetch(url, &check, &progress, 60); });
    const bool started = eventually([&] { return progress >= size / 8; }, 20000);
    LogCapture log("warn");
    if (started) {
        LinkDown("wl0");
        LinkDown("ww0");
        gate.open();  // the node sends into the outage
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_FALSE(log.contains("mpq connect new conn")) << "a connection attempt without a link";
        LinkUp("wl0");
        LinkUp("ww0");
    }
    gate.open();
    fetch.join();
    ASSERT_TRUE(started) << "the download did not start";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(size, check.got);
    EXPECT_EQ(-1, check.first_bad) << "first wrong byte";
    EXPECT_EQ(key, NodeKey()) << "the connection was closed";
    for (const char *line :
         {"all path closed", "mpq connect new conn", "session cannot carry", kSealedBefore})
        EXPECT_FALSE(log.contains(line)) << line;
    EXPECT_TRUE(PathOnEachLink(8000)) << node_.command("stats");
}

// A connection lost while both links are down: no connection attempt is
// made while no link leads to the node (no storm of attempts that fail at
// once); when the links come back the client reconnects by itself, and a
// fetch works.
TEST_F(SocksNetnsTest, ReconnectionWaitsForALinkWhenNoneLeadsToTheNode) {
    Start(7);
    const std::string first = NodeKey();
    LinkDown("wl0");
    LinkDown("ww0");
    LogCapture log("warn");
    sync_message_notify(g_profile.engine_loop, restart_client, nullptr);
    EXPECT_TRUE(eventually([&] { return log.contains("reconnecting waits for one"); }, 5000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(log.contains("mpq connect new conn")) << "a connection attempt without a link";
    LinkUp("wl0");
    LinkUp("ww0");
    ASSERT_TRUE(Reconnected(first)) << "no new connection once the links were back";
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 97, 1 << 20, nullptr, 0); });
    Checker check(97);
    EXPECT_EQ(0, CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check,
                           nullptr, 20));
    EXPECT_EQ(1u << 20, check.got);
    EXPECT_EQ(-1, check.first_bad);
}

// Sends on the cellular link, which carries the downloads (the Wi-Fi path
// is the slower one here), fail for 3 s: a firewall rule drops them
// ("Operation not permitted"), with no address or link event.
// Its path closes, the downloads go on over Wi-Fi and arrive whole, and once
// sends go through again the path is back and running within 2 s, without
// any announcement from the kernel.
TEST_F(SocksNetnsTest, PathClosedBySendErrorsComesBackOnceSendsGoThrough) {
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "no nft (nftables)";
    const uint64_t size = 2 << 20;
    Start(7, {"--impair", "3:delay=30"});
    ASSERT_TRUE(eventually([] { return ClientPathRunning("ww0"); }, 8000));
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 95, size, nullptr, 0); });
    ASSERT_NE(0, http.port());
    const std::string url = "http://files.test:" + std::to_string(http.port()) + "/f";
    std::atomic<bool> fetching{true};
    std::vector<std::string> bad;  // the fetching thread's until it is joined
    std::thread fetch([&] {
        while (fetching) {
            Checker check(95);
            const int rc = CurlFetch(url, &check, nullptr, 30);
            if (rc != 0 || check.got != size || check.first_bad >= 0)
                bad.push_back("curl " + std::to_string(rc) + ", " + std::to_string(check.got) +
                              " bytes, first wrong at " + std::to_string(check.first_bad));
        }
    });
    LogCapture log("warn");
    ASSERT_TRUE(RefuseSends("ww0"));
    const bool closed = eventually([] { return !ClientPathRunning("ww0"); }, 5000);
    if (closed) std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(AllowSends());
    const bool back =
        eventually([] { return ClientPathRunning("ww0"); }, kSanitized ? 4000 : 2000);
    fetching = false;
    fetch.join();
    ASSERT_TRUE(closed) << "the failing path stayed";
    EXPECT_TRUE(back) << "the path did not come back";
    for (const std::string &b : bad) ADD_FAILURE() << b;
    EXPECT_FALSE(log.contains(kSealedBefore));
    EXPECT_TRUE(PathOnEachLink(8000)) << node_.command("stats");
}

// Fast switching, a download and an upload at full speed through the proxy,
// and sends on both links refused for 10 s (a firewall drops them: every
// send fails) while the upload runs. No packet can leave, and that is a
// pause: the packets that waited come out under numbers far past the
// oldest unacknowledged one, whose longer header they must still fit (full
// ones, re-packed, once closed the connection as an internal error). The
// connection stays, and both transfers arrive whole.
TEST_F(SocksNetnsTest, SendsRefusedOnBothLinksDuringAnUploadArePause) {
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "no nft (nftables)";
    const uint64_t down = kSanitized ? 8 << 20 : 32 << 20;
    Start(7);
    const std::string key = NodeKey();
    Gate gate;
    NodeServer http(net_.node, [&](int fd) { serve_http(fd, 41, down, &gate, down / 4); });
    std::atomic<uint64_t> sink_got{0};
    NodeServer sink(net_.node, [&](int fd) { serve_sink(fd, 42, &sink_got); });
    ASSERT_NE(0, http.port());
    ASSERT_NE(0, sink.port());
    Checker check(41);
    std::atomic<uint64_t> progress{0};
    int rc = -1;
    std::thread fetch([&] {
        rc = CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f", &check,
                       &progress, 120);
    });
    // The upload runs until told to stop: it is under way whenever the
    // sends fail.
    std::atomic<bool> uploading{true};
    uint64_t sent = 0;
    std::string answer;
    std::thread upload([&] {
        const int fd = Connect(sink.port());
        if (fd < 0) return;
        const Pattern pat(42);
        while (uploading && write_pattern(fd, pat, sent, sent + (1 << 16))) sent += 1 << 16;
        shutdown(fd, SHUT_WR);
        char buf[64] = {};
        if (recv(fd, buf, sizeof buf - 1, MSG_WAITALL) > 0) answer = buf;
        close(fd);
    });
    const bool started =
        eventually([&] { return progress >= down / 8 && sink_got >= (4u << 20); }, 30000);
    LogCapture log("warn");
    bool refused = false;
    const std::string nft = "ip netns exec " + net_.client + " /usr/sbin/nft ";
    if (started) {
        refused = sh(nft + "add table ip zvfault") &&
                  sh(nft + "add chain ip zvfault out '{ type filter hook output priority 0; }'");
        for (const char *dev : {"wl0", "ww0"})
            refused = refused && sh(nft + "add rule ip zvfault out oifname " + dev + " ip daddr " +
                                    kService + " drop");
        gate.open();  // the node sends into the outage
        const uint64_t at = sink_got;
        std::this_thread::sleep_for(std::chrono::seconds(10));
        EXPECT_LT(sink_got - at, 1u << 20) << "the sends were not refused";
        EXPECT_TRUE(sh(nft + "delete table ip zvfault"));
        // The upload goes on after the pause, long enough for the numbers
        // to run past what two bytes restore from the oldest unacknowledged
        // one, which may stay put that long: packets built before then are
        // sent again under longer numbers.
        const uint64_t after = sink_got;
        const uint64_t more = kSanitized ? 8u << 20 : 32u << 20;
        eventually([&] { return sink_got >= after + more; }, 60000);
    }
    gate.open();
    uploading = false;
    upload.join();
    fetch.join();
    ASSERT_TRUE(started) << "the transfers did not start";
    EXPECT_TRUE(refused) << "no firewall rule";
    EXPECT_EQ(0, rc);
    EXPECT_EQ(down, check.got);
    EXPECT_EQ(-1, check.first_bad) << "first wrong byte of the download";
    EXPECT_EQ(std::to_string(sent) + " -1", answer) << "the upload";
    EXPECT_EQ(key, NodeKey()) << "the connection was closed";
    for (const char *line : {"resizing", "internal error", "mpq connect new conn", kSealedBefore})
        EXPECT_FALSE(log.contains(line)) << line;
}

// Redundant mode, a steady download on the data path and UDP datagrams
// through the proxy, copied on every running path. The data path goes dark
// for 8 s: the node suspends it, and the time-outs of what each side had in
// flight on it back off (before, the probes and their answers waited behind
// those packets, and the path came back about 5 s after the blackhole, at
// a time-out). Once it is light again, the path carries the datagrams'
// copies within about two seconds (about one here).
TEST_F(SocksNetnsTest, RedundantPathCarriesCopiesSoonAfterABlackhole) {
    std::unique_ptr<udp_support::UdpEcho> echo = NodeUdpEcho();
    ASSERT_TRUE(echo);
    Start(2);
    int wl = -1, ww = -1;
    ASSERT_TRUE(PathOnEachLink(8000, &wl, &ww)) << node_.command("stats");
    SteadyTraffic traffic(net_.node, 95);
    ASSERT_NE(0, traffic.http_port());
    const int fd = Connect(traffic.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(traffic.Start(fd, proxy_port_, echo->port()));
    const bool started = eventually([&] { return traffic.progress >= 4 << 20; }, 20000);
    const NodePaths start = Paths();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int data = busiest(start, Paths(), false);
    double back_s = -1;
    if (started && data > 0) {
        EXPECT_EQ("ok\n", node_.command("impair " + std::to_string(data) + " blackhole=1"));
        std::this_thread::sleep_for(std::chrono::seconds(8));
        const NodePaths dark = Paths();
        EXPECT_EQ("ok\n", node_.command("clear " + std::to_string(data)));
        const auto t_light = std::chrono::steady_clock::now();
        // 64 KiB from the client on the path: copies of datagrams (its
        // pings bring a few hundred bytes a second).
        const uint64_t was = dark.count(data) ? dark.at(data).in_bytes : 0;
        if (eventually([&] { return Paths()[data].in_bytes > was + (64 << 10); }, 30000))
            back_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_light)
                         .count();
    }
    traffic.Stop();
    ASSERT_TRUE(started) << "the download did not start";
    ASSERT_GT(data, 0) << node_.command("stats");
    printf("data path %d dark for 8 s: carries copies again %.2f s after\n", data, back_s);
    EXPECT_GE(back_s, 0) << "the path never came back\n" << node_.command("stats");
    // About two seconds: the node's judgement of the probes, the PATHS
    // frame and the 64 KiB of copies take about one.
    EXPECT_LT(back_s, kSanitized ? 3.0 : 2.0) << node_.command("stats");
    EXPECT_EQ(-1, traffic.check.first_bad) << "first wrong byte";
    EXPECT_EQ(key_, NodeKey()) << "the connection was closed";
}

// Redundant mode with steady traffic: the cellular link goes down, alone
// for 1 s or with Wi-Fi for 3 s, and comes back. Its path closes with the
// link and is rebuilt when the link is back, disabled until the node
// answers its pings. The rebuilt path carries the datagrams' copies within
// about two seconds of the up, on the same connection (before, its first
// pings waited for the ping alarm's next round, up to 7 s in this mode, and
// it carried only the node's probes and their answers meanwhile). When
// Wi-Fi comes back refusing every send, the cellular path carries
// everything, the control stream too: a name is looked up, and the session
// outlives the 10 s after which one that cannot carry traffic starts over
// (before, the cellular path's close, announced while the links were down,
// reached the node after the path was rebuilt and closed it there, and the
// node's answers went to Wi-Fi's old port).
TEST_F(SocksNetnsTest, RedundantRebuiltPathCarriesCopiesSoonAfterItsLinkIsBack) {
    const struct {
        const char *what;
        std::vector<std::string> links;
        int down_ms;
        bool refuse_wifi;
        bool refused = false;  // sends refused on the links instead of the links down
    } cases[] = {
        {"both links down 3 s", {"wl0", "ww0"}, 3000, false},
        {"cellular down 1 s", {"ww0"}, 1000, false},
        {"both links down 3 s, Wi-Fi back refusing sends", {"wl0", "ww0"}, 3000, true},
        {"sends refused on both links 10 s", {"wl0", "ww0"}, 10000, false, true},
    };
    const bool have_nft = access("/usr/sbin/nft", X_OK) == 0;
    std::unique_ptr<udp_support::UdpEcho> echo = NodeUdpEcho();
    ASSERT_TRUE(echo);
    // Bytes from the client on its cellular paths other than 0 since the
    // baseline: each path counts from what it had then, or from when it is
    // first seen (the node may list a rebuilt path again with the count of
    // the one it replaces); a count that starts over counts from 0.
    std::map<int, uint64_t> base;
    auto cellular_in = [&] {
        uint64_t in = 0;
        for (const auto &[id, np] : Paths()) {
            if (id == 0 || np.addr.rfind("10.72.2.2:", 0) != 0) continue;
            auto b = base.try_emplace(id, np.in_bytes).first;
            if (np.in_bytes < b->second) b->second = 0;
            in += np.in_bytes - b->second;
        }
        return in;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.refuse_wifi || c.refused) && !have_nft) {
            printf("%s: skipped, no nft (nftables)\n", c.what);
            continue;
        }
        Start(2);
        const std::string key = NodeKey();
        ASSERT_TRUE(PathOnEachLink(8000)) << node_.command("stats");
        SteadyTraffic traffic(net_.node, 98);
        ASSERT_NE(0, traffic.http_port());
        const int fd = Connect(traffic.http_port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(traffic.Start(fd, proxy_port_, echo->port()));
        NodeServer http(net_.node, [&](int fd) { serve_http(fd, 99, 1 << 20, nullptr, 0); });
        ASSERT_NE(0, http.port());
        LogCapture log("warn");
        const bool started = eventually([&] { return traffic.progress >= 4 << 20; }, 20000);
        bool closed = false;
        double back_s = -1;
        int fetch_rc = -1;
        Checker fetched(99);
        if (started) {
            for (const std::string &dev : c.links) {
                if (c.refused)
                    EXPECT_TRUE(RefuseSends(dev));
                else
                    LinkDown(dev);
            }
            closed = eventually([] { return !ClientPathRunning("ww0"); }, 5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.down_ms));
            base.clear();
            cellular_in();  // each path counts from here
            if (c.refuse_wifi) {
                EXPECT_TRUE(RefuseSends("wl0"));
            }
            if (c.refused)
                EXPECT_TRUE(AllowSends());
            else
                for (const std::string &dev : c.links) LinkUp(dev);
            const auto t_up = std::chrono::steady_clock::now();
            // 64 KiB: copies of datagrams (pings and their answers bring a
            // few hundred bytes a second).
            if (eventually([&] { return cellular_in() > (64 << 10); }, 20000))
                back_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t_up).count();
            if (c.refuse_wifi) {
                // Past the 10 s of a session that cannot carry traffic.
                std::this_thread::sleep_for(std::chrono::seconds(11));
                fetch_rc = CurlFetch("http://files.test:" + std::to_string(http.port()) + "/f",
                                     &fetched, nullptr, 20);
                EXPECT_TRUE(AllowSends());
            }
            // Still running afterwards.
            const uint64_t now = traffic.progress;
            EXPECT_TRUE(eventually([&] { return traffic.progress > now + (1 << 20); }, 10000));
        }
        traffic.Stop();
        ASSERT_TRUE(started) << "the download did not start";
        EXPECT_TRUE(closed) << "the cellular path stayed with its link down";
        printf("%s: the rebuilt cellular path carries copies %.2f s after the up\n", c.what,
               back_s);
        EXPECT_GE(back_s, 0) << "the cellular path never carried data again\n"
                             << node_.command("stats");
        // About two seconds, with room for a loaded machine: before, 2-3 s
        // after both links were down, 4.5-5.5 s after the flap, and never
        // with Wi-Fi refusing sends.
        EXPECT_LT(back_s, kSanitized ? 5.0 : 3.0) << node_.command("stats");
        if (c.refuse_wifi) {
            EXPECT_EQ(0, fetch_rc) << "a fetch by name over cellular";
            EXPECT_EQ(1u << 20, fetched.got);
            EXPECT_EQ(-1, fetched.first_bad);
        }
        EXPECT_EQ(-1, traffic.check.first_bad) << "first wrong byte";
        EXPECT_EQ(key, NodeKey()) << "the connection was closed";
        for (const char *line : {"all path closed", "mpq connect new conn", "session cannot carry"})
            EXPECT_FALSE(log.contains(line)) << line;
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// A CONNECT through the proxy by name ("files.test") or by address, whose
// reads and writes give up after `io_s`; -1 when its reply was not 0.
int SocksConnect(int proxy_port, bool by_name, uint16_t port, int io_s) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    io_timeout(fd, io_s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)proxy_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = {5, 1, 0, 5, 1, 0};
    if (by_name) {
        req += {3, 10};
        req += "files.test";
    } else {
        req += 1;
        in_addr ip{};
        inet_pton(AF_INET, kService, &ip);
        req.append(reinterpret_cast<const char *>(&ip), 4);
    }
    req += (char)(port >> 8);
    req += (char)(port & 0xFF);
    uint8_t r[12];
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !write_all(fd, req.data(), req.size()) ||
        recv(fd, r, sizeof r, MSG_WAITALL) != (ssize_t)sizeof r || r[1] != 0 || r[3] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both links go down for 35 s under load and come back: downloads by name
// and by address, an upload, bursts of short CONNECTs and UDP datagrams
// through the proxy, over links shaped as Wi-Fi and cellular, the node
// adding their delay and loss. The same connection carries traffic again
// after the links' return, every transfer arrives whole, and no packet
// needs numbering anew because its number was sealed before. 35 s lets the
// node's time-outs back off past the watchdog's 10 s; ZV_OUTAGE_S sets
// another length (60 s, say). `node_args` are the node's options beside
// the links' delay and loss; `back_within_s` bounds the wait for traffic
// after the return.
void SocksNetnsTest::OutageUnderLoad(const std::vector<std::string> &node_args, int back_within_s,
                                     const std::vector<int64_t> &modes) {
    struct mode_case {
        const char *what;
        int64_t mode;
    };
    std::vector<mode_case> cases;
    for (const int64_t m : modes) cases.push_back({m == 2 ? "redundant" : "fast switching", m});
    const char *env = getenv("ZV_OUTAGE_S");
    const int outage_s = env && atoi(env) > 0 ? atoi(env) : 35;
    // The test's own sockets outlast the outage and the wait after it.
    const int io_s = outage_s + back_within_s + 20;
    const uint64_t size = kSanitized ? 1 << 20 : 4 << 20;
    std::unique_ptr<udp_support::UdpEcho> echo = NodeUdpEcho();
    ASSERT_TRUE(echo);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Shaped as the links are: Wi-Fi 100 Mbit/s, cellular 50, each way.
        for (const auto &[ns, dev, rate] :
             {std::tuple{net_.client, "wl0", "100"}, std::tuple{net_.node, "p0", "100"},
              std::tuple{net_.client, "ww0", "50"}, std::tuple{net_.node, "p1", "50"}})
            ASSERT_TRUE(sh("tc -n " + ns + " qdisc replace dev " + dev + " root tbf rate " + rate +
                           "mbit burst 64kb latency 50ms"));
        std::vector<std::string> args = kFieldLinks;
        args.insert(args.end(), node_args.begin(), node_args.end());
        Start(c.mode, args);
        const std::string key = NodeKey();
        NodeServer http(net_.node, [&](int fd) {
            io_timeout(fd, io_s);
            serve_http(fd, 71, size, nullptr, 0);
        });
        std::atomic<uint64_t> sink_got{0};
        NodeServer sink(net_.node, [&](int fd) {
            io_timeout(fd, io_s);
            serve_sink(fd, 72, &sink_got);
        });
        NodeServer lines(net_.node, [&](int fd) {
            io_timeout(fd, io_s);
            char b[64];
            ssize_t n;
            while ((n = recv(fd, b, sizeof b, 0)) > 0)
                if (!write_all(fd, b, (size_t)n)) break;
        });
        ASSERT_NE(0, http.port());
        ASSERT_NE(0, sink.port());
        ASSERT_NE(0, lines.port());
        LogCapture log("warn");
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> moved{0};  // bytes of every transfer so far
        std::atomic<uint64_t> down[3] = {0, 0, 0};  // of each download
        // When the first short CONNECT by name, which asks the node on the
        // control stream, was served after the links' return (steady clock
        // ticks; 0 none yet).
        std::atomic<int64_t> up_at{INT64_MAX}, named_at{0};
        std::mutex mu;
        std::vector<std::string> bad;  // under mu
        const auto fail = [&](const std::string &what) {
            std::lock_guard<std::mutex> lock(mu);
            bad.push_back(what);
        };
        std::vector<std::thread> load;
        // Three downloads at a time, one by name, two by address, each
        // starting the next when it ends.
        for (int k = 0; k < 3; k++)
            load.emplace_back([&, k] {
                while (!stop) {
                    const int fd = SocksConnect(proxy_port_, k == 0, http.port(), io_s);
                    if (fd < 0) {
                        fail("download " + std::to_string(k) + ": CONNECT refused");
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        continue;
                    }
                    Checker check(71);
                    std::atomic<uint64_t> got{0};
                    uint64_t was = 0;
                    write_all(fd, "GET /f HTTP/1.0\r\n\r\n", 19);
                    const int err = read_body(fd, &check, &got, [&] {
                        moved += check.got - was;
                        down[k] += check.got - was;
                        was = check.got;
                    });
                    close(fd);
                    if (err || check.got != size || check.first_bad >= 0)
                        fail("download " + std::to_string(k) + ": " + how_ended(err) + " after " +
                             std::to_string(check.got) + " bytes, first wrong at " +
                             std::to_string(check.first_bad));
                }
            });
        // An upload until told to stop, its bytes checked at the node.
        uint64_t sent = 0;
        std::string answer;
        load.emplace_back([&] {
            const int fd = SocksConnect(proxy_port_, false, sink.port(), io_s);
            if (fd < 0) return fail("upload: CONNECT refused");
            const Pattern pat(72);
            while (!stop && write_pattern(fd, pat, sent, sent + (1 << 16))) {
                sent += 1 << 16;
                moved += 1 << 16;
            }
            shutdown(fd, SHUT_WR);
            char buf[64] = {};
            if (recv(fd, buf, sizeof buf - 1, MSG_WAITALL) > 0) answer = buf;
            close(fd);
        });
        // Every 2 s a burst of 20 short CONNECTs, half by name, each sending
        // a line and reading it back.
        load.emplace_back([&] {
            for (int round = 0; !stop; round++) {
                std::vector<int> fds;
                for (int k = 0; k < 20; k++) {
                    fds.push_back(SocksConnect(proxy_port_, k % 2 == 0, lines.port(), io_s));
                    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
                    int64_t none = 0;
                    if (k % 2 == 0 && fds.back() >= 0 && now > up_at)
                        named_at.compare_exchange_strong(none, now);
                }
                for (size_t k = 0; k < fds.size(); k++) {
                    const std::string line = std::to_string(round) + ":" + std::to_string(k) + "\n";
                    char b[64] = {};
                    if (fds[k] < 0 || !write_all(fds[k], line.data(), line.size()) ||
                        recv(fds[k], b, line.size(), MSG_WAITALL) != (ssize_t)line.size() ||
                        line != b)
                        fail("short CONNECT " + line.substr(0, line.size() - 1) + " not served");
                    if (fds[k] >= 0) close(fds[k]);
                }
                for (int t = 0; t < 100 && !stop; t++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Datagrams to the echo, 20 a second.
        load.emplace_back([&] {
            const int udp = udp_support::udp_socket("127.0.0.1", 10);
            const int tcp = udp_support::negotiated(proxy_port_);
            const std::string reply =
                tcp < 0 ? ""
                        : udp_support::associate(tcp, "127.0.0.1", udp_support::local_port(udp));
            if (reply.size() == 10) {
                const sockaddr_in to =
                    udp_support::ipv4("127.0.0.1", udp_support::reply_port(reply));
                const std::string d =
                    udp_support::udp_datagram("127.0.0.1", echo->port(), std::string(512, 'u'));
                char buf[2048];
                while (!stop) {
                    sendto(udp, d.data(), d.size(), 0, (const sockaddr *)&to, sizeof to);
                    while (recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            } else {
                fail("UDP ASSOCIATE refused");
            }
            if (tcp >= 0) close(tcp);
            if (udp >= 0) close(udp);
        });
        const bool loaded =
            eventually([&] { return moved >= 4 * size && sink_got >= size; }, 30000);
        bool carried = false;
        if (loaded) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            LinkDown("wl0");
            LinkDown("ww0");
            std::this_thread::sleep_for(std::chrono::seconds(outage_s));
            LinkUp("wl0");
            LinkUp("ww0");
            // Traffic again: a bound for a loaded machine, not a measure.
            const uint64_t at = moved;
            const uint64_t down_at[3] = {down[0], down[1], down[2]};
            const auto t_up = std::chrono::steady_clock::now();
            up_at = t_up.time_since_epoch().count();
            carried = eventually(
                [&] {
                    for (int k = 0; k < 3; k++)
                        if (down[k] < down_at[k] + (256 << 10)) return false;
                    return true;
                },
                back_within_s * 1000);
            const auto since_up = [&] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_up)
                    .count();
            };
            if (carried) {
                printf("%s: every download again %.1f s after the links' return\n", c.what,
                       since_up());
                if (eventually([&] { return named_at != 0; }, back_within_s * 1000))
                    printf("%s: a CONNECT by name served again %.1f s after the links' return\n",
                           c.what,
                           std::chrono::duration<double>(
                               std::chrono::steady_clock::duration(named_at - up_at))
                               .count());
                carried = eventually([&] { return moved >= at + 2 * size; }, 20000);
            }
            // Past the 10 s after which a deaf session starts over.
            if (carried) std::this_thread::sleep_for(std::chrono::seconds(12));
        }
        const uint64_t before_end = moved;
        const bool still = carried && eventually([&] { return moved >= before_end + size; }, 20000);
        stop = true;
        for (auto &t : load) t.join();
        ASSERT_TRUE(loaded) << "the load did not start\n" << node_.command("stats");
        EXPECT_TRUE(carried) << "no traffic within " << back_within_s << " s of the links' return\n"
                             << node_.command("stats");
        EXPECT_TRUE(still) << "traffic stopped after the links' return\n" << node_.command("stats");
        for (const std::string &b : bad) ADD_FAILURE() << b;
        EXPECT_EQ(std::to_string(sent) + " -1", answer) << "the upload";
        EXPECT_EQ(key, NodeKey()) << "the connection was replaced";
        for (const char *line :
             {"session cannot carry", "mpq connect new conn", "all path closed", kSealedBefore})
            EXPECT_FALSE(log.contains(line)) << line;
        StopSocksProxy();
        StopMultipathCore();
        node_.stop(SIGTERM);
    }
}

// Against the node as it is, which forgets a path's back-off when the
// client is heard again after time-outs in its silence: before, the
// session often stayed deaf until its watchdog started over, resetting
// every transfer, and packets that waited on path 0 were sealed again with
// other bytes as the links came back.
TEST_F(SocksNetnsTest, SessionGoesOnAfterBothLinksWereDownUnderLoad) { OutageUnderLoad({}, 20); }

// Against a node that keeps its back-off until an ACK or a late send
// clears it: its data can stand still for about as long as the outage
// lasted, and the session must not call it deaf meanwhile (before, it
// started over 10 s after the return, resetting every transfer). One test
// per mode, each well within its time limit.
class SocksNetnsBackOffTest : public SocksNetnsTest {
  protected:
    void OutageKeepingBackOff(int64_t mode) {
        const char *env = getenv("ZV_OUTAGE_S");
        const int outage_s = env && atoi(env) > 0 ? atoi(env) : 35;
        OutageUnderLoad({"--keep-backoff"}, outage_s + 20, {mode});
    }
};

TEST_F(SocksNetnsBackOffTest, RedundantSessionGoesOnAfterBothLinksWereDownUnderLoad) {
    OutageKeepingBackOff(2);
}

TEST_F(SocksNetnsBackOffTest, FastSwitchingSessionGoesOnAfterBothLinksWereDownUnderLoad) {
    OutageKeepingBackOff(7);
}

}  // namespace
