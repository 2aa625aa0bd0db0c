// zv-tunnel-hostd: keeps the tunnel-provider configurations of the apps of
// allowed uids, starts each tunnel's extension as its own process with the
// app's uid, relays start, stop and provider messages, applies the
// extension's network settings and reports status changes to the apps.
// Frames: docs/tunnel_host.md; the request handling: hostd.h.
//
// One thread and a poll loop rather than libevent: the handler stays a plain
// function of (state, frame) that the fuzz target drives without a loop, and
// the connections are few (bounded per uid), so rebuilding the poll set each
// turn costs nothing that matters.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tunnel_hostd/hostd.h"
#include "tools/tunnel_hostd/tunnel_net.h"

using namespace zvacc;
using nlohmann::json;

namespace {

std::optional<std::string> readSmallFile(const std::string &path, size_t max) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    ssize_t n;
    while (out.size() < max && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fd);
    return out;
}

bool loadRegistry(const std::string &path, ZvHostdRegistry &out) {
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "registry %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    // Only root decides which executables run as whom.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) || st.st_size > (1 << 20)) {
        syslog(LOG_ERR, "registry %s: not a root-owned file writable by root only, up to 1 MiB", path.c_str());
        close(fd);
        return false;
    }
    std::string text(st.st_size, '\0');
    ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    auto j = json::parse(text.substr(0, n < 0 ? 0 : n), nullptr, false);
    if (!j.is_object()) {
        syslog(LOG_ERR, "registry %s: not a JSON object", path.c_str());
        return false;
    }
    out.path = path;
    if (auto u = j.find("allowedUids"); u != j.end() && u->is_array())
        for (auto &x : *u)
            if (x.is_number_unsigned() && x.get<uint64_t>() < (uint64_t)UINT32_MAX) out.uids.insert(x.get<uid_t>());
    if (auto ps = j.find("providers"); ps != j.end() && ps->is_object())
        for (auto &[id, p] : ps->items()) {
            if (!p.is_object() || !p.contains("executable") || !p["executable"].is_string()) continue;
            ZvHostdProvider pr{p["executable"].get<std::string>(), {}};
            if (pr.executable.empty() || pr.executable[0] != '/') continue;
            if (auto a = p.find("args"); a != p.end() && a->is_array())
                for (auto &x : *a)
                    if (x.is_string()) pr.args.push_back(x.get<std::string>());
            // execve() would cut a path or an argument at a NUL.
            bool nul = pr.executable.find('\0') != std::string::npos;
            for (auto &a : pr.args) nul = nul || a.find('\0') != std::string::npos;
            if (nul) {
                syslog(LOG_ERR, "registry %s: provider %s left out: a NUL byte in its executable or arguments",
                       path.c_str(), id.c_str());
                continue;
            }
            out.providers[id] = pr;
        }
    return true;
}

class System : public ZvHostdSystem {
  public:
    System(const ZvHostdOptions &opt, ZvTunnelNet &net) : opt_(opt), net_(net) {}
    ZvTunnelNetApi &net() override { return net_; }

