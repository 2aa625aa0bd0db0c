/*
 * Tests the logger. Fixture tests route lines to capture, which stores them in g_lines, and
 * afterwards restore the saved module levels and the null output. Cases pin the line prefix of
 * each writer, the time-stamp styles, truncation at the 8192-byte line, the keeping of errno, the
 * parsing of level names, module names and option lists, and the per-module level checks in the
 * macros. Two tests without the fixture run mpq_logger_init while lines are being written, from
 * another thread or from inside the output itself, to show that a replaced output has no line
 * still running once init returns.
 */
#include "mpq/support/mpq_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

std::vector<std::string> g_lines;

// Output callback: checks that the line is NUL-terminated exactly at len, then keeps a copy; the
// context pointer is unused.
int capture(void *, const char *buf, size_t len) {
    EXPECT_EQ(strlen(buf), len);
    g_lines.emplace_back(buf, len);
    return 0;
}
const mpq_logger_if capture_if = {capture};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Levels are saved before a test changes them and put back in TearDown, so each test
        // starts from the same levels.
        mpq_get_log_levels(saved_);
        g_lines.clear();
        // Style 0 adds no time stamp, which keeps the expected lines exact.
        mpq_logger_init(&capture_if, nullptr, 0);
    }
    void TearDown() override {
        mpq_put_log_levels(saved_);
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    }
    unsigned saved_[N_MPQ_LOGGER_MODULES];
};

TEST_F(LoggerTest, InitialLevelsAreInfoForModuleZeroAndWarnElsewhere) {
    // saved_ holds the levels as this test found them: INFO for module 0 and WARN for every other
    // module.
    EXPECT_EQ(saved_[0], MPQ_LOG_INFO);
    for (unsigned m = 1; m < N_MPQ_LOGGER_MODULES; ++m) EXPECT_EQ(saved_[m], MPQ_LOG_WARN) << m;
}

TEST_F(LoggerTest, NullLoggerDropsLinesAndKeepsErrno) {
    mpq_logger_init(&mpq_null_logger_if, nullptr, 1);
    errno = EAGAIN;
    // Both lines go to the null output, and errno must read the same afterwards.
    mpq_logger_log0(MPQ_LOG_ERROR, "f", 1, "x %d", 1);
    mpq_logger_log1(MPQ_LOG_ERROR, MPQLM_CONN, "y");
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LoggerTest, ErrnoSurvivesADroppedAndAWrittenLine) {
    errno = ENOBUFS;
    // This INFO line is written, and writing it must not alter errno.
    mpq_logger_log0(MPQ_LOG_INFO, "f", 1, "%s", "ok");
    EXPECT_EQ(errno, ENOBUFS);
    ASSERT_EQ(g_lines.size(), 1u);
}

TEST_F(LoggerTest, PrefixesOfTheFourWriters) {
    mpq_cid cid{};
    for (int i = 0; i < 8; ++i) cid.idbuf[i] = (uint8_t)(0xa0 + i);
    cid.len = 8;
    // log0 prints function:line when a function name is given and neither when it is null. log1
    // adds the module name, and log2 the connection ID in hex. log3 adds the ID, a dash and the
    // number, here the largest 64-bit value printed in full.
    mpq_logger_log0(MPQ_LOG_WARN, "zv_fn", 42, "m%d", 0);
    mpq_logger_log0(MPQ_LOG_WARN, nullptr, 42, "m%d", 1);
    mpq_logger_log1(MPQ_LOG_ERROR, MPQLM_ENGINE, "m%d", 2);
    mpq_logger_log2(MPQ_LOG_DEBUG, MPQLM_CONN, &cid, "m%d", 3);
    mpq_logger_log3(MPQ_LOG_INFO, MPQLM_STREAM, &cid, 18446744073709551615ull, "m%d", 4);
    std::vector<std::string> want = {
        "[WARN] zv_fn:42 m0\n",
        "[WARN] m1\n",
        "[ERROR] engine: m2\n",
        "[DEBUG] [QUIC:a0a1a2a3a4a5a6a7] conn: m3\n",
        "[INFO] [QUIC:a0a1a2a3a4a5a6a7-18446744073709551615] stream: m4\n",
    };
    EXPECT_EQ(g_lines, want);
}

