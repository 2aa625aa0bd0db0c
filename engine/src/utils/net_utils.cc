/*
 * Keeps the host-reported outside interfaces in a global list guarded by g_interface_mutex:
 * set_network_interface fills it, find_network_interface searches it, get_outside_interfaces
 * copies it and release_network_interface empties it. bind_if_name reads a record's type for the
 * host's bind callback and otherwise binds the socket to the device by name. Interface lists read
 * from the system with getifaddrs are filtered by flags, family and address class, and each is
 * returned as an allocated chain for free_addr_list. test_dns_query sends A queries over one bound
 * UDP socket, first to each resolver name server and then to the fallback server kept under
 * g_dns_mutex. The remaining functions format, split and classify addresses.
 */
#include "utils/net_utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <resolv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mpq/support/mpq_logger.h"
#include "platform/zv_dns.h"
#include "platform/zv_if_kind.h"
#include "platform/zv_sockopt.h"
#include "zv_api_internal.h"

#define NET_LOG(level, ...) ZV_LOGM(MPQLM_ZVQUIC, level, __VA_ARGS__)

std::mutex g_interface_mutex;
// Head of the host-reported list; new records are pushed at the head, so the list runs from newest
// to oldest.
interface_record *g_outside_if = nullptr;

// Guards only g_fallback_dns. test_dns_query copies the text out under this lock, so its queries
// run without holding it.
static std::mutex g_dns_mutex;
// Never destroyed: work still queued when the process exits may use it.
static std::string &g_fallback_dns = *new std::string();

// Linear search with no lock of its own. A NULL name matches nothing, which is why
// set_network_interface passes "" for a nameless report; "" then matches a record created without
// a name.
interface_record *find_network_interface(const char *name) {
    if (!name) return nullptr;
    // Records keep at most 15 characters of a name; compare the cut form.
    char cut[sizeof(interface_record::ifa_name)] = {};
    // For a 20-character name, cut keeps the first 15 characters and its 16th byte stays 0 from
    // the initializer, the same form set_network_interface stored.
    strncpy(cut, name, sizeof(cut) - 1);
    for (interface_record *r = g_outside_if; r; r = r->next)
        if (strcmp(r->ifa_name, cut) == 0) return r;
    return nullptr;
}

interface_record *set_network_interface(int type, int enable, const char *ip, const char *name) {
    std::lock_guard<std::mutex> lock(g_interface_mutex);
    NET_LOG(MPQ_LOG_INFO, "set_interface %d %d %s %s", type, enable, ip ? ip : "null",
            name ? name : "null");
    interface_record *r = find_network_interface(name ? name : "");
    if (!r) {
        // calloc zeroes the record, so next, the port and the rest of addr start at 0. A failed
        // allocation returns NULL and leaves the list unchanged.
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
    // The pointer is returned after the lock is released. Reading or changing enable through it
    // later needs g_interface_mutex again.
    return r;
}

interface_record *get_outside_interfaces(void) {
    std::lock_guard<std::mutex> lock(g_interface_mutex);
    interface_record *list = nullptr;
    // The global list is newest first; prepending copies gives oldest first.
    for (interface_record *r = g_outside_if; r; r = r->next) {
        if (!r->enable) continue;
        auto *copy = static_cast<interface_record *>(malloc(sizeof(interface_record)));
        // If an allocation fails, the copies made so far are returned, so the list can be shorter
        // than the number of enabled records.
        if (!copy) break;
        *copy = *r;
        // The copy took the original's next pointer; replacing it here keeps any copy from
        // pointing into the global list.
        copy->next = list;
        list = copy;
    }
    return list;
}

// Frees every record. Pointers from set_network_interface or find_network_interface must not be
// used after this, while copies from get_outside_interfaces remain owned by their callers.
void release_network_interface() {
    std::lock_guard<std::mutex> lock(g_interface_mutex);
    while (g_outside_if) {
        interface_record *next = g_outside_if->next;
        free(g_outside_if);
        g_outside_if = next;
    }
}

int bind_if_name(int fd, const char *name) {
    // The callback pointer is loaded once, so the check and the call below use the same value.
    zv_bind_callback cb = g_profile.bind_callback.load();
    if (cb) {
        int type = 0;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(g_interface_mutex);
            interface_record *r = find_network_interface(name);
            if (r) {
                found = true;
                type = r->type;
                NET_LOG(MPQ_LOG_INFO, "find_network_interface node %s type %d enable %d",
                        r->ifa_name, r->type, r->enable);
            }
        }
        // The callback runs without the lock: it is the host's code.
        if (found) {
            // A nonzero result from the callback means it handled the bind. Zero falls through to
            // the device bind below.
            if (cb(fd, type)) return 0;
        } else {
            // An unknown name with a callback installed is logged and then falls through to the
            // device bind.
            NET_LOG(MPQ_LOG_ERROR, "used BindNetwork can not find %s", name ? name : "null");
        }
    }
    // The NULL check comes only here, so a NULL name first goes through the callback path, where
    // find_network_interface returns nothing.
    if (!name) return -1002;
    unsigned index = if_nametoindex(name);
    if (index == 0) return 0;
    if (zv_sock_bind_device(fd, name) != 0) {
        int err = errno;
        NET_LOG(MPQ_LOG_ERROR,
                "Failed to bind to the network interface. Continuing without binding. %d,%d,%s",
                err, fd, name);
        // errno is saved before logging and restored after it, so the caller sees the bind's error
        // and not one set by the logger.
        errno = err;
        return -1004;
    }
    return 0;
}

