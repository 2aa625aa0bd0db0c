#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <regex>
#include <thread>

#include "sdk_fixture.h"

namespace zvacc::test {
namespace {

class Delegate : public ZvLoggerDelegate {
  public:
    void didReceiveLog(const std::string &s) override {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(s);
    }
    std::vector<std::string> take() {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(lines, {});
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

class Plugin : public AccLogPlugin {
  public:
    void upLoadLogCacheIfNeed() override { uploads++; }
    int64_t getLogLevel() override { return -1; }
    void writeLogWithMessage(const std::string &m) override {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(m);
    }
    void flushLogCacheToFile() override {}
    void uploadLogFile() override {}
    void checkConfigWithIsWifi(bool) override {}
    std::vector<std::string> take() {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(lines, {});
    }
    std::mutex mu;
    std::vector<std::string> lines;
    int uploads = 0;
};

using V = std::vector<std::string>;

class LoggerTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        delegate = std::make_shared<Delegate>();
        ZvLogger::setDelegate(delegate);
    }
    void writeAll() {
        ZVLOG_E("e");
        ZVLOG_W("w");
        ZVLOG_I("i");
        ZVLOG_D("d");
        ZvLogger::logFinal("engine line", 0);
    }
    std::shared_ptr<Delegate> delegate;
};

TEST_F(LoggerTest, LevelDecidesWhichLinesPass) {
    struct Case {
        int64_t level;
        V kinds;
    } cases[] = {
        {0, {"engine"}},
        {1, {"engine"}},
        {2, {"[Error]", "engine"}},
        {3, {"[Error]", "[Warn]", "engine"}},
        {4, {"[Error]", "[Warn]", "[Info]", "engine"}},
        {5, {"[Error]", "[Warn]", "[Info]", "[Debug]", "engine"}},
        {-1, {}},
    };
    for (auto &c : cases) {
        ZvLogger::setLogLevel(c.level);
        writeAll();
        V kinds;
        for (auto &l : delegate->take())
            kinds.push_back(l[0] == '[' ? l.substr(0, l.find(']') + 1) : "engine");
        EXPECT_EQ(kinds, c.kinds) << c.level;
    }
}

TEST_F(LoggerTest, LineFormat) {
    ZvLogger::setLogLevel(5);
    ZvLogger::write(2, 148, "getNetworkState(with:)",
                    [] { return std::string("不支持的网络类型"); });
    ZvLogger::write(5, 7, "notifyNetworkChanged(state:path:)", [] { return std::string(); });
    ZvLogger::write(4, 9, "plain", [] { return std::string("x"); });
    EXPECT_EQ(delegate->take(), (V{"[Error][148][getNetworkState] 不支持的网络类型",
                                   "[Debug][7][notifyNetworkChanged] ", "[Info][9][plain] x"}));
}

TEST_F(LoggerTest, SuppressedLinesAreNotBuilt) {
    ZvLogger::setLogLevel(2);
    bool built = false;
    ZVLOG_D((built = true, std::string("x")));
    EXPECT_FALSE(built);
}

TEST_F(LoggerTest, ExactlyOneDestination) {
    ZvLogger::setLogLevel(4);
    auto plugin = std::make_shared<Plugin>();
    AccPluginManager::shared().setLogPlugin(plugin);
    EXPECT_EQ(plugin->uploads, 1);
    ZvLogger::logFinal("one", 0);
    EXPECT_EQ(plugin->take(), V{"one"});
    EXPECT_EQ(delegate->take(), V{});
    AccPluginManager::shared().setLogPlugin(nullptr);
    ZvLogger::logFinal("two", 0);
    EXPECT_EQ(delegate->take(), V{"two"});
    delegate.reset();  // released by the host: the system log takes over
    ZvLogger::logFinal("three %s %n", 0);
    auto sys = syslog.take();
    ASSERT_FALSE(sys.empty());
    EXPECT_EQ(sys.back(), "acc_log: three %s %n");
}

TEST_F(LoggerTest, LinesArriveInOrder) {
    ZvLogger::setLogLevel(4);
    for (int i = 0; i < 200; i++) ZvLogger::logFinal(std::to_string(i), 0);
    auto lines = delegate->take();
    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; i++) EXPECT_EQ(lines[i], std::to_string(i));
}

TEST_F(LoggerTest, LevelPersistsOnlyWhenItChanges) {
    ZvLogger::setLogLevel(4);
    int syncs = store->syncCount();
    ZvLogger::setLogLevel(4);
    EXPECT_EQ(store->syncCount(), syncs);
    EXPECT_EQ(syslog.take().back(), "ZvAccKit set level: 4");
    ZvLogger::setLogLevel(5);
    EXPECT_EQ(std::get<int64_t>(*store->object(ZvLogger::kLevelKey)), 5);
    EXPECT_EQ(store->syncCount(), syncs + 1);
}

TEST_F(LoggerTest, StartLevelFromTheStore) {
    struct Case {
        std::optional<ZvStoredValue> stored;
        int64_t level;
    } cases[] = {
        {std::nullopt, 4},     {int64_t{1}, 4}, {int64_t{7}, 4}, {int64_t{-1}, 4},
        {std::string("5"), 4}, {int64_t{5}, 5}, {int64_t{0}, 0},
    };
    for (auto &c : cases) {
        if (c.stored)
            store->set(ZvLogger::kLevelKey, *c.stored);
        else
            store->remove(ZvLogger::kLevelKey);
        ZvLogger::resetLevelForTesting();
        EXPECT_EQ(ZvLogger::sLogLevel(), c.level);
    }
}

// A sink being replaced while another thread is inside it: the replacement
// returns once that call is over, so the caller may free what the old sink
// writes to.
TEST_F(LoggerTest, ReplacedSystemLogSinkIsDoneWhenTheReplacementReturns) {
    std::atomic<bool> entered{false}, done{false};
    ZvLogger::setSystemLogSink([&](const std::string &) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
    });
    std::thread writer([] { ZvLogger::systemLog("slow"); });
    while (!entered) std::this_thread::yield();
    ZvLogger::setSystemLogSink([](const std::string &) {});
    EXPECT_TRUE(done) << "the old sink still runs";
    writer.join();
}