TEST_F(LoggerTest, EmptyCidPrintsEmptyHex) {
    // With a zero-length ID the hex part is empty, and log3 still adds its dash and number.
    mpq_cid cid{};
    mpq_logger_log2(MPQ_LOG_INFO, MPQLM_CONN, &cid, "x");
    mpq_logger_log3(MPQ_LOG_INFO, MPQLM_CONN, &cid, 7, "x");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[INFO] [QUIC:] conn: x\n");
    EXPECT_EQ(g_lines[1], "[INFO] [QUIC:-7] conn: x\n");
}

TEST_F(LoggerTest, TimeStampStyles) {
    // Styles 1 to 5 put time stamps of five layouts in front of the level; 6 gives the same layout
    // as 5, and 0 adds none.
    struct {
        unsigned style;
        const char *pattern;
    } cases[] = {
        {1, R"(^\d\d:\d\d:\d\d\.\d{3} \[INFO\] x\n$)"},
        {2, R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] x\n$)"},
        {3, R"(^\d{4}/\d{6}\.\d{6} \[INFO\] x\n$)"},
        {4, R"(^\d\d:\d\d:\d\d\.\d{6} \[INFO\] x\n$)"},
        {5, R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[INFO\] x\n$)"},
        {6, R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[INFO\] x\n$)"},  // 6 keeps style 5
        {0, R"(^\[INFO\] x\n$)"},
    };
    for (auto &c : cases) {
        g_lines.clear();
        // Re-initialising with each style keeps the capture output; only the time-stamp style
        // changes.
        mpq_logger_init(&capture_if, nullptr, c.style);
        mpq_logger_log0(MPQ_LOG_INFO, nullptr, 0, "x");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(g_lines[0], std::regex(c.pattern)))
            << "style " << c.style << ": " << g_lines[0];
    }
}

TEST_F(LoggerTest, LongMessageEndsWithTruncationMarker) {
    std::string msg(10000, 'a');
    // Style 1 adds a time stamp in front of "[INFO] fn:1 ", but the expected length below does not
    // depend on the prefix.
    mpq_logger_init(&capture_if, nullptr, 1);
    mpq_logger_log0(MPQ_LOG_INFO, "fn", 1, "%s", msg.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string &line = g_lines[0];
    EXPECT_LT(line.size(), 8192u);
    // The number in the marker is the length of the formatted message alone (10000), not of prefix
    // plus message.
    const std::string tail = "<truncated, need 10000 bytes>\n";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    // The kept text stops 40 bytes short of the 8192-byte line and the 30-byte marker follows, so
    // the line is 8152 + 30 = 8182 bytes.
    EXPECT_EQ(line.size(), 8192u - 40 + tail.size());
}

TEST_F(LoggerTest, MessageThatJustFitsIsNotTruncated) {
    std::string prefix = "[INFO] ";
    // 8192 - 7 - 2 = 8183 bytes of message make an 8191-character line plus NUL, which is written
    // without a marker.
    std::string msg(8192 - prefix.size() - 2, 'b');  // room for '\n' and NUL
    mpq_logger_log0(MPQ_LOG_INFO, nullptr, 0, "%s", msg.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], prefix + msg + "\n");
}

