/*
 * Exercises the intrusive hash table. Test objects embed an mpq_hash_elem whose qhe_value points
 * back to the object, and the fixture keeps them in a deque so the element addresses held by the
 * table stay valid. Tests check lookup by key bytes and length, bucket doubling, insertion-order
 * iteration with a cursor the table keeps itself, and which erases and reinserts are allowed.
 * Bucket counts are not read directly but worked out from mpq_hash_mem_used against a fresh table.
 */
#include "mpq/support/mpq_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

struct obj {
    struct mpq_hash_elem el;
    std::string key;
    // Index of the object in objs, set by make, so walks and lookups can be compared by index.
    int id;
};

// Every key collides, so only key length and comparison tell keys apart.
unsigned same_hash(const void *, size_t, unsigned) { return 0x12345678; }

class HashTest : public ::testing::Test {
  protected:
    void SetUp() override { qh = mpq_hash_create(); }
    void TearDown() override {
        if (qh) mpq_hash_destroy(qh);
    }

    // Appends a blank object and returns its address; push_back on a deque does not move existing
    // elements, so earlier pointers stay usable.
    struct obj *make(const std::string &key) {
        objs.push_back(obj{});
        struct obj *o = &objs.back();
        o->key = key;
        o->id = (int)objs.size() - 1;
        return o;
    }

    struct mpq_hash_elem *insert(struct obj *o) {
        // The object is the value and its embedded el is the link; returns the element on success,
        // null if the insert is refused.
        return mpq_hash_insert(qh, o->key.data(), (unsigned)o->key.size(), o, &o->el);
    }

    struct obj *find(const std::string &key) {
        struct mpq_hash_elem *el = mpq_hash_find(qh, key.data(), (unsigned)key.size());
        // Maps a hit back to its object through qhe_value; null when no element has an equal key
        // of that length.
        return el ? (struct obj *)el->qhe_value : nullptr;
    }

    // Iterates with first/next, which move the table's own cursor, so a walk run inside another
    // walk resets the outer one.
    std::vector<int> walk() {
        std::vector<int> ids;
        for (struct mpq_hash_elem *el = mpq_hash_first(qh); el; el = mpq_hash_next(qh))
            ids.push_back(((struct obj *)el->qhe_value)->id);
        return ids;
    }

    // With 8-byte pointers, a table of 16 buckets uses 12 * 16 = 192 bytes more than a fresh one,
    // so 192 / 16 + 4 = 16.
    size_t n_buckets() {
        // Bucket heads are two pointers; the record size is what 4 buckets leave.
        return (mpq_hash_mem_used(qh) - base_mem()) / (2 * sizeof(void *)) + 4;
    }
    // A fresh table is taken to hold 4 buckets, which EmptyTable checks.
    size_t base_mem() {
        struct mpq_hash *fresh = mpq_hash_create();
        size_t mem = mpq_hash_mem_used(fresh);
        mpq_hash_destroy(fresh);
        return mem;
    }

    struct mpq_hash *qh = nullptr;
    std::deque<obj> objs;  // stable addresses
};

TEST_F(HashTest, EmptyTable) {
    EXPECT_EQ(mpq_hash_count(qh), 0u);
    EXPECT_EQ(mpq_hash_first(qh), nullptr);
    EXPECT_EQ(find("x"), nullptr);
    EXPECT_EQ(n_buckets(), 4u);
}

TEST_F(HashTest, GrowsToKeepHalfLoad) {
    struct {
        int inserted;
        size_t buckets;
    } steps[] = {{1, 4}, {2, 4}, {3, 8}, {4, 8}, {5, 16}, {8, 16}, {9, 32}, {17, 64}};
    int n = 0;
    for (const auto &s : steps) {
        while (n < s.inserted) ASSERT_NE(insert(make("k" + std::to_string(n++))), nullptr);
        EXPECT_EQ(n_buckets(), s.buckets) << s.inserted << " inserted";
    }
}

TEST_F(HashTest, GrowthKeepsEveryElementFoundAndInOrder) {
    std::vector<int> expected;
    for (int i = 0; i < 1000; ++i) {
        insert(make("key-" + std::to_string(i)));
        expected.push_back(i);
    }
    EXPECT_EQ(mpq_hash_count(qh), 1000u);
    for (int i = 0; i < 1000; ++i) {
        struct obj *o = find("key-" + std::to_string(i));
        ASSERT_NE(o, nullptr) << i;
        EXPECT_EQ(o->id, i);
    }
    EXPECT_EQ(find("key-1000"), nullptr);
    // Iteration follows insertion order, and the many doublings needed for 1000 elements do not
    // reorder it.
    EXPECT_EQ(walk(), expected);
}

TEST_F(HashTest, InsertingAHashedElementFails) {
    struct obj *o = make("a");
    // A successful insert returns the given element and sets QHE_HASHED on it. A second insert of
    // that element, into this table or another, returns null and changes neither count.
    ASSERT_EQ(insert(o), &o->el);
    EXPECT_TRUE(o->el.qhe_flags & QHE_HASHED);
    EXPECT_EQ(insert(o), nullptr);
    EXPECT_EQ(mpq_hash_count(qh), 1u);

    // Nor may it join a second table while in this one.
    struct mpq_hash *other = mpq_hash_create();
    EXPECT_EQ(mpq_hash_insert(other, "a", 1, o, &o->el), nullptr);
    EXPECT_EQ(mpq_hash_count(other), 0u);
    mpq_hash_destroy(other);
}