// The interface holding addr, into name (IF_NAMESIZE bytes); false when none.
static bool interface_holding(const struct in_addr *addr, char *name) {
    // Returns the first IPv4 interface whose address equals addr exactly; the loop stops at the
    // first match.
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    bool found = false;
    for (struct ifaddrs *i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if (((const sockaddr_in *)i->ifa_addr)->sin_addr.s_addr != addr->s_addr) continue;
        // snprintf cuts the name to IF_NAMESIZE-1 characters and terminates it. The copy is made
        // before freeifaddrs releases the list.
        snprintf(name, IF_NAMESIZE, "%s", i->ifa_name);
        found = true;
    }
    freeifaddrs(all);
    return found;
}

int listen_udp_for_metric(const struct sockaddr_in *addr, int, int32_t network_type,
                          const char *if_name) {
    if (network_type == 2) {
        NET_LOG(MPQ_LOG_INFO, "[Metric] BindListenUDP not support acc type.");
        return -1;
    }
    // Nonblocking and close-on-exec: a read returns at once when nothing is queued.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        NET_LOG(MPQ_LOG_ERROR, "socket create failed");
        return -1;
    }
    char held[IF_NAMESIZE] = "";
    const char *bind_name = if_name;
    // The name is replaced only when if_name is given, the system does not know it, and addr is
    // held by some interface. In any other case if_name goes through unchanged, and a NULL if_name
    // fails in bind_if_name with -1002.
    if (if_name && if_nametoindex(if_name) == 0 && addr && interface_holding(&addr->sin_addr, held))
        bind_name = held;
    // Only a negative result fails here. bind_if_name returns 0 for a name the system does not
    // know, and the socket then goes on unbound.
    if (bind_if_name(fd, bind_name) < 0) {
        NET_LOG(MPQ_LOG_ERROR, "bind interface failed");
        close(fd);
        return -1;
    }
    if (!addr) {
        NET_LOG(MPQ_LOG_ERROR, "Drawin need IP addr");
        close(fd);
        return -1;
    }
    if (bind(fd, (const struct sockaddr *)addr, sizeof *addr) != 0) {
        NET_LOG(MPQ_LOG_ERROR, "bind addr failed");
        close(fd);
        return -1;
    }
    return fd;
}

// Zeroed record with the name cut to 15 characters; type and enable stay 0.
static interface_record *new_record(const char *name) {
    auto *r = static_cast<interface_record *>(calloc(1, sizeof(interface_record)));
    if (r) strncpy(r->ifa_name, name, sizeof(r->ifa_name) - 1);
    return r;
}

interface_record *get_unicast_interfaces(void) {
    // With a host bind callback installed, the system's interfaces are not read at all.
    if (g_profile.bind_callback.load()) return get_outside_interfaces();
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        NET_LOG(MPQ_LOG_ERROR, "getifaddrs");
        return nullptr;
    }
    interface_record *list = nullptr;
    for (struct ifaddrs *a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || a->ifa_addr->sa_family != AF_INET) continue;
        if (!zv_if_is_multipath(a->ifa_name)) continue;
        auto *sin = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
        // Drops loopback and broadcast addresses.
        if (!is_unknow_ipv4(sin->sin_addr.s_addr)) continue;
        interface_record *r = new_record(a->ifa_name);
        // An allocation failure ends the scan; the records already built are still returned.
        if (!r) break;
        // Only the sockaddr_in part of addr is filled; the rest of the storage stays zero from
        // calloc.
        memcpy(&r->addr, sin, sizeof(*sin));
        NET_LOG(MPQ_LOG_INFO, "ifa_name %s", r->ifa_name);
        print_addr_info(reinterpret_cast<const sockaddr *>(&r->addr));
        r->next = list;
        list = r;
    }
    freeifaddrs(all);
    return list;
}

