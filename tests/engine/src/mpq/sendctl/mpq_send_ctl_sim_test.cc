// Two paths of one connection with different RTT and loss, driven by a
// scripted clock: every message reaches the receiver, lost packets are resent
// on the path that lost them, and each path stays within its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "mpq/cc/mpq_cubic.h"
#include "mpq/sendctl/mpq_send_ctl.h"
#include "send_ctl_harness.h"

using namespace sctest;

namespace {

// One path of the simulation. Its id must equal the controller's path id, since a packet leaving
// with another po_path_id counts as resent elsewhere.
struct SimPath {
    uint8_t id;
    // Each direction takes rtt / 2, and loss_per_mille drops data packets and ACKs alike.
    uint64_t rtt;
    unsigned loss_per_mille;
    Path *path;
    std::set<uint64_t> received;  // packet numbers at the receiver
    unsigned duplicates = 0;      // a packet number received twice
    unsigned resends_elsewhere = 0;
};

struct Event {
    int kind;  // 0: packet reaches the receiver, 1: ACK reaches the sender
    size_t path;
    uint64_t packno;
    uint64_t msg;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// Runs all paths on one clock. events_ orders packet and ACK arrivals by due time. Run advances in
// steps of 1000, delivers what is due, then rings each path's alarms, sends what its controller
// allows and checks its window.
class Sim {
  public:
    explicit Sim(std::vector<SimPath> paths) : paths_(std::move(paths)) {}

    // Xorshift keeps a zero state at zero, so the fixed seed is nonzero; it makes every drop
    // decision repeat from run to run.
    uint64_t Random() {  // xorshift: the same script every run
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        return seed_;
    }

    // Lost packets are put back first, so resends leave ahead of new messages. New packets are
    // made while the window allows, each carrying its message number in its first 8 bytes, which a
    // resend keeps. Every packet handed out is marked sent, then dropped or scheduled to arrive.
    void SendOn(SimPath &sp, uint64_t now) {
        mpq_send_ctl *ctl = &sp.path->ctl;
        mpq_send_ctl_reschedule_packets(ctl);
        while (mpq_send_ctl_can_send(ctl) && next_msg_ < n_msgs_) {
            mpq_packet_out *p = sp.path->Schedule();
            memcpy(p->po_data, &next_msg_, sizeof(next_msg_));
            ++next_msg_;
        }
        mpq_packet_out *p;
        while ((p = mpq_send_ctl_next_packet_to_send(ctl, nullptr))) {
            if (p->po_path_id != sp.id) ++sp.resends_elsewhere;
            uint64_t msg;
            memcpy(&msg, p->po_data, sizeof(msg));
            const uint64_t packno = p->po_packno;
            p->po_sent = now;
            ASSERT_EQ(0, mpq_send_ctl_sent_packet(ctl, p));
            if (Random() % 1000 >= sp.loss_per_mille)
                events_.insert({now + sp.rtt / 2, Event{0, Index(sp), packno, msg, {}}});
        }
    }

    // Valid because paths_ is filled once at construction and never resized, so sp points into its
    // storage.
    size_t Index(const SimPath &sp) const { return (size_t)(&sp - paths_.data()); }

    // A number reaching the receiver twice counts as a duplicate; delivered_ is a set, so a
    // message arriving again adds nothing.
    void Receive(const Event &ev, uint64_t now) {
        SimPath &sp = paths_[ev.path];
        if (!sp.received.insert(ev.packno).second) ++sp.duplicates;
        delivered_.insert(ev.msg);
        // The receiver acknowledges everything it has, highest range first.
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // Walks numbers from the highest down, extending each range while the next is one below
        // its low. For example {1,2,3,7,8} gives (8,7), (3,1); at most 256 ranges are kept.
        for (auto it = sp.received.rbegin(); it != sp.received.rend() && ranges.size() < 256;) {
            uint64_t high = *it, low = *it;
            for (++it; it != sp.received.rend() && *it == low - 1; ++it) low = *it;
            ranges.emplace_back(high, low);
        }
        if (Random() % 1000 >= sp.loss_per_mille)
            events_.insert({now + sp.rtt / 2, Event{1, ev.path, 0, 0, ranges}});
    }

