// zv_reachability: whether a target address can be reached, in the terms
// of the system's reachability flags, from the state of the local links:
// getifaddrs gives the links that are up and running with their addresses,
// zv_if_kind gives their kinds, and the route monitor's announcements tell
// when to ask again. A link that is up carries traffic without a
// connection to be made first, so "connection required" never appears.
// libZvVadAZU.so exports it for the log plug-in's base library, and a host
// may ask it too. Any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zvacc/zv_export.h"

namespace zvacc {

class ZvQueue;

// The system's flag values.
enum : uint32_t {
    kZvReachTransientConnection = 1u << 0,
    kZvReachReachable = 1u << 1,
    kZvReachConnectionRequired = 1u << 2,
    kZvReachConnectionOnTraffic = 1u << 3,
    kZvReachInterventionRequired = 1u << 4,
    kZvReachConnectionOnDemand = 1u << 5,
    kZvReachIsLocalAddress = 1u << 16,
    kZvReachIsDirect = 1u << 17,
    kZvReachIsWWAN = 1u << 18,
};

// One address of a link that is up and running (loopback left out).
struct ZvReachLink {
    std::string name;
    int kind = 0;  // zv_if_kind
    int family = 0;
    uint8_t address[16] = {};
    uint8_t netmask[16] = {};
};

class ZVACC_API ZvReachability {
  public:
    ZvReachability() = default;
    ~ZvReachability();
    ZvReachability(const ZvReachability &) = delete;
    ZvReachability &operator=(const ZvReachability &) = delete;

    // Flags for a target (AF_INET or AF_INET6; the zero address stands for
    // the internet) over the given links:
    // - reachable when a link has an address of the target's family;
    //   a target in 169.254.0.0/16 counts Wi-Fi links only;
    // - direct when the target lies in the subnet of such a link, and
    //   always for 169.254.0.0/16 (the local Wi-Fi);
    // - WWAN when every such link is cellular.
    static uint32_t flagsFor(const sockaddr *target, const std::vector<ZvReachLink> &links);
    // The same over the links of this moment.
    static uint32_t currentFlags(const sockaddr *target);
    static std::vector<ZvReachLink> currentLinks();

    // Calls handler on queue after each burst of the kernel's link and
    // address announcements. False when watching cannot start (or runs).
    bool start(ZvQueue &queue, std::function<void()> handler);
    // From its return on, the handler never runs again (also not from
    // blocks queued before) and is released; called from inside the
    // handler, it is released when that call returns.
    void stop();

  private:
    struct State;
    void run(int nlfd);
    std::shared_ptr<State> state_;
};

}  // namespace zvacc
