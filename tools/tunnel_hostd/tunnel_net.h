// tunnel_net: what zv-tunnel-hostd does to the network for one tunnel: a TUN
// device with MTU, one IPv4 address and link up; included routes in the
// daemon's own table behind one `ip rule`, excluded ones as throw routes
// there; DNS servers into the resolv.conf it was given, restored after.
// Through rtnetlink. Daemon thread only.
#pragma once

#include <string>

#include "platform/zv_tunnel_settings.h"

namespace zvacc {

struct ZvTunnelNetConfig {
    int table = 52000;          // the daemon's routing table
    int rulePriority = 5200;    // its one rule: lookup table, before main's
    std::string resolvConf;     // "" : DNS settings only logged
    std::string stateDir;       // remembers what to undo after a kill
};

class ZvTunnelNet {
  public:
    explicit ZvTunnelNet(ZvTunnelNetConfig cfg) : cfg_(std::move(cfg)) {}
    // Applies settings for the tunnel device `name` (made when missing); on
    // failure nothing stays and `error` says why.
    bool apply(const std::string &name, const ZvCheckedSettings &s, std::string *error);
    // The TUN descriptor of `name` (kept by this object); -1 when none.
    int tunFd(const std::string &name) const;
    // Removes everything apply() made for `name`.
    void remove(const std::string &name);
    // Removes leftovers of a daemon that was killed.
    void cleanupLeftovers();

  private:
    ZvTunnelNetConfig cfg_;
};

}  // namespace zvacc
