/*
 * Runs at most one measurement at a time, either in the app through the tracker or in the VPN
 * extension through start and stop messages, and moves it to the extension when the VPN comes up.
 * Status, configuration and both generations are guarded by lock_. Starts and stops are decided at
 * once under it, while registration, tracker calls and messages run on the work queue.
 * startGeneration_ numbers each accepted start, so a queued job of an older start finds a newer
 * number and does nothing. appGeneration_ holds the tracker run a stop must end. The last created
 * manager is kept weakly for latest().
 */
#include "sdk/Measure/zv_measure_manager.h"

#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"

namespace zvacc {

namespace {

std::mutex g_latest_mu;
// Never destroyed: work still queued when the process exits may use it.
std::weak_ptr<ZvMeasureManager> &g_latest = *new std::weak_ptr<ZvMeasureManager>();

// Sends one message through the app-side delivery; false when none exists.
bool deliver(const ZvTunnel::AppMsg &msg, std::function<void(const ZvTunnel::VpnMsg &)> reply) {
    auto &send = zv_seams().deliverToExtension;
    // With no delivery installed the reply is never called.
    return send && send(msg, std::move(reply));
}

}  // namespace

const char *ZvMeasureManager::statusName(Status s) {
    switch (s) {
        case Status::idle:
            return "idle";
        case Status::willLuanching:
            return "willLuanching";
        case Status::luanchingOnApp:
            return "luanchingOnApp";
        case Status::luanchedOnApp:
            return "luanchedOnApp";
        case Status::luanchingOnVPN:
            return "luanchingOnVPN";
        case Status::luanchedOnVPN:
            return "luanchedOnVPN";
    }
    // Unknown values print as an empty name.
    return "";
}

std::shared_ptr<ZvMeasureManager> ZvMeasureManager::create(std::weak_ptr<ZvAccClient> client,
                                                           std::shared_ptr<ZvQueue> workQueue) {
    // Without a queue from the caller, the manager uses a serial queue of its own.
    if (!workQueue) workQueue = std::make_shared<ZvSerialQueue>(kZvMeasureQueueLabel);
    auto m = std::shared_ptr<ZvMeasureManager>(
        new ZvMeasureManager(std::move(client), std::move(workQueue)));
    std::lock_guard<std::mutex> lock(g_latest_mu);
    g_latest = m;
    return m;
}

std::shared_ptr<ZvMeasureManager> ZvMeasureManager::latest() {
    std::lock_guard<std::mutex> lock(g_latest_mu);
    return g_latest.lock();
}

ZvMeasureManager::ZvMeasureManager(std::weak_ptr<ZvAccClient> client,
                                   std::shared_ptr<ZvQueue> workQueue)
    : client_(std::move(client)), workQueue_(std::move(workQueue)) {}

std::shared_ptr<ZvMeasureTracker> ZvMeasureManager::measureTracker() {
    // Created once, on first use, on the manager's work queue; call_once makes concurrent first
    // calls agree.
    std::call_once(trackerOnce_, [this] { measureTracker_ = ZvMeasureTracker::create(workQueue_); });
    return measureTracker_;
}

ZvMeasureManager::Status ZvMeasureManager::status() const {
    std::lock_guard<std::mutex> lock(lock_);
    return status_;
}

std::shared_ptr<ZvMeasureConfig> ZvMeasureManager::currentConfig() const {
    std::lock_guard<std::mutex> lock(lock_);
    return currentConfig_;
}

// Compare-and-set: the status moves only from `from`. The tracker generation is read under the
// same lock, so it belongs to the run this call ends.
bool ZvMeasureManager::transform(Status from, Status to, uint64_t *generation) {
    bool ok;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ok = status_ == from;
        if (ok) {
            status_ = to;
            if (generation) *generation = appGeneration_;
        }
    }
    ZVLOG_D(std::string("status from: ") + statusName(from) + " to: " + statusName(to) +
            " rst: " + (ok ? "true" : "false"));
    return ok;
}

bool ZvMeasureManager::transformFor(uint64_t start, Status from, Status to) {
    bool ok;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Also requires that no newer start was accepted. Start 1 queued, then stopped, then start
        // 2 accepted: job 1 sees generation 2 and leaves the status alone.
        ok = status_ == from && startGeneration_ == start;
        if (ok) status_ = to;
    }
    ZVLOG_D(std::string("status from: ") + statusName(from) + " to: " + statusName(to) +
            " start: " + std::to_string(start) + " rst: " + (ok ? "true" : "false"));
    return ok;
}

// --- start ---

void ZvMeasureManager::startMeasure(const std::shared_ptr<ZvMeasureConfig> &measureConfig) {
    ZVLOG_I("will start measure");
    uint64_t start;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Any status but idle, including a measurement running in the extension, makes a new start
        // a no-op.
        if (status_ != Status::idle) {
            ZVLOG_I("measure has begun");
            return;
        }
        currentConfig_ = measureConfig;
        status_ = Status::willLuanching;
        start = ++startGeneration_;
    }
    ZVLOG_D(std::string("status from: ") + statusName(Status::idle) +
            " to: " + statusName(Status::willLuanching) + " rst: true");
    std::weak_ptr<ZvMeasureManager> weak = shared_from_this();
    // A manager destroyed before the job runs drops the job.
    workQueue_->async([weak, measureConfig, start] {
        if (auto m = weak.lock()) m->startJob(measureConfig, start);
    });
}

