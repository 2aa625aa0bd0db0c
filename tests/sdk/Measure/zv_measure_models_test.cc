// Measurement settings, options and metric configuration: JSON coding tables,
// descriptions, and the metric JSON as the engine's parser reads it.
#include "sdk/Measure/Models/zv_measure_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "speedtest/metric_config.h"
#include "zv_engine.h"

namespace zvacc {
namespace {

using json = nlohmann::json;

// Encodes a default-constructed ZvMeasureConfig and parses the text back. The result of toJson is
// dereferenced without a check, so encoding the defaults must succeed. Most tests below start from
// this object and edit it.
json DefaultSettingsJson() { return json::parse(*ZvMeasureConfig().toJson().value); }

// Because the expected object has no addr or additionalOptions and the size is exactly 12, an
// unset address and unset options add no key at all. The default mode is written as 2, which the
// description prints as Redundant.
TEST(ZvMeasureConfigTest, DefaultsEncodeToTwelveKeys) {
    json j = DefaultSettingsJson();
    json want = {{"time", 30000},
                 {"rtt", 90},
                 {"loss", 5},
                 {"jitter", 15},
                 {"quickTime", 10000},
                 {"quickRtt", 100},
                 {"interval", 1000},
                 {"mode", 2},
                 {"delayRemindTime", 10000},
                 {"pingTimeout", 1000},
                 {"disableQuickDetect", false},
                 {"disableSlaveLossDetect", false}};
    EXPECT_EQ(j, want);
    EXPECT_EQ(j.size(), 12u);
}

// Negative values such as loss -1 and jitterRate -10 go through the round trip too. Equality is
// checked through the description and the re-encoded text. disableSlaveLossDetect is asserted on
// its own because the description leaves it out (see the last check of
// DefaultDescriptionHasFifteenLines).
TEST(ZvMeasureConfigTest, RoundTripKeepsEveryField) {
    ZvMeasureConfig c;
    c.addr = "10.0.0.1:7000;10.0.0.2:7001";
    c.time = 1;
    c.rtt = 2;
    c.loss = -1;
    c.jitter = 4;
    c.quickTime = 5;
    c.quickRtt = 6;
    c.interval = 7;
    c.mode = AccMode::fastSwitching;
    c.delayRemindTime = 8;
    c.pingTimeout = 9;
    c.disableQuickDetect = true;
    c.disableSlaveLossDetect = true;
    c.additionalOptions = std::make_shared<ZvAdditionalOptions>();
    c.additionalOptions->packetLossEscape =
        std::make_shared<ZvAdditionalOptions::PacketLossEscape>(3);
    c.additionalOptions->maxRttEscape = std::make_shared<ZvAdditionalOptions::MaxRttEscape>(4, 250);
    c.additionalOptions->rttExceptionEscape =
        std::make_shared<ZvAdditionalOptions::RttExceptionEscape>(5, 6, 7);
    c.additionalOptions->stopAccRemind =
        std::make_shared<ZvAdditionalOptions::StopAccRemind>(8, 9, -10);
    // fromJson yields a result that converts to bool, with value pointing at a shared_ptr to the
    // decoded config and error set on failure.
    auto d = ZvMeasureConfig::fromJson(*c.toJson().value);
    ASSERT_TRUE(d) << d.error->description();
    EXPECT_EQ((*d.value)->description(), c.description());
    EXPECT_EQ(*(*d.value)->toJson().value, *c.toJson().value);
    EXPECT_TRUE((*d.value)->disableSlaveLossDetect);
}

// Each row edits the default settings' JSON and says whether it decodes.
TEST(ZvMeasureConfigTest, DecodingTable) {
    // why is printed only when a row's outcome differs from ok.
    struct Case {
        const char *edit;  // JSON merge patch on the defaults
        bool ok;
        const char *why;
    } cases[] = {
        {R"({})", true, "defaults as written"},
        {R"({"time":null})", false, "null is not an integer"},
        {R"({"rtt":"90"})", false, "a string is not an integer"},
        {R"({"loss":2.5})", false, "not an integer"},
        {R"({"loss":-1})", true, "negative values pass"},
        {R"({"loss":5.0})", true, "a whole float counts as an integer"},
        {R"({"mode":1})", false, "mode 1"},
        {R"({"mode":4})", false, "mode 4"},
        {R"({"mode":3})", true, "fast switching"},
        {R"({"disableQuickDetect":0})", false, "a number is not a boolean"},
        {R"({"addr":5})", false, "addr not a string"},
        {R"({"addr":""})", true, "empty addr"},
        {R"({"additionalOptions":{}})", true, "empty options"},
        {R"({"additionalOptions":[]})", false, "options not an object"},
        {R"({"additionalOptions":{"packetLossEscape":{}}})", false, "count required"},
        {R"({"additionalOptions":{"maxRttEscape":{"maxRttCount":3}}})", false,
         "threshold required"},
        {R"({"additionalOptions":{"stopAccRemind":null}})", true, "null option is absent"},
        {R"({"additionalOptions":{"rttExceptionEscape":{"detectWindowTime":1,"accBenchmarkRtt":2,"rttDiffThreshold":2.5}}})",
         false, "non-integer option value"},
        {R"({"unknown":[1,2]})", true, "unknown keys ignored"},
        {R"({"time":9223372036854775808})", false, "beyond 64 bits"},
    };
    // Each row starts from fresh defaults, so edits never carry over from one row to the next.
    for (const auto &c : cases) {
        json j = DefaultSettingsJson();
        j.merge_patch(json::parse(c.edit));
        // merge_patch deletes keys patched with null; put the null back for that row.
        if (std::string(c.edit) == R"({"time":null})") j["time"] = nullptr;
        // Only these two rows patch with null, so only they need the value restored after
        // merge_patch.
        if (std::string(c.edit) == R"({"additionalOptions":{"stopAccRemind":null}})")
            j["additionalOptions"] = {{"stopAccRemind", nullptr}};
        auto d = ZvMeasureConfig::fromJson(j.dump());
        EXPECT_EQ(bool(d), c.ok) << c.why << ": " << j.dump();
    }
    // Text that is not an object or is not valid JSON fails before any key is looked at.
    for (const char *bad : {"[]", "5", "\"x\"", "{", ""})
        EXPECT_FALSE(ZvMeasureConfig::fromJson(bad)) << bad;
}

// Each key present in the default encoding is removed on its own. The error text must name that
// key: for example, dropping "jitter" must give a message containing "jitter". addr and
// additionalOptions are not in the defaults, so this loop does not make them required.
TEST(ZvMeasureConfigTest, EveryRequiredKeyIsRequired) {
    json base = DefaultSettingsJson();
    for (auto it = base.begin(); it != base.end(); ++it) {
        json j = base;
        // The copy j is edited while base is iterated, so erasing does not disturb the loop.
        j.erase(it.key());
        auto d = ZvMeasureConfig::fromJson(j.dump());
        ASSERT_FALSE(d) << it.key();
        EXPECT_NE(d.error->localizedDescription().find(it.key()), std::string::npos)
            << d.error->localizedDescription();
    }
}

// A null addr decodes to absent. An empty additionalOptions object decodes to an options object
// that is present but has all four escapes absent. An empty-string addr stays present, unlike
// null.
TEST(ZvMeasureConfigTest, DecodedValuesReplaceDefaults) {
    json j = DefaultSettingsJson();
    j["addr"] = nullptr;
    j["loss"] = -1;
    j["mode"] = 3;
    j["additionalOptions"] = json::object();
    auto d = ZvMeasureConfig::fromJson(j.dump());
    ASSERT_TRUE(d);
    const auto &c = **d.value;
    EXPECT_FALSE(c.addr);
    EXPECT_EQ(c.loss, -1);
    EXPECT_EQ(c.mode, AccMode::fastSwitching);
    ASSERT_TRUE(c.additionalOptions);
    EXPECT_FALSE(c.additionalOptions->packetLossEscape || c.additionalOptions->maxRttEscape ||
                 c.additionalOptions->rttExceptionEscape || c.additionalOptions->stopAccRemind);
    j["addr"] = "";
    EXPECT_EQ(*(*ZvMeasureConfig::fromJson(j.dump()).value)->addr, "");
}

// 15 lines: an opening brace, 13 fields and a closing brace. That is the 12 encoded keys, plus
// addr and additionalOptions, minus disableSlaveLossDetect, which is never printed.
TEST(ZvMeasureConfigTest, DefaultDescriptionHasFifteenLines) {
    std::string d = ZvMeasureConfig().description();
    std::vector<std::string> lines;
    std::istringstream in(d);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 15u) << d;
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], "    addr: nil,");
    EXPECT_EQ(lines[9], "    mode: Redundant,");
    EXPECT_EQ(lines[12], "    disableQuickDetect: false,");
    EXPECT_EQ(lines[13], "    additionalOptions: nil");
    EXPECT_EQ(lines[14], "}");
    for (size_t i = 1; i < 14; ++i) {
        EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(": "), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].back() == ',', i < 13) << lines[i];
    }
    EXPECT_EQ(d.find("disableSlaveLossDetect"), std::string::npos);
}