interface_record *get_interface_ip(const char *name) {
    if (!name) return nullptr;
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) {
        NET_LOG(MPQ_LOG_ERROR, "getifaddrs");
        return nullptr;
    }
    interface_record *list = nullptr;
    // The multipath test is made once, for the name itself. When it fails the loop never runs, and
    // NULL is returned after the list is freed.
    bool multipath = zv_if_is_multipath(name);
    for (struct ifaddrs *a = all; multipath && a; a = a->ifa_next) {
        // getifaddrs lists an interface once per address, so one name can yield several records.
        if (!a->ifa_addr || strcmp(a->ifa_name, name) != 0) continue;
        // len stays 0 for other families, for loopback and for broadcast, which skips the entry.
        // Otherwise it is the number of bytes copied into addr.
        size_t len = 0;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto *sin = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            if (is_unknow_ipv4(sin->sin_addr.s_addr)) len = sizeof(sockaddr_in);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
            if (!is_ipv6_loopback(sin6->sin6_addr.s6_addr)) len = sizeof(sockaddr_in6);
        }
        if (!len) continue;
        interface_record *r = new_record(a->ifa_name);
        if (!r) break;
        memcpy(&r->addr, a->ifa_addr, len);
        r->next = list;
        list = r;
    }
    freeifaddrs(all);
    return list;
}

// Accepts NULL. It frees the chains returned by get_outside_interfaces, get_unicast_interfaces and
// get_interface_ip, and never the global list.
void free_addr_list(interface_record *list) {
    while (list) {
        interface_record *next = list->next;
        free(list);
        list = next;
    }
}

uint32_t resolve_domain(const char *name) {
    if (!name) return 0;
    // getaddrinfo is the reentrant form of the host lookup.
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo *res = nullptr;
    // Any getaddrinfo failure returns 0, the same value as finding no address.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    uint32_t addr = 0;
    // The family is checked again on each entry before its address is read. The result keeps
    // network byte order.
    for (struct addrinfo *a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
            break;
        }
    freeaddrinfo(res);
    return addr;
}

void set_fallback_dns_server(const char *ipv4) {
    std::lock_guard<std::mutex> lock(g_dns_mutex);
    // NULL clears the fallback. The text is copied into the string, so the caller's buffer is not
    // kept.
    g_fallback_dns = ipv4 ? ipv4 : "";
}

// One query to one server; the dotted text of the answer, or NULL.
static char *query_one_server(int fd, const char *host, const char *server_text) {
    struct sockaddr_in server;
    memset(&server, 0, sizeof(server));
    server.sin_family = AF_INET;
    // DNS port 53 in network order.
    server.sin_port = htons(53);
    // The server text must parse as IPv4 and pass is_unicast_ipv4. Loopback and private servers
    // are therefore skipped without sending a query.
    if (inet_pton(AF_INET, server_text, &server.sin_addr) != 1 ||
        !is_unicast_ipv4(&server.sin_addr)) {
        NET_LOG(MPQ_LOG_ERROR, "Address is valid: %s", server_text);
        return nullptr;
    }
    // The same buffer holds the query and then the answer that overwrites it.
    unsigned char buf[ZV_DNS_PACKET_MAX];
    int qlen = zv_dns_build_query_a(host, buf, sizeof(buf));
    if (qlen < 0) {
        NET_LOG(MPQ_LOG_ERROR, "res_mkquery error %d", qlen);
        return nullptr;
    }
    // The query's id is kept so the receive step and the parser accept only the matching answer.
    uint16_t id = (uint16_t)zv_dns_message_id(buf, qlen);
    ssize_t sent =
        sendto(fd, buf, (size_t)qlen, 0, reinterpret_cast<sockaddr *>(&server), sizeof(server));
    if (sent < 0) {
        NET_LOG(MPQ_LOG_ERROR, "send error ret %lu errno %d", (unsigned long)sent, errno);
        return nullptr;
    }
    int n = zv_dns_recv_answer(fd, &server, id, buf, sizeof(buf), 1000);
    if (n < 0) {
        NET_LOG(MPQ_LOG_ERROR, "recv error %d", errno);
        return nullptr;
    }
    struct in_addr a;
    // Negative means the answer did not parse and 0 means it held no A record. Both return NULL,
    // so the caller tries the next server.
    int found = zv_dns_answer_a(buf, n, id, &a);
    if (found < 0) {
        NET_LOG(MPQ_LOG_ERROR, "ns_initparse");
        return nullptr;
    }
    if (found == 0) return nullptr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof(text));
    NET_LOG(MPQ_LOG_INFO, "IP address: %s", text);
    // The caller owns strdup's copy; it is NULL if the allocation fails.
    return strdup(text);
}

