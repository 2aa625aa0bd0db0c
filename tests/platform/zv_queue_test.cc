#include "platform/zv_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <string>
#include <vector>

namespace zvacc {
namespace {

// Releases a semaphore when the thread that armed it ends: thread_local
// destructors run after the thread's function has returned.
struct ThreadEnd {
    std::binary_semaphore *ended = nullptr;
    ~ThreadEnd() {
        if (ended) ended->release();
    }
};
thread_local ThreadEnd t_end;

TEST(SerialQueue, RunsBlocksOneAtATimeInOrder) {
    ZvSerialQueue q("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 100; i++)
        q.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    q.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncFromInsideRunsInPlaceAndIsCurrentKnowsTheQueue) {
    ZvSerialQueue q("test.serial");
    bool inner = false, current = false;
    q.sync([&] {
        current = q.isCurrent();
        q.sync([&] { inner = true; });
    });
    EXPECT_TRUE(inner);
    EXPECT_TRUE(current);
    EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, DelayedWorkRunsUnlessCancelled) {
    ZvSerialQueue q("test.serial");
    std::binary_semaphore ran{0};
    bool cancelledRan = false;
    auto cancelled = std::make_shared<ZvWorkItem>([&] { cancelledRan = true; });
    q.asyncAfter(std::chrono::milliseconds(1), cancelled);
    cancelled->cancel();
    q.asyncAfter(std::chrono::milliseconds(2),
                 std::make_shared<ZvWorkItem>([&] { ran.release(); }));
    ran.acquire();
    q.sync([] {});
    EXPECT_FALSE(cancelledRan);
    EXPECT_TRUE(cancelled->isCancelled());
}

// The last owner lets go inside one of the queue's blocks: the block goes on,
// the blocks queued before still run, the delayed one is dropped, and the
// thread ends without touching the freed queue.
TEST(SerialQueue, LastOwnerLettingGoInsideABlockEndsTheThreadAfterIt) {
    auto owner = std::make_shared<ZvSerialQueue>("test.serial");
    ZvSerialQueue *q = owner.get();
    std::binary_semaphore ended{0};
    std::vector<std::string> ran;
    auto delayed = std::make_shared<ZvWorkItem>([&] { ran.push_back("delayed"); });
    q->async([&] {
        t_end.ended = &ended;
        q->async([&] { ran.push_back("queued"); });
        q->asyncAfter(std::chrono::hours(1), delayed);
        owner.reset();
        ran.push_back("rest of the block");
    });
    ended.acquire();
    EXPECT_EQ(ran, (std::vector<std::string>{"rest of the block", "queued"}));
    EXPECT_EQ(delayed.use_count(), 1);  // the thread let go of it
}

TEST(ManualQueue, TimeMovesOnlyWhenTheTestSaysSo) {
    ZvManualQueue q;
    std::vector<std::string> ran;
    q.asyncAfter(std::chrono::milliseconds(500),
                 std::make_shared<ZvWorkItem>([&] { ran.push_back("late"); }));
    q.asyncAfter(std::chrono::milliseconds(100), std::make_shared<ZvWorkItem>([&] {
                     ran.push_back("early");
                     q.async([&] { ran.push_back("queued by early"); });
                 }));
    q.async([&] { ran.push_back("now"); });
    EXPECT_TRUE(ran.empty());
    q.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "early", "queued by early"}));
    q.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(ran.back(), "late");
    EXPECT_EQ(q.now(), std::chrono::milliseconds(500));
}

TEST(WorkItem, RunsAtMostOnce) {
    int n = 0;
    ZvWorkItem item([&] { n++; });
    item.perform();
    item.perform();
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace zvacc
