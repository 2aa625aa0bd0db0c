// Datagram flows of the engine client: how payloads are cut into fragments,
// how received messages are unpacked, and UDP echoed through the test access
// node over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpq/conn/mpq_datagram.h"
#include "support/access_node.h"
#include "utils/message_loop.h"
#include "zv_api_internal.h"
#include "zv_engine.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

// Callback table the flows are created with; the unpacking test calls its on_datagram member
// directly, standing in for the connection that hands over received bytes.
extern const struct mpq_stream_if client_zvquic_stream_if;

namespace {

// Fills n bytes that depend on both index and seed. The i >> 8 term shifts each block of 256 bytes
// by one. For example, i = 0 gives seed and i = 256 gives seed + 1 (7 * 256 wraps to 0), so the
// blocks differ and a fragment copied from the wrong offset fails the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

// One delivery as seen by a callback; the bytes are copied so the record does not depend on the
// caller's buffer after the callback returns.
struct Received {
    uint32_t flow_id;
    void *user_data;
    int family;
    uint32_t addr;
    uint16_t port;
    std::vector<uint8_t> data;
};

// A flow made by the connection's own code path, announced through the
// callback table, without a connection.
class DatagramFlow : public ::testing::Test {
  protected:
    // Static trampoline: the user pointer is the fixture registered in SetUp's dial settings, so
    // every delivery for the flow is appended to received_ in arrival order.
    static void on_datagram(uint32_t id, void *user, int family, uint32_t addr, uint16_t port,
                            const uint8_t *data, size_t len) {
        auto *self = static_cast<DatagramFlow *>(user);
        self->received_.push_back({id, user, family, addr, port, {data, data + len}});
    }
    static void on_close(uint32_t id, void *user) {
        auto *self = static_cast<DatagramFlow *>(user);
        self->closed_.emplace_back(id, user);
    }

    void SetUp() override {
        ctx_.dg_dial = {htons(53), htonl(0x0A000001), this, on_datagram, on_close, UINT32_MAX};
        flow_ = mpq_datagram_new(7, nullptr, &client_zvquic_stream_if, &ctx_, 0);
        ASSERT_NE(flow_, nullptr);
        ASSERT_EQ(ctx_.dg_dial.new_flow_id, 7u);
    }
    void TearDown() override {
        // The flow may already be gone: ClosingFreesQueuedFragments destroys it itself and clears
        // flow_, and this check keeps TearDown from destroying it a second time.
        if (flow_) mpq_datagram_destroy(flow_);
    }

    // Walks the outgoing queue from head to tail, so the result lists the fragments in the order
    // they were queued.
    std::vector<const datagram_fragment *> fragments() const {
        std::vector<const datagram_fragment *> v;
        for (zv_list_node *n = flow_->dg_out_queue.head; n; n = n->next)
            v.push_back(static_cast<const datagram_fragment *>(n->data));
        return v;
    }