// Each row changes one field of the defaults and names the whole line it must produce.
TEST(ZvMeasureConfigTest, DescriptionValueTable) {
    struct Case {
        std::function<void(ZvMeasureConfig &)> set;
        const char *line;
    } cases[] = {
        {[](ZvMeasureConfig &c) { c.addr = "1.2.3.4:80"; }, "    addr: Optional(\"1.2.3.4:80\"),"},
        {[](ZvMeasureConfig &c) { c.addr = "a\"b\\c\nd"; },
         "    addr: Optional(\"a\\\"b\\\\c\\nd\"),"},
        {[](ZvMeasureConfig &c) { c.mode = AccMode::fastSwitching; }, "    mode: FastSwitching,"},
        {[](ZvMeasureConfig &c) { c.mode = static_cast<AccMode>(7); }, "    mode: 7,"},
        {[](ZvMeasureConfig &c) { c.disableQuickDetect = true; }, "    disableQuickDetect: true,"},
        {[](ZvMeasureConfig &c) { c.time = -5; }, "    time: -5,"},
        {[](ZvMeasureConfig &c) {
             c.additionalOptions = std::make_shared<ZvAdditionalOptions>();
             c.additionalOptions->packetLossEscape =
                 std::make_shared<ZvAdditionalOptions::PacketLossEscape>(3);
         },
         "    additionalOptions: Optional({packetLossEscape:Optional({packetLossCount:3}), "
         "maxRttEscape:nil, rttExceptionEscape:nil, stopAccRemind:nil})"},
    };
    for (const auto &c : cases) {
        ZvMeasureConfig m;
        c.set(m);
        std::string d = m.description();
        // Newlines around the expected text force a match on a complete line, not on part of a
        // longer one.
        EXPECT_NE(d.find(std::string("\n") + c.line + "\n"), std::string::npos) << d;
        // 14 newlines for 15 lines means the closing brace has no newline after it. The escaping
        // row shows that a quote, backslash or newline inside addr is escaped, so it cannot add a
        // line. An AccMode outside the named ones prints as its number, as the mode 7 row shows.
        EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 14) << d;
    }
}

