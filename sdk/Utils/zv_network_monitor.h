// ZvNetworkMonitor: follows the device's network path and tells its
// listeners, 500 ms after the last change, which kinds of network are usable
// (1 cellular, 2 Wi-Fi, 3 both, 0 none) with the local IPv4 interfaces.
// Paths arrive on the monitor queue; checks, triggers and listener calls run
// on the notification queue, with no lock held while a listener runs (a
// listener may call the host, whose calls may register or unregister). A
// listener hears no change told after its unregistration returned; one
// under way may still reach it. Readers of the current path wait for the
// first path, at most firstPathWait. ZvInterface finds local interfaces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_path_monitor.h"
#include "platform/zv_queue.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

// Network state flags.
inline constexpr int64_t kZvNetworkNone = 0;
inline constexpr int64_t kZvNetworkCellular = 1;
inline constexpr int64_t kZvNetworkWifi = 2;
std::string zv_network_state_name(int64_t state);

class ZvNetworkCallback {
  public:
    virtual ~ZvNetworkCallback() = default;
    virtual void onNetworkChanged(int64_t state,
                                  const std::vector<ZvInterfaceInfo> &interfaces) = 0;
    // A path that is up but has no link of a usable kind (Linux names no
    // ethernet or veth link Wi-Fi or cellular): the names of its interfaces.
    // Listeners that must not stay silent then override it.
    virtual void onNoUsableLink(const std::vector<std::string> &seen) { (void)seen; }
};

class ZvNetworkMonitor : public std::enable_shared_from_this<ZvNetworkMonitor> {
  public:
    static constexpr std::chrono::milliseconds kDebounce{500};

    static std::shared_ptr<ZvNetworkMonitor> create(
        std::shared_ptr<ZvPathMonitor> monitor, std::shared_ptr<ZvQueue> monitorQueue,
        std::shared_ptr<ZvQueue> queue,
        std::chrono::milliseconds firstPathWait = std::chrono::seconds(3));
    static std::shared_ptr<ZvNetworkMonitor> shared();
    // Replaces the process's monitor (tests).
    static void setShared(std::shared_ptr<ZvNetworkMonitor> monitor);
    ~ZvNetworkMonitor();

    bool isConnected();
    bool isExpensive();
    int64_t currentState();
    bool hasFirstPath() const;
    // The current path (waits for the first path).
    ZvNwPath currentPath() { return waitCurrentPath(); }

    void registerCallback(const std::shared_ptr<ZvNetworkCallback> &listener);
    void unRegisterCallback(const std::shared_ptr<ZvNetworkCallback> &listener);
    void triggerNetworkStatusCallback();
    // How many listener registrations there are now (tests).
    size_t registrationCount();

    // The local IPv4 interfaces of a path (Wi-Fi and cellular by the interface classifier).
    std::vector<ZvInterfaceInfo> getInterfaces(const ZvNwPath &path);
    // The local interfaces of the current path (waits for the first path).
    std::vector<ZvInterfaceInfo> currentInterfaces() { return getInterfaces(waitCurrentPath()); }
    // The first interface of that type on the current path.
    std::optional<ZvInterfaceInfo> getInteface(ZvInterfaceType type);

  private:
    ZvNetworkMonitor(std::shared_ptr<ZvPathMonitor> monitor, std::shared_ptr<ZvQueue> monitorQueue,
                     std::shared_ptr<ZvQueue> queue, std::chrono::milliseconds firstPathWait);
    void start();
    void pathUpdate(const ZvNwPath &path);
    void notify(int64_t state, const ZvNwPath &path);
    void notifyNoUsableLink(const ZvNwPath &path);
    // Calls each listener registered now, outside the listener lock, as long
    // as that registration still holds when its turn comes.
    void tellListeners(const std::function<void(ZvNetworkCallback &)> &call);
    std::optional<int64_t> mapState(const ZvNwPath &path);
    ZvNwPath waitCurrentPath();

    std::shared_ptr<ZvPathMonitor> monitor_;
    std::shared_ptr<ZvQueue> monitorQueue_;
    std::shared_ptr<ZvQueue> queue_;
    std::chrono::milliseconds firstPathWait_;

    // One entry per registration: a listener registered again is a new
    // registration, which a change told to the old one never reaches.
    struct Registration {
        std::shared_ptr<ZvNetworkCallback> listener;
        uint64_t id;
    };
    std::mutex listenersLock_;  // never held while a listener runs
    std::vector<Registration> listeners_;
    uint64_t lastRegistration_ = 0;

    mutable std::mutex statusLock_;
    std::condition_variable statusCond_;
    int condition_ = 0;

    std::mutex checkLock_;  // checkItem is written on both queues
    std::shared_ptr<ZvWorkItem> checkItem_;
    uint64_t observer_ = 0;
};

}  // namespace zvacc
