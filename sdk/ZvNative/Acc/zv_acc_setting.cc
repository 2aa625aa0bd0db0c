/*
 * Turns an AccConfig into a ZvAccSetting and turns its parts into the engine's C structs. The
 * native() methods copy plain values and borrow string pointers from the object's own optionals,
 * so that object must live, unchanged, while the struct is used. coreParams first refuses values
 * that would not fit the engine's fields, then encodes the extra parameters and interface
 * priorities as JSON. It then fills the profile, the SOCKS5 setting, the trust settings and the
 * rules.
 */
#include "sdk/ZvNative/Acc/zv_acc_setting.h"

#include <limits>

#include "sdk/Core/Models/zv_json.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"

namespace zvacc {

namespace {
// Gives null for an absent string. Otherwise the pointer stays valid only while that optional
// keeps its value.
const char *c_str(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }

bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4. Any other byte gives 0, which fails.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut short fails too. For example, a final 0xC3 needs 2 bytes but only 1 is
        // left.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}
}  // namespace

// Every string field points into this profile's optionals.
zv_core_profile ZvProfile::native() const {
    zv_core_profile p{};
    p.service_mode = service_mode;
    p.remote_addr = c_str(remote_addr);
    p.port = port;
    p.mode = mode;
    p.aggregated_interface = c_str(aggregated_interface);
    p.congestion_mode = congestion_mode;
    p.encryption_mode = encryption_mode;
    p.token = c_str(token);
    p.session_num = session_num;
    p.key_id = c_str(key_id);
    p.cipher_text = c_str(cipher_text);
    p.signature = c_str(signature);
    p.tcp_direct = tcp_direct;
    p.udp_direct = udp_direct;
    p.dns_direct = dns_direct;
    p.max_reconnect_timeout = max_reconnect_timeout;
    p.udp_time_out = udp_time_out;
    p.mpm = mpm;
    p.allow_private = allow_private;
    p.server_name = c_str(server_name);
    p.enable_multipath_handshake = enable_multipath_handshake;
    return p;
}

zv_debug_profile ZvDebugProfile::native() const {
    zv_debug_profile d{};
    d.log_level = log_level;
    d.latest_rtt_sample_interval = latest_rtt_sample_interval;
    d.extend_config = c_str(extend_config);
    return d;
}

zv_speed_mode_rule ZvSpeedRule::native() const {
    zv_speed_mode_rule r{};
    r.priority = priority;
    r.src_ipcidr = c_str(src_ipcidr);
    r.dst_ipcidr = c_str(dst_ipcidr);
    r.src_port_range = c_str(src_port_range);
    r.dst_port_range = c_str(dst_port_range);
    r.proto = c_str(proto);
    r.type = type;
    r.mode = mode;
    return r;
}

// Fails with a configError, before building anything the caller sees, when a port or rule mode is
// out of range or an extra parameter cannot be encoded. For example, a socksProxyPort of -1 or
// 70000 is refused.
ZvResult<std::shared_ptr<ZvAccSetting>> coreParams(const AccConfig &config,
                                                   ZvNetworkMonitor &monitor) {
    using R = ZvResult<std::shared_ptr<ZvAccSetting>>;
    auto setting = std::make_shared<ZvAccSetting>();
    setting->debugProfile = std::make_shared<ZvDebugProfile>();

    // The engine's fields are 32 bits wide and ports 16: refuse, never wrap.
    if (config.socksProxyPort < 0 || config.socksProxyPort > 65535)
        return R::fail(
            ZvError::sdk("socksProxyPort invalid: " + std::to_string(config.socksProxyPort),
                         AccErrorType::configError));
    AccNode noNode;
    // An absent node acts as a default AccNode for the port check and the address list.
    const AccNode &node = config.node ? *config.node : noNode;
    if (node.port > 65535)
        return R::fail(ZvError::sdk("node port invalid: " + std::to_string(node.port),
                                    AccErrorType::configError));
    // Null rules are skipped. Any other rule whose mode does not fit in int32 fails the whole
    // configuration, so the cast at the end is exact.
    for (auto &r : config.accRules)
        if (r && (r->mode < std::numeric_limits<int32_t>::min() ||
                  r->mode > std::numeric_limits<int32_t>::max()))
            return R::fail(ZvError::sdk("AccRule mode invalid: " + std::to_string(r->mode),
                                        AccErrorType::configError));

    ordered_json extra = ordered_json::object();
    for (auto &[k, v] : config.extraParams()) {
        if (!v) continue;
        auto e = zv_value_to_json(*v);
        // Null values are skipped, but one non-finite number fails the whole configuration.
        if (!e)
            return R::fail(
                ZvError::sdk("extraParams encode error: \"" + k + "\" is not a finite number",
                             AccErrorType::configError));
        extra[k] = *e;
    }
    std::string extendText = extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Text that is not valid UTF-8 becomes an empty extend_config instead of failing the start.
    setting->debugProfile->extend_config = valid_utf8(extendText) ? extendText : std::string();

    auto profile = std::make_shared<ZvProfile>();
    setting->profile = profile;
    profile->service_mode = rawValue(config.serverMode);
    profile->token = config.token;
    // Only fastSwitching selects 8; every other accMode gives 6.
    profile->mode = config.accMode == AccMode::fastSwitching ? 8 : 6;
    profile->port = node.port;
    std::string addrs;
    // The node's addresses are joined with commas: ["a", "b"] gives "a,b", and an empty list gives
    // an empty string.
    for (size_t i = 0; i < node.ipList.size(); i++) {
        if (i) addrs += ",";
        addrs += node.ipList[i];
    }
    profile->remote_addr = addrs;
    profile->congestion_mode = rawValue(config.congrestionMode);
    // The engine's value is inverted: encryption on gives 0, off gives 1.
    profile->encryption_mode = config.encryption ? 0 : 1;
    profile->tcp_direct = config.tcpDirect;
    profile->udp_direct = config.udpDirect;
    profile->enable_multipath_handshake = true;

    // Only the known keys are read here, and other keys reach the engine only through
    // extend_config.
    for (auto &[k, v] : config.extraParams()) {
        if (!v) continue;
        if (k == AccConfig::KEY_ALLOW_PRIVATE)
            profile->allow_private = v->boolean();
        else if (k == AccConfig::KEY_SERVER_DOMAIN)
            profile->server_name = v->stringValue();
        else if (k == AccConfig::KEY_SECRET_KEY_ID)
            profile->key_id = v->stringValue();
        else if (k == AccConfig::KEY_CIPHERTEXT)
            profile->cipher_text = v->stringValue();
        else if (k == AccConfig::KEY_SIGNTURE)
            profile->signature = v->stringValue();
    }

    profile->udp_time_out = config.udpTimeout;
    // A non-positive maxReconnectTimeout leaves the profile's default.
    if (config.maxReconnectTimeout > 0) profile->max_reconnect_timeout = config.maxReconnectTimeout;

    if (!config.priority.empty()) {
        ordered_json prio = ordered_json::object();
        for (auto &[type, value] : config.priority) {
            // Only priority types 0 and 1 are used, and the others are ignored.
            if (type != 0 && type != 1) continue;
            auto t = static_cast<ZvInterfaceType>(type);
            if (auto itf = monitor.getInteface(t)) {
                prio[itf->name] = ordered_json{{"Priority", value}};
            } else {
                ZVLOG_W("Inteface(" + description(t) + ") is not up");
                // With no interface of that type up, the priority goes to both fixed names. For
                // Wi-Fi, for example, that gives {"en0":{"Priority":v},"en1":{"Priority":v}}.
                const char *names[2] = {t == ZvInterfaceType::wifi ? "en0" : "pdp_ip0",
                                        t == ZvInterfaceType::wifi ? "en1" : "pdp_ip1"};
                for (auto *n : names) prio[n] = ordered_json{{"Priority", value}};
            }
        }
        std::string text = prio.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // When the text is not valid UTF-8, aggregated_interface stays unset and only an error is
        // logged.
        if (valid_utf8(text))
            profile->aggregated_interface = text;
        else
            ZVLOG_E("aggregatedIfaces encode error");
    }

    // Any interval below 2 becomes 1. For example, 5 stays 5, while 0 or -3 gives 1.
    setting->pingInterval = config.pingInterval >= 2 ? config.pingInterval : 1;

    auto socks = std::make_shared<ZvSocks5Setting>();
    setting->socks5 = socks;
    setting->nodeTrustAnchors = config.nodeTrustAnchors;
    for (const auto &pin : config.nodeTrustPins)
        setting->nodeTrustPins += (setting->nodeTrustPins.empty() ? "" : ",") + pin;
    socks->ip = "127.0.0.1";
    // The port was range-checked above, so the cast keeps its value.
    socks->port = static_cast<int32_t>(config.socksProxyPort);
    socks->username = config.socksUsername;
    socks->password = config.socksPassword;

    for (auto &r : config.accRules) {
        // Null rules are skipped, and the order of the others is kept.
        if (!r) continue;
        auto rule = std::make_shared<ZvSpeedRule>();
        rule->dst_ipcidr = r->dstIPCIDR;
        rule->dst_port_range = r->dstPortRange;
        rule->proto = r->proto;
        rule->mode = static_cast<int32_t>(r->mode);
        rule->priority = r->priority;
        setting->rules.push_back(rule);
    }
    return R::ok(setting);
}

}  // namespace zvacc