char *test_dns_query(const char *host, const interface_record *record) {
    if (!host) return nullptr;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        NET_LOG(MPQ_LOG_ERROR, "socket error");
        return nullptr;
    }
    // The result is not checked: if binding fails, the socket stays unbound and the queries still
    // go out.
    bind_if_name(fd, record ? record->ifa_name : nullptr);
    // Each receive on the socket times out after one second.
    struct timeval tv = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        NET_LOG(MPQ_LOG_ERROR, "Set socket option failed");
        close(fd);
        return nullptr;
    }
    // res_init reloads the resolver configuration into _res, whose name-server list the loop below
    // reads.
    if (res_init() != 0) {
        printf("res_init error\n");
        close(fd);
        return nullptr;
    }
    int n = _res.nscount;
    NET_LOG(MPQ_LOG_ERROR, "dns parse count: %d", n);
    std::string fallback;
    {
        std::lock_guard<std::mutex> lock(g_dns_mutex);
        fallback = g_fallback_dns;
    }
    char *result = nullptr;
    // Runs up to n+1 rounds and stops at the first answer. Rounds with i below n use the
    // resolver's servers, and round n uses the fallback. With 2 servers and a fallback set, rounds
    // 0 and 1 try the servers and round 2 tries the fallback.
    for (int i = 0; i <= n && !result; i++) {
        char server[INET_ADDRSTRLEN] = "";
        if (i < n) {
            const struct sockaddr_in &ns = _res.nsaddr_list[i];
            // A server entry that is not IPv4 is skipped and the next one is tried.
            if (ns.sin_family != AF_INET ||
                !inet_ntop(AF_INET, &ns.sin_addr, server, sizeof(server))) {
                NET_LOG(MPQ_LOG_ERROR, "No DNS server found for");
                continue;
            }
        } else {
            // With no fallback set, the last round ends the loop without a query.
            if (fallback.empty()) break;
            snprintf(server, sizeof(server), "%s", fallback.c_str());
        }
        NET_LOG(MPQ_LOG_INFO, "DNS server %s", server);
        result = query_one_server(fd, host, server);
    }
    // The socket is closed on every path after it was created, answered or not.
    close(fd);
    return result;
}

int create_and_listen(uint32_t addr, uint16_t port) {
    // Each failure closes any socket it opened and returns the same -1003, so a caller cannot tell
    // which step failed.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        NET_LOG(MPQ_LOG_ERROR, "socket create error");
        return -1003;
    }
    int on = 1;
    // SO_REUSEADDR lets the address be bound again while earlier connections on it are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        close(fd);
        NET_LOG(MPQ_LOG_ERROR, "setsockopt reuseaddr error");
        return -1003;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = port;
    NET_LOG(MPQ_LOG_INFO, "bind: %s", addr2str(reinterpret_cast<sockaddr *>(&sin)));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        NET_LOG(MPQ_LOG_ERROR, "error bind: %s", strerror(errno));
        close(fd);
        return -1003;
    }
    // The backlog allows up to 128 pending connections.
    if (listen(fd, 128) != 0) {
        NET_LOG(MPQ_LOG_ERROR, "error bind: %s", strerror(errno));
        close(fd);
        return -1003;
    }
    return fd;
}

void get_local_addr(int fd, uint32_t *addr, uint16_t *port) {
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    memset(&sin, 0, sizeof(sin));
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        memset(&sin, 0, sizeof(sin));
    // Either output pointer may be NULL; the value for it is then not stored.
    if (addr) *addr = sin.sin_addr.s_addr;
    if (port) *port = sin.sin_port;
}

int create_sockaddr_storage(const char *ip, uint16_t port, int family, struct sockaddr_in *out) {
    memset(out, 0, sizeof(*out));
    out->sin_family = (sa_family_t)family;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, ip ? ip : "", &out->sin_addr);
}

