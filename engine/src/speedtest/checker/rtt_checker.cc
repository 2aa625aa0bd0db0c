/*
 * Turns RTT samples into running statistics and advice to start or stop acceleration. UpdateRtt
 * routes each sample by mode: modes 1 to 3 feed that mode's AccChecker and are judged against the
 * master link, direct samples from the master connection feed every checker's master observer and
 * the physical checker, and other direct samples go into per-name slave maps. Each observer keeps
 * two sample windows; a window closes when its span passes or it fills, stores averages and sets a
 * ready flag that the check functions read and clear. An AccChecker's master windows never close
 * on their own: they are drained whenever the acc path's matching window closes.
 */
#include "speedtest/checker/rtt_checker.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mpq/support/mpq_logger.h"
#include "speedtest/metric_service.h"
#include "utils/hashmap.h"

#define CK_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

// Smoothing weights of one eighth for the mean and one quarter for the deviation, each paired with
// its complement so every update is a weighted mix.
const float RTTAlpha = 0.125f, OneMinusAlpha = 0.875f, RTTBeta = 0.25f, OneMinusBeta = 0.75f;

// Cumulative statistics: any rtt at or above detect_timeout counts as unanswered, and a zero min,
// max or srtt means no sample yet. Example: first rtt 80 gives srtt 80 and mdev 40; a second rtt
// 120 gives d 40, mdev 0.75*40+0.25*40 = 40, srtt 0.875*80+0.125*120 = 85.
void UpdateMetricStats(MetricStats *s, uint64_t rtt, uint64_t detect_timeout) {
    s->samples += 1;
    if (rtt < detect_timeout) s->answered += 1;
    if (s->min_rtt == 0 || rtt < s->min_rtt) s->min_rtt = rtt;
    if (s->max_rtt == 0 || rtt > s->max_rtt) s->max_rtt = rtt;
    s->total += rtt;
    if (s->srtt == 0) {
        s->srtt = rtt;
        s->mdev = rtt / 2;
    } else {
        // Both values are cut to 32 bits before the signed difference, and llabs then takes its
        // size.
        const int64_t d = (int64_t)(uint32_t)rtt - (int64_t)(uint32_t)s->srtt;
        s->mdev = (uint64_t)(OneMinusBeta * (float)s->mdev + RTTBeta * (float)std::llabs(d));
        s->srtt = (uint64_t)(OneMinusAlpha * (float)s->srtt + RTTAlpha * (float)rtt);
    }
    // samples is at least one here, so no division by zero; 10 samples with 8 answered give 0.2.
    s->loss_rate = (float)(s->samples - s->answered) / (float)s->samples;
    s->avg_rtt = s->total / s->samples;
}

// An empty window averages to 0; the integer division floors, so 10, 11 and 11 average to 10.
uint64_t CalcAvgRTT(const RttWindow *w) {
    if (w->count == 0) return 0;
    uint64_t sum = 0;
    for (uint16_t i = 0; i < w->count; i++) sum += w->samples[i].rtt;
    return sum / w->count;
}

// Population standard deviation with integer rounding: rtts 10, 20, 30 give avg 20, a squared sum
// of 200, 200/3 = 66, and a sqrt of 8.1 stored as 8.
void CalcSdevRTT(const RttWindow *w, uint64_t *avg, uint64_t *sdev) {
    *avg = CalcAvgRTT(w);
    *sdev = 0;
    if (w->count == 0) return;
    uint64_t sum = 0;
    for (uint16_t i = 0; i < w->count; i++) {
        const double d = (double)w->samples[i].rtt - (double)*avg;
        sum = (uint64_t)((double)sum + d * d);
    }
    *sdev = (uint64_t)std::sqrt((double)(sum / w->count));
}

