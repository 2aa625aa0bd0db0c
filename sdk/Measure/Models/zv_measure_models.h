// JSON coding of the measurement settings, their options and the metric
// configuration handed to the measurement service. The settings' coding is
// also the nested form inside the app-to-extension start message. Internal
// to the SDK; no locks (the objects are read on one queue at a time).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zvacc/zv_measure_config.h"

namespace zvacc {

nlohmann::ordered_json zv_options_to_json(const ZvAdditionalOptions &o);
// Null when j is no valid options object; *why names the first bad key.
std::shared_ptr<ZvAdditionalOptions> zv_options_from_json(const nlohmann::json &j,
                                                          std::string *why);
nlohmann::ordered_json zv_measure_config_to_json(const ZvMeasureConfig &c);
std::shared_ptr<ZvMeasureConfig> zv_measure_config_from_json(const nlohmann::json &j,
                                                             std::string *why);

// The SDK-side model of the service's metric JSON: four optional parts whose
// members carry the service's key names. Rates are single-precision floats.
struct ZvMetricConfig {
    struct ProbeCfg {
        int64_t FastProbeInterval = 0;
        int64_t NormalProbeInterval = 0;
        int64_t minTimeForSelectProbePoint = 0;
    };
    struct CheckCfg {
        int64_t quicDetectTime = 0;
        int64_t primaryDetectTime = 0;
        int64_t secondaryDetectTime = 0;
        float iQRAlpha = 0;
        int64_t minDetectCount = 0;
        int64_t maxDetectRTT = 0;
        int64_t detectTimeout = 0;
    };
    struct EnableAcc {
        float lossRate = 0;  // percent
        int64_t avgRTT = 0;
        int64_t jitterRTT = 0;
        int64_t mdevRTT = 0;
        int64_t quicRTT = 0;
        bool DisableQuicWndDetect = false;
        bool DisableAvgRTTDetect = false;
        bool DisableJitterDetect = false;
        bool DisableLossDetect = false;
    };
    struct DisableAcc {
        DisableAcc() = default;
        DisableAcc(int64_t lossCount, int64_t maxRTTCount, int64_t avgRTT, float toleranceRate,
                   int64_t minAvgRTT)
            : lossCount(lossCount),
              maxRTTCount(maxRTTCount),
              avgRTT(avgRTT),
              toleranceRate(toleranceRate),
              minAvgRTT(minAvgRTT) {}
        int64_t lossCount = 0;
        int64_t maxRTTCount = 0;
        int64_t avgRTT = 0;
        float toleranceRate = 0;
        int64_t minAvgRTT = 0;
        float SecondaryToleranceRate = 0;
        float SecondaryJitterRate = 0;
        bool EnableLossDetect = false;
        bool EnableMaxRTTDetect = false;
        bool EnablePrimaryAvgRTTDetect = false;
        bool EnablePrimaryDetect = false;
        bool EnableSecondaryDetect = false;
        bool EnableSlaveLossDetect = false;
    };

    std::optional<ProbeCfg> probeCfg;
    std::optional<CheckCfg> checkCfg;
    std::optional<EnableAcc> enableAcc;
    std::optional<DisableAcc> disableAcc;

    // Absent parts are left out; a present part always carries all its keys.
    nlohmann::ordered_json toJsonValue() const;
    std::string toJson() const;
    // Strict: every key of a present part is required.
    static std::optional<ZvMetricConfig> fromJson(const nlohmann::json &j, std::string *why);
};

// A float as JSON with its shortest decimal form (1.2f writes 1.2, not 1.2000000476837158).
nlohmann::ordered_json zv_float_json(float f);

}  // namespace zvacc
