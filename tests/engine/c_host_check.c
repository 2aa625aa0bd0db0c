/* Loads libZvVadAZU.so as a C host would and drives the exported interface:
 * bad profiles and calls in the wrong order must return their code and keep
 * their text; against a test access node it launches, the core starts,
 * reports its connection ID and stops, and a refused token fails. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zv_engine.h"

/* Counts failed checks; main's exit status is nonzero when any check failed. */
static int failures;
/* -1 means the status callback has not been called yet. */
static long last_status_code = -1;
static char last_status_text[256];

/* Keeps the latest status. The text is limited by len because it need not be zero-terminated, and
   is cut to 255 characters. */
static void on_status(void *ctx, long code, const char *text, size_t len) {
    (void)ctx;
    last_status_code = code;
    snprintf(last_status_text, sizeof(last_status_text), "%.*s", (int)len, text ? text : "");
}

/* Declares p_<name> with the header's own function type, resolved through dlsym. A missing symbol
   returns 1, so the macro works only inside main. */
#define LOAD(name) \
    __typeof__(&name) p_##name = (__typeof__(&name))dlsym(lib, #name); \
    if (!p_##name) { fprintf(stderr, "missing symbol %s\n", #name); return 1; }

/* A check passes only when rc equals want, GetError gives exactly want_text, and the status
   callback got -want with the same text. For example, want -103 expects status 103. */
static void expect(const char *what, int got, int want, char *err, const char *want_text) {
    int ok = got == want && err && strcmp(err, want_text) == 0 &&
             last_status_code == -want && strcmp(last_status_text, want_text) == 0;
    printf("%-28s rc=%d text=\"%s\" status=%ld %s\n", what, got, err ? err : "(null)",
           last_status_code, ok ? "ok" : "FAILED");
    if (!ok) failures++;
}

/* Starts the access node on a free loopback port with one good token; its
 * port, or 0. */
static pid_t node_pid;
/* mkstemp replaces the X's in place, so stop_node later unlinks the real name. */
static char tokens_path[] = "/tmp/c_host_check_XXXXXX";

/* Writes "tok-good\n" (9 bytes) as the only token. It forks the node with stdout on a pipe and
   reads its first line. */
static int start_node(const char *bin) {
    int fd = mkstemp(tokens_path);
    if (fd < 0 || write(fd, "tok-good\n", 9) != 9) return 0;
    close(fd);
    int out[2];
    if (pipe(out) != 0) return 0;
    node_pid = fork();
    if (node_pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(bin, bin, "--listen", "127.0.0.1:0", "--tokens", tokens_path, (char *)NULL);
        /* If exec fails the child exits and the pipe closes, so the read sees an empty line and
           the function returns 0. */
        _exit(127);
    }
    close(out[1]);
    char line[128];
    size_t n = 0;
    char ch;
    while (n + 1 < sizeof(line) && read(out[0], &ch, 1) == 1 && ch != '\n') line[n++] = ch;
    line[n] = 0;
    close(out[0]);
    const char *colon = strrchr(line, ':');
    return strncmp(line, "listening ", 10) == 0 && colon ? atoi(colon + 1) : 0;
}

/* Stops the node only if it was forked, and always removes the token file. */
static void stop_node(void) {
    if (node_pid > 0) {
        kill(node_pid, SIGTERM);
        waitpid(node_pid, NULL, 0);
    }
    unlink(tokens_path);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: c_host_check path/to/libZvVadAZU.so path/to/access_node\n");
        return 2;
    }
    /* RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here
       rather than on first call. */
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    LOAD(InitMultipathService) LOAD(StartMultipathCore) LOAD(StopMultipathCore)
    LOAD(StartSocksProxy) LOAD(StopSocksProxy) LOAD(GetError) LOAD(FreeString)
    LOAD(GetConnectionID)
    LOAD(ZvSetRegisterEndpoints) LOAD(ZvSetRegisterCaFile) LOAD(ZvSetNodeTrust)

    p_InitMultipathService(on_status);
    char addr[] = "127.0.0.1:443";
    char empty[] = "";
    /* The debug profile is all zero with no path, and is shared by every start. */
    zv_debug_profile debug = {0, 0, NULL};
    struct {
        const char *what;
        const char *addr;
        int64_t port, mode;
        int want;
        const char *text;
    } cases[] = {
        {"no remote address", empty, 443, 2, -103, "remote_addr parse error null:443"},
        {"port 0", addr, 0, 2, -103, "remote_addr parse error 127.0.0.1:0"},
        {"unknown mode", addr, 443, 3, -104, "invalid mode: 3"},
    };
    /* The core profile is zeroed first so any field a case does not set stays empty. An empty
       address is reported as null in the text. */
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        zv_core_profile core;
        memset(&core, 0, sizeof(core));
        core.remote_addr = cases[i].addr;
        core.port = cases[i].port;
        core.mode = cases[i].mode;
        int rc = p_StartMultipathCore(core, debug);
        char *err = p_GetError();
        expect(cases[i].what, rc, cases[i].want, err, cases[i].text);
        /* FreeString must set err back to NULL; a non-null err afterwards counts as a failure. */
        p_FreeString(&err);
        if (err) failures++;
    }

    /* Each call happens with nothing started, so each must fail with its own code and text. */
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

    /* A NULL out pointer must still return -200 and set the error text. */
    rc = p_GetConnectionID(NULL);
    err = p_GetError();
    expect("connection id, no engine", rc, -200, err, "multipath-core instance is nil");
    p_FreeString(&err);

    /* FreeString(NULL) must return without crashing. */
    p_FreeString(NULL);

    /* Host settings: a refusal names its reason as the last error and does
     * not reach the status callback; good values are taken. */
    last_status_code = 0;
