// Numbering, scheduling and sending of the per-path send controller.
#include "mpq/sendctl/mpq_send_ctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mpq/sendctl/mpq_send_ctl_int.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "send_ctl_harness.h"

using namespace sctest;

namespace {

class SendCtlTest : public ::testing::Test {
  protected:
    Engine eng_;
    Conn conn_;
    Path path_{eng_, conn_, 1};
    mpq_send_ctl *ctl() { return &path_.ctl; }
};

TEST_F(SendCtlTest, EveryPathNumbersFromOneIndependently) {
    Path other(eng_, conn_, 3);
    EXPECT_EQ(1u, path_.Send(1000));
    EXPECT_EQ(2u, path_.Send(1000));
    EXPECT_EQ(1u, other.Send(1000)) << "numbering is per path";
    EXPECT_EQ(2u, mpq_send_ctl_largest_sent(ctl()));
    EXPECT_EQ(1u, mpq_send_ctl_smallest_unacked(ctl()));
    EXPECT_EQ(1u, mpq_send_ctl_smallest_unacked(&other.ctl));
}

TEST(SendCtlStart, StartingPacketNumberFromEnvironment) {
    Engine eng;
    Conn conn;
    setenv("MPQ_STARTING_PACKNO", "1000", 1);
    {
        Path path(eng, conn, 0);
        EXPECT_EQ(1000u, path.Send(1));
        EXPECT_EQ(999u + 2, mpq_send_ctl_smallest_unacked(&path.ctl) + 1);
    }
    unsetenv("MPQ_STARTING_PACKNO");
}

TEST_F(SendCtlTest, FreshPathSmallestUnackedIsOne) {
    EXPECT_EQ(1u, mpq_send_ctl_smallest_unacked(ctl()));
}

TEST_F(SendCtlTest, EachNewPacketLogsItsCreatedLine) {
    for (unsigned i = 0; i < 8; ++i) conn_.pub.cp_cid.idbuf[i] = (uint8_t)(0xB0 + i);
    conn_.pub.cp_cid.len = 8;
    SendCtlLog log("event=debug");
    path_.Schedule();
    mpq_packet_out *p = path_.Schedule();
    ASSERT_EQ(2u, p->po_packno);
    const auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(
        "[DEBUG] [QUIC:b0b1b2b3b4b5b6b7] event: created packet #2 SHORT; flags: version=0, "
        "nonce=0, conn_id=1\n",
        lines[1]);
}

TEST_F(SendCtlTest, PoisonNumberIsSkippedAndItsRecordInserted) {
    path_.Send(10);  // #1
    ctl()->sc_poison_packno = 3;
    EXPECT_EQ(2u, path_.Send(20));
    EXPECT_EQ(4u, path_.Send(30)) << "P - 1 then P + 1";
    EXPECT_TRUE(ctl()->sc_flags & SC_POISON);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), path_.Unacked(true));
    EXPECT_EQ(3u, ctl()->sc_n_in_flight_all) << "the poison record is not in flight";
}

