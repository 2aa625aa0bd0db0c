/*
 * Turns the system's interface list into a network path and publishes it to a handler.
 * ZvPathMonitor keeps the latest path, the queue and the handler under one mutex; publish records
 * the path and queues a copy. The system monitor publishes at start, whenever an interface kind is
 * set or unset, and after each batch of routing messages its thread reads. The fake monitor
 * publishes only what a test passes in.
 */
#include "platform/zv_path_monitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/zv_if_kind.h"
#include "platform/zv_route_monitor.h"

namespace zvacc {

namespace {

ZvNwInterfaceType kind_of(const std::string &name, bool loopback) {
    if (loopback) return ZvNwInterfaceType::loopback;
    switch (zv_if_kind_of(name.c_str())) {
        case ZV_IF_WIFI:
            return ZvNwInterfaceType::wifi;
        case ZV_IF_CELLULAR:
            return ZvNwInterfaceType::cellular;
        default:
            // Names the classifier leaves as other count as wired Ethernet, so they still make a
            // path satisfied.
            return ZvNwInterfaceType::wiredEthernet;
    }
}

}  // namespace

std::vector<ZvIfAddress> ZvSystemPathMonitor::systemAddresses(bool upOnly) {
    std::vector<ZvIfAddress> out;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // With upOnly, an interface must be both up and running.
        if (upOnly && (!(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_RUNNING))) continue;
        if (upOnly && (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        ZvIfAddress a;
        a.name = ifa->ifa_name;
        if (ifa->ifa_addr) {
            a.family = ifa->ifa_addr->sa_family;
            if (a.family == AF_INET || a.family == AF_INET6) {
                // If getnameinfo fails, the address stays empty while the entry keeps its family.
                char host[NI_MAXHOST + 1];
                memset(host, 0, sizeof(host));
                socklen_t len =
                    a.family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
                if (getnameinfo(ifa->ifa_addr, len, host, sizeof(host), nullptr, 0,
                                NI_NUMERICHOST) == 0)
                    a.address = host;
            }
        }
        // Every getifaddrs record gives one entry, so a name appears once per address it has, and
        // also for records without an address.
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

ZvNwPath ZvSystemPathMonitor::buildPath(const std::vector<ZvIfAddress> &addrs) {
    ZvNwPath path;
    bool wifi = false, cellular = false;
    for (auto &a : addrs) {
        // Only IPv4 entries count; an interface that has only IPv6 is left out of the path.
        if (a.family != AF_INET) continue;
        // Interfaces are kept once each, in first-seen order.
        if (std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                        [&](const ZvNwInterface &i) { return i.name == a.name; }))
            continue;
        // Loopback is recognised here by the name lo alone; systemAddresses(true) has already
        // dropped interfaces flagged IFF_LOOPBACK.
        ZvNwInterface i{a.name, kind_of(a.name, a.name == "lo")};
        if (i.type == ZvNwInterfaceType::loopback) continue;
        wifi |= i.type == ZvNwInterfaceType::wifi;
        cellular |= i.type == ZvNwInterfaceType::cellular;
        path.availableInterfaces.push_back(i);
    }
    path.status =
        path.availableInterfaces.empty() ? ZvPathStatus::unsatisfied : ZvPathStatus::satisfied;
    // For example, wlan0 as Wi-Fi plus wwan0 as cellular is not expensive, while wwan0 alone is.
    path.isExpensive = cellular && !wifi;
    return path;
}

ZvSystemPathMonitor::~ZvSystemPathMonitor() {
    // Unwatched first; unwatch waits for a call in progress, so no kind-change deliver runs during
    // teardown.
    if (kind_watch_) zv_if_kind_unwatch(kind_watch_);
    if (stop_fd_ >= 0) {
        uint64_t one = 1;
        // Adding 1 to the eventfd makes it readable, which ends run()'s poll loop before the join.
        if (write(stop_fd_, &one, sizeof(one)) < 0) {
        }
        if (thread_.joinable()) thread_.join();
        close(stop_fd_);
    }
}

ZvNwPath ZvPathMonitor::currentPath() {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
}

void ZvPathMonitor::setHandler(std::shared_ptr<ZvQueue> queue, Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_ = std::move(queue);
    handler_ = std::move(handler);
}

void ZvPathMonitor::publish(const ZvNwPath &path) {
    std::shared_ptr<ZvQueue> queue;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        current_ = path;
        queue = queue_;
        handler = handler_;
    }
    if (queue && handler) queue->async([handler, path] { handler(path); });
}

void ZvSystemPathMonitor::start(std::shared_ptr<ZvQueue> queue, Handler handler) {
    setHandler(std::move(queue), std::move(handler));
    deliver();  // the first path, always
    // Registered after the first deliver; from then on every set or unset rebuilds the path on the
    // setter's thread.
    kind_watch_ = zv_if_kind_watch([this] { deliver(); });
    int nlfd = zv_route_monitor_open();
    // Without netlink, the monitor still has its first path and follows kind changes, but it
    // misses link and address changes.
    if (nlfd < 0) {
        syslog(LOG_WARNING, "path monitor: netlink socket failed: %s", strerror(errno));
        return;
    }
    // If this fails, no thread starts and stop_fd_ stays negative, so the destructor neither
    // signals nor joins.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        close(nlfd);
        return;
    }
    // The thread owns nlfd and closes it when the loop ends.
    thread_ = std::thread([this, nlfd] { run(nlfd); });
}

void ZvSystemPathMonitor::deliver() { publish(buildPath(systemAddresses(true))); }

void ZvSystemPathMonitor::run(int nlfd) {
    char buf[8192];
    for (;;) {
        struct pollfd fds[2] = {{nlfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A readable stop descriptor means the destructor is waiting to join.
        if (fds[1].revents) break;
        bool changed = false;
        // Reads until recv reports an error other than EINTR, then delivers at most once for the
        // whole batch.
        for (;;) {
            ssize_t n = recv(nlfd, buf, sizeof(buf), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) changed = true;  // lost some: rebuild anyway
                break;
            }
            zv_route_event ev[32];
            // Only whether any event was parsed matters; the events themselves are not read.
            if (zv_route_monitor_parse(buf, static_cast<size_t>(n), ev, 32) > 0) changed = true;
        }
        if (changed) deliver();
    }
    close(nlfd);
}

std::vector<ZvIfAddress> ZvSystemPathMonitor::interfaceAddresses() {
    return systemAddresses(false);
}

void ZvFakePathMonitor::start(std::shared_ptr<ZvQueue> queue, Handler handler) {
    setHandler(std::move(queue), std::move(handler));
}

std::vector<ZvIfAddress> ZvFakePathMonitor::interfaceAddresses() {
    std::lock_guard<std::mutex> lock(mu_);
    return addrs_;
}

// Delivers nothing until start() has set a handler, but the path still becomes current.
void ZvFakePathMonitor::deliver(const ZvNwPath &path) { publish(path); }

void ZvFakePathMonitor::setAddresses(std::vector<ZvIfAddress> addrs) {
    std::lock_guard<std::mutex> lock(mu_);
    addrs_ = std::move(addrs);
}

}  // namespace zvacc