// Each row sets at most one escape. The description always lists all four in a fixed order, with
// nil for the absent ones. The encoding omits absent escapes entirely, so the empty options encode
// as {}.
TEST(ZvAdditionalOptionsTest, CodingAndDescriptionTable) {
    using O = ZvAdditionalOptions;
    struct Case {
        std::function<void(O &)> set;
        const char *json;
        const char *description;
    } cases[] = {
        {[](O &) {}, "{}",
         "{packetLossEscape:nil, maxRttEscape:nil, rttExceptionEscape:nil, stopAccRemind:nil}"},
        {[](O &o) { o.packetLossEscape = std::make_shared<O::PacketLossEscape>(3); },
         R"({"packetLossEscape":{"packetLossCount":3}})",
         "{packetLossEscape:Optional({packetLossCount:3}), maxRttEscape:nil, "
         "rttExceptionEscape:nil, stopAccRemind:nil}"},
        {[](O &o) { o.maxRttEscape = std::make_shared<O::MaxRttEscape>(3, 250); },
         R"({"maxRttEscape":{"maxRttCount":3,"rttThreshold":250}})",
         "{packetLossEscape:nil, maxRttEscape:Optional({maxRttCount:3, rttThreshold:250}), "
         "rttExceptionEscape:nil, stopAccRemind:nil}"},
        {[](O &o) { o.rttExceptionEscape = std::make_shared<O::RttExceptionEscape>(1, 2, -3); },
         R"({"rttExceptionEscape":{"detectWindowTime":1,"accBenchmarkRtt":2,"rttDiffThreshold":-3}})",
         "{packetLossEscape:nil, maxRttEscape:nil, "
         "rttExceptionEscape:Optional({detectWindowTime:1, "
         "accBenchmarkRtt:2, rttDiffThreshold:-3}), stopAccRemind:nil}"},
        {[](O &o) { o.stopAccRemind = std::make_shared<O::StopAccRemind>(4, 5, 6); },
         R"({"stopAccRemind":{"detectWindowTime":4,"rttDiffRate":5,"jitterRate":6}})",
         "{packetLossEscape:nil, maxRttEscape:nil, rttExceptionEscape:nil, "
         "stopAccRemind:Optional({detectWindowTime:4, rttDiffRate:5, jitterRate:6})}"},
    };
    for (const auto &c : cases) {
        O o;
        c.set(o);
        // Both sides are compared as parsed JSON, so key order and spacing do not matter. The
        // description, by contrast, is compared as exact text.
        EXPECT_EQ(json::parse(*o.toJson().value), json::parse(c.json));
        EXPECT_EQ(o.description(), c.description);
        auto d = O::fromJson(c.json);
        ASSERT_TRUE(d) << c.json;
        EXPECT_EQ((*d.value)->description(), c.description);
    }
}

