/*
 * Supplies the process-wide radio-technology source and the system one, which answers from a host
 * override when one is set and otherwise from whether any interface is classified cellular; either
 * way a present technology is reported as the same fixed one-entry map.
 */
#include "platform/zv_radio_tech.h"

#include <ifaddrs.h>

#include "platform/zv_if_kind.h"

namespace zvacc {

namespace {
std::mutex g_radio_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvRadioTechnology> &g_radio = *new std::shared_ptr<ZvRadioTechnology>();
}  // namespace

std::shared_ptr<ZvRadioTechnology> ZvRadioTechnology::current() {
    std::lock_guard<std::mutex> lock(g_radio_mutex);
    // Created lazily under the lock, so concurrent first callers share one instance; after
    // setCurrent(nullptr) the next call builds a fresh system source.
    if (!g_radio) g_radio = std::make_shared<ZvSystemRadioTechnology>();
    return g_radio;
}

void ZvRadioTechnology::setCurrent(std::shared_ptr<ZvRadioTechnology> radio) {
    std::lock_guard<std::mutex> lock(g_radio_mutex);
    g_radio = std::move(radio);
}

void ZvSystemRadioTechnology::setHostAnswer(std::optional<bool> present) {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = present;
}

std::optional<std::map<std::string, std::string>>
ZvSystemRadioTechnology::serviceCurrentRadioAccessTechnology() {
    std::optional<bool> host;
    {
        std::lock_guard<std::mutex> lock(mu_);
        host = host_;
    }
    auto present = std::map<std::string, std::string>{{"0000000100000001", "LTE"}};
    if (host) return *host ? std::optional(present) : std::nullopt;
    struct ifaddrs *list = nullptr;
    // An unreadable interface list reports no technology, the same as finding no cellular
    // interface.
    if (getifaddrs(&list) != 0) return std::nullopt;
    bool cellular = false;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_name && zv_if_kind_of(ifa->ifa_name) == ZV_IF_CELLULAR) cellular = true;
    freeifaddrs(list);
    if (!cellular) return std::nullopt;
    return present;
}

}  // namespace zvacc
