// Coding of the app-extension messages: one table entry (name, writer,
// reader) per case; the enumerations are read by finding the one member
// whose name is a case of the expected enumeration.
#include "sdk/Core/VPN/MessageDelivery/zv_tunnel_msg.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "sdk/Core/Models/zv_json.h"
#include "sdk/Measure/Models/zv_measure_models.h"
#include "sdk/Statistics/acc_report_parse_util.h"

namespace zvacc {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Reads the labelled values of one case; the first failure is kept.
class Fields {
  public:
    // Fields keeps a reference to obj, so the JSON value must outlive it; every user below builds
    // one on a value it holds and drops it before returning.
    explicit Fields(const json &obj) : obj_(obj) {}
    const std::string &why() const { return why_; }
    // ok() means no failure has been recorded yet. Once a read fails, every later get() returns
    // null at once, so a reader can call several fields in a row and check ok() once at the end.
    bool ok() const { return why_.empty(); }

    // Shared pattern: a missing key, a null value or a wrong type records "key: reason" and
    // returns false without touching *out, so the caller's default stays in place.
    bool integer(const char *key, int64_t *out) {
        const json *v = get(key);
        if (!v) return false;
        auto i = zv_json_integer<int64_t>(*v);
        if (!i) return fail(key, "expected an integer");
        *out = *i;
        return true;
    }
    bool boolean(const char *key, bool *out) {
        const json *v = get(key);
        if (!v) return false;
        if (!v->is_boolean()) return fail(key, "expected a boolean");
        *out = v->get<bool>();
        return true;
    }
    bool text(const char *key, std::string *out) {
        const json *v = get(key);
        if (!v) return false;
        if (!v->is_string()) return fail(key, "expected a string");
        *out = v->get<std::string>();
        return true;
    }
    // Unlike get(), a missing key and an explicit null both count as absent and succeed with *out
    // reset; only a present non-string fails. It still returns false when an earlier field already
    // failed.
    bool optionalText(const char *key, std::optional<std::string> *out) {
        if (!ok()) return false;
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) {
            out->reset();
            return true;
        }
        if (!it->is_string()) return fail(key, "expected a string");
        *out = it->get<std::string>();
        return true;
    }
    // Two checks: the value must first pass integer(), then map to a known LogLevel; a number
    // outside the enumeration fails with the raw value in the text.
    bool logLevel(const char *key, LogLevel *out) {
        int64_t raw = 0;
        if (!integer(key, &raw)) return false;
        auto l = logLevelFromRaw(raw);
        if (!l)
            return fail(key,
                        "cannot initialize LogLevel from invalid raw value " + std::to_string(raw));
        *out = *l;
        return true;
    }
    bool regEnv(const char *key, RegEnv *out) {
        int64_t raw = 0;
        if (!integer(key, &raw)) return false;
        auto e = regEnvFromRaw(raw);
        if (!e)
            return fail(key,
                        "cannot initialize RegEnv from invalid raw value " + std::to_string(raw));
        *out = *e;
        return true;
    }
    // All or nothing: events go into a local list and replace *out only once every element
    // decodes, so one bad element leaves *out as it was.
    bool events(const char *key, std::vector<ZvSummaryInfo::EventInfo> *out) {
        const json *v = get(key);
        if (!v) return false;
        if (!v->is_array()) return fail(key, "expected an array");
        std::vector<ZvSummaryInfo::EventInfo> list;
        for (const auto &e : *v) {
            auto ev = zv_event_info_from_json(e);
            if (!ev) return fail(key, "invalid event");
            list.push_back(std::move(*ev));
        }
        *out = std::move(list);
        return true;
    }
    // A record read by its own reader: R returns true on success.
    template <typename R>
    bool record(const char *key, R read) {
        const json *v = get(key);
        if (!v) return false;
        std::string why;
        // The reader's own reason is nested under this key, so failures read as a path; a reader
        // that leaves the reason empty gets "invalid value".
        if (!read(*v, &why)) return fail(key, why.empty() ? "invalid value" : why);
        return true;
    }
    // Only the first failure is kept: a later fail() still returns false but leaves why_ alone, so
    // the reported reason names the earliest field that went wrong.
    bool fail(const std::string &key, const std::string &reason) {
        if (why_.empty()) why_ = key + ": " + reason;
        return false;
    }

