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
#include <algorithm>
#include <vector>

namespace zvacc {

namespace {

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

// The whole file through a close-on-exec descriptor, at most `max` bytes.
std::string readFile(const std::string &path, bool *ok, size_t max = 1 << 20) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    *ok = fd >= 0;
    if (fd < 0) return out;
    char buf[8192];
    ssize_t n;
    while (out.size() < max && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fd);
    return out;
}

// Rewrites the file's bytes in place: a bind-mounted resolv.conf keeps its inode.
bool writeInPlace(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

int address(uint16_t type, uint16_t flags, int ifindex, uint32_t addr, int prefix) {
    struct ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = (unsigned char)prefix;
    ifa.ifa_index = (uint32_t)ifindex;
    NlReq q(type, flags, &ifa, sizeof ifa);
    q.u32(IFA_LOCAL, be(addr));
    q.u32(IFA_ADDRESS, be(addr));
    return q.send();
}

}  // namespace

bool replaceFile(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

ZvTunnelNet::~ZvTunnelNet() {
    for (auto &[name, a] : added_)
        if (a.fd >= 0) close(a.fd);
}

// What is added, for the next start after a kill: {name: {routes, rule, dns}}.
void ZvTunnelNet::record() const {
    std::string path = cfg_.stateDir + "/net.active";
    if (added_.empty()) {
        unlink(path.c_str());
        return;
    }
    nlohmann::json j = nlohmann::json::object();
    for (auto &[name, a] : added_) {
        nlohmann::json routes = nlohmann::json::array();
        for (auto &r : a.included) routes.push_back({r.network, r.prefix, false});
        for (auto &r : a.excluded) routes.push_back({r.network, r.prefix, true});
        j[name] = {{"routes", routes}, {"rule", a.rule}, {"dns", a.dns}};
    }
    if (!replaceFile(path, j.dump())) syslog(LOG_WARNING, "%s: %s", path.c_str(), strerror(errno));
}

void ZvTunnelNet::undoRoutes(Added &a) {
    for (auto &r : a.included) route(RTM_DELROUTE, 0, cfg_.table, r, false, a.ifindex);
    for (auto &r : a.excluded) route(RTM_DELROUTE, 0, cfg_.table, r, true, 0);
    a.included.clear();
    a.excluded.clear();
    if (a.hasAddress) address(RTM_DELADDR, 0, a.ifindex, a.address, a.prefix);
    a.hasAddress = false;
}

bool ZvTunnelNet::apply(const std::string &name, const ZvCheckedSettings &s, std::string *error) {
    auto fail = [&](const std::string &what, int rc) {
        if (error) *error = what + ": " + strerror(rc < 0 ? -rc : rc);
        remove(name);
        return false;
    };
    auto [it, fresh] = added_.try_emplace(name);
    Added &a = it->second;
    if (fresh) {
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
        a.fd = fd;
        a.ifindex = (int)if_nametoindex(name.c_str());
    } else {
        undoRoutes(a);  // the same device: its routes and address are replaced
    }
    record();
    {
        struct ifinfomsg ifi {};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = a.ifindex;
        ifi.ifi_flags = IFF_UP;
        ifi.ifi_change = IFF_UP;
        NlReq q(RTM_NEWLINK, 0, &ifi, sizeof ifi);
        q.u32(IFLA_MTU, (uint32_t)s.mtu);
        if (int rc = q.send()) return fail("link up", rc);
    }
    if (int rc = address(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, a.ifindex, s.address, s.prefix))
        return fail("address", rc);
    a.hasAddress = true;
    a.address = s.address;
    a.prefix = s.prefix;
    for (auto &r : s.included) {
        if (int rc = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, cfg_.table, r, false, a.ifindex))
            return fail("included route " + zvFormatIPv4(r.network) + "/" + std::to_string(r.prefix), rc);
        a.included.push_back(r);
    }
    for (auto &r : s.excluded) {
        if (int rc = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, cfg_.table, r, true, 0))
            return fail("excluded route " + zvFormatIPv4(r.network) + "/" + std::to_string(r.prefix), rc);
        a.excluded.push_back(r);
    }
    record();
    if (!a.rule) {
        if (int rc = rule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, cfg_.table, cfg_.rulePriority))
            return fail("rule", rc);
        a.rule = true;
        record();
    }
    std::string backup = cfg_.stateDir + "/resolv.conf.orig";
    if (!s.dnsServers.empty() && cfg_.resolvConf.empty()) {
        syslog(LOG_INFO, "tunnel %s: DNS servers not applied (no resolv.conf path given)", name.c_str());
    } else if (!s.dnsServers.empty()) {
        if (!a.dns) {
            bool ok;
            std::string old = readFile(cfg_.resolvConf, &ok);
            if (!ok) return fail("read " + cfg_.resolvConf, errno);
            if (!replaceFile(backup, old)) return fail("write " + backup, errno);
            a.dns = true;
            record();
        }
        std::string text = "# written by zv-tunnel-hostd for " + name + "\n";
        for (auto &d : s.dnsServers) text += "nameserver " + d + "\n";
        if (!writeInPlace(cfg_.resolvConf, text)) return fail("write " + cfg_.resolvConf, errno);
    } else if (a.dns) {  // applied again without DNS servers: the original comes back
        bool ok;
        std::string old = readFile(backup, &ok);
        if (ok && writeInPlace(cfg_.resolvConf, old)) unlink(backup.c_str());
        a.dns = false;
        record();
    }
    return true;
}