TEST_F(SendCtlTest, UnnumberedPingIsNeverKeptNorRenumbered) {
    SendCtlLog log("sendctl=warn");
    path_.Schedule();  // #1
    mpq_packet_out *ping =
        mpq_send_ctl_new_packet_out_with_no_number(ctl(), 0, PNS_APP, &conn_.path);
    ASSERT_NE(nullptr, ping);
    EXPECT_EQ(0u, ping->po_packno);
    EXPECT_EQ(0u, (ping->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT);
    path_.Fill(ping, QUIC_FTBIT_PING, 1, 0);
    mpq_send_ctl_scheduled_one(ctl(), ping);
    mpq_send_ctl_reset_packnos(ctl());
    EXPECT_FALSE(ping->po_flags & PO_REPACKNO);

    EXPECT_EQ(1u, path_.SendNext(100));
    const uint32_t bytes = ctl()->sc_bytes_unacked_all;
    EXPECT_EQ(0u, path_.SendNext(100)) << "the PING keeps number 0";
    EXPECT_EQ(1u, ctl()->sc_n_in_flight_all);
    EXPECT_EQ(bytes, ctl()->sc_bytes_unacked_all);
    EXPECT_EQ(1u, mpq_send_ctl_largest_sent(ctl()));
    EXPECT_EQ(0, log.Count("send history gap"));

    // Even an ACK that names number 0 does not reach it.
    ack_info ack = MakeAck({{1, 0}});
    EXPECT_EQ(0, mpq_send_ctl_got_ack(ctl(), &ack, 200, 200));
    EXPECT_EQ(0u, ctl()->sc_n_in_flight_all);
}

TEST_F(SendCtlTest, DatagramKeepsNumberOnlyInRedundantMode) {
    for (int mode : {MPQ_SCHED_REDUNDANT, MPQ_SCHED_FAST_SWITCHING}) {
        conn_.pub.cp_sched_mode = mode;
        mpq_packet_out *dg = path_.Schedule(QUIC_FTBIT_DATAGRAM, 100, 100);
        mpq_send_ctl_reset_packnos(ctl());
        EXPECT_EQ(mode != MPQ_SCHED_REDUNDANT, !!(dg->po_flags & PO_REPACKNO)) << mode;
        mpq_send_ctl_drop_scheduled(ctl());
    }
}

TEST_F(SendCtlTest, WriteablePacketNeverReusesPingOrDatagramPacket) {
    for (unsigned frames : {QUIC_FTBIT_PING, QUIC_FTBIT_DATAGRAM}) {
        mpq_packet_out *p = path_.Schedule(frames, 10);
        int is_err = -1;
        mpq_packet_out *w =
            mpq_send_ctl_get_writeable_packet(ctl(), PNS_APP, 10, &conn_.path, 0, &is_err);
        ASSERT_NE(nullptr, w);
        EXPECT_NE(p, w);
        EXPECT_EQ(w, mpq_send_ctl_get_writeable_packet(ctl(), PNS_APP, 10, &conn_.path, 0, &is_err))
            << "a plain tail is reused";
    }
}

TEST_F(SendCtlTest, AckOnlyPacketIsDestroyedAtOnceAndArmsNoAlarm) {
    path_.Schedule(QUIC_FTBIT_ACK, 20, 20);
    path_.SendNext(100);
    EXPECT_EQ(0u, ctl()->sc_n_in_flight_all);
    EXPECT_TRUE(path_.Unacked(true).empty());
    EXPECT_EQ(0u, path_.AlarmAt());
}

TEST_F(SendCtlTest, OneGapWarningOnly) {
    SendCtlLog log("sendctl=warn");
    path_.Send(1);
    path_.Send(2);
    ctl()->sc_packno_counter = 4;
    EXPECT_EQ(5u, path_.Send(3));
    ctl()->sc_packno_counter = 8;
    EXPECT_EQ(9u, path_.Send(4));
    EXPECT_EQ(1, log.Count("send history gap"));
    EXPECT_EQ(1, log.Count("send history gap 2 - 5"));
}

TEST_F(SendCtlTest, SqueezeDropsAckOnlyAndRenumbersTheRest) {
    path_.Schedule(QUIC_FTBIT_ACK, 20, 20);  // #1
    path_.Schedule();                        // #2
    EXPECT_TRUE(mpq_send_ctl_squeeze_sched(ctl()));
    EXPECT_EQ((std::vector<uint64_t>{2}), path_.Scheduled());
    EXPECT_TRUE(TAILQ_FIRST(&ctl()->sc_sched_queue)->po_flags & PO_REPACKNO);
    EXPECT_EQ(1u, path_.SendNext(5)) << "fresh number after the dropped one";
    EXPECT_EQ(0u, ctl()->sc_n_scheduled);
    EXPECT_EQ(0u, ctl()->sc_bytes_scheduled);
}

// Numbers handed out to be sealed were sealed then, whether the bytes left
// or were given back after a failed send: renumbering never gives them to
// other packets (their nonce would seal other bytes), and a controller that
// takes the path over numbers after them.
TEST_F(SendCtlTest, NumbersHandedOutToBeSealedAreNeverGivenAgain) {
    SendCtlLog log("sendctl=warn");
    path_.Send(1);                           // #1 left
    path_.Schedule(QUIC_FTBIT_ACK, 20, 20);  // #2
    path_.Schedule();                        // #3
    path_.Schedule();                        // #4
    // #2 and #3 handed out for a batch whose send failed: given back.
    mpq_packet_out *two = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
    mpq_packet_out *three = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
    ASSERT_TRUE(two && three);
    mpq_send_ctl_delayed_one(ctl(), three);
    mpq_send_ctl_delayed_one(ctl(), two);
    EXPECT_EQ(1u, mpq_send_ctl_largest_sent(ctl()));
    EXPECT_EQ(3u, mpq_send_ctl_largest_sealed(ctl()));
    // The ACK-only one goes; the rest are numbered anew past #3.
    EXPECT_TRUE(mpq_send_ctl_squeeze_sched(ctl()));
    EXPECT_EQ(4u, path_.SendNext(5));
    EXPECT_EQ(5u, path_.SendNext(5));
    EXPECT_EQ(0, log.Count("send history gap")) << "skipped on purpose";
    // The sealing refused numbers up to #9 (sealed before): the next
    // scheduled packet takes #10.
    path_.Schedule();
    mpq_send_ctl_number_above(ctl(), 9);
    EXPECT_EQ(10u, path_.SendNext(6));
    EXPECT_EQ(10u, mpq_send_ctl_largest_sealed(ctl()));
}

// Packets made after the scheduled ones were marked for new numbers got
// theirs at once, below the numbers those take as they leave: whatever
// marked them, every number handed out to be sealed is above all before it
// on the path, so no nonce seals two packets and none is refused.
TEST(SendCtlNumbering, PacketsMadeBehindRenumberedOnesLeaveAboveThem) {
    struct Case {
        const char *name;
        int mode;
        // Queues packets behind #1 (sent) and marks some for new numbers.
        void (*mark)(Path &);
        std::vector<uint64_t> handed_out;
    };
    const Case cases[] = {
        {"squeezed ACK-only packet", MPQ_SCHED_FAST_SWITCHING,
         [](Path &p) {
             p.Schedule(QUIC_FTBIT_ACK, 20, 20);  // #2, dropped
             p.Schedule();                        // #3
             p.Schedule();                        // #4
             EXPECT_TRUE(mpq_send_ctl_squeeze_sched(&p.ctl));
         },
         {4, 5, 6, 7}},
        {"redundant datagram keeps its number", MPQ_SCHED_REDUNDANT,
         [](Path &p) {
             p.Schedule();                               // #2
             p.Schedule(QUIC_FTBIT_DATAGRAM, 100, 100);  // #3, keeps its number
             mpq_send_ctl_reset_packnos(&p.ctl);
         },
         {6, 7, 8, 9}},
        {"late ACK frees the resent copy's number", MPQ_SCHED_FAST_SWITCHING,
         [](Path &p) {
             mpq_send_ctl_expire_all(&p.ctl);
             EXPECT_EQ(1u, mpq_send_ctl_reschedule_packets(&p.ctl));  // #1 again as #2
             p.Schedule();                                            // #3
             ack_info ack = MakeAck({{1, 1}});
             EXPECT_EQ(0, mpq_send_ctl_got_ack(&p.ctl, &ack, 2000, 2000));
             EXPECT_EQ(std::vector<uint64_t>{3}, p.Scheduled());
         },
         {4, 5, 6}},
        {"numbers refused by the sealing", MPQ_SCHED_FAST_SWITCHING,
         [](Path &p) {
             p.Schedule();  // #2
             mpq_send_ctl_number_above(&p.ctl, 9);
         },
         {12, 13, 14}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine eng;
        Conn conn;
        conn.pub.cp_sched_mode = c.mode;
        Path path(eng, conn, 1);
        ASSERT_EQ(1u, path.Send(1));
        c.mark(path);
        path.Schedule();  // numbered now, behind the marked ones
        path.Schedule(QUIC_FTBIT_DATAGRAM, 100, 100);
        std::vector<uint64_t> out;
        while (uint64_t n = path.SendNext(5)) out.push_back(n);
        EXPECT_EQ(c.handed_out, out);
        EXPECT_EQ(out.back(), mpq_send_ctl_largest_sealed(&path.ctl));
        EXPECT_EQ(0u, path.ctl.sc_n_scheduled);
    }
}

TEST_F(SendCtlTest, RtoAllowanceHoldsBackStreamPacketsButNotAcks) {
    path_.Send(1);
    ctl()->sc_n_consec_rtos = 1;
    ctl()->sc_retx_time_last = 1;
    ctl()->sc_next_limit = 0;
    path_.Schedule();
    EXPECT_TRUE(mpq_send_ctl_sched_is_blocked(ctl()));
    EXPECT_FALSE(mpq_send_ctl_next_packet_to_send_predict(ctl()));
    EXPECT_EQ(nullptr, mpq_send_ctl_next_packet_to_send(ctl(), nullptr));

    mpq_packet_out *ack = path_.Schedule(QUIC_FTBIT_ACK, 20, 20);
    mpq_send_ctl_ack_to_front(ctl(), 1);
    EXPECT_EQ(ack, mpq_send_ctl_next_packet_to_send(ctl(), nullptr));
    mpq_send_ctl_delayed_one(ctl(), ack);

    ctl()->sc_next_limit = 2;
    mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
    ASSERT_EQ(ack, p);
    EXPECT_FALSE(p->po_lflags & POL_RTO_LIMIT);
    p->po_sent = 2;
    mpq_send_ctl_sent_packet(ctl(), p);
    p = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(p->po_lflags & POL_RTO_LIMIT);
    EXPECT_EQ(1u, ctl()->sc_next_limit);
    mpq_send_ctl_delayed_one(ctl(), p);
    EXPECT_EQ(2u, ctl()->sc_next_limit) << "a delayed packet gives its allowance back";
}

// After a time-out, packets that never fly (unnumbered pings, ACK-only
// packets) go out without spending the allowance, so the data sent again
// still goes into flight and re-arms the alarm. Were the pings to spend it,
// nothing would be in flight, no time-out would fire again, and the path
// would hold back its data and every later ping for good.
TEST_F(SendCtlTest, PacketsThatNeverFlySpendNoRtoAllowance) {
    EXPECT_EQ(1u, path_.Send(1000));
    EXPECT_EQ(2u, path_.Send(1000));
    const uint64_t rto_at = path_.AlarmAt();
    ASSERT_NE(0u, rto_at);
    ctl()->sc_ntlp = 2;  // the tail probes went unanswered
    mpq_alarmset_unset(&path_.alset, AL_RETX_APP);
    retx_alarm_rings(AL_RETX_APP, ctl(), rto_at, rto_at);
    ASSERT_EQ(1u, ctl()->sc_n_consec_rtos);
    ASSERT_EQ(2u, ctl()->sc_next_limit);
    ASSERT_EQ((std::vector<uint64_t>{1, 2}), path_.Lost());
    EXPECT_EQ(0u, path_.AlarmAt()) << "nothing is in flight";

    for (int i = 0; i < 3; i++) {
        mpq_packet_out *ping =
            mpq_send_ctl_new_packet_out_with_no_number(ctl(), 0, PNS_APP, &conn_.path);
        ASSERT_NE(nullptr, ping);
        path_.Fill(ping, QUIC_FTBIT_PING, 5, 0);
        mpq_send_ctl_scheduled_one(ctl(), ping);
    }
    path_.Schedule(QUIC_FTBIT_ACK, 20, 20);
    EXPECT_EQ(2u, mpq_send_ctl_reschedule_packets(ctl()));
    EXPECT_FALSE(mpq_send_ctl_sched_is_blocked(ctl()));
    EXPECT_TRUE(mpq_send_ctl_next_packet_to_send_predict(ctl()));

    const uint64_t now = rto_at + 1;
    std::vector<uint64_t> sent;
    while (mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(ctl(), nullptr)) {
        EXPECT_EQ(!!(p->po_frame_types & QUIC_FTBIT_STREAM), !!(p->po_lflags & POL_RTO_LIMIT))
            << p->po_packno;
        sent.push_back(p->po_packno);
        p->po_sent = now;
        ASSERT_EQ(0, mpq_send_ctl_sent_packet(ctl(), p));
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0, 3, 4, 5}), sent)
        << "the pings and the ACK, then both packets sent again";
    EXPECT_EQ(0u, ctl()->sc_next_limit);
    EXPECT_EQ(2u, ctl()->sc_n_in_flight_all);
    EXPECT_NE(0u, path_.AlarmAt()) << "the data in flight re-arms the time-out";
}

// An ACK whose largest number is new ends the time-out's allowance even when
// that number is an ACK-only packet, which is not kept: the packets sent
// under the allowance may be lost, and waiting for one of them to be
// acknowledged would leave the path holding back its data for good.
TEST_F(SendCtlTest, NewLargestAckEndsTheRtoAllowance) {
    path_.Send(1000);
    path_.Send(1000);
    const uint64_t rto_at = path_.AlarmAt();
    ctl()->sc_ntlp = 2;  // the tail probes went unanswered
    mpq_alarmset_unset(&path_.alset, AL_RETX_APP);
    retx_alarm_rings(AL_RETX_APP, ctl(), rto_at, rto_at);
    ASSERT_EQ(1u, ctl()->sc_n_consec_rtos);
    ASSERT_EQ(2u, mpq_send_ctl_reschedule_packets(ctl()));
    EXPECT_EQ(3u, path_.SendNext(rto_at + 1));  // #1 and #2 again, under the allowance
    EXPECT_EQ(4u, path_.SendNext(rto_at + 1));
    EXPECT_EQ(5u, path_.Send(rto_at + 2, QUIC_FTBIT_ACK));
    path_.Schedule();  // #6, new data
    ASSERT_TRUE(mpq_send_ctl_sched_is_blocked(ctl())) << "the allowance is spent";

    ack_info ack = MakeAck({{5, 5}});
    ASSERT_EQ(0, mpq_send_ctl_got_ack(ctl(), &ack, rto_at + 3, rto_at + 3));
    EXPECT_EQ(0u, ctl()->sc_n_consec_rtos);
    EXPECT_FALSE(mpq_send_ctl_sched_is_blocked(ctl()));
    EXPECT_EQ(6u, path_.SendNext(rto_at + 4));

    // An ACK of nothing new changes nothing.
    ctl()->sc_n_consec_rtos = 1;
    ack = MakeAck({{5, 5}});
    ASSERT_EQ(0, mpq_send_ctl_got_ack(ctl(), &ack, rto_at + 5, rto_at + 5));
    EXPECT_EQ(1u, ctl()->sc_n_consec_rtos);
}

