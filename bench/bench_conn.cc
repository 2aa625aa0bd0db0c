// Connection ticks per second and packets handed out per second with two
// busy paths (paths 1 and 3 running, four streams writing all the time, the
// peer acknowledging each path every tick). Baseline, measured in the same
// run: one send controller scheduling and handing out packets with no
// connection around it; the connection's figure is printed as a ratio to it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_baseline.h"
#include "conn/path_manager.h"
#include "conn/zv_conn.h"
#include "mpq/conn/mpq_full_conn.h"
#include "mpq/crypto/mpq_handshake.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/sendctl/mpq_rechist.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_version.h"

namespace {

mpq_stream_ctx_t *on_new_stream(void *, mpq_stream *) { return nullptr; }
void on_write(mpq_stream *s, mpq_stream_ctx_t *) { mpq_stream_wantwrite(s, 0); }
// Only on_new_stream and on_write are set; Bench copies this table and swaps in Bench::on_new so
// that new streams are collected.
const mpq_stream_if kIf = {nullptr, nullptr,  nullptr, on_new_stream, nullptr,
                           nullptr, on_write, nullptr, nullptr,       nullptr,
                           nullptr, nullptr,  nullptr, nullptr,       nullptr};

// Packets per second of a bare send controller.
double BaselinePacketsPerSecond() {
    // Each round builds a bare send controller, but only the 50000 new, schedule, hand-out and
    // destroy cycles between Start and Stop are timed.
    return bench::BaselineRate("send_ctl", bench::Clock::kCpu, [](bench::Stopwatch &sw) {
        mpq_engine_public enpub;
        memset(static_cast<void *>(&enpub), 0, sizeof(enpub));
        mpq_mm_init(&enpub.enp_mm);
        mpq_engine_init_settings(&enpub.enp_settings, 0);
        enpub.enp_settings.cfg_cc_algo = 1;
        enpub.enp_settings.cfg_pace_packets = 0;
        mpq_conn conn{};
        conn.cn_pf = &mpq_parse_funcs_gquic_Q039;
        mpq_conn_public pub{};
        network_path path{nullptr, 1370, {}, {}};
        pub.lconn = &conn;
        pub.cp_packets_out = mpq_malo_create(sizeof(mpq_packet_out));
        pub.path = &path;
        pub.cp_pack_size = 1370;
        pub.cp_hsk_done = 1;
        mpq_alarmset alset;
        mpq_alarmset_init(&alset, &conn);
        mpq_send_ctl ctl;
        mpq_send_ctl_init(&ctl, &alset, &enpub, nullptr, &pub, 0, 1);
        const unsigned n = 50000;
        sw.Start();
        for (unsigned i = 0; i < n; ++i) {
            mpq_packet_out *p = mpq_send_ctl_new_packet_out(&ctl, 0, PNS_APP, &path);
            p->po_frame_types = QUIC_FTBIT_STREAM;
            p->po_data_sz = 1200;
            mpq_send_ctl_scheduled_one(&ctl, p);
            mpq_packet_out *out = mpq_send_ctl_next_packet_to_send(&ctl, nullptr);
            // Destroyed as soon as it is handed out, so each cycle pairs one allocation with one
            // release.
            mpq_packet_out_destroy(out, &enpub.enp_mm, nullptr, nullptr, nullptr);
        }
        sw.Stop();
        sw.Count(n);
        mpq_send_ctl_cleanup(&ctl);
        mpq_malo_destroy(pub.cp_packets_out);
        mpq_mm_cleanup(&enpub.enp_mm);
    });
}

// Client connection with a scripted peer. peer_hist and peer_packno are per slot: what the peer
// has received from one path, and the peer's own packet counter on that path; slots 0, 1 and 2
// serve paths 0, 1 and 3.
struct Bench {
    mpq_engine_public enpub;
    path_manager pm;
    mpq_conn *conn = nullptr;
    mpq_rechist peer_hist[4];
    uint64_t peer_packno[4] = {};
    uint64_t now = 1000000;
    std::string chunk = std::string(16384, 'x');
    std::vector<mpq_stream *> streams;

