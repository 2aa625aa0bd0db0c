// A host that stops measurement and exits at once: the stop's work is still
// queued or running (the measurement queue stopping the tracker and the
// service, the network monitor's queues) while the process destroys its
// static objects. Each run is a child process (this binary again) on the
// shared client, the real engine and real queues; only the network path is
// the test's, so the measurement starts wherever the test runs. A crash, or
// a sanitizer report, shows in the child's exit status.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/zv_if_kind.h"
#include "platform/zv_path_monitor.h"
#include "platform/zv_queue.h"
#include "platform/zv_settings_store.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "zvacc/zvacc.h"

namespace zvacc {
namespace {

constexpr int kNeverLaunched = 3;

// The child: a Wi-Fi path on loopback (probes go to 127.0.0.1 only), a
// measurement started, stopped, and exit. With waitLaunched the tracker runs
// when the stop comes; without, the stop meets the start on its way.
[[noreturn]] void stopMeasureAndExit(bool waitLaunched) {
    ZvSettingsStore::setStandard(std::make_shared<ZvMemorySettingsStore>());
    zv_if_kind_set("wlan7", ZV_IF_WIFI);
    auto paths = std::make_shared<ZvFakePathMonitor>();
    paths->setAddresses({{"wlan7", AF_INET, "127.0.0.1"}});
    ZvNetworkMonitor::setShared(ZvNetworkMonitor::create(
        paths, std::make_shared<ZvSerialQueue>("exit.monitor"),
        std::make_shared<ZvSerialQueue>("exit.network")));
    paths->deliver({ZvPathStatus::satisfied, false, {{"wlan7", ZvNwInterfaceType::wifi}}});

    auto client = ZvAccClient::shared();
    client->setAccType(AccType::socks5);
    auto config = std::make_shared<ZvMeasureConfig>();
    config->addr = "127.0.0.1:7000";
    client->startMeasure(config);
    if (waitLaunched) {
        auto manager = client->impl().measureManager();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager->status() != ZvMeasureManager::Status::luanchedOnApp) {
            if (std::chrono::steady_clock::now() > until) std::_Exit(kNeverLaunched);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    client->stopMeasure();
    std::exit(0);  // as a host's main returns
}

TEST(MeasureExit, HostExitsRightAfterStopMeasure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        EXPECT_EXIT(stopMeasureAndExit(i % 3 != 2), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace zvacc
