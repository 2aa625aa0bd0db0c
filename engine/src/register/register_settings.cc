#include "register/register_settings.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_settings_mutex;
std::string g_ca_file;

const char *const kDefaults[3][2] = {
    {"reg1.prod.zvacc.invalid", "reg2.prod.zvacc.invalid"},
    {"reg1.test.zvacc.invalid", "reg2.test.zvacc.invalid"},
    {"reg1.pre.zvacc.invalid", "reg2.pre.zvacc.invalid"},
};
zv_register_endpoint g_endpoints[3][2];
bool g_loaded = false;

int env_index(int env) { return env == ZV_REG_ENV_PRE ? 2 : env == ZV_REG_ENV_TEST ? 1 : 0; }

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
    *out = e;
    return true;
}

void load_defaults_locked() {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++) parse_endpoint(kDefaults[i][j], &g_endpoints[i][j]);
    g_loaded = true;
}

}  // namespace

int zv_register_set_endpoints(int env, const char *first, const char *second) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (!g_loaded) load_defaults_locked();
    zv_register_endpoint parsed[2];
    const char *given[2] = {first, second};
    for (int j = 0; j < 2; j++)
        if (given[j] && *given[j] && !parse_endpoint(given[j], &parsed[j])) return -1;
    for (int j = 0; j < 2; j++)
        if (given[j] && *given[j]) g_endpoints[env_index(env)][j] = parsed[j];
    return 0;
}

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
