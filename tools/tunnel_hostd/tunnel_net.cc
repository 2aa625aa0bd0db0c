/*
 * Applies and removes a tunnel's network settings on Linux through rtnetlink requests, each built
 * by NlReq and sent on its own socket that waits for the kernel's acknowledgement. apply() makes
 * or reuses the TUN device, brings it up with an MTU, sets its address, adds routes to cfg_.table,
 * adds one rule and writes DNS servers into the configured resolv.conf. Each piece is noted in
 * added_ and written to net.active by record(), so a later run can find it. remove() marks an
 * entry ended and retryLeftovers() runs undo() on every ended entry, dropping those fully undone
 * and keeping the rest for the next try. cleanupLeftovers() rebuilds ended entries from a previous
 * run's net.active and retries them the same way.
 */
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
    // Holds the header, the fixed body and then the appended attributes; nlmsg_len is the used
    // length, not buf.size().
    std::vector<char> buf;
    explicit NlReq(uint16_t type, uint16_t flags, const void *body, size_t len) {
        // Example: an rtmsg of 12 bytes gives NLMSG_LENGTH 16 + 12 = 28, which is already
        // 4-aligned, so the buffer is 28 bytes.
        buf.resize(NLMSG_SPACE(len));
        auto *h = (struct nlmsghdr *)buf.data();
        h->nlmsg_len = (uint32_t)NLMSG_LENGTH(len);
        h->nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer even a successful request with an NLMSG_ERROR whose
        // error is 0; send() returns that field.
        h->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | NLM_F_ACK | flags);
        memcpy(NLMSG_DATA(h), body, len);
    }
    void attr(uint16_t type, const void *data, size_t len) {
        auto *h = (struct nlmsghdr *)buf.data();
        // The attribute starts at the aligned end of what is used so far.
        size_t off = NLMSG_ALIGN(h->nlmsg_len);
        buf.resize(off + RTA_SPACE(len));
        // resize may move the buffer, so the header pointer is fetched again.
        h = (struct nlmsghdr *)buf.data();
        auto *a = (struct rtattr *)(buf.data() + off);
        a->rta_type = type;
        a->rta_len = (uint16_t)RTA_LENGTH(len);
        memcpy(RTA_DATA(a), data, len);
        // The length includes the attribute's padding. Example: a u32 attribute takes RTA_SPACE(4)
        // = 8 bytes, so 28 becomes 36.
        h->nlmsg_len = (uint32_t)(off + RTA_SPACE(len));
    }
    void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
    int send() {
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return -errno;
        // -EIO stays when the send is short or the one datagram read holds no NLMSG_ERROR.
        int rc = -EIO;
        auto *h = (struct nlmsghdr *)buf.data();
        if (::send(fd, buf.data(), h->nlmsg_len, 0) == (ssize_t)h->nlmsg_len) {
            char r[8192];
            ssize_t n = recv(fd, r, sizeof r, 0);
            // Walks the first reply datagram only, stopping at the first NLMSG_ERROR entry: 0 on
            // success, a negative errno otherwise.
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

// Included routes are unicast, link scope and bound to the device; excluded ones are throw routes,
// with no device, which end the lookup in this table so later rules decide.
int route(uint16_t type, uint16_t flags, int table, const ZvCheckedRoute &r, bool isThrow, int ifindex) {
    struct rtmsg rt {};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = (unsigned char)r.prefix;
    // rtm_table is a single byte and cannot hold a table such as 52000, so the table goes in the
    // RTA_TABLE attribute.
    rt.rtm_table = RT_TABLE_UNSPEC;
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_scope = isThrow ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rt.rtm_type = isThrow ? RTN_THROW : RTN_UNICAST;
    NlReq q(type, flags, &rt, sizeof rt);
    q.u32(RTA_TABLE, (uint32_t)table);
    // A prefix of 0 is the default route and carries no destination.
    if (r.prefix > 0) q.u32(RTA_DST, be(r.network));
    if (!isThrow && ifindex > 0) q.u32(RTA_OIF, (uint32_t)ifindex);
    return q.send();
}

// The rule sends lookups to `table` at `priority`; the table again goes in an attribute, since
// fr.table is one byte too.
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
    // O_NOFOLLOW refuses a symbolic link as the last path component.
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
    // Without O_CREAT a missing file is an error, not created.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// The address with its mask but without the prefix route a mask would add to
// the main table: the tunnel's routes are those of its own table only.
int address(uint16_t type, uint16_t flags, int ifindex, uint32_t addr, int prefix) {
    struct ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = (unsigned char)prefix;
    ifa.ifa_index = (uint32_t)ifindex;
    NlReq q(type, flags, &ifa, sizeof ifa);
    q.u32(IFA_LOCAL, be(addr));
    q.u32(IFA_ADDRESS, be(addr));
    // Only an addition sets the flag; a deletion matches on address and prefix.
    if (type == RTM_NEWADDR) q.u32(IFA_FLAGS, IFA_F_NOPREFIXROUTE);
    return q.send();
}

// No IPv6 link-local address, and so no fe80::/64 route in the main table:
// the tunnel carries IPv4. A kernel without IPv6 refuses; nothing to do then.
void noIPv6Addresses(int ifindex) {
    struct ifinfomsg ifi {};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    NlReq q(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    // IFLA_AF_SPEC { AF_INET6 { IFLA_INET6_ADDR_GEN_MODE: none } }
    char spec[RTA_SPACE(RTA_SPACE(RTA_SPACE(1)))] = {};
    auto *outer = (struct rtattr *)spec;
    outer->rta_type = AF_INET6;
    outer->rta_len = (uint16_t)RTA_LENGTH(RTA_SPACE(1));
    auto *mode = (struct rtattr *)RTA_DATA(outer);
    mode->rta_type = IFLA_INET6_ADDR_GEN_MODE;
    mode->rta_len = (uint16_t)RTA_LENGTH(1);
    *(uint8_t *)RTA_DATA(mode) = IN6_ADDR_GEN_MODE_NONE;
    // NLA_F_NESTED marks IFLA_AF_SPEC as holding attributes.
    q.attr(IFLA_AF_SPEC | NLA_F_NESTED, spec, RTA_SPACE(RTA_SPACE(1)));
    // The result is ignored, as the comment above allows.
    q.send();
}

int deleteLink(int ifindex) {
    struct ifinfomsg ifi {};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    NlReq q(RTM_DELLINK, 0, &ifi, sizeof ifi);
    return q.send();
}

// A removal whose object is gone already has done its work.
bool removed(int rc, int gone) { return rc == 0 || rc == -gone; }

}  // namespace

bool replaceFile(const std::string &path, const std::string &text) {
    // The temporary sits beside the target so the rename stays on one file system.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // A short write keeps ok false even when fsync succeeds; the rename happens only when both
    // did.
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Only descriptors are closed here; nothing is removed over rtnetlink.
ZvTunnelNet::~ZvTunnelNet() {
    for (auto &[name, a] : added_)
        if (a.fd >= 0) close(a.fd);
}

// What is added, for the next start after a kill:
// {name: {device, ifindex, routes, rule, dns}}.
// Written only when it changes: settings applied again alike cost no sync.
void ZvTunnelNet::record() {
    std::string path = cfg_.stateDir + "/net.active";
    // With no entries the file goes; recorded_ becomes "" only when the unlink worked or the file
    // was already missing.
    if (added_.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            syslog(LOG_WARNING, "%s: %s", path.c_str(), strerror(errno));
        else
            recorded_ = "";
        return;
    }
    nlohmann::json j = nlohmann::json::object();
    for (auto &[name, a] : added_) {
        nlohmann::json routes = nlohmann::json::array();
        for (auto &r : a.included) routes.push_back({r.network, r.prefix, false});
        for (auto &r : a.excluded) routes.push_back({r.network, r.prefix, true});
        j[name] = {{"device", a.device}, {"ifindex", a.ifindex}, {"routes", routes}, {"rule", a.rule}, {"dns", a.dns}};
    }
    std::string text = j.dump();
    // An unchanged text skips the write and its fsync.
    if (recorded_ == text) return;
    // recorded_ changes only on success, so a failed write is tried again at the next record().
    if (replaceFile(path, text)) recorded_ = text;
    else syslog(LOG_WARNING, "%s: %s", path.c_str(), strerror(errno));
}

// The original resolv.conf back from its copy; true when nothing is left to restore.
bool ZvTunnelNet::restoreResolvConf() {
    std::string backup = cfg_.stateDir + "/resolv.conf.orig";
    // Nothing was written to any resolv.conf in this case, so it reports done and the dns flag can
    // be cleared.
    if (cfg_.resolvConf.empty()) {
        syslog(LOG_WARNING, "DNS servers of a tunnel stay in a resolv.conf this run does not change; its original: %s",
               backup.c_str());
        return true;
    }
    bool ok;
    std::string old = readFile(backup, &ok);
    // A missing copy counts as restored; any other read error leaves DNS to be retried.
    if (!ok) return errno == ENOENT;
    if (!writeInPlace(cfg_.resolvConf, old)) return false;
    // The copy is deleted only after the original is written back.
    unlink(backup.c_str());
    return true;
}

bool ZvTunnelNet::undo(const std::string &name, Added &a, bool whole) {
    // Deletes each route; those gone already (ESRCH) count as deleted, and the ones that fail
    // remain in the list. Throw routes are matched without a device, as they were added.
    auto keep = [&](std::vector<ZvCheckedRoute> &list, bool isThrow) {
        std::vector<ZvCheckedRoute> left;
        for (auto &r : list)
            if (!removed(route(RTM_DELROUTE, 0, cfg_.table, r, isThrow, isThrow ? 0 : a.ifindex), ESRCH))
                left.push_back(r);
        list = std::move(left);
    };
    keep(a.included, false);
    keep(a.excluded, true);
    if (whole && a.device) {
        // By name, as long as the name is still the device this daemon made:
        // another daemon's zvtun devices are never touched.
        errno = 0;
        // errno is cleared so a failed lookup can be told apart by ENODEV.
        int index = (int)if_nametoindex(name.c_str());
        // Name gone: nothing to delete. Name now on a different index than recorded: another
        // device, left alone. Otherwise, including an unknown recorded index of 0, the link is
        // deleted by its current index.
        if (index == 0 && errno == ENODEV) a.device = false;
        else if (index != 0 && a.ifindex != 0 && index != a.ifindex) a.device = false;
        else if (index != 0 && removed(deleteLink(index), ENODEV)) a.device = false;
        if (!a.device) a.hasAddress = false;  // gone with it, routes through it too
    }
    // EADDRNOTAVAIL means the address is already gone.
    if (a.hasAddress && removed(address(RTM_DELADDR, 0, a.ifindex, a.address, a.prefix), EADDRNOTAVAIL))
        a.hasAddress = false;
    if (whole) {
        // The rule is matched by table and priority, which every entry shares.
        if (a.rule && removed(rule(RTM_DELRULE, 0, cfg_.table, cfg_.rulePriority), ENOENT)) a.rule = false;
        if (a.dns && restoreResolvConf()) a.dns = false;
        if (a.fd >= 0) close(a.fd);
        a.fd = -1;
    }
    // A partial undo keeps device, rule, DNS and descriptor, so it succeeds once routes and
    // address are gone.
    return whole ? a.empty() : !a.hasAddress && a.included.empty() && a.excluded.empty();
}

// What earlier removals left, tried again.
void ZvTunnelNet::retryLeftovers() {
    // Only ended entries are retried; net.active is rewritten only when there were any.
    bool any = false;
    for (auto it = added_.begin(); it != added_.end();) {
        if (!it->second.ended) {
            ++it;
            continue;
        }
        any = true;
        if (undo(it->first, it->second, true)) {
            it = added_.erase(it);
        } else {
            ++it;
        }
    }
    if (any) record();
}

bool ZvTunnelNet::apply(const std::string &name, const ZvCheckedSettings &s, std::string *error) {
    // On failure the whole entry is marked ended and undone through remove(), so nothing of `name`
    // stays except what removal could not yet delete.
    auto fail = [&](const std::string &what, int rc) {
        if (error) *error = what + ": " + strerror(rc < 0 ? -rc : rc);
        remove(name);
        return false;
    };
    // Leftovers go first, so an ended entry of the same name may be erased before the check below.
    retryLeftovers();
    // The ended device still exists under this name; making it again could clash.
    if (auto it = added_.find(name); it != added_.end() && it->second.ended) {
        if (error) *error = "device " + name + " of an ended tunnel not removed yet";
        return false;
    }
    // fresh is true when no entry of this name existed: a new device is made.
    auto [it, fresh] = added_.try_emplace(name);
    Added &a = it->second;
    if (fresh) {
        int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("open /dev/net/tun", errno);
        struct ifreq ifr {};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The name is cut to IFNAMSIZ - 1 bytes; the zeroed ifreq keeps it terminated.
        strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
            int e = errno;
            close(fd);
            return fail("TUNSETIFF", e);
        }
        a.fd = fd;
        a.device = true;
        a.ifindex = (int)if_nametoindex(name.c_str());
        if (a.ifindex == 0) return fail("device index", errno);
        noIPv6Addresses(a.ifindex);
        // A kill after tunFd() hands the descriptor out still finds the device in net.active.
        record();  // the device is on record before its descriptor leaves
    } else if (!undo(name, a, false)) {  // the same device: its routes and address are replaced
        return fail("earlier routes not removed", EBUSY);
    }
    {
        struct ifinfomsg ifi {};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = a.ifindex;
        ifi.ifi_flags = IFF_UP;
        // ifi_change limits the change to the IFF_UP bit; other flags stay.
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
    // On record before they are added: removing one never added does no harm
    // (the device and type are part of what a removal matches), and settings
    // applied again alike write nothing.
    a.included = s.included;
    a.excluded = s.excluded;
    record();
    // NLM_F_EXCL makes an included route already present fail the apply; excluded ones use REPLACE
    // instead.
    for (auto &r : s.included)
        if (int rc = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, cfg_.table, r, false, a.ifindex))
            return fail("included route " + zvFormatIPv4(r.network) + "/" + std::to_string(r.prefix), rc);
    for (auto &r : s.excluded)
        if (int rc = route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, cfg_.table, r, true, 0))
            return fail("excluded route " + zvFormatIPv4(r.network) + "/" + std::to_string(r.prefix), rc);
    // Made once per entry; a later apply for the same name skips it.
    if (!a.rule) {
        // The rule is this daemon's own (its table, its priority): one left by
        // an ended tunnel is taken over as it is.
        int rc = rule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, cfg_.table, cfg_.rulePriority);
        if (rc != 0 && rc != -EEXIST) return fail("rule", rc);
        // The rule is shared by table and priority, so ended entries stop owning it and their undo
        // cannot delete it from under this tunnel.
        for (auto &[other, left] : added_)
            if (left.ended) left.rule = false;
        a.rule = true;
        record();
    }
    // DNS never fails the settings: the routes stand without it.
    std::string backup = cfg_.stateDir + "/resolv.conf.orig";
    if (!s.dnsServers.empty() && cfg_.resolvConf.empty()) {
        syslog(LOG_INFO, "tunnel %s: DNS servers not applied (no usable resolv.conf given)", name.c_str());
    } else if (!s.dnsServers.empty()) {
        if (!a.dns) {
            // An ended entry's backup still holds the pre-tunnel file, so its ownership passes
            // here and no new copy is taken.
            bool taken = false;  // an ended tunnel's copy of the original is the original still
            for (auto &[other, left] : added_)
                if (left.ended && left.dns) {
                    left.dns = false;
                    taken = true;
                }
            bool ok = taken;
            // Otherwise the current resolv.conf is saved as the backup before it is overwritten.
            std::string old = taken ? "" : readFile(cfg_.resolvConf, &ok);
            // DNS failure returns true: the routes are applied, only DNS is not.
            if (!ok || (!taken && !replaceFile(backup, old))) {
                syslog(LOG_WARNING, "tunnel %s: DNS servers not applied: %s: %s", name.c_str(),
                       (ok ? backup : cfg_.resolvConf).c_str(), strerror(errno));
                return true;
            }
            a.dns = true;
            record();
        }
        // Each apply rewrites the whole file with only this tunnel's servers.
        std::string text = "# written by zv-tunnel-hostd for " + name + "\n";
        for (auto &d : s.dnsServers) text += "nameserver " + d + "\n";
        if (!writeInPlace(cfg_.resolvConf, text))
            syslog(LOG_WARNING, "tunnel %s: DNS servers not applied: %s: %s", name.c_str(), cfg_.resolvConf.c_str(),
                   strerror(errno));
    } else if (a.dns) {  // applied again without DNS servers: the original comes back
        if (restoreResolvConf()) a.dns = false;
        // Recorded whether or not the restore worked, so a failed one stays on record.
        record();
    }
    return true;
}

