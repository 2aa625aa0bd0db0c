// zv_demo: a small host program around libZvVadAZU.so. It uses nothing but
// the exported C interface (zv_engine.h): starts the multipath core and the
// SOCKS5 proxy, prints every status report, prints each path's statistics as
// a table once per interval, and stops cleanly on SIGINT or SIGTERM.
//
// Secrets (token, proxy password) come from a file or the environment, never
// from the command line, so they do not show in `ps`; they are never printed.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zv_engine.h"

namespace {

const char kTokenEnv[] = "ZV_DEMO_TOKEN";
const char kPasswordEnv[] = "ZV_DEMO_PASSWORD";

// Scheduling modes by name, with the profile's number for each.
struct ModeName {
    const char *name;
    int64_t mode;
};
const ModeName kModes[] = {
    {"redundant", 2},
    {"fast-switching", 7},
    {"bonding", 1},
};

struct Options {
    std::string node;  // ADDR:PORT
    std::string node_host;
    int node_port = 0;
    std::string token;
    int64_t mode = 7;
    std::string mode_name = "fast-switching";
    std::string listen = "127.0.0.1";
    int port = 1080;
    std::string user, password;
    bool have_password = false;
    int interval = 1;
    std::string wifi, cellular;  // interface names
    int log_level = 0;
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
     "scheduling: fast-switching (default; profile mode 7), redundant (2)\n"
     "or bonding (1); the profile's numbers 1, 2, 6, 7 and 8 are accepted too"},
    {"--listen", "ADDR", "IPv4 address the SOCKS5 proxy listens on (default 127.0.0.1)"},
    {"--port", "N", "TCP port of the SOCKS5 proxy, 1-65535 (default 1080)"},
    {"--user", "NAME", "user name the proxy asks its clients for (needs a password)"},
    {"--password-file", "FILE",
     "file whose first line is the proxy password; without it the password is\n"
     "taken from ZV_DEMO_PASSWORD when --user is given"},
    {"--interval", "SECONDS", "statistics interval, 1-3600 (default 1)"},
    {"--wifi", "IFNAME", "local interface to use as the Wi-Fi link"},
    {"--cellular", "IFNAME", "local interface to use as the cellular link"},
    {"--log-level", "N", "engine log lines on stderr: 0 off (default) .. 5 debug"},
    {"--help", nullptr, "this text"},
};

