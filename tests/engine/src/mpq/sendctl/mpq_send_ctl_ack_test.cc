// ACK processing, loss detection and retransmission alarms of the send
// controller, driven by a scripted clock.
#include <gtest/gtest.h>

#include "mpq/sendctl/mpq_send_ctl.h"
#include "send_ctl_harness.h"

using namespace sctest;

namespace {

// Fixture with one path, id 1, on one connection. The RTT statistics the controller updates live
// in the connection and are indexed by path id, so rtt() reads slot 1.
class SendCtlAckTest : public ::testing::Test {
  protected:
    Engine eng_;
    Conn conn_;
    Path path_{eng_, conn_, 1};
    mpq_send_ctl *ctl() { return &path_.ctl; }
    mpq_rtt_stats *rtt() { return &conn_.pub.rtt_stats[1]; }
    // Builds an ACK of the given (high, low) ranges, highest first, with the given ACK delay. It
    // passes now as both time arguments and returns 0 when the ACK is accepted, -1 when refused.
    int Ack(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges, uint64_t now,
            uint64_t delay = 0) {
        ack_info a = MakeAck(ranges, delay);
        return mpq_send_ctl_got_ack(ctl(), &a, now, now);
    }
    // Sends n packets at one time, taking consecutive numbers from the path's counter.
    void SendN(unsigned n, uint64_t now) {
        for (unsigned i = 0; i < n; ++i) path_.Send(now);
    }
};

// An ACK naming #10 or beyond, when only #1 to #9 left, is refused whole: counts, bytes, the alarm
// and the RTT statistics stay as they were.
TEST_F(SendCtlAckTest, AckOfUnsentNumberIsRejectedAndChangesNothing) {
    SendN(9, 0);
    const uint32_t bytes = ctl()->sc_bytes_unacked_all;
    const uint64_t alarm = path_.AlarmAt();
    EXPECT_EQ(-1, Ack({{10, 1}}, 1000));
    EXPECT_EQ(-1, Ack({{1000000, 999999}}, 1000));
    EXPECT_EQ(9u, ctl()->sc_n_in_flight_all);
    EXPECT_EQ(bytes, ctl()->sc_bytes_unacked_all);
    EXPECT_EQ(alarm, path_.AlarmAt());
    EXPECT_EQ(0u, rtt()->srtt);
    EXPECT_TRUE(ctl()->sc_flags & SC_ACK_SEEN_APP);
}

// An ACK with no ranges, and one whose type field is 7, are both refused without touching the two
// packets in flight.
TEST_F(SendCtlAckTest, MalformedAckRecordIsRejected) {
    SendN(2, 0);
    ack_info a = MakeAck({});
    EXPECT_EQ(-1, mpq_send_ctl_got_ack(ctl(), &a, 10, 10));
    a = MakeAck({{2, 1}});
    a.type = 7;
    EXPECT_EQ(-1, mpq_send_ctl_got_ack(ctl(), &a, 10, 10));
    EXPECT_EQ(2u, ctl()->sc_n_in_flight_all);
}

// With #3 missing between acknowledged #2 and #5, #3 is declared lost at once. srtt comes from #5,
// sent at 0 and acknowledged at 100000, and sc_loss_to 25000 is a quarter of it. The packet moves
// to the lost queue while its loss record keeps its place; once it is resent as #6, the alarm runs
// 25000 after the send.
TEST_F(SendCtlAckTest, GapDeclaredLostByEarlyRetransmitThenLossModeAlarm) {
    SendN(5, 0);
    ASSERT_EQ(0, Ack({{5, 4}, {2, 1}}, 100000));
    EXPECT_EQ(100000u, rtt()->srtt);
    EXPECT_EQ(25000u, ctl()->sc_loss_to);
    EXPECT_EQ((std::vector<uint64_t>{3}), path_.Unacked(true)) << "loss record in its place";
    EXPECT_TRUE(path_.Unacked().empty());
    EXPECT_EQ((std::vector<uint64_t>{3}), path_.Lost());
    EXPECT_EQ(0u, path_.AlarmAt()) << "nothing retransmittable left";
    EXPECT_EQ(1u, conn_.pub.cp_stats.lost_packets);

    EXPECT_EQ(1u, mpq_send_ctl_reschedule_packets(ctl()));
    EXPECT_EQ(6u, path_.SendNext(200000)) << "resent on the same path under a new number";
    EXPECT_EQ(200000u + 25000, path_.AlarmAt()) << "LOSS mode";
}

// With #5 and #6 still out, the gap at #3 is not lost on sight. It is lost once #5, the largest
// acknowledged, was sent more than srtt after it: 0 + 100000 < 150000.
TEST_F(SendCtlAckTest, GapWithLaterPacketOutstandingWaitsForSendTimeRule) {
    SendN(4, 0);
    path_.Send(150000);  // #5
    path_.Send(150000);  // #6
    ASSERT_EQ(0, Ack({{4, 4}, {2, 1}}, 100000));
    EXPECT_TRUE(path_.Lost().empty()) << "#3 is not the highest retransmittable";
    ASSERT_EQ(0, Ack({{5, 4}, {2, 1}}, 250000));
    EXPECT_EQ((std::vector<uint64_t>{3}), path_.Lost()) << "sent 0 + srtt < 150000";
    EXPECT_EQ((std::vector<uint64_t>{3, 6}), path_.Unacked(true));
}

// Acknowledging #6 to #10 marks #1 to #5 lost under threshold 3, with FACK-flagged loss records. A
// later ACK reaching #5 shows that loss was spurious, counts it in acked_via_loss and raises the
// threshold to 5, which equals 10 - 5 here.
TEST_F(SendCtlAckTest, FackLossesAndSpuriousLossRaisesThreshold) {
    SendN(10, 0);
    ASSERT_EQ(0, Ack({{10, 6}}, 50000));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), path_.Lost());
    const mpq_packet_out *rec = TAILQ_FIRST(&ctl()->sc_unacked_packets[PNS_APP]);
    ASSERT_NE(nullptr, rec);
    EXPECT_TRUE(rec->po_flags & PO_LOSS_REC);
    EXPECT_TRUE(rec->po_lflags & POL_FACK_LOST);
    EXPECT_EQ(3u, ctl()->sc_reord_thresh);

    ASSERT_EQ(0, Ack({{10, 5}}, 60000));
    EXPECT_EQ(5u, ctl()->sc_reord_thresh);
    EXPECT_EQ(1u, conn_.pub.cp_stats.acked_via_loss);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), path_.Lost())
        << "the late ACK took #5 out of the lost queue";
}