int ZvTunnelNet::tunFd(const std::string &name) const {
    auto it = added_.find(name);
    // An ended entry's descriptor is not handed out, even if still open.
    return it == added_.end() || it->second.ended ? -1 : it->second.fd;
}

void ZvTunnelNet::remove(const std::string &name) {
    auto it = added_.find(name);
    if (it == added_.end()) return;
    // Marking it ended lets retryLeftovers() undo it with any other leftovers; it is erased when
    // fully undone.
    it->second.ended = true;
    retryLeftovers();
    if (added_.count(name))
        syslog(LOG_WARNING, "tunnel %s: not all of its network settings could be removed; tried again later",
               name.c_str());
}

void ZvTunnelNet::cleanupLeftovers() {
    bool ok;
    std::string text = readFile(cfg_.stateDir + "/net.active", &ok);
    // No file: the previous run left nothing recorded.
    if (!ok) return;
    syslog(LOG_INFO, "removing the network settings a previous run left");
    auto j = nlohmann::json::parse(text, nullptr, false);
    // The placeholder name holds only dns, so undo restores resolv.conf and touches no device,
    // route or rule.
    if (!j.is_object()) {  // unreadable: at least the resolver file comes back
        Added a;
        a.ended = true;
        a.dns = true;
        added_["(unreadable net.active)"] = a;
    } else {
        for (auto &item : j.items()) {
            const nlohmann::json &rec = item.value();
            // Keys that cannot be interface names are skipped, so undo never deletes by such a
            // name.
            if (!rec.is_object() || item.key().empty() || item.key().size() >= IFNAMSIZ ||
                item.key().find('\0') != std::string::npos)
                continue;
            auto flag = [&](const char *k, bool dflt) {
                return rec.contains(k) && rec[k].is_boolean() ? rec[k].get<bool>() : dflt;
            };
            Added a;
            a.ended = true;
            a.device = flag("device", true);  // a record without it is of a device made
            if (rec.contains("ifindex") && rec["ifindex"].is_number_integer())
                a.ifindex = std::clamp(rec["ifindex"].get<int64_t>(), (int64_t)0, (int64_t)INT32_MAX);
            for (auto &r : rec.value("routes", nlohmann::json::array())) {
                // Each route must be [network, prefix, isExcluded] with a network fitting 32 bits;
                // others are skipped.
                if (!r.is_array() || r.size() != 3 || !r[0].is_number_unsigned() || !r[1].is_number_integer() ||
                    !r[2].is_boolean() || r[0].get<uint64_t>() > UINT32_MAX)
                    continue;
                // Example: a stored prefix of 40 becomes 32, and -1 becomes 0.
                ZvCheckedRoute cr{r[0].get<uint32_t>(), (int)std::clamp(r[1].get<int64_t>(), (int64_t)0, (int64_t)32)};
                (r[2].get<bool>() ? a.excluded : a.included).push_back(cr);
            }
            a.rule = flag("rule", false);
            a.dns = flag("dns", false);
            added_[item.key()] = a;
        }
    }
    // The retry erases what it removed, and record() then rewrites or deletes net.active to match
    // what is left.
    retryLeftovers();
    record();
    if (!added_.empty()) syslog(LOG_WARNING, "not all of it could be removed; tried again at the next tunnel's end");
}

}  // namespace zvacc
