// The appender end to end: lines written through it come back from the day
// files through the reader, under both compressions, with and without a
// key, across block boundaries and a day change; a killed writer's block is
// recovered from the cache file at the next open; bad cache files, bad keys
// and writes racing close do no harm.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "log_test_util.h"
#include "tamsel/quill/src/log_base_buffer.h"
#include "tamsel/quill/src/quiller_appender.h"

using namespace lwtest;
namespace fs = boost::filesystem;

namespace {

// A line whose body is hard to compress, so blocks fill up.
void WriteLine(int n, std::mt19937& rng, TLogLevel level = kLevelInfo) {
    char payload[97];
    for (int i = 0; i < 96; ++i) payload[i] = "0123456789abcdef"[rng() % 16];
    payload[96] = '\0';
    Quiller(level, "test", __FILE__, __func__, __LINE__)("line-%d. %s", n, payload);
}

struct Mode {
    int compress_mode;
    bool with_key;
    const char* name;
};

class AppenderRoundTrip : public LogDirTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(AppenderRoundTrip, EveryLineComesBackInOrderAcrossBlocks) {
    SetFakeClock(LocalTime(2026, 3, 14, 10, 0, 0));
    appender_open(Config(GetParam().compress_mode, GetParam().with_key));
    std::mt19937 rng(7);
    const int kLines = 3000;
    for (int i = 0; i < kLines; ++i) {
        WriteLine(i, rng);
        if (i % 400 == 399) appender_flush_sync();  // a block boundary
    }
    appender_close();

    auto r = ReadLog(dir_ + "/logs/" + DayFileName("T", g_fake_now));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_GE(r.blocks, 8u);  // seven synchronous flushes and the close, at least
    EXPECT_EQ(MarkedNumbers(r.text, "line-"), Range(0, kLines));
    EXPECT_NE(r.text.find("TAMSEL_PATH: master"), std::string::npos);
    EXPECT_NE(r.text.find("$$$$$$$$$$"), std::string::npos);

    // Enciphered blocks cannot be read without the private key.
    auto plain = ReadLog(dir_ + "/logs/" + DayFileName("T", g_fake_now), nullptr);
    EXPECT_EQ(plain.errors.empty(), !GetParam().with_key);
}

TEST_P(AppenderRoundTrip, DayChangeSplitsLinesOverTwoFiles) {
    time_t day1 = LocalTime(2026, 3, 14, 23, 59, 50);
    SetFakeClock(day1);
    appender_open(Config(GetParam().compress_mode, GetParam().with_key));
    std::mt19937 rng(9);
    for (int i = 0; i < 50; ++i) WriteLine(i, rng);
    appender_flush_sync();
    time_t day2 = day1 + 20;
    g_fake_now = day2;
    for (int i = 50; i < 100; ++i) WriteLine(i, rng);
    appender_close();

    auto r1 = ReadLog(dir_ + "/logs/" + DayFileName("T", day1));
    auto r2 = ReadLog(dir_ + "/logs/" + DayFileName("T", day2));
    EXPECT_EQ(MarkedNumbers(r1.text, "line-"), Range(0, 50));
    EXPECT_EQ(MarkedNumbers(r2.text, "line-"), Range(50, 100));
}

INSTANTIATE_TEST_SUITE_P(Modes, AppenderRoundTrip,
                         ::testing::Values(Mode{0, true, "DeflateKey"}, Mode{0, false, "Deflate"},
                                           Mode{1, true, "ZstdKey"}, Mode{1, false, "Zstd"}),
                         [](const auto& info) { return std::string(info.param.name); });

using AppenderTest = LogDirTest;

// Output of the logreader tool with the project's private key.
std::string RunReaderTool(const std::string& path) {
    std::string cmd = std::string(ZV_LW_READER_TOOL) + " -K " + ZV_LW_KEY_DIR +
                      "/default_private_key.hex " + path;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), p)) > 0) out.append(piece, n);
    EXPECT_EQ(pclose(p), 0);
    return out;
}

