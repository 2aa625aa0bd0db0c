/*
 * Turns the engine's statistics JSON into an AccReportComponent of per-path ZvPathDetail records,
 * and converts both types to and from the SDK's own JSON form. parseFrom first validates every
 * path sample and sorts the samples by numeric key. It then keeps only samples with a positive
 * PathID, a State other than -2 and a source IP equal to a current interface address, dividing
 * bytes by the interval and scaling loss to a percentage. The JSON decoders are strict: one
 * missing or mistyped field makes the whole decode give nullptr. The two-argument parseFrom takes
 * the interface list from the network monitor.
 */
#include "sdk/Statistics/acc_report_parse_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "sdk/Core/Models/zv_json.h"
#include "sdk/Utils/zv_logger.h"
#include "sdk/Utils/zv_network_monitor.h"

namespace zvacc {

namespace {

// Shortest form that reads back, always with a fraction part ("5.0").
std::string float_text(float f) {
    // to_chars without a precision gives the shortest text that reads back; if the buffer were too
    // small, ec would be set and the text empty.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, ec == std::errc() ? end : buf);
    // 5.0f prints "5" and becomes "5.0"; "0.5" and "1e+20" are kept as they are, and inf and nan
    // are left as printed.
    if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

ZvError decode_error(const std::string &why) {
    return ZvError(kZvErrorDomain, rawValue(AccErrorType::commonError), "statistics report: " + why,
                   std::nullopt);
}

// A path key: a decimal integer text within 64 bits.
bool path_key(const std::string &key, int64_t *out) {
    const char *b = key.data(), *e = key.data() + key.size();
    if (b != e && *b == '+') b++;
    // "12" and "+12" give 12. An empty key or a lone "+" fails here, and trailing text or a value
    // beyond int64 fails the from_chars check.
    if (b == e) return false;
    auto [p, ec] = std::from_chars(b, e, *out);
    return ec == std::errc() && p == e;
}

struct Sample {
    int64_t key = 0;
    // Points into parseFrom's parsed root and is valid only while that root lives.
    const nlohmann::json *obj = nullptr;
};

}  // namespace

// The argument order differs from the field order: RTT comes fourth, after lost. The peak values
// are not arguments; zv_path_detail_from_json sets them afterwards.
ZvPathDetail::ZvPathDetail(int64_t rxBytes, int64_t txBytes, float lost, int64_t RTT,
                           ZvInterfaceType type, std::string InterfaceName, int64_t RxPackets,
                           int64_t TxPackets, int64_t TotalRxBytes, int64_t TotalTxBytes)
    : RTT(RTT),
      TotalRxBytes(TotalRxBytes),
      TotalTxBytes(TotalTxBytes),
      rxBytes_(rxBytes),
      txBytes_(txBytes),
      lost_(lost),
      type_(type),
      interfaceName_(std::move(InterfaceName)),
      rxPackets_(RxPackets),
      txPackets_(TxPackets) {}

std::string ZvPathDetail::description() const {
    return "{rxBytes: " + std::to_string(rxBytes_) + ", txBytes: " + std::to_string(txBytes_) +
           ", lost: " + float_text(lost_) + ", RTT: " + std::to_string(RTT) +
           ", type: " + zvacc::description(type_) + ", InterfaceName: " + interfaceName_ +
           ", TotalRxBytes: " + std::to_string(TotalRxBytes) +
           ", TotalTxBytes: " + std::to_string(TotalTxBytes) +
           ", peakRxBytes: " + std::to_string(peakRxBytes) +
           ", peakTxBytes: " + std::to_string(peakTxBytes) + " }";
}

std::string AccReportComponent::description() const {
    std::string s =
        "{tRx: " + std::to_string(tRx) + ", tTx: " + std::to_string(tTx) + ", pathDetails: [";
    for (size_t i = 0; i < pathDetails.size(); i++) {
        if (i) s += ", ";
        // Null entries print as "nil".
        s += pathDetails[i] ? pathDetails[i]->description() : "nil";
    }
    return s + "]}";
}

nlohmann::ordered_json zv_path_detail_to_json(const ZvPathDetail &d) {
    // ordered_json keeps the fields in the order written here.
    nlohmann::ordered_json j;
    j["rxBytes"] = d.rxBytes();
    j["txBytes"] = d.txBytes();
    j["lost"] = d.lost();
    j["RTT"] = d.RTT;
    j["type"] = rawValue(d.type());
    j["InterfaceName"] = d.InterfaceName();
    j["RxPackets"] = ZvPathDetailAccess::RxPackets(d);
    j["TxPackets"] = ZvPathDetailAccess::TxPackets(d);
    j["TotalRxBytes"] = d.TotalRxBytes;
    j["TotalTxBytes"] = d.TotalTxBytes;
    j["peakRxBytes"] = d.peakRxBytes;
    j["peakTxBytes"] = d.peakTxBytes;
    return j;
}

std::shared_ptr<ZvPathDetail> zv_path_detail_from_json(const nlohmann::json &j) {
    if (!j.is_object()) return nullptr;
    auto integer = [&](const char *key) -> std::optional<int64_t> {
        auto it = j.find(key);
        if (it == j.end()) return std::nullopt;
        return zv_json_integer<int64_t>(*it);
    };
    // All ten fields must be present and pass zv_json_integer. The type must also map through
    // interfaceTypeFromRaw, or the result is nullptr.
    const char *ints[] = {"rxBytes",     "txBytes",    "RTT",          "type",
                          "RxPackets",   "TxPackets",  "TotalRxBytes", "TotalTxBytes",
                          "peakRxBytes", "peakTxBytes"};
    int64_t v[10];
    for (int i = 0; i < 10; i++) {
        auto x = integer(ints[i]);
        if (!x) return nullptr;
        v[i] = *x;
    }
    auto type = interfaceTypeFromRaw(v[3]);
    auto lost = j.find("lost");
    auto name = j.find("InterfaceName");
    if (!type || lost == j.end() || !lost->is_number() || name == j.end() || !name->is_string())
        return nullptr;
    double l = lost->get<double>();
    // lost is read as a double, and a magnitude beyond the float range gives nullptr rather than
    // an infinite float.
    if (std::fabs(l) > std::numeric_limits<float>::max()) return nullptr;
    auto d = std::make_shared<ZvPathDetail>(v[0], v[1], static_cast<float>(l), v[2], *type,
                                            name->get<std::string>(), v[4], v[5], v[6], v[7]);
    // The peak values are not constructor parameters, so they are set after construction.
    d->peakRxBytes = v[8];
    d->peakTxBytes = v[9];
    return d;
}

nlohmann::ordered_json zv_report_component_to_json(const AccReportComponent &c) {
    nlohmann::ordered_json j;
    j["tRx"] = c.tRx;
    j["tTx"] = c.tTx;
    j["pathDetails"] = nlohmann::ordered_json::array();
    // Null entries are dropped, so a component holding nulls decodes back with fewer path details.
    for (auto &d : c.pathDetails)
        if (d) j["pathDetails"].push_back(zv_path_detail_to_json(*d));
    return j;
}

std::shared_ptr<AccReportComponent> zv_report_component_from_json(const nlohmann::json &j) {
    if (!j.is_object()) return nullptr;
    auto rx = j.find("tRx"), tx = j.find("tTx"), list = j.find("pathDetails");
    // tRx and tTx must be present, and pathDetails must be an array; tRx and tTx must also be
    // integers.
    if (rx == j.end() || tx == j.end() || list == j.end() || !list->is_array()) return nullptr;
    auto r = zv_json_integer<int64_t>(*rx), t = zv_json_integer<int64_t>(*tx);
    if (!r || !t) return nullptr;
    auto c =
        std::make_shared<AccReportComponent>(*r, *t, std::vector<std::shared_ptr<ZvPathDetail>>{});
    for (auto &e : *list) {
        auto d = zv_path_detail_from_json(e);
        // One undecodable path entry rejects the whole component.
        if (!d) return nullptr;
        c->pathDetails.push_back(std::move(d));
    }
    return c;
}

ZvResult<std::shared_ptr<AccReportComponent>> AccReportParseUtil::parseFrom(
    const std::string &data, int64_t intervel, const std::vector<ZvInterfaceInfo> &interfaces) {
    using R = ZvResult<std::shared_ptr<AccReportComponent>>;
    // Parsed without exceptions, so malformed text gives a discarded value instead of throwing.
    auto root = nlohmann::json::parse(data, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return R::fail(decode_error("not a JSON object"));
    auto samples = root.find("PathSamples");
    if (samples == root.end() || !samples->is_object())
        return R::fail(decode_error("no PathSamples object"));

    // Every sample is read before any record is made: one bad sample fails the report.
    std::vector<Sample> list;
    for (auto it = samples->begin(); it != samples->end(); ++it) {
        Sample s;
        if (!path_key(it.key(), &s.key)) return R::fail(decode_error("path key " + it.key()));
        if (!it->is_object()) return R::fail(decode_error("path " + it.key() + " not an object"));
        for (const char *ep : {"Src", "Dst"}) {
            auto e = it->find(ep);
            if (e == it->end() || !e->is_object())
                return R::fail(decode_error("path " + it.key() + " without " + ep));
        }
        s.obj = &*it;
        list.push_back(s);
    }
    // nlohmann::json keeps object keys sorted as text, so "10" comes before "2". Sorting by
    // numeric value gives 2 then 10, and stable_sort keeps the text order for equal values such as
    // "7" and "+7".
    std::stable_sort(list.begin(), list.end(),
                     [](const Sample &a, const Sample &b) { return a.key < b.key; });

    std::vector<std::shared_ptr<ZvPathDetail>> records;
    for (const Sample &s : list) {
        const nlohmann::json &p = *s.obj;
        // Ids outside 1..127 name no path of the connection (0 is the unbound first path).
        if (zv_default_field<int8_t>(p, "PathID") <= 0) continue;
        // Samples whose State is -2 are dropped.
        if (zv_default_field<int64_t>(p, "State") == -2) continue;
        // With no interfaces no sample can match, so the report ends with no records.
        if (interfaces.empty()) continue;
        const std::string src = zv_default_field<std::string>(p["Src"], "IP");
        // The whole address: 10.0.0.1 is not 10.0.0.12.
        auto match = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](const ZvInterfaceInfo &i) { return i.address == src; });
        if (match == interfaces.end()) continue;
        const int64_t rx = zv_default_field<int64_t>(p, "RxBytes"), tx = zv_default_field<int64_t>(p, "TxBytes");
        // Rates are per interval: RxBytes 5000 with intervel 5 gives 1000, and an intervel of 0 or
        // less gives 0. Lost is multiplied by 100, so 0.05 becomes 5.0. Type and name come from
        // the first interface with that address.
        records.push_back(std::make_shared<ZvPathDetail>(
            intervel > 0 ? rx / intervel : 0, intervel > 0 ? tx / intervel : 0,
            zv_default_field<float>(p, "Lost") * 100.0f, zv_default_field<int64_t>(p, "RTT"), match->type, match->name,
            zv_default_field<int64_t>(p, "RxPackets"), zv_default_field<int64_t>(p, "TxPackets"),
            zv_default_field<int64_t>(p, "TotalRxBytes"), zv_default_field<int64_t>(p, "TotalTxBytes")));
    }
    // No kept sample is still a success, with a null component; the raw text is logged as a
    // warning.
    if (records.empty()) {
        ZVLOG_W("orgData: " + data);
        return R::ok(nullptr);
    }
    // The totals come from the root's own TotalRxBytes and TotalTxBytes, not from a sum over the
    // paths.
    return R::ok(std::make_shared<AccReportComponent>(zv_default_field<int64_t>(root, "TotalRxBytes"),
                                                      zv_default_field<int64_t>(root, "TotalTxBytes"),
                                                      std::move(records)));
}

ZvResult<std::shared_ptr<AccReportComponent>> AccReportParseUtil::parseFrom(const std::string &data,
                                                                            int64_t intervel) {
    std::vector<ZvInterfaceInfo> interfaces;
    // Without a monitor the list stays empty and the result is ok(nullptr).
    if (auto monitor = ZvNetworkMonitor::shared()) interfaces = monitor->currentInterfaces();
    return parseFrom(data, intervel, interfaces);
}

}  // namespace zvacc
