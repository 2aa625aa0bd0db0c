// Settings objects of the acceleration bridge and the engine records they
// make. Text pointers of a record point into the settings object's own
// texts: valid while the object lives and the receiving call runs.
// coreParams() builds them from a configuration for one SOCKS5-mode start;
// it is the one place where configuration values become engine terms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv_engine.h"
#include "zvacc/zv_acc_config.h"

namespace zvacc {

class ZvNetworkMonitor;

struct ZvProfile {
    int64_t service_mode = 0;
    std::optional<std::string> remote_addr;
    int64_t port = 0;
    int64_t mode = 0;
    std::optional<std::string> aggregated_interface;
    int64_t congestion_mode = 0;
    int64_t encryption_mode = 0;
    std::optional<std::string> token;
    int64_t session_num = 0;
    std::optional<std::string> key_id;
    std::optional<std::string> cipher_text;
    std::optional<std::string> signature;
    bool tcp_direct = false;
    bool udp_direct = false;
    bool dns_direct = false;
    int64_t max_reconnect_timeout = 0;
    int64_t udp_time_out = 0;
    bool mpm = false;
    bool allow_private = false;
    std::optional<std::string> server_name;
    bool enable_multipath_handshake = false;
    zv_core_profile native() const;
};

struct ZvDebugProfile {
    int64_t log_level = 0;
    int64_t latest_rtt_sample_interval = 0;
    std::optional<std::string> extend_config;
    zv_debug_profile native() const;
};

struct ZvSpeedRule {
    int64_t priority = 0;
    std::optional<std::string> src_ipcidr;
    std::optional<std::string> dst_ipcidr;
    std::optional<std::string> src_port_range;
    std::optional<std::string> dst_port_range;
    std::optional<std::string> proto;
    int64_t type = 0;
    int32_t mode = 0;
    zv_speed_mode_rule native() const;
};

struct ZvSocks5Setting {
    std::optional<std::string> ip;
    int32_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct ZvAccSetting {
    std::vector<std::shared_ptr<ZvSpeedRule>> rules;
    std::shared_ptr<ZvProfile> profile;
    std::shared_ptr<ZvDebugProfile> debugProfile;
    std::shared_ptr<ZvSocks5Setting> socks5;
    int64_t pingInterval = 0;
    std::string nodeTrustAnchors;  // PEM text; empty: none
    std::string nodeTrustPins;     // comma-separated; empty: none
};

// The bridge settings of one SOCKS5-mode start. Fails when the extra
// parameters have no JSON form, or when the SOCKS5 port or a rule's mode does
// not fit the engine's 32-bit fields (ports must lie in 0..65535).
// Interfaces for path priorities are looked up through monitor.
ZvResult<std::shared_ptr<ZvAccSetting>> coreParams(const AccConfig &config,
                                                   ZvNetworkMonitor &monitor);

}  // namespace zvacc
