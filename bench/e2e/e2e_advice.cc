// The measuring process of the advice benchmark (e2e.py --only
// measure-advice), run in the client namespace: a host on ZvAccClient in
// SOCKS5 mode measuring its links while a fault is made, and beside it, in
// the same process and on the same fault, a bare loop noticing that fault
// under the same thresholds. One JSON line per run: the milliseconds from
// the fault to the host callback and to the bare loop's notice, and the
// bound the settings give.
//   slow    the master link slow from the start; from startMeasure to
//           onStartZvAcc. Bare: a timerfd loop probing the master that skips
//           the selection time and averages one window of `time`.
//   silent  the acceleration path silenced while accelerating; to
//           onAccException(-6). Bare: a timerfd loop probing through the
//           proxy that counts probes lost in a row (`pingTimeout` each).
//   lost    the cellular link taken down while accelerating; to
//           onStopZvAcc(1). Bare: an rtnetlink listener seeing the link go,
//           plus delayRemindTime on a timerfd.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_if_kind.h"
#include "platform/zv_sockopt.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "speedtest/metric_socks5.h"
#include "speedtest/probe_msg.h"
#include "zvacc/zvacc.h"

using namespace zvacc;

namespace {

// Selection of the best probe address: the service's fixed setting.
constexpr int64_t kSelectMs = 1500;
// The network monitor's debounce.
constexpr int64_t kDebounceMs = 500;
// Probes lost in a row that trip the loss check: the fallback without SLA
// thresholds from registration.
constexpr int64_t kLossCount = 4;

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One host callback of each kind, first time seen.
class Host : public ZvMeasureCallback {
  public:
    void onStartZvAcc(int64_t) override { mark("start"); }
    void onStopZvAcc(int64_t code, const std::string &) override {
        mark("stop " + std::to_string(code));
    }
    void onAccException(int64_t code, const std::string &) override {
        mark("exception " + std::to_string(code));
    }
    void reset() {
        std::lock_guard<std::mutex> l(mu_);
        at_.clear();
    }
    // The time of the first such callback, or -1 after timeout_ms.
    double wait(const std::string &what, int timeout_ms) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return at_.count(what); });
        return at_.count(what) ? at_[what] : -1;
    }

  private:
    void mark(const std::string &what) {
        const double t = now_ms();
        std::lock_guard<std::mutex> l(mu_);
        at_.emplace(what, t);
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, double> at_;
};

// One command to the probe server's control socket.
bool echo_control(const std::string &path, const std::string &line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = false;
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        const std::string l = line + "\n";
        if (write(fd, l.data(), l.size()) == (ssize_t)l.size()) {
            char ch;
            std::string reply;
            while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
            ok = reply.find("\"ok\":true") != std::string::npos;
        }
    }
    if (fd >= 0) close(fd);
    return ok;
}

struct Args {
    std::string kind, probe, echo_ctl, node, token, wifi = "wl0", cellular = "ww0", wifi_ip;
    int reps = 3, socks_port = 21080;
    int64_t interval = 100, time = 1000, ping_timeout = 300, delay_remind = 1000, rtt = 90,
            delay_ms = 150;
};

sockaddr_in to_addr(const std::string &ip_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip_port.substr(0, ip_port.rfind(':')).c_str(), &a.sin_addr);
    a.sin_port = htons((uint16_t)atoi(ip_port.c_str() + ip_port.rfind(':') + 1));
    return a;
}

int timer(int64_t first_ms, int64_t every_ms) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its{};
    its.it_value.tv_sec = first_ms / 1000;
    its.it_value.tv_nsec = (first_ms % 1000) * 1000000L + (first_ms == 0 ? 1 : 0);
    its.it_interval.tv_sec = every_ms / 1000;
    its.it_interval.tv_nsec = (every_ms % 1000) * 1000000L;
    timerfd_settime(fd, 0, &its, nullptr);
    return fd;
}

