// Engine statistics JSON -> per-path records: tables of reports against two
// local interfaces (wl0 10.0.0.12 Wi-Fi, ww0 192.168.5.2 cellular), hostile
// input, and the records' texts and JSON form.
#include "sdk/Statistics/acc_report_parse_util.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "sdk_fixture.h"

namespace zvacc::test {
namespace {

using nlohmann::json;

const std::vector<ZvInterfaceInfo> kIfs = {{"wl0", "10.0.0.12", ZvInterfaceType::wifi},
                                           {"ww0", "192.168.5.2", ZvInterfaceType::mobile}};

// A sample as the engine writes it, with overrides (null removes a key).
json sample(int id, const std::string &src, json extra = json::object()) {
    // Every field has a well-typed value, so a case only names what it changes. Nic stays "wl0"
    // for every source, yet the cellular case expects "ww0", so the test expects the interface to
    // be found from the Src IP.
    json s = {{"PathID", id},
              {"RxPackets", 10},
              {"TxPackets", 20},
              {"RxBytes", 1000},
              {"TxBytes", 2000},
              {"Lost", 0.0},
              {"RTT", 40},
              {"TotalRxBytes", 7000},
              {"TotalTxBytes", 8000},
              {"Src", {{"IP", src}, {"Port", 5000}, {"Zone", ""}}},
              {"Dst", {{"IP", "10.9.9.9"}, {"Port", 443}, {"Zone", ""}}},
              {"State", 0},
              {"Nic", "wl0"},
              {"RxStBytes", 1}};
    // Applies the overrides: a JSON null erases the key so that a case can drop a field, and any
    // other value replaces or adds it. For example, {"State", nullptr} leaves the sample with no
    // State.
    for (auto &[k, v] : extra.items()) {
        if (v.is_null())
            s.erase(k);
        else
            s[k] = v;
    }
    return s;
}

// The session totals default to 500 and 600, and ReportsBecomeRecords expects them back unchanged
// in tRx and tTx.
std::string report(std::vector<std::pair<std::string, json>> samples, int64_t rx = 500,
                   int64_t tx = 600) {
    // SessionId 1.5e15 is stored as a floating-point number, not an integer.
    json r = {{"SessionId", 1.5e15}, {"Scheduler", 2},       {"TotalRxBytes", rx},
              {"TotalTxBytes", tx},  {"ColTime", 123456789}, {"PathSamples", json::object()}};
    // Each key under PathSamples is the text given, whatever PathID the sample carries. nlohmann's
    // default object keeps keys sorted, so the dump lists "1" before "2" whatever order the caller
    // gave.
    for (auto &[k, v] : samples) r["PathSamples"][k] = v;
    return r.dump();
}

// One record as "name rx tx lost rtt totalRx totalTx".
std::string brief(const ZvPathDetail &d) {
    char lost[32];
    // One decimal place, so the lost value of the first case reads "5.0" (its Lost of 0.05 is
    // expected to come out as 5.0).
    snprintf(lost, sizeof lost, "%.1f", d.lost());
    return d.InterfaceName() + " " + std::to_string(d.rxBytes()) + " " +
           std::to_string(d.txBytes()) + " " + lost + " " + std::to_string(d.RTT) + " " +
           std::to_string(d.TotalRxBytes) + " " + std::to_string(d.TotalTxBytes);
}

class ReportParseTest : public SdkFixture {};

TEST_F(ReportParseTest, ReportsBecomeRecords) {
    // Each case is a report, the interval handed to the parser, the expected records in order, and
    // the local interfaces (kIfs unless the case gives its own). An empty records list means the
    // parse succeeds but yields no component.
    struct Case {
        const char *name;
        std::string json;
        int64_t interval;
        std::vector<std::string> records;  // empty: no result
        std::vector<ZvInterfaceInfo> ifs = kIfs;
    } cases[] = {
        {"rates over the interval, truncated",
         report({{"1",
                  sample(1, "10.0.0.12", {{"RxBytes", 999}, {"TxBytes", -999}, {"Lost", 0.05}})}}),
         2,
         {"wl0 499 -499 5.0 40 7000 8000"}},
        {"cellular path",
         report({{"3", sample(3, "192.168.5.2")}}),
         1,
         {"ww0 1000 2000 0.0 40 7000 8000"}},
        {"only path 0", report({{"0", sample(0, "10.0.0.12")}}), 1, {}},
        {"disabled path skipped, missing state taken",
         report({{"1", sample(1, "10.0.0.12", {{"State", -2}})},
                 {"2", sample(2, "192.168.5.2", {{"State", nullptr}})}}),
         1,
         {"ww0 1000 2000 0.0 40 7000 8000"}},
        // Ids outside the path id range are never taken as another id.
        {"path ids out of range",
         report({{"1", sample(200, "10.0.0.12")},
                 {"2", sample(256, "10.0.0.12")},
                 {"3", sample(257, "10.0.0.12")},
                 {"4", sample(-1, "10.0.0.12")},
                 {"5", sample(1, "10.0.0.12", {{"PathID", 1.5}})},
                 {"6", sample(1, "10.0.0.12", {{"PathID", "7"}})},
                 {"7", sample(127, "192.168.5.2")}}),
         1,
         {"ww0 1000 2000 0.0 40 7000 8000"}},
        // 10.0.0.1 is contained in 10.0.0.12's text but is another address.
        {"no substring match",
         report({{"1", sample(1, "10.0.0.1")}, {"2", sample(2, "0.0.1")}}),
         1,
         {}},
        {"empty source address", report({{"1", sample(1, "")}}), 1, {}},
        {"zero interval gives rates of 0",
         report({{"1", sample(1, "10.0.0.12")}}),
         0,
         {"wl0 0 0 0.0 40 7000 8000"}},
        {"negative interval gives rates of 0",
         report({{"1", sample(1, "10.0.0.12")}}),
         -3,
         {"wl0 0 0 0.0 40 7000 8000"}},
        {"two paths on one interface",
         report({{"2", sample(2, "10.0.0.12", {{"RxBytes", 30}})},
                 {"1", sample(1, "10.0.0.12", {{"RxBytes", 10}})}}),
         1,
         {"wl0 10 2000 0.0 40 7000 8000", "wl0 30 2000 0.0 40 7000 8000"}},
        {"no local interface", report({{"1", sample(1, "10.0.0.12")}}), 1, {}, {}},
        {"wrongly typed fields take defaults",
         report(
             {{"1",
               sample(1, "10.0.0.12",
                      {{"RxBytes", "9"}, {"RTT", 1e30}, {"Lost", true}, {"TotalRxBytes", -5}})}}),
         1,
         {"wl0 0 2000 0.0 0 -5 8000"}},
    };
    // Worked example for the first case: RxBytes 999 over interval 2 gives 499, and TxBytes -999
    // gives -499, so the rates are truncated toward zero. The "path ids out of range" case expects
    // only the sample with PathID 127 to give a record.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = AccReportParseUtil::parseFrom(c.json, c.interval, c.ifs);
        // None of these reports is malformed, so every case must parse without error, even when it
        // yields no component.
        ASSERT_FALSE(r.error) << r.error->localizedDescription();
        // The value holds an optional component: it is empty when no sample yields a record.
        auto comp = *r.value;
        if (c.records.empty()) {
            EXPECT_FALSE(comp);
            continue;
        }
        ASSERT_TRUE(comp);
        EXPECT_EQ(comp->tRx, 500);  // the session totals as sent, whatever the interval
        EXPECT_EQ(comp->tTx, 600);
        std::vector<std::string> got;
        // The "two paths on one interface" case expects RxBytes 10 (key "1") before 30 (key "2"),
        // matching the order of the keys in the dumped text.
        for (auto &d : comp->pathDetails) got.push_back(brief(*d));
        EXPECT_EQ(got, c.records);
    }
}

TEST_F(ReportParseTest, UnreadableReportsFailWhole) {
    // A valid sample placed under broken keys or beside broken samples, so that only the named
    // defect can make the parse fail.
    const std::string good = sample(2, "10.0.0.12").dump();
    struct Case {
        const char *name;
        std::string json;
    } cases[] = {
        {"not JSON", "{\"PathSamples\":"},
        {"not an object", "[1,2]"},
        {"no samples", R"({"TotalRxBytes":1})"},
        {"samples null", R"({"PathSamples":null})"},
        {"samples a list", R"({"PathSamples":[1]})"},
        {"key not an integer", R"({"PathSamples":{"x":)" + good + "}}"},
        {"key with a space", R"({"PathSamples":{" 1":)" + good + "}}"},
        {"key beyond 64 bits", R"({"PathSamples":{"99999999999999999999":)" + good + "}}"},
        {"sample not an object", R"({"PathSamples":{"1":5,"2":)" + good + "}}"},
        {"a sample without Src", report({{"1", sample(1, "10.0.0.12", {{"Src", nullptr}})},
                                         {"2", sample(2, "10.0.0.12")}})},
        {"Dst null", R"({"PathSamples":{"1":{"PathID":1,"Src":{"IP":"10.0.0.12"},"Dst":null}}})"},
        {"Src a text", R"({"PathSamples":{"1":{"PathID":1,"Src":"10.0.0.12","Dst":{}}}})"},
    };
    // Any single unreadable part fails the whole report: for example, "a sample without Src" fails
    // even though sample 2 is complete.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = AccReportParseUtil::parseFrom(c.json, 1, kIfs);
        EXPECT_TRUE(r.error);
    }
}

