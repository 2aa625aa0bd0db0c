/*
 * Implements ZvMetricNative by turning each class operation into one engine export taken from
 * ZvEngineApi::current(), with negative results turned into errors through check. A started
 * service gets the fixed address of g_context_tag as its context. The five cb_ functions map that
 * context to the held delegate and convert the engine's C records into the SDK event types, whose
 * constructors turn null texts into empty strings. Start and stop run one at a time under
 * g_call_mutex, while the delegate itself sits under g_delegate_mutex. The SOCKS5 proxy fields
 * live in g_proxy under a mutex of their own and are copied out whole when an acceleration event
 * is sent.
 */
#include "sdk/ZvNative/Metric/zv_metric_native.h"

#include <mutex>
#include <vector>

#include "sdk/Utils/zv_logger.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"

namespace zvacc {

namespace {

// A null text becomes empty, so no string is ever built from a null pointer.
std::string text_of(const char *p) { return p ? p : ""; }

// Start and stop one at a time, so a delegate is never dropped while a
// start hands it over. Callbacks never take this lock.
std::mutex g_call_mutex;

// The held delegate: callbacks copy it under this lock and call it outside.
std::mutex g_delegate_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvAccNotifyDelegate> &g_delegate = *new std::shared_ptr<ZvAccNotifyDelegate>();

struct SocksProxy {
    bool enable = false;
    int64_t port = 0;
    std::optional<std::string> user;
    std::optional<std::string> password;
};
std::mutex g_proxy_mutex;
SocksProxy g_proxy;

// The engine only carries the context; the delegate is looked up here.
int g_context_tag;

// Any context other than g_context_tag's address reaches no delegate. The returned copy keeps the
// delegate alive through the callback even if a stop clears g_delegate meanwhile.
std::shared_ptr<ZvAccNotifyDelegate> delegate_for(void *context) {
    if (context != &g_context_tag) return nullptr;
    std::lock_guard<std::mutex> lock(g_delegate_mutex);
    return g_delegate;
}

void cb_best_probe_addr(void *context, const char *addr, const char *conn) {
    if (auto d = delegate_for(context))
        d->notifyBestProbeAddr(ZvBestProbeAddrEvent(zv_best_probe_addr_event{addr, conn}));
}
void cb_disable_acc(void *context, zv_acc_event e) {
    if (auto d = delegate_for(context)) d->notifyDisableAcc(ZvDisableAccEvent(e));
}
void cb_enable_acc(void *context, zv_acc_event e) {
    if (auto d = delegate_for(context)) d->notifyEnableAcc(ZvEnableAccEvent(e));
}
void cb_metric_output(void *context, zv_metric_output o) {
    if (auto d = delegate_for(context)) d->notifyMetricOutput(ZvMetricOutput(o));
}
void cb_status(void *context, int64_t code, const char *text) {
    if (auto d = delegate_for(context)) d->notifyStatus(code, text_of(text));
}

// A non-negative rc counts as success; otherwise the answer is whatever setError returns after
// filling error from rc.
bool check(int rc, std::optional<ZvError> *error, ZvEngineApi &api) {
    if (rc >= 0) return true;
    return ZvAccNative::setError(error, rc, api);
}

// Decimal digits only, within 32 bits.
std::optional<int32_t> parse_port(const std::string &s) {
    // At most ten digits keeps v far inside int64 before the 32-bit check. For example, "8080"
    // gives 8080, while "2147483648" exceeds INT32_MAX and is rejected. "-1" fails at the minus
    // sign, and "0" or "080" pass.
    if (s.empty() || s.size() > 10) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// Empty pieces are kept: "a;;b" gives {"a","","b"}, "" gives {""}, and a trailing separator adds a
// trailing empty piece.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

}  // namespace

ZvBestProbeAddrEvent::ZvBestProbeAddrEvent(const zv_best_probe_addr_event &e)
    : probeAddr(text_of(e.probe_addr)), metricObject(text_of(e.conn_name)) {}

ZvDisableAccEvent::ZvDisableAccEvent(const zv_acc_event &e)
    : accMode(e.acc_mode), mandatory(e.mandatory), code(e.code), reason(text_of(e.reason)) {}

ZvEnableAccEvent::ZvEnableAccEvent(const zv_acc_event &e)
    : accMode(e.acc_mode), mandatory(e.mandatory), code(e.code), reason(text_of(e.reason)) {}

ZvMetricOutput::ZvMetricOutput(const zv_metric_output &o)
    : accMode(o.acc_mode),
      connName(text_of(o.conn_name)),
      ifType(o.if_type),
      timestamp(static_cast<int64_t>(o.timestamp)),
      localAddr(text_of(o.local_addr)),
      publicAddr(text_of(o.public_addr)),
      remoteAddr(text_of(o.remote_addr)),
      rtt(static_cast<int64_t>(o.rtt)) {}

// The delegate is installed only when none is held; otherwise the held one stays and this argument
// goes unused, yet the engine start is still attempted.
bool ZvMetricNative::startZvMetricWithDelegate(const std::shared_ptr<ZvAccNotifyDelegate> &delegate,
                                               int64_t accMode,
                                               const std::optional<std::string> &dataKey,
                                               std::optional<ZvError> *error) {
    auto api = ZvEngineApi::current();
    std::lock_guard<std::mutex> call(g_call_mutex);
    bool installed = false;
    {
        std::lock_guard<std::mutex> lock(g_delegate_mutex);
        if (!g_delegate) {
            g_delegate = delegate;
            installed = true;
        }
    }
    zv_metric_callbacks cbs{cb_best_probe_addr, cb_disable_acc, cb_enable_acc, cb_metric_output,
                            cb_status};
    // The engine carries only &g_context_tag, never the delegate pointer; an absent dataKey is
    // passed as null.
    int rc = api->StartZvMetricService(&g_context_tag, accMode,
                                       dataKey ? dataKey->c_str() : nullptr, cbs);
    // Only a delegate this call installed is dropped, so a failed second start leaves the running
    // service's delegate in place.
    if (rc < 0 && installed) {
        // No service runs on this delegate's behalf.
        std::lock_guard<std::mutex> lock(g_delegate_mutex);
        g_delegate.reset();
    }
    return check(rc, error, *api);
}

bool ZvMetricNative::setMetricConfig(const std::string &json, int64_t accMode, bool isEnhanced,
                                     std::optional<ZvError> *error) {
    auto api = ZvEngineApi::current();
    return check(api->SetMetricConfig(accMode, json.c_str(), isEnhanced), error, *api);
}

bool ZvMetricNative::sendMetricAccEvnetWithMode(int64_t mode, bool status,
                                                std::optional<ZvError> *error) {
    // The settings are copied out so the engine call runs without holding g_proxy_mutex.
    SocksProxy p;
    {
        std::lock_guard<std::mutex> lock(g_proxy_mutex);
        p = g_proxy;
    }
    zv_metric_acc_event e{};
    e.mode = mode;
    e.status = status;
    e.network_type = 2;
    // proxy is declared outside the if so that e.proxy points into a string that lives until the
    // engine call returns.
    std::string proxy;
    if (p.enable && p.port > 0) {
        proxy = "127.0.0.1:" + std::to_string(p.port);
        e.use_proxy = true;
        e.proxy = proxy.c_str();
        // Credentials are sent only when both are present and non-empty; a user without a password
        // sends neither.
        if (p.user && !p.user->empty() && p.password && !p.password->empty()) {
            e.user = p.user->c_str();
            e.password = p.password->c_str();
        }
    }
    auto api = ZvEngineApi::current();
    return check(api->SendZvMetricAccEvent(e), error, *api);
}

bool ZvMetricNative::addProbeAddrs(const std::string &addrs, std::optional<ZvError> *error) {
    std::vector<std::string> ips;
    std::vector<int32_t> ports;
    for (const auto &part : split(addrs, ';')) {
        auto pieces = split(part, ':');
        std::optional<int32_t> port;
        if (pieces.size() == 2) port = parse_port(pieces[1]);
        if (!port) {
            ZVLOG_E("probe address \"" + part + "\" of \"" + addrs + "\" is malformed");
            if (error)
                *error =
                    ZvError(kZvErrorDomain, -1, std::nullopt, std::string(kZvProbeAddrFormatError));
            return false;
        }
        ips.push_back(pieces[0]);
        ports.push_back(*port);
    }
    // Pointers are taken only after ips stops growing, since pushing into ips could move the
    // strings that earlier c_str results point into.
    std::vector<zv_probe_addr> list;
    for (size_t i = 0; i < ips.size(); i++) list.push_back(zv_probe_addr{ips[i].c_str(), ports[i]});
    auto api = ZvEngineApi::current();
    return check(api->AddProbeAddrs(list.data(), static_cast<int32_t>(list.size())), error, *api);
}

bool ZvMetricNative::sendZvMetricPhyEventWithStatus(bool status, int64_t networkType,
                                                    const std::optional<std::string> &ip,
                                                    const std::string &ifName, bool isMaster,
                                                    std::optional<ZvError> *error) {
    zv_metric_phy_event e{};
    e.is_master = isMaster;
    e.if_name = ifName.c_str();
    e.status = status;
    // An absent ip is passed as null; both texts stay valid through the engine call.
    e.ip = ip ? ip->c_str() : nullptr;
    e.network_type = networkType;
    auto api = ZvEngineApi::current();
    return check(api->SendZvMetricPhyEvent(e), error, *api);
}

bool ZvMetricNative::stopMetricService(std::optional<ZvError> *error) {
    auto api = ZvEngineApi::current();
    std::lock_guard<std::mutex> call(g_call_mutex);
    // The loop may be delivering a callback now: no delegate lock is held here.
    int rc = api->StopZvMetricService();
    std::shared_ptr<ZvAccNotifyDelegate> old;
    {
        std::lock_guard<std::mutex> lock(g_delegate_mutex);
        // The delegate moves into old, so if this is the last reference its destructor runs after
        // g_delegate_mutex is released.
        old = std::move(g_delegate);
    }
    return check(rc, error, *api);
}

std::optional<std::string> ZvMetricNative::getMetricSummaryWithMode(int64_t mode,
                                                                    std::optional<ZvError> *error) {
    auto api = ZvEngineApi::current();
    std::optional<std::string> out;
    int rc = api->GetZvMetricSummary(mode, &out);
    if (rc < 0) {
        // The summary sets no last error: the engine's would be another call's.
        if (error)
            *error = ZvError::engine(
                rc, "no measurement summary of mode " + std::to_string(mode) +
                        " (no measurement service, or no acceleration event of that mode)");
        return std::nullopt;
    }
    // A non-negative rc that writes no summary yields an absent result with error left untouched.
    return out;
}

bool ZvMetricNative::enableSocks() {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    return g_proxy.enable;
}
void ZvMetricNative::setEnableSocks(bool on) {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    g_proxy.enable = on;
}
int64_t ZvMetricNative::socksPort() {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    return g_proxy.port;
}
void ZvMetricNative::setSocksPort(int64_t port) {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    g_proxy.port = port;
}
std::optional<std::string> ZvMetricNative::socks5Username() {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    return g_proxy.user;
}
void ZvMetricNative::setSocks5Username(const std::optional<std::string> &name) {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    g_proxy.user = name;
}
std::optional<std::string> ZvMetricNative::socks5Password() {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    return g_proxy.password;
}
void ZvMetricNative::setSocks5Password(const std::optional<std::string> &password) {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    g_proxy.password = password;
}
// All four fields change under one lock, so sendMetricAccEvnetWithMode never copies a mix of old
// and new settings.
void ZvMetricNative::setSocksProxy(bool enable, int64_t port,
                                   const std::optional<std::string> &name,
                                   const std::optional<std::string> &password) {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    g_proxy = SocksProxy{enable, port, name, password};
}

std::shared_ptr<ZvAccNotifyDelegate> ZvMetricNative::heldDelegate() {
    std::lock_guard<std::mutex> lock(g_delegate_mutex);
    return g_delegate;
}

// No engine call is made: only the bridge's own proxy settings and held delegate are cleared.
void ZvMetricNative::resetForTesting() {
    setSocksProxy(false, 0, std::nullopt, std::nullopt);
    std::lock_guard<std::mutex> lock(g_delegate_mutex);
    g_delegate.reset();
}

}  // namespace zvacc
