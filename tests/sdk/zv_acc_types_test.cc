/*
 * Checks the SDK's conversions from raw integers to its enums, the text forms and ordering of
 * statuses, the bit-set arithmetic of NetworkConditions, and the two ways a ZvError is built. Each
 * enum check lists raw values that must convert and nearby values that must not, so a value added
 * to or dropped from a member list is caught.
 */
#include <gtest/gtest.h>

#include "zvacc/zvacc.h"

namespace zvacc {
namespace {

// The "others" lists mark the gaps: AccMode accepts only 2 and 3, LogLevel skips 1, RegEnv runs 0,
// -1, -2, and AccErrorType codes are sparse between -110 and -1.
TEST(AccEnums, RawValuesOutsideTheMembersGiveNothing) {
    struct Case {
        const char *name;
        std::function<bool(int64_t)> present;
        std::vector<int64_t> members, others;
    } cases[] = {
        {"AccType", [](int64_t r) { return accTypeFromRaw(r).has_value(); }, {0, 1, 2}, {3, -1}},
        {"AccStatus",
         [](int64_t r) { return accStatusFromRaw(r).has_value(); },
         {0, 1, 2, 3},
         {4, -1}},
        {"AccMode", [](int64_t r) { return accModeFromRaw(r).has_value(); }, {2, 3}, {0, 1, 4}},
        {"LogLevel",
         [](int64_t r) { return logLevelFromRaw(r).has_value(); },
         {0, 2, 3, 4, 5},
         {1, 6, -1}},
        {"RegEnv", [](int64_t r) { return regEnvFromRaw(r).has_value(); }, {0, -1, -2}, {1, -3}},
        {"ServerMode", [](int64_t r) { return serverModeFromRaw(r).has_value(); }, {0, 1}, {2, -1}},
        {"ZvCongrestionMode",
         [](int64_t r) { return congrestionModeFromRaw(r).has_value(); },
         {0, 1, 2},
         {3}},
        {"ZvInterfaceType",
         [](int64_t r) { return interfaceTypeFromRaw(r).has_value(); },
         {0, 1, 2},
         {3, -1}},
        {"AccErrorType",
         [](int64_t r) { return accErrorTypeFromRaw(r).has_value(); },
         {-110, -100, -50, -29, -28, -26, -16, -13, -1},
         {0, -14, -15, -27, -30, -49, -51, -99, -111, 1}},
    };
    for (auto &c : cases) {
        for (auto m : c.members) EXPECT_TRUE(c.present(m)) << c.name << " " << m;
        for (auto o : c.others) EXPECT_FALSE(c.present(o)) << c.name << " " << o;
    }
}

// Counting every accepted raw value from -200 to 0 fixes the total at 38, so adding or removing
// any error code breaks this test.
TEST(AccEnums, ThirtyEightErrorCodes) {
    int n = 0;
    for (int64_t r = -200; r <= 0; r++) n += accErrorTypeFromRaw(r).has_value();
    EXPECT_EQ(n, 38);
}

TEST(AccEnums, TextFormsAndStatusOrder) {
    EXPECT_EQ(description(AccStatus::started), "started");
    EXPECT_EQ(description(AccStatus::launching), "launching");
    EXPECT_EQ(description(AccType::socks5), "socks5");
    EXPECT_EQ(description(AccType::unowned), "unowned");
    EXPECT_EQ(description(AccMode::fastSwitching), "FastSwitching");
    EXPECT_EQ(description(ZvInterfaceType::acc), "acc");
    // These comparisons need the order idle < launching < launched < started, which matches the
    // accepted raw values 0 to 3.
    EXPECT_GT(AccStatus::started, AccStatus::launched);
    EXPECT_GT(AccStatus::launched, AccStatus::launching);
    EXPECT_GT(AccStatus::launching, AccStatus::idle);
}

// Here contains is true when the two sets share at least one bit, so MUST_NONE does not even
// contain itself. Worked from the results: a is 5 and b is 3, so 5 & 3 = 1 (the shared Wi-Fi bit),
// 5 ^ 3 = 6, 5 & ~3 = 4 and 5 | 3 = 7.
TEST(NetworkConditionsTest, ContainsMeansOneSharedBit) {
    auto none = NetworkConditions::MUST_NONE();
    EXPECT_FALSE(none->contains(*none));
    auto a = NetworkConditions::combine(
        {NetworkConditions::MUST_WIFI_ACTIVE(), NetworkConditions::MUST_MOBILE_DATA_ENABLE()});
    auto b = NetworkConditions::combine(
        {NetworkConditions::MUST_WIFI_ACTIVE(), NetworkConditions::MUST_SIM_CARD_READY()});
    EXPECT_TRUE(a->contains(*b));
    EXPECT_EQ(a->description(), "5");
    auto empty = NetworkConditions::combine({});
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(empty->description(), "0");
    EXPECT_EQ(a->intersection(*b)->rawValue, 1);
    EXPECT_EQ(a->symmetricDifference(*b)->rawValue, 6);
    EXPECT_EQ(a->subtracting(*b)->rawValue, 4);
    EXPECT_EQ(a->unionWith(*b)->rawValue, 7);
}

// SDK errors take their code from the error type (configError is -17) and have no failure reason.
// Engine errors keep the given code and carry the text as the failure reason. An absent text
// becomes "error empty".
TEST(ZvErrorTest, SdkAndEngineErrors) {
    auto e = ZvError::sdk("groupId is empty", AccErrorType::configError);
    EXPECT_EQ(e.domain(), "com.kestrune.zvacc");
    EXPECT_EQ(e.code(), -17);
    EXPECT_EQ(e.localizedDescription(), "groupId is empty");
    EXPECT_FALSE(e.localizedFailureReason());

    auto g = ZvError::engine(-105, std::string("auth fail, null"));
    EXPECT_EQ(g.code(), -105);
    EXPECT_EQ(*g.localizedFailureReason(), "auth fail, null");
    EXPECT_EQ(*ZvError::engine(-109, std::nullopt).localizedFailureReason(), "error empty");
}

TEST(ZvInterfaceInfoTest, TextForm) {
    ZvInterfaceInfo i{"en0", "192.168.1.20", ZvInterfaceType::wifi};
    EXPECT_EQ(i.description(), "{name:en0, address:192.168.1.20, type: wifi}");
}

}  // namespace
}  // namespace zvacc
