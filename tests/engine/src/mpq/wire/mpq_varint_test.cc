/*
 * Checks the variable-length integer codec: the plain reader on whole buffers, the size and write
 * functions at each length boundary with a read back, and the resumable readers fed the same bytes
 * in pieces. The two top bits of the first byte pick a length of 1, 2, 4 or 8 bytes, so each
 * length holds up to 63, 16383, 2^30-1 and MPQ_VARINT_MAX; writing 37 in two bytes as 0x40 0x25
 * shows the prefix. Readers return the bytes consumed, or -1 when the input ends before the length
 * the prefix asks for.
 */
#include "mpq/wire/mpq_varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Each case gives the input, the byte count the reader must report and the value. The reader stops
// after the length the first byte selects, so extra bytes after the integer are not consumed.
TEST(VarintTest, ReadsEachLength) {
    const struct {
        Bytes in;
        int consumed;
        uint64_t value;
    } cases[] = {
        {{0x25}, 1, 37},
        {{0x7B, 0xBD}, 2, 15293},
        {{0x40, 0x25}, 2, 37},  // longer form than needed
        {{0x9D, 0x7F, 0x3E, 0x7D}, 4, 494878333},
        {{0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}, 8, 151288809941952652ull},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, MPQ_VARINT_MAX},
        {{0x25, 0xEE}, 1, 37},  // trailing bytes are left alone
    };
    for (const auto &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(c.consumed, mpq_varint_read(c.in.data(), c.in.data() + c.in.size(), &v));
        EXPECT_EQ(c.value, v);
    }
}

TEST(VarintTest, TruncatedIntegerIsRefused) {
    // Each input is shorter than its first byte requires, down to an empty range.
    const Bytes cases[] = {{}, {0x40}, {0x9D, 0x7F, 0x3E}, {0xC2, 0, 0, 0, 0, 0, 0}};
    for (const auto &in : cases) {
        // The sentinel 99 shows that a refused read leaves the output untouched.
        uint64_t v = 99;
        EXPECT_EQ(-1, mpq_varint_read(in.data(), in.data() + in.size(), &v)) << in.size();
        EXPECT_EQ(99u, v);
    }
}

// Each value is the largest or smallest of its length, so a wrong boundary in the size function
// changes the expected length.
TEST(VarintTest, SizesAndWritesRoundTripAtTheBoundaries) {
    const struct {
        uint64_t v;
        unsigned size;
    } cases[] = {{0, 1},        {63, 1},
                 {64, 2},       {16383, 2},
                 {16384, 4},    {(1u << 30) - 1, 4},
                 {1u << 30, 8}, {MPQ_VARINT_MAX, 8}};
    for (const auto &c : cases) {
        ASSERT_EQ(c.size, mpq_varint_size(c.v)) << c.v;
        unsigned char buf[8];
        ASSERT_EQ((int)c.size, mpq_varint_write(buf, sizeof(buf), c.v, c.size));
        uint64_t back;
        EXPECT_EQ((int)c.size, mpq_varint_read(buf, buf + c.size, &back));
        EXPECT_EQ(c.v, back);
        // The write needs the whole length in the buffer; one byte short fails.
        EXPECT_EQ(-1, mpq_varint_write(buf, c.size - 1, c.v, c.size)) << "short buffer";
    }
    // Values above MPQ_VARINT_MAX have no encoding, which the size function reports as 0.
    EXPECT_EQ(0u, mpq_varint_size(MPQ_VARINT_MAX + 1));
}

// The write refuses a value too large for the requested length, and any length other than 1, 2, 4
// or 8.
TEST(VarintTest, WriteRefusesValuesTooLargeAndOddLengths) {
    unsigned char buf[8];
    EXPECT_EQ(-1, mpq_varint_write(buf, 8, 64, 1));
    EXPECT_EQ(-1, mpq_varint_write(buf, 8, 16384, 2));
    EXPECT_EQ(-1, mpq_varint_write(buf, 8, MPQ_VARINT_MAX + 1, 8));
    EXPECT_EQ(-1, mpq_varint_write(buf, 8, 1, 3));
    EXPECT_EQ(2, mpq_varint_write(buf, 8, 37, 2));
    EXPECT_EQ(0x40, buf[0]);
    EXPECT_EQ(0x25, buf[1]);
}

// Feeding the bytes in every possible split must give the same values as one
// read of the whole input.
TEST(VarintTest, ResumableReadsContinueWhereTheyStopped) {
    // A 4-byte integer followed by an 8-byte one, the same encodings as in ReadsEachLength.
    const Bytes in = {0x9D, 0x7F, 0x3E, 0x7D, 0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C};
    for (size_t cut = 0; cut <= in.size(); ++cut) {
        varint_read_state one{};
        const unsigned char *p = in.data();
        // The first call sees at most the first integer. With fewer than 4 bytes it returns -1,
        // moves p to the end of what it was given and keeps the partial bytes in the state for the
        // second call.
        const unsigned char *mid = in.data() + (cut < 4 ? cut : 4);
        int r = mpq_varint_read_nb(&p, mid, &one);
        if (cut < 4) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(mid, p);
            r = mpq_varint_read_nb(&p, in.data() + in.size(), &one);
        }
        EXPECT_EQ(0, r);
        EXPECT_EQ(494878333u, one.val);
        EXPECT_EQ(in.data() + 4, p);

        varint_read2_state two{};
        p = in.data();
        // The two-value reader returns 0 only once both integers are complete, so every cut short
        // of the full input must wait.
        int r2 = mpq_varint_read_two(&p, in.data() + cut, &two);
        EXPECT_EQ(cut == in.size() ? 0 : -1, r2) << cut;
        if (r2 != 0) {
            EXPECT_EQ(0, mpq_varint_read_two(&p, in.data() + in.size(), &two)) << cut;
        }
        EXPECT_EQ(494878333u, two.vals[0]);
        EXPECT_EQ(151288809941952652ull, two.vals[1]);
        EXPECT_EQ(in.data() + in.size(), p);
    }
}

// An empty range is a wait (-1) and not an error; the same state then finishes on the next byte.
TEST(VarintTest, ResumableReadWithNoInputWaits) {
    varint_read_state st{};
    const unsigned char b = 0x25;
    const unsigned char *p = &b;
    EXPECT_EQ(-1, mpq_varint_read_nb(&p, &b, &st));
    EXPECT_EQ(0, mpq_varint_read_nb(&p, &b + 1, &st));
    EXPECT_EQ(37u, st.val);
}

}  // namespace
