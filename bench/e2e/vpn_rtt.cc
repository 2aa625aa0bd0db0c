// Provider-message round trips through zv-tunnel-hostd and the test
// extension (1 KiB echoed), next to a bare UNIX-socket echo between two
// processes in the same run. Prints one JSON line:
// {"vpn_p50_us", "vpn_p99_us", "bare_p50_us", "bare_p99_us", "count"}.
// Usage: vpn_rtt <daemon socket> <count>; the daemon's registry names the
// test extension under "com.bench.ext" and allows the caller's uid.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_manager.h"

using namespace zvacc;
using Clock = std::chrono::steady_clock;

static double pct(std::vector<double> v, int p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * (size_t)p / 100)];
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    int count = atoi(argv[2]);
    zvSetTunnelHost(std::make_shared<ZvTunnelHostClient>(argv[1]));
    auto m = ZvTunnelProviderManager::create();
    m->protocolConfiguration = std::make_shared<ZvTunnelProviderProtocol>();
    m->protocolConfiguration->serverAddress = "127.0.0.1";
    m->protocolConfiguration->providerBundleIdentifier = "com.bench.ext";
    m->localizedDescription = "bench";
    m->enabled = true;
    std::promise<bool> saved;
    m->saveToPreferences([&](auto e) { saved.set_value(!e); });
    if (!saved.get_future().get()) return fprintf(stderr, "save failed\n"), 1;
    auto conn = m->connection();
    if (conn->startVPNTunnel({{"start", "ok"}})) return fprintf(stderr, "start failed\n"), 1;
    for (int i = 0; i < 500 && zvTunnelHost()->status("bench") != ZvVpnStatus::connected; i++) usleep(10000);
    std::string msg = "echo:" + std::string(1024, 'v');
    std::vector<double> vpn, bare;
    for (int i = 0; i < count; i++) {
        std::promise<std::optional<std::string>> got;
        auto t0 = Clock::now();
        if (conn->sendProviderMessage(msg, [&](auto r) { got.set_value(r); })) return fprintf(stderr, "send failed\n"), 1;
        auto r = got.get_future().get();
        if (!r || r->size() != 1024) return fprintf(stderr, "bad reply\n"), 1;
        vpn.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    conn->stopVPNTunnel();

    // Bare: the same 1 KiB in one frame each way over a socketpair to a child.
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    pid_t pid = fork();
    if (pid == 0) {
        close(sp[0]);
        ZvTunnelFrameReader r;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(sp[1], buf, sizeof buf, 0);
            if (n <= 0) _exit(0);
            r.feed(buf, (size_t)n);
            while (auto f = r.next()) zvWriteAll(sp[1], zvEncodeTunnelFrame(f->header, f->data));
        }
    }
    close(sp[1]);
    ZvTunnelFrameReader r;
    char buf[65536];
    for (int i = 0; i < count; i++) {
        auto t0 = Clock::now();
        zvWriteAll(sp[0], zvEncodeTunnelFrame({{"op", "message"}, {"id", i}}, msg.substr(5)));
        std::optional<ZvTunnelFrame> f;
        while (!(f = r.next())) {
            ssize_t n = recv(sp[0], buf, sizeof buf, 0);
            if (n <= 0) return 1;
            r.feed(buf, (size_t)n);
        }
        bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(sp[0]);
    waitpid(pid, nullptr, 0);
    printf("{\"vpn_p50_us\": %.1f, \"vpn_p99_us\": %.1f, \"bare_p50_us\": %.1f, \"bare_p99_us\": %.1f, \"count\": %d}\n",
           pct(vpn, 50), pct(vpn, 99), pct(bare, 50), pct(bare, 99), count);
    fflush(stdout);
    _exit(0);
}
