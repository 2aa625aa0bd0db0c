/*
 * Keeps two registration endpoints per environment and one CA file path in process-wide storage
 * guarded by g_settings_mutex. Every setter and getter except reset fills the endpoint table with
 * the parsed ".invalid" defaults on first use, so callers never see it empty; setters replace a
 * whole environment's pair at once.
 */
#include "register/register_settings.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace {

std::mutex g_settings_mutex;
// Never destroyed, as g_endpoints: a registration still running on a host's
// worker when the process exits may read them.
std::string &g_ca_file = *new std::string();

// Rows follow env_index (production, test, pre-release), and each row's two columns are the first
// and second endpoint.
const char *const kDefaults[3][2] = {
    {"reg1.prod.zvacc.invalid", "reg2.prod.zvacc.invalid"},
    {"reg1.test.zvacc.invalid", "reg2.test.zvacc.invalid"},
    {"reg1.pre.zvacc.invalid", "reg2.pre.zvacc.invalid"},
};
zv_register_endpoint (*const g_endpoints)[2] = new zv_register_endpoint[3][2];
bool g_loaded = false;

int env_index(int env) { return env == ZV_REG_ENV_PRE ? 2 : env == ZV_REG_ENV_TEST ? 1 : 0; }

// Splits at the last colon: "host:8443" gives host "host" and port 8443, while "host:" or "host:0"
// is rejected. Without a colon the port stays 443. out is written only on success.
bool parse_endpoint(const std::string &text, zv_register_endpoint *out) {
    if (text.empty()) return false;
    zv_register_endpoint e;
    e.text = text;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        e.host = text;
    } else {
        std::string port = text.substr(colon + 1);
        char *end = nullptr;
        long p = strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || p < 1 || p > 65535) return false;
        e.host = text.substr(0, colon);
        e.port = (int)p;
    }
    if (e.host.empty()) return false;
    // A host name or an IPv4 address: no scheme, path, blank or bracket.
    for (char c : e.host)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-') return false;
    *out = e;
    return true;
}

void load_defaults_locked() {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++) parse_endpoint(kDefaults[i][j], &g_endpoints[i][j]);
    g_loaded = true;
}

}  // namespace

bool zv_register_endpoint_parse(const char *text, zv_register_endpoint *out) {
    return text && parse_endpoint(text, out);
}

bool zv_register_is_placeholder(const zv_register_endpoint &e) {
    constexpr std::string_view kSuffix = ".invalid";
    return e.host.size() >= kSuffix.size() &&
           e.host.compare(e.host.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

int zv_register_set_endpoints(int env, const char *first, const char *second) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (!g_loaded) load_defaults_locked();
    const int i = env_index(env);
    // Both texts are parsed into locals first, so a bad second endpoint leaves the first unchanged
    // too.
    zv_register_endpoint parsed[2];
    const char *given[2] = {first, second};
    for (int j = 0; j < 2; j++)
        if (!parse_endpoint(given[j] && *given[j] ? given[j] : kDefaults[i][j], &parsed[j]))
            return -1;
    g_endpoints[i][0] = parsed[0];
    g_endpoints[i][1] = parsed[1];
    return 0;
}

// Puts every environment back to its defaults; the CA file is left as set.
void zv_register_reset_endpoints() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    load_defaults_locked();
}

void zv_register_get_endpoints(int env, zv_register_endpoint out[2]) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (!g_loaded) load_defaults_locked();
    out[0] = g_endpoints[env_index(env)][0];
    out[1] = g_endpoints[env_index(env)][1];
}

void zv_register_set_ca_file(const char *path) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_ca_file = path ? path : "";
}

std::string zv_register_ca_file() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_ca_file;
}