// Samples at or above detect_timeout count as lost and take no part in srtt, rttvar, average or
// jitter; srtt is not reset here and avg_rtt and jitter keep their old values when too few valid
// samples remain.
void CalcPhyMetricParams(PhyMetricParams *r, const RttWindow *w, uint64_t detect_timeout) {
    r->rttvar = 0;
    uint64_t sum = 0, jitter_sum = 0, prev = 0;
    uint32_t valid = 0, lost = 0;
    for (uint16_t i = 0; i < w->count; i++) {
        const uint64_t rtt = w->samples[i].rtt;
        if (rtt >= detect_timeout) {
            lost++;
            continue;
        }
        // A zero rttvar marks the first valid sample, so a first rtt of 0 or 1 leaves it zero and
        // the next valid sample seeds again.
        if (r->rttvar == 0) {
            r->rttvar = rtt / 2;
            r->srtt = rtt;
        } else {
            const uint64_t d = r->srtt > rtt ? r->srtt - rtt : rtt - r->srtt;
            r->rttvar = (uint64_t)(OneMinusBeta * (float)r->rttvar + RTTBeta * (float)d);
            r->srtt = (uint64_t)(OneMinusAlpha * (float)r->srtt + RTTAlpha * (float)rtt);
        }
        // Jitter is the mean gap between consecutive valid samples, lost ones skipped: 100, lost,
        // 120, 110 give (20+10)/2 = 15 and a loss rate of 1/4.
        if (valid > 0) jitter_sum += prev > rtt ? prev - rtt : rtt - prev;
        prev = rtt;
        sum += rtt;
        valid++;
    }
    r->valid = valid;
    if (valid > 0) r->avg_rtt = sum / valid;
    r->loss_rate = w->count ? (float)lost / (float)w->count : 0.0f;
    if (valid >= 2) r->jitter = (uint64_t)((float)jitter_sum / (float)(valid - 1));
}

// Does not check bounds: the acc and physical paths close a window as soon as it fills, and the
// master path checks count before calling.
static void append(RttWindow *w, uint64_t rtt, uint64_t time) {
    w->samples[w->count].time = time;
    w->samples[w->count].rtt = rtt;
    w->count++;
}

// A window closes when its span has passed or it is full; a full window
// that waited for its span would stop every later check until a reset.
static bool window_due(const RttWindow *w, uint64_t time, uint64_t span) {
    // An empty window is never due, so a close always has at least one sample to average.
    if (w->count == 0) return false;
    // The span is measured from the window's first sample, in the same units the caller passes as
    // time.
    return w->count >= RTT_WINDOW_SIZE || time - w->samples[0].time >= span;
}

// Falls back to an empty name so the snprintf in name_stats never gets a null string.
static const char *acc_name(uint32_t mode) {
    const char *name = metric_acc_mode_name(mode);
    return name ? name : "";
}

// Zeroes every counter as well as setting the name, which is why it also serves to reset stats.
static void name_stats(MetricStats *s, const char *name) {
    memset(s, 0, sizeof *s);
    snprintf(s->name, sizeof s->name, "%s", name);
}

// Both windows take every sample; loss counts only an rtt exactly equal to detectTimeout, and a
// loss sample leaves abnormal_count as it was. Both counters count a run in a row and restart at
// zero when it breaks.
void updateAccRtt(AccObserver *o, uint64_t rtt, uint64_t time) {
    append(&o->primary, rtt, time);
    append(&o->secondary, rtt, time);
    UpdateMetricStats(&o->stats, rtt, o->check->detectTimeout);
    if (rtt == o->check->detectTimeout) {
        o->loss_count++;
    } else {
        o->loss_count = 0;
        if (rtt > o->check->maxDetectRTT)
            o->abnormal_count++;
        else
            o->abnormal_count = 0;
    }
    // The primary close keeps only the mean; the secondary close below also keeps the deviation,
    // and acc_checks clears each ready flag when it uses it.
    if (window_due(&o->primary, time, o->check->primaryDetectTime)) {
        if (o->primary.count >= RTT_WINDOW_SIZE)
            CK_LOG(MPQ_LOG_WARN, "PrimaryWndPointer full, closed");
        o->primary_avg = CalcAvgRTT(&o->primary);
        o->primary_ready = true;
        o->primary.count = 0;
    }
    if (window_due(&o->secondary, time, o->check->secondaryDetectTime)) {
        if (o->secondary.count >= RTT_WINDOW_SIZE)
            CK_LOG(MPQ_LOG_WARN, "SecondaryWndPointer full, closed");
        CalcSdevRTT(&o->secondary, &o->secondary_avg, &o->secondary_sdev);
        o->secondary_ready = true;
        o->secondary.count = 0;
    }
}

