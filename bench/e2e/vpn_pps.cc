// The packet-rate benchmark's processes (e2e.py --only vpn): UDP datagrams
// through a TUN device, whoever carries them.
//
//   vpn_pps tunnel SOCKET WHITE FAR
//       The app: starts the demo extension's tunnel through the tunnel host
//       at SOCKET, with WHITE ("a.b.c.d/len") as the only included route
//       and FAR (the relay's far end) excluded; prints "ready" once
//       connected, stops the tunnel when stdin closes. ZV_DATA_DIR must be set.
//   vpn_pps sink ADDR:PORT [echo]
//       Counts the datagrams it receives (echoing each back with "echo")
//       until stdin closes; prints {"received", "seconds"}: the count and
//       the time from the first to the last.
//   vpn_pps send ADDR:PORT SIZE SECONDS
//       One way: sends SIZE-byte datagrams as fast as the socket takes them
//       for SECONDS; prints {"sent"}.
//   vpn_pps echo ADDR:PORT SIZE SECONDS WINDOW
//       Echoed: keeps WINDOW datagrams in flight (refilled after 50 ms of
//       silence) for SECONDS; prints {"echoed", "seconds", "sent"}.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/zv_tunnel_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"

using namespace zvacc;
using Clock = std::chrono::steady_clock;

namespace {

bool parseAddr(const std::string &text, sockaddr_in *a) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)atoi(text.c_str() + colon + 1));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// True once stdin has closed (or has data, which counts as closing).
bool stdinClosed(int timeoutMs) {
    pollfd p{0, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

int tunnel(const std::string &socket, const std::string &white, const std::string &far) {
    zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(socket));
    auto m = ZvTunnelProviderManager::create();
    auto p = std::make_shared<ZvTunnelProviderProtocol>();
    p->serverAddress = "127.0.0.1";
    p->providerBundleIdentifier = "com.bench.vpnext";
    m->protocolConfiguration = p;
    m->localizedDescription = "pps";
    m->enabled = true;
    std::promise<bool> saved;
    m->saveToPreferences([&](auto e) { saved.set_value(!e); });
    if (!saved.get_future().get()) return fprintf(stderr, "save failed\n"), 1;
    auto slash = white.find('/');
    int len = slash == std::string::npos ? 32 : atoi(white.c_str() + slash + 1);
    in_addr mask{htonl(len <= 0 ? 0 : 0xffffffffu << (32 - len))};
    char maskText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &mask, maskText, sizeof maskText);
    AccConfig config;
    config.groupId = "group.bench.pps";
    ZvTunnel::syncAccSettingToVPN sync;
    sync.logLevel = LogLevel::error;
    sync.ipList.whiteList = {std::make_shared<Ipv4Route>(white.substr(0, slash), maskText)};
    sync.ipList.blackList = {std::make_shared<Ipv4Route>(far)};
    auto conn = m->connection();
    if (conn->startVPNTunnel({{kZvTunnelConfigKey, *config.toJson().value},
                              {kZvTunnelSyncKey, zv_msg_encode(ZvTunnel::AppMsg{sync})}}))
        return fprintf(stderr, "start refused\n"), 1;
    auto t0 = Clock::now();
    while (conn->status() != ZvVpnStatus::connected) {
        if (since(t0) > 10) return fprintf(stderr, "not connected\n"), 1;
        usleep(10000);
    }
    printf("ready\n");
    fflush(stdout);
    while (!stdinClosed(-1)) {
    }
    conn->stopVPNTunnel();
    for (t0 = Clock::now(); conn->status() != ZvVpnStatus::disconnected && since(t0) < 5;) usleep(10000);
    _exit(0);
}

int sink(const sockaddr_in &at, bool echo) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (bind(s, (const sockaddr *)&at, sizeof at) != 0) return perror("bind"), 1;
    printf("listening\n");
    fflush(stdout);
    long count = 0;
    Clock::time_point first{}, last{};
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{s, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n;
        while ((n = recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &fl)) > 0) {
            last = Clock::now();
            if (count++ == 0) first = last;
            if (echo) sendto(s, buf, (size_t)n, 0, (sockaddr *)&from, fl);
        }
    }
    printf("{\"received\": %ld, \"seconds\": %.6f}\n", count,
           count > 1 ? std::chrono::duration<double>(last - first).count() : 0.0);
    return 0;
}

int send(const sockaddr_in &to, size_t size, double seconds) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (connect(s, (const sockaddr *)&to, sizeof to) != 0) return perror("connect"), 1;
    std::string payload(size, 'p');
    long sent = 0;
    auto t0 = Clock::now();
    while (since(t0) < seconds)
        for (int i = 0; i < 64; i++) sent += ::send(s, payload.data(), size, 0) > 0;
    printf("{\"sent\": %ld}\n", sent);
    return 0;
}

int echo(const sockaddr_in &to, size_t size, double seconds, int window) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (connect(s, (const sockaddr *)&to, sizeof to) != 0) return perror("connect"), 1;
    std::string payload(size, 'e');
    char buf[65536];
    long echoed = 0, sent = 0;
    auto t0 = Clock::now();
    while (since(t0) < seconds) {
        for (int i = 0; i < window; i++) sent += ::send(s, payload.data(), size, 0) > 0;
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, 50) > 0 && since(t0) < seconds)
            while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                echoed++;
                sent += ::send(s, payload.data(), size, 0) > 0;
            }
    }
    printf("{\"echoed\": %ld, \"seconds\": %.6f, \"sent\": %ld}\n", echoed, since(t0), sent);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    sockaddr_in a{};
    if (mode == "tunnel" && argc == 5) return tunnel(argv[2], argv[3], argv[4]);
    if (mode == "sink" && argc >= 3 && parseAddr(argv[2], &a))
        return sink(a, argc > 3 && strcmp(argv[3], "echo") == 0);
    if (mode == "send" && argc == 5 && parseAddr(argv[2], &a)) return send(a, atoi(argv[3]), atof(argv[4]));
    if (mode == "echo" && argc == 6 && parseAddr(argv[2], &a))
        return echo(a, atoi(argv[3]), atof(argv[4]), atoi(argv[5]));
    fprintf(stderr,
            "usage: vpn_pps tunnel SOCKET WHITE FAR | sink ADDR:PORT [echo] |\n"
            "       send ADDR:PORT SIZE SECONDS | echo ADDR:PORT SIZE SECONDS WINDOW\n");
    return 2;
}
