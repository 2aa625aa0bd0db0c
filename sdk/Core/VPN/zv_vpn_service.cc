#include "sdk/Core/VPN/zv_vpn_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <random>

#include "platform/zv_notification_center.h"
#include "platform/zv_queue.h"
#include "platform/zv_settings_store.h"
#include "sdk/Core/VPN/zv_vpn_stop_sync.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/ZvNative/Metric/zv_metric_native.h"

namespace zvacc {

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

std::string describe(const ZvTunnelError &e) {
    return e.domain + " " + std::to_string(e.code) + " " + e.message;
}

bool running(ZvVpnStatus s) { return s == ZvVpnStatus::connecting || s == ZvVpnStatus::connected; }

}  // namespace

std::shared_ptr<ZvVpnService> ZvVpnService::create(std::shared_ptr<ZvQueue> workQueue,
                                                   std::shared_ptr<ZvQueue> statusQueue) {
    std::shared_ptr<ZvVpnService> s(new ZvVpnService(std::move(workQueue), std::move(statusQueue)));
    s->delivery_->setVpnService(s);
    return s;
}

ZvVpnService::ZvVpnService(std::shared_ptr<ZvQueue> workQueue, std::shared_ptr<ZvQueue> statusQueue)
    : ZvVpnServiceBase(AccType::vpn, std::move(workQueue), std::move(statusQueue)),
      delivery_(std::make_shared<ZvMessageDelivery>()) {
    ZvMessageDelivery::setDelivery(delivery_);
}

ZvVpnService::~ZvVpnService() {
    if (notifyObserver_) ZvNotificationCenter::defaultCenter().removeObserver(notifyObserver_);
}

std::shared_ptr<ZvVpnService> ZvVpnService::self() {
    return std::static_pointer_cast<ZvVpnService>(shared_from_this());
}

void ZvVpnService::setBoundsForTesting(Bounds b) {
    std::lock_guard<std::mutex> lock(mu_);
    bounds_ = b;
}

void ZvVpnService::setBeforeFailureForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    beforeFailure_ = std::move(hook);
}

void ZvVpnService::beforeFailure() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hook = beforeFailure_;
    }
    if (hook) hook();
}

std::optional<std::string> ZvVpnService::currentVpnName() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (nameLoaded_) return currentVpnName_;
    }
    std::optional<std::string> stored;
    if (auto v = ZvSettingsStore::standard()->object(kZvVpnNameKey))
        if (auto *text = std::get_if<std::string>(&*v)) stored = *text;
    std::lock_guard<std::mutex> lock(mu_);
    if (!nameLoaded_) {
        nameLoaded_ = true;
        currentVpnName_ = stored;
    }
    return currentVpnName_;
}

ZvVpnService::Manager ZvVpnService::cachedManager(const std::string &name) {
    std::lock_guard<std::mutex> lock(mu_);
    if (mManager_ && mManager_->localizedDescription == name) return mManager_;
    return nullptr;
}

std::shared_ptr<ZvVpnConnection> ZvVpnService::tunnelConnection() {
    std::lock_guard<std::mutex> lock(mu_);
    return mManager_ ? mManager_->connection() : nullptr;
}

ZvIpList ZvVpnService::cutIpList(AccConfig &config,
                                 const std::map<std::string, std::string> &detectIpMap,
                                 const std::string &probeAddrs) {
    ZvIpList out;
    out.whiteList = config.whiteList;
    out.blackList = config.blackList;
    for (auto &[key, ip] : detectIpMap) out.whiteList.push_back(std::make_shared<Ipv4Route>(ip));
    for (auto &probe : split(probeAddrs, ';')) {
        auto parts = split(probe, ':');
        if (parts.empty()) continue;
        out.whiteList.push_back(std::make_shared<Ipv4Route>(parts.front()));
    }
    config.whiteList.clear();
    config.blackList.clear();
    return out;
}

void ZvVpnService::reset(std::shared_ptr<AccConfig> config, bool willStart) {
    ZvServiceProtocol::reset(std::move(config), willStart);
    if (willStart) removeVPNObserver();
}

