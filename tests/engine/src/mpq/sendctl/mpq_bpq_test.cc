// Buffered packet queues: stream writes while scheduling is held back.
#include <gtest/gtest.h>

#include <deque>

#include "mpq/support/mpq_hash.h"
#include "mpq/sendctl/mpq_send_ctl.h"
#include "mpq/wire/mpq_public_header.h"
#include "send_ctl_harness.h"

using namespace sctest;

namespace {

// Sets up one path's send controller and two streams, hi_ with priority 3 and lo_ with priority 5,
// put in the connection's stream hash. ACK writing is stubbed through the static ack_due_ and
// ack2ed_.
class BpqTest : public ::testing::Test {
  protected:
    void SetUp() override {
        all_ = mpq_hash_create();
        conn_.pub.cp_all_streams = all_;
        conn_.pub.cp_can_write_ack = CanWriteAck;
        conn_.pub.cp_write_ack = WriteAck;
        AddStream(&hi_, 3, 3);
        AddStream(&lo_, 5, 5);
    }
    void TearDown() override { mpq_hash_destroy(all_); }
    void AddStream(mpq_stream *s, uint64_t id, uint8_t prio) {
        s->id = id;
        s->sm_priority = prio;
        els_.emplace_back();
        // els_ is a deque, so earlier elements keep their addresses when more are added, and the
        // hash is handed those addresses.
        ASSERT_NE(nullptr, mpq_hash_insert(all_, &s->id, sizeof(s->id), s, &els_.back()));
    }
    static int CanWriteAck(mpq_conn_public *, uint8_t) { return ack_due_; }
    // Writes a 20-byte ACK frame counted as regenerable and clears ack_due_, so each arming yields
    // exactly one ACK.
    static void WriteAck(mpq_conn_public *, mpq_packet_out *p, uint8_t) {
        memset(p->po_data, 0x40, 20);
        mpq_packet_out_add_frame(p, nullptr, nullptr, QUIC_FRAME_ACK, 0, 20);
        p->po_data_sz = p->po_regen_sz = 20;
        p->po_frame_types |= QUIC_FTBIT_ACK;
        p->po_ack2ed = ack2ed_;
        ack_due_ = 0;
    }
    // Returns null when the controller refuses a packet, which the limit test counts on to stop
    // its loops.
    mpq_packet_out *Write(const mpq_stream *s, unsigned size = 1200) {
        mpq_packet_out *p = mpq_send_ctl_get_packet_for_stream(ctl(), size, &conn_.path, s);
        if (p) {
            p->po_data_sz += size;
            p->po_frame_types |= QUIC_FTBIT_STREAM;
        }
        return p;
    }
    mpq_send_ctl *ctl() { return &path_.ctl; }
    // Queue 0 is the high-priority queue and 1 the low one, as the expectations below show.
    unsigned QueueSize(int q) { return ctl()->sc_buffered_packets[q].bpq_size; }

    // Static because the stubs are plain function pointers that get no fixture pointer.
    static int ack_due_;
    static uint64_t ack2ed_;
    Engine eng_;
    Conn conn_;
    // Members are built in the order they are declared, so eng_ and conn_ exist before the path
    // that uses them.
    Path path_{eng_, conn_, 1};
    mpq_hash *all_;
    std::deque<mpq_hash_elem> els_;
    mpq_stream hi_{}, lo_{};
};
int BpqTest::ack_due_;
uint64_t BpqTest::ack2ed_;

TEST_F(BpqTest, WithoutBufferingWritesAreScheduled) {
    ASSERT_TRUE(mpq_send_ctl_schedule_stream_packets_immediately(ctl()));
    ASSERT_NE(nullptr, Write(&lo_));
    EXPECT_EQ(1u, ctl()->sc_n_scheduled);
    EXPECT_EQ(0u, QueueSize(0) + QueueSize(1));
}

TEST_F(BpqTest, LowerPriorityStreamGoesToLowQueueUntilHigherOneFinishes) {
    // With this flag set, packets stay in the buffered queues and are not scheduled.
    ctl()->sc_flags |= SC_BUFFER_WRITES;
    ASSERT_NE(nullptr, Write(&lo_));
    ASSERT_NE(nullptr, Write(&hi_));
    EXPECT_EQ(1u, QueueSize(1));
    EXPECT_EQ(1u, QueueSize(0));
    EXPECT_EQ(0u, TAILQ_FIRST(&ctl()->sc_buffered_packets[1].bpq_packets)->po_packno)
        << "buffered packets carry no number";

    ASSERT_NE(nullptr, Write(&lo_));  // #3 -> low queue
    hi_.stream_flags |= STREAM_U_WRITE_DONE;
    ASSERT_NE(nullptr, Write(&lo_));
    EXPECT_EQ(3u, QueueSize(1)) << "cached choice while the same stream keeps writing";
    ASSERT_NE(nullptr, Write(&hi_));  // another stream writes in between
    // hi_ wrote in between, so the cached choice is gone; with hi_ done, lo_ now goes to the high
    // queue. Queue 0 ends at 3 (hi_, hi_, lo_).
    ASSERT_NE(nullptr, Write(&lo_));
    EXPECT_EQ(3u, QueueSize(1));
    EXPECT_EQ(3u, QueueSize(0));
}

TEST_F(BpqTest, QueueLimits) {
    ctl()->sc_flags |= SC_BUFFER_WRITES;
    unsigned n = 0;
    while (Write(&lo_)) ++n;
    // The low queue takes at most 10 packets.
    EXPECT_EQ(10u, n);
    // The congestion window counted in 1370-byte packets; the high queue may take that many.
    const unsigned window = (unsigned)(ctl()->sc_ci->cci_get_cwnd(ctl()->sc_cc_ctx) / 1370);
    ASSERT_GT(window, 10u);
    n = 0;
    while (Write(&hi_)) ++n;
    EXPECT_EQ(window, n) << "the high queue may fill the free window";
}

TEST_F(BpqTest, ScheduledInQueueOrderWithConsecutiveNumbers) {
    // This packet takes number 1, so the four buffered ones must get 2 to 5, with no gaps.
    path_.Schedule();  // #1
    ctl()->sc_flags |= SC_BUFFER_WRITES;
    for (int i = 0; i < 3; ++i) Write(&lo_);
    Write(&hi_);
    ctl()->sc_flags &= ~SC_BUFFER_WRITES;
    ASSERT_EQ(0, mpq_send_ctl_schedule_buffered(ctl(), BPT_HIGHEST_PRIO));
    ASSERT_EQ(0, mpq_send_ctl_schedule_buffered(ctl(), BPT_OTHER_PRIO));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), path_.Scheduled());
    EXPECT_EQ(0u, QueueSize(0) + QueueSize(1));
}

