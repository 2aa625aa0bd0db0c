/*
 * Tests the block store for incoming stream data, which copies frame bytes into fixed blocks kept
 * in a hash table and lets the packets go at once. Frames go in through di_test::insert, which
 * also takes the reader's current offset. They come back through di_get_frame, di_readable_bytes
 * or di_test::drain and are compared with di_test::payload, the byte pattern for an offset range.
 * The checks cover bucket sizing from the byteage given at creation, merging of overlapping
 * frames, gaps, FIN consistency and bytes below the read offset. They also cover the request to
 * switch to a frame list once the store is empty.
 */
#include "mpq/stream/mpq_di_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "di_test_util.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

using di_test::drain;
using di_test::payload;

class DataInHashTest : public ::testing::Test {
  protected:
    // The fixture store is for stream 1 with byteage 0; TearDown destroys it only while di_ is not
    // null.
    void SetUp() override { di_ = mpq_data_in_hash_new(&conn_.pub, 1, 0); }
    void TearDown() override {
        if (di_) di_->di_if->di_destroy(di_);
    }
    // r is the read offset the stream has reached, so bytes below it count as already read.
    ins_frame insert(uint64_t off, size_t n, bool fin = false, uint64_t r = 0) {
        return di_test::insert(conn_, di_, off, n, fin, r);
    }
    fake::Conn conn_;
    data_in *di_ = nullptr;
};

TEST_F(DataInHashTest, BucketCountFollowsByteage) {
    struct {
        uint64_t byteage;
        unsigned buckets;
    } cases[] = {{0, 8}, {3615, 8}, {3616, 8}, {4 * 3616, 32}, {100000, 128}};
    for (auto &c : cases) {
        data_in *di = mpq_data_in_hash_new(&conn_.pub, 1, c.byteage);
        EXPECT_EQ(c.buckets, mpq_data_in_hash_n_buckets(di)) << c.byteage;
        di->di_if->di_destroy(di);
    }
}

TEST_F(DataInHashTest, GapBeforeFinThenEmptyFinFrame) {
    ASSERT_EQ(INS_FRAME_OK, insert(0, 10));
    ASSERT_EQ(INS_FRAME_OK, insert(40, 0, true));
    // At offset 0 the store hands out a frame covering the first 10 bytes with nothing read yet;
    // offset 10 starts the gap, so no frame is there.
    data_frame *df = di_->di_if->di_get_frame(di_, 0);
    ASSERT_NE(nullptr, df);
    EXPECT_EQ(10, df->df_size);
    EXPECT_EQ(0, df->df_read_off);
    EXPECT_FALSE(df->df_fin);
    EXPECT_EQ(nullptr, di_->di_if->di_get_frame(di_, 10));
    df = di_->di_if->di_get_frame(di_, 40);
    ASSERT_NE(nullptr, df);
    // The empty FIN frame at 40 reports as fully read because it has no bytes: its read offset
    // equals its size.
    EXPECT_TRUE(df->df_fin);
    EXPECT_EQ(df->df_size, df->df_read_off);
}

TEST_F(DataInHashTest, OverlappingFramesMerge) {
    ASSERT_EQ(INS_FRAME_OK, insert(0, 100));
    ASSERT_EQ(INS_FRAME_OK, insert(50, 100));
    ASSERT_EQ(INS_FRAME_OK, insert(20, 10));
    ASSERT_EQ(INS_FRAME_OK, insert(3600, 40, true));  // crosses into the second block
    // The first three frames merge into 0..150, and the frame at 3600 stays apart, so the readable
    // count stops at the gap starting at 150.
    EXPECT_EQ(150u, di_->di_if->di_readable_bytes(di_, 0));
    EXPECT_EQ(0u, conn_.packets_in_held());  // bytes are copied: packets go at once
    // Filling 150..3600 joins everything, so one drain yields the 3640 bytes up to the FIN.
    ASSERT_EQ(INS_FRAME_OK, insert(150, 3450));
    uint64_t r = 0;
    bool fin = false;
    EXPECT_EQ(payload(0, 3640), drain(di_, &r, &fin));
    EXPECT_TRUE(fin);
}

