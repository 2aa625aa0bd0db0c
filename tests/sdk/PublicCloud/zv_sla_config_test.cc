/*
 * Tests the SLA config models. ZvSlaConfigResponse::decode requires the zv_acc_enable flag and,
 * when thresholds are given, all fourteen integer thresholds, while other fields fall back to
 * defaults. encode writes a fixed key order that decodes back equal. ZvSlaConfigRequest::make
 * fills the device fields from uname and fixed values. thresholds_with and
 * response_with_thresholds build the threshold variants from the complete kThresholds object.
 */
#include "sdk/PublicCloud/Models/zv_sla_config.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zvacc {
namespace {

// All fourteen thresholds hold the values 1 to 14 in order, so a misplaced field shows up as a
// wrong number.
const char *kThresholds = R"({"packet_loss_count":1,"max_rtt_count":2,"max_rtt":3,
    "escape_window_time":4,"acc_benchmark_rtt":5,"acc_benchmark_rtt_diff":6,
    "stable_measure_time":7,"acc_avg_rtt_exception":8,"sla1_case1_rtt":9,"sla1_case2_rtt":10,
    "sla1_case3_rtt":11,"sla1_case4_rtt":12,"sla1_case5_rtt":13,"sla2_rtt":14})";

// The thresholds with one key changed ("drop" removes it).
std::string thresholds_with(const std::string &key, const char *value) {
    // The new value is parsed as JSON, so a text value must be passed with its quotes, as in the
    // text-threshold case.
    auto j = nlohmann::json::parse(kThresholds);
    // The word drop is not valid JSON, so it can serve as the removal marker without clashing with
    // a value.
    if (std::string(value) == "drop")
        j.erase(key);
    else
        j[key] = nlohmann::json::parse(value);
    return j.dump();
}

// Wraps the thresholds in the smallest response that decode accepts, with the required flag set.
std::string response_with_thresholds(const std::string &thresholds) {
    return R"({"zv_acc_enable":true,"sla_config":{"dynamic_threshold_config":)" + thresholds +
           "}}";
}

// The flag must be a JSON boolean, and sla_config and dynamic_threshold_config may be null but not
// of another type. Given thresholds need every key as an integer: a whole float like 3.0 passes,
// while 1e19 fails because it exceeds the signed 64-bit maximum of about 9.2e18.
TEST(ZvSlaConfigResponseTest, DecodingFollowsTheFieldRules) {
    struct Case {
        std::string json;
        bool ok;
        const char *why;
    } cases[] = {
        {R"({"zv_acc_enable":true})", true, "only the verdict"},
        {R"({"zv_acc_enable":false,"sla_config":null})", true, "sla_config null"},
        {R"({"sla_config":{}})", false, "no verdict"},
        {R"({"zv_acc_enable":1})", false, "verdict a number"},
        {R"({"zv_acc_enable":"true"})", false, "verdict a text"},
        {R"({"zv_acc_enable":true,"sla_config":[]})", false, "sla_config a list"},
        {R"({"zv_acc_enable":true,"sla_config":{"dynamic_threshold_config":null}})", true,
         "thresholds null"},
        {R"({"zv_acc_enable":true,"sla_config":{"dynamic_threshold_config":7}})", false,
         "thresholds a number"},
        {response_with_thresholds(kThresholds), true, "all thresholds"},
        {response_with_thresholds(thresholds_with("sla2_rtt", "drop")), false, "no sla2_rtt"},
        {response_with_thresholds(thresholds_with("packet_loss_count", "drop")), false,
         "no packet_loss_count"},
        {response_with_thresholds(thresholds_with("max_rtt", "\"3\"")), false, "text threshold"},
        {response_with_thresholds(thresholds_with("max_rtt", "null")), false, "null threshold"},
        {response_with_thresholds(thresholds_with("max_rtt", "3.5")), false,
         "fractional threshold"},
        {response_with_thresholds(thresholds_with("max_rtt", "3.0")), true,
         "whole float threshold"},
        {response_with_thresholds(thresholds_with("max_rtt", "1e19")), false,
         "threshold beyond 64 bits"},
        {"[]", false, "not an object"},
        {"{", false, "not JSON"},
    };
    for (const auto &c : cases) {
        auto r = ZvSlaConfigResponse::decode(c.json);
        EXPECT_EQ(bool(r), c.ok) << c.why;
        EXPECT_EQ(bool(r.error), !c.ok) << c.why;
    }
}

