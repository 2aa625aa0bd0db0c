// Builds rtnetlink announcements as the kernel sends them, for tests of the
// route monitor and the address table.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

// Appends one message (header, body, and at most one string attribute) and pads it to NLMSG_ALIGN
// so messages can be concatenated in one buffer; for example, an ifaddrmsg of 8 bytes with label
// "eth0" gives NLMSG_LENGTH(8) = 24 plus RTA_ALIGN(RTA_LENGTH(5) = 9) = 12, so nlmsg_len is 36.
inline void nl_append(std::vector<unsigned char> &out, uint16_t type, const void *body,
                      size_t body_len, unsigned short attr, const char *name) {
    // The attribute length counts the terminating NUL, and it is 0 when no name is given, so no
    // attribute is written.
    size_t attr_len = name ? RTA_LENGTH(strlen(name) + 1) : 0;
    size_t len = NLMSG_LENGTH(body_len) + RTA_ALIGN(attr_len);
    size_t at = out.size();
    // resize zero-fills the new bytes, so the padding and the header fields not set here read as
    // zero.
    out.resize(at + NLMSG_ALIGN(len), 0);
    auto *nh = reinterpret_cast<nlmsghdr *>(out.data() + at);
    nh->nlmsg_len = (uint32_t)len;
    nh->nlmsg_type = type;
    memcpy(NLMSG_DATA(nh), body, body_len);
    if (name) {
        // The attribute starts at the aligned end of the body, where the rtnetlink attribute
        // macros look for it.
        auto *rta = reinterpret_cast<rtattr *>(static_cast<unsigned char *>(NLMSG_DATA(nh)) +
                                               NLMSG_ALIGN(body_len));
        rta->rta_type = attr;
        rta->rta_len = (unsigned short)attr_len;
        memcpy(RTA_DATA(rta), name, strlen(name) + 1);
    }
}

inline void nl_addr(std::vector<unsigned char> &out, uint16_t type, int ifindex,
                    const char *label) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_index = (uint32_t)ifindex;
    nl_append(out, type, &ifa, sizeof(ifa), IFA_LABEL, label);
}

inline void nl_link(std::vector<unsigned char> &out, uint16_t type, int ifindex, unsigned flags,
                    const char *name) {
    ifinfomsg ifi{};
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = flags;
    nl_append(out, type, &ifi, sizeof(ifi), IFLA_IFNAME, name);
}

// A route through the link `oif` in `table` (RT_TABLE_MAIN ...).
inline void nl_route(std::vector<unsigned char> &out, uint16_t type, int oif, unsigned char table) {
    // The RTA_OIF attribute is built inside the body because nl_append only adds string
    // attributes; rtmsg is 12 bytes, so the rtattr and the 4-byte index follow it without padding.
    struct {
        rtmsg rtm;
        rtattr rta;
        uint32_t oif;
    } body{};
    body.rtm.rtm_family = AF_INET;
    body.rtm.rtm_table = table;
    body.rtm.rtm_type = RTN_UNICAST;
    body.rta.rta_type = RTA_OIF;
    body.rta.rta_len = RTA_LENGTH(sizeof(uint32_t));
    body.oif = (uint32_t)oif;
    nl_append(out, type, &body, sizeof(body), 0, nullptr);
}
