// zv_log_config: the upload policy the service hands out and the reply
// payload that carries it. Decoding is strict: every member listed is
// required with its JSON type, others are ignored. Values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zvacc {

struct ZvLogConfig {
    bool reportLog = false;
    int64_t logLevel = 0;
    std::string presignedUrl;
    int64_t expireTime = 0;  // Unix seconds
    std::string fileName;

    // Absent when a member is missing, null or of another type; *why says which.
    static std::optional<ZvLogConfig> decode(const nlohmann::json &j, std::string *why);
    nlohmann::ordered_json encode() const;
};

struct ZvLogConfigResponse {
    std::string dataKey;
    ZvLogConfig logConfig;

    static std::optional<ZvLogConfigResponse> decode(const nlohmann::json &j, std::string *why);
    nlohmann::ordered_json encode() const;
};

}  // namespace zvacc
