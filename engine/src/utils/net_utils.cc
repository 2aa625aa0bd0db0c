#include "utils/net_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "mpq/mpq_logger.h"

std::mutex g_interface_mutex;
interface_record *g_outside_if = nullptr;

interface_record *find_network_interface(const char *name) {
    if (!name) return nullptr;
    // Records keep at most 15 characters of a name; compare the cut form.
    char cut[sizeof(interface_record::ifa_name)] = {};
    strncpy(cut, name, sizeof(cut) - 1);
    for (interface_record *r = g_outside_if; r; r = r->next)
        if (strcmp(r->ifa_name, cut) == 0) return r;
    return nullptr;
}

interface_record *set_network_interface(int type, int enable, const char *ip, const char *name) {
    std::lock_guard<std::mutex> lock(g_interface_mutex);
    ZV_LOGM(MPQLM_ZVQUIC, MPQ_LOG_INFO, "set_interface %d %d %s %s", type, enable,
            ip ? ip : "null", name ? name : "null");
    interface_record *r = find_network_interface(name ? name : "");
    if (!r) {
        r = static_cast<interface_record *>(calloc(1, sizeof(*r)));
        if (!r) return nullptr;
        if (name) strncpy(r->ifa_name, name, sizeof(r->ifa_name) - 1);
        auto *sin = reinterpret_cast<sockaddr_in *>(&r->addr);
        sin->sin_family = AF_INET;
        if (!ip || inet_pton(AF_INET, ip, &sin->sin_addr) != 1) sin->sin_addr.s_addr = 0;
        r->type = type;
        r->next = g_outside_if;
        g_outside_if = r;
    }
    r->enable = enable;
    return r;
}

void release_network_interface() {
    std::lock_guard<std::mutex> lock(g_interface_mutex);
    while (g_outside_if) {
        interface_record *next = g_outside_if->next;
        free(g_outside_if);
        g_outside_if = next;
    }
}