// Feeds the master link into one AccChecker; unlike the acc path its windows have no span of their
// own.
void updatePhyRtt(PhyObserver *o, uint64_t rtt, uint64_t time) {
    // The master's windows are emptied by the acceleration path's closes; a
    // full one drops the sample, the counters and the other window go on.
    if (o->secondary.count < RTT_WINDOW_SIZE)
        append(&o->secondary, rtt, time);
    else
        CK_LOG(MPQ_LOG_WARN, "SecondaryWndPointer overflow");
    if (o->primary.count < RTT_WINDOW_SIZE)
        append(&o->primary, rtt, time);
    else
        CK_LOG(MPQ_LOG_WARN, "PrimaryWndPointer overflow");
    UpdateMetricStats(&o->stats, rtt, o->check->detectTimeout);
    // success_count counts the run of non-loss samples, which LossDetect uses to tell a healthy
    // master link.
    if (rtt == o->check->detectTimeout) {
        o->loss_count++;
        o->success_count = 0;
    } else {
        o->loss_count = 0;
        o->success_count++;
        if (rtt > o->check->maxDetectRTT)
            o->abnormal_count++;
        else
            o->abnormal_count = 0;
    }
}

// Drains the window whether or not it held samples; an empty one reports true and an average of 0.
uint64_t GetMasterPrimaryWndAvgRTT(PhyObserver *o, bool *empty) {
    *empty = o->primary.count == 0;
    o->primary_avg = CalcAvgRTT(&o->primary);
    o->primary.count = 0;
    return o->primary_avg;
}

void CalMasterSecondaryWndRTT(PhyObserver *o, bool *empty) {
    *empty = o->secondary.count == 0;
    CalcSdevRTT(&o->secondary, &o->secondary_avg, &o->secondary_sdev);
    o->secondary.count = 0;
}

// Blames the acc path only while the master link is healthy: with lossCount 3, three losses in a
// row on the acc path and three successes in a row on the master are both needed.
bool LossDetect(AccChecker *c) {
    const int64_t need = c->acc.disable->lossCount;
    if ((int64_t)c->acc.loss_count >= need && (int64_t)c->master.success_count >= need) {
        CK_LOG(MPQ_LOG_WARN, "Continuous Packet Loss %d", (int)c->acc.loss_count);
        return true;
    }
    return false;
}

// Fires only when both the acc path and the master link have had maxRTTCount samples in a row
// above maxDetectRTT.
bool OverMaxRTTDetect(AccChecker *c) {
    const int64_t need = c->acc.disable->maxRTTCount;
    if ((int64_t)c->acc.abnormal_count >= need && (int64_t)c->master.abnormal_count >= need) {
        CK_LOG(MPQ_LOG_WARN, "Continuous Abnormal RTT %d", (int)c->acc.abnormal_count);
        return true;
    }
    return false;
}

// Entries are keyed by their name alone.
static uint64_t stats_hash(const void *item, uint64_t s0, uint64_t s1) {
    const MetricStats *m = (const MetricStats *)item;
    return hashmap_sip(m->name, strlen(m->name), s0, s1);
}

static int stats_compare(const void *a, const void *b, void *) {
    return strcmp(((const MetricStats *)a)->name, ((const MetricStats *)b)->name) == 0;
}

// The map stores whole MetricStats entries by value.
static hashmap *new_stats_map() {
    return hashmap_new(sizeof(MetricStats), 0, 0, 0, stats_hash, stats_compare, nullptr, nullptr);
}

