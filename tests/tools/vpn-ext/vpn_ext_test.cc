// The demo extension end to end: the tunnel host runs it in the client
// namespace, the app side starts it through the platform layer with the
// configuration and the sync in the start options, and its relay mode on a
// hand-made TUN device in the node namespace is the far end. What must hold:
// the daemon's table holds exactly the synced lists, a UDP echo to a server
// behind the far end comes back through the tunnel, and the stop flushes the
// extension's log plug-in after the stop's own lines. A measurement the app
// starts registers with the test registration service and probes the probe
// server over both links; its events reach the app in the order the
// extension heard them, and silenced acceleration probes end the tunnel from
// inside: error -6, then the summary, and no stop entry called.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/zv_app_group_channel.h"
#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/Core/VPN/zv_packet_tunnel_manager.h"
#include "support/measure_settings.h"
#include "support/probe_echo.h"
#include "support/regsvc.h"
#include "support/test_util.h"
#include "support/two_link_netns.h"

namespace zvacc {
namespace {

const char *kGroup = "group.vpnext.e2e";
const char *kFar = "10.61.9.1";       // the far relay, on the node's loopback
const char *kRegsvc = "10.61.9.2";    // the registration service, beside it
const char *kProbes[] = {"10.61.9.3", "10.61.9.4"};  // the probe server's two addresses
const char *kEcho = "10.61.200.1";    // the echo server behind the far end
const int kFarPort = 5555, kEchoPort = 7007;

pid_t spawn(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void reap(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

sockaddr_in addr(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A message the app got, as text: its case and values.
std::string text(const ZvWormhole::VpnCoreMsg &m) {
    if (auto *e = std::get_if<ZvWormhole::error>(&m))
        return "error " + std::to_string(e->code) + " " + e->domain + " " + e->msg;
    return zv_msg_case_name(m);
}
std::string text(const ZvWormhole::MeasureMsg &m) {
    using namespace ZvWormhole;
    if (auto *a = std::get_if<onStartZvAcc>(&m)) return "onStartZvAcc " + std::to_string(a->code);
    if (auto *o = std::get_if<onStopZvAcc>(&m)) return "onStopZvAcc " + std::to_string(o->code) + " " + o->msg;
    if (auto *x = std::get_if<onAccException>(&m))
        return "onAccException " + std::to_string(x->errorCode) + " " + x->msg;
    if (auto *r = std::get_if<onRttChanged>(&m))
        return "onRttChanged " + std::to_string(r->type) + " " + std::to_string(r->rtt);
    return zv_msg_case_name(m);
}

// What reaches the app on the channel, per identifier, in arrival order.
class AppChannel {
  public:
    AppChannel() : channel_(kGroup, kZvWormholeDirectory) {
        channel_.listen(kZvIpcMsgVpn, [this](const std::string &b) {
            auto m = zv_vpn_core_msg_decode(b);
            add(vpn_, m ? text(*m.value) : "unreadable");
        });
        channel_.listen(kZvIpcMsgMeasure, [this](const std::string &b) {
            auto m = zv_measure_msg_decode(b);
            add(measure_, m ? text(*m.value) : "unreadable");
        });
    }
    std::vector<std::string> vpn() { return get(vpn_); }
    std::vector<std::string> measure() { return get(measure_); }

  private:
    void add(std::vector<std::string> &to, std::string m) {
        std::lock_guard<std::mutex> l(mu_);
        to.push_back(std::move(m));
    }
    std::vector<std::string> get(const std::vector<std::string> &from) {
        std::lock_guard<std::mutex> l(mu_);
        return from;
    }
    std::mutex mu_;
    std::vector<std::string> vpn_, measure_;
    ZvAppGroupChannel channel_;
};

class VpnExtNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net, "zvve",
                               {"10.61.1.2/24", "10.61.2.2/24", "10.61.1.1/24", "10.61.2.1/24",
                                std::string(kFar) + "/32", "10.61.9.0/24"});
        const std::string n = "ip -n " + net.node + " ";
        for (auto cmd : {n + "tuntap add zvfar mode tun", n + "link set zvfar up",
                         n + "addr add " + kEcho + "/32 dev lo", n + "route add 10.0.0.0/30 dev zvfar",
                         n + "addr add " + kRegsvc + "/32 dev lo", n + "addr add " + kProbes[0] + "/32 dev lo",
                         n + "addr add " + kProbes[1] + "/32 dev lo",
                         "ip netns exec " + net.node + " sysctl -qw net.ipv4.conf.all.rp_filter=0"})
            ASSERT_TRUE(sh(cmd)) << cmd;
        char tmpl[] = "/tmp/zv_vpn_ext_XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/state").c_str(), 0700);
        mkdir((dir + "/app").c_str(), 0700);
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
        setenv("ZV_DATA_DIR", (dir + "/app").c_str(), 1);
        far = spawn({"ip", "netns", "exec", net.node, ZV_VPN_EXT_BIN, "relay", "--tun", "zvfar", "--local",
                     std::string(kFar) + ":" + std::to_string(kFarPort)});
    }
    // The daemon in the client namespace, with the extension started with
    // these arguments besides its far end and its log file.
    void startDaemon(std::vector<std::string> extArgs = {}) {
        extArgs.insert(extArgs.end(), {"--far", std::string(kFar) + ":" + std::to_string(kFarPort),
                                       "--log-file", logFile()});
        nlohmann::json reg = {{"allowedUids", {0}},
                              {"providers", {{"com.test.vpnext", {{"executable", ZV_VPN_EXT_BIN}, {"args", extArgs}}}}}};
        std::ofstream(dir + "/registry.json") << reg.dump();
        chmod((dir + "/registry.json").c_str(), 0644);
        socket = dir + "/hostd.sock";
        daemon = spawn({"ip", "netns", "exec", net.client, ZV_TUNNEL_HOSTD_BIN, "--socket", socket, "--registry",
                        dir + "/registry.json", "--state", dir + "/state", "--resolv-conf", dir + "/resolv.conf"});
        ASSERT_TRUE(eventually([&] { return access(socket.c_str(), F_OK) == 0; }, 10000));
        host = std::make_shared<ZvTunnelHostClient>(socket);
        zvSetTunnelHost(host);
    }
    // Starts the demo extension's tunnel with the configuration and this
    // sync in the start options; returns its connection once connected.
    std::shared_ptr<ZvVpnConnection> startTunnel(const ZvTunnel::syncAccSettingToVPN &sync) {
        AccConfig config;
        config.groupId = kGroup;
        auto m = manager = ZvTunnelProviderManager::create();
        auto p = std::make_shared<ZvTunnelProviderProtocol>();
        p->serverAddress = "127.0.0.1";
        p->providerBundleIdentifier = "com.test.vpnext";
        m->protocolConfiguration = p;
        m->localizedDescription = "vpn";
        m->enabled = true;
        std::promise<std::optional<ZvTunnelError>> saved;
        m->saveToPreferences([&](auto e) { saved.set_value(e); });
        auto refused = saved.get_future().get();
        EXPECT_FALSE(refused) << refused->code << " " << refused->message;
        auto conn = m->connection();
        options = {{kZvTunnelConfigKey, *config.toJson().value},
                   {kZvTunnelSyncKey, zv_msg_encode(ZvTunnel::AppMsg{sync})}};
        EXPECT_FALSE(conn->startVPNTunnel(options));
        EXPECT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::connected; }, 10000)) << table();
        return conn;
    }
    void TearDown() override {
        manager.reset();
        zvSetTunnelHost(nullptr);
        host.reset();
        reap(daemon);
        reap(far);
        if (!dir.empty()) std::filesystem::remove_all(dir);
        unsetenv("ZV_DATA_DIR");
    }
    std::string table() { return run_output("ip -n " + net.client + " route show table 52000"); }
    std::string logFile() const { return dir + "/ext.log"; }
    std::vector<std::string> logLines() {
        std::ifstream in(logFile());
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    TwoLinkNetns net;
    std::string dir, socket;
    pid_t daemon = -1, far = -1;
    std::shared_ptr<ZvTunnelHostClient> host;
    std::shared_ptr<ZvTunnelProviderManager> manager;
    ZvTunnelOptions options;  // of the last start
};

