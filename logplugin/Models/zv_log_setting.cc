/*
 * Builds the plug-in's settings. A helper makes errors in the plug-in domain, and raw integers map
 * to run targets. Three factories fix each kind of ZvLogSetting: VPN extension, VPN app and
 * socks5. ZvLogClientSetting has a JSON round trip: toJson leaves out absent optional keys, and
 * fromJson checks keys in a fixed order. fromJson fails with a coding error naming the first bad
 * key. A null value is treated as absent.
 */
#include "zvlog/zv_log_setting.h"

#include "sdk/Core/Models/zv_json.h"

namespace zvacc {

ZvError zvLogPluginError(int64_t code, const std::string &msg,
                         std::optional<ZvError> underlyingError) {
    // The error always carries kZvLogPluginErrorDomain; the cause, if given, is kept as its
    // underlying error.
    return ZvError(kZvLogPluginErrorDomain, code, msg, std::nullopt, std::move(underlyingError));
}

// 0 is the app and 1 the extension; any other value gives nothing, which fromJson reports as not a
// value of ZvRunTarget.
std::optional<ZvRunTarget> runTargetFromRaw(int64_t raw) {
    if (raw == 0) return ZvRunTarget::app;
    if (raw == 1) return ZvRunTarget::extension;
    return std::nullopt;
}

// The extension setting sets no dataKey or deviceId. It is always VPN and WiFi-only.
std::shared_ptr<ZvLogSetting> ZvLogSetting::vpnExtension(std::optional<std::string> groupId,
                                                         bool consoleEnabled) {
    std::shared_ptr<ZvLogSetting> s(new ZvLogSetting());
    s->accType_ = AccType::vpn;
    s->runTarget_ = ZvRunTarget::extension;
    s->groupId_ = std::move(groupId);
    s->consoleEnabled_ = consoleEnabled;
    s->justAutoUploadInWiFi_ = true;
    return s;
}

// The VPN app carries the data key and device id used to fetch the config, and the same group id
// as the extension.
std::shared_ptr<ZvLogSetting> ZvLogSetting::vpnApp(const std::string &dataKey,
                                                   const std::string &deviceId,
                                                   std::optional<std::string> groupId,
                                                   bool consoleEnabled) {
    std::shared_ptr<ZvLogSetting> s(new ZvLogSetting());
    s->accType_ = AccType::vpn;
    s->runTarget_ = ZvRunTarget::app;
    s->groupId_ = std::move(groupId);
    s->consoleEnabled_ = consoleEnabled;
    // Both VPN kinds force WiFi-only auto upload; only socks5 takes the caller's choice.
    s->justAutoUploadInWiFi_ = true;
    s->dataKey_ = dataKey;
    s->deviceId_ = deviceId;
    return s;
}

// socks5 sets no group id, so there is no shared container to read.
std::shared_ptr<ZvLogSetting> ZvLogSetting::socks5(const std::string &dataKey,
                                                   const std::string &deviceId, bool consoleEnabled,
                                                   bool justAutoUploadInWiFi) {
    std::shared_ptr<ZvLogSetting> s(new ZvLogSetting());
    s->accType_ = AccType::socks5;
    s->runTarget_ = ZvRunTarget::app;
    s->consoleEnabled_ = consoleEnabled;
    s->justAutoUploadInWiFi_ = justAutoUploadInWiFi;
    s->dataKey_ = dataKey;
    s->deviceId_ = deviceId;
    return s;
}

ZvLogClientSetting::ZvLogClientSetting(AccType accType, std::optional<std::string> appGroupId,
                                       ZvRunTarget target, std::string logSubPath,
                                       int64_t logExpiredSeconds, bool consoleEnabled,
                                       std::optional<std::string> encrypthKey)
    : accType_(accType),
      appGroupId_(std::move(appGroupId)),
      target_(target),
      logSubPath_(std::move(logSubPath)),
      logExpiredSeconds_(logExpiredSeconds),
      consoleEnabled_(consoleEnabled),
      encrypthKey_(std::move(encrypthKey)) {}

// accType and target are written as raw integers; fromJson maps them back through accTypeFromRaw
// and runTargetFromRaw.
nlohmann::ordered_json ZvLogClientSetting::toJson() const {
    nlohmann::ordered_json j;
    j["accType"] = rawValue(accType_);
    // Optional keys are written only when present, so their absence round-trips as absence.
    if (appGroupId_) j["appGroupId"] = *appGroupId_;
    j["target"] = rawValue(target_);
    j["logSubPath"] = logSubPath_;
    j["logExpiredSeconds"] = logExpiredSeconds_;
    j["consoleEnabled"] = consoleEnabled_;
    if (encrypthKey_) j["encrypthKey"] = *encrypthKey_;
    return j;
}

static ZvError codingError(const std::string &key, const std::string &why) {
    // The key is empty when the whole value is rejected, as for a non-object.
    return ZvError("com.kestrune.zvacc.coding", -1, "key \"" + key + "\": " + why, std::nullopt);
}

ZvResult<ZvLogClientSetting> ZvLogClientSetting::fromJson(const nlohmann::json &j) {
    using R = ZvResult<ZvLogClientSetting>;
    if (!j.is_object()) return R::fail(codingError("", "not an object"));
    // need treats null like a missing key. A null required key fails as missing; a null optional
    // key leaves it unset.
    auto need = [&](const char *key) -> const nlohmann::json * {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    const nlohmann::json *acc = need("accType");
    if (!acc) return R::fail(codingError("accType", "missing"));
    std::optional<int64_t> accRaw = zv_json_integer<int64_t>(*acc);
    std::optional<AccType> accType = accRaw ? accTypeFromRaw(*accRaw) : std::nullopt;
    // A raw integer outside the enum also fails here. For target, a raw value of 2 gives no
    // ZvRunTarget and fails with this text.
    if (!accType) return R::fail(codingError("accType", "not a value of AccType"));

    std::optional<std::string> group;
    if (const nlohmann::json *g = need("appGroupId")) {
        if (!g->is_string()) return R::fail(codingError("appGroupId", "not a string"));
        group = g->get<std::string>();
    }
    const nlohmann::json *tgt = need("target");
    if (!tgt) return R::fail(codingError("target", "missing"));
    std::optional<int64_t> tgtRaw = zv_json_integer<int64_t>(*tgt);
    std::optional<ZvRunTarget> target = tgtRaw ? runTargetFromRaw(*tgtRaw) : std::nullopt;
    if (!target) return R::fail(codingError("target", "not a value of ZvRunTarget"));

    const nlohmann::json *sub = need("logSubPath");
    // Any string passes, including an empty one.
    if (!sub || !sub->is_string())
        return R::fail(codingError("logSubPath", "missing or not a string"));
    const nlohmann::json *exp = need("logExpiredSeconds");
    std::optional<int64_t> expired = exp ? zv_json_integer<int64_t>(*exp) : std::nullopt;
    // Any integer is accepted; no range is checked.
    if (!expired) return R::fail(codingError("logExpiredSeconds", "missing or not an integer"));
    const nlohmann::json *console = need("consoleEnabled");
    if (!console || !console->is_boolean())
        return R::fail(codingError("consoleEnabled", "missing or not a boolean"));
    std::optional<std::string> key;
    if (const nlohmann::json *k = need("encrypthKey")) {
        if (!k->is_string()) return R::fail(codingError("encrypthKey", "not a string"));
        key = k->get<std::string>();
    }
    // Reached only after every key passed, checked in the order accType, appGroupId, target,
    // logSubPath, logExpiredSeconds, consoleEnabled, encrypthKey.
    return R::ok(ZvLogClientSetting(*accType, group, *target, sub->get<std::string>(), *expired,
                                    console->get<bool>(), key));
}

}  // namespace zvacc