    std::optional<std::string> spawn(const ZvHostdProvider &p, uid_t uid, gid_t gid, const std::string &root,
                                     pid_t *pidOut, int *fdOut) override {
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return "socketpair failed";
        // Everything the child needs is made before the fork.
        std::vector<std::string> env = {"ZV_TUNNEL_FD=3", "ZV_DATA_DIR=" + root, "PATH=/usr/bin:/bin"};
        std::string log = root + "/zv-tunnel-extension.log";
        std::vector<char *> argv, envp;
        argv.push_back((char *)p.executable.c_str());
        for (auto &a : p.args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back((char *)e.c_str());
        envp.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            close(sp[0]);
            close(sp[1]);
            return "fork failed";
        }
        if (pid == 0) {
            // A session of its own, without a controlling terminal: nothing of
            // a terminal the daemon was started from (its /dev/tty) reaches the
            // extension, nor signals meant for the daemon's process group.
            if (setsid() < 0) _exit(126);
            // The extension: the app's uid and gid only, its data root, fd 3;
            // its output to a log in that root (opened as the app), never the daemon's.
            if (sp[1] == 3) fcntl(3, F_SETFD, 0);
            else if (dup2(sp[1], 3) < 0) _exit(126);
            int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
            if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
                for (int fd = 4; fd < 65536; fd++) close(fd);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            if (setuid(0) == 0 && uid != 0) _exit(126);  // privileges must be gone for good
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
                close(out);
            }
            if (chdir(root.c_str()) != 0) _exit(126);
            execve(p.executable.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(sp[1]);
        fcntl(sp[0], F_SETFL, fcntl(sp[0], F_GETFL) | O_NONBLOCK);
        *pidOut = pid;
        *fdOut = sp[0];
        return std::nullopt;
    }

    void kill(pid_t pid) override { ::kill(pid, SIGKILL); }

    bool safeDataRoot(const std::string &dir, uid_t uid) override {
        struct stat st;
        return !dir.empty() && dir[0] == '/' && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               st.st_uid == uid && !(st.st_mode & 022);
    }

    std::string configPath(uid_t uid) const { return opt_.state + "/" + std::to_string(uid) + ".json"; }

    std::optional<std::string> loadConfigs(uid_t uid) override {
        // Written by this daemon within the bounds; a larger file is read only that far.
        size_t max = (size_t)opt_.limits.configsPerUid * (opt_.limits.configBytes + 2) + 2;
        return readSmallFile(configPath(uid), std::max<size_t>(max, 1 << 20));
    }

    bool storeConfigs(uid_t uid, const std::string &text) override {
        return replaceFile(configPath(uid), text);
    }

  private:
    const ZvHostdOptions &opt_;
    ZvTunnelNet &net_;
};

// Why the resolv.conf named cannot be rewritten in place as it is; "" when it
// can. Checked once at start: a link (usual where a local stub resolver runs)
// is never written through, so such a host names the file itself.
std::string resolvConfProblem(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return strerror(errno);
    if (S_ISLNK(st.st_mode)) {
        char *target = realpath(path.c_str(), nullptr);
        std::string to = target ? target : "a file that does not exist";
        free(target);
        return "a symbolic link (to " + to + "), which this daemon does not write through; name the file itself";
    }
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string("not writable: ") + strerror(errno);
    close(fd);
    return "";
}

// One daemon per socket: the lock beside it is held for the daemon's life.
int lockSocket(const std::string &socket) {
    std::string path = socket + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fprintf(stderr, "zv-tunnel-hostd: lock %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "zv-tunnel-hostd: another daemon serves %s (it holds %s); this one ends, touching nothing\n",
                socket.c_str(), path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// The state folder holds root's records: a folder of root's own, mode 0700.
bool checkStateFolder(const std::string &dir) {
    mkdir(dir.c_str(), 0700);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        syslog(LOG_ERR, "state folder %s: not a folder of this daemon's user", dir.c_str());
        return false;
    }
    if ((st.st_mode & 07777) != 0700) {
        syslog(LOG_WARNING, "state folder %s: mode %o tightened to 0700", dir.c_str(), st.st_mode & 07777);
        if (chmod(dir.c_str(), 0700) != 0) return false;
    }
    return true;
}

// Made under a name of its own and renamed into place once it listens: an
// app that finds the socket can connect (bound but not yet listening, it
// would be refused).
int listenSocket(const std::string &path) {
    const std::string made = path + ".new";
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (s < 0 || made.size() >= sizeof sa.sun_path) {
        syslog(LOG_ERR, "socket %s: path too long", path.c_str());
        if (s >= 0) close(s);
        return -1;
    }
    memcpy(sa.sun_path, made.c_str(), made.size() + 1);
    // A dead daemon's: the lock says none runs.
    unlink(path.c_str());
    unlink(made.c_str());
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0 || chmod(made.c_str(), 0666) != 0 || listen(s, 64) != 0 ||
        rename(made.c_str(), path.c_str()) != 0) {
        syslog(LOG_ERR, "socket %s: %s", path.c_str(), strerror(errno));
        unlink(made.c_str());
        close(s);
        return -1;
    }
    return s;
}

void usage() {
    fprintf(stderr,
            "usage: zv-tunnel-hostd [--socket PATH] [--registry PATH] [--state DIR]\n"
            "                       [--resolv-conf PATH] [--table N] [--rule-priority N]\n"
            "                       [--start-timeout-ms N] [--stop-kill-ms N]\n"
            "                       [--max-connections-per-uid N] [--max-partial-bytes-per-uid N]\n"
            "                       [--max-configs-per-uid N] [--max-config-bytes N]\n"
            "                       [--max-tunnels-per-uid N] [--queue-bytes N]\n"
            "                       [--partial-timeout-ms N] [--max-deadline-ms N]\n");
}

}  // namespace

