// VPN mode end to end in two-link namespaces (root only). In the client
// namespace the tunnel host daemon runs the demo extension (tools/vpn-ext)
// for the app's tunnel configurations; its packets go as datagrams to the
// extension's relay mode on a TUN device in the node namespace (the tunnel's
// 10.0.0.0/30 is routed there), which hands them to the node's stack. The
// probe server listens on the node's loopback. The app side reaches the
// daemon through $ZV_TUNNEL_HOST_SOCKET and shares $ZV_DATA_DIR (settings,
// app-group channel) with the extension; both are set for this process and
// the app processes it starts. The extension is told that wl0 stands for
// Wi-Fi and ww0 for cellular; its standard error goes to the log the daemon
// keeps for it in the app's data root, the daemon's to hostd.log, both files
// the test can search. The registration service runs in the node
// namespace; the extension is given its endpoints and CA, and app processes
// find them in kVpnRegisterEnv and kVpnRegisterCaEnv.
//
// Addresses from a base "A.B": wl0 A.B.1.2, ww0 A.B.2.2, the far relay
// A.B.9.1 (black-listed by the app, so the relay's own datagrams stay out of
// the tunnel), probe listeners on A.B.9.2 and A.B.9.3, the registration
// service on A.B.9.4.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/probe_echo.h"
#include "support/regsvc.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"

#ifndef ZV_TUNNEL_HOSTD_BIN
#define ZV_TUNNEL_HOSTD_BIN ""
#endif
#ifndef ZV_VPN_EXT_BIN
#define ZV_VPN_EXT_BIN ""
#endif

namespace zvtest {

// The environment variable that makes a test body the scripted app process
// named by its value (the body skips without it).
inline constexpr const char *kVpnAppStepEnv = "ZV_VPN_NETNS_APP";
// The registration service's two endpoints ("ip:port,ip:port") and its CA file.
inline constexpr const char *kVpnRegisterEnv = "ZV_VPN_NETNS_REGISTER";
inline constexpr const char *kVpnRegisterCaEnv = "ZV_VPN_NETNS_REGISTER_CA";

class VpnNetns {
  public:
    static constexpr const char *kBundle = "com.test.vpnnetns";
    static constexpr const char *kExitingBundle = "com.test.vpnnetns.exits";
    static constexpr const char *kGroup = "group.vpnnetns";
    static constexpr int kFarPort = 5555;

    static bool available() {
        return ProbeEcho::available() && RegService::available() && access(ZV_TUNNEL_HOSTD_BIN, X_OK) == 0 &&
               access(ZV_VPN_EXT_BIN, X_OK) == 0;
    }

