// The session's timer period for a statistics interval, and when the
// watchdog takes an established session as deaf.
#include "session/zv_session_looper.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "support/log_capture.h"
#include "utils/message_loop.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

namespace {

TEST(SessionPeriod, OneToFiveSecondsAsAskedElseFive) {
    struct {
        uint64_t interval, period_us;
    } cases[] = {{0, 5000000}, {1, 1000000}, {3, 3000000}, {5, 5000000}, {6, 5000000},
                 {10, 5000000}};
    for (const auto &c : cases) EXPECT_EQ(c.period_us, session_period_us(c.interval)) << c.interval;
}

// Each wait counts on its own; a wait of exactly the limit is still
// allowed, and 0 means nothing waits.
TEST(SessionDeaf, AnyWaitLongerThanTheLimitMakesTheSessionDeaf) {
    const uint64_t t = 100000000, lim = ZV_SESSION_DEAF_US;
    const struct {
        const char *why;
        uint64_t unanswered, call, down;
        const char *deaf;  // nullptr: not deaf
    } cases[] = {
        {"nothing waits", 0, 0, 0, nullptr},
        {"a short blackhole", t - 2000000, t - 3000000, 0, nullptr},
        {"exactly the limit", t - lim, t - lim, t - lim, nullptr},
        {"no path answered", t - lim - 1, 0, 0, "no path answered"},
        {"paths answer, the control stream does not", t - 1000, t - lim - 1, 0,
         "the control stream's calls went unanswered"},
        {"no control stream", 0, 0, t - lim - 1, "no control stream could be opened"},
        {"a time after now (another clock read first)", t + 5, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const session_deafness d = session_deaf(t, c.unanswered, c.call, c.down);
        if (!c.deaf) {
            EXPECT_EQ(nullptr, d.why);
            continue;
        }
        ASSERT_NE(nullptr, d.why);
        EXPECT_STREQ(c.deaf, d.why);
        EXPECT_EQ(t - lim - 1, d.since);
    }
}

// After a pause the node's back-off may hold its answers for about as long
// as the pause lasted: the grace runs the usual bound plus the pauses'
// length (at most a minute) from the pause's end, pauses before its end
// add up, and once it has run out a new pause counts afresh.
TEST(SessionPauseGrace, GivesTheNodesBackOffAsLongAsThePausesLasted) {
    const uint64_t s = 1000000, deaf = ZV_SESSION_DEAF_US, most = ZV_SESSION_BACKOFF_GRACE_MAX_US;
    const struct {
        const char *what;
        std::vector<std::tuple<uint64_t, bool, uint64_t>> runs;  // now, cut off, grace until
    } cases[] = {
        {"never cut off", {{1 * s, false, 0}, {100 * s, false, 0}}},
        {"a pause of 35 s",
         {{10 * s, true, 0},
          {45 * s, true, 0},
          {46 * s, false, 45 * s + deaf + 35 * s},
          {90 * s, false, 45 * s + deaf + 35 * s},
          {91 * s, false, 0},
          {92 * s, false, 0}}},
        {"a pause longer than the longest back-off",
         {{10 * s, true, 0}, {210 * s, true, 0}, {211 * s, false, 210 * s + deaf + most}}},
        {"two pauses within the grace add up",
         {{10 * s, true, 0},
          {30 * s, true, 0},
          {31 * s, false, 30 * s + deaf + 20 * s},
          {35 * s, true, 0},
          {55 * s, true, 0},
          {56 * s, false, 55 * s + deaf + 40 * s}}},
        {"a pause after the grace ran out counts afresh",
         {{10 * s, true, 0},
          {20 * s, true, 0},
          {21 * s, false, 20 * s + deaf + 10 * s},
          {41 * s, false, 0},
          {50 * s, true, 0},
          {55 * s, true, 0},
          {56 * s, false, 55 * s + deaf + 5 * s}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        session_pause p;
        for (const auto &[now, offline, until] : c.runs)
            EXPECT_EQ(until, session_pause_grace(&p, now, offline)) << "at " << now / s << " s";
    }
}

// Name lookups with no control stream to be asked on: resolved by the
// caller at once, unless an authenticated connection was lost and its
// successor is being made. Then they wait (a reset for the new engine
// keeps them), and when no session signs in within the wait, each
// continuation runs once with no address and the wait is over.
class SessionLookupWait : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.loop = init_message_loop();
        ASSERT_NE(nullptr, ctx_.loop);
        mpq_engine_init_settings(&ctx_.settings, 0);  // an engine client's defaults
        s_.engine = &ctx_;
        s_.alive = std::make_shared<session_alive>();
        s_.authenticated = 1;
        s_.lookup_wait_us = 200000;
        answers_.clear();
    }
    void TearDown() override {
        OnLoop([&] {  // what the session's teardown would release
            if (s_.lookup_expiry) remove_message(s_.lookup_expiry);
            if (s_.lookup_deadline) event_free(s_.lookup_deadline);
        });
        s_.alive->alive = false;
        destroy_message_loop(ctx_.loop);
    }
    // Runs f on the loop, as everything of the session does.
    template <typename F>
    void OnLoop(F f) {
        struct call {
            F *f;
            static void *run(void *arg) {
                (*static_cast<call *>(arg)->f)();
                return arg;
            }
        } c{&f};
        ASSERT_NE(nullptr, sync_message_notify(ctx_.loop, call::run, &c));
    }
    int Ask(const char *name) {
        lookup l;
        l.continuation = [](message_body_t *, uint8_t, uint32_t addr, uint16_t, const lookup *lk) {
            answers_.push_back({lk->name, addr});
        };
        l.name = name;
        int rc = 0;
        OnLoop([&] { rc = send_lookup_ip(&s_, l); });
        return rc;
    }
    size_t Answers() {
        size_t n = 0;
        OnLoop([&] { n = answers_.size(); });
        return n;
    }

    zv_quic_ctx ctx_;
    session_looper s_;
    static std::vector<std::pair<std::string, uint32_t>> answers_;  // loop thread
};
std::vector<std::pair<std::string, uint32_t>> SessionLookupWait::answers_;

TEST_F(SessionLookupWait, NoStreamAndNoReconnectionResolvesAtOnce) {
    EXPECT_EQ(ZV_CLIENT_NO_STREAM, Ask("a.test"));
    EXPECT_EQ(0u, s_.lookups.size());
    EXPECT_EQ(0u, Answers());  // the caller resolves it itself
}

// The lookups kept for the new session are as many as dials may wait for a
// stream: one more is refused (the caller answers reply 1), not kept and
// not resolved here; the kept ones are not disturbed by it.
TEST_F(SessionLookupWait, LookupsKeptForTheNewSessionStayWithinTheWaitingBound) {
    LogCapture log("warn");
    ctx_.settings.cfg_max_delayed_streams = 2;
    ctx_.settings.cfg_delayed_stream_wait = 30000;
    OnLoop([&] { session_reconnecting(&s_); });
    EXPECT_EQ(0, Ask("a.test"));
    EXPECT_EQ(0, Ask("b.test"));
    EXPECT_EQ(ZV_LOOKUP_REFUSED, Ask("c.test"));
    EXPECT_EQ(ZV_LOOKUP_REFUSED, Ask("d.test"));
    OnLoop([&] {
        EXPECT_EQ(2u, s_.lookups.size());
        EXPECT_TRUE(answers_.empty());
    });
    EXPECT_TRUE(log.contains("lookup refused: 2 lookups wait for the control stream already"));
}

TEST_F(SessionLookupWait, LookupsWaitForTheNewSessionThenAreResolvedHere) {
    LogCapture log("warn");
    OnLoop([&] { session_reconnecting(&s_); });
    EXPECT_EQ(0, Ask("a.test"));
    OnLoop([&] { reset_session(&s_); });  // the engine starts over
    EXPECT_EQ(0, Ask("b.test"));
    EXPECT_EQ(0u, Answers());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Answers() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // no second run
    OnLoop([&] {
        ASSERT_EQ(2u, answers_.size());
        EXPECT_EQ("a.test", answers_[0].first);
        EXPECT_EQ("b.test", answers_[1].first);
        for (const auto &a : answers_) EXPECT_EQ(0u, a.second);
        EXPECT_TRUE(s_.lookups.empty());
        EXPECT_FALSE(s_.reconnecting);
        EXPECT_EQ(nullptr, s_.lookup_expiry);
    });
    EXPECT_TRUE(log.contains("no new session within 200 ms: 2 name lookups resolved here"));
    EXPECT_EQ(ZV_CLIENT_NO_STREAM, Ask("c.test"));  // the wait is over
}

}  // namespace