// A host that exits with lines still queued, its delegate gone already: the
// log queue goes on delivering them while the process's static objects are
// destroyed, and finds its destinations alive (a sanitizer would report
// otherwise, and the exit status would show it).
TEST_F(LoggerTest, LinesStillQueuedAtExitAreDeliveredSafely) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ZvLogger::setLogLevel(4);
            delegate.reset();
            for (int i = 0; i < 2000; ++i) ZvLogger::logFinal("engine line", 0);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A destination that holds the log queue on a line while its gate is closed:
// what is submitted meanwhile waits in the queue, as behind a host whose log
// cannot keep up.
class GatedDelegate : public ZvLoggerDelegate {
  public:
    void didReceiveLog(const std::string &s) override {
        std::unique_lock<std::mutex> lock(mu);
        lines.push_back(s);
        cv.notify_all();
        if (open) return;
        holding = true;
        holds++;
        cv.notify_all();
        cv.wait(lock, [&] { return open || step; });
        holding = step = false;
    }
    // Returns once the queue is held on a line.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mu);
            open = false;
        }
        ZvLogger::logFinal("gate", 0);
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return holding; });
    }
    // Lets the line held go and returns once the queue is held on the next.
    void next() {
        std::unique_lock<std::mutex> lock(mu);
        const int before = holds;
        step = true;
        cv.notify_all();
        cv.wait(lock, [&] { return holds > before; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    // Waits for a line that pred accepts; liveness only. Each line is looked
    // at once: a scan of them all at every line would hold the log back.
    bool waitFor(const std::function<bool(const std::string &)> &pred) {
        std::unique_lock<std::mutex> lock(mu);
        size_t seen = 0;
        return cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (; seen < lines.size(); ++seen)
                if (pred(lines[seen])) return true;
            return false;
        });
    }
    V take() {
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(lines, {});
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = true, holding = false, step = false;
    int holds = 0;
    V lines;
};

// The count of a line that says how many lines were dropped.
std::optional<uint64_t> droppedCount(const std::string &line) {
    static const std::regex note(R"(^\[Warn\]\[\d+\]\[\w+\] (\d+) log lines lost since )"
                                 R"(\d{4}-\d\d-\d\d [+-]\d{4} \d\d:\d\d:\d\d\.\d{3}$)");
    std::smatch m;
    if (!std::regex_match(line, m, note)) return std::nullopt;
    return std::stoull(m[1]);
}

class LoggerFloodTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        gated = std::make_shared<GatedDelegate>();
        ZvLogger::setDelegate(gated);
    }
    void TearDown() override {
        gated->release();
        SdkFixture::TearDown();
    }
    // Debug line i of a flood, "<tag>#<i> " and padding up to size bytes;
    // the SDK's own and the engine's (two time stamp styles) in turn.
    static void debugLine(const std::string &tag, size_t i, size_t size = 0) {
        std::string text = tag + "#" + std::to_string(i) + " ";
        if (text.size() < size) text.resize(size, 'x');
        static const char *const engine[] = {"12:00:00.000 [DEBUG] conn: ",
                                             "0102/120000.000123 [DEBUG] [QUIC:0a1b] conn: "};
        if (i % 3 == 0)
            ZvLogger::write(5, 1, "flood", [&] { return text; });
        else
            ZvLogger::logFinal(engine[i % 3 - 1] + text, 0);
    }
    // A line of another level, the SDK's or the engine's, a kind in turn;
    // the last an engine line without a level of its own (the version banner).
    static void otherLine(const std::string &text, size_t i) {
        static const char *const engine[] = {
            "12:00:00.000 [ERROR] conn: ", "2024-01-02 12:00:00.000123 [WARN] conn: ",
            "[NOTICE] conn: ", "12:00:00.000 [INFO] zv_api.cc:12 ",
            "\r\n=== [DEBUG] is in its text, not its level: "};
        if (i % 8 < 3)
            ZvLogger::write(2 + i % 8, 1, "f", [&] { return text; });
        else
            ZvLogger::logFinal(engine[i % 8 - 3] + text, 0);
    }
    // The numbers of the lines "<tag>#<i> " in the order they came.
    static std::vector<size_t> numbers(const V &lines, const std::string &tag) {
        std::vector<size_t> out;
        const std::string key = tag + "#";
        for (auto &l : lines) {
            auto p = l.find(key);
            if (p != std::string::npos) out.push_back(std::stoul(l.substr(p + key.size())));
        }
        return out;
    }
    static size_t notes(const V &lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string &l) { return droppedCount(l).has_value(); });
    }
    std::shared_ptr<GatedDelegate> gated;
};

