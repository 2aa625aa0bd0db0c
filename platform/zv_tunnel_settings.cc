/*
 * Converts tunnel network settings to JSON and reads the extension's JSON back, strictly, into
 * ZvCheckedSettings. zvCheckTunnelSettings parses the text and checks, in this order, mtu, the
 * single address and mask, both route lists and then the DNS servers. The first refused entry
 * stops the check and is named in *error. zvParseDottedIPv4 and zvMaskPrefix hold the address and
 * mask rules for the settings and the routes alike, and zvFormatIPv4 prints a host-order address
 * back as dotted text.
 */
#include "platform/zv_tunnel_settings.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zvacc {

static nlohmann::json routesJson(const std::vector<ZvIPv4Route> &routes) {
    nlohmann::json a = nlohmann::json::array();
    // Each route becomes an object with "destination" and "mask" keys, kept in the order of the
    // input vector.
    for (auto &r : routes) a.push_back({{"destination", r.destinationAddress}, {"mask", r.destinationSubnetMask}});
    return a;
}

nlohmann::json zvTunnelSettingsToJson(const ZvTunnelNetworkSettings &s) {
    nlohmann::json j = {{"remoteAddress", s.tunnelRemoteAddress},
                        {"addresses", s.addresses},
                        {"subnetMasks", s.subnetMasks},
                        {"includedRoutes", routesJson(s.includedRoutes)},
                        {"excludedRoutes", routesJson(s.excludedRoutes)},
                        {"dnsServers", s.dnsServers}};
    // mtu is optional, so the key is written only when a value is set and is otherwise left out.
    if (s.mtu) j["mtu"] = *s.mtu;
    return j;
}

bool zvParseDottedIPv4(const std::string &text, uint32_t *out) {
    uint32_t v = 0;
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            i++;
        }
        size_t start = i;
        uint32_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) n = n * 10 + (uint32_t)(text[i++] - '0');
        size_t len = i - start;
        // Rejects an empty part, a leading zero such as "01", and values such as "256".
        if (len == 0 || (len > 1 && text[start] == '0') || n > 255) return false;
        v = v << 8 | n;
    }
    // Trailing text after the fourth part, such as "1.2.3.4.", refuses the whole string, and *out
    // is written only on success.
    if (i != text.size()) return false;
    *out = v;
    return true;
}

int zvMaskPrefix(uint32_t mask) {
    int p = 0;
    while (p < 32 && (mask & (0x80000000u >> p))) p++;
    // p == 0 is handled apart because shifting a 32-bit value by 32 is undefined. The rebuilt mask
    // from p is compared with the input, so 0xFF00FF00 gives p = 8 and a want of 0xFF000000, which
    // does not match and returns -1.
    uint32_t want = p == 0 ? 0 : ~0u << (32 - p);
    return mask == want ? p : -1;
}

std::string zvFormatIPv4(uint32_t a) {
    // Prints the highest octet first, the reverse of the packing done by zvParseDottedIPv4.
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
           "." + std::to_string(a & 255);
}

namespace {

// Collects the entry-reading helpers. error may be null, in which case failures only return false.
struct Checker {
    std::string *error;
    bool fail(const std::string &entry, const std::string &why) {
        if (error) *error = entry + ": " + why;
        return false;
    }
    bool stringArray(const nlohmann::json &j, const char *key, std::vector<std::string> &out) {
        auto it = j.find(key);
        // An absent key is accepted and leaves out untouched. zvCheckTunnelSettings later rejects
        // an empty address or mask list by its count.
        if (it == j.end()) return true;
        if (!it->is_array()) return fail(key, "not an array");
        for (size_t i = 0; i < it->size(); i++) {
            if (!(*it)[i].is_string()) return fail(std::string(key) + "[" + std::to_string(i) + "]", "not a string");
            out.push_back((*it)[i].get<std::string>());
        }
        return true;
    }
    bool routes(const nlohmann::json &j, const char *key, std::vector<ZvCheckedRoute> &out) {
        auto it = j.find(key);
        if (it == j.end()) return true;
        if (!it->is_array()) return fail(key, "not an array");
        for (size_t i = 0; i < it->size(); i++) {
            std::string entry = std::string(key) + "[" + std::to_string(i) + "]";
            const auto &r = (*it)[i];
            if (!r.is_object() || !r.contains("destination") || !r.contains("mask") || !r["destination"].is_string() ||
                !r["mask"].is_string())
                return fail(entry, "not a route");
            uint32_t dst, mask;
            if (!zvParseDottedIPv4(r["destination"].get<std::string>(), &dst))
                return fail(entry + ".destination", "not a dotted IPv4 address");
            if (!zvParseDottedIPv4(r["mask"].get<std::string>(), &mask)) return fail(entry + ".mask", "not a dotted mask");
            int p = zvMaskPrefix(mask);
            if (p < 0) return fail(entry + ".mask", "not a contiguous mask");
            ZvCheckedRoute cr{dst & mask, p};
            if (std::find(out.begin(), out.end(), cr) == out.end()) out.push_back(cr);
        }
        return true;
    }
};

}  // namespace

