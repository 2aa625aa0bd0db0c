// zv_conn: the socket record of one path (kind 2: a UDP service port it
// owns) or of a registration ping socket (kinds 0 and 1: a plain socket that
// belongs to whoever registers it with a loop). Also the bind step every path
// socket goes through. Engine loop's thread for paths; the registration
// threads for their own records. Logs under module 0.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "utils/zv_string.h"

struct message_loop;
struct zv_quic_ctx;
struct sport;

enum {
    ZV_CONN_UDP = 0,
    ZV_CONN_TCP = 1,
    ZV_CONN_SPORT = 2,
};

enum { ZV_CONN_BUF_SIZE = 524288 };

struct zv_conn {
    char if_name[16];  // all zero when no name was given
    int32_t fd;        // kinds 0 and 1; 0 for kind 2
    uint8_t kind;
    uint8_t path_id;
    zv_quic_ctx *engine;
    sport *service_port;                 // kind 2
    struct sockaddr_storage local_addr;  // for kind 2 the address the socket was bound to
};

// A record with its socket, or NULL (logged). Kind 2 takes the engine
// client's handlers from the installed engine hooks and registers with
// loop's event base.
zv_conn *zv_conn_create(const char *ifname, const struct sockaddr_storage *remote,
                        const struct sockaddr_storage *local, uint8_t kind, uint8_t path_id,
                        message_loop *loop, zv_quic_ctx *engine);
// Destroys the service port; sockets of kinds 0 and 1 stay open. Allowed
// from inside the port's own callbacks (the port is then freed when its loop
// returns; the record at once: the port never refers back to it).
void zv_conn_destroy(zv_conn *conn);

// Binds fd to the interface and to the local address (port 0). 0 when either
// took; otherwise the interface binding's code (-1002, -1004). Nothing is
// done without a name or for fd <= 0.
int zv_interface_bind(void *ignored, const char *ifname, const struct sockaddr_storage *local,
                      int fd);
void print_local_address(int fd);
// Appends "host:service" (numeric); 0, or -1002 when getnameinfo fails.
int sockaddr_storage_to_ip_port_str(const struct sockaddr_storage *addr, zv_string *out);
