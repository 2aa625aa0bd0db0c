// metric_config: the measurement service's four per-mode configuration
// records (bonding 1, redundant 2, fast switching 3, the physical links 100),
// the metric JSON that overwrites them, and the flags IsEnhanced and
// IsSetCfg. The records hold their defaults from load and live for the
// process. They are written under g_metric_mutex: on the caller's thread
// while no service runs, on the service's loop thread while one does; the
// loop thread reads them without a lock.
#pragma once

#include <cstdint>

struct MsgProbeCfg {
    uint64_t FastProbeInterval;
    uint64_t NormalProbeInterval;
    uint64_t minTimeForSelectProbePoint;
};

struct MsgCheckCfg {
    uint64_t quicDetectTime;
    uint64_t primaryDetectTime;
    uint64_t secondaryDetectTime;
    int32_t minDetectCount;
    uint64_t maxDetectRTT;
    uint64_t detectTimeout;
};

struct EnableAccCfg {
    float lossRate;  // fraction
    uint64_t quicRTT;
    uint64_t avgRTT;
    uint64_t jitterRTT;
    uint64_t mdevRTT;
    bool DisableQuicWndDetect;
    bool DisableAvgRTTDetect;
    bool DisableJitterDetect;
    bool DisableLossDetect;
};

struct DisableAccCfg {
    int32_t lossCount;
    int32_t maxRTTCount;
    uint64_t avgRTT;
    float toleranceRate;
    uint64_t minAvgRTT;
    float SecondaryToleranceRate;
    float SecondaryJitterRate;
    bool EnableLossDetect;
    bool EnableMaxRTTDetect;
    bool EnablePrimaryAvgRTTDetect;
    bool EnablePrimaryDetect;
    bool EnableSecondaryDetect;
    bool EnableSlaveLossDetect;
};

struct MetricModeCfg {
    MsgProbeCfg probe;
    MsgCheckCfg check;
    EnableAccCfg enable;
    DisableAccCfg disable;
};

enum : int64_t { METRIC_MODE_DIRECT = 100 };
// Probe periods and the probe time-out never go below this (ms): a zero
// period would spin the loop and a time-out under 5 ms would never expire.
enum : uint64_t { METRIC_MIN_PERIOD_MS = 10 };

extern const MetricModeCfg kMetricDefaultCfg;

// Writes the defaults into every record unless a metric JSON was applied.
void InitConfig();
// Parses json into the record of mode; 0, or -1 (records unchanged) for an
// unknown mode or text that is no JSON. IsEnhanced is set first either way.
int SetMetricCfg(int64_t mode, const char *json, bool is_enhanced);
// The parsing half of SetMetricCfg: base with json applied into *out.
int ParseMetricCfg(int64_t mode, const char *json, const MetricModeCfg &base, MetricModeCfg *out);
// The record of mode (1, 2, 3, 100), or NULL.
MetricModeCfg *GetModeCfg(int64_t mode);
void SetIsEnhanced(bool enhanced);
bool GetIsEnhanced();
void SetIsSetCfg();
bool GetIsSetCfg();

MsgProbeCfg *GetProbeCfg(int64_t mode);
MsgCheckCfg *GetMsgCheckConfig(int64_t mode);
// Modes other than 1, 2, 3 get the physical links' enable part.
EnableAccCfg *GetEnableAccConfig(int64_t mode);
DisableAccCfg *GetDisableAccConfig(int64_t mode);

// Tests: every record back to its defaults, both flags cleared.
void ResetMetricConfig();