// Index of the first line holding `part` at or after `from`; npos if none.
size_t find(const std::vector<std::string> &lines, const std::string &part, size_t from = 0) {
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(part) != std::string::npos) return i;
    return std::string::npos;
}

// A UDP echo from the client namespace to the server behind the far end,
// through the tunnel and both relays; the first answer, or "".
std::string echoThroughTheTunnel(const TwoLinkNetns &net, const std::string &tag) {
    int srv = -1, cli = -1;
    {
        InNetns in(net.node);
        if (in.ok()) srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = addr(kEcho, kEchoPort);
        if (srv >= 0 && bind(srv, (sockaddr *)&a, sizeof a) != 0) {
            close(srv);
            srv = -1;
        }
    }
    {
        InNetns in(net.client);
        if (in.ok()) cli = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (srv < 0 || cli < 0) {
        if (srv >= 0) close(srv);
        if (cli >= 0) close(cli);
        return "";
    }
    timeval tv{0, 200000};
    setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> serving{true};
    std::thread echo([&] {
        char buf[2048];
        while (serving) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(srv, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n > 0) sendto(srv, buf, (size_t)n, 0, (sockaddr *)&from, fl);
        }
    });
    timeval deadline{1, 0};
    setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    auto to = addr(kEcho, kEchoPort);
    std::string got;
    for (int i = 0; i < 5 && got.empty(); i++) {
        std::string ping = tag + " " + std::to_string(i);
        sendto(cli, ping.data(), ping.size(), 0, (sockaddr *)&to, sizeof to);
        char buf[2048];
        ssize_t n = recv(cli, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, (size_t)n);
    }
    serving = false;
    echo.join();
    close(srv);
    close(cli);
    return got;
}

