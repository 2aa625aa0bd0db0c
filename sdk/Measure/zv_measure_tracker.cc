/*
 * Runs one link measurement at a time in the app. startMeasure checks the config, hands the engine
 * two metric configs and registers a network listener and an acc-status callback, all tied to a
 * fresh generation, then starts the metric service. Network and status changes become events on
 * the work queue, where only the latest pending event is kept; each event starts or stops probe
 * tests and may advise the host. enable_ and generation_ together decide whether a listener call,
 * queued event or queued service stop still belongs to the running measurement. runMutex_ with
 * starting_ and stopping_ keeps starts and stops from overlapping and holds a stop that arrives
 * during a start until that start ends. itemMutex_ guards lastWorkItem_ and the event checks,
 * stateMutex_ the config, delegate, listener and probe addresses, and ipMapLock_ the detect map
 * that service notifications fill.
 */
#include "sdk/Measure/zv_measure_tracker.h"

#include <algorithm>

#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"
#include "sdk/Summary/zv_summary_info_manager.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"

namespace zvacc {

namespace {

const char *tf(bool b) { return b ? "true" : "false"; }

// One dynamic threshold of the stored SLA response, read afresh each time.
int64_t sla(int64_t DynamicThesholdConfig::*field, int64_t fallback) {
    auto r = ZvAccUserDefualt::slaConfigResponse();
    // Any missing level (no response, no sla_config, no dynamic threshold config) gives the
    // caller's fallback, so buildConfigs always gets a number; for example, max_rtt falls back to
    // 400.
    if (!r || !r->sla_config || !r->sla_config->dynamic_threshold_config) return fallback;
    return (*r->sla_config->dynamic_threshold_config).*field;
}

// Turns a percentage into a multiplier: 10 gives 0.10 + 1 = 1.1, 0 gives 1.0 and -50 gives 0.5.
float percent_factor(int64_t p) { return static_cast<float>(p) / 100.0f + 1.0f; }

// The tracker as the network listener of one measurement.
class MeasurementListener : public ZvNetworkCallback {
  public:
    // The tracker is held weakly, so the monitor's reference to a listener does not keep the
    // tracker alive. The generation is fixed here, so calls from a replaced listener fail the
    // tracker's generation checks.
    MeasurementListener(std::weak_ptr<ZvMeasureTracker> t, uint64_t generation)
        : tracker_(std::move(t)), generation_(generation) {}
    void onNetworkChanged(int64_t state, const std::vector<ZvInterfaceInfo> &ifs) override {
        // A call that arrives after the tracker is gone is dropped.
        if (auto t = tracker_.lock()) t->onNetworkChanged(generation_, state, ifs);
    }
    void onNoUsableLink(const std::vector<std::string> &seen) override {
        if (auto t = tracker_.lock()) t->onNoUsableLink(generation_, seen);
    }

  private:
    std::weak_ptr<ZvMeasureTracker> tracker_;
    uint64_t generation_;
};

// Builds the log text: two interfaces give "[a, b]" and none give "[]".
std::string interfaces_text(const std::vector<ZvInterfaceInfo> &ifs) {
    std::string s = "[";
    for (size_t i = 0; i < ifs.size(); i++) s += (i ? ", " : "") + ifs[i].description();
    return s + "]";
}

}  // namespace

const char *ZvMeasureTracker::eventName(Event e) {
    switch (e) {
        case Event::MOBILE_NETWORK_ACTION:
            return "MOBILE_NETWORK_ACTION";
        case Event::WIFI_NETWORK_ACTION:
            return "WIFI_NETWORK_ACTION";
        case Event::ZV_NETWORK_ACTION:
            return "ZV_NETWORK_ACTION";
        case Event::ACC_OPEN_NETWORK_ACTION:
            return "ACC_OPEN_NETWORK_ACTION";
    }
    return "";
}

// The tracker must be owned by a shared_ptr, because start, stop and event posting call
// shared_from_this.
std::shared_ptr<ZvMeasureTracker> ZvMeasureTracker::create(std::shared_ptr<ZvQueue> workqueue) {
    return std::shared_ptr<ZvMeasureTracker>(new ZvMeasureTracker(std::move(workqueue)));
}

ZvMeasureTracker::ZvMeasureTracker(std::shared_ptr<ZvQueue> workqueue)
    : workqueue_(std::move(workqueue)), metricManager_(ZvMetricManager::shared()) {}

std::shared_ptr<ZvMeasureConfig> ZvMeasureTracker::measureConfig() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return measureConfig_;
}