// --- metric configuration ---

ZvMetricConfig FullMetric() {
    // Sets every part so that each key can be encoded and then checked in the engine. The five
    // DisableAcc constructor values are lossCount 3, maxRTTCount 4, an unchecked 0, toleranceRate
    // 1.2 and minAvgRTT 44. SecondaryJitterRate 0 is used to show the engine falling back to its
    // default.
    ZvMetricConfig m;
    m.probeCfg = ZvMetricConfig::ProbeCfg{100, 700, 1500};
    m.checkCfg = ZvMetricConfig::CheckCfg{9000, 20000, 80000, 0, 10, 333, 1100};
    m.enableAcc = ZvMetricConfig::EnableAcc{5, 91, 16, 0, 101, true, false, true, false};
    ZvMetricConfig::DisableAcc d(3, 4, 0, 1.2f, 44);
    d.SecondaryToleranceRate = 1.3f;
    d.SecondaryJitterRate = 0;
    d.EnableLossDetect = true;
    d.EnablePrimaryDetect = true;
    d.EnableSlaveLossDetect = true;
    m.disableAcc = d;
    return m;
}

// A part is written only when it is set. An empty config encodes as {} and a probe-only config as
// one key. The full config gives 3, 7, 9 and 13 keys per part.
TEST(ZvMetricConfigTest, PresentPartsCarryAllKeys) {
    json j = json::parse(FullMetric().toJson());
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j["probeCfg"].size(), 3u);
    EXPECT_EQ(j["checkCfg"].size(), 7u);
    EXPECT_EQ(j["enableAcc"].size(), 9u);
    EXPECT_EQ(j["disableAcc"].size(), 13u);
    // Single-precision factors are written in their shortest form.
    EXPECT_EQ(j["disableAcc"]["toleranceRate"].dump(), "1.2");
    EXPECT_EQ(j["disableAcc"]["SecondaryToleranceRate"].dump(), "1.3");
    ZvMetricConfig empty;
    EXPECT_EQ(empty.toJson(), "{}");
    ZvMetricConfig probeOnly;
    probeOnly.probeCfg = ZvMetricConfig::ProbeCfg{};
    EXPECT_EQ(json::parse(probeOnly.toJson()).size(), 1u);
}

