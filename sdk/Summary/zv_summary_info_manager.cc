/*
 * Holds the process's one session summary and its pending events, and turns them into the JSON
 * report when a session ends. Events collect in a bounded deque, and the launch calls set the
 * connection id and start time. Each statistics report passes through preProcessAccData, which
 * folds per-interface totals and peaks into the summary's kept records and writes them back into
 * the report. reportSummaryInfo fills the remaining fields, encodes, may send, and resets
 * everything, then notifies the host after releasing the lock. One recursive mutex guards it all,
 * so reportSummaryInfo can call addEventInfo while holding it.
 */
#include "sdk/Summary/zv_summary_info_manager.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"

namespace zvacc {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Session sums and time differences stop at the ends of the range.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? kMax : kMin;
}

// a - b overflows upward only when b is negative: 0 - kMin gives kMax, and kMin - 1 gives kMin.
int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? kMax : kMin;
}

// On overflow the result's sign follows the operands' signs: kMax * 2 gives kMax, kMax * -2 gives
// kMin.
int64_t sat_mul(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? kMin : kMax;
}

// Text that is not UTF-8 (an engine's message, say) is written with
// replacement characters instead of failing the whole summary.
std::string json_text(const nlohmann::ordered_json &j) {
    // Compact output (indent -1) with ensure_ascii false, so valid UTF-8 passes through unescaped.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The shared client's registration parameters; a process that never made it
// registered nothing, so it has nothing to send.
ServerMode client_server_mode() {
    auto client = ZvAccClient::Impl::sharedIfMade();
    // With no shared client this returns signedKey, which keeps reportSummaryInfo from sending.
    return client ? client->impl().param().serverMode() : ServerMode::signedKey;
}

}  // namespace

ZvSummaryInfoManager &ZvSummaryInfoManager::shared() {
    // Allocated once and never deleted, so the manager outlives static destructors during exit.
    // Concurrent first callers still get one instance.
    static auto *m = new ZvSummaryInfoManager();
    return *m;
}

// A clock set by setClockForTesting replaces the wall clock for every time the summary records.
int64_t ZvSummaryInfoManager::now() const { return clock_ ? clock_() : zv_now_ms(); }

void ZvSummaryInfoManager::addEventInfo(const EventInfo &eventInfo) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    while (eventInfos_.size() >= kMaxEventInfos) eventInfos_.pop_front();
    eventInfos_.push_back(eventInfo);
}

std::vector<ZvSummaryInfoManager::EventInfo> ZvSummaryInfoManager::getEventInfos() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return {eventInfos_.begin(), eventInfos_.end()};
}

void ZvSummaryInfoManager::clearEventInfos() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    eventInfos_.clear();
    // Also drops the events a report already copied into the summary.
    summaryInfo_.events.clear();
}

void ZvSummaryInfoManager::removeEventInfos(const std::vector<EventInfo> &carried) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Matches on event, time and text and erases only the first match. So an identical pair
    // carried once loses one copy and keeps the other pending.
    auto removeOne = [](auto &list, const EventInfo &e) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->event == e.event && it->time == e.time && it->msg == e.msg) {
                list.erase(it);
                return;
            }
    };
    for (auto &e : carried) {
        removeOne(eventInfos_, e);
        removeOne(summaryInfo_.events, e);
    }
}

void ZvSummaryInfoManager::recordZvAccLuanchedSuccess(const std::string &publicIp,
                                                       const std::string &connectId) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    summaryInfo_.publicIp = publicIp;
    summaryInfo_.connectId = connectId;
    // Each launch overwrites the start time, so connectTime is measured from the latest launch.
    summaryInfo_.startTime = now();
}

void ZvSummaryInfoManager::recordTunnelLaunched() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    tunnelLaunched_ = true;
    summaryInfo_.startTime = now();
}

void ZvSummaryInfoManager::setEndReason(int64_t code) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    summaryInfo_.endReason = code;
}

void ZvSummaryInfoManager::preProcessAccData(AccReportComponent &accInfo, int64_t intervel) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto &kept = summaryInfo_.pathDetails;
    auto tun =
        std::make_shared<ZvPathDetail>(0, 0, 0.0f, 0, ZvInterfaceType::acc, "tun", 0, 0, 0, 0);
    // The interval the rates were divided by; none when it was below 1.
    const int64_t span = intervel > 0 ? intervel : 0;
    int64_t rxSum = 0, txSum = 0;
    for (auto &d : accInfo.pathDetails) {
        if (!d) continue;
        rxSum = sat_add(rxSum, d->rxBytes());
        txSum = sat_add(txSum, d->txBytes());
        // Keeps the minimum RTT, with 0 meaning not yet set. A record reporting 0 therefore lets
        // the next record replace it.
        if (tun->RTT == 0 || d->RTT < tun->RTT) tun->RTT = d->RTT;
        // Kept records are matched by interface type alone, and the first match wins.
        auto t = std::find_if(kept.begin(), kept.end(),
                              [&](const auto &r) { return r->type() == d->type(); });
        if (t != kept.end()) {
            auto &r = **t;
            // The same object listed twice in one report is not merged into itself, which would
            // add its bytes to its own totals.
            if (&r != d.get()) {
                r.TotalTxBytes = sat_add(r.TotalTxBytes, sat_mul(d->txBytes(), span));
                r.TotalRxBytes = sat_add(r.TotalRxBytes, sat_mul(d->rxBytes(), span));
                r.RTT = d->RTT;
                // Peaks are per-second rates, while totals are bytes.
                r.peakRxBytes = std::max(r.peakRxBytes, d->rxBytes());
                r.peakTxBytes = std::max(r.peakTxBytes, d->txBytes());
                // The report's record takes the running session values, so the host sees totals
                // and peaks, not just this interval.
                d->peakRxBytes = r.peakRxBytes;
                d->peakTxBytes = r.peakTxBytes;
                d->TotalRxBytes = r.TotalRxBytes;
                d->TotalTxBytes = r.TotalTxBytes;
            }
        } else {
            ZVLOG_I("Add new link information\xEF\xBC\x9A" + description(d->type()));
            // Past kMaxPathDetails types a new type is not kept and gains no totals, though its
            // record still gets its peaks below.
            if (kept.size() < kMaxPathDetails) kept.push_back(d);
            d->peakRxBytes = d->rxBytes();
            d->peakTxBytes = d->txBytes();
        }
    }
    // Records first seen in this report were kept as they are (later records
    // of their type in this report update them too); from now on the summary
    // keeps its own copies, so later reports never change what the host got.
    for (auto &r : kept)
        if (std::find(accInfo.pathDetails.begin(), accInfo.pathDetails.end(), r) !=
            accInfo.pathDetails.end())
            r = std::make_shared<ZvPathDetail>(*r);
    // Appended after the merge loop, so tun is never looked up or kept among the per-type records.
    accInfo.pathDetails.push_back(tun);
    // maxRx is the highest sum across interfaces in any single report.
    summaryInfo_.maxRx = std::max(summaryInfo_.maxRx, rxSum);
    summaryInfo_.maxTx = std::max(summaryInfo_.maxTx, txSum);
}

