/*
 * Tests the received-packet history, which keeps packet numbers as ranges listed highest first
 * that do not touch, in slots whose count matches the set bits of a bitmap, with an optional cap
 * on the number of ranges. Recording gives OK, DUP or ERR. A stop-wait raises a cutoff that drops
 * lower numbers; later numbers below it count as duplicates, or as errors while the history is
 * empty. check_invariants runs after each scenario, and a random run is compared with std::set.
 */
#include "mpq/sendctl/mpq_rechist.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // {high, low}, highest first

class RechistTest : public ::testing::Test {
  protected:
    // gQUIC numbering (ietf 0) with no range limit, unless reinit changes it.
    void SetUp() override { mpq_rechist_init(&rh_, 0, 0); }
    void TearDown() override { mpq_rechist_cleanup(&rh_); }

    void reinit(int ietf, uint32_t limit) {
        mpq_rechist_cleanup(&rh_);
        mpq_rechist_init(&rh_, ietf, limit);
    }

    Ranges ranges() {
        Ranges r;
        // first resets the cursor and next moves it on; both return null at the end.
        for (const mpq_packno_range *p = mpq_rechist_first(&rh_); p; p = mpq_rechist_next(&rh_))
            r.emplace_back(p->high, p->low);
        return r;
    }

    // List, slot count and bitmap agree; ranges descend without touching.
    void check_invariants() {
        Ranges r = ranges();
        ASSERT_EQ(rh_.rh_n_used, r.size());
        unsigned bits = 0;
        // One set bit for each used slot, so the bitmap count must equal rh_n_used.
        for (uint32_t w = 0; w < rh_.rh_n_masks; ++w) bits += __builtin_popcountll(rh_.rh_masks[w]);
        ASSERT_EQ(rh_.rh_n_used, bits);
        for (size_t i = 0; i < r.size(); ++i) {
            ASSERT_LE(r[i].second, r[i].first);
            if (i > 0) {
                // Ranges that touch should have been merged. For example, {5,5} above {4,1} fails,
                // while {5,5} above {3,1} passes.
                ASSERT_LT(r[i].first + 1, r[i - 1].second) << "ranges touch at " << i;
            }
        }
        if (rh_.rh_max_ranges) {
            // With a cap set, the slot array never grows beyond it.
            ASSERT_LE(rh_.rh_n_alloc, rh_.rh_max_ranges);
        }
    }

    mpq_rechist rh_;
};

struct RecordCase {
    int ietf;
    uint32_t limit;
    std::vector<std::pair<uint64_t, mpq_rechist_status>> packets;
    Ranges expected;
    const char *what;
};

TEST_F(RechistTest, RecordingBuildsDescendingRanges) {
    const auto OK = RECHIST_OK, DUP = RECHIST_DUP, ERR = RECHIST_ERR;
    // With a limit of 2 holding 10 and 6, a third separate number replaces the lowest range (6
    // becomes 8 or 2), and a new highest number pushes 6 out. Extending a range (7, 11) needs no
    // new slot.
    const RecordCase cases[] = {
        {0, 0, {{1, OK}, {2, OK}, {3, OK}}, {{3, 1}}, "in order"},
        {0, 0, {{1, OK}, {2, OK}, {3, OK}, {5, OK}}, {{5, 5}, {3, 1}}, "gap opens new head"},
        {0, 0, {{1, OK}, {2, OK}, {3, OK}, {5, OK}, {4, OK}}, {{5, 1}}, "gap filled merges"},
        {0, 0, {{0, ERR}}, {}, "0 below the gQUIC cutoff of an empty history"},
        {0, 0, {{1, OK}, {0, DUP}}, {{1, 1}}, "0 below the cutoff once not empty"},
        {1, 0, {{0, OK}, {1, OK}}, {{1, 0}}, "IETF numbers start at 0"},
        {0, 0, {{5, OK}, {6, OK}, {7, OK}, {6, DUP}, {5, DUP}, {7, DUP}}, {{7, 5}}, "duplicates"},
        {0, 0, {{10, OK}, {8, OK}, {9, OK}}, {{10, 8}}, "extend down and merge"},
        {0,
         0,
         {{20, OK}, {10, OK}, {5, OK}, {8, OK}, {15, OK}},
         {{20, 20}, {15, 15}, {10, 10}, {8, 8}, {5, 5}},
         "insert between ranges"},
        {0, 0, {{20, OK}, {10, OK}, {9, OK}, {11, OK}}, {{20, 20}, {11, 9}}, "extend inner range"},
        {0,
         2,
         {{10, OK}, {6, OK}, {8, OK}},
         {{10, 10}, {8, 8}},
         "full: third range replaces lowest"},
        {0, 2, {{10, OK}, {6, OK}, {2, OK}}, {{10, 10}, {2, 2}}, "full: lowest replaced by lower"},
        {0, 2, {{10, OK}, {6, OK}, {20, OK}}, {{20, 20}, {10, 10}}, "full: new head drops lowest"},
        {0,
         2,
         {{10, OK}, {6, OK}, {7, OK}, {11, OK}},
         {{11, 10}, {7, 6}},
         "full: extensions allowed"},
        {0, 1, {{10, OK}, {6, OK}, {8, OK}}, {{10, 10}, {8, 8}}, "limit 1 acts as 2"},
    };
    for (const RecordCase &c : cases) {
        reinit(c.ietf, c.limit);
        for (auto [packno, status] : c.packets)
            EXPECT_EQ(status, mpq_rechist_received(&rh_, packno, 0)) << c.what << " " << packno;
        EXPECT_EQ(c.expected, ranges()) << c.what;
        // The largest packet number reads 0 for an empty history.
        EXPECT_EQ(c.expected.empty() ? 0 : c.expected[0].first, mpq_rechist_largest_packno(&rh_))
            << c.what;
        check_invariants();
    }
}