// Decoding is strict. The full encoding round-trips to the identical string. Dropping any single
// key from any part fails, with why set to "part.key: missing", for example
// "probeCfg.NormalProbeInterval: missing" if that is the key name. The error pointer may be null.
TEST(ZvMetricConfigTest, StrictDecodingTable) {
    std::string full = FullMetric().toJson();
    auto back = ZvMetricConfig::fromJson(json::parse(full), nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toJson(), full);
    json base = json::parse(full);
    for (auto part = base.begin(); part != base.end(); ++part) {
        for (auto key = part->begin(); key != part->end(); ++key) {
            // Each case copies base, so exactly one key is missing at a time.
            json j = base;
            j[part.key()].erase(key.key());
            std::string why;
            EXPECT_FALSE(ZvMetricConfig::fromJson(j, &why)) << part.key() << "." << key.key();
            EXPECT_EQ(why, part.key() + "." + key.key() + ": missing");
        }
    }
}

// The engine's records hold what the metric JSON says.
class MetricToEngineTest : public ::testing::Test {
  protected:
    // The engine keeps its metric configuration globally, so it is reset on both sides to keep
    // tests from seeing each other's values.
    void SetUp() override { ResetMetricConfig(); }
    void TearDown() override { ResetMetricConfig(); }
};

TEST_F(MetricToEngineTest, EngineRecordsHoldTheJson) {
    ZvMetricConfig m = FullMetric();
    // A return of 0 means the engine's parser accepted the JSON for mode 2. The record is then
    // read back for that same mode.
    ASSERT_EQ(SetMetricConfig(2, m.toJson().c_str(), true), 0);
    const MetricModeCfg *r = GetModeCfg(2);
    EXPECT_EQ(r->probe.FastProbeInterval, 100u);
    EXPECT_EQ(r->probe.NormalProbeInterval, 700u);
    EXPECT_EQ(r->probe.minTimeForSelectProbePoint, 1500u);
    // The fourth CheckCfg value, 0, has no check here. The fifth value, 10, arrives as
    // minDetectCount.
    EXPECT_EQ(r->check.quicDetectTime, 9000u);
    EXPECT_EQ(r->check.primaryDetectTime, 20000u);
    EXPECT_EQ(r->check.secondaryDetectTime, 80000u);
    EXPECT_EQ(r->check.minDetectCount, 10);
    EXPECT_EQ(r->check.maxDetectRTT, 333u);
    EXPECT_EQ(r->check.detectTimeout, 1100u);
    // The first EnableAcc value, 5, is stored as a fraction: 5 / 100 = 0.05.
    EXPECT_FLOAT_EQ(r->enable.lossRate, 0.05f);
    EXPECT_EQ(r->enable.avgRTT, 91u);
    EXPECT_EQ(r->enable.jitterRTT, 16u);
    EXPECT_EQ(r->enable.quicRTT, 101u);
    // The four booleans true, false, true, false land in this order as DisableQuicWndDetect,
    // DisableAvgRTTDetect, DisableJitterDetect and DisableLossDetect.
    EXPECT_TRUE(r->enable.DisableQuicWndDetect);
    EXPECT_FALSE(r->enable.DisableAvgRTTDetect);
    EXPECT_TRUE(r->enable.DisableJitterDetect);
    EXPECT_FALSE(r->enable.DisableLossDetect);
    EXPECT_EQ(r->disable.lossCount, 3);
    EXPECT_EQ(r->disable.maxRTTCount, 4);
    EXPECT_FLOAT_EQ(r->disable.toleranceRate, 1.2f);
    EXPECT_EQ(r->disable.minAvgRTT, 44u);
    EXPECT_FLOAT_EQ(r->disable.SecondaryToleranceRate, 1.3f);
    EXPECT_FLOAT_EQ(r->disable.SecondaryJitterRate, 0.8f);  // 0 reads as the default
    // The Enable flags that FullMetric never set (MaxRTT, PrimaryAvgRTT and Secondary) read false
    // in the engine.
    EXPECT_TRUE(r->disable.EnableLossDetect);
    EXPECT_FALSE(r->disable.EnableMaxRTTDetect);
    EXPECT_FALSE(r->disable.EnablePrimaryAvgRTTDetect);
    EXPECT_TRUE(r->disable.EnablePrimaryDetect);
    EXPECT_FALSE(r->disable.EnableSecondaryDetect);
    EXPECT_TRUE(r->disable.EnableSlaveLossDetect);
    // The enhanced flag was reset in SetUp, so it reads true only because of the last argument
    // passed to SetMetricConfig.
    EXPECT_TRUE(GetIsEnhanced());
}

}  // namespace
}  // namespace zvacc
