// The tunnel host's request handling in process, with a system of the
// test's own: how a tunnel whose extension ended by itself is ended, and
// what the apps are told. The loop's events (a closed link, an exit status,
// time passing) are handed in directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_frames.h"
#include "tools/tunnel_hostd/hostd.h"

namespace zvacc {
namespace {

class NoNet : public ZvTunnelNetApi {
  public:
    bool apply(const std::string &, const ZvCheckedSettings &, std::string *) override { return true; }
    int tunFd(const std::string &) const override { return -1; }
    void remove(const std::string &) override {}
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

// What the app was sent about the tunnel: its last status event.
nlohmann::json lastStatus(const ZvHostd::Conn &app) {
    ZvTunnelFrameReader r;
    for (auto &chunk : app.out) r.feed(chunk.bytes.data() + chunk.off, chunk.bytes.size() - chunk.off);
    nlohmann::json last;
    while (auto f = r.next())
        if (f->header.value("event", "") == "status") last = f->header;
    return last;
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

}  // namespace
}  // namespace zvacc