std::string ZvMeasureTracker::mProbeAddrs() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return mProbeAddrs_;
}

std::map<std::string, std::string> ZvMeasureTracker::detectIpMap() const {
    std::lock_guard<std::mutex> lock(ipMapLock_);
    return detectIpMap_;
}

// measureConfig_ is not cleared by a stop, so this falls back to redundant only before the first
// successful setup.
int64_t ZvMeasureTracker::mode() const {
    auto c = measureConfig();
    return c ? static_cast<int64_t>(c->mode) : static_cast<int64_t>(AccMode::redundant);
}

// --- start and stop ---

bool ZvMeasureTracker::startMeasure(const std::shared_ptr<ZvMeasureConfig> &measureConfig,
                                    const std::shared_ptr<ZvMeasureTrackerDelegate> &delegate,
                                    const ZvRegisterParam &registerParam,
                                    std::optional<ZvError> *error) {
    {
        std::unique_lock<std::mutex> lock(runMutex_);
        // Waits until no start or stop is running on another thread, so two runs never interleave.
        // Clearing stopPending_ means only a stop that arrives during this start can end it.
        runIdle_.wait(lock, [this] { return !starting_ && !stopping_; });
        starting_ = true;
        stopPending_ = false;
    }
    // doStart runs without runMutex_, so stopMeasure can mark a stop pending without blocking on
    // the start.
    bool ok = doStart(measureConfig, delegate, registerParam, error);
    bool stopNow;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        starting_ = false;
        // The pending stop is taken and stopping_ is set under one lock, so any other start or
        // stop keeps waiting until the doStop below has finished.
        stopNow = std::exchange(stopPending_, false);
        if (stopNow) stopping_ = true;
    }
    // A stop that came in during the start (from a service notification) ends it here.
    if (stopNow) doStop();
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (stopNow) stopping_ = false;
    }
    // Wakes waiters even when no stop ran, because starting_ has just dropped.
    runIdle_.notify_all();
    return ok;
}