void ZvVpnService::loadProviderManager(
    const std::string &name, std::function<void(Manager, std::optional<ZvTunnelError>)> done) {
    std::weak_ptr<ZvVpnService> weak = self();
    ZvTunnelProviderManager::loadAllFromPreferences(
        [weak, name, done](std::vector<Manager> all, std::optional<ZvTunnelError> err) {
            if (err) {
                ZVLOG_E("loadAllFromPreferences error:" + describe(*err));
                return done(nullptr, err);
            }
            for (auto &m : all) {
                if (m->localizedDescription != name) continue;
                ZVLOG_D("vpn exist: " + *m->localizedDescription);
                if (auto s = weak.lock()) {
                    std::lock_guard<std::mutex> lock(s->mu_);
                    s->mManager_ = m;
                }
                return done(m, std::nullopt);
            }
            ZVLOG_D(std::string("default name"));
            done(nullptr, std::nullopt);
        });
}

void ZvVpnService::loadAndSetupManager(std::shared_ptr<AccConfig> config,
                                       std::function<void(Manager, std::string)> done) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        nameLoaded_ = true;
        currentVpnName_ = config->vpnName;
    }
    // Written through at once: a later app process resumes or stops by it.
    auto store = ZvSettingsStore::standard();
    store->set(kZvVpnNameKey, config->vpnName);
    store->synchronize();
    std::weak_ptr<ZvVpnService> weak = self();
    auto setup = [weak, config, done](Manager m, std::optional<ZvTunnelError> err) {
        auto s = weak.lock();
        if (!s || err) return done(nullptr, err ? describe(*err) : std::string());
        if (!m) {
            m = ZvTunnelProviderManager::create();
            {
                std::lock_guard<std::mutex> lock(s->mu_);
                s->mManager_ = m;
            }
            ZVLOG_I(std::string("create new vpn manager"));
        }
        auto protocol = std::make_shared<ZvTunnelProviderProtocol>();
        protocol->serverAddress = "127.0.0.1";
        if (config->vpnTargetBundleId) protocol->providerBundleIdentifier = config->vpnTargetBundleId;
        {
            // A stop on another thread reads the name (cachedManager).
            std::lock_guard<std::mutex> lock(s->mu_);
            m->protocolConfiguration = protocol;
            m->localizedDescription = config->vpnName;
            m->enabled = true;
        }
        auto work = s->workQueue();
        m->saveToPreferences([m, done, work](std::optional<ZvTunnelError> err) {
            if (err) {
                ZVLOG_E("saveToPreferences error: " + describe(*err));
                return done(nullptr, describe(*err));
            }
            m->loadFromPreferences([m, done, work](std::optional<ZvTunnelError> err) {
                if (err) {
                    ZVLOG_E("loadFromPreferences error: " + describe(*err));
                    return done(nullptr, describe(*err));
                }
                work->async([m, done] { done(m, std::string()); });
            });
        });
    };
    if (auto m = cachedManager(config->vpnName)) return setup(m, std::nullopt);
    loadProviderManager(config->vpnName, setup);
}

std::optional<ZvError> ZvVpnService::start(std::shared_ptr<AccConfig> config,
                                           std::shared_ptr<ZvAccClient> context) {
    auto detect = zv_seams().detectIpMap ? zv_seams().detectIpMap() : std::map<std::string, std::string>();
    auto probes = zv_seams().probeAddrs ? zv_seams().probeAddrs() : std::string();
    ZvIpList ipList = cutIpList(*config, detect, probes);
    ZvRegisterParam param = context ? context->impl().param() : ZvRegisterParam();
    uint64_t generation, told;
    {
        std::lock_guard<std::mutex> lock(mu_);
        generation = ++startGeneration_;
        startStatusGeneration_ = std::exchange(statusGenerationGiven_, 0);
        // The status generation this start's outcome is told for: a stop and
        // a new start before it is told make it stale in the same step.
        told = startStatusGeneration_ ? startStatusGeneration_ : this->generation();
        startCarried_.clear();
        launchSession_.clear();
    }
    // The extension's error belongs to the main queue.
    std::weak_ptr<ZvVpnService> weak = self();
    zvMainQueue().async([weak] {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(s->mu_);
            s->coreStatusError_.reset();
        }
    });
    setAccConfig(config);
    ZvMetricNative::setEnableSocks(false);
    ZVLOG_I("start load vpn with name: " + config->vpnName +
            " bundleId: " + config->vpnTargetBundleId.value_or(""));
    loadAndSetupManager(config, [weak, config, ipList, param, generation, told](Manager m, std::string why) {
        if (auto s = weak.lock()) s->startTunnel(m, config, ipList, param, generation, told, why);
    });
    return std::nullopt;
}