// A path whose data timed out again and again (a long blackhole) holds its
// data back until the next time-out, which the back-off makes long. Pings,
// requests and answers alike, never wait behind that data: they are what
// finds the path working again.
TEST_F(SendCtlTest, PingsLeaveAheadOfPacketsTheTimeOutsHold) {
    path_.Send(1000);
    path_.Send(1000);
    const uint64_t rto_at = path_.AlarmAt();
    ctl()->sc_ntlp = 2;  // the tail probes went unanswered
    mpq_alarmset_unset(&path_.alset, AL_RETX_APP);
    retx_alarm_rings(AL_RETX_APP, ctl(), rto_at, rto_at);
    ASSERT_EQ(2u, mpq_send_ctl_reschedule_packets(ctl()));
    EXPECT_EQ(3u, path_.SendNext(rto_at + 1));  // the allowance spent
    EXPECT_EQ(4u, path_.SendNext(rto_at + 1));
    path_.Schedule();  // new data, held
    ASSERT_TRUE(mpq_send_ctl_sched_is_blocked(ctl()));
    ASSERT_FALSE(mpq_send_ctl_next_packet_to_send_predict(ctl()));

    for (int i = 0; i < 2; i++) {
        mpq_packet_out *ping =
            mpq_send_ctl_new_packet_out_with_no_number(ctl(), 0, PNS_APP, &conn_.path);
        ASSERT_NE(nullptr, ping);
        path_.Fill(ping, QUIC_FTBIT_PING, 5, 0);
        mpq_send_ctl_scheduled_one(ctl(), ping);
    }
    EXPECT_FALSE(mpq_send_ctl_sched_is_blocked(ctl()));
    EXPECT_TRUE(mpq_send_ctl_next_packet_to_send_predict(ctl()));
    for (int i = 0; i < 2; i++) {
        mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
        ASSERT_NE(nullptr, p) << i;
        EXPECT_EQ(0u, p->po_packno);
        EXPECT_EQ(QUIC_FTBIT_PING, p->po_frame_types);
        p->po_sent = rto_at + 2;
        ASSERT_EQ(0, mpq_send_ctl_sent_packet(ctl(), p));
    }
    EXPECT_EQ(nullptr, mpq_send_ctl_next_packet_to_send(ctl(), nullptr)) << "the data waits";
    EXPECT_TRUE(mpq_send_ctl_sched_is_blocked(ctl()));
    EXPECT_EQ((std::vector<uint64_t>{5}), path_.Scheduled());
}

// The path answers again after its data timed out for long: what it had in
// flight is declared lost, to go again now, and the back-off is forgotten,
// so new data leaves at once and the next time-out is a short one.
TEST_F(SendCtlTest, PathBackDeclaresInFlightLostAndForgetsTheBackOff) {
    path_.Send(1000);
    path_.Send(1000);
    uint64_t now = path_.AlarmAt();
    ctl()->sc_ntlp = 2;
    for (int i = 0; i < 4; i++) {  // four time-outs, each sending two packets again
        mpq_alarmset_unset(&path_.alset, AL_RETX_APP);
        retx_alarm_rings(AL_RETX_APP, ctl(), now, now);
        ASSERT_EQ(2u, mpq_send_ctl_reschedule_packets(ctl()));
        path_.SendNext(now + 1);
        path_.SendNext(now + 1);
        now = path_.AlarmAt();
    }
    ASSERT_EQ(4u, ctl()->sc_n_consec_rtos);
    ASSERT_EQ(2u, ctl()->sc_n_in_flight_all);
    path_.Schedule();  // new data, held by the back-off
    ASSERT_TRUE(mpq_send_ctl_sched_is_blocked(ctl()));

    SendCtlLog log("sendctl=info");
    EXPECT_EQ(2u, mpq_send_ctl_path_back(ctl()));
    EXPECT_EQ(1, log.Count("path 1 answers again: 2 packets in flight declared lost, 4 time-outs "
                           "forgotten"));
    EXPECT_EQ(0u, ctl()->sc_n_consec_rtos);
    EXPECT_EQ(0u, ctl()->sc_n_in_flight_all);
    EXPECT_EQ(0u, ctl()->sc_bytes_unacked_all);
    EXPECT_EQ(0u, path_.AlarmAt());
    EXPECT_EQ(2u, path_.Lost().size());
    EXPECT_FALSE(mpq_send_ctl_sched_is_blocked(ctl()));
    EXPECT_EQ(2u, mpq_send_ctl_reschedule_packets(ctl()));
    std::vector<uint64_t> sent;
    while (mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(ctl(), nullptr)) {
        EXPECT_FALSE(p->po_lflags & POL_RTO_LIMIT);
        sent.push_back(p->po_packno);
        p->po_sent = now + 2;
        ASSERT_EQ(0, mpq_send_ctl_sent_packet(ctl(), p));
    }
    EXPECT_EQ(3u, sent.size()) << "the new data and both packets sent again";
    ASSERT_NE(0u, path_.AlarmAt());
    EXPECT_LT(path_.AlarmAt() - (now + 2), 4000000u) << "a first time-out, not the fifth";

    log.clear();
    EXPECT_EQ(3u, mpq_send_ctl_path_back(ctl())) << "in flight again";
    EXPECT_EQ(0u, mpq_send_ctl_path_back(ctl())) << "nothing in flight, no back-off";
    EXPECT_EQ(1, log.Count("answers again"));
}

TEST_F(SendCtlTest, ScheduledBytesFollowPacketsThatGrow) {
    int is_err;
    mpq_packet_out *p =
        mpq_send_ctl_get_writeable_packet(ctl(), PNS_APP, 100, &conn_.path, 0, &is_err);
    ASSERT_NE(nullptr, p);
    const uint32_t empty = ctl()->sc_bytes_scheduled;
    p->po_data_sz = 500;  // the writer fills it
    p->po_frame_types |= QUIC_FTBIT_STREAM;
    mpq_send_ctl_can_send(ctl());
    EXPECT_EQ(empty + 500, ctl()->sc_bytes_scheduled);
    path_.SendNext(1);
    EXPECT_EQ(0u, ctl()->sc_bytes_scheduled) << "no underflow when the grown packet leaves";
}

TEST_F(SendCtlTest, CanSendStopsAtTheWindow) {
    const uint64_t cwnd = ctl()->sc_ci->cci_get_cwnd(ctl()->sc_cc_ctx);
    unsigned n = 0;
    while (mpq_send_ctl_can_send(ctl())) {
        path_.Send(1);
        ++n;
    }
    EXPECT_GE(ctl()->sc_bytes_unacked_all, cwnd);
    EXPECT_LT(ctl()->sc_bytes_unacked_all - 1000u - 100u, cwnd);
    EXPECT_GT(n, 10u);
}

TEST(SendCtlPacing, RefusalAsksForOneWakeUpPerTick) {
    Engine eng(1, 1);
    Conn conn;
    Path path(eng, conn, 0);
    mpq_send_ctl *ctl = &path.ctl;
    mpq_send_ctl_tick_in(ctl, 1000000);
    ctl->sc_pacer.pa_burst = 0;
    ctl->sc_pacer.pa_next = 1000000 + 50000;
    path.Send(1000000);
    EXPECT_FALSE(mpq_send_ctl_can_send(ctl));
    EXPECT_FALSE(mpq_send_ctl_can_send(ctl));
    ASSERT_EQ(1u, eng.attq_requests.size());
    EXPECT_EQ(&conn.conn, eng.attq_requests[0].first);
    EXPECT_EQ(1050000u, eng.attq_requests[0].second);
    mpq_send_ctl_tick_out(ctl);
    mpq_send_ctl_tick_in(ctl, 1001000);
    EXPECT_FALSE(mpq_send_ctl_can_send(ctl));
    EXPECT_EQ(2u, eng.attq_requests.size()) << "the next tick may ask again";
}

TEST_F(SendCtlTest, CleanupTwiceAndReinitUnderSameId) {
    path_.Send(1);
    path_.Schedule();
    mpq_send_ctl_cleanup(ctl());
    mpq_send_ctl_cleanup(ctl());
    mpq_send_ctl_init(ctl(), &path_.alset, &eng_.enpub, nullptr, &conn_.pub, 0, 1);
    EXPECT_EQ(1u, path_.Send(2));
}

TEST_F(SendCtlTest, ElideStreamCancelsEmptiedPackets) {
    mpq_stream s{};
    s.id = 5;
    mpq_packet_out *p = path_.Schedule(0, 0);
    unsigned char *buf = p->po_data;
    const int len = mpq_gquic_be_gen_stream_frame(
        buf, p->po_n_alloc, 5, 0, 0, 10,
        [](void *, void *b, size_t n, int *fin) -> size_t {
            memset(b, 'x', n);
            *fin = 0;
            return n;
        },
        nullptr);
    ASSERT_GT(len, 0);
    ASSERT_EQ(0, mpq_packet_out_add_stream(p, eng_.enpub.enp_mm.malo.frame_rec_arr, &s,
                                           QUIC_FRAME_STREAM, 0, (unsigned short)len));
    p->po_data_sz = (uint16_t)len;
    p->po_frame_types = QUIC_FTBIT_STREAM;
    mpq_send_ctl_can_send(ctl());
    mpq_send_ctl_elide_stream_frames(ctl(), 5);
    EXPECT_TRUE(path_.Scheduled().empty());
    EXPECT_EQ(0u, s.n_unacked);
    EXPECT_EQ(0u, ctl()->sc_bytes_scheduled);
}

