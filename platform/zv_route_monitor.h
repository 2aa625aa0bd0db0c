// zv_route_monitor: the kernel's address, link and route announcements, read
// from a NETLINK_ROUTE socket and told in the kinds the address table acts on
// (an address appeared, an address went away, a link changed, a route through
// a link appeared). The socket
// belongs to whoever registers it with a loop. Stateless; any thread.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>

// Kinds, numbered like the routing-socket messages they stand for.
enum {
    ZV_RTM_NEWADDR = 12,
    ZV_RTM_DELADDR = 13,
    ZV_RTM_IFINFO = 14,
    // A unicast route of the main table through the link: a link that came
    // back up has lost its routes, and gets paths again once a network
    // manager restored them.
    ZV_RTM_NEWROUTE = 24,
};

struct zv_route_event {
    int type;  // ZV_RTM_*
    int ifindex;
    uint32_t flags;            // link flags (IFF_UP ...) of ZV_RTM_IFINFO; 0 for a removed link
    char ifname[IF_NAMESIZE];  // from the message, else from the index; "" when unknown
};

// Non-blocking socket subscribed to link, IPv4 address and IPv4 route
// changes, or -1 with errno.
int zv_route_monitor_open(void);
// Reads the announcements of one received buffer into events (at most max);
// messages of other kinds are skipped. Returns how many were written.
size_t zv_route_monitor_parse(const void *buf, size_t len, zv_route_event *events, size_t max);
