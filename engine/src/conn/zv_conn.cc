/*
 * Creates and releases per-path socket records, and binds sockets to an interface and a local
 * address. zv_conn_create opens a plain UDP or TCP socket for kinds 0 and 1, binds it through
 * zv_interface_bind and enlarges its buffers. For kind 2 it instead builds a service port, which
 * gets zv_interface_bind as its bind callback and the current engine hooks as packet handlers.
 * print_local_address logs what a bind produced, and sockaddr_storage_to_ip_port_str turns an
 * address into numeric text.
 */
#include "conn/zv_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "conn/engine_hooks.h"
#include "conn/sport.h"
#include "mpq/support/mpq_logger.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"

// Asks for ZV_CONN_BUF_SIZE bytes in both directions. A refusal is only logged at info level, and
// the socket is then used with whatever size it already had.
static void set_buffers(int fd) {
    int size = ZV_CONN_BUF_SIZE;  // the options take an int
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        ZV_LOG(MPQ_LOG_INFO, "setsockopt error");
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        ZV_LOG(MPQ_LOG_INFO, "setsockopt error");
}

zv_conn *zv_conn_create(const char *ifname, const struct sockaddr_storage *remote,
                        const struct sockaddr_storage *local, uint8_t kind, uint8_t path_id,
                        message_loop *loop, zv_quic_ctx *engine) {
    // calloc zeroes the record, so fd, service_port and if_name start as 0, NULL and empty. The
    // strncpy below relies on this for its terminating byte.
    auto *c = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
    if (!c) return nullptr;
    c->engine = engine;
    if (local) memcpy(&c->local_addr, local, sizeof(c->local_addr));
    if (kind == ZV_CONN_UDP || kind == ZV_CONN_TCP) {
        int family = local ? local->ss_family : AF_UNSPEC;
        int fd = socket(family, kind == ZV_CONN_UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (fd < 0) {
            ZV_LOG(MPQ_LOG_ERROR, "create socket error");
            free(c);
            return nullptr;
        }
        // zv_interface_bind returns 0 when either the interface binding or the address binding
        // worked, or when it had nothing to do. This path is therefore taken only when both
        // bindings failed, and it discards the socket and the record.
        if (zv_interface_bind(engine, ifname, local, fd) < 0) {
            close(fd);
            free(c);
            return nullptr;
        }
        set_buffers(fd);
        c->fd = fd;
    } else if (kind == ZV_CONN_SPORT) {
        const zv_engine_hooks *h = zv_engine_hooks_current();
        sport *port = sport_new(1, engine, remote);
        // The port writes the bound address (with its port) into the record,
        // never into the caller's slot.
        if (!port ||
            sport_init_client(port, h->zv_quic_packet_in, h->zv_quic_service_conns,
                              h->prog_sport_cant_send, h->prog_sport_cant_read, zv_interface_bind,
                              ifname, path_id, &c->local_addr, loop ? loop->base : nullptr) < 0) {
            // Reached when sport_new returns nothing or sport_init_client fails; the record is
            // freed in both cases.
            ZV_LOG(MPQ_LOG_ERROR, "create service_port error");
            sport_destroy(port);
            free(c);
            return nullptr;
        }
        c->service_port = port;
        // Kind 2 has no descriptor of its own. 0 is also a value zv_interface_bind treats as
        // nothing to bind.
        c->fd = 0;
    } else {
        free(c);
        return nullptr;
    }
    c->kind = kind;
    c->path_id = path_id;
    // Copies at most 15 bytes, and the last byte stays zero from calloc. A longer name is cut to
    // its first 15 characters.
    if (ifname) strncpy(c->if_name, ifname, sizeof(c->if_name) - 1);
    return c;
}

void zv_conn_destroy(zv_conn *conn) {
    // A NULL record is ignored.
    if (!conn) return;
    sport_destroy(conn->service_port);
    free(conn);
}

// The interface binding is tried first and its result kept, and the address bind runs whatever
// that result was. For IPv4 the caller's address is copied with its port cleared, so the kernel
// picks the port. Anything else, including a NULL local, binds a zeroed IPv6 address that carries
// local's 16 address bytes when local is given.
int zv_interface_bind(void *, const char *ifname, const struct sockaddr_storage *local, int fd) {
    if (!ifname || !*ifname || fd <= 0) return 0;
    int if_rc = bind_if_name(fd, ifname);
    int addr_rc = 0;
    int r;
    if (local && local->ss_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, local, sizeof(sin));
        sin.sin_port = 0;
        r = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    } else {
        struct sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        if (local)
            memcpy(&sin6.sin6_addr, &reinterpret_cast<const sockaddr_in6 *>(local)->sin6_addr, 16);
        r = bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6));
    }
    if (r != 0) {
        int err = errno;
        ZV_LOG(MPQ_LOG_WARN, "bind failed %s errno %d,%s if_name:%s",
               addr2str(reinterpret_cast<const sockaddr *>(local)), err, strerror(err), ifname);
        addr_rc = -err;
    }
    print_local_address(fd);
    // Worked cases: interface ok and address failed gives 0; interface failed and address ok gives
    // 0; both failed gives the interface code. The address errno therefore only reaches the log.
    if (if_rc == 0 || addr_rc == 0) return 0;
    return if_rc;
}

void print_local_address(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    // A getsockname failure is logged as an error and the function returns without logging an
    // address.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        ZV_LOG(MPQ_LOG_ERROR, "getsockname failed, errno %d,%s", errno, strerror(errno));
        return;
    }
    char ip[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
        ZV_LOG(MPQ_LOG_DEBUG, "Local IPv4 Address: %s", ip);
        ZV_LOG(MPQ_LOG_DEBUG, "Local Port: %d", ntohs(sin->sin_port));
    } else if (ss.ss_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
        ZV_LOG(MPQ_LOG_DEBUG, "Local IPv6 Address: %s", ip);
        ZV_LOG(MPQ_LOG_DEBUG, "Local Port: %d", ntohs(sin6->sin6_port));
    } else {
        ZV_LOG(MPQ_LOG_WARN, "Unknown address family\n");
    }
}

int sockaddr_storage_to_ip_port_str(const struct sockaddr_storage *addr, zv_string *out) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    // Any family other than AF_INET6 is passed with the IPv4 length, so getnameinfo reads only a
    // sockaddr_in.
    socklen_t len = addr->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The numeric flags keep getnameinfo from doing name lookups. On failure out is left
    // unchanged.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(addr), len, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return -1002;
    // Appends rather than replaces, so out may already hold text.
    zv_string_append_format(out, "%s:%s", host, serv);
    return 0;
}
