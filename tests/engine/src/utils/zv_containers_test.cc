/*
 * Exercises the zv_string buffer and the zv_list container through their C functions. The string
 * tests check that len counts the characters and size is exactly len plus one, that formatting can
 * replace or append, and that null pointers are accepted without effect. The list tests share one
 * fixture list that SetUp initialises and TearDown frees. Release callbacks log the element text
 * into g_released, so the tests can check how many releases ran and in what order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/zv_list.h"
#include "utils/zv_string.h"

namespace {

TEST(ZvString, FromCstrLenPadsWithZeros) {
    zv_string s;
    zv_string_init(&s);
    // Only "ab" is copied but the length 5 is kept: the three missing characters and the
    // terminator are zero bytes, giving len 5 and size 6.
    zv_string_from_cstr_len(&s, "ab", 5);
    EXPECT_EQ(s.len, 5u);
    EXPECT_EQ(s.size, 6u);
    const char want[6] = {'a', 'b', 0, 0, 0, 0};
    EXPECT_EQ(memcmp(s.data, want, 6), 0);
    zv_string_destroy(&s);
}

// No spare capacity is kept: "x" gives size 2, appending "42" gives len 3 and size 4, and "abc"
// gives len 6 and size 7, so size always equals len + 1.
TEST(ZvString, GrowthIsExact) {
    zv_string s;
    zv_string_init(&s);
    zv_string_from_cstr(&s, "x");
    EXPECT_EQ(s.size, 2u);
    zv_string_append_format(&s, "%d", 42);
    EXPECT_STREQ(s.data, "x42");
    EXPECT_EQ(s.len, 3u);
    EXPECT_EQ(s.size, 4u);
    zv_string_append(&s, "abc");
    EXPECT_STREQ(s.data, "x42abc");
    EXPECT_EQ(s.len, 6u);
    EXPECT_EQ(s.size, 7u);
    zv_string_destroy(&s);
}

TEST(ZvString, FromFormatReplacesAndAppendFormatOnEmptyBuilds) {
    zv_string a, b;
    zv_string_init(&a);
    zv_string_init(&b);
    zv_string_from_cstr(&a, "old text");
    // from_format discards "old text" completely, so a must end up with the same len and size as
    // b, which was built by appending to an empty string.
    zv_string_from_format(&a, "%s:%d", "h", 7);
    zv_string_append_format(&b, "%s:%d", "h", 7);
    EXPECT_STREQ(a.data, "h:7");
    EXPECT_STREQ(b.data, "h:7");
    EXPECT_EQ(a.len, b.len);
    EXPECT_EQ(a.size, b.size);
    zv_string_destroy(&a);
    zv_string_destroy(&b);
}

TEST(ZvString, NullArgumentsAreHarmless) {
    zv_string s;
    zv_string_init(&s);
    // Destroying a string that was never filled is allowed, and the string can still be used by
    // the calls below.
    zv_string_destroy(&s);  // empty
    zv_string_from_cstr(&s, nullptr);
    zv_string_from_cstr_len(&s, nullptr, 3);
    zv_string_append(&s, nullptr);
    zv_string_from_format(&s, nullptr);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.len, 0u);
    // These calls only have to return without crashing; nothing is checked afterwards.
    zv_string_init(nullptr);
    zv_string_destroy(nullptr);
    zv_string_append(nullptr, "x");
}

// Holds the text each release callback received, in call order; SetUp clears it before every list
// test.
std::vector<std::string> g_released;
// The pointer is read as a C string at release time, so the fixture arrays must outlive every list
// operation up to the TearDown free_list.
void release(void *p) { g_released.emplace_back(static_cast<const char *>(p)); }

class ZvListTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_list(&l);
        g_released.clear();
    }
    void TearDown() override { free_list(&l); }
    zv_list l;
    // Each element is a separate array, so get and remove_element can tell the elements apart by
    // address.
    char a[2] = "a", b[2] = "b", c[2] = "c";
};

TEST_F(ZvListTest, HeadTailAndIndexing) {
    add_tail(&l, b, nullptr);
    // add_head puts a in front of b, and c then goes to the tail, so the order is a, b, c.
    add_head(&l, a, nullptr);
    add_tail(&l, c, nullptr);
    EXPECT_EQ(list_size(&l), 3);
    EXPECT_EQ(get(&l, 0), a);
    EXPECT_EQ(get(&l, 1), b);
    EXPECT_EQ(get(&l, 2), c);
    struct {
        int index;
    } out_of_range[] = {{-1}, {3}, {100}};
    // Negative indices, the index equal to the size and indices far past it all return nullptr.
    for (auto &c : out_of_range) EXPECT_EQ(get(&l, c.index), nullptr) << c.index;
    set(&l, 1, c);
    set(&l, 5, a);  // ignored
    // set replaced index 1 in place, while the write at index 5 left the contents and the size
    // unchanged.
    EXPECT_EQ(get(&l, 1), c);
    EXPECT_EQ(list_size(&l), 3);
}

TEST_F(ZvListTest, EmptyList) {
    EXPECT_TRUE(is_empty(&l));
    EXPECT_EQ(get(&l, 0), nullptr);
    EXPECT_EQ(remove_head(&l), nullptr);
    EXPECT_EQ(remove_element(&l, a), 0);
    EXPECT_EQ(list_size(&l), 0);
}

TEST_F(ZvListTest, RemoveElementTakesNearestToHeadFirst) {
    add_tail(&l, a, release);
    add_tail(&l, b, nullptr);
    add_tail(&l, a, release);
    // The list is a, b, a: the first removal takes index 0, so b moves to the front. Each removal
    // runs that element's release, which is why "a" is logged twice.
    EXPECT_EQ(remove_element(&l, a), 1);
    EXPECT_EQ(get(&l, 0), b);
    EXPECT_EQ(get(&l, 1), a);
    EXPECT_EQ(remove_element(&l, a), 1);
    EXPECT_EQ(remove_element(&l, a), 0);
    EXPECT_EQ(list_size(&l), 1);
    EXPECT_EQ(g_released, (std::vector<std::string>{"a", "a"}));
}

TEST_F(ZvListTest, ReleaseCallbacksRunOnRemovalAndFree) {
    add_tail(&l, a, release);
    add_tail(&l, b, nullptr);
    add_tail(&l, c, release);
    // remove_head returns a and also runs its release. free_list then releases c, while b has no
    // callback. The TearDown free_list later runs on the already empty list.
    EXPECT_EQ(remove_head(&l), a);
    free_list(&l);
    EXPECT_TRUE(is_empty(&l));
    EXPECT_EQ(g_released, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