bool ZvMeasureTracker::doStart(const std::shared_ptr<ZvMeasureConfig> &measureConfig,
                               const std::shared_ptr<ZvMeasureTrackerDelegate> &delegate,
                               const ZvRegisterParam &registerParam,
                               std::optional<ZvError> *error) {
    // measureConfig must be non-null; it is dereferenced without a check.
    const ZvMeasureConfig &c = *measureConfig;
    ZVLOG_I(c.description());
    // Settings the host filled with another integer reach no engine call.
    if (c.mode != AccMode::redundant && c.mode != AccMode::fastSwitching) {
        if (error) *error = ZvError::sdk("ZvMeasureConfig.mode is invalid", -2);
        return false;
    }
    ZvAccNative::setLogLevel(ZvLogger::sLogLevel());
    // Probe addresses are optional except in signed-key server mode, where a missing or empty addr
    // fails with -23. A rejected addr returns with the error from addProbeAddrs and leaves
    // mProbeAddrs_ unchanged.
    if (c.addr && !c.addr->empty()) {
        if (!ZvMetricNative::addProbeAddrs(*c.addr, error)) return false;
        std::lock_guard<std::mutex> lock(stateMutex_);
        mProbeAddrs_ = *c.addr;
    } else if (registerParam.serverMode() == ServerMode::signedKey) {
        if (error) *error = ZvError::sdk("ZvMeasureConfig.addr is invalid", -23);
        return false;
    }
    // From here each engine failure is logged and reported to the caller as an sdk error with code
    // 4 that carries the engine's text.
    auto fail4 = [&](const ZvError &e) {
        ZVLOG_E("err: " + e.description());
        if (error) *error = ZvError::sdk(e.localizedDescription(), 4);
        return false;
    };
    std::optional<ZvError> stepError;
    // Nothing has been registered yet, so this return needs no cleanup.
    if (!setupConfig(c, &stepError)) return fail4(*stepError);

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Stored only after the engine has accepted the configs. notifyDisableAcc later locks
        // delegate_ to reach the delegate.
        measureConfig_ = measureConfig;
        delegate_ = delegate;
    }
    uint64_t gen;
    {
        // With the event checks: a change taken for the measurement this
        // start replaces acts before it or not at all.
        std::lock_guard<std::mutex> lock(itemMutex_);
        // The new generation is one more than the old, so a fresh tracker's first start gets 1.
        // Bumping it under itemMutex_ makes every event, listener call and queued service stop of
        // the previous measurement fail its check from here on.
        gen = generation_.fetch_add(1) + 1;
        enable_.store(true);
    }
    // Without a delegate the measurement begins as not accelerating.
    accStatus_.store(delegate ? delegate->accStatus() : false);
    delayRemindTimeMS_.store(c.delayRemindTime);
    auto self = shared_from_this();
    auto listener = std::make_shared<MeasurementListener>(self, gen);
    std::shared_ptr<ZvNetworkCallback> replaced;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        replaced = std::exchange(networkListener_, listener);
    }
    // A start without a stop replaces the running measurement's listener.
    if (auto net = ZvNetworkMonitor::shared()) {
        if (replaced) net->unRegisterCallback(replaced);
        net->registerCallback(listener);
    }
    ZvCallbackManager::status().registerAccStatusCallback(self);

    // From here on a failure stops what was started: the host hears
    // onNoPolicy, so nothing may go on listening, probing or advising.
    auto stopAndFail4 = [&](const ZvError &e) {
        // enable_ is already true here, so doStop tears everything down.
        doStop();
        return fail4(e);
    };
    std::optional<std::string> dataKey;
    // An empty dataKey is passed as no key.
    if (!registerParam.dataKey.empty()) dataKey = registerParam.dataKey;
    if (!ZvMetricNative::startZvMetricWithDelegate(self, static_cast<int64_t>(c.mode), dataKey,
                                                   &stepError))
        return stopAndFail4(*stepError);
    if (!ZvMetricNative::sendMetricAccEvnetWithMode(static_cast<int64_t>(c.mode), accStatus_.load(),
                                                    &stepError))
        return stopAndFail4(*stepError);
    // Asks the monitor to report the current network to the new listener, so the first event
    // follows through onNetworkChanged.
    if (auto net = ZvNetworkMonitor::shared()) net->triggerNetworkStatusCallback();
    // When acceleration is already on, an ACC_OPEN event is queued right away as well.
    if (accStatus_.load()) sendMessage(Event::ACC_OPEN_NETWORK_ACTION, 0, gen);
    return true;
}