    ~VpnNetns() {
        reap(daemon_);
        reap(refusing_);
        reap(far_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        unsetenv("ZV_DATA_DIR");
        unsetenv("ZV_TUNNEL_HOST_SOCKET");
        unsetenv(kVpnRegisterEnv);
        unsetenv(kVpnRegisterCaEnv);
    }

    // Namespaces, far relay, probe server, registration service, daemon;
    // kFailed names the step.
    TwoLinkNetns::Result make(const std::string &prefix, const std::string &base, std::string *failed) {
        base_ = base;
        auto r = net.make(prefix,
                          {base + ".1.2/24", base + ".2.2/24", base + ".1.1/24", base + ".2.1/24",
                           far() + "/32", base + ".9.0/24"},
                          failed);
        if (r != TwoLinkNetns::kMade) return r;
        const std::string n = "ip -n " + net.node + " ";
        for (const std::string &cmd :
             {n + "addr add " + probeIp(0) + "/32 dev lo", n + "addr add " + probeIp(1) + "/32 dev lo",
              n + "addr add " + regIp() + "/32 dev lo",
              n + "tuntap add zvfar mode tun", n + "link set zvfar up", n + "route add 10.0.0.0/30 dev zvfar",
              "ip netns exec " + net.node + " sysctl -qw net.ipv4.conf.all.rp_filter=0"}) {
            *failed = cmd;
            if (!sh(cmd)) return TwoLinkNetns::kFailed;
        }
        *failed = "probe server";
        if (!echo.start({probeIp(0) + ":0", probeIp(1) + ":0"}, net.node)) return TwoLinkNetns::kFailed;
        *failed = "registration service";
        if (!startRegistration()) return TwoLinkNetns::kFailed;

        char tmpl[] = "/tmp/zv_vpn_netns_XXXXXX";
        *failed = "temporary folder";
        if (!mkdtemp(tmpl)) return TwoLinkNetns::kFailed;
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        mkdir((dir_ + "/state").c_str(), 0700);
        mkdir((dir_ + "/app").c_str(), 0700);
        std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
        nlohmann::json registry = {
            {"allowedUids", {0}},
            {"providers",
             {{kBundle,
               {{"executable", ZV_VPN_EXT_BIN},
                {"args",
                 {"--far", far() + ":" + std::to_string(kFarPort), "--wifi", "wl0", "--cellular", "ww0",
                  "--register", registerEndpoints(), "--register-ca", reg.ca_file()}}}}}}};
        // An extension that cannot start: it exits with status 2 at once
        // (an option it does not know).
        registry["providers"][kExitingBundle] = {{"executable", ZV_VPN_EXT_BIN}, {"args", {"--no-such-option", "1"}}};
        std::ofstream(dir_ + "/registry.json") << registry.dump();
        chmod((dir_ + "/registry.json").c_str(), 0644);
        socket_ = dir_ + "/hostd.sock";
        setenv("ZV_DATA_DIR", (dir_ + "/app").c_str(), 1);
        setenv("ZV_TUNNEL_HOST_SOCKET", socket_.c_str(), 1);
        setenv(kVpnRegisterEnv, registerEndpoints().c_str(), 1);
        setenv(kVpnRegisterCaEnv, reg.ca_file().c_str(), 1);
        far_ = spawn({"ip", "netns", "exec", net.node, ZV_VPN_EXT_BIN, "relay", "--tun", "zvfar", "--local",
                      far() + ":" + std::to_string(kFarPort)});
        *failed = "tunnel host daemon";
        if (!startDaemon()) return TwoLinkNetns::kFailed;
        failed->clear();
        return TwoLinkNetns::kMade;
    }

    std::string far() const { return base_ + ".9.1"; }
    std::string probeIp(int i) const { return base_ + ".9." + std::to_string(2 + i); }
    std::string regIp() const { return base_ + ".9.4"; }
    std::string registerEndpoints() const { return reg.https(0) + "," + reg.https(1); }

    struct Registration {
        std::string dataKey, deviceId;
        bool operator==(const Registration &) const = default;
        friend std::ostream &operator<<(std::ostream &o, const Registration &r) {
            return o << r.dataKey << "/" << r.deviceId;
        }
    };
    // The registrations the service answered, in order.
    std::vector<Registration> registrations() {
        std::vector<Registration> out;
        for (auto &r : reg.requests()) {
            if (r.path != "/zv/sdkRegister") continue;
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            auto text = [&](const char *k) {
                return body.is_object() && body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : "";
            };
            out.push_back({text("data_key"), text("uuid")});
        }
        return out;
    }
    const std::string &socketPath() const { return socket_; }
    // The daemon's state folder (configurations, net.active).
    std::string stateDir() const { return dir_ + "/state"; }

    // The daemon's routes by their first two words ("A.B.200.0/24 dev",
    // "throw A.B.9.1", "A.B.9.2 dev" for a /32).
    std::set<std::string> routes() const {
        return route_heads(run_output("ip -n " + net.client + " route show table 52000"));
    }
    // The resolver file the daemon writes the tunnel's DNS servers into.
    std::string resolvConf() const {
        std::ifstream f(dir_ + "/resolv.conf");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // How many of the extension's log lines (its standard error, which the
    // daemon sends to a log in the app's data root) hold `text`.
    size_t extensionLogCount(const std::string &text) const {
        std::ifstream f(dir_ + "/app/zv-tunnel-extension.log");
        std::string line;
        size_t n = 0;
        while (std::getline(f, line))
            if (line.find(text) != std::string::npos) n++;
        return n;
    }
    // Ends the daemon with `sig` and waits for it.
    void killDaemon(int sig) {
        if (daemon_ > 0) kill(daemon_, sig);
        reap(daemon_);
    }
    // Ends the daemon with `sig` and starts it again; true once it listens.
    bool restartDaemon(int sig) {
        killDaemon(sig);
        return startDaemon();
    }
    // A second daemon in the client namespace whose registry allows no uid
    // of this test; its socket.
    std::string refusingDaemon() {
        const std::string sub = dir_ + "/refusing";
        mkdir(sub.c_str(), 0755);
        std::ofstream(sub + "/registry.json") << nlohmann::json{{"allowedUids", {4242}}, {"providers", nlohmann::json::object()}}.dump();
        chmod((sub + "/registry.json").c_str(), 0644);
        refusing_ = spawn({"ip", "netns", "exec", net.client, ZV_TUNNEL_HOSTD_BIN, "--socket", sub + "/hostd.sock",
                           "--registry", sub + "/registry.json", "--state", sub + "/state"},
                          sub + "/hostd.log");
        eventually([&] { return access((sub + "/hostd.sock").c_str(), F_OK) == 0; }, 10000);
        return sub + "/hostd.sock";
    }
    // The running extension's process (the daemon's only child), or -1.
    pid_t extension() const {
        std::ifstream f("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) + "/children");
        long pid = -1;
        return (f >> pid) ? (pid_t)pid : -1;
    }

    struct AppRun {
        int status = -1;  // exit code; -1 when it did not exit
        std::string output;
    };
    // This test binary again, in the client namespace, running only the test
    // `filter` with `step` in kVpnAppStepEnv (and `env` set): an app process.
    AppRun runApp(const std::string &filter, const std::string &step,
                  const std::vector<std::pair<std::string, std::string>> &env = {}) const {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        AppRun out;
        if (n <= 0) return out;
        self[n] = 0;
        std::vector<std::string> args = {"ip", "netns", "exec", net.client, self, "--gtest_filter=" + filter};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Built before the fork: the child of a threaded process only execs.
        std::vector<std::string> vars = {std::string(kVpnAppStepEnv) + "=" + step};
        for (auto &[k, v] : env) vars.push_back(k + "=" + v);
        for (char **e = environ; *e; e++) vars.push_back(*e);
        std::vector<char *> envp;
        for (auto &v : vars) envp.push_back(const_cast<char *>(v.c_str()));
        envp.push_back(nullptr);
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0) return out;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 1);
            dup2(pipefd[1], 2);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(pipefd[1]);
        char buf[4096];
        ssize_t got;
        while ((got = read(pipefd[0], buf, sizeof buf)) > 0) out.output.append(buf, (size_t)got);
        close(pipefd[0]);
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) out.status = WEXITSTATUS(st);
        return out;
    }

