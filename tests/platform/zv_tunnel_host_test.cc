// zv-tunnel-hostd end to end: the daemon runs in a network namespace of the
// test's own, the scriptable test extension stands for the host's extension.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zv_app_group_channel.h"
#include "platform/zv_notification_center.h"
#include "platform/zv_queue.h"
#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/zv_vpn_stop_sync.h"
#include "support/fake_tunnel_host.h"
#include "support/test_util.h"

namespace zvacc {
namespace {

const uid_t kAppB = 65533;      // allowed, not root
const uid_t kOutsider = 65532;  // not in the registry

class TunnelHostNetns : public ::testing::Test {
  public:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace and the daemon";
        char tmpl[] = "/tmp/zv_tunnel_host_XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);
        ns_ = "zvth" + std::to_string(getpid());
        ASSERT_EQ(system(("ip netns add " + ns_).c_str()), 0);
        run_output("ip -n " + ns_ + " link set lo up");
        mkdir((dir_ + "/state").c_str(), 0700);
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
        system(("ip netns del " + ns_).c_str());
        std::filesystem::remove_all(dir_);
        unsetenv("ZV_DATA_DIR");
    }
    void startDaemon() {
        daemon_ = fork();
        if (daemon_ == 0) {
            std::string sock = socket_, reg = dir_ + "/registry.json", st = dir_ + "/state",
                        rc = dir_ + "/resolv.conf";
            execlp("ip", "ip", "netns", "exec", ns_.c_str(), ZV_TUNNEL_HOSTD_BIN, "--socket", sock.c_str(),
                   "--registry", reg.c_str(), "--state", st.c_str(), "--resolv-conf", rc.c_str(), "--stop-kill-ms",
                   "3500", "--start-timeout-ms", "1500", nullptr);
            _exit(127);
        }
        ASSERT_TRUE(eventually([&] { return access(socket_.c_str(), F_OK) == 0; }, 10000));
    }
    void stopDaemon(int sig) {
        if (daemon_ <= 0) return;
        kill(daemon_, sig);
        waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
    std::string ip(const std::string &args) { return run_output("ip -n " + ns_ + " " + args); }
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
    std::shared_ptr<ZvTunnelHostClient> host_;
};

// Every status notification of one connection: its status when posted and
// whether it came on the main queue.
struct StatusLog {
    std::mutex mu;
    std::vector<ZvVpnStatus> seen;
    bool offMain = false;
    uint64_t token;
    explicit StatusLog(const std::shared_ptr<ZvVpnConnection> &c) {
        token = ZvNotificationCenter::defaultCenter().addObserver(kZvVpnStatusDidChange, c.get(), nullptr,
                                                                  [this, c = c.get()](const void *) {
                                                                      std::lock_guard<std::mutex> l(mu);
                                                                      if (!zvMainQueue().isCurrent()) offMain = true;
                                                                      seen.push_back(c->status());
                                                                  });
    }
    ~StatusLog() { ZvNotificationCenter::defaultCenter().removeObserver(token); }
    bool endsWith(ZvVpnStatus s, int ms = 10000) {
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

TEST_F(TunnelHostNetns, StatusSequences) {
    struct Case {
        const char *name;
        ZvTunnelOptions options;
        std::function<void(TunnelHostNetns &, ZvTunnelProviderManager &)> act;  // after the start
        std::vector<S> want;
    } cases[] = {
        {"start success, then stop", {{"start", "ok"}},
         [](auto &, auto &m) { m.connection()->stopVPNTunnel(); },
         {S::connecting, S::connected, S::disconnecting, S::disconnected}},
        {"start failure", {{"start", "fail"}}, nullptr, {S::connecting, S::disconnected}},
        {"extension exits in its start", {{"start", "exit"}}, nullptr, {S::connecting, S::disconnected}},
        {"no start completion within the bound", {{"start", "never"}}, nullptr, {S::connecting, S::disconnected}},
        {"cancel: no stop entry", {{"start", "ok"}},
         [](auto &t, auto &m) { t.ask(*m.connection(), "cancel:"); },
         {S::connecting, S::connected, S::disconnected}},
        {"killed extension", {{"start", "ok"}},
         [](auto &t, auto &m) { t.ask(*m.connection(), "exit:"); },
         {S::connecting, S::connected, S::disconnected}},
        {"removed configuration", {{"start", "ok"}},
         [](auto &, auto &m) {
             std::promise<void> p;
             m.removeFromPreferences([&](auto) { p.set_value(); });
             p.get_future().get();
         },
         {S::connecting, S::connected, S::invalid}},
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_FALSE(log.offMain);
        EXPECT_EQ(conn->status(), c.want.back());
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
        if (!eventually([] { return zvTunnelHost()->status("b") == S::connected; }, 10000))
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

}  // namespace
}  // namespace zvacc
