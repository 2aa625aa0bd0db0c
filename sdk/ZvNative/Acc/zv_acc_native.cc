/*
 * Bridges the engine's C callbacks to bridge objects. A process-wide map keyed by each bridge's
 * address holds weak references, so a callback for a bridge being destroyed finds nothing.
 * Instance methods call the engine API step by step and turn any negative result into an error
 * through setError. The log delegate and the last log level handed to the engine are process-wide,
 * each under its own mutex.
 */
#include "sdk/ZvNative/Acc/zv_acc_native.h"

#include <map>

namespace zvacc {

namespace {

// Contexts the engine may call back with, and the bridges they stand for.
std::mutex g_ctx_mutex;
// The map is never freed, so callbacks that arrive during static destruction still find a valid
// map.
std::map<void *, std::weak_ptr<ZvAccNative>> &contexts() {
    static auto *m = new std::map<void *, std::weak_ptr<ZvAccNative>>();
    return *m;
}

// The result is null both for an unknown context and for a bridge whose last owner is gone.
std::shared_ptr<ZvAccNative> bridge_of(void *context) {
    std::lock_guard<std::mutex> lock(g_ctx_mutex);
    auto it = contexts().find(context);
    return it == contexts().end() ? nullptr : it->second.lock();
}

// The log delegate's slot lives for the process: the engine's loop thread
// may still log through it (closing a connection) while a host that just
// stopped returns from main and static objects are destroyed.
struct LogSlot {
    std::mutex mu;
    std::shared_ptr<ZvNativeLogDelegate> delegate;
};
LogSlot &log_slot() {
    static auto *s = new LogSlot;  // never released
    return *s;
}
std::mutex g_level_mutex;  // one level hand-over at a time; the engine may log through us meanwhile
// -1 means that no level has been handed to the engine yet.
int64_t g_log_level = -1;

// The engine's text is copied by its length, not up to a terminator. A null pointer or a
// non-positive length is dropped.
void zvStatService(void *context, const char *json, int length) {
    if (length <= 0 || !json) return;
    auto bridge = bridge_of(context);
    if (!bridge) return;
    if (auto d = bridge->delegate()) d->report(std::string(json, static_cast<size_t>(length)));
}

void zvMultipathService(void *context, long code, const char *text, size_t length) {
    auto bridge = bridge_of(context);
    if (!bridge) return;
    std::optional<std::string> msg;
    // The message stays absent when the length is zero or the text is null.
    if (length > 0 && text) msg = std::string(text, length);
    if (auto d = bridge->delegate()) d->status(code, msg);
}

// The context is ignored: engine log lines go to the process-wide log delegate, not to any bridge.
void zvLogService(void *, const char *line, int length) {
    if (length <= 0 || !line) return;
    if (auto d = ZvAccNative::logDelegate()) d->log(std::string(line, static_cast<size_t>(length)));
}

}  // namespace

std::shared_ptr<ZvAccNative> ZvAccNative::initWithDelegate(
    std::weak_ptr<ZvAccNativeDelegate> delegate, std::shared_ptr<ZvEngineApi> api) {
    auto bridge =
        std::shared_ptr<ZvAccNative>(new ZvAccNative(std::move(delegate), std::move(api)));
    {
        std::lock_guard<std::mutex> lock(g_ctx_mutex);
        // The bridge is registered before SetupContextAcc, so a callback during setup already
        // finds it. The map's weak entry does not keep the bridge alive.
        contexts()[bridge.get()] = bridge;
    }
    bridge->api_->SetupContextAcc(bridge.get());
    return bridge;
}

ZvAccNative::~ZvAccNative() {
    std::lock_guard<std::mutex> lock(g_ctx_mutex);
    contexts().erase(this);
}

// With a null place nothing is stored. Returning false lets callers write return setError(...).
bool ZvAccNative::setError(std::optional<ZvError> *place, int32_t code, ZvEngineApi &api) {
    if (!place) return false;
    *place = ZvError::engine(code, api.GetError());
    return false;
}

bool ZvAccNative::addRules(const std::vector<std::shared_ptr<ZvSpeedRule>> &rules,
                           std::optional<ZvError> *error) {
    // Null rules are skipped. The first negative result stops the loop, after the earlier rules
    // were already passed to the engine.
    for (auto &r : rules) {
        if (!r) continue;
        int rc = api_->AddRule(r->native());
        if (rc < 0) return setError(error, rc, *api_);
    }
    return true;
}

bool ZvAccNative::commonSetting(const ZvAccSetting &setting, std::optional<ZvError> *error,
                                std::optional<uint64_t> ticket) {
    // The order is: rules, statistics service, status service, node trust, then the core start.
    // The first failure ends the sequence.
    if (!addRules(setting.rules, error)) return false;
    // A zero or negative ping interval is passed as 0.
    uint64_t interval = setting.pingInterval > 0 ? static_cast<uint64_t>(setting.pingInterval) : 0;
    int rc = api_->InitStatService(zvStatService, interval);
    if (rc < 0) return setError(error, rc, *api_);
    rc = api_->InitMultipathService(zvMultipathService);
    if (rc < 0) return setError(error, rc, *api_);
    // An absent profile is handed over as a zero-initialised struct.
    zv_core_profile core = setting.profile ? setting.profile->native() : zv_core_profile{};
    zv_debug_profile debug =
        setting.debugProfile ? setting.debugProfile->native() : zv_debug_profile{};
    rc = api_->ZvSetNodeTrust(setting.nodeTrustAnchors.c_str(), setting.nodeTrustPins.c_str());
    if (rc < 0) {
        // A value of the configuration, not a state of the engine.
        if (error)
            *error = ZvError::sdk(api_->GetError().value_or("node trust refused"),
                                  AccErrorType::configError);
        return false;
    }
    // With a ticket, the start that cancelStart can end is used.
    rc = ticket ? api_->StartMultipathCoreFor(*ticket, core, debug)
                : api_->StartMultipathCore(core, debug);
    if (rc < 0) return setError(error, rc, *api_);
    return true;
}

bool ZvAccNative::startSocks5WithSetting(const ZvAccSetting &setting,
                                         std::optional<ZvError> *error,
                                         std::optional<uint64_t> ticket) {
    if (!commonSetting(setting, error, ticket)) return false;
    const ZvSocks5Setting empty;
    // An absent socks5 setting passes a default one, so the null pointers chosen below follow from
    // its empty optionals.
    const ZvSocks5Setting &s = setting.socks5 ? *setting.socks5 : empty;
    int rc = api_->StartSocksProxy(s.ip ? s.ip->c_str() : nullptr, s.port,
                                   s.username ? s.username->c_str() : nullptr,
                                   s.password ? s.password->c_str() : nullptr);
    if (rc < 0) return setError(error, rc, *api_);
    return true;
}

bool ZvAccNative::stopSocks5(std::optional<ZvError> *error) {
    // The core is stopped even when the proxy fails to stop: a proxy that
    // never came up would otherwise leave the core running, and the next
    // start would fail with "multipath core is started already".
    int proxy = api_->StopSocksProxy();
    std::optional<ZvError> proxyError;
    // The proxy error is captured before StopMultipathCore runs, so GetError still describes the
    // proxy's failure.
    if (proxy < 0) setError(&proxyError, proxy, *api_);
    int core = api_->StopMultipathCore();
    if (proxy == -109 && core >= 0) return true;  // nothing but the core was running
    if (proxy < 0) {
        if (error) *error = proxyError;
        return false;
    }
    if (core < 0) return setError(error, core, *api_);
    return true;
}

bool ZvAccNative::updateDirect(bool direct, bool forUDP, std::optional<ZvError> *error) {
    int rc = forUDP ? api_->UpdateUDPDirect(direct) : api_->UpdateTCPDirect(direct);
    if (rc < 0) return setError(error, rc, *api_);
    return true;
}

std::optional<std::string> ZvAccNative::getConnectionID() {
    std::optional<std::string> id;
    int rc = api_->GetConnectionID(&id);
    if (rc < 0) {
        auto text = api_->GetError();
        // On failure, the engine's error text goes to the log delegate, or an empty line when
        // there is none, and the ID is absent.
        if (auto d = logDelegate()) d->log(text.value_or(""));
        return std::nullopt;
    }
    return id;
}

void ZvAccNative::setLogDelegate(std::shared_ptr<ZvNativeLogDelegate> delegate) {
    // old outlives the lock, so the replaced delegate is released after log_slot().mu is unlocked.
    std::shared_ptr<ZvNativeLogDelegate> old;
    std::lock_guard<std::mutex> lock(log_slot().mu);
    old = std::move(log_slot().delegate);
    log_slot().delegate = std::move(delegate);
}

std::shared_ptr<ZvNativeLogDelegate> ZvAccNative::logDelegate() {
    std::lock_guard<std::mutex> lock(log_slot().mu);
    return log_slot().delegate;
}

void ZvAccNative::setLogLevel(int64_t level) {
    std::lock_guard<std::mutex> lock(g_level_mutex);
    // A level equal to the last one is not handed to the engine again. The call goes to the
    // current engine API, not to a bridge's.
    if (level != g_log_level)
        ZvEngineApi::current()->InitLogService(zvLogService, static_cast<int>(level));
    g_log_level = level;
}

int64_t ZvAccNative::logLevel() {
    std::lock_guard<std::mutex> lock(g_level_mutex);
    return g_log_level;
}

void ZvAccNative::resetLogLevelForTesting() {
    std::lock_guard<std::mutex> lock(g_level_mutex);
    // After a reset, the next setLogLevel hands any level to the engine, even one it already has.
    g_log_level = -1;
}

}  // namespace zvacc