// Bare slow-master check: probes over the Wi-Fi link every interval; after
// the selection time, the first window of `time` is averaged (answers within
// pingTimeout) and compared with the RTT threshold. The time of the notice.
double bare_slow(const Args &a, double t0, std::atomic<bool> &quit) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    zv_sock_bind_device(fd, a.wifi.c_str());
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, a.wifi_ip.c_str(), &local.sin_addr);
    bind(fd, (sockaddr *)&local, sizeof local);
    const sockaddr_in dst = to_addr(a.probe);
    const int tfd = timer(0, a.interval);
    std::map<uint64_t, double> sent;
    uint64_t next = 0;
    double first = -1, sum = 0, notice = -1;
    int count = 0;
    uint8_t buf[2048];
    while (notice < 0 && !quit) {
        pollfd p[2] = {{tfd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        if (p[0].revents & POLLIN) {
            uint64_t ticks;
            if (read(tfd, &ticks, 8) == 8) {
                const uint64_t id = next++;
                const double t = now_ms();
                const size_t len = probe_build_direct(buf, sizeof buf, (uint64_t)t, id, "1");
                sent[id] = t;
                sendto(fd, buf, len, 0, (const sockaddr *)&dst, sizeof dst);
            }
        }
        if (p[1].revents & POLLIN) {
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            probe_reply r;
            if (got <= 0 || !probe_parse_direct(buf, (size_t)got, &r)) continue;
            auto it = sent.find(r.id);
            if (it == sent.end()) continue;
            const double t = now_ms(), rtt = t - it->second;
            sent.erase(it);
            if (t < t0 + kSelectMs) continue;
            if (first < 0) first = t;
            if (rtt < a.ping_timeout) {
                sum += rtt;
                count++;
            }
            if (t - first >= a.time) {
                if (count && sum / count > a.rtt) notice = t;
                first = -1, sum = 0, count = 0;
            }
        }
    }
    close(tfd);
    close(fd);
    return notice;
}

// Bare silent-path check: probes through the proxy every interval; a probe
// without an answer within pingTimeout is lost; lossCount lost in a row
// after the fault is the notice.
struct BareSilent {
    int udp = -1, ctrl = -1;
    sockaddr_in relay{};
    std::atomic<double> fault{-1};
    std::atomic<bool> quit{false};
    std::atomic<int> answered{0};
    double notice = -1;

    bool open(const Args &a) {
        uint16_t port = 0;
        if (CreateAccProxyConn("127.0.0.1", a.socks_port, "", "", &port, &udp, &ctrl) != 0)
            return false;
        relay.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
        relay.sin_port = port;
        return true;
    }
    void run(const Args &a) {
        const sockaddr_in dst = to_addr(a.probe);
        const int tfd = timer(0, a.interval);
        std::map<uint64_t, double> sent;
        uint64_t next = 0;
        int64_t lost = 0;
        uint8_t buf[2048];
        while (notice < 0 && !quit) {
            pollfd p[2] = {{tfd, POLLIN, 0}, {udp, POLLIN, 0}};
            poll(p, 2, 20);
            const double t = now_ms();
            // Lost probes are counted as they time out, as the service does.
            for (auto it = sent.begin(); it != sent.end();) {
                if (t - it->second < a.ping_timeout) break;
                it = sent.erase(it);
                if (fault >= 0 && ++lost >= kLossCount) notice = t;
            }
            if (notice >= 0) break;
            if (p[0].revents & POLLIN) {
                uint64_t ticks;
                if (read(tfd, &ticks, 8) == 8) {
                    const uint64_t id = next++;
                    const size_t len = probe_build_proxied(buf, sizeof buf, dst.sin_addr.s_addr,
                                                           dst.sin_port, a.probe, (uint64_t)t, id,
                                                           "Redundant");
                    sent[id] = t;
                    sendto(udp, buf, len, 0, (const sockaddr *)&relay, sizeof relay);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t got = recv(udp, buf, sizeof buf, 0);
                probe_reply r;
                if (got > 0 && probe_parse_proxied(buf, (size_t)got, &r) && sent.erase(r.id)) {
                    lost = 0;
                    answered++;
                }
            }
        }
        close(tfd);
    }
    ~BareSilent() {
        if (udp >= 0) close(udp);
        if (ctrl >= 0) close(ctrl);
    }
};

// Bare lost-link check: an rtnetlink listener; the link seen without
// IFF_RUNNING (or gone), then delayRemindTime on a timerfd.
double bare_lost(const Args &a, int nl, std::atomic<bool> &quit) {
    const unsigned index = if_nametoindex(a.cellular.c_str());
    double seen = -1;
    char buf[16384];
    while (seen < 0 && !quit) {
        pollfd p{nl, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = recv(nl, buf, sizeof buf, 0);
        unsigned left = got > 0 ? (unsigned)got : 0;
        for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
            auto *ifi = (ifinfomsg *)NLMSG_DATA(h);
            if ((unsigned)ifi->ifi_index != index) continue;
            if (h->nlmsg_type == RTM_DELLINK || !(ifi->ifi_flags & IFF_RUNNING)) {
                seen = now_ms();
                break;
            }
        }
    }
    if (seen < 0) return -1;
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec its{};
    its.it_value.tv_sec = a.delay_remind / 1000;
    its.it_value.tv_nsec = (a.delay_remind % 1000) * 1000000L;
    timerfd_settime(tfd, 0, &its, nullptr);
    uint64_t ticks;
    const bool fired = read(tfd, &ticks, 8) == 8;
    close(tfd);
    return fired ? now_ms() : -1;
}

bool set_link(const std::string &dev, bool up) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", dev.c_str());
    bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    if (up)
        r.ifr_flags |= IFF_UP;
    else
        r.ifr_flags &= ~IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    close(fd);
    return ok;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const double end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::shared_ptr<ZvMeasureConfig> settings(const Args &a) {
    auto c = std::make_shared<ZvMeasureConfig>();
    c->addr = a.probe;
    c->interval = a.interval;
    c->time = a.time;
    c->rtt = a.rtt;
    // The quick window never advises: the primary window decides.
    c->quickTime = a.time;
    c->quickRtt = 1000000;
    c->pingTimeout = a.ping_timeout;
    c->delayRemindTime = a.delay_remind;
    return c;
}

bool measuring_idle(ZvAccClient &client) {
    return client.impl().measureManager()->status() == ZvMeasureManager::Status::idle;
}

bool accelerate(ZvAccClient &client, const Args &a) {
    if (client.isStart()) return true;
    auto acc = std::make_shared<AccConfig>();
    const size_t colon = a.node.rfind(':');
    acc->node = std::make_shared<AccNode>(std::vector<std::string>{a.node.substr(0, colon)},
                                          atoi(a.node.c_str() + colon + 1));
    acc->accMode = AccMode::redundant;
    acc->socksProxyPort = a.socks_port;
    acc->pingInterval = 1;
    client.start(acc);
    return wait_until([&] { return client.isStart(); }, 20000);
}

void print(const Args &a, int rep, double sdk, double bare, int64_t bound) {
    printf("{\"case\":\"%s\",\"rep\":%d,\"sdk_ms\":%.1f,\"bare_ms\":%.1f,\"bound_ms\":%ld}\n",
           a.kind.c_str(), rep, sdk, bare, (long)bound);
    fflush(stdout);
}

int usage() {
    fprintf(stderr,
            "usage: e2e_advice slow|silent|lost --probe IP:PORT --echo-ctl SOCK --node IP:PORT\n"
            "       --token T --wifi-ip IP [--reps N] [--interval MS] [--time MS]\n"
            "       [--ping-timeout MS] [--delay-remind MS] [--rtt MS] [--delay MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    Args a;
    a.kind = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--probe") a.probe = v;
        else if (k == "--echo-ctl") a.echo_ctl = v;
        else if (k == "--node") a.node = v;
        else if (k == "--token") a.token = v;
        else if (k == "--wifi-ip") a.wifi_ip = v;
        else if (k == "--reps") a.reps = atoi(v.c_str());
        else if (k == "--interval") a.interval = atol(v.c_str());
        else if (k == "--time") a.time = atol(v.c_str());
        else if (k == "--ping-timeout") a.ping_timeout = atol(v.c_str());
        else if (k == "--delay-remind") a.delay_remind = atol(v.c_str());
        else if (k == "--rtt") a.rtt = atol(v.c_str());
        else if (k == "--delay") a.delay_ms = atol(v.c_str());
        else return usage();
    }
    if (a.probe.empty() || a.echo_ctl.empty()) return usage();

    zv_if_kind_set(a.wifi.c_str(), ZV_IF_WIFI);
    zv_if_kind_set(a.cellular.c_str(), ZV_IF_CELLULAR);
    ZvNetworkMonitor::shared()->currentState();  // the first path
    // Its first notice comes after the debounce; a measurement started
    // before would wait for it in the first run only.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDebounceMs + 300));
    // The benchmark times advice, not registration: the node is given and
    // its token handed over as registration would.
    const std::string token = a.token;
    zv_seams().registerFlow = [token](const ZvRegisterParam &, AccMode) {
        return ZvResult<RegisterResult>::ok(RegisterResult{nullptr, token});
    };
    zv_seams().invalidateRegistration = [] {};
    zv_seams().sendMessage = [](const std::string &, bool,
                                std::function<void(const std::string &)>) {};
    auto client = ZvAccClient::create();
    client->setAccType(AccType::socks5);
    client->setupDatakey("bench-key", "bench-device");
    auto host = std::make_shared<Host>();
    client->registerMeasureCallback(host);
    const int timeout = 30000;

    for (int rep = 0; rep < a.reps; rep++) {
        host->reset();
        std::atomic<bool> quit{false};
        if (a.kind == "slow") {
            const std::string rule = "{\"cmd\":\"set\",\"name\":\"1\",\"delay_ms\":" +
                                     std::to_string(a.delay_ms) + "}";
            if (!echo_control(a.echo_ctl, rule)) return fprintf(stderr, "echo control\n"), 1;
            const double t0 = now_ms();
            std::atomic<double> bare{-1};
            std::thread t([&] { bare = bare_slow(a, t0, quit); });
            client->startMeasure(settings(a));
            const double sdk = host->wait("start", timeout);
            wait_until([&] { return bare >= 0; }, timeout);
            quit = true;
            t.join();
            print(a, rep, sdk < 0 ? -1 : sdk - t0, bare < 0 ? -1 : bare - t0,
                  kSelectMs + a.time + a.interval);
            client->stopMeasure();
            wait_until([&] { return measuring_idle(*client); }, 5000);
        } else if (a.kind == "silent") {
            echo_control(a.echo_ctl, "{\"cmd\":\"clear\"}");
            if (!accelerate(*client, a)) return fprintf(stderr, "no acceleration\n"), 1;
            BareSilent bare;
            if (!bare.open(a)) return fprintf(stderr, "no proxy association\n"), 1;
            std::thread t([&] { bare.run(a); });
            client->startMeasure(settings(a));
            // Past the selection, with the master's answers in a row and the
            // bare loop's path answering.
            std::this_thread::sleep_for(std::chrono::milliseconds(kSelectMs + 1500));
            if (!wait_until([&] { return bare.answered > 5; }, 5000))
                fprintf(stderr, "bare loop: no answer through the proxy\n");
            const double t0 = now_ms();
            bare.fault = t0;
            echo_control(a.echo_ctl, "{\"cmd\":\"set\",\"name\":\"Redundant\",\"silent\":true}");
            const double sdk = host->wait("exception -6", timeout);
            wait_until([&] { return bare.notice >= 0; }, timeout);
            bare.quit = true;
            t.join();
            print(a, rep, sdk < 0 ? -1 : sdk - t0, bare.notice < 0 ? -1 : bare.notice - t0,
                  kLossCount * a.interval + a.ping_timeout);
            client->stop();
            client->stopMeasure();
            wait_until([&] { return measuring_idle(*client) && !client->isStart(); }, 5000);
        } else if (a.kind == "lost") {
            if (!accelerate(*client, a)) return fprintf(stderr, "no acceleration\n"), 1;
            client->startMeasure(settings(a));
            std::this_thread::sleep_for(std::chrono::milliseconds(kSelectMs + 500));
            const int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
            sockaddr_nl sa{};
            sa.nl_family = AF_NETLINK;
            sa.nl_groups = RTMGRP_LINK;
            bind(nl, (sockaddr *)&sa, sizeof sa);
            std::atomic<double> bare{-1};
            std::thread t([&] { bare = bare_lost(a, nl, quit); });
            const double t0 = now_ms();
            if (!set_link(a.cellular, false)) return fprintf(stderr, "link down\n"), 1;
            const double sdk = host->wait("stop 1", timeout);
            wait_until([&] { return bare >= 0; }, timeout);
            quit = true;
            t.join();
            close(nl);
            print(a, rep, sdk < 0 ? -1 : sdk - t0, bare < 0 ? -1 : bare - t0,
                  kDebounceMs + a.delay_remind);
            client->stopMeasure();
            set_link(a.cellular, true);
            wait_until([&] { return measuring_idle(*client) &&
                                    ZvNetworkMonitor::shared()->currentState() == 3; },
                       5000);
        } else {
            return usage();
        }
    }
    client->stop();
    client->stopMeasure();
    wait_until([&] { return measuring_idle(*client); }, 5000);
    client->unRegisterMeasureCallback(host);
    return 0;
}
