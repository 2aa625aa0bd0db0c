// zv-tunnel-hostd: keeps the tunnel-provider configurations of the apps of
// allowed uids, starts each tunnel's extension as its own process with the
// app's uid, relays start, stop and provider messages, applies the
// extension's network settings and reports status changes to the apps.
// One thread, one poll loop. Frames: docs/tunnel_host.md.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_settings.h"
#include "platform/zv_tunnel_types.h"
#include "tools/tunnel_hostd/tunnel_net.h"

using namespace zvacc;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Options {
    std::string socket = "/run/zv-tunnel-hostd.sock";
    std::string registry = "/etc/zv-tunnel-hostd/registry.json";
    std::string state = "/var/lib/zv-tunnel-hostd";
    std::string resolvConf;
    int startMs = 30000;     // no start completion within this: disconnected
    int stopKillMs = 5000;   // not gone this long after a stop: killed
    int table = 52000;
    int rulePriority = 5200;  // before the main table's rule (32766)
};

struct Provider {
    std::string executable;
    std::vector<std::string> args;
};

struct Registry {
    std::set<uid_t> uids;
    std::map<std::string, Provider> providers;
};

struct Client;

struct PendingMessage {
    std::weak_ptr<Client> client;
    uint64_t clientId;
    Clock::time_point deadline;
};

struct Tunnel {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string description;
    ZvVpnStatus status = ZvVpnStatus::disconnected;
    pid_t pid = -1;
    int fd = -1;
    ZvTunnelFrameReader reader;
    std::optional<Clock::time_point> startDeadline, killDeadline;
    uint64_t nextMsg = 1;
    std::map<uint64_t, PendingMessage> pending;
    bool hasNet = false;
};

struct Client {
    int fd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    ZvTunnelFrameReader reader;
};

Options g_opt;
Registry g_reg;
std::map<int, std::shared_ptr<Client>> g_clients;
std::map<std::pair<uid_t, std::string>, std::shared_ptr<Tunnel>> g_tunnels;
std::map<pid_t, Clock::time_point> g_reaping;  // ended tunnels' extensions: killed at the time
std::unique_ptr<ZvTunnelNet> g_net;
std::string g_netOwner;  // device name of the tunnel holding the network settings
int g_devCounter = 0;

json errorJson(int64_t code, const std::string &msg) {
    return {{"code", code}, {"domain", kZvTunnelErrorDomain}, {"msg", msg}};
}

void sendTo(Client &c, const json &h, const std::string &data = "") {
    if (c.fd >= 0 && !zvWriteAll(c.fd, zvEncodeTunnelFrame(h, data))) shutdown(c.fd, SHUT_RDWR);
}

// ---- registry and per-uid configurations

bool loadRegistry(const std::string &path, Registry &out) {
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "registry %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    // Only root decides which executables run as whom.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) {
        syslog(LOG_ERR, "registry %s: not a root-owned file writable by root only", path.c_str());
        close(fd);
        return false;
    }
    std::string text(st.st_size, '\0');
    ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    auto j = json::parse(text.substr(0, n < 0 ? 0 : n), nullptr, false);
    if (!j.is_object()) return false;
    for (auto &u : j.value("allowedUids", json::array()))
        if (u.is_number_unsigned()) out.uids.insert(u.get<uid_t>());
    json providers = j.value("providers", json::object());
    for (auto &[id, p] : providers.items()) {
        if (!p.is_object() || !p.contains("executable") || !p["executable"].is_string()) continue;
        Provider pr{p["executable"].get<std::string>(), {}};
        if (pr.executable.empty() || pr.executable[0] != '/') continue;
        for (auto &a : p.value("args", json::array()))
            if (a.is_string()) pr.args.push_back(a.get<std::string>());
        out.providers[id] = pr;
    }
    return true;
}

std::string configPath(uid_t uid) { return g_opt.state + "/" + std::to_string(uid) + ".json"; }

json loadConfigs(uid_t uid) {
    std::ifstream f(configPath(uid));
    std::stringstream ss;
    ss << f.rdbuf();
    auto j = json::parse(ss.str(), nullptr, false);
    return j.is_array() ? j : json::array();
}

