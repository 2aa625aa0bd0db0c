// Datagrams per second received through one service port on loopback: a
// plain socket sends a burst, the port's read events take it in batches and
// hand every datagram to a counting packet-in callback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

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

void BM_ServicePortReceive(benchmark::State &state) {
    const int burst = (int)state.range(0);
    const size_t size = (size_t)state.range(1);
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
    close(sender);
    sport_destroy(port);
    event_base_free(base);
}

// Bursts stay below what the receive buffer holds, so nothing is dropped.
BENCHMARK(BM_ServicePortReceive)->Args({100, 64})->Args({200, 1350})->UseRealTime();

}  // namespace
