// The exported C interface of the engine: process-wide state, the last
// error, and the start and stop calls around the engine client and the
// SOCKS5 server.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conn/node_trust.h"
#include "mpq/support/mpq_global.h"
#include "mpq/support/mpq_logger.h"
#include "session/zv_stat_report.h"
#include "socks/socks5_server.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"
#include "zv_quic_client.h"

#ifndef ZV_SDK_VERSION
// Defaults used only when the build does not define these values; GetVersionInfo prints them.
#define ZV_SDK_VERSION "dev_quick_engine_0.0.0.0"
#endif
#ifndef ZV_SDK_COMMIT
#define ZV_SDK_COMMIT "0000000000000000000000000000000000000000"
#endif

// Process-wide state: g_quic_mutex guards starting and stopping the engine and the SOCKS5 server,
// and g_error_mutex guards g_state_return and g_error_message.
zv_profile g_profile;
int32_t g_state_return;
zv_string g_error_message;
std::mutex g_quic_mutex;
std::mutex g_error_mutex;
std::mutex g_metric_mutex;

// Adapter handed to the logger: forwards each line to the user's log callback, when one is set,
// and always reports success.
static int user_log_buf(void *context, const char *line, size_t length) {
    zv_log_callback cb = g_profile.log_callback.load();
    if (cb) cb(context, line, (int)length);
    return 0;
}

static const mpq_logger_if user_logger_if = {user_log_buf};

// The caller holds g_error_mutex. The code is stored even when formatting fails; the message is
// then left empty.
static void store_error(int code, const char *format, va_list ap) {
    g_state_return = code;
    zv_string_destroy(&g_error_message);
    char *text = nullptr;
    if (vasprintf(&text, format, ap) >= 0) {
        zv_string_from_cstr(&g_error_message, text);
        free(text);
    }
}

// Records the error without calling the status callback and returns the negated code, so code 3
// gives -3.
int zv_refuse(int code, const char *format, ...) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    va_list ap;
    va_start(ap, format);
    store_error(code, format, ap);
    va_end(ap);
    return -code;
}

// The message is copied under the lock and the status callback runs after the lock is released, so
// a callback that calls GetError does not deadlock on g_error_mutex.
int zv_report_error(int code, const char *format, ...) {
    char *copy = nullptr;
    size_t copy_len = 0;
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        va_list ap;
        va_start(ap, format);
        store_error(code, format, ap);
        va_end(ap);
        if (g_error_message.data) {
            copy = strdup(g_error_message.data);
            copy_len = g_error_message.len;
        }
    }
    zv_status_callback cb = g_profile.status_callback.load();
    if (cb && copy) cb(g_profile.acc_context, code, copy, copy_len);
    free(copy);
    return -code;
}

void zv_clear_error() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_state_return = 0;
    zv_string_destroy(&g_error_message);
}

// The negated stored code: 0 after zv_clear_error, otherwise the same value the reporting call
// returned.
static int last_result() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    return -g_state_return;
}

// The error string is initialised before any error can be stored; a failed global init is only
// logged.
void zv_api_library_init() {
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        zv_string_init(&g_error_message);
    }
    if (mpq_global_init(MPQ_GLOBAL_CLIENT) != 0)
        ZV_LOG(MPQ_LOG_ERROR, "mpq_global_init failed");
}

void zv_api_library_cleanup() {
    mpq_global_cleanup();
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        zv_string_destroy(&g_error_message);
    }
    release_network_interface();
}

// Loops go when neither the engine nor the SOCKS5 server needs them.
static void destroy_loops() {
    if (g_profile.engine_loop) {
        destroy_message_loop(g_profile.engine_loop);
        g_profile.engine_loop = nullptr;
    }
    if (g_profile.stat_loop) {
        destroy_message_loop(g_profile.stat_loop);
        g_profile.stat_loop = nullptr;
    }
}


// Maps the profile's acceleration mode to the connection's scheduling mode.
static bool map_mode(int64_t mode, uint32_t *scheduler_mode) {
    // Example: mode 2 or 6 gives 255, mode 7 or 8 gives 6, and mode 1 gives 0 and is logged twice.
    // Any other mode returns false and leaves *scheduler_mode untouched.
    switch (mode) {
    case 1:
        *scheduler_mode = 0;
        ZV_LOG(MPQ_LOG_INFO, "Use mode: Default Bonding, enable_priority:%d", 0);
        break;
    case 2:
    case 6:
        *scheduler_mode = 255;
        break;
    case 7:
    case 8:
        *scheduler_mode = 6;
        break;
    default:
        return false;
    }
    ZV_LOG(MPQ_LOG_INFO, "Use mode: %d, enable_priority:%d", (int)*scheduler_mode, 0);
    return true;
}

