// zv-tunnel-hostd end to end: the daemon runs in a network namespace of the
// test's own, the scriptable test extension stands for the host's extension.
#include "platform/zv_tunnel_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_app_group_channel.h"
#include "platform/zv_notification_center.h"
#include "platform/zv_packet_tunnel_provider.h"
#include "platform/zv_queue.h"
#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/zv_vpn_stop_sync.h"
#include "support/fake_tunnel_host.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"
#include "tools/tunnel_hostd/hostd.h"

namespace zvacc {
namespace {

const uid_t kAppB = 65533;      // allowed, not root
const uid_t kOutsider = 65532;  // not in the registry
// The daemon's --start-timeout-ms. An extension's start (an exec, the SDK's
// loading, a connection) may take long on a busy machine: the bound is one
// of liveness. The case that puts the bound itself to the test runs against
// a daemon with the short one, and waits that long.
const int kStartBoundMs = 60000;
const int kShortStartBoundMs = 8000;

class TunnelHostNetns : public ::testing::Test {
  public:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace and the daemon";
        char tmpl[] = "/tmp/zv_tunnel_host_XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);
        ns_ = "zvth" + std::to_string(getpid());
        reaper_.arm({ns_});
        ASSERT_EQ(system(("ip netns add " + ns_).c_str()), 0);
        run_output("ip -n " + ns_ + " link set lo up");
        mkdir((dir_ + "/state").c_str(), 0700);
        chmod((dir_ + "/state").c_str(), 0755);  // too open: the daemon tightens it
        mkdir((dir_ + "/app").c_str(), 0700);
        std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
        nlohmann::json reg = {{"allowedUids", {0, kAppB}},
                              {"providers", {{"com.test.ext", {{"executable", ZV_TEST_EXTENSION_BIN}, {"args", nlohmann::json::array()}}}}}};
        std::ofstream(dir_ + "/registry.json") << reg.dump();
        chmod((dir_ + "/registry.json").c_str(), 0644);
        socket_ = dir_ + "/hostd.sock";
        setenv("ZV_DATA_DIR", (dir_ + "/app").c_str(), 1);
        startDaemon();
        host_ = std::make_shared<ZvTunnelHostClient>(socket_);
        zvSetTunnelHost(host_);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        zvSetTunnelHost(nullptr);
        host_.reset();
        stopDaemon(SIGTERM);
        for (int m : ttyMasters_) close(m);
        system(("ip netns del " + ns_).c_str());
        std::filesystem::remove_all(dir_);
        unsetenv("ZV_DATA_DIR");
    }
    // The daemon's command line; its standard error to `errors` when given.
    pid_t spawnDaemon(const std::string &errors = "") {
        std::vector<std::string> args = {"ip",
                                         "netns",
                                         "exec",
                                         ns_,
                                         ZV_TUNNEL_HOSTD_BIN,
                                         "--socket",
                                         socket_,
                                         "--registry",
                                         dir_ + "/registry.json",
                                         "--state",
                                         dir_ + "/state",
                                         "--resolv-conf",
                                         dir_ + "/resolv.conf",
                                         "--stop-kill-ms",
                                         "3500",
                                         "--start-timeout-ms",
                                         std::to_string(startBoundMs_),
                                         "--partial-timeout-ms",
                                         "400"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int err = errors.empty() ? -1 : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Started by hand from a root shell: a terminal of its own.
        int master = withTty_ ? posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        std::string slave;
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
        if (master >= 0) ttyMasters_.push_back(master);
        pid_t pid = fork();
        if (pid == 0) {
            if (err >= 0) dup2(err, 2);
            if (!slave.empty()) {
                int tty = setsid() < 0 ? -1 : open(slave.c_str(), O_RDWR);
                if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0 || dup2(tty, 0) < 0) _exit(126);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (err >= 0) close(err);
        return pid;
    }
    void startDaemon(const std::string &errors = "") {
        unlink(socket_.c_str());
        daemon_ = spawnDaemon(errors);
        ASSERT_TRUE(eventually([&] { return access(socket_.c_str(), F_OK) == 0; }, 60000));
    }
    void stopDaemon(int sig) {
        if (daemon_ <= 0) return;
        kill(daemon_, sig);
        waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
    std::string ip(const std::string &args) { return run_output("ip -n " + ns_ + " " + args); }
    // The daemon's newest child (the running extension), or -1.
    pid_t extensionPid() {
        std::ifstream f("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) + "/children");
        long pid = -1, next;
        while (f >> next) pid = next;
        return (pid_t)pid;
    }
    // Whether `pid` is no longer a child of the daemon (ended and reaped).
    bool childGone(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) +
                        "/children");
        pid_t p;
        while (f >> p)
            if (p == pid) return false;
        return true;
    }
    // The daemon's table; "" when it is empty or does not exist.
    std::string table() { return run_output("ip -n " + ns_ + " route show table 52000 2>/dev/null | grep ."); }

    // A saved configuration of this app; its connection.
    std::shared_ptr<ZvTunnelProviderManager> saved(const std::string &name, const std::string &bundle = "com.test.ext") {
        return test::saveTunnelConfiguration(name, bundle);
    }

    std::optional<std::string> ask(ZvVpnConnection &c, const std::string &msg) {
        std::promise<std::optional<std::string>> got;
        auto err = c.sendProviderMessage(msg, [&](std::optional<std::string> r) { got.set_value(r); });
        if (err) return "send failed: " + err->message;
        return got.get_future().get();
    }
    // Why no reply came; "" when one did or none came without a reason.
    std::string whyNone(ZvVpnConnection &c, const std::string &msg, const std::function<void()> &then = nullptr) {
        std::promise<std::string> got;
        auto err = c.sendProviderMessage(msg, ZvVpnConnection::ReplyOutcome([&](auto r, auto e) {
                                             got.set_value(e && !r ? e->message : "");
                                         }));
        if (err) return "send failed: " + err->message;
        if (then) then();
        return got.get_future().get();
    }

    std::string dir_, ns_, socket_;
    pid_t daemon_ = -1;
    bool withTty_ = false;  // the daemon runs with a controlling terminal
    int startBoundMs_ = kStartBoundMs;
    std::vector<int> ttyMasters_;
    std::shared_ptr<ZvTunnelHostClient> host_;
    NetnsReaper reaper_;  // disarmed after TearDown has removed the namespace
};

// Every status notification of one connection: its status when posted and
// whether it came on the main queue.
struct StatusLog {
    std::mutex mu;
    std::vector<ZvVpnStatus> seen;
    std::string lastReason;  // the host's reason with the latest status
    bool offMain = false;
    uint64_t token;
    explicit StatusLog(const std::shared_ptr<ZvVpnConnection> &c) {
        token = ZvNotificationCenter::defaultCenter().addObserver(kZvVpnStatusDidChange, c.get(), nullptr,
                                                                  [this, c = c.get()](const void *) {
                                                                      std::lock_guard<std::mutex> l(mu);
                                                                      if (!zvMainQueue().isCurrent()) offMain = true;
                                                                      seen.push_back(c->status());
                                                                      lastReason = c->endReason();
                                                                  });
    }
    std::string reason() {
        std::lock_guard<std::mutex> l(mu);
        return lastReason;
    }
    ~StatusLog() { ZvNotificationCenter::defaultCenter().removeObserver(token); }
    bool endsWith(ZvVpnStatus s, int ms = kStartBoundMs + 10000) {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> l(mu);
                return !seen.empty() && seen.back() == s;
            },
            ms);
    }
    std::vector<ZvVpnStatus> all() {
        std::lock_guard<std::mutex> l(mu);
        return seen;
    }
};

using S = ZvVpnStatus;

// Routes as the test extension reads them: [destination, mask] pairs.
nlohmann::json routes(const std::vector<std::pair<std::string, std::string>> &list) {
    nlohmann::json a = nlohmann::json::array();
    for (auto &[d, m] : list) a.push_back(nlohmann::json::array({d, m}));
    return a;
}

// The status of each way a tunnel goes, and the reason the host gives with
// its end: what ended it when it ended by itself (the extension's exit
// status or signal, a bound passed), none when it was asked to end or the
// extension ended it with an error of its own.
TEST_F(TunnelHostNetns, StatusSequences) {
    struct Case {
        const char *name;
        ZvTunnelOptions options;
        std::function<void(TunnelHostNetns &, ZvTunnelProviderManager &)> act;  // after the start
        std::vector<S> want;
        std::string reason;
        int startBoundMs = kStartBoundMs;  // the daemon's
    } cases[] = {
        {"start success, then stop",
         {{"start", "ok"}},
         [](auto &, auto &m) { m.connection()->stopVPNTunnel(); },
         {S::connecting, S::connected, S::disconnecting, S::disconnected},
         ""},
        {"start failure", {{"start", "fail"}}, nullptr, {S::connecting, S::disconnected}, ""},
        {"extension exits in its start",
         {{"start", "exit"}},
         nullptr,
         {S::connecting, S::disconnected},
         "extension exited with status 4"},
        {"no start completion within the bound",
         {{"start", "never"}},
         nullptr,
         {S::connecting, S::disconnected},
         "extension did not start within " + std::to_string(kShortStartBoundMs) + " ms",
         kShortStartBoundMs},
        {"cancel: no stop entry",
         {{"start", "ok"}},
         [](auto &t, auto &m) { t.ask(*m.connection(), "cancel:"); },
         {S::connecting, S::connected, S::disconnected},
         ""},
        {"extension exits while connected",
         {{"start", "ok"}},
         [](auto &t, auto &m) { t.ask(*m.connection(), "exit:"); },
         {S::connecting, S::connected, S::disconnected},
         "extension exited with status 3"},
        {"extension killed",
         {{"start", "ok"}},
         [](auto &t, auto &) { ASSERT_EQ(kill(t.extensionPid(), SIGKILL), 0); },
         {S::connecting, S::connected, S::disconnected},
         "extension killed by signal 9 (SIGKILL)"},
        {"removed configuration",
         {{"start", "ok"}},
         [](auto &, auto &m) {
             std::promise<void> p;
             m.removeFromPreferences([&](auto) { p.set_value(); });
             p.get_future().get();
         },
         {S::connecting, S::connected, S::invalid},
         ""},
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.startBoundMs != startBoundMs_) {  // a daemon with the case's bound
            startBoundMs_ = c.startBoundMs;
            stopDaemon(SIGTERM);
            startDaemon();
        }
        auto m = saved("vpn" + std::to_string(i++));
        auto conn = m->connection();
        StatusLog log(conn);
        ASSERT_FALSE(conn->startVPNTunnel(c.options));
        size_t mid = c.want.size() >= 3 && c.want[1] == S::connected ? 2 : c.want.size();
        ASSERT_TRUE(log.endsWith(c.want[mid - 1]));
        if (c.act) c.act(*this, *m);
        ASSERT_TRUE(log.endsWith(c.want.back()));
        zvMainQueue().sync([] {});
        EXPECT_EQ(log.all(), c.want);
        EXPECT_EQ(log.reason(), c.reason);
        EXPECT_FALSE(log.offMain);
        EXPECT_EQ(conn->status(), c.want.back());
    }
}

