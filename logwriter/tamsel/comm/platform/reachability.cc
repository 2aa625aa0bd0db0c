/*
 * Answers whether the network can be reached by reading the platform's link flags for one stored
 * address and mapping them to a TamselNetworkStatus. The factories build objects for an address,
 * the internet connection or the local Wi-Fi. A started notifier updates g_cached_status on the
 * main queue and posts the change notification. getCacheReachabilityStatus and the load step write
 * the same cache. The load step makes one internet object, which lives for the rest of the
 * process.
 */
#include "tamsel/comm/platform/reachability.h"
#include "tamsel/comm/platform/load_order.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "platform/zv_notification_center.h"
#include "platform/zv_queue.h"
#include "platform/zv_reachability.h"
#include "tamsel/comm/platform/scope_autorelease.h"

using zvacc::ZvReachability;

// Shared by the load step, the notifier callback and getCacheReachabilityStatus; it reads
// NotReachable until one of them stores a status.
static std::atomic<int> g_cached_status{kTamselNotReachable};

// Copies only as many bytes as the family's address struct holds; address_ is a sockaddr_storage,
// so either size fits.
TamselReachability::TamselReachability(const sockaddr* address, bool localWiFi)
    : local_wifi_(localWiFi) {
    memcpy(&address_, address,
           address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

// Stopping here ends callbacks for this object; a callback already running holds its own strong
// reference taken from the weak one.
TamselReachability::~TamselReachability() { TamselstopNotifier(); }

// Returns null for a null address or any family other than IPv4 or IPv6, so the constructor's
// family-based copy size is always one of the two known structs.
std::shared_ptr<TamselReachability> TamselReachability::reachabilityWithAddress(
    const sockaddr* address) {
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return nullptr;
    return std::shared_ptr<TamselReachability>(new TamselReachability(address, false));
}

// The host name is not used: every host-name object is an internet-connection object.
std::shared_ptr<TamselReachability> TamselReachability::reachabilityWithHostName(
    const std::string& hostName) {
    (void)hostName;
    return reachabilityForInternetConnection();
}

// The IPv4 object cannot be null here, since its family is set. The IPv6 object is returned
// whatever its own status is.
std::shared_ptr<TamselReachability> TamselReachability::reachabilityForInternetConnection() {
    sockaddr_in zero4{};
    zero4.sin_family = AF_INET;
    auto r = reachabilityWithAddress(reinterpret_cast<sockaddr*>(&zero4));
    if (r->currentReachabilityStatus() != kTamselNotReachable) return r;
    sockaddr_in6 zero6{};
    zero6.sin6_family = AF_INET6;
    return reachabilityWithAddress(reinterpret_cast<sockaddr*>(&zero6));
}

std::shared_ptr<TamselReachability> TamselReachability::reachabilityForLocalWiFi() {
    sockaddr_in linkLocal{};
    linkLocal.sin_family = AF_INET;
    linkLocal.sin_addr.s_addr = htonl(0xA9FE0000);  // 169.254.0.0
    return std::shared_ptr<TamselReachability>(
        new TamselReachability(reinterpret_cast<sockaddr*>(&linkLocal), true));
}

// With refresh, a new object is built and asked once; it has no notifier, so it only updates the
// shared cache. Without refresh, the last stored value is returned.
TamselNetworkStatus TamselReachability::getCacheReachabilityStatus(bool refresh) {
    if (refresh)
        g_cached_status.store(reachabilityForInternetConnection()->currentReachabilityStatus());
    return static_cast<TamselNetworkStatus>(g_cached_status.load());
}

// Recomputed from the platform on every call; nothing about the flags is stored in the object.
uint32_t TamselReachability::flags() const {
    return ZvReachability::currentFlags(reinterpret_cast<const sockaddr*>(&address_));
}

bool TamselReachability::connectionRequired() const {
    return (flags() & zvacc::kZvReachConnectionRequired) != 0;
}

// Both the reachable and the direct bit are needed; reachable alone gives NotReachable.
TamselNetworkStatus TamselReachability::localWiFiStatusForFlags(uint32_t f) const {
    return (f & zvacc::kZvReachReachable) && (f & zvacc::kZvReachIsDirect) ? kTamselReachableViaWiFi
                                                                          : kTamselNotReachable;
}

// Checked in order. For example, Reachable|ConnectionRequired|OnTraffic gives ReachableViaWiFi,
// and adding InterventionRequired gives NotReachable. WWAN wins over every connection bit once
// Reachable is set.
TamselNetworkStatus TamselReachability::networkStatusForFlags(uint32_t f) const {
    if (!(f & zvacc::kZvReachReachable)) return kTamselNotReachable;
    if (f & zvacc::kZvReachIsWWAN) return kTamselReachableViaWWAN;
    if (!(f & zvacc::kZvReachConnectionRequired)) return kTamselReachableViaWiFi;
    if ((f & (zvacc::kZvReachConnectionOnDemand | zvacc::kZvReachConnectionOnTraffic)) &&
        !(f & zvacc::kZvReachInterventionRequired))
        return kTamselReachableViaWiFi;
    return kTamselNotReachable;
}

TamselNetworkStatus TamselReachability::currentReachabilityStatus() const {
    uint32_t f = flags();
    return local_wifi_ ? localWiFiStatusForFlags(f) : networkStatusForFlags(f);
}

// False when a notifier is already running or its start fails. The notifier is stored only after a
// successful start, so a failed start can be tried again.
bool TamselReachability::TamselstartNotifier() {
    std::lock_guard<std::mutex> lock(notifier_mutex_);
    if (notifier_) return false;
    auto notifier = std::make_unique<ZvReachability>();
    // The object is held weakly: a notifier never keeps it alive, and its
    // destructor stops the notifier.
    std::weak_ptr<TamselReachability> weak = weak_from_this();
    bool started = notifier->start(zvacc::zvMainQueue(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        Scope_AutoReleasePool pool;
        g_cached_status.store(self->currentReachabilityStatus());
        zvacc::ZvNotificationCenter::defaultCenter().post(kNetworkReachabilityChangedNotification,
                                                          self.get());
    });
    if (!started) return false;
    notifier_ = std::move(notifier);
    return true;
}

// The notifier is taken out under the lock, and stop runs after the lock is released, so
// notifier_mutex_ is not held while it shuts down. A second call finds nothing to stop.
void TamselReachability::TamselstopNotifier() {
    std::unique_ptr<ZvReachability> notifier;
    {
        std::lock_guard<std::mutex> lock(notifier_mutex_);
        notifier = std::move(notifier_);
    }
    if (notifier) notifier->stop();
}

// Runs as load step kTamselLoadReachability. The cache is stored after the notifier starts, so it
// holds a real status even before the first change callback.
void tamsel_reachability_load() {
    // Never destroyed: its notifier thread runs until the process ends.
    static std::shared_ptr<TamselReachability> *internet = [] {
        auto r = TamselReachability::reachabilityForInternetConnection();
        r->TamselstartNotifier();
        g_cached_status.store(r->currentReachabilityStatus());
        return new std::shared_ptr<TamselReachability>(std::move(r));
    }();
    (void)internet;
}