  private:
    // Null counts as absent for required fields, but with its own reason: {"msg": null} gives
    // "msg: value not found", while a missing "msg" gives "msg: key not found".
    const json *get(const char *key) {
        if (!ok()) return nullptr;
        auto it = obj_.find(key);
        if (it == obj_.end()) {
            fail(key, "key not found");
            return nullptr;
        }
        if (it->is_null()) {
            fail(key, "value not found");
            return nullptr;
        }
        return &*it;
    }
    const json &obj_;
    std::string why_;
};

// Null entries are skipped, so a list holding null pointers writes fewer routes than it holds and
// reads back shorter.
ordered_json routes_json(const std::vector<std::shared_ptr<Ipv4Route>> &list) {
    ordered_json a = ordered_json::array();
    for (const auto &r : list)
        if (r) a.push_back(ordered_json{{"ip", r->ip()}, {"mask", r->mask()}});
    return a;
}

// Each element must be an object with string "ip" and "mask"; the first bad element ends the read
// with the reason from its Fields, and *out changes only on success.
bool read_routes(const json &j, std::vector<std::shared_ptr<Ipv4Route>> *out, std::string *why) {
    if (!j.is_array()) {
        *why = "expected an array";
        return false;
    }
    std::vector<std::shared_ptr<Ipv4Route>> list;
    for (const auto &e : j) {
        if (!e.is_object()) {
            *why = "expected a route object";
            return false;
        }
        Fields f(e);
        std::string ip, mask;
        if (!f.text("ip", &ip) || !f.text("mask", &mask)) {
            *why = f.why();
            return false;
        }
        list.push_back(std::make_shared<Ipv4Route>(ip, mask));
    }
    *out = std::move(list);
    return true;
}

ordered_json ip_list_json(const ZvIpList &l) {
    return ordered_json{{"whiteList", routes_json(l.whiteList)},
                        {"blackList", routes_json(l.blackList)}};
}

// Both lists are required. Reasons nest: a whiteList route without "ip" gives "ip: key not found"
// in read_routes, which the record call turns into "whiteList: ip: key not found".
bool read_ip_list(const json &j, ZvIpList *out, std::string *why) {
    if (!j.is_object()) {
        *why = "expected an object";
        return false;
    }
    Fields f(j);
    ZvIpList l;
    // Both record calls run even if the first fails; the second then returns at once because get()
    // sees the earlier failure.
    f.record("whiteList",
             [&](const json &v, std::string *w) { return read_routes(v, &l.whiteList, w); });
    f.record("blackList",
             [&](const json &v, std::string *w) { return read_routes(v, &l.blackList, w); });
    if (!f.ok()) {
        *why = f.why();
        return false;
    }
    *out = std::move(l);
    return true;
}

ordered_json events_json(const std::vector<ZvSummaryInfo::EventInfo> &list) {
    ordered_json a = ordered_json::array();
    for (const auto &e : list) a.push_back(zv_event_info_to_json(e));
    return a;
}

// One codec per case: its name, its writer and its reader.
template <typename T>
struct Codec;

// Cases without labelled values write an empty inner object and read successfully; decode_impl has
// already checked that the inner value is an object before read is reached.
#define ZV_EMPTY_CASE(NS, NAME)                                 \
    template <>                                                 \
    struct Codec<NS::NAME> {                                    \
        static constexpr const char *name = #NAME;              \
        static void write(ordered_json &, const NS::NAME &) {}  \
        static bool read(Fields &, NS::NAME &) { return true; } \
    };