// Forks a writer that logs `lines` lines, reports, and is killed with SIGKILL.
void RunKilledWriter(const QuillConfig& config, int lines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        quiller_SetLevel(kLevelVerbose);
        appender_open(config);
        WaitForAsyncThreadToSleep();
        std::mt19937 rng(3);
        for (int i = 0; i < lines; ++i) WriteLine(i, rng);
        char done = 1;
        if (write(fds[1], &done, 1) != 1) _exit(1);
        while (true) pause();
    }
    close(fds[1]);
    char done = 0;
    ASSERT_EQ(read(fds[0], &done, 1), 1);
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(AppenderTest, KilledWriterBlockIsRecoveredAtNextOpen) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        QuillConfig config = Config(mode, true, mode ? "Z" : "D");
        RunKilledWriter(config, 200);

        // The cache file alone holds the lines.
        std::string cache_path = config.logdir + "/" + config.nameprefix + ".mmap3";
        auto cached = ReadLog(cache_path);
        std::vector<int> tail = MarkedNumbers(cached.text, "line-");
        EXPECT_EQ(tail, Range(0, 200));
        // The command-line reader prints the same text.
        EXPECT_EQ(RunReaderTool(cache_path), cached.text);

        appender_open(config);
        appender_close();
        auto r = ReadLog(config.logdir + "/" + DayFileName(config.nameprefix, time(nullptr)));
        EXPECT_EQ(MarkedNumbers(r.text, "line-"), Range(0, 200));
        size_t begin = r.text.find("~~~~~ begin of mmap ~~~~~");
        size_t first = r.text.find("line-0.");
        size_t end = r.text.find("~~~~~ end of mmap ~~~~~[");
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LT(begin, first);
        EXPECT_LT(first, end);
        // The recovered block comes before the new run's header lines.
        EXPECT_LT(end, r.text.rfind("TAMSEL_PATH: master"));
        // After a clean close the cache is all zeros: the next open adds no tips.
        std::string cache = ReadFileBytes(config.logdir + "/" + config.nameprefix + ".mmap3");
        EXPECT_EQ(cache, std::string(kBufferBlockLength, '\0'));
    }
}

// A cache file holding one block of the given lines, written through a
// block buffer as a crashed writer leaves it, then cut or grown to size.
std::string CacheWithBlock(int lines, const std::string& key) {
    std::string area(kBufferBlockLength, '\0');
    LogZlibBuffer buffer(area.data(), area.size(), true, key.c_str());
    for (int i = 0; i < lines; ++i) {
        std::string line = "cached-" + std::to_string(i) + ". some text\n";
        buffer.Write(line.data(), line.size());
    }
    return area;
}