    // The window must stay between the cubic floor and the initial ssthresh, and bytes in flight
    // within it plus one packet.
    void CheckWindow(SimPath &sp) {
        mpq_send_ctl *ctl = &sp.path->ctl;
        const uint64_t cwnd = ctl->sc_ci->cci_get_cwnd(ctl->sc_cc_ctx);
        EXPECT_GE(cwnd, MPQ_CUBIC_MIN_CWND);
        EXPECT_LE(cwnd, MPQ_CUBIC_INIT_SSTHRESH);
        // The last packet may start below the window and end above it.
        EXPECT_LE(ctl->sc_bytes_unacked_all, cwnd + 1370) << "path " << (int)sp.id;
    }

    void Run(uint64_t n_msgs, uint64_t limit) {
        n_msgs_ = n_msgs;
        for (now_ = 0; now_ < limit; now_ += 1000) {
            while (!events_.empty() && events_.begin()->first <= now_) {
                // The event is copied before erase, since erase destroys the element and the
                // handlers insert new events.
                const Event ev = events_.begin()->second;
                events_.erase(events_.begin());
                if (ev.kind == 0)
                    Receive(ev, now_);
                else {
                    ack_info a;
                    memset(&a, 0, sizeof(a));
                    a.type = PNS_APP;
                    for (const auto &r : ev.ranges) {
                        a.ranges[a.n_ranges].high = r.first;
                        a.ranges[a.n_ranges++].low = r.second;
                    }
                    ASSERT_EQ(0, mpq_send_ctl_got_ack(&paths_[ev.path].path->ctl, &a, now_, now_));
                }
            }
            for (SimPath &sp : paths_) {
                mpq_alarmset_ring_expired(&sp.path->alset, now_);
                SendOn(sp, now_);
                CheckWindow(sp);
            }
            // Ends early once every message arrived and no path has anything in flight or waiting
            // to be resent; otherwise the loop stops at limit.
            if (delivered_.size() == n_msgs_ && Idle()) break;
        }
    }

    bool Idle() const {
        for (const SimPath &sp : paths_)
            if (sp.path->ctl.sc_n_in_flight_all || !TAILQ_EMPTY(&sp.path->ctl.sc_lost_queue))
                return false;
        return true;
    }

    std::vector<SimPath> paths_;
    std::multimap<uint64_t, Event> events_;
    std::set<uint64_t> delivered_;
    uint64_t next_msg_ = 0, n_msgs_ = 0, now_ = 0, seed_ = 88172645463325252ull;
};

// A fast path (rtt 20000, 3% loss) and a slow one (rtt 90000, 15% loss) carry 3000 messages. The
// receiver acknowledges on arrival, so each path's srtt must land within 25% of its configured
// round trip.
TEST(SendCtlSim, TwoLossyPathsDeliverEverythingOnce) {
    Engine eng(1);
    Conn conn;
    Path fast(eng, conn, 1), slow(eng, conn, 3);
    Sim sim({{1, 20000, 30, &fast, {}, 0, 0}, {3, 90000, 150, &slow, {}, 0, 0}});
    sim.Run(3000, 120000000);

    EXPECT_EQ(3000u, sim.delivered_.size()) << "every message arrived";
    EXPECT_TRUE(sim.Idle()) << "nothing left in flight at " << sim.now_;
    for (const SimPath &sp : sim.paths_) {
        EXPECT_EQ(0u, sp.duplicates) << "a packet number is never reused on path " << (int)sp.id;
        EXPECT_EQ(0u, sp.resends_elsewhere);
        EXPECT_GT(sp.received.size(), 100u);
        EXPECT_NEAR((double)sp.rtt, (double)conn.pub.rtt_stats[sp.id].srtt, sp.rtt * 0.25);
    }
    EXPECT_GT(conn.pub.cp_stats.lost_packets, 0u);
    EXPECT_GT(conn.pub.cp_stats.retx_packets, 0u);
}

}  // namespace
