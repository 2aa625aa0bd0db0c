/*
 * Tests for the metric configuration parser, run as tests on a fixture that resets the
 * process-wide configuration before and after each one. The table test feeds one JSON text per
 * case to SetMetricCfg for mode 2 and checks the resulting MetricModeCfg through a predicate,
 * covering unit scaling, fallbacks for zero, saturation and lower bounds. The other tests check
 * that rejected calls write nothing but still record the enhanced flag, and that later calls merge
 * keys into what earlier calls set. They also check that configuring one mode before InitConfig
 * leaves the other modes at their defaults, and which modes each section getter returns null for.
 */
#include "speedtest/metric_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

class MetricConfig : public ::testing::Test {
  protected:
    // ResetMetricConfig takes no mode, so it clears shared state; resetting on both sides keeps
    // one test's values from becoming the next test's starting point.
    void SetUp() override { ResetMetricConfig(); }
    void TearDown() override { ResetMetricConfig(); }
};

TEST_F(MetricConfig, FieldsReadFromJson) {
    // A case's predicate receives the whole mode record, so one case can check several fields
    // together; why is printed when it fails.
    struct Case {
        const char *json;
        std::function<bool(const MetricModeCfg &)> holds;
        const char *why;
    } cases[] = {
        {R"({"enableAcc":{"lossRate":5}})", [](auto &c) { return c.enable.lossRate == 0.05f; },
         "lossRate is a percentage"},
        {R"({"enableAcc":{"lossRate":0.1}})", [](auto &c) { return c.enable.lossRate == 0.001f; },
         "a fraction of a percent"},
        {R"({"disableAcc":{"SecondaryToleranceRate":0,"SecondaryJitterRate":0}})",
         [](auto &c) {
             // Zero for these two rates counts as unset: the test expects 1.0 and 0.8 instead of
             // 0.
             return c.disable.SecondaryToleranceRate == 1.0f &&
                    c.disable.SecondaryJitterRate == 0.8f;
         },
         "zero rates fall back"},
        {R"({"disableAcc":{"SecondaryToleranceRate":1.5}})",
         [](auto &c) { return c.disable.SecondaryToleranceRate == 1.5f; }, "other rates stay"},
        {R"({"disableAcc":{"EnableLossDetect":1}})",
         [](auto &c) { return !c.disable.EnableLossDetect; }, "a number is no true"},
        {R"({"disableAcc":{"EnableLossDetect":true}})",
         [](auto &c) { return c.disable.EnableLossDetect; }, "true sets a switch"},
        {R"({"checkCfg":{"maxDetectRTT":"x"}})", [](auto &c) { return c.check.maxDetectRTT == 0; },
         "not a number reads 0"},
        {R"({"checkCfg":{"primaryDetectTime":1234.9}})",
         [](auto &c) { return c.check.primaryDetectTime == 1234; }, "fraction dropped"},
        {R"({"checkCfg":{"iQRAlpha":3}})", [](auto &c) { return c.check.detectTimeout == 2000; },
         "iQRAlpha ignored, rest kept"},
        {R"({"checkCfg":{"maxDetectRTT":-5}})", [](auto &c) { return c.check.maxDetectRTT == 0; },
         "negative saturates at 0"},
        {R"({"checkCfg":{"maxDetectRTT":1e30}})",
         [](auto &c) { return c.check.maxDetectRTT == UINT64_MAX; }, "huge saturates"},
        {R"({"disableAcc":{"lossCount":1e12}})",
         [](auto &c) { return c.disable.lossCount == INT32_MAX; }, "count saturates"},
        {R"({"disableAcc":{"lossCount":-1e12}})",
         [](auto &c) { return c.disable.lossCount == INT32_MIN; }, "count saturates low"},
        {R"({"probeCfg":{"FastProbeInterval":0,"NormalProbeInterval":3}})",
         [](auto &c) {
             // Both periods are raised to the 10 ms floor: 0 becomes 10 and 3 becomes 10.
             return c.probe.FastProbeInterval == 10 && c.probe.NormalProbeInterval == 10;
         },
         "periods below 10 ms become 10"},
        {R"({"checkCfg":{"detectTimeout":4}})", [](auto &c) { return c.check.detectTimeout == 10; },
         "a time-out that could never expire becomes 10"},
        {R"({"probeCfg":{"minTimeForSelectProbePoint":0}})",
         [](auto &c) { return c.probe.minTimeForSelectProbePoint == 0; }, "0 selects at once"},
        {R"({"probeCfg":7})", [](auto &c) { return c.probe.FastProbeInterval == 100; },
         "a member that is no object is skipped"},
        {R"({})", [](auto &c) { return c.check.detectTimeout == 2000; }, "empty object"},
    };
    for (const Case &k : cases) {
        // Each case starts from the reset state, so a value set by an earlier case cannot make a
        // later case pass.
        ResetMetricConfig();
        ASSERT_EQ(0, SetMetricCfg(2, k.json, false)) << k.why;
        EXPECT_TRUE(k.holds(*GetModeCfg(2))) << k.why << ": " << k.json;
        // GetIsSetCfg becomes true after a successful call, even when the enhanced argument is
        // false.
        EXPECT_TRUE(GetIsSetCfg());
    }
}

