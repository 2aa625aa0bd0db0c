/*
 * Tests an open-addressing hash map whose elements are copied in by value, using 16-byte `item`
 * records with a 64-bit key. Lookup helpers wrap a key in a temporary item. `n_buckets` measures
 * the table by running the iteration cursor to its end. A hash equal to the key places elements in
 * chosen buckets, and a hash shared by every key forces collisions. A budgeted malloc makes a
 * chosen allocation fail, so growth, shrink and creation failures can be tested. The last tests
 * check the exported hash functions on their own.
 */
#include "utils/hashmap.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

struct item {
    uint64_t key;
    uint64_t val;
};

// Only the key field is hashed, with the two seeds the map was created with.
uint64_t sip_key(const void *p, uint64_t s0, uint64_t s1) {
    return hashmap_sip(&((const struct item *)p)->key, sizeof(uint64_t), s0, s1);
}

// Hash = key: the home bucket is key & mask, so tests place elements exactly.
uint64_t key_is_hash(const void *p, uint64_t, uint64_t) { return ((const struct item *)p)->key; }

// Every key has the same clipped hash; bits above 48 differ.
uint64_t clipped_collision(const void *p, uint64_t, uint64_t) {
    // The key is shifted into the bits above 48 and 7 fills the low bits, so the part the map
    // keeps is the same for every key.
    return ((const struct item *)p)->key << 48 | 7;
}

// The map treats a nonzero result as "same key"; the udata argument is not used.
int same_key(const void *a, const void *b, void *) {
    return ((const struct item *)a)->key == ((const struct item *)b)->key;
}

// Each call moves `i` past the bucket it returns, and the last call leaves `i` at the end. The
// final cursor is therefore the bucket count, even for an empty map.
size_t n_buckets(const struct hashmap *map) {
    size_t i = 0;
    void *it;
    while (hashmap_iter(map, &i, &it)) {
    }
    // hashmap_iter stops after the last bucket.
    return i;
}

// Hashing and comparing read only `key`, so the `val` of the temporary is never looked at.
const struct item *get(struct hashmap *map, uint64_t key) {
    struct item k = {key, 0};
    return (const struct item *)hashmap_get(map, &k);
}

const struct item *del(struct hashmap *map, uint64_t key) {
    struct item k = {key, 0};
    return (const struct item *)hashmap_delete(map, &k);
}

const struct item *set(struct hashmap *map, uint64_t key, uint64_t val) {
    struct item it = {key, val};
    return (const struct item *)hashmap_set(map, &it);
}

class HashmapTest : public ::testing::Test {
  protected:
    void TearDown() override { hashmap_free(map); }
    // Capacity 0 gives the base table of 16 buckets, and both seeds are 0.
    void make(hashmap_hash_fn hash = sip_key, hashmap_compare_fn cmp = same_key) {
        map = hashmap_new(sizeof(struct item), 0, 0, 0, hash, cmp, NULL, NULL);
        ASSERT_NE(map, nullptr);
    }
    struct hashmap *map = nullptr;
};

// The default load factor is 60%: 16 × 0.6 = 9.6, so a set that finds 9 elements present grows
// first. Shrinking happens at 10%: 32 × 0.1 = 3.2, so the table halves when the count falls to 3.
TEST_F(HashmapTest, GrowsAtSixtyPercentAndShrinksAtTen) {
    make();
    EXPECT_EQ(n_buckets(map), 16u);
    for (uint64_t k = 0; k < 9; ++k) EXPECT_EQ(set(map, k, k), nullptr);
    EXPECT_EQ(n_buckets(map), 16u);
    set(map, 9, 9);  // count 9 reached grow-at: doubles first
    EXPECT_EQ(n_buckets(map), 32u);
    EXPECT_EQ(hashmap_count(map), 10u);

    // Removes keys 9 down to 4, six of them, leaving 4.
    for (uint64_t k = 9; k >= 4; --k) ASSERT_NE(del(map, k), nullptr);
    EXPECT_EQ(n_buckets(map), 32u);  // 4 left of 32
    del(map, 3);
    EXPECT_EQ(n_buckets(map), 16u);  // 3 left of 32
    for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(get(map, k)->val, k);
    del(map, 2);
    del(map, 1);
    EXPECT_EQ(n_buckets(map), 16u);  // never below the base capacity
}