TEST_F(AppenderTest, CacheFileOfWrongSizeIsResizedAndItsBlockRecovered) {
    std::string block_area = CacheWithBlock(20, PublicKeyHex());
    uint32_t body = LogCrypt::GetLogLen(block_area.data(), block_area.size());
    struct Case {
        size_t size;
        const char* why;
    } cases[] = {
        {kLogHeaderLen + body + 1 + 7, "cut short behind the block"},
        {kBufferBlockLength + 4096, "grown by something else"},
        {kBufferBlockLength * 3, "three times the size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        QuillConfig config = Config(0, true, "S" + std::to_string(c.size));
        fs::create_directories(config.logdir);
        std::string bytes = block_area;
        bytes.resize(c.size, '\0');
        WriteFileBytes(config.logdir + "/" + config.nameprefix + ".mmap3", bytes);

        appender_open(config);
        Quiller(kLevelInfo, "t")("after reopen");
        appender_close();

        EXPECT_EQ(fs::file_size(config.logdir + "/" + config.nameprefix + ".mmap3"),
                  kBufferBlockLength);
        auto r = ReadLog(config.logdir + "/" + DayFileName(config.nameprefix, time(nullptr)));
        EXPECT_EQ(MarkedNumbers(r.text, "cached-"), Range(0, 20));
        EXPECT_NE(r.text.find("after reopen"), std::string::npos);
    }
}

TEST_F(AppenderTest, CacheFileCutInsideTheBlockGivesTheLinesBeforeTheCut) {
    std::string area = CacheWithBlock(200, "");
    uint32_t body = LogCrypt::GetLogLen(area.data(), area.size());
    QuillConfig config = Config(0, false, "C");
    fs::create_directories(config.logdir);
    area.resize(kLogHeaderLen + body / 2);
    WriteFileBytes(config.logdir + "/C.mmap3", area);

    appender_open(config);
    appender_close();
    auto r = ReadLog(config.logdir + "/" + DayFileName("C", time(nullptr)), nullptr);
    std::vector<int> got = MarkedNumbers(r.text, "cached-");
    ASSERT_GT(got.size(), 10u);
    EXPECT_EQ(got, Range(0, static_cast<int>(got.size())));
}

// An asynchronous block of the lines "<marker>N. ..." for N below `lines`,
// as a block buffer leaves it in its area (the cache of a killed writer),
// and the finished copy that a block write puts into the day file.
struct BufferedBlock {
    std::string area;
    std::string sealed;
};

BufferedBlock MakeBufferedBlock(int compress_mode, const std::string& key,
                                const std::string& marker, int lines) {
    BufferedBlock b;
    b.area.assign(kBufferBlockLength, '\0');
    std::unique_ptr<LogBaseBuffer> buffer;
    if (compress_mode == 1)
        buffer =
            std::make_unique<LogZstdBuffer>(b.area.data(), b.area.size(), true, key.c_str(), 6);
    else
        buffer = std::make_unique<LogZlibBuffer>(b.area.data(), b.area.size(), true, key.c_str());
    for (int i = 0; i < lines; ++i) {
        std::string line = marker + std::to_string(i) + ". some text of the line\n";
        EXPECT_TRUE(buffer->Write(line.data(), line.size()));
    }
    AutoBuffer out;
    EXPECT_TRUE(buffer->Seal(out));
    b.sealed.assign(static_cast<const char*>(out.Ptr()), out.Length());
    return b;
}

// A writer killed while it wrote the cached block leaves the day file's
// whole blocks, then a copy of that block cut short. The next open cuts the
// copy off before it writes the block again: the day file holds whole
// blocks only, and every line once. A tail that is not the cached block cut
// short is left for the reader, which skips it as before.
TEST_F(AppenderTest, TornCopyOfTheCachedBlockIsCutOffBeforeTheBlockIsWrittenAgain) {
    for (int mode : {0, 1}) {
        const bool with_key = mode == 0;
        SCOPED_TRACE(with_key ? "deflate with a key" : "zstd without a key");
        const std::string key = with_key ? PublicKeyHex() : "";
        // The copy was sealed an hour before the open: only its end hour differs.
        SetFakeClock(LocalTime(2026, 5, 20, 10, 20, 0));
        const std::string earlier_block = MakeBufferedBlock(mode, key, "earlier-", 30).sealed;
        AutoBuffer tip;
        LogCrypt::MakeSyncBlock("earlier tip\n", 12, with_key ? 6 : 11,
                                reinterpret_cast<const uint8_t*>(earlier_block.data()) + 9, tip);
        const std::string earlier =
            std::string(static_cast<const char*>(tip.Ptr()), tip.Length()) + earlier_block;
        const BufferedBlock cached = MakeBufferedBlock(mode, key, "cached-", 200);
        const std::string other = MakeBufferedBlock(mode, key, "other-", 200).sealed;
        const std::string& copy = cached.sealed;
        const size_t body = copy.size() - kLogHeaderLen - kLogTailerLen;
        auto cut = [&](size_t n) { return copy.substr(0, n); };

        struct Case {
            const char* why;
            std::string head, tail;
            bool cut_off;  // the tail goes
            bool damaged;  // the reader still skips bytes
        } cases[] = {
            {"nothing after the last whole block", earlier, "", false, false},
            {"cut after the magic", earlier, cut(1), true, false},
            {"cut inside the header's key", earlier, cut(40), true, false},
            {"cut after the header", earlier, cut(kLogHeaderLen), true, false},
            {"cut inside the body", earlier, cut(kLogHeaderLen + body / 2), true, false},
            {"cut before the end byte", earlier, cut(copy.size() - 1), true, false},
            {"the cut copy is the whole file", "", cut(kLogHeaderLen + body / 2), true, false},
            {"whole copy, the cache was not cleared", earlier, copy, false, false},
            {"another block cut short", earlier, other.substr(0, kLogHeaderLen + body / 2), false,
             true},
            {"stray bytes before the first block", "stray" + earlier, cut(kLogHeaderLen + body / 2),
             false, true},
        };
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.why);
            g_fake_now = LocalTime(2026, 5, 20, 11, 20, 0);
            QuillConfig config = Config(mode, with_key, "R" + std::to_string(n++));
            fs::create_directories(config.logdir);
            const std::string path =
                config.logdir + "/" + DayFileName(config.nameprefix, g_fake_now);
            WriteFileBytes(config.logdir + "/" + config.nameprefix + ".mmap3", cached.area);
            WriteFileBytes(path, c.head + c.tail);

            appender_open(config);
            appender_close();

            // What is kept of the file stays as it was; the recovery follows it.
            const std::string file = ReadFileBytes(path);
            const size_t kept = c.head.size() + (c.cut_off ? 0 : c.tail.size());
            ASSERT_GE(file.size(), kept);
            EXPECT_EQ(file.compare(0, kept, c.head + c.tail, 0, kept), 0);
            auto after =
                logreader::ReadLogData(reinterpret_cast<const uint8_t*>(file.data()) + kept,
                                       file.size() - kept, PrivateKey());
            EXPECT_EQ(after.text.rfind("~~~~~ begin of mmap ~~~~~", 0), 0u)
                << after.text.substr(0, 200);

            auto r = ReadLog(path);
            EXPECT_EQ(r.skipped.empty(), !c.damaged)
                << (r.skipped.empty() ? "" : r.skipped.front().why);
            if (!c.damaged) {
                EXPECT_TRUE(r.errors.empty()) << r.errors.front();
            }
            // No line is lost: the cut bytes were the cached block's.
            std::vector<int> lines = MarkedNumbers(r.text, "cached-");
            if (c.damaged) {
                std::sort(lines.begin(), lines.end());
                lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
            }
            EXPECT_EQ(lines, Range(0, 200));
            const bool has_earlier = !c.head.empty();
            EXPECT_EQ(MarkedNumbers(r.text, "earlier-"), has_earlier ? Range(0, 30) : Range(0, 0));
            EXPECT_EQ(r.text.find("earlier tip") != std::string::npos, has_earlier);
        }
    }
}