// One buffer per thread: the engine loop and a host thread (a start-up log
// line) format addresses at the same time.
static thread_local char g_addr_str[54];
// 46 bytes hold the longest IPv6 text and its terminator.
static thread_local char g_addr_ip[46];

// g_addr_str fits the longest case: a 45-character IPv6 address plus two brackets, a colon, five
// port digits and the terminator, 45+3+5+1 = 54 bytes.
const char *addr2str(const struct sockaddr *sa) {
    char ip[INET6_ADDRSTRLEN];
    if (sa && sa->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
        snprintf(g_addr_str, sizeof(g_addr_str), "%s:%hu", ip, ntohs(sin->sin_port));
    } else if (sa && sa->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
        snprintf(g_addr_str, sizeof(g_addr_str), "[%s]:%hu", ip, ntohs(sin6->sin6_port));
    } else {
        snprintf(g_addr_str, sizeof(g_addr_str), "0.0.0.0");
    }
    return g_addr_str;
}

const char *addr2ip(const struct sockaddr *sa) {
    if (sa && sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, g_addr_ip,
                  sizeof(g_addr_ip));
    else if (sa && sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, g_addr_ip,
                  sizeof(g_addr_ip));
    else
        snprintf(g_addr_ip, sizeof(g_addr_ip), "0.0.0.0");
    return g_addr_ip;
}

uint16_t add2port(const struct sockaddr *sa) {
    if (sa && sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
    if (sa && sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return 0;
}

// Uses inet_ntoa's own buffer rather than the per-thread buffers above, so the text lasts only
// until the next inet_ntoa call.
const char *inet_ntoaddr(const struct in_addr *addr) { return inet_ntoa(*addr); }

void print_addr_info(const struct sockaddr *sa) {
    char ip[INET6_ADDRSTRLEN];
    if (sa && sa->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
        NET_LOG(MPQ_LOG_DEBUG, "IP IPV4 Address: %s:%d", ip, ntohs(sin->sin_port));
        NET_LOG(MPQ_LOG_DEBUG, "Port: %d", ntohs(sin->sin_port));
    } else if (sa && sa->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof(ip));
        NET_LOG(MPQ_LOG_DEBUG, "IP IPV6 Address: %s:%d", ip, ntohs(sin6->sin6_port));
    } else {
        NET_LOG(MPQ_LOG_ERROR, "Not an IPv6 address.");
    }
}

void zv_strin_addr_slip(const char *text, zv_string *host, int *port) {
    *port = 0;
    if (!host || !text) return;
    // Splits at the last colon, so "a:b:80" gives host "a:b" and port 80. atoi returns 0 for
    // "host:", whose port has no digits.
    const char *colon = strrchr(text, ':');
    if (!colon) {
        zv_string_from_cstr(host, text);
        return;
    }
    zv_string_from_cstr_len(host, text, (uint64_t)(colon - text));
    *port = atoi(colon + 1);
}

int is_unicast_ipv4(const struct in_addr *addr) {
    uint32_t h = ntohl(addr->s_addr);
    if (h < 0x01000000u || h > 0xE0000000u) return 0;
    if ((h >> 24) == 127 || h == 0xFFFFFFFFu) return 0;
    if ((h >> 24) == 10) return 0;
    if ((h & 0xFFF00000u) == 0xAC100000u) return 0;  // 172.16/12
    if ((h & 0xFFFF0000u) == 0xC0A80000u) return 0;  // 192.168/16
    if ((h & 0xFFFF0000u) == 0xA9FE0000u) return 0;  // 169.254/16
    return 1;
}

int is_unknow_ipv4(uint32_t addr) {
    uint32_t h = ntohl(addr);
    if ((h >> 24) == 127 || h == 0xFFFFFFFFu) return 0;
    return 1;
}

int is_ipv6_loopback(const uint8_t addr[16]) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(addr, loopback, 16) == 0 ? 1 : 0;
}

// For {3,1,2}, pass 1 makes two swaps to give {1,2,3}, pass 2 finds no swap and stops, and 2 is
// returned. For count 0 or 1 no pass runs and 0 is returned.
int zv_quick_sort(uint16_t *values, int count) {
    int passes = 0;
    for (int i = 0; i < count - 1; i++) {
        passes++;
        bool swapped = false;
        for (int j = 0; j < count - i - 1; j++) {
            if (values[j + 1] < values[j]) {
                uint16_t t = values[j];
                values[j] = values[j + 1];
                values[j + 1] = t;
                swapped = true;
            }
        }
        if (!swapped) break;
    }
    return passes;
}