TEST_F(RechistTest, LargestRecvFollowsHighestNumberOnly) {
    // The second argument is the receive time that largest_recv reports.
    ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, 5, 1000));
    EXPECT_EQ(1000u, mpq_rechist_largest_recv(&rh_));
    ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, 3, 2000));
    EXPECT_EQ(1000u, mpq_rechist_largest_recv(&rh_)) << "lower number";
    ASSERT_EQ(RECHIST_DUP, mpq_rechist_received(&rh_, 5, 3000));
    EXPECT_EQ(1000u, mpq_rechist_largest_recv(&rh_)) << "duplicate";
    ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, 6, 4000));
    EXPECT_EQ(4000u, mpq_rechist_largest_recv(&rh_)) << "extends head";
    ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, 9, 5000));
    EXPECT_EQ(5000u, mpq_rechist_largest_recv(&rh_)) << "new head";
}

TEST_F(RechistTest, FullHistoryKeepsNewestWhenGrowingPastLimit) {
    reinit(0, 256);
    // 300 even numbers from 2 to 600, none adjacent, so each is its own range. The cap keeps the
    // newest 256: 600 down to 600 - 2*255 = 90.
    for (uint64_t p = 2; p <= 600; p += 2) ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, p, p));
    Ranges r = ranges();
    ASSERT_EQ(256u, r.size());
    EXPECT_EQ(std::make_pair(uint64_t{600}, uint64_t{600}), r.front());
    EXPECT_EQ(std::make_pair(uint64_t{90}, uint64_t{90}), r.back());
    EXPECT_EQ(256u, rh_.rh_n_alloc);
    check_invariants();
}

struct StopWaitCase {
    std::vector<uint64_t> packets;
    uint64_t cutoff;
    Ranges expected;
    const char *what;
};

// Expands inclusive {lo, hi} runs in order; for example, {{10,12},{1,2}} gives 10, 11, 12, 1, 2.
std::vector<uint64_t> seq(std::initializer_list<std::pair<uint64_t, uint64_t>> runs) {
    std::vector<uint64_t> v;
    for (auto [lo, hi] : runs)
        for (uint64_t p = lo; p <= hi; ++p) v.push_back(p);
    return v;
}

TEST_F(RechistTest, StopWaitDropsNumbersBelowCutoff) {
    const auto three = seq({{10, 12}, {5, 8}, {1, 2}});
    const StopWaitCase cases[] = {
        {three, 7, {{12, 10}, {8, 7}}, "straddling range is cut"},
        {three, 9, {{12, 10}}, "range wholly below ends the walk"},
        {three, 10, {{12, 10}}, "cut at a range's low"},
        {three, 13, {}, "everything dropped"},
        {three, 1, {{12, 10}, {8, 5}, {2, 1}}, "nothing below"},
        {{}, 5, {}, "empty history"},
    };
    for (const StopWaitCase &c : cases) {
        reinit(0, 0);
        for (uint64_t p : c.packets) ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, p, 0));
        // A cutoff of 0 means no stop-wait has been seen yet.
        EXPECT_EQ(0u, mpq_rechist_cutoff(&rh_)) << "unset before a stop-wait";
        mpq_rechist_stop_wait(&rh_, c.cutoff);
        EXPECT_EQ(c.expected, ranges()) << c.what;
        EXPECT_EQ(c.cutoff, mpq_rechist_cutoff(&rh_)) << c.what;
        check_invariants();
    }
}