// Both observers share the mode's check config; only the acc observer has the disable thresholds.
// On a failed map the checker is deleted, and delete of none does nothing.
AccChecker *NewAccChecker(uint32_t mode) {
    AccChecker *c = new (std::nothrow) AccChecker();
    if (!c || !(c->slaves = new_stats_map())) {
        CK_LOG(MPQ_LOG_ERROR, "NewAccChecker malloc failed");
        delete c;
        return nullptr;
    }
    c->mode = mode;
    c->acc.check = c->master.check = GetMsgCheckConfig(mode);
    c->acc.disable = GetDisableAccConfig(mode);
    name_stats(&c->acc.stats, acc_name(mode));
    name_stats(&c->master.stats, "Master");
    return c;
}

// Accepts none; the map is freed before the checker holding it.
void StopAccChecker(AccChecker *c) {
    if (!c) return;
    hashmap_free(c->slaves);
    delete c;
}

// Empties windows, averages and run counters but keeps the cumulative stats and slave maps, which
// ClearAccStats and the maps handle apart.
void ResetAccCheckWindow(AccChecker *c) {
    PhyObserver *m = &c->master;
    m->loss_count = m->success_count = m->abnormal_count = 0;
    m->primary_avg = m->secondary_avg = m->secondary_sdev = 0;
    m->primary.count = m->secondary.count = 0;
    AccObserver *a = &c->acc;
    a->primary.count = a->secondary.count = 0;
    a->primary_avg = a->secondary_avg = a->secondary_sdev = 0;
    a->loss_count = a->abnormal_count = 0;
    a->primary_ready = a->secondary_ready = false;
}

void ClearAccStats(AccChecker *c) {
    name_stats(&c->acc.stats, acc_name(c->mode));
    name_stats(&c->master.stats, "Master");
}

// The physical checker uses the direct-mode check config for both its window spans.
PhysicalChecker *NewPhysicalChecker() {
    PhysicalChecker *c = new (std::nothrow) PhysicalChecker();
    if (!c || !(c->slaves = new_stats_map())) {
        CK_LOG(MPQ_LOG_ERROR, "NewPhysicalObserver malloc failed");
        delete c;
        return nullptr;
    }
    c->observer.check = GetMsgCheckConfig(METRIC_MODE_DIRECT);
    name_stats(&c->observer.stats, "Master");
    return c;
}

void StopPhysicalChecker(PhysicalChecker *c) {
    if (!c) return;
    hashmap_free(c->slaves);
    delete c;
}

// srtt and the quic result's rttvar, loss and jitter are left as they were; CalcPhyMetricParams
// seeds srtt again when rttvar is zero.
void ResetPhysicalObserver(PhysicalObserver *o) {
    o->quic.count = o->primary.count = 0;
    o->quic_ready = o->primary_ready = false;
    o->primary_result.avg_rtt = 0;
    o->primary_result.loss_rate = 0;
    o->primary_result.rttvar = 0;
    o->primary_result.jitter = 0;
    o->primary_result.valid = 0;
    o->quic_result.avg_rtt = 0;
    o->quic_result.valid = 0;
}

// The quic and primary windows close on their own spans, each into its own result for
// master_checks.
void updatePhysicalRtt(PhysicalObserver *o, uint64_t rtt, uint64_t time) {
    append(&o->quic, rtt, time);
    append(&o->primary, rtt, time);
    UpdateMetricStats(&o->stats, rtt, o->check->detectTimeout);
    if (window_due(&o->quic, time, o->check->quicDetectTime)) {
        CalcPhyMetricParams(&o->quic_result, &o->quic, o->check->detectTimeout);
        o->quic_ready = true;
        o->quic.count = 0;
    }
    if (window_due(&o->primary, time, o->check->primaryDetectTime)) {
        CalcPhyMetricParams(&o->primary_result, &o->primary, o->check->detectTimeout);
        o->primary_ready = true;
        o->primary.count = 0;
    }
}

// Find or insert by name: hashmap_set copies the key, so the entry is looked up again to update
// the stored copy; on out of memory the sample is dropped.
void UpdateSlaveRttStats(hashmap *slaves, const char *name, uint64_t rtt, uint64_t detect_timeout) {
    MetricStats key;
    name_stats(&key, name);
    MetricStats *found = (MetricStats *)hashmap_get(slaves, &key);
    if (!found) {
        hashmap_set(slaves, &key);
        if (hashmap_oom(slaves)) {
            CK_LOG(MPQ_LOG_ERROR, "UpdateSlaveRttStats malloc newStats failed");
            return;
        }
        found = (MetricStats *)hashmap_get(slaves, &key);
    }
    UpdateMetricStats(found, rtt, detect_timeout);
}

