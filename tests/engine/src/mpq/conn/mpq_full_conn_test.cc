// The multipath connection at packet level: per-path numbering and ACKs,
// frame dispatch, packet hand-out and the scheduling modes.
#include <gtest/gtest.h>

#include "engine/src/mpq/conn/conn_fixture.h"
#include "mpq/conn/mpq_full_conn_int.h"

namespace conntest {
namespace {

// Tests that drive a full multipath connection through ConnFixture. Each case builds a connection
// in one scheduling mode with Make, adds paths with AddPath and feeds packets with Deliver. It
// reads what the connection writes through Run, Collect and Tick, then checks per-path state
// through fc(). The helpers at the top do three things: build window-update frame bytes (WufFrame
// returns exactly the length the builder reports), decode ACK frames, and give a datagram flow an
// outgoing message. The cases cover per-path numbering and ACK handling, frame errors, path-id
// bounds, closed and rebuilt paths, hand-out order, and datagram placement, holding, reassembly
// and flow lifetime.
std::string WufFrame(uint32_t stream_id, uint64_t off) {
    unsigned char buf[32];
    const int w = mpq_gquic_be_gen_window_update_frame(buf, sizeof(buf), stream_id, off);
    return std::string(reinterpret_cast<char *>(buf), (size_t)w);
}

// The ack_info starts zeroed and is returned even when parsing fails; a result of zero or less
// only fails the running test through EXPECT_GT.
ack_info ParseAck(const std::string &bytes) {
    ack_info a = {};
    EXPECT_GT(mpq_gquic_be_parse_ack_frame(reinterpret_cast<const unsigned char *>(bytes.data()),
                                           bytes.size(), &a),
              0);
    return a;
}

// Keeps a fragment together with the bytes its data pointer refers to, so the pointer stays valid
// while the fragment waits in a flow's out queue; FreeFrag is the release callback given to
// add_tail and deletes both at once.
struct Frag {
    datagram_fragment f;
    std::string data;
};
void FreeFrag(void *p) { delete static_cast<Frag *>(p); }

// Adds two ways of producing outgoing traffic to ConnFixture: a datagram message on a flow, or an
// ackable packet on a chosen path.
class FullConnTest : public ConnFixture {
  protected:
    // Queues one single-fragment message on a new flow and asks for a write.
    mpq_datagram *QueueDatagram(const std::string &msg, mpq_datagram *dg = nullptr) {
        // With no flow given, ci_make_datagram must report a new flow that the fixture appends to
        // app_.flows, and the newest is used; if none appears the test fails and null is returned.
        if (!dg) {
            conn_->cn_if->ci_make_datagram(conn_);
            EXPECT_FALSE(app_.flows.empty());
            if (app_.flows.empty()) return nullptr;
            dg = app_.flows.back();
        }
        Frag *fr = new Frag{{}, msg};
        // Points at the copy held inside the Frag, not at the caller's msg, which may be gone
        // before the connection writes the fragment.
        fr->f.data = reinterpret_cast<unsigned char *>(fr->data.data());
        fr->f.size = (uint32_t)msg.size();
        // The flow's sequence is advanced before use, so two calls on one flow queue sequences n+1
        // and n+2.
        fr->f.sequence = ++dg->sequence;
        add_tail(&dg->dg_out_queue, fr, FreeFrag);
        // The write request comes after the fragment is queued, so the next tick finds something
        // to send.
        mpq_datagram_wantwrite(dg, 1);
        return dg;
    }
    // Schedules a numbered PATHS packet on path p (an ackable packet).
    void ScheduleOn(uint8_t p) { ASSERT_EQ(0, mpq_send_paths_frame(fc(), p)); }
};

// Path 0 receives one packet numbered 7, and path 1 receives packets 1 and 2. Path 1's ACK goes
// out at once, covers 1..2, and is path 1's own packet number 1. Path 0's ACK appears only after
// 30000 µs more.
TEST_F(FullConnTest, AckOfAPathTravelsOnThatPathAndCoversItsNumbers) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    // Path 0's single packet waits for the ACK alarm while path 1's two
    // packets queue an ACK at once; neither loses the other's.
    Deliver(0, 7, WufFrame(0, 100002));
    Deliver(1, 1, WufFrame(0, 100000));
    Deliver(1, 2, WufFrame(0, 100001));
    const auto out = Run();
    ASSERT_EQ(1u, CountFrames(out, QUIC_FRAME_ACK, 1));
    EXPECT_EQ(0u, CountFrames(out, QUIC_FRAME_ACK, 0)) << "one ackable packet: path 0 waits";
    for (auto &p : out)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_ACK) {
                const ack_info a = ParseAck(f.bytes);
                // ranges[0] is the first range as high and low: 2 and 1 here, with nothing of path
                // 0's number 7 in it.
                EXPECT_EQ(2u, a.ranges[0].high);
                EXPECT_EQ(1u, a.ranges[0].low);
                EXPECT_EQ(1u, p.path_id);
                EXPECT_EQ(1u, p.packno) << "path 1 numbers its own packets from 1";
            }
    // The ACK alarm rings: path 0's ACK goes out on path 0.
    now_ += 30000;
    // 30000 µs is expected to be past path 0's ACK alarm, so this run carries only path 0's ACK.
    const auto later = Run();
    ASSERT_EQ(1u, CountFrames(later, QUIC_FRAME_ACK, 0));
    EXPECT_EQ(0u, CountFrames(later, QUIC_FRAME_ACK, 1));
}

