/*
 * Tests byte helpers: a zero check, bounded hex text in three forms, a hexdump, and address text.
 * Every output function writes into a caller buffer of a stated size. GuardedBuf puts '#' bytes
 * past that size, so each case can check that nothing is written beyond it and that the text ends
 * with a NUL inside it.
 */
#include "mpq/support/mpq_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Output buffer with guard bytes behind the usable size.
class GuardedBuf {
  public:
    // The buffer holds size plus 16 bytes, all '#' at first. Only the first size bytes are handed
    // to the function under test.
    explicit GuardedBuf(size_t size) : size_(size), mem_(size + kGuard, kFill) {}
    char *data() { return mem_.data(); }
    size_t size() const { return size_; }
    // Only the bytes past the stated size are checked.
    bool guard_intact() const {
        for (size_t i = size_; i < mem_.size(); ++i)
            if (mem_[i] != kFill) return false;
        return true;
    }
    std::string str() const { return std::string(mem_.data()); }

  private:
    static constexpr size_t kGuard = 16;
    static constexpr char kFill = '#';
    size_t size_;
    std::vector<char> mem_;
};

TEST(MpqUtilTest, IsZeroChecksWordsAndTail) {
    unsigned char buf[40] = {};
    EXPECT_EQ(1, mpq_is_zero(buf, 0));
    EXPECT_EQ(1, mpq_is_zero(buf, sizeof(buf)));
    EXPECT_EQ(1, mpq_is_zero(buf + 3, 21));  // unaligned start
    // 7 and 8 lie either side of an eight-byte boundary, 23 is in the middle, and 39 is the last
    // byte.
    for (size_t at : {0u, 7u, 8u, 23u, 39u}) {
        memset(buf, 0, sizeof(buf));
        buf[at] = 0x80;
        EXPECT_EQ(0, mpq_is_zero(buf, sizeof(buf))) << "non-zero byte at " << at;
    }
    memset(buf, 0, sizeof(buf));
    buf[20] = 1;
    EXPECT_EQ(1, mpq_is_zero(buf, 20)) << "byte past the length is not read";
}

// The format is "(shown/total)=0x", then uppercase hex, then "..." when bytes are left out. The
// third argument limits the bytes shown, but at most 512 are shown even when 1000 are allowed: 600
// bytes give 512 shown and 1024 digits.
TEST(MpqUtilTest, BinStrShowsBoundedPrefix) {
    const unsigned char two[] = {0x01, 0xAB};
    EXPECT_STREQ("(2/2)=0x01AB", mpq_get_bin_str(two, 2, 10));
    EXPECT_STREQ("(1/2)=0x01...", mpq_get_bin_str(two, 2, 1));
    EXPECT_STREQ("(0/0)=0x", mpq_get_bin_str(two, 0, 10));

    std::vector<unsigned char> big(600, 0xEE);
    std::string s = mpq_get_bin_str(big.data(), big.size(), 1000);
    std::string prefix = "(512/600)=0x";
    ASSERT_EQ(prefix.size() + 1024 + 3, s.size());
    EXPECT_EQ(prefix, s.substr(0, prefix.size()));
    EXPECT_EQ(std::string(1024, 'E'), s.substr(prefix.size(), 1024));
    EXPECT_EQ("...", s.substr(s.size() - 3));
}

// Hex is lowercase, and the return counts the bytes written including the NUL. For size 6, pairs
// start at positions 0 and 2, but 4 is not below 6 - 2, which gives "0a0b" and 5. A size of 0
// writes nothing and returns 0.
TEST(MpqUtilTest, HexEncodeCutsToFitNul) {
    const unsigned char data[] = {0x0A, 0x0B, 0xFF};
    struct {
        size_t out_size;
        const char *text;
        size_t ret;
    } cases[] = {
        {7, "0a0bff", 7}, {16, "0a0bff", 7},
        {6, "0a0b", 5},  // a pair only while the position is below size - 2
        {3, "0a", 3},     {2, "", 1},
        {1, "", 1},
    };
    for (const auto &c : cases) {
        GuardedBuf out(c.out_size);
        EXPECT_EQ(c.ret, mpq_hex_encode(data, sizeof(data), out.data(), out.size())) << c.out_size;
        EXPECT_EQ(c.text, out.str()) << c.out_size;
        EXPECT_TRUE(out.guard_intact()) << c.out_size;
    }
    GuardedBuf none(0);
    EXPECT_EQ(0u, mpq_hex_encode(data, sizeof(data), none.data(), 0));
    EXPECT_TRUE(none.guard_intact());
}

