/*
 * Checks that the engine history logs a second's counters once, when the first call of a later
 * second arrives, and clears a slice before it is reused. Times are in microseconds, so 4000000 is
 * second 4. SetUp raises eng-hist to debug, sends lines to Collect and starts the history at
 * second 4.
 */
#include "mpq/mpq_eng_hist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpq/mpq_logger.h"

namespace {

// Filled by Collect and cleared in SetUp, so each test sees only the lines its own calls caused.
std::vector<std::string> g_lines;

int Collect(void *, const char *buf, size_t len) {
    g_lines.emplace_back(buf, len);
    return 0;
}

class EngHistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        mpq_logger_init(&lif_, nullptr, 0);
        // Debug is what lets the per-second summary through; TearDown puts warn back.
        mpq_logger_lopt("eng-hist=debug");
        mpq_eng_hist_init(&hist_);
        mpq_eng_hist_update(&hist_, 4000000);  // second 4: slice 0
        // Drops any line the starting update wrote, so counts begin at zero.
        g_lines.clear();
    }
    void TearDown() override {
        mpq_logger_lopt("eng-hist=warn");
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    }
    const mpq_logger_if lif_{Collect};
    eng_hist hist_;
};

TEST_F(EngHistTest, LogsTheEndedSecondOnce) {
    mpq_eng_hist_inc(&hist_, 4100000, HI_PACKETS_IN);
    mpq_eng_hist_inc(&hist_, 4200000, HI_PACKETS_IN);
    mpq_eng_hist_inc(&hist_, 4300000, HI_PACKETS_OUT);
    EXPECT_TRUE(g_lines.empty());
    // The first call in second 5 ends second 4 and logs its two inbound and one outbound packet;
    // the destroy is counted in second 5 and shows up in the next line.
    mpq_eng_hist_inc(&hist_, 5000000, HI_CONNS_DESTROYED);
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("pi: 2; po: 1; +mc: 0; -mc: 0; +fc: 0; -fc: 0"));
    // Still second 5, so no line is added.
    mpq_eng_hist_update(&hist_, 5900000);
    EXPECT_EQ(1u, g_lines.size());
    mpq_eng_hist_update(&hist_, 6000000);
    ASSERT_EQ(2u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[1].find("-fc: 1"));
}

TEST_F(EngHistTest, SliceWithOnlyCreationsIsNotLogged) {
    mpq_eng_hist_inc(&hist_, 4100000, HI_CONNS_CREATED);
    // Only creation counters are raised, and the test expects no summary line for such a slice.
    mpq_eng_hist_inc(&hist_, 4100000, HI_MINI_CONNS_CREATED);
    mpq_eng_hist_update(&hist_, 5000000);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(EngHistTest, SliceIsClearedWhenReused) {
    mpq_eng_hist_inc(&hist_, 4100000, HI_PACKETS_IN);
    mpq_eng_hist_update(&hist_, 5000000);
    // Second 8 maps to slice 0, as second 4 did, so the old packet count must be gone.
    mpq_eng_hist_update(&hist_, 8000000);  // slice 0 again
    EXPECT_EQ(0u, hist_.eh_slices[0].sl_counts[HI_PACKETS_IN]);
}

}  // namespace