TEST_F(HashTest, ErasedElementCanBeInsertedAgain) {
    struct obj *o = make("a");
    insert(o);
    // Erase clears QHE_HASHED, which is what lets the same element join another table afterwards.
    mpq_hash_erase(qh, &o->el);
    EXPECT_FALSE(o->el.qhe_flags & QHE_HASHED);
    EXPECT_EQ(find("a"), nullptr);

    struct mpq_hash *other = mpq_hash_create();
    EXPECT_EQ(mpq_hash_insert(other, "a", 1, o, &o->el), &o->el);
    EXPECT_NE(mpq_hash_find(other, "a", 1), nullptr);
    mpq_hash_erase(other, &o->el);
    mpq_hash_destroy(other);
}

TEST_F(HashTest, EqualKeysFindTheOldestFirst) {
    struct obj *a = make("dup"), *b = make("dup");
    insert(a);
    insert(b);
    // With two equal keys the first inserted is found; the later one is found only after the first
    // is erased.
    EXPECT_EQ(find("dup"), a);
    mpq_hash_erase(qh, &a->el);
    EXPECT_EQ(find("dup"), b);
}

TEST_F(HashTest, KeysOfDifferentLengthNeverMatch) {
    mpq_hash_destroy(qh);
    // All keys hash alike here and memcmp compares bytes, so only the stored length keeps "ab"
    // from matching a prefix of "abc", or the lookup "a" from matching either.
    qh = mpq_hash_create_ext(memcmp, same_hash);
    insert(make("abc"));
    insert(make("ab"));
    insert(make("abd"));
    EXPECT_EQ(find("a"), nullptr);
    EXPECT_EQ(find("ab")->id, 1);
    EXPECT_EQ(find("abc")->id, 0);
    EXPECT_EQ(find("abd")->id, 2);
    EXPECT_EQ(find("abcd"), nullptr);
}

TEST_F(HashTest, CollidingKeysSurviveGrowth) {
    mpq_hash_destroy(qh);
    qh = mpq_hash_create_ext(memcmp, same_hash);
    // Twenty keys sharing one hash force four doublings, each of which must move the whole chain
    // without losing an element.
    for (int i = 0; i < 20; ++i) insert(make("c" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(find("c" + std::to_string(i))->id, i);
}

TEST_F(HashTest, ErasingDuringIterationVisitsEachOnce) {
    struct {
        int erase_at;  // erase when this id is returned
        int victim;    // id to erase
        std::vector<int> visited;
        const char *why;
    } cases[] = {
        {2, 2, {0, 1, 2, 3, 4}, "the element just returned"},
        {2, 3, {0, 1, 2, 4}, "the element the iterator points at"},
        {4, 4, {0, 1, 2, 3, 4}, "the last element"},
        {1, 0, {0, 1, 2, 3, 4}, "an element already visited"},
    };
    // The table and objs are rebuilt for each case, so ids again run 0 to 4 and objs[victim] is
    // the object with that id.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        objs.clear();
        for (int i = 0; i < 5; ++i) insert(make("e" + std::to_string(i)));

        std::vector<int> visited;
        for (struct mpq_hash_elem *el = mpq_hash_first(qh); el; el = mpq_hash_next(qh)) {
            int id = ((struct obj *)el->qhe_value)->id;
            visited.push_back(id);
            // The cursor already points at the following element when one is returned. Erasing
            // that one (the second case) makes the walk skip it, while erasing the returned, last
            // or an earlier element leaves the rest of the walk intact.
            if (id == c.erase_at) mpq_hash_erase(qh, &objs[c.victim].el);
        }
        EXPECT_EQ(visited, c.visited);
        EXPECT_EQ(mpq_hash_count(qh), 4u);
    }
}

TEST_F(HashTest, NestedWalkRestoresOuterPosition) {
    for (int i = 0; i < 4; ++i) insert(make("n" + std::to_string(i)));
    std::vector<int> outer;
    int inner_walks = 0;
    for (struct mpq_hash_elem *el = mpq_hash_first(qh); el; el = mpq_hash_next(qh)) {
        outer.push_back(((struct obj *)el->qhe_value)->id);
        // walk() restarts the table's single cursor, so the outer loop saves the next position
        // before it and puts it back after.
        struct mpq_hash_elem *saved = mpq_hash_get_next(qh);
        EXPECT_EQ(walk().size(), 4u);
        ++inner_walks;
        mpq_hash_set_next(qh, saved);
    }
    EXPECT_EQ(outer, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(inner_walks, 4);
}

TEST_F(HashTest, ErasingEverythingKeepsBuckets) {
    for (int i = 0; i < 20; ++i) insert(make("z" + std::to_string(i)));
    size_t buckets = n_buckets();
    // Erase does not shrink the table: the bucket count stays what 20 elements grew it to.
    for (auto &o : objs) mpq_hash_erase(qh, &o.el);
    EXPECT_EQ(mpq_hash_count(qh), 0u);
    EXPECT_EQ(mpq_hash_first(qh), nullptr);
    EXPECT_EQ(n_buckets(), buckets);
}

TEST_F(HashTest, ErasingAnUnhashedElementIsAnInternalError) {
    struct obj *o = make("u");
    insert(make("v"));
    // In debug builds, erasing an element that is not in the table dies on the QHE_HASHED check;
    // either way the table still holds its one element afterwards.
    EXPECT_DEBUG_DEATH(mpq_hash_erase(qh, &o->el), "QHE_HASHED");
    EXPECT_EQ(mpq_hash_count(qh), 1u);
    EXPECT_NE(find("v"), nullptr);
}

}  // namespace