// The late ACK of #3, already in the lost queue, retires it there. Its stream frame is reported
// delivered through the stream's conn_pub, and no loss record is left.
TEST_F(SendCtlAckTest, LateAckOfOldNumberRetiresTheResentPacketWherever) {
    mpq_stream s{};
    s.id = 3;
    s.conn_pub = &conn_.pub;  // counts the acknowledged frames
    SendN(2, 0);
    mpq_packet_out *p = path_.Schedule();  // #3 carries the stream's frame
    ASSERT_EQ(0, mpq_packet_out_add_stream(p, eng_.enpub.enp_mm.malo.frame_rec_arr, &s,
                                           QUIC_FRAME_STREAM, 0, 10));
    path_.SendNext(0);
    SendN(2, 0);  // #4, #5
    ASSERT_EQ(0, Ack({{5, 4}, {2, 1}}, 100000));
    ASSERT_EQ((std::vector<uint64_t>{3}), path_.Lost());

    // Lost queue: the late ACK of #3 removes the packet there.
    ASSERT_EQ(0, Ack({{3, 3}}, 100100));
    EXPECT_TRUE(path_.Lost().empty());
    EXPECT_EQ(0u, s.n_unacked) << "stream data reported delivered";
    EXPECT_TRUE(path_.Unacked(true).empty());
}