// The tunnel host goes away under a running tunnel: stopped, it says so
// with the end; killed, the app's side names its loss. Either way the next
// request reaches the host started again.
TEST_F(TunnelHostNetns, AHostThatGoesAwayIsTheReason) {
    struct Case {
        const char *name;
        int signal;
        std::string reason;
    } cases[] = {
        {"stopped", SIGTERM, "tunnel host stopping"},
        {"killed", SIGKILL, "tunnel host lost (" + socket_ + " closed): it stopped or restarted"},
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = saved("gone" + std::to_string(i++));
        auto conn = m->connection();
        StatusLog log(conn);
        ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}}));
        ASSERT_TRUE(log.endsWith(S::connected));
        stopDaemon(c.signal);
        ASSERT_TRUE(log.endsWith(S::disconnected));
        zvMainQueue().sync([] {});
        EXPECT_EQ(log.reason(), c.reason);
        startDaemon();
    }
}

TEST_F(TunnelHostNetns, MessagesAndOptionsArriveIntactAndRepliesFindTheirHandler) {
    auto m = saved("vpn");
    auto conn = m->connection();
    // No extension yet: the send fails at once.
    EXPECT_TRUE(conn->sendProviderMessage("echo:x", [](auto) { ADD_FAILURE() << "handler ran"; }));
    std::string big = random_bytes(1 << 16, 7);
    StatusLog log(conn);
    ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}, {"config_key", big}}));
    ASSERT_TRUE(log.endsWith(S::connected));
    EXPECT_EQ(ask(*conn, "opt:config_key"), big);
    std::string kib = "echo:" + random_bytes(1024, 9);
    EXPECT_EQ(ask(*conn, kib), kib.substr(5));
    EXPECT_EQ(ask(*conn, "none:"), std::nullopt);
    {
        // The extension shares the app's data root: its channel messages arrive.
        ZvAppGroupChannel ch("group.t", "acc_wormhole");
        std::vector<std::string> got;
        ch.listen("IPC_MSG_VPN", [&](const std::string &b) { got.push_back(b); });
        EXPECT_EQ(ask(*conn, "post:group.t acc_wormhole IPC_MSG_VPN 3"), "3");
        ch.drain();
        EXPECT_EQ(got, (std::vector<std::string>{"IPC_MSG_VPN:0", "IPC_MSG_VPN:1", "IPC_MSG_VPN:2"}));
    }
    host_->setReplyDeadline(300);
    EXPECT_EQ(ask(*conn, "never:"), std::nullopt);
    EXPECT_EQ(whyNone(*conn, "never:"), "no reply in time");
    host_->setReplyDeadline(kZvDefaultReplyDeadlineMs);

    // Many at once: each handler runs once, with its own request's reply.
    std::mutex mu;
    std::vector<int> calls(64, 0);
    std::vector<std::string> replies(64);
    for (int k = 0; k < 64; k++)
        ASSERT_FALSE(conn->sendProviderMessage("echo:" + std::to_string(k), [&, k](std::optional<std::string> r) {
            std::lock_guard<std::mutex> l(mu);
            calls[k]++;
            replies[k] = r.value_or("(none)");
        }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(mu);
        return std::count(calls.begin(), calls.end(), 1) == 64;
    }, 10000));
    for (int k = 0; k < 64; k++) EXPECT_EQ(replies[k], std::to_string(k));

    // One waiting when the extension exits gets none, and why.
    EXPECT_EQ(whyNone(*conn, "never:", [&] { ask(*conn, "exit:"); }), "extension ended");
    ASSERT_TRUE(log.endsWith(S::disconnected));

    // Options over the cap fail the start at once.
    EXPECT_TRUE(conn->startVPNTunnel({{"config_key", std::string(kZvTunnelDataMax + 1, 'x')}}));
}

TEST_F(TunnelHostNetns, UidsAreCheckedAndKeptApart) {
    saved("root-only");
    auto inChild = [&](uid_t uid, const std::function<std::string()> &body) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            std::string app = dir_ + "/app" + std::to_string(uid);
            mkdir(app.c_str(), 0700);
            if (chown(app.c_str(), uid, uid) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            setenv("ZV_DATA_DIR", app.c_str(), 1);
            zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(socket_));
            std::string out = body();
            (void)!write(p[1], out.data(), out.size());
            _exit(0);
        }
        close(p[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        close(p[0]);
        waitpid(pid, nullptr, 0);
        return out;
    };
    auto listing = [] {
        std::promise<std::string> got;
        ZvTunnelProviderManager::loadAllFromPreferences([&](auto all, auto err) {
            std::string s = err ? "error" : std::to_string(all.size());
            got.set_value(s);
        });
        return got.get_future().get();
    };
    EXPECT_EQ(inChild(kOutsider, listing), "error");
    EXPECT_EQ(inChild(kAppB, listing), "0");  // none of root's
    std::string who = inChild(kAppB, [&] {
        auto m = saved("b");
        if (m->connection()->startVPNTunnel({{"start", "ok"}})) return std::string("start failed");
        // A forked child has no main-queue thread: ask the host for the status.
        if (!eventually([] { return zvTunnelHost()->status("b") == S::connected; }, kStartBoundMs + 10000))
            return std::string("not connected");
        return ask(*m->connection(), "whoami:").value_or("none");
    });
    EXPECT_EQ(who, "65533 65533 0 " + dir_ + "/app65533");
    EXPECT_EQ(listing(), "1");  // root still sees only its own
}