std::pair<ZvMetricConfig, ZvMetricConfig> ZvMeasureTracker::buildConfigs(const ZvMeasureConfig &c) {
    using M = ZvMetricConfig;
    M::ProbeCfg probe{100, c.interval, 1500};
    M::EnableAcc en;
    en.lossRate = static_cast<float>(c.loss);
    en.avgRTT = c.rtt;
    en.jitterRTT = c.jitter;
    en.mdevRTT = 20;
    en.quicRTT = c.quickRtt;
    en.DisableQuicWndDetect = c.disableQuickDetect;
    M::CheckCfg check;
    check.quicDetectTime = c.quickTime;
    // These defaults come from the SLA response. The additional options below override them field
    // by field and set the matching Enable flag to true only when that option is present.
    check.primaryDetectTime = sla(&DynamicThesholdConfig::escape_window_time, 60000);
    check.secondaryDetectTime = sla(&DynamicThesholdConfig::stable_measure_time, 300000);
    check.iQRAlpha = 0.75f;
    check.minDetectCount = 10;
    check.maxDetectRTT = sla(&DynamicThesholdConfig::max_rtt, 400);
    check.detectTimeout = c.pingTimeout;
    // With no SLA response these are 4, 4, 130, 1.1 (from 10) and 66.
    M::DisableAcc dis(sla(&DynamicThesholdConfig::packet_loss_count, 4),
                      sla(&DynamicThesholdConfig::max_rtt_count, 4),
                      sla(&DynamicThesholdConfig::acc_avg_rtt_exception, 130),
                      percent_factor(sla(&DynamicThesholdConfig::acc_benchmark_rtt_diff, 10)),
                      sla(&DynamicThesholdConfig::acc_benchmark_rtt, 66));
    dis.EnableSlaveLossDetect = !c.disableSlaveLossDetect;
    if (const auto &o = c.additionalOptions) {
        if (o->packetLossEscape) {
            dis.lossCount = o->packetLossEscape->packetLossCount;
            dis.EnableLossDetect = true;
        }
        if (o->maxRttEscape) {
            // maxRttEscape changes only the first config's maxDetectRTT; the second config keeps
            // the SLA value.
            check.maxDetectRTT = o->maxRttEscape->rttThreshold;
            dis.maxRTTCount = o->maxRttEscape->maxRttCount;
            dis.EnableMaxRTTDetect = true;
        }
        if (o->rttExceptionEscape) {
            check.primaryDetectTime = o->rttExceptionEscape->detectWindowTime;
            dis.toleranceRate = percent_factor(o->rttExceptionEscape->rttDiffThreshold);
            dis.minAvgRTT = o->rttExceptionEscape->accBenchmarkRtt;
            dis.EnablePrimaryDetect = true;
        }
        if (o->stopAccRemind) {
            check.secondaryDetectTime = o->stopAccRemind->detectWindowTime;
            dis.SecondaryToleranceRate = percent_factor(o->stopAccRemind->rttDiffRate);
            dis.SecondaryJitterRate = percent_factor(o->stopAccRemind->jitterRate);
            dis.EnableSecondaryDetect = true;
        }
    }
    M first;
    first.probeCfg = probe;
    first.checkCfg = check;
    first.enableAcc = en;
    first.disableAcc = dis;
    M::CheckCfg links;
    links.quicDetectTime = c.quickTime;
    links.primaryDetectTime = c.time;
    links.secondaryDetectTime = sla(&DynamicThesholdConfig::stable_measure_time, 300000);
    links.maxDetectRTT = sla(&DynamicThesholdConfig::max_rtt, 400);
    links.iQRAlpha = 0.75f;
    links.minDetectCount = 10;
    links.detectTimeout = c.pingTimeout;
    // The second config copies the probe and escape settings of the first but has its own check
    // settings: primaryDetectTime is the host's time, and no option override reaches them.
    M second = first;
    second.checkCfg = links;
    return {first, second};
}

bool ZvMeasureTracker::setupConfig(const ZvMeasureConfig &c, std::optional<ZvError> *error) {
    ZVLOG_I(c.description());
    auto [first, second] = buildConfigs(c);
    bool enhanced = c.additionalOptions != nullptr;
    // The first config goes with the host's mode and the second with 100. enhanced is true
    // whenever additional options are set, and a failure of the first means the second is never
    // sent.
    if (!ZvMetricNative::setMetricConfig(first.toJson(), static_cast<int64_t>(c.mode), enhanced,
                                         error))
        return false;
    return ZvMetricNative::setMetricConfig(second.toJson(), 100, enhanced, error);
}