int ZvTunnelNet::tunFd(const std::string &name) const {
    auto it = added_.find(name);
    return it == added_.end() ? -1 : it->second.fd;
}

void ZvTunnelNet::remove(const std::string &name) {
    auto it = added_.find(name);
    if (it == added_.end()) return;
    Added &a = it->second;
    undoRoutes(a);
    if (a.rule) rule(RTM_DELRULE, 0, cfg_.table, cfg_.rulePriority);
    if (a.dns && !cfg_.resolvConf.empty()) {
        std::string backup = cfg_.stateDir + "/resolv.conf.orig";
        bool ok;
        std::string old = readFile(backup, &ok);
        if (ok && writeInPlace(cfg_.resolvConf, old)) unlink(backup.c_str());
    }
    if (a.fd >= 0) close(a.fd);  // the device goes with it
    added_.erase(it);
    record();
}

void ZvTunnelNet::cleanupLeftovers() {
    bool ok;
    std::string text = readFile(cfg_.stateDir + "/net.active", &ok);
    if (!ok) return;
    syslog(LOG_INFO, "removing the network settings a previous run left");
    auto j = nlohmann::json::parse(text, nullptr, false);
    bool dns = !j.is_object();  // unreadable: at least the resolver file comes back
    if (j.is_object())
        for (auto &item : j.items()) {
            const nlohmann::json &rec = item.value();
            if (!rec.is_object()) continue;
            for (auto &r : rec.value("routes", nlohmann::json::array())) {
                if (!r.is_array() || r.size() != 3 || !r[0].is_number_unsigned() || !r[1].is_number_integer() ||
                    !r[2].is_boolean())
                    continue;
                ZvCheckedRoute cr{r[0].get<uint32_t>(), std::clamp(r[1].get<int>(), 0, 32)};
                route(RTM_DELROUTE, 0, cfg_.table, cr, r[2].get<bool>(), 0);
            }
            auto flag = [&](const char *k) { return rec.contains(k) && rec[k].is_boolean() && rec[k].get<bool>(); };
            if (flag("rule")) rule(RTM_DELRULE, 0, cfg_.table, cfg_.rulePriority);
            dns = dns || flag("dns");
        }
    std::string backup = cfg_.stateDir + "/resolv.conf.orig";
    std::string old = readFile(backup, &ok);
    if (dns && ok && !cfg_.resolvConf.empty() && writeInPlace(cfg_.resolvConf, old)) unlink(backup.c_str());
    unlink((cfg_.stateDir + "/net.active").c_str());
}

}  // namespace zvacc