std::optional<ZvCheckedSettings> zvCheckTunnelSettings(const std::string &text, std::string *error) {
    Checker c{error};
    // Parsing without exceptions turns malformed text into a discarded value, which fails the
    // object test below.
    auto j = nlohmann::json::parse(text, nullptr, false);
    // The comma operator records the error and then yields nullopt as the return value.
    if (!j.is_object()) return c.fail("settings", "not a JSON object"), std::nullopt;
    ZvCheckedSettings s;
    if (j.contains("mtu")) {
        // mtu must be a JSON integer from 576 to 65535. A float such as 1500.0 is refused even
        // though its value is in range.
        if (!j["mtu"].is_number_integer() || j["mtu"].get<int64_t>() < 576 || j["mtu"].get<int64_t>() > 65535)
            return c.fail("mtu", "not an integer from 576 to 65535"), std::nullopt;
        s.mtu = (int)j["mtu"].get<int64_t>();
    }
    std::vector<std::string> addrs, masks, dns;
    if (!c.stringArray(j, "addresses", addrs) || !c.stringArray(j, "subnetMasks", masks) ||
        !c.stringArray(j, "dnsServers", dns))
        return std::nullopt;
    // A missing "addresses" key leaves the vector empty, so it fails here rather than in
    // stringArray.
    if (addrs.size() != 1) return c.fail("addresses", "exactly one address expected"), std::nullopt;
    if (masks.size() != 1) return c.fail("subnetMasks", "exactly one mask expected"), std::nullopt;
    uint32_t mask;
    if (!zvParseDottedIPv4(addrs[0], &s.address)) return c.fail("addresses[0]", "not a dotted IPv4 address"), std::nullopt;
    if (!zvParseDottedIPv4(masks[0], &mask)) return c.fail("subnetMasks[0]", "not a dotted mask"), std::nullopt;
    if ((s.prefix = zvMaskPrefix(mask)) < 0) return c.fail("subnetMasks[0]", "not a contiguous mask"), std::nullopt;
    if (!c.routes(j, "includedRoutes", s.included) || !c.routes(j, "excludedRoutes", s.excluded)) return std::nullopt;
    for (size_t i = 0; i < dns.size(); i++) {
        unsigned char buf[16];
        char canon[INET6_ADDRSTRLEN];
        // The family is chosen by the presence of a colon, so text without one is read only as
        // IPv4.
        int af = dns[i].find(':') == std::string::npos ? AF_INET : AF_INET6;
        // Parsing and then printing with inet_ntop gives canonical text, so two spellings of the
        // same IPv6 address compare equal in the duplicate check below.
        if (inet_pton(af, dns[i].c_str(), buf) != 1 || !inet_ntop(af, buf, canon, sizeof canon))
            return c.fail("dnsServers[" + std::to_string(i) + "]", "not an IP address"), std::nullopt;
        uint32_t strict;
        // IPv4 text must also pass the strict dotted parser on top of inet_pton.
        if (af == AF_INET && !zvParseDottedIPv4(dns[i], &strict))
            return c.fail("dnsServers[" + std::to_string(i) + "]", "not a dotted IPv4 address"), std::nullopt;
        if (std::find(s.dnsServers.begin(), s.dnsServers.end(), canon) == s.dnsServers.end())
            s.dnsServers.push_back(canon);
    }
    return s;
}

}  // namespace zvacc
