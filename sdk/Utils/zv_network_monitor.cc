/*
 * Implements the network monitor. The path monitor delivers each path on the monitor queue to
 * pathUpdate, which records that a first path has arrived and schedules a debounced check on the
 * notification queue. That check maps the path to a state and calls notify, or notifyNoUsableLink
 * when no usable kind of link is up. checkItem_ is shared by both queues under checkLock_, so a
 * trigger can see that a check is pending and leave the telling to it. The readers wait on
 * statusCond_ for the first path before asking the path monitor for the current one.
 */
#include "sdk/Utils/zv_network_monitor.h"

#include <sys/socket.h>

#include <algorithm>

#include "platform/zv_if_kind.h"
#include "platform/zv_notification_center.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"

namespace zvacc {

namespace {
// Guards g_shared, so that concurrent first calls to shared() create only one monitor.
std::mutex g_shared_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvNetworkMonitor> &g_shared = *new std::shared_ptr<ZvNetworkMonitor>();
}  // namespace

// Any value other than 1, 2 or 3 gives "unavailable", including kZvNetworkNone.
std::string zv_network_state_name(int64_t state) {
    switch (state) {
        case 1:
            return "mobile";
        case 2:
            return "WiFi";
        case 3:
            return "mobile and WiFi";
        default:
            return "unavailable";
    }
}

ZvNetworkMonitor::ZvNetworkMonitor(std::shared_ptr<ZvPathMonitor> monitor,
                                   std::shared_ptr<ZvQueue> monitorQueue,
                                   std::shared_ptr<ZvQueue> queue,
                                   std::chrono::milliseconds firstPathWait)
    : monitor_(std::move(monitor)),
      monitorQueue_(std::move(monitorQueue)),
      queue_(std::move(queue)),
      firstPathWait_(firstPathWait) {}

ZvNetworkMonitor::~ZvNetworkMonitor() {
    if (observer_) ZvNotificationCenter::defaultCenter().removeObserver(observer_);
}

// start runs only after the shared_ptr owns the object, because start takes weak_from_this, which
// is empty inside the constructor.
std::shared_ptr<ZvNetworkMonitor> ZvNetworkMonitor::create(
    std::shared_ptr<ZvPathMonitor> monitor, std::shared_ptr<ZvQueue> monitorQueue,
    std::shared_ptr<ZvQueue> queue, std::chrono::milliseconds firstPathWait) {
    auto m = std::shared_ptr<ZvNetworkMonitor>(new ZvNetworkMonitor(
        std::move(monitor), std::move(monitorQueue), std::move(queue), firstPathWait));
    m->start();
    return m;
}

// The first call builds a monitor on the system path monitor with two serial queues and the
// default 3 s wait. Later calls return that same monitor until setShared replaces it.
std::shared_ptr<ZvNetworkMonitor> ZvNetworkMonitor::shared() {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    if (!g_shared)
        g_shared = create(std::make_shared<ZvSystemPathMonitor>(),
                          std::make_shared<ZvSerialQueue>("com.kestrune.zvacc.network.monitor"),
                          std::make_shared<ZvSerialQueue>("com.kestrune.zvacc.network.callback"));
    return g_shared;
}

void ZvNetworkMonitor::setShared(std::shared_ptr<ZvNetworkMonitor> monitor) {
    // old is declared before the lock, so it is destroyed after the lock is released. The replaced
    // monitor's destructor, which removes its observer, therefore runs outside g_shared_mutex.
    std::shared_ptr<ZvNetworkMonitor> old;
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    old = std::move(g_shared);
    g_shared = std::move(monitor);
}

void ZvNetworkMonitor::start() {
    // The callbacks hold only a weak reference. They do not keep the monitor alive, and after it
    // is destroyed they do nothing.
    std::weak_ptr<ZvNetworkMonitor> weak = weak_from_this();
    monitor_->start(monitorQueue_, [weak](const ZvNwPath &path) {
        if (auto self = weak.lock()) self->pathUpdate(path);
    });
    observer_ = ZvNotificationCenter::defaultCenter().addObserver(kZvAppDidBecomeActive, [weak] {
        if (auto self = weak.lock()) self->triggerNetworkStatusCallback();
    });
}

void ZvNetworkMonitor::pathUpdate(const ZvNwPath &path) {
    std::weak_ptr<ZvNetworkMonitor> weak = weak_from_this();
    // The check clears the pending reference only while it is still the pending one.
    auto holder = std::make_shared<std::weak_ptr<ZvWorkItem>>();
    auto check = std::make_shared<ZvWorkItem>([weak, path, holder] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->checkLock_);
            if (self->checkItem_ == holder->lock()) self->checkItem_.reset();
        }
        if (auto state = self->mapState(path))
            self->notify(*state, path);
        else
            self->notifyNoUsableLink(path);
    });
    *holder = check;
    {
        std::lock_guard<std::mutex> lock(checkLock_);
        // Each new path cancels the pending check, so only the last path of a burst is told. For
        // example, paths at 0 ms and 300 ms give one check at 800 ms with the second path.
        if (checkItem_) checkItem_->cancel();
        checkItem_ = check;
    }
    queue_->asyncAfter(kDebounce, check);
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        // condition_ only ever goes from 0 to 1, and this wakes every reader blocked in
        // waitCurrentPath.
        condition_ = 1;
    }
    statusCond_.notify_all();
}

