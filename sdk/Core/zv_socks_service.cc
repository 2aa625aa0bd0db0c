/*
 * Runs the SOCKS5 mode. startFor drives the engine through a lazily built ZvAccNative bridge and
 * ends each start with transformStatusFor, bound to that start's generation. The engine calls back
 * into status and report as the bridge's delegate. Statuses above 100 are kept in coreError_ and
 * override the engine call's own result, and a 106 ends the running session. Reports are parsed
 * into statistics and passed to the summary and the host.
 */
#include "sdk/Core/zv_socks_service.h"

#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Statistics/acc_report_parse_util.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_setting.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

ZvSocksService::ZvSocksService(std::shared_ptr<ZvQueue> workQueue,
                               std::shared_ptr<ZvQueue> statusQueue)
    : ZvServiceProtocol(AccType::socks5, std::move(workQueue), std::move(statusQueue)) {}

std::shared_ptr<ZvAccNative> ZvSocksService::native() {
    std::lock_guard<std::mutex> lock(native_mu_);
    if (!native_) {
        auto self = std::static_pointer_cast<ZvSocksService>(shared_from_this());
        // The bridge gets the service only as a weak delegate. native_mu_ keeps this to one bridge
        // when several threads ask at once.
        native_ = ZvAccNative::initWithDelegate(std::weak_ptr<ZvAccNativeDelegate>(self));
    }
    return native_;
}

std::optional<ZvError> ZvSocksService::coreError() const {
    std::lock_guard<std::mutex> lock(mu_);
    return coreError_;
}

void ZvSocksService::cancelPendingStart() {
    std::shared_ptr<ZvAccNative> bridge;
    {
        std::lock_guard<std::mutex> lock(native_mu_);
        bridge = native_;
    }
    // Reads native_ without creating it, because this runs with a decision on the status queue.
    if (bridge) bridge->cancelStart();  // without a bridge no engine start was made
}

std::optional<ZvError> ZvSocksService::start(std::shared_ptr<AccConfig> config,
                                             std::shared_ptr<ZvAccClient> context) {
    // Binds a plain start to the latest generation, which is the one beginStart just made if this
    // is called right after it.
    return startFor(generation(), std::move(config), std::move(context));
}

std::optional<ZvError> ZvSocksService::startFor(uint64_t generation,
                                                std::shared_ptr<AccConfig> config,
                                                std::shared_ptr<ZvAccClient>) {
    ZVLOG_D(config->description());
    // If a stop came between beginStart and this work block, the start ends here and reports
    // nothing, since the stop has already made its own change.
    if (!startIsCurrent(generation)) {
        ZVLOG_I("start " + std::to_string(generation) + " was stopped before the engine started");
        return std::nullopt;
    }
    setAccConfig(config);
    if (auto proxy = AccPluginManager::shared().getAccProxyPlugin()) {
        uint16_t port = proxy->getSocksPort();
        // A plug-in port of 0 fails the start through the returned error. Otherwise the plug-in's
        // port replaces the config's port, and the measurement proxy below uses it.
        if (port == 0)
            return ZvError::sdk("accProxyPlugin param.socksPort error",
                                AccErrorType::proxyPluginError);
        config->socksProxyPort = port;
    }
    zv_seams().setMeasureSocksProxy(true, config->socksProxyPort, config->socksUsername,
                                    config->socksPassword);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Cleared so that a core error from an earlier start cannot decide this one.
        coreError_.reset();
    }
    auto bridge = native();
    auto setting = coreParams(*config, *ZvNetworkMonitor::shared());
    if (!setting) {
        auto core = coreError();
        // When the parameters fail, a core error reported in the meantime wins over the parameter
        // error. Both end with code 2, like an engine failure.
        transformStatusFor(generation, AccStatus::idle, 2, core ? core : setting.error);
        return std::nullopt;
    }
    // The ticket before the last look at the status: a stop after that look
    // cancels the ticket, one before it is seen here.
    const uint64_t ticket = bridge->startTicket();
    if (!startIsCurrent(generation)) {
        ZVLOG_I("start " + std::to_string(generation) + " was stopped before the engine started");
        return std::nullopt;
    }
    std::optional<ZvError> err;
    bool ok = bridge->startSocks5WithSetting(**setting.value, &err, ticket);
    // Reports above 100 that arrived during the start decide it, whatever the result.
    auto core = coreError();
    // Even when the engine call succeeds, a status above 100 reported during the call fails the
    // start with that core error.
    if (ok && !core) {
        // Stored before started is told, so a 106 from this engine targets this start's
        // generation.
        runningGeneration_.store(generation);
        setLaunchedConnectionId(bridge->getConnectionID().value_or(""));
        transformStatusFor(generation, AccStatus::started, 0, std::nullopt);
    } else {
        transformStatusFor(generation, AccStatus::idle, 2, core ? core : err);
    }
    // Always returns nothing, because every outcome has already been reported through
    // transformStatusFor and the caller must not move to idle a second time.
    return std::nullopt;
}

void ZvSocksService::stop() {
    ZVLOG_D("stop by user");
    transformStatus(AccStatus::idle, 1, std::nullopt);
}

void ZvSocksService::updateDirect(bool, bool, std::function<void(bool)> completion) {
    if (completion) completion(false);
}

bool ZvSocksService::updateDirect(bool, bool) { return false; }

void ZvSocksService::status(int64_t code, const std::optional<std::string> &msg) {
    const std::string text = msg.value_or("");
    ZVLOG_I("status=" + std::to_string(code) + " " + text);
    // Every status, including codes of 100 and below, is recorded as a summary event.
    zv_seams().addEventInfo(
        {code, "socks5 core Status: " + std::to_string(code) + " msg: " + text});
    if (code <= 100) return;
    auto error = ZvError::sdk(text, code);
    {
        std::lock_guard<std::mutex> lock(mu_);
        coreError_ = error;
    }
    // For example, if start 4's engine reports 106 after start 5 has begun, runningGeneration_ is
    // 4 while generation_ is 5. The change is stale and dropped, so start 5 is not ended by it.
    if (code == 106) {
        ZVLOG_E("stop by controller >> status: " + std::to_string(code) + " msg: " + text);
        // A 106 of an engine that a stop already ended must not end the
        // start that followed it.
        transformStatusFor(runningGeneration_.load(), AccStatus::idle, 2, error);
    }
}

void ZvSocksService::report(const std::string &data) {
    auto config = accConfig();
    // Without a config, for example before any start, the report is dropped.
    if (!config) return;
    auto parsed = AccReportParseUtil::parseFrom(data, config->pingInterval);
    if (parsed.error) {
        ZVLOG_E(parsed.error->localizedDescription());
        return;
    }
    auto info = *parsed.value;
    // A parse with no error can still produce no info. In that case nothing reaches the summary or
    // the host.
    if (!info) return;
    ZVLOG_D("info : " + info->description());
    zv_seams().preProcessAccData(*info, config->pingInterval);
    ZvCallbackManager::acc().notifyAccDataUpdate(info);
}

}  // namespace zvacc