TEST_F(LoggerTest, LevelAndModuleNames) {
    struct {
        const char *name;
        int level;
    } levels[] = {{"emerg", 0}, {"ALERT", 1}, {"Crit", 2}, {"error", 3}, {"warn", 4},
                  {"notice", 5}, {"info", 6}, {"DeBuG", 7}, {"warning", -1}, {"", -1}};
    // Level names match regardless of case. "warning", an empty name and a null name are not
    // accepted, and each failure returns -1.
    for (auto &c : levels) EXPECT_EQ(mpq_str_to_log_level(c.name), c.level) << c.name;
    EXPECT_EQ(mpq_str_to_log_level(nullptr), -1);

    // The empty name picks module 0, a name in capitals is found, and an unknown name returns -1.
    EXPECT_EQ(mpq_str_to_logger_module(""), 0);
    EXPECT_EQ(mpq_str_to_logger_module("ENGINE"), 3);
    EXPECT_EQ(mpq_str_to_logger_module("path_m"), 44);
    EXPECT_EQ(mpq_str_to_logger_module("nope"), -1);
}

TEST_F(LoggerTest, SetLogLevelAppliesToAllModulesOrNone) {
    // An unknown level name returns -1 and leaves module 0 as it was; a known one sets every
    // module.
    EXPECT_EQ(mpq_set_log_level("bogus"), -1);
    EXPECT_EQ(mpq_log_levels[0], saved_[0]);
    EXPECT_EQ(mpq_set_log_level("Debug"), 0);
    for (unsigned l : mpq_log_levels) EXPECT_EQ(l, MPQ_LOG_DEBUG);
}

TEST_F(LoggerTest, OptionLists) {
    struct {
        const char *opts;
        int rc;
        const char *stderr_has;
    } cases[] = {
        {"engine=debug,conn=INFO", 0, ""},
        {"engine=debug,,conn=INFO", 0, ""},
        {"engine=debug,nomodule=info", -1, "`nomodule' is not a valid module name"},
        {"engine", -1, "Invalid module specification `engine'"},
        {"engine=loud", -1, "`loud' is not a valid level"},
    };
    for (auto &c : cases) {
        // Levels are reset before each case, so a case sees only its own changes.
        mpq_put_log_levels(saved_);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mpq_logger_lopt(c.opts), c.rc) << c.opts;
        std::string err = testing::internal::GetCapturedStderr();
        // Errors are reported on stderr. An empty expected text is found in any output, so the
        // good cases pass whatever they print.
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << c.opts << ": " << err;
        if (c.rc == 0) {
            EXPECT_EQ(mpq_log_levels[MPQLM_ENGINE], MPQ_LOG_DEBUG);
            EXPECT_EQ(mpq_log_levels[MPQLM_CONN], MPQ_LOG_INFO);
        }
    }
    // Entries before a bad one stay applied.
    mpq_put_log_levels(saved_);
    testing::internal::CaptureStderr();
    // The first entry is applied before the unknown module is reached, and it is not undone.
    mpq_logger_lopt("engine=debug,nomodule=info");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mpq_log_levels[MPQLM_ENGINE], MPQ_LOG_DEBUG);
}

TEST_F(LoggerTest, EmptyModuleNameChangesOnlyModuleZero) {
    // An empty module name before '=' sets module 0 only.
    EXPECT_EQ(mpq_logger_lopt("=debug"), 0);
    EXPECT_EQ(mpq_log_levels[0], MPQ_LOG_DEBUG);
    for (unsigned m = 1; m < N_MPQ_LOGGER_MODULES; ++m) EXPECT_EQ(mpq_log_levels[m], saved_[m]);
}

TEST_F(LoggerTest, MacrosTestTheModuleLevel) {
    // The macros compare against the module's own level: INFO is dropped at WARN, and on SOCKS5
    // WARN is dropped at ERROR. For the ZV_LOGM line only the message is checked.
    mpq_set_module_log_level(MPQLM_CONN, MPQ_LOG_WARN);
    MPQ_LOG1(MPQLM_CONN, MPQ_LOG_INFO, "hidden");
    MPQ_LOG1(MPQLM_CONN, MPQ_LOG_WARN, "shown");
    mpq_set_module_log_level(MPQLM_SOCKS5, MPQ_LOG_ERROR);
    ZV_LOGM(MPQLM_SOCKS5, MPQ_LOG_WARN, "hidden");
    ZV_LOGM(MPQLM_SOCKS5, MPQ_LOG_ERROR, "shown2");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[WARN] conn: shown\n");
    EXPECT_NE(g_lines[1].find("shown2"), std::string::npos);
}

