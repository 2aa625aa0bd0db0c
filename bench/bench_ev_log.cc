// Per-packet cost of the event and qlog lines: what a received packet with a
// STREAM and an ACK frame and one sent packet log (four event lines and one
// qlog line), with the two modules off (the default levels) and on at DEBUG
// into an output that drops the lines, next to the same loop without the log
// calls. Each packet copies its 1350-byte datagram, standing for the work
// the lines ride on. Figures: ns_per_packet, and vs_no_calls (the ratio to
// the run without calls measured just before).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_qlog.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

double g_no_calls_ns = 0;

int drop_line(void *, const char *, size_t) { return 0; }
const mpq_logger_if kDrop = {drop_line};

enum class Lines { absent, off, debug };

void RunPackets(benchmark::State &state, Lines lines) {
    unsigned saved[N_MPQ_LOGGER_MODULES];
    mpq_get_log_levels(saved);
    mpq_logger_init(&kDrop, nullptr, 0);
    if (lines == Lines::debug) {
        mpq_set_module_log_level(MPQLM_EVENT, MPQ_LOG_DEBUG);
        mpq_set_module_log_level(MPQLM_QLOG, MPQ_LOG_DEBUG);
    }
    std::vector<unsigned char> datagram(1350, 0x5a), copy(1350);
    datagram[0] = 0x48;
    mpq_cid cid{};
    cid.len = 8;
    mpq_packet_in pi{};
    pi.pi_header_sz = 12;
    pi.pi_data_sz = 1350;
    pi.pi_frame_types = (1u << QUIC_FRAME_STREAM) | (1u << QUIC_FRAME_ACK);
    pi.pi_data = copy.data();
    stream_frame sf{};
    sf.stream_id = 5;
    sf.data_frame.df_size = 1200;
    ack_info acki{};
    acki.n_ranges = 2;
    acki.ranges[0] = {900, 1000};
    acki.ranges[1] = {1, 800};
    mpq_packet_out po{};
    po.po_frame_types = 1u << QUIC_FRAME_STREAM;
    po.po_enc_data_sz = 1350;
    po.po_path_id = 1;
    uint64_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memcpy(copy.data(), datagram.data(), datagram.size());
        pi.pi_packno = ++n;
        sf.data_frame.df_offset = n * 1200;
        po.po_packno = n;
        if (lines != Lines::absent) {
            mpq_ev_log_packet_in(&cid, &pi);
            mpq_ev_log_stream_frame_in(&cid, &sf);
            mpq_ev_log_ack_frame_in(&cid, &acki);
            mpq_qlog_packet_rx(&cid, &pi, datagram.data(), datagram.size());
            mpq_ev_log_packet_sent(&cid, &po);
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        (double)(n ? n : 1);
    mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    mpq_put_log_levels(saved);
    state.counters["ns_per_packet"] = ns;
    if (lines == Lines::absent)
        g_no_calls_ns = ns;
    else if (g_no_calls_ns > 0)
        state.counters["vs_no_calls"] = ns / g_no_calls_ns;
}

void BM_packet_no_log_calls(benchmark::State &state) { RunPackets(state, Lines::absent); }
void BM_packet_lines_modules_off(benchmark::State &state) { RunPackets(state, Lines::off); }
void BM_packet_lines_debug(benchmark::State &state) { RunPackets(state, Lines::debug); }

}  // namespace

BENCHMARK(BM_packet_no_log_calls);
BENCHMARK(BM_packet_lines_modules_off);
BENCHMARK(BM_packet_no_log_calls);
BENCHMARK(BM_packet_lines_debug);