// Hex is uppercase, and the return is the text length without the NUL. A pair is written only when
// it and the NUL both fit, and a cut output has its last character replaced by '!'. Size 8 fits
// three pairs, "0A0B0C", which becomes "0A0B0!". Size 2 fits no pair.
TEST(MpqUtilTest, HexStrMarksCutOutput) {
    const unsigned char data[] = {0x0A, 0x0B, 0x0C, 0x0D};
    struct {
        size_t len, out_size;
        const char *text;
        size_t ret;
    } cases[] = {
        {4, 9, "0A0B0C0D", 8}, {4, 6, "0A0!", 4},
        {4, 8, "0A0B0!", 6},   {4, 2, "", 0},  // nothing written, so nothing to mark
        {0, 4, "", 0},
    };
    for (const auto &c : cases) {
        GuardedBuf out(c.out_size);
        EXPECT_EQ(c.ret, mpq_hexstr(data, c.len, out.data(), out.size())) << c.out_size;
        EXPECT_EQ(c.text, out.str()) << c.out_size;
        EXPECT_TRUE(out.guard_intact()) << c.out_size;
    }
}

// Each line has a four-digit hex offset, two groups of eight bytes, and the bytes as text between
// bars, with 0x00 and 0x7F shown as '.'. Every line is 75 characters including its newline.
class HexdumpTest : public ::testing::Test {
  protected:
    static constexpr const char *kLine0 =
        "0000  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n";
    std::string line1() const {
        // Spaces stand in for the missing byte columns so the bar lines up with the first line.
        // The text column is filled out with dots to 16 characters.
        return "0010  51 00 7F 54" + std::string(39, ' ') + "|Q..T" + std::string(12, '.') + "|\n";
    }
    const char data_[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',    'I',    'J',
                            'K', 'L', 'M', 'N', 'O', 'P', 'Q', '\x00', '\x7F', 'T'};
};

TEST_F(HexdumpTest, TwoLinesWithPaddedTail) {
    GuardedBuf out(200);
    // The return is the text length without the NUL: 2 x 75 = 150.
    ASSERT_EQ(150u, mpq_hexdump(data_, sizeof(data_), out.data(), out.size()));
    EXPECT_EQ(std::string(kLine0) + line1(), out.str());
    EXPECT_EQ(75u, line1().size());
}

// Only whole lines are written, plus the NUL. When the size is exactly a multiple of 75, the NUL
// takes the place of the last line's newline, so 150 gives the second line cut to 74 characters.
// 149 gives one line, 75 gives the first line without its newline, and 74 gives nothing.
TEST_F(HexdumpTest, OnlyWholeLinesFit) {
    struct {
        size_t out_size;
        std::string text;
        const char *what;
    } cases[] = {
        {151, std::string(kLine0) + line1(), "two lines and the NUL"},
        {150, std::string(kLine0) + line1().substr(0, 74), "full: NUL takes the last byte"},
        {149, kLine0, "second line does not fit"},
        {75, std::string(kLine0).substr(0, 74), "one line, full"},
        {74, "", "no line fits"},
        {1, "", "room for the NUL only"},
    };
    for (const auto &c : cases) {
        GuardedBuf out(c.out_size);
        EXPECT_EQ(c.text.size(), mpq_hexdump(data_, sizeof(data_), out.data(), out.size()))
            << c.what;
        EXPECT_EQ(c.text, out.str()) << c.what;
        EXPECT_TRUE(out.guard_intact()) << c.what;
    }
}

TEST_F(HexdumpTest, LongDumpKeepsLineWidth) {
    // The output is sized to exactly all lines plus the NUL. A newline every 75 bytes over all
    // 0x1010 lines shows that the width does not change as the offset grows.
    std::vector<char> big(0x1010 * 16, 'z');  // past the three-digit line number
    std::vector<char> out(big.size() / 16 * 75 + 1);
    ASSERT_EQ(out.size() - 1, mpq_hexdump(big.data(), big.size(), out.data(), out.size()));
    for (size_t i = 74; i < out.size() - 1; i += 75) ASSERT_EQ('\n', out[i]) << i;
}

// IPv4 prints as "address:port", and IPv6 prints without brackets. A non-IP family prints a marker
// with its number and port 0. Cut outputs keep what fits before the NUL: 8 bytes hold the
// 7-character address but no colon. The return is the length of the text written.
TEST(MpqUtilTest, SockaddrToText) {
    sockaddr_in in4 = {};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(443);
    inet_pton(AF_INET, "1.2.3.4", &in4.sin_addr);
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8080);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;

    struct {
        const sockaddr *sa;
        size_t out_size;
        const char *text;
    } cases[] = {
        {(const sockaddr *)&in4, 64, "1.2.3.4:443"},
        {(const sockaddr *)&in6, 64, "2001:db8::1:8080"},
        {(const sockaddr *)&un, 64, "<invalid family 1>:0"},
        {(const sockaddr *)&in4, 8, "1.2.3.4"},     // address fills it: no port
        {(const sockaddr *)&in4, 10, "1.2.3.4:4"},  // port cut
        {(const sockaddr *)&un, 10, "<invalid "},
    };
    for (const auto &c : cases) {
        GuardedBuf out(c.out_size);
        EXPECT_EQ(strlen(c.text), mpq_sockaddr2str(c.sa, out.data(), out.size())) << c.text;
        EXPECT_EQ(c.text, out.str());
        EXPECT_TRUE(out.guard_intact()) << c.text;
    }
}

}  // namespace
