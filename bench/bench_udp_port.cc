// Datagrams per second through one service port on loopback, its receive
// path and its send path timed apart. Receive: a burst is queued at the
// port's socket first, then the time for the port's read events to hand
// every datagram to a counting packet-in callback. Send: the time of one
// send_packets_one_by_one call for a burst of specs, the peer's queue drained
// between calls. Baselines, timed in the same run on the same kind of
// sockets: plain recvfrom and recvmmsg loops, plain sendto and sendmmsg
// loops. The counters <loop>_vs_baseline are the port's rate over the loop's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "conn/mpq_out_spec.h"
#include "conn/sport.h"

namespace {

constexpr int kCallBatch = 64;  // datagrams per recvmmsg/sendmmsg call of the plain loops

uint64_t g_received;

int count_packet(zv_quic_ctx *, const unsigned char *, size_t, const sockaddr *, const sockaddr *,
                 void *, int) {
    g_received++;
    return 0;
}

int bind_loopback(void *, const char *, const sockaddr_storage *, int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 ? 0 : -1;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// A plain receiving socket bound to loopback and a plain sending one, both
// with the service port's buffer sizes.
struct PlainPair {
    int rx = -1, tx = -1;
    sockaddr_in rx_addr{};
    PlainPair() {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int sz = SPORT_BUF_SIZE;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
        setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
        rx_addr.sin_family = AF_INET;
        rx_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(rx_addr);
        if (bind(rx, reinterpret_cast<sockaddr *>(&rx_addr), sizeof(rx_addr)) != 0 ||
            getsockname(rx, reinterpret_cast<sockaddr *>(&rx_addr), &len) != 0) {
            close(rx);
            rx = -1;
        }
    }
    ~PlainPair() {
        if (rx >= 0) close(rx);
        if (tx >= 0) close(tx);
    }
    bool ok() const { return rx >= 0 && tx >= 0; }
};

// Queues `burst` datagrams of `size` bytes at `to` (untimed set-up).
int fill(int tx, const sockaddr_in &to, int burst, size_t size) {
    static char payload[2048];
    iovec iov = {payload, size};
    std::vector<mmsghdr> msgs((size_t)burst);
    for (auto &m : msgs) {
        m = {};
        m.msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
        m.msg_hdr.msg_namelen = sizeof(to);
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    while (sent < burst) {
        const int n = sendmmsg(tx, msgs.data() + sent, (unsigned)(burst - sent), 0);
        if (n <= 0) break;
        sent += n;
    }
    return sent;
}

// Empties a socket with recvmmsg; the datagrams taken.
int drain(int fd) {
    static char bufs[kCallBatch][2048];
    iovec iov[kCallBatch];
    mmsghdr msgs[kCallBatch];
    int got = 0;
    for (;;) {
        for (int i = 0; i < kCallBatch; i++) {
            iov[i] = {bufs[i], sizeof(bufs[i])};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, msgs, kCallBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return got;
        got += n;
    }
}

// Plain receive loops: a queued burst taken with recvfrom one by one, or
// with recvmmsg kCallBatch at a time.
double PlainReceiveRate(bool batched, int burst, size_t size) {
    const std::string key = std::string(batched ? "recvmmsg/" : "recvfrom/") +
                            std::to_string(burst) + "/" + std::to_string(size);
    PlainPair p;
    if (!p.ok()) return 0;
    return bench::BaselineRate(key, bench::Clock::kReal, [&](bench::Stopwatch &sw) {
        fill(p.tx, p.rx_addr, burst, size);
        static char buf[2048];
        sw.Start();
        int got = 0;
        if (batched) {
            got = drain(p.rx);
        } else {
            sockaddr_storage from;
            socklen_t len = sizeof(from);
            while (recvfrom(p.rx, buf, sizeof(buf), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr *>(&from), &len) >= 0) {
                got++;
                len = sizeof(from);
            }
        }
        sw.Stop();
        sw.Count(got);
    });
}

// Plain send loops: a burst sent with sendto one by one, or with sendmmsg
// kCallBatch at a time (the headers built in the timed part, as the port
// does); the peer drained between rounds.
double PlainSendRate(bool batched, int burst, size_t size) {
    const std::string key = std::string(batched ? "sendmmsg/" : "sendto/") + std::to_string(burst) +
                            "/" + std::to_string(size);
    PlainPair p;
    if (!p.ok()) return 0;
    static char payload[2048];
    std::vector<iovec> iovs((size_t)burst, iovec{payload, size});
    std::vector<mmsghdr> msgs((size_t)burst);
    return bench::BaselineRate(key, bench::Clock::kReal, [&](bench::Stopwatch &sw) {
        drain(p.rx);
        int sent = 0;
        sw.Start();
        if (batched) {
            for (int i = 0; i < burst; i++) {
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &p.rx_addr;
                msgs[i].msg_hdr.msg_namelen = sizeof(p.rx_addr);
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            while (sent < burst) {
                const int chunk = burst - sent < kCallBatch ? burst - sent : kCallBatch;
                const int n = sendmmsg(p.tx, msgs.data() + sent, (unsigned)chunk, 0);
                if (n <= 0) break;
                sent += n;
            }
        } else {
            for (int i = 0; i < burst; i++)
                if (sendto(p.tx, payload, size, 0, reinterpret_cast<sockaddr *>(&p.rx_addr),
                           sizeof(p.rx_addr)) >= 0)
                    sent++;
        }
        sw.Stop();
        sw.Count(sent);
    });
}

sport *open_port(event_base *base, const sockaddr_in &peer_addr, uint8_t path_id) {
    sockaddr_storage peer{};
    memcpy(&peer, &peer_addr, sizeof(peer_addr));
    sport *port = sport_new(1, nullptr, &peer);
    sockaddr_storage local{};
    if (sport_init_client(port, count_packet, nullptr, nullptr, nullptr, bind_loopback, nullptr,
                          path_id, &local, base) != 0) {
        sport_destroy(port);
        return nullptr;
    }
    return port;
}

void report(benchmark::State &state, double items, double bytes_per_item, double plain_one,
            double plain_batched, const char *one, const char *batched) {
    state.SetItemsProcessed((int64_t)items);
    state.SetBytesProcessed((int64_t)(items * bytes_per_item));
    bench::ReportRate(state, one, items, plain_one);
    bench::ReportRate(state, batched, items, plain_batched);
}

void BM_ServicePortReceive(benchmark::State &state) {
    const int burst = (int)state.range(0);
    const size_t size = (size_t)state.range(1);
    const double plain_one = PlainReceiveRate(false, burst, size);
    const double plain_batched = PlainReceiveRate(true, burst, size);
    event_base *base = event_base_new();
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nowhere.sin_port = htons(9);
    sport *port = open_port(base, nowhere, 0);
    PlainPair sender;
    if (!port || !sender.ok()) {
        state.SkipWithError("sockets could not be opened");
        if (port) sport_destroy(port);
        event_base_free(base);
        return;
    }
    sockaddr_in to{};
    memcpy(&to, &port->local_addr, sizeof(to));
    double total = 0;
    for (auto _ : state) {
        g_received = 0;
        const int sent = fill(sender.tx, to, burst, size);
        const double t0 = now_s();
        // Until all arrived, or the socket stays empty (a dropped datagram).
        for (int idle = 0; g_received < (uint64_t)sent && idle < 1000;) {
            const uint64_t before = g_received;
            event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            idle = g_received == before ? idle + 1 : 0;
        }
        state.SetIterationTime(now_s() - t0);
        total += (double)g_received;
    }
    report(state, total, (double)size, plain_one, plain_batched, "recvfrom", "recvmmsg");
    sport_destroy(port);
    event_base_free(base);
}

// ports 2: the specs alternate between two ports, so no two in a row share
// a socket (the port's worst case).
void BM_ServicePortSend(benchmark::State &state) {
    const int burst = (int)state.range(0);
    const size_t size = (size_t)state.range(1);
    const int n_ports = (int)state.range(2);
    const double plain_one = PlainSendRate(false, burst, size);
    const double plain_batched = PlainSendRate(true, burst, size);
    event_base *base = event_base_new();
    PlainPair peer;
    sport *ports[2] = {nullptr, nullptr};
    bool ok = peer.ok();
    for (int i = 0; i < n_ports && ok; i++)
        ok = (ports[i] = open_port(base, peer.rx_addr, (uint8_t)i));
    if (!ok) {
        state.SkipWithError("sockets could not be opened");
        for (sport *p : ports)
            if (p) sport_destroy(p);
        event_base_free(base);
        return;
    }
    static char payload[2048];
    std::vector<iovec> iovs((size_t)burst, iovec{payload, size});
    std::vector<mpq_out_spec> specs((size_t)burst);
    for (int i = 0; i < burst; i++) {
        specs[i] = {};
        specs[i].path_id = (uint8_t)(i % n_ports);
        specs[i].packno = (uint64_t)i + 1;
        specs[i].iov = &iovs[i];
        specs[i].iovlen = 1;
        specs[i].peer_ctx = ports[i % n_ports];
    }
    double total = 0;
    for (auto _ : state) {
        drain(peer.rx);
        const double t0 = now_s();
        const int sent = send_packets_one_by_one(specs.data(), (unsigned)burst);
        state.SetIterationTime(now_s() - t0);
        if (sent != burst) {
            state.SkipWithError("the port did not send the whole burst");
            break;
        }
        total += sent;
    }
    report(state, total, (double)size, plain_one, plain_batched, "sendto", "sendmmsg");
    for (sport *p : ports)
        if (p) sport_destroy(p);
    event_base_free(base);
}

// Bursts stay below what the receive buffers hold, so nothing is dropped.
BENCHMARK(BM_ServicePortReceive)
    ->ArgNames({"burst", "size"})
    ->Args({100, 64})
    ->Args({200, 1350})
    ->UseManualTime();
BENCHMARK(BM_ServicePortSend)
    ->ArgNames({"burst", "size", "ports"})
    ->Args({64, 64, 1})
    ->Args({64, 1350, 1})
    ->Args({64, 1350, 2})
    ->UseManualTime();

}  // namespace