// An unconditional stop. During a start it only marks the stop, which startMeasure carries out
// after doStart. During another stop it returns at once.
void ZvMeasureTracker::stopMeasure() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        if (starting_) {
            // Never wait for a start here: this may be the service's loop thread.
            stopPending_ = true;
            return;
        }
        if (stopping_) return;
        stopping_ = true;
    }
    doStop();
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        stopping_ = false;
    }
    runIdle_.notify_all();
}

// Stops only if the running measurement still has this generation. A stop queued for generation 3
// that runs after a start made generation 4 does nothing. It never defers: during a start or stop
// it simply returns.
void ZvMeasureTracker::stopMeasure(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        // A start under way replaces that measurement anyway.
        if (starting_ || stopping_ || generation_.load() != generation) return;
        stopping_ = true;
    }
    doStop();
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        stopping_ = false;
    }
    runIdle_.notify_all();
}

void ZvMeasureTracker::doStop() {
    // A second doStop, or one after a stop, finds enable_ false and does nothing.
    if (!enable_.load()) return;
    ZVLOG_I("mode: " + std::to_string(mode()));
    // Queued events and the queued service stop belong to this generation only.
    uint64_t gen;
    {
        // Clearing enable_ under itemMutex_ means no event passes its check after this. Cancelling
        // lastWorkItem_ drops the one pending event.
        std::lock_guard<std::mutex> lock(itemMutex_);
        enable_.store(false);
        gen = generation_.load();
        if (lastWorkItem_) lastWorkItem_->cancel();
    }
    auto self = shared_from_this();
    std::shared_ptr<ZvNetworkCallback> listener;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        listener = std::move(networkListener_);
    }
    if (auto net = ZvNetworkMonitor::shared(); net && listener) net->unRegisterCallback(listener);
    ZvCallbackManager::status().unRegisterAccStatusCallback(self);
    metricManager_.stopTest(workqueue_);
    std::weak_ptr<ZvMeasureTracker> weak = self;
    // The service stop runs later on the work queue and carries gen. If a start has moved the
    // generation by then, the stop is skipped, because the new measurement owns the service. If
    // the tracker is already gone, the stop still runs.
    workqueue_->async([weak, gen] {
        auto t = weak.lock();
        // A start since then owns the service now.
        if (t && t->generation_.load() != gen) return;
        std::optional<ZvError> error;
        if (!ZvMetricNative::stopMetricService(&error) && error) ZVLOG_E(error->description());
    });
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Probe addresses and the detect map read empty after a stop, so later readers such as the
        // summary find no entries from the ended run.
        mProbeAddrs_.clear();
    }
    std::lock_guard<std::mutex> lock(ipMapLock_);
    detectIpMap_.clear();
}

// --- network and status ---

void ZvMeasureTracker::onNoUsableLink(const std::vector<std::string> &seen) {
    // Calls that do not come through a MeasurementListener are taken for whatever measurement runs
    // at that moment.
    onNoUsableLink(generation_.load(), seen);
}

void ZvMeasureTracker::onNetworkChanged(int64_t state,
                                        const std::vector<ZvInterfaceInfo> &interfaces) {
    onNetworkChanged(generation_.load(), state, interfaces);
}

void ZvMeasureTracker::onNoUsableLink(uint64_t generation, const std::vector<std::string> &seen) {
    if (!enable_.load() || generation_.load() != generation) return;
    std::string names;
    for (const std::string &n : seen) names += (names.empty() ? "" : ", ") + n;
    ZVLOG_E("no Wi-Fi or cellular link to measure; interfaces seen: [" + names +
            "]; name their kinds with zvSetInterfaceKind(name, ZvLinkKind::wifi or ::cellular) "
            "(C: ZvSetInterfaceKind) before startMeasure");
    // Handled as network state 0: tests stop, and the host hears a stop advice or onNoPolicy(3),
    // depending on acc status.
    onNetworkChanged(generation, 0, {});
}

