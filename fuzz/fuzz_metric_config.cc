// The metric JSON: any text, for every mode. A parse either fails and
// leaves the record as it was, or gives a record whose periods and
// time-out respect their floor; parsing the same text twice gives the same
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "speedtest/metric_config.h"

// Field by field: padding bytes carry no meaning.
static bool same(const MetricModeCfg &a, const MetricModeCfg &b) {
#define F(x) (a.x == b.x)
    return F(probe.FastProbeInterval) && F(probe.NormalProbeInterval) &&
           F(probe.minTimeForSelectProbePoint) && F(check.quicDetectTime) &&
           F(check.primaryDetectTime) && F(check.secondaryDetectTime) && F(check.minDetectCount) &&
           F(check.maxDetectRTT) && F(check.detectTimeout) && F(enable.lossRate) &&
           F(enable.quicRTT) && F(enable.avgRTT) && F(enable.jitterRTT) && F(enable.mdevRTT) &&
           F(enable.DisableQuicWndDetect) && F(enable.DisableAvgRTTDetect) &&
           F(enable.DisableJitterDetect) && F(enable.DisableLossDetect) && F(disable.lossCount) &&
           F(disable.maxRTTCount) && F(disable.avgRTT) && F(disable.toleranceRate) &&
           F(disable.minAvgRTT) && F(disable.SecondaryToleranceRate) &&
           F(disable.SecondaryJitterRate) && F(disable.EnableLossDetect) &&
           F(disable.EnableMaxRTTDetect) && F(disable.EnablePrimaryAvgRTTDetect) &&
           F(disable.EnablePrimaryDetect) && F(disable.EnableSecondaryDetect) &&
           F(disable.EnableSlaveLossDetect);
#undef F
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text((const char *)data, size);
    for (int64_t mode : {1, 2, 3, 100, 4}) {
        MetricModeCfg out = kMetricDefaultCfg, again = kMetricDefaultCfg;
        const int r = ParseMetricCfg(mode, text.c_str(), kMetricDefaultCfg, &out);
        if (r != 0) {
            if (!same(out, kMetricDefaultCfg)) abort();
            continue;
        }
        if (out.probe.FastProbeInterval < METRIC_MIN_PERIOD_MS ||
            out.probe.NormalProbeInterval < METRIC_MIN_PERIOD_MS ||
            out.check.detectTimeout < METRIC_MIN_PERIOD_MS)
            abort();
        if (out.disable.SecondaryToleranceRate == 0 || out.disable.SecondaryJitterRate == 0)
            abort();
        if (ParseMetricCfg(mode, text.c_str(), kMetricDefaultCfg, &again) != 0 || !same(out, again))
            abort();
    }
    return 0;
}
