// zv_notification_center: the in-process notification centre the host posts
// application events to ("did become active", "will terminate") and the
// tunnel connections post their status changes to. A notification carries an
// optional object (compared by address); an observer may ask for one object
// only and for a queue to run on. Without a queue observers are called on the
// posting thread, outside the centre's lock, in the order they were added.
// Any thread. libZvVadAZU.so exports the centre, so that the log plug-in
// loaded beside it hears what the host posts (zvacc/zv_application.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvacc/zv_export.h"

namespace zvacc {

class ZvQueue;

inline constexpr const char *kZvAppDidBecomeActive = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char *kZvAppWillTerminate = "UIApplicationWillTerminateNotification";
// Posted by a tunnel connection with itself as object, its status already updated.
inline constexpr const char *kZvVpnStatusDidChange = "NEVPNStatusDidChange";

class ZVACC_API ZvNotificationCenter {
  public:
    using Observer = std::function<void()>;
    // Returns a token for removeObserver.
    // Observing kZvAppWillTerminate arms its post at normal process exit.
    uint64_t addObserver(const std::string &name, Observer fn);
    // Called with the posted object; `object` nullptr observes every object,
    // `queue` nullptr runs on the posting thread. The queue must outlive the
    // registration.
    using ObjectObserver = std::function<void(const void *object)>;
    uint64_t addObserver(const std::string &name, const void *object, ZvQueue *queue,
                         ObjectObserver fn);
    void removeObserver(uint64_t token);
    void post(const std::string &name, const void *object = nullptr);

    static ZvNotificationCenter &defaultCenter();

  private:
    struct Entry {
        uint64_t token;
        std::string name;
        const void *object;
        ZvQueue *queue;
        std::shared_ptr<ObjectObserver> fn;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;
    uint64_t next_ = 1;
};

}  // namespace zvacc
