/*
 * Tests a set of 64-bit values that keeps values below 64 in a bit mask and larger ones as sorted
 * inclusive ranges that never touch. n_elems counts the ranges. Each test checks the ranges and
 * membership after additions, against fixed cases, a large sparse run and a std::set reference.
 */
#include "mpq/support/mpq_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

class Set64Test : public ::testing::Test {
  protected:
    void SetUp() override { mpq_set64_init(&set_); }
    void TearDown() override { mpq_set64_cleanup(&set_); }

    // The callback receives each [low, high] range in order. Values held in the bit mask are not
    // reported. n_elems must equal the number of ranges.
    Ranges ranges() const {
        Ranges r;
        mpq_set64_for_each_range(
            &set_,
            [](void *arg, uint64_t low, uint64_t high) {
                // arg is the &r passed as the last argument. A lambda with no captures converts to
                // the plain function pointer the call takes.
                static_cast<Ranges *>(arg)->emplace_back(low, high);
            },
            &r);
        EXPECT_EQ((size_t)set_.n_elems, r.size());
        return r;
    }

    mpq_set64 set_;
};

struct AddCase {
    std::vector<uint64_t> adds;
    Ranges expected;
    const char *what;
};

// This appends from to to, inclusive. With to equal to UINT64_MAX the loop would never end.
std::vector<uint64_t> with_run(std::vector<uint64_t> v, uint64_t from, uint64_t to) {
    for (uint64_t x = from; x <= to; ++x) v.push_back(x);
    return v;
}

// mpq_set64_add returns 0 for new and repeated values alike. Each case starts from a fresh set.
TEST_F(Set64Test, AdditionsKeepSortedMergedRanges) {
    const uint64_t kMax = UINT64_MAX;
    const AddCase cases[] = {
        {{63}, {}, "values below 64 live in the bit mask"},
        {{64}, {{64, 64}}, "first range"},
        {{64, 66, 65}, {{64, 66}}, "filling the gap merges"},
        {{100, 300, 200, 101, 199}, {{100, 101}, {199, 200}, {300, 300}}, "extend up and down"},
        {with_run({100, 300, 200, 101, 199}, 102, 198), {{100, 200}, {300, 300}}, "run closes gap"},
        {{100, 102, 101}, {{100, 102}}, "extend down then merge with lower neighbour"},
        {{102, 100, 101}, {{100, 102}}, "extend up then merge with upper neighbour"},
        {{80, 70, 90, 75}, {{70, 70}, {75, 75}, {80, 80}, {90, 90}}, "insert in the middle"},
        {{kMax, kMax - 1, 64}, {{64, 64}, {kMax - 1, kMax}}, "top of the value range"},
        {{70, 70, 70}, {{70, 70}}, "repeat adds change nothing"},
    };
    for (const AddCase &c : cases) {
        mpq_set64_cleanup(&set_);
        mpq_set64_init(&set_);
        for (uint64_t v : c.adds) ASSERT_EQ(0, mpq_set64_add(&set_, v)) << c.what;
        EXPECT_EQ(c.expected, ranges()) << c.what;
        for (uint64_t v : c.adds) EXPECT_EQ(1, mpq_set64_has(&set_, v)) << c.what << " " << v;
    }
}

// 0 and 63 live in the mask and 64 is the lowest range value. 1, 65 and UINT64_MAX are absent.
TEST_F(Set64Test, BitsAndRangesAnswerMembership) {
    ASSERT_EQ(0, mpq_set64_add(&set_, 0));
    ASSERT_EQ(0, mpq_set64_add(&set_, 63));
    ASSERT_EQ(0, mpq_set64_add(&set_, 64));
    EXPECT_EQ(1, mpq_set64_has(&set_, 0));
    EXPECT_EQ(0, mpq_set64_has(&set_, 1));
    EXPECT_EQ(1, mpq_set64_has(&set_, 63));
    EXPECT_EQ(1, mpq_set64_has(&set_, 64));
    EXPECT_EQ(0, mpq_set64_has(&set_, 65));
    EXPECT_EQ(0, mpq_set64_has(&set_, UINT64_MAX));
}

// Sparse values, each its own range, added from the top down (every one
// below all the others), then the gaps filled so that all merge into one.
TEST_F(Set64Test, ManySparseValuesThenTheirGaps) {
    // Adding even values from the top down puts each new one below all the others, with a gap of
    // one between neighbours, so each becomes its own range. Filling the 49999 odd gaps merges
    // everything into [1000, 100998].
    const uint64_t n = 50000, base = 1000;
    for (uint64_t i = n; i-- > 0;) ASSERT_EQ(0, mpq_set64_add(&set_, base + 2 * i));
    EXPECT_EQ((int32_t)n, set_.n_elems);
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(1, mpq_set64_has(&set_, base + 2 * i)) << i;
        ASSERT_EQ(0, mpq_set64_has(&set_, base + 2 * i + 1)) << i;
    }
    for (uint64_t i = 0; i + 1 < n; ++i) ASSERT_EQ(0, mpq_set64_add(&set_, base + 2 * i + 1));
    EXPECT_EQ((Ranges{{base, base + 2 * (n - 1)}}), ranges());
}

// Random additions against std::set: membership and the range invariant.
TEST_F(Set64Test, MatchesReferenceSetUnderRandomAdditions) {
    // A fixed seed makes the run repeatable. Drawing 4000 values below 3000 gives many repeats and
    // merges, and membership is also checked up to 3100, where every value is absent.
    std::mt19937_64 rng(12345);
    std::set<uint64_t> ref;
    for (int i = 0; i < 4000; ++i) {
        uint64_t v = rng() % 3000;
        ref.insert(v);
        ASSERT_EQ(0, mpq_set64_add(&set_, v));
    }
    for (uint64_t v = 0; v < 3100; ++v)
        ASSERT_EQ(ref.count(v) ? 1 : 0, mpq_set64_has(&set_, v)) << v;

    Ranges r = ranges();
    for (size_t i = 0; i < r.size(); ++i) {
        ASSERT_LE(r[i].first, r[i].second);
        if (i > 0) {
            // At least one absent value must lie between neighbouring ranges, since touching
            // ranges should have merged. The +1 cannot overflow here, because all values are below
            // 3000.
            ASSERT_LT(r[i - 1].second + 1, r[i].first) << "ranges touch at " << i;
        }
    }
}

}  // namespace
