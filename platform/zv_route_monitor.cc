/*
 * Opens a netlink route socket subscribed to link, IPv4 address and IPv4 route groups, and turns
 * received buffers into zv_route_event records. The parser walks the netlink messages with a
 * signed bounds check and maps address messages, link messages and main-table unicast route
 * messages to event kinds. Each record takes its interface name from the message attributes, or
 * else from the interface index. The walk stops at a done or error message, or once max records
 * are written.
 */
#include "platform/zv_route_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

int zv_route_monitor_open(void) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        // errno is kept across close so the caller sees the error from bind.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Copies a NUL-terminated attribute text, cut to the name size.
static void copy_name(char *dst, const struct rtattr *rta) {
    size_t n = RTA_PAYLOAD(rta);
    // The cut comes before the colon search: a 20-byte payload with IF_NAMESIZE 16 keeps 15 bytes
    // plus the terminator.
    if (n >= IF_NAMESIZE) n = IF_NAMESIZE - 1;
    memcpy(dst, RTA_DATA(rta), n);
    dst[n] = '\0';
    // An address label may carry an alias suffix ("eth0:1").
    char *colon = strchr(dst, ':');
    if (colon) *colon = '\0';
}

static void name_from_attrs(const struct rtattr *rta, int attrlen, unsigned short want, char *out) {
    // The first matching attribute with a non-empty payload wins; when none matches, out keeps
    // what it held, which the parser has zeroed.
    for (; RTA_OK(rta, attrlen); rta = RTA_NEXT(rta, attrlen))
        if (rta->rta_type == want && RTA_PAYLOAD(rta) > 0) {
            copy_name(out, rta);
            return;
        }
}

// NLMSG_OK with the signed count of the walk below (the macro compares it
// with the unsigned message length).
static bool message_ok(const struct nlmsghdr *nh, int left) {
    // A length below the header size is refused; with a length of zero, NLMSG_NEXT would not
    // advance and the walk would repeat the same message.
    return left >= (int)sizeof(struct nlmsghdr) && nh->nlmsg_len >= sizeof(struct nlmsghdr) &&
           nh->nlmsg_len <= (unsigned)left;
}

size_t zv_route_monitor_parse(const void *buf, size_t len, zv_route_event *events, size_t max) {
    size_t n = 0;
    // Every message must lie within len. The count is signed: stepping over
    // the padding of an unaligned last message takes it below zero, where an
    // unsigned count would wrap and walk on.
    const struct nlmsghdr *nh = static_cast<const struct nlmsghdr *>(buf);
    // Buffers beyond INT_MAX bytes are walked only up to INT_MAX.
    int left = len > INT_MAX ? INT_MAX : (int)len;
    for (; n < max && message_ok(nh, left); nh = NLMSG_NEXT(nh, left)) {
        zv_route_event ev;
        memset(&ev, 0, sizeof(ev));
        if (nh->nlmsg_type == RTM_NEWADDR || nh->nlmsg_type == RTM_DELADDR) {
            // Inside the for loop, continue still steps with NLMSG_NEXT, so a truncated message is
            // skipped rather than ending the walk.
            if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg))) continue;
            auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(nh));
            ev.type = nh->nlmsg_type == RTM_NEWADDR ? ZV_RTM_NEWADDR : ZV_RTM_DELADDR;
            ev.ifindex = (int)ifa->ifa_index;
            name_from_attrs(IFA_RTA(ifa), (int)IFA_PAYLOAD(nh), IFA_LABEL, ev.ifname);
        } else if (nh->nlmsg_type == RTM_NEWLINK || nh->nlmsg_type == RTM_DELLINK) {
            if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) continue;
            auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(nh));
            ev.type = ZV_RTM_IFINFO;
            ev.ifindex = ifi->ifi_index;
            ev.flags = nh->nlmsg_type == RTM_DELLINK ? 0 : ifi->ifi_flags;
            name_from_attrs(IFLA_RTA(ifi), (int)IFLA_PAYLOAD(nh), IFLA_IFNAME, ev.ifname);
        } else if (nh->nlmsg_type == RTM_NEWROUTE) {
            if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg))) continue;
            auto *rtm = static_cast<const struct rtmsg *>(NLMSG_DATA(nh));
            if (rtm->rtm_table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST) continue;
            const struct rtattr *rta = RTM_RTA(rtm);
            int attrlen = (int)RTM_PAYLOAD(nh);
            // The last RTA_OIF attribute wins; a route with no output interface keeps ifindex 0
            // and is dropped below.
            for (; RTA_OK(rta, attrlen); rta = RTA_NEXT(rta, attrlen))
                if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= sizeof(uint32_t)) {
                    uint32_t oif;
                    memcpy(&oif, RTA_DATA(rta), sizeof(oif));
                    ev.ifindex = (int)oif;
                }
            if (ev.ifindex <= 0) continue;
            ev.type = ZV_RTM_NEWROUTE;
        } else if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
            break;
        } else {
            continue;
        }
        // A name is looked up by index only when the message carried none; for an interface that
        // is already gone the lookup fails and the name stays empty.
        if (!ev.ifname[0] && ev.ifindex > 0) {
            char name[IF_NAMESIZE];
            if (if_indextoname((unsigned)ev.ifindex, name))
                memcpy(ev.ifname, name, strnlen(name, IF_NAMESIZE - 1));
        }
        // When events fill up, the loop condition stops the walk, and messages after the max-th
        // record in this buffer are not parsed.
        events[n++] = ev;
    }
    return n;
}
