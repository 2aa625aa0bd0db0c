/* A C host of the engine interface (zv_engine.h): installs its callbacks,
 * starts the engine against one access node and the SOCKS5 proxy on
 * 127.0.0.1:1080, and stops both. A failed call prints the negated result
 * code and GetError()'s text; the status callback hears the same failure
 * with the positive code.
 *
 *   zv_c_host NODE_IPV4 PORT TOKEN [MODE]
 *
 * MODE is the core profile's mode: 1 bonding, 6 redundant (default), 8 fast
 * switching. */
#include <zv_engine.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void on_log(void *context, const char *line, int length) {
    (void)context;
    fprintf(stderr, "%.*s\n", length, line);
}

static void on_status(void *context, long code, const char *text, size_t length) {
    (void)context;
    printf("status %ld %.*s\n", code, (int)length, text ? text : "");
}

static void on_stats(void *context, const char *json, int length) {
    (void)context;
    printf("statistics %.*s\n", length, json);
}

/* Prints a failed call's code and text. */
static void failed(const char *what, int rc) {
    char *text = GetError();
    printf("%s failed: %d %s\n", what, rc, text ? text : "");
    FreeString(&text);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: zv_c_host NODE_IPV4 PORT TOKEN [MODE]\n");
        return 2;
    }
    zv_core_profile core;
    zv_debug_profile debug;
    memset(&core, 0, sizeof core);
    memset(&debug, 0, sizeof debug);
    core.remote_addr = argv[1]; /* an IPv4 literal; the port is the next field */
    core.port = strtol(argv[2], NULL, 10);
    core.token = argv[3];
    core.mode = argc > 4 ? strtol(argv[4], NULL, 10) : 6;

    InitLogService(on_log, 3); /* 0 off, 2 error, 3 warn, 4 info, 5 debug */
    SetupContextAcc(NULL);
    InitStatService(on_stats, 5);
    InitMultipathService(on_status);

    int rc = StartMultipathCore(core, debug); /* blocks until connected or failed */
    if (rc != 0) {
        failed("StartMultipathCore", rc);
        return 1;
    }
    rc = StartSocksProxy("127.0.0.1", 1080, "user", "secret");
    if (rc != 0) {
        failed("StartSocksProxy", rc);
        StopMultipathCore();
        return 1;
    }
    printf("accelerating through %s:%s, SOCKS5 proxy on 127.0.0.1:1080\n", argv[1], argv[2]);
    StopSocksProxy();
    StopMultipathCore();
    return 0;
}
