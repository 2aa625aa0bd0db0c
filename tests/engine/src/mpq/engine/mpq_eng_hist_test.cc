/*
 * Tests the engine history, which counts events in one-second slices and logs each ended second at
 * debug level. The fixture enables eng-hist debug, starts at second 4 and clears the capture, so
 * tests see only their own lines. Times are microseconds, and second 8 reuses second 4's slice.
 */
#include "support/log_capture.h"
#include "mpq/engine/mpq_eng_hist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpq/support/mpq_logger.h"

namespace {

class EngHistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mpq_logger_lopt("eng-hist=debug");
        mpq_eng_hist_init(&hist_);
        mpq_eng_hist_update(&hist_, 4000000);  // second 4: slice 0
        log_.clear();
    }
    LogCapture log_;
    eng_hist hist_;
};

TEST_F(EngHistTest, LogsTheEndedSecondOnce) {
    mpq_eng_hist_inc(&hist_, 4100000, HI_PACKETS_IN);
    mpq_eng_hist_inc(&hist_, 4200000, HI_PACKETS_IN);
    mpq_eng_hist_inc(&hist_, 4300000, HI_PACKETS_OUT);
    EXPECT_TRUE(log_.lines().empty());
    // Moving into second 5 logs second 4 once; this destroy is counted in second 5.
    mpq_eng_hist_inc(&hist_, 5000000, HI_CONNS_DESTROYED);
    ASSERT_EQ(1u, log_.lines().size());
    EXPECT_NE(std::string::npos, log_.lines()[0].find("pi: 2; po: 1; +mc: 0; -mc: 0; +fc: 0; -fc: 0"));
    mpq_eng_hist_update(&hist_, 5900000);
    EXPECT_EQ(1u, log_.lines().size());
    mpq_eng_hist_update(&hist_, 6000000);
    ASSERT_EQ(2u, log_.lines().size());
    // The destroy counted in second 5 shows once second 6 begins.
    EXPECT_NE(std::string::npos, log_.lines()[1].find("-fc: 1"));
}

TEST_F(EngHistTest, SliceWithOnlyCreationsIsNotLogged) {
    mpq_eng_hist_inc(&hist_, 4100000, HI_CONNS_CREATED);
    mpq_eng_hist_inc(&hist_, 4100000, HI_MINI_CONNS_CREATED);
    // Only creation counts were recorded, so the ended second stays silent.
    mpq_eng_hist_update(&hist_, 5000000);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EngHistTest, SliceIsClearedWhenReused) {
    mpq_eng_hist_inc(&hist_, 4100000, HI_PACKETS_IN);
    mpq_eng_hist_update(&hist_, 5000000);
    mpq_eng_hist_update(&hist_, 8000000);  // slice 0 again
    // Reusing the slice zeroes the counts left from second 4.
    EXPECT_EQ(0u, hist_.eh_slices[0].sl_counts[HI_PACKETS_IN]);
}

}  // namespace
