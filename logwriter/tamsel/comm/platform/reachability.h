// TamselReachability: whether the network can be reached, and over what
// (Wi-Fi or the mobile network), with a notifier that posts
// kNetworkReachabilityChangedNotification to the default notification
// centre when the links change. On Linux the answers come from the local
// links (platform/zv_reachability.h); host names are not resolved, so a
// host-name object answers as the internet connection does. The library
// makes one object for the internet connection when it is loaded, starts
// its notifier and caches its status (getCacheReachabilityStatus).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../assert/__assert.h"

namespace zvacc {
class ZvReachability;
}

enum TamselNetworkStatus : int {
    kTamselNotReachable = 0,
    kTamselReachableViaWiFi = 1,
    kTamselReachableViaWWAN = 2,
};

inline constexpr const char* kNetworkReachabilityChangedNotification =
    "kNetworkReachabilityChangedNotification";

class ZV_LW_EXPORT TamselReachability : public std::enable_shared_from_this<TamselReachability> {
  public:
    static std::shared_ptr<TamselReachability> reachabilityWithHostName(const std::string& hostName);
    // An IPv4 or IPv6 address; none for another family.
    static std::shared_ptr<TamselReachability> reachabilityWithAddress(const sockaddr* address);
    // The IPv4 zero address; when that is not reachable, the IPv6 one.
    static std::shared_ptr<TamselReachability> reachabilityForInternetConnection();
    // 169.254.0.0, marked as the local Wi-Fi.
    static std::shared_ptr<TamselReachability> reachabilityForLocalWiFi();
    // With refresh, a new internet object's status, cached; else the cache.
    static TamselNetworkStatus getCacheReachabilityStatus(bool refresh);

    ~TamselReachability();
    TamselReachability(const TamselReachability&) = delete;
    TamselReachability& operator=(const TamselReachability&) = delete;

    // Watches the links; on each change, on the main queue, caches this
    // object's status and posts the notification with this object.
    bool TamselstartNotifier();
    void TamselstopNotifier();

    TamselNetworkStatus currentReachabilityStatus() const;
    bool connectionRequired() const;
    uint32_t flags() const;
    bool isLocalWiFi() const { return local_wifi_; }

    TamselNetworkStatus localWiFiStatusForFlags(uint32_t flags) const;
    TamselNetworkStatus networkStatusForFlags(uint32_t flags) const;

  private:
    TamselReachability(const sockaddr* address, bool localWiFi);

    sockaddr_storage address_{};
    bool local_wifi_;
    std::mutex notifier_mutex_;
    std::unique_ptr<zvacc::ZvReachability> notifier_;
};