ZV_EMPTY_CASE(ZvTunnel, resumingFromVPN)
ZV_EMPTY_CASE(ZvTunnel, stopMeasure)
ZV_EMPTY_CASE(ZvTunnel, success)
ZV_EMPTY_CASE(ZvTunnel, empty)
ZV_EMPTY_CASE(ZvWormhole, vpnIsActivated)
ZV_EMPTY_CASE(ZvWormhole, onRegisterCompletion)
#undef ZV_EMPTY_CASE

template <>
struct Codec<ZvTunnel::syncAccSettingToVPN> {
    static constexpr const char *name = "syncAccSettingToVPN";
    static void write(ordered_json &j, const ZvTunnel::syncAccSettingToVPN &m) {
        j["env"] = static_cast<int64_t>(m.env);
        j["logLevel"] = static_cast<int64_t>(m.logLevel);
        j["ipList"] = ip_list_json(m.ipList);
        j["registerParam"] = zv_register_param_to_json(m.registerParam);
        j["eventInfos"] = events_json(m.eventInfos);
    }
    // Fields are read in order and the result is checked once: after the first failure the
    // remaining calls do nothing, so m may be partly filled, but decode_impl then discards it.
    static bool read(Fields &f, ZvTunnel::syncAccSettingToVPN &m) {
        f.regEnv("env", &m.env);
        f.logLevel("logLevel", &m.logLevel);
        f.record("ipList",
                 [&](const json &v, std::string *w) { return read_ip_list(v, &m.ipList, w); });
        // The parser's localized error text becomes the reason under "registerParam".
        f.record("registerParam", [&](const json &v, std::string *w) {
            auto p = zv_register_param_from_json(v);
            if (!p) {
                *w = p.error->localizedDescription();
                return false;
            }
            m.registerParam = *p.value;
            return true;
        });
        f.events("eventInfos", &m.eventInfos);
        return f.ok();
    }
};

template <>
struct Codec<ZvTunnel::addSummaryInfosToVPN> {
    static constexpr const char *name = "addSummaryInfosToVPN";
    static void write(ordered_json &j, const ZvTunnel::addSummaryInfosToVPN &m) {
        j["eventInfos"] = events_json(m.eventInfos);
    }
    static bool read(Fields &f, ZvTunnel::addSummaryInfosToVPN &m) {
        return f.events("eventInfos", &m.eventInfos);
    }
};

template <>
struct Codec<ZvTunnel::startMeasure> {
    static constexpr const char *name = "startMeasure";
    static void write(ordered_json &j, const ZvTunnel::startMeasure &m) {
        // A null config is written as a default ZvMeasureConfig. The reader fails when the parser
        // returns null, so a decoded startMeasure has a non-null measureConfig.
        j["measureConfig"] = m.measureConfig ? zv_measure_config_to_json(*m.measureConfig)
                                             : zv_measure_config_to_json(ZvMeasureConfig());
    }
    static bool read(Fields &f, ZvTunnel::startMeasure &m) {
        return f.record("measureConfig", [&](const json &v, std::string *w) {
            m.measureConfig = zv_measure_config_from_json(v, w);
            return m.measureConfig != nullptr;
        });
    }
};

template <>
struct Codec<ZvTunnel::changeLogLevel> {
    static constexpr const char *name = "changeLogLevel";
    static void write(ordered_json &j, const ZvTunnel::changeLogLevel &m) {
        j["logLevel"] = static_cast<int64_t>(m.logLevel);
    }
    static bool read(Fields &f, ZvTunnel::changeLogLevel &m) {
        return f.logLevel("logLevel", &m.logLevel);
    }
};

