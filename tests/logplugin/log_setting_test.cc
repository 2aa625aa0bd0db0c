// The plug-in's shared settings types and its error constructor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zvlog/zv_log_setting.h"

using namespace zvacc;

// For socks5, the third flag maps to consoleEnabled and the fourth to justAutoUploadInWiFi. For
// vpnApp, the last flag maps to consoleEnabled and Wi-Fi-only is expected true. vpnExtension is
// expected to have an empty data key and device id.
TEST(LogSettingTest, FactoriesFillEveryField) {
    struct Row {
        std::shared_ptr<ZvLogSetting> s;
        AccType acc;
        ZvRunTarget target;
        std::optional<std::string> group;
        bool console, wifiOnly;
        std::string key, device;
    } rows[] = {
        {ZvLogSetting::vpnExtension("group.a", true), AccType::vpn, ZvRunTarget::extension,
         "group.a", true, true, "", ""},
        {ZvLogSetting::vpnApp("dk", "dev", "group.b", false), AccType::vpn, ZvRunTarget::app,
         "group.b", false, true, "dk", "dev"},
        {ZvLogSetting::socks5("dk2", "dev2", true, false), AccType::socks5, ZvRunTarget::app,
         std::nullopt, true, false, "dk2", "dev2"},
        {ZvLogSetting::socks5("dk3", "dev3", false, true), AccType::socks5, ZvRunTarget::app,
         std::nullopt, false, true, "dk3", "dev3"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(r.s->accType(), r.acc);
        EXPECT_EQ(r.s->runTarget(), r.target);
        EXPECT_EQ(r.s->groupId(), r.group);
        EXPECT_EQ(r.s->consoleEnabled(), r.console);
        EXPECT_EQ(r.s->justAutoUploadInWiFi(), r.wifiOnly);
        EXPECT_EQ(r.s->dataKey(), r.key);
        EXPECT_EQ(r.s->deviceId(), r.device);
    }
}

TEST(LogSettingTest, RunTargetFromZeroAndOneOnly) {
    EXPECT_EQ(runTargetFromRaw(0), ZvRunTarget::app);
    EXPECT_EQ(runTargetFromRaw(1), ZvRunTarget::extension);
    // Only 0 and 1 map to a target. Negative values, values of 2 and above, and INT64_MIN all give
    // an empty result.
    for (int64_t raw : {int64_t{-1}, int64_t{2}, int64_t{100}, INT64_MIN})
        EXPECT_FALSE(runTargetFromRaw(raw)) << raw;
}

TEST(LogSettingTest, ClientSettingJsonRoundTripLeavesOutAbsentOptionals) {
    ZvLogClientSetting full(AccType::vpn, "group.x", ZvRunTarget::extension, "/a/b", 259200, true,
                            std::string(128, 'a'));
    ZvLogClientSetting bare(AccType::socks5, std::nullopt, ZvRunTarget::app, "/c", 5, false,
                            std::nullopt);
    nlohmann::json j = full.toJson();
    // The expected JSON shows the encoding: vpn as accType 1 and extension as target 1, with the
    // key names exactly as written.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"accType":1,"appGroupId":"group.x","target":1,
        "logSubPath":"/a/b","logExpiredSeconds":259200,"consoleEnabled":true,
        "encrypthKey":")" + std::string(128, 'a') +
                                       "\"}"));
    nlohmann::json b = bare.toJson();
    // Absent optionals are left out of the JSON entirely rather than written as null.
    EXPECT_FALSE(b.contains("appGroupId"));
    EXPECT_FALSE(b.contains("encrypthKey"));
    for (const ZvLogClientSetting *s : {&full, &bare}) {
        ZvResult<ZvLogClientSetting> back = ZvLogClientSetting::fromJson(s->toJson());
        ASSERT_TRUE(back);
        // The round trip is checked by re-encoding the decoded value, so both the full and the
        // bare setting must come back unchanged.
        EXPECT_EQ(back.value->toJson(), s->toJson());
    }
}

TEST(LogSettingTest, ClientSettingDecodingFailsOnAMissingOrMistypedRequiredKey) {
    const nlohmann::json good = nlohmann::json::parse(R"({"accType":2,"target":0,
        "logSubPath":"/p","logExpiredSeconds":10,"consoleEnabled":false})");
    ASSERT_TRUE(ZvLogClientSetting::fromJson(good));
    struct Row {
        const char *key;
        nlohmann::json value;  // null: the key removed
        const char *why;
    } rows[] = {
        {"accType", nullptr, "missing"},
        {"accType", 3, "no such AccType"},
        {"accType", "1", "a string"},
        {"target", nullptr, "missing"},
        {"target", 2, "no such target"},
        {"logSubPath", nullptr, "missing"},
        {"logSubPath", 5, "a number"},
        {"logExpiredSeconds", nullptr, "missing"},
        {"logExpiredSeconds", "10", "a string"},
        {"logExpiredSeconds", 1.5, "not whole"},
        {"consoleEnabled", nullptr, "missing"},
        {"consoleEnabled", 1, "a number"},
        {"appGroupId", 7, "optional, but mistyped"},
        {"encrypthKey", false, "optional, but mistyped"},
    };
    for (const Row &r : rows) {
        nlohmann::json j = good;
        // A null value in the row means the key is removed. Any other value replaces the good one,
        // so each row breaks exactly one key.
        if (r.value.is_null())
            j.erase(r.key);
        else
            j[r.key] = r.value;
        ZvResult<ZvLogClientSetting> got = ZvLogClientSetting::fromJson(j);
        EXPECT_FALSE(got) << r.key << ": " << r.why;
        if (!got) {
            // The error text must name the offending key.
            EXPECT_NE(got.error->localizedDescription().find(r.key), std::string::npos);
        }
    }
    nlohmann::json extra = good;
    extra["unknown"] = 1;
    extra["appGroupId"] = nullptr;
    // Decoding ignores unknown keys and treats a null optional like an absent one, unlike the
    // mistyped optionals above.
    EXPECT_TRUE(ZvLogClientSetting::fromJson(extra)) << "unknown keys and null optionals are fine";
}

TEST(LogSettingTest, ErrorConstructorKeepsTheUnderlyingErrorOnlyWhenGiven) {
    ZvError plain = zvLogPluginError(-1, "Uploading now");
    EXPECT_EQ(plain.domain(), "com.kestrune.zvacc.logplugin");
    EXPECT_EQ(plain.code(), -1);
    EXPECT_EQ(plain.localizedDescription(), "Uploading now");
    // With no underlying error given, the pointer is null.
    EXPECT_EQ(plain.underlyingError(), nullptr);
    ZvError inner("com.kestrune.zvacc.coding", 4, "bad", std::nullopt);
    ZvError outer = zvLogPluginError(404, "not found", inner);
    ASSERT_NE(outer.underlyingError(), nullptr);
    EXPECT_EQ(outer.underlyingError()->code(), 4);
    EXPECT_EQ(outer.underlyingError()->localizedDescription(), "bad");
    ZvError copy = outer;  // copies share the underlying error's value
    EXPECT_EQ(copy.underlyingError()->domain(), "com.kestrune.zvacc.coding");
    // The outer description includes the underlying error's text.
    EXPECT_NE(outer.description().find("bad"), std::string::npos);
}