void usage(FILE *out) {
    fprintf(out,
            "usage: zv_demo --node ADDR:PORT [--token-file FILE] [options]\n"
            "\n"
            "Starts the multipath core against the access node and a SOCKS5 proxy in\n"
            "front of it, prints status changes and each path's statistics, and stops\n"
            "on Ctrl-C or SIGTERM. Without --wifi/--cellular the engine picks the\n"
            "interfaces the system reports as Wi-Fi or cellular.\n"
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
            "Exit status: 0 after a clean stop, 1 when the core or the proxy fails to\n"
            "start, 2 for bad arguments.\n");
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
        int number = 0;
        if (!found && parse_int(m, 1, 8, &number) &&
            (number == 1 || number == 2 || number == 6 || number == 7 || number == 8)) {
            o->mode = number;
            found = true;
        }
        if (!found)
            return bad("unknown --mode \"" + m +
                       "\" (fast-switching, redundant, bonding, or 1, 2, 6, 7, 8)");
        o->mode_name = o->mode == 1 ? "bonding" : o->mode <= 6 ? "redundant" : "fast-switching";
    }

    if (given.count("--listen")) {
        o->listen = given["--listen"];
        in_addr a;
        if (inet_pton(AF_INET, o->listen.c_str(), &a) != 1)
            return bad("--listen must be an IPv4 address, not \"" + o->listen + "\"");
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

    if (given.count("--interval") && !parse_int(given["--interval"], 1, 3600, &o->interval))
        return bad("--interval must be 1-3600 seconds, not \"" + given["--interval"] + "\"");
    if (given.count("--log-level") && !parse_int(given["--log-level"], 0, 5, &o->log_level))
        return bad("--log-level must be 0-5, not \"" + given["--log-level"] + "\"");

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

std::mutex g_out_mu;  // one line at a time from the engine's threads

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

std::string g_proxy_text;  // "ADDR:PORT", set before the proxy starts

void on_status(void *, long code, const char *text, size_t len) {
    if (code == 0) {
        say("status 0: SOCKS5 proxy running on " + g_proxy_text);
        return;
    }
    say("status " + std::to_string(code) + ": " + (text ? std::string(text, len) : ""));
}

void on_log(void *, const char *line, int len) {
    std::lock_guard<std::mutex> lock(g_out_mu);
    fprintf(stderr, "%.*s%s", len, line, len > 0 && line[len - 1] == '\n' ? "" : "\n");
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

const char *state_text(long state) {
    switch (state) {
        case 100: return "running";
        case 60: return "susp-rtt";
        case 30: return "susp-loss";
        case -2: return "disabled";
        case 0: return "closed";
        default: return "?";
    }
}

struct PathRow {
    long id = 0, state = 0, rtt = 0;
    double rx = 0, tx = 0, st_rx = 0, st_tx = 0, dg_rx = 0, dg_tx = 0, total_rx = 0, total_tx = 0;
    std::string nic, local, remote;
};

// What the previous sample showed, to report changes.
struct Seen {
    std::map<long, long> state;   // path id -> state
    long stream_path = -1;        // the path that carried most stream bytes
};
Seen g_seen;
int g_interval = 1;

// Streams move together: the busiest stream path of an interval is where
// they run. Below this many bytes an interval shows only control traffic.
const double kStreamBusy = 32 * 1024;

double number(const cJSON *o, const char *name) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(n) ? n->valuedouble : 0;
}

std::string endpoint(const cJSON *o, const char *name) {
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(o, name);
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(e, "IP");
    if (!cJSON_IsString(ip)) return "-";
    return std::string(ip->valuestring) + ":" + std::to_string((long)number(e, "Port"));
}

std::string path_name(const PathRow &p) {
    return "path " + std::to_string(p.id) + " (" + (p.nic.empty() ? "default route" : p.nic) + ")";
}

void on_stat(void *, const char *json, int len) {
    cJSON *root = cJSON_ParseWithLength(json, (size_t)len);
    if (!root) return;
    std::vector<PathRow> rows;
    const cJSON *p;
    cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(root, "PathSamples")) {
        PathRow r;
        r.id = (long)number(p, "PathID");
        r.state = (long)number(p, "State");
        r.rtt = (long)number(p, "RTT");
        r.rx = number(p, "RxBytes");
        r.tx = number(p, "TxBytes");
        r.st_rx = number(p, "RxStBytes");
        r.st_tx = number(p, "TxStBytes");
        r.dg_rx = number(p, "RxDgBytes");
        r.dg_tx = number(p, "TxDgBytes");
        r.total_rx = number(p, "TotalRxBytes");
        r.total_tx = number(p, "TotalTxBytes");
        const cJSON *nic = cJSON_GetObjectItemCaseSensitive(p, "Nic");
        if (cJSON_IsString(nic)) r.nic = nic->valuestring;
        r.local = endpoint(p, "Src");
        r.remote = endpoint(p, "Dst");
        rows.push_back(r);
    }
    const double scheduler = number(root, "Scheduler");
    cJSON_Delete(root);
    std::sort(rows.begin(), rows.end(),
              [](const PathRow &a, const PathRow &b) { return a.id < b.id; });

    // Changes since the previous sample first, then the table.
    std::vector<std::string> events;
    std::map<long, long> states;
    const PathRow *busiest = nullptr;
    for (const PathRow &r : rows) {
        states[r.id] = r.state;
        auto it = g_seen.state.find(r.id);
        if (it == g_seen.state.end())
            events.push_back(path_name(r) + " " + r.local + " -> " + r.remote + ": " +
                             state_text(r.state));
        else if (it->second != r.state)
            events.push_back(path_name(r) + ": " + state_text(it->second) + " -> " +
                             state_text(r.state));
        if (r.st_rx + r.st_tx >= kStreamBusy &&
            (!busiest || r.st_rx + r.st_tx > busiest->st_rx + busiest->st_tx))
            busiest = &r;
    }
    for (const auto &[id, state] : g_seen.state)
        if (!states.count(id)) events.push_back("path " + std::to_string(id) + ": gone");
    g_seen.state = states;
    if (busiest && busiest->id != g_seen.stream_path) {
        if (g_seen.stream_path < 0) {
            events.push_back("streams on " + path_name(*busiest));
        } else {
            std::string from = "path " + std::to_string(g_seen.stream_path);
            for (const PathRow &r : rows)
                if (r.id == g_seen.stream_path) from = path_name(r);
            events.push_back("path switch: streams moved from " + from + " to " +
                             path_name(*busiest));
        }
        g_seen.stream_path = busiest->id;
    }

    const double secs = g_interval;
    std::lock_guard<std::mutex> lock(g_out_mu);
    const std::string now = clock_text();
    for (const std::string &e : events) printf("%s %s\n", now.c_str(), e.c_str());
    printf("%s statistics, scheduler %.0f, per second over the last %d s:\n", now.c_str(),
           scheduler, g_interval);
    printf("  %4s %-8s %-21s %-9s %6s %11s %11s %11s %11s %11s %11s\n", "path", "nic", "local",
           "state", "rtt ms", "rx/s", "tx/s", "stream rx/s", "stream tx/s", "total rx",
           "total tx");
    for (const PathRow &r : rows)
        printf("  %4ld %-8s %-21s %-9s %6ld %11s %11s %11s %11s %11s %11s\n", r.id,
               r.nic.empty() ? "-" : r.nic.c_str(), r.local.c_str(), state_text(r.state), r.rtt,
               bytes_text(r.rx / secs).c_str(), bytes_text(r.tx / secs).c_str(),
               bytes_text(r.st_rx / secs).c_str(), bytes_text(r.st_tx / secs).c_str(),
               bytes_text(r.total_rx).c_str(), bytes_text(r.total_tx).c_str());
    fflush(stdout);
}