// Every prefix of a real report, and odd input, reads without harm (the
// sanitizer build checks the arithmetic too).
TEST_F(ReportParseTest, HostileInputNeverHarms) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    // The values sit at the int64 extremes (max and min) in the samples and in the session totals,
    // so that any rate or total arithmetic runs at its limits.
    const std::string full = report(
        {{"1", sample(1, "10.0.0.12", {{"RxBytes", big}, {"TotalRxBytes", big}})},
         {"2",
          sample(2, "192.168.5.2", {{"RxBytes", big}, {"TxBytes", -big - 1}, {"Lost", 3.4e38}})}},
        big, -big - 1);
    // n runs from 0 to the full size inclusive. Every proper prefix must report an error, and only
    // the complete text parses.
    for (size_t n = 0; n <= full.size(); n++) {
        auto r = AccReportParseUtil::parseFrom(full.substr(0, n), 1, kIfs);
        EXPECT_EQ(!r.error, n == full.size()) << n;
    }
    // These inputs are 20000 levels of nesting, a NUL inside a string, non-ASCII bytes, a number
    // beyond double range, and an empty text. Only the absence of harm is checked.
    std::vector<std::string> odd = {
        std::string(20000, '[') + std::string(20000, ']'),
        std::string("{\"PathSamples\":{\"1\":{\"Src\":{\"IP\":\"a\0b\"},\"Dst\":{}}}}", 44),
        "{\"PathSamples\":{\"1\":{\"Src\":{\"IP\":\"\xff\xfe\"},\"Dst\":{}}}}",
        R"({"PathSamples":{"1":{"PathID":1,"RxBytes":1e400,"Src":{},"Dst":{}}}})",
        R"({"PathSamples":{},"TotalRxBytes":-1e300})",
        "",
    };
    // The results are discarded: any outcome passes as long as the call returns.
    for (auto &s : odd) (void)AccReportParseUtil::parseFrom(s, 1, kIfs);
}