void ZvMeasureTracker::onNetworkChanged(uint64_t generation, int64_t state,
                                        const std::vector<ZvInterfaceInfo> &interfaces) {
    ZVLOG_I("measure > state:" + zv_network_state_name(state) +
            " > itfs: " + interfaces_text(interfaces));
    // A change under way when its measurement ended: that measurement hears
    // nothing more. The change is taken for its own measurement and acts only
    // while that one runs, whatever stops and starts come in between.
    if (!isCurrent(generation)) return;
    // When set, the hook runs between the first check and the locked recheck in case 0.
    if (changeTakenHook_) changeTakenHook_();
    bool acc = accStatus_.load();
    // With acceleration on and delayRemindTime 5000, a state 1 or 2 change acts 5000 ms later;
    // with acceleration off it acts at once.
    int64_t delay = acc ? delayRemindTimeMS_.load() : 0;
    switch (state) {
        case 0: {
            {
                std::lock_guard<std::mutex> lock(itemMutex_);
                // The recheck under itemMutex_ keeps a stop from slipping in between. acc is read
                // again so the advice matches the status at that moment, and the host is told
                // after the lock is released.
                if (!isCurrent(generation)) return;
                acc = accStatus_.load();
                if (lastWorkItem_) lastWorkItem_->cancel();
                metricManager_.stopTest(workqueue_);
            }
            if (acc)
                adviseStopZvAcc(3, "onNetworkUnavailable");
            else
                ZvCallbackManager::measure().notifyNoPolicy(3, std::nullopt);
            break;
        }
        case 1:
            sendMessage(Event::MOBILE_NETWORK_ACTION, delay, generation);
            break;
        case 2:
            sendMessage(Event::WIFI_NETWORK_ACTION, delay, generation);
            break;
        case 3:
            sendMessage(acc ? Event::ACC_OPEN_NETWORK_ACTION : Event::ZV_NETWORK_ACTION, 0,
                        generation);
            break;
        default:
            break;
    }
}

void ZvMeasureTracker::onAccStatusChange(int64_t status, int64_t code, int64_t accType) {
    ZVLOG_D("measure status:" + description(static_cast<AccStatus>(status)) + " code: " +
            std::to_string(code) + " accType: " + description(static_cast<AccType>(accType)));
    // Only socks5 acceleration counts here, and launching is ignored. The rest moves to the work
    // queue, so status changes are handled in order with the events.
    if (accType != static_cast<int64_t>(AccType::socks5) ||
        status == static_cast<int64_t>(AccStatus::launching))
        return;
    std::weak_ptr<ZvMeasureTracker> weak = shared_from_this();
    workqueue_->async([weak, status] {
        if (auto t = weak.lock()) t->handleStatusChange(static_cast<AccStatus>(status));
    });
}

void ZvMeasureTracker::handleStatusChange(AccStatus status) {
    ZVLOG_D("measure status:" + description(status));
    // The current generation is taken, so a status change applies to whatever measurement runs
    // when it is handled, or to none after a stop.
    const uint64_t gen = generation_.load();
    if (!isCurrent(gen)) return;
    // Only started counts as accelerating. For any other status the monitor is asked for the
    // network again, so the link events are rebuilt without acceleration.
    accStatus_.store(status == AccStatus::started);
    std::optional<ZvError> error;
    if (!ZvMetricNative::sendMetricAccEvnetWithMode(mode(), accStatus_.load(), &error) && error)
        ZVLOG_E(error->description());
    if (accStatus_.load()) {
        sendMessage(Event::ACC_OPEN_NETWORK_ACTION, 0, gen);
    } else if (auto net = ZvNetworkMonitor::shared()) {
        net->triggerNetworkStatusCallback();
    }
}

// --- events ---

bool ZvMeasureTracker::isCurrent(uint64_t generation) const {
    return enable_.load() && generation_.load() == generation;
}

