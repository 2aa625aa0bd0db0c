// A writer killed at chosen steps of an append and of a block write, with a
// key under both compressions: after the next open the day file holds whole
// blocks only, every line whose write had returned comes back once or twice,
// never cut or changed, and no line after the one being appended shows up.
// A step hook stops the child at the chosen step; the parent then kills it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "log_test_util.h"
#include "tamsel/quill/src/log_base_buffer.h"

using namespace lwtest;

namespace {

// The payload of line n: 384 hex digits that do not compress much, so a
// few hundred lines fill a block.
std::string Payload(int n) {
    std::string out(384, '0');
    uint32_t x = 2654435761u * static_cast<uint32_t>(n + 1);
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = "0123456789abcdef"[(x >> 16) & 15];
    }
    return out;
}

void WriteNumbered(int n) { Quiller(kLevelInfo, "kill")("line-%d. %s", n, Payload(n).c_str()); }

// Memory the child and the parent share: lines whose write returned.
struct Shared {
    std::atomic<int> returned{0};
};

// The child's stop: the chosen step's nth occurrence tells the parent and
// waits to be killed.
const char* g_stop_step = nullptr;
int g_stop_at = 0;
std::atomic<int> g_seen{0};
int g_stop_fd = -1;

void StopAtStep(const char* step) {
    if (strcmp(step, g_stop_step) != 0 || ++g_seen != g_stop_at) return;
    char c = 1;
    if (write(g_stop_fd, &c, 1) != 1) _exit(3);
    for (;;) pause();
}

struct KillCase {
    const char* step;
    int occurrence;
    int flush_every;  // 0: only the background thread writes blocks
    const char* why;
};

// Runs a child that opens the appender, writes numbered lines and stops at
// the case's step; kills it there. Returns the count of returned writes.
int RunChild(const QuillConfig& config, const KillCase& c, int lines) {
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(shared, MAP_FAILED);
    new (shared) Shared;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        quiller_SetLevel(kLevelVerbose);
        appender_open(config);
        WaitForAsyncThreadToSleep();
        g_stop_step = c.step;
        g_stop_at = c.occurrence;
        g_stop_fd = fds[1];
        g_log_step_hook = &StopAtStep;
        for (int i = 0; i < lines; ++i) {
            WriteNumbered(i);
            shared->returned = i + 1;
            if (c.flush_every && i % c.flush_every == c.flush_every - 1) appender_flush_sync();
        }
        char done = 0;  // the step never came
        if (write(fds[1], &done, 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(fds[1]);
    char stopped = 0;
    EXPECT_EQ(read(fds[0], &stopped, 1), 1);
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(stopped, 1) << "the child never reached the step";
    int returned = shared->returned.load();
    munmap(shared, sizeof(Shared));
    return returned;
}

// Nothing is skipped (a block cut by the kill is gone); every "line-N." line
// of text is line N as written; lines below `returned` come back once or
// twice; none above `returned` comes back.
void CheckRecovered(const logreader::ReadResult& r, int returned) {
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    for (const auto& s : r.skipped)
        ADD_FAILURE() << "skipped " << s.length << " bytes at " << s.offset << ": " << s.why;
    std::map<int, int> count;
    for (const std::string& line : SplitLines(r.text)) {
        size_t p = line.find("][line-");
        if (p == std::string::npos) continue;
        int n = atoi(line.c_str() + p + 7);
        std::string want = "line-" + std::to_string(n) + ". " + Payload(n);
        std::string got = line.substr(p + 2);
        EXPECT_EQ(got, want) << "wrong line";
        if (got == want) ++count[n];
    }
    for (int n = 0; n < returned; ++n) {
        EXPECT_GE(count[n], 1) << "line " << n << " of " << returned << " is missing";
        EXPECT_LE(count[n], 2) << "line " << n;
    }
    for (const auto& [n, k] : count) {
        EXPECT_LE(n, returned) << "line " << n << " was never written";
        EXPECT_LE(k, 2) << "line " << n;
    }
}

// Compress mode: 0 raw deflate, 1 zstd.
class AppenderKillTest : public LogDirTest, public ::testing::WithParamInterface<int> {};

TEST_P(AppenderKillTest, EveryReturnedLineSurvivesAKillAtAnyStep) {
    const KillCase cases[] = {
        // Steps of an append, early in a block and deep into it.
        {"compressed", 7, 0, "new bytes behind the body"},
        {"padded", 7, 0, "padding behind the body"},
        {"enciphered", 7, 0, "enciphered, length not yet grown"},
        {"enciphered", 211, 0, "deep into the block"},
        {"committed", 7, 0, "length grown"},
        // Steps of a block write by the background thread and by a
        // synchronous flush.
        {"block taken", 1, 0, "block taken, day file untouched"},
        {"block half written", 1, 0, "half the block in the day file"},
        {"block written", 1, 0, "block in the day file, cache not cleared"},
        {"block half written", 2, 60, "synchronous flush, half written"},
        {"block written", 2, 60, "synchronous flush, cache not cleared"},
    };
    int n = 0;
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.why);
        QuillConfig config = Config(GetParam(), true, "K" + std::to_string(n++));
        int returned = RunChild(config, c, 1500);
        ASSERT_GT(returned, 0);

        // The next open writes the cache's block into the day file.
        appender_open(config);
        appender_close();
        auto r = ReadLog(config.logdir + "/" + DayFileName(config.nameprefix, time(nullptr)));
        CheckRecovered(r, returned);
    }
}

INSTANTIATE_TEST_SUITE_P(WithKey, AppenderKillTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Zstd" : "Deflate"; });

}  // namespace
