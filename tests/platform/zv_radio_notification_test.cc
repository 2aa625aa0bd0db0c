/*
 * Checks that the radio technology service returns the host's answer whenever one is set, and only
 * with none set falls back to whether some interface is marked cellular. It also checks that the
 * notification center calls a posted name's observers in the order they were added, and skips
 * observers of other names and removed ones.
 */
#include <gtest/gtest.h>

#include "platform/zv_if_kind.h"
#include "platform/zv_notification_center.h"
#include "platform/zv_radio_tech.h"

namespace zvacc {
namespace {

TEST(RadioTechnology, HostAnswerFirstThenCellularInterfaces) {
    ZvSystemRadioTechnology radio;
    radio.setHostAnswer(true);
    auto present = radio.serviceCurrentRadioAccessTechnology();
    ASSERT_TRUE(present);
    EXPECT_FALSE(present->empty());
    radio.setHostAnswer(false);
    EXPECT_FALSE(radio.serviceCurrentRadioAccessTechnology());
    // Loopback exists everywhere; called cellular, it stands for a SIM that is ready.
    radio.setHostAnswer(std::nullopt);
    zv_if_kind_set("lo", ZV_IF_CELLULAR);
    EXPECT_TRUE(radio.serviceCurrentRadioAccessTechnology());
    zv_if_kind_set("lo", ZV_IF_OTHER);
    zv_if_kind_unset(nullptr);
}

TEST(NotificationCenter, ObserversOfTheNameInOrderUntilRemoved) {
    ZvNotificationCenter center;
    std::vector<int> got;
    auto a = center.addObserver(kZvAppDidBecomeActive, [&] { got.push_back(1); });
    center.addObserver(kZvAppDidBecomeActive, [&] { got.push_back(2); });
    center.addObserver(kZvAppWillTerminate, [&] { got.push_back(3); });
    center.post(kZvAppDidBecomeActive);
    center.removeObserver(a);
    center.post(kZvAppDidBecomeActive);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 2}));
}

TEST(NotificationCenter, AnObserverMayRemoveItselfWhileCalled) {
    ZvNotificationCenter center;
    uint64_t token = 0;
    int calls = 0;
    // The lambda reads token by reference, so it sees the value addObserver returned, which is
    // assigned before the first post. Its removal during that call leaves the second post with
    // nobody to call.
    token = center.addObserver("n", [&] {
        calls++;
        center.removeObserver(token);
    });
    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zvacc
