/*
 * Tests an interface-kind lookup in which a host-set map overrides the kernel's answer. TearDown
 * clears the whole map by passing nullptr, so each test starts empty.
 */
#include "platform/zv_if_kind.h"

#include <gtest/gtest.h>

namespace {

class IfKindTest : public ::testing::Test {
  protected:
    void TearDown() override { zv_if_kind_unset(nullptr); }
};

TEST_F(IfKindTest, HostMapComesBeforeTheKernel) {
    EXPECT_EQ(zv_if_kind_of("lo"), ZV_IF_OTHER);
    ASSERT_EQ(zv_if_kind_set("lo", ZV_IF_CELLULAR), 0);
    EXPECT_EQ(zv_if_kind_of("lo"), ZV_IF_CELLULAR);
    EXPECT_EQ(zv_if_is_multipath("lo"), 1);
    zv_if_kind_unset("lo");
    EXPECT_EQ(zv_if_kind_of("lo"), ZV_IF_OTHER);
}

TEST_F(IfKindTest, OtherInTheMapHidesTheKernelsAnswer) {
    ASSERT_EQ(zv_if_kind_set("wl9", ZV_IF_WIFI), 0);
    // An explicit OTHER entry replaces the wifi one and still hides whatever the kernel reports.
    ASSERT_EQ(zv_if_kind_set("wl9", ZV_IF_OTHER), 0);
    EXPECT_EQ(zv_if_is_multipath("wl9"), 0);
}

TEST_F(IfKindTest, BadNamesAreRefused) {
    // Null, empty, path-like names and a 16-character name are all refused, and looking any of
    // them up gives OTHER.
    const char *bad[] = {nullptr, "", "a-name-of-16-chr", "../../etc", "..", "a/b"};
    for (const char *name : bad) {
        EXPECT_EQ(zv_if_kind_set(name, ZV_IF_WIFI), -1) << (name ? name : "null");
        EXPECT_EQ(zv_if_kind_of(name), ZV_IF_OTHER) << (name ? name : "null");
    }
}

TEST_F(IfKindTest, UnknownInterfaceIsOther) { EXPECT_EQ(zv_if_kind_of("nosuchif0"), ZV_IF_OTHER); }

}  // namespace
