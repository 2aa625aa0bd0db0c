// ZvSummaryInfo: the record of one acceleration session that the SDK hands
// to the host (and, with a data key, to the report channel) when the session
// ends, as a JSON object of 22 keys. Plain data; ZvSummaryInfoManager guards
// the process's one summary.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_path_detail.h"

namespace zvacc {

// Milliseconds since 1970, truncated.
int64_t zv_now_ms();

class ZvSummaryInfo {
  public:
    // One noted event; its time is taken when it is made and never changes.
    struct EventInfo {
        int64_t event = 0;
        std::string msg;
        int64_t time = zv_now_ms();

        EventInfo() = default;
        EventInfo(int64_t e, std::string m) : event(e), msg(std::move(m)) {}
    };

    // The device the session ran on. "ios" is the value the service's
    // records expect for this SDK; the version is the kernel release here
    // (there is no product version text on Linux) and the model is the
    // machine field of uname.
    struct DeviceInfo {
        std::string platform = "ios";
        std::string os_version = osVersion();
        std::string build_model = getModel();

        static std::string getModel();
        static std::string osVersion();
    };

    std::string accType;
    AccMode accMode = AccMode::redundant;
    std::string deviceId;
    std::string connectId;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t connectTime = 0;
    int64_t occurrentTime = 0;
    int64_t endReason = std::numeric_limits<int64_t>::max();
    int64_t accFailReason = 0;
    std::string accFailDetails;
    std::string sdkVersion;
    bool isAccSuccess = false;
    std::string publicIp;
    int64_t accLinks = 0;
    int64_t maxRx = 0;  // bytes per second
    int64_t maxTx = 0;
    std::string detectIpInfo;
    std::vector<EventInfo> events;
    std::vector<std::shared_ptr<ZvPathDetail>> pathDetails;  // one per interface type
    DeviceInfo deviceInfo;
    bool userMobileDataEnable = false;
};

// JSON forms: every key written; reading requires every key, nested ones
// included (absent otherwise).
nlohmann::ordered_json zv_event_info_to_json(const ZvSummaryInfo::EventInfo &e);
std::optional<ZvSummaryInfo::EventInfo> zv_event_info_from_json(const nlohmann::json &j);
nlohmann::ordered_json zv_summary_info_to_json(const ZvSummaryInfo &s);
std::optional<ZvSummaryInfo> zv_summary_info_from_json(const nlohmann::json &j);

}  // namespace zvacc
