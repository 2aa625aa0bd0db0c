/*
 * Implements the status machine that the acceleration services share. transform decides each
 * change on the status queue under decide_mu_, checking it against the start generation and the
 * transition table, and runs changeDecided there for the SDK's own steps. The change is then
 * queued in changes_, and tellChanges plays that queue to the host through statusChanged, one
 * thread at a time and with no lock held. Every change to launching bumps generation_, so
 * transformStatusFor can drop the outcome of a start that was later replaced. ZvUnavailableService
 * stands in for a mode this build lacks.
 */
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

// True for launched and started, the statuses after launching in the table's order. A change
// begins or ends a session only when it crosses this line, so launched to started does neither.
bool running(AccStatus s) { return s >= AccStatus::launched; }

std::string joined(const std::vector<std::string> &list) {
    std::string s;
    // Comma-separated with no separator at the end: {"a","b"} gives "a,b", and an empty list gives
    // "".
    for (size_t i = 0; i < list.size(); i++) s += (i ? "," : "") + list[i];
    return s;
}
}  // namespace

// The table works as follows. From idle, only launching is allowed. Launched and started may move
// to each other. No status may move to itself, because the diagonal is all false, so a stop on an
// idle service is refused.
bool zv_status_transition_allowed(AccStatus from, AccStatus to) {
    auto f = rawValue(from), t = rawValue(to);
    // Raw values outside the table's four indices are refused, so the lookup never reads past the
    // array.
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
    // Stamps the config with the current start's generation. changeDecided uses the stamp to tell
    // a config set for this start from one left over by an earlier start.
    accConfigGeneration_ = generation_.load();
}

std::string ZvServiceProtocol::launchedConnectionId() const {
    std::lock_guard<std::mutex> lock(config_mu_);
    return launchedConnectionId_;
}

void ZvServiceProtocol::setLaunchedConnectionId(std::string id) {
    std::lock_guard<std::mutex> lock(config_mu_);
    launchedConnectionId_ = std::move(id);
}

// The default ignores willStart and only swaps the config. On a change to idle it is called with
// nullptr, which clears accConfig_.
void ZvServiceProtocol::reset(std::shared_ptr<AccConfig> config, bool) {
    setAccConfig(std::move(config));
}

std::shared_ptr<ZvAccClient> ZvServiceProtocol::owner() const {
    // Once setOwner has been called, an expired owner yields null and does not fall back to the
    // shared client, so side effects meant for a torn-down client reach nothing.
    if (ownerSet_) return owner_.lock();
    return ZvAccClient::shared();
}

bool ZvServiceProtocol::transformStatus(AccStatus to, int64_t code, std::optional<ZvError> error) {
    return transform(to, code, std::move(error), std::nullopt, nullptr, nullptr, nullptr);
}

std::optional<uint64_t> ZvServiceProtocol::beginStart(std::shared_ptr<AccConfig> config,
                                                      AccStatus *found) {
    uint64_t began = 0;
    AccStatus old = AccStatus::idle;
    if (!transform(AccStatus::launching, 0, std::nullopt, std::nullopt, &began, std::move(config),
                   &old)) {
        if (found) *found = old;
        return std::nullopt;
    }
    return began;
}

bool ZvServiceProtocol::transformStatusFor(uint64_t generation, AccStatus to, int64_t code,
                                           std::optional<ZvError> error) {
    return transform(to, code, std::move(error), generation, nullptr, nullptr, nullptr);
}

bool ZvServiceProtocol::startIsCurrent(uint64_t generation) const {
    // Both reads are unlocked. transform bumps generation_ before it stores launching, so a stop
    // (idle) or a newer start (generation N+1) makes this false for start N.
    return status() == AccStatus::launching && generation_.load() == generation;
}

std::optional<ZvError> ZvServiceProtocol::startFor(uint64_t, std::shared_ptr<AccConfig> config,
                                                   std::shared_ptr<ZvAccClient> context) {
    // The default drops the generation, so a service that does not override startFor ends its
    // start with plain transformStatus and cannot filter out a stale outcome.
    return start(std::move(config), std::move(context));
}

