// The base library's platform services: reachability status from flags and
// its factories, the operation queue, and the timer list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/zv_queue.h"
#include "platform/zv_reachability.h"
#include "tamsel/comm/platform/alarm.h"
#include "tamsel/comm/platform/reachability.h"
#include "tamsel/comm/platform/thread_queue.h"

using namespace zvacc;

namespace {

TEST(TamselReachabilityTest, StatusFromFlags) {
    // One-letter aliases keep each row of the table on one line.
    const uint32_t R = kZvReachReachable, D = kZvReachIsDirect, W = kZvReachIsWWAN,
                   C = kZvReachConnectionRequired, T = kZvReachConnectionOnTraffic,
                   O = kZvReachConnectionOnDemand, I = kZvReachInterventionRequired;
    struct Case {
        uint32_t flags;
        TamselNetworkStatus network, localWiFi;
    } cases[] = {
        {0, kTamselNotReachable, kTamselNotReachable},
        {D | W, kTamselNotReachable, kTamselNotReachable},
        {R, kTamselReachableViaWiFi, kTamselNotReachable},
        {R | D, kTamselReachableViaWiFi, kTamselReachableViaWiFi},
        {R | W, kTamselReachableViaWWAN, kTamselNotReachable},
        {R | W | C, kTamselReachableViaWWAN, kTamselNotReachable},
        {R | C, kTamselNotReachable, kTamselNotReachable},
        {R | C | T, kTamselReachableViaWiFi, kTamselNotReachable},
        {R | C | O, kTamselReachableViaWiFi, kTamselNotReachable},
        {R | C | O | I, kTamselNotReachable, kTamselNotReachable},
    };
    // Two objects are needed because the internet mapping and the local WiFi mapping are separate
    // methods, and isLocalWiFi tells which factory built each object.
    auto internet = TamselReachability::reachabilityForInternetConnection();
    auto wifi = TamselReachability::reachabilityForLocalWiFi();
    ASSERT_TRUE(internet && wifi);
    EXPECT_FALSE(internet->isLocalWiFi());
    EXPECT_TRUE(wifi->isLocalWiFi());
    for (const Case& c : cases) {
        // The flags are streamed into the failure message so a failing row can be found by its
        // value.
        EXPECT_EQ(internet->networkStatusForFlags(c.flags), c.network) << c.flags;
        EXPECT_EQ(wifi->localWiFiStatusForFlags(c.flags), c.localWiFi) << c.flags;
    }
}

// reachabilityWithAddress is expected to refuse a Unix socket address and null, yet accept a
// zeroed IPv6 address.
TEST(TamselReachabilityTest, FactoriesAndTheCache) {
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    EXPECT_EQ(TamselReachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&unix_address)),
              nullptr);
    EXPECT_EQ(TamselReachability::reachabilityWithAddress(nullptr), nullptr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_NE(TamselReachability::reachabilityWithAddress(reinterpret_cast<sockaddr*>(&v6)), nullptr);
    // Links are what they are on this machine: the cache follows the answer.
    TamselNetworkStatus now = TamselReachability::reachabilityForInternetConnection()
                                  ->currentReachabilityStatus();
    // Both arguments of getCacheReachabilityStatus are expected to return the status computed just
    // above, whatever this machine's links are.
    EXPECT_EQ(TamselReachability::getCacheReachabilityStatus(true), now);
    EXPECT_EQ(TamselReachability::getCacheReachabilityStatus(false), now);
    auto named = TamselReachability::reachabilityWithHostName("logs.example");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->currentReachabilityStatus(), now) << "names answer as the internet";
    EXPECT_FALSE(named->connectionRequired());
    // A second start on the same object is expected to fail, and the stop afterwards keeps the
    // notifier from outliving the test.
    EXPECT_TRUE(named->TamselstartNotifier());
    EXPECT_FALSE(named->TamselstartNotifier()) << "one notifier per object";
    named->TamselstopNotifier();
}

// Counts calls under a mutex and records the thread of the last one, so a test can wait for
// callbacks and check which thread ran them.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::thread::id ran_on;
    void hit() {
        std::lock_guard<std::mutex> lock(mu);
        ran_on = std::this_thread::get_id();
        ++count;
        cv.notify_all();
    }
    // Returns false once ten seconds pass without reaching n, so a queue that never runs fails an
    // assertion instead of hanging the test.
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
};
// Global because RunWithTargetNoParam's function takes no argument to point at a latch.
Latch g_latch;
void HitLatch(void* latch) { static_cast<Latch*>(latch)->hit(); }
void HitGlobalLatch() { g_latch.hit(); }

