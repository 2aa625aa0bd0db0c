// vpn-ext: a demo tunnel extension for a Linux host, and the packet relay it
// uses (a fixture and an example; not installed).
//
//   vpn-ext [--far ADDR:PORT] [--register EP1,EP2] [--register-ca FILE]
//           [--wifi IF] [--cellular IF] [--log-file FILE]
//       Run by the tunnel host (ZV_TUNNEL_FD): a provider that forwards its
//       start, app-message and stop entries to one ZvPacketTunnelManager.
//       Once the tunnel is connected and the host hands over its packet
//       flow, every packet goes to ADDR:PORT as one UDP datagram and every
//       datagram from there goes back into the tunnel. The far end must be
//       reached outside the tunnel: the app puts it in the black list.
//       --register and --register-ca name the registration service a
//       measurement start registers with; --wifi and --cellular the links
//       it measures. --log-file installs a log plug-in that appends every
//       SDK line and every measurement event the extension hears to FILE,
//       and a line "-- flushed" at each flush.
//   vpn-ext relay --tun NAME --local ADDR:PORT [--far ADDR:PORT]
//       The same relay on a TUN device made by hand (`ip tuntap add`), for
//       the far end of a tunnel or a baseline without the SDK. Without
//       --far the peer is the sender of the latest datagram (packets before
//       the first are dropped): each tunnel session's extension sends from a
//       port of its own, and the relay follows the newest. Runs until
//       SIGTERM or SIGINT.
//
// Built from the installed SDK only (find_package(ZvAcc), ZvAcc::ZvVadAZU),
// as a host's own extension would be.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <zvacc/zv_acc_client.h>
#include <zvacc/zv_acc_plugin.h>
#include <zvacc/zv_link_kind.h>
#include <zvacc/zv_packet_tunnel_manager.h>
#include <zvacc/zv_packet_tunnel_provider.h>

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