// The host part of one "host:port" item: the text before its first colon,
// unless the item is an IPv6 address ("[a::b]:port", or bare with several
// colons), whose text is kept whole so that a refusal names it.
static std::string node_host_text(const std::string &item) {
    if (!item.empty() && item[0] == '[') {
        const size_t close = item.find(']');
        return close == std::string::npos ? item : item.substr(0, close + 1);
    }
    const size_t colon = item.find(':');
    if (colon != std::string::npos && item.find(':', colon + 1) != std::string::npos) return item;
    return item.substr(0, colon);
}

// Starts and the stops that end them (see zv_start_epoch).
static std::atomic<uint64_t> g_start_epoch{1};
// Counts starts from entry to return, including those still waiting for g_quic_mutex.
static std::atomic<int> g_starts_under_way{0};

uint64_t zv_start_epoch() { return g_start_epoch.load(); }

// A start captures the epoch first; any zv_cancel_starts after that bumps it, so the captured
// value no longer matches.
bool zv_start_cancelled(uint64_t epoch) { return g_start_epoch.load() != epoch; }

bool zv_cancel_starts() {
    // Read before the bump, so the result tells whether a start was running when this stop began.
    const bool under_way = g_starts_under_way.load() > 0;
    g_start_epoch.fetch_add(1);
    // Wakes a start that is blocked waiting for the node, so it sees the new epoch.
    zv_quic_wake_start_waiter();
    return under_way;
}

// StartMultipathCore under g_quic_mutex, with the token copied.
static int start_core_locked(const zv_core_profile &core, uint64_t epoch) {
    // First "host:port" item of the comma-separated list. The host's text is
    // only read: cutting it in place would write into the caller's memory.
    std::string list = core.remote_addr ? core.remote_addr : "";
    // Example: ",,a:1,b:2" gives start 2 and item "a:1". With no later comma, find returns npos
    // and substr stops at the end.
    size_t start = list.find_first_not_of(',');
    std::string item;
    if (start != std::string::npos) item = list.substr(start, list.find(',', start) - start);
    std::string host = node_host_text(item);
    in_addr v4{};
    // The engine speaks IPv4 only: anything but an IPv4 literal (an IPv6
    // address, a name) is refused here rather than dialled as 0.0.0.0.
    if (item.empty() || host.empty() || core.port == 0 ||
        inet_pton(AF_INET, host.c_str(), &v4) != 1)
        return zv_report_error(ZV_ERR_REMOTE_ADDR, "remote_addr parse error %s:%d",
                               item.empty() ? "null" : host.c_str(), (int)core.port);
    zv_string_from_cstr(&g_profile.host, host.c_str());
    g_profile.port = core.port;
    if (!zv_node_trust_get())
        ZV_LOG(MPQ_LOG_WARN,
               "the access node's certificate is not checked: no trust anchors or pins are set");
    if (!map_mode(core.mode, &g_profile.scheduler_mode))
        return zv_report_error(ZV_ERR_INVALID_MODE, "invalid mode: %d", (int)core.mode);
    g_profile.skip_pacer_schedule = 1;
    // Only an explicit 1 turns protection off; any other value keeps it.
    g_profile.cleartext = core.encryption_mode == 1;
    if (g_profile.cleartext)
        ZV_LOG(MPQ_LOG_WARN,
               "cleartext mode (encryption off): the session, access token included, crosses "
               "the network readable and unprotected; anyone on the path can read and forge it");

    // A loop left by a SOCKS5 server that outlived its engine is reused: the
    // server still runs on it.
    if (!g_profile.engine_loop) g_profile.engine_loop = init_message_loop();
    // A statistics loop is created only when a statistics callback was set before the start.
    if (g_profile.stat_callback.load() && !g_profile.stat_loop)
        g_profile.stat_loop = init_message_loop();
    g_profile.engine_ctx = zv_quic_init_and_connect(g_profile.engine_loop, g_profile.host.data,
                                                    g_profile.port, stat_user_callback, epoch);
    if (g_profile.engine_ctx) {
        g_profile.core_started = 1;
        zv_clear_error();
        return 0;
    }
    if (!g_profile.socks_started) destroy_loops();  // a failed start leaves no threads behind
    // Whatever error the failed connect stored, negated.
    int rc = last_result();
    // A failure must never read as success, even if nothing was reported.
    return rc != 0 ? rc : zv_report_error(ZV_ERR_CONNECT, "connect fail");
}