TEST_F(VpnExtNetns, SyncedRoutesAndUdpEchoThroughTheTunnel) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    AppChannel app;
    ZvTunnel::syncAccSettingToVPN sync;
    sync.logLevel = LogLevel::info;
    sync.ipList.whiteList = {std::make_shared<Ipv4Route>("10.61.200.0", "255.255.255.0"),
                             std::make_shared<Ipv4Route>("10.61.201.7")};
    sync.ipList.blackList = {std::make_shared<Ipv4Route>(kFar)};
    auto conn = startTunnel(sync);
    ASSERT_EQ(conn->status(), ZvVpnStatus::connected);
    ASSERT_TRUE(eventually([&] { return !app.vpn().empty(); }, 10000));
    EXPECT_EQ(app.vpn().front(), "vpnIsActivated");

    EXPECT_EQ(route_heads(table()),
              (std::set<std::string>{"10.61.200.0/24 dev", "10.61.201.7 dev", "throw 10.61.9.1"}))
        << table();

    EXPECT_EQ(echoThroughTheTunnel(net, "one").rfind("one ", 0), 0u) << "no echo through the tunnel";

    conn->stopVPNTunnel();
    ASSERT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::disconnected; }, 10000));
    EXPECT_TRUE(eventually([&] { return table().find_first_not_of(" \n") == std::string::npos; }, 5000))
        << table();
    // The stop's own lines are in the plug-in before its flush.
    ASSERT_TRUE(eventually([&] { return find(logLines(), "-- flushed") != std::string::npos; }, 5000));
    auto lines = logLines();
    size_t stop = find(lines, "stopTunnel");
    ASSERT_NE(stop, std::string::npos);
    size_t stopCore = find(lines, "error: nil", stop);
    ASSERT_NE(stopCore, std::string::npos);
    EXPECT_NE(find(lines, "-- flushed", stopCore), std::string::npos);

    // Started again: a new extension sends from a port of its own, and the
    // far relay follows it; then a stop and one more session.
    for (const char *tag : {"two", "three"}) {
        SCOPED_TRACE(tag);
        ASSERT_FALSE(conn->startVPNTunnel(options));
        ASSERT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::connected; }, 10000)) << table();
        EXPECT_EQ(echoThroughTheTunnel(net, tag).rfind(std::string(tag) + " ", 0), 0u)
            << "no echo through the tunnel in session " << tag;
        conn->stopVPNTunnel();
        ASSERT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::disconnected; }, 10000));
    }
}

