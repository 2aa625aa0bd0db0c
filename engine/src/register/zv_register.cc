/*
 * Registers the engine with the service and fetches its SLA configuration, both on the caller's
 * thread. run_register reads data_key and uuid from the request and takes the access data from the
 * host's cache when register_cache_check accepts it; otherwise it POSTs to the environment's
 * endpoints interface by interface. It then pings the access points, picks one, writes the result
 * JSON into *out and passes the chosen detect address to the probe sink. Failures show in the
 * result's Code and in the exported last error, written under g_error_mutex, and a whole
 * registration holds g_quic_mutex.
 */
#include "register/zv_register.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "http/ft_http.h"
#include "mpq/support/mpq_logger.h"
#include "register/register_settings.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"

namespace {

std::atomic<zv_probe_sink> g_probe_sink{nullptr};

// The last error of the exported interface, as registration writes it: code
// and text as given, no status callback.
void set_last_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted into a heap buffer first and copied in under the lock. When formatting
// fails, the old message is still cleared, leaving the new code with empty text.
void set_last_error(int code, const char *format, ...) {
    char *text = nullptr;
    va_list ap;
    va_start(ap, format);
    if (vasprintf(&text, format, ap) < 0) text = nullptr;
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_state_return = code;
    zv_string_destroy(&g_error_message);
    if (text) zv_string_from_cstr(&g_error_message, text);
    free(text);
}

// Reads one required string of the request or the cache; prints the
// failure on standard output as the host's log of it expects.
bool required_string(const cJSON *obj, const char *key, std::string *out) {
    // cJSON finds nothing in a null object, so request or cache text that did not parse fails here
    // on its first key with "parse error".
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!v) {
        printf("[%s] parse error\n", key);
        return false;
    }
    if (!cJSON_IsString(v) || !v->valuestring) {
        printf("[%s] Wrong type, the correct type is a string type\n", key);
        return false;
    }
    *out = v->valuestring;
    return true;
}

// The service's code negated; the most negative int has no negation.
int negated(int code) { return code == INT_MIN ? INT_MAX : -code; }

// Only dotted IPv4 text counts; a name or IPv6 text goes through the name lookup below.
bool is_ipv4_text(const std::string &s) {
    struct in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Returns a strdup copy of cJSON's printed text, released with free; null when either step fails.
char *print_and_copy(cJSON *json) {
    char *text = cJSON_Print(json);
    char *copy = text ? strdup(text) : nullptr;
    free(text);
    return copy;
}

struct list_deleter {
    void operator()(interface_record *l) const { free_addr_list(l); }
};

struct client_deleter {
    void operator()(ft_http_client *c) const { ft_http_destroy(c); }
};
using http_client = std::unique_ptr<ft_http_client, client_deleter>;

// The shared client logs through the engine's logger and looks names up and
// binds interfaces the engine's way.
void engine_http_log(int error, const char *text) {
    ZV_LOG(error ? MPQ_LOG_ERROR : MPQ_LOG_DEBUG, "%s", text);
}

// Installed once per process, on the first client made by either registration or the SLA fetch.
void install_http_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        ft_http_hooks hooks{};
        hooks.log = engine_http_log;
        hooks.resolve = resolve_domain;
        hooks.bind_if = bind_if_name;
        ft_http_set_hooks(hooks);
    });
}

// The timeout is given in seconds and passed on in milliseconds; zero or negative passes 0. The CA
// file is read for every client, so a change applies from the next call on.
http_client new_client(int timeout_seconds) {
    install_http_hooks();
    http_client c(ft_http_new());
    if (!c) return c;
    ft_http_set_timeout(c.get(), timeout_seconds > 0 ? timeout_seconds * 1000 : 0);
    std::string ca = zv_register_ca_file();
    if (!ca.empty()) ft_http_set_ca_file(c.get(), ca.c_str());
    return c;
}

void log_env(int env) {
    if (env == ZV_REG_ENV_PRE)
        ZV_LOG(MPQ_LOG_ERROR, "Register to pre env");
    else if (env == ZV_REG_ENV_TEST)
        ZV_LOG(MPQ_LOG_ERROR, "Register to test env");
    else
        ZV_LOG(MPQ_LOG_ERROR, "Register to prod env");
}

// multi selects the interface list from get_unicast_interfaces and per-interface name lookups; out
// receives the result text.
struct register_call {
    const char *request;
    int env;
    zv_register_cache_get get_cache;
    zv_register_cache_set set_cache;
    int timeout_seconds;
    char **out;
    bool multi;
};

