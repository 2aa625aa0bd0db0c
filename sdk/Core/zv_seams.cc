/*
 * Builds the one process-wide table of seams, the replaceable functions the client calls to make
 * services, register, send messages, report summaries, measure and deliver to the extension.
 * zv_seams makes the table on first call and fills it with defaults; zv_seams_reset refills that
 * same table, overwriting any entries a test swapped in. Most defaults forward to a shared manager
 * or a native call, while both registration entries share one ZvAccRegister made per fill.
 */
#include "sdk/Core/zv_seams.h"

#include <mutex>

#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_service.h"
#include "sdk/Core/VPN/MessageDelivery/zv_message_delivery.h"
#include "sdk/Core/VPN/zv_vpn_service.h"
#include "sdk/Core/zv_socks_service.h"
#include "sdk/Measure/Metric/zv_metric_manager.h"
#include "sdk/Measure/zv_measure_manager.h"
#include "sdk/PublicCloud/zv_acc_register.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/PublicCloud/zv_file_store.h"
#include "sdk/Statistics/acc_report_parse_util.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/ZvNative/Metric/zv_metric_native.h"
#include "sdk/ZvNative/Register/zv_register_native.h"

namespace zvacc {

namespace {
// Assigns each entry it covers, so a later call replaces what an earlier call or a test put there.
void install_defaults(ZvSeams &s) {
    s.makeSocksService = [](std::shared_ptr<ZvQueue> work, std::shared_ptr<ZvQueue> status) {
        return std::make_shared<ZvSocksService>(std::move(work), std::move(status));
    };
    s.makeVpnService = [](std::shared_ptr<ZvQueue> work, std::shared_ptr<ZvQueue> status) {
        return ZvVpnService::create(std::move(work), std::move(status));
    };
    // Registration is built in: the client's one front, made anew at every
    // reset so a test never inherits another's kept result.
    auto front = std::make_shared<ZvAccRegister>();
    s.registerFlow = [front](const ZvRegisterParam &param, AccMode mode) {
        return front->register_(param, mode, true);
    };
    // Clears the kept token, deletes the cache file (a failure is only logged, never returned) and
    // drops the stored SLA response.
    s.invalidateRegistration = [front] {
        front->setRegisterToken(std::nullopt);
        if (auto e = ZvFileStore::deleteCacheFileIfNeed(kZvCacheFileName))
            ZVLOG_E("delete file cache error: " + e->description());
        ZvAccUserDefualt::setSlaConfigResponse(std::nullopt);
    };
    s.sendMessage = [](const std::string &text, bool async,
                       std::function<void(const std::string &)> log) {
        ZvRegisterNative::sendMessage(text, async, std::move(log));
    };
    s.addEventInfo = [](const ZvSummaryInfo::EventInfo &e) {
        ZvSummaryInfoManager::shared().addEventInfo(e);
    };
    s.reportSummaryInfo = [](AccType type, AccMode mode, const std::string &deviceId, bool async,
                             std::optional<ZvError> error) {
        ZvSummaryInfoManager::shared().reportSummaryInfo(type, mode, deviceId, async, error);
    };
    s.recordLaunchedSuccess = [](const std::string &publicIp, const std::string &connectId) {
        ZvSummaryInfoManager::shared().recordZvAccLuanchedSuccess(publicIp, connectId);
    };
    s.preProcessAccData = [](AccReportComponent &accInfo, int64_t intervel) {
        ZvSummaryInfoManager::shared().preProcessAccData(accInfo, intervel);
    };
    s.setMeasureSocksProxy = [](bool enable, int64_t port, const std::optional<std::string> &user,
                                const std::optional<std::string> &password) {
        ZvMetricNative::setSocksProxy(enable, port, user, password);
    };
    // Both measurement entries go through the given client's own manager, made on first use by
    // measureManager.
    s.startMeasure = [](ZvAccClient &client, const std::shared_ptr<ZvMeasureConfig> &config) {
        client.impl().measureManager()->startMeasure(config);
    };
    s.stopMeasure = [](ZvAccClient &client) { client.impl().measureManager()->stopMeasure(); };
    s.getSummaryInfo = [](AccMode mode) { return ZvMetricManager::shared().getSummaryInfo(mode); };
    // Reads the latest manager rather than a client's, and yields an empty map when there is none;
    // probeAddrs below does the same with an empty string.
    s.detectIpMap = [] {
        auto m = ZvMeasureManager::latest();
        return m ? m->measureTracker()->detectIpMap() : std::map<std::string, std::string>();
    };
    s.probeAddrs = [] {
        auto m = ZvMeasureManager::latest();
        return m ? m->measureTracker()->mProbeAddrs() : std::string();
    };
    s.deliverToExtension = [](const ZvTunnel::AppMsg &msg,
                              std::function<void(const ZvTunnel::VpnMsg &)> reply) {
        auto delivery = ZvMessageDelivery::delivery();
        // With no delivery this returns false and reply is never called; true only means the
        // message was handed to sendToVpn.
        if (!delivery) return false;
        delivery->sendToVpn(msg, std::move(reply));
        return true;
    };
}
}  // namespace

// Allocated once, made thread-safely by the rules for function-local statics, and never deleted,
// so the table stays usable even during static destruction.
ZvSeams &zv_seams() {
    static ZvSeams *seams = [] {
        auto *s = new ZvSeams();
        install_defaults(*s);
        return s;
    }();
    return *seams;
}

// Refills the existing table instead of making a new one, so references from earlier zv_seams
// calls stay valid.
void zv_seams_reset() { install_defaults(zv_seams()); }

}  // namespace zvacc