std::optional<ZvError> ZvVpnService::startFor(uint64_t generation, std::shared_ptr<AccConfig> config,
                                              std::shared_ptr<ZvAccClient> context) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        statusGenerationGiven_ = generation;
    }
    return start(std::move(config), std::move(context));
}

void ZvVpnService::startTunnel(Manager manager, std::shared_ptr<AccConfig> config, ZvIpList ipList,
                               ZvRegisterParam param, uint64_t generation, uint64_t told,
                               const std::string &noManager) {
    if (!current(generation)) {
        ZVLOG_I(std::string("start stopped before its tunnel"));
        return;
    }
    if (status() != AccStatus::launching) {
        ZVLOG_W("start is over: " + description(status()));
        return;
    }
    if (!manager) {
        ZVLOG_E(std::string("create vpn error"));
        // The tunnel host's reason (not running, refused) tells the user what to mend.
        auto error = noManager.empty()
                         ? ZvError::sdk("create vpn error", AccErrorType::vpnFailure)
                         : ZvError(kZvErrorDomain, rawValue(AccErrorType::vpnFailure), "create vpn error", noManager);
        // Checked and changed in one step: a stop and a new start since the
        // check above are not this start's to end.
        beforeFailure();
        transformStatusFor(told, AccStatus::idle, 2, error);
        return;
    }
    // Read once: the provider message and the start options carry the same values.
    auto events = ZvSummaryInfoManager::shared().getEventInfos();
    ZvTunnel::syncAccSettingToVPN sync;
    sync.env = RegEnv::prod;
    sync.logLevel = logLevelFromRaw(ZvLogger::sLogLevel()).value_or(LogLevel::info);
    sync.ipList = std::move(ipList);
    sync.registerParam = param;
    sync.eventInfos = events;
    delivery_->sendToVpn(sync, [events](const ZvTunnel::VpnMsg &reply) {
        ZVLOG_I("syncAccSettingToVPN result: " + ZvMessageDelivery::describe(reply));
        if (std::holds_alternative<ZvTunnel::success>(reply))
            ZvSummaryInfoManager::shared().removeEventInfos(events);
    });
    ZVLOG_D(manager->protocolConfiguration ? "conf " + manager->protocolConfiguration->debugDescription()
                                           : std::string("configure is empty"));
    auto connection = manager->connection();
    ZvVpnStatus before = connection->status();
    bool wasRunning = running(before);
    // A stop still under way is waited for too: its disconnect would otherwise
    // reach this start's observer and end it.
    if (wasRunning || before == ZvVpnStatus::disconnecting) {
        ZVLOG_I(std::string("vpn has been started early, will restart"));
        std::chrono::milliseconds wait;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wait = bounds_.stopWait;
        }
        stopVPNTunnelSync(*connection, wait);
        // A stop that came during the wait ends this start here: it found the
        // tunnel disconnecting and had nothing else to stop.
        if (!current(generation)) {
            ZVLOG_I(std::string("start stopped while the running tunnel went down"));
            return;
        }
    }
    addVPNObserver(config->groupId, manager, generation, told);
    ZVLOG_D("will start tunnel with config: " + config->description());
    // The running extension got the events with the message; a new one gets
    // them with the options, so no event lands in two summaries.
    if (wasRunning) sync.eventInfos.clear();
    {
        std::lock_guard<std::mutex> lock(mu_);
        startCarried_ = sync.eventInfos;
    }
    std::optional<std::string> failure;
    auto json = config->toJson();
    if (!json) {
        failure = json.error->description();
    } else {
        std::string session = nextSession();
        ZvTunnelOptions options{{kZvTunnelConfigKey, *json.value},
                                {kZvTunnelSyncKey, zv_msg_encode(ZvTunnel::AppMsg(sync))},
                                {kZvTunnelSessionKey, session}};
        if (!launching(generation, session)) return;
        if (auto err = connection->startVPNTunnel(options)) {
            failure = describe(*err);
            // The host's error says only "start tunnel error": the line names
            // the tunnel host's reason and the provider it looked up.
            const auto &protocol = manager->protocolConfiguration;
            if (protocol && protocol->providerBundleIdentifier)
                *failure += " (provider " + *protocol->providerBundleIdentifier + ")";
            if (err->message.find("provider not registered") != std::string::npos)
                *failure += "; the tunnel host reads its registry when it starts: restart it after an edit";
        } else if (!current(generation)) {
            // A stop between the check above and the host's answer asked
            // before this tunnel existed: it is stopped here instead.
            ZVLOG_I(std::string("start stopped while the tunnel started: stopping it"));
            connection->stopVPNTunnel();
            return;
        }
    }
    if (failure) {
        ZVLOG_E("start tunnel error: " + *failure);
        // A stop answered this start already; a later start is not this one's to end.
        if (!current(generation)) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            startCarried_.clear();
        }
        // The reason, the tunnel host's most often, goes to the app as well as
        // the log; only while this start is the latest (one step with the change).
        beforeFailure();
        transformStatusFor(told, AccStatus::idle, 2,
                           ZvError(kZvErrorDomain, rawValue(AccErrorType::vpnFailure), "start tunnel error", *failure));
    }
}