// The HTTPS phase over the interfaces in list order until a reply gives 0.
void register_over_https(const register_call &call, const std::string &data_key,
                         const std::string &uuid, bool qolm, const interface_record *interfaces,
                         access_record *record) {
    // record->code enters as -11. Each interface tries the first endpoint, then the second, and
    // the first reply from either ends its turn. The outer loop stops once a reply gives 0, so a
    // service error or a missing reply moves on to the next interface, and the last attempt's code
    // is what stays.
    zv_register_endpoint endpoints[2];
    zv_register_get_endpoints(call.env, endpoints);
    cJSON *body_json = cJSON_CreateObject();
    cJSON_AddStringToObject(body_json, "data_key", data_key.c_str());
    cJSON_AddStringToObject(body_json, "uuid", uuid.c_str());
    char *body = cJSON_Print(body_json);
    cJSON_Delete(body_json);
    if (!body) return;
    const char *path = qolm ? "/zv/registerForQolm" : "/zv/sdkRegister";
    for (const interface_record *ifr = interfaces; ifr && record->code != 0; ifr = ifr->next) {
        // An empty name means no binding: the zeroed single record of run_register posts without
        // naming an interface.
        const char *if_name = ifr->ifa_name[0] ? ifr->ifa_name : nullptr;
        for (const zv_register_endpoint &ep : endpoints) {
            if (zv_register_is_placeholder(ep)) {
                // The defaults resolve nowhere: say so rather than fail on a lookup.
                ZV_LOG(MPQ_LOG_WARN,
                       "registration endpoint %s is a placeholder: the host has not set the "
                       "registration endpoints",
                       ep.text.c_str());
                set_last_error(0,
                               "registration endpoint %s is a placeholder: set the registration "
                               "endpoints",
                               ep.text.c_str());
                record->code = -12;
                continue;
            }
            // An address needs no lookup; a name is asked through the interface.
            std::string address = ep.host;
            if (!is_ipv4_text(ep.host)) {
                // In single mode the name is looked up without an interface; a null answer leaves
                // the host name itself in the URL.
                char *found = test_dns_query(ep.host.c_str(), call.multi ? ifr : nullptr);
                if (found) address = found;
                free(found);
            }
            http_client client = new_client(call.timeout_seconds);
            if (!client) continue;
            // The URL may carry the looked-up address, so the host name is passed separately as
            // the server name.
            ft_http_set_server_name(client.get(), ep.host.c_str());
            std::string url = "https://" + address + ":" + std::to_string(ep.port) + path;
            // The length counts the terminating NUL of the printed body, so that byte is sent too.
            const char *reply = ft_http_sync_post_request(
                client.get(), url.c_str(), body, strlen(body) + 1, FT_HTTP_METHOD_POST, if_name);
            if (!reply) {
                set_last_error(0, "http error %d", ft_http_get_error_code(client.get()));
                record->code = -12;
                continue;
            }
            register_reply r =
                register_reply_parse(reply, ft_http_get_body_length(client.get()), record);
            // Only a non-zero service code or an unreadable reply writes the last error; a
            // successful reply leaves it as it was.
            if (!r.error_text.empty()) set_last_error(r.error_code, "%s", r.error_text.c_str());
            record->code = r.code;
            if (r.code == 0 && call.set_cache) {
                // The reply is parsed again because register_reply_parse frees its own tree. The
                // cache keeps data_key, uuid and a copy of "data", the shape register_cache_check
                // reads back.
                cJSON *parsed = cJSON_ParseWithLength(reply, ft_http_get_body_length(client.get()));
                cJSON *cache = cJSON_CreateObject();
                cJSON_AddStringToObject(cache, "data_key", data_key.c_str());
                cJSON_AddStringToObject(cache, "uuid", uuid.c_str());
                cJSON *data = cJSON_GetObjectItemCaseSensitive(parsed, "data");
                if (data) cJSON_AddItemToObject(cache, "data", cJSON_Duplicate(data, 1));
                char *text = cJSON_Print(cache);
                if (text) call.set_cache(g_profile.register_context, text);
                free(text);
                cJSON_Delete(cache);
                cJSON_Delete(parsed);
            }
            break;  // a reply ends this interface's turn, whatever it said
        }
    }
    free(body);
}