void ZvMeasureManager::startJob(const std::shared_ptr<ZvMeasureConfig> &measureConfig,
                                uint64_t start) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Stopped, or stopped and restarted, since it was queued: this job does nothing.
        if (status_ != Status::willLuanching || startGeneration_ != start) {
            ZVLOG_I("start measure maybe canceled");
            return;
        }
    }
    auto net = ZvNetworkMonitor::shared();
    if (!net || !net->isConnected()) {
        ZVLOG_W("network is not reachable");
        // Only the start this job belongs to reports -26, with no message.
        if (transformFor(start, Status::willLuanching, Status::idle))
            ZvCallbackManager::measure().notifyNoPolicy(-26, std::nullopt);
        return;
    }
    auto client = client_.lock();
    if (!client) return;
    // Registered on both paths: a measurement in the extension ends with the
    // VPN, and only the VPN's idle status tells the manager so; without it a
    // later start would find luanchedOnVPN and be ignored for good.
    ZvCallbackManager::status().registerAccStatusCallback(shared_from_this());
    AccType type = client->accType();
    // A running VPN takes the measurement into the extension; otherwise it runs in the app.
    if (type == AccType::vpn && client->isStart()) {
        if (!transformFor(start, Status::willLuanching, Status::luanchingOnVPN)) return;
        ZVLOG_I("vpn will start measure");
        sendStartToExtension(measureConfig);
        return;
    }

    if (!transformFor(start, Status::willLuanching, Status::luanchingOnApp)) return;
    ZVLOG_I("app will start measure");
    // The move to idle happens only from luanchingOnApp, so a stop made meanwhile is not
    // overwritten; the host is notified either way.
    auto fail = [this](const ZvError &e) {
        ZVLOG_E("start measure error: " + e.description());
        transform(Status::luanchingOnApp, Status::idle);
        ZvCallbackManager::measure().notifyNoPolicy(e.code(), e.localizedDescription());
    };
    ZvRegisterParam param = client->impl().param();
    if (param.needRegister()) {
        // Loads the SLA thresholds the tracker reads.
        auto r = zv_seams().registerFlow(param, measureConfig->mode);
        if (!r) return fail(*r.error);
    }
    // Registration can take time; a stop during it leaves the status idle, and the start ends
    // here.
    if (status() != Status::luanchingOnApp) {
        ZVLOG_E("start measure maybe canceled");
        return;
    }
    auto tracker = measureTracker();
    std::optional<ZvError> error;
    if (!tracker->startMeasure(measureConfig, shared_from_this(), param, &error))
        return fail(error.value_or(ZvError::sdk("start measure failed", 4)));
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Stored before luanchedOnApp is set, so any stop that sees luanchedOnApp also gets this
        // generation.
        appGeneration_ = tracker->generation();
    }
    if (transform(Status::luanchingOnApp, Status::luanchedOnApp)) {
        ZVLOG_I("app start measure success");
    } else {
        // A stop came while the tracker started: the run just begun is stopped at once.
        tracker->stopMeasure();
        ZVLOG_I("app start measure failure");
    }
}

void ZvMeasureManager::sendStartToExtension(const std::shared_ptr<ZvMeasureConfig> &measureConfig) {
    std::weak_ptr<ZvMeasureManager> weak = shared_from_this();
    // The reply may arrive later on another thread; the weak pointer keeps it from extending the
    // manager's life.
    bool sent = deliver(ZvTunnel::startMeasure{measureConfig}, [weak](const ZvTunnel::VpnMsg &r) {
        if (auto m = weak.lock()) m->handleVPNRespone(r);
    });
    // No delivery path is handled as the extension's error -1: the start goes back to idle and the
    // host is told.
    if (!sent) handleVPNRespone(ZvTunnel::error{-1, "vpn not luanch"});
}

void ZvMeasureManager::sendStopToExtension() {
    deliver(ZvTunnel::stopMeasure{}, [](const ZvTunnel::VpnMsg &) {});
}

void ZvMeasureManager::handleVPNRespone(const ZvTunnel::VpnMsg &reply) {
    std::weak_ptr<ZvMeasureManager> weak = shared_from_this();
    Status now = status();
    if (now != Status::luanchingOnVPN) {
        ZVLOG_I("start vpn measure has canceled");
        // The host stopped before the extension answered: a measurement it
        // started must not run on unseen. Decided on the work queue, so a
        // start accepted meanwhile queues its message after this stop.
        if (now == Status::idle && !std::holds_alternative<ZvTunnel::error>(reply)) {
            workQueue_->async([weak] {
                auto m = weak.lock();
                if (m && m->status() == Status::idle) m->sendStopToExtension();
            });
        }
        return;
    }
    if (auto *e = std::get_if<ZvTunnel::error>(&reply)) {
        ZVLOG_E("start measure on vpn failure: code:" + std::to_string(e->code) +
                " msg:" + e->msg);
        // Only the reply that ended this start notifies the host, and it does so on the work
        // queue.
        if (transform(Status::luanchingOnVPN, Status::idle)) {
            int64_t code = e->code;
            std::string msg = e->msg;
            workQueue_->async([code, msg] {
                ZvCallbackManager::measure().notifyNoPolicy(code, msg);
            });
        }
        return;
    }
    if (transform(Status::luanchingOnVPN, Status::luanchedOnVPN)) {
        ZVLOG_I("vpn measure lunched");
        return;
    }
    // The status changed between reading it and the transition, so the extension's measurement
    // that just started is stopped.
    workQueue_->async([weak] {
        if (auto m = weak.lock()) m->sendStopToExtension();
        ZVLOG_I("start vpn measure has canceled");
    });
}

