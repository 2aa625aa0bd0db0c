/*
 * Checks the persisted user defaults for the IP library expiry time and the SLA config response. A
 * value set through ZvAccUserDefualt must read back unchanged after the fixture's relaunch, and
 * setting none must remove the stored key. A stored value that fails to decode must read as none.
 * Concurrent writes and reads must never show a torn value. Each test runs on a fresh data root
 * from the DataRoot fixture.
 */
#include "sdk/PublicCloud/zv_acc_user_default.h"

#include <gtest/gtest.h>

#include <thread>

#include "sdk/PublicCloud/data_root_fixture.h"

namespace zvacc {
namespace {

TEST_F(DataRoot, ExpiryTimeSurvivesARelaunch) {
    // A fresh data root has no stored time, which reads as 0.
    EXPECT_EQ(ZvAccUserDefualt::ipLibraryExpireTime(), 0.0);
    ZvAccUserDefualt::setIpLibraryExpireTime(1900000000.5);
    EXPECT_EQ(ZvAccUserDefualt::ipLibraryExpireTime(), 1900000000.5);
    relaunch();
    EXPECT_EQ(ZvAccUserDefualt::ipLibraryExpireTime(), 1900000000.5);
    // An integral value is stored the same way and reads back as the double 1800000000.0.
    ZvAccUserDefualt::setIpLibraryExpireTime(1800000000);
    relaunch();
    EXPECT_EQ(ZvAccUserDefualt::ipLibraryExpireTime(), 1800000000.0);
}

TEST_F(DataRoot, SlaResponseSurvivesARelaunchAndNoneRemovesIt) {
    EXPECT_FALSE(ZvAccUserDefualt::slaConfigResponse());
    ZvSlaConfigResponse r;
    r.zv_acc_enable = true;
    r.multi_operator_enable = true;
    r.expire_time = 4000000000;
    r.sla_config = ZvSlaConfig{true, false, DynamicThesholdConfig{1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                                  11, 12, 13, 14}};
    ZvAccUserDefualt::setSlaConfigResponse(r);
    relaunch();
    auto back = ZvAccUserDefualt::slaConfigResponse();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    // Setting none deletes the key from the underlying settings store, not just the decoded value,
    // and the deletion also holds after a relaunch.
    ZvAccUserDefualt::setSlaConfigResponse(std::nullopt);
    EXPECT_FALSE(ZvAccUserDefualt::slaConfigResponse());
    EXPECT_FALSE(ZvSettingsStore::standard()->object(kZvSlaConfigKey));
    relaunch();
    EXPECT_FALSE(ZvSettingsStore::standard()->object(kZvSlaConfigKey));
    EXPECT_FALSE(ZvAccUserDefualt::slaConfigResponse());
}

TEST_F(DataRoot, StoredSlaValueThatDoesNotDecodeReadsAsNone) {
    auto bytes = [](const std::string &s) {
        return ZvStoredData{std::vector<uint8_t>(s.begin(), s.end())};
    };
    // Each case writes a raw value under the SLA key, bypassing ZvAccUserDefualt: JSON data
    // without zv_acc_enable, bytes that are not JSON, a text instead of data, and a number. All of
    // them must read as none rather than fail.
    struct Case {
        const char *what;
        ZvStoredValue value;
    } cases[] = {
        {"no verdict", bytes(R"({"expire_time":4000000000})")},
        {"not JSON", bytes("\x01\x02")},
        {"a text, not data", std::string(R"({"zv_acc_enable":true})")},
        {"a number", int64_t{1}},
    };
    for (const auto &c : cases) {
        ZvSettingsStore::standard()->set(kZvSlaConfigKey, c.value);
        // The case stops if the store cannot persist the raw value, since the relaunch would then
        // read nothing of it.
        ASSERT_TRUE(ZvSettingsStore::standard()->synchronize());
        relaunch();
        EXPECT_FALSE(ZvAccUserDefualt::slaConfigResponse()) << c.what;
    }
}

// The flow writes while the engine's callback thread reads.
TEST_F(DataRoot, ValuesAreSharedAcrossThreads) {
    ZvSlaConfigResponse on;
    on.zv_acc_enable = true;
    on.expire_time = 5;
    std::thread writer([&] {
        for (int i = 0; i < 100; i++) {
            // Odd iterations store on and even ones remove it, so the reader may see either none
            // or exactly on.
            ZvAccUserDefualt::setSlaConfigResponse(i % 2 ? std::optional(on) : std::nullopt);
            ZvAccUserDefualt::setIpLibraryExpireTime(i);
        }
    });
    for (int i = 0; i < 100; i++) {
        auto r = ZvAccUserDefualt::slaConfigResponse();
        if (r) {
            EXPECT_EQ(*r, on);
        }
        double t = ZvAccUserDefualt::ipLibraryExpireTime();
        // The writer only stores 0 through 99, so any other reading would be a torn or stray
        // value.
        EXPECT_TRUE(t >= 0 && t < 100);
    }
    writer.join();
    // The last iteration is i = 99, which is odd, so on stays stored and the expiry time is 99.
    EXPECT_EQ(ZvAccUserDefualt::slaConfigResponse(), std::optional(on));
    EXPECT_EQ(ZvAccUserDefualt::ipLibraryExpireTime(), 99.0);
}

}  // namespace
}  // namespace zvacc
