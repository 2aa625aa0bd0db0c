/*
 * Keeps one configuration record for each acceleration mode (1, 2, 3 and METRIC_MODE_DIRECT) and
 * fills it from JSON. SetMetricCfg picks the mode's record and has ParseMetricCfg copy it as a
 * base. The parser overlays only the keys present in the four sections probeCfg, checkCfg,
 * enableAcc and disableAcc. The record is written back only after a successful parse. InitConfig
 * restores defaults unless a configuration was already set, and ResetMetricConfig clears both
 * records and flags. The getters return pointers into these static records, so holders see later
 * updates in place.
 */
#include "speedtest/metric_config.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "mpq/support/mpq_logger.h"

#define CFG_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

// Every mode record starts as a copy of this and returns to it through write_defaults or
// ResetMetricConfig.
const MetricModeCfg kMetricDefaultCfg = {
    {100, 1000, 1500},
    {10000, 60000, 300000, 4, 400, 2000},
    {0.1f, 100, 70, 20, 20, false, false, false, false},
    {4, 4, 130, 1.2f, 66, 1.0f, 0.8f, false, false, false, false, false, false},
};

static MetricModeCfg BondingModeCfg = kMetricDefaultCfg;
static MetricModeCfg RedundantModeCfg = kMetricDefaultCfg;
static MetricModeCfg FastSwitchingModeCfg = kMetricDefaultCfg;
static MetricModeCfg DirectModeCfg = kMetricDefaultCfg;
// IsSetCfg turns true after the first successful SetMetricCfg. From then on InitConfig does
// nothing until ResetMetricConfig clears it.
static std::atomic<bool> IsEnhanced{false};
static std::atomic<bool> IsSetCfg{false};

// EnableSlaveLossDetect is saved before the whole record is overwritten and put back afterwards,
// so a default reinit leaves that switch as it was.
static void write_defaults(MetricModeCfg *c) {
    const bool slave = c->disable.EnableSlaveLossDetect;
    *c = kMetricDefaultCfg;
    c->disable.EnableSlaveLossDetect = slave;
}

void InitConfig() {
    // Once a configuration has been set, a later InitConfig keeps the parsed values.
    if (IsSetCfg.load()) return;
    write_defaults(&BondingModeCfg);
    write_defaults(&RedundantModeCfg);
    write_defaults(&FastSwitchingModeCfg);
    write_defaults(&DirectModeCfg);
}

void ResetMetricConfig() {
    // Unlike InitConfig, this also drops EnableSlaveLossDetect and clears both flags.
    BondingModeCfg = RedundantModeCfg = FastSwitchingModeCfg = DirectModeCfg = kMetricDefaultCfg;
    IsEnhanced = false;
    IsSetCfg = false;
}

// Any other mode yields nullptr, which ParseMetricCfg uses as its unsupported-mode test.
MetricModeCfg *GetModeCfg(int64_t mode) {
    switch (mode) {
        case 1:
            return &BondingModeCfg;
        case 2:
            return &RedundantModeCfg;
        case 3:
            return &FastSwitchingModeCfg;
        case METRIC_MODE_DIRECT:
            return &DirectModeCfg;
        default:
            return nullptr;
    }
}

void SetIsEnhanced(bool enhanced) { IsEnhanced = enhanced; }
bool GetIsEnhanced() { return IsEnhanced.load(); }
void SetIsSetCfg() { IsSetCfg = true; }
bool GetIsSetCfg() { return IsSetCfg.load(); }

MsgProbeCfg *GetProbeCfg(int64_t mode) {
    MetricModeCfg *c = GetModeCfg(mode);
    return c ? &c->probe : nullptr;
}
MsgCheckCfg *GetMsgCheckConfig(int64_t mode) {
    MetricModeCfg *c = GetModeCfg(mode);
    return c ? &c->check : nullptr;
}
EnableAccCfg *GetEnableAccConfig(int64_t mode) {
    // Modes outside 1..3, unknown ones included, fall back to the direct mode's enable group, so
    // this never returns null.
    if (mode >= 1 && mode <= 3) return &GetModeCfg(mode)->enable;
    return &DirectModeCfg.enable;
}
DisableAccCfg *GetDisableAccConfig(int64_t mode) {
    // Only modes 1..3 get a disable group; the direct mode and unknown modes get nullptr.
    if (mode >= 1 && mode <= 3) return &GetModeCfg(mode)->disable;
    return nullptr;
}