// A requested capacity is rounded up to a power of two, never below 16.
TEST_F(HashmapTest, RequestedCapacityRoundsUpToPowerOfTwo) {
    struct {
        size_t cap, buckets;
    } cases[] = {{0, 16}, {16, 16}, {17, 32}, {100, 128}};
    for (const auto &c : cases) {
        struct hashmap *m =
            hashmap_new(sizeof(struct item), c.cap, 0, 0, sip_key, same_key, NULL, NULL);
        EXPECT_EQ(n_buckets(m), c.buckets) << c.cap;
        hashmap_free(m);
    }
}

// Setting a key that is present returns a copy of the old element and leaves the count unchanged.
TEST_F(HashmapTest, SettingAPresentKeyReplacesIt) {
    make();
    set(map, 5, 50);
    const struct item *old = set(map, 5, 51);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->key, 5u);
    EXPECT_EQ(old->val, 50u);
    EXPECT_EQ(hashmap_count(map), 1u);
    EXPECT_EQ(get(map, 5)->val, 51u);
}

TEST_F(HashmapTest, DeleteHandsBackACopyAndMissesAbsentKeys) {
    make();
    set(map, 1, 10);
    EXPECT_EQ(del(map, 2), nullptr);
    const struct item *gone = del(map, 1);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->val, 10u);
    EXPECT_EQ(get(map, 1), nullptr);
    EXPECT_EQ(hashmap_count(map), 0u);
}

TEST_F(HashmapTest, RemovalFromADisplacedRunKeepsEveryElementFindable) {
    make(key_is_hash);
    // Keys 3, 19, 35, 51 share home bucket 3; 4 and 20 share bucket 4, so the
    // run 3..8 holds displaced elements of two homes.
    const uint64_t keys[] = {3, 19, 4, 35, 20, 51};
    // Each round removes a different key from the same layout and checks that every other key is
    // still found and the run has no gap.
    for (uint64_t victim : keys) {
        SCOPED_TRACE(victim);
        // Clearing without keeping the size returns to 16 buckets, and six elements stay under the
        // grow-at of 9.
        hashmap_clear(map, false);
        for (uint64_t k : keys) set(map, k, k * 10);
        ASSERT_EQ(n_buckets(map), 16u);
        ASSERT_NE(del(map, victim), nullptr);
        for (uint64_t k : keys)
            if (k != victim) {
                ASSERT_NE(get(map, k), nullptr) << k;
                EXPECT_EQ(get(map, k)->val, k * 10);
            }
        // Backward shift leaves no hole inside the run: buckets 3..7 are full.
        for (uint64_t pos = 3; pos < 8; ++pos) EXPECT_NE(hashmap_probe(map, pos), nullptr) << pos;
        // With one of the six gone, the last slot of the run is empty again.
        EXPECT_EQ(hashmap_probe(map, 8), nullptr);
    }
}

// The deletion that shrinks the map re-places the rest; when that moves
// elements past each other, the element handed back must stay intact.
TEST_F(HashmapTest, DeleteThatShrinksHandsBackTheRemovedElement) {
    // The seven keys from 100 bring the count to 10, so the table grows to 32. Removing six of
    // them leaves 4, which is still above the shrink point. Removing 106 leaves 3, and the table
    // shrinks back to 16.
    make(key_is_hash);
    // In 16 buckets 18 comes home to 2 after 2 and 3 are placed, and displaces 3.
    const uint64_t keep[] = {2, 3, 18};
    for (uint64_t k : keep) set(map, k, k * 10);
    for (uint64_t k = 100; k < 107; ++k) set(map, k, k * 10);
    ASSERT_EQ(n_buckets(map), 32u);
    for (uint64_t k = 100; k < 106; ++k) ASSERT_NE(del(map, k), nullptr);
    ASSERT_EQ(n_buckets(map), 32u);
    const struct item *gone = del(map, 106);
    ASSERT_EQ(n_buckets(map), 16u);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->key, 106u);
    EXPECT_EQ(gone->val, 1060u);
    for (uint64_t k : keep) EXPECT_EQ(get(map, k)->val, k * 10) << k;
}