bool ZvVpnService::current(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    return currentLocked(generation);
}

bool ZvVpnService::currentLocked(uint64_t generation) {
    if (generation != startGeneration_) return false;
    // A stop that came between the client's check and start() left this
    // generation as it was: the status tells, idle or another start's.
    return startStatusGeneration_ == 0 ||
           (status() != AccStatus::idle && this->generation() == startStatusGeneration_);
}

std::string ZvVpnService::nextSession() {
    std::lock_guard<std::mutex> lock(mu_);
    // Unique across app processes too: an extension an earlier process
    // started may still send its summary.
    if (!sessionSalt_) sessionSalt_ = std::random_device()() | (uint64_t)std::random_device()() << 32 | 1;
    char text[40];
    snprintf(text, sizeof text, "%016llx-%llu", (unsigned long long)sessionSalt_,
             (unsigned long long)++sessionCount_);
    return text;
}

bool ZvVpnService::launching(uint64_t generation, const std::string &session) {
    // Under one lock with the check: a stop after it finds the session and
    // answers for it (cancelPendingStart), one before it starts no tunnel.
    std::lock_guard<std::mutex> lock(mu_);
    if (!currentLocked(generation)) return false;
    launchSession_ = session;
    launchStatusGeneration_ = this->generation();
    return true;
}

void ZvVpnService::cancelPendingStart() {
    // The start ended while launching: its idle and the app's summary are
    // its answer, and the summary of a tunnel it launched would be a second.
    std::lock_guard<std::mutex> lock(mu_);
    if (launchSession_.empty() || launchStatusGeneration_ != generation()) return;
    answeredSessions_.push_back(std::exchange(launchSession_, std::string()));
    if (answeredSessions_.size() > kAnsweredSessionsKept) answeredSessions_.pop_front();
}

bool ZvVpnService::sessionAnswered(const std::string &session) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(answeredSessions_.begin(), answeredSessions_.end(), session) != answeredSessions_.end();
}