// Returns -3 for a null request or out, and -1007 for a request without both strings. It returns
// -28 when no item has an average RTT below ACCESS_RTT_NONE, and otherwise the cache's or last
// HTTPS attempt's code. *out is written on every path except a null out.
int run_register(const register_call &call) {
    std::lock_guard<std::mutex> engine_lock(g_quic_mutex);
    ft_http_init();
    if (!call.request || !call.out) {
        ZV_LOG(MPQ_LOG_ERROR, "register request is null");
        if (call.out) *call.out = strdup("{\n\t\"Code\":\t-3\n}");
        return -3;
    }

    access_record record;
    std::string data_key, uuid;
    bool qolm = false;
    {
        cJSON *req = cJSON_Parse(call.request);
        bool ok =
            required_string(req, "data_key", &data_key) && required_string(req, "uuid", &uuid);
        const cJSON *q = cJSON_GetObjectItemCaseSensitive(req, "qolm_ip");
        // Any non-empty qolm_ip string switches the path to /zv/registerForQolm; its value is not
        // sent.
        qolm = cJSON_IsString(q) && q->valuestring && q->valuestring[0];
        cJSON_Delete(req);
        if (!ok) record.code = -1007;
    }

    std::unique_ptr<interface_record, list_deleter> interfaces;
    message_loop *loop = nullptr;
    int chosen = -1;
    if (record.code != -1007) {
        log_env(call.env);
        if (call.multi) {
            interfaces.reset(get_unicast_interfaces());
        } else {
            // Single mode uses one zeroed IPv4 record with an empty name. If calloc fails the list
            // is null, the HTTPS loop runs no turn, and a cache miss ends with -11.
            auto *one = static_cast<interface_record *>(calloc(1, sizeof(interface_record)));
            if (one) one->addr.ss_family = AF_INET;
            interfaces.reset(one);
        }

        const char *cached = call.get_cache ? call.get_cache(g_profile.register_context) : nullptr;
        // Without a get_cache callback the check counts as -1; the wall clock is the expiry
        // reference.
        int cache_rc = call.get_cache ? register_cache_check(cached, data_key, uuid, &record,
                                                             (int64_t)time(nullptr))
                                      : -1;
        if (cache_rc != 0) {
            // Set back to -11 before the HTTPS phase, whose interface loop runs only while the
            // code is non-zero.
            record.code = -11;
            register_over_https(call, data_key, uuid, qolm, interfaces.get(), &record);
        }
        if (record.code == 0) {
            // The loop lives until the end of the call. With no loop nothing is pinged, and
            // choose_access_item then finds an item only if one already has an average below
            // ACCESS_RTT_NONE.
            loop = init_message_loop();
            if (loop) update_access_point(loop, &record, interfaces.get());
            chosen = choose_access_item(record);
            if (chosen < 0) {
                record.message = "access addr error";
                record.code = -28;
            }
        }
    }

    if (record.code == 0) {
        // chosen is non-negative here, because code 0 is reached only through the branch that sets
        // -28 when it is not.
        const access_item &best = record.items[(size_t)chosen];
        cJSON *result = cJSON_CreateObject();
        cJSON_AddStringToObject(result, "Token", record.token.c_str());
        cJSON_AddStringToObject(result, "IpLibrary", record.ip_library.c_str());
        cJSON_AddNumberToObject(result, "IpLibraryExpireTime",
                                (double)record.ip_library_expire_time);
        cJSON_AddNumberToObject(result, "Code", 0);
        cJSON_AddStringToObject(result, "ErrorMsg", record.message.c_str());
        cJSON_AddBoolToObject(result, "IsRegistered", 1);
        // Both arrays hold the one chosen item, not the whole list.
        cJSON *detect = cJSON_AddArrayToObject(result, "DetectInfos");
        cJSON_AddItemToArray(detect, access_item_to_json(best));
        cJSON *pub = cJSON_AddArrayToObject(result, "PublicInfos");
        cJSON_AddItemToArray(pub, access_item_to_json(best));
        *call.out = print_and_copy(result);
        cJSON_Delete(result);
        // The result carries the token: its text is not logged.
        ZV_LOG(MPQ_LOG_DEBUG, "JSON string: %zu bytes, access point %s:%d",
               *call.out ? strlen(*call.out) : (size_t)0, best.detect_addr.c_str(),
               best.detect_port);
        // The probe points into record's strings, which outlive the sink call.
        zv_probe_addr probe = {best.detect_addr.c_str(), best.detect_port};
        zv_probe_sink sink = g_probe_sink.load();
        (sink ? sink : AddProbeAddrs)(&probe, 1);
    } else {
        cJSON *result = cJSON_CreateObject();
        cJSON_AddNumberToObject(result, "Code", record.code);
        *call.out = print_and_copy(result);
        ZV_LOG(MPQ_LOG_DEBUG, "Register Faild JSON String: %s", *call.out ? *call.out : "");
        cJSON_Delete(result);
    }
    if (loop) destroy_message_loop(loop);
    return record.code;
}

}  // namespace

void zv_register_set_probe_sink(zv_probe_sink sink) { g_probe_sink = sink; }

