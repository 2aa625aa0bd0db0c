/*
 * Tests the network monitor and the system path monitor with fake path delivery and hand-run
 * queues: which state each kind of path maps to, how a burst of paths is held back to one
 * notification, triggered notifications, listener registration, the interfaces listed for a path,
 * bounded waits for the first path, replacing the shared monitor from inside a listener, and the
 * public interface-kind setters. The fixture names the kinds of three fake interfaces, registers
 * one recording listener and captures summary events as strings. deliver() hands a path to the
 * fake path monitor and runs the monitor queue. The notification itself still waits on netQueue,
 * whose clock each test advances by hand.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/zv_if_kind.h"
#include "zv_engine.h"
#include "zvacc/zv_link_kind.h"
#include "platform/zv_notification_center.h"
#include "sdk_fixture.h"

namespace zvacc::test {
namespace {

// Keeps every notification's state and interface list in the order they arrived, so tests can
// count calls and read the last state.
class Listener : public ZvNetworkCallback {
  public:
    void onNetworkChanged(int64_t state, const std::vector<ZvInterfaceInfo> &ifs) override {
        calls.push_back({state, ifs});
    }
    std::vector<std::pair<int64_t, std::vector<ZvInterfaceInfo>>> calls;
};

class MonitorTest : public SdkFixture {
  protected:
    void SetUp() override {
        SdkFixture::SetUp();
        // The kinds are set by name so that the fake names resolve to Wi-Fi, cellular and other;
        // TearDown's nullptr unset forgets them all, so the next test starts with no names.
        zv_if_kind_set("wlan9", ZV_IF_WIFI);
        zv_if_kind_set("wwan9", ZV_IF_CELLULAR);
        zv_if_kind_set("eth9", ZV_IF_OTHER);
        listener = std::make_shared<Listener>();
        monitor->registerCallback(listener);
        // Each summary event becomes "<event> <msg>", which lets tests compare it with a plain
        // string such as "2000 [Network Changed: WiFi]".
        zv_seams().addEventInfo = [this](const ZvSummaryInfo::EventInfo &e) {
            summary.push_back(std::to_string(e.event) + " " + e.msg);
        };
    }
    void TearDown() override {
        zv_if_kind_unset(nullptr);
        SdkFixture::TearDown();
    }
    // Running only the monitor queue lets a test observe the time between a path arriving and the
    // listener being called.
    void deliver(const ZvNwPath &p) {
        paths->deliver(p);
        monitorQueue->runPending();
    }
    std::shared_ptr<Listener> listener;
    std::vector<std::string> summary;
};

// These names match the kinds set in SetUp, which is how each path's interfaces get their types.
ZvNwInterface wifi{"wlan9", ZvNwInterfaceType::wifi};
ZvNwInterface cell{"wwan9", ZvNwInterfaceType::cellular};
ZvNwInterface wired{"eth9", ZvNwInterfaceType::wiredEthernet};

// The expected codes are Wi-Fi 2, mobile 1, both 3 and unavailable 0. A wired-only path calls no
// listener and leaves the current state at 0.
TEST_F(MonitorTest, StatesOfPaths) {
    struct Case {
        ZvNwPath path;
        std::optional<int64_t> state;
        std::string name;
    } cases[] = {
        {make_path({wifi}), 2, "WiFi"},
        {make_path({cell}), 1, "mobile"},
        {make_path({wifi, cell}), 3, "mobile and WiFi"},
        {make_path({}, ZvPathStatus::unsatisfied), 0, "unavailable"},
        {make_path({wired}), std::nullopt, ""},
    };
    for (auto &c : cases) {
        listener->calls.clear();
        summary.clear();
        deliver(c.path);
        // 500 ms is the wait that the burst test shows must pass before the listener is called.
        netQueue->advance(std::chrono::milliseconds(500));
        if (!c.state) {
            EXPECT_TRUE(listener->calls.empty());
            EXPECT_EQ(monitor->currentState(), 0);
            continue;
        }
        ASSERT_EQ(listener->calls.size(), 1u) << c.name;
        EXPECT_EQ(listener->calls[0].first, *c.state);
        EXPECT_EQ(summary, std::vector<std::string>{"2000 [Network Changed: " + c.name + "]"});
        EXPECT_EQ(monitor->currentState(), *c.state);
    }
}

// Each delivery restarts the wait. After the third path, 499 ms is not enough and one more
// millisecond gives a single call with state 3, the last path's Wi-Fi plus cellular.
TEST_F(MonitorTest, ABurstNotifiesOnceWithTheLastPath) {
    deliver(make_path({wifi}));
    netQueue->advance(std::chrono::milliseconds(100));
    deliver(make_path({cell}));
    netQueue->advance(std::chrono::milliseconds(100));
    deliver(make_path({wifi, cell}));
    netQueue->advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(listener->calls.empty());
    netQueue->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(listener->calls.size(), 1u);
    EXPECT_EQ(listener->calls[0].first, 3);
}

// A trigger made while a check is pending calls nothing extra; one made when nothing is pending
// notifies as soon as netQueue runs. The app-became-active notification acts as a trigger too.
TEST_F(MonitorTest, TriggerWaitsForAPendingCheckElseNotifiesNow) {
    deliver(make_path({wifi}));
    monitor->triggerNetworkStatusCallback();
    netQueue->runPending();
    EXPECT_TRUE(listener->calls.empty());
    netQueue->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(listener->calls.size(), 1u);
    monitor->triggerNetworkStatusCallback();
    netQueue->runPending();
    EXPECT_EQ(listener->calls.size(), 2u);
    ZvNotificationCenter::defaultCenter().post(kZvAppDidBecomeActive);
    netQueue->runPending();
    EXPECT_EQ(listener->calls.size(), 3u);
}

// The second registration of the same listener adds nothing, so one path gives one call; the
// second unregister finds nothing to remove.
TEST_F(MonitorTest, ListenersAreKeptOnce) {
    monitor->registerCallback(listener);
    settlePath(make_path({wifi}));
    EXPECT_EQ(listener->calls.size(), 1u);
    monitor->unRegisterCallback(listener);
    monitor->unRegisterCallback(listener);
    settlePath(make_path({cell}));
    EXPECT_EQ(listener->calls.size(), 1u);
}

// The expected list holds only IPv4 addresses of Wi-Fi and cellular interfaces. It leaves out
// loopback, IPv6, eth9's wired address and the entry with family 0. wlan9's two addresses give two
// entries, in list order.
TEST_F(MonitorTest, InterfacesOfAPath) {
    paths->setAddresses({
        {"lo", AF_INET, "127.0.0.1"},
        {"wlan9", AF_INET6, "fe80::1"},
        {"wlan9", AF_INET, "192.168.1.20"},
        {"wlan9", AF_INET, "192.168.1.21"},
        {"wwan9", AF_INET, "10.0.0.7"},
        {"eth9", AF_INET, "172.16.0.1"},
        {"wwan9", 0, ""},
    });
    auto list = monitor->getInterfaces(make_path({wifi, cell, wired}));
    std::vector<ZvInterfaceInfo> want = {
        {"wlan9", "192.168.1.20", ZvInterfaceType::wifi},
        {"wlan9", "192.168.1.21", ZvInterfaceType::wifi},
        {"wwan9", "10.0.0.7", ZvInterfaceType::mobile},
    };
    EXPECT_EQ(list, want);
    // Not among the path's interfaces: left out.
    EXPECT_EQ(monitor->getInterfaces(make_path({cell})).size(), 1u);
    EXPECT_TRUE(monitor->getInterfaces(make_path({})).empty());
    settlePath(make_path({wifi, cell}));
    // After the path settles, the mobile lookup finds wwan9's address, and a type that has no
    // interface gives nothing.
    EXPECT_EQ(monitor->getInteface(ZvInterfaceType::mobile)->address, "10.0.0.7");
    EXPECT_FALSE(monitor->getInteface(ZvInterfaceType::acc));
}

TEST_F(MonitorTest, ReadersWaitForTheFirstPathOnlySoLong) {
    EXPECT_FALSE(monitor->hasFirstPath());
    // With no path yet, the read waits for a bounded time and then answers as for an unsatisfied
    // path.
    EXPECT_FALSE(monitor->isConnected());  // bounded wait, then the unsatisfied path
    auto p = make_path({cell});
    p.isExpensive = true;
    deliver(p);
    EXPECT_TRUE(monitor->hasFirstPath());
    EXPECT_TRUE(monitor->isConnected());
    EXPECT_TRUE(monitor->isExpensive());
}

// Runs fn on every notification, whatever the state.
class Replacer : public ZvNetworkCallback {
  public:
    explicit Replacer(std::function<void()> fn) : fn(std::move(fn)) {}
    void onNetworkChanged(int64_t, const std::vector<ZvInterfaceInfo> &) override { fn(); }
    std::function<void()> fn;
};

// A listener that replaces the process's monitor lets go of the old one, whose
// last reference is then the notification block calling the listener: the old
// monitor and its queues are freed on its own notification queue, whose thread
// ends after the block.
TEST_F(MonitorTest, ReplacedFromInsideItsOwnListener) {
    // The gate holds the notification queue until the test has dropped its own reference. The
    // queued block calling the listener then holds the old monitor's last reference.
    auto notifications = std::make_shared<ZvSerialQueue>("test.network");
    std::binary_semaphore gate{0}, ended{0};
    notifications->async([&] { gate.acquire(); });  // until the test has let go
    auto old = ZvNetworkMonitor::create(std::make_shared<ZvFakePathMonitor>(),
                                        std::make_shared<ZvSerialQueue>("test.monitor"),
                                        std::move(notifications), std::chrono::milliseconds(0));
    auto replacer = std::make_shared<Replacer>([&] {
        // ended is signalled as the notification thread ends; the test waits for it before
        // checking that the old monitor is gone.
        signal_when_this_thread_ends(&ended);
        ZvNetworkMonitor::setShared(monitor);
    });
    old->registerCallback(replacer);
    ZvNetworkMonitor::setShared(old);
    old->triggerNetworkStatusCallback();
    std::weak_ptr<ZvNetworkMonitor> gone = old;
    old.reset();
    gate.release();
    ended.acquire();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(ZvNetworkMonitor::shared(), monitor);
}

// Loopback is ignored. wwan8's two addresses make one cellular interface, and wlan8, which has
// only IPv6, is not available. A cellular path is expensive, and an empty list is unsatisfied.
TEST(SystemPathMonitor, PathFromTheInterfaceList) {
    zv_if_kind_set("wlan8", ZV_IF_WIFI);
    zv_if_kind_set("wwan8", ZV_IF_CELLULAR);
    auto p = ZvSystemPathMonitor::buildPath({{"lo", AF_INET, "127.0.0.1"},
                                             {"wwan8", AF_INET, "10.0.0.1"},
                                             {"wwan8", AF_INET, "10.0.0.2"},
                                             {"wlan8", AF_INET6, "fe80::2"}});
    EXPECT_EQ(p.status, ZvPathStatus::satisfied);
    ASSERT_EQ(p.availableInterfaces.size(), 1u);
    EXPECT_EQ(p.availableInterfaces[0].type, ZvNwInterfaceType::cellular);
    EXPECT_TRUE(p.isExpensive);
    EXPECT_EQ(ZvSystemPathMonitor::buildPath({}).status, ZvPathStatus::unsatisfied);
    zv_if_kind_unset(nullptr);
}

TEST(SystemPathMonitor, AlwaysDeliversAFirstPath) {
    auto queue = std::make_shared<ZvManualQueue>();
    ZvSystemPathMonitor m;
    int delivered = 0;
    // Once its queue runs, the monitor has delivered at least one path even though no interface
    // changed.
    m.start(queue, [&](const ZvNwPath &) { delivered++; });
    queue->runPending();
    EXPECT_GE(delivered, 1);
}


// A kind the host names is a change of the path: the system monitor builds
// and delivers it again, with the new kind.
TEST(SystemPathMonitor, NamingAKindDeliversThePathAgain) {
    auto queue = std::make_shared<ZvManualQueue>();
    ZvSystemPathMonitor m;
    int delivered = 0;
    m.start(queue, [&](const ZvNwPath &) { delivered++; });
    queue->runPending();
    const int first = delivered;
    // A successful set returns no error. Setting and then unsetting lo's kind each cause exactly
    // one more delivery.
    ASSERT_FALSE(zvSetInterfaceKind("lo", ZvLinkKind::other));
    queue->runPending();
    EXPECT_EQ(delivered, first + 1);
    ASSERT_FALSE(zvSetInterfaceKind("lo", ZvLinkKind::unset));
    queue->runPending();
    EXPECT_EQ(delivered, first + 2);
}

// The public setters, C++ and C: what they refuse, with the reason, and
// that a refused call changes nothing.
TEST(LinkKind, BadNamesAndKindsAreRefused) {
    // Bad names are the empty one, an overlong one, one with a slash and ".."; bad kinds are 3 and
    // -2. Each says why it was refused.
    struct Case {
        std::string name;
        int kind;
        const char *says;
    } cases[] = {
        {"", 1, "is not a valid name"},
        {"a-name-far-too-long", 1, "is not a valid name"},
        {"a/b", 2, "is not a valid name"},
        {"..", 2, "is not a valid name"},
        {"eth7", 3, "is none of -1 unset, 0 other, 1 Wi-Fi, 2 cellular"},
        {"eth7", -2, "is none of"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.kind));
        auto e = zvSetInterfaceKind(c.name, static_cast<ZvLinkKind>(c.kind));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), rawValue(AccErrorType::configError));
        EXPECT_NE(e->localizedDescription().find(c.says), std::string::npos)
            << e->localizedDescription();
        // The C setter refuses the same input with -ZV_ERR_SETTING rather than an error object.
        EXPECT_EQ(ZvSetInterfaceKind(c.name.c_str(), c.kind), -ZV_ERR_SETTING);
    }
    // eth7 still reads as other after all the refused calls.
    EXPECT_EQ(zv_if_kind_of("eth7"), ZV_IF_OTHER);
    for (auto [kind, want] : {std::pair{ZvLinkKind::wifi, ZV_IF_WIFI},
                              std::pair{ZvLinkKind::cellular, ZV_IF_CELLULAR},
                              std::pair{ZvLinkKind::other, ZV_IF_OTHER}}) {
        ASSERT_FALSE(zvSetInterfaceKind("eth7", kind));
        EXPECT_EQ(zv_if_kind_of("eth7"), want);
    }
    EXPECT_EQ(ZvSetInterfaceKind("eth7", ZV_LINK_WIFI), 0);
    // A null name with the unset kind drops every named kind, so eth7 falls back to other.
    EXPECT_EQ(ZvSetInterfaceKind(nullptr, ZV_LINK_UNSET), 0);  // forgets every name
    EXPECT_EQ(zv_if_kind_of("eth7"), ZV_IF_OTHER);
}

}  // namespace
}  // namespace zvacc::test
