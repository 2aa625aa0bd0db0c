/*
 * Tests the zv_thread wrappers. Create and join carry the thread function's return value back, and
 * the new thread's zv_thread_id equals the handle create stored. A detached thread still runs to
 * completion, and zv_msleep(0) returns 0.
 */
#include "utils/zv_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdint>

namespace {

// The thread returns its own id cast through uintptr_t, so join can hand it back for comparison
// with the handle.
void *own_id(void *) { return reinterpret_cast<void *>((uintptr_t)zv_thread_id()); }

TEST(ZvThread, JoinHandsBackTheResultAndTheThreadSeesItsOwnHandle) {
    zv_thread_t t;
    ASSERT_EQ(zv_thread_create(&t, own_id, nullptr), 0);
    void *result = nullptr;
    ASSERT_EQ(zv_thread_join(t, &result), 0);
    EXPECT_TRUE(zv_thread_equal((zv_thread_t)(uintptr_t)result, t));
    // The calling thread's id must differ from the new thread's handle.
    EXPECT_FALSE(zv_thread_equal(t, zv_thread_id()));
}

TEST(ZvThread, DetachedThreadStillRuns) {
    // Static so that the captureless lambda, which must convert to a plain function pointer, can
    // reach it.
    static std::atomic<int> ran{0};
    zv_thread_t t;
    ASSERT_EQ(zv_thread_create(
                  &t,
                  [](void *) -> void * {
                      ran = 1;
                      return nullptr;
                  },
                  nullptr),
              0);
    EXPECT_EQ(zv_thread_detach(t), 0);
    while (!ran) sched_yield();
    EXPECT_EQ(ran, 1);
}

TEST(ZvThread, SleepReturnsTheSystemResult) { EXPECT_EQ(zv_msleep(0), 0); }

}  // namespace
