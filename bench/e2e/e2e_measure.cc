// The measuring process of the end-to-end measurement benchmark: probes the
// given links (and, with --proxy, the redundant path through a SOCKS5 proxy)
// for a while, either with the engine's measurement service ("service") or
// with a bare timerfd loop sending the same datagrams over the same links
// ("bare"), and prints one JSON line: answered RTTs, probes sent, CPU
// seconds and resident memory before and after. Kept to that so the
// process's CPU time is the probing's.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_sockopt.h"
#include "speedtest/metric_socks5.h"
#include "speedtest/probe_msg.h"
#include "zv_engine.h"

namespace {

// Parsed from each --link NAME,DEV,IP; the name tags every probe sent on that link, and in service
// mode atoi of it is also passed with the link's event.
struct Link {
    std::string name, dev, ip;  // name: "1" or "0"
};

// Guards g_rtts and g_samples, which the service callback or the bare loop fills and main prints
// at the end.
std::mutex g_mu;
std::vector<uint64_t> g_rtts;
// In service mode, every metric output delivered; in bare mode, every probe sent, so the two modes
// count different things.
uint64_t g_samples = 0;

// Reads the VmRSS line of /proc/self/status; atol skips the spaces after the colon and stops at "
// kB", and 0 is returned if the line is absent.
long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

// User plus system time of the whole process, all threads included, so engine threads count in
// service mode.
double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t mono_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Configures and starts the engine's measurement service, then returns; probing runs on the
// service's threads while main sleeps. With interval 100 the config is
// {"probeCfg":{"FastProbeInterval":100,"NormalProbeInterval":100,"minTimeForSelectProbePoint":0}},
// so probing runs at one rate with no selection delay.
void run_service(const std::string &probe, int interval, const std::vector<Link> &links,
                 const std::string &proxy) {
    const std::string cfg = "{\"probeCfg\":{\"FastProbeInterval\":" + std::to_string(interval) +
                            ",\"NormalProbeInterval\":" + std::to_string(interval) +
                            ",\"minTimeForSelectProbePoint\":0}}";
    for (int64_t m : {2, 100}) SetMetricConfig(m, cfg.c_str(), false);
    const std::string ip = probe.substr(0, probe.find(':'));
    zv_probe_addr addr{ip.c_str(), atoi(probe.c_str() + probe.find(':') + 1)};
    AddProbeAddrs(&addr, 1);
    zv_metric_callbacks cbs{};
    cbs.notifyMetricOutput = [](void *, zv_metric_output o) {
        std::lock_guard<std::mutex> l(g_mu);
        g_samples++;
        // Only outputs that carry a public address count as answered RTTs.
        if (o.public_addr && o.public_addr[0]) g_rtts.push_back(o.rtt);
    };
    StartZvMetricService(nullptr, 2, "", cbs);
    // The first --link is reported as the master link, every later one as not.
    bool master = true;
    for (const Link &l : links) {
        SendZvMetricPhyEvent({master, l.name.c_str(), true, l.ip.c_str(), atoi(l.name.c_str())});
        master = false;
    }
    if (!proxy.empty()) SendZvMetricAccEvent({2, true, 2, true, proxy.c_str(), "", ""});
}

// The bare loop: one socket per link (and one through the relay), one
// timerfd, epoll; RTT from the stored send time.
struct BareSock {
    int fd;
    std::string name;
    bool proxied;
    sockaddr_in to;
    uint64_t next_id = 0;
    std::map<uint64_t, uint64_t> sent;
};

// Each direct socket is bound to both its device and its address so its probes leave on that link;
// a failed proxy association leaves only the direct sockets.
void run_bare(const std::string &probe, int interval, const std::vector<Link> &links,
              const std::string &proxy, int seconds) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    inet_pton(AF_INET, probe.substr(0, probe.find(':')).c_str(), &dst.sin_addr);
    dst.sin_port = htons((uint16_t)atoi(probe.c_str() + probe.find(':') + 1));
    std::vector<BareSock> socks;
    for (const Link &l : links) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        zv_sock_bind_device(fd, l.dev.c_str());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, l.ip.c_str(), &a.sin_addr);
        bind(fd, (sockaddr *)&a, sizeof a);
        socks.push_back({fd, l.name, false, dst, 0, {}});
    }
    if (!proxy.empty()) {
        uint16_t relay = 0;
        int udp = -1, ctrl = -1;
        const std::string pip = proxy.substr(0, proxy.find(':'));
        if (CreateAccProxyConn(pip.c_str(), atoi(proxy.c_str() + proxy.find(':') + 1), "", "",
                               &relay, &udp, &ctrl) == 0) {
            sockaddr_in r{};
            r.sin_family = AF_INET;
            inet_pton(AF_INET, pip.c_str(), &r.sin_addr);
            r.sin_port = relay;
            socks.push_back({udp, "Redundant", true, r, 0, {}});
        }
    }
    int ep = epoll_create1(0);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    itimerspec its{};
    its.it_interval.tv_sec = interval / 1000;
    its.it_interval.tv_nsec = (interval % 1000) * 1000000L;
    // The first tick comes one interval after start; an interval of 0 leaves both values zero,
    // which disarms the timer and sends nothing.
    its.it_value = its.it_interval;
    timerfd_settime(tfd, 0, &its, nullptr);
    // The timer is tagged UINT64_MAX so it cannot clash with a socket index in data.u64.
    epoll_event ev{EPOLLIN, {.u64 = UINT64_MAX}};
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    for (size_t i = 0; i < socks.size(); i++) {
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, socks[i].fd, &ev);
    }
    const uint64_t end = mono_ms() + (uint64_t)seconds * 1000;
    uint8_t buf[2048];
    while (mono_ms() < end) {
        epoll_event evs[8];
        // The 100 ms timeout lets the deadline be checked even when nothing arrives.
        int n = epoll_wait(ep, evs, 8, 100);
        for (int i = 0; i < n; i++) {
            if (evs[i].data.u64 == UINT64_MAX) {
                uint64_t ticks;
                // The tick count is ignored: a late wake-up sends one probe per socket, not one
                // per missed tick.
                if (read(tfd, &ticks, 8) != 8) continue;
                for (BareSock &s : socks) {
                    // Ids are per socket, so each socket matches replies only against its own sent
                    // map.
                    const uint64_t id = s.next_id++, now = mono_ms();
                    size_t len;
                    if (s.proxied) {
                        len = probe_build_proxied(buf, sizeof buf, dst.sin_addr.s_addr,
                                                  dst.sin_port, probe, now, id, s.name);
                    } else {
                        len = probe_build_direct(buf, sizeof buf, now, id, s.name);
                    }
                    s.sent[id] = now;
                    sendto(s.fd, buf, len, 0, (sockaddr *)&s.to, sizeof s.to);
                    std::lock_guard<std::mutex> l(g_mu);
                    g_samples++;
                }
                continue;
            }
            BareSock &s = socks[evs[i].data.u64];
            ssize_t got = recv(s.fd, buf, sizeof buf, 0);
            if (got <= 0) continue;
            probe_reply r;
            const bool ok = s.proxied ? probe_parse_proxied(buf, (size_t)got, &r)
                                      : probe_parse_direct(buf, (size_t)got, &r);
            // A reply that fails to parse, or whose id is unknown or already answered, is dropped;
            // unanswered probes stay in sent until the loop ends.
            auto it = ok ? s.sent.find(r.id) : s.sent.end();
            if (it == s.sent.end()) continue;
            std::lock_guard<std::mutex> l(g_mu);
            // RTT in whole milliseconds, from the send time stored for that id.
            g_rtts.push_back(mono_ms() - it->second);
            s.sent.erase(it);
        }
    }
    for (BareSock &s : socks) close(s.fd);
    close(tfd);
    close(ep);
}

}  // namespace

