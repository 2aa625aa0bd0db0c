/*
 * Tests the frame-list store for incoming stream data, which keeps each frame in the packet that
 * brought it instead of copying the bytes, and also the shared error store. The table test inserts
 * one frame into a store prepared with earlier frames and a read offset, then checks the result.
 * OK is for new bytes, DUP for bytes already held or read, OVERLAP for a frame that partly covers
 * held or read bytes or adds only a FIN, and ERR for a FIN that contradicts what is known. Further
 * tests read frames back in offset order and check that packets are released. They also check when
 * DI_SWITCH_IMPL is raised, and that switching to the block store keeps unread bytes.
 */
#include "mpq/stream/mpq_di_nocopy.h"

#include <gtest/gtest.h>

#include <vector>

#include "di_test_util.h"
#include "mpq/stream/mpq_data_in_if.h"
#include "mpq/stream/mpq_di_hash.h"

namespace {

using di_test::drain;
using di_test::payload;

class NocopyTest : public ::testing::Test {
  protected:
    // The store is for stream 1; a test that calls di_switch_impl puts the returned store back
    // into di_, so TearDown destroys the one in use.
    void SetUp() override { di_ = mpq_data_in_nocopy_new(&conn_.pub, 1); }
    void TearDown() override {
        if (di_) di_->di_if->di_destroy(di_);
    }
    ins_frame insert(uint64_t off, size_t n, bool fin = false, uint64_t r = 0) {
        return di_test::insert(conn_, di_, off, n, fin, r);
    }
    fake::Conn conn_;
    data_in *di_ = nullptr;
};

struct Frame {
    uint64_t off;
    size_t size;
    bool fin;
};

TEST_F(NocopyTest, InsertDecisions) {
    struct {
        std::vector<Frame> before;
        uint64_t read_offset;
        Frame frame;
        ins_frame expected;
        const char *why;
    } cases[] = {
        {{}, 10, {0, 5, true}, INS_FRAME_ERR, "A: FIN below the read offset"},
        {{}, 10, {0, 5, false}, INS_FRAME_DUP, "B: entirely below the read offset"},
        {{{0, 10, true}}, 0, {0, 12, true}, INS_FRAME_ERR, "C: a second, different FIN"},
        {{{0, 10, true}}, 0, {10, 2, false}, INS_FRAME_ERR, "D: data beyond the FIN"},
        {{{5, 5, true}}, 5, {0, 5, false}, INS_FRAME_DUP, "M: ends at the read offset"},
        {{}, 5, {0, 5, false}, INS_FRAME_DUP, "L: ends at the read offset"},
        {{{0, 10, false}}, 0, {0, 10, true}, INS_FRAME_OVERLAP, "H: only the copy has FIN"},
        {{{0, 10, false}}, 0, {0, 10, false}, INS_FRAME_DUP, "I: the same frame again"},
        {{{0, 10, true}}, 0, {0, 10, false}, INS_FRAME_DUP, "I: a copy without the FIN"},
        {{{0, 10, false}}, 0, {5, 10, false}, INS_FRAME_OVERLAP, "J: overlaps its predecessor"},
        {{{10, 10, false}}, 0, {5, 10, false}, INS_FRAME_OVERLAP, "K: overlaps its successor"},
        {{{10, 10, false}}, 2, {0, 5, false}, INS_FRAME_OVERLAP, "O: straddles the read offset"},
        {{}, 5, {0, 5, true}, INS_FRAME_OVERLAP, "E: read data that brings the FIN"},
        {{}, 5, {5, 0, true}, INS_FRAME_OK, "an empty FIN at the read offset"},
        {{}, 5, {0, 10, false}, INS_FRAME_OVERLAP, "N: straddles the read offset"},
        {{{0, 10, false}}, 0, {20, 10, false}, INS_FRAME_OK, "Z: after a gap"},
        {{{20, 10, false}}, 0, {0, 10, false}, INS_FRAME_OK, "Z: before a gap"},
    };
    // Each row gets a fresh store. The frames in before go in with read offset 0 and must be
    // accepted; the checked frame then goes in with the row's read offset, so in rows L and M the
    // reader is already at 5.
    for (auto &c : cases) {
        data_in *di = mpq_data_in_nocopy_new(&conn_.pub, 1);
        for (auto &f : c.before)
            ASSERT_EQ(INS_FRAME_OK, di_test::insert(conn_, di, f.off, f.size, f.fin, 0)) << c.why;
        EXPECT_EQ(c.expected, di_test::insert(conn_, di, c.frame.off, c.frame.size, c.frame.fin,
                                              c.read_offset))
            << c.why;
        di->di_if->di_destroy(di);
    }
}

TEST_F(NocopyTest, OutOfOrderFramesReadBackInOrderAndReleaseTheirPackets) {
    // Frames arrive as 10..20, the FIN frame 30..35, then 0..10; only 0..20 is readable because
    // 20..30 is missing.
    ASSERT_EQ(INS_FRAME_OK, insert(10, 10));
    ASSERT_EQ(INS_FRAME_OK, insert(30, 5, true));
    ASSERT_EQ(INS_FRAME_OK, insert(0, 10));
    uint64_t r = 0;
    EXPECT_EQ(20u, di_->di_if->di_readable_bytes(di_, 0));
    EXPECT_EQ(payload(0, 20), drain(di_, &r));
    // The gap lies at offset 20, so no frame is handed out until 20..30 arrives; after that the
    // drain continues to 35 and reports the FIN.
    EXPECT_EQ(nullptr, di_->di_if->di_get_frame(di_, r));
    ASSERT_EQ(INS_FRAME_OK, insert(20, 10));
    bool fin = false;
    EXPECT_EQ(payload(20, 15), drain(di_, &r, &fin));
    EXPECT_TRUE(fin);
    EXPECT_TRUE(di_->di_if->di_empty(di_));
    // Every frame has been read, so every packet went back to the connection.
    EXPECT_EQ(0u, conn_.packets_in_held());
}

TEST_F(NocopyTest, ReadableBytesStopAtTheFirstGap) {
    ASSERT_EQ(INS_FRAME_OK, insert(0, 10));
    ASSERT_EQ(INS_FRAME_OK, insert(10, 10));
    ASSERT_EQ(INS_FRAME_OK, insert(40, 10));
    // From offset 0 the two adjacent frames give 20 bytes and the gap at 20 stops the count;
    // asking from 5, inside the first frame rather than at a frame start, gives 0 here.
    EXPECT_EQ(20u, di_->di_if->di_readable_bytes(di_, 0));
    EXPECT_EQ(0u, di_->di_if->di_readable_bytes(di_, 5));
    data_in *empty = mpq_data_in_nocopy_new(&conn_.pub, 1);
    // Held frames cost memory beyond what an empty store reports.
    EXPECT_GT(di_->di_if->di_mem_used(di_), empty->di_if->di_mem_used(empty));
    empty->di_if->di_destroy(empty);
}

TEST_F(NocopyTest, FifteenReversedFramesAskForTheBlockStoreOnTheLast) {
    // Frames of 64 bytes arrive from the highest offset down to 0; the flag stays off for the
    // first 14 and comes with the 15th, at offset 0.
    for (int k = 14; k >= 0; --k) {
        ASSERT_EQ(INS_FRAME_OK, insert((uint64_t)k * 64, 64));
        EXPECT_EQ(k == 0, (di_->di_flags & DI_SWITCH_IMPL) != 0) << k;
    }
}

TEST_F(NocopyTest, ManyHolesOrTinyFramesAskForTheBlockStore) {
    // Frames of 100 bytes every 200 bytes leave a hole after each, and the flag comes with the
    // eleventh frame. The second store gets eleven adjacent 10-byte frames and also raises the
    // flag on the eleventh.
    for (int k = 0; k < 11; ++k) {
        ASSERT_EQ(INS_FRAME_OK, insert((uint64_t)k * 200, 100));
        EXPECT_EQ(k == 10, (di_->di_flags & DI_SWITCH_IMPL) != 0) << "holes " << k;
    }
    data_in *tiny = mpq_data_in_nocopy_new(&conn_.pub, 1);
    for (int k = 0; k < 11; ++k) {
        ASSERT_EQ(INS_FRAME_OK, di_test::insert(conn_, tiny, (uint64_t)k * 10, 10, false, 0));
        EXPECT_EQ(k == 10, (tiny->di_flags & DI_SWITCH_IMPL) != 0) << "tiny " << k;
    }
    tiny->di_if->di_destroy(tiny);
}

TEST_F(NocopyTest, SwitchToBlockStoreKeepsUnreadBytes) {
    ASSERT_EQ(INS_FRAME_OK, insert(0, 100));
    ASSERT_EQ(INS_FRAME_OK, insert(300, 50, true));
    ASSERT_EQ(INS_FRAME_OK, insert(100, 100));
    // When the switch happens the store holds 0..100, 100..200 and the FIN frame 300..350.
    data_frame *df = di_->di_if->di_get_frame(di_, 0);
    ASSERT_NE(nullptr, df);
    df->df_read_off = 40;  // the user read part of the first frame
    // The switch is given read offset 40, so the block store keeps 40..200 and 300..350. Once
    // 200..300 fills the gap, the drain returns 310 bytes and the FIN.
    di_ = di_->di_if->di_switch_impl(di_, 40);
    ASSERT_NE(nullptr, di_);
    EXPECT_EQ(0, di_->di_if->di_keeps_frames);
    EXPECT_EQ(INS_FRAME_OK, insert(200, 100));
    uint64_t r = 40;
    bool fin = false;
    EXPECT_EQ(payload(40, 310), drain(di_, &r, &fin));
    EXPECT_TRUE(fin);
}

TEST(ErrorStoreTest, RejectsEverythingAndIsShared) {
    // mpq_data_in_error_new returns the same store on each call.
    data_in *di = mpq_data_in_error_new();
    EXPECT_EQ(di, mpq_data_in_error_new());
    fake::Conn conn;
    stream_frame *f = conn.frame(1, 0, "abc");
    // The insertion fails, so the frame stays with the caller, which releases it.
    EXPECT_EQ(INS_FRAME_ERR, di->di_if->di_insert_frame(di, f, 0));
    mpq_data_in_release_frame(&conn.mm, f);
    // The error store reports itself empty, holds no frame, uses no memory and sets no flags.
    EXPECT_EQ(1, di->di_if->di_empty(di));
    EXPECT_EQ(nullptr, di->di_if->di_get_frame(di, 0));
    EXPECT_EQ(0u, di->di_if->di_mem_used(di));
    EXPECT_EQ(0u, di->di_if->di_readable_bytes(di, 0));
    EXPECT_EQ(0u, di->di_flags);
    di->di_if->di_destroy(di);
}

}  // namespace
