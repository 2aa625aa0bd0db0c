// ACK processing cost per acknowledged packet: a path with 1000 packets in
// flight receives one ACK that covers them all (contiguous), or every other
// one (500 ranges capped at 256, the rest left for loss detection).
// Baseline, timed in the same run: the same packet numbers in a std::set,
// the same ACK's ranges erased from it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <set>
#include <string>

#include "bench_baseline.h"
#include "mpq/conn/mpq_alarmset.h"
#include "mpq/conn/mpq_conn.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/sendctl/mpq_send_ctl.h"

namespace {

constexpr unsigned kWindow = 1000;

struct Setup {
    mpq_engine_public enpub;
    mpq_conn conn{};
    mpq_conn_public pub{};
    network_path path{nullptr, 1370, {}, {}};
    mpq_alarmset alset;
    mpq_send_ctl ctl;
    ack_info ack;

    Setup() {
        memset(&enpub, 0, sizeof(enpub));
        mpq_mm_init(&enpub.enp_mm);
        mpq_engine_init_settings(&enpub.enp_settings, 0);
        enpub.enp_settings.cfg_cc_algo = 1;
        enpub.enp_settings.cfg_pace_packets = 0;
        conn.cn_pf = &mpq_parse_funcs_gquic_Q039;
        pub.lconn = &conn;
        pub.cp_packets_out = mpq_malo_create(sizeof(mpq_packet_out));
        pub.path = &path;
        pub.cp_pack_size = path.np_pack_size;
        pub.cp_max_ack_delay = 25000;
        pub.cp_hsk_done = 1;
    }
    ~Setup() {
        mpq_malo_destroy(pub.cp_packets_out);
        mpq_mm_cleanup(&enpub.enp_mm);
    }
    void Start() {
        mpq_alarmset_init(&alset, &conn);
        mpq_send_ctl_init(&ctl, &alset, &enpub, nullptr, &pub, 0, 1);
    }
    // kWindow packets in flight regardless of the congestion window.
    void Fill(uint64_t now) {
        for (unsigned i = 0; i < kWindow; ++i) {
            mpq_packet_out *p = mpq_send_ctl_new_packet_out(&ctl, 0, PNS_APP, &path);
            p->po_frame_types = QUIC_FTBIT_STREAM;
            p->po_data_sz = 1200;
            p->po_sent = now;
            mpq_send_ctl_sent_packet(&ctl, p);
        }
    }
};

// The ACK's ranges as the sender takes them, packet numbers top-kWindow+1..top.
void MakeAck(ack_info &ack, uint64_t top, bool gaps) {
    memset(&ack, 0, sizeof(ack));
    ack.type = PNS_APP;
    if (!gaps) {
        ack.n_ranges = 1;
        ack.ranges[0] = {top - kWindow + 1, top};
    } else {
        for (uint64_t n = top; n > top - kWindow && ack.n_ranges < MPQ_MAX_ACK_RANGES; n -= 2)
            ack.ranges[ack.n_ranges++] = {n, n};
    }
}

// Packet numbers erased per second, and how many one ACK erases.
struct PlainAck {
    double rate;
    double erased_per_ack;
};

PlainAck PlainSetAck(bool gaps) {
    static ack_info ack;
    const uint64_t top = 10 + kWindow;
    MakeAck(ack, top, gaps);
    double erased = 0, acks = 0;
    const double rate = bench::BaselineRate(
        std::string("set_ack/") + (gaps ? "gaps" : "contiguous"), bench::Clock::kCpu,
        [&](bench::Stopwatch &sw) {
            std::set<uint64_t> in_flight;
            for (uint64_t n = top - kWindow + 1; n <= top; ++n) in_flight.insert(in_flight.end(), n);
            const size_t before = in_flight.size();
            sw.Start();
            for (unsigned i = 0; i < ack.n_ranges; ++i)
                in_flight.erase(in_flight.lower_bound(ack.ranges[i].low),
                                in_flight.upper_bound(ack.ranges[i].high));
            sw.Stop();
            sw.Count((double)(before - in_flight.size()));
            erased += (double)(before - in_flight.size());
            ++acks;
        });
    return {rate, acks ? erased / acks : (double)kWindow};
}

void BM_AckWindow(benchmark::State &state) {
    const bool gaps = state.range(0) != 0;
    static PlainAck plain[2];
    if (plain[gaps].rate == 0) plain[gaps] = PlainSetAck(gaps);
    Setup s;
    uint64_t now = 1000000, acked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.Start();
        s.Fill(now);
        MakeAck(s.ack, mpq_send_ctl_largest_sent(&s.ctl), gaps);
        const uint64_t before = s.ctl.sc_n_in_flight_all + s.pub.cp_stats.lost_packets;
        now += 50000;
        state.ResumeTiming();
        mpq_send_ctl_got_ack(&s.ctl, &s.ack, now, now);
        state.PauseTiming();
        // Packets that left the window and were not declared lost.
        acked += before - s.ctl.sc_n_in_flight_all - s.pub.cp_stats.lost_packets;
        mpq_send_ctl_cleanup(&s.ctl);
        state.ResumeTiming();
    }
    state.counters["time_per_acked_packet"] = benchmark::Counter(
        (double)acked, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["acked_per_ack"] = (double)acked / (double)state.iterations();
    bench::ReportTimePerItem(state, "time_per_acked_packet", (double)acked, plain[gaps].rate);
    // Whether both took the same packets out of the window.
    state.counters["baseline_acked_per_ack"] = plain[gaps].erased_per_ack;
    state.counters["acked_per_ack_vs_baseline"] =
        (double)acked / (double)state.iterations() / plain[gaps].erased_per_ack;
}
BENCHMARK(BM_AckWindow)->Arg(0)->Arg(1)->ArgNames({"gaps"});

}  // namespace