// multi_operator_enable and expire_time fall back to false and 0 on a wrong type, a fractional
// time or an out-of-range one, and the reply still decodes.
TEST(ZvSlaConfigResponseTest, LooseFieldsFallBack) {
    struct Case {
        const char *json;
        bool multi;
        int64_t expire;
        const char *why;
    } cases[] = {
        {R"({"zv_acc_enable":true})", false, 0, "absent"},
        {R"({"zv_acc_enable":true,"multi_operator_enable":"true","expire_time":1.5})", false, 0,
         "text flag, fractional time"},
        {R"({"zv_acc_enable":true,"multi_operator_enable":true,"expire_time":2000000000})", true,
         2000000000, "proper values"},
        {R"({"zv_acc_enable":true,"multi_operator_enable":1,"expire_time":"9"})", false, 0,
         "number flag, text time"},
        {R"({"zv_acc_enable":true,"expire_time":1e300})", false, 0, "huge time"},
    };
    for (const auto &c : cases) {
        auto r = ZvSlaConfigResponse::decode(c.json);
        ASSERT_TRUE(r) << c.why;
        EXPECT_EQ(r.value->multi_operator_enable, c.multi) << c.why;
        EXPECT_EQ(r.value->expire_time, c.expire) << c.why;
        EXPECT_FALSE(r.value->sla_config) << c.why;
    }
    // Inside sla_config the same holds for the two event flags: the text "yes" gives false, and an
    // absent threshold object stays absent.
    auto r = ZvSlaConfigResponse::decode(
        R"({"zv_acc_enable":true,"sla_config":{"abnormal_event_escape_enable":"yes",
            "abnormal_event_report_enable":true}})");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r.value->sla_config);
    EXPECT_FALSE(r.value->sla_config->abnormal_event_escape_enable);
    EXPECT_TRUE(r.value->sla_config->abnormal_event_report_enable);
    EXPECT_FALSE(r.value->sla_config->dynamic_threshold_config);
}

// Input key order is free. encode writes zv_acc_enable, sla_config, multi_operator_enable and
// expire_time, and inside sla_config the two flags before the thresholds, filling in the absent
// report flag as false.
TEST(ZvSlaConfigResponseTest, EncodedFormReadsBackEqualInKeyOrder) {
    auto full = ZvSlaConfigResponse::decode(
        R"({"expire_time":1800000000,"multi_operator_enable":true,"zv_acc_enable":false,
            "sla_config":{"dynamic_threshold_config":)" +
        std::string(kThresholds) + R"(,"abnormal_event_escape_enable":true}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full.value->sla_config->dynamic_threshold_config->sla1_case3_rtt, 11);
    std::string text = full.value->encode();
    EXPECT_EQ(text,
              R"({"zv_acc_enable":false,"sla_config":{"abnormal_event_escape_enable":true,)"
              R"("abnormal_event_report_enable":false,"dynamic_threshold_config":)"
              R"({"packet_loss_count":1,"max_rtt_count":2,"max_rtt":3,"escape_window_time":4,)"
              R"("acc_benchmark_rtt":5,"acc_benchmark_rtt_diff":6,"stable_measure_time":7,)"
              R"("acc_avg_rtt_exception":8,"sla1_case1_rtt":9,"sla1_case2_rtt":10,)"
              R"("sla1_case3_rtt":11,"sla1_case4_rtt":12,"sla1_case5_rtt":13,"sla2_rtt":14}},)"
              R"("multi_operator_enable":true,"expire_time":1800000000})");
    auto back = ZvSlaConfigResponse::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back.value, *full.value);

    // With no sla_config, the key is left out entirely rather than written as null.
    ZvSlaConfigResponse bare;
    bare.zv_acc_enable = true;
    EXPECT_EQ(bare.encode(),
              R"({"zv_acc_enable":true,"multi_operator_enable":false,"expire_time":0})");
}

// acc_type is 1 only for socks5 and 0 for unowned and vpn, and fastSwitching encodes as mode 3.
// The model and ROM version come from uname's machine and release fields.
TEST(ZvSlaConfigRequestTest, MakeFillsTheDeviceAndTheType) {
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    struct Case {
        AccType type;
        int64_t acc_type;
    } cases[] = {{AccType::unowned, 0}, {AccType::vpn, 0}, {AccType::socks5, 1}};
    for (const auto &c : cases) {
        auto r = ZvSlaConfigRequest::make("dk", AccMode::fastSwitching, c.type);
        EXPECT_EQ(r.acc_type, c.acc_type) << rawValue(c.type);
        EXPECT_EQ(r.data_key, "dk");
        EXPECT_EQ(r.mode, 3);
        EXPECT_EQ(r.sdk_version, "3.0.0.x");
        EXPECT_EQ(r.device_brand, "iOS");
        EXPECT_EQ(r.device_model, u.machine);
        EXPECT_EQ(r.rom_version, u.release);
    }
}

TEST(ZvSlaConfigRequestTest, EncodesAllSevenKeysInOrder) {
    // Fields are given positionally in their encoded order, and an empty data key is still
    // written.
    ZvSlaConfigRequest r{"", 2, "3.0.0.x", "iOS", "x86_64", "6.1.0", 0};
    EXPECT_EQ(r.encode(),
              R"({"data_key":"","mode":2,"sdk_version":"3.0.0.x","device_brand":"iOS",)"
              R"("device_model":"x86_64","rom_version":"6.1.0","acc_type":0})");
}

}  // namespace
}  // namespace zvacc
