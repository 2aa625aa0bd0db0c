// The service's SLA policy for this device and app (ZvSlaConfigResponse with
// its nested ZvSlaConfig and DynamicThesholdConfig) and the request that asks
// for it. The response is decoded from the engine's reply text and stored as
// JSON (zv_acc_user_default.h). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

// Thresholds of the measurement layer; every key is required.
struct DynamicThesholdConfig {
    int64_t packet_loss_count = 0;
    int64_t max_rtt_count = 0;
    int64_t max_rtt = 0;
    int64_t escape_window_time = 0;
    int64_t acc_benchmark_rtt = 0;
    int64_t acc_benchmark_rtt_diff = 0;
    int64_t stable_measure_time = 0;
    int64_t acc_avg_rtt_exception = 0;
    int64_t sla1_case1_rtt = 0;
    int64_t sla1_case2_rtt = 0;
    int64_t sla1_case3_rtt = 0;
    int64_t sla1_case4_rtt = 0;
    int64_t sla1_case5_rtt = 0;
    int64_t sla2_rtt = 0;
    bool operator==(const DynamicThesholdConfig &) const = default;
};

struct ZvSlaConfig {
    bool abnormal_event_escape_enable = false;
    bool abnormal_event_report_enable = false;
    std::optional<DynamicThesholdConfig> dynamic_threshold_config;
    bool operator==(const ZvSlaConfig &) const = default;
};

struct ZvSlaConfigResponse {
    bool zv_acc_enable = false;  // required when decoding
    std::optional<ZvSlaConfig> sla_config;
    bool multi_operator_enable = false;
    int64_t expire_time = 0;  // seconds since 1970

    // Fails for a text that is no JSON object, a missing or non-boolean
    // zv_acc_enable, or a present sla_config / dynamic_threshold_config that
    // does not decode; the loose fields fall back to their defaults.
    static ZvResult<ZvSlaConfigResponse> decode(const std::string &jsonText);
    // The stored form: zv_acc_enable, sla_config (when present),
    // multi_operator_enable, expire_time.
    std::string encode() const;
    bool operator==(const ZvSlaConfigResponse &) const = default;
};

struct ZvSlaConfigRequest {
    std::string data_key;
    int64_t mode = 0;
    std::string sdk_version;
    std::string device_brand;
    std::string device_model;
    std::string rom_version;
    int64_t acc_type = 0;

    // The request of this device: the SDK version, the machine and kernel
    // release from uname, acc_type 1 for SOCKS5 and 0 otherwise.
    static ZvSlaConfigRequest make(const std::string &dataKey, AccMode mode, AccType accType);
    // All seven keys, always.
    std::string encode() const;
};

}  // namespace zvacc
