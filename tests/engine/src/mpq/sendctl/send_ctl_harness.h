// A send controller on a scripted path: engine pools and settings, a
// connection public part, one network path and the path's own alarm set.
// Time is whatever the test passes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "mpq/conn/mpq_alarmset.h"
#include "mpq/conn/mpq_conn.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/sendctl/mpq_send_ctl.h"
#include "mpq/stream/mpq_stream.h"

namespace sctest {

// Collects log lines while alive, with the given module levels.
struct SendCtlLog : ::LogCapture {
    // The module log levels are set as soon as capture starts, so lines logged during the test are
    // filtered by them.
    explicit SendCtlLog(const char *levels) { mpq_logger_lopt(levels); }
    // Counts matching lines, not matches: a line holding text twice still adds one.
    int Count(const std::string &text) const {
        int n = 0;
        for (const auto &l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
};

// The engine public part must stay the first member. The attention-queue callback gets only the
// mpq_engine_public pointer and casts it back to Engine, which the static_assert below guards.
struct Engine {
    mpq_engine_public enpub;
    std::vector<std::pair<mpq_conn *, uint64_t>> attq_requests;

    // Each request is kept in call order as (connection, time), so tests can check when the
    // controller asked to be woken; the last argument is ignored.
    static void AddToAttq(mpq_engine_public *enpub, mpq_conn *conn, uint64_t t, unsigned) {
        Engine *const self = reinterpret_cast<Engine *>(enpub);
        self->attq_requests.emplace_back(conn, t);
    }
    // enpub is zeroed, then default settings are loaded, and only then are the congestion
    // algorithm and pacing overridden. Reversing that order would lose the overrides.
    explicit Engine(unsigned cc_algo = 1, int pacing = 0) {
        memset(&enpub, 0, sizeof(enpub));
        EXPECT_EQ(0, mpq_mm_init(&enpub.enp_mm));
        mpq_engine_init_settings(&enpub.enp_settings, 0);
        enpub.enp_settings.cfg_cc_algo = cc_algo;
        enpub.enp_settings.cfg_pace_packets = pacing;
        enpub.enp_settings.cfg_skip_pacer_schedule = 1;
        enpub.enp_add_conn_to_attq = AddToAttq;
    }
    ~Engine() { mpq_mm_cleanup(&enpub.enp_mm); }
};
static_assert(offsetof(Engine, enpub) == 0);

struct Conn {
    mpq_conn conn{};
    mpq_conn_public pub{};
    network_path path{};
    std::string internal_error;

    // Gets back the owning Conn by subtracting the offset of pub from the pointer it receives. A
    // later error replaces an earlier reason.
    static void InternalError(mpq_conn_public *pub, const char *reason) {
        reinterpret_cast<Conn *>(reinterpret_cast<char *>(pub) - offsetof(Conn, pub))
            ->internal_error = reason;
    }
    Conn() {
        conn.cn_pf = &mpq_parse_funcs_gquic_Q039;
        conn.cn_cid.len = 8;
        pub.lconn = &conn;
        // The packets-out allocator is sized for mpq_packet_out and is destroyed with the Conn.
        pub.cp_packets_out = mpq_malo_create(sizeof(mpq_packet_out));
        pub.path = &path;
        pub.cp_pack_size = path.np_pack_size;
        pub.cp_max_ack_delay = 25000;
        pub.cp_hsk_done = 1;
        pub.cp_internal_error = InternalError;
        path.np_pack_size = 1370;
    }
    ~Conn() { mpq_malo_destroy(pub.cp_packets_out); }
};

// One path: its controller and its own alarm set.
struct Path {
    mpq_alarmset alset;
    mpq_send_ctl ctl;
    // The controller is given the address of alset, so a Path must stay where it was built. It
    // also registers itself in the connection's send_ctls slot for path_id.
    Path(Engine &eng, Conn &c, uint8_t path_id) {
        mpq_alarmset_init(&alset, &c.conn);
        mpq_send_ctl_init(&ctl, &alset, &eng.enpub, nullptr, &c.pub, 0, path_id);
        c.pub.send_ctls[path_id] = &ctl;
    }
    ~Path() { mpq_send_ctl_cleanup(&ctl); }

    // A scheduled packet of `size` payload bytes carrying `frames`.
    mpq_packet_out *Schedule(unsigned frames = QUIC_FTBIT_STREAM, unsigned size = 1000,
                             unsigned regen = 0) {
        // Packets come from the application number space on the connection's path. They are filled
        // before scheduled_one so the controller accounts the final size.
        mpq_packet_out *p =
            mpq_send_ctl_new_packet_out(&ctl, 0, PNS_APP, (network_path *)ctl.sc_conn_pub->path);
        EXPECT_NE(nullptr, p);
        Fill(p, frames, size, regen);
        mpq_send_ctl_scheduled_one(&ctl, p);
        return p;
    }
    // Frame bits are ORed into whatever the packet already carries. The size and regen byte counts
    // are cut to 16 bits.
    void Fill(mpq_packet_out *p, unsigned frames, unsigned size, unsigned regen) {
        p->po_frame_types |= frames;
        memset(p->po_data, 0, size);
        p->po_data_sz = (uint16_t)size;
        p->po_regen_sz = (uint16_t)regen;
        p->po_path_id = ctl.sc_path_id;
    }
    // Hands out the next packet and reports it sent at `now`; its number.
    uint64_t SendNext(uint64_t now) {
        mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(&ctl, nullptr);
        // 0 means nothing was ready to send.
        if (!p) return 0;
        const uint64_t packno = p->po_packno;
        // The send time is stamped before sent_packet, so the controller works with the test's
        // clock rather than any real time.
        p->po_sent = now;
        EXPECT_EQ(0, mpq_send_ctl_sent_packet(&ctl, p));
        return packno;
    }
    uint64_t Send(uint64_t now, unsigned frames = QUIC_FTBIT_STREAM) {
        Schedule(frames);
        return SendNext(now);
    }
    uint64_t AlarmAt() const {
        // 0 when the application retransmit alarm is not armed, otherwise its expiry.
        return mpq_alarmset_is_set(&alset, AL_RETX_APP) ? alset.as_expiry[AL_RETX_APP] : 0;
    }
    // Packet numbers in unacked-queue order. Loss records and poisoned entries are left out unless
    // with_records is true.
    std::vector<uint64_t> Unacked(bool with_records = false) const {
        std::vector<uint64_t> v;
        const mpq_packet_out *p;
        TAILQ_FOREACH(p, &ctl.sc_unacked_packets[PNS_APP], po_next)
        if (with_records || !(p->po_flags & (PO_LOSS_REC | PO_POISON))) v.push_back(p->po_packno);
        return v;
    }
    std::vector<uint64_t> Lost() const {
        std::vector<uint64_t> v;
        const mpq_packet_out *p;
        TAILQ_FOREACH(p, &ctl.sc_lost_queue, po_next) v.push_back(p->po_packno);
        return v;
    }
    std::vector<uint64_t> Scheduled() const {
        std::vector<uint64_t> v;
        const mpq_packet_out *p;
        TAILQ_FOREACH(p, &ctl.sc_sched_queue, po_next) v.push_back(p->po_packno);
        return v;
    }
};

// ACK record from ranges given highest first: {{high, low}, ...}.
inline ack_info MakeAck(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges,
                        uint64_t delay = 0) {
    // Ranges are stored in the order given, so callers must list them highest first. For example,
    // {{10, 8}, {5, 1}} acknowledges 8–10 and 1–5 as two ranges.
    ack_info a;
    memset(&a, 0, sizeof(a));
    a.type = PNS_APP;
    a.lack_delta = delay;
    for (const auto &r : ranges) {
        a.ranges[a.n_ranges].high = r.first;
        a.ranges[a.n_ranges].low = r.second;
        ++a.n_ranges;
    }
    return a;
}

}  // namespace sctest