extern "C" {

int GetVersionInfo(void) {
    // snprintf cuts the version to 31 characters and the commit to 63.
    char version[32], commit[64], banner[1024];
    snprintf(version, sizeof(version), "%s", ZV_SDK_VERSION);
    snprintf(commit, sizeof(commit), "%s", ZV_SDK_COMMIT);
    snprintf(banner, sizeof(banner),
             "\r\n==============    ZVQUIC VERSION INFO   =================\r\n"
             "sdk_version     : %s \r\nsdk_commit      : %s \r\n"
             "=======================================================",
             version, commit);
    ZV_LOG(MPQ_LOG_INFO, "%s\n", banner);
    return 0;
}

// The caller owns the copy and frees it with FreeString; the result is null when no message is
// stored.
char *GetError(void) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    if (!g_error_message.data || g_error_message.len == 0) return nullptr;
    return strdup(g_error_message.data);
}

void FreeString(char **text) {
    // Sets the caller's pointer to null, so a second call does nothing.
    if (!text || !*text) return;
    free(*text);
    *text = nullptr;
}

// Sets the user log callback under g_quic_mutex and routes the logger through user_log_buf. A
// known level also goes to mpq_logger_lopt as "=name", so level 3 gives "=warn".
int InitLogService(zv_log_callback callback, int level) {
    std::lock_guard<std::mutex> lock(g_quic_mutex);
    g_profile.log_callback = callback;
    mpq_logger_init(&user_logger_if, nullptr, 1);
    const char *name = nullptr;
    switch (level) {
    case 0: name = "emerg"; break;
    case 2: name = "error"; break;
    case 3: name = "warn"; break;
    case 4: name = "info"; break;
    case 5: name = "debug"; break;
    default: break;  // 1 and unknown levels keep the current ones
    }
    if (name) {
        mpq_set_log_level(name);
        std::string opt = std::string("=") + name;
        mpq_logger_lopt(opt.c_str());
    }
    GetVersionInfo();
    return 0;
}

int InitMultipathService(zv_status_callback callback) {
    g_profile.status_callback = callback;
    return 0;
}

int InitStatService(zv_stat_callback callback, uint64_t interval_seconds) {
    g_profile.stat_callback = callback;
    g_profile.stat_interval = interval_seconds;
    return 0;
}

// The second parameter is ignored.
void InitNetworkService(zv_bind_callback callback, int) { g_profile.bind_callback = callback; }

int SetupContextAcc(void *context) {
    g_profile.acc_context = context;
    return 0;
}

int SetupContextRegister(void *context) {
    g_profile.register_context = context;
    return 0;
}

}  // extern "C"

int zv_start_multipath_core(zv_core_profile core, zv_debug_profile, uint64_t epoch) {
    // Counted before the lock is taken, so a stop that arrives while this start waits still sees a
    // start under way.
    struct UnderWay {
        UnderWay() { g_starts_under_way.fetch_add(1); }
        ~UnderWay() { g_starts_under_way.fetch_sub(1); }
    } under_way;
    std::lock_guard<std::mutex> lock(g_quic_mutex);
    // A stop came while this start waited for the lock.
    if (zv_start_cancelled(epoch))
        return zv_report_error(ZV_ERR_CONNECT, "connect fail: stopped before connected");
    if (g_profile.core_started)
        return zv_report_error(ZV_ERR_ALREADY_STARTED, "multipath core is started already");
    // The token stays in g_profile only for this call; it and the host are cleared afterwards,
    // whether the start succeeded or not.
    zv_string_destroy(&g_profile.token);
    zv_string_destroy(&g_profile.host);
    zv_string_from_cstr(&g_profile.token, core.token);
    int rc = start_core_locked(core, epoch);
    zv_string_destroy(&g_profile.token);
    zv_string_destroy(&g_profile.host);
    return rc;
}