// Copies each entry by value, in the map's iteration order.
static void append_slaves(const hashmap *slaves, std::vector<MetricStats> *out) {
    size_t i = 0;
    void *item;
    while (hashmap_iter(slaves, &i, &item)) out->push_back(*(const MetricStats *)item);
}

// The acc stats come first and the master second, ahead of the slaves.
std::vector<MetricStats> AccCheckerSummary(const AccChecker *c) {
    std::vector<MetricStats> out = {c->acc.stats, c->master.stats};
    append_slaves(c->slaves, &out);
    return out;
}

std::vector<MetricStats> PhysicalCheckerSummary(const PhysicalChecker *c) {
    std::vector<MetricStats> out = {c->observer.stats};
    append_slaves(c->slaves, &out);
    return out;
}

// Enable advice is never mandatory and always names the service's current acc mode.
static void enable_advice(ZvMetricService *s, int64_t code, const char *reason) {
    if (s->callbacks.notifyEnableAcc)
        s->callbacks.notifyEnableAcc(s->context, zv_acc_event{s->acc_mode, false, code, reason});
}

static void disable_advice(ZvMetricService *s, int64_t mode, bool mandatory, int64_t code,
                           const char *reason) {
    if (s->callbacks.notifyDisableAcc)
        s->callbacks.notifyDisableAcc(s->context, zv_acc_event{mode, mandatory, code, reason});
}

// Advice to start acceleration from the master link's closed windows.
static void master_checks(ZvMetricService *s) {
    PhysicalObserver *o = &s->phy_checker->observer;
    // The config is also stored on the service for later readers.
    const EnableAccCfg *cfg = s->enable_cfg = GetEnableAccConfig(s->acc_mode);
    const bool enhanced = GetIsEnhanced();
    // In enhanced mode a Disable flag switches its check off; outside enhanced mode every check
    // runs.
    auto on = [enhanced](bool disabled) { return !(enhanced && disabled); };
    if (o->quic_ready) {
        o->quic_ready = false;
        CK_LOG(MPQ_LOG_DEBUG, "ShouldCheckQuicWnd avgrtt %lu",
               (unsigned long)o->quic_result.avg_rtt);
        if (s->acc_running) {
            CK_LOG(MPQ_LOG_DEBUG, "ShouldCheckQuicWnd acc mode is running");
            // This return also skips the primary window, whose ready flag stays set until a later
            // call while acceleration is off.
            return;
        }
        if (on(cfg->DisableQuicWndDetect) && o->quic_result.valid > 0 &&
            o->quic_result.avg_rtt > cfg->quicRTT) {
            CK_LOG(MPQ_LOG_WARN, "RTT %lu over %lu in quic window",
                   (unsigned long)o->quic_result.avg_rtt, (unsigned long)cfg->quicRTT);
            enable_advice(s, RttException, "RTT over in quic window");
        }
    }
    if (!o->primary_ready) return;
    o->primary_ready = false;
    const PhyMetricParams &p = o->primary_result;
    CK_LOG(MPQ_LOG_DEBUG, "ShouldCheckPrimaryWnd avgrtt %lu", (unsigned long)p.avg_rtt);
    if (s->acc_running) {
        CK_LOG(MPQ_LOG_DEBUG, "ShouldCheckPrimaryWnd acc mode is running");
        return;
    }
    // The primary checks exclude each other: at most one advice per closed window, RTT first, then
    // loss, then jitter.
    if (on(cfg->DisableAvgRTTDetect) && p.valid > 0 && p.avg_rtt > cfg->avgRTT) {
        CK_LOG(MPQ_LOG_WARN, "RTT %lu over %lu in primary window", (unsigned long)p.avg_rtt,
               (unsigned long)cfg->avgRTT);
        enable_advice(s, RttException, "RTT over in primary window");
    } else if (on(cfg->DisableLossDetect) && p.loss_rate > cfg->lossRate) {
        CK_LOG(MPQ_LOG_WARN, "Loss %f over %f in primary window", p.loss_rate, cfg->lossRate);
        enable_advice(s, LostException, "Loss over in primary window");
    } else if (on(cfg->DisableJitterDetect) && p.valid > 1 && p.jitter > cfg->jitterRTT) {
        CK_LOG(MPQ_LOG_WARN, "Jitter %lu over %lu in primary window", (unsigned long)p.jitter,
               (unsigned long)cfg->jitterRTT);
        enable_advice(s, JitterException, "Jitter over in primary window");
    }
}

