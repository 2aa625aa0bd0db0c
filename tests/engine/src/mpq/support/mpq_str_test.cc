/*
 * Tests a byte string holding a str pointer and a len. Creation copies the bytes and adds a NUL,
 * and an empty string has a null str and len 0. append, setto, copy and prealloc manage the
 * buffer. mpq_str_d frees the contents of a string held by value and resets it, while
 * mpq_str_delete frees a heap string, and both accept null.
 */
#include "mpq/support/mpq_str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Building from len keeps embedded NULs, and a null str reads as empty.
std::string bytes(const mpq_str *s) { return s->str ? std::string(s->str, s->len) : std::string(); }

// The copy lives in new memory and keeps all 3 bytes, including the embedded NUL, with one NUL
// after them that len does not count. A null source, a zero length, or both give an empty string
// with no data block, even for null with length 5.
TEST(MpqStrTest, NewCopiesAndTerminates) {
    const char src[] = {'a', '\0', 'b'};
    mpq_str *s = mpq_str_new(src, sizeof(src));
    ASSERT_NE(nullptr, s);
    ASSERT_NE(src, s->str);
    EXPECT_EQ(std::string(src, 3), bytes(s));
    EXPECT_EQ('\0', s->str[3]);
    mpq_str_delete(s);

    // No bytes or no length: empty, with no data block.
    for (auto [b, n] : {std::pair<const char *, size_t>{nullptr, 0}, {"x", 0}, {nullptr, 5}}) {
        s = mpq_str_new(b, n);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(nullptr, s->str);
        EXPECT_EQ(0u, s->len);
        mpq_str_delete(s);
    }
}

TEST(MpqStrTest, AppendGrowsAndKeepsNul) {
    mpq_str s = {nullptr, 0};
    ASSERT_EQ(0, mpq_str_append(&s, "abc", 3));
    ASSERT_EQ(0, mpq_str_append(&s, "", 0));
    ASSERT_EQ(0, mpq_str_append(&s, "de", 2));
    EXPECT_STREQ("abcde", s.str);
    EXPECT_EQ(5u, s.len);
    // A null source with a non-zero length fails with -1 and leaves the contents as they were.
    EXPECT_EQ(-1, mpq_str_append(&s, nullptr, 4));
    EXPECT_STREQ("abcde", s.str);
    // mpq_str_d resets both fields, so s can be used again as an empty string.
    mpq_str_d(&s);
    EXPECT_EQ(nullptr, s.str);
    EXPECT_EQ(0u, s.len);

    // Appending nothing to an empty string leaves it empty.
    ASSERT_EQ(0, mpq_str_append(&s, "abc", 0));
    EXPECT_EQ(nullptr, s.str);
}

// setto replaces the contents and len. A zero length empties the string to a null str. delete and
// d both accept nullptr.
TEST(MpqStrTest, SetToReplacesContents) {
    mpq_str *s = mpq_str_new(nullptr, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, mpq_str_setto(s, "hello", 5));
    EXPECT_STREQ("hello", s->str);
    ASSERT_EQ(0, mpq_str_setto(s, "hi", 2));
    EXPECT_STREQ("hi", s->str);
    EXPECT_EQ(2u, s->len);

    // The new bytes may come from the string itself.
    ASSERT_EQ(0, mpq_str_setto(s, "abcdef", 6));
    // The source overlaps the string's own buffer, and the result is still "cde".
    ASSERT_EQ(0, mpq_str_setto(s, s->str + 2, 3));
    EXPECT_STREQ("cde", s->str);
    EXPECT_EQ(3u, s->len);

    ASSERT_EQ(0, mpq_str_setto(s, "x", 0));
    EXPECT_EQ(nullptr, s->str);
    EXPECT_EQ(0u, s->len);
    mpq_str_delete(s);
    mpq_str_delete(nullptr);
    mpq_str_d(nullptr);
}

// The bytes are compared as unsigned over the shorter length, and only if they are equal is the
// shorter string smaller. So "b" is greater than "abc", and two null empty strings compare equal.
TEST(MpqStrTest, BcmpOrdersByBytesThenLength) {
    struct {
        const char *a;
        size_t alen;
        const char *b;
        size_t blen;
        int sign;
        const char *what;
    } cases[] = {
        {"ab", 2, "abc", 3, -1, "prefix is smaller"},
        {"abc", 3, "ab", 2, 1, "longer is greater"},
        {nullptr, 0, nullptr, 0, 0, "two empty strings"},
        {"abc", 3, "abd", 3, -1, "bytes decide"},
        {"b", 1, "abc", 3, 1, "bytes decide before length"},
        {"a\0b", 3, "a\0c", 3, -1, "embedded NUL is compared"},
        {"\xff", 1, "\x01", 1, 1, "bytes compare unsigned"},
        {"abc", 3, "abc", 3, 0, "equal"},
    };
    for (const auto &c : cases) {
        mpq_str a = {const_cast<char *>(c.a), c.alen};
        mpq_str b = {const_cast<char *>(c.b), c.blen};
        int r = mpq_str_bcmp(&a, &b);
        // Only the sign is checked: (r > 0) - (r < 0) maps any result to -1, 0 or 1.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.what;
    }
}

// copy returns dst and gives it its own buffer, which outlives the deleted source. dst is emptied
// with mpq_str_d before it is reused, and copying an empty string leaves a null str.
TEST(MpqStrTest, CopyGivesIndependentData) {
    mpq_str *src = mpq_str_new("cert", 4);
    ASSERT_NE(nullptr, src);
    mpq_str dst = {nullptr, 0};
    ASSERT_EQ(&dst, mpq_str_copy(&dst, src));
    ASSERT_NE(src->str, dst.str);
    EXPECT_STREQ("cert", dst.str);
    EXPECT_EQ(4u, dst.len);
    mpq_str_delete(src);
    EXPECT_STREQ("cert", dst.str);
    mpq_str_d(&dst);

    mpq_str empty = {nullptr, 0};
    ASSERT_EQ(&dst, mpq_str_copy(&dst, &empty));
    EXPECT_EQ(nullptr, dst.str);
    EXPECT_EQ(0u, dst.len);
}

// prealloc sets str to a buffer of len + 1 bytes but leaves len at 0. The caller fills the buffer
// and then sets len.
TEST(MpqStrTest, PreallocHandsOutRoomForLengthAndNul) {
    mpq_str s = {nullptr, 0};
    char *p = mpq_str_prealloc(&s, 4);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, s.str);
    EXPECT_EQ(0u, s.len);
    memcpy(p, "wxyz", 5);  // len + 1 bytes are usable
    s.len = 4;
    EXPECT_STREQ("wxyz", s.str);
    mpq_str_d(&s);
}

}  // namespace