// --- stop ---

void ZvMeasureManager::stopMeasure() {
    ZVLOG_I("stop measure");
    {
        std::lock_guard<std::mutex> lock(lock_);
        // An idle manager has nothing to stop; otherwise the configuration is dropped, which also
        // ends a move to the extension in onAccStatusChange.
        if (status_ == Status::idle) return;
        currentConfig_.reset();
    }
    // Decided here, not on a queue of its own: a start that the host makes
    // right after this stop must find the manager idle, or it is taken for
    // a second start and dropped while the stop ends the measurement. What
    // the stop needs done is queued; nothing here waits.
    stopJob();
}

void ZvMeasureManager::stopJob() {
    if (status() == Status::idle) return;
    // The first matching move wins. A pending or starting measurement only needs idle, since its
    // job or reply sees it and stops itself.
    if (transform(Status::willLuanching, Status::idle)) return;
    if (transform(Status::luanchingOnApp, Status::idle)) return;
    if (transform(Status::luanchingOnVPN, Status::idle)) return;
    uint64_t generation = 0;
    // A running app measurement is stopped on the queue by its own generation.
    if (transform(Status::luanchedOnApp, Status::idle, &generation)) {
        stopTrackerLater(generation);
        return;
    }
    if (transform(Status::luanchedOnVPN, Status::idle)) {
        std::weak_ptr<ZvMeasureManager> weak = shared_from_this();
        workQueue_->async([weak] {
            if (auto m = weak.lock()) m->sendStopToExtension();
        });
    }
}

// The generation keeps a late job from stopping a newer tracker run.
void ZvMeasureManager::stopTrackerLater(uint64_t generation) {
    std::weak_ptr<ZvMeasureManager> weak = shared_from_this();
    workQueue_->async([weak, generation] {
        if (auto m = weak.lock()) m->measureTracker()->stopMeasure(generation);
    });
}

// --- the VPN's status ---

void ZvMeasureManager::onAccStatusChange(int64_t status, int64_t, int64_t accType) {
    if (accType != static_cast<int64_t>(AccType::vpn)) return;
    Status now = this->status();
    // Launching reports and reports while nothing is measured are ignored.
    if (now == Status::idle || status == static_cast<int64_t>(AccStatus::launching)) return;
    if (status == static_cast<int64_t>(AccStatus::idle)) {
        // Only a measurement in the extension ends with the VPN; one in the
        // app keeps running and must stay stoppable.
        if (now == Status::luanchingOnVPN || now == Status::luanchedOnVPN) transform(now, Status::idle);
        return;
    }
    // Any other VPN status moves a measurement in the app to the extension; one already headed
    // there is left alone.
    if (now != Status::luanchingOnApp && now != Status::luanchedOnApp) return;
    if (!transform(Status::luanchingOnApp, Status::luanchingOnVPN)) {
        uint64_t generation = 0;
        // A running app measurement has its tracker stopped by generation before the extension
        // takes over.
        if (transform(Status::luanchedOnApp, Status::luanchingOnVPN, &generation))
            stopTrackerLater(generation);
    }
    std::shared_ptr<ZvMeasureConfig> config;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Read again, because a stop may have run between the transitions and this read.
        now = status_;
        config = currentConfig_;
    }
    if (now != Status::luanchingOnVPN) {
        ZVLOG_E("start vpn measure maybe canceled");
        return;
    }
    if (config) {
        std::weak_ptr<ZvMeasureManager> weak = shared_from_this();
        workQueue_->async([weak, config] {
            if (auto m = weak.lock()) m->sendStartToExtension(config);
        });
    } else {
        ZVLOG_W("start vpn measure maybe canceled");
        // No configuration means a stop cleared it, so the move ends in idle.
        transform(Status::luanchingOnVPN, Status::idle);
    }
}

// --- the tracker's owner ---

bool ZvMeasureManager::accStatus() {
    auto client = client_.lock();
    // With no client, or one that owns no acceleration mode, acceleration counts as not running.
    if (!client || client->accType() == AccType::unowned) return false;
    return client->isStart();
}

// The escape's code and message are not used: acceleration stops first, then the measurement.
void ZvMeasureManager::accEscape(int64_t, const std::string &) {
    if (auto client = client_.lock()) client->stop();
    stopMeasure();
}

}  // namespace zvacc