TEST_F(DataInHashTest, FinContradictionsAreErrors) {
    struct {
        std::vector<std::tuple<uint64_t, size_t, bool>> before;
        std::tuple<uint64_t, size_t, bool> frame;
        uint64_t read_offset;
        ins_frame expected;
        const char *why;
    } cases[] = {
        {{{0, 10, true}}, {0, 12, true}, 0, INS_FRAME_ERR, "a different FIN"},
        {{{0, 10, true}}, {10, 5, false}, 0, INS_FRAME_ERR, "data beyond the FIN"},
        {{{0, 20, false}}, {0, 10, true}, 0, INS_FRAME_ERR, "FIN below bytes held"},
        {{{20000, 10, false}}, {0, 100, true}, 0, INS_FRAME_ERR, "FIN below a far block"},
        {{}, {0, 5, true}, 10, INS_FRAME_ERR, "FIN below the read offset"},
        {{}, {0, 5, false}, 10, INS_FRAME_DUP, "entirely read"},
        {{{0, 10, true}}, {0, 10, true}, 0, INS_FRAME_OK, "the same FIN again"},
    };
    // Each row gets a fresh store so rows cannot affect each other; the frames in before must be
    // accepted, then the checked frame goes in with the row's read offset.
    for (auto &c : cases) {
        data_in *di = mpq_data_in_hash_new(&conn_.pub, 1, 0);
        for (auto &[off, n, fin] : c.before)
            ASSERT_EQ(INS_FRAME_OK, di_test::insert(conn_, di, off, n, fin, 0)) << c.why;
        auto [off, n, fin] = c.frame;
        EXPECT_EQ(c.expected, di_test::insert(conn_, di, off, n, fin, c.read_offset)) << c.why;
        di->di_if->di_destroy(di);
    }
}

TEST_F(DataInHashTest, BytesBelowTheReadOffsetAreSkipped) {
    // Inserting 0..100 with read offset 50 keeps only 50..100, so no frame starts at 0 and
    // draining from 50 returns exactly the upper half.
    ASSERT_EQ(INS_FRAME_OK, insert(0, 100, false, 50));
    EXPECT_EQ(nullptr, di_->di_if->di_get_frame(di_, 0));
    uint64_t r = 50;
    EXPECT_EQ(payload(50, 50), drain(di_, &r));
}

TEST_F(DataInHashTest, ManyBlocksOutOfOrderThenEmptyAsksForFrameList) {
    std::vector<uint64_t> blocks(40);
    for (unsigned i = 0; i < blocks.size(); ++i) blocks[i] = i;
    // A fixed seed keeps the shuffled arrival order the same on every run.
    std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
    for (uint64_t b : blocks) ASSERT_EQ(INS_FRAME_OK, insert(b * DB_DATA_SIZE, DB_DATA_SIZE));
    // Forty full blocks bring the table to 128 buckets and use at least 4096 bytes per block.
    EXPECT_EQ(128u, mpq_data_in_hash_n_buckets(di_));
    EXPECT_GE(di_->di_if->di_mem_used(di_), 40u * 4096);
    uint64_t r = 0;
    EXPECT_EQ(payload(0, 40 * DB_DATA_SIZE), drain(di_, &r));
    EXPECT_TRUE(di_->di_if->di_empty(di_));
    // Once empty, the store raises DI_SWITCH_IMPL. di_switch_impl, given the read offset, returns
    // a store that keeps frames (di_keeps_frames 1) and accepts the next bytes at r.
    EXPECT_TRUE(di_->di_flags & DI_SWITCH_IMPL);
    di_ = di_->di_if->di_switch_impl(di_, r);
    ASSERT_NE(nullptr, di_);
    EXPECT_EQ(1, di_->di_if->di_keeps_frames);
    EXPECT_EQ(INS_FRAME_OK, insert(r, 10));
}

TEST_F(DataInHashTest, BlockStaysWhileBytesFollowTheReadPart) {
    ASSERT_EQ(INS_FRAME_OK, insert(0, 10));
    ASSERT_EQ(INS_FRAME_OK, insert(20, 10));
    uint64_t r = 0;
    EXPECT_EQ(payload(0, 10), drain(di_, &r));
    // After 0..10 is read the block still holds 20..30, so the store is not empty and asks for no
    // switch; filling 10..20 lets one drain finish and empties it.
    EXPECT_FALSE(di_->di_if->di_empty(di_));
    EXPECT_FALSE(di_->di_flags & DI_SWITCH_IMPL);
    ASSERT_EQ(INS_FRAME_OK, insert(10, 10));
    EXPECT_EQ(payload(10, 20), drain(di_, &r));
    EXPECT_TRUE(di_->di_if->di_empty(di_));
}

}  // namespace
