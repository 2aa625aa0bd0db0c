#include "sdk/Core/zv_seams.h"

#include <mutex>

#include "sdk/Core/zv_service.h"
#include "sdk/Core/zv_socks_service.h"
#include "sdk/Statistics/acc_report_parse_util.h"
#include "sdk/Summary/zv_summary_info_manager.h"

namespace zvacc {

namespace {
void install_unavailable(ZvSeams &s) {
    s.makeSocksService = [](std::shared_ptr<ZvQueue> work, std::shared_ptr<ZvQueue> status) {
        return std::make_shared<ZvSocksService>(std::move(work), std::move(status));
    };
    s.makeVpnService = [](std::shared_ptr<ZvQueue> work, std::shared_ptr<ZvQueue> status) {
        return std::make_shared<ZvUnavailableVpnService>(AccType::vpn, std::move(work),
                                                         std::move(status));
    };
    // No registration server answers.
    s.registerFlow = [](const ZvRegisterParam &, AccMode) {
        return ZvResult<RegisterResult>::fail(
            ZvError::sdk("registration service unavailable", AccErrorType::noRegisterServer));
    };
    s.invalidateRegistration = [] {};
    s.sendMessage = [](const std::string &, std::function<void(const std::string &)>) {};
    s.addEventInfo = [](int64_t event, const std::string &msg) {
        ZvSummaryInfoManager::shared().addEventInfo(ZvSummaryInfo::EventInfo(event, msg));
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
    s.setMeasureSocksProxy = [](bool, int64_t, const std::optional<std::string> &,
                                const std::optional<std::string> &) {};
    s.startMeasure = nullptr;  // the client answers with a no-policy notice
    s.stopMeasure = [] {};
    s.getSummaryInfo = [](AccMode) { return std::optional<std::string>(); };
    s.detectIpMap = [] { return std::map<std::string, std::string>(); };
}
}  // namespace

ZvSeams &zv_seams() {
    static ZvSeams *seams = [] {
        auto *s = new ZvSeams();
        install_unavailable(*s);
        return s;
    }();
    return *seams;
}

void zv_seams_reset() { install_unavailable(zv_seams()); }

}  // namespace zvacc
