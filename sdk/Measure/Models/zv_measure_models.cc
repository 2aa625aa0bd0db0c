// JSON coding and descriptions of the measurement settings, their options
// and the metric configuration.
#include "sdk/Measure/Models/zv_measure_models.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sdk/Core/Models/zv_json.h"

namespace zvacc {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Strict reader of one object: the first failure is kept in *why.
class StrictReader {
  public:
    // path is the prefix put before each key in failure text. With
    // "additionalOptions.maxRttEscape." a missing rttThreshold reads
    // "additionalOptions.maxRttEscape.rttThreshold: missing".
    StrictReader(const json &obj, std::string *why, std::string path)
        : obj_(obj), why_(why), path_(std::move(path)) {}

    // Once any read failed this stays false, and every later read is skipped.
    bool ok() const { return ok_; }

    // The key must be present and integer-valued as zv_json_integer judges it. On failure *out
    // keeps its prior value.
    void integer(const char *key, int64_t *out) {
        const json *v = required(key);
        if (!v) return;
        auto i = zv_json_integer<int64_t>(*v);
        if (!i) return fail(key, "not an integer");
        *out = *i;
    }
    void boolean(const char *key, bool *out) {
        const json *v = required(key);
        if (!v) return;
        // Only a JSON boolean passes; 0 or 1 fails as "not a boolean".
        if (!v->is_boolean()) return fail(key, "not a boolean");
        *out = v->get<bool>();
    }
    void floating(const char *key, float *out) {
        const json *v = required(key);
        if (!v) return;
        // Any JSON number passes, integers included, so 2 becomes 2.0f.
        if (!v->is_number()) return fail(key, "not a number");
        double d = v->get<double>();
        // Values that are not finite, or are larger in magnitude than the largest float, fail
        // rather than narrow. For example 1e39 gives "out of range".
        if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max())
            return fail(key, "out of range");
        *out = static_cast<float>(d);
    }
    // Absent or null: nullptr and no failure.
    const json *optional(const char *key) {
        // After a failure every later read is skipped, so only the first failure is kept.
        if (!ok_) return nullptr;
        auto it = obj_.find(key);
        // An explicit null is treated like an absent key.
        if (it == obj_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    void fail(const std::string &key, const std::string &reason) {
        // why may be null; then a failure only clears ok_.
        if (ok_ && why_) *why_ = path_ + key + ": " + reason;
        ok_ = false;
    }
    std::string *why() const { return why_; }
    // This is the prefix for a nested reader: with an empty path, "probeCfg" gives "probeCfg.".
    std::string path(const char *key) const { return path_ + key + "."; }

  private:
    // Unlike optional(), a present null counts as present here, so it then fails the type check
    // (for example "not an integer") rather than "missing".
    const json *required(const char *key) {
        if (!ok_) return nullptr;
        auto it = obj_.find(key);
        if (it == obj_.end()) {
            fail(key, "missing");
            return nullptr;
        }
        return &*it;
    }
    const json &obj_;
    std::string *why_;
    std::string path_;
    bool ok_ = true;
};

// The message uses the path without its trailing dot. "maxRttEscape." gives "maxRttEscape: not an
// object", and the top level (empty path) gives just "not an object".
bool is_object(const json &j, std::string *why, const std::string &path) {
    if (j.is_object()) return true;
    if (why)
        *why = (path.empty() ? std::string() : path.substr(0, path.size() - 1) + ": ") +
               "not an object";
    return false;
}

template <typename T>
std::string opt_desc(const std::shared_ptr<T> &p) {
    // An absent part prints as "nil"; a present one prints wrapped in "Optional(...)".
    return p ? "Optional(" + p->description() + ")" : "nil";
}

// Each of the four parts is optional, but a present part needs all its keys. Keys the code does
// not look up are ignored. The first failure returns null with *why set.
std::shared_ptr<ZvAdditionalOptions> options_from_json(const json &j, std::string *why,
                                                       const std::string &path) {
    if (!is_object(j, why, path)) return nullptr;
    StrictReader r(j, why, path);
    auto o = std::make_shared<ZvAdditionalOptions>();
    if (const json *v = r.optional("packetLossEscape")) {
        std::string p = r.path("packetLossEscape");
        if (!is_object(*v, why, p)) return nullptr;
        StrictReader rr(*v, why, p);
        int64_t n = 0;
        rr.integer("packetLossCount", &n);
        // On failure n is never used, because the whole options object is rejected.
        if (!rr.ok()) return nullptr;
        o->packetLossEscape = std::make_shared<ZvAdditionalOptions::PacketLossEscape>(n);
    }
    if (const json *v = r.optional("maxRttEscape")) {
        std::string p = r.path("maxRttEscape");
        if (!is_object(*v, why, p)) return nullptr;
        StrictReader rr(*v, why, p);
        int64_t n = 0, t = 0;
        rr.integer("maxRttCount", &n);
        rr.integer("rttThreshold", &t);
        if (!rr.ok()) return nullptr;
        o->maxRttEscape = std::make_shared<ZvAdditionalOptions::MaxRttEscape>(n, t);
    }
    if (const json *v = r.optional("rttExceptionEscape")) {
        std::string p = r.path("rttExceptionEscape");
        if (!is_object(*v, why, p)) return nullptr;
        StrictReader rr(*v, why, p);
        int64_t w = 0, b = 0, d = 0;
        rr.integer("detectWindowTime", &w);
        rr.integer("accBenchmarkRtt", &b);
        rr.integer("rttDiffThreshold", &d);
        if (!rr.ok()) return nullptr;
        o->rttExceptionEscape = std::make_shared<ZvAdditionalOptions::RttExceptionEscape>(w, b, d);
    }
    if (const json *v = r.optional("stopAccRemind")) {
        std::string p = r.path("stopAccRemind");
        if (!is_object(*v, why, p)) return nullptr;
        StrictReader rr(*v, why, p);
        int64_t w = 0, d = 0, jr = 0;
        rr.integer("detectWindowTime", &w);
        rr.integer("rttDiffRate", &d);
        rr.integer("jitterRate", &jr);
        if (!rr.ok()) return nullptr;
        o->stopAccRemind = std::make_shared<ZvAdditionalOptions::StopAccRemind>(w, d, jr);
    }
    // An empty object yields options with all four parts null.
    return o;
}

std::string mode_text(AccMode m) {
    switch (m) {
        case AccMode::redundant:
            return "Redundant";
        case AccMode::fastSwitching:
            return "FastSwitching";
    }
    // Mode values other than the two named ones print as their number.
    return std::to_string(static_cast<int64_t>(m));
}

ZvResult<json> parse(const std::string &text, const char *what) {
    // Parsing with exceptions off turns malformed text into a discarded value instead of a throw.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded())
        return ZvResult<json>::fail(
            ZvError::sdk(std::string(what) + " decode error: not JSON", AccErrorType::configError));
    return ZvResult<json>::ok(std::move(j));
}

}  // namespace

std::string ZvAdditionalOptions::PacketLossEscape::description() const {
    return "{packetLossCount:" + std::to_string(packetLossCount) + "}";
}
std::string ZvAdditionalOptions::MaxRttEscape::description() const {
    return "{maxRttCount:" + std::to_string(maxRttCount) +
           ", rttThreshold:" + std::to_string(rttThreshold) + "}";
}
std::string ZvAdditionalOptions::RttExceptionEscape::description() const {
    return "{detectWindowTime:" + std::to_string(detectWindowTime) +
           ", accBenchmarkRtt:" + std::to_string(accBenchmarkRtt) +
           ", rttDiffThreshold:" + std::to_string(rttDiffThreshold) + "}";
}
std::string ZvAdditionalOptions::StopAccRemind::description() const {
    return "{detectWindowTime:" + std::to_string(detectWindowTime) +
           ", rttDiffRate:" + std::to_string(rttDiffRate) +
           ", jitterRate:" + std::to_string(jitterRate) + "}";
}
std::string ZvAdditionalOptions::description() const {
    return "{packetLossEscape:" + opt_desc(packetLossEscape) +
           ", maxRttEscape:" + opt_desc(maxRttEscape) +
           ", rttExceptionEscape:" + opt_desc(rttExceptionEscape) +
           ", stopAccRemind:" + opt_desc(stopAccRemind) + "}";
}

// Only present parts are written, and ordered_json keeps them in this insertion order.
ordered_json zv_options_to_json(const ZvAdditionalOptions &o) {
    ordered_json j = ordered_json::object();
    if (o.packetLossEscape)
        j["packetLossEscape"] = {{"packetLossCount", o.packetLossEscape->packetLossCount}};
    if (o.maxRttEscape)
        j["maxRttEscape"] = {{"maxRttCount", o.maxRttEscape->maxRttCount},
                             {"rttThreshold", o.maxRttEscape->rttThreshold}};
    if (o.rttExceptionEscape)
        j["rttExceptionEscape"] = {{"detectWindowTime", o.rttExceptionEscape->detectWindowTime},
                                   {"accBenchmarkRtt", o.rttExceptionEscape->accBenchmarkRtt},
                                   {"rttDiffThreshold", o.rttExceptionEscape->rttDiffThreshold}};
    if (o.stopAccRemind)
        j["stopAccRemind"] = {{"detectWindowTime", o.stopAccRemind->detectWindowTime},
                              {"rttDiffRate", o.stopAccRemind->rttDiffRate},
                              {"jitterRate", o.stopAccRemind->jitterRate}};
    return j;
}

std::shared_ptr<ZvAdditionalOptions> zv_options_from_json(const json &j, std::string *why) {
    return options_from_json(j, why, "");
}

// addr and additionalOptions are left out when absent; every other field is always written, with
// mode as its integer.
ordered_json zv_measure_config_to_json(const ZvMeasureConfig &c) {
    ordered_json j = ordered_json::object();
    if (c.addr) j["addr"] = *c.addr;
    j["time"] = c.time;
    j["rtt"] = c.rtt;
    j["loss"] = c.loss;
    j["jitter"] = c.jitter;
    j["quickTime"] = c.quickTime;
    j["quickRtt"] = c.quickRtt;
    j["interval"] = c.interval;
    j["mode"] = static_cast<int64_t>(c.mode);
    j["delayRemindTime"] = c.delayRemindTime;
    j["pingTimeout"] = c.pingTimeout;
    j["disableQuickDetect"] = c.disableQuickDetect;
    if (c.additionalOptions) j["additionalOptions"] = zv_options_to_json(*c.additionalOptions);
    j["disableSlaveLossDetect"] = c.disableSlaveLossDetect;
    return j;
}

// Strict: every flat field is required, while addr and additionalOptions may be absent or null.
std::shared_ptr<ZvMeasureConfig> zv_measure_config_from_json(const json &j, std::string *why) {
    if (!is_object(j, why, "")) return nullptr;
    StrictReader r(j, why, "");
    auto c = std::make_shared<ZvMeasureConfig>();
    if (const json *a = r.optional("addr")) {
        // A present addr that is not a string fails here, not later.
        if (!a->is_string()) {
            r.fail("addr", "not a string");
            return nullptr;
        }
        c->addr = a->get<std::string>();
    }
    r.integer("time", &c->time);
    r.integer("rtt", &c->rtt);
    r.integer("loss", &c->loss);
    r.integer("jitter", &c->jitter);
    r.integer("quickTime", &c->quickTime);
    r.integer("quickRtt", &c->quickRtt);
    r.integer("interval", &c->interval);
    int64_t mode = 0;
    r.integer("mode", &mode);
    // The mode range is checked only when every read so far succeeded. Only 2 and 3 are accepted,
    // and the check comes before the cast so no value outside the enum is stored.
    if (r.ok()) {
        if (mode != 2 && mode != 3) {
            r.fail("mode", "not 2 or 3");
            return nullptr;
        }
        c->mode = static_cast<AccMode>(mode);
    }
    r.integer("delayRemindTime", &c->delayRemindTime);
    r.integer("pingTimeout", &c->pingTimeout);
    r.boolean("disableQuickDetect", &c->disableQuickDetect);
    // The nested reader writes the same *why with the "additionalOptions." prefix. After an
    // earlier failure optional() returns null, so this part is skipped and the final check rejects
    // the whole object.
    if (const json *o = r.optional("additionalOptions")) {
        c->additionalOptions = options_from_json(*o, why, "additionalOptions.");
        if (!c->additionalOptions) return nullptr;
    }
    r.boolean("disableSlaveLossDetect", &c->disableSlaveLossDetect);
    // This catches any failed flat read since the last check, including the two booleans.
    if (!r.ok()) return nullptr;
    return c;
}

// Encoding cannot fail, so the result is always ok.
ZvResult<std::string> ZvAdditionalOptions::toJson() const {
    return ZvResult<std::string>::ok(zv_options_to_json(*this).dump());
}

ZvResult<std::shared_ptr<ZvAdditionalOptions>> ZvAdditionalOptions::fromJson(
    const std::string &text) {
    using R = ZvResult<std::shared_ptr<ZvAdditionalOptions>>;
    auto j = parse(text, "ZvAdditionalOptions");
    // Text that is not JSON gives "ZvAdditionalOptions decode error: not JSON" as a configError.
    if (!j) return R::fail(*j.error);
    std::string why;
    auto o = zv_options_from_json(*j.value, &why);
    // The reader's reason follows the prefix, for example "ZvAdditionalOptions decode error:
    // maxRttEscape.rttThreshold: missing".
    if (!o)
        return R::fail(
            ZvError::sdk("ZvAdditionalOptions decode error: " + why, AccErrorType::configError));
    return R::ok(std::move(o));
}

ZvResult<std::string> ZvMeasureConfig::toJson() const {
    return ZvResult<std::string>::ok(zv_measure_config_to_json(*this).dump());
}

ZvResult<std::shared_ptr<ZvMeasureConfig>> ZvMeasureConfig::fromJson(const std::string &text) {
    using R = ZvResult<std::shared_ptr<ZvMeasureConfig>>;
    auto j = parse(text, "ZvMeasureConfig");
    if (!j) return R::fail(*j.error);
    std::string why;
    auto c = zv_measure_config_from_json(*j.value, &why);
    if (!c)
        return R::fail(
            ZvError::sdk("ZvMeasureConfig decode error: " + why, AccErrorType::configError));
    return R::ok(std::move(c));
}

std::string ZvMeasureConfig::description() const {
    // The text spans several lines, one field per line, indented by four spaces.
    std::string s = "{\n    addr: ";
    if (addr) {
        // Escaped as a JSON string so quotes and control characters stay on one line.
        s += "Optional(" + json(*addr).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
    } else {
        s += "nil";
    }
    s += ",\n    time: " + std::to_string(time);
    s += ",\n    rtt: " + std::to_string(rtt);
    s += ",\n    loss: " + std::to_string(loss);
    s += ",\n    jitter: " + std::to_string(jitter);
    s += ",\n    quickTime: " + std::to_string(quickTime);
    s += ",\n    quickRtt: " + std::to_string(quickRtt);
    s += ",\n    interval: " + std::to_string(interval);
    s += ",\n    mode: " + mode_text(mode);
    s += ",\n    delayRemindTime: " + std::to_string(delayRemindTime);
    s += ",\n    pingTimeout: " + std::to_string(pingTimeout);
    s += std::string(",\n    disableQuickDetect: ") + (disableQuickDetect ? "true" : "false");
    s += ",\n    additionalOptions: " + opt_desc(additionalOptions);
    s += "\n}";
    return s;
}

// --- metric configuration ---

ordered_json zv_float_json(float f) {
    // to_chars writes the shortest text that reads back as the same float, and 64 bytes is ample.
    // It does not terminate the text, hence the '\0' before strtod reads it as a C string. For
    // 1.2f the text is "1.2", strtod gives the double 1.2, and the JSON reads 1.2. Widening the
    // float directly would write 1.2000000476837158.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

// Every float member goes through zv_float_json, so rates keep their short decimal form.
ordered_json ZvMetricConfig::toJsonValue() const {
    ordered_json j = ordered_json::object();
    if (probeCfg)
        j["probeCfg"] = {{"FastProbeInterval", probeCfg->FastProbeInterval},
                         {"NormalProbeInterval", probeCfg->NormalProbeInterval},
                         {"minTimeForSelectProbePoint", probeCfg->minTimeForSelectProbePoint}};
    if (checkCfg)
        j["checkCfg"] = {{"quicDetectTime", checkCfg->quicDetectTime},
                         {"primaryDetectTime", checkCfg->primaryDetectTime},
                         {"secondaryDetectTime", checkCfg->secondaryDetectTime},
                         {"iQRAlpha", zv_float_json(checkCfg->iQRAlpha)},
                         {"minDetectCount", checkCfg->minDetectCount},
                         {"maxDetectRTT", checkCfg->maxDetectRTT},
                         {"detectTimeout", checkCfg->detectTimeout}};
    if (enableAcc)
        j["enableAcc"] = {{"lossRate", zv_float_json(enableAcc->lossRate)},
                          {"avgRTT", enableAcc->avgRTT},
                          {"jitterRTT", enableAcc->jitterRTT},
                          {"mdevRTT", enableAcc->mdevRTT},
                          {"quicRTT", enableAcc->quicRTT},
                          {"DisableQuicWndDetect", enableAcc->DisableQuicWndDetect},
                          {"DisableAvgRTTDetect", enableAcc->DisableAvgRTTDetect},
                          {"DisableJitterDetect", enableAcc->DisableJitterDetect},
                          {"DisableLossDetect", enableAcc->DisableLossDetect}};
    if (disableAcc)
        j["disableAcc"] = {
            {"lossCount", disableAcc->lossCount},
            {"maxRTTCount", disableAcc->maxRTTCount},
            {"avgRTT", disableAcc->avgRTT},
            {"toleranceRate", zv_float_json(disableAcc->toleranceRate)},
            {"minAvgRTT", disableAcc->minAvgRTT},
            {"SecondaryToleranceRate", zv_float_json(disableAcc->SecondaryToleranceRate)},
            {"SecondaryJitterRate", zv_float_json(disableAcc->SecondaryJitterRate)},
            {"EnableLossDetect", disableAcc->EnableLossDetect},
            {"EnableMaxRTTDetect", disableAcc->EnableMaxRTTDetect},
            {"EnablePrimaryAvgRTTDetect", disableAcc->EnablePrimaryAvgRTTDetect},
            {"EnablePrimaryDetect", disableAcc->EnablePrimaryDetect},
            {"EnableSecondaryDetect", disableAcc->EnableSecondaryDetect},
            {"EnableSlaveLossDetect", disableAcc->EnableSlaveLossDetect}};
    return j;
}

// The dump is compact, with no whitespace.
std::string ZvMetricConfig::toJson() const { return toJsonValue().dump(); }

// An absent or null part stays unset, and unknown keys are ignored. A bad present part returns
// nullopt with *why naming the first failing key, for example "checkCfg.iQRAlpha: not a number".
std::optional<ZvMetricConfig> ZvMetricConfig::fromJson(const json &j, std::string *why) {
    if (!is_object(j, why, "")) return std::nullopt;
    StrictReader r(j, why, "");
    ZvMetricConfig m;
    if (const json *v = r.optional("probeCfg")) {
        std::string p = r.path("probeCfg");
        if (!is_object(*v, why, p)) return std::nullopt;
        StrictReader rr(*v, why, p);
        ProbeCfg c;
        rr.integer("FastProbeInterval", &c.FastProbeInterval);
        rr.integer("NormalProbeInterval", &c.NormalProbeInterval);
        rr.integer("minTimeForSelectProbePoint", &c.minTimeForSelectProbePoint);
        if (!rr.ok()) return std::nullopt;
        // A part is stored only after all of its keys were read.
        m.probeCfg = c;
    }
    if (const json *v = r.optional("checkCfg")) {
        std::string p = r.path("checkCfg");
        if (!is_object(*v, why, p)) return std::nullopt;
        StrictReader rr(*v, why, p);
        CheckCfg c;
        rr.integer("quicDetectTime", &c.quicDetectTime);
        rr.integer("primaryDetectTime", &c.primaryDetectTime);
        rr.integer("secondaryDetectTime", &c.secondaryDetectTime);
        rr.floating("iQRAlpha", &c.iQRAlpha);
        rr.integer("minDetectCount", &c.minDetectCount);
        rr.integer("maxDetectRTT", &c.maxDetectRTT);
        rr.integer("detectTimeout", &c.detectTimeout);
        if (!rr.ok()) return std::nullopt;
        m.checkCfg = c;
    }
    if (const json *v = r.optional("enableAcc")) {
        std::string p = r.path("enableAcc");
        if (!is_object(*v, why, p)) return std::nullopt;
        StrictReader rr(*v, why, p);
        EnableAcc c;
        rr.floating("lossRate", &c.lossRate);
        rr.integer("avgRTT", &c.avgRTT);
        rr.integer("jitterRTT", &c.jitterRTT);
        rr.integer("mdevRTT", &c.mdevRTT);
        rr.integer("quicRTT", &c.quicRTT);
        rr.boolean("DisableQuicWndDetect", &c.DisableQuicWndDetect);
        rr.boolean("DisableAvgRTTDetect", &c.DisableAvgRTTDetect);
        rr.boolean("DisableJitterDetect", &c.DisableJitterDetect);
        rr.boolean("DisableLossDetect", &c.DisableLossDetect);
        if (!rr.ok()) return std::nullopt;
        m.enableAcc = c;
    }
    if (const json *v = r.optional("disableAcc")) {
        std::string p = r.path("disableAcc");
        if (!is_object(*v, why, p)) return std::nullopt;
        StrictReader rr(*v, why, p);
        DisableAcc c;
        rr.integer("lossCount", &c.lossCount);
        rr.integer("maxRTTCount", &c.maxRTTCount);
        rr.integer("avgRTT", &c.avgRTT);
        rr.floating("toleranceRate", &c.toleranceRate);
        rr.integer("minAvgRTT", &c.minAvgRTT);
        rr.floating("SecondaryToleranceRate", &c.SecondaryToleranceRate);
        rr.floating("SecondaryJitterRate", &c.SecondaryJitterRate);
        rr.boolean("EnableLossDetect", &c.EnableLossDetect);
        rr.boolean("EnableMaxRTTDetect", &c.EnableMaxRTTDetect);
        rr.boolean("EnablePrimaryAvgRTTDetect", &c.EnablePrimaryAvgRTTDetect);
        rr.boolean("EnablePrimaryDetect", &c.EnablePrimaryDetect);
        rr.boolean("EnableSecondaryDetect", &c.EnableSecondaryDetect);
        rr.boolean("EnableSlaveLossDetect", &c.EnableSlaveLossDetect);
        if (!rr.ok()) return std::nullopt;
        m.disableAcc = c;
    }
    // An empty object yields a configuration with all four parts unset.
    return m;
}

}  // namespace zvacc
