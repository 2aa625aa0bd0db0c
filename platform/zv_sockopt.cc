/*
 * Wraps setsockopt for interface binding and IPv4 packet info, and walks a received message's
 * control data for the destination address.
 */
#include "platform/zv_sockopt.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

int zv_sock_bind_device(int fd, const char *ifname) {
    if (!ifname) {
        errno = EINVAL;
        return -1;
    }
    // A name with no NUL within IF_NAMESIZE bytes is refused before the kernel sees it; the length
    // passed leaves out the terminator.
    size_t len = strnlen(ifname, IF_NAMESIZE);
    if (len >= IF_NAMESIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, (socklen_t)len);
}

int zv_sock_enable_pktinfo(int fd, int family) {
    // Other families return success without setting anything.
    if (family != AF_INET) return 0;
    int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
}

int zv_sock_pktinfo_dst(const struct msghdr *msg, struct sockaddr_storage *out) {
    // A missing control area, or one too small for a single header, means no packet info.
    if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr)) return 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(const_cast<struct msghdr *>(msg)); c;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(msg), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo pi;
            // Copied out because CMSG_DATA may not be aligned for the struct; the first IPv4 or
            // IPv6 packet info found wins.
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            auto *sin = reinterpret_cast<struct sockaddr_in *>(out);
            sin->sin_family = AF_INET;
            sin->sin_addr = pi.ipi_addr;
            return 1;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(out);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = pi.ipi6_addr;
            return 1;
        }
    }
    return 0;
}