bool ZvServiceProtocol::transform(AccStatus to, int64_t code, std::optional<ZvError> error,
                                  std::optional<uint64_t> onlyFor, uint64_t *began,
                                  std::shared_ptr<AccConfig> startConfig, AccStatus *found) {
    Change change{AccStatus::idle, to, code, error, nullptr, nullptr, nullptr, {}};
    bool changed = false, stale = false;
    AccStatus old = AccStatus::idle;
    {
        // Held across the decision and the enqueue, so the order in changes_ matches the order of
        // decisions even when statusQueue_ runs its blocks on the calling thread.
        std::lock_guard<std::mutex> deciding(decide_mu_);
        statusQueue_->sync([&] {
            AccStatus current = status();
            old = change.oldStatus = current;
            if (found) *found = current;
            // A change bound to a generation is stale once a newer start has bumped generation_.
            // For example, start 3's late started arrives after start 4 has begun: 3 != 4, so it
            // is dropped. A stop alone leaves the generation at 3, and the table then refuses idle
            // to started.
            stale = onlyFor && *onlyFor != generation_.load();
            if (!stale && current != to && zv_status_transition_allowed(current, to)) {
                // The generation first: whoever sees the new start's launching
                // sees its generation too (startIsCurrent reads them unlocked).
                if (to == AccStatus::launching) {
                    generation_.fetch_add(1);
                    std::lock_guard<std::mutex> lock(config_mu_);
                    // startConfig_ is overwritten on every new start, even with null. accConfig_
                    // is replaced only when a config is given, so a start begun without one leaves
                    // the old config in place, stamped with an older generation.
                    startConfig_ = startConfig;
                    if (startConfig) {
                        accConfig_ = startConfig;
                        accConfigGeneration_ = generation_.load();
                    }
                }
                status_.store(to);
                // For a change to launching this is the new generation, which beginStart hands
                // back as the start's identity.
                if (began) *began = generation_.load();
                changed = true;
                changeDecided(change);
            }
        });
        if (changed) {
            // Off the status queue, which never takes the client's lock.
            change.client = owner();
            if (change.client) change.clientConfig = change.client->accConfig();
            // Queued before the next decision: changes are told in the order they were made.
            std::lock_guard<std::mutex> lock(changes_mu_);
            changes_.push_back([this, change = std::move(change)] { statusChanged(change); });
        }
    }
    // A stale change returns false without queuing or telling anything.
    if (stale) {
        ZVLOG_I("start " + std::to_string(*onlyFor) + " was stopped: its " + description(to) +
                " (code " + std::to_string(code) +
                (error ? ", " + error->description() : std::string()) + ") is dropped");
        return false;
    }
    ZVLOG_D("transform " + description(old) + " -> " + description(to) +
            " changed: " + (changed ? "true" : "false") + " code: " + std::to_string(code) +
            " error: " + (error ? error->description() : std::string("nil")));
    // Only a change that was made starts telling. A refused change leaves any queued changes to
    // the thread already telling them.
    if (changed) tellChanges();
    return changed;
}

void ZvServiceProtocol::changeDecided(Change &change) {
    {
        // What the host hears of this change belongs to the start it ends or
        // runs, whatever later starts set: the service's configuration when
        // it was set for this start, else the one the start began with.
        std::lock_guard<std::mutex> lock(config_mu_);
        // For example, if start 5 set accConfig_ while generation_ was 5, that config is used. If
        // accConfig_ was last set in start 4, startConfig_ from start 5's beginStart is used
        // instead, and it is null when start 5 began without a config.
        change.config =
            accConfig_ && accConfigGeneration_ == generation_.load() ? accConfig_ : startConfig_;
        change.connectionId = launchedConnectionId_;
    }
    // Only a change to idle has further steps. They run on the status queue, so none of them may
    // wait on a status change.
    if (change.newStatus != AccStatus::idle) return;
    // With the decision, so that a start made right after finds none of
    // this: its configuration is not reset, its engine start is not
    // cancelled, and the engine stop is queued before its work.
    reset(nullptr, false);
    // Only a start still launching has an engine attempt to cancel. A stop from launched or
    // started goes straight to the queued engine stop.
    if (change.oldStatus == AccStatus::launching) cancelPendingStart();
    if (type_ == AccType::socks5) {
        // A weak pointer, so the queued stop does not keep a released service alive. The stop is
        // queued on the work queue ahead of the work of any start decided later.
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

void ZvServiceProtocol::tellInTurn(std::function<void()> tell) {
    {
        std::lock_guard<std::mutex> lock(changes_mu_);
        changes_.push_back(std::move(tell));
    }
    tellChanges();
}

void ZvServiceProtocol::tellChanges() {
    {
        std::lock_guard<std::mutex> lock(changes_mu_);
        // One thread plays the queue at a time. A change made from inside a host callback arrives
        // here with telling_ set and returns at once. The outer loop then tells it after the
        // current change.
        if (telling_) return;  // the thread telling earlier changes tells this one after them
        telling_ = true;
    }
    // Kept until the last change is told, should the client let go meanwhile.
    auto self = weak_from_this().lock();
    struct Done {
        ZvServiceProtocol *service;
        // Runs on every exit from the loop. The normal return nulls service, so only an exception
        // thrown out of next() reaches the reset. Changes left in the queue then wait for the next
        // call to tellChanges.
        ~Done() {
            // Only when host code threw: the next change is then told by its own thread.
            if (!service) return;
            std::lock_guard<std::mutex> lock(service->changes_mu_);
            service->telling_ = false;
        }
    };
    Done done{this};
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(changes_mu_);
            if (changes_.empty()) {
                telling_ = false;
                done.service = nullptr;
                return;
            }
            next = std::move(changes_.front());
            changes_.pop_front();
        }
        // Runs with no lock held, so host callbacks may call transformStatus or tellInTurn and
        // have their changes queued behind this one.
        next();
    }
}

