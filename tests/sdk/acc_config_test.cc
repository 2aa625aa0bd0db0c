/*
 * Covers the acceleration configuration's JSON form: the defaults a new config writes, a round
 * trip of a config with every field set, and a deep copy that shares no nested object. It also
 * checks a reader that refuses a whole document when one key is missing, null where not allowed,
 * of the wrong type or out of range, always with code -17. The text description leaves out
 * credentials, the token, the server mode and the extra parameters. Typed extra values take their
 * kind from the JSON value, and their getters never convert. ZvDefault fields fall back to their
 * default when a value cannot be read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "sdk/Core/Models/zv_json.h"
#include "zvacc/zvacc.h"

namespace zvacc {
namespace {

using nlohmann::json;

// Dereferences the result without checking, so it only suits configs whose JSON form exists; a
// non-finite extra float has none, as shown below.
json form(const AccConfig &c) { return json::parse(*c.toJson().value); }

TEST(AccConfigJson, NewConfigurationWritesItsDefaults) {
    AccConfig c;
    json j = form(c);
    // A new config writes 23 keys and leaves out the five optional ones listed next while they are
    // unset.
    EXPECT_EQ(j.size(), 23u);
    for (auto k : {"vpnTargetBundleId", "socksUsername", "socksPassword", "nodeTrustAnchors",
                   "nodeTrustPins"})
        EXPECT_FALSE(j.contains(k)) << k;
    EXPECT_EQ(j["node"], json({{"ipList", json::array()}, {"port", -1}}));
    EXPECT_EQ(j["accMode"], 2);
    EXPECT_EQ(j["pingInterval"], 1);
    EXPECT_EQ(j["udpTimeout"], -1);
    EXPECT_EQ(j["socksProxyPort"], 3000);
    EXPECT_EQ(j["vpnName"], "ZV_VPN");
    EXPECT_EQ(j["networkConditions"], 0);
    EXPECT_EQ(j["encryption"], true);
    EXPECT_EQ(j["retryFor110"], false);
    // Reading the defaults back and writing them again gives the same JSON, so every default is
    // itself readable.
    auto back = AccConfig::fromJson(j.dump());
    ASSERT_TRUE(back) << back.error->localizedDescription();
    EXPECT_EQ(form(**back.value), j);
}

// Sets every field, including the optional ones a new config leaves out, and one extra parameter
// through each typed setter: bool, int, float and string.
std::shared_ptr<AccConfig> full_config() {
    auto c = std::make_shared<AccConfig>();
    c->node = std::make_shared<AccNode>(std::vector<std::string>{"10.0.0.1", "10.0.0.2"}, 443);
    c->accMode = AccMode::fastSwitching;
    c->pingInterval = 5;
    c->congrestionMode = ZvCongrestionMode::mode2;
    c->encryption = false;
    c->udpTimeout = 30;
    c->maxReconnectTimeout = 12;
    c->accRules.push_back(std::make_shared<AccRule>(1, "10.1.0.0/16", "80-90", "tcp", 3));
    c->priority = {{0, 2}, {1, 10}};
    c->setBool(true, AccConfig::KEY_ALLOW_PRIVATE);
    c->setInt(7, AccConfig::KEY_MAX_RETRY_TIMES);
    c->setFloat(2.5, AccConfig::KEY_DELAY_FACTOR);
    c->setString("k1", AccConfig::KEY_SECRET_KEY_ID);
    c->networkConditions = std::make_shared<NetworkConditions>(7);
    c->keepAlive = c->tcpDirect = c->udpDirect = true;
    c->groupId = "group.app";
    c->vpnName = "MyVPN";
    c->vpnTargetBundleId = "com.app.tunnel";
    c->dnsServerIp = "8.8.8.8";
    c->whiteList.push_back(std::make_shared<Ipv4Route>("10.0.0.0", "255.0.0.0"));
    c->blackList.push_back(std::make_shared<Ipv4Route>("10.0.0.1"));
    c->socksProxyPort = 1080;
    c->socksUsername = "user";
    c->socksPassword = "pass";
    c->nodeTrustAnchors = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    c->nodeTrustPins = {std::string(64, 'a'), std::string(64, 'b')};
    c->token = "tok";
    c->serverMode = ServerMode::signedKey;
    c->retryFor110 = true;
    return c;
}

TEST(AccConfigJson, RoundTripKeepsEveryField) {
    auto c = full_config();
    auto text = c->toJson();
    ASSERT_TRUE(text);
    auto back = AccConfig::fromJson(*text.value);
    ASSERT_TRUE(back) << back.error->localizedDescription();
    EXPECT_EQ(form(**back.value), json::parse(*text.value));
    auto &b = **back.value;
    // The extra parameters keep their kind through the text, so 2.5 stays a float and true stays a
    // bool.
    EXPECT_EQ(b.extraParams().at("delayFactor")->kind(), ZvValue::Kind::floatValue);
    EXPECT_EQ(b.extraParams().at("allow_private")->kind(), ZvValue::Kind::boolValue);
    EXPECT_EQ(b.priority.at(1), 10);
    EXPECT_TRUE(b.retryFor110);
    EXPECT_EQ(*b.socksPassword, "pass");
    EXPECT_EQ(b.nodeTrustAnchors, c->nodeTrustAnchors);
    EXPECT_EQ(b.nodeTrustPins, c->nodeTrustPins);
}

TEST(AccConfigJson, DeepCopySharesNothing) {
    auto c = full_config();
    // Each nested object of the copy is then changed and the original checked, so any object the
    // two shared would show up as a changed original.
    auto copy = *c->deepCopy().value;
    EXPECT_TRUE(copy->retryFor110);
    copy->node->ipList.push_back("x");
    copy->accRules[0]->mode = 9;
    copy->setString("changed", AccConfig::KEY_SECRET_KEY_ID);
    copy->networkConditions->rawValue = 0;
    EXPECT_EQ(c->node->ipList.size(), 2u);
    EXPECT_EQ(c->accRules[0]->mode, 3);
    EXPECT_EQ(c->extraParams().at("keyID")->stringValue(), "k1");
    EXPECT_EQ(c->networkConditions->rawValue, 7);
}

// One key changed in a valid form; accepted or refused as a whole.
TEST(AccConfigJson, ReadingRefusesTheFirstBadKey) {
    // Every case starts from this valid form and differs from it by a single edit.
    json base = form(*full_config());
    struct Case {
        const char *why;
        std::function<void(json &)> edit;
        bool ok;
    } cases[] = {
        {"missing retryFor110", [](json &j) { j.erase("retryFor110"); }, false},
        {"missing node", [](json &j) { j.erase("node"); }, false},
        {"missing node port", [](json &j) { j["node"].erase("port"); }, false},
        {"accMode 1", [](json &j) { j["accMode"] = 1; }, false},
        {"congrestionMode 3", [](json &j) { j["congrestionMode"] = 3; }, false},
        {"serverMode 2", [](json &j) { j["serverMode"] = 2; }, false},
        {"networkConditions 7", [](json &j) { j["networkConditions"] = 7; }, true},
        {"pingInterval as text", [](json &j) { j["pingInterval"] = "5"; }, false},
        {"pingInterval fraction", [](json &j) { j["pingInterval"] = 5.5; }, false},
        {"pingInterval whole float", [](json &j) { j["pingInterval"] = 5.0; }, true},
        {"port beyond 64 bits", [](json &j) { j["socksProxyPort"] = 1e19; }, false},
        {"port 2^63", [](json &j) { j["socksProxyPort"] = 9223372036854775808ull; }, false},
        {"required key null", [](json &j) { j["groupId"] = nullptr; }, false},
        {"bundle id null", [](json &j) { j["vpnTargetBundleId"] = nullptr; }, true},
        {"bundle id left out", [](json &j) { j.erase("vpnTargetBundleId"); }, true},
        {"bundle id a number", [](json &j) { j["vpnTargetBundleId"] = 1; }, false},
        {"user name empty", [](json &j) { j["socksUsername"] = ""; }, true},
        {"trust left out",
         [](json &j) {
             // Both trust keys are optional together, whether they are left out or null.
             j.erase("nodeTrustAnchors");
             j.erase("nodeTrustPins");
         },
         true},
        {"trust null",
         [](json &j) {
             j["nodeTrustAnchors"] = nullptr;
             j["nodeTrustPins"] = nullptr;
         },
         true},
        {"anchors a number", [](json &j) { j["nodeTrustAnchors"] = 1; }, false},
        {"pins a string", [](json &j) { j["nodeTrustPins"] = "aa"; }, false},
        {"pin a number", [](json &j) { j["nodeTrustPins"] = {1}; }, false},
        {"priority key not decimal",
         [](json &j) {
             // Priority keys must be decimal text for an interface type; a name such as "wifi" is
             // refused.
             j["priority"] = {{"wifi", 1}};
         },
         false},
        {"priority key out of range",
         [](json &j) {
             // Decimal, but twenty digits lie beyond the 64-bit range.
             j["priority"] = {{"99999999999999999999", 1}};
         },
         false},
        {"priority value text",
         [](json &j) {
             j["priority"] = {{"1", "x"}};
         },
         false},
        {"extra value null", [](json &j) { j["extraParams"]["a"] = nullptr; }, false},
        {"extra value array", [](json &j) { j["extraParams"]["a"] = json::array(); }, false},
        {"extra value object", [](json &j) { j["extraParams"]["a"] = json::object(); }, false},
        {"rule without mode", [](json &j) { j["accRules"][0].erase("mode"); }, false},
        {"route without mask", [](json &j) { j["whiteList"][0].erase("mask"); }, false},
        {"unknown key", [](json &j) { j["whatever"] = 1; }, true},
        {"not an object", [](json &j) { j = json::array(); }, false},
    };
    // Whatever key is at fault, a refusal carries code -17 and the library's domain. The cases
    // include 5.0 accepted as a whole number while 5.5 is refused, and 9223372036854775808, one
    // past the largest signed 64-bit value.
    for (auto &c : cases) {
        json j = base;
        c.edit(j);
        auto r = AccConfig::fromJson(j.dump());
        EXPECT_EQ(bool(r), c.ok) << c.why;
        if (!r) {
            EXPECT_EQ(r.error->code(), -17) << c.why;
            EXPECT_EQ(r.error->domain(), "com.kestrune.zvacc");
        }
    }
    // Truncated JSON and empty text are refused as well.
    EXPECT_FALSE(AccConfig::fromJson("{\"node\":"));
    EXPECT_FALSE(AccConfig::fromJson(""));
}

TEST(AccConfigJson, PriorityKeyIsTheInterfaceType) {
    json j = form(AccConfig());
    // The key "1" reads as the priority entry for interface type 1.
    j["priority"] = {{"1", 10}};
    auto r = AccConfig::fromJson(j.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r.value)->priority.at(1), 10);
}

TEST(AccConfigJson, NonFiniteExtraParameterHasNoJsonForm) {
    // NaN and infinity have no JSON number form, so toJson fails with -17 and deepCopy fails too,
    // while description still writes the other fields.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        AccConfig c;
        c.setFloat(v, "f");
        auto r = c.toJson();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error->code(), -17);
        EXPECT_FALSE(c.deepCopy());
        EXPECT_NE(c.description().find("\"node\""), std::string::npos);  // still describes the rest
    }
}

TEST(AccConfigJson, TextFormHidesCredentialsTokenAndExtraParameters) {
    auto c = full_config();
    // Added so that the signature's own text can be searched for in the description.
    c->setString("secret-signature", AccConfig::KEY_SIGNTURE);
    std::string d = c->description();
    for (auto hidden : {"socksUsername", "socksPassword", "\"pass\"", "token", "tok\"",
                        "serverMode", "extraParams", "secret-signature", "k1"})
        EXPECT_EQ(d.find(hidden), std::string::npos) << hidden;
    // The description is itself parseable JSON.
    json j = json::parse(d);
    // Pins are shown; the anchors' PEM text is not.
    EXPECT_EQ(j.size(), 22u);
    EXPECT_TRUE(j.contains("nodeTrustPins"));
    EXPECT_FALSE(j.contains("nodeTrustAnchors"));
    EXPECT_TRUE(j.contains("vpnTargetBundleId"));
}

TEST(AccConfigModel, TypedSettersReplaceAndRouteDefaults) {
    AccConfig c;
    // A second setter on the same key replaces the first value and its kind, leaving one entry of
    // kind string.
    c.setInt(5, "k");
    c.setString("x", "k");
    EXPECT_EQ(c.extraParams().size(), 1u);
    EXPECT_EQ(c.extraParams().at("k")->kind(), ZvValue::Kind::string);
    // A route given only an address gets the host mask 255.255.255.255.
    Ipv4Route r("10.0.0.1");
    EXPECT_EQ(r.mask(), "255.255.255.255");
    EXPECT_EQ(r.description(), "[10.0.0.1/255.255.255.255]");
    // The constants' text is the key under which each value appears in extraParams, as the "keyID"
    // lookups above rely on.
    EXPECT_STREQ(AccConfig::KEY_SECRET_KEY_ID, "keyID");
    EXPECT_STREQ(AccConfig::KEY_SIGNTURE, "signature");
    EXPECT_STREQ(AccConfig::KEY_IDEL_TIMEOUT, "idleTimeout");
    EXPECT_STREQ(AccConfig::KEY_MAX_RRT_THRESHOLD, "maxRttThreshold");
}

TEST(ZvValueJson, KindFollowsTheJsonValue) {
    struct Case {
        const char *json;
        std::optional<ZvValue::Kind> kind;
        std::string desc;
    } cases[] = {
        {"true", ZvValue::Kind::boolValue, "boolValue(value: true)"},
        {"1", ZvValue::Kind::integer, "integer(value: 1)"},
        {"5.0", ZvValue::Kind::integer, "integer(value: 5)"},
        {"1e3", ZvValue::Kind::integer, "integer(value: 1000)"},
        {"2.5", ZvValue::Kind::floatValue, "float(value: 2.5)"},
        {"18446744073709551615", ZvValue::Kind::floatValue, ""},
        {"\"2.5\"", ZvValue::Kind::string, "string(value: \"2.5\")"},
        {"\"true\"", ZvValue::Kind::string, ""},
        {"null", std::nullopt, ""},
        {"[]", std::nullopt, ""},
        {"{}", std::nullopt, ""},
        {"1e400", std::nullopt, ""},
    };
    // Whole numbers such as 5.0 and 1e3 become integers; 18446744073709551615 becomes a float; a
    // quoted "2.5" or "true" stays a string; and null, containers and 1e400 are refused.
    for (auto &c : cases) {
        auto r = ZvValue::fromJson(c.json);
        ASSERT_EQ(bool(r), c.kind.has_value()) << c.json;
        if (!r) continue;
        EXPECT_EQ((*r.value)->kind(), *c.kind) << c.json;
        if (!c.desc.empty()) {
            EXPECT_EQ((*r.value)->description(), c.desc);
        }
        // Every accepted value, written out and read back, compares equal to the first reading.
        auto again = ZvValue::fromJson(*(*r.value)->toJson().value);
        EXPECT_TRUE(**again.value == **r.value) << c.json;
    }
}

TEST(ZvValueJson, GettersNeverConvert) {
    // A getter of another kind returns zero, false or empty rather than converting the stored
    // value.
    EXPECT_EQ(ZvValue::floatValue(2.5)->integerValue(), 0);
    EXPECT_EQ(ZvValue::integer(2)->floating(), 0.0);
    EXPECT_FALSE(ZvValue::integer(1)->boolean());
    EXPECT_EQ(ZvValue::integer(5)->stringValue(), "");
    EXPECT_FALSE(ZvValue::floatValue(INFINITY)->toJson());
}

// Holds one ZvDefault field of each wrapped type the test reads.
struct Record {
    ZvDefault<bool> flag;
    ZvDefault<int64_t> count;
    ZvDefault<int8_t> small;
    ZvDefault<float> ratio;
    ZvDefault<std::string> name;
};

TEST(ZvDefaultTest, UnreadableFieldsFallBackToTheirDefault) {
    auto read = [](const char *text) {
        json j = json::parse(text);
        Record r;
        from_json(j["flag"], r.flag);
        from_json(j["count"], r.count);
        from_json(j["small"], r.small);
        from_json(j["ratio"], r.ratio);
        from_json(j["name"], r.name);
        return r;
    };
    // Every value is unreadable for its field: "yes" for a bool, the fraction 3.7 for int64, 300
    // beyond int8's -128 to 127, "x" for a float and 12 for a string. Each field then keeps its
    // default.
    Record bad = read(R"({"flag":"yes","count":3.7,"small":300,"ratio":"x","name":12})");
    EXPECT_FALSE(bad.flag.wrappedValue);
    EXPECT_EQ(bad.count.wrappedValue, 0);
    EXPECT_EQ(bad.small.wrappedValue, 0);
    EXPECT_EQ(bad.ratio.wrappedValue, 0.0f);
    EXPECT_EQ(bad.name.wrappedValue, "");
    Record good = read(R"({"flag":true,"count":9,"small":-5,"ratio":0.5,"name":"a"})");
    json out;
    // to_json writes the plain wrapped value, not an object around it.
    to_json(out["count"], good.count);
    to_json(out["name"], good.name);
    EXPECT_EQ(out, json({{"count", 9}, {"name", "a"}}));
    EXPECT_EQ(good.small.wrappedValue, -5);
}

}  // namespace
}  // namespace zvacc
