// Lines under load: a writer that shares one CPU with the background thread
// loses none, and a line that cannot be stored is counted and reported by
// the next line that can.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "log_test_util.h"
#include "tamsel/quill/src/log_base_buffer.h"

using namespace lwtest;

namespace {

using AppenderLoadTest = LogDirTest;

// The taker of a block logs while it writes it: those lines have no place.
std::atomic<int> g_lines_from_hook{0};
void LogWhileWriting(const char* step) {
    if (strcmp(step, "block taken") != 0) return;
    for (int n = g_lines_from_hook.exchange(0); n > 0; --n)
        Quiller(kLevelInfo, "t")("inside the block write %d", n);
}

TEST_F(AppenderLoadTest, LinesThatFindNoPlaceAreCountedAndReported) {
    SetFakeClock(LocalTime(2026, 7, 1, 9, 30, 0));
    appender_open(Config(1, true));
    Quiller(kLevelInfo, "t")("before");
    g_lines_from_hook = 3;
    g_log_step_hook = &LogWhileWriting;
    appender_flush_sync();
    g_log_step_hook = nullptr;
    g_fake_now += 60;
    Quiller(kLevelInfo, "t")("after");
    appender_close();

    auto r = ReadLog(dir_ + "/logs/" + DayFileName("T", g_fake_now));
    EXPECT_EQ(r.text.find("inside the block write"), std::string::npos);
    std::string note = "[F][ 3 log lines lost since " + std::string("2026-07-01 ");
    size_t at = r.text.find(note);
    ASSERT_NE(at, std::string::npos) << r.text;
    EXPECT_NE(r.text.find(" 09:30:00\n", at), std::string::npos);
    EXPECT_LT(r.text.find("][before\n"), at);
    EXPECT_LT(at, r.text.find("][after\n"));
}

// A busy machine, made certain: the writer and the background thread share
// one CPU and the writer runs at a real-time priority, so the thread runs
// only while the writer waits. The woken thread must get the block before
// it fills up.
TEST_F(AppenderLoadTest, WriterThatStarvesTheThreadLosesNoLine) {
    const int kLines = 20000;
    QuillConfig config = Config(0, true);
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(2);
        quiller_SetLevel(kLevelVerbose);
        appender_open(config);
        struct sched_param rt = {};
        rt.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0) _exit(77);
        char payload[97];
        for (int i = 0; i < 96; ++i) payload[i] = "0123456789abcdef"[(i * 7 + 3) % 16];
        payload[96] = '\0';
        for (int i = 0; i < kLines; ++i) {
            payload[i % 96] = "0123456789abcdef"[i % 16];
            Quiller(kLevelInfo, "load")("line-%d. %s", i, payload);
        }
        appender_close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no real-time priority here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto r = ReadLog(config.logdir + "/" + DayFileName("T", time(nullptr)));
    EXPECT_EQ(r.text.find("sg_buffer_async.Length() >="), std::string::npos);
    EXPECT_EQ(r.text.find("log lines lost since"), std::string::npos);
    EXPECT_EQ(MarkedNumbers(r.text, "line-"), Range(0, kLines));
}

}  // namespace
