// The tunnel host's request handling in process, with a system of the
// test's own: how a tunnel whose extension ended by itself is ended, and
// what the apps are told. The loop's events (a closed link, an exit status,
// time passing) are handed in directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_settings.h"
#include "tools/tunnel_hostd/hostd.h"

namespace zvacc {
namespace {

class NoNet : public ZvTunnelNetApi {
  public:
    bool apply(const std::string &, const ZvCheckedSettings &, std::string *) override { return true; }
    int tunFd(const std::string &) const override { return -1; }
    void remove(const std::string &dev) override { removed.push_back(dev); }
    std::vector<std::string> removed;  // the devices whose settings went
};

class FakeSystem : public ZvHostdSystem {
  public:
    ZvTunnelNetApi &net() override { return net_; }
    std::optional<std::string> spawn(const ZvHostdProvider &, uid_t, gid_t, const std::string &, pid_t *pid,
                                     int *fd) override {
        *pid = nextPid++;
        *fd = -1;
        return std::nullopt;
    }
    void kill(pid_t pid) override { killed.push_back(pid); }
    bool safeDataRoot(const std::string &, uid_t) override { return true; }
    std::optional<std::string> loadConfigs(uid_t) override { return std::nullopt; }
    bool storeConfigs(uid_t, const std::string &) override { return true; }