// A lost packet whose STREAM frames left it (their stream was reset, or
// their data went to another path) is sent again only for retransmittable
// frames it still holds; otherwise it goes, with its loss record.
TEST(SendCtlLost, PacketEmptiedOfStreamFramesIsSentAgainOnlyForWhatIsLeft) {
    const struct {
        const char *why;
        unsigned other;  // frame ahead of the STREAM frame, 0 for none
        bool regen;
        bool resent;
    } cases[] = {
        {"nothing else", 0, false, false},
        {"an ACK", QUIC_FRAME_ACK, true, false},
        {"a PING", QUIC_FRAME_PING, false, false},
        {"a WINDOW_UPDATE", QUIC_FRAME_WINDOW_UPDATE, false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        malo *frecs = eng.enpub.enp_mm.malo.frame_rec_arr;
        mpq_stream s{};
        s.id = 5;
        mpq_packet_out *p = path.Schedule(0, 0);
        unsigned off = 0;
        if (c.other) {
            memset(p->po_data, 0, 8);
            ASSERT_EQ(0, mpq_packet_out_add_frame(p, frecs, nullptr, c.other, 0, 8));
            p->po_frame_types |= 1u << c.other;
            if (c.regen) p->po_regen_sz = 8;
            off = 8;
        }
        const int len = mpq_gquic_be_gen_stream_frame(
            p->po_data + off, p->po_n_alloc - off, 5, 0, 0, 10,
            [](void *, void *b, size_t n, int *fin) -> size_t {
                memset(b, 'x', n);
                *fin = 0;
                return n;
            },
            nullptr);
        ASSERT_GT(len, 0);
        ASSERT_EQ(0, mpq_packet_out_add_stream(p, frecs, &s, QUIC_FRAME_STREAM,
                                               (unsigned short)off, (unsigned short)len));
        p->po_data_sz = (uint16_t)(off + len);
        p->po_frame_types |= QUIC_FTBIT_STREAM;
        mpq_send_ctl_incr_bytes_scheduled(&path.ctl, (unsigned)len);
        ASSERT_EQ(1u, path.SendNext(1000));
        mpq_send_ctl_expire_all(&path.ctl);
        ASSERT_EQ(std::vector<uint64_t>{1}, path.Lost());
        mpq_packet_out_elide_reset_stream_frames(TAILQ_FIRST(&path.ctl.sc_lost_queue), 5);
        EXPECT_EQ(0u, s.n_unacked);

        EXPECT_EQ(c.resent ? 1u : 0u, mpq_send_ctl_reschedule_packets(&path.ctl));
        EXPECT_TRUE(path.Lost().empty());
        EXPECT_EQ(c.resent ? 1u : 0u, path.Scheduled().size());
        EXPECT_EQ(c.resent, !path.Unacked(true).empty()) << "the loss record stays with it";
        EXPECT_EQ(0u, path.ctl.sc_n_in_flight_all);
        EXPECT_EQ(0u, path.ctl.sc_bytes_unacked_all);
    }
}

// A packet sealed for a send that failed, then renumbered because a packet
// ahead of it was cancelled, is sealed again: its old bytes carry its old
// number, which a later packet is given.
TEST_F(SendCtlTest, RenumberedPacketIsSealedAgain) {
    mpq_stream s{};
    s.id = 5;
    mpq_packet_out *first = path_.Schedule(0, 0);  // #1, only a frame of stream 5
    const int len = mpq_gquic_be_gen_stream_frame(
        first->po_data, first->po_n_alloc, 5, 0, 0, 10,
        [](void *, void *b, size_t n, int *fin) -> size_t {
            memset(b, 'x', n);
            *fin = 0;
            return n;
        },
        nullptr);
    ASSERT_GT(len, 0);
    ASSERT_EQ(0, mpq_packet_out_add_stream(first, eng_.enpub.enp_mm.malo.frame_rec_arr, &s,
                                           QUIC_FRAME_STREAM, 0, (unsigned short)len));
    first->po_data_sz = (uint16_t)len;
    first->po_frame_types = QUIC_FTBIT_STREAM;
    mpq_packet_out *second = path_.Schedule();  // #2, sealed as #2 by a send that failed
    static unsigned char sealed[64];
    second->po_enc_data = sealed;
    second->po_enc_data_sz = sizeof sealed;
    second->po_flags |= PO_ENCRYPTED;

    mpq_send_ctl_elide_stream_frames(ctl(), 5);
    ASSERT_EQ((std::vector<uint64_t>{2}), path_.Scheduled());
    mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
    ASSERT_EQ(second, p);
    EXPECT_EQ(1u, p->po_packno);
    EXPECT_FALSE(p->po_flags & PO_ENCRYPTED) << "bytes sealed as #2 would go out as #1";
    EXPECT_EQ(nullptr, p->po_enc_data);
    mpq_send_ctl_delayed_one(ctl(), p);
}

}  // namespace

