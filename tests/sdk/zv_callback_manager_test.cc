/*
 * Tests the callback manager's acc, measure and status registries. Registering, unregistering and
 * notifying only queue blocks on the callback queue, and the fixture's manual queue runs them
 * through runPending, so each test decides when delivery happens. The tests cover duplicate
 * registration and callbacks the host releases, which the manager does not keep alive. They also
 * cover optional methods left unimplemented, no-policy reports, and moving delivery to a queue or
 * executor the host supplies.
 */
#include <gtest/gtest.h>

#include "sdk_fixture.h"
#include "test_services.h"

namespace zvacc::test {
namespace {

using V = std::vector<std::string>;

// Appends its name on each success, so the collected names show both who received a delivery and
// in what order.
class Named : public AccCallback {
  public:
    Named(std::string n, V *out) : name(std::move(n)), out(out) {}
    void onAccSuccess(const std::string &, int64_t) override { out->push_back(name); }
    std::string name;
    V *out;
};

// Overrides nothing, so every notification falls through to the default optional methods of both
// interfaces.
class Silent : public AccCallback, public ZvMeasureCallback {};

class OnSuccess : public AccCallback {
  public:
    explicit OnSuccess(std::function<void(const std::string &)> fn) : fn(std::move(fn)) {}
    void onAccSuccess(const std::string &ip, int64_t) override { fn(ip); }
    std::function<void(const std::string &)> fn;
};

class CallbackTest : public SdkFixture {};

// Duplicate registration must not double delivery; after unregistering, the second notification
// reaches nobody.
TEST_F(CallbackTest, RegisteringTwiceDeliversOnce) {
    V got;
    auto a = std::make_shared<Named>("a", &got);
    auto &acc = ZvCallbackManager::acc();
    acc.registerAccCallback(a);
    acc.registerAccCallback(a);
    acc.notifyAccSuccess("ip", 1);
    callbacks->runPending();
    EXPECT_EQ(got, V{"a"});
    acc.unRegisterAccCallback(a);
    acc.notifyAccSuccess("ip", 1);
    callbacks->runPending();
    EXPECT_EQ(got, V{"a"});
}

// After b is released, the first notification reaches only a and c. d then fills b's old slot
// between them, so the second one runs a, d, c. That gives a, c, a, d, c in all.
TEST_F(CallbackTest, ANewCallbackTakesTheSlotOfAReleasedOne) {
    V got;
    auto a = std::make_shared<Named>("a", &got);
    auto b = std::make_shared<Named>("b", &got);
    auto c = std::make_shared<Named>("c", &got);
    auto d = std::make_shared<Named>("d", &got);
    auto &acc = ZvCallbackManager::acc();
    for (auto &x : {a, b, c}) acc.registerAccCallback(x);
    // Runs the registrations before b is dropped, so b is actually in the registry when it goes.
    callbacks->runPending();
    b.reset();  // the host drops it: no call, no crash
    acc.notifyAccSuccess("ip", 1);
    acc.registerAccCallback(d);
    acc.notifyAccSuccess("ip", 1);
    callbacks->runPending();
    EXPECT_EQ(got, (V{"a", "c", "a", "d", "c"}));
    for (auto &x : {a, c, d}) acc.unRegisterAccCallback(x);
    callbacks->runPending();
}

// The notification is only queued; nothing is delivered until runPending.
TEST_F(CallbackTest, DeliveryIsAsynchronousOnTheCallbackQueue) {
    V got;
    auto a = std::make_shared<Named>("a", &got);
    ZvCallbackManager::acc().registerAccCallback(a);
    ZvCallbackManager::acc().notifyAccSuccess("ip", 1);
    EXPECT_TRUE(got.empty());
    // A callback released before its registration block ran is never registered.
    auto gone = std::make_shared<Named>("gone", &got);
    ZvCallbackManager::acc().registerAccCallback(gone);
    gone.reset();
    callbacks->runPending();
    EXPECT_EQ(got, V{"a"});
    ZvCallbackManager::acc().unRegisterAccCallback(a);
    callbacks->runPending();
}

TEST_F(CallbackTest, OptionalMethodsThatAreNotImplementedAreSkipped) {
    auto s = std::make_shared<Silent>();
    ZvCallbackManager::acc().registerAccCallback(s);
    ZvCallbackManager::measure().registerMeasureCallback(s);
    ZvCallbackManager::acc().notifyAccFail(ZvError::sdk("x", -1));
    ZvCallbackManager::measure().notifyRttUpdate(1, 2);
    // Two registrations plus two notifications make 4 queued blocks. All of them run even though
    // Silent implements neither method.
    EXPECT_EQ(callbacks->runPending(), 4u);
    ZvCallbackManager::acc().unRegisterAccCallback(s);
    ZvCallbackManager::measure().unRegisterMeasureCallback(s);
    callbacks->runPending();
}

// Both codes reach the measure callback, but only -26 is also sent through the sendMessage seam.
// Its text starts with "ios: uuid: " and ends with the version and the failing call and code.
TEST_F(CallbackTest, NoPolicyIsDeliveredAndReportedUnlessPlainStatus) {
    auto r = std::make_shared<Recorder>();
    ZvCallbackManager::measure().registerMeasureCallback(r);
    V sent;
    zv_seams().sendMessage = [&](const std::string &t, bool,
                                 std::function<void(const std::string &)>) {
        sent.push_back(t);
    };
    ZvCallbackManager::measure().notifyNoPolicy(2, std::nullopt);
    ZvCallbackManager::measure().notifyNoPolicy(-26, std::nullopt);
    callbacks->runPending();
    EXPECT_EQ(r->take(), (V{"nopolicy 2 <none>", "nopolicy -26 <none>"}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 11), "ios: uuid: ");
    EXPECT_TRUE(sent[0].ends_with(" version: 3.0.0.x error: notifyNoPolicy: -26")) << sent[0];
    ZvCallbackManager::measure().unRegisterMeasureCallback(r);
    callbacks->runPending();
}

// A delivery queued before setCallbackQueue stays on the old queue, and later ones go to the host
// queue. "status 1 0 2" is launching, code 0, socks5 as raw values.
TEST_F(CallbackTest, HostQueueTakesLaterDeliveries) {
    auto r = std::make_shared<Recorder>();
    ZvCallbackManager::status().registerAccStatusCallback(r);
    ZvCallbackManager::status().notifyStatusChanged(AccStatus::launching, 0, AccType::socks5);
    auto host = std::make_shared<ZvManualQueue>("host");
    ZvCallbackManager::setCallbackQueue(host);
    ZvCallbackManager::status().notifyStatusChanged(AccStatus::started, 0, AccType::socks5);
    callbacks->runPending();
    EXPECT_EQ(r->take(), V{"status 1 0 2"});
    host->runPending();
    EXPECT_EQ(r->take(), V{"status 3 0 2"});
    ZvCallbackManager::status().unRegisterAccStatusCallback(r);
    host->runPending();
}

// The host hands in its executor from inside a callback on the default
// callback queue, which drops that queue on its own thread: the callback runs
// to its end, the queue's thread ends, later deliveries go to the host.
TEST_F(CallbackTest, HostExecutorSetFromInsideACallbackOnTheDefaultQueue) {
    // Passing null returns to the default queue, which runs blocks on its own thread, unlike the
    // manual queue.
    ZvCallbackManager::setCallbackQueue(nullptr);  // the default queue, made on first use
    auto host = std::make_shared<ZvManualQueue>("host");
    auto client = ZvAccClient::create();
    std::binary_semaphore ended{0};
    V got;
    auto cb = std::make_shared<OnSuccess>([&](const std::string &ip) {
        if (ip == "first") {
            // Releases the semaphore once the default queue's thread ends. The test's acquire
            // therefore proves that this callback finished and that the thread went away after the
            // executor was swapped.
            signal_when_this_thread_ends(&ended);
            // The manager hands each later block to this function, which posts it to the manual
            // host queue.
            client->setupCallbackQueue([host](std::function<void()> fn) { host->async(fn); });
        }
        got.push_back(ip);
    });
    auto &acc = ZvCallbackManager::acc();
    acc.registerAccCallback(cb);
    acc.notifyAccSuccess("first", 1);
    ended.acquire();
    EXPECT_EQ(got, V{"first"});
    // Now waits on the host queue and is delivered only when host->runPending runs it.
    acc.notifyAccSuccess("second", 1);
    host->runPending();
    EXPECT_EQ(got, (V{"first", "second"}));
    acc.unRegisterAccCallback(cb);
    host->runPending();
}

}  // namespace
}  // namespace zvacc::test
