// zv_demo: a small host program around ZvAccClient, the SDK a host embeds.
// It starts SOCKS5-mode acceleration against one access node, prints every
// status change and failure, prints each statistics report's per-path records
// as a table, and stops cleanly on SIGINT or SIGTERM.
//
// Secrets (token, proxy password) come from a file or the environment, never
// from the command line, so they do not show in `ps`; they are never printed.
//
// It uses the installed SDK only (find_package(ZvAcc), <zvacc/zvacc.h>), as
// any host would.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zvacc/zvacc.h>

namespace {

const char kTokenEnv[] = "ZV_DEMO_TOKEN";
const char kPasswordEnv[] = "ZV_DEMO_PASSWORD";

using zvacc::AccMode;

// The SDK's acceleration modes by name.
struct ModeName {
    const char *name;
    AccMode mode;
};
const ModeName kModes[] = {
    {"redundant", AccMode::redundant},
    {"fast-switching", AccMode::fastSwitching},
};

// Flags of earlier versions the SDK has no setting for: refused with the reason.
struct Refused {
    const char *name;
    const char *why;
};
const Refused kRefused[] = {
    {"--listen", "the SDK's SOCKS5 proxy always listens on 127.0.0.1"},
};

struct Options {
    std::string node;  // ADDR:PORT
    std::string node_host;
    int node_port = 0;
    std::string token;
    AccMode mode = AccMode::fastSwitching;
    std::string mode_name = "fast-switching";
    int port = 1080;
    std::string user, password;
    bool have_password = false;
    int interval = 1;
    std::string wifi, cellular;  // interface names
    int log_level = 0;
    std::string node_cert;  // PEM text the node's certificate must verify to
};

// One flag: its name, its argument's name (none for a switch) and its help.
struct Flag {
    const char *name;
    const char *arg;
    const char *help;
};
const Flag kFlags[] = {
    {"--node", "ADDR:PORT", "access node to connect to (required)"},
    {"--token-file", "FILE",
     "file whose first line is the access token; without it the token is\n"
     "taken from the environment variable ZV_DEMO_TOKEN (one of the two is required)"},
    {"--mode", "MODE",
     "acceleration mode: fast-switching (default) or redundant"},
    {"--port", "N", "TCP port of the SOCKS5 proxy on 127.0.0.1, 1-65535 (default 1080)"},
    {"--user", "NAME", "user name the proxy asks its clients for (needs a password)"},
    {"--password-file", "FILE",
     "file whose first line is the proxy password; without it the password is\n"
     "taken from ZV_DEMO_PASSWORD when --user is given"},
    {"--node-cert", "FILE",
     "PEM certificate(s) the access node's certificate must verify to (its own\n"
     "certificate will do); without it the node's certificate is not checked"},
    {"--interval", "SECONDS", "statistics interval, 1-3600 (default 1)"},
    {"--wifi", "IFNAME", "local interface to use as the Wi-Fi link"},
    {"--cellular", "IFNAME", "local interface to use as the cellular link"},
    {"--log-level", "N", "SDK log lines on stderr: 0 off (default), 2 error, 3 warn,\n"
     "4 info, 5 debug"},
    {"--help", nullptr, "this text"},
};

void usage(FILE *out) {
    fprintf(out,
            "usage: zv_demo --node ADDR:PORT [--token-file FILE] [options]\n"
            "\n"
            "Starts SOCKS5-mode acceleration through the SDK (ZvAccClient) against the\n"
            "access node, prints status changes, failures and each statistics report's\n"
            "per-path records, and stops on Ctrl-C or SIGTERM. Without --wifi/--cellular\n"
            "the SDK picks the interfaces the system reports as Wi-Fi or cellular.\n"
            "\n");
    for (const Flag &f : kFlags) {
        std::string head = std::string(f.name) + (f.arg ? std::string(" ") + f.arg : "");
        std::string help = f.help;
        size_t at = 0, nl;
        bool first = true;
        do {
            nl = help.find('\n', at);
            std::string line = help.substr(at, nl == std::string::npos ? nl : nl - at);
            fprintf(out, "  %-24s %s\n", first ? head.c_str() : "", line.c_str());
            first = false;
            at = nl + 1;
        } while (nl != std::string::npos);
    }
    fprintf(out,
            "\n"
            "Exit status: 0 after a clean stop, 1 when the acceleration fails to start\n"
            "or fails later, 2 for bad arguments.\n");
}

// Reports a bad argument; the exit status for it.
int bad(const std::string &msg) {
    fprintf(stderr, "zv_demo: %s\n(see zv_demo --help)\n", msg.c_str());
    return 2;
}

bool parse_int(const std::string &s, long lo, long hi, int *out) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    const long v = strtol(s.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// The first line of a file, without its line end. False when it cannot be
// read.
bool read_first_line(const std::string &path, std::string *out, std::string *err) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    char buf[4096];
    out->clear();
    if (fgets(buf, sizeof buf, f)) *out = buf;
    fclose(f);
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return true;
}

// The interface's first IPv4 address, or "".
std::string interface_ipv4(const std::string &name) {
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string ip;
    for (struct ifaddrs *a = all; a && ip.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
        char text[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) ip = text;
    }
    freeifaddrs(all);
    return ip;
}

// Parses argv into *o; 0, or the exit status (2 for a bad argument, -1 after
// --help).
int parse_args(int argc, char **argv, Options *o) {
    std::map<std::string, std::string> given;
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i], value;
        const size_t eq = name.find('=');
        bool inline_value = false;
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        for (const Refused &r : kRefused)
            if (name == r.name) return bad(name + " is not supported: " + r.why);
        const Flag *flag = nullptr;
        for (const Flag &f : kFlags)
            if (name == f.name) flag = &f;
        if (!flag) return bad("unknown argument: " + name);
        if (name == "--help") {
            usage(stdout);
            return -1;
        }
        if (!inline_value) {
            if (i + 1 >= argc) return bad(name + " needs a value (" + flag->arg + ")");
            value = argv[++i];
        }
        if (given.count(name)) return bad(name + " given twice");
        given[name] = value;
    }

    if (!given.count("--node")) return bad("--node ADDR:PORT is required");
    o->node = given["--node"];
    const size_t colon = o->node.rfind(':');
    if (colon == std::string::npos || colon == 0 || o->node.find(',') != std::string::npos ||
        !parse_int(o->node.substr(colon + 1), 1, 65535, &o->node_port))
        return bad("--node must be ADDR:PORT with a port 1-65535, not \"" + o->node + "\"");
    o->node_host = o->node.substr(0, colon);

    std::string err;
    if (given.count("--token-file")) {
        if (!read_first_line(given["--token-file"], &o->token, &err)) return bad(err);
        if (o->token.empty()) return bad("the token file " + given["--token-file"] + " is empty");
    } else if (const char *t = getenv(kTokenEnv); t && *t) {
        o->token = t;
    } else {
        return bad(std::string("no token: give --token-file FILE or set ") + kTokenEnv);
    }

    if (given.count("--mode")) {
        const std::string &m = given["--mode"];
        bool found = false;
        for (const ModeName &n : kModes)
            if (m == n.name) {
                o->mode = n.mode;
                found = true;
            }
        if (!found) return bad("unknown --mode \"" + m + "\" (fast-switching or redundant)");
        o->mode_name = m;
    }

    if (given.count("--port") && !parse_int(given["--port"], 1, 65535, &o->port))
        return bad("--port must be 1-65535, not \"" + given["--port"] + "\"");

    if (given.count("--user")) {
        o->user = given["--user"];
        if (o->user.empty() || o->user.size() > 255)
            return bad("--user must be 1-255 bytes long");
    }
    if (given.count("--password-file")) {
        if (!read_first_line(given["--password-file"], &o->password, &err)) return bad(err);
        o->have_password = true;
    } else if (const char *p = getenv(kPasswordEnv); p && !o->user.empty()) {
        o->password = p;
        o->have_password = true;
    }
    if (o->have_password && o->user.empty()) return bad("a proxy password needs --user");
    if (!o->user.empty() && !o->have_password)
        return bad(std::string("--user needs a password: --password-file FILE or ") +
                   kPasswordEnv);
    if (o->have_password && (o->password.empty() || o->password.size() > 255))
        return bad("the proxy password must be 1-255 bytes long");

    if (given.count("--node-cert")) {
        std::ifstream in(given["--node-cert"], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return bad("cannot read " + given["--node-cert"]);
        o->node_cert = text.str();
        if (o->node_cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            return bad(given["--node-cert"] + " holds no PEM certificate");
    }
    if (given.count("--interval") && !parse_int(given["--interval"], 1, 3600, &o->interval))
        return bad("--interval must be 1-3600 seconds, not \"" + given["--interval"] + "\"");
    if (given.count("--log-level") &&
        (!parse_int(given["--log-level"], 0, 5, &o->log_level) || o->log_level == 1))
        return bad("--log-level must be 0, 2, 3, 4 or 5, not \"" + given["--log-level"] + "\"");

    for (const char *which : {"--wifi", "--cellular"}) {
        if (!given.count(which)) continue;
        const std::string &name = given[which];
        if (name.empty() || name.size() >= IF_NAMESIZE || if_nametoindex(name.c_str()) == 0)
            return bad(std::string(which) + ": no interface \"" + name + "\"");
        if (interface_ipv4(name).empty())
            return bad(std::string(which) + ": interface " + name + " has no IPv4 address");
        (strcmp(which, "--wifi") == 0 ? o->wifi : o->cellular) = name;
    }
    if (!o->wifi.empty() && o->wifi == o->cellular)
        return bad("--wifi and --cellular name the same interface");
    return 0;
}

/* ---- what the callbacks print ---- */

std::mutex g_out_mu;  // one line at a time from the SDK's threads

std::string clock_text() {
    char buf[16];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_out_mu);
    printf("%s %s\n", clock_text().c_str(), line.c_str());
    fflush(stdout);
}