void ZvVpnService::addVPNObserver(const std::string &groupId, const Manager &manager, uint64_t generation,
                                  uint64_t told) {
    delivery_->listeningMessages(groupId);
    auto connection = manager->connection();
    std::weak_ptr<ZvVpnService> weak = self();
    std::weak_ptr<ZvVpnConnection> weakConnection = connection;
    // A notification posted before the removal still runs; it must not reach
    // a later start.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    uint64_t token = ZvNotificationCenter::defaultCenter().addObserver(
        kZvVpnStatusDidChange, connection.get(), &zvMainQueue(),
        [weak, weakConnection, alive, generation, told](const void *) {
            auto s = weak.lock();
            auto c = weakConnection.lock();
            if (s && c && alive->load()) s->receiveVPNNotification(c, generation, told);
        });
    uint64_t old;
    std::shared_ptr<std::atomic<bool>> oldAlive;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old = std::exchange(notifyObserver_, token);
        oldAlive = std::exchange(observerAlive_, alive);
    }
    if (oldAlive) oldAlive->store(false);
    if (old) ZvNotificationCenter::defaultCenter().removeObserver(old);
}

void ZvVpnService::removeVPNObserver() {
    uint64_t old;
    std::shared_ptr<std::atomic<bool>> oldAlive;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old = std::exchange(notifyObserver_, 0);
        oldAlive = std::move(observerAlive_);
    }
    if (oldAlive) oldAlive->store(false);
    if (old) ZvNotificationCenter::defaultCenter().removeObserver(old);
    // The channel keeps listening: the summary of the session a stop ended
    // may still be on its way, and a new start must not lose it.
}

void ZvVpnService::receiveVPNNotification(const std::shared_ptr<ZvVpnConnection> &connection,
                                          uint64_t generation, uint64_t told) {
    ZvVpnStatus now = connection->status();
    std::string ended = connection->endReason();  // with `now`: both change on this queue only
    ZvVpnStatus last;
    uint64_t observer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        last = lastStatus_;
        observer = notifyObserver_;
        // The tunnel of a start that a stop or a later start has ended: its
        // events, the disconnect above all, are no news for the status.
        if (generation != startGeneration_) {
            lastStatus_ = now;
            return;
        }
    }
    switch (now) {
        case ZvVpnStatus::invalid: {
            ZVLOG_D(std::string("[status]invalid"));
            auto code = isStart() ? AccErrorType::vpnInvalid : AccErrorType::vpnFailure;
            transformStatusFor(told, AccStatus::idle, 2, ZvError::sdk("[status]invalid", code));
            break;
        }
        case ZvVpnStatus::disconnected:
            if (last != ZvVpnStatus::invalid && status() != AccStatus::idle) {
                // An error the extension sent before it went must be the one
                // reported: take in what the channel holds, then report after
                // every write of the error already queued here.
                delivery_->drainMessages();
                std::weak_ptr<ZvVpnService> weak = self();
                zvMainQueue().async([weak, observer, ended, told] {
                    if (auto s = weak.lock()) s->reportDisconnect(observer, ended, told);
                });
            } else {
                ZVLOG_D(std::string("[status]disconnected"));
            }
            break;
        case ZvVpnStatus::connecting:
            ZVLOG_D(std::string("[status]connecting"));
            break;
        case ZvVpnStatus::connected: {
            ZVLOG_D(std::string("[status]connected"));
            auto config = accConfig();
            if (!config) {
                ZVLOG_E(std::string("[status]connected >> config lost"));
                break;
            }
            bool launchedOnly;
            std::vector<ZvSummaryInfo::EventInfo> carried;
            {
                std::lock_guard<std::mutex> lock(mu_);
                launchedOnly = config->keepAlive && config->udpDirect;
                carried.swap(startCarried_);
            }
            if (!carried.empty()) ZvSummaryInfoManager::shared().removeEventInfos(carried);
            {
                // An error kept from before this session connected is none of its own.
                std::lock_guard<std::mutex> lock(mu_);
                coreStatusError_.reset();
            }
            transformStatusFor(told, launchedOnly ? AccStatus::launched : AccStatus::started, 0, std::nullopt);
            break;
        }
        case ZvVpnStatus::reasserting:
            break;
        case ZvVpnStatus::disconnecting:
            ZVLOG_D(std::string("[status]disconnecting"));
            break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    lastStatus_ = connection->status();
}