    NoNet net_;
    pid_t nextPid = 4000;
    std::vector<pid_t> killed;
};

// The last frame sent to a peer that `match` takes.
nlohmann::json lastSent(const ZvHostd::Conn &peer,
                        const std::function<bool(const nlohmann::json &)> &match) {
    ZvTunnelFrameReader r;
    for (auto &chunk : peer.out)
        r.feed(chunk.bytes.data() + chunk.off, chunk.bytes.size() - chunk.off);
    nlohmann::json last;
    while (auto f = r.next())
        if (match(f->header)) last = f->header;
    return last;
}

// What the app was sent about the tunnel: its last status event.
nlohmann::json lastStatus(const ZvHostd::Conn &app) {
    return lastSent(app, [](const nlohmann::json &h) { return h.value("event", "") == "status"; });
}

// Saves and starts the tunnel `d` of `app`'s uid; its extension says it started.
ZvHostd::Tunnel *startedTunnel(ZvHostd &h, const std::shared_ptr<ZvHostd::Conn> &app,
                               const std::string &d) {
    for (const nlohmann::json &req : {nlohmann::json{{"op", "save"},
                                                     {"id", 1},
                                                     {"config",
                                                      {{"description", d},
                                                       {"providerBundleIdentifier", "com.test.ext"},
                                                       {"enabled", true}}}},
                                      nlohmann::json{{"op", "start"},
                                                     {"id", 2},
                                                     {"description", d},
                                                     {"dataRoot", "/data"},
                                                     {"options", nlohmann::json::array()}}}) {
        std::string f = zvEncodeTunnelFrame(req);
        h.clientBytes(app, f.data(), f.size());
    }
    ZvHostd::Tunnel *t = h.tunnel(app->uid, d);
    if (!t || !t->link) return nullptr;
    std::string started = zvEncodeTunnelFrame({{"op", "started"}});
    h.extensionBytes(*t, started.data(), started.size());
    return t;
}

TEST(TunnelHostd, AnExtensionThatEndsByItselfIsTheReasonAndAReapedOneIsNeverKilled) {
    const auto later = [] { return ZvHostd::Clock::now() + std::chrono::hours(1); };
    struct Case {
        const char *name;
        bool linkCloses;                 // its connection closes first, as when its process ends
        std::optional<int> waitStatus;   // then the exit status comes; none: the process lingers
        std::string reason;
        bool killedAfter;                // the daemon kills what lingers
    } cases[] = {
        {"exits with a status, its link closed first", true, W_EXITCODE(3, 0), "extension exited with status 3",
         false},
        {"killed, its link closed first", true, SIGKILL, "extension killed by signal 9 (SIGKILL)", false},
        {"exit status before the link is seen closed", false, W_EXITCODE(0, 0), "extension exited with status 0",
         false},
        {"link closed, the process lingers", true, std::nullopt, "extension closed its connection", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem sys;
        ZvHostdRegistry reg;
        reg.uids = {1000};
        reg.providers["com.test.ext"] = {"/bin/true", {}};
        ZvHostd h(ZvHostdOptions{}, reg, sys);
        auto app = h.addClient(-1, 1000, 1000);
        ASSERT_TRUE(app);
        for (const nlohmann::json &req :
             {nlohmann::json{{"op", "save"},
                             {"id", 1},
                             {"config",
                              {{"description", "vpn"}, {"providerBundleIdentifier", "com.test.ext"}, {"enabled", true}}}},
              nlohmann::json{{"op", "start"}, {"id", 2}, {"description", "vpn"}, {"dataRoot", "/data"},
                             {"options", nlohmann::json::array()}}}) {
            std::string f = zvEncodeTunnelFrame(req);
            h.clientBytes(app, f.data(), f.size());
        }
        ZvHostd::Tunnel *t = h.tunnel(1000, "vpn");
        ASSERT_TRUE(t && t->link);
        const pid_t pid = t->pid;
        std::string started = zvEncodeTunnelFrame({{"op", "started"}});
        h.extensionBytes(*t, started.data(), started.size());
        ASSERT_EQ(lastStatus(*app)["status"], (int)ZvVpnStatus::connected);

        if (c.linkCloses) {
            // As the loop marks a link its peer closed.
            t->link->peerClosed = true;
            t->link->dead = true;
            h.sweep();
            EXPECT_EQ(lastStatus(*app)["status"], (int)ZvVpnStatus::connected) << "the exit status is waited for";
        }
        if (c.waitStatus) h.childExited(pid, *c.waitStatus);
        h.timers(later());
        h.sweep();
        const auto ended = lastStatus(*app);
        EXPECT_EQ(ended["status"], (int)ZvVpnStatus::disconnected);
        EXPECT_EQ(ended.value("reason", ""), c.reason);
        EXPECT_FALSE(t->link);
        // Long after: a process reaped is never killed (its pid may be
        // another's by then); one that lingers is.
        h.timers(later() + std::chrono::hours(1));
        EXPECT_EQ(sys.killed, c.killedAfter ? std::vector<pid_t>{pid} : std::vector<pid_t>{});
    }
}

// An extension closes its connection while its process lingers: its tunnel
// lets go of the network settings then, and another app's tunnel (of another
// uid or the same) takes them at once; the first app hears the end, with its
// reason, only when the wait for the exit status is over, and that end takes
// nothing of the other tunnel's. A message waiting on the closed connection
// is answered then too.
TEST(TunnelHostd, AClosedConnectionLetsGoOfTheNetworkSettingsAtOnce) {
    ZvTunnelNetworkSettings net;
    net.tunnelRemoteAddress = "127.0.0.1";
    net.addresses = {"10.0.0.1"};
    net.subnetMasks = {"255.255.255.0"};
    const std::string settings =
        zvEncodeTunnelFrame({{"op", "settings"}, {"id", 5}}, zvTunnelSettingsToJson(net).dump());
    const auto settingsResult = [](const ZvHostd::Tunnel &t) {
        return lastSent(
            *t.link, [](const nlohmann::json &h) { return h.value("op", "") == "settingsResult"; });
    };
    for (uid_t other : {1001u, 1000u}) {
        SCOPED_TRACE("the other app's uid " + std::to_string(other));
        FakeSystem sys;
        ZvHostdRegistry reg;
        reg.uids = {1000, 1001};
        reg.providers["com.test.ext"] = {"/bin/true", {}};
        ZvHostd h(ZvHostdOptions{}, reg, sys);
        auto app = h.addClient(-1, 1000, 1000), app2 = h.addClient(-1, other, other);
        ASSERT_TRUE(app && app2);
        ZvHostd::Tunnel *first = startedTunnel(h, app, "first");
        ZvHostd::Tunnel *second = startedTunnel(h, app2, "second");
        ASSERT_TRUE(first && second);
        const pid_t pid = first->pid;
        const std::string firstDev = zvHostdDeviceName(first->pid);
        h.extensionBytes(*first, settings.data(), settings.size());
        ASSERT_FALSE(settingsResult(*first).contains("error")) << settingsResult(*first).dump();
        h.extensionBytes(*second, settings.data(), settings.size());
        // The first holds them.
        ASSERT_EQ(settingsResult(*second)["error"].value("code", 0), kZvTunnelHostBusy);
        std::string ask =
            zvEncodeTunnelFrame({{"op", "message"}, {"id", 9}, {"description", "first"}}, "never:");
        h.clientBytes(app, ask.data(), ask.size());

        // As the loop marks a link its peer closed; the process lingers.
        first->link->peerClosed = true;
        first->link->dead = true;
        h.sweep();
        EXPECT_EQ(sys.net_.removed, std::vector<std::string>{firstDev});
        auto answered = lastSent(*app, [](const nlohmann::json &f) {
            return f.value("id", 0) == 9 && f.contains("reply");
        });
        EXPECT_TRUE(answered.contains("error") &&
                    answered["error"].value("msg", "") == "extension ended")
            << answered.dump();
        h.extensionBytes(*second, settings.data(), settings.size());
        EXPECT_FALSE(settingsResult(*second).contains("error")) << settingsResult(*second).dump();
        EXPECT_EQ(lastStatus(*app)["status"], (int)ZvVpnStatus::connected)
            << "the exit status is waited for";

        h.timers(ZvHostd::Clock::now() + std::chrono::hours(1));
        h.sweep();
        EXPECT_EQ(lastStatus(*app)["status"], (int)ZvVpnStatus::disconnected);
        EXPECT_EQ(lastStatus(*app).value("reason", ""), "extension closed its connection");
        EXPECT_EQ(sys.net_.removed, std::vector<std::string>{firstDev})
            << "the second's settings stay";
        EXPECT_EQ(second->status, ZvVpnStatus::connected);
        EXPECT_TRUE(second->hasNet);
        // Nothing of the first outlives its tunnel: its process is killed.
        h.timers(ZvHostd::Clock::now() + std::chrono::hours(2));
        EXPECT_EQ(sys.killed, std::vector<pid_t>{pid});
    }
}

}  // namespace
}  // namespace zvacc
