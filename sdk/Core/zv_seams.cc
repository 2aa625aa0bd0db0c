#include "sdk/Core/zv_seams.h"

#include <mutex>

#include "sdk/Core/zv_service.h"
#include "sdk/Core/zv_socks_service.h"
#include "sdk/Statistics/acc_report_parse_util.h"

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
    s.addEventInfo = [](int64_t, const std::string &) {};
    // Without a summary, a report still ends the session's statistics.
    s.reportSummaryInfo = [](AccType, AccMode, const std::string &, bool, std::optional<ZvError>) {
        ZvAccDataPreProcessor::shared().reset();
    };
    s.recordLaunchedSuccess = [](const std::string &, const std::string &) {};
    s.preProcessAccData = [](AccReportComponent &accInfo, int64_t intervel) {
        ZvAccDataPreProcessor::shared().preProcessAccData(accInfo, intervel);
    };
    s.setMeasureSocksProxy = [](bool, int64_t, const std::optional<std::string> &,
                                const std::optional<std::string> &) {};
    s.startMeasure = nullptr;  // the client answers with a no-policy notice
    s.stopMeasure = [] {};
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
