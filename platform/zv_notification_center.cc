/*
 * Keeps a list of observers keyed by notification name and optional sender, and delivers posts to
 * them. addObserver appends an entry under a fresh token. post copies the matching callbacks while
 * holding the lock and calls them after releasing it, either inline or on the observer's queue, so
 * an observer may add or remove observers while it runs.
 */
#include "platform/zv_notification_center.h"

#include "platform/zv_queue.h"

namespace zvacc {

uint64_t ZvNotificationCenter::addObserver(const std::string &name, Observer fn) {
    return addObserver(name, nullptr, nullptr, [fn = std::move(fn)](const void *) { fn(); });
}

uint64_t ZvNotificationCenter::addObserver(const std::string &name, const void *object, ZvQueue *queue,
                                           ObjectObserver fn) {
    // Registering an observer of kZvAppWillTerminate arms the exit-time post, and this happens
    // before mu_ is taken.
    if (name == kZvAppWillTerminate) zvPostWillTerminateAtExit();
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t token = next_++;
    entries_.push_back({token, name, object, queue, std::make_shared<ObjectObserver>(std::move(fn))});
    return token;
}

void ZvNotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [&](const Entry &e) { return e.token == token; });
}

void ZvNotificationCenter::post(const std::string &name, const void *object) {
    std::vector<std::pair<ZvQueue *, std::shared_ptr<ObjectObserver>>> fns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // An entry with a null object matches posts from any sender; otherwise the entry's pointer
        // must equal the posted one.
        for (auto &e : entries_)
            if (e.name == name && (!e.object || e.object == object)) fns.emplace_back(e.queue, e.fn);
    }
    for (auto &entry : fns) {
        // The shared_ptr keeps the callback alive even if removeObserver drops its entry before a
        // queued call runs.
        std::shared_ptr<ObjectObserver> fn = entry.second;
        if (entry.first)
            entry.first->async([fn, object] { (*fn)(object); });
        else
            (*fn)(object);
    }
}

ZvNotificationCenter &ZvNotificationCenter::defaultCenter() {
    static ZvNotificationCenter *center = new ZvNotificationCenter();  // lives for the process
    return *center;
}

}  // namespace zvacc