    // ctx is the Bench given to the connection constructor, so each stream the connection creates
    // is appended to streams.
    static mpq_stream_ctx_t *on_new(void *ctx, mpq_stream *s) {
        static_cast<Bench *>(ctx)->streams.push_back(s);
        return nullptr;
    }

    // Registers a running path with a zeroed socket in the path manager's hash under its one-byte
    // id. Only for a nonzero id on an existing connection does it also set up that path's send
    // control; path 0 is added before the connection exists.
    void AddPath(uint8_t id) {
        zv_path *p = static_cast<zv_path *>(calloc(1, sizeof(zv_path)));
        p->path_id = id;
        p->state = PATH_STATE_RUNNING;
        p->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
        mpq_path_reset_pinger(p);
        mpq_hash_insert(pm.paths, &p->path_id, 1, p, &p->hash_el);
        if (conn && id) mpq_conn_init_path_ctl(conn, id);
    }

    Bench() {
        mpq_handshake_init(0);
        memset(static_cast<void *>(&enpub), 0, sizeof(enpub));
        mpq_mm_init(&enpub.enp_mm);
        mpq_engine_init_settings(&enpub.enp_settings, 0);
        enpub.enp_settings.cfg_cc_algo = 1;
        enpub.enp_settings.cfg_pace_packets = 0;
        init_path_mananger(nullptr, nullptr, &pm);
        enpub.enp_path_manager = &pm;
        enpub.enp_sched_mode = 255;
        AddPath(0);
        // Static, so the table handed to the connection stays valid after the constructor returns.
        static mpq_stream_if sif = kIf;
        sif.on_new_stream = on_new;
        conn = mpq_gquic_full_conn_client_new(&enpub, &sif, this, 1u << MPQ_VER_DODUZI, 0,
                                              "access.test", 0, 1, nullptr, 0, now);
        // Marks the handshake done on both the connection and its public part, ends version
        // negotiation and unsets the handshake alarm; the large conn_cap keeps connection flow
        // control from limiting the writers.
        full_conn *fc = full_conn_of(conn);
        fc->fc_hsk_done = 1;
        fc->fc_pub.cp_hsk_done = 1;
        fc->fc_ver_neg.vn_state = VN_END;
        mpq_alarmset_unset(&fc->fc_alset, AL_HANDSHAKE);
        mpq_stream_wantwrite(fc->fc_hsk_stream, 0);
        fc->fc_pub.conn_cap.cc_max = UINT64_MAX / 2;
        AddPath(1);
        AddPath(3);
        for (int i = 0; i < 4; ++i) conn->cn_if->ci_make_stream(conn);
        // The send offset limit is far beyond the 64 KiB per tick the four streams are given, so
        // stream flow control does not stop writing during the run.
        for (mpq_stream *s : streams) mpq_stream_set_max_send_off(s, UINT64_MAX / 4);
        for (auto &h : peer_hist) mpq_rechist_init(&h, 0, 0);
    }
    // The connection goes first, before the path manager whose paths it uses.
    ~Bench() {
        conn->cn_if->ci_destroy(conn);
        destroy_path_manager(&pm);
        for (auto &h : peer_hist) mpq_rechist_cleanup(&h);
        mpq_mm_cleanup(&enpub.enp_mm);
    }

