/* Loads libZvVadAZU.so as a C host would and drives the exported interface
 * with bad profiles: every call must return its code and keep its text. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_engine.h"

static int failures;
static long last_status_code = -1;
static char last_status_text[256];

static void on_status(void *ctx, long code, const char *text, size_t len) {
    (void)ctx;
    last_status_code = code;
    snprintf(last_status_text, sizeof(last_status_text), "%.*s", (int)len, text ? text : "");
}

#define LOAD(name) \
    __typeof__(&name) p_##name = (__typeof__(&name))dlsym(lib, #name); \
    if (!p_##name) { fprintf(stderr, "missing symbol %s\n", #name); return 1; }

static void expect(const char *what, int got, int want, char *err, const char *want_text) {
    int ok = got == want && err && strcmp(err, want_text) == 0 &&
             last_status_code == -want && strcmp(last_status_text, want_text) == 0;
    printf("%-28s rc=%d text=\"%s\" status=%ld %s\n", what, got, err ? err : "(null)",
           last_status_code, ok ? "ok" : "FAILED");
    if (!ok) failures++;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: c_host_check path/to/libZvVadAZU.so\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    LOAD(InitMultipathService) LOAD(StartMultipathCore) LOAD(StopMultipathCore)
    LOAD(StartSocksProxy) LOAD(StopSocksProxy) LOAD(GetError) LOAD(FreeString)
    LOAD(GetConnectionID)

    p_InitMultipathService(on_status);
    char addr[] = "1.2.3.4:443";
    char empty[] = "";
    zv_debug_profile debug = {0, 0, NULL};
    struct {
        const char *what;
        const char *addr;
        int64_t port, mode;
        int want;
        const char *text;
    } cases[] = {
        {"no remote address", empty, 443, 2, -103, "remote_addr parse error null:443"},
        {"port 0", addr, 0, 2, -103, "remote_addr parse error 1.2.3.4:0"},
        {"unknown mode", addr, 443, 3, -104, "invalid mode: 3"},
        {"no engine reachable", addr, 443, 2, -101, "connect fail"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        zv_core_profile core;
        memset(&core, 0, sizeof(core));
        core.remote_addr = cases[i].addr;
        core.port = cases[i].port;
        core.mode = cases[i].mode;
        int rc = p_StartMultipathCore(core, debug);
        char *err = p_GetError();
        expect(cases[i].what, rc, cases[i].want, err, cases[i].text);
        p_FreeString(&err);
        if (err) failures++;
    }

    struct {
        const char *what;
        int (*call)(void);
        int want;
        const char *text;
    } stops[] = {
        {"stop before start", p_StopMultipathCore, -200, "Multipath Core is not started"},
        {"stop proxy not started", p_StopSocksProxy, -109, "sock proxy is not started"},
    };
    for (size_t i = 0; i < sizeof(stops) / sizeof(stops[0]); ++i) {
        int rc = stops[i].call();
        char *err = p_GetError();
        expect(stops[i].what, rc, stops[i].want, err, stops[i].text);
        p_FreeString(&err);
    }

    int rc = p_StartSocksProxy("127.0.0.1", 1080, NULL, NULL);
    char *err = p_GetError();
    expect("SOCKS5 before the core", rc, -109, err, "multipath core is not started");
    p_FreeString(&err);

    rc = p_GetConnectionID(NULL);
    err = p_GetError();
    expect("connection id, no engine", rc, -200, err, "multipath-core instance is nil");
    p_FreeString(&err);

    p_FreeString(NULL);
    /* No dlclose: unloading libevent with the library would turn its
     * process-wide lock records into reported leaks. */
    printf("c_host_check: %d failure(s)\n", failures);
    return failures ? 1 : 0;
}
