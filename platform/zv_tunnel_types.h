// zv_tunnel_types: values shared by the app side, the extension side and the
// tunnel host: tunnel status and configurations; errors and start options
// are public (zvacc/zv_tunnel_types.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zvacc/zv_tunnel_types.h"

namespace zvacc {

// Raw values fixed by the platform's tunnel status.
enum class ZvVpnStatus : int64_t {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};
const char *zvVpnStatusName(ZvVpnStatus s);

// One tunnel-provider configuration as the host keeps it per uid, found again
// by its description.
struct ZvTunnelConfiguration {
    std::string description;
    std::string serverAddress;
    std::string providerBundleIdentifier;
    bool enabled = false;
};

}  // namespace zvacc
