// The host process of the end-to-end benchmarks: starts the core and the
// SOCKS5 proxy through the exported interface (packets sealed, or in
// cleartext mode with --cleartext), prints "ready" once the proxy listens,
// and stops both on SIGINT or SIGTERM. Kept minimal so the process's
// CPU time is the engine's and the proxy's. Only the interface kinds are set
// through the platform layer: the benchmark's veth links are neither wireless
// nor wwan devices, so the kernel would not name them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/zv_if_kind.h"
#include "zv_engine.h"

namespace {

void on_log(void *, const char *line, int len) { fprintf(stderr, "%.*s\n", len, line); }

void on_status(void *, long code, const char *text, size_t len) {
    fprintf(stderr, "status %ld %.*s\n", code, (int)len, text ? text : "");
}

int usage(const char *msg) {
    if (msg) fprintf(stderr, "e2e_host: %s\n", msg);
    fprintf(stderr,
            "usage: e2e_host --node HOST:PORT --token-file FILE --mode N --socks IP:PORT\n"
            "                [--wifi IF] [--cellular IF] [--cleartext] [--log-level 0-5]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string node, token_file, socks, wifi, cellular;
    long mode = -1, log_level = 0;  // the engine's lines off unless asked (they cost CPU)
    bool cleartext = false;  // packets sealed unless asked
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--cleartext") {
            cleartext = true;
            continue;
        }
        if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
        const char *v = argv[++i];
        if (a == "--node") node = v;
        else if (a == "--token-file") token_file = v;
        else if (a == "--mode") mode = strtol(v, nullptr, 10);
        else if (a == "--socks") socks = v;
        else if (a == "--wifi") wifi = v;
        else if (a == "--cellular") cellular = v;
        else if (a == "--log-level") log_level = strtol(v, nullptr, 10);
        else return usage(("unknown option " + a).c_str());
    }
    const size_t colon = socks.rfind(':');
    if (node.empty() || token_file.empty() || mode < 0 || colon == std::string::npos)
        return usage(nullptr);
    std::string token;
    std::ifstream(token_file) >> token;
    if (token.empty()) return usage("empty token file");
    const std::string socks_ip = socks.substr(0, colon);
    const int socks_port = atoi(socks.c_str() + colon + 1);
    const int port = atoi(node.c_str() + node.rfind(':') + 1);

    // Signals are taken by sigwait below; the engine's threads inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (!wifi.empty()) zv_if_kind_set(wifi.c_str(), ZV_IF_WIFI);
    if (!cellular.empty()) zv_if_kind_set(cellular.c_str(), ZV_IF_CELLULAR);
    if (log_level > 0) InitLogService(on_log, (int)log_level);
    InitMultipathService(on_status);
    zv_core_profile core{};
    core.remote_addr = node.c_str();
    core.port = port;
    core.mode = mode;
    core.token = token.c_str();
    core.encryption_mode = cleartext ? 1 : 0;
    int rc = StartMultipathCore(core, zv_debug_profile{});
    if (rc == 0) rc = StartSocksProxy(socks_ip.c_str(), socks_port, nullptr, nullptr);
    if (rc != 0) {
        char *err = GetError();
        fprintf(stderr, "e2e_host: start failed (%d): %s\n", rc, err ? err : "");
        FreeString(&err);
        StopMultipathCore();
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    StopSocksProxy();
    StopMultipathCore();
    return 0;
}
