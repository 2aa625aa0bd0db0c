// Network utilities: the list of outside interfaces reported by the host
// (SetNetworkStatus). Records live until release_network_interface; other
// engine parts keep pointers to them. Guarded by g_interface_mutex.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>

struct interface_record {
    char ifa_name[16];
    int32_t type;
    int32_t enable;
    struct sockaddr_storage addr;
    interface_record *next;
};

extern std::mutex g_interface_mutex;
extern interface_record *g_outside_if;

// Records the host's report: creates the record the first time a name is
// seen (address and type stay those of the first report), then sets enable.
interface_record *set_network_interface(int type, int enable, const char *ip, const char *name);
// Caller holds g_interface_mutex.
interface_record *find_network_interface(const char *name);
void release_network_interface();
