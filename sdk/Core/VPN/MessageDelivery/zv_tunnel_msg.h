// The messages between the app and its packet-tunnel extension: provider
// requests and replies (ZvTunnel), the extension's channel events
// (ZvWormhole), the route lists handed over at setup (ZvIpList), the tunnel
// start-option key and the channel identifiers. Each message is a JSON
// object with exactly one member named after its case; its value is an
// object of the case's labelled values. Pure values, no threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/PublicCloud/Models/zv_register_models.h"
#include "sdk/Summary/zv_summary_info.h"
#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_config.h"
#include "zvacc/zv_measure_config.h"

namespace zvacc {

inline constexpr const char *kZvTunnelConfigKey = "config_key";
// Beside the configuration: the setup message, for an extension that no
// running tunnel could hand it to.
inline constexpr const char *kZvTunnelSyncKey = "sync_key";
// Beside the configuration: the app's name for this tunnel's session, which
// the extension puts on its summary. An app that sends none gets none.
inline constexpr const char *kZvTunnelSessionKey = "session_key";
inline constexpr size_t kZvTunnelSessionMax = 64;
inline constexpr const char *kZvWormholeDirectory = "acc_wormhole";
inline constexpr const char *kZvIpcMsgVpn = "IPC_MSG_VPN";
inline constexpr const char *kZvIpcMsgMeasure = "IPC_MSG_MEASURE";

struct ZvIpList {
    std::vector<std::shared_ptr<Ipv4Route>> whiteList;
    std::vector<std::shared_ptr<Ipv4Route>> blackList;
};

namespace ZvTunnel {
struct syncAccSettingToVPN {
    RegEnv env = RegEnv::prod;
    LogLevel logLevel = LogLevel::info;
    ZvIpList ipList;
    ZvRegisterParam registerParam;
    std::vector<ZvSummaryInfo::EventInfo> eventInfos;
};
struct addSummaryInfosToVPN {
    std::vector<ZvSummaryInfo::EventInfo> eventInfos;
};
struct resumingFromVPN {};
struct startMeasure {
    std::shared_ptr<ZvMeasureConfig> measureConfig;  // never null in a read message
};
struct stopMeasure {};
struct changeLogLevel {
    LogLevel logLevel = LogLevel::info;
};
struct updateDirect {
    bool direct = false;
    bool isUDP = false;
};
using AppMsg = std::variant<syncAccSettingToVPN, addSummaryInfosToVPN, resumingFromVPN,
                            startMeasure, stopMeasure, changeLogLevel, updateDirect>;

struct success {};
struct error {
    int64_t code = 0;
    std::string msg;
};
struct resumedFromVPN {
    std::shared_ptr<AccConfig> config;
};
struct empty {};
using VpnMsg = std::variant<success, error, resumedFromVPN, empty>;
}  // namespace ZvTunnel

namespace ZvWormhole {
struct reportDataCommon {
    std::shared_ptr<AccReportComponent> accInfo;
};
struct status {
    int64_t status = 0;
    std::optional<std::string> msg;
};
struct onSummaryInfoUpdate {
    std::string summaryInfo;  // a JSON text carried as one string
    std::optional<std::string> session;  // the start option's session name, when the app gave one
};
struct vpnIsActivated {};
struct error {
    int64_t code = 0;
    std::string domain;
    std::string msg;
};
using VpnCoreMsg =
    std::variant<reportDataCommon, status, onSummaryInfoUpdate, vpnIsActivated, error>;

struct onStartZvAcc {
    int64_t code = 0;
};
struct onStopZvAcc {
    int64_t code = 0;
    std::string msg;
};
struct onAccException {
    int64_t errorCode = 0;
    std::string msg;
};
struct onRttChanged {
    int64_t type = 0;
    int64_t rtt = 0;
};
struct onRegisterCompletion {};
using MeasureMsg =
    std::variant<onStartZvAcc, onStopZvAcc, onAccException, onRttChanged, onRegisterCompletion>;
}  // namespace ZvWormhole

// The reader's error code, that of a platform decoding error.
inline constexpr int64_t kZvMsgDecodeErrorCode = 4864;
// The reader's text for an object without exactly one case member.
inline constexpr const char *kZvMsgInvalidKeys = "Invalid number of keys found, expected one.";

// Compact JSON. Writing never fails: a configuration whose extra parameter
// has no JSON form is written as null, which a reader rejects.
std::string zv_msg_encode(const ZvTunnel::AppMsg &m);
std::string zv_msg_encode(const ZvTunnel::VpnMsg &m);
std::string zv_msg_encode(const ZvWormhole::VpnCoreMsg &m);
std::string zv_msg_encode(const ZvWormhole::MeasureMsg &m);
std::string zv_ip_list_encode(const ZvIpList &l);

ZvResult<ZvTunnel::AppMsg> zv_app_msg_decode(const std::string &bytes);
ZvResult<ZvTunnel::VpnMsg> zv_vpn_msg_decode(const std::string &bytes);
ZvResult<ZvWormhole::VpnCoreMsg> zv_vpn_core_msg_decode(const std::string &bytes);
ZvResult<ZvWormhole::MeasureMsg> zv_measure_msg_decode(const std::string &bytes);
ZvResult<ZvIpList> zv_ip_list_decode(const std::string &bytes);

// The case name of a message, for log lines.
const char *zv_msg_case_name(const ZvTunnel::AppMsg &m);
const char *zv_msg_case_name(const ZvTunnel::VpnMsg &m);
const char *zv_msg_case_name(const ZvWormhole::VpnCoreMsg &m);
const char *zv_msg_case_name(const ZvWormhole::MeasureMsg &m);

}  // namespace zvacc