void ZvVpnService::reportDisconnect(uint64_t observer, const std::string &ended, uint64_t told) {
    std::optional<ZvError> error;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (observer != notifyObserver_) return;  // a reset or a new start came first
        error.swap(coreStatusError_);
    }
    if (status() == AccStatus::idle) return;
    if (error && error->domain() == kZvTunnelErrorDomain) {
        // The tunnel host refused the extension (its settings, most often):
        // a connection failure whose reason is the host's.
        std::string reason = error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription();
        ZVLOG_E("[status] connection fail: " + reason);
        error = ZvError(kZvErrorDomain, rawValue(AccErrorType::vpnFailure), "[status] connection fail", reason, *error);
    }
    if (!ended.empty()) ZVLOG_E("[status] tunnel ended: " + ended);
    if (error && !error->localizedFailureReason() && !ended.empty()) {
        // The extension's own error, with what then ended it.
        std::optional<ZvError> under;
        if (error->underlyingError()) under = *error->underlyingError();
        error = ZvError(error->domain(), error->code(), error->localizedDescription(), ended, under);
    }
    if (!error)
        error = ended.empty() ? ZvError::sdk("[status] connection fail", AccErrorType::vpnFailure)
                              : ZvError(kZvErrorDomain, rawValue(AccErrorType::vpnFailure), "[status] connection fail", ended);
    // Only for the start this observer followed, checked in the same step.
    beforeFailure();
    transformStatusFor(told, AccStatus::idle, 2, error);
    ZVLOG_D("[status]disconnected : " + error->description());
}

void ZvVpnService::coreStatusChanged(int64_t status, const std::optional<std::string> &msg) {
    ZVLOG_D("CoreStatus: " + std::to_string(status) + "  msg: " + msg.value_or("nil"));
}

void ZvVpnService::handleVPNProcess(const ZvError &error) {
    ZVLOG_E(error.description());
    // Queued even on the main queue: an earlier report may still wait there
    // (passed on the channel's thread), and the later one must land last.
    std::weak_ptr<ZvVpnService> weak = self();
    zvMainQueue().async([weak, error] {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> lock(s->mu_);
            s->coreStatusError_ = error;
        }
    });
}

void ZvVpnService::stop() {
    ZVLOG_D(std::string("stop by user"));
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++startGeneration_;  // a start still finding its configuration starts no tunnel
    }
    // Idle before the tunnel is asked to stop, so the disconnect it brings is
    // never taken for a failure.
    transformStatus(AccStatus::idle, 1, std::nullopt);
    auto name = currentVpnName();
    if (!name) return;
    if (auto m = cachedManager(*name)) return m->connection()->stopVPNTunnel();
    loadProviderManager(*name, [](Manager m, std::optional<ZvTunnelError>) {
        if (m) m->connection()->stopVPNTunnel();
    });
}

void ZvVpnService::resume(std::function<void(std::shared_ptr<AccConfig>)> completion) {
    ZVLOG_D("status: " + description(status()));
    if (status() != AccStatus::idle) return;
    auto began = beginStart();
    if (!began) return;
    const uint64_t told = *began;
    auto name = currentVpnName();
    if (!name) {
        transformStatusFor(told, AccStatus::idle, 1, std::nullopt);
        return;
    }
    std::weak_ptr<ZvVpnService> weak = self();
    auto withManager = [weak, completion, told](Manager m) {
        auto s = weak.lock();
        if (!s) return;
        if (!m) {
            s->transformStatusFor(told, AccStatus::idle, 1, std::nullopt);
            return;
        }
        s->delivery_->resumingFromVPN([weak, completion, m, told](std::shared_ptr<AccConfig> config) {
            auto s = weak.lock();
            if (!s) return;
            s->setAccConfig(config);
            if (completion) completion(config);
            if (!config) {
                s->transformStatusFor(told, AccStatus::idle, 1, std::nullopt);
                return;
            }
            uint64_t generation;
            {
                std::lock_guard<std::mutex> lock(s->mu_);
                generation = s->startGeneration_;
            }
            s->addVPNObserver(config->groupId, m, generation, told);
            auto connection = m->connection();
            zvMainQueue().async([weak, connection, generation, told] {
                if (auto s = weak.lock()) s->receiveVPNNotification(connection, generation, told);
            });
        });
    };
    if (auto m = cachedManager(*name)) return withManager(m);
    loadProviderManager(*name, [withManager](Manager m, std::optional<ZvTunnelError>) { withManager(m); });
}