// All five keys collide on the same hash, so the compare function alone tells them apart. Removing
// 2 must not hide 4, which sits further along the same run.
TEST_F(HashmapTest, EqualClippedHashesAreToldApartByCompare) {
    make(clipped_collision);
    for (uint64_t k = 1; k <= 5; ++k) EXPECT_EQ(set(map, k, k), nullptr);
    EXPECT_EQ(hashmap_count(map), 5u);
    for (uint64_t k = 1; k <= 5; ++k) EXPECT_EQ(get(map, k)->val, k);
    del(map, 2);
    EXPECT_EQ(get(map, 2), nullptr);
    EXPECT_EQ(get(map, 4)->val, 4u);
}

// With no compare function, an equal hash counts as an equal key: setting 2 replaces 1 and hands
// back key 1.
TEST_F(HashmapTest, WithoutCompareEqualClippedHashesAreEqualKeys) {
    make(clipped_collision, NULL);
    set(map, 1, 10);
    const struct item *old = set(map, 2, 20);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->key, 1u);
    EXPECT_EQ(hashmap_count(map), 1u);
}

// 5000 keys spaced 7919 apart force many growths. Removing every even one then shrinks the table,
// and each remaining key must still be found with its value.
TEST_F(HashmapTest, ManyElementsSurviveGrowthAndShrink) {
    make();
    for (uint64_t k = 0; k < 5000; ++k) set(map, k * 7919, k);
    for (uint64_t k = 0; k < 5000; k += 2) ASSERT_NE(del(map, k * 7919), nullptr);
    for (uint64_t k = 0; k < 5000; ++k) {
        const struct item *it = get(map, k * 7919);
        if (k % 2)
            ASSERT_TRUE(it && it->val == k) << k;
        else
            ASSERT_EQ(it, nullptr) << k;
    }
    EXPECT_EQ(hashmap_count(map), 2500u);
}

TEST_F(HashmapTest, IterVisitsEachElementOnce) {
    make();
    size_t i = 0;
    void *it;
    // An empty map yields nothing on the first call.
    EXPECT_FALSE(hashmap_iter(map, &i, &it));

    for (uint64_t k = 0; k < 100; ++k) set(map, k, k);
    std::multiset<uint64_t> seen;
    i = 0;
    while (hashmap_iter(map, &i, &it)) seen.insert(((struct item *)it)->key);
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(std::set<uint64_t>(seen.begin(), seen.end()).size(), 100u);
}

TEST_F(HashmapTest, ScanStopsWhenAskedTo) {
    make();
    for (uint64_t k = 0; k < 10; ++k) set(map, k, k);
    int calls = 0;
    // count_all always returns true. stop_at_three returns false on its third call, so the scan
    // stops there and hashmap_scan reports false.
    auto count_all = [](const void *, void *ud) { return ++*(int *)ud > 0; };
    auto stop_at_three = [](const void *, void *ud) { return ++*(int *)ud < 3; };
    EXPECT_TRUE(hashmap_scan(map, count_all, &calls));
    EXPECT_EQ(calls, 10);
    calls = 0;
    EXPECT_FALSE(hashmap_scan(map, stop_at_three, &calls));
    EXPECT_EQ(calls, 3);
}

// 30 elements grow 16 → 32 on the 10th and 32 → 64 on the 20th (32 × 0.6 = 19.2). Clearing with
// the size kept leaves 64 buckets, and 64 then becomes the floor: emptying the map again does not
// shrink it.
TEST_F(HashmapTest, ClearKeepingSizeRaisesTheFloor) {
    make();
    for (uint64_t k = 0; k < 30; ++k) set(map, k, k);
    ASSERT_EQ(n_buckets(map), 64u);
    hashmap_clear(map, true);
    EXPECT_EQ(hashmap_count(map), 0u);
    EXPECT_EQ(get(map, 1), nullptr);
    EXPECT_EQ(n_buckets(map), 64u);
    for (uint64_t k = 0; k < 10; ++k) set(map, k, k);
    for (uint64_t k = 0; k < 10; ++k) del(map, k);
    EXPECT_EQ(n_buckets(map), 64u);
}

// Clearing without keeping the size returns to 16 buckets and restores the grow-at of 9.
TEST_F(HashmapTest, ClearWithoutKeepingSizeReturnsToBase) {
    make();
    for (uint64_t k = 0; k < 30; ++k) set(map, k, k);
    hashmap_clear(map, false);
    EXPECT_EQ(n_buckets(map), 16u);
    for (uint64_t k = 0; k < 9; ++k) set(map, k, k);
    EXPECT_EQ(n_buckets(map), 16u);
    for (uint64_t k = 0; k < 9; ++k) EXPECT_EQ(get(map, k)->val, k);
}