    zv_quic_ctx ctx_;
    mpq_datagram *flow_ = nullptr;
    std::vector<Received> received_;
    std::vector<std::pair<uint32_t, void *>> closed_;
};

// 1300 is the payload size per fragment used below, so the fragment count of a payload is
// ceil_div(total, 1300), rounded up.
TEST(CeilDiv, RoundsUp) {
    EXPECT_EQ(ceil_div(1, 1300), 1);
    EXPECT_EQ(ceil_div(1300, 1300), 1);
    EXPECT_EQ(ceil_div(1301, 1300), 2);
    EXPECT_EQ(ceil_div(2600, 1300), 2);
}

// An 11-byte header is written once, before the payload. The first fragment carries up to 1311
// bytes (header plus 1300), each later one up to 1300. For 4000 bytes, 4011 in all: 1311, 1300,
// 1300, 100 at offsets 0, 1311, 2611, 3911, with more set on all but the last.
TEST_F(DatagramFlow, PayloadsAreCutBehindOneHeader) {
    struct Frag {
        uint32_t size;
        uint8_t more;
        uint16_t offset;
    };
    const struct {
        size_t n;
        std::vector<Frag> frags;
    } cases[] = {
        {1, {{12, 0, 0}}},
        {1300, {{1311, 0, 0}}},
        {1301, {{1311, 1, 0}, {1, 0, 1311}}},
        {2600, {{1311, 1, 0}, {1300, 0, 1311}}},
        {4000, {{1311, 1, 0}, {1300, 1, 1311}, {1300, 1, 2611}, {100, 0, 3911}}},
        {65523, {}},  // checked by size below: the largest payload the offsets carry
    };
    // The first queued payload gets sequence 1, and each later one gets the next number. The queue
    // is emptied after every case, so fragments() only ever shows the current payload.
    uint32_t expected_seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<uint8_t> payload = pattern(c.n, (uint8_t)c.n);
        ASSERT_EQ(0, zv_client_queue_datagram(flow_, payload.data(), c.n, htonl(0x7F000001),
                                              htons(4000)));
        ++expected_seq;
        const auto frags = fragments();
        // The 65523 case lists no fragments, so only the sequence, the offsets and the joined
        // bytes are checked for it.
        if (!c.frags.empty()) {
            ASSERT_EQ(frags.size(), c.frags.size());
            for (size_t i = 0; i < frags.size(); i++) {
                EXPECT_EQ(frags[i]->size, c.frags[i].size) << i;
                EXPECT_EQ(frags[i]->more, c.frags[i].more) << i;
                EXPECT_EQ(frags[i]->offset, c.frags[i].offset) << i;
            }
        }
        // Every fragment of one payload has the payload's sequence, and the
        // fragments laid end to end are the header and the payload.
        std::vector<uint8_t> joined;
        for (const auto *f : frags) {
            EXPECT_EQ(f->sequence, expected_seq);
            EXPECT_EQ(f->offset, joined.size());
            joined.insert(joined.end(), f->data, f->data + f->size);
        }
        ASSERT_EQ(joined.size(), c.n + 11);
        const uint8_t header[11] = {0x01,         127,  0,   0, 1, 0x0F, 0xA0, (uint8_t)(c.n >> 8),
                                    (uint8_t)c.n, 0x0D, 0x0A};
        EXPECT_EQ(0, memcmp(joined.data(), header, 11));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), joined.begin() + 11));
        // Empties the queue so the next case sees only its own fragments.
        free_list(&flow_->dg_out_queue);  // what the connection does after writing
    }
}

// A zero-length payload returns 0 but queues nothing, while 65524 bytes are refused with -1. The
// 10-byte payload afterwards still gets sequence 1, so neither call used up a sequence number.
TEST_F(DatagramFlow, NothingQueuedForEmptyOrOversizedPayloads) {
    const std::vector<uint8_t> big(65524);
    EXPECT_EQ(0, zv_client_queue_datagram(flow_, big.data(), 0, 0, 0));
    EXPECT_EQ(-1, zv_client_queue_datagram(flow_, big.data(), big.size(), 0, 0));
    EXPECT_TRUE(fragments().empty());
    // The sequence is only taken by a queued payload.
    ASSERT_EQ(0, zv_client_queue_datagram(flow_, big.data(), 10, 0, 0));
    EXPECT_EQ(fragments().at(0)->sequence, 1u);
}

// Paths that take nothing for a while: the flow holds a bounded number of
// fragments, and a payload past that is dropped whole, sequence untaken.
TEST_F(DatagramFlow, AFlowHoldsBoundedFragmentsThenDropsNewPayloads) {
    // A 2000-byte payload is 2011 bytes with its header, so it becomes two fragments (1311 and
    // 700). The loop therefore stops at exactly 1024 fragments, after 512 payloads.
    const std::vector<uint8_t> two_pieces(2000);
    int queued = 0;
    while (fragments().size() < 1024) {
        ASSERT_EQ(0, zv_client_queue_datagram(flow_, two_pieces.data(), two_pieces.size(), 0, 0));
        ++queued;
    }
    EXPECT_EQ(1024u, fragments().size());
    // Past the bound the call still returns 0, so the caller is not told that the payload was
    // dropped.
    EXPECT_EQ(0, zv_client_queue_datagram(flow_, two_pieces.data(), two_pieces.size(), 0, 0));
    EXPECT_EQ(1024u, fragments().size()) << "nothing past the bound";
    free_list(&flow_->dg_out_queue);
    // After the queue is emptied, the next payload's sequence is queued + 1 (513), which shows
    // that the dropped payload took no sequence number.
    ASSERT_EQ(0, zv_client_queue_datagram(flow_, two_pieces.data(), 10, 0, 0));
    EXPECT_EQ((uint32_t)queued + 1, fragments().at(0)->sequence);
}

