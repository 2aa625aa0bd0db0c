// tunnel_net: what zv-tunnel-hostd does to the network for one tunnel: a TUN
// device with MTU, one IPv4 address and link up; included routes in the
// daemon's own table behind one `ip rule`, excluded ones as throw routes
// there; DNS servers into the resolv.conf it was given, restored after.
// Through rtnetlink. It remembers exactly what it added for each device (and
// writes that to the state folder, the device before its descriptor is handed
// out), so that removal and the next start's clean-up after a kill delete only
// that, and keeps what a removal could not delete until a later one can.
// Daemon thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_tunnel_settings.h"

namespace zvacc {

struct ZvTunnelNetConfig {
    int table = 52000;          // the daemon's routing table
    int rulePriority = 5200;    // its one rule: lookup table, before main's
    std::string resolvConf;     // "" : DNS settings only logged
    std::string stateDir;       // remembers what to undo after a kill
};

// What the daemon asks of the network; a fake stands in for it in the fuzz
// target.
class ZvTunnelNetApi {
  public:
    virtual ~ZvTunnelNetApi() = default;
    // Applies settings for the tunnel device `name`, made when missing. Again
    // for the same name: the same device, its address and routes replaced.
    // On failure nothing of `name` stays and `error` says why.
    virtual bool apply(const std::string &name, const ZvCheckedSettings &s, std::string *error) = 0;
    // The TUN descriptor of `name` (kept by this object); -1 when none.
    virtual int tunFd(const std::string &name) const = 0;
    // Removes what apply() added for `name`, nothing else.
    virtual void remove(const std::string &name) = 0;
};

class ZvTunnelNet : public ZvTunnelNetApi {
  public:
    explicit ZvTunnelNet(ZvTunnelNetConfig cfg) : cfg_(std::move(cfg)) {}
    ~ZvTunnelNet() override;
    bool apply(const std::string &name, const ZvCheckedSettings &s, std::string *error) override;
    int tunFd(const std::string &name) const override;
    // What could not be removed stays recorded, and the next removal, apply
    // or start tries again.
    void remove(const std::string &name) override;
    // Removes what a daemon that is no longer running recorded as added
    // (the caller holds the socket's lock, so none runs).
    void cleanupLeftovers();

  private:
    struct Added {
        int fd = -1;
        int ifindex = 0;
        bool device = false;  // made by this daemon: deleted at the end, whatever its flags
        bool hasAddress = false;
        uint32_t address = 0;
        int prefix = 32;
        std::vector<ZvCheckedRoute> included, excluded;
        bool rule = false;
        bool dns = false;
        bool ended = false;  // its tunnel is gone: what is left here could not be removed yet
        bool empty() const {
            return fd < 0 && !device && !hasAddress && included.empty() && excluded.empty() && !rule && !dns;
        }
    };
    // Removes routes and address (and, `whole`, device, rule and DNS); what
    // fails stays in `a`. True when nothing is left.
    bool undo(const std::string &name, Added &a, bool whole);
    void retryLeftovers();
    bool restoreResolvConf();
    void record();
    ZvTunnelNetConfig cfg_;
    std::map<std::string, Added> added_;
    std::optional<std::string> recorded_;  // net.active as last written; "" none
};

// Replaces a file of the state folder (root's own) through a temporary,
// synced before the rename, so a crash leaves the old file or the new one.
bool replaceFile(const std::string &path, const std::string &text);

}  // namespace zvacc