template <>
struct Codec<ZvTunnel::updateDirect> {
    static constexpr const char *name = "updateDirect";
    static void write(ordered_json &j, const ZvTunnel::updateDirect &m) {
        j["direct"] = m.direct;
        j["isUDP"] = m.isUDP;
    }
    static bool read(Fields &f, ZvTunnel::updateDirect &m) {
        f.boolean("direct", &m.direct);
        f.boolean("isUDP", &m.isUDP);
        return f.ok();
    }
};

template <>
struct Codec<ZvTunnel::error> {
    static constexpr const char *name = "error";
    static void write(ordered_json &j, const ZvTunnel::error &m) {
        j["code"] = m.code;
        j["msg"] = m.msg;
    }
    static bool read(Fields &f, ZvTunnel::error &m) {
        f.integer("code", &m.code);
        f.text("msg", &m.msg);
        return f.ok();
    }
};

template <>
struct Codec<ZvTunnel::resumedFromVPN> {
    static constexpr const char *name = "resumedFromVPN";
    static void write(ordered_json &j, const ZvTunnel::resumedFromVPN &m) {
        std::optional<ordered_json> c;
        // A null config is written as JSON null, which record() rejects on read with "config:
        // value not found"; only a non-null config round-trips.
        if (m.config) c = zv_config_to_json(*m.config);
        j["config"] = c ? *c : ordered_json(nullptr);
    }
    static bool read(Fields &f, ZvTunnel::resumedFromVPN &m) {
        return f.record("config", [&](const json &v, std::string *w) {
            m.config = zv_config_from_json(v, w);
            return m.config != nullptr;
        });
    }
};

template <>
struct Codec<ZvWormhole::reportDataCommon> {
    static constexpr const char *name = "reportDataCommon";
    static void write(ordered_json &j, const ZvWormhole::reportDataCommon &m) {
        // As with startMeasure, a null accInfo is written as a default component. The reader
        // passes no reason, so a rejected component reports "accInfo: invalid value".
        j["accInfo"] = m.accInfo ? zv_report_component_to_json(*m.accInfo)
                                 : zv_report_component_to_json(AccReportComponent());
    }
    static bool read(Fields &f, ZvWormhole::reportDataCommon &m) {
        return f.record("accInfo", [&](const json &v, std::string *) {
            m.accInfo = zv_report_component_from_json(v);
            return m.accInfo != nullptr;
        });
    }
};

template <>
struct Codec<ZvWormhole::status> {
    static constexpr const char *name = "status";
    static void write(ordered_json &j, const ZvWormhole::status &m) {
        j["status"] = m.status;
        // msg is omitted when absent, and optionalText treats a missing or null "msg" alike, so
        // both forms decode to an empty optional.
        if (m.msg) j["msg"] = *m.msg;
    }
    static bool read(Fields &f, ZvWormhole::status &m) {
        f.integer("status", &m.status);
        f.optionalText("msg", &m.msg);
        return f.ok();
    }
};

template <>
struct Codec<ZvWormhole::onSummaryInfoUpdate> {
    static constexpr const char *name = "onSummaryInfoUpdate";
    static void write(ordered_json &j, const ZvWormhole::onSummaryInfoUpdate &m) {
        j["summaryInfo"] = m.summaryInfo;
        // session is likewise written only when set and read back as empty when missing or null.
        if (m.session) j["session"] = *m.session;
    }
    static bool read(Fields &f, ZvWormhole::onSummaryInfoUpdate &m) {
        f.text("summaryInfo", &m.summaryInfo);
        f.optionalText("session", &m.session);
        return f.ok();
    }
};

template <>
struct Codec<ZvWormhole::error> {
    static constexpr const char *name = "error";
    static void write(ordered_json &j, const ZvWormhole::error &m) {
        j["code"] = m.code;
        j["domain"] = m.domain;
        j["msg"] = m.msg;
    }
    static bool read(Fields &f, ZvWormhole::error &m) {
        f.integer("code", &m.code);
        f.text("domain", &m.domain);
        f.text("msg", &m.msg);
        return f.ok();
    }
};