int freed;
void count_free(void *) { ++freed; }

// The element free function runs once for each element present, both on clear and on free.
TEST_F(HashmapTest, ElementFreeRunsOnClearAndFree) {
    map = hashmap_new(sizeof(struct item), 0, 0, 0, sip_key, same_key, count_free, NULL);
    for (uint64_t k = 0; k < 12; ++k) set(map, k, k);
    freed = 0;
    hashmap_clear(map, false);
    EXPECT_EQ(freed, 12);
    for (uint64_t k = 0; k < 5; ++k) set(map, k, k);
    freed = 0;
    hashmap_free(map);
    map = nullptr;
    EXPECT_EQ(freed, 5);
}

// Allocator that fails once its budget of successful allocations is spent.
int alloc_budget;
// Each call uses one unit of the budget; once the budget is spent, the call returns NULL without
// allocating.
void *budget_malloc(size_t n) { return alloc_budget-- > 0 ? malloc(n) : NULL; }

// The 10th set needs a larger table, and that allocation fails. The set returns NULL, the same
// value as a new key, so only hashmap_oom shows the failure. The 9 stored elements are kept, and
// key 9 is not stored.
TEST_F(HashmapTest, FailedGrowthStoresNothingAndSetsOom) {
    alloc_budget = 2;  // record and first bucket array
    map = hashmap_new_with_allocator(budget_malloc, NULL, NULL, sizeof(struct item), 0, 0, 0,
                                     sip_key, same_key, NULL, NULL);
    ASSERT_NE(map, nullptr);
    for (uint64_t k = 0; k < 9; ++k) set(map, k, k);
    EXPECT_EQ(set(map, 9, 9), nullptr);
    EXPECT_TRUE(hashmap_oom(map));
    EXPECT_EQ(hashmap_count(map), 9u);
    EXPECT_EQ(get(map, 9), nullptr);
    for (uint64_t k = 0; k < 9; ++k) EXPECT_EQ(get(map, k)->val, k);

    // A removal clears the flag; below grow-at again, insertion needs no memory.
    del(map, 0);
    EXPECT_FALSE(hashmap_oom(map));
    EXPECT_EQ(set(map, 9, 9), nullptr);
    EXPECT_FALSE(hashmap_oom(map));
    EXPECT_EQ(get(map, 9)->val, 9u);
}

// A budget of 0 fails the map record, and a budget of 1 fails the first bucket array; both return
// NULL.
TEST_F(HashmapTest, CreationFailsCleanly) {
    for (int budget : {0, 1}) {
        alloc_budget = budget;
        EXPECT_EQ(hashmap_new_with_allocator(budget_malloc, NULL, NULL, sizeof(struct item), 0, 0,
                                             0, sip_key, same_key, NULL, NULL),
                  nullptr)
            << budget;
    }
}

// With the budget spent, removing 8 of 10 leaves 2, below the shrink point of 3. The smaller array
// cannot be allocated, so the map stays at 32 buckets and keeps both remaining elements findable.
TEST_F(HashmapTest, ShrinkFailureKeepsTheLargerArray) {
    alloc_budget = 3;  // record, first array, one growth
    map = hashmap_new_with_allocator(budget_malloc, NULL, NULL, sizeof(struct item), 0, 0, 0,
                                     sip_key, same_key, NULL, NULL);
    for (uint64_t k = 0; k < 10; ++k) set(map, k, k);
    ASSERT_EQ(n_buckets(map), 32u);
    for (uint64_t k = 0; k < 8; ++k) ASSERT_NE(del(map, k), nullptr);
    EXPECT_EQ(n_buckets(map), 32u);
    EXPECT_EQ(get(map, 8)->val, 8u);
    EXPECT_EQ(get(map, 9)->val, 9u);
}

int default_allocs;
void *counting_malloc(size_t n) {
    ++default_allocs;
    return malloc(n);
}