// Posting takes two hops. The outer block on the work queue builds the item, makes it
// lastWorkItem_ and cancels the previous one, so only the latest event can run. For example, a
// Wi-Fi change delayed 5000 ms and followed 1 s later by a cellular change leaves only the
// cellular item.
void ZvMeasureTracker::sendMessage(Event event, int64_t delayMS, uint64_t gen) {
    if (!isCurrent(gen)) return;
    std::weak_ptr<ZvMeasureTracker> weak = shared_from_this();
    workqueue_->async([weak, event, delayMS, gen] {
        auto t = weak.lock();
        if (!t) return;
        ZVLOG_I(eventName(event));
        auto item = std::make_shared<ZvWorkItem>([weak, event, gen] {
            if (auto tt = weak.lock()) tt->handleAction(event, gen);
        });
        {
            std::lock_guard<std::mutex> lock(t->itemMutex_);
            // The measurement stopped while this was queued: its event never
            // runs, nor replaces the pending event of one started since.
            if (!t->isCurrent(gen)) return;
            if (t->lastWorkItem_) t->lastWorkItem_->cancel();
            t->lastWorkItem_ = item;
        }
        // A delay of 0 or less runs the item on the queue's next turn.
        if (delayMS < 1)
            t->workqueue_->async([item] { item->perform(); });
        else
            t->workqueue_->asyncAfter(std::chrono::milliseconds(delayMS), item);
    });
}

void ZvMeasureTracker::handleAction(Event event, uint64_t generation) {
    ZVLOG_I(eventName(event));
    bool advise = false;
    std::optional<int64_t> noPolicy;
    {
        // Events of an ended measurement do nothing: after a stop no advice or
        // probe restart may reach the host. The probes move before a stop or
        // start can come in; the host is told after, with no lock held.
        std::lock_guard<std::mutex> lock(itemMutex_);
        if (!isCurrent(generation)) return;
        bool acc = accStatus_.load();
        auto &m = metricManager_;
        switch (event) {
            case Event::MOBILE_NETWORK_ACTION:
            case Event::WIFI_NETWORK_ACTION: {
                bool mobile = event == Event::MOBILE_NETWORK_ACTION;
                // Acceleration on a single cellular or Wi-Fi link: that link is tested and the
                // host is advised to stop with code 1. Acceleration off: tests stop and onNoPolicy
                // carries 1 for cellular or 2 for Wi-Fi.
                if (acc) {
                    m.startTest(ZvAccLinks{mobile ? ZvAccLinks::cellular : ZvAccLinks::wifi},
                                workqueue_);
                    advise = true;
                } else {
                    m.stopTest(workqueue_);
                    noPolicy = mobile ? 1 : 2;
                }
                break;
            }
            case Event::ZV_NETWORK_ACTION:
                // With acceleration off only Wi-Fi is tested.
                m.startTest(ZvAccLinks{acc ? 3 : ZvAccLinks::wifi}, workqueue_);
                break;
            case Event::ACC_OPEN_NETWORK_ACTION:
                m.startTest(ZvAccLinks{3}, workqueue_);
                break;
        }
    }
    if (advise) adviseStopZvAcc(1, "SIGNAL_NETWORK_CARD");
    if (noPolicy) ZvCallbackManager::measure().notifyNoPolicy(*noPolicy, std::nullopt);
}

// --- service notifications ---

void ZvMeasureTracker::notifyBestProbeAddr(const ZvBestProbeAddrEvent &event) {
    // Keeps the first non-empty piece between colons: "a:b" gives "a", ":x:y" gives "x", and an
    // empty or all-colon address leaves first empty, so nothing is stored.
    std::string first;
    size_t start = 0;
    const std::string &a = event.probeAddr;
    while (start <= a.size()) {
        size_t p = a.find(':', start);
        std::string piece = a.substr(start, p == std::string::npos ? std::string::npos : p - start);
        if (!piece.empty()) {
            first = piece;
            break;
        }
        if (p == std::string::npos) break;
        start = p + 1;
    }
    if (first.empty()) return;
    ZVLOG_I("probeAddr:" + a + " metricObject:" + event.metricObject);
    std::lock_guard<std::mutex> lock(ipMapLock_);
    // A later best address for the same metric object replaces the earlier one.
    detectIpMap_[event.metricObject] = first;
}