/* With want_text NULL the call must return 0; otherwise it must return -ZV_ERR_SETTING with
   exactly that text. Either way last_status_code stays 0, which shows settings never reach the
   status callback. */
#define SETTING(what, call, want_text)                                                      \
    do {                                                                                    \
        int src = (call);                                                                   \
        char *why = p_GetError();                                                           \
        const char *want = (want_text);                                                     \
        int sok = (want ? src == -ZV_ERR_SETTING && why && strcmp(why, want) == 0 : src == 0) && \
                  last_status_code == 0;                                                    \
        printf("%-28s rc=%d text=\"%s\" %s\n", what, src, why ? why : "(null)",            \
               sok ? "ok" : "FAILED");                                                      \
        failures += !sok;                                                                   \
        p_FreeString(&why);                                                                 \
    } while (0)
    SETTING("bad registration endpoint", p_ZvSetRegisterEndpoints(0, "reg.example.com:99999", NULL),
            "registration endpoint \"reg.example.com:99999\" is not host or host:port");
    SETTING("unreadable CA file", p_ZvSetRegisterCaFile("/nonexistent/ca.pem"),
            "registration CA file /nonexistent/ca.pem: cannot be read");
    SETTING("bad pin", p_ZvSetNodeTrust(NULL, "abc"),
            "node trust refused: pin \"abc\" is not a SHA-256 digest of 64 hex digits");
    SETTING("good endpoints", p_ZvSetRegisterEndpoints(-1, "reg.example.com", "reg2.example.com:8443"),
            NULL);
    SETTING("endpoints back to defaults", p_ZvSetRegisterEndpoints(-1, NULL, NULL), NULL);
    SETTING("no node trust", p_ZvSetNodeTrust(NULL, NULL), NULL);

    /* Everything below needs a node; if it did not start, one failure is counted and the node
       checks are skipped. */
    int port = start_node(argv[2]);
    if (!port) {
        printf("access node did not start FAILED\n");
        failures++;
    } else {
        char node_addr[64];
        snprintf(node_addr, sizeof(node_addr), "127.0.0.1:%d", port);
        zv_core_profile core;
        memset(&core, 0, sizeof(core));
        core.remote_addr = node_addr;
        core.port = port;
        core.mode = 2;
        core.token = "tok-good";
        rc = p_StartMultipathCore(core, debug);
        char *id = NULL;
        int id_rc = rc == 0 ? p_GetConnectionID(&id) : -1;
        /* A successful start must give a 16-character connection ID. */
        int ok = rc == 0 && id_rc == 0 && id && strlen(id) == 16;
        printf("%-28s rc=%d id=%s %s\n", "start against the node", rc, id ? id : "(null)",
               ok ? "ok" : "FAILED");
        failures += !ok;
        p_FreeString(&id);
        rc = p_StopMultipathCore();
        printf("%-28s rc=%d %s\n", "stop", rc, rc == 0 ? "ok" : "FAILED");
        failures += rc != 0;

        /* The same profile with a token the node's file does not list must be refused with -105. */
        core.token = "tok-bad";
        rc = p_StartMultipathCore(core, debug);
        err = p_GetError();
        expect("refused token", rc, -105, err, "auth fail, token refused");
        p_FreeString(&err);
    }
    /* Runs whether or not the node started, so the child and the token file are cleaned up. */
    stop_node();
    /* No dlclose: unloading libevent with the library would turn its
     * process-wide lock records into reported leaks. */
    printf("c_host_check: %d failure(s)\n", failures);
    /* Exits 1 when any check failed. */
    return failures ? 1 : 0;
}