// The network settings the extension asks for, as the kernel shows them.
TEST_F(TunnelHostNetns, SettingsAppliedExactlyAndRemovedAfterEveryEnd) {
    ip("link add d0 type veth peer name d1");
    ip("addr add 192.0.2.2/24 dev d0");
    ip("link set d1 up");
    ip("link set d0 up");
    ip("route add default via 192.0.2.1 dev d0");
    nlohmann::json s = {{"mtu", 1400},
                        {"addresses", {"10.0.0.1"}},
                        {"subnetMasks", {"255.255.255.252"}},
                        {"includedRoutes", routes({{"0.0.0.0", "0.0.0.0"}, {"10.9.8.7", "255.255.0.0"}, {"10.9.0.0", "255.255.0.0"}})},
                        {"excludedRoutes", routes({{"198.51.100.0", "255.255.255.0"}})},
                        {"dnsServers", {"9.9.9.9"}}};
    auto clean = [&] {
        return table().empty() && ip("rule").find("52000") == std::string::npos &&
               ip("link").find("zvtun") == std::string::npos;
    };
    auto resolv = [&] {
        std::ifstream f(dir_ + "/resolv.conf");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    struct End {
        const char *how;
    } ends[] = {{"stop"}, {"extension killed"}, {"daemon SIGTERM"}, {"daemon SIGKILL, next start"}};
    int n = 0;
    for (auto &e : ends) {
        SCOPED_TRACE(e.how);
        auto m = saved("net" + std::to_string(n++));
        auto conn = m->connection();
        StatusLog log(conn);
        ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}}));
        ASSERT_TRUE(log.endsWith(S::connected));
        ASSERT_EQ(ask(*conn, "settings:" + s.dump()), "ok");
        std::string link = ip("-o link show");
        EXPECT_NE(link.find("zvtun"), std::string::npos);
        EXPECT_NE(link.find("mtu 1400"), std::string::npos);
        EXPECT_NE(ip("-o addr show").find("inet 10.0.0.1/30"), std::string::npos);
        EXPECT_EQ(table().find("10.9.0.0/16"), table().rfind("10.9.0.0/16"));
        std::string table = this->table();
        EXPECT_NE(table.find("default dev zvtun"), std::string::npos) << table;
        EXPECT_NE(table.find("10.9.0.0/16 dev zvtun"), std::string::npos) << table;
        EXPECT_NE(table.find("throw 198.51.100.0/24"), std::string::npos) << table;
        EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
        EXPECT_NE(ip("rule").find("lookup 52000"), std::string::npos);
        EXPECT_EQ(resolv(), "# written by zv-tunnel-hostd for " +
                                std::string(link.substr(link.find("zvtun"), link.find(':', link.find("zvtun")) - link.find("zvtun"))) +
                                "\nnameserver 9.9.9.9\n");
        // Into the tunnel, except excluded destinations and a socket bound to d0.
        EXPECT_NE(ip("route get 203.0.113.9").find("dev zvtun"), std::string::npos);
        EXPECT_NE(ip("route get 198.51.100.9").find("dev d0"), std::string::npos);
        EXPECT_NE(ip("route get 203.0.113.9 oif d0").find("dev d0"), std::string::npos);

        if (std::string(e.how) == "stop") {
            conn->stopVPNTunnel();
            ASSERT_TRUE(log.endsWith(S::disconnected));
        } else if (std::string(e.how) == "extension killed") {
            ask(*conn, "exit:");
            ASSERT_TRUE(log.endsWith(S::disconnected));
        } else {
            stopDaemon(std::string(e.how) == "daemon SIGTERM" ? SIGTERM : SIGKILL);
            startDaemon();
            host_ = std::make_shared<ZvTunnelHostClient>(socket_);
            zvSetTunnelHost(host_);
        }
        EXPECT_TRUE(eventually(clean, 5000)) << this->table() << ip("rule");
        EXPECT_EQ(resolv(), "nameserver 127.0.0.1\n");
        // No saved configuration is lost, whatever the end.
        std::promise<size_t> listed;
        host_->loadAll([&](auto all, auto) { listed.set_value(all.size()); });
        EXPECT_EQ(listed.get_future().get(), (size_t)n);
    }
}

TEST_F(TunnelHostNetns, BadSettingsRefuseTheWholeLeavingNothing) {
    auto m = saved("vpn");
    auto conn = m->connection();
    StatusLog log(conn);
    ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}}));
    ASSERT_TRUE(log.endsWith(S::connected));
    nlohmann::json good = {{"addresses", {"10.0.0.1"}}, {"subnetMasks", {"255.255.255.252"}},
                           {"includedRoutes", routes({{"10.1.0.0", "255.255.0.0"}})}, {"dnsServers", {"9.9.9.9"}}};
    struct Case {
        const char *key;
        nlohmann::json value;
        const char *named;
    } cases[] = {
        {"includedRoutes", routes({{"10.1.0.0", "255.255.0.0"}, {"10.2.0.0", "255.0.255.0"}}), "includedRoutes[1].mask"},
        {"excludedRoutes", routes({{"10.1.0.0.1", "255.255.0.0"}}), "excludedRoutes[0].destination"},
        {"dnsServers", {"9.9.9.9\nnameserver 6.6.6.6"}, "dnsServers[0]"},
        {"addresses", {"10.0.0.256"}, "addresses[0]"},
    };
    for (auto &c : cases) {
        auto j = good;
        j[c.key] = c.value;
        auto r = ask(*conn, "settings:" + j.dump());
        ASSERT_TRUE(r);
        EXPECT_NE(r->find(c.named), std::string::npos) << *r;
        EXPECT_TRUE(table().empty());
        EXPECT_EQ(ip("rule").find("52000"), std::string::npos);
        EXPECT_EQ(ip("-o addr show").find("10.0.0.1"), std::string::npos);
    }
}

// The waiting stop against the daemon: a real stop, and an extension that
// hangs in its stop (the wait gives up at 3 s; the daemon kills it later).
TEST_F(TunnelHostNetns, WaitingStop) {
    struct Case {
        const char *stop;
        bool result;
    } cases[] = {{"ok", true}, {"hang", false}};
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.stop);
        auto m = saved("stop" + std::to_string(n++));
        auto conn = m->connection();
        StatusLog log(conn);
        ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}, {"stop", c.stop}}));
        ASSERT_TRUE(log.endsWith(S::connected));
        EXPECT_EQ(stopVPNTunnelSync(*conn), c.result);
        ASSERT_TRUE(log.endsWith(S::disconnected));
    }
}


// ---- hostile clients

// A raw connection to the daemon, made by a child process of the given uid
// (the daemon sees the uid of the process that connected).
struct Raw {
    int fd = -1;
    ZvTunnelFrameReader reader;
    Raw() = default;
    Raw(Raw &&o) noexcept : fd(std::exchange(o.fd, -1)), reader(std::move(o.reader)) {}
    ~Raw() {
        if (fd >= 0) close(fd);
    }
    bool put(const nlohmann::json &h, const std::string &data = "") {
        return zvWriteAll(fd, zvEncodeTunnelFrame(h, data));
    }
    bool putBytes(const std::string &bytes) { return zvWriteAll(fd, bytes); }
    // The next frame within ms; none on a timeout or the end of the connection.
    std::optional<ZvTunnelFrame> next(int ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (auto f = reader.next()) return f;
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            reader.feed(buf, (size_t)n);
        }
    }
    // The answer to request `id` (events and other answers skipped).
    std::optional<ZvTunnelFrame> answer(uint64_t id, bool wantReply = false, int ms = 5000) {
        while (auto f = next(ms))
            if (f->header.value("id", (uint64_t)0) == id && f->header.contains("reply") == wantReply) return f;
        return std::nullopt;
    }
    std::string errorText(uint64_t id) {
        auto f = answer(id);
        if (!f) return "(no answer)";
        if (!f->header.contains("error")) return "(no error)";
        return std::to_string(f->header["error"].value("code", 0)) + " " + f->header["error"].value("msg", "");
    }
    // Whether the daemon closes the connection within ms; nothing is read.
    bool closedWithin(int ms) {
        pollfd p{fd, 0, 0};
        return poll(&p, 1, ms) == 1 && (p.revents & POLLHUP);
    }
};