namespace {

unsigned PacknoLen(const mpq_packet_out *p) {
    return mpq_gquic_packno_bits2len(
        (enum packno_bits)((p->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT));
}

// Low bytes of the number as the header carries them.
uint64_t WireBytes(const mpq_packet_out *p) {
    const unsigned len = PacknoLen(p);
    return len >= 8 ? p->po_packno : p->po_packno & ((1ull << (len * 8)) - 1);
}

// Once an ACK was seen the length follows the distance to the least
// unacknowledged number, two bytes at least; it must still never write a
// numbered packet as all zero bytes, which the peer takes for an unnumbered one.
TEST_F(SendCtlTest, NumberedPacketsNeverEncodeAsZero) {
    const struct {
        uint64_t next;
        unsigned len;
    } cases[] = {{0xFF, 2}, {0x100, 2}, {0x101, 2}, {0x10000, 4}, {0x10001, 2}};
    for (const auto &c : cases) {
        ctl()->sc_flags |= SC_ACK_SEEN_INIT << PNS_APP;
        ctl()->sc_packno_counter = c.next - 1;
        ctl()->sc_senhist.sh_last_sent = c.next - 1;
        ctl()->sc_largest_acked = c.next - 1;  // the peer has all before
        mpq_packet_out *p = path_.Schedule();
        ASSERT_EQ(c.next, p->po_packno);
        EXPECT_EQ(c.len, PacknoLen(p)) << std::hex << c.next;
        EXPECT_NE(0u, WireBytes(p)) << std::hex << c.next;
        mpq_send_ctl_drop_scheduled(ctl());
    }
}

// A packet renumbered for resending gets the length its new number needs, and
// the scheduled total follows the header's new size.
TEST_F(SendCtlTest, RenumberedPacketGetsLengthOfItsNewNumber) {
    const struct {
        uint64_t counter;  // before renumbering
        unsigned len;
        const char *why;
    } cases[] = {
        {0xFF, 2, "two bytes at least"},
        {0x5000, 4, "far from the least unacknowledged"},
        {0x10, 2, "close: still two bytes"},
    };
    path_.Send(1);  // #1 stays unacknowledged
    for (const auto &c : cases) {
        ctl()->sc_flags |= SC_ACK_SEEN_INIT << PNS_APP;
        ctl()->sc_packno_counter = 1;
        mpq_packet_out *p = path_.Schedule();
        ASSERT_EQ(2u, PacknoLen(p));
        const uint32_t before = ctl()->sc_bytes_scheduled;
        ctl()->sc_packno_counter = c.counter;
        p->po_flags |= PO_REPACKNO;
        ASSERT_EQ(p, mpq_send_ctl_next_packet_to_send(ctl(), nullptr));
        EXPECT_EQ(c.counter + 1, p->po_packno);
        EXPECT_EQ(c.len, PacknoLen(p)) << c.why;
        EXPECT_NE(0u, WireBytes(p)) << c.why;
        mpq_send_ctl_delayed_one(ctl(), p);
        EXPECT_EQ(before + c.len - 2, ctl()->sc_bytes_scheduled) << c.why;
        mpq_send_ctl_drop_scheduled(ctl());
        EXPECT_EQ(0u, ctl()->sc_bytes_scheduled) << c.why;
    }
}

size_t ReadFill(void *, void *buf, size_t len, int *fin) {
    memset(buf, 0x61, len);
    *fin = 0;
    return len;
}

// A full packet whose new number needs a longer header would overrun the path:
// it goes out as smaller packets instead, each numbered and within the size.
TEST_F(SendCtlTest, RenumberedPacketThatNoLongerFitsIsSplit) {
    mpq_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.id = 5;
    path_.Send(1);  // #1 stays unacknowledged
    ctl()->sc_flags |= SC_ACK_SEEN_INIT << PNS_APP;
    mpq_packet_out *p = mpq_send_ctl_new_packet_out(ctl(), 0, PNS_APP, &conn_.path);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(2u, PacknoLen(p));
    const int len = mpq_gquic_be_gen_stream_frame(p->po_data, p->po_n_alloc, stream.id, 0, 0,
                                                  p->po_n_alloc, ReadFill, nullptr);
    ASSERT_EQ((int)p->po_n_alloc, len);
    ASSERT_EQ(0, mpq_packet_out_add_stream(p, eng_.enpub.enp_mm.malo.frame_rec_arr, &stream,
                                           QUIC_FRAME_STREAM, 0, (unsigned short)len));
    p->po_data_sz = (unsigned short)len;
    p->po_frame_types |= QUIC_FTBIT_STREAM;
    mpq_send_ctl_scheduled_one(ctl(), p);
    ASSERT_EQ(conn_.path.np_pack_size, ctl()->sc_bytes_scheduled);

    ctl()->sc_packno_counter = 0x1000000;
    p->po_flags |= PO_REPACKNO;
    std::vector<uint64_t> sent;
    for (uint64_t now = 2;; ++now) {
        mpq_packet_out *q = mpq_send_ctl_next_packet_to_send(ctl(), nullptr);
        if (!q) break;
        EXPECT_EQ(4u, PacknoLen(q));
        EXPECT_LE(send_ctl_packet_size(ctl(), q), conn_.path.np_pack_size);
        sent.push_back(q->po_packno);
        q->po_sent = now;
        ASSERT_EQ(0, mpq_send_ctl_sent_packet(ctl(), q));
    }
    EXPECT_EQ((std::vector<uint64_t>{0x1000001, 0x1000002}), sent);
    EXPECT_EQ(0u, ctl()->sc_n_scheduled);
    EXPECT_EQ(0u, ctl()->sc_bytes_scheduled);
    EXPECT_EQ("", conn_.internal_error);
}

// How a test packet is filled to its end: one STREAM frame of stream 5 from
// offset 0, with its data length (the data one byte short of the room that
// would do without) or without; or one frame copied whole when re-packed, a
// GOAWAY whose reason fills the packet.
enum class Fill { kStreamWithLen, kStreamNoLen, kGoaway };

// The stream data's size in *data_size.
void FillPacket(Engine &eng, mpq_stream *stream, mpq_packet_out *p, Fill fill,
                uint64_t *data_size) {
    *data_size = 0;
    if (fill == Fill::kGoaway) {
        memset(p->po_data, 0x61, p->po_n_alloc);
        ASSERT_EQ(0, mpq_packet_out_add_frame(p, eng.enpub.enp_mm.malo.frame_rec_arr, nullptr,
                                              QUIC_FRAME_GOAWAY, 0, p->po_n_alloc));
        p->po_data_sz = p->po_n_alloc;
        p->po_frame_types |= QUIC_FTBIT_GOAWAY;
        return;
    }
    const bool with_len = fill == Fill::kStreamWithLen;
    const unsigned hdr = 2;  // type and stream id; offset 0 takes no bytes
    const unsigned size = p->po_n_alloc - hdr - (with_len ? 2 : 0);
    const int len = mpq_gquic_be_gen_stream_frame(p->po_data, p->po_n_alloc, stream->id, 0, 0,
                                                  size, ReadFill, nullptr);
    ASSERT_EQ((int)p->po_n_alloc, len);
    ASSERT_EQ(with_len, (p->po_data[0] & 0x20) != 0);
    ASSERT_EQ(0, mpq_packet_out_add_stream(p, eng.enpub.enp_mm.malo.frame_rec_arr, stream,
                                           QUIC_FRAME_STREAM, 0, (unsigned short)len));
    p->po_data_sz = (unsigned short)len;
    p->po_frame_types |= QUIC_FTBIT_STREAM;
    p->po_flags |= PO_STREAM_FULL;
    *data_size = size;
}

// The stream data the packet carries, as [offset, end) ranges.
void CollectStreamData(const mpq_packet_out *p, std::vector<std::pair<uint64_t, uint64_t>> *out) {
    struct packet_out_frec_iter pofi;
    for (frec *f = mpq_pofi_first(&pofi, const_cast<mpq_packet_out *>(p)); f;
         f = mpq_pofi_next(&pofi)) {
        if (f->fe_frame_type != QUIC_FRAME_STREAM) continue;
        stream_frame sf;
        ASSERT_EQ((int)f->fe_len,
                  mpq_gquic_be_parse_stream_frame(p->po_data + f->fe_off, f->fe_len, &sf));
        out->emplace_back(sf.data_frame.df_offset,
                          sf.data_frame.df_offset + sf.data_frame.df_size);
    }
}

// A full packet that waited in a queue (scheduled and renumbered after a
// pause, lost, or buffered) and whose new number takes two bytes more than
// the one it was built for. Its last STREAM frame carries a data length it
// does without at the end of a packet: without it the packet fits and goes
// out whole as one packet. A packet already without one is split in two.
// Neither ends the connection. Only a packet whose frames truly fit no
// packet of the new size (a frame copied whole that fills it) fails to be
// re-packed: the connection's internal error for a lost or scheduled one;
// for a buffered one, a failure its connection acts on.
TEST(SendCtlRenumber, FullPacketWhoseNumberGrowsGoesOutWhole) {
    enum Queue { kScheduled, kLost, kBuffered };
    const struct {
        Queue queue;
        Fill fill;
        size_t packets;       // carrying stream data
        const char *failure;  // the queue's name in the failure, or none
        const char *what;
    } cases[] = {
        {kScheduled, Fill::kStreamWithLen, 1, nullptr, "scheduled, last frame with its length"},
        {kScheduled, Fill::kStreamNoLen, 2, nullptr, "scheduled, last frame without length"},
        {kScheduled, Fill::kGoaway, 0, "scheduled", "scheduled, a frame copied whole"},
        {kLost, Fill::kStreamWithLen, 1, nullptr, "lost, last frame with its length"},
        {kLost, Fill::kStreamNoLen, 2, nullptr, "lost, last frame without length"},
        {kLost, Fill::kGoaway, 0, "lost", "lost, a frame copied whole"},
        {kBuffered, Fill::kStreamWithLen, 1, nullptr, "buffered, last frame with its length"},
        {kBuffered, Fill::kStreamNoLen, 2, nullptr, "buffered, last frame without length"},
        {kBuffered, Fill::kGoaway, 0, "buffered", "buffered, a frame copied whole"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_send_ctl *const ctl = &path.ctl;
        SendCtlLog log("sendctl=warn");
        mpq_stream stream;
        memset(&stream, 0, sizeof(stream));
        stream.id = 5;
        uint64_t size = 0;  // of the stream data
        uint64_t now = 1;
        int buffered_rc = 0;
        ctl->sc_flags |= SC_ACK_SEEN_INIT << PNS_APP;
        if (c.queue == kBuffered) {
            ctl->sc_packno_counter = ctl->sc_senhist.sh_last_sent = 0x20;
            ctl->sc_flags |= SC_BUFFER_WRITES;
            mpq_packet_out *p = mpq_send_ctl_get_packet_for_stream(ctl, 100, &conn.path, &stream);
            ASSERT_NE(nullptr, p);
            ASSERT_EQ(0u, p->po_data_sz);
            ASSERT_EQ(2u, PacknoLen(p));
            FillPacket(eng, &stream, p, c.fill, &size);
            ctl->sc_flags &= ~SC_BUFFER_WRITES;
            ctl->sc_packno_counter = ctl->sc_senhist.sh_last_sent = 0xFFFF;
            buffered_rc = mpq_send_ctl_schedule_buffered(ctl, BPT_HIGHEST_PRIO);
        } else {
            if (c.queue == kScheduled) path.Send(now++);  // stays unacknowledged
            mpq_packet_out *p = mpq_send_ctl_new_packet_out(ctl, 0, PNS_APP, &conn.path);
            ASSERT_NE(nullptr, p);
            ASSERT_EQ(2u, PacknoLen(p));
            FillPacket(eng, &stream, p, c.fill, &size);
            mpq_send_ctl_scheduled_one(ctl, p);
            if (c.queue == kScheduled) {
                p->po_flags |= PO_REPACKNO;  // sends failed meanwhile
            } else {
                ASSERT_EQ(1u, p->po_packno);
                ASSERT_EQ(1u, path.SendNext(now++));
                for (uint64_t n = 2; n <= 5; ++n) ASSERT_EQ(n, path.Send(now++));
                ack_info ack = MakeAck({{5, 4}});
                ASSERT_EQ(0, mpq_send_ctl_got_ack(ctl, &ack, now, now));
                const std::vector<uint64_t> lost = path.Lost();
                ASSERT_FALSE(lost.empty());
                ASSERT_EQ(1u, lost[0]);
            }
            ctl->sc_packno_counter = 0x1000000;
            if (c.queue == kLost) mpq_send_ctl_reschedule_packets(ctl);
        }
        std::vector<std::pair<uint64_t, uint64_t>> data;
        size_t packets = 0;
        while (mpq_packet_out *q = mpq_send_ctl_next_packet_to_send(ctl, nullptr)) {
            EXPECT_NE(0u, q->po_packno);
            EXPECT_LE(send_ctl_packet_size(ctl, q), conn.path.np_pack_size);
            const size_t before = data.size();
            CollectStreamData(q, &data);
            if (data.size() > before) {
                ++packets;
                EXPECT_EQ(4u, PacknoLen(q));
            }
            q->po_sent = now;
            ASSERT_EQ(0, mpq_send_ctl_sent_packet(ctl, q));
        }
        EXPECT_EQ(c.packets, packets);
        if (c.failure) {
            const std::string error = std::string("error resizing ") + c.failure + " packet";
            EXPECT_EQ(1, log.Count(error));
            EXPECT_EQ(c.queue == kBuffered ? "" : error, conn.internal_error);
            EXPECT_EQ(c.queue == kBuffered ? -1 : 0, buffered_rc);
            continue;
        }
        EXPECT_EQ("", conn.internal_error);
        EXPECT_EQ(0, buffered_rc);
        EXPECT_EQ(0, log.Count("resizing")) << "no failed resize";
        std::sort(data.begin(), data.end());
        uint64_t end = 0;
        for (const auto &[from, to] : data) {
            EXPECT_EQ(end, from) << "a gap in the stream data";
            end = to;
        }
        EXPECT_EQ(size, end);
        EXPECT_EQ(0u, ctl->sc_n_scheduled);
        EXPECT_EQ(0u, ctl->sc_bytes_scheduled);
    }
}

// A buffered packet with a little room left whose number takes two bytes
// more once scheduled: its size counts its room as it was built, so nothing
// more is written into it, or it would outgrow the path.
TEST(SendCtlRenumber, BufferedPacketWhoseNumberGrowsTakesNothingMore) {
    Engine eng;
    Conn conn;
    Path path(eng, conn, 1);
    mpq_send_ctl *const ctl = &path.ctl;
    mpq_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.id = 5;
    ctl->sc_flags |= SC_ACK_SEEN_INIT << PNS_APP;
    ctl->sc_packno_counter = ctl->sc_senhist.sh_last_sent = 0x20;
    ctl->sc_flags |= SC_BUFFER_WRITES;
    mpq_packet_out *p = mpq_send_ctl_get_packet_for_stream(ctl, 100, &conn.path, &stream);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(2u, PacknoLen(p));
    path.Fill(p, QUIC_FTBIT_STREAM, p->po_n_alloc - 10, 0);
    ctl->sc_flags &= ~SC_BUFFER_WRITES;
    ctl->sc_packno_counter = ctl->sc_senhist.sh_last_sent = 0xFFFF;
    ASSERT_EQ(0, mpq_send_ctl_schedule_buffered(ctl, BPT_HIGHEST_PRIO));
    ASSERT_EQ(4u, PacknoLen(p));
    EXPECT_LE(send_ctl_packet_size(ctl, p), conn.path.np_pack_size);
    int is_err = 0;
    mpq_packet_out *w = mpq_send_ctl_get_writeable_packet(ctl, PNS_APP, 9, &conn.path, 0, &is_err);
    ASSERT_NE(nullptr, w);
    w->po_data_sz += 9;  // what a writer may put there
    EXPECT_LE(send_ctl_packet_size(ctl, w), conn.path.np_pack_size);
}

// A packet re-packed whole into one packet is a success in every queue: its
// frames may take less room written again, so one packet is all it takes.
TEST(SendCtlRenumber, SplitIntoOnePacketIsASuccess) {
    for (const uint32_t flag : {(uint32_t)PO_LOST, (uint32_t)PO_REPACKNO, 0u}) {
        SCOPED_TRACE(flag);
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_send_ctl *const ctl = &path.ctl;
        mpq_stream stream;
        memset(&stream, 0, sizeof(stream));
        stream.id = 5;
        mpq_packet_out *p = send_ctl_allocate_packet(ctl, GQUIC_PACKNO_LEN_2, 0, PNS_APP, &conn.path);
        ASSERT_NE(nullptr, p);
        uint64_t size = 0;
        FillPacket(eng, &stream, p, Fill::kStreamWithLen, &size);
        mpq_packets_tailq q;
        TAILQ_INIT(&q);
        TAILQ_INSERT_TAIL(&q, p, po_next);
        unsigned count = 0;
        EXPECT_EQ(0, send_ctl_split_packet(ctl, &q, p, GQUIC_PACKNO_LEN_4, flag, &count));
        EXPECT_EQ(1u, count);
        mpq_packet_out *np = TAILQ_FIRST(&q);
        ASSERT_NE(p, np);
        EXPECT_EQ(p->po_data_sz - 2u, np->po_data_sz);
        EXPECT_EQ(flag, np->po_flags & flag);
        TAILQ_REMOVE(&q, np, po_next);
        TAILQ_REMOVE(&q, p, po_next);
        send_ctl_destroy_packet(ctl, np);
        send_ctl_destroy_packet(ctl, p);
    }
}

// The peer restores a number next to the largest one it has: anywhere from
// the largest it acknowledged (later packets lost or still on the way) to a
// packet sent later that overtook this one on a jittery path. ACK-only packets
// leave no trace in the unacknowledged queue, so after a run of them that
// queue says nothing of what the peer has. Whatever the case, the packet must
// restore to its own number, or the peer acknowledges one never sent.
TEST_F(SendCtlTest, NumberRestoresWhereverThePeersLargestIs) {
    const struct {
        unsigned ack_only;  // ACK-only packets sent after the acknowledged one
        uint64_t peer_from_acked;  // the peer's largest, from the acknowledged one
        int64_t peer_from_packet;  // or from this packet, when not 0
        const char *why;
    } cases[] = {
        {0, 0, 200, "a burst of later packets overtook it"},
        {0, 0, 127, "overtaken by just under half of one byte's window"},
        {200, 0, 0, "the ACK-only run and the acknowledged one's successors are lost"},
        {200, 100, 0, "part of the ACK-only run arrived"},
        {200, 0, 1, "everything arrived"},
    };
    for (const auto &c : cases) {
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_send_ctl *const sc = &path.ctl;
        sc->sc_packno_counter = 999;
        sc->sc_senhist.sh_last_sent = 999;
        ASSERT_EQ(1000u, path.Send(10));
        ack_info ack = MakeAck({{1000, 1000}});
        ASSERT_EQ(0, mpq_send_ctl_got_ack(sc, &ack, 20, 20));
        for (unsigned i = 0; i < c.ack_only; ++i) {
            path.Schedule(QUIC_FTBIT_ACK, 20, 20);
            ASSERT_NE(0u, path.SendNext(30 + i));
        }
        const mpq_packet_out *p = path.Schedule();
        ASSERT_EQ(1001u + c.ack_only, p->po_packno);
        const uint64_t peer_largest =
            c.peer_from_packet ? p->po_packno + c.peer_from_packet : 1000 + c.peer_from_acked;
        EXPECT_EQ(p->po_packno, mpq_restore_packno(WireBytes(p), PacknoLen(p), peer_largest))
            << c.why << ": " << PacknoLen(p) << " number bytes";
    }
}

// A frame as the connection writes it into a packet: its bytes (a filler of
// its own) and its record; regenerable ones counted at the packet's front.
struct Written {
    unsigned type;
    unsigned short len;
};

std::string WriteFrames(Engine &eng, Path &path, mpq_packet_out *p, mpq_stream *stream,
                        std::initializer_list<Written> frames) {
    std::string bytes;
    for (const Written &f : frames) {
        memset(p->po_data + p->po_data_sz, 'a' + (int)f.type, f.len);
        malo *recs = eng.enpub.enp_mm.malo.frame_rec_arr;
        const unsigned short off = p->po_data_sz;
        EXPECT_EQ(0, f.type == QUIC_FRAME_STREAM
                         ? mpq_packet_out_add_stream(p, recs, stream, f.type, off, f.len)
                         : mpq_packet_out_add_frame(p, recs, nullptr, f.type, off, f.len));
        p->po_data_sz = (uint16_t)(p->po_data_sz + f.len);
        p->po_frame_types |= 1u << f.type;
        if ((1u << f.type) & BQUIC_FRAME_REGEN_MASK) p->po_regen_sz += f.len;
        bytes.append(f.len, (char)('a' + f.type));
    }
    mpq_send_ctl_incr_bytes_scheduled(&path.ctl, 0);
    return bytes;
}

std::string Bytes(const mpq_packet_out *p) {
    return std::string(reinterpret_cast<const char *>(p->po_data), p->po_data_sz);
}

// A packet given back after its sealing (a send that failed) leaves again
// under its own number with the same frames, its sealed bytes kept or let
// go: sealed again under that number they are the same, which the sealing
// takes. Nothing is written into it meanwhile: frames added to bytes kept
// would never leave, and added to bytes let go would make other bytes under
// a number sealed before. Once its frames change all the same (a stream's
// frames elided, frames moved to another path), what was sealed is not it:
// it takes a new number above all handed out, and its STOP_WAITING, a
// distance from the old number, goes.
TEST(SendCtlGivenBack, APacketSealedBeforeLeavesUnderItsNumberUntilItChanges) {
    enum Change { kNone, kSqueeze, kElide, kCut };
    const struct {
        const char *why;
        Change change;
        bool own_number;
        bool sealed_bytes;  // leaves with the bytes sealed before
    } cases[] = {
        {"sent again at once", kNone, true, true},
        {"its sealed bytes let go by the next tick's squeeze", kSqueeze, true, false},
        {"a stream's frames elided from it", kElide, false, false},
        {"a frame of it cut to go on another path", kCut, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_stream stream{};
        stream.id = 5;
        ASSERT_EQ(1u, path.Send(1));  // stays unacknowledged
        mpq_packet_out *p = path.Schedule(0, 0);
        ASSERT_EQ(2u, p->po_packno);
        const std::string written =
            WriteFrames(eng, path, p, &stream,
                        {{QUIC_FRAME_ACK, 8},
                         {QUIC_FRAME_STOP_WAITING, 3},
                         {QUIC_FRAME_WINDOW_UPDATE, 9},
                         {QUIC_FRAME_STREAM, 20}});
        ASSERT_EQ(p, mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr));
        static unsigned char sealed[64];
        p->po_enc_data = sealed;
        p->po_enc_data_sz = sizeof sealed;
        p->po_flags |= PO_ENCRYPTED;
        p->po_seal_tag = 0x5ea1;
        mpq_send_ctl_delayed_one(&path.ctl, p);

        int is_err = 0;
        mpq_packet_out *w =
            mpq_send_ctl_get_writeable_packet(&path.ctl, PNS_APP, 10, &conn.path, 0, &is_err);
        ASSERT_NE(nullptr, w);
        EXPECT_NE(p, w) << "nothing is written into a packet sealed before";
        path.Fill(w, QUIC_FTBIT_STREAM, 10, 0);
        mpq_send_ctl_incr_bytes_scheduled(&path.ctl, 0);

        std::string expect = written;
        switch (c.change) {
            case kNone:
                break;
            case kSqueeze:
                EXPECT_TRUE(mpq_send_ctl_squeeze_sched(&path.ctl));
                break;
            case kElide:
                mpq_send_ctl_elide_stream_frames(&path.ctl, 5);
                expect = std::string(8, 'a' + QUIC_FRAME_ACK) +
                         std::string(9, 'a' + QUIC_FRAME_WINDOW_UPDATE);
                break;
            case kCut:
                mpq_send_ctl_cut_unsent_frames(&path.ctl, QUIC_FTBIT_WINDOW_UPDATE);
                expect = std::string(20, 'a' + QUIC_FRAME_STREAM);  // sent again: regenerable go
                break;
        }
        const uint64_t top = mpq_send_ctl_largest_sealed(&path.ctl);
        ASSERT_EQ(p, mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr));
        if (c.own_number)
            EXPECT_EQ(2u, p->po_packno);
        else
            EXPECT_GT(p->po_packno, std::max<uint64_t>(top, w->po_packno));
        EXPECT_EQ(c.sealed_bytes, !!(p->po_flags & PO_ENCRYPTED));
        EXPECT_EQ(c.own_number, p->po_seal_tag != 0)
            << "a sealing of its old bytes is no longer its";
        EXPECT_EQ(expect, Bytes(p));
        EXPECT_EQ(c.own_number, !!(p->po_frame_types & QUIC_FTBIT_STOP_WAITING));
        p->po_flags &= ~PO_ENCRYPTED;
        p->po_enc_data = nullptr;
        p->po_sent = 10;
        ASSERT_EQ(0, mpq_send_ctl_sent_packet(&path.ctl, p));
        mpq_packet_out *q = mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr);
        ASSERT_EQ(w, q);
        EXPECT_GT(q->po_packno, c.own_number ? 2u : p->po_packno) << "numbers leave in order";
        mpq_send_ctl_delayed_one(&path.ctl, q);
        EXPECT_EQ(0u, conn.pub.cp_stats.retx_packets);
    }
}

// A packet numbered when it was made, handed out and given back before it
// was sealed, takes a new number past the one handed out: it keeps the
// frames that never left, but for its STOP_WAITING, which names the least
// unacknowledged number as a distance from the old one in the old one's
// length. One that held nothing else is dropped.
TEST(SendCtlGivenBack, APacketNumberedAnewLosesOnlyItsStopWaiting) {
    const struct {
        const char *why;
        std::initializer_list<Written> frames;
        std::string left;  // its bytes as it leaves; empty: it is dropped
        uint32_t types_left;
    } cases[] = {
        {"ACK, STOP_WAITING and stream data",
         {{QUIC_FRAME_ACK, 8}, {QUIC_FRAME_STOP_WAITING, 3}, {QUIC_FRAME_STREAM, 20}},
         std::string(8, 'a' + QUIC_FRAME_ACK) + std::string(20, 'a' + QUIC_FRAME_STREAM),
         QUIC_FTBIT_ACK | QUIC_FTBIT_STREAM},
        {"STOP_WAITING after a WINDOW_UPDATE",
         {{QUIC_FRAME_WINDOW_UPDATE, 9}, {QUIC_FRAME_STOP_WAITING, 5}},
         std::string(9, 'a' + QUIC_FRAME_WINDOW_UPDATE), QUIC_FTBIT_WINDOW_UPDATE},
        {"a STOP_WAITING alone", {{QUIC_FRAME_STOP_WAITING, 3}}, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_stream stream{};
        stream.id = 5;
        ASSERT_EQ(1u, path.Send(1));
        mpq_packet_out *p = path.Schedule(0, 0);
        WriteFrames(eng, path, p, &stream, c.frames);
        ASSERT_EQ(p, mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr));
        mpq_send_ctl_delayed_one(&path.ctl, p);  // no buffer for its sealed bytes
        mpq_packet_out *next = path.Schedule();  // #3
        mpq_packet_out *q = mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr);
        if (c.left.empty()) {
            EXPECT_EQ(next, q) << "nothing of it was left to send";
            EXPECT_EQ(3u, q->po_packno);
            EXPECT_EQ(0u, path.ctl.sc_n_scheduled);
        } else {
            ASSERT_EQ(p, q);
            EXPECT_EQ(4u, p->po_packno);
            EXPECT_EQ(c.left, Bytes(p));
            EXPECT_EQ(c.types_left, p->po_frame_types);
            EXPECT_EQ((p->po_frame_types & QUIC_FTBIT_ACK) ? 8u : 0u, p->po_regen_sz)
                << "what is left at its front to regenerate";
        }
        mpq_send_ctl_delayed_one(&path.ctl, q);
    }
}

