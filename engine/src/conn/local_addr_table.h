// local_addr_table: the local IPv4 addresses paths can be sent from, one
// slot each, kept up to date by the kernel's address and link announcements
// (route monitor) and by the host's interface reports. Each change is told to
// the control session as event 4 (an interface came up) or 5 (went down).
// Lives in the control session next to the path manager; initialised on the
// thread that builds the engine client, everything else on the engine loop.
// Logs under "path_m".
//
// The session may destroy the table from inside an event it is told
// (destroy_conn_manager from session_post): the table then stops acting on
// announcements and is torn down when the read step or host report that
// told it returns.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "conn/engine_hooks.h"

struct interface_record;

enum { LOCAL_ADDR_SLOTS = 255 };

enum {
    SESSION_EVENT_IF_UP = 4,
    SESSION_EVENT_IF_DOWN = 5,
};

struct local_addr_slot {
    int32_t in_use;
    char if_name[16];
    struct sockaddr_storage addr;  // IPv4; the port as reported
};

struct local_addr_table {
    uint8_t cursor;  // the slot a new address goes to
    local_addr_slot slots[LOCAL_ADDR_SLOTS];
    local_addr_slot default_slot;  // in use, no name, no address: the unbound path 0
    message_body_t *monitor;       // route monitor's registration, or none
    session_looper *owner;
    zv_quic_ctx *engine;
    const zv_engine_hooks *hooks;
    int32_t in_call;          // loop thread: steps running that post events
    uint8_t destroy_pending;  // destroyed from inside one of them
};

// Fills the table from the device's interfaces and starts the route monitor
// on the engine's loop.
void init_conn_manager(session_looper *owner, zv_quic_ctx *engine, local_addr_table *table);
// Stops the monitor (waits for the loop when called from another thread) and
// frees every slot; from inside a session event, once the step that posted
// it returns.
void destroy_conn_manager(local_addr_table *table);
// 0, or -1 when no slot is left. Addresses other than IPv4 are ignored (0).
int add_local_addr(local_addr_table *table, const char *ifname,
                   const struct sockaddr_storage *addr);
// Frees every slot of that interface; how many.
int remove_local_addr(local_addr_table *table, const char *ifname);
// Route monitor socket, or -1003.
int listen_ip_monitor(void);
// Read step of the route monitor's socket message.
int ip_monitor_callback(message_body_t *msg);
// The host reported an interface change: posts it to the engine loop, where
// process_network_interface applies it. record stays the caller's.
void local_addr_update_interface(local_addr_table *table, interface_record *record);

struct network_interface_change {
    local_addr_table *table;
    interface_record *record;
};
void process_network_interface(void *change);
void free_network_interface(message_body_t *msg);