// Both paths number their first packet 1, so an ACK of 1..1 could match either; the path it
// arrived on decides which send controller it clears.
TEST_F(FullConnTest, AckFrameAcknowledgesPacketsOfThePathItArrivedOn) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    ScheduleOn(0);
    ScheduleOn(1);
    const auto out = Collect();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(1u, out[0].packno);
    EXPECT_EQ(1u, out[1].packno);
    // The frame names path 0, but it came in on path 1.
    now_ += 20000;
    Deliver(1, 1, AckFrame(1, 1, 0));
    // The ACK is only saved in path 1's send controller on arrival; the Tick below processes it.
    EXPECT_TRUE(fc()->fc_send_ctl[1].sch_flags & SCH_SAVED_ACK);
    Tick();
    EXPECT_TRUE(TAILQ_EMPTY(&fc()->fc_send_ctl[1].sc_unacked_packets[PNS_APP]));
    EXPECT_FALSE(TAILQ_EMPTY(&fc()->fc_send_ctl[0].sc_unacked_packets[PNS_APP]));
    // 20000 µs passed between send and ACK, and the peer's reported delay of 1 is subtracted:
    // 20000 - 1 = 19999.
    EXPECT_EQ(20000u - 1, fc()->fc_pub.rtt_stats[1].latest_rtt) << "less the peer's 1 µs delay";
}

// Two ACKs of path 1, first of 1..1 and then of 1..2, arrive before any tick. The second finds the
// first still saved and merges with it, so the controller processes one ACK, and that ACK clears
// both packets.
TEST_F(FullConnTest, TwoAcksOfOnePathWithinATickAreMerged) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    ScheduleOn(1);
    ScheduleOn(1);
    ASSERT_EQ(2u, Collect().size());
    Deliver(1, 1, AckFrame(1, 1));
    Deliver(1, 2, AckFrame(2, 1));
    EXPECT_EQ(1u, fc()->fc_stats.in.n_acks_merged);
    Tick();
    EXPECT_EQ(1u, fc()->fc_stats.in.n_acks_proc) << "the controller sees one ACK";
    EXPECT_TRUE(TAILQ_EMPTY(&fc()->fc_send_ctl[1].sc_unacked_packets[PNS_APP]));
}

// Nothing was sent, so an ACK of number 5 is invalid. The connection reports the error only after
// the Tick that processes the saved ACK.
TEST_F(FullConnTest, AnAckOfANumberNeverSentAborts) {
    Make(MPQ_SCHED_REDUNDANT);
    Deliver(0, 1, AckFrame(5, 1));
    Tick();
    char text[256];
    EXPECT_EQ(MPQ_CONN_STATUS_ERROR, full_conn_iface.ci_status(conn_, text, sizeof(text)));
    EXPECT_STREQ("Received invalid ACK", text);
}

