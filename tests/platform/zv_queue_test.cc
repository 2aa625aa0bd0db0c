#include "platform/zv_queue.h"

#include "support/proc_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Up to its width, blocks run side by side (they may wait for each other);
// beyond it they wait for a worker.
TEST(ConcurrentQueue, RunsBlocksSideBySideUpToItsWidth) {
    ZvConcurrentQueue q("test.concurrent", 3);
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, finished = 0;
    bool open = false;
    for (int i = 0; i < 10; i++)
        q.async([&] {
            std::unique_lock<std::mutex> lock(mu);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            running--;
            finished++;
            cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 3; }));
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == 10; }));
    EXPECT_EQ(most, 3);
}

// Idle workers end, except the last one while a delayed block waits for its
// time; a cancelled delayed block never runs.
TEST(ConcurrentQueue, IdleWorkersEndButDelayedBlocksStillRun) {
    const int before = count_threads();
    {
        ZvConcurrentQueue q("test.concurrent", 4, std::chrono::milliseconds(1));
        std::binary_semaphore ran{0};
        bool cancelledRan = false;
        auto cancelled = std::make_shared<ZvWorkItem>([&] { cancelledRan = true; });
        q.asyncAfter(std::chrono::milliseconds(30), cancelled);
        q.asyncAfter(std::chrono::milliseconds(50), std::make_shared<ZvWorkItem>([&] { ran.release(); }));
        cancelled->cancel();
        for (int i = 0; i < 8; i++) q.async([] {});
        ASSERT_TRUE(ran.try_acquire_for(std::chrono::seconds(30)));
        EXPECT_FALSE(cancelledRan);
        for (int i = 0; i < 3000 && count_threads() != before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(count_threads(), before);  // a quiet queue holds no thread
        q.async([&] { ran.release(); });     // and starts one again
        ASSERT_TRUE(ran.try_acquire_for(std::chrono::seconds(30)));
    }
}

TEST(ConcurrentQueue, DroppedInsideItsOwnBlockFinishesTheQueuedBlocks) {
    auto owner = std::make_shared<ZvConcurrentQueue>("test.concurrent", 1);
    ZvConcurrentQueue *q = owner.get();
    std::binary_semaphore ended{0};
    std::vector<std::string> ran;
    q->async([&] {
        t_end.ended = &ended;
        q->async([&] { ran.push_back("queued"); });
        EXPECT_TRUE(q->isCurrent());
        owner.reset();
        ran.push_back("rest of the block");
    });
    ended.acquire();
    EXPECT_EQ(ran, (std::vector<std::string>{"rest of the block", "queued"}));
}

// The process-wide queues: one main queue that runs blocks in order, and a
// global queue on which two blocks can wait for each other.
TEST(ProcessQueues, MainIsSerialAndGlobalRunsBlocksTogether) {
    EXPECT_EQ(&zvMainQueue(), &zvMainQueue());
    std::vector<int> order;
    for (int i = 0; i < 20; i++) zvMainQueue().async([&, i] { order.push_back(i); });
    zvMainQueue().sync([] {});
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(order[i], i);

    std::binary_semaphore a{0}, b{0}, done{0};
    zvGlobalQueue().async([&] {
        a.release();
        b.acquire();
        done.release();
    });
    zvGlobalQueue().async([&] {
        a.acquire();
        b.release();
    });
    ASSERT_TRUE(done.try_acquire_for(std::chrono::seconds(30)));
    bool inside = false;
    zvGlobalQueue().sync([&] { inside = zvGlobalQueue().isCurrent(); });
    EXPECT_TRUE(inside);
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