void ZvVpnService::getVpnStatus(std::function<void(int64_t)> completion) {
    auto answer = [completion](ZvVpnStatus s) {
        if (completion) completion((int64_t)s);
    };
    auto name = currentVpnName();
    if (!name) return answer(ZvVpnStatus::invalid);
    if (auto m = cachedManager(*name)) return answer(m->connection()->status());
    loadProviderManager(*name, [answer](Manager m, std::optional<ZvTunnelError>) {
        answer(m ? m->connection()->status() : ZvVpnStatus::invalid);
    });
}

void ZvVpnService::addEventInfo(const ZvSummaryInfo::EventInfo &eventInfo) {
    std::vector<ZvSummaryInfo::EventInfo> carried{eventInfo};
    delivery_->sendToVpn(ZvTunnel::addSummaryInfosToVPN{carried},
                         [carried](const ZvTunnel::VpnMsg &reply) {
                             ZVLOG_I("add eventInfo to VPN result:" + ZvMessageDelivery::describe(reply));
                             if (std::holds_alternative<ZvTunnel::success>(reply))
                                 ZvSummaryInfoManager::shared().removeEventInfos(carried);
                         });
}

void ZvVpnService::changeLogLevelToVPN(LogLevel level) { ZvMessageDelivery::changeLogLevelToVPN(level); }

void ZvVpnService::finishDirect(bool ok, bool direct, bool isUDP, const std::shared_ptr<AccConfig> &config) {
    if (!ok) return;
    bool launchedOnly;
    {
        std::lock_guard<std::mutex> lock(mu_);
        (isUDP ? config->udpDirect : config->tcpDirect) = direct;
        launchedOnly = config->keepAlive && direct;
    }
    if (isUDP) transformStatus(launchedOnly ? AccStatus::launched : AccStatus::started, 0, std::nullopt);
}

void ZvVpnService::updateDirect(bool direct, bool isUDP, std::function<void(bool)> completion) {
    ZVLOG_I("isUdp: " + flag(isUDP) + " direct: " + flag(direct));
    auto done = [completion](bool ok) {
        if (completion) completion(ok);
    };
    auto config = accConfig();
    AccStatus st = status();
    if (!config || st == AccStatus::idle || st == AccStatus::launching) {
        ZVLOG_W(std::string("warning: acc not luanch"));
        return done(false);
    }
    bool held;
    {
        std::lock_guard<std::mutex> lock(mu_);
        held = isUDP ? config->udpDirect : config->tcpDirect;
    }
    if (held == direct) {
        ZVLOG_W(std::string("warning: please set different value"));
        return done(true);
    }
    std::weak_ptr<ZvVpnService> weak = self();
    delivery_->updateDirect(direct, isUDP, [weak, direct, isUDP, config, done](bool ok) {
        if (auto s = weak.lock()) s->finishDirect(ok, direct, isUDP, config);
        ZVLOG_I("result:" + flag(ok) + " isUdp: " + flag(isUDP) + " direct: " + flag(direct));
        done(ok);
    });
}

bool ZvVpnService::updateDirect(bool direct, bool isUDP) {
    if (zvMainQueue().isCurrent()) {
        // Blocking here would hold back every tunnel-status event meanwhile.
        ZVLOG_E(std::string("updateDirect must not be called on the main queue"));
        return false;
    }
    struct Box {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool value = false;
    };
    auto box = std::make_shared<Box>();
    std::chrono::milliseconds wait;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wait = bounds_.directWait;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    updateDirect(direct, isUDP, [box](bool ok) {
        std::lock_guard<std::mutex> lock(box->mu);
        box->value = ok;
        box->done = true;
        box->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(box->mu);
    if (!box->cv.wait_until(lock, deadline, [&] { return box->done; }))
        ZVLOG_E(std::string("updateDirect timedOut"));
    return box->value;
}

}  // namespace zvacc