// A PING arriving with packet number 0 on path 1 has three effects. It does not raise the path's
// largest received number, and it adds nothing to the ackable slack count. It is answered by an
// unnumbered PING on the same path, with code 2 and the peer's sequence 7, and no ACK goes out on
// any path.
TEST_F(FullConnTest, PingPacketIsNeverRecordedNorAcknowledgedAndIsAnswered) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    Deliver(1, 0, PingFrame(1, 7));
    EXPECT_EQ(0u, mpq_full_conn_largest_recv(conn_, 1));
    EXPECT_EQ(0u, fc()->fc_n_slack_akbl[1]);
    const auto out = Run();
    ASSERT_EQ(1u, CountFrames(out, QUIC_FRAME_PING, 1));
    EXPECT_EQ(0u, CountFrames(out, QUIC_FRAME_ACK));
    for (auto &p : out)
        if (p.path_id == 1) {
            EXPECT_EQ(0u, p.packno);
            uint16_t code = 0, seq = 0;
            mpq_gquic_be_parse_ping_frame(
                reinterpret_cast<const unsigned char *>(p.frames[0].bytes.data()),
                p.frames[0].bytes.size(), &code, &seq);
            EXPECT_EQ(2, code);
            EXPECT_EQ(7, seq);
        }
}

// A PATH_INFO frame is one this connection must not receive, so delivery alone sets the error
// status. The next Tick returns both send and close, and the CONNECTION_CLOSE goes out on path 0.
TEST_F(FullConnTest, ReceivedPathInfoIsAFrameError) {
    Make(MPQ_SCHED_REDUNDANT);
    path_info info = {1, 64, "10.0.0.2:0", "veth1"};
    unsigned char buf[256];
    const int w = mpq_gquic_be_gen_path_info_frame2(buf, sizeof(buf), &info);
    ASSERT_GT(w, 0);
    Deliver(0, 1, std::string(reinterpret_cast<char *>(buf), (size_t)w));
    char text[256];
    EXPECT_EQ(MPQ_CONN_STATUS_ERROR, full_conn_iface.ci_status(conn_, text, sizeof(text)));
    EXPECT_STREQ("Error parsing frame", text);
    // The next tick closes with CONNECTION_CLOSE code 1 on path 0.
    const unsigned r = Tick();
    EXPECT_EQ(TICK_SEND | TICK_CLOSE, r);
    const auto out = Collect();
    ASSERT_EQ(1u, CountFrames(out, QUIC_FRAME_CONNECTION_CLOSE, 0));
}

// For each of the ids 32, 33 and 255, the test builds a regular header for packet 1 with a 4-byte
// packet number. It then writes the id into the byte just before those four number bytes, which
// the test uses as the path id field. The fixture counts all three packets as dropped before they
// reach the connection.
TEST_F(FullConnTest, PathIdsOf32OrMoreNeverReachThePerPathArrays) {
    Make(MPQ_SCHED_REDUNDANT);
    for (unsigned id : {32u, 33u, 255u}) {
        mpq_packet_out po = {};
        po.po_packno = 1;
        po.po_flags = GQUIC_PACKNO_LEN_4 << PO_BITS_SHIFT;
        unsigned char hdr[64];
        mpq_cid cid = {};
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid, &po, hdr, sizeof(hdr));
        hdr[hl - 5] = (unsigned char)id;
        DeliverRaw(std::string(reinterpret_cast<char *>(hdr), (size_t)hl) + WufFrame(0, 1), true);
    }
    EXPECT_EQ(3u, dropped_);
    // Even a record that claims such a path is refused by the connection.
    mpq_packet_in pi = {};
    unsigned char data[4] = {0};
    pi.pi_data = data;
    pi.pi_data_sz = sizeof(data);
    // Path 40 is past the per-path arrays; ci_packet_in must refuse the record before counting its
    // bytes, so in.bytes stays 0.
    pi.pi_path_id = 40;
    pi.pi_flags = PI_OPENED;
    conn_->cn_if->ci_packet_in(conn_, &pi);
    EXPECT_EQ(0u, fc()->fc_stats.in.bytes);
}

// Path 5 was never added, yet its packet number 1 is recorded and its window update is applied:
// the connection cap becomes 1 << 30 and the status stays connected. The final Run exercises
// sending with that path still unrecorded.
TEST_F(FullConnTest, PacketOnAPathWithoutARecordIsStillProcessed) {
    Make(MPQ_SCHED_REDUNDANT);
    Deliver(5, 1, WufFrame(0, 1u << 30));
    EXPECT_EQ(1u, mpq_full_conn_largest_recv(conn_, 5));
    EXPECT_EQ(1u << 30, fc()->fc_pub.conn_cap.cc_max) << "its frames were taken";
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, full_conn_iface.ci_status(conn_, nullptr, 0));
    Run();
}

