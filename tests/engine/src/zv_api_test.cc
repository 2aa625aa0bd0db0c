/*
 * Tests the engine's public C entry points. These cover profile checks in StartMultipathCore,
 * calls made in the wrong order, the last-error store behind GetError and FreeString, and log
 * levels set through InitLogService. They also cover the version banner, entry points without
 * effect, and the interface records of SetNetworkStatus. The fixture installs on_status as the
 * status callback with context_ as its context. Each reported error can then be checked through
 * GetError, through the callback's record, and through GetError called from inside the callback.
 * TearDown removes the callback, clears the error, and restores the null logger and the levels
 * saved in SetUp, so no test leaks state into the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mpq/support/mpq_logger.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"
#include "zv_engine.h"

namespace {

struct status_report {
    void *context;
    long code;
    std::string text;
    bool text_was_null;
    std::string error_during_callback;  // GetError() called from inside
};

std::vector<status_report> g_reports;

// Calling GetError here shows whether the error text was already stored when the callback ran. A
// null text is recorded apart from an empty one.
void on_status(void *context, long code, const char *text, size_t length) {
    char *err = GetError();  // must not deadlock: no error lock is held here
    g_reports.push_back({context, code, text ? std::string(text, length) : "", text == nullptr,
                         err ? err : ""});
    FreeString(&err);
}

// What InitLogService's callback received.
std::vector<std::string> g_log;
// The line is copied using the given length, so no terminating zero is needed.
void on_log(void *, const char *line, int length) { g_log.emplace_back(line, length); }

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved here and put back in TearDown, because the log tests change the module levels.
        mpq_get_log_levels(saved_levels_);
        g_reports.clear();
        g_log.clear();
        SetupContextAcc(&context_);
        InitMultipathService(on_status);
    }
    void TearDown() override {
        InitMultipathService(nullptr);
        SetupContextAcc(nullptr);
        zv_clear_error();
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
        mpq_put_log_levels(saved_levels_);
    }

    // Builds a profile with only the address, port, mode and a fixed token set, and an all-default
    // debug profile.
    static int start(const char *addr, int64_t port, int64_t mode) {
        zv_core_profile core{};
        core.remote_addr = addr;
        core.port = port;
        core.mode = mode;
        core.token = "tok";
        return StartMultipathCore(core, zv_debug_profile{});
    }

    // Returns "(null)" when no error is stored. It also checks that FreeString set the pointer
    // back to nullptr.
    static std::string last_error() {
        char *err = GetError();
        std::string s = err ? err : "(null)";
        FreeString(&err);
        EXPECT_EQ(err, nullptr);
        return s;
    }

    // A failing call returns the negated code, and the same text must come from GetError, from the
    // callback, and from GetError inside the callback.
    void expect_failure(int rc, int code, const std::string &text) {
        EXPECT_EQ(rc, -code);
        EXPECT_EQ(last_error(), text);
        ASSERT_FALSE(g_reports.empty());
        const status_report &r = g_reports.back();
        EXPECT_EQ(r.context, &context_);
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.text, text);
        EXPECT_EQ(r.error_during_callback, text);
    }

    int context_ = 0;
    unsigned saved_levels_[N_MPQ_LOGGER_MODULES];
};

TEST_F(ApiTest, BadProfilesAreRefusedWithCodeAndText) {
    struct {
        const char *addr;
        int64_t port, mode;
        int code;
        const char *text;
    } cases[] = {
        {"", 443, 2, 103, "remote_addr parse error null:443"},
        {nullptr, 443, 2, 103, "remote_addr parse error null:443"},
        {",,", 443, 2, 103, "remote_addr parse error null:443"},
        {"1.2.3.4:443", 0, 2, 103, "remote_addr parse error 1.2.3.4:0"},
        {"1.2.3.4:443,5.6.7.8:443", 0, 2, 103, "remote_addr parse error 1.2.3.4:0"},
        {":443", 443, 2, 103, "remote_addr parse error :443"},
        // Only IPv4 literals: refused at once, not dialled as 0.0.0.0.
        {"fd11:9::1", 443, 2, 103, "remote_addr parse error fd11:9::1:443"},
        {"[fd11:9::1]:4433", 4433, 2, 103, "remote_addr parse error [fd11:9::1]:4433"},
        {"[fd11:9::1", 443, 2, 103, "remote_addr parse error [fd11:9::1:443"},
        {"node.example.com:443", 443, 2, 103, "remote_addr parse error node.example.com:443"},
        {"localhost", 443, 2, 103, "remote_addr parse error localhost:443"},
        {"127.1:443", 443, 2, 103, "remote_addr parse error 127.1:443"},
        {"1.2.3.4.5:443,1.2.3.4:443", 443, 2, 103, "remote_addr parse error 1.2.3.4.5:443"},
        {"1.2.3.4:443", 443, 0, 104, "invalid mode: 0"},
        {"1.2.3.4:443", 443, 3, 104, "invalid mode: 3"},
        {"1.2.3.4:443", 443, 4, 104, "invalid mode: 4"},
        {"1.2.3.4:443", 443, 5, 104, "invalid mode: 5"},
        {"1.2.3.4:443", 443, 9, 104, "invalid mode: 9"},
        {"1.2.3.4:443", 443, -1, 104, "invalid mode: -1"},
    };
    // As the rows show, the text names the rejected entry's host part followed by the port
    // argument, or null when no entry exists. Only IPv4 dotted literals pass. The mode is rejected
    // with code 104 only after the address passes.
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.addr ? c.addr : "(null)") + " mode " + std::to_string(c.mode));
        g_reports.clear();
        expect_failure(start(c.addr, c.port, c.mode), c.code, c.text);
        EXPECT_EQ(g_reports.size(), 1u);
        // A refused start must leave the core marked as not started, with no engine loop.
        EXPECT_FALSE(g_profile.core_started);
        EXPECT_EQ(g_profile.engine_loop, nullptr);
    }
}

TEST_F(ApiTest, RemoteAddressIsReadNotModified) {
    char addr[] = "127.0.0.1:443,127.0.0.2:443";
    // Mode 3 is refused, but only after the comma-separated list was parsed; the caller's buffer
    // must come back unchanged.
    start(addr, 443, 3);  // refused for its mode, after the address was read
    EXPECT_STREQ(addr, "127.0.0.1:443,127.0.0.2:443");
}

TEST_F(ApiTest, StopAndProxyCallsInTheWrongOrder) {
    // Repeating the call gives the same result, and the codes differ by entry point: 200 for the
    // core, 109 for the proxy.
    expect_failure(StopMultipathCore(), 200, "Multipath Core is not started");
    expect_failure(StopMultipathCore(), 200, "Multipath Core is not started");
    expect_failure(StartSocksProxy("127.0.0.1", 1080, nullptr, nullptr), 109,
                   "multipath core is not started");
    expect_failure(StopSocksProxy(), 109, "sock proxy is not started");
    // A null out pointer still gets the error report. With a real pointer, id stays nullptr.
    expect_failure(GetConnectionID(nullptr), 200, "multipath-core instance is nil");
    char *id = nullptr;
    expect_failure(GetConnectionID(&id), 200, "multipath-core instance is nil");
    EXPECT_EQ(id, nullptr);
}

TEST_F(ApiTest, LastErrorAndFreeString) {
    // Stores 107 and the text as the last error, which GetError then hands out.
    zv_report_error(107, "hand shark fail");
    char *a = GetError();
    char *b = GetError();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);  // each call hands out its own copy
    EXPECT_STREQ(a, "hand shark fail");
    FreeString(&a);
    FreeString(&b);
    EXPECT_EQ(a, nullptr);
    FreeString(&a);      // already none
    FreeString(nullptr);  // no pointer at all
    zv_clear_error();
    // After zv_clear_error no error is stored, and g_state_return is expected to read 0.
    EXPECT_EQ(GetError(), nullptr);
    EXPECT_EQ(g_state_return, 0);
}

TEST_F(ApiTest, ReportWithoutStatusCallbackStillKeepsTheError) {
    InitMultipathService(nullptr);
    // Without a status callback the error is still stored, and the negated code is returned. The
    // text is formatted from the printf-style arguments.
    EXPECT_EQ(zv_report_error(105, "auth fail, %s", "null"), -105);
    EXPECT_EQ(last_error(), "auth fail, null");
    EXPECT_TRUE(g_reports.empty());
}

// Levels 0, 2, 3, 4 and 5 set every module to one level. Levels 1 and 7 leave all levels as they
// were, yet the call still returns 0.
TEST_F(ApiTest, InitLogServiceLevels) {
    struct {
        int level;
        int want;  // -1: unchanged
    } cases[] = {{0, MPQ_LOG_EMERG}, {2, MPQ_LOG_ERROR}, {3, MPQ_LOG_WARN}, {4, MPQ_LOG_INFO},
                 {5, MPQ_LOG_DEBUG}, {1, -1},           {7, -1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.level);
        // Module 0 starts at INFO and the rest at NOTICE, so an unchanged level can be told apart
        // from one that was set.
        for (unsigned m = 0; m < N_MPQ_LOGGER_MODULES; ++m)
            mpq_set_module_log_level(m, m == 0 ? MPQ_LOG_INFO : MPQ_LOG_NOTICE);
        g_log.clear();
        EXPECT_EQ(InitLogService(on_log, c.level), 0);
        for (unsigned m = 0; m < N_MPQ_LOGGER_MODULES; ++m) {
            unsigned want = c.want >= 0 ? (unsigned)c.want : (m == 0 ? MPQ_LOG_INFO : MPQ_LOG_NOTICE);
            EXPECT_EQ(mpq_log_levels[m], want) << "module " << m;
        }
        // InitLogService logs the version banner only when module 0 lets INFO lines through, which
        // includes the unchanged cases, where module 0 stays at INFO.
        bool banner = false;
        for (auto &l : g_log) banner |= l.find("ZVQUIC VERSION INFO") != std::string::npos;
        EXPECT_EQ(banner, mpq_log_levels[0] >= MPQ_LOG_INFO);
    }
}

// Atomic because the loop thread increments it while the main thread reads it.
std::atomic<int> g_counted{0};
void count_log(void *, const char *, int) { g_counted++; }

// The SDK calls InitLogService whenever its log level changes, also while
// the engine's threads log: each call installs the output and sets the
// levels while lines are being written, and returns 0.
TEST_F(ApiTest, InitLogServiceWhileAnotherThreadLogs) {
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) ZV_LOGM(MPQLM_ZVQUIC, MPQ_LOG_ERROR, "from the loop");
    });
    // Levels 5 and 2 alternate. Both map to levels that still pass the loop's ERROR lines.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(0, InitLogService(count_log, i % 2 ? 5 : 2));
    while (g_counted == 0) std::this_thread::yield();
    stop = true;
    loop.join();
}

TEST_F(ApiTest, VersionBannerFormat) {
    // Level 4 lets the INFO banner through. g_log is cleared afterwards, so only GetVersionInfo's
    // own line is counted.
    InitLogService(on_log, 4);
    g_log.clear();
    EXPECT_EQ(GetVersionInfo(), 0);
    ASSERT_EQ(g_log.size(), 1u);
    // A timestamp with milliseconds, [INFO] and caller:line, then CRLF-separated lines with an
    // sdk_version of 1 to 31 characters and a 40-digit lowercase hex commit, ending in two LF.
    std::regex banner(
        R"(^\d\d:\d\d:\d\d\.\d{3} \[INFO\] GetVersionInfo:\d+ )"
        R"(\r\n==============    ZVQUIC VERSION INFO   =================\r\n)"
        R"(sdk_version     : [^\r\n]{1,31} \r\nsdk_commit      : [0-9a-f]{40} \r\n)"
        R"(=======================================================\n\n$)");
    EXPECT_TRUE(std::regex_match(g_log[0], banner)) << g_log[0];
}

TEST_F(ApiTest, EntryPointsWithoutEffectReturnZero) {
    // These calls return 0 and report nothing through the status callback.
    EXPECT_EQ(AddRule(zv_speed_mode_rule{}), 0);
    EXPECT_EQ(StartTunDev(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(StopTunDev(), 0);
    EXPECT_EQ(UpdateTCPDirect(true), 0);
    EXPECT_EQ(UpdateUDPDirect(false), 0);
    EXPECT_EQ(SendMessage("a", "b"), 0);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(ApiTest, SetNetworkStatusRecordsInterfaces) {
    // The name is longer than the record's name field, which keeps the first 15 characters, as the
    // check below shows.
    EXPECT_EQ(SetNetworkStatus(2, true, "192.0.2.7", "wlan0-with-a-very-long-name"), 0);
    EXPECT_EQ(SetNetworkStatus(1, true, "bogus", "rmnet0"), 0);
    // A later report changes only the enable flag.
    EXPECT_EQ(SetNetworkStatus(9, false, "198.51.100.1", "wlan0-with-a-very-long-name"), 0);
    // The interface records are read under g_interface_mutex.
    std::lock_guard<std::mutex> lock(g_interface_mutex);
    // The full long name still finds the record whose stored name was cut to 15 characters.
    interface_record *w = find_network_interface("wlan0-with-a-very-long-name");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->ifa_name, "wlan0-with-a-ve");
    EXPECT_EQ(w->type, 2);
    EXPECT_EQ(w->enable, 0);
    char ip[16];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&w->addr)->sin_addr, ip, sizeof(ip));
    EXPECT_STREQ(ip, "192.0.2.7");
    interface_record *r = find_network_interface("rmnet0");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->enable, 1);
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&r->addr)->sin_addr, ip, sizeof(ip));
    EXPECT_STREQ(ip, "0.0.0.0");
    EXPECT_EQ(g_outside_if, r);  // newest first
    // A null name finds no record.
    EXPECT_EQ(find_network_interface(nullptr), nullptr);
}

}  // namespace
