// Base library under the writer: error-checking mutex, condition with a
// remembered notification, delayed thread start and its cancellation, the
// two buffers, the record front and file-name extraction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tamsel/comm/autobuffer.h"
#include "tamsel/comm/ptrbuffer.h"
#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/comm/thread/condition.h"
#include "tamsel/comm/thread/thread.h"

using namespace tamsel::comm;

namespace {

// The mutex checks for errors: a second lock by the thread that already holds it returns false at
// once instead of deadlocking. The mutex stays locked until the single unlock.
TEST(BaseMutex, SecondLockByOwnerFailsInsteadOfBlocking) {
    Mutex m;
    ASSERT_TRUE(m.lock());
    EXPECT_FALSE(m.lock());
    EXPECT_TRUE(m.islocked());
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.islocked());
}

// notifyAll(true) leaves a notification that the next wait takes at once, returning 0 long before
// its 10 s limit. notifyAll(false) with no waiter is lost, so the next wait runs out and gives
// ETIMEDOUT.
TEST(BaseCondition, OnlyAnywayNotificationsAreRemembered) {
    Condition c;
    c.notifyAll(true);
    EXPECT_EQ(c.wait(10000), 0);
    c.notifyAll(false);
    EXPECT_EQ(c.wait(20), ETIMEDOUT);
}

// The 60 s delay gives cancel_after time to act. The thread then ends without calling the target,
// join gives 0 and isended is true. The same Thread object can be started again afterwards, and
// with no delay it does run the target.
TEST(BaseThread, CancelDuringDelayEndsWithoutRunningTheTarget) {
    std::atomic<bool> ran{false};
    Thread t([&] { ran = true; }, "delayed");
    ASSERT_EQ(t.start_after(60000), 0);
    t.cancel_after();
    EXPECT_EQ(t.join(), 0);
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(t.isended());

    ASSERT_EQ(t.start_after(0), 0);
    EXPECT_EQ(t.join(), 0);
    EXPECT_TRUE(ran.load());
}

// A Runnable target belongs to the thread's state: it lives while its
// thread runs, even past the Thread object, and is deleted once.
TEST(BaseThread, RunnableTargetLivesUntilItsThreadEnds) {
    // State shared by the test thread and the target, all guarded by mu. deleted counts destructor
    // calls, so the test can see exactly when the thread's state frees a target.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false, running = false;
        int deleted = 0;
    } shared;
    struct Target : Runnable {
        explicit Target(Shared& s) : s_(s) {}
        ~Target() override {
            std::lock_guard<std::mutex> lock(s_.mu);
            ++s_.deleted;
            s_.cv.notify_all();
        }
        void run() override {
            std::unique_lock<std::mutex> lock(s_.mu);
            s_.running = true;
            s_.cv.notify_all();
            // run() blocks here until the test sets release, which keeps the thread alive after
            // its Thread object is destroyed.
            s_.cv.wait(lock, [&] { return s_.release; });
        }
        Shared& s_;
    };

    {  // never started: deleted with the Thread
        Thread idle(new Target(shared));
    }
    // A Thread that was never started deletes its target when it is destroyed, exactly once.
    EXPECT_EQ(shared.deleted, 1);

    {
        Thread t(new Target(shared), "runnable");
        ASSERT_EQ(t.start(), 0);
        std::unique_lock<std::mutex> lock(shared.mu);
        // Waits until run() has begun, so the Thread leaving scope below is destroyed while its
        // thread is still inside run().
        ASSERT_TRUE(shared.cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared.running; }));
    }  // the Thread goes while run() still runs
    std::unique_lock<std::mutex> lock(shared.mu);
    // With run() still blocked, the second target is not yet deleted: the count of 1 comes only
    // from the idle Thread.
    EXPECT_EQ(shared.deleted, 1);
    shared.release = true;
    shared.cv.notify_all();
    // Releasing run() lets the thread end, and only then is the second target deleted, bringing
    // the count to 2.
    ASSERT_TRUE(shared.cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared.deleted == 2; }));

    std::atomic<int> calls{0};
    // RunnableFunctor wraps a callable as a Runnable; one start and one join call it exactly once.
    Thread functor(new RunnableFunctor([&] { ++calls; }));
    ASSERT_EQ(functor.start(), 0);
    EXPECT_EQ(functor.join(), 0);
    EXPECT_EQ(calls.load(), 1);
}

TEST(BaseThread, JoinFromTheThreadItselfReportsDeadlock) {
    Thread* self = nullptr;
    std::atomic<int> result{-1};
    Thread t([&] { result = self->join(); });
    // self is set after construction but before start, so the target never reads a null pointer.
    // result starts at -1 so the loop below can tell when join's answer has been stored.
    self = &t;
    ASSERT_EQ(t.start(), 0);
    while (result.load() == -1) std::this_thread::yield();
    EXPECT_EQ(result.load(), EDEADLK);
    // After the check, the test thread reaps the thread with an ordinary join.
    t.join();
}

