/*
 * Checks observer matching. An observer tied to an object hears posts for that object only, one
 * with a null object hears every post, and one given a queue runs only when that queue runs.
 */
#include "platform/zv_notification_center.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/zv_queue.h"

namespace zvacc {
namespace {

TEST(NotificationCenter, ObserversOfOneObjectAndOnAQueue) {
    ZvNotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> got;
    ZvManualQueue queue;
    center.addObserver("n", &a, nullptr, [&](const void *o) { got.push_back(o == &a ? "a" : "?"); });
    center.addObserver("n", nullptr, nullptr, [&](const void *o) { got.push_back(o == &a ? "any:a" : "any:b"); });
    center.addObserver("n", &b, &queue, [&](const void *o) { got.push_back(o == &b ? "queued:b" : "?"); });
    center.post("n", &a);
    center.post("n", &b);
    // Both posts are done, yet the queued observer has not run.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "any:a", "any:b"}));
    queue.runPending();  // the queued observer runs on its queue, not in post()
    EXPECT_EQ(got.back(), "queued:b");
    EXPECT_EQ(got.size(), 4u);
}

}  // namespace
}  // namespace zvacc
