/*
 * Decodes and encodes the upload config and the reply payload that carries it, using nlohmann
 * JSON. The helpers look up a key and treat null like absent. On failure they put the first
 * problem in *why and return false or null. Decoding stops at the first failing member. Encoding
 * writes the same keys in a fixed order, so an encoded value decodes back to itself.
 */
#include "logplugin/Models/zv_log_config.h"

#include "sdk/Core/Models/zv_json.h"

namespace zvacc {

namespace {

// The returned pointer points into j and is valid only while j lives.
const nlohmann::json *member(const nlohmann::json &j, const char *key, std::string *why) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (why) *why = std::string("\"") + key + "\" is missing";
        return nullptr;
    }
    return &*it;
}

// Always returns false, so a reader can end with return mistyped(...).
bool mistyped(const char *key, std::string *why) {
    if (why) *why = std::string("\"") + key + "\" has the wrong type";
    return false;
}

bool readString(const nlohmann::json &j, const char *key, std::string *out, std::string *why) {
    const nlohmann::json *m = member(j, key, why);
    if (!m) return false;
    if (!m->is_string()) return mistyped(key, why);
    *out = m->get<std::string>();
    return true;
}

bool readInt(const nlohmann::json &j, const char *key, int64_t *out, std::string *why) {
    const nlohmann::json *m = member(j, key, why);
    if (!m) return false;
    // A non-number fails before conversion; a number that zv_json_integer cannot give as int64_t
    // also counts as the wrong type.
    std::optional<int64_t> v = m->is_number() ? zv_json_integer<int64_t>(*m) : std::nullopt;
    if (!v) return mistyped(key, why);
    *out = *v;
    return true;
}

}  // namespace

std::optional<ZvLogConfig> ZvLogConfig::decode(const nlohmann::json &j, std::string *why) {
    if (!j.is_object()) {
        if (why) *why = "log_config is not an object";
        return std::nullopt;
    }
    ZvLogConfig c;
    const nlohmann::json *report = member(j, "report_log", why);
    if (!report) return std::nullopt;
    // Only a JSON boolean is accepted; 0 or "true" fail as the wrong type.
    if (!report->is_boolean()) {
        mistyped("report_log", why);
        return std::nullopt;
    }
    c.reportLog = report->get<bool>();
    // The order of these checks decides which key *why names. If both log_level and file_name are
    // missing, only log_level is reported.
    if (!readInt(j, "log_level", &c.logLevel, why) ||
        !readString(j, "presigned_url", &c.presignedUrl, why) ||
        !readInt(j, "expire_time", &c.expireTime, why) ||
        !readString(j, "file_name", &c.fileName, why))
        return std::nullopt;
    return c;
}

nlohmann::ordered_json ZvLogConfig::encode() const {
    nlohmann::ordered_json j;
    j["report_log"] = reportLog;
    j["log_level"] = logLevel;
    j["presigned_url"] = presignedUrl;
    j["expire_time"] = expireTime;
    j["file_name"] = fileName;
    return j;
}

std::optional<ZvLogConfigResponse> ZvLogConfigResponse::decode(const nlohmann::json &j,
                                                               std::string *why) {
    if (!j.is_object()) {
        if (why) *why = "data is not an object";
        return std::nullopt;
    }
    ZvLogConfigResponse r;
    if (!readString(j, "data_key", &r.dataKey, why)) return std::nullopt;
    // A null log_config counts as missing; problems inside it come through why from
    // ZvLogConfig::decode.
    const nlohmann::json *cfg = member(j, "log_config", why);
    if (!cfg) return std::nullopt;
    std::optional<ZvLogConfig> c = ZvLogConfig::decode(*cfg, why);
    if (!c) return std::nullopt;
    r.logConfig = *c;
    return r;
}

nlohmann::ordered_json ZvLogConfigResponse::encode() const {
    nlohmann::ordered_json j;
    j["data_key"] = dataKey;
    j["log_config"] = logConfig.encode();
    return j;
}

}  // namespace zvacc