extern "C" {

int StartMultipathCore(zv_core_profile core, zv_debug_profile debug) {
    // The epoch is read before the lock is taken, so a stop issued between the two cancels this
    // start.
    return zv_start_multipath_core(core, debug, zv_start_epoch());
}

int StopMultipathCore(void) {
    // A start that waits for the node gives up first; it holds the lock
    // until then.
    const bool ended_start = zv_cancel_starts();
    std::lock_guard<std::mutex> lock(g_quic_mutex);
    // No core is running but a start was under way: this stop ended that start, and it counts as
    // success.
    if (!g_profile.core_started && ended_start) {
        zv_clear_error();
        return 0;
    }
    if (!g_profile.core_started)
        return zv_report_error(ZV_ERR_NOT_STARTED, "Multipath Core is not started");
    zv_quic_destroy(g_profile.engine_ctx);
    g_profile.engine_ctx = nullptr;
    g_profile.core_started = 0;
    zv_string_destroy(&g_profile.token);
    zv_string_destroy(&g_profile.host);
    // The loops stay while the SOCKS5 server still runs on the engine loop.
    if (!g_profile.socks_started) destroy_loops();
    zv_clear_error();
    return 0;
}

int StartSocksProxy(const char *ip, int port, const char *user, const char *password) {
    int rc;
    {
        std::lock_guard<std::mutex> lock(g_quic_mutex);
        if (!g_profile.core_started)
            return zv_report_error(ZV_ERR_SOCKS5, "multipath core is not started");
        if (g_profile.socks_started)
            return zv_report_error(ZV_ERR_SOCKS5,
                                   "multipath core and socks5 server is started already");
        g_profile.socks_server =
            start_proxy_server(g_profile.engine_loop, ip, port, user, password);
        if (g_profile.socks_server) {
            g_profile.socks_started = 1;
            zv_clear_error();
        }
        // 0 only when the success branch cleared the error; after a failure it is the stored
        // negated code.
        rc = last_result();
    }
    zv_status_callback cb = g_profile.status_callback.load();
    // Code 0 through the status callback reports the proxy as up; the call is made outside the
    // lock.
    if (rc == 0 && cb) cb(g_profile.acc_context, 0, nullptr, 0);
    return rc;
}

int StopSocksProxy(void) {
    std::lock_guard<std::mutex> lock(g_quic_mutex);
    if (!g_profile.socks_started)
        return zv_report_error(ZV_ERR_SOCKS5, "sock proxy is not started");
    stop_proxy_server(g_profile.socks_server);
    g_profile.socks_server = nullptr;
    g_profile.socks_started = 0;
    // The loops go only when no core needs them.
    if (!g_profile.core_started) destroy_loops();
    zv_clear_error();
    return 0;
}

int GetConnectionID(char **out) {
    std::lock_guard<std::mutex> lock(g_quic_mutex);
    if (!out || !g_profile.engine_ctx || !g_profile.engine_loop)
        return zv_report_error(ZV_ERR_NOT_STARTED, "multipath-core instance is nil");
    mpq_cid cid{};
    if (!zv_quic_connection_id(g_profile.engine_ctx, &cid) || cid.len == 0)
        return zv_report_error(ZV_ERR_NO_CONNECTION, "multipath-core instance is nil");
    // Room for two characters per id byte plus a terminator; the caller frees the text with
    // FreeString.
    char *text = static_cast<char *>(malloc(2 * (size_t)cid.len + 1));
    if (!text) return zv_report_error(ZV_ERR_NO_CONNECTION, "multipath-core instance is nil");
    *out = mpq_cid2str(&cid, text);
    zv_clear_error();
    return 0;
}

int SetNetworkStatus(int interface_type, bool enable, const char *ip, const char *name) {
    std::lock_guard<std::mutex> lock(g_quic_mutex);
    // The interface is recorded even when no engine runs, and passed to the engine when one does;
    // the call always returns 0.
    interface_record *record = set_network_interface(interface_type, enable ? 1 : 0, ip, name);
    if (g_profile.engine_ctx) update_network_interface(g_profile.engine_ctx, record);
    return 0;
}

// Accepted and ignored: each of these returns 0 without doing anything.
int AddRule(zv_speed_mode_rule) { return 0; }
int StartTunDev(void *, void *, void *) { return 0; }
int StopTunDev(void) { return 0; }
int UpdateTCPDirect(bool) { return 0; }
int UpdateUDPDirect(bool) { return 0; }
int SendMessage(const char *, const char *) { return 0; }

}  // extern "C"