// A path closed with its link: its late packets (an ACK of its packets here)
// are dropped, never taken for a protocol violation. Rebuilt under the same
// id, it numbers on from its old packets, so an ACK of the old ones
// acknowledges nothing of the new path, and the new ones are acknowledged.
TEST_F(FullConnTest, AClosedPathsLatePacketsAreDroppedAndItsRebuildNumbersOn) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_RUNNING);
    for (int i = 0; i < 3; i++) ScheduleOn(1);
    ASSERT_EQ(3u, Collect().size());
    // Closing path 1 while its three packets are outstanding; the following Collect takes whatever
    // the close writes.
    ASSERT_EQ(0, mpq_conn_close_path(conn_, 1, 0, 1));
    Collect();
    // An ACK of 1..9 names numbers never sent. On a live path that aborts, as in
    // AnAckOfANumberNeverSentAborts; on the closed path it must be dropped whole.
    Deliver(1, 7, AckFrame(9, 1));
    Tick();
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, full_conn_iface.ci_status(conn_, nullptr, 0));
    EXPECT_EQ(0u, mpq_full_conn_largest_recv(conn_, 1)) << "nothing of it was recorded";

    // The path comes back (as the path manager rebuilds it).
    Path(1)->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
    Path(1)->state = PATH_STATE_RUNNING;
    // The controller is rebuilt only after the path is running again with a socket.
    ASSERT_EQ(0, mpq_conn_init_path_ctl(conn_, 1));
    ScheduleOn(1);
    std::vector<uint64_t> on1;
    for (const auto &p : Collect())
        if (p.path_id == 1) on1.push_back(p.packno);
    // The old path used 1, 2 and 3, so the rebuilt path's first packet is 4, not 1.
    EXPECT_EQ(std::vector<uint64_t>{4}, on1) << "numbered on from the old path's 3";
    now_ += 10000;
    // An ACK of 1..3 covers only the old packets, so packet 4 stays unacked and the connection
    // stays connected.
    Deliver(1, 8, AckFrame(3, 1));  // late, of the old path's packets
    Tick();
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, full_conn_iface.ci_status(conn_, nullptr, 0));
    EXPECT_FALSE(TAILQ_EMPTY(&fc()->fc_send_ctl[1].sc_unacked_packets[PNS_APP]));
    Deliver(1, 9, AckFrame(4, 4));
    Tick();
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, full_conn_iface.ci_status(conn_, nullptr, 0));
    EXPECT_TRUE(TAILQ_EMPTY(&fc()->fc_send_ctl[1].sc_unacked_packets[PNS_APP]));
    // Packets 8 and 9 arrived after the rebuild, so 9 is the largest; the 7 that arrived while the
    // path was closed was never recorded.
    EXPECT_EQ(9u, mpq_full_conn_largest_recv(conn_, 1));
}

// Each of paths 0, 1 and 3 has two packets scheduled, one path after another. Hand-out still
// alternates, taking one packet from each path per round: 0, 1, 3, 0, 1, 3.
TEST_F(FullConnTest, PacketsAreHandedOutFromTheLeastRecentlyServedPath) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_RUNNING);
    for (uint8_t p : {0, 1, 3}) {
        ScheduleOn(p);
        ScheduleOn(p);
    }
    std::vector<int> order;
    for (auto &p : Collect()) order.push_back(p.path_id);
    EXPECT_EQ((std::vector<int>{0, 1, 3, 0, 1, 3}), order);
}