// `n` connections made by one child process of the given uid.
std::vector<Raw> connectManyAs(const std::string &path, uid_t uid, int n) {
    int sp[2];
    std::vector<Raw> out;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return out;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
        for (int i = 0; i < n; i++) {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un sa {};
            sa.sun_family = AF_UNIX;
            memcpy(sa.sun_path, path.c_str(), path.size() + 1);
            if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) _exit(1);
            char one = 1;
            iovec iov{&one, 1};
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
            memcpy(CMSG_DATA(c), &s, sizeof s);
            if (sendmsg(sp[1], &msg, 0) != 1) _exit(1);
            close(s);
        }
        _exit(0);
    }
    close(sp[1]);
    for (int i = 0; i < n; i++) {
        char one;
        iovec iov{&one, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(sp[0], &msg, MSG_CMSG_CLOEXEC) != 1 || !CMSG_FIRSTHDR(&msg)) break;
        Raw r;
        memcpy(&r.fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof r.fd);
        out.push_back(std::move(r));
    }
    close(sp[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

Raw connectAs(const std::string &path, uid_t uid) {
    auto one = connectManyAs(path, uid, 1);
    return one.empty() ? Raw() : std::move(one.front());
}

const uid_t kHostile = kAppB;
nlohmann::json hostileConfig(const std::string &d) {
    return {{"description", d}, {"serverAddress", "x"}, {"providerBundleIdentifier", "com.test.ext"}, {"enabled", true}};
}

// One uid's app (and its extension) breaks every rule it can; after each case
// another uid (root, the test) is answered within a second and its tunnel,
// with the network settings it holds, is as it was (a case that needs the
// settings for the hostile tunnel, or restarts the daemon, sets them again).
// The daemon runs with a terminal, as one started by hand from a root shell.
class TunnelHostHostile : public TunnelHostNetns {
  public:
    TunnelHostHostile() { withTty_ = true; }
    void SetUp() override {
        TunnelHostNetns::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startVictim();
        if (HasFatalFailure()) return;
        ASSERT_NE(before_.find("10.1.0.0/16 dev zvtun"), std::string::npos) << before_;
        hostileRoot_ = dir_ + "/app" + std::to_string(kHostile);
        mkdir(hostileRoot_.c_str(), 0700);
        ASSERT_EQ(chown(hostileRoot_.c_str(), kHostile, kHostile), 0);
    }
    void TearDown() override {
        log_.reset();
        TunnelHostNetns::TearDown();
    }
    static nlohmann::json victimSettings() {
        return {{"addresses", {"10.0.0.1"}}, {"subnetMasks", {"255.255.255.252"}},
                {"includedRoutes", routes({{"10.1.0.0", "255.255.0.0"}})},
                {"excludedRoutes", routes({{"198.51.100.0", "255.255.255.0"}})},
                {"dnsServers", {"9.9.9.9"}}};
    }
    // The victim's tunnel running and holding the network settings.
    void startVictim() {
        log_.reset();
        victim_ = saved("victim");
        conn_ = victim_->connection();
        log_ = std::make_unique<StatusLog>(conn_);
        ASSERT_FALSE(conn_->startVPNTunnel({{"start", "ok"}}));
        ASSERT_TRUE(log_->endsWith(S::connected));
        ASSERT_EQ(ask(*conn_, "settings:" + victimSettings().dump()), "ok");
        before_ = net();
    }
    // The victim lets go of the network settings for a case that needs them
    // for the hostile uid, and takes them again after it.
    void releaseNet() { ASSERT_EQ(ask(*conn_, "settings:null"), "ok"); }
    void retakeNet() {
        ASSERT_EQ(ask(*conn_, "settings:" + victimSettings().dump()), "ok");
        before_ = net();
    }
    // A new daemon after `sig`; the victim is started again by the case.
    void restartDaemon(int sig, const std::string &errors = "") {
        log_.reset();
        stopDaemon(sig);
        startDaemon(errors);
        host_ = std::make_shared<ZvTunnelHostClient>(socket_);
        zvSetTunnelHost(host_);
    }
    // Whether the daemon has a controlling terminal (field 7 of its stat).
    bool daemonHasTty() {
        std::ifstream f("/proc/" + std::to_string(daemon_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string state;
        long ppid, pgrp, session, tty = 0;
        rest >> state >> ppid >> pgrp >> session >> tty;
        return tty != 0;
    }
    // The daemon's lowest free descriptor: a limit there makes its next one fail.
    int daemonLowestFree() {
        std::set<int> used;
        for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_) + "/fd"))
            used.insert(std::stoi(e.path().filename().string()));
        int n = 0;
        while (used.count(n)) n++;
        return n;
    }
    // The names of the zvtun devices in the namespace.
    std::set<std::string> devices() {
        std::set<std::string> out;
        std::istringstream in(ip("-o link show"));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("zvtun");
            if (at != std::string::npos) out.insert(line.substr(at, line.find_first_of(":@", at) - at));
        }
        return out;
    }
    // Waits for the hostile tunnel's status event `s` on `r`.
    static bool sawStatus(Raw &r, const std::string &d, S s) {
        while (auto f = r.next(30000))
            if (f->header.value("event", "") == "status" && f->header.value("description", "") == d &&
                f->header.value("status", -1) == (int)s)
                return true;
        return false;
    }
    // What the victim's tunnel is to the host's network.
    std::string net() {
        std::ifstream f(dir_ + "/resolv.conf");
        std::stringstream ss;
        ss << f.rdbuf();
        return table() + "|" + ip("rule") + "|" + ip("-o addr show") + "|" + ss.str();
    }
    void victimIntact() {
        auto status = std::async(std::launch::async, [h = host_] { return h->status("victim"); });
        ASSERT_EQ(status.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "no answer within a second";
        EXPECT_EQ(status.get(), S::connected);
        EXPECT_EQ(net(), before_);
        EXPECT_EQ(log_->all().back(), S::connected);
    }
    Raw hostile() { return connectAs(socket_, kHostile); }
    // A hostile connection the daemon has taken in: it answered a request on it.
    Raw hostileServed() {
        Raw r = hostile();
        r.put({{"op", "load"}, {"id", 900}});
        EXPECT_TRUE(r.answer(900)) << "no answer on a new connection";
        return r;
    }
    // Starts the hostile uid's own tunnel `d` on `r`; "" once it is connected, else why not.
    std::string hostileTunnel(Raw &r, const std::string &d) {
        r.put({{"op", "save"}, {"id", 901}, {"config", hostileConfig(d)}});
        auto saved = r.answer(901);
        if (!saved || saved->header.contains("error")) return "save: " + (saved ? saved->header.dump() : "none");
        r.put({{"op", "start"}, {"id", 902}, {"description", d}, {"dataRoot", hostileRoot_},
               {"options", nlohmann::json::array({nlohmann::json::array({"start", 2})})}},
              "ok");
        auto started = r.answer(902);
        if (!started || started->header.contains("error")) return "start: " + (started ? started->header.dump() : "none");
        while (auto f = r.next(kStartBoundMs + 5000))
            if (f->header.value("event", "") == "status" && f->header.value("status", 0) == (int)S::connected) return "";
        return "never connected";
    }
    std::optional<std::string> hostileAsk(Raw &r, const std::string &d, uint64_t id, const std::string &msg,
                                          int ms = 5000) {
        r.put({{"op", "message"}, {"id", id}, {"description", d}, {"deadlineMs", ms}}, msg);
        auto f = r.answer(id, true, ms);
        if (!f) return "(no reply)";
        return f->header.value("reply", false) ? std::optional(f->data) : std::nullopt;
    }
    // The daemon's open descriptors, each with what it is: the target of its
    // link (a file, a device, anon_inode:[signalfd]), for a socket its kind
    // and, for a bound UNIX socket, its path.
    std::map<int, std::string> daemonFdTargets() {
        const std::string proc = "/proc/" + std::to_string(daemon_);
        std::map<std::string, std::string> sockets;  // inode -> kind
        for (const char *table : {"unix", "netlink", "tcp", "udp", "raw"}) {
            std::ifstream f(proc + "/net/" + table);
            std::string line;
            std::getline(f, line);
            while (std::getline(f, line)) {
                std::istringstream l(line);
                std::vector<std::string> w{std::istream_iterator<std::string>(l), {}};
                // The inode is the 7th word of a UNIX socket's line (its path
                // the 8th), the 10th of the others'.
                size_t at = std::string(table) == "unix" ? 6 : 9;
                if (w.size() <= at) continue;
                sockets[w[at]] = std::string(table) +
                                 (std::string(table) == "unix" && w.size() > 7 ? " " + w[7] : "") +
                                 (std::string(table) == "netlink" ? " protocol " + w[1] : "");
            }
        }
        std::map<int, std::string> out;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            std::error_code lec;
            std::string target = std::filesystem::read_symlink(e.path(), lec).string();
            if (lec) continue;  // closed meanwhile
            if (target.rfind("socket:[", 0) == 0) {
                auto kind = sockets.find(target.substr(8, target.size() - 9));
                target += kind == sockets.end() ? " (kind unknown)" : " " + kind->second;
            }
            out[std::stoi(e.path().filename().string())] = target;
        }
        return out;
    }
    int daemonFds() { return (int)daemonFdTargets().size(); }
    // Whether the daemon holds a descriptor like this only within one call:
    // the netlink socket of each route, address or rule change, a file of its
    // state folder or the resolv.conf being read or written.
    bool transientFd(const std::string &what) const {
        return what.find(" netlink ") != std::string::npos || what.rfind(dir_ + "/state/", 0) == 0 ||
               what.rfind(dir_ + "/resolv.conf", 0) == 0;
    }
    // The daemon's descriptors that outlast a call: its sockets, connections,
    // devices and the descriptors queued for extensions.
    std::map<int, std::string> lastingFds() {
        auto all = daemonFdTargets();
        std::erase_if(all, [&](const auto &e) { return transientFd(e.second); });
        return all;
    }
    // The descriptors of `now` that `before` lacks or had for something else.
    static std::map<int, std::string> fdsBeyond(const std::map<int, std::string> &before,
                                                const std::map<int, std::string> &now) {
        std::map<int, std::string> out;
        for (const auto &[fd, what] : now) {
            auto b = before.find(fd);
            if (b == before.end() || b->second != what) out[fd] = what;
        }
        return out;
    }
    static std::string fdsAdded(const std::map<int, std::string> &before,
                                const std::map<int, std::string> &now) {
        std::string out;
        for (const auto &[fd, what] : fdsBeyond(before, now))
            out += "\n  " + std::to_string(fd) + " -> " + what;
        return out.empty() ? " (none added)" : out;
    }
    // Whether the daemon holds `extra` lasting descriptors beyond those of
    // `base`, which was taken once the daemon had taken in the connections
    // of the case (a connection it has not accepted yet is in no count).
    // Only what it holds beyond `base` counts: one of `base` that closes
    // meanwhile (a connection an earlier case left, its end not yet seen)
    // leaks nothing. A busy daemon may take a while to work through what a
    // client left; a leak never settles, so the bound is long. On failure
    // the message lists each descriptor beyond `base` with what it is.
    ::testing::AssertionResult fdsSettle(const std::map<int, std::string> &base, int extra,
                                         int ms = 60000) {
        std::map<int, std::string> beyond;
        if (eventually(
                [&] { return (beyond = fdsBeyond(base, lastingFds())).size() == (size_t)extra; },
                ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "daemon descriptors beyond the start: " << beyond.size() << ", want " << extra
               << " after " << ms << " ms:" << fdsAdded(base, lastingFds());
    }

    std::shared_ptr<ZvTunnelProviderManager> victim_;
    std::shared_ptr<ZvVpnConnection> conn_;
    std::unique_ptr<StatusLog> log_;
    std::string before_, hostileRoot_;
};

TEST_F(TunnelHostHostile, NoClientCrashesFreezesStarvesOrTouchesAnotherUid) {
    struct Case {
        const char *name;
        std::function<void(TunnelHostHostile &)> run;
    } cases[] = {
        {"fields of the wrong type or range: answered, naming the field",
         [](auto &t) {
             Raw r = t.hostile();
             struct Bad {
                 nlohmann::json req;
                 std::string named;
             } bad[] = {
                 {{{"op", "status"}, {"id", "x"}}, "\"id\""},
                 {{{"op", "status"}, {"id", 1}, {"description", 5}}, "\"description\""},
                 {{{"op", 7}, {"id", 2}}, "\"op\""},
                 {{{"op", "message"}, {"id", 3}, {"description", "h"}, {"deadlineMs", "soon"}}, "\"deadlineMs\""},
                 {{{"op", "message"}, {"id", 4}, {"description", "h"}, {"deadlineMs", INT64_MAX}}, "\"deadlineMs\""},
                 {{{"op", "message"}, {"id", 5}, {"description", "h"}, {"deadlineMs", 0}}, "\"deadlineMs\""},
                 {{{"op", "save"}, {"id", 6}, {"config", "x"}}, "\"config\""},
                 {{{"op", "save"}, {"id", 7}, {"config", {{"description", "d"}, {"enabled", "yes"}}}}, "\"config.enabled\""},
                 {{{"op", "start"}, {"id", 8}, {"description", "d"}, {"dataRoot", "/"}, {"options", {{1, 2}}}}, "\"options[0]\""},
                 {{{"op", "bogus"}, {"id", 9}}, "unknown request"},
                 // A NUL would cut a path or name short where it is used.
                 {{{"op", "start"}, {"id", 10}, {"description", "d"}, {"dataRoot", t.hostileRoot_ + std::string("\0/x", 3)}},
                  "\"dataRoot\": a NUL"},
                 {{{"op", "status"}, {"id", 11}, {"description", std::string("d\0e", 3)}}, "\"description\": a NUL"},
                 {{{"op", "save"}, {"id", 12}, {"config", {{"description", "d"}, {"providerBundleIdentifier", std::string("com.test.ext\0x", 14)}}}},
                  "\"config.providerBundleIdentifier\": a NUL"},
             };
             for (auto &b : bad) {
                 ASSERT_TRUE(r.put(b.req));
                 auto f = r.next();
                 ASSERT_TRUE(f) << b.req.dump();
                 ASSERT_TRUE(f->header.contains("error")) << f->header.dump();
                 EXPECT_NE(f->header["error"]["msg"].get<std::string>().find(b.named), std::string::npos) << f->header.dump();
                 int64_t code = f->header["error"]["code"];
                 EXPECT_TRUE(code < 1 || code > 3) << code;  // never a network kind
             }
         }},
        {"5,000 requests with large answers, none read: dropped alone",
         [](auto &t) {
             Raw r = t.hostile();
             for (int i = 0; i < 4; i++) {
                 auto c = hostileConfig("big" + std::to_string(i));
                 c["serverAddress"] = std::string(3500, 'a');
                 r.put({{"op", "save"}, {"id", 10 + i}, {"config", c}});
                 ASSERT_FALSE(r.answer(10 + i)->header.contains("error"));
             }
             std::string flood;
             for (int i = 0; i < 5000; i++) flood += zvEncodeTunnelFrame({{"op", "load"}, {"id", 100 + i}});
             std::thread writer([&] { r.putBytes(flood); });  // ends when the daemon drops it
             t.victimIntact();
             EXPECT_TRUE(r.closedWithin(30000));
             writer.join();
         }},
        {"two 256 KiB provider messages in a row: both relayed, both answered",
         [](auto &t) {
             Raw r = t.hostile();
             ASSERT_EQ(t.hostileTunnel(r, "h"), "");
             std::string a = "echo:" + std::string(256 << 10, 'a'), b = "echo:" + std::string(256 << 10, 'b');
             r.put({{"op", "message"}, {"id", 21}, {"description", "h"}, {"deadlineMs", 10000}}, a);
             r.put({{"op", "message"}, {"id", 22}, {"description", "h"}, {"deadlineMs", 10000}}, b);
             std::map<uint64_t, std::string> got;
             while (got.size() < 2) {
                 auto f = r.next(10000);
                 ASSERT_TRUE(f);
                 if (f->header.contains("reply")) got[f->header["id"]] = f->data;
             }
             EXPECT_EQ(got[21], a.substr(5));
             EXPECT_EQ(got[22], b.substr(5));
             t.victimIntact();
             r.put({{"op", "stop"}, {"id", 23}, {"description", "h"}});
             r.answer(23);
         }},
        {"another tunnel's extension clears and sets the network settings: refused",
         [](auto &t) {
             Raw r = t.hostile();
             ASSERT_EQ(t.hostileTunnel(r, "h2"), "");
             auto s = nlohmann::json{{"addresses", {"10.0.9.1"}}, {"subnetMasks", {"255.255.255.0"}},
                                     {"includedRoutes", routes({{"0.0.0.0", "0.0.0.0"}})}, {"dnsServers", {"6.6.6.6"}}};
             auto clear = t.hostileAsk(r, "h2", 31, "settings:null");
             auto set = t.hostileAsk(r, "h2", 32, "settings:" + s.dump());
             EXPECT_EQ(clear, "another tunnel holds the network settings");
             EXPECT_EQ(set, "another tunnel holds the network settings");
             t.victimIntact();
             r.put({{"op", "stop"}, {"id", 33}, {"description", "h2"}});
             r.answer(33);
         }},
        {"500 connections each holding a partial frame of the maximum size",
         [](auto &t) {
             std::vector<Raw> held;
             int refused = 0;
             std::string part(4 + 65536, '\0');
             uint32_t len = htonl((uint32_t)kZvTunnelFrameMax);
             memcpy(part.data(), &len, 4);
             held = connectManyAs(t.socket_, kHostile, 500);
             ASSERT_EQ(held.size(), 500u);
             for (auto &r : held) r.putBytes(part);
             for (auto &r : held)
                 if (auto f = r.next(50); f && f->header.value("event", "") == "refused") {
                     refused++;
                     EXPECT_EQ(f->header["error"].value("code", 0), kZvTunnelHostLimit);
                 }
             EXPECT_GE(refused, 500 - 16);
             t.victimIntact();
         }},
        {"a frame begun and never finished: dropped after the time-out",
         [](auto &t) {
             Raw r = t.hostile();
             std::string part = zvEncodeTunnelFrame({{"op", "load"}, {"id", 1}}).substr(0, 12);
             r.putBytes(part);
             t.victimIntact();
             EXPECT_TRUE(r.closedWithin(30000));
         }},
        {"a uid outside the registry: refused, the registry named",
         [](auto &t) {
             Raw r = connectAs(t.socket_, kOutsider);
             auto f = r.next();
             ASSERT_TRUE(f);
             EXPECT_EQ(f->header.value("event", ""), "refused");
             EXPECT_NE(f->header["error"].value("msg", "").find(t.dir_ + "/registry.json"), std::string::npos);
             t.victimIntact();
         }},
        {"accepting at the descriptor limit pauses, then resumes",
         [](auto &t) {
             struct rlimit old {}, low {};
             ASSERT_EQ(prlimit(t.daemon_, RLIMIT_NOFILE, nullptr, &old), 0);
             low = old;
             low.rlim_cur = (rlim_t)t.daemonFds() + 3;
             ASSERT_EQ(prlimit(t.daemon_, RLIMIT_NOFILE, &low, nullptr), 0);
             std::vector<Raw> held;
             for (int i = 0; i < 8; i++) held.push_back(t.hostile());
             t.victimIntact();  // on its open connection
             held.clear();
             Raw late = t.hostile();
             late.put({{"op", "load"}, {"id", 1}});
             EXPECT_TRUE(late.answer(1, false, 30000));  // accepted once descriptors were free
             ASSERT_EQ(prlimit(t.daemon_, RLIMIT_NOFILE, &old, nullptr), 0);
         }},
        {"a second daemon on the same socket: ends and touches nothing",
         [](auto &t) {
             std::string errors = t.dir_ + "/second.log";
             pid_t second = t.spawnDaemon(errors);
             int st = 0;
             ASSERT_TRUE(eventually([&] { return waitpid(second, &st, WNOHANG) == second; }, 5000));
             EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
             std::ifstream f(errors);
             std::string text((std::istreambuf_iterator<char>(f)), {});
             EXPECT_NE(text.find("another daemon serves " + t.socket_), std::string::npos) << text;
             EXPECT_EQ(access(t.socket_.c_str(), F_OK), 0);
             t.victimIntact();
         }},
        {"an extension asks for the terminal the daemon was started from: it has none",
         [](auto &t) {
             ASSERT_TRUE(t.daemonHasTty());
             Raw r = t.hostile();
             ASSERT_EQ(t.hostileTunnel(r, "tty"), "");
             auto got = t.hostileAsk(r, "tty", 61, "tty:");
             ASSERT_TRUE(got);
             std::istringstream in(*got);
             pid_t pid = 0, sid = 0;
             std::string result;
             in >> pid >> sid;
             std::getline(in >> std::ws, result);
             EXPECT_EQ(sid, pid) << *got;  // a session, and a process group, of its own
             EXPECT_NE(result, "opened") << *got;
             r.put({{"op", "stop"}, {"id", 62}, {"description", "tty"}});
             EXPECT_TRUE(t.sawStatus(r, "tty", S::disconnected));
         }},
        {"3,000 settings requests, their answers never read: descriptors bounded, another uid served, all closed "
         "after the tunnel",
         [](auto &t) {
             t.releaseNet();
             Raw r = t.hostileServed();
             auto base = t.lastingFds();
             ASSERT_EQ(t.hostileTunnel(r, "flood"), "");
             auto pid = t.hostileAsk(r, "flood", 71, "flood:3000", 60000);
             ASSERT_TRUE(pid);  // answered after all 3,000 reached the daemon
             // Its connection, its device and the descriptors waiting for it.
             auto held = t.lastingFds();
             EXPECT_LE(fdsBeyond(base, held).size(), 2 + ZvHostd::kFdsQueuedMax)
                 << "beyond the start:" << fdsAdded(base, held);
             auto status = std::async(std::launch::async, [h = t.host_] { return h->status("victim"); });
             ASSERT_EQ(status.wait_for(std::chrono::seconds(1)), std::future_status::ready);
             EXPECT_EQ(status.get(), S::connected);
             Raw other = connectAs(t.socket_, 0);
             other.put({{"op", "save"}, {"id", 72}, {"config", hostileConfig("served")}});
             EXPECT_EQ(other.errorText(72), "(no error)");
             r.put({{"op", "remove"}, {"id", 73}, {"description", "flood"}});  // ends it at once
             EXPECT_EQ(r.errorText(73), "(no error)");
             EXPECT_TRUE(t.fdsSettle(base, 1));  // `other`
             kill(std::stoi(*pid), SIGKILL);  // it reads nothing: its end would wait for the daemon's kill
             EXPECT_TRUE(eventually([&] { return t.childGone(std::stoi(*pid)); }, 30000));
             EXPECT_TRUE(t.devices().empty()) << t.ip("-o link show");
             t.retakeNet();
         }},
        {"an extension killed with descriptors waiting in its queue: they close with its connection",
         [](auto &t) {
             t.releaseNet();
             Raw r = t.hostileServed();
             auto base = t.lastingFds();
             ASSERT_EQ(t.hostileTunnel(r, "killed"), "");
             auto pid = t.hostileAsk(r, "killed", 81, "flood:3000", 60000);
             ASSERT_TRUE(pid);
             EXPECT_GT(fdsBeyond(base, t.lastingFds()).size(), 2u);  // some wait
             kill(std::stoi(*pid), SIGKILL);
             EXPECT_TRUE(t.sawStatus(r, "killed", S::disconnected));
             EXPECT_TRUE(t.fdsSettle(base, 0));
             t.retakeNet();
         }},
        {"an address with a wide mask and an excluded route: nothing in the main table",
         [](auto &t) {
             t.releaseNet();
             Raw r = t.hostile();
             ASSERT_EQ(t.hostileTunnel(r, "mask"), "");
             nlohmann::json s = {{"addresses", {"200.94.200.1"}}, {"subnetMasks", {"128.0.0.0"}},
                                 {"excludedRoutes", routes({{"200.94.250.0", "255.255.255.0"}})}};
             ASSERT_EQ(t.hostileAsk(r, "mask", 91, "settings:" + s.dump()), "ok");
             EXPECT_NE(t.ip("-o addr show").find("inet 200.94.200.1/1"), std::string::npos) << t.ip("-o addr show");
             EXPECT_EQ(t.ip("-4 route show table main").find("zvtun"), std::string::npos) << t.ip("-4 route show table main");
             EXPECT_EQ(t.ip("-6 route show table main").find("zvtun"), std::string::npos) << t.ip("-6 route show table main");
             for (const char *to : {"200.94.250.5", "150.1.1.1", "200.94.200.9"})
                 EXPECT_EQ(t.ip(std::string("route get ") + to + " 2>&1").find("zvtun"), std::string::npos) << to;
             r.put({{"op", "stop"}, {"id", 92}, {"description", "mask"}});
             EXPECT_TRUE(t.sawStatus(r, "mask", S::disconnected));
             t.retakeNet();
         }},
        {"an extension makes its device persistent and its own: gone after a stop, and after SIGKILL and restart",
         [](auto &t) {
             t.releaseNet();
             nlohmann::json s = {{"addresses", {"10.0.8.1"}}, {"subnetMasks", {"255.255.255.0"}},
                                 {"includedRoutes", routes({{"10.8.0.0", "255.255.0.0"}})}};
             for (const char *end : {"stop", "SIGKILL"}) {
                 SCOPED_TRACE(end);
                 Raw r = t.hostile();
                 std::string d = std::string("persist-") + end;
                 ASSERT_EQ(t.hostileTunnel(r, d), "");
                 ASSERT_EQ(t.hostileAsk(r, d, 101, "settings:" + s.dump()), "ok");
                 ASSERT_EQ(t.devices().size(), 1u);
                 ASSERT_EQ(t.hostileAsk(r, d, 102, "persist:"), "ok");
                 if (std::string(end) == "stop") {
                     r.put({{"op", "stop"}, {"id", 103}, {"description", d}});
                     EXPECT_TRUE(t.sawStatus(r, d, S::disconnected));
                 } else {
                     t.ip("tuntap add dev zvtun1 mode tun");  // another daemon's, say: not on record here
                     t.restartDaemon(SIGKILL);  // the start-up removes it, nothing else
                 }
                 std::set<std::string> left;
                 if (std::string(end) != "stop") left = {"zvtun1"};
                 EXPECT_TRUE(eventually([&] { return t.devices() == left; }, 5000)) << t.ip("-o link show");
                 EXPECT_EQ(t.ip("-4 route show table all").find("10.0.8.1"), std::string::npos);
             }
             t.ip("tuntap del dev zvtun1 mode tun");
             t.startVictim();  // the victim's own device went with the daemon
         }},
        {"a rule removal that fails is kept and tried again at the next start; a leftover rule blocks nothing",
         [](auto &t) {
             struct rlimit old {}, low {};
             ASSERT_EQ(prlimit(t.daemon_, RLIMIT_NOFILE, nullptr, &old), 0);
             low = old;
             low.rlim_cur = (rlim_t)t.daemonLowestFree();
             ASSERT_EQ(prlimit(t.daemon_, RLIMIT_NOFILE, &low, nullptr), 0);
             t.conn_->stopVPNTunnel();  // its removal gets no netlink socket
             EXPECT_TRUE(t.log_->endsWith(S::disconnected));
             ASSERT_EQ(prlimit(t.daemon_, RLIMIT_NOFILE, &old, nullptr), 0);
             EXPECT_NE(t.ip("rule").find("lookup 52000"), std::string::npos);
             std::ifstream f(t.dir_ + "/state/net.active");
             std::string active((std::istreambuf_iterator<char>(f)), {});
             EXPECT_NE(active.find("\"rule\":true"), std::string::npos) << active;
             t.restartDaemon(SIGKILL);
             EXPECT_EQ(t.ip("rule").find("52000"), std::string::npos) << t.ip("rule");
             EXPECT_EQ(t.table(), "");
             EXPECT_EQ(access((t.dir_ + "/state/net.active").c_str(), F_OK), -1);
             // The daemon's rule left where no record names it: the next tunnel takes it over.
             t.ip("rule add priority 5200 lookup 52000");
             t.startVictim();
             t.conn_->stopVPNTunnel();
             EXPECT_TRUE(t.log_->endsWith(S::disconnected));
             EXPECT_TRUE(eventually([&] { return t.ip("rule").find("52000") == std::string::npos; }, 5000));
             t.startVictim();
         }},
        {"a resolv.conf that is a link: said once at start; settings with routes still apply",
         [](auto &t) {
             std::string conf = t.dir_ + "/resolv.conf", real = t.dir_ + "/resolv.real";
             t.stopDaemon(SIGTERM);  // the original comes back first
             ASSERT_EQ(rename(conf.c_str(), real.c_str()), 0);
             ASSERT_EQ(symlink(real.c_str(), conf.c_str()), 0);
             std::string errors = t.dir_ + "/start.log";
             t.restartDaemon(SIGTERM, errors);
             t.startVictim();
             EXPECT_NE(t.table().find("10.1.0.0/16 dev zvtun"), std::string::npos) << t.table();
             std::ifstream e(errors);
             std::string text((std::istreambuf_iterator<char>(e)), {});
             std::string said = "--resolv-conf " + conf + ": a symbolic link (to " + real + ")";
             EXPECT_NE(text.find(said), std::string::npos) << text;
             EXPECT_EQ(text.find(said), text.rfind(said)) << text;
             std::ifstream f(real);
             EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "nameserver 127.0.0.1\n");
         }},
        {"configurations over their count and size",
         [](auto &t) {
             Raw r = t.hostile();
             auto big = hostileConfig("big");
             big["serverAddress"] = std::string(3000, 'a');
             big["description"] = std::string(3000, 'd');
             r.put({{"op", "save"}, {"id", 40}, {"config", big}});
             EXPECT_EQ(r.errorText(40).substr(0, 3), std::to_string(kZvTunnelHostLimit));
             std::string last;
             for (int i = 0; i < 17; i++) {
                 r.put({{"op", "save"}, {"id", 41 + i}, {"config", hostileConfig("n" + std::to_string(i))}});
                 last = r.errorText(41 + i);
             }
             EXPECT_NE(last.find("--max-configs-per-uid"), std::string::npos) << last;
             t.victimIntact();
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*this);
        victimIntact();
    }
    // The daemon made its state folder its own.
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The extension's standard streams are its own: /dev/null in, the app's log out.
    std::ifstream kids("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) + "/children");
    pid_t ext = -1;
    ASSERT_TRUE(kids >> ext);
    auto target = [&](int fd) {
        return std::filesystem::read_symlink("/proc/" + std::to_string(ext) + "/fd/" + std::to_string(fd)).string();
    };
    EXPECT_EQ(target(0), "/dev/null");
    EXPECT_EQ(target(1), dir_ + "/app/zv-tunnel-extension.log");
    EXPECT_EQ(target(2), dir_ + "/app/zv-tunnel-extension.log");
}

// An extension that closes its connection and lingers: its tunnel lets go of
// the network settings then, so another app's tunnel (of another uid or the
// same) takes them at once; the first app still hears the end with its
// reason once the wait for the exit status is over, and that end leaves the
// other's settings be. The lingering process is killed. A message waiting on
// the closed connection is answered "extension ended" when the daemon sees
// the close: the other app asks after that answer. A save, and a stop that
// takes settings away, wait for a sync to disk: every answer has a bound of
// liveness, as the start has.
TEST_F(TunnelHostNetns, AnExtensionThatClosesItsConnectionLetsGoOfTheNetworkSettings) {
    struct Case {
        const char *name;
        uid_t other;
    } cases[] = {{"another uid", kAppB}, {"the same uid", 0}};
    // Starts `d` on `r` with its data root; "" once connected, else why not.
    auto start = [](Raw &r, const std::string &d, const std::string &root) -> std::string {
        r.put({{"op", "save"}, {"id", 1}, {"config", hostileConfig(d)}});
        if (auto f = r.answer(1, false, kStartBoundMs); !f || f->header.contains("error"))
            return "save: " + (f ? f->header.dump() : "none");
        r.put({{"op", "start"},
               {"id", 2},
               {"description", d},
               {"dataRoot", root},
               {"options", nlohmann::json::array({nlohmann::json::array({"start", 2})})}},
              "ok");
        if (auto f = r.answer(2, false, kStartBoundMs); !f || f->header.contains("error"))
            return "start: " + (f ? f->header.dump() : "none");
        while (auto f = r.next(kStartBoundMs + 5000))
            if (f->header.value("event", "") == "status" &&
                f->header.value("description", "") == d &&
                f->header.value("status", 0) == (int)S::connected)
                return "";
        return "never connected";
    };
    auto settings = [](const char *address, const char *route) {
        nlohmann::json s = {{"addresses", {address}},
                            {"subnetMasks", {"255.255.255.0"}},
                            {"includedRoutes", routes({{route, "255.255.0.0"}})}};
        return "settings:" + s.dump();
    };
    // The frames `r` gets up to the reply to message `id`: what came before it.
    auto until = [](Raw &r, uint64_t id, std::optional<ZvTunnelFrame> *reply) {
        std::vector<nlohmann::json> before;
        while (auto f = r.next(kStartBoundMs + 5000)) {
            if (f->header.value("id", (uint64_t)0) == id && f->header.contains("reply")) {
                *reply = std::move(f);
                break;
            }
            before.push_back(f->header);
        }
        return before;
    };
    auto isEnd = [](const nlohmann::json &h, const std::string &d) {
        return h.value("event", "") == "status" && h.value("description", "") == d &&
               h.value("status", -1) == (int)S::disconnected;
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "first" + std::to_string(n),
                          second = "second" + std::to_string(n++);
        std::string otherRoot = dir_ + "/app" + std::to_string(c.other);
        mkdir(otherRoot.c_str(), 0700);
        ASSERT_EQ(chown(otherRoot.c_str(), c.other, c.other), 0);
        Raw a = connectAs(socket_, 0), b = connectAs(socket_, c.other);
        ASSERT_EQ(start(a, first, dir_ + "/app"), "");
        pid_t pid = extensionPid();
        a.put({{"op", "message"}, {"id", 10}, {"description", first}},
              settings("10.0.1.1", "10.1.0.0"));
        std::optional<ZvTunnelFrame> reply;
        until(a, 10, &reply);
        ASSERT_TRUE(reply && reply->data == "ok")
            << (reply ? reply->header.dump() + reply->data : "no reply");
        ASSERT_EQ(start(b, second, otherRoot), "");
        b.put({{"op", "message"}, {"id", 20}, {"description", second}},
              settings("10.0.2.1", "10.2.0.0"));
        until(b, 20, &reply);
        ASSERT_TRUE(reply && reply->data == "another tunnel holds the network settings")
            << (reply ? reply->header.dump() + reply->data : "no reply");

        const auto closeAsked = std::chrono::steady_clock::now();
        a.put({{"op", "message"}, {"id", 11}, {"description", first}}, "close:");
        auto seen = until(a, 11, &reply);
        ASSERT_TRUE(reply) << "the message on the closed connection was not answered";
        EXPECT_EQ(reply->header.value(nlohmann::json::json_pointer("/error/msg"), ""),
                  "extension ended");
        b.put({{"op", "message"}, {"id", 21}, {"description", second}},
              settings("10.0.2.1", "10.2.0.0"));
        auto beforeOk = until(b, 21, &reply);
        const auto okSeen = std::chrono::steady_clock::now();
        ASSERT_TRUE(reply) << "no reply from the second extension";
        EXPECT_EQ(reply->data, "ok");
        EXPECT_NE(table().find("10.2.0.0/16 dev zvtun"), std::string::npos) << table();
        // Of the same uid, `b` hears the first's end too, never before the
        // wait for the exit status is over, which began after the close was
        // asked for: its own settings that went through within that wait
        // came first. Slower (a busy machine), the order tells nothing.
        if (c.other == 0 && okSeen - closeAsked < std::chrono::milliseconds(kZvHostdExitWaitMs)) {
            for (auto &h : beforeOk)
                EXPECT_FALSE(isEnd(h, first)) << "the first's end came before: " << h.dump();
        }

        // The first app hears the end with why, and the lingering process goes.
        bool ended =
            std::any_of(seen.begin(), seen.end(), [&](auto &h) { return isEnd(h, first); });
        nlohmann::json end;
        for (auto &h : seen)
            if (isEnd(h, first)) end = h;
        while (!ended)
            if (auto f = a.next(kStartBoundMs + 5000); f && isEnd(f->header, first)) {
                end = f->header;
                ended = true;
            } else if (!f) {
                break;
            }
        ASSERT_TRUE(ended);
        EXPECT_EQ(end.value("reason", ""), "extension closed its connection");
        EXPECT_TRUE(eventually([&] { return childGone(pid); }, 30000))
            << "the extension outlived its tunnel";
        std::string t = table();
        EXPECT_NE(t.find("10.2.0.0/16 dev zvtun"), std::string::npos) << t;
        EXPECT_EQ(t.find("10.1.0.0"), std::string::npos) << t;
        b.put({{"op", "stop"}, {"id", 22}, {"description", second}});
        EXPECT_TRUE(b.answer(22, false, kStartBoundMs));
        EXPECT_TRUE(eventually([&] { return table().empty(); }, 30000)) << table();
    }
}

// Settings applied again by the same extension replace its routes on the
// same device; clearing them removes only what it added.
TEST_F(TunnelHostNetns, SettingsAppliedAgainReplaceTheRoutesOnTheSameDevice) {
    auto m = saved("vpn");
    auto conn = m->connection();
    StatusLog log(conn);
    ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}}));
    ASSERT_TRUE(log.endsWith(S::connected));
    ip("route add table 52000 unreachable 192.0.2.0/24");  // not the tunnel's: stays
    auto settings = [](const char *route, const char *dns) {
        nlohmann::json s = {{"addresses", {"10.0.0.1"}}, {"subnetMasks", {"255.255.255.252"}},
                            {"includedRoutes", routes({{route, "255.255.0.0"}})}};
        if (dns) s["dnsServers"] = {dns};
        return "settings:" + s.dump();
    };
    ASSERT_EQ(ask(*conn, settings("10.1.0.0", "9.9.9.9")), "ok");
    std::string first = ip("-o link show");
    ASSERT_EQ(ask(*conn, settings("10.2.0.0", nullptr)), "ok");
    EXPECT_EQ(ip("-o link show"), first);  // the same device
    std::string t = table();
    EXPECT_EQ(t.find("10.1.0.0/16"), std::string::npos) << t;
    EXPECT_NE(t.find("10.2.0.0/16 dev zvtun"), std::string::npos) << t;
    std::ifstream f(dir_ + "/resolv.conf");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "nameserver 127.0.0.1\n");
    ASSERT_EQ(ask(*conn, "settings:null"), "ok");
    t = table();
    EXPECT_EQ(t.find("10.2.0.0"), std::string::npos) << t;
    EXPECT_NE(t.find("unreachable 192.0.2.0/24"), std::string::npos) << t;
    EXPECT_EQ(ip("rule").find("52000"), std::string::npos);
}

