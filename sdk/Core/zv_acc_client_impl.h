// The inside of ZvAccClient: its fields (guarded by one mutex, since the host,
// the work queue, the status machine and the network monitor all touch them)
// and the private steps of a start, the network checks and the switches.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/zv_queue.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Core/zv_service.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "zvacc/zv_acc_client.h"

namespace zvacc {

class ZvMeasureManager;

struct __attribute__((visibility("hidden"))) ZvAccClient::Impl {
    std::weak_ptr<ZvAccClient> self;
    std::shared_ptr<ZvQueue> workQueue;
    std::shared_ptr<ZvQueue> statusQueue;

    mutable std::mutex mu;
    std::shared_ptr<ZvVpnServiceBase> vpnService;
    std::shared_ptr<ZvServiceProtocol> socksService;
    std::shared_ptr<ZvServiceProtocol> currentService;
    AccType accType = AccType::unowned;
    std::shared_ptr<AccConfig> accConfig;
    ZvRegisterParam registerParam;
    std::optional<ZvInterfaceInfo> mobileInterface;
    std::optional<ZvInterfaceInfo> wifiInterface;
    double lastStartTime = 0;
    // The network listener of the running session, a new one per session;
    // listening while that session runs. A change told to an ended
    // session's listener (one under way when it was unregistered) is ignored.
    std::shared_ptr<ZvNetworkCallback> listener;
    bool listening = false;
    // The measurement manager, made on first use (a test may set it before).
    std::once_flag measureOnce;
    std::shared_ptr<ZvMeasureManager> measure;
    std::shared_ptr<ZvMeasureManager> measureManager();

    std::shared_ptr<ZvServiceProtocol> service() const;
    ZvRegisterParam param() const;
    std::string deviceId() const { return param().deviceId; }
    // The listener of a session about to run, with the interfaces forgotten;
    // the caller registers it with the monitor.
    std::shared_ptr<ZvNetworkCallback> listenForSession();
    // The listener of the session that ended, ignored from now on; the caller
    // unregisters it.
    std::shared_ptr<ZvNetworkCallback> endListening();
    std::shared_ptr<ZvNetworkCallback> networkListener() const;

    std::optional<ZvError> verifyCondition(const AccConfig &config);
    bool statusIsOnLaunching(const std::shared_ptr<ZvServiceProtocol> &svc, double startTime,
                             uint64_t generation);
    std::optional<ZvError> checkNetworkState(const NetworkConditions &conditions);
    void onNetworkChanged(const ZvNetworkCallback *from, int64_t state,
                          const std::vector<ZvInterfaceInfo> &interfaces);
    // A network change of the session whose listener is `session` (start
    // `start`), told while that session runs.
    void tellNetworkChange(const ZvServiceProtocol &svc,
                           const std::weak_ptr<ZvNetworkCallback> &session, uint64_t start,
                           const std::optional<ZvInterfaceInfo> &wifi,
                           const std::optional<ZvInterfaceInfo> &mobile);
    bool checkNetworkWhenUpdateDirect(bool direct, const NetworkConditions &conditions);
    void startWork(std::shared_ptr<ZvServiceProtocol> svc, std::shared_ptr<AccConfig> config,
                   double startTime, uint64_t generation);
    void updateDirectAsync(bool direct, bool isUDP,
                           const std::shared_ptr<NetworkConditions> &conditions,
                           std::function<void(bool)> completion);
    bool updateDirectSync(bool direct, bool isUDP,
                          const std::shared_ptr<NetworkConditions> &conditions);

    // The shared client when one was made; never makes one.
    static std::shared_ptr<ZvAccClient> sharedIfMade();
    // A client working on the given queues (tests drive them).
    static std::shared_ptr<ZvAccClient> createWithQueues(std::shared_ptr<ZvQueue> work,
                                                         std::shared_ptr<ZvQueue> status);
};

}  // namespace zvacc