void ZvMeasureTracker::notifyDisableAcc(const ZvDisableAccEvent &e) {
    ZVLOG_I("accMode:" + std::to_string(e.accMode) + " mandatory:" + tf(e.mandatory) +
            " code:" + std::to_string(e.code) + " reason:" + e.reason);
    // The service runs on until the stop queued on the work queue reaches
    // it, and its counts never clear: an ended measurement, or one that has
    // escaped already, advises nothing more.
    uint64_t gen = generation_.load();
    if (!enable_.load() || escapedGeneration_.load() == gen) return;
    if (e.mandatory) {
        // exchange makes the escape happen once per generation, even when two mandatory notices
        // race past the check above.
        if (escapedGeneration_.exchange(gen) == gen) return;
        notifyAccEscape(e.code, e.reason);
        std::shared_ptr<ZvMeasureTrackerDelegate> d;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            d = delegate_.lock();
        }
        // The delegate is called after stateMutex_ is released.
        if (d) d->accEscape(e.code, e.reason);
    } else {
        // Non-mandatory notices advise again each time they arrive while the measurement runs.
        adviseStopZvAcc(e.code, e.reason);
    }
}

void ZvMeasureTracker::notifyEnableAcc(const ZvEnableAccEvent &e) {
    ZVLOG_I("accMode:" + std::to_string(e.accMode) + " mandatory:" + tf(e.mandatory) +
            " code:" + std::to_string(e.code) + " reason:" + e.reason);
    // Enable notices go straight to the host, with no enable_ or generation check.
    ZvCallbackManager::measure().notifyStartZvAcc(e.code);
}

void ZvMeasureTracker::notifyMetricOutput(const ZvMetricOutput &o) {
    auto t = zvNetworkTypeFromRaw(o.ifType);
    // An ifType that has no known network type is logged as its raw number.
    ZVLOG_I(std::string("type:") + (t ? zvNetworkTypeName(*t) : std::to_string(o.ifType).c_str()) +
            " publicAddr:" + o.publicAddr + " remoteAddr:" + o.remoteAddr +
            " rtt:" + std::to_string(o.rtt) + " localAddr:" + o.localAddr +
            " accMode:" + std::to_string(o.accMode));
    ZvCallbackManager::measure().notifyRttUpdate(o.ifType, o.rtt);
}

void ZvMeasureTracker::notifyStatus(int64_t code, const std::string &msg) {
    ZVLOG_I(std::to_string(code) + " msg: " + msg);
    // Every status code from the service reaches the host as onNoPolicy with its message.
    ZvCallbackManager::measure().notifyNoPolicy(code, msg);
}

void ZvMeasureTracker::adviseStopZvAcc(int64_t code, const std::string &msg) {
    ZvCallbackManager::measure().notifyStopZvAcc(code, msg);
    // Advice events are recorded as code + 1000, so code 3 becomes 1003, apart from escape events,
    // which keep the raw code.
    ZvSummaryInfoManager::shared().addEventInfo(
        ZvSummaryInfo::EventInfo(code + 1000, "notifyStopZvAcc: " + msg));
}

void ZvMeasureTracker::notifyAccEscape(int64_t code, const std::string &msg) {
    ZvCallbackManager::measure().notifyAccException(code, msg);
    ZvSummaryInfoManager::shared().addEventInfo(
        ZvSummaryInfo::EventInfo(code, "onAccException: " + msg));
    // The escape code also becomes the summary's end reason.
    ZvSummaryInfoManager::shared().setEndReason(code);
}

}  // namespace zvacc