void ZvNetworkMonitor::triggerNetworkStatusCallback() {
    std::weak_ptr<ZvNetworkMonitor> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->checkLock_);
            // The trigger is skipped while a debounced check is pending, since that check will
            // tell the newer path anyway.
            if (self->checkItem_) return;  // the pending check will notify
        }
        // The trigger reads the path monitor's path now, with no debounce.
        ZvNwPath path = self->monitor_->currentPath();
        if (auto state = self->mapState(path))
            self->notify(*state, path);
        else
            self->notifyNoUsableLink(path);
    });
}

// An unsatisfied path gives kZvNetworkNone whatever its interfaces. A path that is up with only,
// say, an ethernet interface matches neither flag and gives nullopt after an error line;
// currentState turns that into 0.
std::optional<int64_t> ZvNetworkMonitor::mapState(const ZvNwPath &path) {
    if (path.status == ZvPathStatus::unsatisfied) return kZvNetworkNone;
    bool wifi = false, cellular = false;
    for (auto &i : path.availableInterfaces) {
        wifi |= i.type == ZvNwInterfaceType::wifi;
        cellular |= i.type == ZvNwInterfaceType::cellular;
    }
    if (wifi && cellular) return 3;
    if (cellular) return kZvNetworkCellular;
    if (wifi) return kZvNetworkWifi;
    ZVLOG_E("不支持的网络类型");
    return std::nullopt;
}

// The event info is recorded only when that seam is installed. The interface list comes from the
// same path that was mapped.
void ZvNetworkMonitor::notify(int64_t state, const ZvNwPath &path) {
    ZVLOG_I("network: " + zv_network_state_name(state));
    if (zv_seams().addEventInfo)
        zv_seams().addEventInfo(
            {2000, "[Network Changed: " + zv_network_state_name(state) + "]"});
    auto list = getInterfaces(path);
    tellListeners([&](ZvNetworkCallback &l) { l.onNetworkChanged(state, list); });
}

// The names of every interface on the path are reported, whatever their kind.
void ZvNetworkMonitor::notifyNoUsableLink(const ZvNwPath &path) {
    std::vector<std::string> seen;
    for (auto &i : path.availableInterfaces) seen.push_back(i.name);
    tellListeners([&](ZvNetworkCallback &l) { l.onNoUsableLink(seen); });
}