TEST_F(ReportParseTest, RecordTextsAndJsonForm) {
    // The arguments are rx 499, tx 12, lost 5.0, RTT 40, type, name, then 3 and 4, then totals
    // 1000 and 2000. The 3 comes back as RxPackets in the JSON form, while description() omits the
    // 3 and 4.
    ZvPathDetail d(499, 12, 5.0f, 40, ZvInterfaceType::wifi, "wl0", 3, 4, 1000, 2000);
    d.peakRxBytes = 600;
    EXPECT_EQ(d.description(),
              "{rxBytes: 499, txBytes: 12, lost: 5.0, RTT: 40, type: wifi, InterfaceName: wl0, "
              "TotalRxBytes: 1000, TotalTxBytes: 2000, peakRxBytes: 600, peakTxBytes: 0 }");
    ZvPathDetail frac(0, 0, 12.5f, 0, ZvInterfaceType::acc, "tun", 0, 0, 0, 0);
    // 12.5 must keep its decimal, so lost is not rounded to a whole number in the text.
    EXPECT_NE(frac.description().find("lost: 12.5, "), std::string::npos);
    EXPECT_NE(frac.description().find("type: acc"), std::string::npos);

    AccReportComponent c(1, 2, {std::make_shared<ZvPathDetail>(d)});
    auto j = zv_report_component_to_json(c);
    // The JSON form of a record carries 12 keys, including the packet counts that the description
    // leaves out.
    EXPECT_EQ(j["pathDetails"][0].size(), 12u);
    EXPECT_EQ(j["pathDetails"][0]["RxPackets"], 3);
    auto back = zv_report_component_from_json(j);
    ASSERT_TRUE(back);
    // A round trip through JSON must reproduce the same description, peak values included.
    EXPECT_EQ(back->description(), c.description());
    // rfind with position 0 is a prefix test: the component text must open with its totals and
    // then the first record.
    EXPECT_EQ(c.description().rfind("{tRx: 1, tTx: 2, pathDetails: [{rxBytes: 499", 0), 0u);
    j["pathDetails"][0].erase("peakTxBytes");
    // Reading back fails when any one record key is missing.
    EXPECT_FALSE(zv_report_component_from_json(j));
}

}  // namespace
}  // namespace zvacc::test