// Set in the copy of this binary the test below runs.
const char *const kLeftoverChildEnv = "ZV_TUNNEL_HOST_LEFTOVER_CHILD";

// A namespace test that fails, or is killed at its timeout (SIGKILL, as
// ctest ends it: no tear-down runs), leaves no namespace, device or process
// behind. A copy of this binary makes this fixture (its daemon, an extension
// with a device of its settings) and two-link namespaces with a process in
// one, names them, and fails once its standard input ends, unless it is
// killed first.
class TunnelHostNetnsLeftovers : public TunnelHostNetns {
  public:
    void SetUp() override {
        if (getenv(kLeftoverChildEnv)) return TunnelHostNetns::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
    }
};

TEST_F(TunnelHostNetnsLeftovers, NoneAfterAFailureOrAKill) {
    if (getenv(kLeftoverChildEnv)) {
        auto m = saved("vpn");
        auto conn = m->connection();
        StatusLog log(conn);
        ASSERT_FALSE(conn->startVPNTunnel({{"start", "ok"}}));
        ASSERT_TRUE(log.endsWith(S::connected));
        nlohmann::json s = {{"addresses", {"10.0.0.1"}},
                            {"subnetMasks", {"255.255.255.252"}},
                            {"includedRoutes", routes({{"10.1.0.0", "255.255.0.0"}})}};
        ASSERT_EQ(ask(*conn, "settings:" + s.dump()), "ok");
        TwoLinkNetns net;
        TWO_LINK_NETNS_OR_SKIP(net, "zvtl",
                               {"10.78.1.2/24", "10.78.2.2/24", "10.78.1.1/24", "10.78.2.1/24",
                                "10.78.9.1/32", "10.78.9.1/32"});
        pid_t sleeper = fork();
        if (sleeper == 0) {
            execlp("ip", "ip", "netns", "exec", net.node.c_str(), "sleep", "600", (char *)nullptr);
            _exit(127);
        }
        // Stopped by the test itself when it fails, as a fixture stops its daemons.
        std::shared_ptr<void> stop(nullptr, [sleeper](void *) {
            kill(sleeper, SIGKILL);
            waitpid(sleeper, nullptr, 0);
        });
        ASSERT_TRUE(
            eventually([&] { return !run_output("ip netns pids " + net.node).empty(); }, 60000));
        printf("leftover folder: %s\n", dir_.c_str());
        printf("leftover names: %s %s %s\n", ns_.c_str(), net.client.c_str(), net.node.c_str());
        fflush(stdout);
        // The test reads no further: what is left to say goes nowhere.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        FAIL() << "failing as asked";
    }

    // The processes in the namespaces of `inodes` (nsfs inodes, as
    // /var/run/netns/NAME and /proc/PID/ns/net show them).
    auto processesIn = [](const std::set<ino_t> &inodes) {
        std::set<pid_t> out;
        for (auto &e : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = e.path().filename().string();
            struct stat st;
            if (pid.find_first_not_of("0123456789") == std::string::npos &&
                stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 && inodes.count(st.st_ino))
                out.insert((pid_t)std::stol(pid));
        }
        return out;
    };
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    for (const std::string role : {"fail", "killed"}) {
        SCOPED_TRACE(role);
        // Built before the fork: the child of a threaded process only execs.
        const std::string filter =
            "--gtest_filter=TunnelHostNetnsLeftovers.NoneAfterAFailureOrAKill";
        char *argv[] = {self, const_cast<char *>(filter.c_str()), nullptr};
        std::vector<std::string> vars = {std::string(kLeftoverChildEnv) + "=1"};
        for (char **e = environ; *e; e++) vars.push_back(*e);
        std::vector<char *> envp;
        for (auto &v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        int out[2], in[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            // It dies with this test should this one be killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(self, argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FILE *from = fdopen(out[0], "r");
        std::vector<std::string> names;
        std::string output, folder;
        char line[4096];
        while (names.empty() && fgets(line, sizeof line, from)) {
            output += line;
            std::istringstream in(line);
            std::string a, b, name;
            if (in >> a >> b && a + " " + b == "leftover folder:") in >> folder;
            if (a + " " + b == "leftover names:")
                while (in >> name) names.push_back(name);
        }
        ASSERT_EQ(names.size(), 3u) << output;
        // What it made: namespaces with processes in them (the daemon, the
        // extension, the stand-in daemon) and the device of the settings.
        std::set<ino_t> made;
        for (const std::string &n : names) {
            struct stat st;
            ASSERT_EQ(stat(("/var/run/netns/" + n).c_str(), &st), 0) << n;
            made.insert(st.st_ino);
        }
        EXPECT_GE(processesIn(made).size(), 3u);
        EXPECT_NE(run_output("ip -n " + names[0] + " -o link show").find("zvtun"),
                  std::string::npos);

        fclose(from);
        if (role == "killed") {
            ASSERT_EQ(kill(child, SIGKILL), 0);
        }
        close(in[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(role == "killed" ? WIFSIGNALED(status)
                                     : WIFEXITED(status) && WEXITSTATUS(status) != 0);

        // Nothing stays: no name, no /etc/netns folder, no process in them
        // (a namespace with neither is freed, its devices with it).
        std::string left;
        EXPECT_TRUE(eventually(
            [&] {
                left.clear();
                std::istringstream list(run_output("ip netns list"));
                for (std::string l; std::getline(list, l);)
                    for (const std::string &n : names)
                        if (l == n || l.rfind(n + " ", 0) == 0) left += " namespace " + n;
                for (const std::string &n : names)
                    if (access(("/etc/netns/" + n).c_str(), F_OK) == 0) left += " /etc/netns/" + n;
                for (pid_t p : processesIn(made)) left += " process " + std::to_string(p);
                return left.empty();
            },
            60000))
            << "left behind:" << left;
        if (!left.empty())
            for (const std::string &n : names)
                sh("kill -KILL $(ip netns pids " + n + "); ip netns del " + n +
                   "; rm -rf /etc/netns/" + n);
        // Its files, which only a tear-down removes.
        if (folder.rfind("/tmp/zv_tunnel_host_", 0) == 0) std::filesystem::remove_all(folder);
    }
}

// The provider never writes in the loop that reads: a host that writes two
// large messages before it reads a reply gets both replies.
TEST(PacketTunnelProvider, RepliesWhileTheHostIsStillWriting) {
    struct Echo : ZvPacketTunnelProvider {
        void startTunnel(const ZvTunnelOptions &, Completion c) override { c(std::nullopt); }
        void stopTunnel(std::function<void()> c) override { c(); }
        void handleAppMessage(const std::string &b, ReplyCompletion c) override { c(b); }
    } provider;
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    std::thread ext([&] { provider.run(sp[1]); });
    std::string big(256 << 10, 'x');
    auto wrote = std::async(std::launch::async, [&] {
        return zvWriteAll(sp[0], zvEncodeTunnelFrame({{"op", "message"}, {"id", 1}}, big)) &&
               zvWriteAll(sp[0], zvEncodeTunnelFrame({{"op", "message"}, {"id", 2}}, big));
    });
    bool done = wrote.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the provider stopped reading";
    Raw host;
    host.fd = sp[0];
    int replies = 0;
    while (done && replies < 2) {
        auto f = host.next(10000);
        if (!f) break;
        replies += f->header.value("op", "") == "reply" && f->data == big;
    }
    EXPECT_EQ(replies, 2);
    shutdown(sp[0], SHUT_RDWR);  // the provider's run() ends
    ext.join();
}

// The reason of a status event, as the app's client takes it from a host:
// optional (an older host sends none: empty, as before), read only as text,
// and cut to its bound. The host here is the test, on a socket of its own.
TEST(TunnelHostClient, StatusReasonIsOptionalTypedAndBounded) {
    struct Case {
        const char *name;
        nlohmann::json reason;  // null: no field
        std::string want;
    } cases[] = {
        {"absent", nullptr, ""},
        {"not a text", 42, ""},
        {"a text", "extension exited with status 4", "extension exited with status 4"},
        {"over the bound", std::string(4 * kZvTunnelReasonMax, 'x'), std::string(kZvTunnelReasonMax, 'x')},
    };
    char dir[] = "/tmp/zv_host_reason_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/hostd.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(lfd, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);

    struct Heard {
        std::mutex mu;
        std::vector<std::pair<ZvVpnStatus, std::string>> events;
    };
    auto heard = std::make_shared<Heard>();
    auto client = std::make_shared<ZvTunnelHostClient>(path);
    client->addStatusListener([heard](const std::string &d, ZvVpnStatus st, const std::string &reason) {
        std::lock_guard<std::mutex> l(heard->mu);
        if (d == "vpn") heard->events.push_back({st, reason});
    });
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(cfd, 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json ended = {{"event", "status"}, {"description", "vpn"}, {"status", 1}};
        if (!c.reason.is_null()) ended["reason"] = c.reason;
        ASSERT_TRUE(zvWriteAll(cfd, zvEncodeTunnelFrame({{"event", "status"}, {"description", "vpn"}, {"status", 3}})));
        ASSERT_TRUE(zvWriteAll(cfd, zvEncodeTunnelFrame(ended)));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(heard->mu);
            return heard->events.size() == 2;
        }, 10000));
        std::lock_guard<std::mutex> l(heard->mu);
        EXPECT_EQ(heard->events[0], std::make_pair(ZvVpnStatus::connected, std::string()));
        EXPECT_EQ(heard->events[1], std::make_pair(ZvVpnStatus::disconnected, c.want));
        heard->events.clear();
    }
    client.reset();
    close(cfd);
    close(lfd);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zvacc