void ZvServiceProtocol::statusChanged(const Change &change) {
    const AccStatus oldStatus = change.oldStatus, newStatus = change.newStatus;
    ZVLOG_D(description(oldStatus) + " -> " + description(newStatus));
    ZvCallbackManager::status().notifyStatusChanged(newStatus, change.code, type_);
    auto monitor = ZvNetworkMonitor::shared();
    auto &client = change.client;

    // Only launching to launched or started enters a session. It fires the success callback,
    // registers the session's network listener and, if a path is already known, fires the network
    // status callback at once.
    if (!running(oldStatus) && running(newStatus)) {
        notifyAccSuccess(change);
        if (client) monitor->registerCallback(client->impl().listenForSession());
        if (monitor->hasFirstPath()) monitor->triggerNetworkStatusCallback();
    }
    // Only launched or started to idle leaves a session.
    if (running(oldStatus) && !running(newStatus)) {
        if (client) monitor->unRegisterCallback(client->impl().endListening());
        if (type_ == AccType::socks5)
            if (auto plugin = AccPluginManager::shared().getLogPlugin())
                plugin->checkConfigWithIsWifi(!monitor->isExpensive());
    }
    if (running(oldStatus) != running(newStatus)) {
        ZvCallbackManager::measure().notifyAccStateChanged(running(newStatus), change.code);
        if (type_ == AccType::socks5)
            if (auto proxy = AccPluginManager::shared().getAccProxyPlugin())
                proxy->enableProxyWithEnable(running(newStatus));
    }
    // The reset and the engine stop of a change to idle came with its decision.
    const auto &error = change.error;
    if (!error) {
        summaryActions(change);
        return;
    }
    int64_t c = std::llabs(error->code());
    // The test passes when the absolute code has no bits outside 0x6F. For example, 110 is 0x6E,
    // so it passes. 112 is 0x70 and keeps bit 0x10, so it fails. Any code that passes is at most
    // 0x6F.
    if ((c & ~int64_t{0x6F}) == 0) {
        // Codes that mean the registration may be stale: forget it.
        zv_seams().invalidateRegistration();
    }
    // A start that failed with 110 is retried only once per config, because retryFor110 is set
    // before the restart, and never when the node was given. The restart returns before the fail
    // callback and the summary, and its own changes are told after this one.
    if (c == 110 && client) {
        auto config = change.clientConfig;
        if (config && !config->retryFor110 && !(config->node && config->node->isGiven())) {
            config->retryFor110 = true;
            client->start(config);
            return;
        }
    }
    ZvCallbackManager::acc().notifyAccFail(*error);
    summaryActions(change);
}

void ZvServiceProtocol::notifyAccSuccess(const Change &change) {
    auto config = change.config;
    if (!config) return;
    AccNode none;
    const AccNode &node = config->node ? *config->node : none;
    // Without a node, the host gets an empty IP string and a default AccNode's port.
    ZvCallbackManager::acc().notifyAccSuccess(joined(node.ipList), node.port);
}

void ZvServiceProtocol::summaryActions(const Change &change) {
    const AccStatus oldStatus = change.oldStatus, newStatus = change.newStatus;
    // Launching changes and launched to idle make no summary. A failed launch reports one in both
    // modes. SOCKS5 also records a change into started and reports when leaving started.
    if (newStatus == AccStatus::launching) return;
    if (oldStatus == AccStatus::launched && newStatus == AccStatus::idle) return;
    // The change's own start's configuration; the client's only for a change
    // of no start of the host's (a resume of the tunnel).
    auto config = change.config ? change.config : change.clientConfig;
    // Without a config or a client, nothing is recorded.
    if (!config || !change.client) return;
    auto deviceId = change.client->impl().deviceId();
    const auto &error = change.error;
    if (oldStatus == AccStatus::launching && newStatus == AccStatus::idle) {
        zv_seams().reportSummaryInfo(type_, config->accMode, deviceId, true, error);
        return;
    }
    if (type_ != AccType::socks5) return;
    if (newStatus == AccStatus::started) {
        AccNode none;
        zv_seams().recordLaunchedSuccess(joined(config->node ? config->node->ipList : none.ipList),
                                         change.connectionId);
    } else if (oldStatus == AccStatus::started) {
        zv_seams().reportSummaryInfo(type_, config->accMode, deviceId, true, error);
    }
}

std::optional<ZvError> ZvUnavailableService::start(std::shared_ptr<AccConfig>,
                                                   std::shared_ptr<ZvAccClient>) {
    // Every start fails with this error. Under the start contract, a returned error moves the
    // client to idle.
    return ZvError::sdk(description(accType()) + " service unavailable", AccErrorType::commonError);
}
// Stops with code 1, the same code as a user stop of the SOCKS5 service.
void ZvUnavailableService::stop() { transformStatus(AccStatus::idle, 1, std::nullopt); }
void ZvUnavailableService::updateDirect(bool, bool, std::function<void(bool)> completion) {
    if (completion) completion(false);
}
bool ZvUnavailableService::updateDirect(bool, bool) { return false; }

}  // namespace zvacc
