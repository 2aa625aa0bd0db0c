/*
 * Decodes the service's SLA policy reply into ZvSlaConfigResponse, encodes it back to its stored
 * text and builds the policy request. Decoding walks the response, then sla_config, then
 * dynamic_threshold_config; each nested record is optional but strict once present. It stops at
 * the first error, whose reason text is passed up to decode_error. The threshold table drives both
 * directions, so encoding and decoding use the same keys in the same order.
 */
#include "sdk/PublicCloud/Models/zv_sla_config.h"

#include <sys/utsname.h>

#include <utility>

#include "sdk/Core/Models/zv_json.h"
#include "sdk/Core/zv_seams.h"

namespace zvacc {

namespace {

using ordered_json = nlohmann::ordered_json;

ZvError decode_error(const std::string &why) {
    return ZvError::sdk("ZvSlaConfigResponse decode error: " + why, AccErrorType::commonError);
}

// The threshold keys in their written order.
constexpr std::pair<const char *, int64_t DynamicThesholdConfig::*> kThresholdKeys[] = {
    {"packet_loss_count", &DynamicThesholdConfig::packet_loss_count},
    {"max_rtt_count", &DynamicThesholdConfig::max_rtt_count},
    {"max_rtt", &DynamicThesholdConfig::max_rtt},
    {"escape_window_time", &DynamicThesholdConfig::escape_window_time},
    {"acc_benchmark_rtt", &DynamicThesholdConfig::acc_benchmark_rtt},
    {"acc_benchmark_rtt_diff", &DynamicThesholdConfig::acc_benchmark_rtt_diff},
    {"stable_measure_time", &DynamicThesholdConfig::stable_measure_time},
    {"acc_avg_rtt_exception", &DynamicThesholdConfig::acc_avg_rtt_exception},
    {"sla1_case1_rtt", &DynamicThesholdConfig::sla1_case1_rtt},
    {"sla1_case2_rtt", &DynamicThesholdConfig::sla1_case2_rtt},
    {"sla1_case3_rtt", &DynamicThesholdConfig::sla1_case3_rtt},
    {"sla1_case4_rtt", &DynamicThesholdConfig::sla1_case4_rtt},
    {"sla1_case5_rtt", &DynamicThesholdConfig::sla1_case5_rtt},
    {"sla2_rtt", &DynamicThesholdConfig::sla2_rtt},
};

// The value of an optional nested record: absent or null gives nullptr; any
// other value must be an object.
const nlohmann::json *nested(const nlohmann::json &obj, const char *key, bool *ok) {
    *ok = true;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // A present value that is not an object also returns nullptr, so callers must test ok before
    // treating nullptr as absent.
    if (!it->is_object()) *ok = false;
    return *ok ? &*it : nullptr;
}

std::optional<DynamicThesholdConfig> thresholds_from_json(const nlohmann::json &j,
                                                          std::string *why) {
    DynamicThesholdConfig c;
    for (auto [key, field] : kThresholdKeys) {
        auto it = j.find(key);
        std::optional<int64_t> v;
        if (it != j.end()) v = zv_json_integer<int64_t>(*it);
        // Stops at the first key in table order that fails: with max_rtt missing and every later
        // key bad, why names only max_rtt.
        if (!v) {
            *why = std::string("\"") + key + "\" missing or not an integer";
            return std::nullopt;
        }
        c.*field = *v;
    }
    return c;
}

std::optional<ZvSlaConfig> sla_from_json(const nlohmann::json &j, std::string *why) {
    ZvSlaConfig s;
    s.abnormal_event_escape_enable = zv_default_field<bool>(j, "abnormal_event_escape_enable");
    s.abnormal_event_report_enable = zv_default_field<bool>(j, "abnormal_event_report_enable");
    bool ok;
    const nlohmann::json *d = nested(j, "dynamic_threshold_config", &ok);
    if (!ok) {
        *why = "\"dynamic_threshold_config\" is not an object";
        return std::nullopt;
    }
    if (d) {
        // Absent or null thresholds leave the field empty and still succeed; a present one that
        // fails leaves why as set by thresholds_from_json.
        s.dynamic_threshold_config = thresholds_from_json(*d, why);
        if (!s.dynamic_threshold_config) return std::nullopt;
    }
    return s;
}

ordered_json thresholds_to_json(const DynamicThesholdConfig &c) {
    ordered_json j = ordered_json::object();
    // All fourteen keys are always written, so a stored record decodes back to the same values.
    for (auto [key, field] : kThresholdKeys) j[key] = c.*field;
    return j;
}

ordered_json sla_to_json(const ZvSlaConfig &s) {
    ordered_json j = ordered_json::object();
    j["abnormal_event_escape_enable"] = s.abnormal_event_escape_enable;
    j["abnormal_event_report_enable"] = s.abnormal_event_report_enable;
    // Omitted rather than written as null when absent; decoding treats both alike.
    if (s.dynamic_threshold_config)
        j["dynamic_threshold_config"] = thresholds_to_json(*s.dynamic_threshold_config);
    return j;
}

std::string dump_text(const ordered_json &j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

ZvResult<ZvSlaConfigResponse> ZvSlaConfigResponse::decode(const std::string &jsonText) {
    using R = ZvResult<ZvSlaConfigResponse>;
    // Unparsable text gives a discarded value under parse without exceptions, so it fails as not
    // an object.
    nlohmann::json j = nlohmann::json::parse(jsonText, nullptr, false);
    if (!j.is_object()) return R::fail(decode_error("not a JSON object"));
    ZvSlaConfigResponse r;
    auto it = j.find("zv_acc_enable");
    // Only a JSON boolean passes: 1 or "true" fail.
    if (it == j.end() || !it->is_boolean())
        return R::fail(decode_error("\"zv_acc_enable\" missing or not a boolean"));
    r.zv_acc_enable = it->get<bool>();
    bool ok;
    const nlohmann::json *s = nested(j, "sla_config", &ok);
    if (!ok) return R::fail(decode_error("\"sla_config\" is not an object"));
    if (s) {
        std::string why;
        r.sla_config = sla_from_json(*s, &why);
        if (!r.sla_config) return R::fail(decode_error(why));
    }
    r.multi_operator_enable = zv_default_field<bool>(j, "multi_operator_enable");
    r.expire_time = zv_default_field<int64_t>(j, "expire_time");
    return R::ok(std::move(r));
}

std::string ZvSlaConfigResponse::encode() const {
    ordered_json j = ordered_json::object();
    j["zv_acc_enable"] = zv_acc_enable;
    // The key is left out when there is no sla_config, and decode reads its absence as no policy
    // record.
    if (sla_config) j["sla_config"] = sla_to_json(*sla_config);
    j["multi_operator_enable"] = multi_operator_enable;
    j["expire_time"] = expire_time;
    return dump_text(j);
}

ZvSlaConfigRequest ZvSlaConfigRequest::make(const std::string &dataKey, AccMode mode,
                                            AccType accType) {
    ZvSlaConfigRequest r;
    r.data_key = dataKey;
    r.mode = rawValue(mode);
    r.sdk_version = kZvSdkVersion;
    r.device_brand = "iOS";  // the brand value the service knows this SDK by
    struct utsname u {};
    // If uname fails, device_model and rom_version stay empty and the request is still made.
    if (uname(&u) == 0) {
        r.device_model = u.machine;
        r.rom_version = u.release;  // the system version: the kernel release here
    }
    // Any accType other than socks5 maps to 0.
    r.acc_type = accType == AccType::socks5 ? 1 : 0;
    return r;
}

std::string ZvSlaConfigRequest::encode() const {
    ordered_json j = ordered_json::object();
    j["data_key"] = data_key;
    j["mode"] = mode;
    j["sdk_version"] = sdk_version;
    j["device_brand"] = device_brand;
    j["device_model"] = device_model;
    j["rom_version"] = rom_version;
    j["acc_type"] = acc_type;
    return dump_text(j);
}

}  // namespace zvacc
