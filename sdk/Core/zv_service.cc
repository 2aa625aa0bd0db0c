#include "sdk/Core/zv_service.h"

#include <cstdlib>

#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

namespace {
// Rows: current status; columns: requested status (idle, launching, launched, started).
constexpr bool kAllowed[4][4] = {
    /* idle      */ {false, true, false, false},
    /* launching */ {true, false, true, true},
    /* launched  */ {true, false, false, true},
    /* started   */ {true, false, true, false},
};

bool running(AccStatus s) { return s >= AccStatus::launched; }

std::string joined(const std::vector<std::string> &list) {
    std::string s;
    for (size_t i = 0; i < list.size(); i++) s += (i ? "," : "") + list[i];
    return s;
}
}  // namespace

bool zv_status_transition_allowed(AccStatus from, AccStatus to) {
    auto f = rawValue(from), t = rawValue(to);
    if (f < 0 || f > 3 || t < 0 || t > 3) return false;
    return kAllowed[f][t];
}

ZvServiceProtocol::ZvServiceProtocol(AccType type, std::shared_ptr<ZvQueue> workQueue,
                                     std::shared_ptr<ZvQueue> statusQueue)
    : type_(type), workQueue_(std::move(workQueue)), statusQueue_(std::move(statusQueue)) {}

std::shared_ptr<AccConfig> ZvServiceProtocol::accConfig() const {
    std::lock_guard<std::mutex> lock(config_mu_);
    return accConfig_;
}

void ZvServiceProtocol::setAccConfig(std::shared_ptr<AccConfig> config) {
    std::lock_guard<std::mutex> lock(config_mu_);
    accConfig_ = std::move(config);
}

std::string ZvServiceProtocol::launchedConnectionId() const {
    std::lock_guard<std::mutex> lock(config_mu_);
    return launchedConnectionId_;
}

void ZvServiceProtocol::setLaunchedConnectionId(std::string id) {
    std::lock_guard<std::mutex> lock(config_mu_);
    launchedConnectionId_ = std::move(id);
}

void ZvServiceProtocol::reset(std::shared_ptr<AccConfig> config, bool) {
    setAccConfig(std::move(config));
}

std::shared_ptr<ZvAccClient> ZvServiceProtocol::owner() const {
    if (auto o = owner_.lock()) return o;
    return ZvAccClient::shared();
}

bool ZvServiceProtocol::transformStatus(AccStatus to, int64_t code, std::optional<ZvError> error) {
    return transform(to, code, std::move(error), std::nullopt, nullptr);
}

std::optional<uint64_t> ZvServiceProtocol::beginStart() {
    uint64_t began = 0;
    if (!transform(AccStatus::launching, 0, std::nullopt, std::nullopt, &began))
        return std::nullopt;
    return began;
}

bool ZvServiceProtocol::transformStatusFor(uint64_t generation, AccStatus to, int64_t code,
                                           std::optional<ZvError> error) {
    return transform(to, code, std::move(error), generation, nullptr);
}

bool ZvServiceProtocol::startIsCurrent(uint64_t generation) const {
    return status() == AccStatus::launching && generation_.load() == generation;
}

std::optional<ZvError> ZvServiceProtocol::startFor(uint64_t, std::shared_ptr<AccConfig> config,
                                                   std::shared_ptr<ZvAccClient> context) {
    return start(std::move(config), std::move(context));
}

bool ZvServiceProtocol::transform(AccStatus to, int64_t code, std::optional<ZvError> error,
                                  std::optional<uint64_t> onlyFor, uint64_t *began) {
    // One change's callbacks and side effects end before the next change is
    // made: a stop racing a start's change to started is told after that
    // start's success and state, never between them, and never finds the
    // configuration the success names already reset.
    std::lock_guard<std::recursive_mutex> told(telling_mu_);
    AccStatus old = AccStatus::idle;
    bool changed = false, stale = false;
    statusQueue_->sync([&] {
        AccStatus current = status();
        old = current;
        stale = onlyFor && *onlyFor != generation_.load();
        if (!stale && current != to && zv_status_transition_allowed(current, to)) {
            // The generation first: whoever sees the new start's launching
            // sees its generation too (startIsCurrent reads them unlocked).
            if (to == AccStatus::launching) generation_.fetch_add(1);
            status_.store(to);
            if (began) *began = generation_.load();
            changed = true;
        }
    });
    if (stale) {
        ZVLOG_I("start " + std::to_string(*onlyFor) + " was stopped: its " + description(to) +
                " (code " + std::to_string(code) +
                (error ? ", " + error->description() : std::string()) + ") is dropped");
        return false;
    }
    ZVLOG_D("transform " + description(old) + " -> " + description(to) +
            " changed: " + (changed ? "true" : "false") + " code: " + std::to_string(code) +
            " error: " + (error ? error->description() : std::string("nil")));
    if (changed && old != to) statusChanged(old, to, code, error);
    return changed;
}