// Received bytes are the 11-byte header followed by the payload. Nothing is delivered when fewer
// than 11 bytes arrive or the length field is 0. The delivered length is the smaller of the length
// field and the bytes present: field 2 with 3 bytes gives 2, field 0x1000 with 3 bytes gives 3. A
// type byte of 4 is reported as AF_INET6.
TEST_F(DatagramFlow, ReceivedMessagesAreUnpacked) {
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        bool delivered;
        int family;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"header only", {1, 10, 0, 0, 1, 0, 53, 0, 0, 13, 10}, false, 0, {}},
        {"shorter than a header", {1, 10, 0}, false, 0, {}},
        {"length as given",
         {1, 10, 0, 0, 1, 0, 53, 0, 2, 13, 10, 'a', 'b', 'c'},
         true,
         AF_INET,
         {'a', 'b'}},
        {"length beyond the bytes present",
         {1, 10, 0, 0, 1, 0, 53, 0x10, 0, 13, 10, 'x', 'y', 'z'},
         true,
         AF_INET,
         {'x', 'y', 'z'}},
        {"not IPv4", {4, 10, 0, 0, 1, 0, 53, 0, 1, 13, 10, 'q'}, true, AF_INET6, {'q'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        received_.clear();
        client_zvquic_stream_if.on_datagram(flow_, c.bytes.data(), c.bytes.size());
        if (!c.delivered) {
            EXPECT_TRUE(received_.empty());
            continue;
        }
        ASSERT_EQ(received_.size(), 1u);
        const Received &r = received_[0];
        // Each delivery carries the flow id 7 and the fixture pointer that SetUp registered,
        // together with the address and port in network order.
        EXPECT_EQ(r.flow_id, 7u);
        EXPECT_EQ(r.user_data, this);
        EXPECT_EQ(r.family, c.family);
        EXPECT_EQ(r.addr, htonl(0x0A000001));
        EXPECT_EQ(r.port, htons(53));
        EXPECT_EQ(r.data, c.payload);
    }
}

// Fragments still queued when the flow goes are freed (the leak checker of
// the sanitizer build watches), after the close callback had its say.
TEST_F(DatagramFlow, ClosingFreesQueuedFragments) {
    // 3000 bytes become three fragments (1311, 1300, 400), all still queued when the flow is
    // destroyed.
    const std::vector<uint8_t> payload = pattern(3000, 1);
    ASSERT_EQ(0, zv_client_queue_datagram(flow_, payload.data(), payload.size(), 0, 0));
    // Destroying the flow runs the close callback exactly once, with id 7 and the fixture. flow_
    // is cleared afterwards so TearDown does not destroy it again.
    mpq_datagram_destroy(flow_);
    flow_ = nullptr;
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0].first, 7u);
    EXPECT_EQ(closed_[0].second, this);
}

/* ---- through the access node ---- */

