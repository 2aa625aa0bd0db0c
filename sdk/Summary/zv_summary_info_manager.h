// ZvSummaryInfoManager: the process's one session summary and its pending
// events. Components note events at any time, the status machine records
// the launch and asks for the report, and every statistics report passes
// through preProcessAccData before the host sees it. One recursive lock
// guards the summary, the events and every record they reach; the report
// holds it while it waits for the network monitor's first path and while it
// reads the measurement's detect-address map (always in that order).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/Summary/zv_summary_info.h"
#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZvSummaryInfoManager {
  public:
    using EventInfo = ZvSummaryInfo::EventInfo;
    static constexpr size_t kMaxEventInfos = 101;
    static constexpr size_t kMaxPathDetails = 20;

    static ZvSummaryInfoManager &shared();
    ZvSummaryInfoManager(const ZvSummaryInfoManager &) = delete;
    ZvSummaryInfoManager &operator=(const ZvSummaryInfoManager &) = delete;

    // Keeps the newest 101 pending events.
    void addEventInfo(const EventInfo &eventInfo);
    std::vector<EventInfo> getEventInfos() const;
    void clearEventInfos();
    // Removes these events (same event, text and time), each once; the
    // events noted since stay pending.
    void removeEventInfos(const std::vector<EventInfo> &carried);
    void recordZvAccLuanchedSuccess(const std::string &publicIp, const std::string &connectId);
    // VPN mode: the tunnel is up. The extension runs no engine, so there is
    // no connection id; the session counts as accelerated from now on (start
    // time now) until the next report.
    void recordTunnelLaunched();
    void setEndReason(int64_t code);
    // Merges one parsed statistics report into the summary and completes its
    // records: each takes its interface type's totals and peaks, and the
    // aggregate record "tun" is appended. Sums and totals saturate.
    void preProcessAccData(AccReportComponent &accInfo, int64_t intervel);
    // Completes the summary, sends it when the client registers with a data
    // key, hands it to the host and starts afresh. The JSON text, or absent
    // when it could not be encoded (then nothing is reset).
    std::optional<std::string> reportSummaryInfo(AccType accType, AccMode accMode,
                                                 const std::string &deviceId, bool async,
                                                 const std::optional<ZvError> &error);

    // A copy of the summary being collected, its records copied too.
    ZvSummaryInfo summaryInfo() const;

    // Tests: a fresh summary without events, and the clock the summary's
    // times come from (milliseconds since 1970; null for the system clock).
    void resetForTesting();
    void setClockForTesting(std::function<int64_t()> now);

  private:
    ZvSummaryInfoManager() = default;
    int64_t now() const;

    mutable std::recursive_mutex lock_;
    ZvSummaryInfo summaryInfo_;
    std::deque<EventInfo> eventInfos_;
    bool tunnelLaunched_ = false;
    std::function<int64_t()> clock_;
};

}  // namespace zvacc
