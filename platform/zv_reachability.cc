/*
 * Computes reachability flags for a target address from the current interface links, and watches
 * kernel route announcements so that a handler runs on the caller's queue when those flags may
 * have changed. start opens the netlink monitor and an eventfd, and a background thread polls
 * both; after any parsed announcement, or lost ones, it queues a block that calls the handler
 * under the shared state's mutex. stop writes the eventfd, joins the thread and releases the
 * handler, postponing the release when called from inside the handler.
 */
#include "platform/zv_reachability.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/zv_if_kind.h"
#include "platform/zv_queue.h"
#include "platform/zv_route_monitor.h"

namespace zvacc {

struct ZvReachability::State {
    std::recursive_mutex mu;  // the three below
    std::function<void()> handler;
    std::thread::id calling;  // the thread inside the handler
    bool stopped = false;
    int stop_fd = -1;
    std::thread thread;
};

static size_t addressBytes(int family) { return family == AF_INET ? 4 : 16; }

static const uint8_t *targetBytes(const sockaddr *target) {
    if (target->sa_family == AF_INET)
        return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(target)->sin_addr);
    return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(target)->sin6_addr);
}

uint32_t ZvReachability::flagsFor(const sockaddr *target, const std::vector<ZvReachLink> &links) {
    if (!target || (target->sa_family != AF_INET && target->sa_family != AF_INET6)) return 0;
    const int family = target->sa_family;
    const size_t n = addressBytes(family);
    const uint8_t *t = targetBytes(target);
    const bool localWiFi = family == AF_INET && t[0] == 169 && t[1] == 254;
    bool any = false, direct = localWiFi, allCellular = true;
    for (const ZvReachLink &l : links) {
        if (l.family != family || (localWiFi && l.kind != ZV_IF_WIFI)) continue;
        any = true;
        // WWAN holds only when every considered link is cellular; one Wi-Fi link of the same
        // family clears it.
        allCellular &= l.kind == ZV_IF_CELLULAR;
        bool zero = true, inSubnet = true;
        for (size_t i = 0; i < n; i++) {
            zero &= t[i] == 0;
            inSubnet &= (t[i] & l.netmask[i]) == (l.address[i] & l.netmask[i]);
        }
        direct |= !zero && inSubnet;
    }
    if (!any) return 0;
    uint32_t flags = kZvReachReachable;
    if (direct) flags |= kZvReachIsDirect;
    if (allCellular) flags |= kZvReachIsWWAN;
    return flags;
}

std::vector<ZvReachLink> ZvReachability::currentLinks() {
    std::vector<ZvReachLink> out;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        // Entries without a name, address or netmask, and links that are down, not running or
        // loopback, never reach flagsFor.
        if (!ifa->ifa_name || !ifa->ifa_addr || !ifa->ifa_netmask) continue;
        if (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_RUNNING) || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        ZvReachLink l;
        l.name = ifa->ifa_name;
        l.kind = zv_if_kind_of(ifa->ifa_name);
        l.family = family;
        memcpy(l.address, targetBytes(ifa->ifa_addr), addressBytes(family));
        memcpy(l.netmask, targetBytes(ifa->ifa_netmask), addressBytes(family));
        out.push_back(std::move(l));
    }
    freeifaddrs(list);
    return out;
}

uint32_t ZvReachability::currentFlags(const sockaddr *target) { return flagsFor(target, currentLinks()); }

ZvReachability::~ZvReachability() { stop(); }

bool ZvReachability::start(ZvQueue &queue, std::function<void()> handler) {
    // A second start while running fails and changes nothing; stop clears state_, so start can run
    // again afterwards.
    if (state_) return false;
    int nlfd = zv_route_monitor_open();
    if (nlfd < 0) return false;
    auto s = std::make_shared<State>();
    s->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (s->stop_fd < 0) {
        close(nlfd);
        return false;
    }
    s->handler = std::move(handler);
    state_ = s;
    ZvQueue *q = &queue;
    s->thread = std::thread([s, nlfd, q] {
        char buf[8192];
        for (;;) {
            // Waits with no timeout; only a netlink message, the eventfd written by stop, or a
            // poll error wakes it, and a readable stop fd ends the loop before the socket is
            // drained.
            struct pollfd fds[2] = {{nlfd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            bool changed = false;
            for (;;) {
                // Drains every waiting message without blocking before posting, so a burst of
                // announcements queues at most one block per wake-up.
                ssize_t n = recv(nlfd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == ENOBUFS) changed = true;  // some lost: ask anyway
                    break;
                }
                zv_route_event ev[32];
                if (zv_route_monitor_parse(buf, static_cast<size_t>(n), ev, 32) > 0) changed = true;
            }
            // The block holds the state, never the handler: stop() releases
            // the handler, and a block queued before finds none.
            if (changed)
                q->async([s] {
                    std::lock_guard<std::recursive_mutex> lock(s->mu);
                    if (!s->handler) return;
                    s->calling = std::this_thread::get_id();
                    s->handler();
                    s->calling = {};
                    if (s->stopped) s->handler = nullptr;  // stopped from inside
                });
        }
        close(nlfd);
    });
    return true;
}

void ZvReachability::stop() {
    // Moving state_ out makes a repeated stop a no-op, while the thread and any queued blocks keep
    // the State alive through their own references.
    std::shared_ptr<State> s = std::move(state_);
    if (!s) return;
    uint64_t one = 1;
    (void)!write(s->stop_fd, &one, sizeof one);
    if (s->thread.joinable()) s->thread.join();
    close(s->stop_fd);
    // The mutex is recursive because stop may run inside the handler, whose block already holds
    // s->mu on this thread.
    std::lock_guard<std::recursive_mutex> lock(s->mu);
    s->stopped = true;
    // From inside the handler it is released once the call returns.
    if (s->calling != std::this_thread::get_id()) s->handler = nullptr;
}

}  // namespace zvacc
