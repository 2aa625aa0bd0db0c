// The probes of the two physical links (ZvMetric, one per link) and their
// owner ZvMetricManager, the process's one instance. A probe is started with
// the link's current address and a master flag, and moved when the address
// changes. startTest and stopTest work on the queue they are given (the
// tracker's serial work queue), which is the only place the probes change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/zv_queue.h"
#include "sdk/Measure/zv_network_type.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

// Links to measure: 1 cellular, 2 Wi-Fi, 3 both.
struct ZvAccLinks {
    int64_t rawValue = 0;
    static constexpr int64_t cellular = 1;
    static constexpr int64_t wifi = 2;
    bool contains(int64_t link) const { return (rawValue & link) != 0; }
};

class ZvMetric {
  public:
    explicit ZvMetric(ZVNetworkType type) : type(type) {}
    const ZVNetworkType type;
    bool isMaster = false;
    bool isStart = false;
    std::optional<std::string> ip;

    // Both report the bridge's error; no interface of the link is no error.
    bool startSpeedTest(bool master, std::optional<ZvError> *error);
    bool stopSpeedTest(std::optional<ZvError> *error);
};

class ZvMetricManager {
  public:
    static ZvMetricManager &shared();
    ZvMetricManager();

    ZvMetric wifiMetric{ZVNetworkType::wifi};
    ZvMetric mobileMetric{ZVNetworkType::mobile};

    void startTest(ZvAccLinks links, const std::shared_ptr<ZvQueue> &queue);
    void stopTest(const std::shared_ptr<ZvQueue> &queue);
    std::optional<std::string> getSummaryInfo(AccMode mode);

    // Both probes back to stopped (tests).
    void resetForTesting();
};

}  // namespace zvacc