// A DATAGRAM frame on path 0 adds one to the ackable slack count in fast-switching mode, and
// nothing in redundant mode or in mode 0. TearDown and SetUp give every case a fresh connection.
TEST_F(FullConnTest, DatagramFramesAreAckableOnlyInFastSwitching) {
    const struct {
        int mode;
        uint32_t slack;
    } cases[] = {{MPQ_SCHED_FAST_SWITCHING, 1}, {MPQ_SCHED_REDUNDANT, 0}, {0, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        TearDown();
        SetUp();
        Make(c.mode);
        Deliver(0, 1, DatagramFrame(99, 1, 0, false, "x"));
        EXPECT_EQ(c.slack, fc()->fc_n_slack_akbl[0]);
    }
}

// Fast switching by RTT, with the hysteresis cases: {srtt, latest} of paths
// 1 and 3, the path in use, the choice and whether it counts as a switch.
TEST_F(FullConnTest, FastSwitchingKeepsOrSwitchesByRtt) {
    const struct {
        uint64_t srtt1, latest1, srtt3, latest3;
        uint8_t sched_path;
        int chosen;
        uint32_t switches;
        const char *why;
    } cases[] = {
        {30000, 30000, 25000, 25000, 1, 1, 0, "30-25 <= 20 ms and 30 < 37.5 ms: stays"},
        {30000, 30000, 15000, 15000, 1, 3, 1, "30 < 22.5 ms fails: switches"},
        {19999, 19999, 1000, 1000, 1, 1, 0, "below 20 ms the current path stays"},
        {60000, 60000, 30000, 30000, 1, 3, 1, "more than 20 ms apart: switches"},
        {0, 0, 25000, 25000, 0, 3, 1, "no sample yet on the first candidate"},
        {40000, 10000, 30000, 30000, 0, 1, 1, "latest below smoothed counts"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_FAST_SWITCHING);
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        // rtt_stats is filled by position: srtt first, two zeroed fields, then latest_rtt.
        fc()->fc_pub.rtt_stats[1] = {c.srtt1, 0, 0, c.latest1};
        fc()->fc_pub.rtt_stats[3] = {c.srtt3, 0, 0, c.latest3};
        // The path in use is set before selection because the hysteresis compares candidates
        // against it.
        fc()->fc_sched->sched_path = c.sched_path;
        EXPECT_EQ(c.chosen, mpq_path_select_fast_switching(fc(), 3));
        // sched_switches grows only when the choice differs from sched_path.
        EXPECT_EQ(c.switches, fc()->fc_sched->sched_switches);
    }
}

// With path 1 the only running path, it is chosen and no switch is counted. Once path 1 is
// suspended too, no path is left and selection returns -1.
TEST_F(FullConnTest, FastSwitchingWithOneRunningPathUsesIt) {
    Make(MPQ_SCHED_FAST_SWITCHING);
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_SUSPEND_RTT);
    Path(0)->state = PATH_STATE_SUSPEND_RTT;
    EXPECT_EQ(1, mpq_path_select_fast_switching(fc(), 1));
    EXPECT_EQ(0u, fc()->fc_sched->sched_switches);
    Path(1)->state = PATH_STATE_SUSPEND_LOSS;
    EXPECT_EQ(-1, mpq_path_select_fast_switching(fc(), 0));
}