TEST(BaseBuffers, GrowthAndClippedWrites) {
    AutoBuffer a(128);
    // Asking for 129 bytes from a 128-byte buffer grows it to 256. The bytes after the 129
    // requested must read as zero.
    a.AllocWrite(129);
    EXPECT_EQ(a.Capacity(), 256u);
    const unsigned char* p = static_cast<const unsigned char*>(a.Ptr());
    for (size_t i = 129; i < 256; ++i) ASSERT_EQ(p[i], 0) << i;

    char area[50];
    std::string hundred(100, 'q');
    PtrBuffer b(area, 50, 50);
    // Writing 100 bytes at offset 40 into the 50-byte area keeps only the first 10, so the length
    // stops at the 50-byte limit and nothing is written past the area.
    b.Write(hundred.data(), hundred.size(), 40);
    EXPECT_EQ(b.Length(), 50u);
    EXPECT_EQ(std::string(area + 40, 10), std::string(10, 'q'));
}

// ExtractFileName keeps what follows the last slash or backslash. A path ending in a separator
// stays whole, and null gives an empty string.
TEST(BaseFileNames, ExtractFileName) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {{"/a/b/c.cc", "c.cc"},
                 {"a\\b\\c.cc", "c.cc"},
                 {"dir/", "dir/"},
                 {"c.cc", "c.cc"},
                 {nullptr, ""}};
    for (const Case& c : cases) EXPECT_STREQ(ExtractFileName(c.path), c.want);
    char name[64];
    // Only the bare method name is kept: the return type, the namespace and class qualifiers and
    // the parameter list are dropped.
    ExtractFunctionName("void ns::Class::Method(int)", name, sizeof(name));
    EXPECT_STREQ(name, "Method");
}

// g_written collects each line the appender receives. DropAll, used as the filter, returns 0 so
// that every record is dropped before the appender.
std::vector<std::string> g_written;
void Capture(const QuillerInfo_t*, const char* log) { g_written.push_back(log); }
int DropAll(QuillerInfo_t*, const char*) { return 0; }

TEST(RecordFront, LevelFilterAndEmptyRecords) {
    // At kLevelNone even Fatal is not enabled, and only kLevelNone itself passes. The Quiller
    // records below still reach the appender at this level, as the final check expects.
    quiller_SetLevel(kLevelNone);
    EXPECT_FALSE(quiller_IsEnabledFor(kLevelFatal));
    EXPECT_TRUE(quiller_IsEnabledFor(kLevelNone));

    quiller_SetAppender(&Capture);
    g_written.clear();
    { Quiller q(kLevelInfo, "t"); }  // empty message: nothing
    { Quiller(kLevelInfo, "t") << "one"; }
    quiller_SetFilter(&DropAll);
    { Quiller(kLevelInfo, "t") << "dropped"; }
    quiller_SetFilter(nullptr);
    { Quiller(kLevelInfo, "t")("%s-%d", "two", 2); }
    quiller_SetAppender(nullptr);
    EXPECT_EQ(g_written, (std::vector<std::string>{"one", "two-2"}));
    // Puts the level back to verbose for the tests that follow in the same process.
    quiller_SetLevel(kLevelVerbose);
}

}  // namespace

#include "tamsel/comm/strutil.h"

namespace {

TEST(StrUtil, Table) {
    struct Case {
        std::string got, want;
        const char* why;
    } cases[] = {
        {strutil::URLEncode("a b*~"), "a+b*%7E", "blank, star, tilde"},
        {strutil::Hex2Str("\x01\xab", 2), "01ab", "lower-case hex"},
        {strutil::Str2Hex("01ab", 4), std::string("\x01\xab", 2), "back to bytes"},
        {strutil::Str2Hex(std::string(1026, 'a').c_str(), 1026), "", "too long"},
        {strutil::ReplaceChar("a@b@c"), "a.b.c", "default characters"},
        {strutil::GetFileNameFromPath("/x/y.cc"), "y.cc", "file name"},
    };
    // The 1026-digit input to Str2Hex is too long and gives an empty result rather than bytes.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
    std::string s = "  Mixed Case \t";
    EXPECT_EQ(strutil::ToLower(strutil::Trim(s)), "mixed case");
    std::vector<std::string> parts;
    // SplitToken skips the empty pieces before, between and after separators, so ",,a,,b," gives
    // only "a" and "b".
    EXPECT_TRUE(strutil::SplitToken(",,a,,b,", ",", parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
    // The search ignores case and returns the offset, 6 for "WORLD" here, or size_t(-1) when
    // nothing matches.
    EXPECT_EQ(strutil::ci_find_substr("Hello World", "WORLD"), 6u);
    EXPECT_EQ(strutil::ci_find_substr("Hello", "x"), static_cast<size_t>(-1));
    // An empty prefix matches any string. A suffix longer than the string never matches.
    EXPECT_TRUE(strutil::StartsWith("abc", ""));
    EXPECT_TRUE(strutil::EndsWith("abc", "bc"));
    EXPECT_FALSE(strutil::EndsWith("c", "bc"));
}

}  // namespace
