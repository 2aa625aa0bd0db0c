/*
 * Checks how the sent-packet history prints itself. An empty history gives "[]", and packets 1 to
 * 5 give "[1-5]". The return value is the length of the printed text.
 */
#include "mpq/sendctl/mpq_senhist.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SenhistTest, EmptyThenRangeFromOne) {
    mpq_senhist hist;
    mpq_senhist_init(&hist);
    char buf[32];
    EXPECT_EQ(2u, mpq_senhist_tostr(&hist, buf, sizeof(buf)));
    EXPECT_STREQ("[]", buf);
    for (uint64_t packno = 1; packno <= 5; ++packno) mpq_senhist_add(&hist, packno);
    EXPECT_EQ(5u, mpq_senhist_tostr(&hist, buf, sizeof(buf)));
    EXPECT_STREQ("[1-5]", buf);
}

TEST(SenhistTest, ShortBufferIsCutButTheNeededLengthIsReturned) {
    mpq_senhist hist;
    mpq_senhist_init(&hist);
    mpq_senhist_add(&hist, 123456);
    char buf[5];
    // Adding only 123456 still prints "[1-123456]". The 5-byte buffer keeps four characters and
    // the terminator, and the return value is the full 10-character length.
    EXPECT_EQ(strlen("[1-123456]"), mpq_senhist_tostr(&hist, buf, sizeof(buf)));
    EXPECT_STREQ("[1-1", buf);
}

}  // namespace