std::string bytes_text(double b) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (b >= 1024 && u < 4) {
        b /= 1024;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
    return buf;
}

// The host's serial executor for the SDK's callbacks: one thread, blocks in
// order. sync() waits for the blocks queued before it.
class SerialExecutor {
  public:
    SerialExecutor() : thread_([this] { run(); }) {}
    ~SerialExecutor() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void async(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            blocks_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    void sync() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        async([&] {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty()) return;
            auto fn = std::move(blocks_.front());
            blocks_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};

// The main thread sleeps on this pipe: signal numbers from the handler, 'F'
// from the callbacks when the acceleration failed.
int g_wake_pipe[2] = {-1, -1};
const char kFailed = 'F';

void wake(char c) {
    if (write(g_wake_pipe[1], &c, 1) < 0) {
        // Nothing to do: a full pipe already holds a wake-up.
    }
}

// Traffic moves together: the busiest link of an interval is where it runs.
// Below this rate an interval shows only control traffic.
const double kBusyRate = 32 * 1024;

std::string link_name(const zvacc::ZvPathDetail &p) {
    return (p.InterfaceName().empty() ? std::string("default route") : p.InterfaceName()) + " (" +
           zvacc::description(p.type()) + ")";
}

// Prints every callback. All of them run on the one callback queue, so the
// statistics state needs no lock of its own. (Status changes are not a
// callback of the host's: main() prints them as it sees the client's status.)
class DemoHost : public zvacc::AccCallback, public zvacc::ZvMeasureCallback {
  public:
    DemoHost(int interval, std::string proxy) : interval_(interval), proxy_(std::move(proxy)) {}

    void onAccSuccess(const std::string &ip, int64_t port) override {
        say("accelerating through " + ip + ":" + std::to_string(port) +
            ", SOCKS5 proxy on " + proxy_);
    }
    void onAccFail(const zvacc::ZvError &e) override {
        failure_ = std::to_string(e.code()) + ": " +
                   (e.localizedFailureReason() ? *e.localizedFailureReason()
                                               : e.localizedDescription());
        say("failed, code " + failure_);
        wake(kFailed);
    }
    void onAccStateChanged(bool state, int64_t code) override {
        say(std::string("acceleration ") + (state ? "on" : "off") +
            (code == 2 ? " after a failure" : ""));
    }
    void onNetworkStateChanged(int64_t type, bool available, const std::string &ip) override {
        const auto t = zvacc::interfaceTypeFromRaw(type);
        say("network " + (t ? zvacc::description(*t) : std::to_string(type)) + ": " +
            (available ? "available " + ip : "gone"));
    }
    void onAccDataUpdate(int64_t tRx, int64_t tTx,
                         const std::vector<std::shared_ptr<zvacc::ZvPathDetail>> &paths) override;

    // The last failure's code and text (read after the callback queue drained).
    const std::string &failure() const { return failure_; }

  private:
    int interval_;
    std::string proxy_;
    std::string failure_;
    std::map<std::string, std::string> links_;  // interface name -> link name, last report
    std::string busiest_;                        // interface name, "" before any traffic
};

void DemoHost::onAccDataUpdate(int64_t tRx, int64_t tTx,
                               const std::vector<std::shared_ptr<zvacc::ZvPathDetail>> &paths) {
    // Changes since the previous report first, then the table.
    std::vector<std::string> events;
    std::map<std::string, std::string> links;
    const zvacc::ZvPathDetail *busiest = nullptr;
    for (const auto &p : paths) {
        if (!p || p->type() == zvacc::ZvInterfaceType::acc) continue;  // the "tun" total
        const std::string name = link_name(*p);
        links[p->InterfaceName()] = name;
        if (!links_.count(p->InterfaceName())) events.push_back("link " + name + ": up");
        const double rate = (double)p->rxBytes() + (double)p->txBytes();
        if (rate >= kBusyRate &&
            (!busiest || rate > (double)busiest->rxBytes() + (double)busiest->txBytes()))
            busiest = p.get();
    }
    for (const auto &[nic, name] : links_)
        if (!links.count(nic)) events.push_back("link " + name + ": gone");
    if (busiest && busiest->InterfaceName() != busiest_) {
        if (busiest_.empty())
            events.push_back("traffic on " + link_name(*busiest));
        else
            events.push_back("path switch: traffic moved from " +
                             (links_.count(busiest_) ? links_[busiest_] : busiest_) + " to " +
                             link_name(*busiest));
        busiest_ = busiest->InterfaceName();
    }
    links_ = std::move(links);

    std::lock_guard<std::mutex> lock(g_out_mu);
    const std::string now = clock_text();
    for (const std::string &e : events) printf("%s %s\n", now.c_str(), e.c_str());
    printf("%s statistics, per second over the last %d s; session rx %s, tx %s:\n", now.c_str(),
           interval_, bytes_text((double)tRx).c_str(), bytes_text((double)tTx).c_str());
    printf("  %-10s %-6s %6s %6s %11s %11s %11s %11s %11s %11s\n", "link", "type", "rtt ms",
           "lost %", "rx/s", "tx/s", "peak rx/s", "peak tx/s", "total rx", "total tx");
    for (const auto &p : paths) {
        if (!p) continue;
        printf("  %-10s %-6s %6lld %6.1f %11s %11s %11s %11s %11s %11s\n",
               p->InterfaceName().empty() ? "-" : p->InterfaceName().c_str(),
               zvacc::description(p->type()).c_str(), (long long)p->RTT, (double)p->lost(),
               bytes_text((double)p->rxBytes()).c_str(), bytes_text((double)p->txBytes()).c_str(),
               bytes_text((double)p->peakRxBytes).c_str(),
               bytes_text((double)p->peakTxBytes).c_str(),
               bytes_text((double)p->TotalRxBytes).c_str(),
               bytes_text((double)p->TotalTxBytes).c_str());
    }
    fflush(stdout);
}

class StderrLog : public zvacc::ZvLoggerDelegate {
  public:
    void didReceiveLog(const std::string &line) override {
        std::lock_guard<std::mutex> lock(g_out_mu);
        fprintf(stderr, "%s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
    }
};

void on_signal(int sig) {
    const int saved = errno;
    wake((char)sig);
    errno = saved;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const int rc = parse_args(argc, argv, &o);
    if (rc == -1) return 0;
    if (rc != 0) return rc;

    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("zv_demo: pipe2");
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The links the host names, before the SDK first looks at the interfaces:
    // Linux calls neither an ethernet nor a veth link Wi-Fi or cellular.
    for (auto [name, kind] : {std::pair{o.wifi, zvacc::ZvLinkKind::wifi},
                              std::pair{o.cellular, zvacc::ZvLinkKind::cellular}}) {
        if (name.empty()) continue;
        if (auto e = zvacc::zvSetInterfaceKind(name, kind))
            return bad("cannot name " + name + ": " + e->localizedDescription());
    }

    const std::string proxy = "127.0.0.1:" + std::to_string(o.port);
    auto callbacks = std::make_shared<SerialExecutor>();
    auto host = std::make_shared<DemoHost>(o.interval, proxy);
    auto log = std::make_shared<StderrLog>();
    auto client = zvacc::ZvAccClient::shared();
    if (o.log_level > 0) {
        client->setupLogDelegate(log);
        client->setupLogLevel(*zvacc::logLevelFromRaw(o.log_level));
    } else {
        client->setupLogLevel(zvacc::LogLevel::off);
    }
    std::weak_ptr<SerialExecutor> weak_queue = callbacks;
    client->setupCallbackQueue([weak_queue](std::function<void()> fn) {
        if (auto q = weak_queue.lock()) q->async(std::move(fn));
    });
    client->setAccType(zvacc::AccType::socks5);
    client->registerAccCallback(host);
    client->registerMeasureCallback(host);

    // No registration server here: the host gives the token itself (signed
    // key mode, where the SDK passes the host's token on). The access node
    // checks the token only, so the signed-key values stay empty.
    auto config = std::make_shared<zvacc::AccConfig>();
    config->node = std::make_shared<zvacc::AccNode>(std::vector<std::string>{o.node_host},
                                                    o.node_port);
    config->accMode = o.mode;
    config->pingInterval = o.interval;
    config->socksProxyPort = o.port;
    if (!o.user.empty()) {
        config->socksUsername = o.user;
        config->socksPassword = o.password;
    }
    config->nodeTrustAnchors = o.node_cert;
    config->token = o.token;
    for (const char *key : {zvacc::AccConfig::KEY_SECRET_KEY_ID, zvacc::AccConfig::KEY_CIPHERTEXT,
                            zvacc::AccConfig::KEY_SIGNTURE})
        config->setString("", key);

    say("connecting to " + o.node + " (mode " + o.mode_name + ")" +
        (o.wifi.empty() ? "" : ", Wi-Fi " + o.wifi) +
        (o.cellular.empty() ? "" : ", cellular " + o.cellular));
    client->start(config);

    // Everything else happens on the SDK's threads; wait for a signal or a
    // failure, printing each status the client moves to.
    zvacc::AccStatus shown = zvacc::AccStatus::idle;
    auto show_status = [&] {
        const zvacc::AccStatus now = client->status();
        if (now == shown) return;
        shown = now;
        say("status " + zvacc::description(now));
    };
    char why = 0;
    for (;;) {
        show_status();
        struct pollfd pfd = {g_wake_pipe[0], POLLIN, 0};
        int n = poll(&pfd, 1, 20);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && read(g_wake_pipe[0], &why, 1) == 1) break;
    }
    const bool failed = why == kFailed;
    if (!failed) say(std::string("stopping on ") + (why == SIGTERM ? "SIGTERM" : "SIGINT"));

    client->stop();
    // The stop finishes on the SDK's work queue (the proxy, then the engine):
    // a request queued there after it completes once that is done. This host
    // sets no data key, so the request is refused at once, touching nothing.
    // Bounded, so a stuck stop still lets the host exit.
    {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto flag = std::make_shared<bool>(false);
        client->registerWithMode(o.mode, [done, flag](std::optional<zvacc::ZvError>) {
            std::lock_guard<std::mutex> lock(done->first);
            *flag = true;
            done->second.notify_all();
        });
        std::unique_lock<std::mutex> lock(done->first);
        done->second.wait_for(lock, std::chrono::seconds(10), [&] { return *flag; });
    }
    show_status();
    callbacks->sync();
    client->unRegisterAccCallback(host);
    client->unRegisterMeasureCallback(host);
    if (failed) {
        fprintf(stderr, "zv_demo: the acceleration failed: code %s\n", host->failure().c_str());
        return 1;
    }
    say("stopped");
    return 0;
}
