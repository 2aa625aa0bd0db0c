/*
 * Starts, moves and stops the per-link speed-test probes through the metric bridge, and reads the
 * measurement summary. A probe is started with its link's current interface address. If it already
 * runs on another address, it is stopped there and restarted on the new one; the same address
 * leaves it untouched. startTest and stopTest only queue their work on the given queue. There
 * Wi-Fi is handled before cellular, the first bridge failure ends the run, and that failure is
 * only logged.
 */
#include "sdk/Measure/Metric/zv_metric_manager.h"

#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Metric/zv_metric_native.h"

namespace zvacc {

namespace {
const char *tf(bool b) { return b ? "true" : "false"; }
}  // namespace

bool ZvMetric::startSpeedTest(bool master, std::optional<ZvError> *error) {
    auto ifType = type == ZVNetworkType::wifi ? ZvInterfaceType::wifi : ZvInterfaceType::mobile;
    auto iface = ZvNetworkMonitor::shared()->getInteface(ifType);
    // The link has no interface: nothing is sent and the probe keeps its state, which counts as
    // success.
    if (!iface) return true;
    ZVLOG_I(std::string("type: ") + zvNetworkTypeName(type) + " isStart:" + tf(isStart) +
            " ip:" + iface->address);
    // The link type's number is sent both as the raw type and, as decimal text, as the interface
    // name.
    int64_t raw = static_cast<int64_t>(type);
    std::string ifName = std::to_string(raw);
    // Running on the same address needs nothing. Running on another address first ends the old
    // event with the old address and the master flag it was started with.
    if (isStart && ip) {
        if (*ip == iface->address) return true;
        if (!ZvMetricNative::sendZvMetricPhyEventWithStatus(false, raw, ip, ifName, isMaster,
                                                            error))
            return false;
    }
    ip = iface->address;
    if (!ZvMetricNative::sendZvMetricPhyEventWithStatus(true, raw, ip, ifName, master, error))
        return false;
    // The flags change only after the bridge accepted the start event, so a failed start keeps the
    // previous isStart and isMaster.
    isStart = true;
    isMaster = master;
    return true;
}

bool ZvMetric::stopSpeedTest(std::optional<ZvError> *error) {
    ZVLOG_I(std::string("type: ") + zvNetworkTypeName(type) + " isStart:" + tf(isStart) +
            " ip:" + ip.value_or("nil"));
    // A probe that is not running sends nothing and succeeds.
    if (!isStart) return true;
    int64_t raw = static_cast<int64_t>(type);
    if (!ZvMetricNative::sendZvMetricPhyEventWithStatus(false, raw, ip, std::to_string(raw),
                                                        isMaster, error))
        return false;
    // Cleared only after a successful stop event; a failed stop leaves the probe marked running
    // with its address.
    isStart = false;
    ip.reset();
    return true;
}

ZvMetricManager &ZvMetricManager::shared() {
    // Created on the heap and never deleted, so static destruction at exit cannot run it down
    // under queued work.
    static ZvMetricManager *m = new ZvMetricManager();
    return *m;
}

ZvMetricManager::ZvMetricManager() = default;

void ZvMetricManager::startTest(ZvAccLinks links, const std::shared_ptr<ZvQueue> &queue) {
    ZVLOG_I(std::string("wifi: ") + tf(links.contains(ZvAccLinks::wifi)) +
            " mobile: " + tf(links.contains(ZvAccLinks::cellular)));
    queue->async([this, links] {
        std::optional<ZvError> error;
        bool ok = true;
        // Wi-Fi goes first because its resulting isStart picks cellular's role. Wi-Fi running
        // makes cellular start as slave (master false). No Wi-Fi interface leaves
        // wifiMetric.isStart false, so cellular starts as master.
        if (links.contains(ZvAccLinks::wifi))
            ok = wifiMetric.startSpeedTest(true, &error);
        else
            ok = wifiMetric.stopSpeedTest(&error);
        if (ok) {
            if (links.contains(ZvAccLinks::cellular)) {
                bool master = !wifiMetric.isStart;
                // A cellular master becomes a slave: stop it so it restarts as one.
                if (wifiMetric.isStart && mobileMetric.isStart && mobileMetric.isMaster)
                    ok = mobileMetric.stopSpeedTest(&error);
                if (ok) ok = mobileMetric.startSpeedTest(master, &error);
            } else {
                ok = mobileMetric.stopSpeedTest(&error);
            }
        }
        // A failure that the bridge reported without an error object is not logged.
        if (!ok && error) ZVLOG_E("startTest failed: " + error->description());
    });
}

void ZvMetricManager::stopTest(const std::shared_ptr<ZvQueue> &queue) {
    queue->async([this] {
        std::optional<ZvError> error;
        bool ok = wifiMetric.stopSpeedTest(&error);
        // Cellular is not stopped when the Wi-Fi stop failed.
        if (ok) ok = mobileMetric.stopSpeedTest(&error);
        if (!ok && error) ZVLOG_E("stopTest failed: " + error->description());
    });
}

std::optional<std::string> ZvMetricManager::getSummaryInfo(AccMode mode) {
    // No measurement runs in this process (none was started, it was stopped,
    // or it runs in the tunnel extension): there is no summary, and that is
    // no failure.
    if (!ZvMetricNative::heldDelegate()) {
        ZVLOG_D("no measurement runs: no measurement summary");
        return std::nullopt;
    }
    std::optional<ZvError> error;
    auto s = ZvMetricNative::getMetricSummaryWithMode(static_cast<int64_t>(mode), &error);
    // A null summary without an error is returned as it is.
    if (!s && error) ZVLOG_E("getSummaryInfo failed: " + error->description());
    return s;
}

void ZvMetricManager::resetForTesting() {
    // Only the local flags are reset; no stop event reaches the bridge.
    for (ZvMetric *m : {&wifiMetric, &mobileMetric}) {
        m->isStart = false;
        m->isMaster = false;
        m->ip.reset();
    }
}

}  // namespace zvacc
