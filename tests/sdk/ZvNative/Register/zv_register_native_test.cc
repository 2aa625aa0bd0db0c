// The registration bridge against the fake engine: results and errors of the
// three request operations, the environment, the cache callbacks through a
// weak delegate, and the message sending with its retries.
#include "sdk/ZvNative/Register/zv_register_native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/fake_register_engine.h"

namespace zvacc::test {
namespace {

// Keeps the cache text in memory. writes records every attempted write, including refused ones,
// and accept decides both whether a write is stored and what it returns.
class MemoryCache : public ZvRegisterNativeDelegate {
  public:
    std::optional<std::string> text;
    bool accept = true;
    std::vector<std::string> writes;
    std::optional<std::string> getCacheContent() override { return text; }
    bool setCacheContent(const std::string &t) override {
        writes.push_back(t);
        // A refused write leaves text unchanged, so a test can tell that the engine heard false
        // while the stored text stayed as it was.
        if (accept) text = t;
        return accept;
    }
};

class ZvRegisterNativeTest : public SdkFixture {
  protected:
    // The fake is made the current engine before the bridge is created, because the creation test
    // expects the bridge to be the fake's registerContext.
    void SetUp() override {
        SdkFixture::SetUp();
        fake = std::make_shared<FakeRegisterEngine>();
        engine = fake;
        ZvEngineApi::setCurrent(fake);
        cache = std::make_shared<MemoryCache>();
        bridge = ZvRegisterNative::initWithDelegate(cache);
    }
    using Op = ZvResult<std::string> (ZvRegisterNative::*)(const std::string &, int64_t);
    std::shared_ptr<FakeRegisterEngine> fake;
    std::shared_ptr<MemoryCache> cache;
    std::shared_ptr<ZvRegisterNative> bridge;
};

// Each entry pairs the engine function name the fake records with the bridge method expected to
// call it; the tests loop over all three.
struct OpCase {
    const char *fn;
    ZvResult<std::string> (ZvRegisterNative::*op)(const std::string &, int64_t);
};
const OpCase kOps[] = {
    {"ZvRegister", &ZvRegisterNative::registerWithRequestJson},
    {"ZvMultiRegister", &ZvRegisterNative::multiRegisterWithRequestJson},
    {"GetSlaConfig", &ZvRegisterNative::getSlaConfigWithRequestJson},
};

TEST_F(ZvRegisterNativeTest, RegistersAsTheEngineContextAtCreation) {
    EXPECT_EQ(fake->registerContext, bridge.get());
}

TEST_F(ZvRegisterNativeTest, EachOperationPassesRequestEnvAndTimeoutAndAnswersTheText) {
    for (const auto &c : kOps) {
        // Cleared for each operation, so regCalls[0] is always the call just made.
        fake->regCalls.clear();
        fake->script(c.fn, {0, std::string("reply of ") + c.fn, "", std::nullopt});
        // Calls through the member pointer; the request text and the timeout 7 must reach the fake
        // unchanged.
        auto r = ((*bridge).*c.op)("{\"q\":1}", 7);
        ASSERT_TRUE(r) << c.fn;
        EXPECT_EQ(*r.value, std::string("reply of ") + c.fn);
        ASSERT_EQ(fake->regCalls.size(), 1u);
        EXPECT_EQ(fake->regCalls[0].fn, c.fn);
        EXPECT_EQ(fake->regCalls[0].request, "{\"q\":1}");
        EXPECT_EQ(fake->regCalls[0].env, 0) << "production unless updateEnv was called";
        EXPECT_EQ(fake->regCalls[0].timeout, 7);
    }
    // After updateEnv(-1), the next call carries env -1 instead of 0.
    bridge->updateEnv(-1);
    fake->script("ZvRegister", {0, "x", "", std::nullopt});
    ASSERT_TRUE(bridge->registerWithRequestJson("{}", 3));
    EXPECT_EQ(fake->regCalls.back().env, -1);
}

TEST_F(ZvRegisterNativeTest, NegativeResultIsTheEngineErrorWithItsLastText) {
    struct {
        int rc;
        const char *text;
        std::optional<std::string> reason;
    } cases[] = {
        {-28, "no access point answered", "no access point answered"},
        {-12, "http error 12", "http error 12"},
        {-1007, "", "error empty"},  // the engine has no text
    };
    // For every operation and every negative code, the error carries that code and takes the
    // engine's last text as its failure reason. When that text is empty, the reason becomes "error
    // empty", as the -1007 case shows.
    for (const auto &op : kOps)
        for (const auto &c : cases) {
            // The engine's {"Code": rc} output is not used.
            fake->script(op.fn, {c.rc, "{\"Code\": " + std::to_string(c.rc) + "}", c.text,
                                 std::nullopt});
            auto r = ((*bridge).*op.op)("{}", 5);
            ASSERT_FALSE(r) << op.fn << " " << c.rc;
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->code(), c.rc);
            EXPECT_EQ(r.error->domain(), kZvErrorDomain);
            EXPECT_EQ(r.error->localizedFailureReason(), c.reason);
        }
}

TEST_F(ZvRegisterNativeTest, SlaResultZeroWithoutTextIsAFailure) {
    // Result 0 with no output written still fails, and the description names the missing SLA
    // configuration.
    fake->script("GetSlaConfig", {0, std::nullopt, "", std::nullopt});
    auto r = bridge->getSlaConfigWithRequestJson("{}", 5);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error->localizedDescription().find("no SLA configuration"), std::string::npos);
    // An empty text that was written is the engine's answer, not a missing one.
    fake->script("GetSlaConfig", {0, std::string(""), "", std::nullopt});
    auto empty = bridge->getSlaConfigWithRequestJson("{}", 5);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty.value, "");
}