// What a path's packets leave as: the numbers in the order they left, and
// the bytes each number was sealed with (a number sealed twice must seal
// the same bytes, or the nonce seals two packets).
struct Wire {
    std::vector<uint64_t> order;
    std::map<uint64_t, std::string> sealed;

    // Hands out the next packet and seals it (its sealed bytes are kept
    // while it is out).
    mpq_packet_out *HandOut(Path &path) {
        mpq_packet_out *p = mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr);
        if (!p || !p->po_packno) return p;
        // Its frames and the length of its number: what is sealed of it.
        const std::string bytes = Bytes(p) + (char)((p->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT);
        const auto [it, fresh] = sealed.emplace(p->po_packno, bytes);
        EXPECT_TRUE(fresh || it->second == bytes)
            << "#" << p->po_packno << " sealed again with other bytes";
        static unsigned char buf[64];
        p->po_enc_data = buf;
        p->po_enc_data_sz = sizeof buf;
        p->po_flags |= PO_ENCRYPTED;
        p->po_seal_tag = 0x5ea1 + p->po_packno;
        return p;
    }
    // Hands out the next two packets; their send fails and both come back,
    // the later one first, as a failed batch gives them back. The first.
    mpq_packet_out *HandOutTwoGivenBack(Path &path) {
        mpq_packet_out *a = HandOut(path), *b = HandOut(path);
        mpq_send_ctl_delayed_one(&path.ctl, b);
        mpq_send_ctl_delayed_one(&path.ctl, a);
        return a;
    }
    void Sent(Path &path, mpq_packet_out *p, uint64_t now) {
        p->po_flags &= ~PO_ENCRYPTED;
        p->po_enc_data = nullptr;
        p->po_sent = now;
        order.push_back(p->po_packno);
        EXPECT_EQ(0, mpq_send_ctl_sent_packet(&path.ctl, p));
    }
    void Drain(Path &path, uint64_t now) {
        while (mpq_packet_out *p = HandOut(path)) Sent(path, p, now);
    }
};

