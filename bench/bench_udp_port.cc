// Datagrams per second received through one service port on loopback: a
// plain socket sends a burst, the port's read events take it in batches and
// hand every datagram to a counting packet-in callback. Baseline, timed in
// the same run: the same bursts received from a plain UDP socket with
// recvmmsg in a loop, no service port.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bench_baseline.h"
#include "conn/sport.h"

namespace {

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

// Datagrams per second of wall time: bursts of `burst` datagrams of `size`
// bytes sent to a plain loopback socket and taken with recvmmsg until all
// are in.
double PlainUdpRate(int burst, size_t size) {
    const std::string key = std::to_string(burst) + "/" + std::to_string(size);
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    const int rcvbuf = SPORT_BUF_SIZE;  // as the service port asks for
    if (rx >= 0) setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        if (rx >= 0) close(rx);
        if (tx >= 0) close(tx);
        return 0;
    }
    constexpr int kBatch = 32;
    static char bufs[kBatch][2048];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    char payload[2048];
    memset(payload, 'q', sizeof(payload));
    const double rate =
        bench::BaselineRate(key, bench::Clock::kReal, [&](bench::Stopwatch &sw) {
            sw.Start();
            int got = 0;
            for (int i = 0; i < burst; i++)
                sendto(tx, payload, size, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            // Loopback delivers during sendto: what a full receive buffer
            // dropped never comes, so read until the socket is empty.
            for (;;) {
                for (int i = 0; i < kBatch; i++) {
                    iov[i] = {bufs[i], sizeof(bufs[i])};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
                if (n <= 0) break;
                got += n;
            }
            sw.Stop();
            sw.Count(got);
        });
    close(rx);
    close(tx);
    return rate;
}

void BM_ServicePortReceive(benchmark::State &state) {
    const int burst = (int)state.range(0);
    const size_t size = (size_t)state.range(1);
    const double baseline = PlainUdpRate(burst, size);
    event_base *base = event_base_new();
    sockaddr_storage peer{};
    auto *p = reinterpret_cast<sockaddr_in *>(&peer);
    p->sin_family = AF_INET;
    p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p->sin_port = htons(9);
    sport *port = sport_new(1, nullptr, &peer);
    sockaddr_storage local{};
    if (sport_init_client(port, count_packet, nullptr, nullptr, nullptr, bind_loopback, nullptr, 0,
                          &local, base) != 0) {
        state.SkipWithError("service port could not be opened");
        sport_destroy(port);
        event_base_free(base);
        return;
    }
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    char payload[2048];
    memset(payload, 'q', sizeof(payload));
    uint64_t total = 0;
    for (auto _ : state) {
        g_received = 0;
        int sent = 0;
        for (int i = 0; i < burst; i++)
            if (sendto(sender, payload, size, 0, reinterpret_cast<sockaddr *>(&port->local_addr),
                       sizeof(sockaddr_in)) == (ssize_t)size)
                sent++;
        while (g_received < (uint64_t)sent) event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        total += g_received;
    }
    state.SetItemsProcessed((int64_t)total);
    state.SetBytesProcessed((int64_t)(total * size));
    bench::ReportRate(state, "items_per_s", (double)total, baseline);
    bench::ReportRate(state, "bytes_per_s", (double)(total * size), baseline * (double)size);
    close(sender);
    sport_destroy(port);
    event_base_free(base);
}

// Bursts stay below what the receive buffer holds, so nothing is dropped.
BENCHMARK(BM_ServicePortReceive)->Args({100, 64})->Args({200, 1350})->UseRealTime();

}  // namespace
