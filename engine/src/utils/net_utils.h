// Network utilities shared by the engine core, the QUIC engine and the
// registration service: the outside interfaces the host reports
// (SetNetworkStatus) and binding a socket to one of them; the unicast
// interfaces of the device; an A query sent through one interface; TCP
// listening; name resolution; address texts and classes; a small sort.
//
// Outside-interface records live until release_network_interface; other
// engine parts keep pointers to them. g_interface_mutex guards the list and
// every record's enable flag. addr2str and addr2ip write buffers of the
// calling thread: their text stays until that thread's next call. Logs under
// "zvquic".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "utils/zv_string.h"

struct interface_record {
    char ifa_name[16];
    int32_t type;    // the host's interface type; 0 in lists built from the system
    int32_t enable;  // 1 when the host reported the interface usable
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
// Copies of the enabled records, oldest report first; free_addr_list frees it.
interface_record *get_outside_interfaces(void);
void release_network_interface();
// Binds a socket to an interface: through the host's bind callback when one
// is installed and takes it, else SO_BINDTODEVICE. 0 (also for a name the
// system does not know: nothing bound), -1002 without a name, -1004 when the
// system refused.
int bind_if_name(int fd, const char *name);

// The probe socket of a measured physical link: UDP/IPv4, bound to the
// interface if_name and to addr (port 0 for any). Linux routes by
// destination, so a name the system does not know (the host's link names)
// binds the interface that holds addr instead. network_type 2 (the
// acceleration path) is refused. The socket, or -1.
int listen_udp_for_metric(const struct sockaddr_in *addr, int unused, int32_t network_type,
                          const char *if_name);

// Up, IPv4 interfaces that stand for Wi-Fi or cellular (or the host's enabled
// reports when its bind callback is installed); reverse system order.
interface_record *get_unicast_interfaces(void);
// The IPv4 and IPv6 addresses of one Wi-Fi or cellular interface, up or not.
interface_record *get_interface_ip(const char *name);
void free_addr_list(interface_record *list);

// First IPv4 address of the system resolver's lookup (network order), 0 for
// none. Blocking.
uint32_t resolve_domain(const char *name);
// Dotted text of the first A record of host, asked through the interface of
// record (or unbound): the system's name servers first, then the fallback
// server. The caller frees the text; NULL when no server answered.
char *test_dns_query(const char *host, const interface_record *record);
// The public resolver tried after the system's servers, as a dotted IPv4
// text; NULL or "" (the default) tries none.
void set_fallback_dns_server(const char *ipv4);

// Listening TCP socket on address and port (both network order), or -1003.
int create_and_listen(uint32_t addr, uint16_t port);
// Local IPv4 address and port of fd, network order; 0 and 0 on failure.
void get_local_addr(int fd, uint32_t *addr, uint16_t *port);
// inet_pton's result for text as IPv4, with family and port (host order) set.
int create_sockaddr_storage(const char *ip, uint16_t port, int family, struct sockaddr_in *out);

// "a.b.c.d:port", "[v6]:port" or "0.0.0.0"; the calling thread's buffer.
const char *addr2str(const struct sockaddr *sa);
// The address alone, or "0.0.0.0"; the calling thread's buffer.
const char *addr2ip(const struct sockaddr *sa);
// Port in host order for IPv4 and IPv6, else 0.
uint16_t add2port(const struct sockaddr *sa);
const char *inet_ntoaddr(const struct in_addr *addr);
void print_addr_info(const struct sockaddr *sa);
// Splits "host:port" at the last colon; port 0 without a colon.
void zv_strin_addr_slip(const char *text, zv_string *host, int *port);

int is_unicast_ipv4(const struct in_addr *addr);
// 0 for 127.0.0.0/8 and 255.255.255.255 (addr in network order).
int is_unknow_ipv4(uint32_t addr);
int is_ipv6_loopback(const uint8_t addr[16]);

// Ascending bubble sort that stops after a pass without a swap; returns the
// passes made.
int zv_quick_sort(uint16_t *values, int count);
