// vpn-ext: a demo tunnel extension for a Linux host, and the packet relay it
// uses (a fixture and an example; not installed).
//
//   vpn-ext [--far ADDR:PORT] [--wifi IFNAME] [--cellular IFNAME]
//       Run by the tunnel host (ZV_TUNNEL_FD): a provider that forwards its
//       start, app-message and stop entries to one ZvPacketTunnelManager.
//       Once the tunnel is connected and the host hands over its packet
//       flow, every packet goes to ADDR:PORT as one UDP datagram and every
//       datagram from there goes back into the tunnel. The far end must be
//       reached outside the tunnel: the app puts it in the black list.
//       --wifi and --cellular name the links its measurement probes where
//       the kernel cannot tell (veth pairs in test namespaces).
//   vpn-ext relay --tun NAME --local ADDR:PORT [--far ADDR:PORT]
//       The same relay on a TUN device made by hand (`ip tuntap add`), for
//       the far end of a tunnel or a baseline without the SDK. Without
//       --far the peer is the sender of the first datagram (packets before
//       it are dropped). Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/zv_if_kind.h"
#include "platform/zv_packet_tunnel_provider.h"
#include "sdk/Core/VPN/zv_packet_tunnel_manager.h"
#include "sdk/Utils/zv_logger.h"

using namespace zvacc;

namespace {

std::atomic<bool> g_stop{false};

std::optional<sockaddr_in> parseAddr(const std::string &text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    char *end = nullptr;
    long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end || port < 0 || port > 65535) return std::nullopt;
    a.sin_port = htons((uint16_t)port);
    return a;
}

int openTun(const std::string &name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves packets between a TUN descriptor and one UDP peer until `stop`:
// a packet read is one datagram sent, a datagram from the peer one packet
// written. Datagrams from anyone else are dropped. Without a peer, the
// first sender becomes it.
void relay(int tun, int udp, std::optional<sockaddr_in> far, const std::atomic<bool> &stop) {
    char buf[65536];
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    while (!stop.load() && !g_stop.load()) {
        int n = poll(fds, 2, 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            ssize_t len = read(tun, buf, sizeof buf);
            if (len > 0 && far) sendto(udp, buf, (size_t)len, 0, (const sockaddr *)&*far, sizeof *far);
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t len = recvfrom(udp, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (len > 0 && !far) far = from;
            if (len > 0 && from.sin_addr.s_addr == far->sin_addr.s_addr && from.sin_port == far->sin_port)
                (void)!write(tun, buf, (size_t)len);
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
}

int udpSocket(const std::optional<sockaddr_in> &local) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (local && bind(s, (const sockaddr *)&*local, sizeof *local) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The host's extension: every entry goes to the manager.
class DemoProvider : public ZvPacketTunnelProvider {
  public:
    explicit DemoProvider(std::optional<sockaddr_in> far)
        : far_(far), manager_(ZvPacketTunnelManager::create()) {}
    ~DemoProvider() override { stopRelay(); }

    void startTunnel(const ZvTunnelOptions &options, Completion completion) override {
        manager_->startTunnel(this, options, [this, completion](std::optional<ZvTunnelError> e) {
            completion(e);
            if (!e) startRelay();
        });
    }
    void stopTunnel(std::function<void()> completion) override {
        stopRelay();
        manager_->stopTunnel();
        completion();
    }
    void handleAppMessage(const std::string &bytes, ReplyCompletion completion) override {
        manager_->handleAppMessage(bytes, std::move(completion));
    }

  private:
    void startRelay() {
        int tun = packetFlow();
        if (tun < 0 || !far_) {
            ZVLOG_W(std::string("no packet relay: ") + (tun < 0 ? "no packet flow" : "no far end"));
            return;
        }
        int udp = udpSocket(std::nullopt);
        if (udp < 0) return;
        relayStop_ = false;
        relay_ = std::thread([this, tun, udp] {
            relay(tun, udp, far_, relayStop_);
            close(udp);
        });
    }
    void stopRelay() {
        relayStop_ = true;
        if (relay_.joinable()) relay_.join();
    }

    std::optional<sockaddr_in> far_;
    std::shared_ptr<ZvPacketTunnelManager> manager_;
    std::atomic<bool> relayStop_{false};
    std::thread relay_;
};

int usage() {
    fprintf(stderr,
            "usage: vpn-ext [--far ADDR:PORT] [--wifi IFNAME] [--cellular IFNAME]\n"
            "       vpn-ext relay --tun NAME --local ADDR:PORT --far ADDR:PORT\n");
    return 2;
}

void onSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
    std::string tun, local, far, wifi, cellular;
    for (int i = mode.empty() ? 1 : 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--tun") tun = argv[++i];
        else if (a == "--local") local = argv[++i];
        else if (a == "--far") far = argv[++i];
        else if (a == "--wifi" && mode.empty()) wifi = argv[++i];
        else if (a == "--cellular" && mode.empty()) cellular = argv[++i];
        else return usage();
    }
    auto farAddr = parseAddr(far);
    if (!far.empty() && !farAddr) return usage();

    if (mode == "relay") {
        auto localAddr = parseAddr(local);
        if (tun.empty() || !localAddr) return usage();
        signal(SIGTERM, onSignal);
        signal(SIGINT, onSignal);
        int t = openTun(tun);
        if (t < 0) return perror(("tun " + tun).c_str()), 1;
        int u = udpSocket(localAddr);
        if (u < 0) return perror(("udp " + local).c_str()), 1;
        std::atomic<bool> never{false};
        relay(t, u, farAddr, never);
        return 0;
    }
    if (!mode.empty()) return usage();
    if (!wifi.empty()) zv_if_kind_set(wifi.c_str(), ZV_IF_WIFI);
    if (!cellular.empty()) zv_if_kind_set(cellular.c_str(), ZV_IF_CELLULAR);
    ZvLogger::setSystemLogToStderr(true);
    DemoProvider provider(farAddr);
    return provider.run();
}