    // The peer's ACK of everything path `p` sent, in a packet of path p.
    void Ack(uint8_t p, unsigned slot) {
        unsigned char buf[600];
        mpq_packet_out po = {};
        po.po_packno = ++peer_packno[slot];
        po.po_flags = GQUIC_PACKNO_LEN_4 << PO_BITS_SHIFT;
        po.po_path_id = p;
        mpq_cid cid = {};
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid, &po, buf, sizeof(buf));
        if (hl <= 0) return;
        buf[hl - 5] = p;
        int miss = 0;
        uint64_t largest = 0;
        const int w = mpq_gquic_be_gen_ack_frame(
            buf + hl, sizeof(buf) - (size_t)hl,
            [](void *r) { return mpq_rechist_first((mpq_rechist *)r); },
            [](void *r) { return mpq_rechist_next((mpq_rechist *)r); }, &peer_hist[slot], now, now,
            p, &miss, &largest);
        if (w <= 0) return;
        mpq_packet_in *pi = mpq_mm_get_packet_in(&enpub.enp_mm);
        pi->pi_data =
            static_cast<unsigned char *>(mpq_mm_get_packet_in_buf(&enpub.enp_mm, (size_t)(hl + w)));
        memcpy(pi->pi_data, buf, (size_t)(hl + w));
        pi->pi_flags = PI_OWN_DATA;
        packin_parse_state st = {};
        // A reference count of 1 covers ci_packet_in; if the connection kept its own reference,
        // the count stays above zero after the decrement and the packet is not released here.
        if (mpq_parse_packet_in_begin(pi, (size_t)(hl + w), 0, 8, &st) == 0) {
            mpq_gquic_be_parse_packet_in_finish(pi, &st, mpq_full_conn_largest_recv(conn, p));
            pi->pi_flags |= PI_OPENED | (ENC_LEV_FORW << PI_ENC_LEV_SHIFT);
            pi->pi_rx_time = now;
            pi->pi_refcnt = 1;
            conn->cn_if->ci_packet_in(conn, pi);
            --pi->pi_refcnt;
        }
        if (pi->pi_refcnt == 0) mpq_mm_put_packet_in(&enpub.enp_mm, pi);
    }

    // One tick: write, tick, hand everything out, the peer acknowledges.
    unsigned Step() {
        for (mpq_stream *s : streams) {
            mpq_stream_write(s, chunk.data(), chunk.size());
            mpq_stream_flush(s);
        }
        conn->cn_if->ci_tick(conn, now);
        unsigned n = 0;
        while (mpq_packet_out *po = conn->cn_if->ci_next_packet_to_send(conn, nullptr)) {
            // Path id to history slot: 0 to 0, 1 to 1, anything else (path 3) to 2.
            const unsigned slot = po->po_path_id == 0 ? 0 : po->po_path_id == 1 ? 1 : 2;
            // The peer records each packet number it would receive, so the Ack calls below cover
            // everything handed out this tick.
            if (po->po_packno) mpq_rechist_received(&peer_hist[slot], po->po_packno, now);
            po->po_sent = now;
            conn->cn_if->ci_packet_sent(conn, po);
            ++n;
        }
        // Time moves on 1 ms before the ACKs, so they arrive after the send time stamped above.
        now += 1000;
        Ack(0, 0);
        Ack(1, 1);
        Ack(3, 2);
        return n;
    }
};

// The baseline is timed once and cached before the connection is built. ratio_to_baseline is a
// rate counter, so packets over the baseline rate is divided again by the run's time: connection
// packets per second over bare-controller packets per second.
void BM_ConnTwoBusyPaths(benchmark::State &state) {
    const double baseline = BaselinePacketsPerSecond();
    Bench b;
    uint64_t packets = 0, ticks = 0;
    for (auto _ : state) {
        packets += b.Step();
        ++ticks;
    }
    state.counters["ticks_per_s"] = benchmark::Counter((double)ticks, benchmark::Counter::kIsRate);
    state.counters["packets_per_s"] =
        benchmark::Counter((double)packets, benchmark::Counter::kIsRate);
    state.counters["baseline_packets_per_s"] = baseline;
    if (baseline > 0)
        state.counters["ratio_to_baseline"] =
            benchmark::Counter((double)packets / baseline, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnTwoBusyPaths);

}  // namespace
