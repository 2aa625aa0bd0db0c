// The control-stream reply reader against the node's real Go control service
// (net/rpc over gob on loopback TCP): the bytes Go writes are fed as they come
// and again cut at every point.
#include "session/zv_control_reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/src/session/go_control_fixture.h"
#include "utils/zv_gob_rpc.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Call {
    int method;
    uint64_t seq;
    const char *arg;
};

const char *MethodName(int m) {
    return m == ZV_RPC_AUTH ? "Control.Auth"
           : m == ZV_RPC_HEARTBEAT ? "Control.Heartbeat"
                                   : "Control.LookupIP";
}

class ControlReplyTest : public GoControlServiceTest {
  protected:
    // Writes the calls in one write, with the definitions this stream lacks,
    // and registers them as awaiting.
    void Send(std::initializer_list<Call> calls) {
        Bytes out;
        for (const Call &c : calls) {
            uint8_t buf[1024];
            const int n = zv_gob_rpc_call(buf, sizeof buf, &defs_, c.method, c.seq, c.arg);
            ASSERT_GT(n, 0);
            out.insert(out.end(), buf, buf + n);
            calls_.sent(c.seq, MethodName(c.method));
        }
        ASSERT_EQ((ssize_t)out.size(), write(fd_, out.data(), out.size()));
    }

    // Reads until `want` replies are complete (or the stream ends or stalls);
    // every reply must answer a call sent.
    std::vector<zv_control_reply> Receive(size_t want) {
        std::vector<zv_control_reply> got;
        while (got.size() < want) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            uint8_t buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            wire_.insert(wire_.end(), buf, buf + n);
            EXPECT_EQ(0, reader_.feed(buf, (size_t)n, [&](const zv_control_reply &r) {
                EXPECT_TRUE(calls_.answer(r)) << r.method << " seq " << r.seq;
                got.push_back(r);
            }));
        }
        return got;
    }

    // True when the node closed the stream.
    bool Closed() {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        uint8_t b;
        return read(fd_, &b, 1) == 0;
    }

    zv_gob_rpc_defs defs_{};
    zv_control_calls calls_;
    zv_control_reader reader_;
    Bytes wire_;
};

std::string Show(const std::vector<zv_control_reply> &rs) {
    std::string s;
    for (const auto &r : rs) {
        s += r.method + "#" + std::to_string(r.seq) + " err=" + r.error +
             " acc=" + std::to_string(r.accepted) + " ips=";
        for (const auto &ip : r.ips)
            for (unsigned char c : ip) s += std::to_string(c) + ".";
        s += ";";
    }
    return s;
}

// Feeds `wire` in the given chunk sizes (the last chunk takes the rest).
std::vector<zv_control_reply> Replay(const Bytes &wire, const std::vector<size_t> &cuts) {
    zv_control_reader r;
    std::vector<zv_control_reply> got;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t end = i < cuts.size() ? cuts[i] : wire.size();
        EXPECT_EQ(0, r.feed(wire.data() + at, end - at,
                            [&](const zv_control_reply &x) { got.push_back(x); }));
        at = end;
    }
    EXPECT_EQ(0u, r.held());
    return got;
}

void ExpectReplayable(const Bytes &wire, const std::vector<zv_control_reply> &want) {
    const std::string w = Show(want);
    EXPECT_EQ(w, Show(Replay(wire, {})));
    for (size_t cut = 0; cut <= wire.size(); cut++)
        ASSERT_EQ(w, Show(Replay(wire, {cut}))) << "cut at " << cut;
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < wire.size(); i++) bytewise.push_back(i);
    EXPECT_EQ(w, Show(Replay(wire, bytewise)));
    if (const char *dir = getenv("ZV_CONTROL_SEED_DIR")) {
        const std::string name = std::string(dir) + "/" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (FILE *f = fopen(name.c_str(), "wb")) {
            fwrite(wire.data(), 1, wire.size(), f);
            fclose(f);
        }
    }
}