struct acc_switches {
    bool loss, abnormal, primary_avg, primary_factor, secondary;
};

// Enhanced mode takes the switches from the disable config; otherwise the mode picks a fixed set,
// mode 2 having every check and mode 1 only loss.
static acc_switches switches_of(uint32_t mode, const DisableAccCfg *d) {
    if (GetIsEnhanced())
        return {d->EnableLossDetect, d->EnableMaxRTTDetect, d->EnablePrimaryAvgRTTDetect,
                d->EnablePrimaryDetect, d->EnableSecondaryDetect};
    switch (mode) {
        case 1:
            return {true, false, false, false, false};
        case 2:
            return {true, true, true, true, true};
        default:
            return {true, false, false, true, true};
    }
}

// Advice to stop or escape acceleration of the checker's mode.
static void acc_checks(ZvMetricService *s, AccChecker *c, const char *name) {
    // Without a known master connection no acc check runs, and the windows keep their ready flags.
    if (!s->master_conn_name[0]) return;
    const DisableAccCfg *d = c->acc.disable;
    const MsgCheckCfg *k = c->acc.check;
    const acc_switches sw = switches_of(c->mode, d);
    const int64_t mode = c->mode;
    // Loss and then abnormal RTT take precedence, and each sends mandatory advice and ends the
    // call.
    if (sw.loss && LossDetect(c)) {
        disable_advice(s, mode, true, ErrContinuousPacketLoss, "continuous packet loss");
        return;
    }
    if (sw.abnormal && OverMaxRTTDetect(c)) {
        disable_advice(s, mode, true, ErrContinuousAbnormalRTT, "Continuous Abnormal RTT");
        return;
    }
    // snprintf cuts longer reasons to the buffer's size.
    char reason[256];
    if (c->acc.primary_ready) {
        c->acc.primary_ready = false;
        const uint64_t acc = c->acc.primary_avg;
        bool master_empty;
        // The master's primary window is drained whenever the acc window closes, even when no
        // check below uses it, so both cover the same stretch of time.
        const uint64_t master = GetMasterPrimaryWndAvgRTT(&c->master, &master_empty);
        CK_LOG(MPQ_LOG_INFO, "[Metric]  %s PrimaryWnd Acc RTT %lu Master RTT %lu in %lu", name,
               (unsigned long)acc, (unsigned long)master, (unsigned long)k->primaryDetectTime);
        if (sw.primary_avg && acc > d->avgRTT) {
            snprintf(reason, sizeof reason,
                     "[Metric]  %s PrimaryWnd Acc RTT %lu over RTT %lu in %lu", name,
                     (unsigned long)acc, (unsigned long)d->avgRTT,
                     (unsigned long)k->primaryDetectTime);
            CK_LOG(MPQ_LOG_WARN, "%s", reason);
            disable_advice(s, mode, true, ErrAccRTTOverThreshold, reason);
            return;
        }
        // With a master average of 50 and a toleranceRate of 1.5 the limit is 75, so an acc
        // average of 80 that is also above minAvgRTT sends mandatory advice.
        const float limit = (float)master * d->toleranceRate;
        if (sw.primary_factor && !master_empty && master > 0 && acc > d->minAvgRTT &&
            (float)acc > limit) {
            CK_LOG(MPQ_LOG_WARN, "[Metric]  %s PrimaryWnd Acc RTT %lu Master RTT %f in %lu", name,
                   (unsigned long)acc, limit, (unsigned long)k->primaryDetectTime);
            snprintf(reason, sizeof reason,
                     "[Metric]  %s PrimaryWnd Acc RTT %lu over Master RTT %f in %lu", name,
                     (unsigned long)acc, limit, (unsigned long)k->primaryDetectTime);
            disable_advice(s, mode, true, ErrAccRTTOverThreshold, reason);
            return;
        }
    }
    if (c->acc.secondary_ready) {
        c->acc.secondary_ready = false;
        const uint64_t acc = c->acc.secondary_avg, acc_dev = c->acc.secondary_sdev;
        bool master_empty;
        CalMasterSecondaryWndRTT(&c->master, &master_empty);
        const uint64_t master = c->master.secondary_avg, master_dev = c->master.secondary_sdev;
        CK_LOG(MPQ_LOG_INFO, "[Metric]  %s SecondaryWnd Acc RTT %lu Master RTT %lu in %lu", name,
               (unsigned long)acc, (unsigned long)master, (unsigned long)k->secondaryDetectTime);
        // Both spreads divide by a mean: an empty window or a zero mean skips.
        if (sw.secondary && !master_empty && master > 0 && acc > 0) {
            // A secondary breach needs both a higher mean and a wider spread, and its advice is
            // not mandatory.
            const float limit = (float)master * d->SecondaryToleranceRate;
            const float spread_limit = (float)(master_dev / master) * d->SecondaryJitterRate;
            if ((float)acc > limit && (float)(acc_dev / acc) > spread_limit) {
                CK_LOG(MPQ_LOG_WARN, "[Metric]  %s SecondaryWnd Acc RTT %lu Master RTT %f in %lu",
                       name, (unsigned long)acc, limit, (unsigned long)k->secondaryDetectTime);
                snprintf(reason, sizeof reason,
                         "[Metric]  %s SecondaryWnd Acc RTT %lu over Master RTT %f in %lu", name,
                         (unsigned long)acc, limit, (unsigned long)k->secondaryDetectTime);
                disable_advice(s, mode, false, AccMaybeNoEffect, reason);
            }
        }
    }
}