// Numbers outside a field's range saturate; a value that is no number
// (NaN too) reads as 0, a missing key leaves the field alone. `scale`
// divides the value first (percentages).
template <typename T>
static void read_number(const cJSON *obj, const char *key, T *field, double scale = 1.0) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!item) return;
    // Non-number items such as strings or bools become NaN and land in the zero branch. With scale
    // 100, a value of 5 stores 0.05.
    const double v = cJSON_IsNumber(item) ? item->valuedouble / scale : std::nan("");
    // The limits are compared as doubles before the cast, so no out-of-range conversion happens.
    // For an unsigned field -3 stores 0 and a huge value stores the maximum, while 2.7 in range
    // truncates to 2.
    const double lo = (double)std::numeric_limits<T>::lowest(), hi = (double)std::numeric_limits<T>::max();
    if (std::isnan(v))
        *field = 0;
    else if (v <= lo)
        *field = std::numeric_limits<T>::lowest();
    else if (v >= hi)
        *field = std::numeric_limits<T>::max();
    else
        *field = (T)v;
}

static void read_switch(const cJSON *obj, const char *key, bool *field) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // A present key holding anything but JSON true (false, a number, a string) turns the switch
    // off, while a missing key keeps it.
    if (item) *field = cJSON_IsTrue(item);
}

static const cJSON *section(const cJSON *root, const char *key) {
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(root, key);
    // A key that exists but is not an object counts as absent, so that section's fields keep their
    // base values.
    return cJSON_IsObject(s) ? s : nullptr;
}

// Raises a period below METRIC_MIN_PERIOD_MS to that minimum and logs a warning.
static void floor_period(uint64_t *field, const char *name) {
    if (*field >= METRIC_MIN_PERIOD_MS) return;
    CFG_LOG(MPQ_LOG_WARN, "%s %lu below %lu ms, using %lu", name, (unsigned long)*field,
            (unsigned long)METRIC_MIN_PERIOD_MS, (unsigned long)METRIC_MIN_PERIOD_MS);
    *field = METRIC_MIN_PERIOD_MS;
}