int main(int argc, char **argv) {
    ZvHostdOptions opt;
    auto &l = opt.limits;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        // A positive number up to `max`; anything else ends the daemon with its usage.
        auto num = [&](int64_t max) -> int64_t {
            std::string v = val();
            char *end = nullptr;
            errno = 0;
            long long x = strtoll(v.c_str(), &end, 10);
            if (errno || end == v.c_str() || *end || x < 1 || x > max) {
                fprintf(stderr, "zv-tunnel-hostd: %s %s: a number from 1 to %lld expected\n", a.c_str(), v.c_str(),
                        (long long)max);
                exit(2);
            }
            return x;
        };
        if (a == "--socket") opt.socket = val();
        else if (a == "--registry") opt.registry = val();
        else if (a == "--state") opt.state = val();
        else if (a == "--resolv-conf") opt.resolvConf = val();
        else if (a == "--table") opt.table = (int)num(INT32_MAX);
        else if (a == "--rule-priority") opt.rulePriority = (int)num(INT32_MAX);
        else if (a == "--start-timeout-ms") opt.startMs = (int)num(INT32_MAX);
        else if (a == "--stop-kill-ms") opt.stopKillMs = std::max(3001, (int)num(INT32_MAX));
        else if (a == "--max-connections-per-uid") l.connectionsPerUid = (int)num(65536);
        else if (a == "--max-partial-bytes-per-uid") l.partialBytesPerUid = (size_t)num(1ll << 32);
        else if (a == "--max-configs-per-uid") l.configsPerUid = (int)num(65536);
        else if (a == "--max-config-bytes") l.configBytes = (size_t)num(1 << 20);
        else if (a == "--max-tunnels-per-uid") l.tunnelsPerUid = (int)num(65536);
        else if (a == "--queue-bytes") l.queueBytes = std::max<size_t>((size_t)num(1ll << 32), 4 * kZvTunnelFrameMax);
        else if (a == "--partial-timeout-ms") l.partialTimeoutMs = (int)num(INT32_MAX);
        else if (a == "--max-deadline-ms") l.maxDeadlineMs = num(86400000);  // a day: no overflow near
        else {
            usage();
            return 2;
        }
    }
    openlog("zv-tunnel-hostd", LOG_PID | LOG_PERROR, LOG_DAEMON);
    int lock = lockSocket(opt.socket);
    if (lock < 0) return 1;
    ZvHostdRegistry reg;
    if (!loadRegistry(opt.registry, reg)) return 1;
    if (!checkStateFolder(opt.state)) return 1;
    std::string resolvWhy = opt.resolvConf.empty() ? "" : resolvConfProblem(opt.resolvConf);
    if (!resolvWhy.empty()) {
        syslog(LOG_WARNING, "--resolv-conf %s: %s. DNS servers of tunnels are only logged this run; routes apply.",
               opt.resolvConf.c_str(), resolvWhy.c_str());
        opt.resolvConf.clear();
    }
    ZvTunnelNetConfig nc;
    nc.table = opt.table;
    nc.rulePriority = opt.rulePriority;
    nc.resolvConf = opt.resolvConf;
    nc.stateDir = opt.state;
    ZvTunnelNet net(nc);
    net.cleanupLeftovers();
    if (opt.resolvConf.empty() && resolvWhy.empty())
        syslog(LOG_INFO, "no --resolv-conf: DNS servers of tunnels are only logged");

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int lfd = listenSocket(opt.socket);
    if (lfd < 0 || sfd < 0) return 1;
    syslog(LOG_INFO, "serving %s", opt.socket.c_str());
    {
        System sys(opt, net);
        ZvHostd hostd(opt, std::move(reg), sys);
        hostd.run(lfd, sfd);
    }
    unlink(opt.socket.c_str());  // still holding the lock: the socket is this daemon's
    close(lock);
    return 0;
}
