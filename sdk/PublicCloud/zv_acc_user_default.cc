/*
 * A process-wide cache in front of the settings store for two registration values: the IP library
 * expiry and the SLA config response. Both live in one function-local static Values guarded by one
 * mutex. Each getter loads its value from the store on first call and then answers from memory,
 * and each setter updates memory and the store together, then synchronizes. resetForTesting drops
 * only the in-memory copies, so the next getter reads the store again.
 */
#include "sdk/PublicCloud/zv_acc_user_default.h"

#include <mutex>

#include "platform/zv_settings_store.h"

namespace zvacc {

namespace {

struct Values {
    std::mutex mu;
    // Empty means not read yet, which keeps a stored or defaulted 0 apart from "never loaded".
    std::optional<double> expire;  // absent until first read
    // Needed because an absent response is itself a loaded result; without the flag, a missing key
    // would be read from the store again on every call.
    bool slaLoaded = false;
    std::optional<ZvSlaConfigResponse> sla;
};

Values &values() {
    // Initialized on first use; C++11 makes that initialization thread-safe.
    static Values v;
    return v;
}

double load_expire() {
    auto v = ZvSettingsStore::standard()->object(kZvIpLibraryExpireKey);
    if (!v) return 0;
    // Either a double or an int64 is accepted, so an integer 1000 reads as 1000.0; any other
    // stored type reads as 0.
    if (auto *d = std::get_if<double>(&*v)) return *d;
    if (auto *i = std::get_if<int64_t>(&*v)) return static_cast<double>(*i);
    return 0;
}

std::optional<ZvSlaConfigResponse> load_sla() {
    auto v = ZvSettingsStore::standard()->object(kZvSlaConfigKey);
    if (!v) return std::nullopt;
    auto *data = std::get_if<ZvStoredData>(&*v);
    if (!data) return std::nullopt;
    // The stored bytes are taken as JSON text, and a decode failure gives no value.
    auto r = ZvSlaConfigResponse::decode(std::string(data->bytes.begin(), data->bytes.end()));
    return r.value;
}

}  // namespace

double ZvAccUserDefualt::ipLibraryExpireTime() {
    auto &v = values();
    std::lock_guard<std::mutex> lock(v.mu);
    if (!v.expire) v.expire = load_expire();
    return *v.expire;
}

void ZvAccUserDefualt::setIpLibraryExpireTime(double secondsSince1970) {
    auto &v = values();
    std::lock_guard<std::mutex> lock(v.mu);
    // Memory and store are both updated under mu, so a concurrent getter sees either the old pair
    // or the new one.
    v.expire = secondsSince1970;
    auto store = ZvSettingsStore::standard();
    store->set(kZvIpLibraryExpireKey, secondsSince1970);
    store->synchronize();
}

std::optional<ZvSlaConfigResponse> ZvAccUserDefualt::slaConfigResponse() {
    auto &v = values();
    std::lock_guard<std::mutex> lock(v.mu);
    if (!v.slaLoaded) {
        v.sla = load_sla();
        v.slaLoaded = true;
    }
    return v.sla;
}

void ZvAccUserDefualt::setSlaConfigResponse(const std::optional<ZvSlaConfigResponse> &response) {
    auto &v = values();
    std::lock_guard<std::mutex> lock(v.mu);
    v.sla = response;
    v.slaLoaded = true;
    auto store = ZvSettingsStore::standard();
    if (response) {
        std::string text = response->encode();
        store->set(kZvSlaConfigKey, ZvStoredData{std::vector<uint8_t>(text.begin(), text.end())});
    } else {
        store->remove(kZvSlaConfigKey);
    }
    store->synchronize();
}

void ZvAccUserDefualt::resetForTesting() {
    auto &v = values();
    std::lock_guard<std::mutex> lock(v.mu);
    v.expire.reset();
    v.slaLoaded = false;
    v.sla.reset();
}

}  // namespace zvacc