template <>
struct Codec<ZvWormhole::onStartZvAcc> {
    static constexpr const char *name = "onStartZvAcc";
    static void write(ordered_json &j, const ZvWormhole::onStartZvAcc &m) { j["code"] = m.code; }
    static bool read(Fields &f, ZvWormhole::onStartZvAcc &m) { return f.integer("code", &m.code); }
};

template <>
struct Codec<ZvWormhole::onStopZvAcc> {
    static constexpr const char *name = "onStopZvAcc";
    static void write(ordered_json &j, const ZvWormhole::onStopZvAcc &m) {
        j["code"] = m.code;
        j["msg"] = m.msg;
    }
    static bool read(Fields &f, ZvWormhole::onStopZvAcc &m) {
        f.integer("code", &m.code);
        f.text("msg", &m.msg);
        return f.ok();
    }
};

template <>
struct Codec<ZvWormhole::onAccException> {
    static constexpr const char *name = "onAccException";
    static void write(ordered_json &j, const ZvWormhole::onAccException &m) {
        j["errorCode"] = m.errorCode;
        j["msg"] = m.msg;
    }
    static bool read(Fields &f, ZvWormhole::onAccException &m) {
        f.integer("errorCode", &m.errorCode);
        f.text("msg", &m.msg);
        return f.ok();
    }
};

template <>
struct Codec<ZvWormhole::onRttChanged> {
    static constexpr const char *name = "onRttChanged";
    static void write(ordered_json &j, const ZvWormhole::onRttChanged &m) {
        j["type"] = m.type;
        j["rtt"] = m.rtt;
    }
    static bool read(Fields &f, ZvWormhole::onRttChanged &m) {
        f.integer("type", &m.type);
        f.integer("rtt", &m.rtt);
        return f.ok();
    }
};

// Wraps the case's labelled values as the only member of an outer object named after the case, so
// stopMeasure becomes {"stopMeasure":{}} and changeLogLevel becomes
// {"changeLogLevel":{"logLevel":N}}; ordered_json keeps members in writing order.
template <typename V>
std::string encode(const V &m) {
    return std::visit(
        [](const auto &c) {
            using T = std::decay_t<decltype(c)>;
            ordered_json inner = ordered_json::object();
            Codec<T>::write(inner, c);
            ordered_json j = ordered_json::object();
            j[Codec<T>::name] = std::move(inner);
            // Compact output with non-ASCII left unescaped; invalid UTF-8 inside a string is
            // replaced instead of thrown, so writing does not fail on bad text.
            return j.dump(-1, ' ', false, json::error_handler_t::replace);
        },
        m);
}

template <typename V>
const char *case_name(const V &m) {
    // Returns the static name from the held case's Codec, a string literal with program lifetime,
    // so the pointer can be kept.
    return std::visit([](const auto &c) { return Codec<std::decay_t<decltype(c)>>::name; }, m);
}

ZvError decode_error(const std::string &text) { return ZvError::sdk(text, kZvMsgDecodeErrorCode); }