TEST_F(RechistTest, CutoffOnlyRises) {
    for (uint64_t p : seq({{10, 12}, {5, 8}, {1, 2}}))
        ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, p, 0));
    mpq_rechist_stop_wait(&rh_, 7);
    mpq_rechist_stop_wait(&rh_, 7);
    // A lower or repeated cutoff is ignored; it stays at 7.
    mpq_rechist_stop_wait(&rh_, 3);
    EXPECT_EQ(7u, mpq_rechist_cutoff(&rh_));
    EXPECT_EQ((Ranges{{12, 10}, {8, 7}}), ranges());
    // 6 is below the cutoff and the history is not empty, so it counts as a duplicate.
    EXPECT_EQ(RECHIST_DUP, mpq_rechist_received(&rh_, 6, 0));

    // A stop-wait of 0 keeps gQUIC's packet number 0 out of the history.
    reinit(0, 0);
    mpq_rechist_stop_wait(&rh_, 0);
    EXPECT_EQ(RECHIST_ERR, mpq_rechist_received(&rh_, 0, 0));
    EXPECT_TRUE(ranges().empty());
}

TEST_F(RechistTest, EmptyAfterStopWaitRejectsBelowCutoff) {
    for (uint64_t p : {3, 4, 8}) ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, p, 0));
    // A cutoff above every number empties the history.
    mpq_rechist_stop_wait(&rh_, 20);
    EXPECT_EQ(0u, mpq_rechist_largest_packno(&rh_));
    // Below the cutoff with an empty history is an error, not a duplicate.
    EXPECT_EQ(RECHIST_ERR, mpq_rechist_received(&rh_, 15, 0));
    EXPECT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, 20, 0));
    EXPECT_EQ((Ranges{{20, 20}}), ranges());
    check_invariants();
}

TEST_F(RechistTest, IterationOfEmptyHistory) {
    // next before any first still returns null.
    EXPECT_EQ(nullptr, mpq_rechist_next(&rh_)) << "before first";
    EXPECT_EQ(nullptr, mpq_rechist_first(&rh_));
    EXPECT_EQ(nullptr, mpq_rechist_next(&rh_));
    ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, 4, 0));
    ASSERT_NE(nullptr, mpq_rechist_first(&rh_));
    EXPECT_EQ(nullptr, mpq_rechist_next(&rh_));
    EXPECT_EQ(nullptr, mpq_rechist_next(&rh_)) << "stays at the end";
}

TEST_F(RechistTest, CleanupIsHarmlessOnZeroedRecord) {
    // An all-zero record that was never set up; cleanup runs twice and must leave rh_elems null.
    mpq_rechist zeroed = {};
    mpq_rechist_cleanup(&zeroed);
    mpq_rechist_cleanup(&zeroed);
    EXPECT_EQ(nullptr, zeroed.rh_elems);
}

// Random arrivals and stop-waits without a limit against std::set; slots are
// freed and reused many times over.
TEST_F(RechistTest, MatchesReferenceSetUnderRandomTraffic) {
    std::mt19937_64 rng(777);
    std::set<uint64_t> ref;
    // base creeps upward, so arrivals drift higher, and every 997th step moves the cutoff to base:
    // 20 stop-waits in all.
    uint64_t cutoff = 1, base = 1;
    for (int i = 0; i < 20000; ++i) {
        if (i % 997 == 996) {
            cutoff = base;
            mpq_rechist_stop_wait(&rh_, cutoff);
            ref.erase(ref.begin(), ref.lower_bound(cutoff));
            continue;
        }
        // Arrivals fall within 300 numbers from base, so many are repeats.
        uint64_t p = base + rng() % 300;
        if (rng() % 4 == 0) ++base;
        // The same rule as the history: present, or below the cutoff of a non-empty set, is DUP;
        // below the cutoff of an empty set is ERR.
        mpq_rechist_status expect = ref.count(p) || (p < cutoff && !ref.empty()) ? RECHIST_DUP
                                    : (p < cutoff)                               ? RECHIST_ERR
                                                                                 : RECHIST_OK;
        ASSERT_EQ(expect, mpq_rechist_received(&rh_, p, 0)) << p;
        if (expect == RECHIST_OK) ref.insert(p);
    }
    Ranges want;
    // Builds ranges from the set, highest first, joining adjacent numbers; for example, 9, 8, 5
    // gives {9,8}, {5,5}.
    for (auto it = ref.rbegin(); it != ref.rend(); ++it) {
        if (!want.empty() && want.back().second == *it + 1)
            want.back().second = *it;
        else
            want.emplace_back(*it, *it);
    }
    EXPECT_EQ(want, ranges());
    check_invariants();
}

}  // namespace