void ZvNetworkMonitor::tellListeners(const std::function<void(ZvNetworkCallback &)> &call) {
    // Listeners call the host (its executor, its plug-ins), and the host may
    // wait for a thread that unregisters a listener: no lock while they run.
    // The copies keep each listener alive until its call has returned.
    std::vector<Registration> now;
    {
        std::lock_guard<std::mutex> lock(listenersLock_);
        now = listeners_;
    }
    for (auto &r : now) {
        {
            std::lock_guard<std::mutex> lock(listenersLock_);
            // The match is by id, not by pointer. A listener that was unregistered and registered
            // again since the snapshot has a new id, so it is skipped here.
            bool held = std::any_of(listeners_.begin(), listeners_.end(),
                                    [&](const Registration &e) { return e.id == r.id; });
            if (!held) continue;
        }
        // The listener runs with no lock held, and r keeps it alive for the call.
        call(*r.listener);
    }
}

// Unlike the readers, this does not wait.
bool ZvNetworkMonitor::hasFirstPath() const {
    std::lock_guard<std::mutex> lock(statusLock_);
    return condition_ == 1;
}

ZvNwPath ZvNetworkMonitor::waitCurrentPath() {
    {
        std::unique_lock<std::mutex> lock(statusLock_);
        // Bounded: a monitor that never delivers leaves its readers with the unsatisfied path.
        statusCond_.wait_for(lock, firstPathWait_, [this] { return condition_ == 1; });
    }
    // When the wait times out, the path is still read, so the path monitor's path before any
    // delivery is returned.
    return monitor_->currentPath();
}

bool ZvNetworkMonitor::isConnected() {
    return waitCurrentPath().status != ZvPathStatus::unsatisfied;
}

bool ZvNetworkMonitor::isExpensive() { return waitCurrentPath().isExpensive; }

int64_t ZvNetworkMonitor::currentState() {
    return mapState(waitCurrentPath()).value_or(kZvNetworkNone);
}

void ZvNetworkMonitor::registerCallback(const std::shared_ptr<ZvNetworkCallback> &listener) {
    // A null listener is ignored, and a listener already registered is not added twice. Each new
    // registration takes the next id.
    if (!listener) return;
    std::lock_guard<std::mutex> lock(listenersLock_);
    if (std::none_of(listeners_.begin(), listeners_.end(),
                     [&](const Registration &r) { return r.listener == listener; }))
        listeners_.push_back({listener, ++lastRegistration_});
}

void ZvNetworkMonitor::unRegisterCallback(const std::shared_ptr<ZvNetworkCallback> &listener) {
    std::lock_guard<std::mutex> lock(listenersLock_);
    // Unregistering a listener that is not registered changes nothing.
    std::erase_if(listeners_, [&](const Registration &r) { return r.listener == listener; });
}

size_t ZvNetworkMonitor::registrationCount() {
    std::lock_guard<std::mutex> lock(listenersLock_);
    return listeners_.size();
}

std::vector<ZvInterfaceInfo> ZvNetworkMonitor::getInterfaces(const ZvNwPath &path) {
    std::vector<ZvInterfaceInfo> out;
    // A path with no interfaces gives an empty list without reading the addresses.
    if (path.availableInterfaces.empty()) return out;
    for (auto &a : monitor_->interfaceAddresses()) {
        // Only IPv4 addresses count, so an interface that has only IPv6 addresses is left out.
        if (a.family != AF_INET) continue;
        bool available =
            std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                        [&](const ZvNwInterface &i) { return i.name == a.name; });
        if (!available) continue;
        ZvInterfaceType type;
        switch (zv_if_kind_of(a.name.c_str())) {
            case ZV_IF_WIFI:
                type = ZvInterfaceType::wifi;
                break;
            case ZV_IF_CELLULAR:
                type = ZvInterfaceType::mobile;
                break;
            default:
                // continue here leaves the switch and moves to the next address, so interfaces of
                // other kinds are dropped.
                continue;
        }
        out.push_back({a.name, a.address, type});
    }
    return out;
}

std::optional<ZvInterfaceInfo> ZvNetworkMonitor::getInteface(ZvInterfaceType type) {
    // The result is the first match in the order the path monitor lists its addresses.
    auto list = getInterfaces(waitCurrentPath());
    for (auto &i : list)
        if (i.type == type) return i;
    return std::nullopt;
}

}  // namespace zvacc