template <typename V, size_t... I>
ZvResult<V> decode_impl(const std::string &bytes, std::index_sequence<I...>) {
    using R = ZvResult<V>;
    // Parsing with exceptions off: malformed text yields a discarded value instead of throwing.
    json root = json::parse(bytes, nullptr, false);
    if (root.is_discarded()) return R::fail(decode_error("not JSON"));
    if (!root.is_object()) return R::fail(decode_error("expected an object"));
    // Case names in variant order, so names[i] belongs to alternative i; for AppMsg, "stopMeasure"
    // is index 4.
    constexpr const char *names[] = {Codec<std::variant_alternative_t<I, V>>::name...};
    size_t found = 0, index = 0;
    // Only case names are counted, so other members are ignored: {"stopMeasure":{},"x":1} decodes,
    // {"stopMeasure":{},"changeLogLevel":{}} fails with found 2, and {} fails with found 0.
    for (size_t i = 0; i < sizeof...(I); i++) {
        if (root.contains(names[i])) {
            found++;
            index = i;
        }
    }
    if (found != 1) return R::fail(decode_error(kZvMsgInvalidKeys));
    const json &inner = root[names[index]];
    if (!inner.is_object())
        return R::fail(decode_error(std::string(names[index]) + ": expected an object"));
    std::optional<V> out;
    std::string why;
    // The fold below calls this once per alternative index, and only the call equal to the runtime
    // index reads. This turns the runtime index into the compile-time type that Codec and
    // in_place_index need.
    auto try_case = [&](auto tag) {
        constexpr size_t k = decltype(tag)::value;
        if (k != index) return;
        using T = std::variant_alternative_t<k, V>;
        T value{};
        Fields f(inner);
        // Both the reader's result and ok() are checked, since a reader may ignore a failed
        // field's return. The failure text is prefixed by the case name: {"changeLogLevel":{}}
        // fails with "changeLogLevel.logLevel: key not found".
        if (Codec<T>::read(f, value) && f.ok())
            out.emplace(std::in_place_index<k>, std::move(value));
        else
            why = std::string(names[k]) + "." + f.why();
    };
    (try_case(std::integral_constant<size_t, I>{}), ...);
    if (!out) return R::fail(decode_error(why));
    return R::ok(std::move(*out));
}

template <typename V>
ZvResult<V> decode(const std::string &bytes) {
    return decode_impl<V>(bytes, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace

std::string zv_msg_encode(const ZvTunnel::AppMsg &m) { return encode(m); }
std::string zv_msg_encode(const ZvTunnel::VpnMsg &m) { return encode(m); }
std::string zv_msg_encode(const ZvWormhole::VpnCoreMsg &m) { return encode(m); }
std::string zv_msg_encode(const ZvWormhole::MeasureMsg &m) { return encode(m); }
// Route lists are written bare, with no case wrapper, as {"whiteList":[...],"blackList":[...]}.
std::string zv_ip_list_encode(const ZvIpList &l) { return ip_list_json(l).dump(); }

ZvResult<ZvTunnel::AppMsg> zv_app_msg_decode(const std::string &b) {
    return decode<ZvTunnel::AppMsg>(b);
}
ZvResult<ZvTunnel::VpnMsg> zv_vpn_msg_decode(const std::string &b) {
    return decode<ZvTunnel::VpnMsg>(b);
}
ZvResult<ZvWormhole::VpnCoreMsg> zv_vpn_core_msg_decode(const std::string &b) {
    return decode<ZvWormhole::VpnCoreMsg>(b);
}
ZvResult<ZvWormhole::MeasureMsg> zv_measure_msg_decode(const std::string &b) {
    return decode<ZvWormhole::MeasureMsg>(b);
}

// Unlike messages, the top level is the list object itself; a non-object fails inside read_ip_list
// with "expected an object".
ZvResult<ZvIpList> zv_ip_list_decode(const std::string &bytes) {
    json j = json::parse(bytes, nullptr, false);
    if (j.is_discarded()) return ZvResult<ZvIpList>::fail(decode_error("not JSON"));
    ZvIpList l;
    std::string why;
    if (!read_ip_list(j, &l, &why)) return ZvResult<ZvIpList>::fail(decode_error(why));
    return ZvResult<ZvIpList>::ok(std::move(l));
}

const char *zv_msg_case_name(const ZvTunnel::AppMsg &m) { return case_name(m); }
const char *zv_msg_case_name(const ZvTunnel::VpnMsg &m) { return case_name(m); }
const char *zv_msg_case_name(const ZvWormhole::VpnCoreMsg &m) { return case_name(m); }
const char *zv_msg_case_name(const ZvWormhole::MeasureMsg &m) { return case_name(m); }

}  // namespace zvacc
