/*
 * Checks the table of protocol versions: index-to-tag and tag-to-index conversion and back,
 * parsing text as a tag or a name, building a wire list of tags from a bitmask of indices, and the
 * fast tag lookup.
 */
#include "mpq/wire/mpq_version.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(VersionTest, DoduziIsIndexZeroWithItsTag) {
    const unsigned char tag[4] = {0xBC, 0x02, 0x00, 0x00};
    uint32_t v = mpq_ver2tag(MPQ_VER_DODUZI);
    EXPECT_EQ(0, memcmp(&v, tag, 4));
    EXPECT_EQ(0, mpq_tag2ver(v));
    EXPECT_STREQ("DODUZI", mpq_ver2str[0]);
    // An index past the table gives tag 0, and a tag not in the table gives -1.
    EXPECT_EQ(0u, mpq_ver2tag(N_MPQ_VERSIONS));
    EXPECT_EQ(-1, mpq_tag2ver(0x12345678));
}

TEST(VersionTest, EveryTagMapsBackToItsIndex) {
    for (unsigned v = 0; v < N_MPQ_VERSIONS; ++v) EXPECT_EQ((int)v, mpq_tag2ver(mpq_ver2tag(v)));
}

// Text is tried as a 4-byte tag first and then as a name without regard to case; a prefix of a
// name, such as "h3-2", matches nothing.
TEST(VersionTest, NamesAndTagsAreLookedUp) {
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"Q039", 1},     {"q039", 1},  // as a tag, then as a name without case
        {"doduzi", 0},   {"h3-29", 6}, {"H3", 7},    {"FF00001B", 5}, {"h3-v2", 8},
        {"RESERVED", 9}, {"Q999", -1}, {"h3-2", -1}, {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, mpq_str2ver(c.text, strlen(c.text))) << c.text;
}

TEST(VersionTest, GenVerTagsFitsOrFails) {
    unsigned char buf[40];
    // Bit i of the mask selects index i. 0x1DF sets bits 0 to 4 and 6 to 8, so eight 4-byte tags
    // fill 32 bytes in index order and index 5 is left out.
    EXPECT_EQ(32, mpq_gen_ver_tags(buf, 32, 0x1DF));
    EXPECT_EQ(0, memcmp(buf, "\xBC\x02\x00\x00Q039Q043Q046Q050", 20));
    EXPECT_EQ(0, memcmp(buf + 20, "\xFF\x00\x00\x1D\x00\x00\x00\x01\x6B\x33\x43\xCF", 12));
    // The same eight tags do not fit in 28 bytes, so the whole call fails.
    EXPECT_EQ(-1, mpq_gen_ver_tags(buf, 28, 0x1DF));
    // Bit 10 names no version, so the mask is refused.
    EXPECT_EQ(-1, mpq_gen_ver_tags(buf, sizeof(buf), 1u << 10));
    EXPECT_EQ(0, mpq_gen_ver_tags(buf, 0, 0));
}

// Only some tags resolve to their own index here. The Q039 and DODUZI tags give 10, not 1 and 0.
TEST(VersionTest, FastLookupKnowsOnlyTheLaterVersions) {
    const struct {
        unsigned char tag[4];
        int expected;
    } cases[] = {
        {{'Q', '0', '4', '6'}, 3},     {{'Q', '0', '5', '0'}, 4}, {{0xFF, 0, 0, 0x1D}, 6},
        {{0x1A, 0x2A, 0x3A, 0x4A}, 9}, {{0, 0, 0, 0}, 11},        {{'Q', '0', '3', '9'}, 10},
        {{0xBC, 0x02, 0, 0}, 10},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, mpq_tag2ver_fast(c.tag));
}

}  // namespace
