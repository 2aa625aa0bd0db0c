// The control session's calls against the node's real Go control service over
// loopback TCP, with the session's clock driven by the test.
#include "session/zv_control_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/src/session/go_control_fixture.h"

namespace {

class ControlSessionTest : public GoControlServiceTest {
  protected:
    zv_control_io Io() {
        zv_control_io io;
        io.send = [this](const uint8_t *p, size_t n) {
            sends_++;
            return write(fd_, p, n) == (ssize_t)n ? 0 : -1;
        };
        io.on_auth_done = [this](int state) { auth_.push_back(state); };
        io.on_lookup = [this](uint64_t cookie, uint32_t addr) { lookups_[cookie] = addr; };
        return io;
    }

    // Reads replies into the session until done() holds or 5 s pass quietly.
    void Pump(zv_control_session *s, const std::function<bool()> &done) {
        while (!done()) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            uint8_t buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            ASSERT_EQ(0, s->on_read(buf, (size_t)n));
        }
    }

    int sends_ = 0;
    std::vector<int> auth_;
    std::map<uint64_t, uint32_t> lookups_;
};

uint32_t Ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST_F(ControlSessionTest, AcceptedTokenAuthenticatesAndLookupsAreAnswered) {
    zv_control_session s(Io());
    ASSERT_EQ(0, s.open("tok-good", 1000));
    // Sent before the Auth reply: the node answers the three concurrently.
    ASSERT_EQ(0, s.lookup("media.test", 7, 2000));
    ASSERT_EQ(0, s.lookup("unknown.test", 8, 3000));
    EXPECT_EQ(1000u, s.oldest_unanswered()) << "Auth waits longest";
    Pump(&s, [&] { return !auth_.empty() && lookups_.size() == 2; });
    EXPECT_EQ(0u, s.oldest_unanswered()) << "every call answered";
    EXPECT_EQ(std::vector<int>{ZV_AUTH_OK}, auth_);
    EXPECT_TRUE(s.authenticated());
    EXPECT_EQ(Ip("10.9.8.7"), lookups_[7]);
    EXPECT_EQ(0u, lookups_[8]);  // no address: the caller resolves locally
    EXPECT_EQ(0u, s.pending_lookups());
}

TEST_F(ControlSessionTest, RefusedTokenIsReportedAtOnceWithTheNodesText) {
    zv_control_session s(Io());
    ASSERT_EQ(0, s.open("tok-bad", 1000));
    Pump(&s, [&] { return !auth_.empty(); });
    EXPECT_EQ(std::vector<int>{ZV_AUTH_REFUSED}, auth_);
    EXPECT_EQ("token refused", s.error_text());
    EXPECT_FALSE(s.authenticated());
}

// After the Auth reply the first heartbeat goes at the next check, then one
// every 10 s; the node keeps answering (no definition sent twice).
TEST_F(ControlSessionTest, HeartbeatsFollowTheClock) {
    zv_control_session s(Io());
    const uint64_t t0 = 1000000;
    ASSERT_EQ(0, s.open("tok-good", t0));
    Pump(&s, [&] { return !auth_.empty(); });
    ASSERT_EQ(ZV_AUTH_OK, s.auth_state());
    const struct {
        uint64_t at;
        int sends;
    } steps[] = {{t0 + 1000000, 2},  {t0 + 6000000, 2},  {t0 + 11000000, 3},
                 {t0 + 16000000, 3}, {t0 + 21000000, 4}, {t0 + 26000000, 4}};
    for (const auto &st : steps) {
        s.on_timer(st.at);
        EXPECT_EQ(st.sends, sends_) << "at " << st.at;
    }
    ASSERT_EQ(0, s.lookup("media.test", 9, t0 + 27000000));
    Pump(&s, [&] { return lookups_.count(9) != 0; });
    EXPECT_EQ(Ip("10.9.8.7"), lookups_[9]);
}

TEST_F(ControlSessionTest, NoAuthReplyTimesOutAfterFiveSeconds) {
    zv_control_io io = Io();
    io.send = [](const uint8_t *, size_t) { return 0; };  // the node never sees it
    zv_control_session s(io);
    ASSERT_EQ(0, s.open("tok-good", 0));
    s.on_timer(4990000);
    EXPECT_TRUE(auth_.empty());
    s.on_timer(5000000);
    EXPECT_EQ(std::vector<int>{ZV_AUTH_TIMEOUT}, auth_);
    EXPECT_EQ("auth timeout:5", s.error_text());
}

TEST_F(ControlSessionTest, UnsendableAuthIsReported) {
    zv_control_io io = Io();
    io.send = [](const uint8_t *, size_t) { return -1; };
    zv_control_session s(io);
    EXPECT_EQ(-1, s.open("tok-good", 0));
    EXPECT_EQ(std::vector<int>{ZV_AUTH_NOT_SENT}, auth_);
    EXPECT_EQ(-1001, s.lookup("media.test", 1, 1000));
}

// A node that never answers: however many calls go out, at most
// ZV_CONTROL_MAX_AWAITING await a reply. Lookups take every place but one
// and are never given up: one more is not sent (the caller keeps it) and
// none is answered behind the caller's back. Heartbeats then give up the
// oldest call that is not a lookup (the Auth first, then heartbeats).
TEST(ControlSessionBoundTest, UnansweredCallsStayBoundedAndLookupsAreNeverGivenUp) {
    std::vector<std::pair<uint64_t, uint32_t>> answered;
    int sent = 0;
    zv_control_io io;
    io.send = [&](const uint8_t *, size_t) { return sent++, 0; };
    io.on_auth_done = [](int) {};
    io.on_lookup = [&](uint64_t cookie, uint32_t addr) { answered.emplace_back(cookie, addr); };
    zv_control_session s(io);
    ASSERT_EQ(0, s.open("tok-good", 0));
    const size_t cap = ZV_CONTROL_MAX_AWAITING, n = 20 * cap;
    size_t taken = 0;
    for (uint64_t cookie = 1; cookie <= n; ++cookie) {
        const int before = sent;
        const int rc = s.lookup("never.test", cookie, 1000);
        ASSERT_TRUE(rc == 0 || rc == ZV_CONTROL_LOOKUPS_FULL) << rc;
        if (rc == 0) taken++;
        EXPECT_EQ(rc == 0 ? before + 1 : before, sent) << "a lookup not taken is not sent";
        ASSERT_LE(s.awaiting_calls(), cap);
    }
    EXPECT_EQ(cap - 2, taken) << "every place but the Auth's and one";
    EXPECT_FALSE(s.lookup_room());
    EXPECT_EQ(taken, s.pending_lookups());
    EXPECT_TRUE(answered.empty()) << "no lookup given up";
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(0, s.heartbeat(i));
        ASSERT_LE(s.awaiting_calls(), cap);
    }
    EXPECT_EQ(taken, s.pending_lookups());
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(cap, s.awaiting_calls());
}

}  // namespace
