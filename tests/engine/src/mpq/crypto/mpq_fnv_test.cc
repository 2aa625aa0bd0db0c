/*
 * Checks the engine's FNV-1a hashes against published vectors at both the 64-bit and 128-bit
 * widths. It also checks that the stored 64-bit form puts the low byte first, that the three-piece
 * 128-bit hash equals hashing the pieces joined together, and the 12-byte short layout of a
 * 128-bit value.
 */
#include "mpq/crypto/mpq_fnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/src/mpq/hex_bytes.h"

namespace {

// Published FNV-1a test values (the FNV authors' tables).
struct FnvCase {
    const char *input;
    uint64_t fnv64;
    uint64_t fnv128_high, fnv128_low;
};
const FnvCase kFnvCases[] = {
    {"", 0xcbf29ce484222325ULL, 0x6c62272e07bb0142ULL, 0x62b821756295c58dULL},  // offset basis
    {"a", 0xaf63dc4c8601ec8cULL, 0xd228cb696f1a8cafULL, 0x78912b704e4a8964ULL},
    {"foobar", 0x85944171f73967e8ULL, 0x343e1662793c64bfULL, 0x6f0d3597ba446f18ULL},
    {"chongo was here!\n", 0x46810940eff5f915ULL, 0xd09f538fec03781aULL, 0x034e1e32bab19a75ULL},
};

TEST(MpqFnvTest, PublishedValues) {
    for (const FnvCase &c : kFnvCases) {
        SCOPED_TRACE(c.input);
        const size_t len = strlen(c.input);
        EXPECT_EQ(c.fnv64, mpq_fnv1a_64(c.input, len));
        // Passing two null, zero-length pieces reduces the three-piece hash to a plain 128-bit
        // hash of the input.
        mpq_uint128 h = mpq_fnv1a_128_3(c.input, len, nullptr, 0, nullptr, 0);
        EXPECT_EQ(c.fnv128_high, h.high);
        EXPECT_EQ(c.fnv128_low, h.low);
    }
}

TEST(MpqFnvTest, StoredHashIsLittleEndian) {
    unsigned char out[8];
    mpq_fnv1a_64_s("a", 1, out);
    // The "a" vector 0xaf63dc4c8601ec8c written with its least significant byte first.
    EXPECT_EQ("8cec01864cdc63af", tohex(out, 8));
}

TEST(MpqFnvTest, ThreePiecesHashLikeTheirConcatenation) {
    const std::string whole = "header|payload|Client";
    // The 21-byte string is cut at steps of 3 and 4, so the cases include an empty first piece
    // (cut1 0), an empty middle (cut2 == cut1) and an empty last piece (cut1 9 or 21 giving cut2
    // 21).
    for (size_t cut1 = 0; cut1 <= whole.size(); cut1 += 3)
        for (size_t cut2 = cut1; cut2 <= whole.size(); cut2 += 4) {
            mpq_uint128 a = mpq_fnv1a_128_3(whole.data(), cut1, whole.data() + cut1, cut2 - cut1,
                                            whole.data() + cut2, whole.size() - cut2);
            mpq_uint128 b = mpq_fnv1a_128_3(whole.data(), whole.size(), nullptr, 0, nullptr, 0);
            ASSERT_EQ(b.low, a.low);
            ASSERT_EQ(b.high, a.high);
        }
}

TEST(MpqFnvTest, ShortFormIsLowHalfThenLowWordOfHighHalf) {
    unsigned char out[12];
    // The expected bytes are the low word little-endian (01 to 08), then only the low 32 bits of
    // high (0xf0e0d0c0) little-endian; the upper 0xffffffff is dropped.
    mpq_serialize_fnv128_short({0x0807060504030201ULL, 0xfffffffff0e0d0c0ULL}, out);
    EXPECT_EQ("0102030405060708c0d0e0f0", tohex(out, 12));
}

}  // namespace
