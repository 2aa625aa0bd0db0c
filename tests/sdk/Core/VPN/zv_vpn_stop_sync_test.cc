/*
 * Tests the synchronous VPN stop and the condition lock it waits on. FakeConnection publishes a
 * starting status and counts stop calls; when asked, it publishes disconnecting and then
 * disconnected from a worker thread, so the stop must wake on a status change posted from another
 * thread. Lines collects the logger's output so the tests can count the stop's log lines. The
 * StopSync fixture installs Lines as the logger delegate and sets the level before each test, then
 * flushes, detaches it and resets the level afterwards.
 */
#include "sdk/Core/VPN/zv_vpn_stop_sync.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/zv_notification_center.h"
#include "sdk/Utils/zv_logger.h"
#include "zvacc/zv_acc_callbacks.h"

namespace zvacc {
namespace {

// A connection whose stop does what the test says: nothing, or a move
// through disconnecting to disconnected on another thread.
class FakeConnection : public ZvVpnConnection {
  public:
    explicit FakeConnection(ZvVpnStatus s, bool disconnects) : disconnects_(disconnects) { publishStatus(s); }
    ~FakeConnection() override {
        // The waiting stop's observer may hold the last reference on the worker.
        if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        // Joining the worker from its own thread would throw, so that case is detached first;
        // otherwise the destructor waits until both statuses are published.
        if (worker_.joinable()) worker_.join();
    }
    void stopVPNTunnel() override {
        stops++;
        if (!disconnects_) return;
        // Publishing from a separate thread means stopVPNTunnelSync only sees disconnected through
        // its status observer, not as a direct result of the stop call.
        worker_ = std::thread([this] {
            publishStatus(ZvVpnStatus::disconnecting);
            publishStatus(ZvVpnStatus::disconnected);
        });
    }
    void set(ZvVpnStatus s) { publishStatus(s); }
    int stops = 0;

  private:
    bool disconnects_;
    std::thread worker_;
};

class Lines : public ZvLoggerDelegate {
  public:
    void didReceiveLog(const std::string &s) override {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(s);
    }
    int count(const std::string &text) {
        // Flushing first hands any queued log lines to didReceiveLog, so the count includes lines
        // logged just before.
        ZvLogger::flush();
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        // Each stored line counts at most once, however often text appears in it.
        for (auto &l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

class StopSync : public ::testing::Test {
  protected:
    void SetUp() override {
        lines_ = std::make_shared<Lines>();
        ZvLogger::setDelegate(lines_);
        ZvLogger::setLogLevel(5);
    }
    void TearDown() override {
        ZvLogger::flush();
        ZvLogger::setDelegate(nullptr);
        ZvLogger::resetLevelForTesting();
    }
    std::shared_ptr<Lines> lines_;
};

const auto kShort = std::chrono::milliseconds(50);  // stands for the 3 s bound

TEST_F(StopSync, WaitsForDisconnectedOrGivesUpAtTheBound) {
    struct Case {
        ZvVpnStatus start;
        bool disconnects;
        bool result;
        const char *why;
    } cases[] = {
        {ZvVpnStatus::disconnected, false, true, "already disconnected: at once"},
        {ZvVpnStatus::connected, true, true, "disconnected posted from another thread"},
        {ZvVpnStatus::connecting, true, true, "connecting, then disconnected"},
        {ZvVpnStatus::connecting, false, false, "stays connecting"},
        {ZvVpnStatus::invalid, false, false, "stays invalid"},
        {ZvVpnStatus::disconnecting, false, false, "stays disconnecting"},
    };
    for (auto &c : cases) {
        auto conn = std::make_shared<FakeConnection>(c.start, c.disconnects);
        // Cases expected to succeed get a wide limit so a slow worker cannot fail them; each case
        // that never disconnects waits only kShort, 50 ms.
        auto limit = c.result ? std::chrono::milliseconds(20000) : kShort;
        EXPECT_EQ(stopVPNTunnelSync(*conn, limit), c.result) << c.why;
        EXPECT_EQ(conn->stops, 1) << c.why;
        // Each stop logs its result exactly once, e.g. the connected case expects one "pre vpn
        // close rst: true".
        EXPECT_EQ(lines_->count(std::string("pre vpn close rst: ") + (c.result ? "true" : "false")), 1) << c.why;
        lines_->lines.clear();
    }
}

TEST_F(StopSync, OneLockPerConnectionAndNoObserverAfterReturn) {
    auto conn = std::make_shared<FakeConnection>(ZvVpnStatus::connected, false);
    auto other = std::make_shared<FakeConnection>(ZvVpnStatus::connected, false);
    EXPECT_FALSE(stopVPNTunnelSync(*conn, kShort));
    auto lock = statusLock(*conn);
    EXPECT_FALSE(stopVPNTunnelSync(*conn, kShort));
    // statusLock hands back the same lock object for a connection on every stop, so only one
    // creation line is logged.
    EXPECT_EQ(statusLock(*conn), lock);  // the second stop reused it
    EXPECT_EQ(lines_->count("create contitionLock"), 1);
    EXPECT_NE(statusLock(*other), lock);

    // The observer is gone: a later change leaves the condition alone, and
    // another connection's change never reached it.
    other->set(ZvVpnStatus::disconnected);
    conn->set(ZvVpnStatus::disconnecting);
    // The condition still holds connected's raw value: neither the later change on conn nor the
    // one on other reached it.
    EXPECT_EQ(lock->condition(), (int64_t)ZvVpnStatus::connected);
    // One observer removal per stop call on conn.
    EXPECT_EQ(lines_->count("remove observer for status"), 2);
}

TEST(ConditionLock, WaitTakesTheLockOnlyWhenFreeWithTheCondition) {
    ZvConditionLock l(1);
    auto soon = [] { return std::chrono::steady_clock::now() + kShort; };
    EXPECT_FALSE(l.lockWhenCondition(2, soon()));  // wrong condition
    EXPECT_TRUE(l.lockWhenCondition(1, soon()));
    EXPECT_FALSE(l.lockWhenCondition(1, soon()));  // held
    l.unlock();
    // Unlocking a lock that is not held changes nothing, so the next wait on condition 1 still
    // takes it.
    l.unlock();  // not held: nothing
    EXPECT_TRUE(l.lockWhenCondition(1, soon()));
    // The condition becomes 3, so only a wait for 3 can take the lock now.
    l.unlockWithCondition(3);  // frees it and publishes
    EXPECT_TRUE(l.lockWhenCondition(3, soon()));
}

}  // namespace
}  // namespace zvacc
