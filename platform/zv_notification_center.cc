#include "platform/zv_notification_center.h"

namespace zvacc {

uint64_t ZvNotificationCenter::addObserver(const std::string &name, Observer fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t token = next_++;
    entries_.push_back({token, name, std::make_shared<Observer>(std::move(fn))});
    return token;
}

void ZvNotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [&](const Entry &e) { return e.token == token; });
}

void ZvNotificationCenter::post(const std::string &name) {
    std::vector<std::shared_ptr<Observer>> fns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &e : entries_)
            if (e.name == name) fns.push_back(e.fn);
    }
    for (auto &fn : fns) (*fn)();
}

ZvNotificationCenter &ZvNotificationCenter::defaultCenter() {
    static ZvNotificationCenter *center = new ZvNotificationCenter();  // lives for the process
    return *center;
}

}  // namespace zvacc
