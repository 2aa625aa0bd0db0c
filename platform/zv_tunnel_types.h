// zv_tunnel_types: values shared by the app side, the extension side and the
// tunnel host: tunnel status, errors, start options and configurations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

inline constexpr const char *kZvTunnelErrorDomain = "com.kestrune.zvacc.tunnel";

struct ZvTunnelError {
    int64_t code = 0;
    std::string domain;
    std::string message;
};

// Start options: key to data bytes.
using ZvTunnelOptions = std::map<std::string, std::string>;

// One tunnel-provider configuration as the host keeps it per uid, found again
// by its description.
struct ZvTunnelConfiguration {
    std::string description;
    std::string serverAddress;
    std::string providerBundleIdentifier;
    bool enabled = false;
};

}  // namespace zvacc
