// zv_tunnel_types: what a host's tunnel extension and the tunnel host pass
// each other: the start options, an error, and the network settings the
// extension asks the host to apply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zvacc {

inline constexpr const char *kZvTunnelErrorDomain = "com.kestrune.zvacc.tunnel";

struct ZvTunnelError {
    int64_t code = 0;
    std::string domain;
    std::string message;
};

// Start options: key to data bytes ("config_key": the AccConfig JSON).
using ZvTunnelOptions = std::map<std::string, std::string>;

struct ZvIPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;
    // The route to everything.
    static ZvIPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
};

struct ZvTunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<int64_t> mtu;
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::vector<ZvIPv4Route> includedRoutes;
    std::vector<ZvIPv4Route> excludedRoutes;
    std::vector<std::string> dnsServers;
};

}  // namespace zvacc
