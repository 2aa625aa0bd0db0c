// ZvMeasureManager: the app-side entry of link measurement. It runs the
// measurement through its own tracker in the app (SOCKS5 mode, or VPN mode
// while the VPN is not started) or sends it to the packet-tunnel extension
// (VPN mode with the VPN started), and moves it there when the VPN comes up.
//
// Every decision is one compare-and-set of `status` under `lock`; no step
// holds the lock across a call, and each later step re-checks the state, so
// a failed compare-and-set means another thread moved the measurement. The
// start job, the tracker's start and stop and the messages to the extension
// run on the serial work queue; the stop job runs on the global queue.
// A tracker stop queued for a measurement carries that measurement's
// generation, so a stop that lands after the next start leaves it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/zv_queue.h"
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/Measure/zv_measure_tracker.h"
#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_measure_config.h"

namespace zvacc {

class ZvAccClient;

inline constexpr const char *kZvMeasureQueueLabel = "com.kestrune.zvacc.measure";

class ZvMeasureManager : public ZvMeasureTrackerDelegate,
                         public ZvAccStatusCallback,
                         public std::enable_shared_from_this<ZvMeasureManager> {
  public:
    // The case names keep the service's spelling (luanch), as the log lines show them.
    enum class Status {
        idle = 0,
        willLuanching = 1,
        luanchingOnApp = 2,
        luanchedOnApp = 3,
        luanchingOnVPN = 4,
        luanchedOnVPN = 5
    };
    static const char *statusName(Status s);

    // The manager of `client`. Without a queue it makes its own serial work
    // queue; tests hand in a fake.
    static std::shared_ptr<ZvMeasureManager> create(std::weak_ptr<ZvAccClient> client,
                                                     std::shared_ptr<ZvQueue> workQueue = nullptr);
    // The manager made last in this process, if it still lives (the session
    // summary reads the detect map through it).
    static std::shared_ptr<ZvMeasureManager> latest();

    void startMeasure(const std::shared_ptr<ZvMeasureConfig> &measureConfig);
    void stopMeasure();
    void handleVPNRespone(const ZvTunnel::VpnMsg &reply);

    // The acceleration status of the VPN moves the measurement.
    void onAccStatusChange(int64_t status, int64_t code, int64_t accType) override;
    bool accStatus() override;
    void accEscape(int64_t code, const std::string &msg) override;

    // Made on first use, once, whichever thread comes first.
    std::shared_ptr<ZvMeasureTracker> measureTracker();
    Status status() const;
    std::shared_ptr<ZvMeasureConfig> currentConfig() const;
    const std::shared_ptr<ZvQueue> &workQueue() const { return workQueue_; }

  private:
    ZvMeasureManager(std::weak_ptr<ZvAccClient> client, std::shared_ptr<ZvQueue> workQueue);
    // Compare-and-set with its log line; on success *generation receives the
    // generation of the app measurement the old state stood for.
    bool transform(Status from, Status to, uint64_t *generation = nullptr);
    // The same for the start job of start `start` only: a job whose start was
    // stopped, and followed by another, must not take the new start's
    // willLuanching for its own.
    bool transformFor(uint64_t start, Status from, Status to);
    void startJob(const std::shared_ptr<ZvMeasureConfig> &measureConfig, uint64_t start);
    void stopJob();
    void sendStartToExtension(const std::shared_ptr<ZvMeasureConfig> &measureConfig);
    void sendStopToExtension();
    void stopTrackerLater(uint64_t generation);

    std::weak_ptr<ZvAccClient> client_;
    mutable std::mutex lock_;  // status_, currentConfig_, appGeneration_
    Status status_ = Status::idle;
    std::shared_ptr<ZvMeasureConfig> currentConfig_;
    uint64_t appGeneration_ = 0;  // the tracker's measurement while luanchedOnApp
    uint64_t startGeneration_ = 0;  // one per start taken (idle to willLuanching)
    std::once_flag trackerOnce_;
    std::shared_ptr<ZvMeasureTracker> measureTracker_;
    std::shared_ptr<ZvQueue> workQueue_;
};

}  // namespace zvacc
