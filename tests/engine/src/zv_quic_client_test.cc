// StartMultipathCore and StopMultipathCore against the test access node over
// real UDP on loopback: handshake and Control.Auth, refused tokens,
// teardown, reconnection and the statistics report.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpq/support/mpq_logger.h"
#include "support/access_node.h"
#include "zv_api_internal.h"
#include "zv_engine.h"

namespace {

struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<long, std::string>> status;
    std::vector<std::string> stats;

    template <class Pred>
    bool wait_for(Pred pred, int seconds) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }
};
Reports g_reports;

void on_status(void *, long code, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    g_reports.status.emplace_back(code, text ? std::string(text, len) : "");
    g_reports.cv.notify_all();
}

[[maybe_unused]] void on_stat(void *, const char *json, int len) {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    g_reports.stats.emplace_back(json, (size_t)len);
    g_reports.cv.notify_all();
}

int count_entries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

std::string last_error() {
    char *e = GetError();
    std::string s = e ? e : "";
    FreeString(&e);
    return s;
}

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_reports.mu);
            g_reports.status.clear();
            g_reports.stats.clear();
        }
        InitMultipathService(on_status);
        ASSERT_TRUE(node_.start({})) << "access node did not start";
        addr_ = "127.0.0.1:" + std::to_string(node_.port());
    }
    void TearDown() override {
        StopMultipathCore();
        InitMultipathService(nullptr);
        InitStatService(nullptr, 0);
    }

    int Start(int64_t mode, const char *token = "tok-good") {
        zv_core_profile core{};
        core.remote_addr = addr_.c_str();
        core.port = node_.port();
        core.mode = mode;
        core.token = token;
        return StartMultipathCore(core, zv_debug_profile{});
    }

    AccessNode node_;
    std::string addr_;
};

std::vector<std::string> g_log;
void on_log(void *, const char *line, int length) {
    std::lock_guard<std::mutex> lock(g_reports.mu);
    g_log.emplace_back(line, (size_t)length);
}

// Every mode the profile takes connects, with its scheduler mode and log line.
TEST_F(CoreTest, StartsAndStopsInEveryMode) {
    unsigned saved_levels[N_MPQ_LOGGER_MODULES];
    memcpy(saved_levels, mpq_log_levels, sizeof saved_levels);
    InitLogService(on_log, 4);
    struct {
        int64_t mode;
        uint32_t scheduler_mode;
        bool bonding_line;
    } cases[] = {{1, 0, true}, {2, 255, false}, {6, 255, false}, {7, 6, false}, {8, 6, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        {
            std::lock_guard<std::mutex> lock(g_reports.mu);
            g_log.clear();
        }
        g_profile.skip_pacer_schedule = 0;
        ASSERT_EQ(0, Start(c.mode)) << last_error();
        EXPECT_EQ(g_profile.scheduler_mode, c.scheduler_mode);
        EXPECT_EQ(g_profile.skip_pacer_schedule, 1);
        char *id = nullptr;
        ASSERT_EQ(0, GetConnectionID(&id));
        EXPECT_EQ(16u, strlen(id));
        FreeString(&id);
        EXPECT_EQ(0, StopMultipathCore());
        EXPECT_EQ(-ZV_ERR_NOT_STARTED, StopMultipathCore());
        EXPECT_EQ(g_profile.engine_loop, nullptr);
        EXPECT_EQ(g_profile.token.data, nullptr);
        EXPECT_EQ(g_profile.host.data, nullptr);
        const std::string common =
            "Use mode: " + std::to_string(c.scheduler_mode) + ", enable_priority:0";
        bool saw_common = false, saw_bonding = false;
        std::lock_guard<std::mutex> lock(g_reports.mu);
        for (auto &l : g_log) {
            saw_common |= l.find(common) != std::string::npos;
            saw_bonding |= l.find("Use mode: Default Bonding, enable_priority:0") != std::string::npos;
        }
        EXPECT_TRUE(saw_common);
        EXPECT_EQ(saw_bonding, c.bonding_line);
    }
    mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    memcpy(mpq_log_levels, saved_levels, sizeof saved_levels);
}

TEST_F(CoreTest, RefusedTokenFailsWithTheNodesText) {
    EXPECT_EQ(-ZV_ERR_AUTH, Start(2, "tok-bad"));
    EXPECT_EQ("auth fail, token refused", last_error());
    std::lock_guard<std::mutex> lock(g_reports.mu);
    ASSERT_EQ(3u, g_reports.status.size()) << "one report per attempt";
    for (const auto &r : g_reports.status) EXPECT_EQ(ZV_ERR_AUTH, r.first);
}

TEST_F(CoreTest, StopLeavesNoThreadOrDescriptor) {
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0, Start(2)) << last_error();
        EXPECT_GT(count_entries("/proc/self/task"), threads);
        ASSERT_EQ(0, StopMultipathCore());
        EXPECT_EQ(threads, count_entries("/proc/self/task"));
        EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    }
    // A failed start leaves nothing behind either.
    EXPECT_EQ(-ZV_ERR_AUTH, Start(2, "tok-bad"));
    EXPECT_EQ(threads, count_entries("/proc/self/task"));
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
}

TEST_F(CoreTest, ReconnectsAfterTheNodeClosesAndReportsOnlyFailedHandshakes) {
    ASSERT_EQ(0, Start(2)) << last_error();
    char *before = nullptr;
    ASSERT_EQ(0, GetConnectionID(&before));
    ASSERT_EQ(0, node_.stop(SIGTERM));  // CONNECTION_CLOSE to the client
    ASSERT_TRUE(node_.restart());
    // A new connection (new ID) once the client has reconnected.
    std::string now;
    for (int i = 0; i < 100 && (now.empty() || now == before); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char *id = nullptr;
        if (GetConnectionID(&id) == 0) now = id;
        FreeString(&id);
    }
    EXPECT_FALSE(now.empty());
    EXPECT_NE(std::string(before), now);
    FreeString(&before);
    std::lock_guard<std::mutex> lock(g_reports.mu);
    for (const auto &r : g_reports.status) EXPECT_NE(ZV_ERR_RECONNECT, r.first) << r.second;
}

}  // namespace
