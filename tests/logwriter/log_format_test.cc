// Line and block format: the formatter's line, the TEA units and their plain
// tail, the key rules, the sequence counter, taking over a block left in an
// area, and the reader finding blocks past damage.
#include <cstring>

#include "log_test_util.h"
#include "tamsel/quill/src/log_base_buffer.h"
#include "tamsel/quill/src/log_formater.h"

using namespace lwtest;

namespace {

// Runs the formatter into a PtrBuffer that starts empty over a zeroed area of the given size, then
// trims the string to the length written.
std::string Format(const QuillerInfo_t* info, const char* body, size_t area = 16384) {
    std::string out(area, '\0');
    PtrBuffer buff(out.data(), 0, out.size());
    log_formater(info, body, buff);
    out.resize(buff.Length());
    return out;
}

TEST(LogFormater, Lines) {
    QuillerInfo_t info = QuillerInfo_t::Make(kLevelWarn, "tag", "/a/b/file.cc", "Func", 42);
    // pid and tid are set by hand so that the line is predictable. A tid equal to maintid is
    // printed with a trailing asterisk.
    info.pid = 10;
    info.tid = 11;
    info.maintid = 11;
    QuillerInfo_t other = info;
    other.tid = 12;
    other.tag = nullptr;
    other.filename = "dir/";
    other.func_name = nullptr;
    struct Case {
        const QuillerInfo_t* info;
        const char* body;
        std::string want;
        const char* why;
    } cases[] = {
        {&info, "hello", "[W][][10, 11*][tag][file.cc:42, Func][hello\n", "main thread, no time"},
        {&info, "ends\n", "[W][][10, 11*][tag][file.cc:42, Func][ends\n", "no second line feed"},
        {&info, nullptr, "[F][][10, 11*][tag][file.cc:42, Func][error!! NULL==_logbody\n",
         "null body is Fatal"},
        {&other, "x", "[W][][10, 12][][dir/:42, ][x\n", "path ending in a slash stays whole"},
        {nullptr, "header line", "header line\n", "no record: body only"},
    };
    // Each line is [level][time][pid, tid][tag][file:line, func][body followed by a single line
    // feed. A null tag or function leaves its field empty.
    for (const Case& c : cases) EXPECT_EQ(Format(c.info, c.body), c.want) << c.why;
}

TEST(LogFormater, TimeAndLevelOutsideTheTable) {
    // Level 9 is outside the level table and prints as "?". The time is local date and time, with
    // 678000 microseconds shown as .678.
    QuillerInfo_t info = QuillerInfo_t::Make(static_cast<TLogLevel>(9), "", "", "", 0);
    info.timeval = {LocalTime(2026, 1, 2, 3, 4, 5), 678000};
    std::string line = Format(&info, "b");
    EXPECT_EQ(line.substr(0, 4), "[?][");
    EXPECT_NE(line.find("2026-01-02 "), std::string::npos);
    EXPECT_NE(line.find(" 03:04:05.678]"), std::string::npos);
}

TEST(LogFormater, LongBodyIsCutAndFullAreaGivesTheErrorLine) {
    QuillerInfo_t info = QuillerInfo_t::Make(kLevelInfo, "", "", "", 0);
    info.pid = info.tid = info.maintid = 1;
    std::string body(70000, 'a');
    std::string head = Format(&info, "");
    // The head without its line feed is the fixed prefix that comes before the body.
    head.pop_back();  // its line feed
    std::string line = Format(&info, body.c_str());
    // The 70000-byte body is cut, so the line is 16384 - 130 bytes plus one line feed. With head
    // size h, the body part keeps 16384 - h - 130 bytes.
    EXPECT_EQ(line.size(), 16384 - 130 + 1);
    EXPECT_EQ(line.size() - head.size() - 1, 16384 - head.size() - 130);

    std::string area(6000, '\0');
    PtrBuffer buff(area.data(), 0, area.size());
    // Position and length are set to 1000, which leaves 5000 bytes, at most 5*1024. The formatter
    // writes a Fatal error line there instead of the record.
    buff.Length(1000, 1000);
    log_formater(&info, "x", buff);
    EXPECT_EQ(std::string(area.data() + 1000, buff.Length() - 1000),
              "[F]log_size <= 5*1024, err(1, 1)\n");
}

TEST(LogCryptTest, ThirteenBytesEncipherOneUnitThenTwo) {
    LogCrypt crypt(PublicKeyHex().c_str());
    ASSERT_TRUE(crypt.IsCrypt());
    uint8_t data[16], orig[16];
    for (int i = 0; i < 16; ++i) orig[i] = data[i] = static_cast<uint8_t>(i * 7);
    size_t remain = 0;
    // 13 bytes give one enciphered 8-byte unit, and the other 5 stay plain and are counted in
    // remain.
    crypt.CryptAsyncLog(reinterpret_cast<char*>(data), 13, remain);
    EXPECT_EQ(remain, 5u);
    EXPECT_NE(memcmp(data, orig, 8), 0);
    EXPECT_EQ(memcmp(data + 8, orig + 8, 5), 0);
    // Three more bytes: the plain tail joins them in the second unit.
    crypt.CryptAsyncLog(reinterpret_cast<char*>(data + 8), 8, remain);
    EXPECT_EQ(remain, 0u);
    EXPECT_NE(memcmp(data + 8, orig + 8, 8), 0);
}

TEST(LogCryptTest, TeaRoundTripsAndUnitsAreIndependent) {
    // TEA works on 8-byte units with a key of four 32-bit words. Deciphering with the same key
    // restores the unit.
    const uint32_t key[4] = {1, 2, 3, 4};
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8];
    memcpy(b, a, 8);
    tea_encipher_unit(a, key);
    EXPECT_NE(memcmp(a, b, 8), 0);
    tea_decipher_unit(a, key);
    EXPECT_EQ(memcmp(a, b, 8), 0);
}