// An ACK of every number in `packnos`, its ranges highest first.
ack_info AckOf(std::vector<uint64_t> packnos) {
    std::sort(packnos.begin(), packnos.end(), std::greater<uint64_t>());
    ack_info a;
    memset(&a, 0, sizeof(a));
    a.type = PNS_APP;
    for (const uint64_t n : packnos) {
        if (a.n_ranges && a.ranges[a.n_ranges - 1].low == n + 1) {
            a.ranges[a.n_ranges - 1].low = n;
            continue;
        }
        a.ranges[a.n_ranges].high = a.ranges[a.n_ranges].low = n;
        ++a.n_ranges;
    }
    return a;
}

// A path's numbered packets leave in increasing order, however the packets
// of a failed send come back: the ACK walk and loss detection take the
// unacknowledged queue as sorted, so a number that left out of order is
// missed by an ACK naming it, or declared lost at once by early retransmit.
// A packet sealed before leaves under its own number with its own bytes
// while nothing numbered above it left ahead of it; once something did (a
// packet ahead of it numbered anew, or a later one of its batch that left
// while it was given back), it forgets its sealing and is numbered anew too.
TEST(SendCtlOrder, APathsNumbersLeaveInOrderHoweverPacketsComeBack) {
    struct Case {
        const char *why;
        // With #1 in flight, hands out and gives back packets of stream 5
        // and stream 7.
        void (*given_back)(Engine &, Path &, Wire &, mpq_stream *s5, mpq_stream *s7);
        std::vector<uint64_t> left;  // the numbers that leave after #1
    };
    const Case cases[] = {
        {"the first of two sealed ones loses a reset stream's frames",
         [](Engine &eng, Path &path, Wire &wire, mpq_stream *s5, mpq_stream *s7) {
             mpq_packet_out *two = path.Schedule(0, 0);
             WriteFrames(eng, path, two, nullptr, {{QUIC_FRAME_WINDOW_UPDATE, 9}});
             WriteFrames(eng, path, two, s5, {{QUIC_FRAME_STREAM, 20}});
             WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             wire.HandOutTwoGivenBack(path);
             WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});  // #4
             mpq_send_ctl_elide_stream_frames(&path.ctl, 5);
         },
         {5, 6, 7}},
        {"a frame of the first of two sealed ones cut to go on another path",
         [](Engine &eng, Path &path, Wire &wire, mpq_stream *, mpq_stream *s7) {
             mpq_packet_out *two = path.Schedule(0, 0);
             WriteFrames(eng, path, two, nullptr, {{QUIC_FRAME_WINDOW_UPDATE, 9}});
             WriteFrames(eng, path, two, s7, {{QUIC_FRAME_STREAM, 20}});
             WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             wire.HandOutTwoGivenBack(path);
             mpq_send_ctl_cut_unsent_frames(&path.ctl, QUIC_FTBIT_WINDOW_UPDATE);
         },
         {4, 5}},
        {"the first of two sealed ones changed as it was handed out again",
         [](Engine &eng, Path &path, Wire &wire, mpq_stream *, mpq_stream *s7) {
             mpq_packet_out *two = path.Schedule(0, 0);
             WriteFrames(eng, path, two, nullptr, {{QUIC_FRAME_CLOSE_PATH, 2}});
             WriteFrames(eng, path, two, s7, {{QUIC_FRAME_STREAM, 20}});
             WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             mpq_packet_out *a = wire.HandOutTwoGivenBack(path);
             ASSERT_EQ(a, mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr));
             memset(a->po_data, 0, 2);  // its CLOSE_PATH padded over
             EXPECT_EQ(1, mpq_send_ctl_frames_changed(&path.ctl, a));
             EXPECT_EQ(0u, a->po_seal_tag);
         },
         {4, 5}},
        {"a later one of the batch left while the first was given back",
         [](Engine &eng, Path &path, Wire &wire, mpq_stream *, mpq_stream *s7) {
             WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             mpq_packet_out *a = wire.HandOut(path), *b = wire.HandOut(path);
             wire.Sent(path, b, 2);
             mpq_send_ctl_delayed_one(&path.ctl, a);
         },
         {3, 4}},
        {"given back in two passes, each newest first",
         [](Engine &eng, Path &path, Wire &wire, mpq_stream *, mpq_stream *s7) {
             for (int i = 0; i < 3; ++i)
                 WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             mpq_packet_out *a = wire.HandOut(path), *b = wire.HandOut(path),
                            *c = wire.HandOut(path);
             mpq_send_ctl_delayed_one(&path.ctl, a);  // handled, not sent
             mpq_send_ctl_delayed_one(&path.ctl, c);  // not handled
             mpq_send_ctl_delayed_one(&path.ctl, b);
         },
         {3, 4, 5}},
        {"given back in order",
         [](Engine &eng, Path &path, Wire &wire, mpq_stream *, mpq_stream *s7) {
             for (int i = 0; i < 3; ++i)
                 WriteFrames(eng, path, path.Schedule(0, 0), s7, {{QUIC_FRAME_STREAM, 20}});
             mpq_packet_out *a = wire.HandOut(path), *b = wire.HandOut(path),
                            *c = wire.HandOut(path);
             wire.Sent(path, a, 2);
             mpq_send_ctl_delayed_one(&path.ctl, c);
             mpq_send_ctl_delayed_one(&path.ctl, b);
         },
         {2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_stream s5{}, s7{};
        s5.id = 5;
        s7.id = 7;
        s5.conn_pub = s7.conn_pub = &conn.pub;  // acknowledged frames are counted there
        Wire wire;
        ASSERT_EQ(1u, path.Send(1));
        wire.order.push_back(1);
        c.given_back(eng, path, wire, &s5, &s7);
        wire.Drain(path, 3);
        std::vector<uint64_t> left(wire.order.begin() + 1, wire.order.end());
        EXPECT_EQ(c.left, left);
        EXPECT_EQ(wire.order, path.Unacked()) << "the unacknowledged queue is sorted";

        const ack_info ack = AckOf(wire.order);
        EXPECT_EQ(0, mpq_send_ctl_got_ack(&path.ctl, &ack, 4000, 4000));
        EXPECT_TRUE(path.Unacked(true).empty()) << "every number the ACK names is acked";
        EXPECT_TRUE(path.Lost().empty());
        EXPECT_EQ(0u, conn.pub.cp_stats.lost_packets) << "none declared lost";
        EXPECT_EQ(0u, path.ctl.sc_n_in_flight_all);
        EXPECT_EQ(0u, path.ctl.sc_bytes_unacked_all);
    }
}

