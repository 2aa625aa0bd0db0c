/*
 * Converts the session summary and its events to and from JSON, and supplies the clock and device
 * facts that the summary's defaults use. Writing goes through ordered_json, so keys come out in
 * the order listed. Reading uses the strict get overloads, each of which needs the key present
 * with the matching JSON type. Any failure, including one bad nested event or path record, makes
 * the whole read return nullopt rather than a partial summary.
 */
#include "sdk/Summary/zv_summary_info.h"

#include <sys/utsname.h>

#include <chrono>

#include "sdk/Core/Models/zv_json.h"
#include "sdk/Statistics/acc_report_parse_util.h"

namespace zvacc {

using nlohmann::json;
using nlohmann::ordered_json;

// Wall clock, so it moves if the system time is changed. duration_cast truncates, so 1234.9 ms
// reads as 1234.
int64_t zv_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Calls uname on each call and hands the filled struct to pick. When uname fails the field is the
// empty string rather than an error, so the DeviceInfo defaults can be empty.
std::string uname_field(std::string (*pick)(const struct utsname &)) {
    struct utsname u {};
    if (uname(&u) != 0) return "";
    return pick(u);
}

// Strict readers: the key present with a value of the field's type.
bool get(const json &j, const char *key, std::string *out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}
// Whether zv_json_integer yields a value decides both the result and whether out is written, so on
// failure out keeps its previous value.
bool get(const json &j, const char *key, int64_t *out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    auto v = zv_json_integer<int64_t>(*it);
    if (v) *out = *v;
    return v.has_value();
}
bool get(const json &j, const char *key, bool *out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
}

}  // namespace

// Runs from a DeviceInfo default member initializer, so every new ZvSummaryInfo, including the one
// made on each reset, queries uname again.
std::string ZvSummaryInfo::DeviceInfo::getModel() {
    return uname_field([](const struct utsname &u) { return std::string(u.machine); });
}

std::string ZvSummaryInfo::DeviceInfo::osVersion() {
    return uname_field([](const struct utsname &u) { return std::string(u.release); });
}

ordered_json zv_event_info_to_json(const ZvSummaryInfo::EventInfo &e) {
    return ordered_json{{"event", e.event}, {"msg", e.msg}, {"time", e.time}};
}

// Non-objects such as arrays or numbers are rejected before any lookup.
std::optional<ZvSummaryInfo::EventInfo> zv_event_info_from_json(const json &j) {
    if (!j.is_object()) return std::nullopt;
    ZvSummaryInfo::EventInfo e;
    // The stored time replaces the one EventInfo's default initializer took at construction, so a
    // read event keeps its original time.
    if (!get(j, "event", &e.event) || !get(j, "msg", &e.msg) || !get(j, "time", &e.time))
        return std::nullopt;
    return e;
}

// Events are written in stored order.
ordered_json zv_summary_info_to_json(const ZvSummaryInfo &s) {
    ordered_json events = ordered_json::array();
    for (auto &e : s.events) events.push_back(zv_event_info_to_json(e));
    ordered_json paths = ordered_json::array();
    // Null path records are skipped, so a summary holding {record, null} writes a one-element
    // pathDetails array.
    for (auto &d : s.pathDetails)
        if (d) paths.push_back(zv_path_detail_to_json(*d));
    return ordered_json{
        {"accType", s.accType},
        {"accMode", rawValue(s.accMode)},
        {"deviceId", s.deviceId},
        {"connectId", s.connectId},
        {"startTime", s.startTime},
        {"endTime", s.endTime},
        {"connectTime", s.connectTime},
        {"occurrentTime", s.occurrentTime},
        {"endReason", s.endReason},
        {"accFailReason", s.accFailReason},
        {"accFailDetails", s.accFailDetails},
        {"sdkVersion", s.sdkVersion},
        {"isAccSuccess", s.isAccSuccess},
        {"publicIp", s.publicIp},
        {"accLinks", s.accLinks},
        {"maxRx", s.maxRx},
        {"maxTx", s.maxTx},
        {"detectIpInfo", s.detectIpInfo},
        {"events", std::move(events)},
        {"pathDetails", std::move(paths)},
        {"deviceInfo",
         {{"platform", s.deviceInfo.platform},
          {"os_version", s.deviceInfo.os_version},
          {"build_model", s.deviceInfo.build_model}}},
        {"userMobileDataEnable", s.userMobileDataEnable},
    };
}

// Starts from a default ZvSummaryInfo and overwrites it field by field. The && chain stops at the
// first missing or mistyped key.
std::optional<ZvSummaryInfo> zv_summary_info_from_json(const json &j) {
    if (!j.is_object()) return std::nullopt;
    ZvSummaryInfo s;
    int64_t mode = 0;
    bool ok = get(j, "accType", &s.accType) && get(j, "accMode", &mode) &&
              get(j, "deviceId", &s.deviceId) && get(j, "connectId", &s.connectId) &&
              get(j, "startTime", &s.startTime) && get(j, "endTime", &s.endTime) &&
              get(j, "connectTime", &s.connectTime) && get(j, "occurrentTime", &s.occurrentTime) &&
              get(j, "endReason", &s.endReason) && get(j, "accFailReason", &s.accFailReason) &&
              get(j, "accFailDetails", &s.accFailDetails) && get(j, "sdkVersion", &s.sdkVersion) &&
              get(j, "isAccSuccess", &s.isAccSuccess) && get(j, "publicIp", &s.publicIp) &&
              get(j, "accLinks", &s.accLinks) && get(j, "maxRx", &s.maxRx) &&
              get(j, "maxTx", &s.maxTx) && get(j, "detectIpInfo", &s.detectIpInfo) &&
              get(j, "userMobileDataEnable", &s.userMobileDataEnable);
    if (!ok) return std::nullopt;
    // Only these two modes are accepted. Any other integer rejects the summary before the cast, so
    // s.accMode never holds an unlisted value.
    if (mode != rawValue(AccMode::redundant) && mode != rawValue(AccMode::fastSwitching))
        return std::nullopt;
    s.accMode = static_cast<AccMode>(mode);

    auto events = j.find("events");
    // events must be an array even when empty ([]), and one element that does not parse drops the
    // whole summary, not just that element.
    if (events == j.end() || !events->is_array()) return std::nullopt;
    for (auto &e : *events) {
        auto ev = zv_event_info_from_json(e);
        if (!ev) return std::nullopt;
        s.events.push_back(std::move(*ev));
    }
    auto paths = j.find("pathDetails");
    // Same rule as events: the array is required and every record must read with all its keys.
    if (paths == j.end() || !paths->is_array()) return std::nullopt;
    for (auto &p : *paths) {
        auto d = zv_path_detail_from_json(p);
        if (!d) return std::nullopt;
        s.pathDetails.push_back(std::move(d));
    }
    auto dev = j.find("deviceInfo");
    if (dev == j.end() || !dev->is_object()) return std::nullopt;
    // All three device strings are required, and they replace the uname-derived defaults of s.
    if (!get(*dev, "platform", &s.deviceInfo.platform) ||
        !get(*dev, "os_version", &s.deviceInfo.os_version) ||
        !get(*dev, "build_model", &s.deviceInfo.build_model))
        return std::nullopt;
    return s;
}

}  // namespace zvacc
