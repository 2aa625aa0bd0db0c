/*
 * Tests the registration models. ZvRegisterParam is checked for its mode choice, its description
 * and a JSON round trip with strict decoding, and ZvRegisterRequest for its JSON text.
 * ZvAccessPoint::decode requires an integer Code and well-formed lists, while loose fields fall
 * back to defaults. Each decode result carries either a value or an error, and the tests check
 * both sides.
 */
#include "sdk/PublicCloud/Models/zv_register_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zvacc {
namespace {

// Registration is needed, and the dataKey server mode chosen, only when both the data key and the
// device id are non-empty; otherwise the mode is signedKey.
TEST(ZvRegisterParamTest, ModeFollowsBothCredentials) {
    struct Case {
        const char *dataKey, *deviceId;
        bool need;
    } cases[] = {
        {"k", "d", true},
        {"", "d", false},
        {"k", "", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        ZvRegisterParam p{c.dataKey, c.deviceId};
        EXPECT_EQ(p.needRegister(), c.need) << c.dataKey << "/" << c.deviceId;
        EXPECT_EQ(p.serverMode(), c.need ? ServerMode::dataKey : ServerMode::signedKey);
    }
}

TEST(ZvRegisterParamTest, DescriptionLeavesOutTheDataKey) {
    // The description shows the device id and the time-out but leaves out the data key.
    ZvRegisterParam p{"secret-key", "dev-1", 7};
    EXPECT_EQ(p.description(), "{deviceId:dev-1, connectTimeout: 7}");
}

TEST(ZvRegisterParamTest, JsonKeepsKeyOrderAndReadsBack) {
    // An escaped quote and a two-byte UTF-8 character test escaping; the output keeps the declared
    // key order, not alphabetical order.
    ZvRegisterParam p{"k\"1", "d\xC3\xA9", 42};
    auto j = zv_register_param_to_json(p);
    EXPECT_EQ(j.dump(), R"({"dataKey":"k\"1","deviceId":"dé","connectTimeout":42})");
    auto back = zv_register_param_from_json(nlohmann::json::parse(j.dump()));
    ASSERT_TRUE(back) << back.error->description();
    EXPECT_EQ(*back.value, p);
}

// All three keys are required with their types, even though the struct can be built without a
// time-out. A float time-out passes only when whole and in range, and unknown keys are ignored.
TEST(ZvRegisterParamTest, DecodingNeedsAllThreeKeysWithTheirTypes) {
    struct Case {
        const char *json;
        bool ok;
        const char *why;
    } cases[] = {
        {R"({"dataKey":"k","deviceId":"d","connectTimeout":3})", true, "complete"},
        {R"({"dataKey":"k","deviceId":"d","connectTimeout":3.0,"x":1})", true,
         "whole float, extra key ignored"},
        {R"({"dataKey":"k","deviceId":"d"})", false, "no time-out: default not applied"},
        {R"({"deviceId":"d","connectTimeout":3})", false, "no data key"},
        {R"({"dataKey":"k","connectTimeout":3})", false, "no device id"},
        {R"({"dataKey":1,"deviceId":"d","connectTimeout":3})", false, "data key a number"},
        {R"({"dataKey":"k","deviceId":null,"connectTimeout":3})", false, "device id null"},
        {R"({"dataKey":"k","deviceId":"d","connectTimeout":"3"})", false, "time-out a text"},
        {R"({"dataKey":"k","deviceId":"d","connectTimeout":2.5})", false, "fractional time-out"},
        {R"({"dataKey":"k","deviceId":"d","connectTimeout":1e30})", false, "time-out too large"},
        {R"(["k","d",3])", false, "not an object"},
    };
    for (const auto &c : cases) {
        auto r = zv_register_param_from_json(nlohmann::json::parse(c.json));
        EXPECT_EQ(bool(r), c.ok) << c.why;
        EXPECT_EQ(bool(r.error), !c.ok) << c.why;
    }
}

// All three keys are written even when a value is empty.
TEST(ZvRegisterRequestTest, WritesEveryKeyEvenWhenEmpty) {
    EXPECT_EQ((ZvRegisterRequest{"k", "u", ""}).toJson(),
              R"({"data_key":"k","uuid":"u","qolm_ip":""})");
    // Bytes that are no UTF-8 are replaced instead of throwing.
    auto text = ZvRegisterRequest{"\xff", "u", "1.2.3.4"}.toJson();
    // accept checks without throwing that the replaced output is still valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
}

// Code must be present and an integer. PublicInfos and DetectInfos may be absent or null, but when
// given they must be arrays whose entries are objects. Anything that is not a JSON object fails,
// empty input included.
TEST(ZvAccessPointTest, DecodingFollowsTheFieldRules) {
    struct Case {
        const char *json;
        bool ok;
        const char *why;
    } cases[] = {
        {R"({"Code":-21})", true, "only Code"},
        {R"({"IsRegistered":true,"Token":"t"})", false, "no Code"},
        {R"({"Code":null})", false, "Code null"},
        {R"({"Code":"0"})", false, "Code a text"},
        {R"({"Code":1.5})", false, "Code fractional"},
        {R"({"Code":0,"PublicInfos":null,"DetectInfos":null})", true, "null lists"},
        {R"({"Code":0,"PublicInfos":{}})", false, "list given as an object"},
        {R"({"Code":0,"DetectInfos":[1]})", false, "entry not an object"},
        {R"({"Code":0,"DetectInfos":[{}, null]})", false, "null entry"},
        {R"({"Code":0,"DetectInfos":"x"})", false, "list given as a text"},
        {R"([{"Code":0}])", false, "not an object"},
        {"not json", false, "not JSON"},
        {"", false, "empty"},
    };
    for (const auto &c : cases) {
        auto r = ZvAccessPoint::decode(c.json);
        EXPECT_EQ(bool(r), c.ok) << c.why;
        EXPECT_EQ(bool(r.error), !c.ok) << c.why;
    }
}

TEST(ZvAccessPointTest, HostileJsonFailsOrDefaultsWithoutHarm) {
    // 100000 opening brackets, far deeper than any real reply.
    std::string deep(100000, '[');
    // Deep nesting fails when unterminated or inside a list, but inside a loose field like Token
    // it only resets that field. A Code beyond the signed 64-bit range fails, while the smallest
    // 64-bit value passes, and a huge negative IpLibraryExpireTime falls back to 0. A byte that is
    // not UTF-8 fails the whole reply, even inside a loose field.
    struct Case {
        std::string json;
        bool ok;
        const char *why;
    } cases[] = {
        {R"({"Code":0,"x":)" + deep, false, "unterminated deep nesting"},
        {R"({"Code":0,"DetectInfos":)" + deep + std::string(100000, ']') + "}", false,
         "deep nesting in a list"},
        {R"({"Code":0,"Token":)" + deep + std::string(100000, ']') + "}", true,
         "deep nesting in a loose field"},
        {R"({"Code":1e400})", false, "Code beyond any number"},
        {R"({"Code":18446744073709551615})", false, "Code beyond 64 signed bits"},
        {R"({"Code":-9223372036854775808,"IpLibraryExpireTime":-1e30})", true, "extremes"},
        {std::string("{\"Code\":0,\"Token\":\"\xff\"}"), false, "no UTF-8"},
    };
    for (const auto &c : cases) {
        auto r = ZvAccessPoint::decode(c.json);
        EXPECT_EQ(bool(r), c.ok) << c.why;
        EXPECT_EQ(bool(r.error), !c.ok) << c.why;
        if (r) {
            // No case here carries a valid expiry time, so every accepted reply must hold 0.
            EXPECT_EQ(r.value->IpLibraryExpireTime, 0) << c.why;
        }
    }
}

// With no other field, each member takes its default and both lists are absent rather than empty.
TEST(ZvAccessPointTest, OnlyCodeGivesTheDefaults) {
    auto r = ZvAccessPoint::decode(R"({"Code":-21,"ErrorMsg":"expired"})");
    ASSERT_TRUE(r);
    const auto &a = *r.value;
    EXPECT_EQ(a.Code, -21);
    EXPECT_FALSE(a.IsRegistered);
    EXPECT_EQ(a.Token, "");
    EXPECT_EQ(a.IpLibrary, "");
    EXPECT_EQ(a.IpLibraryExpireTime, 0);
    EXPECT_FALSE(a.DetectInfos);
    EXPECT_FALSE(a.PublicInfos);
}

// Key order is free, with Code given last. Wrong types fall back to defaults: the text "true"
// gives false, 5 as Token gives an empty token, and 1.5 gives 0. List entries decode field by
// field: an empty object is a default Info and a text weight gives 0. 4294967296, outside 32 bits,
// also gives 0, while the whole float 7.0 gives vendor 7.
TEST(ZvAccessPointTest, LooseFieldsFallBackWithoutFailingTheReply) {
    auto r = ZvAccessPoint::decode(R"({
        "IsRegistered": "true", "Token": 5, "IpLibrary": null, "IpLibraryExpireTime": 1.5,
        "PublicInfos": [{}, {"region": "r1", "az": "a", "public_addr": "1.2.3.4:443",
                         "detect_addr": "1.2.3.4:8000", "cluster_id": "c", "weight": "9",
                         "vendor": 3}, {"weight": 4294967296, "vendor": 7.0}],
        "Code": 0})");
    ASSERT_TRUE(r) << r.error->description();
    const auto &a = *r.value;
    EXPECT_FALSE(a.IsRegistered);
    EXPECT_EQ(a.Token, "");
    EXPECT_EQ(a.IpLibraryExpireTime, 0);
    EXPECT_FALSE(a.DetectInfos);
    ASSERT_TRUE(a.PublicInfos);
    ASSERT_EQ(a.PublicInfos->size(), 3u);
    EXPECT_EQ((*a.PublicInfos)[0], ZvAccessPoint::Info{});
    EXPECT_EQ((*a.PublicInfos)[1],
              (ZvAccessPoint::Info{"r1", "a", "1.2.3.4:443", "1.2.3.4:8000", "c", 0, 3}));
    EXPECT_EQ((*a.PublicInfos)[2].weight, 0) << "out of 32-bit range";
    EXPECT_EQ((*a.PublicInfos)[2].vendor, 7);
}

TEST(ZvAccessPointTest, RegisteredReplyKeepsItsValues) {
    auto r = ZvAccessPoint::decode(
        R"({"IsRegistered":true,"Token":"tok","IpLibrary":"lib","IpLibraryExpireTime":1900000000,
            "DetectInfos":[{"detect_addr":"127.0.0.1:9"}],"PublicInfos":[],"Code":0})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value->IsRegistered);
    EXPECT_EQ(r.value->Token, "tok");
    EXPECT_EQ(r.value->IpLibrary, "lib");
    EXPECT_EQ(r.value->IpLibraryExpireTime, 1900000000);
    ASSERT_TRUE(r.value->DetectInfos);
    EXPECT_EQ(r.value->DetectInfos->at(0).detect_addr, "127.0.0.1:9");
    ASSERT_TRUE(r.value->PublicInfos);
    // An empty PublicInfos array is kept as present and empty, unlike an absent one.
    EXPECT_TRUE(r.value->PublicInfos->empty());
}

}  // namespace
}  // namespace zvacc