TEST(LogCryptTest, KeyTextRules) {
    std::string good = PublicKeyHex();
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    struct Case {
        std::string key;
        bool crypt;
        const char* why;
    } cases[] = {
        {good, true, "the project key"},
        {upper, true, "upper-case digits"},
        {good.substr(0, 127), false, "127 digits"},
        {good + "a", false, "129 digits"},
        {good.substr(0, 127) + "g", false, "a letter outside the hex digits"},
        {"", false, "empty"},
    };
    // Only a key of exactly 128 hex digits, in either case, turns encryption on and fills
    // PublicKey.
    for (const Case& c : cases) {
        LogCrypt crypt(c.key.c_str());
        EXPECT_EQ(crypt.IsCrypt(), c.crypt) << c.why;
        uint8_t zero[64] = {};
        EXPECT_EQ(memcmp(crypt.PublicKey(), zero, 64) != 0, c.crypt) << c.why;
    }
}

TEST(LogCryptTest, SequenceSkipsZeroAfterWrap) {
    // The counter is 16-bit. After 65535 it wraps to 1, so 0 is never handed out.
    LogCrypt::SetSeqForTesting(65534);
    EXPECT_EQ(LogCrypt::NextSeq(), 65535);
    EXPECT_EQ(LogCrypt::NextSeq(), 1);
    EXPECT_EQ(LogCrypt::NextSeq(), 2);
}

TEST(LogBufferTest, MagicsOfEachKind) {
    std::string area(kLogHeaderLen + 4096, '\0');
    struct Case {
        int compress;
        bool key;
        uint8_t sync, async;
    } cases[] = {{0, true, 6, 7}, {0, false, 8, 9}, {1, true, 10, 12}, {1, false, 11, 13}};
    for (const Case& c : cases) {
        std::string key = c.key ? PublicKeyHex() : "";
        std::unique_ptr<LogBaseBuffer> b;
        if (c.compress)
            b = std::make_unique<LogZstdBuffer>(area.data(), area.size(), true, key.c_str(), 6);
        else
            b = std::make_unique<LogZlibBuffer>(area.data(), area.size(), true, key.c_str());
        AutoBuffer sync;
        ASSERT_TRUE(b->Write("tip", 3, sync));
        EXPECT_EQ(static_cast<const uint8_t*>(sync.Ptr())[0], c.sync);
        // The sync block is the 3 text bytes plus 74: kLogHeaderLen and the end byte, which make
        // the 174 = 73 + 100 + 1 of the next test.
        EXPECT_EQ(sync.Length(), 3 + 74u);
        ASSERT_TRUE(b->Write("line\n", 5));
        // An async write builds its block in place, so the magic appears at area[0].
        EXPECT_EQ(static_cast<uint8_t>(area[0]), c.async);
        AutoBuffer out;
        b->Flush(out);
        EXPECT_EQ(static_cast<const uint8_t*>(out.Ptr())[0], c.async);
    }
}

