// Records of a registration on the SDK side: what the host set up for
// registering (ZvRegisterParam, also carried to the VPN extension as JSON),
// the request handed to the engine (ZvRegisterRequest) and the engine's reply
// (ZvAccessPoint). Plain values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

// Registration parameters: one object for the client's life.
struct ZvRegisterParam {
    std::string dataKey;
    std::string deviceId;
    int64_t connectTimeout = 10;  // seconds
    bool needRegister() const { return !dataKey.empty() && !deviceId.empty(); }
    ServerMode serverMode() const {
        return needRegister() ? ServerMode::dataKey : ServerMode::signedKey;
    }
    // For debug lines: the device id and the time-out, never the data key.
    std::string description() const;
    bool operator==(const ZvRegisterParam &) const = default;
};

// {"dataKey", "deviceId", "connectTimeout"} in this order.
nlohmann::ordered_json zv_register_param_to_json(const ZvRegisterParam &p);
// All three keys are required with their types (no default for a missing time-out).
ZvResult<ZvRegisterParam> zv_register_param_from_json(const nlohmann::json &j);

// The registration request as the engine reads it; every key always written.
struct ZvRegisterRequest {
    std::string data_key;
    std::string uuid;
    std::string qolm_ip;  // the proxy plug-in's server address, empty without one
    std::string toJson() const;
};

// The engine's registration reply. Loose fields fall back to their defaults;
// Code is required and the two lists, when present, must be lists of objects.
struct ZvAccessPoint {
    struct Info {
        std::string region, az, public_addr, detect_addr, cluster_id;
        int32_t weight = 0, vendor = 0;
        bool operator==(const Info &) const = default;
    };
    bool IsRegistered = false;
    std::string Token, IpLibrary;
    int64_t IpLibraryExpireTime = 0;  // seconds since 1970
    std::optional<std::vector<Info>> DetectInfos, PublicInfos;
    int64_t Code = 0;

    static ZvResult<ZvAccessPoint> decode(const std::string &jsonText);
};

}  // namespace zvacc