// Where the datagram fragments of one tick go in each mode: path states and
// the paths expected to carry the fragment.
TEST_F(FullConnTest, DatagramsGoOnTheSendingPathsOfTheMode) {
    const struct {
        int mode;
        std::vector<std::pair<uint8_t, int32_t>> paths;  // besides path 0
        int32_t path0_state;
        std::vector<int> carriers;
        const char *why;
    } cases[] = {
        {MPQ_SCHED_REDUNDANT, {{1, 100}}, 100, {1}, "0 and 1 running: path 1 only"},
        {MPQ_SCHED_REDUNDANT, {{1, 60}}, 100, {0}, "1 suspended: path 0 writes, 1 cannot"},
        {MPQ_SCHED_REDUNDANT, {{1, 100}}, 60, {1}, "0 suspended: path 1 writes"},
        {MPQ_SCHED_REDUNDANT, {{1, 100}, {3, 100}}, 60, {1, 3}, "every fragment on 1 and 3"},
        {MPQ_SCHED_FAST_SWITCHING, {{1, 100}, {3, 100}}, 100, {1}, "the chosen path"},
        {0, {{1, 100}, {3, 100}}, 100, {1}, "bonding: the stream path"},
        {0, {}, 100, {0}, "bonding without another path: path 0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(c.mode);
        for (auto &[id, st] : c.paths) AddPath(id, st);
        Path(0)->state = c.path0_state;
        if (c.mode == MPQ_SCHED_FAST_SWITCHING) {
            // In fast switching, path 1's 10 ms RTT against path 3's 50 ms makes path 1 the chosen
            // path.
            fc()->fc_pub.rtt_stats[1].srtt = fc()->fc_pub.rtt_stats[1].latest_rtt = 10000;
            fc()->fc_pub.rtt_stats[3].srtt = fc()->fc_pub.rtt_stats[3].latest_rtt = 50000;
        }
        mpq_datagram *dg = QueueDatagram("hello");
        const auto out = Run();
        std::vector<int> carriers;
        for (auto &p : out)
            if (p.frame_types & QUIC_FTBIT_DATAGRAM) {
                carriers.push_back(p.path_id);
                // In redundant mode the datagram packets are unnumbered (packno 0); in the other
                // modes they are numbered.
                EXPECT_EQ(c.mode == MPQ_SCHED_REDUNDANT ? 0u : 1u, p.packno != 0)
                    << "redundant datagrams carry no number";
            }
        std::sort(carriers.begin(), carriers.end());
        EXPECT_EQ(c.carriers, carriers);
        // In every case the message leaves the queue within the tick, and the connection's
        // datagram write flag is cleared.
        EXPECT_TRUE(is_empty(&dg->dg_out_queue)) << "discarded at the end of the tick";
        EXPECT_FALSE(fc()->fc_flags & FC_WANT_DATAGRAM_WRITE);
    }
}

// Fast switching finds no path to write on for a moment: the datagram waits
// for the next tick instead of being lost, but not for longer than 200 ms.
TEST_F(FullConnTest, FastSwitchingHoldsDatagramsBrieflyWhileNoPathCanWrite) {
    Make(MPQ_SCHED_FAST_SWITCHING);
    AddPath(1, PATH_STATE_SUSPEND_LOSS);
    AddPath(3, PATH_STATE_SUSPEND_LOSS);
    Path(0)->state = PATH_STATE_SUSPEND_RTT;
    mpq_datagram *dg = QueueDatagram("held");
    EXPECT_EQ(0u, CountFrames(Run(), QUIC_FRAME_DATAGRAM));
    EXPECT_FALSE(is_empty(&dg->dg_out_queue)) << "held";
    now_ += 50000;
    Path(1)->state = PATH_STATE_RUNNING;
    // 50 ms later path 1 runs again, and the held message goes out on it.
    const auto out = Run();
    EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_DATAGRAM, 1));
    EXPECT_TRUE(is_empty(&dg->dg_out_queue));

    Path(1)->state = PATH_STATE_SUSPEND_LOSS;
    QueueDatagram("too late", dg);
    // The second message is queued while path 1 is suspended again. It is still held 100 ms later,
    // and gone at 250 ms, past the 200 ms limit.
    EXPECT_EQ(0u, CountFrames(Run(), QUIC_FRAME_DATAGRAM));
    now_ += 100000;
    Run();
    EXPECT_FALSE(is_empty(&dg->dg_out_queue)) << "still held";
    now_ += 150000;
    Run();
    EXPECT_TRUE(is_empty(&dg->dg_out_queue)) << "discarded after 200 ms";
}

// In bonding mode (mode 0), closing path 3 marks it closed at once. Exactly one CLOSE_PATH frame
// follows, and it goes on path 1 rather than on the closed path. Sending it clears the pending
// flag.
TEST_F(FullConnTest, ClosePathIsAnnouncedOnTheStreamPathInBondingMode) {
    Make(0);
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_RUNNING);
    ASSERT_EQ(0, mpq_conn_close_path(conn_, 3, 0, 1));
    EXPECT_EQ(PATH_STATE_CLOSED, Path(3)->state);
    const auto out = Run();
    ASSERT_EQ(1u, CountFrames(out, QUIC_FRAME_CLOSE_PATH, 1));
    EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_CLOSE_PATH));
    EXPECT_FALSE(fc()->fc_flags & FC_SEND_CLOSE_PATH);
}

// The first flow made here is given id 1. The message has two parts: 1311 bytes at offset 0
// flagged to continue, then 400 bytes at offset 1311. Each part arrives unnumbered on both paths,
// yet the assembled 1711 bytes are delivered once.
TEST_F(FullConnTest, ReceivedDuplicateFragmentIsDeliveredOnce) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    conn_->cn_if->ci_make_datagram(conn_);
    ASSERT_EQ(1u, app_.flows.size());
    const uint32_t id = app_.flows[0]->id;
    EXPECT_EQ(1u, id);
    // Redundant copies come without a number on two paths.
    Deliver(0, 0, DatagramFrame(id, 1, 0, true, std::string(1311, 'a')));
    Deliver(1, 0, DatagramFrame(id, 1, 0, true, std::string(1311, 'a')));
    Deliver(1, 0, DatagramFrame(id, 1, 1311, false, std::string(400, 'b')));
    Deliver(0, 0, DatagramFrame(id, 1, 1311, false, std::string(400, 'b')));
    ASSERT_EQ(1u, app_.datagrams.size());
    EXPECT_EQ(std::string(1311, 'a') + std::string(400, 'b'), app_.datagrams[0]);
    EXPECT_EQ(0u, mpq_full_conn_largest_recv(conn_, 0)) << "redundant datagrams are not recorded";
}

