// rtt_checker: the decision core of the measurement service. Every probe
// reply or time-out becomes one RTT sample (UpdateRtt); the physical checker
// watches the master link and advises starting acceleration, the checker of
// each acceleration mode sets that path against the master link and advises
// stopping or escaping it. Checkers belong to the service and run on its
// loop thread only. Times are monotonic milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speedtest/metric_config.h"

struct hashmap;
struct ZvMetricService;
struct zv_metric_output;

enum : uint16_t { RTT_WINDOW_SIZE = 1000 };

// Advice codes.
enum : int64_t {
    NoEXCEPTION = 0,
    RttException = 1,
    LostException = 2,
    JitterException = 3,
    ErrContinuousPacketLoss = -6,
    ErrContinuousAbnormalRTT = -7,
    ErrAccRTTOverMasterLink = -8,
    ErrAccRTTOverThreshold = -9,
    ErrMaybeLinkException = -100,
    AccMaybeNoEffect = 2,
};

extern const float RTTAlpha, OneMinusAlpha, RTTBeta, OneMinusBeta;

struct RttSample {
    uint64_t time;
    uint64_t rtt;
};

struct RttWindow {
    RttSample samples[RTT_WINDOW_SIZE];
    uint16_t count;
};

struct MetricStats {
    uint32_t samples;
    uint32_t answered;
    float loss_rate;
    uint64_t min_rtt;
    uint64_t max_rtt;
    uint64_t avg_rtt;
    uint64_t srtt;
    uint64_t mdev;
    uint64_t median_rtt;  // never computed
    uint64_t total;
    char name[16];
};

struct PhyMetricParams {
    uint32_t valid;  // answered samples of the last window; its mean and jitter need one
    float loss_rate;
    uint64_t avg_rtt;
    uint64_t jitter;
    uint64_t srtt;
    uint64_t rttvar;
};

struct AccObserver {
    RttWindow primary;
    RttWindow secondary;
    uint64_t primary_avg;
    uint64_t secondary_avg;
    uint64_t secondary_sdev;
    bool primary_ready;
    bool secondary_ready;
    MsgCheckCfg *check;
    DisableAccCfg *disable;
    uint32_t loss_count;
    uint32_t abnormal_count;
    MetricStats stats;
};

struct PhyObserver {
    RttWindow primary;
    RttWindow secondary;
    uint32_t loss_count;
    uint32_t success_count;
    uint32_t abnormal_count;
    uint64_t primary_avg;
    uint64_t secondary_avg;
    uint64_t secondary_sdev;
    MsgCheckCfg *check;
    MetricStats stats;
};

struct AccChecker {
    uint32_t mode;
    AccObserver acc;
    PhyObserver master;
    hashmap *slaves;  // MetricStats by name
};

struct PhysicalObserver {
    RttWindow quic;
    PhyMetricParams quic_result;
    RttWindow primary;
    PhyMetricParams primary_result;
    bool quic_ready;
    bool primary_ready;
    MsgCheckCfg *check;
    MetricStats stats;  // "Master"
};

struct PhysicalChecker {
    PhysicalObserver observer;
    hashmap *slaves;
};

// Statistics and window figures.
void UpdateMetricStats(MetricStats *stats, uint64_t rtt, uint64_t detect_timeout);
uint64_t CalcAvgRTT(const RttWindow *w);
void CalcSdevRTT(const RttWindow *w, uint64_t *avg, uint64_t *sdev);
void CalcPhyMetricParams(PhyMetricParams *result, const RttWindow *w, uint64_t detect_timeout);

AccChecker *NewAccChecker(uint32_t mode);
void StopAccChecker(AccChecker *c);
void ResetAccCheckWindow(AccChecker *c);
void ClearAccStats(AccChecker *c);
void updateAccRtt(AccObserver *o, uint64_t rtt, uint64_t time);
void updatePhyRtt(PhyObserver *o, uint64_t rtt, uint64_t time);
// Mean of the master's primary window (0 when empty), which is emptied.
uint64_t GetMasterPrimaryWndAvgRTT(PhyObserver *o, bool *empty);
void CalMasterSecondaryWndRTT(PhyObserver *o, bool *empty);
bool LossDetect(AccChecker *c);
bool OverMaxRTTDetect(AccChecker *c);

PhysicalChecker *NewPhysicalChecker();
void StopPhysicalChecker(PhysicalChecker *c);
void ResetPhysicalObserver(PhysicalObserver *o);
void updatePhysicalRtt(PhysicalObserver *o, uint64_t rtt, uint64_t time);

// Statistics of another physical link, created on first use.
void UpdateSlaveRttStats(hashmap *slaves, const char *name, uint64_t rtt, uint64_t detect_timeout);
// Summary lists: the path's own record(s) first, then the other links in
// map order.
std::vector<MetricStats> AccCheckerSummary(const AccChecker *c);
std::vector<MetricStats> PhysicalCheckerSummary(const PhysicalChecker *c);

// One sample of a probe connection, on the loop thread. time is monotonic.
void UpdateRtt(ZvMetricService *service, int64_t mode, const char *name, uint64_t rtt,
               uint64_t time, const zv_metric_output *output);
