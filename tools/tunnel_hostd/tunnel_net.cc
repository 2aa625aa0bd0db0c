#include "tools/tunnel_hostd/tunnel_net.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace zvacc {

namespace {

std::map<std::string, int> g_tun_fds;  // the device lives as long as its descriptor

// One rtnetlink request with an acknowledgement; 0 or -errno.
struct NlReq {
    std::vector<char> buf;
    explicit NlReq(uint16_t type, uint16_t flags, const void *body, size_t len) {
        buf.resize(NLMSG_SPACE(len));
        auto *h = (struct nlmsghdr *)buf.data();
        h->nlmsg_len = (uint32_t)NLMSG_LENGTH(len);
        h->nlmsg_type = type;
        h->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | NLM_F_ACK | flags);
        memcpy(NLMSG_DATA(h), body, len);
    }
    void attr(uint16_t type, const void *data, size_t len) {
        auto *h = (struct nlmsghdr *)buf.data();
        size_t off = NLMSG_ALIGN(h->nlmsg_len);
        buf.resize(off + RTA_SPACE(len));
        h = (struct nlmsghdr *)buf.data();
        auto *a = (struct rtattr *)(buf.data() + off);
        a->rta_type = type;
        a->rta_len = (uint16_t)RTA_LENGTH(len);
        memcpy(RTA_DATA(a), data, len);
        h->nlmsg_len = (uint32_t)(off + RTA_SPACE(len));
    }
    void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
    int send() {
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return -errno;
        int rc = -EIO;
        auto *h = (struct nlmsghdr *)buf.data();
        if (::send(fd, buf.data(), h->nlmsg_len, 0) == (ssize_t)h->nlmsg_len) {
            char r[8192];
            ssize_t n = recv(fd, r, sizeof r, 0);
            for (auto *m = (struct nlmsghdr *)r; n > 0 && NLMSG_OK(m, (size_t)n); m = NLMSG_NEXT(m, n))
                if (m->nlmsg_type == NLMSG_ERROR) {
                    rc = ((struct nlmsgerr *)NLMSG_DATA(m))->error;
                    break;
                }
        }
        close(fd);
        return rc;
    }
};

uint32_t be(uint32_t hostOrder) { return htonl(hostOrder); }

int route(uint16_t type, uint16_t flags, int table, const ZvCheckedRoute &r, bool isThrow, int ifindex) {
    struct rtmsg rt {};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = (unsigned char)r.prefix;
    rt.rtm_table = RT_TABLE_UNSPEC;
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = isThrow ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rt.rtm_type = isThrow ? RTN_THROW : RTN_UNICAST;
    NlReq q(type, flags, &rt, sizeof rt);
    q.u32(RTA_TABLE, (uint32_t)table);
    if (r.prefix > 0) q.u32(RTA_DST, be(r.network));
    if (!isThrow && ifindex > 0) q.u32(RTA_OIF, (uint32_t)ifindex);
    return q.send();
}

int rule(uint16_t type, uint16_t flags, int table, int priority) {
    struct fib_rule_hdr fr {};
    fr.family = AF_INET;
    fr.action = FR_ACT_TO_TBL;
    fr.table = RT_TABLE_UNSPEC;
    NlReq q(type, flags, &fr, sizeof fr);
    q.u32(FRA_TABLE, (uint32_t)table);
    q.u32(FRA_PRIORITY, (uint32_t)priority);
    return q.send();
}

// Every route of the table, as (destination, prefix, type), from a dump.
std::vector<std::tuple<uint32_t, int, int>> tableRoutes(int table) {
    std::vector<std::tuple<uint32_t, int, int>> out;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return out;
    struct {
        struct nlmsghdr h;
        struct rtmsg r;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.rtm_family = AF_INET;
    if (::send(fd, &req, req.h.nlmsg_len, 0) > 0) {
        char buf[32768];
        bool done = false;
        while (!done) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (auto *m = (struct nlmsghdr *)buf; NLMSG_OK(m, (size_t)n); m = NLMSG_NEXT(m, n)) {
                if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                auto *r = (struct rtmsg *)NLMSG_DATA(m);
                uint32_t t = r->rtm_table, dst = 0;
                int len = (int)RTM_PAYLOAD(m);
                for (auto *a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                    if (a->rta_type == RTA_TABLE) t = *(uint32_t *)RTA_DATA(a);
                    if (a->rta_type == RTA_DST) dst = ntohl(*(uint32_t *)RTA_DATA(a));
                }
                if ((int)t == table) out.emplace_back(dst, r->rtm_dst_len, r->rtm_type);
            }
        }
    }
    close(fd);
    return out;
}