// Whatever happens to a path's packets between their hand-out and their
// leaving (batches that fail in part, given back in any order, before or
// after their sealing; a reset stream's frames elided, frames cut to go
// elsewhere, squeezes, new ACKs put in front, renumbering, ACKs, losses,
// tail-loss probes and time-outs), its numbers leave in increasing order,
// the unacknowledged queue stays sorted, and a number is never sealed
// again with other bytes. A fixed script of random steps, the same each run.
TEST(SendCtlOrder, NumbersLeaveInOrderWhateverHappensMeanwhile) {
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
        uint64_t x = seed * 0x9E3779B97F4A7C15ull;
        auto rnd = [&x](unsigned n) {  // xorshift
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return (unsigned)(x % n);
        };
        Engine eng;
        Conn conn;
        Path path(eng, conn, 1);
        mpq_stream streams[3]{};
        for (int i = 0; i < 3; ++i) {
            streams[i].id = 5 + 2 * i;
            streams[i].conn_pub = &conn.pub;
        }
        Wire wire;
        std::string steps;  // what was done, shown when a check fails
        for (uint64_t now = 2; now < 200; ++now) {
            switch (rnd(10)) {
                case 0:
                case 1: {  // a packet written
                    mpq_packet_out *p = path.Schedule(0, 0);
                    if (rnd(3) == 0)
                        WriteFrames(eng, path, p, nullptr,
                                    {{QUIC_FRAME_ACK, 8}, {QUIC_FRAME_STOP_WAITING, 3}});
                    if (rnd(3) == 0)
                        WriteFrames(eng, path, p, nullptr, {{QUIC_FRAME_WINDOW_UPDATE, 9}});
                    WriteFrames(eng, path, p, &streams[rnd(3)], {{QUIC_FRAME_STREAM, 20}});
                    steps += " new";
                    break;
                }
                case 2:
                case 3: {  // a batch: some leave, the others come back in any order
                    std::vector<mpq_packet_out *> back;
                    for (unsigned i = 1 + rnd(4); i > 0; --i) {
                        mpq_packet_out *p = wire.HandOut(path);
                        if (!p) break;
                        steps += " #" + std::to_string(p->po_packno);
                        if (rnd(2)) {
                            wire.Sent(path, p, now);
                            steps += "s";
                        } else {
                            back.push_back(p);
                        }
                    }
                    for (size_t i = back.size(); i > 1; --i) std::swap(back[i - 1], back[rnd(i)]);
                    for (mpq_packet_out *p : back) {
                        steps += " back#" + std::to_string(p->po_packno);
                        mpq_send_ctl_delayed_one(&path.ctl, p);
                    }
                    break;
                }
                case 4:
                    if (rnd(3) == 0) {  // not sealed (no buffer), given back at once
                        if (mpq_packet_out *p =
                                mpq_send_ctl_next_packet_to_send(&path.ctl, nullptr)) {
                            steps += " unsealed#" + std::to_string(p->po_packno);
                            mpq_send_ctl_delayed_one(&path.ctl, p);
                        }
                    } else {
                        const uint64_t id = 5 + 2 * rnd(3);
                        steps += " elide" + std::to_string(id);
                        mpq_send_ctl_elide_stream_frames(&path.ctl, id);
                    }
                    break;
                case 5:
                    steps += " cut";
                    mpq_send_ctl_cut_unsent_frames(&path.ctl, QUIC_FTBIT_WINDOW_UPDATE);
                    break;
                case 6:
                    steps += " squeeze";
                    mpq_send_ctl_squeeze_sched(&path.ctl);
                    break;
                case 7: {  // an ACK of some of what left
                    std::vector<uint64_t> acked;
                    for (uint64_t n : wire.order)
                        if (rnd(3)) acked.push_back(n);
                    if (acked.empty() || acked.size() > MPQ_MAX_ACK_RANGES) break;
                    steps += " ack";
                    const ack_info a = AckOf(acked);
                    EXPECT_EQ(0, mpq_send_ctl_got_ack(&path.ctl, &a, now, now));
                    break;
                }
                case 8:
                    steps += " rto";
                    if (path.ctl.sc_n_in_flight_all) mpq_send_ctl_expire_all(&path.ctl);
                    mpq_send_ctl_reschedule_packets(&path.ctl);
                    break;
                case 9:
                    if (rnd(2)) {
                        steps += " renumber";
                        mpq_send_ctl_reset_packnos(&path.ctl);
                    } else if (rnd(2)) {  // the tick's new ACK, put ahead of delayed packets
                        steps += " tick-ack";
                        const int delayed = path.ctl.sc_n_scheduled &&
                                            mpq_send_ctl_squeeze_sched(&path.ctl) &&
                                            mpq_send_ctl_have_delayed_packets(&path.ctl);
                        if (delayed) mpq_send_ctl_reset_packnos(&path.ctl);
                        WriteFrames(eng, path, path.Schedule(0, 0), nullptr,
                                    {{QUIC_FRAME_ACK, 8}, {QUIC_FRAME_STOP_WAITING, 3}});
                        if (delayed) mpq_send_ctl_ack_to_front(&path.ctl, 1);
                    } else {
                        steps += " tlp";
                        if (path.ctl.sc_n_in_flight_all) {
                            path.ctl.sc_ntlp = 0;
                            path.ctl.sc_loss_to = 0;
                            mpq_alarmset_unset(&path.alset, AL_RETX_APP);
                            retx_alarm_rings(AL_RETX_APP, &path.ctl, now, now);
                        }
                        mpq_send_ctl_reschedule_packets(&path.ctl);
                    }
                    break;
            }
            const std::vector<uint64_t> unacked = path.Unacked(true);
            ASSERT_TRUE(std::is_sorted(unacked.begin(), unacked.end()))
                << "seed " << seed << ":" << steps << "\nunacked "
                << ::testing::PrintToString(unacked);
            ASSERT_TRUE(std::adjacent_find(wire.order.begin(), wire.order.end(),
                                           std::greater_equal<uint64_t>()) == wire.order.end())
                << "seed " << seed << ":" << steps << "\nleft "
                << ::testing::PrintToString(wire.order);
            ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << ":" << steps;
        }
    }
}

}  // namespace