// Echoes every UDP datagram to its sender until stopped.
class UdpEcho {
  public:
    // Binds to port 0 on loopback so the kernel picks a free port, then reads it back with
    // getsockname. If any step fails, port_ stays 0 and no thread starts; the test checks this
    // through port().
    UdpEcho() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof a) != 0 ||
            getsockname(fd_, (sockaddr *)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set before the join, and run() re-checks it at least every 50 ms poll timeout. The
    // socket is closed only after the join, so the thread never uses a closed descriptor.
    ~UdpEcho() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        // 65536 bytes hold any UDP datagram, so nothing is truncated before it is echoed.
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
            if (n >= 0) sendto(fd_, buf.data(), (size_t)n, 0, (sockaddr *)&from, len);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Echoes are keyed by payload size, and every payload sent has a different size. A late echo from
// a retried send therefore lands on its own entry and not on another payload's.
struct Echoes {
    std::mutex mu;
    std::condition_variable cv;
    std::map<size_t, Received> by_size;
};

// Runs on the engine's thread. It stores the echo under the mutex and wakes the test thread
// waiting in wait_for.
void echo_in(uint32_t id, void *user, int family, uint32_t addr, uint16_t port, const uint8_t *data,
             size_t len) {
    auto *e = static_cast<Echoes *>(user);
    std::lock_guard<std::mutex> lock(e->mu);
    e->by_size[len] = {id, user, family, addr, port, {data, data + len}};
    e->cv.notify_all();
}

// Close callbacks: (flow id, user data) in the order they came.
std::mutex g_closed_mu;
// Global rather than per-test, because a flow closed by its user gets null user data and so cannot
// reach a test object.
std::vector<std::pair<uint32_t, void *>> g_closed;

void echo_closed(uint32_t id, void *user) {
    std::lock_guard<std::mutex> lock(g_closed_mu);
    g_closed.emplace_back(id, user);
}

// Arguments and results of the engine calls made on the engine loop. The test reads flow and
// result right after sync_message_notify returns, and treats a flow of 0 or less as a failed dial.
struct LoopCall {
    Echoes *echoes;
    uint16_t port;
    int64_t flow;
    const std::vector<uint8_t> *payload;
    int result;
};

void *dial_on_loop(void *arg) {
    auto *c = static_cast<LoopCall *>(arg);
    c->flow = zv_client_dial_datagram(g_profile.engine_ctx, htonl(INADDR_LOOPBACK), htons(c->port),
                                      echo_in, echo_closed, c->echoes);
    return nullptr;
}

// Sends to loopback at the echo server's port through the flow dialled earlier; the test expects 0
// from an open flow and -1 from a closed one.
void *send_on_loop(void *arg) {
    auto *c = static_cast<LoopCall *>(arg);
    c->result = zv_client_send_datagram(g_profile.engine_ctx, (uint32_t)c->flow, c->payload->data(),
                                        c->payload->size(), htonl(INADDR_LOOPBACK), htons(c->port));
    return nullptr;
}

void *close_on_loop(void *arg) {
    auto *c = static_cast<LoopCall *>(arg);
    c->result = zv_client_dial_close_datagram(g_profile.engine_ctx, (uint32_t)c->flow);
    return nullptr;
}

class DatagramThroughNode : public ::testing::Test {
  protected:
    // The core is stopped before the node, so the client ends while the node still answers.
    void TearDown() override {
        StopMultipathCore();
        node.stop();  // SIGTERM: the node stops its control service too
    }
    AccessNode node;
};

TEST_F(DatagramThroughNode, PayloadsComeBackWhole) {
    ASSERT_TRUE(node.start({})) << "access node did not start";
    UdpEcho echo;
    ASSERT_NE(echo.port(), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(node.port());
    zv_core_profile core{};
    core.remote_addr = addr.c_str();
    core.port = node.port();
    core.mode = 2;
    core.token = "tok-good";
    ASSERT_EQ(0, StartMultipathCore(core, zv_debug_profile{}));
    message_loop *loop = g_profile.engine_loop;
    {
        std::lock_guard<std::mutex> lock(g_closed_mu);
        g_closed.clear();
    }

    Echoes echoes;
    LoopCall call{&echoes, echo.port(), 0, nullptr, 0};
    sync_message_notify(loop, dial_on_loop, &call);
    ASSERT_GT(call.flow, 0);

    // The sizes cover one fragment, an exact fit of 1311 bytes, a split into two, and four
    // fragments.
    for (size_t n : {1, 1300, 1301, 4000}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> payload = pattern(n, (uint8_t)(n * 3));
        call.payload = &payload;
        bool back = false;
        // Datagrams may be lost even on loopback: a few tries each.
        for (int attempt = 0; attempt < 3 && !back; attempt++) {
            // Each attempt sends again and waits up to 2 s for an echo of this size; after three
            // misses the test fails.
            sync_message_notify(loop, send_on_loop, &call);
            ASSERT_EQ(call.result, 0);
            std::unique_lock<std::mutex> lock(echoes.mu);
            back = echoes.cv.wait_for(lock, std::chrono::seconds(2),
                                      [&] { return echoes.by_size.count(n) > 0; });
        }
        ASSERT_TRUE(back);
        std::lock_guard<std::mutex> lock(echoes.mu);
        const Received &r = echoes.by_size[n];
        EXPECT_EQ(r.flow_id, (uint32_t)call.flow);
        EXPECT_EQ(r.family, AF_INET);
        EXPECT_EQ(r.addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(r.port, htons(echo.port()));
        EXPECT_EQ(r.data, payload);
    }

    // Closed by its user: the close callback has no user data left, and the
    // flow is gone.
    const uint32_t first = (uint32_t)call.flow;
    // After the user's own close, the close callback reports the first id with null user data, and
    // a send on that id returns -1.
    sync_message_notify(loop, close_on_loop, &call);
    EXPECT_EQ(call.result, 0);
    const std::vector<uint8_t> one(1, 0);
    call.payload = &one;
    sync_message_notify(loop, send_on_loop, &call);
    EXPECT_EQ(call.result, -1);
    // A flow still open when the core stops is closed with its user data.
    sync_message_notify(loop, dial_on_loop, &call);
    ASSERT_GT(call.flow, 0);
    EXPECT_NE((uint32_t)call.flow, first);
    EXPECT_EQ(0, StopMultipathCore());
    std::lock_guard<std::mutex> lock(g_closed_mu);
    const std::vector<std::pair<uint32_t, void *>> expected = {{first, nullptr},
                                                               {(uint32_t)call.flow, &echoes}};
    EXPECT_EQ(g_closed, expected);
}

}  // namespace
