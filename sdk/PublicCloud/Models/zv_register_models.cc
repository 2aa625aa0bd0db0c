/*
 * Encodes and decodes the registration records: the host's parameters to and from ordered JSON,
 * the engine request as compact text, and the engine reply from text. Decoding never throws. Every
 * failure becomes a commonError whose message names the record and the first offending key.
 */
#include "sdk/PublicCloud/Models/zv_register_models.h"

#include "sdk/Core/Models/zv_json.h"

namespace zvacc {

namespace {

ZvError decode_error(const std::string &record, const std::string &why) {
    // For example, record "ZvAccessPoint" with why "\"Code\" missing or not an integer" gives
    // "ZvAccessPoint decode error: \"Code\" missing or not an integer".
    return ZvError::sdk(record + " decode error: " + why, AccErrorType::commonError);
}

// Host-given text may hold bytes that are not UTF-8; they are replaced rather
// than failing the request.
std::string dump_text(const nlohmann::ordered_json &j) {
    // An indent of -1 gives one line with no added whitespace.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ZvAccessPoint::Info info_from_json(const nlohmann::json &j) {
    ZvAccessPoint::Info i;
    i.region = zv_default_field<std::string>(j, "region");
    i.az = zv_default_field<std::string>(j, "az");
    i.public_addr = zv_default_field<std::string>(j, "public_addr");
    i.detect_addr = zv_default_field<std::string>(j, "detect_addr");
    i.cluster_id = zv_default_field<std::string>(j, "cluster_id");
    i.weight = zv_default_field<int32_t>(j, "weight");
    i.vendor = zv_default_field<int32_t>(j, "vendor");
    return i;
}

// Absent or null: no list. Otherwise a list whose every element is an object.
bool info_list(const nlohmann::json &obj, const char *key,
               std::optional<std::vector<ZvAccessPoint::Info>> &out, std::string *why) {
    auto it = obj.find(key);
    // The output is left as it was, so an absent list stays distinct from an empty one.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_array()) {
        *why = std::string("\"") + key + "\" is not a list";
        return false;
    }
    std::vector<ZvAccessPoint::Info> list;
    list.reserve(it->size());
    for (const auto &e : *it) {
        if (!e.is_object()) {
            *why = std::string("\"") + key + "\" holds an entry that is not an object";
            return false;
        }
        list.push_back(info_from_json(e));
    }
    // Set only when every entry is an object; an empty array yields a present, empty list.
    out = std::move(list);
    return true;
}

}  // namespace

std::string ZvRegisterParam::description() const {
    // The data key is left out so that logs never carry it.
    return "{deviceId:" + deviceId + ", connectTimeout: " + std::to_string(connectTimeout) + "}";
}

nlohmann::ordered_json zv_register_param_to_json(const ZvRegisterParam &p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["dataKey"] = p.dataKey;
    j["deviceId"] = p.deviceId;
    j["connectTimeout"] = p.connectTimeout;
    return j;
}

ZvResult<ZvRegisterParam> zv_register_param_from_json(const nlohmann::json &j) {
    using R = ZvResult<ZvRegisterParam>;
    const char *rec = "ZvRegisterParam";
    if (!j.is_object()) return R::fail(decode_error(rec, "not a JSON object"));
    ZvRegisterParam p;
    const std::pair<const char *, std::string *> texts[] = {{"dataKey", &p.dataKey},
                                                            {"deviceId", &p.deviceId}};
    // Checked in this order, so with both keys missing the error names dataKey; empty text is
    // accepted.
    for (auto [key, field] : texts) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string())
            return R::fail(decode_error(rec, std::string("\"") + key + "\" missing or not a text"));
        *field = it->get<std::string>();
    }
    auto it = j.find("connectTimeout");
    std::optional<int64_t> t;
    // A missing key leaves t empty, so absence and a non-integer value fail alike.
    if (it != j.end()) t = zv_json_integer<int64_t>(*it);
    if (!t) return R::fail(decode_error(rec, "\"connectTimeout\" missing or not an integer"));
    p.connectTimeout = *t;
    return R::ok(std::move(p));
}

std::string ZvRegisterRequest::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["data_key"] = data_key;
    j["uuid"] = uuid;
    j["qolm_ip"] = qolm_ip;
    return dump_text(j);
}

ZvResult<ZvAccessPoint> ZvAccessPoint::decode(const std::string &jsonText) {
    using R = ZvResult<ZvAccessPoint>;
    const char *rec = "ZvAccessPoint";
    // With exceptions off, unparsable text gives a discarded value, which fails the object check
    // below.
    nlohmann::json j = nlohmann::json::parse(jsonText, nullptr, false);
    if (!j.is_object()) return R::fail(decode_error(rec, "not a JSON object"));
    ZvAccessPoint a;
    a.IsRegistered = zv_default_field<bool>(j, "IsRegistered");
    a.Token = zv_default_field<std::string>(j, "Token");
    a.IpLibrary = zv_default_field<std::string>(j, "IpLibrary");
    a.IpLibraryExpireTime = zv_default_field<int64_t>(j, "IpLibraryExpireTime");
    std::string why;
    // DetectInfos is checked first, and a failure there skips PublicInfos, so why names only the
    // first bad list.
    if (!info_list(j, "DetectInfos", a.DetectInfos, &why) ||
        !info_list(j, "PublicInfos", a.PublicInfos, &why))
        return R::fail(decode_error(rec, why));
    auto it = j.find("Code");
    std::optional<int64_t> code;
    if (it != j.end()) code = zv_json_integer<int64_t>(*it);
    // Checked after the lists, so a bad list is reported even when Code is also missing.
    if (!code) return R::fail(decode_error(rec, "\"Code\" missing or not an integer"));
    a.Code = *code;
    return R::ok(std::move(a));
}

}  // namespace zvacc