// Modes outside 1 to 3 give none, and a slot in range may itself be empty.
static AccChecker *checker_of(ZvMetricService *s, int64_t mode) {
    return mode >= 1 && mode <= 3 ? s->acc_checkers[mode - 1] : nullptr;
}

// Mode 2, then 1, then 3, as the service has always walked them.
static const int64_t kCheckerOrder[3] = {2, 1, 3};

// Nothing happens until a best probe address is known; the output callback runs before the
// routing, even for an unknown mode.
void UpdateRtt(ZvMetricService *s, int64_t mode, const char *name, uint64_t rtt, uint64_t time,
               const zv_metric_output *output) {
    if (!s->best_probe_addr[0]) return;
    if (s->callbacks.notifyMetricOutput) s->callbacks.notifyMetricOutput(s->context, *output);
    if (mode >= 1 && mode <= 3) {
        AccChecker *c = checker_of(s, mode);
        if (!c) return;
        updateAccRtt(&c->acc, rtt, time);
        acc_checks(s, c, name);
    } else if (mode == METRIC_MODE_DIRECT && strcmp(name, s->master_conn_name) == 0) {
        for (int64_t m : kCheckerOrder)
            if (AccChecker *c = checker_of(s, m)) updatePhyRtt(&c->master, rtt, time);
        updatePhysicalRtt(&s->phy_checker->observer, rtt, time);
        master_checks(s);
    } else if (mode == METRIC_MODE_DIRECT) {
        for (int64_t m : kCheckerOrder)
            if (AccChecker *c = checker_of(s, m))
                UpdateSlaveRttStats(c->slaves, name, rtt, c->acc.check->detectTimeout);
        UpdateSlaveRttStats(s->phy_checker->slaves, name, rtt,
                            s->phy_checker->observer.check->detectTimeout);
    } else {
        CK_LOG(MPQ_LOG_WARN, "unknown mode");
        return;
    }
    // Reached only when the sample was routed; an unknown mode or an empty checker slot returns
    // earlier.
    metric_summary_publish(s);
}