TEST_F(MetricConfig, FailuresLeaveRecordsButSetEnhanced) {
    struct Case {
        int64_t mode;
        const char *json;
    } cases[] = {{4, "{}"}, {0, "{}"}, {2, "{not json"}, {2, nullptr}};
    for (const Case &k : cases) {
        ResetMetricConfig();
        // An unsupported mode (4 or 0), malformed JSON and a null text each return -1.
        EXPECT_EQ(-1, SetMetricCfg(k.mode, k.json, true)) << k.mode;
        // The third argument is recorded before validation fails, so the enhanced flag is true
        // even though the call is rejected.
        EXPECT_TRUE(GetIsEnhanced()) << "set before the failure";
        EXPECT_FALSE(GetIsSetCfg());
        // Mode 2's detectTimeout still holds 2000 after the failure, which shows that nothing was
        // written partway.
        EXPECT_EQ(2000u, GetModeCfg(2)->check.detectTimeout);
    }
}

TEST_F(MetricConfig, MissingKeysKeepValues) {
    ASSERT_EQ(0,
              SetMetricCfg(3, R"({"disableAcc":{"EnableLossDetect":true,"lossCount":9}})", true));
    // The second call names only avgRTT. The values from the first call survive because keys
    // missing from a call leave fields unchanged.
    ASSERT_EQ(0, SetMetricCfg(3, R"({"disableAcc":{"avgRTT":5}})", true));
    EXPECT_TRUE(GetModeCfg(3)->disable.EnableLossDetect);
    EXPECT_EQ(9, GetModeCfg(3)->disable.lossCount);
    EXPECT_EQ(5u, GetModeCfg(3)->disable.avgRTT);
}

// A configuration of one mode before the first start used to leave every
// other mode at zero (zero periods spin, zero time-outs never expire).
TEST_F(MetricConfig, UnconfiguredModesKeepDefaultsAfterOtherModeSet) {
    ASSERT_EQ(0, SetMetricCfg(1, R"({"probeCfg":{"NormalProbeInterval":500}})", false));
    // The mode-1 value set before InitConfig survives it, and the loop checks that modes 2, 3 and
    // 100 still hold their defaults of 100, 2000 and 60000.
    InitConfig();
    EXPECT_EQ(500u, GetModeCfg(1)->probe.NormalProbeInterval);
    for (int64_t m : {2, 3, 100}) {
        const MetricModeCfg *c = GetModeCfg(m);
        EXPECT_EQ(100u, c->probe.FastProbeInterval) << m;
        EXPECT_EQ(2000u, c->check.detectTimeout) << m;
        EXPECT_EQ(60000u, c->check.primaryDetectTime) << m;
    }
}

TEST_F(MetricConfig, Getters) {
    // Modes 4 and 100 have no record for these sections, so the getters return null. Mode 100 and
    // mode 7 share the same enable section.
    EXPECT_EQ(nullptr, GetProbeCfg(4));
    EXPECT_EQ(nullptr, GetDisableAccConfig(100));
    EXPECT_EQ(GetEnableAccConfig(100), GetEnableAccConfig(7)) << "other modes get the links' part";
    // The per-section getter points into the same record that GetModeCfg returns, not into a copy.
    EXPECT_EQ(&GetModeCfg(3)->check, GetMsgCheckConfig(3));
}

}  // namespace