// Go answers concurrent calls in any order; the reply carrying the Response
// definition is whichever is written first. Each reply finds its call by Seq.
TEST_F(ControlReplyTest, ConcurrentCallsAreMatchedBySeqWhateverTheirOrder) {
    Send({{ZV_RPC_AUTH, 0, "tok-good"},
          {ZV_RPC_HEARTBEAT, 1, nullptr},
          {ZV_RPC_LOOKUP, 2, "media.test"},
          {ZV_RPC_LOOKUP, 3, "unknown.test"}});
    const auto got = Receive(4);
    ASSERT_EQ(4u, got.size()) << Show(got);
    EXPECT_EQ(0u, calls_.awaiting());
    for (const auto &r : got) {
        EXPECT_EQ("", r.error) << r.method;
        if (r.seq == 0) {
            EXPECT_TRUE(r.accepted);
        } else if (r.seq == 2) {
            EXPECT_EQ(std::vector<std::string>{std::string("\x0a\x09\x08\x07", 4)}, r.ips);
        } else if (r.seq == 3) {
            EXPECT_TRUE(r.ips.empty());  // Go leaves the empty list out
        }
    }
    ExpectReplayable(wire_, got);
}

TEST_F(ControlReplyTest, RefusedTokenCarriesTheNodesText) {
    Send({{ZV_RPC_AUTH, 0, "tok-bad"}});
    const auto got = Receive(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Control.Auth", got[0].method);
    EXPECT_EQ("token refused", got[0].error);
    EXPECT_FALSE(got[0].accepted);
    // The stream stays usable after a refusal (the body is Go's empty struct).
    Send({{ZV_RPC_AUTH, 1, "tok-good"}});
    const auto again = Receive(1);
    ASSERT_EQ(1u, again.size());
    EXPECT_TRUE(again[0].accepted);
    ExpectReplayable(wire_, {got[0], again[0]});
}

// Go drops a stream that defines a type twice, so each call carries only the
// definitions the stream lacks, whatever the order and however often Auth is
// retried.
TEST_F(ControlReplyTest, DefinitionsGoOutOncePerStreamInAnyOrder) {
    Send({{ZV_RPC_LOOKUP, 1, "media.test"}});
    Send({{ZV_RPC_HEARTBEAT, 2, nullptr}});
    Send({{ZV_RPC_AUTH, 0, "tok-good"}});
    Send({{ZV_RPC_AUTH, 3, "tok-good"}});
    Send({{ZV_RPC_HEARTBEAT, 4, nullptr}, {ZV_RPC_LOOKUP, 5, "media.test"}});
    const auto got = Receive(6);
    EXPECT_EQ(6u, got.size()) << Show(got);
    EXPECT_EQ(0u, calls_.awaiting());
}

TEST_F(ControlReplyTest, RepeatedDefinitionMakesGoDropTheStream) {
    uint8_t buf[1024];
    const int n = zv_gob_rpc_auth(buf, sizeof buf, "tok-good");
    ASSERT_GT(n, 0);
    ASSERT_EQ(n, write(fd_, buf, n));
    calls_.sent(0, "Control.Auth");
    ASSERT_EQ(1u, Receive(1).size());
    ASSERT_EQ(n, write(fd_, buf, n));
    EXPECT_TRUE(Closed());
}

TEST_F(ControlReplyTest, ReplyToNoCallOrAnotherMethodIsNotTaken) {
    zv_control_calls calls;
    calls.sent(1, "Control.Heartbeat");
    zv_control_reply r;
    r.seq = 1;
    r.method = "Control.LookupIP";
    EXPECT_FALSE(calls.answer(r));
    r.seq = 2;
    r.method = "Control.Heartbeat";
    EXPECT_FALSE(calls.answer(r));
    r.seq = 1;
    EXPECT_TRUE(calls.answer(r));
    EXPECT_FALSE(calls.answer(r));  // answered once
}

// Damage to a stream Go wrote: the reader stops (the stream is reopened), it
// never reads past its input, and a reset reader starts afresh.
TEST_F(ControlReplyTest, DamagedStreamsBreakTheReader) {
    Send({{ZV_RPC_AUTH, 0, "tok-good"}, {ZV_RPC_HEARTBEAT, 1, nullptr}});
    ASSERT_EQ(2u, Receive(2).size());
    const Bytes wire = wire_;
    const size_t first = (size_t)wire[0] + 1;  // the first message (a definition)
    Bytes twice(wire.begin(), wire.begin() + (ptrdiff_t)first);
    twice.insert(twice.end(), wire.begin(), wire.end());
    const struct {
        Bytes bytes;
        const char *why;
    } cases[] = {
        {twice, "a type defined twice"},
        {{0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "a length of nine bytes"},
        {{0xFD, 0x10, 0x00, 0x00}, "a message above the limit"},
        {{0x00}, "an empty message"},
        {{0x03, 0xFF, 0x8C, 0x00}, "a value of an undefined type"},
        {{0x03, 0x7F, 0x08, 0x00}, "a definition of an unknown kind"},
    };
    for (const auto &tc : cases) {
        zv_control_reader r;
        int replies = 0;
        EXPECT_EQ(-1, r.feed(tc.bytes.data(), tc.bytes.size(), [&](const zv_control_reply &) {
            replies++;
        })) << tc.why;
        EXPECT_TRUE(r.broken()) << tc.why;
        EXPECT_EQ(-1, r.feed(wire.data(), wire.size(), [&](const zv_control_reply &) {
            replies++;
        })) << tc.why;
        EXPECT_EQ(0, replies) << tc.why;
        r.reset();
        EXPECT_EQ(0, r.feed(wire.data(), wire.size(), [&](const zv_control_reply &) {
            replies++;
        })) << tc.why;
        EXPECT_EQ(2, replies) << tc.why;
    }
    // A stream cut short only waits for the rest.
    zv_control_reader r;
    EXPECT_EQ(0, r.feed(wire.data(), wire.size() - 1, [](const zv_control_reply &) {}));
    EXPECT_FALSE(r.broken());
    EXPECT_GT(r.held(), 0u);
}

// A type definition's id is negated to give the type: only Go's user ids
// (9 up to the int32 maximum) are taken; below, above and -2^63 (which has no
// negation) break the stream.
TEST(ControlReplyIds, DefinitionIdsOutsideGosUserRangeBreakTheReader) {
    // wireType {SliceT: {CommonType: {}, Elem: []byte}}
#define SLICE_OF_BYTES 0x02, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00
    const struct {
        Bytes bytes;
        int rc;
        const char *why;
    } cases[] = {
        {{0x09, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, "id -2^63"},
        {{0x0C, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, SLICE_OF_BYTES}, -1, "id -2^31"},
        {{0x0C, 0xFC, 0xFF, 0xFF, 0xFF, 0xFD, SLICE_OF_BYTES}, 0, "id -(2^31-1)"},
        {{0x08, 0x11, SLICE_OF_BYTES}, 0, "id -9, the first user id"},
        {{0x08, 0x0F, SLICE_OF_BYTES}, -1, "id -8, a built-in one"},
    };
#undef SLICE_OF_BYTES
    for (const auto &tc : cases) {
        zv_control_reader r;
        EXPECT_EQ(tc.rc, r.feed(tc.bytes.data(), tc.bytes.size(), [](const zv_control_reply &) {}))
            << tc.why;
        EXPECT_EQ(tc.rc != 0, r.broken()) << tc.why;
        EXPECT_EQ(0u, r.held()) << tc.why;
    }
}

// A callback that reopens the stream (resets the reader) ends the delivery of
// the old stream's replies.
TEST_F(ControlReplyTest, ResetFromTheCallbackStopsDelivery) {
    Send({{ZV_RPC_HEARTBEAT, 1, nullptr}, {ZV_RPC_HEARTBEAT, 2, nullptr}});
    ASSERT_EQ(2u, Receive(2).size());
    zv_control_reader r;
    int replies = 0;
    EXPECT_EQ(0, r.feed(wire_.data(), wire_.size(), [&](const zv_control_reply &) {
        replies++;
        r.reset();
    }));
    EXPECT_EQ(1, replies);
    EXPECT_EQ(0u, r.held());
}

}  // namespace