bool storeConfigs(uid_t uid, const json &configs) {
    std::string path = configPath(uid), tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::string text = configs.dump();
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

std::optional<json> findConfig(uid_t uid, const std::string &description) {
    for (auto &c : loadConfigs(uid))
        if (c.value("description", "") == description) return c;
    return std::nullopt;
}

// ---- tunnels

void broadcastStatus(const Tunnel &t) {
    json ev = {{"event", "status"}, {"description", t.description}, {"status", (int64_t)t.status}};
    for (auto &[fd, c] : g_clients)
        if (c->uid == t.uid) sendTo(*c, ev);
}

void setStatus(Tunnel &t, ZvVpnStatus s) {
    if (t.status == s) return;
    syslog(LOG_INFO, "tunnel %u/%s: %s -> %s", (unsigned)t.uid, t.description.c_str(), zvVpnStatusName(t.status),
           zvVpnStatusName(s));
    t.status = s;
    broadcastStatus(t);
}

std::string deviceName(const Tunnel &t) { return "zvtun" + std::to_string(t.pid); }

// Everything of a running tunnel goes: pending replies (none), settings, the
// extension (told to end, killed if it lingers).
void endTunnel(Tunnel &t, ZvVpnStatus final) {
    for (auto &[id, p] : t.pending)
        if (auto c = p.client.lock())
            sendTo(*c, {{"id", p.clientId}, {"reply", false},
                        {"error", errorJson(-1, "extension ended")}});
    t.pending.clear();
    if (t.hasNet && g_net) {
        g_net->remove(deviceName(t));
        g_netOwner.clear();
        t.hasNet = false;
    }
    if (t.fd >= 0) {
        zvWriteAll(t.fd, zvEncodeTunnelFrame({{"op", "end"}}));
        close(t.fd);
        t.fd = -1;
    }
    if (t.pid > 0) g_reaping[t.pid] = Clock::now() + std::chrono::milliseconds(2000);
    t.pid = -1;
    t.reader = ZvTunnelFrameReader();
    t.startDeadline.reset();
    t.killDeadline.reset();
    setStatus(t, final);
}

bool safeDataRoot(const std::string &dir, uid_t uid) {
    struct stat st;
    return !dir.empty() && dir[0] == '/' && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == uid && !(st.st_mode & 022);
}

std::optional<std::string> startTunnel(Client &c, const json &h, const std::string &data) {
    std::string d = h.value("description", "");
    auto cfg = findConfig(c.uid, d);
    if (!cfg) return "no such configuration";
    if (!cfg->value("enabled", false)) return "configuration disabled";
    auto pit = g_reg.providers.find(cfg->value("providerBundleIdentifier", ""));
    if (pit == g_reg.providers.end()) return "provider not registered";
    std::string root = h.value("dataRoot", "");
    if (!safeDataRoot(root, c.uid)) return "data root not a folder of the caller";
    if (data.size() > kZvTunnelFrameMax) return "start options too large";
    auto &slot = g_tunnels[{c.uid, d}];
    if (!slot) slot = std::make_shared<Tunnel>();
    Tunnel &t = *slot;
    if (t.fd >= 0) return "tunnel already running";
    t.uid = c.uid;
    t.gid = c.gid;
    t.description = d;
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return "socketpair failed";
    const Provider &p = pit->second;
    pid_t pid = fork();
    if (pid < 0) {
        close(sp[0]);
        close(sp[1]);
        return "fork failed";
    }
    if (pid == 0) {
        // The extension: the app's uid and gid only, its data root, fd 3.
        if (dup2(sp[1], 3) < 0) _exit(126);
        for (int fd = 4; fd < 1024; fd++) close(fd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setgroups(0, nullptr) != 0 || setgid(t.gid) != 0 || setuid(t.uid) != 0) _exit(126);
        if (setuid(0) == 0 && t.uid != 0) _exit(126);  // privileges must be gone for good
        std::vector<std::string> env = {"ZV_TUNNEL_FD=3", "ZV_DATA_DIR=" + root, "PATH=/usr/bin:/bin"};
        std::vector<char *> argv, envp;
        argv.push_back((char *)p.executable.c_str());
        for (auto &a : p.args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back((char *)e.c_str());
        envp.push_back(nullptr);
        execve(p.executable.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(sp[1]);
    t.pid = pid;
    t.fd = sp[0];
    t.startDeadline = Clock::now() + std::chrono::milliseconds(g_opt.startMs);
    setStatus(t, ZvVpnStatus::connecting);
    json sh = {{"op", "start"}, {"options", h.value("options", json::array())}};
    zvWriteAll(t.fd, zvEncodeTunnelFrame(sh, data));
    return std::nullopt;
}

void stopTunnel(Tunnel &t) {
    if (t.fd < 0 || t.status == ZvVpnStatus::disconnecting) return;
    setStatus(t, ZvVpnStatus::disconnecting);
    t.startDeadline.reset();
    t.killDeadline = Clock::now() + std::chrono::milliseconds(g_opt.stopKillMs);
    zvWriteAll(t.fd, zvEncodeTunnelFrame({{"op", "stop"}}));
}

// Writes the frame with the descriptor attached to its first byte.
void sendWithFd(int sock, const std::string &frame, int fd) {
    iovec iov{const_cast<char *>(frame.data()), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) zvWriteAll(sock, frame);  // the result still goes, without the flow
    else if ((size_t)n < frame.size()) zvWriteAll(sock, frame.substr((size_t)n));
}

void applySettings(Tunnel &t, uint64_t id, const std::string &text) {
    json res = {{"op", "settingsResult"}, {"id", id}};
    std::string dev = deviceName(t);
    if (text.empty()) {  // none: remove
        if (t.hasNet && g_net) g_net->remove(dev);
        t.hasNet = false;
        g_netOwner.clear();
    } else {
        std::string err;
        auto s = zvCheckTunnelSettings(text, &err);
        if (!s) {
            res["error"] = errorJson(1, "settings refused: " + err);
        } else if (!g_netOwner.empty() && g_netOwner != dev) {
            res["error"] = errorJson(2, "another tunnel holds the network settings");
        } else if (!g_net->apply(dev, *s, &err)) {
            res["error"] = errorJson(3, "settings not applied: " + err);
        } else {
            t.hasNet = true;
            g_netOwner = dev;
        }
    }
    if (res.contains("error")) syslog(LOG_WARNING, "tunnel %s: %s", t.description.c_str(), res["error"]["msg"].get<std::string>().c_str());
    // The extension carries the packets: the device's descriptor goes with
    // the result of settings applied.
    int flow = !res.contains("error") && t.hasNet && g_net ? g_net->tunFd(dev) : -1;
    if (flow >= 0) sendWithFd(t.fd, zvEncodeTunnelFrame(res), flow);
    else zvWriteAll(t.fd, zvEncodeTunnelFrame(res));
}

void onExtensionFrame(Tunnel &t, ZvTunnelFrame &f) {
    std::string op = f.header.value("op", "");
    if (op == "started") {
        if (t.status != ZvVpnStatus::connecting) return;
        t.startDeadline.reset();
        if (f.header.contains("error"))
            endTunnel(t, ZvVpnStatus::disconnected);
        else
            setStatus(t, ZvVpnStatus::connected);
    } else if (op == "stopped") {
        if (t.status == ZvVpnStatus::disconnecting) endTunnel(t, ZvVpnStatus::disconnected);
    } else if (op == "cancel") {
        endTunnel(t, ZvVpnStatus::disconnected);
    } else if (op == "reply") {
        auto it = t.pending.find(f.header.value("id", (uint64_t)0));
        if (it == t.pending.end()) return;  // past its deadline
        bool has = f.header.value("has", false);
        if (auto c = it->second.client.lock()) sendTo(*c, {{"id", it->second.clientId}, {"reply", has}}, has ? f.data : "");
        t.pending.erase(it);
    } else if (op == "settings") {
        applySettings(t, f.header.value("id", (uint64_t)0), f.data);
    }
}

// ---- app requests

void onClientFrame(const std::shared_ptr<Client> &cp, ZvTunnelFrame &f) {
    Client &c = *cp;
    std::string op = f.header.value("op", "");
    json ans = {{"id", f.header.value("id", (uint64_t)0)}};
    std::string d = f.header.value("description", "");
    auto tit = g_tunnels.find({c.uid, d});
    Tunnel *t = tit == g_tunnels.end() ? nullptr : tit->second.get();
    if (op == "load") {
        ans["configs"] = loadConfigs(c.uid);
    } else if (op == "save") {
        json cfg = f.header.value("config", json::object());
        json clean = {{"description", cfg.value("description", "")},
                      {"serverAddress", cfg.value("serverAddress", "")},
                      {"providerBundleIdentifier", cfg.value("providerBundleIdentifier", "")},
                      {"enabled", cfg.value("enabled", false)}};
        if (clean["description"] == "") {
            ans["error"] = errorJson(1, "configuration without description");
        } else {
            json all = loadConfigs(c.uid), out = json::array();
            for (auto &x : all)
                if (x.value("description", "") != clean["description"]) out.push_back(x);
            out.push_back(clean);
            if (!storeConfigs(c.uid, out)) ans["error"] = errorJson(5, "configuration not stored");
        }
    } else if (op == "remove") {
        json all = loadConfigs(c.uid), out = json::array();
        for (auto &x : all)
            if (x.value("description", "") != d) out.push_back(x);
        if (!storeConfigs(c.uid, out)) ans["error"] = errorJson(5, "configuration not stored");
        if (t) {
            endTunnel(*t, ZvVpnStatus::invalid);
            g_tunnels.erase(tit);
        } else {
            Tunnel gone;
            gone.uid = c.uid;
            gone.description = d;
            gone.status = ZvVpnStatus::invalid;
            broadcastStatus(gone);
        }
    } else if (op == "start") {
        if (auto err = startTunnel(c, f.header, f.data)) ans["error"] = errorJson(1, *err);
    } else if (op == "stop") {
        if (t) stopTunnel(*t);
    } else if (op == "status") {
        ZvVpnStatus s = t ? t->status : findConfig(c.uid, d) ? ZvVpnStatus::disconnected : ZvVpnStatus::invalid;
        ans["status"] = (int64_t)s;
    } else if (op == "message") {
        if (!t || t->fd < 0 || t->status == ZvVpnStatus::disconnecting) {
            ans["error"] = errorJson(1, "no extension running");
        } else {
            uint64_t mid = t->nextMsg++;
            int64_t ms = f.header.value("deadlineMs", (int64_t)30000);
            t->pending[mid] = {cp, ans["id"].get<uint64_t>(), Clock::now() + std::chrono::milliseconds(ms)};
            ans["accepted"] = true;
            sendTo(c, ans);
            zvWriteAll(t->fd, zvEncodeTunnelFrame({{"op", "message"}, {"id", mid}}, f.data));
            return;
        }
    } else {
        ans["error"] = errorJson(1, "unknown request");
    }
    sendTo(c, ans);
}

volatile sig_atomic_t g_stop = 0;

int listenSocket(const std::string &path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof sa.sun_path) return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0 || chmod(path.c_str(), 0666) != 0 || listen(s, 64) != 0) {
        syslog(LOG_ERR, "socket %s: %s", path.c_str(), strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

void usage() {
    fprintf(stderr,
            "usage: zv-tunnel-hostd [--socket PATH] [--registry PATH] [--state DIR]\n"
            "                       [--resolv-conf PATH] [--table N] [--rule-priority N]\n"
            "                       [--start-timeout-ms N] [--stop-kill-ms N]\n");
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--socket") g_opt.socket = val();
        else if (a == "--registry") g_opt.registry = val();
        else if (a == "--state") g_opt.state = val();
        else if (a == "--resolv-conf") g_opt.resolvConf = val();
        else if (a == "--table") g_opt.table = std::stoi(val());
        else if (a == "--rule-priority") g_opt.rulePriority = std::stoi(val());
        else if (a == "--start-timeout-ms") g_opt.startMs = std::stoi(val());
        else if (a == "--stop-kill-ms") g_opt.stopKillMs = std::max(3001, std::stoi(val()));
        else {
            usage();
            return 2;
        }
    }
    openlog("zv-tunnel-hostd", LOG_PID | LOG_PERROR, LOG_DAEMON);
    if (!loadRegistry(g_opt.registry, g_reg)) return 1;
    mkdir(g_opt.state.c_str(), 0700);
    ZvTunnelNetConfig nc;
    nc.table = g_opt.table;
    nc.rulePriority = g_opt.rulePriority;
    nc.resolvConf = g_opt.resolvConf;
    nc.stateDir = g_opt.state;
    g_net = std::make_unique<ZvTunnelNet>(nc);
    g_net->cleanupLeftovers();
    if (g_opt.resolvConf.empty()) syslog(LOG_INFO, "no --resolv-conf: DNS servers of tunnels are only logged");

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int lfd = listenSocket(g_opt.socket);
    if (lfd < 0 || sfd < 0) return 1;
    syslog(LOG_INFO, "serving %s", g_opt.socket.c_str());

    while (!g_stop) {
        std::vector<struct pollfd> fds = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
        for (auto &[fd, c] : g_clients) fds.push_back({fd, POLLIN, 0});
        for (auto &[k, t] : g_tunnels)
            if (t->fd >= 0) fds.push_back({t->fd, POLLIN, 0});
        // The nearest deadline bounds the wait.
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(60);
        for (auto &[k, t] : g_tunnels) {
            if (t->startDeadline) next = std::min(next, *t->startDeadline);
            if (t->killDeadline) next = std::min(next, *t->killDeadline);
            for (auto &[id, p] : t->pending) next = std::min(next, p.deadline);
        }
        for (auto &[pid, when] : g_reaping) next = std::min(next, when);
        int wait = (int)std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;

        for (auto &p : fds) {
            if (!p.revents) continue;
            if (p.fd == lfd) {
                int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (cfd < 0) continue;
                struct ucred cred;
                socklen_t len = sizeof cred;
                if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !g_reg.uids.count(cred.uid)) {
                    syslog(LOG_WARNING, "refused a caller of uid %d", len ? (int)cred.uid : -1);
                    Client refused{cfd, 0, 0, {}};
                    sendTo(refused, {{"event", "refused"}});
                    close(cfd);
                    continue;
                }
                auto c = std::make_shared<Client>();
                c->fd = cfd;
                c->uid = cred.uid;
                c->gid = cred.gid;
                g_clients[cfd] = c;
            } else if (p.fd == sfd) {
                struct signalfd_siginfo si;
                while (read(sfd, &si, sizeof si) == sizeof si) {
                    if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) g_stop = 1;
                }
                for (;;) {
                    int st;
                    pid_t pid = waitpid(-1, &st, WNOHANG);
                    if (pid <= 0) break;
                    g_reaping.erase(pid);
                    for (auto &[k, t] : g_tunnels)
                        if (t->pid == pid) endTunnel(*t, ZvVpnStatus::disconnected);
                }
            } else if (auto cit = g_clients.find(p.fd); cit != g_clients.end()) {
                auto c = cit->second;
                char buf[65536];
                ssize_t n = recv(c->fd, buf, sizeof buf, 0);
                if (n > 0) {
                    c->reader.feed(buf, (size_t)n);
                    while (auto f = c->reader.next()) onClientFrame(c, *f);
                }
                if (n == 0 || (n < 0 && errno != EINTR) || c->reader.failed()) {
                    close(c->fd);
                    c->fd = -1;
                    g_clients.erase(cit);
                }
            } else {
                for (auto &[k, t] : g_tunnels) {
                    if (t->fd != p.fd) continue;
                    char buf[65536];
                    ssize_t n = recv(t->fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        t->reader.feed(buf, (size_t)n);
                        while (t->fd >= 0) {
                            auto f = t->reader.next();
                            if (!f) break;
                            onExtensionFrame(*t, *f);
                        }
                    }
                    if (t->fd >= 0 && (n == 0 || (n < 0 && errno != EINTR) || t->reader.failed()))
                        endTunnel(*t, ZvVpnStatus::disconnected);
                    break;
                }
            }
        }
        now = Clock::now();
        for (auto &[k, t] : g_tunnels) {
            if ((t->startDeadline && *t->startDeadline <= now) || (t->killDeadline && *t->killDeadline <= now)) {
                if (t->pid > 0) kill(t->pid, SIGKILL);
                endTunnel(*t, ZvVpnStatus::disconnected);
            }
            for (auto it = t->pending.begin(); it != t->pending.end();) {
                if (it->second.deadline > now) {
                    ++it;
                    continue;
                }
                if (auto c = it->second.client.lock())
                    sendTo(*c, {{"id", it->second.clientId}, {"reply", false},
                                {"error", errorJson(-1, "no reply in time")}});
                it = t->pending.erase(it);
            }
        }
        for (auto it = g_reaping.begin(); it != g_reaping.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            kill(it->first, SIGKILL);  // reaped through SIGCHLD
            it = g_reaping.erase(it);
        }
    }
    syslog(LOG_INFO, "ending");
    for (auto &[k, t] : g_tunnels) {
        pid_t pid = t->pid;
        endTunnel(*t, ZvVpnStatus::disconnected);
        if (pid > 0) kill(pid, SIGKILL);
    }
    unlink(g_opt.socket.c_str());
    return 0;
}