// A reply without a numeric "code" and a string "message", including text that does not parse,
// gives -1007 with error code 0. A non-zero code is negated, with 6 becoming -21, and the message
// can override it. Code 3 with "context deadline exceeded" gives -12, and "sdk register failed"
// gives -21 even when both phrases appear. The error text is then, for example, "http error -12
// message " followed by the message.
register_reply register_reply_parse(const char *text, size_t len, access_record *record) {
    register_reply r;
    cJSON *reply = text ? cJSON_ParseWithLength(text, len) : nullptr;
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(reply, "code");
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(reply, "message");
    if (!cJSON_IsNumber(code) || !cJSON_IsString(message) || !message->valuestring) {
        r.code = -1007;
        r.error_code = 0;
        r.error_text = "json parse error";
        cJSON_Delete(reply);
        return r;
    }
    int t = code->valueint;
    if (t != 0) {
        std::string msg = message->valuestring;
        int result = t == 6 ? -21 : negated(t);
        if (msg.find("context deadline exceeded") != std::string::npos) result = -12;
        if (msg.find("sdk register failed") != std::string::npos) result = -21;
        r.code = result;
        r.error_code = result;
        // 64 bytes hold the fixed prefix with any int; the message is appended afterwards as a
        // std::string.
        char line[64];
        snprintf(line, sizeof(line), "http error %d message ", result);
        r.error_text = line + msg;
        record->message = msg;
    } else {
        r.code =
            access_data_parse(cJSON_GetObjectItemCaseSensitive(reply, "data"), record, false, 0);
    }
    cJSON_Delete(reply);
    return r;
}

// Null or empty text gives -2 before parsing, and text that does not parse fails the first
// required_string and gives -1007. Only a match goes on to the expiry-checked parse.
int register_cache_check(const char *cached, const std::string &data_key, const std::string &uuid,
                         access_record *record, int64_t now_sec) {
    if (!cached || !*cached) return -2;
    cJSON *cache = cJSON_Parse(cached);
    std::string key, id;
    int rc;
    if (!required_string(cache, "data_key", &key) || !required_string(cache, "uuid", &id)) {
        rc = -1007;
    } else if (key != data_key || id != uuid) {
        // Only the same data key and uuid, character for character.
        rc = -1;
    } else {
        rc = access_data_parse(cJSON_GetObjectItemCaseSensitive(cache, "data"), record, true,
                               now_sec);
    }
    cJSON_Delete(cache);
    return rc;
}

extern "C" {

// Single mode: one unbound IPv4 record, and name lookups without an interface.
int ZvRegister(const char *request, int env, zv_register_cache_get get_cache,
               zv_register_cache_set set_cache, int timeout_seconds, char **out) {
    return run_register({request, env, get_cache, set_cache, timeout_seconds, out, false});
}

// Multi mode: each unicast interface in turn, passed to both the POST and the name lookup.
int ZvMultiRegister(const char *request, int env, zv_register_cache_get get_cache,
                    zv_register_cache_set set_cache, int timeout_seconds, char **out) {
    return run_register({request, env, get_cache, set_cache, timeout_seconds, out, true});
}

// Posts the request as is, unbound, to each non-placeholder endpoint with one shared client, until
// a reply has a numeric code, a string message and a data item. A non-zero code sets *out to null
// and is returned negated; zero puts a copy of data in *out. With no such reply or a null out, it
// returns 0, leaves *out untouched and sets the last error to code 0 with empty text. It does not
// take g_quic_mutex.
int GetSlaConfig(const char *request, int env, int timeout_seconds, char **out) {
    if (!request) return -3;
    zv_register_endpoint endpoints[2];
    zv_register_get_endpoints(env, endpoints);
    http_client client = new_client(timeout_seconds);
    int result = 0;
    bool answered = false;
    for (const zv_register_endpoint &ep : endpoints) {
        if (!client) break;
        if (zv_register_is_placeholder(ep)) continue;
        // ep.text goes into the URL unchanged, so the client resolves the name itself and a port
        // appears only when one was set.
        std::string url = "https://" + ep.text + "/zv/getConfig";
        const char *reply = ft_http_sync_post_request(
            client.get(), url.c_str(), request, strlen(request) + 1, FT_HTTP_METHOD_POST, nullptr);
        cJSON *json =
            reply ? cJSON_ParseWithLength(reply, ft_http_get_body_length(client.get())) : nullptr;
        const cJSON *code = cJSON_GetObjectItemCaseSensitive(json, "code");
        const cJSON *message = cJSON_GetObjectItemCaseSensitive(json, "message");
        cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
        if (cJSON_IsNumber(code) && cJSON_IsString(message) && message->valuestring && data &&
            out) {
            answered = true;
            if (code->valueint != 0) {
                *out = nullptr;
                result = negated(code->valueint);
                set_last_error(result, "reponse code is %d msg is %s", result,
                               message->valuestring);
            } else {
                *out = print_and_copy(data);
                result = 0;
                set_last_error(0, "%s", "");
            }
        }
        cJSON_Delete(json);
        if (answered) break;
    }
    if (!answered) set_last_error(0, "%s", "");
    return result;
}

}  // extern "C"