// #3 is lost and rescheduled as #6, with #7 queued behind it. If #6 already left, the late ACK of
// #3 retires it from flight; if it is still scheduled, it is dropped and #7 leaves under 6.
TEST_F(SendCtlAckTest, LateAckOfOldNumberRetiresResentPacketInFlightOrScheduled) {
    for (int sent : {1, 0}) {
        Path p(eng_, conn_, 5);
        for (int i = 0; i < 5; ++i) p.Send(0);
        ack_info a = MakeAck({{5, 4}, {2, 1}});
        ASSERT_EQ(0, mpq_send_ctl_got_ack(&p.ctl, &a, 100000, 100000));
        ASSERT_EQ(1u, mpq_send_ctl_reschedule_packets(&p.ctl));  // #3 -> #6
        p.Schedule();                                            // #7
        if (sent) p.SendNext(100000);
        a = MakeAck({{3, 3}});
        ASSERT_EQ(0, mpq_send_ctl_got_ack(&p.ctl, &a, 110000, 110000));
        if (sent) {
            EXPECT_TRUE(p.Unacked(true).empty());
            EXPECT_EQ(0u, p.ctl.sc_n_in_flight_all);
            EXPECT_EQ(7u, p.SendNext(120000));
        } else {
            EXPECT_EQ((std::vector<uint64_t>{7}), p.Scheduled());
            EXPECT_EQ(6u, p.SendNext(120000)) << "later packets move left into the freed number";
        }
    }
}

// Packets are sent at 1000. The ACK of #1 at 21000 has delay 20000, equal to the 20000 measured,
// so there is no sample. #2 at 31000 gives 30000 - 10000 = 20000, and acknowledging #2 again adds
// nothing. #3 at 41000 gives 40000, and the reordered ACK of #2 after it changes nothing.
TEST_F(SendCtlAckTest, RttSampleRules) {
    SendN(3, 1000);
    ASSERT_EQ(0, Ack({{1, 1}}, 21000, 20000));
    EXPECT_EQ(0u, rtt()->srtt) << "delay equal to the RTT gives no sample";
    ASSERT_EQ(0, Ack({{2, 1}}, 31000, 10000));
    EXPECT_EQ(20000u, rtt()->srtt);
    ASSERT_EQ(0, Ack({{2, 1}}, 91000));
    EXPECT_EQ(20000u, rtt()->latest_rtt) << "the same largest twice samples once";
    // Reordered: an older ACK after a newer one acknowledges nothing new.
    ASSERT_EQ(0, Ack({{3, 1}}, 41000));
    ASSERT_EQ(0, Ack({{2, 2}}, 42000));
    EXPECT_EQ(40000u, rtt()->latest_rtt);
    EXPECT_EQ(0u, ctl()->sc_n_in_flight_all);
}

// The adaptive controller settles on the first sample: #1 is sent at 0 and acknowledged at c.rtt,
// so 1500 gives cubic with SC_ADAPTIVE_TO_CUBIC set, and 1501 gives BBR. A later sample of 100000
// keeps the choice.
TEST(AckAdaptive, FirstSampleSettlesTheController) {
    struct {
        uint64_t rtt;
        const mpq_cong_if *want;
    } cases[] = {{1500, &mpq_cong_cubic_if}, {1501, &mpq_cong_bbr_if}};
    for (const auto &c : cases) {
        Engine eng(3);
        Conn conn;
        Path path(eng, conn, 0);
        ASSERT_EQ(&mpq_cong_adaptive_if, path.ctl.sc_ci);
        path.Send(0);
        path.Send(0);
        ack_info a = MakeAck({{1, 1}});
        ASSERT_EQ(0, mpq_send_ctl_got_ack(&path.ctl, &a, c.rtt, c.rtt));
        EXPECT_EQ(c.want, path.ctl.sc_ci) << c.rtt;
        EXPECT_EQ(c.want == &mpq_cong_cubic_if, !!(path.ctl.sc_flags & SC_ADAPTIVE_TO_CUBIC));
        a = MakeAck({{2, 1}});
        ASSERT_EQ(0, mpq_send_ctl_got_ack(&path.ctl, &a, 100000, 100000));
        EXPECT_EQ(c.want, path.ctl.sc_ci) << "never switches again";
    }
}