    TwoLinkNetns net;
    ProbeEcho echo;
    RegService reg;

  private:
    // Two listeners in the node namespace; every registration succeeds with
    // the far relay as the access point.
    bool startRegistration() {
        if (!reg.start({regIp() + ":0=" + regIp(), regIp() + ":0=" + regIp()}, "",
                       {"ip", "netns", "exec", net.node}))
            return false;
        const std::string detect = reg.responder(regIp() + ":0", 0);
        if (detect.empty()) return false;
        reg.accept("tok-vpn", far() + ":" + std::to_string(kFarPort), detect);
        return true;
    }
    bool startDaemon() {
        unlink(socket_.c_str());
        daemon_ = spawn({"ip", "netns", "exec", net.client, ZV_TUNNEL_HOSTD_BIN, "--socket", socket_,
                         "--registry", dir_ + "/registry.json", "--state", dir_ + "/state", "--resolv-conf",
                         dir_ + "/resolv.conf"},
                        dir_ + "/hostd.log");
        return eventually([&] { return access(socket_.c_str(), F_OK) == 0; }, 10000);
    }
    // errors: a file for its standard error, else this process's.
    static pid_t spawn(const std::vector<std::string> &args, const std::string &errors = "") {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int err = errors.empty() ? -1 : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = fork();
        if (pid == 0) {
            if (err >= 0) dup2(err, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (err >= 0) close(err);
        return pid;
    }
    static void reap(pid_t &pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string base_, dir_, socket_;
    pid_t daemon_ = -1, far_ = -1, refusing_ = -1;
};

}  // namespace zvtest

// In a fixture's SetUp: makes `env` (a VpnNetns) or skips without root,
// namespaces or the programs; fails when a step fails.
#define VPN_NETNS_OR_SKIP(env, prefix, base)                                             \
    do {                                                                                 \
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";  \
        if (!zvtest::VpnNetns::available())                                              \
            GTEST_SKIP() << "no tunnel host, demo extension, probe or registration service"; \
        std::string failed_step_;                                                        \
        switch ((env).make(prefix, base, &failed_step_)) {                               \
            case TwoLinkNetns::kNoNamespaces:                                            \
                GTEST_SKIP() << "cannot create a network namespace (ip netns add)";      \
            case TwoLinkNetns::kFailed:                                                  \
                FAIL() << failed_step_;                                                  \
            case TwoLinkNetns::kMade:                                                    \
                break;                                                                   \
        }                                                                                \
    } while (0)
