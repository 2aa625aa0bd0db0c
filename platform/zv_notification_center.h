// zv_notification_center: the in-process notification centre the host posts
// application events to ("did become active", "will terminate"). Observers
// are called on the posting thread, outside the centre's lock, in the order
// they were added. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zvacc {

inline constexpr const char *kZvAppDidBecomeActive = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char *kZvAppWillTerminate = "UIApplicationWillTerminateNotification";

class ZvNotificationCenter {
  public:
    using Observer = std::function<void()>;
    // Returns a token for removeObserver.
    uint64_t addObserver(const std::string &name, Observer fn);
    void removeObserver(uint64_t token);
    void post(const std::string &name);

    static ZvNotificationCenter &defaultCenter();

  private:
    struct Entry {
        uint64_t token;
        std::string name;
        std::shared_ptr<Observer> fn;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;
    uint64_t next_ = 1;
};

}  // namespace zvacc