// Flags are read in pairs: an unknown flag or a trailing flag without a value is ignored, and any
// kind other than "service" runs the bare loop.
int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: e2e_measure service|bare --probe IP:PORT --interval MS --seconds S\n"
                "                   --link NAME,DEV,IP [--link ...] [--proxy IP:PORT]\n");
        return 2;
    }
    const std::string kind = argv[1];
    std::string probe, proxy;
    int interval = 1000, seconds = 10;
    std::vector<Link> links;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--probe")
            probe = v;
        else if (a == "--interval")
            interval = atoi(v.c_str());
        else if (a == "--seconds")
            seconds = atoi(v.c_str());
        else if (a == "--proxy")
            proxy = v;
        else if (a == "--link") {
            const size_t c1 = v.find(','), c2 = v.find(',', c1 + 1);
            links.push_back({v.substr(0, c1), v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1)});
        }
    }
    const long rss0 = rss_kb();
    const double cpu0 = cpu_s();
    if (kind == "service") {
        run_service(probe, interval, links, proxy);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        run_bare(probe, interval, links, proxy, seconds);
    }
    // CPU and memory are read before the service is stopped, so its teardown is not counted.
    const double cpu = cpu_s() - cpu0;
    const long rss1 = rss_kb();
    if (kind == "service") StopZvMetricService();
    // Holding the lock keeps a late service callback from appending while the list is printed.
    std::lock_guard<std::mutex> l(g_mu);
    printf("{\"samples\":%lu,\"cpu_s\":%.4f,\"rss_kb_start\":%ld,\"rss_kb_end\":%ld,\"rtts\":[",
           (unsigned long)g_samples, cpu, rss0, rss1);
    for (size_t i = 0; i < g_rtts.size(); i++) printf(i ? ",%lu" : "%lu", (unsigned long)g_rtts[i]);
    printf("]}\n");
    return 0;
}
