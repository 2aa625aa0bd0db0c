/*
 * Tests the alarm queue that orders connections by time. mpq_attq_add files a connection at a
 * time, mpq_attq_pop returns the earliest one whose time is strictly before now, and
 * mpq_attq_remove takes one out from any position. Eight zeroed mpq_conn structs serve as entries.
 */
#include "mpq/engine/mpq_attq.h"

#include <gtest/gtest.h>

#include "mpq/conn/mpq_conn.h"

namespace {

class AttqTest : public ::testing::Test {
  protected:
    void SetUp() override { q_ = mpq_attq_create(); }
    void TearDown() override { mpq_attq_destroy(q_); }
    mpq_attq *q_;
    mpq_conn c_[8] = {};
};

TEST_F(AttqTest, PopsOnlyEntriesStrictlyBeforeNow) {
    ASSERT_EQ(0, mpq_attq_add(q_, &c_[0], 30, 0));
    ASSERT_EQ(0, mpq_attq_add(q_, &c_[1], 10, 0));
    ASSERT_EQ(0, mpq_attq_add(q_, &c_[2], 20, 0));
    // At now 20 the entry at 10 pops, but the one at 20 does not.
    EXPECT_EQ(&c_[1], mpq_attq_pop(q_, 20));
    EXPECT_EQ(nullptr, mpq_attq_pop(q_, 20));
    EXPECT_EQ(&c_[2], mpq_attq_pop(q_, 25));
    EXPECT_EQ(nullptr, mpq_attq_pop(q_, 25));
    // A popped connection no longer points at a queue element.
    EXPECT_EQ(nullptr, c_[1].cn_attq_elem);
    EXPECT_EQ(&c_[0], mpq_attq_next(q_)->ae_conn);
}

TEST_F(AttqTest, RemoveKeepsHeapOrder) {
    const uint64_t times[] = {50, 10, 40, 20, 70, 30, 60, 15};
    for (int i = 0; i < 8; ++i) ASSERT_EQ(0, mpq_attq_add(q_, &c_[i], times[i], 0));
    EXPECT_EQ(8u, mpq_attq_count_before(q_, 1000));
    EXPECT_EQ(0u, mpq_attq_count_before(q_, 10));
    mpq_attq_remove(q_, &c_[3]);  // 20, inside the heap
    mpq_attq_remove(q_, &c_[0]);  // 50
    std::vector<uint64_t> order;
    mpq_conn *c;
    while ((c = mpq_attq_pop(q_, 1000))) order.push_back(times[c - c_]);
    EXPECT_EQ((std::vector<uint64_t>{10, 15, 30, 40, 60, 70}), order);
    ASSERT_EQ(0, mpq_attq_add(q_, &c_[0], 5, 0));
    mpq_attq_remove(q_, &c_[0]);
    EXPECT_EQ(nullptr, mpq_attq_next(q_));
}

TEST(AttqNames, ReasonNames) {
    struct {
        unsigned why;
        const char *name;
    } cases[] = {{0, "PACER"},         {1, "MINI-EXPIRE"},  {5, "RETX_APP"},
                 {19, "AUTO_TIMEOUT"}, {20, "PATH0_WATCH"}, {21, "UNKNOWN"}};
    for (const auto &c : cases) EXPECT_STREQ(c.name, mpq_attq_why2str(c.why)) << c.why;
}

}  // namespace