TEST(LogBufferTest, LeftOverBlockIsTakenOverAndFlushedWhole) {
    std::string area(kBufferBlockLength, '\0');
    // Simulates a block left in the area with magic 7 and a length of 100 in the little-endian
    // field at offset 5.
    area[0] = 7;
    area[5] = 100;  // length 100
    memset(&area[kLogHeaderLen], 'x', 100);
    LogZlibBuffer b(area.data(), area.size(), true, "");
    // The constructor takes the block over as its current data.
    EXPECT_EQ(b.GetData().Length(), kLogHeaderLen + 100);
    AutoBuffer out;
    b.Flush(out);
    // Flush gives header, the 100 bytes and a zero end byte, then clears the whole area.
    ASSERT_EQ(out.Length(), 174u);
    EXPECT_EQ(static_cast<const char*>(out.Ptr())[173], 0);
    EXPECT_EQ(area, std::string(kBufferBlockLength, '\0'));
    // An empty area gives nothing.
    AutoBuffer none;
    b.Flush(none);
    EXPECT_EQ(none.Length(), 0u);
}

TEST(LogBufferTest, OverlongLeftOverLengthIsCut) {
    std::string area(1000, '\0');
    area[0] = 9;
    // 0x10 at offset 6 means 4096, more than the 1000-byte area holds, so the data length is cut
    // to 999 and one byte is left for the end byte.
    area[6] = 0x10;  // 4096
    LogZlibBuffer b(area.data(), area.size(), true, "");
    EXPECT_EQ(b.GetData().Length(), 999u);
}

// Stray bytes and a damaged block in front do not hide the blocks behind.
TEST(LogReaderTest, ResynchronisesPastStrayBytesAndDamage) {
    std::string area(kLogHeaderLen + 4096, '\0');
    LogZstdBuffer b(area.data(), area.size(), true, PublicKeyHex().c_str(), 3);
    b.Write("first line\n", 11);
    AutoBuffer block1, block2;
    b.Flush(block1);
    b.Write("second line\n", 12);
    b.Flush(block2);
    std::string one(static_cast<const char*>(block1.Ptr()), block1.Length());
    std::string two(static_cast<const char*>(block2.Ptr()), block2.Length());
    std::string damaged = one;
    damaged[damaged.size() - 1] = 'X';  // end byte gone
    // Layout: a lone magic byte, block one with a broken end byte, "junk", an intact block one, a
    // stray 0x0c, then block two. Only the two intact blocks are decoded.
    std::string file = "\x07" + damaged + "junk" + one + "\x0c" + two;
    auto r = logreader::ReadLogData(reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                                    PrivateKey());
    EXPECT_EQ(r.text, "first line\nsecond line\n");
    EXPECT_EQ(r.blocks, 2u);
}

TEST(LogReaderTest, PeriodLogsFindTheBlocksOfAnHourRange) {
    char tmpl[] = "/tmp/zv_period_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string file;
    for (int hour : {8, 9, 10, 11}) {
        // Each block takes its hour from the fake clock. The blocks have equal content, so they
        // have equal size.
        SetFakeClock(LocalTime(2026, 2, 2, hour, 30, 0));
        std::string area(kLogHeaderLen + 512, '\0');
        LogZlibBuffer b(area.data(), area.size(), true, "");
        b.Write("x\n", 2);
        AutoBuffer out;
        b.Flush(out);
        file.append(static_cast<const char*>(out.Ptr()), out.Length());
    }
    ResetClock();
    WriteFileBytes(tmpl, file);
    size_t block = file.size() / 4;
    unsigned long begin = 0, end = 0;
    std::string msg;
    // Hours 9 to 11 give offsets from the start of the 9 o'clock block to the start of the 11
    // o'clock block: block and 3*block. A reversed range fails.
    EXPECT_TRUE(LogBaseBuffer::GetPeriodLogs(tmpl, 9, 11, begin, end, msg)) << msg;
    EXPECT_EQ(begin, block);
    EXPECT_EQ(end, 3 * block);
    EXPECT_FALSE(LogBaseBuffer::GetPeriodLogs(tmpl, 11, 9, begin, end, msg));
    unlink(tmpl);
}

}  // namespace
