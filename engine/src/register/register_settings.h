// register_settings: where registration and the SLA fetch go. Each
// environment (-2 pre-release, -1 test, anything else production) has two
// service endpoints, each a host name or IPv4 address with an optional
// ":port" (443 when absent). The defaults are placeholders under ".invalid",
// which resolve nowhere; the host (or a test) sets the real ones. An
// optional CA file adds trust anchors beside the system's for the service's
// certificate. Any thread; guarded by the settings' own mutex.
#pragma once

#include <string>

enum {
    ZV_REG_ENV_PRE = -2,
    ZV_REG_ENV_TEST = -1,
    ZV_REG_ENV_PROD = 0,
};

struct zv_register_endpoint {
    std::string host;  // as set, without port
    int port = 443;
    std::string text;  // as set: "host" or "host:port"
};

// "host" or "host:port": a host name or IPv4 address and a port 1..65535.
bool zv_register_endpoint_parse(const char *text, zv_register_endpoint *out);
// The endpoint is one of the defaults' placeholders under ".invalid".
bool zv_register_is_placeholder(const zv_register_endpoint &e);

// Sets both endpoints of env; NULL or "" puts that one back to its default.
// -1, with nothing changed, when an endpoint does not parse; else 0.
int zv_register_set_endpoints(int env, const char *first, const char *second);
void zv_register_reset_endpoints();
void zv_register_get_endpoints(int env, zv_register_endpoint out[2]);
// PEM file of extra trust anchors; NULL or "" for none.
void zv_register_set_ca_file(const char *path);
std::string zv_register_ca_file();