TEST_F(LoggerTest, Cid2StrIsLowerHexHighNibbleFirst) {
    mpq_cid cid{};
    cid.idbuf[0] = 0x0f;
    cid.idbuf[1] = 0xa0;
    cid.len = 2;
    char buf[2 * MPQ_MAX_CID_LEN + 1];
    // Each byte becomes two lowercase hex digits, high nibble first; the buffer holds two digits
    // per byte of the longest ID plus the NUL.
    EXPECT_STREQ(mpq_cid2str(&cid, buf), "0fa0");
}

// An output whose lines take a while: it notes a line still being written
// after its installer was told the output was gone.
struct SlowSink {
    // The test clears installed right after replacing this sink; lines counts lines begun, and
    // late counts lines that saw installed go false while still inside the callback.
    std::atomic<bool> installed{true};
    std::atomic<int> lines{0}, late{0};
};
int slow_sink_buf(void *ctx, const char *, size_t) {
    auto *s = static_cast<SlowSink *>(ctx);
    s->lines++;
    // Holds each line open for up to 100 yields while still installed, widening the window in
    // which mpq_logger_init could return with a line in flight.
    for (int i = 0; i < 100 && s->installed; ++i) std::this_thread::yield();
    if (!s->installed) s->late++;
    return 0;
}
const mpq_logger_if slow_sink_if = {slow_sink_buf};

// Another thread logs all along (as the engine loop does) while outputs are
// installed and replaced: once mpq_logger_init returned, no line is being
// written to the output it replaced, so its context may go.
TEST(LoggerInstallTest, ReplacedOutputHasNoLineInFlight) {
    std::atomic<bool> stop{false};
    // Writes ERROR lines on the LOGGER module without pause; ERROR passes the initial level of
    // every module, so each one reaches the installed output.
    std::thread writer([&] {
        while (!stop) MPQ_LOG1(MPQLM_LOGGER, MPQ_LOG_ERROR, "from the loop");
    });
    std::deque<SlowSink> sinks;  // kept to the end: a late line must find its sink
    for (int round = 0; round < 100; ++round) {
        SlowSink &s = sinks.emplace_back();
        mpq_logger_init(&slow_sink_if, &s, 0);
        while (s.lines == 0) std::this_thread::yield();
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
        // Set only after init returned, so any line that still sees it cleared counts as late.
        s.installed = false;
    }
    // The test fixture's capture the same way, freed at once.
    for (int round = 0; round < 100; ++round) {
        LogCapture log;
        while (!log.contains("from the loop")) std::this_thread::yield();
    }
    stop = true;
    writer.join();
    int late = 0;
    for (const SlowSink &s : sinks) late += s.late;
    // Any late line means init returned while the old output was still being written to.
    EXPECT_EQ(0, late);
}

// An output that installs another from within its own line does not wait
// for itself.
int reinstalling_buf(void *ctx, const char *, size_t) {
    // Counts the line, then replaces itself from inside its own call; init must not wait for this
    // line to finish, or it would never return.
    ++*static_cast<int *>(ctx);
    mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    return 0;
}
const mpq_logger_if reinstalling_if = {reinstalling_buf};

TEST(LoggerInstallTest, OutputMayInstallAnotherFromWithin) {
    int lines = 0;
    mpq_logger_init(&reinstalling_if, &lines, 0);
    MPQ_LOG1(MPQLM_LOGGER, MPQ_LOG_ERROR, "once");
    MPQ_LOG1(MPQLM_LOGGER, MPQ_LOG_ERROR, "to nowhere");
    // The first line reached this output, which then swapped in the null one, so the second line
    // is not counted.
    EXPECT_EQ(1, lines);
}

}  // namespace
