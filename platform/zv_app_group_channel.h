// zv_app_group_channel: the message channel between the app and its tunnel
// extension, two processes of the same uid that share the app group's
// container. Layout (docs/app_group_channel.md):
//   <data root>/app-groups/<group>/<directory>/<identifier>/<name>
// A sender writes a hidden temporary file and renames it, never over another
// file, to a name that sorts in sending order. A listener's thread watches the
// identifier folders with inotify and hands each message to the callback, in
// name order per identifier, then deletes it.
//
// Threads: every operation may be called from any thread; callbacks run on the
// channel's own thread (or on the caller's inside drain()). After
// stopListening() returns no callback for that identifier runs, also when it is
// called from inside one. The channel must not be destroyed from inside one of
// its callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace zvacc {

class ZvAppGroupChannel {
  public:
    using Callback = std::function<void(const std::string &bytes)>;

    // Largest message a sender writes and a listener reads.
    static constexpr size_t kMaxMessageBytes = 1 << 20;
    // Messages kept per identifier; the oldest go beyond this.
    static constexpr size_t kMaxStoredMessages = 1024;

    // Opens (and makes, mode 0700) the channel's folder in the group's
    // container. An unsafe group id or directory leaves the channel invalid:
    // every operation then fails or does nothing.
    ZvAppGroupChannel(const std::string &groupId, const std::string &directory);
    ~ZvAppGroupChannel();
    ZvAppGroupChannel(const ZvAppGroupChannel &) = delete;
    ZvAppGroupChannel &operator=(const ZvAppGroupChannel &) = delete;

    bool valid() const { return !dir_.empty(); }
    // True on the channel's own thread, where the channel must not be freed.
    bool onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }
    const std::string &directory() const { return dir_; }

    // Stores one message under the identifier; false when it cannot.
    bool passMessage(const std::string &identifier, const std::string &bytes);
    // Delivers every message passed after this returns. Messages stored before
    // are stale: they are removed, not delivered. Replaces an earlier listener.
    bool listen(const std::string &identifier, Callback cb);
    void stopListening(const std::string &identifier);
    // Removes every message stored under any identifier of this channel.
    void clearAllMessageContents();
    // Delivers every message already passed under the listened identifiers
    // before it returns.
    void drain();

    // Times the kernel's event queue overflowed and every folder was rescanned.
    uint64_t overflows() const { return overflows_.load(); }

    // The folder of an identifier's messages; "" for an unsafe identifier.
    std::string identifierDirectory(const std::string &identifier) const;

  private:
    struct Listener {
        Callback cb;
        int wd = -1;
    };
    void run();
    void wake();
    void scanAll();
    void scan(const std::string &identifier);
    // Deletes the oldest messages beyond the cap; returns the names left, sorted.
    static std::vector<std::string> pendingNames(const std::string &folder);

    std::string dir_;
    int inotify_ = -1;
    int wake_ = -1;  // eventfd: stop, drain requests
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Listener> listeners_;
    std::map<int, std::string> by_wd_;
    std::string delivering_;  // identifier whose callback runs now, "" for none
    std::thread::id delivering_thread_;
    bool stopping_ = false;
    std::atomic<uint64_t> overflows_{0};
    std::recursive_mutex scan_mu_;  // one scan at a time; a callback may drain
};

}  // namespace zvacc