// A bad key never means plain text: the open says it was refused, the file
// and the console say so, and the blocks are enciphered with the key in
// force (the last key an open took), so the day file opens with that key's
// private half and with no other.
TEST_F(AppenderTest, InvalidKeyIsRefusedAndTheKeyInForceEnciphers) {
    const KeyPair inForce = NewKeyPair();
    QuillConfig first = Config(1, false, "K");
    first.pub_key = inForce.publicHex;
    EXPECT_TRUE(appender_open(first));
    appender_close();
    appender_set_console_fun(kConsolePrintf);
    int n = 0;
    for (const auto& [why, key] : BadKeys()) {
        SCOPED_TRACE(why);
        for (int compress_mode : {0, 1}) {
            QuillConfig config = Config(compress_mode, false, "K" + std::to_string(n++));
            config.pub_key = key;
            testing::internal::CaptureStdout();
            EXPECT_FALSE(appender_open(config));
            Quiller(kLevelInfo, "t")("secret line");
            appender_close();
            fflush(stdout);
            std::string console = testing::internal::GetCapturedStdout();
            EXPECT_NE(console.find(kLogKeyRefusedWarning), std::string::npos);

            std::string path = config.logdir + "/" + DayFileName(config.nameprefix, time(nullptr));
            auto r = ReadLog(path, inForce.priv);
            EXPECT_TRUE(r.errors.empty());
            EXPECT_NE(r.text.find(kLogKeyRefusedWarning), std::string::npos);
            EXPECT_NE(r.text.find("secret line"), std::string::npos);
            std::string bytes = ReadFileBytes(path);
            for (const auto& b :
                 logreader::FindBlocks(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                EXPECT_TRUE(b.magic == 6 || b.magic == 7 || b.magic == 10 || b.magic == 12)
                    << int(b.magic);  // blocks of a writer with a key
            auto other = ReadLog(path, PrivateKey());
            EXPECT_EQ(other.text.find("secret line"), std::string::npos);
        }
    }
    // The refused keys left the key in force as it was; an open that is
    // already open answers for its key all the same.
    QuillConfig again = Config(0, false, "K");
    again.pub_key = inForce.publicHex;
    EXPECT_TRUE(appender_open(again));
    QuillConfig bad = again;
    bad.pub_key = BadKeys().front().second;
    EXPECT_FALSE(appender_open(bad));
}

TEST_F(AppenderTest, WritesRacingCloseAndAfterCloseTouchNothingFreed) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop, t] {
            std::mt19937 rng(t);
            for (int i = 0; !stop.load(); ++i) WriteLine(i, rng, i % 50 ? kLevelInfo : kLevelFatal);
        });
    }
    for (int round = 0; round < 15; ++round) {
        appender_open(Config(round % 2, round % 3 == 0));
        appender_flush_sync();
        appender_close();
    }
    stop = true;
    for (auto& w : writers) w.join();
    std::mt19937 rng(1);
    WriteLine(0, rng);  // after close: goes nowhere
    appender_flush_sync();
}