TEST_F(BpqTest, HighQueueStealsAckAndEmptiedPacketIsDropped) {
    ctl()->sc_flags |= SC_BUFFER_WRITES;
    ack_due_ = 1;
    ack2ed_ = 7;
    // Called directly, not through Write, so the low packet holds only the ACK the stub writes.
    mpq_packet_out *low = mpq_send_ctl_get_packet_for_stream(ctl(), 100, &conn_.path, &lo_);
    ASSERT_NE(nullptr, low);
    EXPECT_TRUE(low->po_frame_types & QUIC_FTBIT_ACK);
    // The high packet takes the ACK, with its po_ack2ed of 7, and leaves the low packet empty.
    mpq_packet_out *high = Write(&hi_, 100);
    ASSERT_NE(nullptr, high);
    EXPECT_EQ(QUIC_FTBIT_ACK | QUIC_FTBIT_STREAM, high->po_frame_types);
    EXPECT_EQ(7u, high->po_ack2ed);
    EXPECT_EQ(0u, low->po_data_sz);
    EXPECT_EQ(0u, low->po_frame_types);

    ctl()->sc_flags &= ~SC_BUFFER_WRITES;
    // 9 is above the stolen ACK's 7, so scheduling strips that ACK and leaves just the 100 stream
    // bytes.
    ctl()->sc_ack_written_max = 9;  // a newer ACK went out meanwhile
    ASSERT_EQ(0, mpq_send_ctl_schedule_buffered(ctl(), BPT_HIGHEST_PRIO));
    ASSERT_EQ(0, mpq_send_ctl_schedule_buffered(ctl(), BPT_OTHER_PRIO));
    ASSERT_EQ(1u, ctl()->sc_n_scheduled) << "the emptied low packet was dropped";
    const mpq_packet_out *p = TAILQ_FIRST(&ctl()->sc_sched_queue);
    EXPECT_EQ(QUIC_FTBIT_STREAM, p->po_frame_types) << "out-of-date ACK removed";
    EXPECT_EQ(100u, p->po_data_sz);
}


// A buffered packet's number length is only a guess until it is numbered;
// then it gets the length its number needs, never all zero bytes.
TEST_F(BpqTest, BufferedPacketGetsLengthOfItsNumber) {
    // Each packet is numbered counter + 1. For example, 0xFFFF gives 0x10000, which is expected to
    // take a 4-byte number; 0x21 and 0x200 take 2 bytes.
    const struct {
        uint64_t counter;
        unsigned len;
    } cases[] = {{0x20, 2}, {0xFFFF, 4}, {0x1FF, 2}};
    for (const auto &c : cases) {
        ctl()->sc_flags |= SC_ACK_SEEN_INIT << PNS_APP | SC_BUFFER_WRITES;
        ctl()->sc_packno_counter = c.counter;
        // Last sent equals the counter, so the buffered packet is numbered right after it.
        ctl()->sc_senhist.sh_last_sent = c.counter;
        Write(&lo_, 100);
        ctl()->sc_flags &= ~SC_BUFFER_WRITES;
        ASSERT_EQ(0, mpq_send_ctl_schedule_buffered(ctl(), BPT_OTHER_PRIO));
        const mpq_packet_out *p = TAILQ_FIRST(&ctl()->sc_sched_queue);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.counter + 1, p->po_packno);
        const unsigned len = mpq_gquic_packno_bits2len(
            (enum packno_bits)((p->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT));
        EXPECT_EQ(c.len, len) << std::hex << p->po_packno;
        // Empties the schedule, so each case starts with no packets and zero scheduled bytes.
        mpq_send_ctl_drop_scheduled(ctl());
        EXPECT_EQ(0u, ctl()->sc_bytes_scheduled);
    }
}

}  // namespace
