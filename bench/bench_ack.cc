// ACK processing cost per acknowledged packet: a path with 1000 packets in
// flight receives one ACK that covers them all (contiguous), or every other
// one (500 ranges capped at 256, the rest left for loss detection).
#include <benchmark/benchmark.h>

#include <cstring>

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

void BM_AckWindow(benchmark::State &state) {
    const bool gaps = state.range(0) != 0;
    Setup s;
    uint64_t now = 1000000, acked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.Start();
        s.Fill(now);
        memset(&s.ack, 0, sizeof(s.ack));
        s.ack.type = PNS_APP;
        const uint64_t top = mpq_send_ctl_largest_sent(&s.ctl);
        if (!gaps) {
            s.ack.n_ranges = 1;
            s.ack.ranges[0] = {top - kWindow + 1, top};
        } else {
            for (uint64_t n = top; n > top - kWindow && s.ack.n_ranges < MPQ_MAX_ACK_RANGES; n -= 2)
                s.ack.ranges[s.ack.n_ranges++] = {n, n};
        }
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
}
BENCHMARK(BM_AckWindow)->Arg(0)->Arg(1)->ArgNames({"gaps"});

}  // namespace