TEST_F(AppenderTest, SecondOpenLeavesFirstInPlaceAndSaysSo) {
    SetFakeClock(LocalTime(2026, 5, 1, 12, 0, 0));
    appender_open(Config(0, true, "First"));
    QuillConfig second = Config(0, true, "Second");
    second.logdir = dir_ + "/other";
    appender_open(second);
    Quiller(kLevelInfo, "t")("into the first");
    appender_close();
    auto r = ReadLog(dir_ + "/logs/" + DayFileName("First", g_fake_now));
    EXPECT_NE(
        r.text.find("appender has already been opened. _dir:" + dir_ + "/other _nameprefix:Second"),
        std::string::npos);
    EXPECT_NE(r.text.find("into the first"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ + "/other"));
}

TEST_F(AppenderTest, SynchronousModeWritesEachLineAtOnce) {
    SetFakeClock(LocalTime(2026, 5, 2, 9, 0, 0));
    QuillConfig config = Config(0, true);
    config.mode = kAppenderSync;
    appender_open(config);
    Quiller(kLevelWarn, "t")("line-0.");
    auto r = ReadLog(dir_ + "/logs/" + DayFileName("T", g_fake_now));
    EXPECT_EQ(MarkedNumbers(r.text, "line-"), std::vector<int>{0});
    appender_close();
}

TEST_F(AppenderTest, ClockJumpForwardIsNotedInTheNewFile) {
    time_t t0 = LocalTime(2026, 6, 1, 8, 0, 0);
    SetFakeClock(t0);
    appender_open(Config(0, false));
    appender_flush_sync();
    g_fake_now = t0 + 2 * 86400;
    Quiller(kLevelInfo, "t")("later");
    appender_flush_sync();
    auto r = ReadLog(dir_ + "/logs/" + DayFileName("T", g_fake_now), nullptr);
    EXPECT_NE(r.text.find("[F][ last log file:" + dir_ + "/logs/" + DayFileName("T", t0)),
              std::string::npos);
    // Set back: flushes continue into the last file.
    g_fake_now = t0 - 86400;
    Quiller(kLevelInfo, "t")("back in time");
    appender_close();
    EXPECT_FALSE(fs::exists(dir_ + "/logs/" + DayFileName("T", t0 - 86400)));
    r = ReadLog(dir_ + "/logs/" + DayFileName("T", t0 + 2 * 86400), nullptr);
    EXPECT_NE(r.text.find("back in time"), std::string::npos);
}

}  // namespace

namespace {

// Write hook that logs again from inside the appender, `g_reenter` levels deep.
int g_reenter = 0;
void Reenter(const QuillerInfo_t*, const char*) {
    if (g_reenter-- > 0) Quiller(kLevelInfo, "t")("nested %d", g_reenter);
}

TEST_F(AppenderTest, RecursiveWritesAreReportedNotWritten) {
    SetFakeClock(LocalTime(2026, 5, 3, 9, 0, 0));
    appender_open(Config(1, false));
    g_reenter = 1;
    g_log_write_callback = &Reenter;
    Quiller(kLevelInfo, "t")("outer");
    g_reenter = 12;
    Quiller(kLevelInfo, "t")("deep");
    g_log_write_callback = nullptr;
    Quiller(kLevelInfo, "t")("after");
    appender_close();
    auto r = ReadLog(dir_ + "/logs/" + DayFileName("T", g_fake_now), nullptr);
    // Depth 2 to 10 leaves a report instead of the line, deeper writes
    // nothing, and a write that finds a report pending writes it first. The
    // report is formatted in 4096 bytes, where the formatter's room rule
    // gives its short error line.
    EXPECT_EQ(MarkedNumbers(r.text, "][nested "), (std::vector<int>{4, 6, 8, 10}));
    size_t reports = 0;
    for (size_t p = 0; (p = r.text.find("[F]log_size <= 5*1024, err(", p)) != std::string::npos;
         ++p)
        ++reports;
    EXPECT_EQ(reports, 6u);
    for (const char* line : {"][outer\n", "][deep\n", "][after\n"})
        EXPECT_NE(r.text.find(line), std::string::npos) << line;
}

}  // namespace

namespace {

TEST_F(AppenderTest, EmptyFolderKeepsTheBlockOnTheHeapAndWritesNoFile) {
    QuillConfig config = Config(0, false, "zv_empty_dir_check");
    config.logdir = "";
    appender_open(config);
    Quiller(kLevelInfo, "t")("nowhere");
    appender_close();
    EXPECT_FALSE(fs::exists("/zv_empty_dir_check.mmap3"));
}

}  // namespace