void ZvServiceProtocol::statusChanged(AccStatus oldStatus, AccStatus newStatus, int64_t code,
                                      const std::optional<ZvError> &error) {
    ZVLOG_D(description(oldStatus) + " -> " + description(newStatus));
    auto client = owner();
    auto &impl = client->impl();
    ZvCallbackManager::status().notifyStatusChanged(newStatus, code, type_);
    auto monitor = ZvNetworkMonitor::shared();

    if (!running(oldStatus) && running(newStatus)) {
        notifyAccSuccess();
        impl.clearInterfaces();
        monitor->registerCallback(impl.networkListener());
        if (monitor->hasFirstPath()) monitor->triggerNetworkStatusCallback();
    }
    if (running(oldStatus) && !running(newStatus)) {
        monitor->unRegisterCallback(impl.networkListener());
        if (type_ == AccType::socks5)
            if (auto plugin = AccPluginManager::shared().getLogPlugin())
                plugin->checkConfigWithIsWifi(!monitor->isExpensive());
    }
    if (running(oldStatus) != running(newStatus)) {
        ZvCallbackManager::measure().notifyAccStateChanged(running(newStatus), code);
        if (type_ == AccType::socks5)
            if (auto proxy = AccPluginManager::shared().getAccProxyPlugin())
                proxy->enableProxyWithEnable(running(newStatus));
    }
    if (newStatus == AccStatus::idle) {
        reset(nullptr, false);
        if (oldStatus == AccStatus::launching) cancelPendingStart();
        if (type_ == AccType::socks5) {
            std::weak_ptr<ZvServiceProtocol> weak = weak_from_this();
            workQueue_->async([weak] {
                auto self = weak.lock();
                if (!self) return;
                auto bridge = self->native();
                if (!bridge) return;
                std::optional<ZvError> err;
                if (!bridge->stopSocks5(&err))
                    ZVLOG_E(err ? err->description() : std::string("stop failed"));
            });
        }
    }
    if (!error) {
        summaryActions(oldStatus, newStatus, std::nullopt);
        return;
    }
    int64_t c = std::llabs(error->code());
    if ((c & ~int64_t{0x6F}) == 0) {
        // Codes that mean the registration may be stale: forget it.
        zv_seams().invalidateRegistration();
    }
    if (c == 110) {
        auto config = client->accConfig();
        if (config && !config->retryFor110 && !(config->node && config->node->isGiven())) {
            config->retryFor110 = true;
            client->start(config);
            return;
        }
    }
    ZvCallbackManager::acc().notifyAccFail(*error);
    summaryActions(oldStatus, newStatus, error);
}

void ZvServiceProtocol::notifyAccSuccess() {
    auto config = accConfig();
    if (!config) return;
    AccNode none;
    const AccNode &node = config->node ? *config->node : none;
    ZvCallbackManager::acc().notifyAccSuccess(joined(node.ipList), node.port);
}

void ZvServiceProtocol::summaryActions(AccStatus oldStatus, AccStatus newStatus,
                                       const std::optional<ZvError> &error) {
    if (newStatus == AccStatus::launching) return;
    if (oldStatus == AccStatus::launched && newStatus == AccStatus::idle) return;
    auto client = owner();
    auto config = accConfig();
    if (!config) config = client->accConfig();
    if (!config) return;
    auto deviceId = client->impl().deviceId();
    if (oldStatus == AccStatus::launching && newStatus == AccStatus::idle) {
        zv_seams().reportSummaryInfo(type_, config->accMode, deviceId, true, error);
        return;
    }
    if (type_ != AccType::socks5) return;
    if (newStatus == AccStatus::started) {
        const std::string id = launchedConnectionId();
        AccNode none;
        zv_seams().recordLaunchedSuccess(joined(config->node ? config->node->ipList : none.ipList),
                                         id);
    } else if (oldStatus == AccStatus::started) {
        zv_seams().reportSummaryInfo(type_, config->accMode, deviceId, true, error);
    }
}

std::optional<ZvError> ZvUnavailableService::start(std::shared_ptr<AccConfig>,
                                                   std::shared_ptr<ZvAccClient>) {
    return ZvError::sdk(description(accType()) + " service unavailable", AccErrorType::commonError);
}
void ZvUnavailableService::stop() { transformStatus(AccStatus::idle, 1, std::nullopt); }
void ZvUnavailableService::updateDirect(bool, bool, std::function<void(bool)> completion) {
    if (completion) completion(false);
}
bool ZvUnavailableService::updateDirect(bool, bool) { return false; }

}  // namespace zvacc