std::string readFile(const std::string &path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    *ok = (bool)f;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Rewrites the file's bytes in place: a bind-mounted resolv.conf keeps its inode.
bool writeInPlace(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

}  // namespace

bool ZvTunnelNet::apply(const std::string &name, const ZvCheckedSettings &s, std::string *error) {
    remove(name);
    auto fail = [&](const std::string &what, int rc) {
        if (error) *error = what + ": " + strerror(rc < 0 ? -rc : rc);
        remove(name);
        return false;
    };
    // Marks the daemon's state so a killed daemon's successor cleans up.
    std::ofstream(cfg_.stateDir + "/net.active") << name << "\n";
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/net/tun", errno);
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int e = errno;
        close(fd);
        return fail("TUNSETIFF", e);
    }
    g_tun_fds[name] = fd;
    int ifindex = (int)if_nametoindex(name.c_str());
    {
        struct ifinfomsg ifi {};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = ifindex;
        ifi.ifi_flags = IFF_UP;
        ifi.ifi_change = IFF_UP;
        NlReq q(RTM_NEWLINK, 0, &ifi, sizeof ifi);
        q.u32(IFLA_MTU, (uint32_t)s.mtu);
        if (int rc = q.send()) return fail("link up", rc);
    }
    {
        struct ifaddrmsg ifa {};
        ifa.ifa_family = AF_INET;
        ifa.ifa_prefixlen = (unsigned char)s.prefix;
        ifa.ifa_index = (uint32_t)ifindex;
        NlReq q(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
        q.u32(IFA_LOCAL, be(s.address));
        q.u32(IFA_ADDRESS, be(s.address));
        if (int rc = q.send()) return fail("address", rc);
    }
    for (auto &r : s.included)
        if (int rc = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, cfg_.table, r, false, ifindex))
            return fail("included route " + zvFormatIPv4(r.network) + "/" + std::to_string(r.prefix), rc);
    for (auto &r : s.excluded)
        if (int rc = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, cfg_.table, r, true, 0))
            return fail("excluded route " + zvFormatIPv4(r.network) + "/" + std::to_string(r.prefix), rc);
    if (int rc = rule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, cfg_.table, cfg_.rulePriority)) return fail("rule", rc);
    if (!s.dnsServers.empty()) {
        if (cfg_.resolvConf.empty()) {
            syslog(LOG_INFO, "tunnel %s: DNS servers not applied (no resolv.conf path given)", name.c_str());
        } else {
            bool ok;
            std::string old = readFile(cfg_.resolvConf, &ok);
            std::string backup = cfg_.stateDir + "/resolv.conf.orig";
            if (!ok) return fail("read " + cfg_.resolvConf, errno);
            std::ofstream(backup, std::ios::binary | std::ios::trunc) << old;
            std::string text = "# written by zv-tunnel-hostd for " + name + "\n";
            for (auto &d : s.dnsServers) text += "nameserver " + d + "\n";
            if (!writeInPlace(cfg_.resolvConf, text)) return fail("write " + cfg_.resolvConf, errno);
        }
    }
    return true;
}

int ZvTunnelNet::tunFd(const std::string &name) const {
    auto it = g_tun_fds.find(name);
    return it == g_tun_fds.end() ? -1 : it->second;
}

void ZvTunnelNet::remove(const std::string &name) {
    rule(RTM_DELRULE, 0, cfg_.table, cfg_.rulePriority);
    for (auto &[dst, prefix, type] : tableRoutes(cfg_.table))
        route(RTM_DELROUTE, 0, cfg_.table, ZvCheckedRoute{dst, prefix}, type == RTN_THROW, 0);
    if (auto it = g_tun_fds.find(name); it != g_tun_fds.end()) {
        close(it->second);  // the device, its address and routes go with it
        g_tun_fds.erase(it);
    }
    std::string backup = cfg_.stateDir + "/resolv.conf.orig";
    bool ok;
    std::string old = readFile(backup, &ok);
    if (ok && !cfg_.resolvConf.empty() && writeInPlace(cfg_.resolvConf, old)) unlink(backup.c_str());
    unlink((cfg_.stateDir + "/net.active").c_str());
}

void ZvTunnelNet::cleanupLeftovers() {
    bool ok;
    std::string name = readFile(cfg_.stateDir + "/net.active", &ok);
    if (!ok) return;
    syslog(LOG_INFO, "removing the network settings a previous run left");
    remove("");
}

}  // namespace zvacc
