// The demo extension end to end: the tunnel host runs it in the client
// namespace, the app side starts it through the platform layer with the
// configuration and the sync in the start options, and its relay mode on a
// hand-made TUN device in the node namespace is the far end. What must hold:
// the daemon's table holds exactly the synced lists, and a UDP echo to a
// server behind the far end comes back through the tunnel.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
#include "support/test_util.h"
#include "support/two_link_netns.h"

namespace zvacc {
namespace {

const char *kGroup = "group.vpnext.e2e";
const char *kFar = "10.61.9.1";       // the far relay, on the node's loopback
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

class VpnExtNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net, "zvve",
                               {"10.61.1.2/24", "10.61.2.2/24", "10.61.1.1/24", "10.61.2.1/24",
                                std::string(kFar) + "/32", std::string(kFar) + "/32"});
        const std::string n = "ip -n " + net.node + " ";
        for (auto cmd : {n + "tuntap add zvfar mode tun", n + "link set zvfar up",
                         n + "addr add " + kEcho + "/32 dev lo", n + "route add 10.0.0.0/30 dev zvfar",
                         "ip netns exec " + net.node + " sysctl -qw net.ipv4.conf.all.rp_filter=0"})
            ASSERT_TRUE(sh(cmd)) << cmd;
        char tmpl[] = "/tmp/zv_vpn_ext_XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/state").c_str(), 0700);
        mkdir((dir + "/app").c_str(), 0700);
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
        nlohmann::json reg = {
            {"allowedUids", {0}},
            {"providers",
             {{"com.test.vpnext",
               {{"executable", ZV_VPN_EXT_BIN}, {"args", {"--far", std::string(kFar) + ":" + std::to_string(kFarPort)}}}}}}};
        std::ofstream(dir + "/registry.json") << reg.dump();
        chmod((dir + "/registry.json").c_str(), 0644);
        setenv("ZV_DATA_DIR", (dir + "/app").c_str(), 1);
        socket = dir + "/hostd.sock";
        daemon = spawn({"ip", "netns", "exec", net.client, ZV_TUNNEL_HOSTD_BIN, "--socket", socket, "--registry",
                        dir + "/registry.json", "--state", dir + "/state", "--resolv-conf", dir + "/resolv.conf"});
        far = spawn({"ip", "netns", "exec", net.node, ZV_VPN_EXT_BIN, "relay", "--tun", "zvfar", "--local",
                     std::string(kFar) + ":" + std::to_string(kFarPort)});
        ASSERT_TRUE(eventually([&] { return access(socket.c_str(), F_OK) == 0; }, 10000));
        host = std::make_shared<ZvTunnelHostClient>(socket);
        zvSetTunnelHost(host);
    }
    void TearDown() override {
        zvSetTunnelHost(nullptr);
        host.reset();
        reap(daemon);
        reap(far);
        if (!dir.empty()) std::filesystem::remove_all(dir);
        unsetenv("ZV_DATA_DIR");
    }
    std::string table() { return run_output("ip -n " + net.client + " route show table 52000"); }

    TwoLinkNetns net;
    std::string dir, socket;
    pid_t daemon = -1, far = -1;
    std::shared_ptr<ZvTunnelHostClient> host;
};

// The routes of the daemon's table by their first two words.
std::set<std::string> routeHeads(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string a, b;
        if (w >> a >> b) out.insert(a + " " + b);
    }
    return out;
}

TEST_F(VpnExtNetns, SyncedRoutesAndUdpEchoThroughTheTunnel) {
    ZvAppGroupChannel channel(kGroup, kZvWormholeDirectory);
    std::mutex mu;
    std::vector<std::string> vpnMsgs;
    channel.listen(kZvIpcMsgVpn, [&](const std::string &b) {
        auto m = zv_vpn_core_msg_decode(b);
        std::lock_guard<std::mutex> l(mu);
        vpnMsgs.push_back(m ? zv_msg_case_name(*m.value) : "unreadable");
    });

    AccConfig config;
    config.groupId = kGroup;
    ZvTunnel::syncAccSettingToVPN sync;
    sync.ipList.whiteList = {std::make_shared<Ipv4Route>("10.61.200.0", "255.255.255.0"),
                             std::make_shared<Ipv4Route>("10.61.201.7")};
    sync.ipList.blackList = {std::make_shared<Ipv4Route>(kFar)};

    auto m = ZvTunnelProviderManager::create();
    auto p = std::make_shared<ZvTunnelProviderProtocol>();
    p->serverAddress = "127.0.0.1";
    p->providerBundleIdentifier = "com.test.vpnext";
    m->protocolConfiguration = p;
    m->localizedDescription = "vpn";
    m->enabled = true;
    std::promise<std::optional<ZvTunnelError>> saved;
    m->saveToPreferences([&](auto e) { saved.set_value(e); });
    ASSERT_FALSE(saved.get_future().get());
    auto conn = m->connection();
    ASSERT_FALSE(conn->startVPNTunnel({{kZvTunnelConfigKey, *config.toJson().value},
                                       {kZvTunnelSyncKey, zv_msg_encode(ZvTunnel::AppMsg{sync})}}));
    ASSERT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::connected; }, 10000)) << table();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(mu);
        return !vpnMsgs.empty();
    }, 10000));
    EXPECT_EQ(vpnMsgs.front(), "vpnIsActivated");

    EXPECT_EQ(routeHeads(table()),
              (std::set<std::string>{"10.61.200.0/24 dev", "10.61.201.7 dev", "throw 10.61.9.1"}))
        << table();

    // Echo server behind the far end.
    std::atomic<bool> serving{true};
    int srv;
    {
        InNetns in(net.node);
        ASSERT_TRUE(in.ok());
        srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = addr(kEcho, kEchoPort);
        ASSERT_EQ(bind(srv, (sockaddr *)&a, sizeof a), 0);
    }
    timeval tv{0, 200000};
    setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::thread echo([&] {
        char buf[2048];
        while (serving) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(srv, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n > 0) sendto(srv, buf, (size_t)n, 0, (sockaddr *)&from, fl);
        }
    });
    int cli;
    {
        InNetns in(net.client);
        ASSERT_TRUE(in.ok());
        cli = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    timeval deadline{1, 0};
    setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    auto to = addr(kEcho, kEchoPort);
    std::string got;
    for (int i = 0; i < 5 && got.empty(); i++) {
        std::string ping = "ping " + std::to_string(i);
        sendto(cli, ping.data(), ping.size(), 0, (sockaddr *)&to, sizeof to);
        char buf[2048];
        ssize_t n = recv(cli, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, (size_t)n);
    }
    serving = false;
    echo.join();
    close(srv);
    close(cli);
    EXPECT_EQ(got.rfind("ping ", 0), 0u) << "no echo through the tunnel";

    conn->stopVPNTunnel();
    ASSERT_TRUE(eventually([&] { return conn->status() == ZvVpnStatus::disconnected; }, 10000));
    EXPECT_TRUE(eventually([&] { return table().find_first_not_of(" \n") == std::string::npos; }, 5000))
        << table();
}

}  // namespace
}  // namespace zvacc