std::optional<std::string> ZvSummaryInfoManager::reportSummaryInfo(
    AccType accType, AccMode accMode, const std::string &deviceId, bool async,
    const std::optional<ZvError> &error) {
    (void)async;  // the report channel decides how it sends
    std::unique_lock<std::recursive_mutex> lock(lock_);
    auto &s = summaryInfo_;
    if (auto measured = zv_seams().getSummaryInfo(accMode); measured && !measured->empty())
        addEventInfo(EventInfo(99, *measured));
    // Any type other than vpn is written as "socks5".
    s.accType = accType == AccType::vpn ? "vpn" : "socks5";
    s.accMode = accMode;
    const int64_t at = now();
    s.sdkVersion = kZvSdkVersion;
    s.occurrentTime = at;
    s.deviceId = deviceId;
    if (error) {
        s.accFailDetails = error->localizedDescription();
        s.accFailReason = error->code();
    } else {
        s.accFailDetails.clear();
        s.accFailReason = 0;
        // Without an error the failure fields are cleared and endReason is set here, replacing any
        // code from setEndReason.
        s.endReason = 1;
    }
    s.userMobileDataEnable = false;
    if (auto monitor = ZvNetworkMonitor::shared()) {
        auto path = monitor->currentPath();
        s.userMobileDataEnable =
            std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                        [](const ZvNwInterface &i) { return i.type == ZvNwInterfaceType::cellular; });
    }
    // A connection id or a tunnel launch counts as success. Otherwise endTime and connectTime keep
    // their earlier values (0 after a reset).
    if (!s.connectId.empty() || tunnelLaunched_) {
        s.isAccSuccess = true;
        s.endTime = at;
        // Saturating difference: start 1000 and now 4500 give 3500.
        s.connectTime = sat_sub(at, s.startTime);
    } else {
        s.isAccSuccess = false;
    }
    std::string text;
    // A throw returns before the reset below, so the pending events stay for a later report.
    try {
        nlohmann::ordered_json detect = nlohmann::ordered_json::object();
        for (auto &[k, v] : zv_seams().detectIpMap()) detect[k] = v;
        s.detectIpInfo = json_text(detect);
        s.accLinks = 3;
        // Replaces the summary's events with the pending ones, in order.
        s.events.assign(eventInfos_.begin(), eventInfos_.end());
        text = json_text(zv_summary_info_to_json(s));
    } catch (const std::exception &e) {
        ZVLOG_E(std::string("reportSummaryInfo err: ") + e.what());
        return std::nullopt;
    }
    if (client_server_mode() == ServerMode::dataKey)
        zv_seams().sendMessage(text, async, [](const std::string &line) {
            ZvLogger::write(2, __LINE__, "reportSummaryInfo", [&] { return line; });
        });
    // Reset while the lock is still held, so an event noted during the host's notification belongs
    // to the next summary.
    summaryInfo_ = ZvSummaryInfo();
    eventInfos_.clear();
    tunnelLaunched_ = false;
    // The host's executor is called without the lock: a host call that adds
    // an event waits for it.
    lock.unlock();
    ZvCallbackManager::acc().notifySummaryInfoUpdate(text);
    ZVLOG_I("reportSummaryInfo");
    return text;
}

ZvSummaryInfo ZvSummaryInfoManager::summaryInfo() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ZvSummaryInfo copy = summaryInfo_;
    // Copies every kept record, so callers cannot change what later reports merge into.
    for (auto &d : copy.pathDetails) d = std::make_shared<ZvPathDetail>(*d);
    return copy;
}

void ZvSummaryInfoManager::resetForTesting() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    summaryInfo_ = ZvSummaryInfo();
    eventInfos_.clear();
    tunnelLaunched_ = false;
    // Clears the test clock as well, so the wall clock is used again.
    clock_ = nullptr;
}

void ZvSummaryInfoManager::setClockForTesting(std::function<int64_t()> now) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    clock_ = std::move(now);
}

}  // namespace zvacc