/* ---- interfaces the host names ---- */

std::string g_if_by_type[3];  // index: interface type (1 Wi-Fi, 2 cellular)

// The engine asks the host to bind each path's socket to its link.
bool bind_to_interface(int fd, int type) {
    if (type < 1 || type > 2 || g_if_by_type[type].empty()) return false;
    const std::string &name = g_if_by_type[type];
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), (socklen_t)name.size()) ==
           0;
}

/* ---- signals ---- */

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    const int saved = errno;
    const char c = (char)sig;
    if (write(g_signal_pipe[1], &c, 1) < 0) {
        // Nothing to do: a full pipe already holds a stop request.
    }
    errno = saved;
}

std::string last_error() {
    char *text = GetError();
    std::string s = text ? text : "(no text)";
    FreeString(&text);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const int rc = parse_args(argc, argv, &o);
    if (rc == -1) return 0;
    if (rc != 0) return rc;

    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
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

    g_interval = o.interval;
    g_proxy_text = o.listen + ":" + std::to_string(o.port);
    if (o.log_level > 0) InitLogService(on_log, o.log_level);
    SetupContextAcc(nullptr);
    InitStatService(on_stat, (uint64_t)o.interval);
    InitMultipathService(on_status);
    if (!o.wifi.empty() || !o.cellular.empty()) {
        g_if_by_type[1] = o.wifi;
        g_if_by_type[2] = o.cellular;
        InitNetworkService(bind_to_interface, 0);
        for (int type : {1, 2})
            if (!g_if_by_type[type].empty())
                SetNetworkStatus(type, true, interface_ipv4(g_if_by_type[type]).c_str(),
                                 g_if_by_type[type].c_str());
    }

    say("connecting to " + o.node + " (mode " + o.mode_name + ")" +
        (o.wifi.empty() ? "" : ", Wi-Fi " + o.wifi) +
        (o.cellular.empty() ? "" : ", cellular " + o.cellular));
    zv_core_profile core;
    memset(&core, 0, sizeof core);
    core.remote_addr = o.node.c_str();
    core.port = o.node_port;
    core.mode = o.mode;
    core.token = o.token.c_str();
    zv_debug_profile debug;
    memset(&debug, 0, sizeof debug);
    debug.log_level = o.log_level;
    if (StartMultipathCore(core, debug) != 0) {
        fprintf(stderr, "zv_demo: the multipath core did not start: %s\n", last_error().c_str());
        return 1;
    }
    char *id = nullptr;
    if (GetConnectionID(&id) == 0 && id) say(std::string("connected, connection id ") + id);
    FreeString(&id);
    if (StartSocksProxy(o.listen.c_str(), o.port, o.user.empty() ? nullptr : o.user.c_str(),
                        o.have_password ? o.password.c_str() : nullptr) != 0) {
        fprintf(stderr, "zv_demo: the SOCKS5 proxy did not start on %s: %s\n",
                g_proxy_text.c_str(), last_error().c_str());
        StopMultipathCore();
        return 1;
    }

    // Everything else happens on the engine's threads; wait for a signal.
    struct pollfd pfd = {g_signal_pipe[0], POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    char sig = 0;
    if (read(g_signal_pipe[0], &sig, 1) != 1) sig = 0;
    say(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));

    int status = 0;
    if (StopSocksProxy() != 0) {
        fprintf(stderr, "zv_demo: stopping the proxy: %s\n", last_error().c_str());
        status = 1;
    }
    if (StopMultipathCore() != 0) {
        fprintf(stderr, "zv_demo: stopping the core: %s\n", last_error().c_str());
        status = 1;
    }
    InitStatService(nullptr, 0);
    InitMultipathService(nullptr);
    say("stopped");
    return status;
}
