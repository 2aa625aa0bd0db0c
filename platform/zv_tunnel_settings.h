// zv_tunnel_settings: the network settings an extension asks its tunnel host
// to apply, their JSON form, and the host's strict reading of that JSON. The
// text comes from the extension and is untrusted: addresses are dotted IPv4
// with four decimal parts, masks contiguous, DNS servers IP addresses; host
// bits of routes are cleared and duplicates kept once. Anything else refuses
// the whole settings with an error naming the entry.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zvacc/zv_tunnel_types.h"

namespace zvacc {

// ZvIPv4Route and ZvTunnelNetworkSettings: zvacc/zv_tunnel_types.h.
nlohmann::json zvTunnelSettingsToJson(const ZvTunnelNetworkSettings &s);

// What the host applies; addresses in host byte order.
struct ZvCheckedRoute {
    uint32_t network = 0;
    int prefix = 0;
    bool operator==(const ZvCheckedRoute &) const = default;
};
struct ZvCheckedSettings {
    int mtu = 1500;
    uint32_t address = 0;
    int prefix = 32;
    std::vector<ZvCheckedRoute> included;
    std::vector<ZvCheckedRoute> excluded;
    std::vector<std::string> dnsServers;  // canonical text from the parsed address
};

// The checked settings, or none and `error` naming the refused entry.
std::optional<ZvCheckedSettings> zvCheckTunnelSettings(const std::string &jsonText, std::string *error);

// Strict dotted IPv4 ("1.2.3.4": four parts of 1 to 3 digits, no leading
// zero, each at most 255).
bool zvParseDottedIPv4(const std::string &text, uint32_t *out);
// Prefix length of a contiguous mask; -1 otherwise.
int zvMaskPrefix(uint32_t mask);
std::string zvFormatIPv4(uint32_t addr);

}  // namespace zvacc
