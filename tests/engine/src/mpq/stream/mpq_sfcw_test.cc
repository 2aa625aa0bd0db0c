/*
 * Tests the stream-level receive window and its link to a parent connection window. mpq_sfcw_init
 * takes the initial window, an optional parent mpq_cfcw, the connection and a stream id. Its first
 * limit already includes one growth step, bounded by cfg_max_stream_window and by the parent's
 * window. mpq_sfcw_set_max_recv_off admits bytes only if both the stream and the parent have room,
 * and passes only the increase to the parent. mpq_sfcw_set_read_off passes read progress the same
 * way, and mpq_sfcw_fc_offsets_changed moves the limit once more than half the window is read.
 */
#include "mpq/stream/mpq_sfcw.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mpq/stream/mpq_cfcw.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/engine/mpq_settings.h"

namespace {

class SfcwTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&conn_, 0, sizeof(conn_));
        mpq_engine_init_settings(&settings_, 0);
        conn_.cp_settings = &settings_;
    }
    mpq_conn_public conn_;
    mpq_engine_settings settings_;
    mpq_sfcw fc_;
};

TEST_F(SfcwTest, FirstLimitReflectsOneGrowthStepWithinTheCaps) {
    struct {
        uint32_t max_stream_window, conn_window;
        bool with_parent;
        uint32_t expected;
        const char *why;
    } cases[] = {
        {0, 15728640, true, 16384, "the default cap 0 never grows"},
        {32768, 15728640, true, 32768, "doubles at creation"},
        {20000, 15728640, true, 20000, "capped by the setting"},
        {1 << 20, 20000, true, 20000, "capped by the connection window"},
        {1 << 20, 20000, false, 32768, "a critical stream has no parent"},
    };
    // Each row sets the stream cap and the parent window before init. The initial 16384 doubles to
    // 32768 unless the cap or the parent window is lower, and a cap of 0 keeps 16384. A stream
    // with no parent is bounded only by the cap.
    for (auto &c : cases) {
        settings_.cfg_max_stream_window = c.max_stream_window;
        mpq_cfcw cfcw;
        mpq_cfcw_init(&cfcw, &conn_, c.conn_window);
        mpq_sfcw_init(&fc_, 16384, c.with_parent ? &cfcw : nullptr, &conn_, 5);
        EXPECT_EQ(c.expected, fc_.sf_max_recv_win) << c.why;
        EXPECT_EQ(c.expected, mpq_sfcw_get_fc_recv_off(&fc_)) << c.why;
    }
}

TEST_F(SfcwTest, UpdateIsDueOnlyOnceHalfTheWindowWasRead) {
    mpq_sfcw_init(&fc_, 16384, nullptr, &conn_, 5);
    // All 16384 bytes arrive. Reading 8192 is exactly half, so no update is due until byte 8193,
    // and the new limit is 8193 + 16384.
    ASSERT_EQ(1, mpq_sfcw_set_max_recv_off(&fc_, 16384));
    mpq_sfcw_set_read_off(&fc_, 8192);
    EXPECT_EQ(0, mpq_sfcw_fc_offsets_changed(&fc_));
    mpq_sfcw_set_read_off(&fc_, 8193);
    EXPECT_EQ(1, mpq_sfcw_fc_offsets_changed(&fc_));
    EXPECT_EQ(8193u + 16384, mpq_sfcw_get_fc_recv_off(&fc_));
    // The offsets were just moved, so a second call finds nothing new.
    EXPECT_EQ(0, mpq_sfcw_fc_offsets_changed(&fc_));
}

TEST_F(SfcwTest, OffsetAtTheLimitIsAcceptedBeyondIsRefused) {
    mpq_sfcw_init(&fc_, 16384, nullptr, &conn_, 5);
    // 16385 is one past the limit and is refused without changing the stored maximum; 16384 is
    // accepted.
    EXPECT_EQ(0, mpq_sfcw_set_max_recv_off(&fc_, 16385));
    EXPECT_EQ(0u, mpq_sfcw_get_max_recv_off(&fc_));
    EXPECT_EQ(1, mpq_sfcw_set_max_recv_off(&fc_, 16384));
    EXPECT_EQ(16384u, mpq_sfcw_get_max_recv_off(&fc_));
}

TEST_F(SfcwTest, ParentCountsIncrementsAndCanRefuse) {
    mpq_cfcw cfcw;
    mpq_cfcw_init(&cfcw, &conn_, 20000);
    mpq_sfcw a, b;
    mpq_sfcw_init(&a, 16384, &cfcw, &conn_, 5);
    mpq_sfcw_init(&b, 16384, &cfcw, &conn_, 7);
    // The parent window is 20000 and a takes 16000 of it, so b may add at most 4000 even though
    // its own window allows 16384.
    ASSERT_EQ(1, mpq_sfcw_set_max_recv_off(&a, 15000));
    ASSERT_EQ(1, mpq_sfcw_set_max_recv_off(&a, 16000));  // only the increase counts
    EXPECT_EQ(16000u, cfcw.cf_max_recv_off);
    EXPECT_EQ(0, mpq_sfcw_set_max_recv_off(&b, 4001));  // stream room, no connection room
    EXPECT_EQ(0u, mpq_sfcw_get_max_recv_off(&b));
    EXPECT_EQ(1, mpq_sfcw_set_max_recv_off(&b, 4000));

    // The parent's read offset is the sum of what both streams read: 10000 + 4000 = 14000.
    mpq_sfcw_set_read_off(&a, 10000);
    mpq_sfcw_set_read_off(&b, 4000);
    EXPECT_EQ(14000u, cfcw.cf_read_off);
}

}  // namespace
