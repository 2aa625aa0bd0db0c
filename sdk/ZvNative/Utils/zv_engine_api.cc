/*
 * Keeps one process-wide engine interface, builds the library-backed ZvRealEngineApi lazily on the
 * first current() call, and lets setCurrent replace it; both calls take the same mutex.
 * ZvRealEngineApi passes each call to the library's exported C function of the same name, except
 * the start-ticket calls, which map to zv_start_epoch, zv_cancel_starts and
 * zv_start_multipath_core. Calls that get an engine-allocated string copy it into a std::optional
 * and release the original through FreeString. The base class gives defaults for the registration,
 * host-setting and measurement calls, so a fake only has to override the pure virtual ones.
 */
#include "sdk/ZvNative/Utils/zv_engine_api.h"

#include <mutex>

#include "zv_api_internal.h"

namespace zvacc {

namespace {
// Guards every read and write of g_api in current() and setCurrent().
std::mutex g_api_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvEngineApi> &g_api = *new std::shared_ptr<ZvEngineApi>();
}  // namespace

// Returns a copy of the shared_ptr, so the caller keeps the interface alive even if setCurrent
// replaces it afterwards. Because an empty g_api is rebuilt here, setCurrent(nullptr) makes the
// next call create a fresh real interface.
std::shared_ptr<ZvEngineApi> ZvEngineApi::current() {
    std::lock_guard<std::mutex> lock(g_api_mutex);
    if (!g_api) g_api = std::make_shared<ZvRealEngineApi>();
    return g_api;
}

void ZvEngineApi::setCurrent(std::shared_ptr<ZvEngineApi> api) {
    // Declared before the lock_guard so it is destroyed after the lock is released, since locals
    // are destroyed in reverse order. The previous interface's destructor therefore runs outside
    // the mutex, and a destructor that calls current() cannot block on this non-recursive mutex.
    std::shared_ptr<ZvEngineApi> old;
    std::lock_guard<std::mutex> lock(g_api_mutex);
    old = std::move(g_api);
    g_api = std::move(api);
}

int ZvRealEngineApi::InitLogService(zv_log_callback cb, int level) {
    return ::InitLogService(cb, level);
}
int ZvRealEngineApi::InitMultipathService(zv_status_callback cb) {
    return ::InitMultipathService(cb);
}
int ZvRealEngineApi::InitStatService(zv_stat_callback cb, uint64_t interval) {
    return ::InitStatService(cb, interval);
}
int ZvRealEngineApi::SetupContextAcc(void *context) { return ::SetupContextAcc(context); }
int ZvRealEngineApi::StartMultipathCore(zv_core_profile core, zv_debug_profile debug) {
    return ::StartMultipathCore(core, debug);
}
int ZvRealEngineApi::StopMultipathCore() { return ::StopMultipathCore(); }
// The engine's start epoch serves as the ticket.
uint64_t ZvRealEngineApi::StartTicket() { return zv_start_epoch(); }
void ZvRealEngineApi::CancelStarts() { zv_cancel_starts(); }
int ZvRealEngineApi::StartMultipathCoreFor(uint64_t ticket, zv_core_profile core,
                                           zv_debug_profile debug) {
    // The library takes the ticket as its last argument, unlike this method's order.
    return zv_start_multipath_core(core, debug, ticket);
}
int ZvRealEngineApi::StartSocksProxy(const char *ip, int port, const char *user,
                                     const char *password) {
    return ::StartSocksProxy(ip, port, user, password);
}
int ZvRealEngineApi::StopSocksProxy() { return ::StopSocksProxy(); }
int ZvRealEngineApi::AddRule(zv_speed_mode_rule rule) { return ::AddRule(rule); }
int ZvRealEngineApi::UpdateTCPDirect(bool enable) { return ::UpdateTCPDirect(enable); }
int ZvRealEngineApi::UpdateUDPDirect(bool enable) { return ::UpdateUDPDirect(enable); }

// The engine allocates the id string through &id.
int ZvRealEngineApi::GetConnectionID(std::optional<std::string> *out) {
    char *id = nullptr;
    int rc = ::GetConnectionID(&id);
    // A string the engine returned is freed even when rc is negative or out is null; it is copied
    // only when rc >= 0 and out is set.
    if (id) {
        if (rc >= 0 && out) *out = std::string(id);
        ::FreeString(&id);
    }
    return rc;
}

namespace {
// Moves an engine string into *out (when wanted) and frees it.
void take_text(char *text, std::optional<std::string> *out) {
    // With no text there is nothing to free, and *out keeps whatever it held before.
    if (!text) return;
    if (out) *out = std::string(text);
    ::FreeString(&text);
}
}  // namespace

int ZvRealEngineApi::GetZvMetricSummary(int64_t mode, std::optional<std::string> *out) {
    char *text = nullptr;
    int rc = ::GetZvMetricSummary(mode, &text);
    // A negative result still frees the text but does not copy it, so *out is left as it was on
    // failure.
    take_text(text, rc < 0 ? nullptr : out);
    return rc;
}

// Defaults for fakes: registration setup and messages succeed without reaching the library.
int ZvEngineApi::SetupContextRegister(void *) { return 0; }
int ZvEngineApi::ZvRegister(const std::string &, int, zv_register_cache_get, zv_register_cache_set,
                            int, std::optional<std::string> *) {
    // -11 stands for "no registration service", as the header describes.
    return -11;
}
int ZvEngineApi::ZvMultiRegister(const std::string &, int, zv_register_cache_get,
                                 zv_register_cache_set, int, std::optional<std::string> *) {
    return -11;
}
int ZvEngineApi::GetSlaConfig(const std::string &, int, int, std::optional<std::string> *) {
    return -11;
}
int ZvEngineApi::SendMessage(const std::string &, const std::string &) { return 0; }
int ZvEngineApi::ZvSetRegisterEndpoints(int, const char *, const char *) { return 0; }
int ZvEngineApi::ZvSetRegisterCaFile(const char *) { return 0; }
int ZvEngineApi::ZvSetNodeTrust(const char *, const char *) { return 0; }
int ZvEngineApi::StartZvMetricService(void *, int64_t, const char *, zv_metric_callbacks) {
    return 0;
}
int ZvEngineApi::StopZvMetricService() { return 0; }
int ZvEngineApi::SetMetricConfig(int64_t, const char *, bool) { return 0; }
int ZvEngineApi::SendZvMetricAccEvent(zv_metric_acc_event) { return 0; }
int ZvEngineApi::SendZvMetricPhyEvent(zv_metric_phy_event) { return 0; }
int ZvEngineApi::AddProbeAddrs(zv_probe_addr *, int32_t) { return 0; }
// With no summary the default returns -1 and does not touch *out.
int ZvEngineApi::GetZvMetricSummary(int64_t, std::optional<std::string> *) { return -1; }

int ZvRealEngineApi::StartZvMetricService(void *context, int64_t acc_mode, const char *data_key,
                                          zv_metric_callbacks callbacks) {
    return ::StartZvMetricService(context, acc_mode, data_key, callbacks);
}
int ZvRealEngineApi::StopZvMetricService() { return ::StopZvMetricService(); }
int ZvRealEngineApi::SetMetricConfig(int64_t mode, const char *json, bool is_enhanced) {
    return ::SetMetricConfig(mode, json, is_enhanced);
}
int ZvRealEngineApi::SendZvMetricAccEvent(zv_metric_acc_event event) {
    return ::SendZvMetricAccEvent(event);
}
int ZvRealEngineApi::SendZvMetricPhyEvent(zv_metric_phy_event event) {
    return ::SendZvMetricPhyEvent(event);
}
int ZvRealEngineApi::AddProbeAddrs(zv_probe_addr *addrs, int32_t count) {
    return ::AddProbeAddrs(addrs, count);
}

int ZvRealEngineApi::ZvSetRegisterEndpoints(int env, const char *first, const char *second) {
    return ::ZvSetRegisterEndpoints(env, first, second);
}
int ZvRealEngineApi::ZvSetRegisterCaFile(const char *path) { return ::ZvSetRegisterCaFile(path); }
int ZvRealEngineApi::ZvSetNodeTrust(const char *anchors_pem, const char *pins) {
    return ::ZvSetNodeTrust(anchors_pem, pins);
}

int ZvRealEngineApi::SetupContextRegister(void *context) { return ::SetupContextRegister(context); }

int ZvRealEngineApi::ZvRegister(const std::string &request, int env, zv_register_cache_get get,
                                zv_register_cache_set set, int timeout,
                                std::optional<std::string> *out) {
    char *text = nullptr;
    // request.c_str() stays valid for the whole call because request outlives it.
    int rc = ::ZvRegister(request.c_str(), env, get, set, timeout, &text);
    // Unlike GetZvMetricSummary, the text is copied whatever rc is, so *out can carry an error
    // body too.
    take_text(text, out);
    return rc;
}

int ZvRealEngineApi::ZvMultiRegister(const std::string &request, int env, zv_register_cache_get get,
                                     zv_register_cache_set set, int timeout,
                                     std::optional<std::string> *out) {
    char *text = nullptr;
    int rc = ::ZvMultiRegister(request.c_str(), env, get, set, timeout, &text);
    take_text(text, out);
    return rc;
}

int ZvRealEngineApi::GetSlaConfig(const std::string &request, int env, int timeout,
                                  std::optional<std::string> *out) {
    char *text = nullptr;
    int rc = ::GetSlaConfig(request.c_str(), env, timeout, &text);
    take_text(text, out);
    return rc;
}

int ZvRealEngineApi::SendMessage(const std::string &a, const std::string &b) {
    return ::SendMessage(a.c_str(), b.c_str());
}

// The engine returns an owned string (or null), which is copied here and then freed.
std::optional<std::string> ZvRealEngineApi::GetError() {
    char *text = ::GetError();
    if (!text) return std::nullopt;
    std::string s(text);
    ::FreeString(&text);
    // An empty error text counts as no error, so callers only need to test has_value().
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace zvacc