// make() picks up the process-wide allocator: 2 allocations, the record and the first array. The
// default is restored right after, yet the growth on the 10th insert still goes through
// counting_malloc.
TEST_F(HashmapTest, ProcessWideAllocatorIsTheDefault) {
    default_allocs = 0;
    hashmap_set_allocator(counting_malloc, free);
    make();
    hashmap_set_allocator(NULL, NULL);
    EXPECT_EQ(default_allocs, 2);
    for (uint64_t k = 0; k < 10; ++k) set(map, k, k);
    EXPECT_EQ(default_allocs, 3);  // the map keeps its own functions
}

// Number of elements the map takes before its first growth.
size_t grow_at(struct hashmap *map) {
    size_t start = n_buckets(map), n = 0;
    while (n_buckets(map) == start) set(map, n++, 0);
    return n - 1;
}

TEST_F(HashmapTest, LoadFactorIsClamped) {
    struct {
        double factor;
        size_t grow_at;
        const char *why;
    } cases[] = {
        {0.75, 12, "in range"},
        {0.10, 8, "below the floor of 50%"},
        {0.99, 15, "above the ceiling of 95%"},
        {NAN, 9, "not a number keeps the previous 60%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        make();
        hashmap_set_load_factor(map, c.factor);
        EXPECT_EQ(grow_at(map), c.grow_at);
        hashmap_free(map);
        map = nullptr;
    }
}

// 75% of 16 is 12, so the 13th insert grows the table to 32. The factor then gives 24 for 32
// buckets, not the default 19.
TEST_F(HashmapTest, LoadFactorOutlivesResize) {
    make();
    hashmap_set_load_factor(map, 0.75);
    for (uint64_t k = 0; k < 13; ++k) set(map, k, 0);
    ASSERT_EQ(n_buckets(map), 32u);
    // 75% of 32: grows on the 25th element.
    for (uint64_t k = 13; k < 24; ++k) set(map, k, 0);
    EXPECT_EQ(n_buckets(map), 32u);
    set(map, 24, 0);
    EXPECT_EQ(n_buckets(map), 64u);
}

// The growth on the 10th insert multiplies the 16 buckets by 2 to the power given; power 0 grows
// like power 1.
TEST_F(HashmapTest, GrowPowerSetsTheGrowthStep) {
    struct {
        size_t power, after;
    } cases[] = {{0, 32}, {1, 32}, {2, 64}, {3, 128}};
    for (const auto &c : cases) {
        make();
        hashmap_set_grow_by_power(map, c.power);
        for (uint64_t k = 0; k < 10; ++k) set(map, k, k);
        EXPECT_EQ(n_buckets(map), c.after) << c.power;
        hashmap_free(map);
        map = nullptr;
    }
}

TEST(HashmapHashTest, SipHashMatchesReferenceVectors) {
    // Key 00..0f, message 00..len-1 (SipHash paper, appendix A).
    const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    uint8_t msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = (uint8_t)i;
    struct {
        size_t len;
        uint64_t hash;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {1, 0x74f839c593dc67fdull},
        {15, 0xa129ca6149be45e5ull},
    };
    // The two 64-bit seeds are passed as the SipHash key halves.
    for (const auto &c : cases) EXPECT_EQ(hashmap_sip(msg, c.len, k0, k1), c.hash) << c.len;
}

TEST(HashmapHashTest, Xxhash3IsXxh64) {
    const char text[] = "multipath";
    // hashmap_xxhash3 gives the same value as XXH64 with the same seed.
    EXPECT_EQ(hashmap_xxhash3(text, 9, 42), XXH64(text, 9, 42));
}

TEST(HashmapHashTest, MurmurDependsOnEveryByteAndTheSeed) {
    uint8_t buf[40] = {0};
    // An empty input hashes to 0 with seed 0 but not with seed 1, so the seed alone changes the
    // result.
    EXPECT_EQ(hashmap_murmur(buf, 0, 0), 0u);
    EXPECT_NE(hashmap_murmur(buf, 0, 1), 0u);
    // Each length hits a different tail case; each byte must matter.
    for (size_t len = 1; len <= sizeof(buf); ++len) {
        uint64_t h = hashmap_murmur(buf, len, 0);
        // Setting the last byte of each length must change the hash. The byte is then reset, so
        // the next length starts from all zeros again.
        buf[len - 1] = 1;
        EXPECT_NE(hashmap_murmur(buf, len, 0), h) << len;
        buf[len - 1] = 0;
    }
}

}  // namespace