int ParseMetricCfg(int64_t mode, const char *json, const MetricModeCfg &base, MetricModeCfg *out) {
    if (!GetModeCfg(mode)) {
        CFG_LOG(MPQ_LOG_ERROR, "unsupport mode %ld", (long)mode);
        return -1;
    }
    // A null json and malformed JSON both return -1 without writing out.
    cJSON *root = json ? cJSON_Parse(json) : nullptr;
    if (!root) {
        // The error pointer can be null, e.g. for a null json, and then nothing is logged.
        const char *at = cJSON_GetErrorPtr();
        if (at) CFG_LOG(MPQ_LOG_ERROR, "Parse metric config failed %s", at);
        return -1;
    }
    // Work happens on a copy of base, so out is written once at the end and stays unchanged on
    // failure.
    MetricModeCfg c = base;
    if (const cJSON *p = section(root, "probeCfg")) {
        read_number(p, "FastProbeInterval", &c.probe.FastProbeInterval);
        read_number(p, "NormalProbeInterval", &c.probe.NormalProbeInterval);
        read_number(p, "minTimeForSelectProbePoint", &c.probe.minTimeForSelectProbePoint);
        // Flooring runs after reading, so it also lifts a too-small value inherited from base,
        // though only when probeCfg is present.
        floor_period(&c.probe.FastProbeInterval, "FastProbeInterval");
        floor_period(&c.probe.NormalProbeInterval, "NormalProbeInterval");
        CFG_LOG(MPQ_LOG_INFO,
                "FastProbeInterval %lu NormalProbeInterval %lu MinTimeForSelectProbePoint %lu",
                (unsigned long)c.probe.FastProbeInterval,
                (unsigned long)c.probe.NormalProbeInterval,
                (unsigned long)c.probe.minTimeForSelectProbePoint);
    }
    if (const cJSON *k = section(root, "checkCfg")) {
        read_number(k, "quicDetectTime", &c.check.quicDetectTime);
        read_number(k, "primaryDetectTime", &c.check.primaryDetectTime);
        read_number(k, "secondaryDetectTime", &c.check.secondaryDetectTime);
        read_number(k, "minDetectCount", &c.check.minDetectCount);
        read_number(k, "maxDetectRTT", &c.check.maxDetectRTT);
        read_number(k, "detectTimeout", &c.check.detectTimeout);
        floor_period(&c.check.detectTimeout, "detectTimeout");
        CFG_LOG(MPQ_LOG_INFO,
                "QuicDetectTime %lu PrimaryDetectTime %lu SecondaryDetectTime %lu MinDetectCount "
                "%d MaxDetectRTT %lu DetectTimeout %lu",
                (unsigned long)c.check.quicDetectTime, (unsigned long)c.check.primaryDetectTime,
                (unsigned long)c.check.secondaryDetectTime, c.check.minDetectCount,
                (unsigned long)c.check.maxDetectRTT, (unsigned long)c.check.detectTimeout);
    }
    if (const cJSON *e = section(root, "enableAcc")) {
        // lossRate arrives as a percentage; 20 is stored as 0.2.
        read_number(e, "lossRate", &c.enable.lossRate, 100.0);
        read_number(e, "quicRTT", &c.enable.quicRTT);
        read_number(e, "avgRTT", &c.enable.avgRTT);
        read_number(e, "jitterRTT", &c.enable.jitterRTT);
        read_number(e, "mdevRTT", &c.enable.mdevRTT);
        read_switch(e, "DisableQuicWndDetect", &c.enable.DisableQuicWndDetect);
        read_switch(e, "DisableAvgRTTDetect", &c.enable.DisableAvgRTTDetect);
        read_switch(e, "DisableJitterDetect", &c.enable.DisableJitterDetect);
        read_switch(e, "DisableLossDetect", &c.enable.DisableLossDetect);
        CFG_LOG(MPQ_LOG_INFO,
                "LossRate %f QuicRTT %lu AvgRTT %lu JitterRTT %lu MdevRTT %lu DisableQuicWndDetect "
                "%d DisableAvgRTTDetect %d DisableJitterDetect %d DisableLossDetect %d",
                c.enable.lossRate, (unsigned long)c.enable.quicRTT, (unsigned long)c.enable.avgRTT,
                (unsigned long)c.enable.jitterRTT, (unsigned long)c.enable.mdevRTT,
                c.enable.DisableQuicWndDetect, c.enable.DisableAvgRTTDetect,
                c.enable.DisableJitterDetect, c.enable.DisableLossDetect);
    }
    if (const cJSON *d = section(root, "disableAcc")) {
        read_number(d, "lossCount", &c.disable.lossCount);
        read_number(d, "maxRTTCount", &c.disable.maxRTTCount);
        read_number(d, "avgRTT", &c.disable.avgRTT);
        read_number(d, "toleranceRate", &c.disable.toleranceRate);
        read_number(d, "minAvgRTT", &c.disable.minAvgRTT);
        read_number(d, "SecondaryToleranceRate", &c.disable.SecondaryToleranceRate);
        read_number(d, "SecondaryJitterRate", &c.disable.SecondaryJitterRate);
        // A zero here, whether from JSON, from a non-number value or from base, is replaced by 1.0
        // and 0.8 respectively.
        if (c.disable.SecondaryToleranceRate == 0) c.disable.SecondaryToleranceRate = 1.0f;
        if (c.disable.SecondaryJitterRate == 0) c.disable.SecondaryJitterRate = 0.8f;
        read_switch(d, "EnableLossDetect", &c.disable.EnableLossDetect);
        read_switch(d, "EnableMaxRTTDetect", &c.disable.EnableMaxRTTDetect);
        read_switch(d, "EnablePrimaryAvgRTTDetect", &c.disable.EnablePrimaryAvgRTTDetect);
        read_switch(d, "EnablePrimaryDetect", &c.disable.EnablePrimaryDetect);
        read_switch(d, "EnableSecondaryDetect", &c.disable.EnableSecondaryDetect);
        read_switch(d, "EnableSlaveLossDetect", &c.disable.EnableSlaveLossDetect);
        CFG_LOG(MPQ_LOG_INFO,
                "LossCount %d MaxRTTCount %d AvgRTT %lu ToleranceRate %f MinAvgRTT %lu "
                "SecondaryToleranceRate %f SecondaryJitterRate %f EnableLossDetect %d "
                "EnableMaxRTTDetect %d EnablePrimaryAvgRTTDetect %d EnablePrimaryDetect %d "
                "EnableSecondaryDetect %d EnableSlaveLossDetect %d",
                c.disable.lossCount, c.disable.maxRTTCount, (unsigned long)c.disable.avgRTT,
                c.disable.toleranceRate, (unsigned long)c.disable.minAvgRTT,
                c.disable.SecondaryToleranceRate, c.disable.SecondaryJitterRate,
                c.disable.EnableLossDetect, c.disable.EnableMaxRTTDetect,
                c.disable.EnablePrimaryAvgRTTDetect, c.disable.EnablePrimaryDetect,
                c.disable.EnableSecondaryDetect, c.disable.EnableSlaveLossDetect);
    }
    // Only numbers and bools were copied out of the tree, so deleting it leaves c intact.
    cJSON_Delete(root);
    *out = c;
    return 0;
}

int SetMetricCfg(int64_t mode, const char *json, bool is_enhanced) {
    CFG_LOG(MPQ_LOG_INFO, "set mode %ld metric cfg isEnhanced %d %s .", (long)mode, is_enhanced,
            json ? json : "(null)");
    // The enhanced flag is stored before any check, so it changes even when the mode is unknown or
    // parsing fails.
    SetIsEnhanced(is_enhanced);
    MetricModeCfg *record = GetModeCfg(mode);
    MetricModeCfg parsed;
    // For an unknown mode record is null. The defaults serve only as a base so that ParseMetricCfg
    // can reject the mode and return -1 before *record is touched.
    if (ParseMetricCfg(mode, json, record ? *record : kMetricDefaultCfg, &parsed) != 0) return -1;
    *record = parsed;
    // Set only on success, which then makes InitConfig skip resetting.
    SetIsSetCfg();
    CFG_LOG(MPQ_LOG_INFO, "set metric cfg successful.");
    return 0;
}
