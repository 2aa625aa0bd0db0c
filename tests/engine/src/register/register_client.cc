// register_client: one registration from the network namespace it runs in,
// for the namespace test (started through "ip netns exec", so it sees that
// namespace's own resolv.conf). Prints the result code, the result JSON on
// one line and the probe addresses the measurement cache received.
//
// Usage: register_client multi|single ENDPOINT1 ENDPOINT2 CA_FILE REQUEST
//        [IFNAME=wifi|cellular ...]
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/zv_if_kind.h"
#include "speedtest/probe_cache.h"
#include "zv_engine.h"
#include "zvacc/zv_acc_client.h"

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s multi|single EP1 EP2 CA REQUEST [IF=wifi|cellular ...]\n",
                argv[0]);
        return 2;
    }
    for (int i = 6; i < argc; i++) {
        std::string spec = argv[i];
        size_t eq = spec.find('=');
        if (eq == std::string::npos) continue;
        zv_if_kind_set(spec.substr(0, eq).c_str(),
                       spec.substr(eq + 1) == "wifi" ? ZV_IF_WIFI : ZV_IF_CELLULAR);
    }
    // Set as a host sets them: through the SDK's client.
    auto client = zvacc::ZvAccClient::shared();
    if (auto e = client->setupRegisterEndpoints(zvacc::RegEnv::prod, argv[2], argv[3])) {
        fprintf(stderr, "endpoints refused: %s\n", e->localizedDescription().c_str());
        return 2;
    }
    if (auto e = client->setupRegisterCaFile(argv[4])) {
        fprintf(stderr, "CA file refused: %s\n", e->localizedDescription().c_str());
        return 2;
    }
    char *out = nullptr;
    bool multi = strcmp(argv[1], "multi") == 0;
    int rc = (multi ? ZvMultiRegister : ZvRegister)(argv[5], 0, nullptr, nullptr, 5, &out);
    cJSON *json = out ? cJSON_Parse(out) : nullptr;
    char *line = json ? cJSON_PrintUnformatted(json) : nullptr;
    printf("rc %d\nresult %s\n", rc, line ? line : "");
    for (const auto &p : GetCacheProbeAddrs()) printf("probe %s:%d\n", p.first.c_str(), p.second);
    free(line);
    cJSON_Delete(json);
    FreeString(&out);
    return 0;
}