TEST_F(VpnExtNetns, MeasurementEventsInOrderThenEscapeEndsTheTunnel) {
    if (!RegService::available() || !ProbeEcho::available())
        GTEST_SKIP() << "no registration service or probe server (built with Go)";
    RegService svc;
    ASSERT_TRUE(svc.start({std::string(kRegsvc) + ":0=" + kRegsvc, std::string(kRegsvc) + ":0=" + kRegsvc}, "",
                          {"ip", "netns", "exec", net.node}));
    const std::string detect = svc.responder(std::string(kRegsvc) + ":0", 0);
    ASSERT_FALSE(detect.empty());
    svc.accept("tok-vpn", std::string(kRegsvc) + ":443", detect);
    ProbeEcho echo;
    ASSERT_TRUE(echo.start({std::string(kProbes[0]) + ":0", std::string(kProbes[1]) + ":0"}, net.node));
    ASSERT_NO_FATAL_FAILURE(startDaemon({"--register", svc.https(0) + "," + svc.https(1), "--register-ca",
                                         svc.ca_file(), "--wifi", "wl0", "--cellular", "ww0"}));
    AppChannel app;
    ZvTunnel::syncAccSettingToVPN sync;
    sync.logLevel = LogLevel::info;
    sync.registerParam = {"dk-vpn", "dev-vpn", 5};
    sync.ipList.whiteList = {std::make_shared<Ipv4Route>("10.61.200.0", "255.255.255.0")};
    auto conn = startTunnel(sync);
    ASSERT_EQ(conn->status(), ZvVpnStatus::connected);

    // The app's request, as the app-side delivery sends it.
    auto settings = short_measure_config(echo);
    std::promise<std::string> replied;
    ASSERT_FALSE(conn->sendProviderMessage(
        zv_msg_encode(ZvTunnel::AppMsg{ZvTunnel::startMeasure{settings}}),
        ZvVpnConnection::ReplyHandler([&](std::optional<std::string> r) { replied.set_value(r.value_or("none")); })));
    std::string reply = replied.get_future().get();
    ASSERT_EQ(reply, zv_msg_encode(ZvTunnel::VpnMsg{ZvTunnel::success{}})) << reply;
    size_t registrations = 0;
    for (auto &r : svc.requests()) registrations += r.path == "/zv/sdkRegister";
    EXPECT_EQ(registrations, 1u);

    // Accelerating (the tunnel is up): the acceleration path is probed
    // beside the links; silenced, the tracker escapes.
    auto probed = [&](const std::string &name) {
        size_t n = 0;
        for (auto &r : echo.requests()) n += r["name"] == name;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return probed("Redundant") >= 5; }, 8000));
    ASSERT_TRUE(echo.set({{"name", "Redundant"}, {"silent", true}}));
    ASSERT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::disconnected; }, 15000))
        << (int)conn->status();

    ASSERT_TRUE(eventually([&] { return app.vpn().size() >= 3; }, 5000));
    auto vpn = app.vpn();
    std::string events;
    for (const auto &e : vpn) events += "\n  " + e;
    ASSERT_EQ(vpn.size(), 3u) << "the app's events:" << events;
    const std::string prefix = "error -6 com.kestrune.zvacc ";
    EXPECT_EQ(vpn[0], "vpnIsActivated");
    ASSERT_EQ(vpn[1].rfind(prefix, 0), 0u) << vpn[1];
    const std::string reason = vpn[1].substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(vpn[2], "onSummaryInfoUpdate");

    // Every event the extension heard reached the app, in that order: the
    // exception once, with the error's reason, and after it at most the
    // round trips measured while the escape went on.
    ASSERT_TRUE(eventually([&] { return find(logLines(), "-- flushed") != std::string::npos; }, 5000));
    std::vector<std::string> heard;
    ASSERT_TRUE(eventually(
        [&] {
            heard.clear();
            for (auto &l : logLines())
                if (l.rfind("event ", 0) == 0) heard.push_back(l.substr(6));
            return !heard.empty() && app.measure().size() >= heard.size();
        },
        5000));
    EXPECT_EQ(app.measure(), heard);
    auto exception = std::find(heard.begin(), heard.end(), "onAccException -6 " + reason);
    ASSERT_NE(exception, heard.end());
    for (auto it = exception + 1; it != heard.end(); ++it) EXPECT_EQ(it->rfind("onRttChanged ", 0), 0u) << *it;

    // Ended from inside: the stop entry never ran, the stop's work did.
    auto lines = logLines();
    EXPECT_EQ(find(lines, "stopTunnel"), std::string::npos);
    size_t escape = find(lines, "stopVpn error:");
    ASSERT_NE(escape, std::string::npos);
    size_t trackerStopped = find(lines, "[doStop] mode: ", escape);
    ASSERT_NE(trackerStopped, std::string::npos);
    EXPECT_NE(find(lines, "-- flushed", trackerStopped), std::string::npos);
}

}  // namespace
}  // namespace zvacc