// One packet gets no ACK, and each expiry resends it. The first two expiries are tail probes
// 666666 apart. Time-outs then start at 500000 and double until 32000000 would become 64000000,
// which is held at 60000000.
TEST_F(SendCtlAckTest, TlpThenRtoBackOffWithoutSamples) {
    uint64_t now = 0;
    path_.Send(now);
    std::vector<uint64_t> delays;
    std::vector<int> tlps, rtos;
    for (int i = 0; i < 12; ++i) {
        const uint64_t expiry = path_.AlarmAt();
        ASSERT_NE(0u, expiry);
        delays.push_back(expiry - now);
        now = expiry + 1;
        mpq_alarmset_ring_expired(&path_.alset, now);
        tlps.push_back((int)ctl()->sc_ntlp);
        rtos.push_back((int)ctl()->sc_n_consec_rtos);
        ASSERT_EQ(1u, mpq_send_ctl_reschedule_packets(ctl()));
        ASSERT_NE(0u, path_.SendNext(now)) << i;
    }
    const std::vector<uint64_t> want = {666666,  666666,   500000,   1000000,  2000000,  4000000,
                                        8000000, 16000000, 32000000, 60000000, 60000000, 60000000};
    EXPECT_EQ(want, delays);
    EXPECT_EQ((std::vector<int>{1, 2, 2, 2}), std::vector<int>(tlps.begin(), tlps.begin() + 4));
    EXPECT_EQ((std::vector<int>{0, 0, 1, 2}), std::vector<int>(rtos.begin(), rtos.begin() + 4));

    // An ACK of the largest clears the counters.
    ASSERT_EQ(0, Ack({{mpq_send_ctl_largest_sent(ctl()), 1}}, now + 1000));
    EXPECT_EQ(0u, ctl()->sc_n_consec_rtos);
    EXPECT_EQ(0u, ctl()->sc_ntlp);
    EXPECT_EQ(0u, path_.AlarmAt());
}

// Each case uses a fresh path 7 with srtt set by hand, and the alarm is unset before every send so
// it is armed after the last one. In the first case 20000 + 10000 + 25000 = 55000; with srtt
// 100000 the same sum, 175000, is below 200000.
TEST_F(SendCtlAckTest, TlpDelay) {
    struct {
        uint64_t srtt;
        unsigned in_flight;
        uint64_t want;
    } cases[] = {
        {20000, 1, 55000},    // srtt + srtt/2 + delayed-ACK time
        {100000, 1, 200000},  // raised to 2 x srtt
        {20000, 2, 40000},    // max(10000, 2 x srtt)
    };
    for (const auto &c : cases) {
        Path p(eng_, conn_, 7);
        conn_.pub.rtt_stats[7].srtt = c.srtt;
        for (unsigned i = 0; i < c.in_flight; ++i) {
            mpq_alarmset_unset(&p.alset, AL_RETX_APP);
            p.Send(1000);
        }
        EXPECT_EQ(1000 + c.want, p.AlarmAt()) << c.srtt << " " << c.in_flight;
    }
}

// Before the handshake is done, a PO_HSK_DATA packet's alarm doubles at every expiry: 150000,
// 300000, 600000 without srtt, and 10000, 20000, 40000 with srtt 4000.
TEST_F(SendCtlAckTest, HandshakeModeDoublesItsDelay) {
    struct {
        uint64_t srtt;
        std::vector<uint64_t> want;
    } cases[] = {{0, {150000, 300000, 600000}}, {4000, {10000, 20000, 40000}}};
    for (const auto &c : cases) {
        conn_.pub.cp_hsk_done = 0;
        Path p(eng_, conn_, 9);
        conn_.pub.rtt_stats[9].srtt = c.srtt;
        mpq_packet_out *pk = p.Schedule(QUIC_FTBIT_STREAM);
        pk->po_flags |= PO_HSK_DATA;
        uint64_t now = 0;
        p.SendNext(now);
        std::vector<uint64_t> delays;
        for (int i = 0; i < 3; ++i) {
            delays.push_back(p.AlarmAt() - now);
            now = p.AlarmAt() + 1;
            mpq_alarmset_ring_expired(&p.alset, now);
            ASSERT_EQ(1u, mpq_send_ctl_reschedule_packets(&p.ctl));
            p.SendNext(now);
        }
        EXPECT_EQ(c.want, delays) << c.srtt;
    }
}