bool sameAddr(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Moves packets between a TUN descriptor and one UDP peer until `stop`:
// a packet read is one datagram sent, a datagram from the peer one packet
// written. With a fixed far end, datagrams from anyone else are dropped;
// without one, the peer is whoever sent the latest datagram, so a new
// session (a new extension on a new port) takes over from the last.
void relay(int tun, int udp, std::optional<sockaddr_in> far, const std::atomic<bool> &stop) {
    char buf[65536];
    const bool fixed = far.has_value();
    std::optional<sockaddr_in> peer = far;
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    while (!stop.load() && !g_stop.load()) {
        int n = poll(fds, 2, 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            ssize_t len = read(tun, buf, sizeof buf);
            if (len > 0 && peer) sendto(udp, buf, (size_t)len, 0, (const sockaddr *)&*peer, sizeof *peer);
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t len = recvfrom(udp, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (len > 0 && !fixed) peer = from;
            if (len > 0 && sameAddr(from, *peer)) (void)!write(tun, buf, (size_t)len);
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

// A log plug-in that appends each line to a file as it comes; a flush
// leaves a mark, so a reader sees which lines were in before it.
class FileLogPlugin : public AccLogPlugin {
  public:
    explicit FileLogPlugin(FILE *f) : f_(f) {}
    ~FileLogPlugin() override { fclose(f_); }
    void append(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu_);
        fprintf(f_, "%s\n", line.c_str());
        fflush(f_);
    }
    void upLoadLogCacheIfNeed() override {}
    int64_t getLogLevel() override { return -1; }  // the app's sync sets it
    void writeLogWithMessage(const std::string &message) override { append(message); }
    void flushLogCacheToFile() override { append("-- flushed"); }
    void uploadLogFile() override {}
    void checkConfigWithIsWifi(bool) override {}

  private:
    std::mutex mu_;
    FILE *f_;
};

// The measurement events the extension hears, as the app should get them.
class EventLog : public ZvMeasureCallback {
  public:
    explicit EventLog(std::shared_ptr<FileLogPlugin> log) : log_(std::move(log)) {}
    void onStartZvAcc(int64_t code) override { log_->append("event onStartZvAcc " + std::to_string(code)); }
    void onStopZvAcc(int64_t code, const std::string &msg) override {
        log_->append("event onStopZvAcc " + std::to_string(code) + " " + msg);
    }
    void onAccException(int64_t code, const std::string &msg) override {
        log_->append("event onAccException " + std::to_string(code) + " " + msg);
    }
    void onRttChanged(int64_t type, int64_t rtt) override {
        log_->append("event onRttChanged " + std::to_string(type) + " " + std::to_string(rtt));
    }

  private:
    std::shared_ptr<FileLogPlugin> log_;
};

// The host's extension: every entry goes to the manager.
class DemoProvider : public ZvPacketTunnelProvider {
  public:
    explicit DemoProvider(std::optional<sockaddr_in> far)
        : far_(far), manager_(ZvPacketTunnelManager::create()) {}
    std::shared_ptr<ZvPacketTunnelManager> manager() const { return manager_; }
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
            fprintf(stderr, "vpn-ext: no packet relay: %s\n", tun < 0 ? "no packet flow" : "no far end");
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
            "usage: vpn-ext [--far ADDR:PORT] [--register EP1,EP2] [--register-ca FILE]\n"
            "               [--wifi IF] [--cellular IF] [--log-file FILE]\n"
            "       vpn-ext relay --tun NAME --local ADDR:PORT --far ADDR:PORT\n");
    return 2;
}

void onSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
    std::string tun, local, far, reg, regCa, wifi, cellular, logFile;
    for (int i = mode.empty() ? 1 : 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--tun") tun = argv[++i];
        else if (a == "--local") local = argv[++i];
        else if (a == "--far") far = argv[++i];
        else if (a == "--register") reg = argv[++i];
        else if (a == "--register-ca") regCa = argv[++i];
        else if (a == "--wifi") wifi = argv[++i];
        else if (a == "--cellular") cellular = argv[++i];
        else if (a == "--log-file") logFile = argv[++i];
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
    // The SDK's system-log lines (those no log plug-in takes) on stderr too,
    // which the tunnel host keeps.
    openlog("vpn-ext", LOG_PERROR | LOG_PID, LOG_USER);
    auto client = ZvAccClient::shared();
    // The links the measurement uses: Linux names no veth or ethernet link.
    for (auto [name, kind] : {std::pair{wifi, ZvLinkKind::wifi}, std::pair{cellular, ZvLinkKind::cellular}}) {
        if (name.empty()) continue;
        if (auto e = zvSetInterfaceKind(name, kind))
            return fprintf(stderr, "--wifi/--cellular: %s\n", e->localizedDescription().c_str()), 2;
    }
    if (!reg.empty()) {
        auto comma = reg.find(',');
        if (comma == std::string::npos) return usage();
        if (auto e = client->setupRegisterEndpoints(RegEnv::prod, reg.substr(0, comma), reg.substr(comma + 1)))
            return fprintf(stderr, "--register: %s\n", e->localizedDescription().c_str()), 2;
    }
    if (!regCa.empty())
        if (auto e = client->setupRegisterCaFile(regCa))
            return fprintf(stderr, "--register-ca: %s\n", e->localizedDescription().c_str()), 2;
    std::shared_ptr<FileLogPlugin> log;
    if (!logFile.empty()) {
        FILE *f = fopen(logFile.c_str(), "a");
        if (!f) return perror(logFile.c_str()), 1;
        log = std::make_shared<FileLogPlugin>(f);
        AccPluginManager::shared().setLogPlugin(log);
    }
    int rc;
    {
        DemoProvider provider(farAddr);
        std::shared_ptr<EventLog> events;
        if (log) {
            events = std::make_shared<EventLog>(log);
            provider.manager()->registerMeasureCallback(events);
        }
        rc = provider.run();
        if (events) provider.manager()->unRegisterMeasureCallback(events);
    }
    return rc;
}