TEST_F(ZvRegisterNativeTest, CacheCallbacksReachTheDelegateWhileItLives) {
    cache->text = "cached text";
    // The fake reads the cache before answering and then writes "new text" through the bridge;
    // cacheSeen and cacheWriteOk record what it got back.
    fake->script("ZvRegister", {0, "ok", "", std::string("new text")});
    ASSERT_TRUE(bridge->registerWithRequestJson("{}", 5));
    EXPECT_EQ(fake->regCalls[0].cacheSeen, "cached text");
    EXPECT_TRUE(fake->regCalls[0].cacheWriteOk);
    EXPECT_EQ(cache->text, "new text");

    // A delegate that refuses the write: the engine hears false.
    cache->accept = false;
    fake->script("ZvMultiRegister", {0, "ok", "", std::string("refused")});
    ASSERT_TRUE(bridge->multiRegisterWithRequestJson("{}", 5));
    EXPECT_FALSE(fake->regCalls[1].cacheWriteOk);

    // Released by its owner: empty cache, every write fails.
    std::weak_ptr<MemoryCache> weak = cache;
    cache.reset();
    ASSERT_TRUE(weak.expired());
    fake->script("ZvRegister", {0, "ok", "", std::string("lost")});
    ASSERT_TRUE(bridge->registerWithRequestJson("{}", 5));
    EXPECT_EQ(fake->regCalls[2].cacheSeen, std::nullopt);
    EXPECT_FALSE(fake->regCalls[2].cacheWriteOk);
}

TEST_F(ZvRegisterNativeTest, CallbacksServeTheCallingBridgeNotTheLastOneMade) {
    cache->text = "first's";
    auto other = std::make_shared<MemoryCache>();
    other->text = "second's";
    // Creating a second bridge moves the engine's registerContext to it, as asserted next, yet the
    // first bridge's call still reads and writes only its own delegate.
    auto second = ZvRegisterNative::initWithDelegate(other);
    ASSERT_EQ(fake->registerContext, second.get());
    fake->script("ZvRegister", {0, "ok", "", std::string("to first")});
    ASSERT_TRUE(bridge->registerWithRequestJson("{}", 5));
    EXPECT_EQ(fake->regCalls[0].cacheSeen, "first's");
    EXPECT_EQ(cache->text, "to first");
    EXPECT_EQ(other->text, "second's");

    // The engine's context gone: a later call of the first bridge still works.
    second.reset();
    fake->script("ZvRegister", {0, "ok", "", std::nullopt});
    ASSERT_TRUE(bridge->registerWithRequestJson("{}", 5));
    EXPECT_EQ(fake->regCalls[1].cacheSeen, "to first");
}

TEST_F(ZvRegisterNativeTest, SendMessageRetriesUpToFourAttempts) {
    struct {
        std::vector<int> results;
        size_t attempts;
        size_t lines;  // one per failure, one per retry
    } cases[] = {
        {{}, 1, 0},
        {{-3, 0}, 2, 2},
        {{-3, -3, -3, -3, -3}, 4, 7},
    };
    // Traces: {} gives one attempt and no lines. {-3,0} fails once, retries and succeeds, so 2
    // attempts and 1 failure plus 1 retry make 2 lines. With five failures scripted, only four
    // attempts are made, so 4 failures plus 3 retries make 7 lines and the fifth result is never
    // used.
    for (const auto &c : cases) {
        fake->sent.clear();
        fake->sendResults = c.results;
        std::vector<std::string> lines;
        ZvRegisterNative::sendMessage("uuid: dev-1 msg", false,
                                      [&](const std::string &l) { lines.push_back(l); });
        EXPECT_EQ(fake->sent.size(), c.attempts);
        for (auto &s : fake->sent) EXPECT_EQ(s, "uuid: dev-1 msg");
        EXPECT_EQ(lines.size(), c.lines);
        // No log line may contain the device id taken from the message text.
        for (auto &l : lines) EXPECT_EQ(l.find("dev-1"), std::string::npos) << l;
    }
}

// The overload without the flag reports its lines from another thread, so ran is guarded by the
// mutex and done is atomic.
TEST_F(ZvRegisterNativeTest, SendMessageAsyncRunsOffTheCallersThread) {
    std::atomic<bool> done{false};
    std::thread::id ran;
    // One scripted failure guarantees at least one line for the test to wait on; the retry after
    // it is the second attempt awaited at the end.
    fake->sendResults = {-3};
    std::mutex mu;
    ZvRegisterNative::sendMessage("m", [&](const std::string &) {
        std::lock_guard<std::mutex> lock(mu);
        ran = std::this_thread::get_id();
        done = true;
    });
    // Polls up to 500 times at 10 ms each, about five seconds, for the first line.
    for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_NE(ran, std::this_thread::get_id());
    }
    // Let the worker finish its second attempt before the fake goes away.
    for (int i = 0; i < 500 && fake->sentCount() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace zvacc::test
