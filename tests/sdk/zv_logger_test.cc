#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