// Debug lines submitted faster than the log takes them: the queue holds no
// more than its bound, in lines (short lines) or in bytes (long ones); the
// ones that find it full are dropped, the oldest kept. Lines of other levels
// still go in, and the flush at a stop ends the log with the last line and
// then the count of the dropped ones.
TEST_F(LoggerFloodTest, AFloodIsHeldWithinTheBoundAndTheLogSaysHowManyLinesWereDropped) {
    struct Case {
        size_t size;
    } cases[] = {{0}, {2000}};
    ZvLogger::setLogLevel(5);
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        const size_t n = 3 * ZvLogger::kMaxQueuedLines;
        gated->close();
        for (size_t i = 0; i < n; ++i) debugLine("flood", i, c.size);
        ZvLogger::write(4, 1, "stop", [] { return std::string("last line"); });
        gated->release();
        V got = gated->take();

        size_t bytes = 0;
        for (auto &l : got)
            if (!droppedCount(l)) bytes += l.size();
        EXPECT_LE(got.size(), ZvLogger::kMaxQueuedLines + 2);  // the note and the last line
        EXPECT_LE(bytes, ZvLogger::kMaxQueuedBytes + 100);
        auto kept = numbers(got, "flood");
        ASSERT_FALSE(kept.empty());
        ASSERT_LT(kept.size(), n);
        for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], i);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[got.size() - 2], "[Info][1][stop] last line");
        EXPECT_EQ(droppedCount(got.back()), n - kept.size()) << got.back();
        EXPECT_EQ(notes(got), 1u);
    }
}

