// Seams to the services the SDK client relies on: the two acceleration
// services, registration, the session summary, measurement and the report
// channel. Until a provider installs its hooks, each answers as an
// unavailable service answers (an error, an invalid status, nothing
// recorded). Providers install their hooks once, before the first start.
// The SOCKS5-mode and VPN-mode services, registration and the session
// summary (with the statistics pre-processing) are built in: their hooks
// start installed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"
#include "sdk/PublicCloud/Models/zv_register_models.h"
#include "sdk/Summary/zv_summary_info.h"
#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_config.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

inline constexpr const char *kZvSdkVersion = "3.0.0.x";

class ZvQueue;
class ZvAccClient;
class ZvServiceProtocol;
class ZvVpnServiceBase;
class ZvMeasureConfig;

struct RegisterResult {
    std::shared_ptr<AccNode> node;
    std::string token;
};

struct ZvSeams {
    // Services, created by the client on first use with its two queues.
    std::function<std::shared_ptr<ZvServiceProtocol>(std::shared_ptr<ZvQueue> work,
                                                     std::shared_ptr<ZvQueue> status)>
        makeSocksService;
    std::function<std::shared_ptr<ZvVpnServiceBase>(std::shared_ptr<ZvQueue> work,
                                                    std::shared_ptr<ZvQueue> status)>
        makeVpnService;

    // Registration: blocks its caller; a result or an error.
    std::function<ZvResult<RegisterResult>(const ZvRegisterParam &, AccMode)> registerFlow;
    // Forgets the registration: cache file, stored SLA response, token.
    std::function<void()> invalidateRegistration;
    // The report channel (no-policy notices, session summaries): on a worker
    // when async, else on the caller's thread; log receives the channel's own lines.
    std::function<void(const std::string &text, bool async,
                       std::function<void(const std::string &)> log)>
        sendMessage;

    // Session summary.
    // Takes the record itself: the VPN service forwards the very record noted.
    std::function<void(const ZvSummaryInfo::EventInfo &)> addEventInfo;
    std::function<void(AccType, AccMode, const std::string &deviceId, bool async,
                       std::optional<ZvError>)>
        reportSummaryInfo;
    std::function<void(const std::string &publicIp, const std::string &connectId)>
        recordLaunchedSuccess;
    // Merges one parsed statistics report into the session and completes its records.
    std::function<void(AccReportComponent &accInfo, int64_t intervel)> preProcessAccData;

    // The local SOCKS5 proxy the measurement goes through (set at every SOCKS5-mode start).
    std::function<void(bool enable, int64_t port, const std::optional<std::string> &username,
                        const std::optional<std::string> &password)>
        setMeasureSocksProxy;

    // Measurement front: the client's measurement manager.
    std::function<void(ZvAccClient &, const std::shared_ptr<ZvMeasureConfig> &)> startMeasure;
    std::function<void(ZvAccClient &)> stopMeasure;
    // The measurement's summary of a mode for the session summary; absent when it has none.
    std::function<std::optional<std::string>(AccMode)> getSummaryInfo;
    // A copy of the measurement's detect-address map, taken under the tracker's own lock.
    std::function<std::map<std::string, std::string>()> detectIpMap;

    // The measurement's probe servers, "host:port;host:port".
    std::function<std::string()> probeAddrs;

    // The app-side delivery to the packet-tunnel extension: sends one
    // message, its reply goes to the handler on the reply's thread. False
    // (nothing sent) while no delivery exists.
    std::function<bool(const ZvTunnel::AppMsg &, std::function<void(const ZvTunnel::VpnMsg &)>)>
        deliverToExtension;
};

// The process's seams, with the built-in services and the unavailable answers installed.
ZvSeams &zv_seams();
// Puts the defaults back (tests).
void zv_seams_reset();

}  // namespace zvacc