// Messages a peer opens and never finishes are given up past the flow's
// budget, and the connection's statistics count them.
TEST_F(FullConnTest, IncompleteDatagramsOverTheBudgetAreCounted) {
    Make(MPQ_SCHED_REDUNDANT);
    conn_->cn_if->ci_make_datagram(conn_);
    ASSERT_EQ(1u, app_.flows.size());
    const uint32_t id = app_.flows[0]->id;
    const uint32_t n = MPQ_DATAGRAM_FLOW_REASM_MSGS + 2;
    for (uint32_t seq = 1; seq <= n; ++seq) Deliver(0, 0, DatagramFrame(id, seq, 0, true, "x"));
    EXPECT_EQ(2u, conn_->cn_if->ci_get_stats(conn_)->in.dg_reasm_dropped);
    EXPECT_EQ(MPQ_DATAGRAM_FLOW_REASM_MSGS, fc()->fc_pub.cp_dg_reasm.msgs);
    EXPECT_TRUE(app_.datagrams.empty());
}

// Ids of delivered messages past the flow's bound are let go early, and the
// connection's statistics count them.
TEST_F(FullConnTest, DeliveredDatagramIdsOverTheBoundAreCounted) {
    Make(MPQ_SCHED_REDUNDANT);
    conn_->cn_if->ci_make_datagram(conn_);
    ASSERT_EQ(1u, app_.flows.size());
    const uint32_t id = app_.flows[0]->id;
    const uint32_t bound = 8;  // a small one for the flow: the same rule
    app_.flows[0]->dg_reasm.done_limit = bound;
    for (uint32_t seq = 1; seq <= bound + 2; ++seq)
        Deliver(0, 0, DatagramFrame(id, seq, 0, false, "x"));
    EXPECT_EQ(bound + 2, app_.datagrams.size());
    EXPECT_EQ(2u, conn_->cn_if->ci_get_stats(conn_)->in.dg_ids_forgotten);
    EXPECT_EQ(bound, fc()->fc_pub.cp_dg_reasm.done);
}

// A flow made at FC_MAX_DG_ID starts again at 1, and the next takes 3, so ids stay odd.
TEST_F(FullConnTest, FlowIdsStayWithinTheWire) {
    Make(MPQ_SCHED_REDUNDANT);
    fc()->fc_next_dg_id = FC_MAX_DG_ID;  // the last odd 24-bit id was handed out
    conn_->cn_if->ci_make_datagram(conn_);
    ASSERT_EQ(1u, app_.flows.size());
    EXPECT_EQ(1u, app_.flows[0]->id);
    conn_->cn_if->ci_make_datagram(conn_);
    EXPECT_EQ(3u, app_.flows[1]->id);
}

// Make's false argument leaves the handshake unfinished, and ci_make_datagram then reports no
// flow.
TEST_F(FullConnTest, MakeDatagramBeforeTheHandshakeCreatesNothing) {
    Make(MPQ_SCHED_REDUNDANT, false);
    conn_->cn_if->ci_make_datagram(conn_);
    EXPECT_TRUE(app_.flows.empty());
}

// A message arrives every 10 s (10000000 µs) and the housekeeping alarm runs each time. Nine
// rounds, 90 s of receiving with no sending, keep the flow open. The closing check then runs after
// 61 s with no traffic.
TEST_F(FullConnTest, AFlowThatOnlyReceivesLivesWhileTrafficArrives) {
    Make(MPQ_SCHED_REDUNDANT);
    Tick();
    conn_->cn_if->ci_make_datagram(conn_);
    const uint32_t id = app_.flows[0]->id;
    for (int i = 0; i < 9; ++i) {
        now_ += 10000000;
        Deliver(0, 0, DatagramFrame(id, (uint32_t)i + 1, 0, false, "x"));
        // The housekeeping alarm runs at the tick.
        auto_alarm_expired(AL_AUTO_TIMEOUT, fc(), now_, now_);
    }
    EXPECT_EQ(0u, app_.dg_closed) << "90 s of receiving keeps the flow";
    now_ += 61000000;
    auto_alarm_expired(AL_AUTO_TIMEOUT, fc(), now_, now_);
    EXPECT_EQ(1u, app_.dg_closed);
}

}  // namespace
}  // namespace conntest