// Only debug lines are dropped: the lines of the other levels, amid a flood
// of debug lines or as a flood of their own at level 4, all arrive, in order.
TEST_F(LoggerFloodTest, OnlyDebugLinesAreDropped) {
    struct Case {
        int64_t level;
        size_t debugPerOther;  // 0: no debug lines
    } cases[] = {{5, 4}, {5, 0}, {4, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.level << " " << c.debugPerOther);
        ZvLogger::setLogLevel(c.level);
        const size_t n = 2 * ZvLogger::kMaxQueuedLines;
        gated->close();
        size_t d = 0;
        for (size_t i = 0; i < n; ++i) {
            for (size_t k = 0; k < c.debugPerOther; ++k) debugLine("debug", d++);
            otherLine("other#" + std::to_string(i) + " ", i);
        }
        gated->release();
        V got = gated->take();
        auto others = numbers(got, "other");
        ASSERT_EQ(others.size(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(others[i], i);
        const size_t debug = numbers(got, "debug").size();
        if (c.debugPerOther) {
            EXPECT_LT(debug, d);
            EXPECT_EQ(notes(got), 1u);
        } else {
            EXPECT_EQ(notes(got), 0u);
        }
    }
}

// The count of a run of drops comes once room returns, also when no line
// follows, and once per run: a line taken now and then while the flood goes
// on, lines of other levels that go in during the run and debug lines after
// it bring no second one.
TEST_F(LoggerFloodTest, OneDropCountPerRunOfDrops) {
    ZvLogger::setLogLevel(5);
    const size_t n = 2 * ZvLogger::kMaxQueuedLines, slow = 50;
    V got;
    for (int run = 0; run < 2; ++run) {
        const std::string tag = "run" + std::to_string(run);
        gated->close();
        for (size_t i = 0; i < n; ++i) {
            debugLine(tag, i);
            if (i % 1000 == 0) otherLine(tag + " other ", 2);
        }
        for (size_t i = n; i < n + slow; ++i) {
            gated->next();
            debugLine(tag, i);
        }
        gated->release();
        ASSERT_TRUE(
            gated->waitFor([](const std::string &l) { return droppedCount(l).has_value(); }));
        for (size_t i = 0; i < 100; ++i) debugLine(tag + "after", i);
        V lines = gated->take();
        ASSERT_EQ(notes(lines), 1u);
        auto note = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string &l) { return droppedCount(l).has_value(); });
        EXPECT_EQ(*droppedCount(*note), n + slow - numbers(lines, tag).size());
        EXPECT_EQ(numbers(V(note, lines.end()), tag).size(), 0u) << "a line of the run after it";
        EXPECT_EQ(numbers(lines, tag + "after").size(), 100u);
        got.insert(got.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(notes(got), 2u);
}

TEST(PluginManager, ServerIpOfTheProxyPlugin) {
    struct Proxy : AccProxyPlugin {
        std::string ip;
        uint16_t getSocksPort() override { return 1; }
        std::string getServerIp() override { return ip; }
        void enableProxyWithEnable(bool) override {}
    };
    AccPluginManager::shared().setAccProxyPlugin(nullptr);
    auto none = AccPluginManager::getServerIp();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none.value);
    auto p = std::make_shared<Proxy>();
    AccPluginManager::shared().setAccProxyPlugin(p);
    auto empty = AccPluginManager::getServerIp();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error->code(), -25);
    EXPECT_EQ(empty.error->localizedDescription(), "accProxyPlugin param.serverIp error");
    p->ip = " 1.2.3.4 ";
    EXPECT_EQ(**AccPluginManager::getServerIp().value, " 1.2.3.4 ");
    AccPluginManager::shared().setAccProxyPlugin(nullptr);
}

}  // namespace
}  // namespace zvacc::test