// begin_optack_detection picks a number above the largest sent, here above 2 and at most 258,
// which the path skips; an ACK covering it is refused. On a second path, an ACK skipping it is
// taken, and the poison stays while the ACK's lowest number is below it. An ACK wholly above it
// clears SC_POISON and puts the next poison number past the counter.
TEST_F(SendCtlAckTest, AckOfPoisonNumberIsInvalidAndPassingItRetiresIt) {
    SendN(2, 0);
    mpq_send_ctl_begin_optack_detection(ctl());
    const uint64_t poison = ctl()->sc_poison_packno;
    EXPECT_GT(poison, 2u);
    EXPECT_LE(poison, 3u + 255);
    while (mpq_send_ctl_largest_sent(ctl()) < poison + 1) path_.Send(10);
    EXPECT_TRUE(ctl()->sc_flags & SC_POISON);

    ack_info optimistic = MakeAck({{poison + 1, 1}});
    EXPECT_EQ(-1, mpq_send_ctl_got_ack(ctl(), &optimistic, 20, 20));

    Path honest(eng_, conn_, 11);
    for (int i = 0; i < 2; ++i) honest.Send(0);
    mpq_send_ctl_begin_optack_detection(&honest.ctl);
    const uint64_t p2 = honest.ctl.sc_poison_packno;
    while (mpq_send_ctl_largest_sent(&honest.ctl) < p2 + 2) honest.Send(10);
    ack_info a = MakeAck({{p2 + 2, p2 + 1}, {p2 - 1, 1}});
    ASSERT_EQ(0, mpq_send_ctl_got_ack(&honest.ctl, &a, 20, 20));
    EXPECT_TRUE(honest.ctl.sc_flags & SC_POISON) << "lowest acknowledged is below it";
    honest.Send(30);
    a = MakeAck({{p2 + 3, p2 + 3}});
    ASSERT_EQ(0, mpq_send_ctl_got_ack(&honest.ctl, &a, 40, 40));
    EXPECT_FALSE(honest.ctl.sc_flags & SC_POISON);
    EXPECT_GT(honest.ctl.sc_poison_packno, honest.ctl.sc_packno_counter);
    EXPECT_TRUE(honest.Unacked(true).empty());
}

// SC_QUIET is expected set after the first send, cleared by the first ACK, and set again once the
// ACK of #2 leaves nothing retransmittable in flight.
TEST_F(SendCtlAckTest, QuiescenceIsReportedOnce) {
    path_.Send(0);
    EXPECT_TRUE(ctl()->sc_flags & SC_QUIET);
    path_.Send(0);
    ASSERT_EQ(0, Ack({{1, 1}}, 1000));
    EXPECT_FALSE(ctl()->sc_flags & SC_QUIET);
    ASSERT_EQ(0, Ack({{2, 1}}, 2000));
    EXPECT_TRUE(ctl()->sc_flags & SC_QUIET) << "nothing retransmittable in flight";
}

// Frames can leave a packet while it is in flight (stream data moved off a
// path that stopped running): the in-flight counts must drop by what they
// rose by when it was sent, not by what the packet holds when it leaves.
TEST_F(SendCtlAckTest, InFlightCountsDropByWhatTheyRoseWhenFramesLeftThePacket) {
    SendN(2, 0);
    mpq_packet_out *first = TAILQ_FIRST(&ctl()->sc_unacked_packets[PNS_APP]);
    ASSERT_NE(nullptr, first);
    // The first packet now holds 10 bytes and no STREAM frame, unlike when it was counted as it
    // left.
    first->po_data_sz = 10;  // the STREAM frame taken out
    first->po_frame_types &= ~QUIC_FTBIT_STREAM;
    ASSERT_EQ(0, Ack({{2, 1}}, 1000));
    EXPECT_EQ(0u, ctl()->sc_n_in_flight_all);
    EXPECT_EQ(0u, ctl()->sc_bytes_unacked_all);
    EXPECT_EQ(0u, ctl()->sc_n_retx_in_flight);
    EXPECT_EQ(0u, ctl()->sc_bytes_retx_in_flight);
}

}  // namespace