// The constructor and destructor move the shared alive count, so the test can see when the queue's
// copy of the target is destroyed.
struct Target {
    std::atomic<int>* alive;
    Latch* latch;
    std::mutex* gate;  // held by the test until it has let its references go
    Target(std::atomic<int>* a, Latch* l, std::mutex* g) : alive(a), latch(l), gate(g) { ++*alive; }
    ~Target() { --*alive; }
    // Run blocks on gate, so while the test holds gate the call cannot finish; this makes the
    // reference checks made inside the held block deterministic.
    void Run(int* value) {
        std::lock_guard<std::mutex> pass(*gate);
        *value += 1;
        latch->hit();
    }
};

TEST(ThreadQueueTest, CallsRunOnTheGlobalQueueWithTheirTargetsHeld) {
    Latch latch;
    ASSERT_TRUE(ThreadQueue::RunWithTarget(&HitLatch, &latch));
    ASSERT_TRUE(latch.waitFor(1));
    // The callback must have run on a thread other than the test's own.
    EXPECT_NE(latch.ran_on, std::this_thread::get_id());
    ASSERT_TRUE(ThreadQueue::RunWithTargetNoParam(&HitGlobalLatch));
    EXPECT_TRUE(g_latch.waitFor(1));
    EXPECT_FALSE(ThreadQueue::RunWithTarget(nullptr, nullptr));
    EXPECT_FALSE(ThreadQueue::RunWithTargetNoParam(nullptr));

    std::atomic<int> alive{0};
    Latch ran;
    auto value = std::make_shared<int>(41);
    std::weak_ptr<int> weak_value = value;
    std::mutex gate;
    {
        // gate is taken before scheduling, so Run stalls until this block ends.
        std::unique_lock<std::mutex> hold(gate);
        auto target = std::make_shared<Target>(&alive, &ran, &gate);
        ASSERT_TRUE(ThreadQueue::RunWithTarget(target, &Target::Run, value));
        // An empty target is expected to be refused without scheduling anything.
        EXPECT_FALSE(ThreadQueue::RunWithTarget(std::shared_ptr<Target>(), &Target::Run, value));
        // Dropping the test's own references leaves only the queue's copies, so alive staying at 1
        // and weak_value staying alive show the queue holds both.
        target.reset();
        value.reset();
        EXPECT_EQ(alive.load(), 1) << "the queue holds the target";
        EXPECT_FALSE(weak_value.expired()) << "and the argument";
    }
    // Leaving the block released gate, so Run can now add 1 and hit the latch.
    ASSERT_TRUE(ran.waitFor(1));
    // Let go once the call returned.
    for (int i = 0; i < 1000 && (alive.load() || !weak_value.expired()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The polling above allows up to 1000 × 5 ms = 5 s for the queue to release both after the
    // call returned.
    EXPECT_EQ(alive.load(), 0);
    EXPECT_TRUE(weak_value.expired());
}

// A timer id stays taken from StartAlarm until StopAlarm or until the timer fires, and StopAlarm
// returns true only for an id that is taken.
TEST(TimerList, OneTimerPerIdUntilItFiresOrStops) {
    EXPECT_TRUE(StartAlarm(7001, 60000));
    EXPECT_FALSE(StartAlarm(7001, 10)) << "the id is taken: nothing scheduled";
    EXPECT_TRUE(StartAlarm(7002, 60000)) << "another id";
    EXPECT_TRUE(StopAlarm(7001));
    EXPECT_FALSE(StopAlarm(7001));
    EXPECT_TRUE(StartAlarm(7001, 60000)) << "free again after a stop";
    EXPECT_TRUE(StopAlarm(7001));
    EXPECT_TRUE(StopAlarm(7002));
    EXPECT_FALSE(StopAlarm(7003)) << "never started";

    // A timer that fires leaves the list (on the main queue); nothing else.
    ASSERT_TRUE(StartAlarm(7004, 0));
    // StartAlarm(7004, 0) fires at once, but its id stays taken until the fired timer leaves the
    // list; retrying the start every 5 ms for up to 2000 tries (10 s) detects that removal.
    bool freed = false;
    for (int i = 0; i < 2000 && !freed; ++i) {
        freed = StartAlarm(7004, 60000);
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(freed);
    // Stops the 60 s timer that the successful retry scheduled, so it does not outlive the test.
    EXPECT_TRUE(StopAlarm(7004));
}

}  // namespace
