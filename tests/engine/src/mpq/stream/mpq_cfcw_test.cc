/*
 * Checks the connection-level receive window. mpq_cfcw_init sets the first limit from a window
 * size and the engine settings, and mpq_cfcw_incr_max_recv_off admits received bytes up to that
 * limit. mpq_cfcw_incr_read_off together with mpq_cfcw_fc_offsets_changed moves the limit forward
 * once more than half the window has been read. Each test uses a zeroed connection whose settings
 * come from mpq_engine_init_settings, so cfg_max_conn_window decides whether the window may grow.
 */
#include "mpq/stream/mpq_cfcw.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/engine/mpq_settings.h"

namespace {

class CfcwTest : public ::testing::Test {
  protected:
    // The connection is zeroed so that only cp_settings is set; the window code reads its settings
    // through that pointer, so changing settings_ before mpq_cfcw_init changes the result.
    void SetUp() override {
        memset(&conn_, 0, sizeof(conn_));
        mpq_engine_init_settings(&settings_, 0);
        conn_.cp_settings = &settings_;
    }
    mpq_conn_public conn_;
    mpq_engine_settings settings_;
    mpq_cfcw fc_;
};

TEST_F(CfcwTest, DefaultWindowNeverGrowsAndRenewsOnlyPastHalf) {
    mpq_cfcw_init(&fc_, &conn_, settings_.cfg_conn_window);
    // This is the default connection window from mpq_engine_init_settings; it is also the first
    // limit, because with the default settings it does not grow.
    const uint64_t win = 15728640;
    EXPECT_EQ(win, fc_.cf_max_recv_win);
    EXPECT_EQ(win, mpq_cfcw_get_fc_recv_off(&fc_));

    ASSERT_EQ(1, mpq_cfcw_incr_max_recv_off(&fc_, win));
    mpq_cfcw_incr_read_off(&fc_, win / 2);  // exactly half read: nothing due
    EXPECT_EQ(0, mpq_cfcw_fc_offsets_changed(&fc_));
    mpq_cfcw_incr_read_off(&fc_, 1);
    EXPECT_EQ(1, mpq_cfcw_fc_offsets_changed(&fc_));
    // The new limit is the read offset plus the window: win / 2 + 1 bytes read, plus win.
    EXPECT_EQ(win / 2 + 1 + win, mpq_cfcw_get_fc_recv_off(&fc_));
    EXPECT_EQ(win, fc_.cf_max_recv_win);  // cfg_max_conn_window 0: stuck
}

TEST_F(CfcwTest, ReceivingUpToTheLimitIsAllowedAndOneByteMoreIsNot) {
    mpq_cfcw_init(&fc_, &conn_, 100000);
    EXPECT_EQ(1, mpq_cfcw_incr_max_recv_off(&fc_, 60000));
    EXPECT_EQ(1, mpq_cfcw_incr_max_recv_off(&fc_, 40000));
    // 60000 + 40000 fill the 100000 limit exactly, so one more byte is refused and the stored
    // maximum stays at 100000.
    EXPECT_EQ(0, mpq_cfcw_incr_max_recv_off(&fc_, 1));
    EXPECT_EQ(0, mpq_cfcw_incr_max_recv_off(&fc_, UINT64_MAX));  // must not wrap around
    EXPECT_EQ(100000u, fc_.cf_max_recv_off);
}

TEST_F(CfcwTest, GrowthDoublesUpToTheSetting) {
    settings_.cfg_max_conn_window = 300000;
    mpq_cfcw_init(&fc_, &conn_, 100000);
    EXPECT_EQ(200000u, fc_.cf_max_recv_win);  // the first limit already grew once
    // Reading 150000 passes half of 200000, so the window would double to 400000 but stops at
    // 300000, and the limit becomes 150000 + 300000 = 450000.
    mpq_cfcw_incr_read_off(&fc_, 150000);
    ASSERT_EQ(1, mpq_cfcw_fc_offsets_changed(&fc_));
    EXPECT_EQ(300000u, fc_.cf_max_recv_win);
    EXPECT_EQ(450000u, mpq_cfcw_get_fc_recv_off(&fc_));
}

}  // namespace
