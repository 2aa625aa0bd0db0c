// ZvMeasureTracker: runs one link measurement in its process. It hands the
// settings to the measurement service through ZvMetricNative, is the
// service's delegate, follows the network monitor and (SOCKS5 mode) the
// acceleration status, and turns all of it into the host's measure
// callbacks and summary events. Owned by the measurement manager (or the
// tunnel's manager); the owner's serial work queue runs its events.
//
// Threads: start and stop come from the owner's thread and are serialised
// here; a stop that meets a running start is left to that start to finish,
// so a stop reached from a service notification never waits for the loop.
// Network changes arrive on the monitor's queue, through a listener of the
// measurement's own (a change under way when the measurement ended is then
// ignored, whatever started since), status changes on the callback queue,
// service notifications on the service's loop thread.
// Every measurement has a generation: network changes, queued events and the
// queued service stop act only for the measurement they were made for, and a
// start or stop comes in before or after each of their checks, never between
// the check and what it moves. A start without a stop replaces the running
// measurement, its network listener included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/zv_queue.h"
#include "sdk/Measure/Metric/zv_metric_manager.h"
#include "sdk/Measure/Models/zv_measure_models.h"
#include "sdk/PublicCloud/Models/zv_register_models.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Metric/zv_metric_native.h"
#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_measure_config.h"

namespace zvacc {

class ZvMeasureTrackerDelegate {
  public:
    virtual ~ZvMeasureTrackerDelegate() = default;
    virtual bool accStatus() = 0;
    virtual void accEscape(int64_t code, const std::string &msg) = 0;
};

class ZvMeasureTracker : public ZvAccNotifyDelegate,
                         public ZvNetworkCallback,
                         public ZvAccStatusCallback,
                         public std::enable_shared_from_this<ZvMeasureTracker> {
  public:
    enum class Event {
        MOBILE_NETWORK_ACTION = 0,
        WIFI_NETWORK_ACTION = 1,
        ZV_NETWORK_ACTION = 2,
        ACC_OPEN_NETWORK_ACTION = 3
    };
    static const char *eventName(Event e);

    static std::shared_ptr<ZvMeasureTracker> create(std::shared_ptr<ZvQueue> workqueue);

    // Fails with the bridge's error, -23 for a missing address without
    // registration, or 4 for a refused configuration, service start or acc event.
    bool startMeasure(const std::shared_ptr<ZvMeasureConfig> &measureConfig,
                      const std::shared_ptr<ZvMeasureTrackerDelegate> &delegate,
                      const ZvRegisterParam &registerParam, std::optional<ZvError> *error);
    void stopMeasure();
    // Stops only the measurement of that generation: a stop queued for one
    // measurement that lands after the next start leaves the new one running.
    void stopMeasure(uint64_t generation);
    // The current (or last) measurement's generation.
    uint64_t generation() const { return generation_.load(); }

    // For the current measurement.
    void onNetworkChanged(int64_t state, const std::vector<ZvInterfaceInfo> &interfaces) override;
    // Up, but no Wi-Fi or cellular link: handled as no network, so the host
    // hears onNoPolicy(3) or the stop advice instead of nothing, and the log
    // says which interfaces there were and how to name them.
    void onNoUsableLink(const std::vector<std::string> &seen) override;
    // For measurement `generation` only: nothing once it has ended, also
    // when it ends while the change is under way.
    void onNetworkChanged(uint64_t generation, int64_t state,
                          const std::vector<ZvInterfaceInfo> &interfaces);
    void onNoUsableLink(uint64_t generation, const std::vector<std::string> &seen);
    void onAccStatusChange(int64_t status, int64_t code, int64_t accType) override;
    void handleStatusChange(AccStatus status);

    void notifyBestProbeAddr(const ZvBestProbeAddrEvent &event) override;
    void notifyDisableAcc(const ZvDisableAccEvent &event) override;
    void notifyEnableAcc(const ZvEnableAccEvent &event) override;
    void notifyMetricOutput(const ZvMetricOutput &output) override;
    void notifyStatus(int64_t code, const std::string &msg) override;

    std::map<std::string, std::string> detectIpMap() const;
    std::string mProbeAddrs() const;
    bool isEnabled() const { return enable_.load(); }
    bool accStatus() const { return accStatus_.load(); }
    std::shared_ptr<ZvMeasureConfig> measureConfig() const;
    int64_t delayRemindTimeMS() const { return delayRemindTimeMS_.load(); }

    // The two metric configurations a start hands over (mode's, then the links').
    static std::pair<ZvMetricConfig, ZvMetricConfig> buildConfigs(const ZvMeasureConfig &c);

    // Tests: runs when a network change has been taken for the running
    // measurement, before it acts. Set before the change it is for comes in.
    void setChangeTakenHookForTesting(std::function<void()> hook) {
        changeTakenHook_ = std::move(hook);
    }

  private:
    explicit ZvMeasureTracker(std::shared_ptr<ZvQueue> workqueue);
    bool doStart(const std::shared_ptr<ZvMeasureConfig> &measureConfig,
                 const std::shared_ptr<ZvMeasureTrackerDelegate> &delegate,
                 const ZvRegisterParam &registerParam, std::optional<ZvError> *error);
    bool setupConfig(const ZvMeasureConfig &c, std::optional<ZvError> *error);
    void doStop();
    // Queues the event for measurement `generation`, while that one runs.
    void sendMessage(Event event, int64_t delayMS, uint64_t generation);
    void handleAction(Event event, uint64_t generation);
    void adviseStopZvAcc(int64_t code, const std::string &msg);
    void notifyAccEscape(int64_t code, const std::string &msg);
    // Measurement `generation` runs (under itemMutex_ to act on it).
    bool isCurrent(uint64_t generation) const;
    int64_t mode() const;

    std::shared_ptr<ZvQueue> workqueue_;
    ZvMetricManager &metricManager_;

    // Start and stop serialisation.
    std::mutex runMutex_;
    std::condition_variable runIdle_;
    bool starting_ = false;
    bool stopping_ = false;
    bool stopPending_ = false;

    mutable std::mutex stateMutex_;  // measureConfig_, delegate_, mProbeAddrs_
    std::shared_ptr<ZvMeasureConfig> measureConfig_;
    std::weak_ptr<ZvMeasureTrackerDelegate> delegate_;
    std::string mProbeAddrs_;

    std::atomic<bool> enable_{false};
    std::atomic<bool> accStatus_{false};
    std::atomic<int64_t> delayRemindTimeMS_{10000};
    std::atomic<uint64_t> generation_{0};
    // The generation that escaped: the service repeats its demand with every
    // further failed sample until its stop, and one escape ends a measurement.
    std::atomic<uint64_t> escapedGeneration_{0};

    // The running measurement's network listener, under stateMutex_.
    std::shared_ptr<ZvNetworkCallback> networkListener_;

    // lastWorkItem_; held by a start and a stop while they change the
    // measurement, and by each event while it checks its measurement and
    // moves the probes or queues (never while the host is told).
    std::mutex itemMutex_;
    std::shared_ptr<ZvWorkItem> lastWorkItem_;
    std::function<void()> changeTakenHook_;

    mutable std::mutex ipMapLock_;
    std::map<std::string, std::string> detectIpMap_;
};

}  // namespace zvacc
