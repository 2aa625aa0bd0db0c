#include "mpq/conn/mpq_datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/wire/mpq_parse.h"
#include "support/log_capture.h"

namespace {

constexpr uint64_t kSec = 1000000;
constexpr uint64_t kT0 = 100 * kSec;

struct Frag {
    std::vector<unsigned char> bytes;
    uint16_t offset;
    uint8_t more;
};

// A message cut as the engine core cuts it: an 11-byte header in front of the
// payload, fragments of 1300 payload bytes, the first one carrying the header.
std::vector<Frag> Split(size_t payload_len, std::vector<unsigned char> *whole) {
    whole->clear();
    for (size_t i = 0; i < 11 + payload_len; ++i) whole->push_back((unsigned char)(i * 7 + 3));
    std::vector<Frag> frags;
    const size_t k = (payload_len + 1299) / 1300;
    size_t pos = 0;
    for (size_t i = 0; i < k; ++i) {
        size_t chunk = i + 1 < k ? 1300 : payload_len - 1300 * (k - 1);
        size_t size = chunk + (i == 0 ? 11 : 0);
        frags.push_back(
            {std::vector<unsigned char>(whole->begin() + pos, whole->begin() + pos + size),
             (uint16_t)pos, (uint8_t)(k > 1 && i + 1 < k)});
        pos += size;
    }
    return frags;
}

class DatagramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = mpq_hash_create();
        ASSERT_NE(nullptr, table_);
    }
    void TearDown() override {
        struct mpq_hash_elem *el;
        while ((el = mpq_hash_first(table_))) {
            auto *flow = (struct mpq_datagram *)el->qhe_value;
            mpq_datagram_remove(table_, flow);
            mpq_datagram_destroy(flow);
        }
        mpq_hash_destroy(table_);
    }

    struct mpq_datagram *Open(uint32_t id, uint64_t now = kT0) {
        struct mpq_datagram *flow = mpq_datagram_new(id, &conn_pub_, &kIf, this, now);
        EXPECT_NE(nullptr, flow);
        EXPECT_EQ(0, mpq_datagram_insert(table_, flow));
        return flow;
    }

    int In(uint32_t id, uint32_t seq, const Frag &f, uint64_t now) {
        struct datagram_header dh = {};
        dh.FlowID = id;
        dh.Seq = seq;
        dh.FragOffset = f.offset;
        dh.MoreFragments = f.more;
        dh.HasLength = 1;
        return mpq_datagram_frame_in(table_, &dh, f.bytes.data(), f.bytes.size(), now);
    }

    static void *OnNew(void *ctx, struct mpq_datagram *flow) {
        static_cast<DatagramTest *>(ctx)->announced_.push_back(flow->id);
        return nullptr;
    }
    static void OnDatagram(struct mpq_datagram *flow, const void *data, size_t size) {
        auto *t = static_cast<DatagramTest *>(flow->cb_ctx);
        auto *p = static_cast<const unsigned char *>(data);
        t->delivered_.emplace_back(p, p + size);
        if (t->close_in_callback_) {
            mpq_datagram_remove(t->table_, flow);
            mpq_datagram_destroy(flow);
        }
    }
    static void OnClose(struct mpq_datagram *flow) {
        static_cast<DatagramTest *>(flow->cb_ctx)->closed_.push_back(flow->id);
    }
    static constexpr struct mpq_stream_if kIf = [] {
        struct mpq_stream_if sif = {};
        sif.on_new_datagram = OnNew;
        sif.on_datagram = OnDatagram;
        sif.on_dg_close = OnClose;
        return sif;
    }();

    struct mpq_conn_public conn_pub_ = {};
    struct mpq_hash *table_ = nullptr;
    std::vector<uint32_t> announced_;
    std::vector<uint32_t> closed_;
    std::vector<std::vector<unsigned char>> delivered_;
    bool close_in_callback_ = false;
};

TEST_F(DatagramTest, NewAnnouncesAndDestroyCloses) {
    struct mpq_datagram *flow = Open(5, kT0);
    EXPECT_EQ(std::vector<uint32_t>{5}, announced_);
    EXPECT_EQ(kT0, flow->last_write);
    EXPECT_EQ(0u, flow->sequence);
    EXPECT_EQ(flow, find_datagram_by_id(table_, 5));
    // An id already in the table is refused.
    struct mpq_datagram *twin = mpq_datagram_new(5, &conn_pub_, &kIf, this, kT0);
    EXPECT_EQ(-1, mpq_datagram_insert(table_, twin));
    mpq_datagram_destroy(twin);
    // A half-received message is freed with the flow.
    std::vector<unsigned char> whole;
    EXPECT_EQ(0, In(5, 1, Split(3000, &whole)[0], kT0));
    mpq_datagram_remove(table_, flow);
    EXPECT_EQ(nullptr, find_datagram_by_id(table_, 5));
    mpq_datagram_destroy(flow);
    EXPECT_EQ((std::vector<uint32_t>{5, 5}), closed_);
}

int WantWrite(struct mpq_datagram *flow, int on) {
    int prev = (int)flow->sequence;  // the test keeps the flag there
    flow->sequence = (uint32_t)on;
    return prev;
}

TEST_F(DatagramTest, WantWriteForwardsToTheConnection) {
    EXPECT_EQ(-1, mpq_datagram_wantwrite(nullptr, 1));
    struct mpq_datagram *flow = Open(1);
    EXPECT_EQ(-1, mpq_datagram_wantwrite(flow, 1)) << "no operation set";
    flow->dg_want_write = WantWrite;
    EXPECT_EQ(0, mpq_datagram_wantwrite(flow, 1));
    EXPECT_EQ(1, mpq_datagram_wantwrite(flow, 0));
    flow->conn_pub = nullptr;
    EXPECT_EQ(-1, mpq_datagram_wantwrite(flow, 1)) << "no connection";
}

TEST_F(DatagramTest, OneFragmentMessageIsDeliveredAtOnce) {
    std::vector<unsigned char> whole;
    std::vector<Frag> frags = Split(1300, &whole);
    ASSERT_EQ(1u, frags.size());
    EXPECT_EQ(1311u, frags[0].bytes.size());
    EXPECT_EQ(0, frags[0].more);
    Open(1);
    EXPECT_EQ(0, In(1, 1, frags[0], kT0));
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(whole, delivered_[0]);
    // The copy another path brings is taken once.
    EXPECT_EQ(0, In(1, 1, frags[0], kT0 + 1));
    EXPECT_EQ(1u, delivered_.size());
}

// Fragment orders for a 3000-byte message (1311 + 1300 + 400 bytes):
// every order, and duplicates as redundant sending produces them.
struct OrderCase {
    const char *order;
    size_t delivered_at;  // index of the frame after which it is delivered
};
const OrderCase kOrders[] = {
    {"012", 2},    {"021", 2},    {"102", 2},     {"120", 2},   {"201", 2},   {"210", 2},
    {"001122", 4}, {"012012", 2}, {"2211000", 4}, {"01210", 2}, {"20201", 4},
};

TEST_F(DatagramTest, SplitMessageIsDeliveredOnceWholeInAnyOrder) {
    std::vector<unsigned char> whole;
    std::vector<Frag> frags = Split(3000, &whole);
    ASSERT_EQ(3u, frags.size());
    EXPECT_EQ(1311u, frags[0].bytes.size());
    EXPECT_EQ(1300u, frags[1].bytes.size());
    EXPECT_EQ(400u, frags[2].bytes.size());
    EXPECT_EQ(2611, frags[2].offset);
    EXPECT_EQ(0, frags[2].more);
    Open(3);
    uint32_t seq = 0;
    for (const OrderCase &c : kOrders) {
        ++seq;
        delivered_.clear();
        for (size_t i = 0; c.order[i]; ++i) {
            EXPECT_EQ(0, In(3, seq, frags[c.order[i] - '0'], kT0 + i));
            EXPECT_EQ(i >= c.delivered_at ? 1u : 0u, delivered_.size())
                << "order " << c.order << " after frame " << i;
        }
        ASSERT_EQ(1u, delivered_.size()) << c.order;
        EXPECT_EQ(whole, delivered_[0]) << c.order;
    }
}

TEST_F(DatagramTest, EveryPermutationOfSixFragmentsDeliversOnce) {
    std::vector<unsigned char> whole;
    std::vector<Frag> frags = Split(7000, &whole);
    ASSERT_EQ(6u, frags.size());
    Open(7);
    std::vector<int> order = {0, 1, 2, 3, 4, 5};
    uint32_t seq = 0;
    do {
        delivered_.clear();
        ++seq;
        for (int i : order) In(7, seq, frags[i], kT0);
        ASSERT_EQ(1u, delivered_.size());
        ASSERT_EQ(whole, delivered_[0]);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(DatagramTest, LastBeforeMiddleWaitsAndIsDroppedWhenPurged) {
    std::vector<unsigned char> whole;
    std::vector<Frag> frags = Split(3000, &whole);
    Open(1);
    // The buffer reaches the full size here, with bytes 1311-2610 missing.
    In(1, 1, frags[0], kT0);
    In(1, 1, frags[2], kT0);
    EXPECT_TRUE(delivered_.empty());
    // Another message 5 s later purges the stale entry.
    In(1, 2, Split(10, &whole)[0], kT0 + 5 * kSec + 1);
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(nullptr, find_datagram_frame(find_datagram_by_id(table_, 1), 1));
    // The missing fragment arrives too late: nothing to complete.
    In(1, 1, frags[1], kT0 + 6 * kSec);
    EXPECT_EQ(1u, delivered_.size());
}

TEST_F(DatagramTest, StaleEntriesGoAtTheFirstFrameFiveSecondsAfterTheirLastUpdate) {
    std::vector<unsigned char> whole;
    std::vector<Frag> frags = Split(3000, &whole);
    struct mpq_datagram *flow = Open(1);
    In(1, 1, frags[0], kT0);                  // A
    In(1, 2, frags[0], kT0 + 1 * kSec);       // B
    In(1, 1, frags[1], kT0 + 2 * kSec);       // A updated
    In(1, 3, frags[0], kT0 + 6 * kSec + 10);  // B is stale, A not yet
    EXPECT_NE(nullptr, find_datagram_frame(flow, 1));
    EXPECT_EQ(nullptr, find_datagram_frame(flow, 2));
    // The next purge is due when the oldest remaining entry (A) expires.
    EXPECT_EQ(kT0 + 2 * kSec, flow->last_purge);
    In(1, 3, frags[1], kT0 + 7 * kSec);  // exactly 5 s: A stays
    EXPECT_NE(nullptr, find_datagram_frame(flow, 1));
    In(1, 3, frags[1], kT0 + 7 * kSec + 1);  // a duplicate also drives the purge
    EXPECT_EQ(nullptr, find_datagram_frame(flow, 1));
    struct datagram_reassembly_entry *c = find_datagram_frame(flow, 3);
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(find_datagram_frag_offset(c, 0));
    EXPECT_TRUE(find_datagram_frag_offset(c, 1311));
    EXPECT_FALSE(find_datagram_frag_offset(c, 2611));
    EXPECT_TRUE(delivered_.empty());
}

// offset + length must stay below 65535.
struct BoundCase {
    uint16_t offset;
    size_t len;
    int result;
};
const BoundCase kBounds[] = {
    {0, 65534, 0}, {65000, 534, 0}, {65000, 535, -1}, {65535, 0, -1}, {1, 65534, -1},
};

TEST_F(DatagramTest, FragmentEndAt65535IsAFrameError) {
    Open(1);
    uint32_t seq = 0;
    for (const BoundCase &c : kBounds) {
        Frag f{std::vector<unsigned char>(c.len, 0xAB), c.offset, 1};
        EXPECT_EQ(c.result, In(1, ++seq, f, kT0)) << c.offset << "+" << c.len;
        // Also for a flow that does not exist.
        EXPECT_EQ(c.result, In(99, seq, f, kT0)) << c.offset << "+" << c.len;
    }
    EXPECT_TRUE(delivered_.empty());
}

TEST_F(DatagramTest, UnknownFlowIsIgnored) {
    std::vector<unsigned char> whole;
    EXPECT_EQ(0, In(9, 1, Split(20, &whole)[0], kT0));
    EXPECT_TRUE(delivered_.empty());
}

TEST_F(DatagramTest, FlowMayCloseItselfFromOnDatagram) {
    std::vector<unsigned char> whole;
    std::vector<Frag> frags = Split(3000, &whole);
    close_in_callback_ = true;
    Open(1);
    In(1, 1, Split(5, &whole)[0], kT0);  // one fragment
    EXPECT_EQ(nullptr, find_datagram_by_id(table_, 1));
    Open(3);
    for (const Frag &f : frags) In(3, 1, f, kT0);  // completed from the buffer
    EXPECT_EQ(nullptr, find_datagram_by_id(table_, 3));
    EXPECT_EQ(2u, delivered_.size());
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), closed_);
}

TEST_F(DatagramTest, IdleSweepClosesFlowsWithoutTrafficEitherWay) {
    std::vector<unsigned char> whole;
    Frag f = Split(20, &whole)[0];
    Open(1, kT0);                                // never used
    Open(3, kT0);                                // only receives
    Open(5, kT0)->last_write = 0;                // never judged idle
    Open(7, kT0)->last_write = kT0 + 30 * kSec;  // wrote recently
    uint32_t seq = 0;
    for (uint64_t t = kT0 + 10 * kSec; t <= kT0 + 70 * kSec; t += 10 * kSec) In(3, ++seq, f, t);
    EXPECT_EQ(0u, mpq_datagram_expire_idle(table_, kT0 + 60 * kSec)) << "exactly 60 s is not idle";
    EXPECT_EQ(1u, mpq_datagram_expire_idle(table_, kT0 + 60 * kSec + 1));
    EXPECT_EQ(std::vector<uint32_t>{1}, closed_);
    EXPECT_EQ(nullptr, find_datagram_by_id(table_, 1));
    EXPECT_EQ(1u, mpq_datagram_expire_idle(table_, kT0 + 90 * kSec + 1));
    EXPECT_EQ((std::vector<uint32_t>{1, 7}), closed_);
    // The receiving flow goes 60 s after its last datagram.
    EXPECT_EQ(0u, mpq_datagram_expire_idle(table_, kT0 + 130 * kSec));
    EXPECT_EQ(1u, mpq_datagram_expire_idle(table_, kT0 + 130 * kSec + 1));
    EXPECT_EQ((std::vector<uint32_t>{1, 7, 3}), closed_);
    EXPECT_NE(nullptr, find_datagram_by_id(table_, 5));
}

// Next flow id: odd, within 24 bits, wrapping past ids in use.
struct IdCase {
    uint32_t next;
    std::vector<uint32_t> in_use;
    uint32_t expected;
};
const IdCase kIds[] = {
    {0xFFFFFFFFu, {}, 1},       {1, {}, 3},         {1, {3, 5}, 7},
    {0xFFFFFDu, {}, 0xFFFFFFu}, {0xFFFFFFu, {}, 1}, {0xFFFFFBu, {0xFFFFFDu, 0xFFFFFFu, 1}, 3},
};

TEST_F(DatagramTest, NextIdStaysOddWithinTheWireAndSkipsIdsInUse) {
    for (const IdCase &c : kIds) {
        for (uint32_t id : c.in_use) Open(id);
        uint32_t next = c.next;
        EXPECT_EQ(c.expected, mpq_datagram_next_id(table_, &next)) << std::hex << c.next;
        EXPECT_EQ(c.expected, next);
        TearDown();
        SetUp();
    }
}

// Fragments with overlaps, copies at a taken offset and ends past the last
// fragment: which bytes win and when the message is whole.
struct OverlapCase {
    const char *what;
    std::vector<std::tuple<uint16_t, std::string, uint8_t>> frags;  // offset, bytes, more
    const char *expected;                                           // nullptr: not delivered
};
const OverlapCase kOverlaps[] = {
    {"a later overlapping fragment wins",
     {{0, "aaaaa", 1}, {3, "BBBBB", 1}, {8, "cc", 0}},
     "aaaBBBBBcc"},
    {"an earlier one loses", {{3, "BBBBB", 1}, {0, "aaaaa", 1}, {8, "cc", 0}}, "aaaaaBBBcc"},
    {"a copy at a taken offset is dropped, even a longer one",
     {{0, "aaa", 1}, {0, "XXXXXX", 1}, {3, "bb", 0}},
     "aaabb"},
    {"the last fragment sets the size below what arrived",
     {{0, "aaaaaaa", 1}, {3, "bb", 0}},
     "aaabb"},
    {"bytes past the last fragment are not delivered",
     {{0, "aa", 1}, {5, "zzzz", 1}, {2, "bbb", 0}},
     "aabbb"},
    {"a gap keeps it waiting", {{0, "aa", 1}, {3, "bb", 0}}, nullptr},
    {"a second last fragment moves the end",
     {{0, "aa", 1}, {4, "cc", 0}, {6, "dd", 0}, {2, "bb", 1}},
     "aabbccdd"},
    {"offset 0 without More does not end an open message",
     {{2, "bb", 1}, {0, "aa", 0}, {4, "c", 0}},
     "aabbc"},
    {"an empty fragment takes its offset", {{0, "", 1}, {0, "aa", 1}, {2, "bb", 0}}, nullptr},
};

TEST_F(DatagramTest, OverlapsAndCopiesDecideTheBytesDelivered) {
    struct mpq_datagram *flow = Open(1);
    uint32_t seq = 0;
    for (const OverlapCase &c : kOverlaps) {
        delivered_.clear();
        ++seq;
        for (const auto &[offset, bytes, more] : c.frags)
            In(1, seq, Frag{std::vector<unsigned char>(bytes.begin(), bytes.end()), offset, more},
               kT0);
        if (!c.expected) {
            EXPECT_TRUE(delivered_.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(1u, delivered_.size()) << c.what;
        EXPECT_EQ(c.expected, std::string(delivered_[0].begin(), delivered_[0].end())) << c.what;
    }
    // Delivered messages hold nothing; the two waiting ones do.
    EXPECT_EQ(2u, flow->dg_reasm.msgs);
}

// The largest message, 51 fragments, in orders that make the covered prefix
// grow late and in jumps.
TEST_F(DatagramTest, ManyFragmentsCompleteInAnyOrder) {
    std::vector<unsigned char> whole;
    const std::vector<Frag> frags = Split(65500, &whole);
    ASSERT_EQ(51u, frags.size());
    struct mpq_datagram *flow = Open(1);
    std::vector<std::vector<size_t>> orders;
    std::vector<size_t> order(frags.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::reverse(order.begin(), order.end());
    orders.push_back(order);
    std::mt19937 rng(7);
    for (int i = 0; i < 3; ++i) {
        std::shuffle(order.begin(), order.end(), rng);
        orders.push_back(order);
    }
    order.clear();  // odd ones, then even ones, each twice
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 1 - pass; i < frags.size(); i += 2) order.insert(order.end(), {i, i});
    orders.push_back(order);
    uint32_t seq = 0;
    for (const auto &o : orders) {
        delivered_.clear();
        ++seq;
        for (size_t i : o) {
            In(1, seq, frags[i], kT0);
            EXPECT_LE(flow->dg_reasm.bytes, MPQ_DATAGRAM_FLOW_REASM_BYTES);
        }
        ASSERT_EQ(1u, delivered_.size()) << "order " << seq;
        EXPECT_EQ(whole, delivered_[0]) << "order " << seq;
        EXPECT_EQ(0u, flow->dg_reasm.msgs);
        EXPECT_EQ(0u, flow->dg_reasm.bytes);
    }
    EXPECT_EQ(0u, flow->dg_reasm.dropped);
}

// A peer opening message after message with one byte far into each, and one
// message that takes byte after byte with a gap: what is held stays within
// the budget, and counts the bytes that came, not the offsets claimed.
TEST_F(DatagramTest, HostileFragmentsStayWithinTheBudget) {
    struct mpq_datagram *flow = Open(1);
    const Frag far{{0x5A}, 65000, 1};
    const uint32_t kMessages = 20000;
    for (uint32_t seq = 1; seq <= kMessages; ++seq) In(1, seq, far, kT0);
    const uint32_t cap = MPQ_DATAGRAM_FLOW_REASM_MSGS;
    EXPECT_EQ(cap, flow->dg_reasm.msgs);
    EXPECT_EQ(cap, mpq_hash_count(flow->dg_reassembly));
    EXPECT_LE(flow->dg_reasm.bytes, cap * 512u) << "a byte and its bookkeeping per message";
    EXPECT_EQ(kMessages - cap, flow->dg_reasm.dropped);
    EXPECT_EQ(kMessages - cap, conn_pub_.cp_dg_reasm.dropped);
    EXPECT_EQ(flow->dg_reasm.bytes, conn_pub_.cp_dg_reasm.bytes);
    EXPECT_EQ(nullptr, find_datagram_frame(flow, kMessages - cap));
    EXPECT_NE(nullptr, find_datagram_frame(flow, kMessages - cap + 1));

    // On another flow, one message: its end first, then every other byte up
    // to it.
    struct mpq_datagram *other = Open(3);
    In(3, 1, Frag{{0x5A}, 60000, 0}, kT0);
    for (uint16_t off = 0; off < 60000; off += 2) {
        In(3, 1, Frag{{0x5A}, off, 1}, kT0);
        ASSERT_LE(other->dg_reasm.bytes, MPQ_DATAGRAM_FLOW_REASM_BYTES) << off;
    }
    EXPECT_GT(other->dg_reasm.dropped, 0u) << "it outgrew the flow's budget";
    EXPECT_EQ(cap, flow->dg_reasm.msgs);
    EXPECT_TRUE(delivered_.empty());
}

// Incomplete messages of a flow (all fragments but the last) made in turn,
// `flows` flows taking turns per message.
struct BudgetCase {
    const char *what;
    unsigned flows;
    unsigned messages;  // per flow
    unsigned frag_len;  // every fragment of a message
    unsigned frags;     // per message
    uint64_t dropped;   // 0: at least one
};
const BudgetCase kBudgets[] = {
    {"the count of one flow", 1, MPQ_DATAGRAM_FLOW_REASM_MSGS + 5, 10, 3, 5},
    {"the bytes of one flow", 1, 12, 1300, 50, 0},
    {"the bytes of the connection", 12, 6, 1300, 50, 0},
};

TEST_F(DatagramTest, OverBudgetTheOldestIncompleteMessagesGo) {
    for (const BudgetCase &c : kBudgets) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        conn_pub_ = {};
        delivered_.clear();
        LogCapture log("debug");
        std::vector<struct mpq_datagram *> flows;
        for (unsigned f = 0; f < c.flows; ++f) flows.push_back(Open(2 * f + 1));
        auto frag = [&](unsigned f, uint32_t seq, unsigned i) {
            Frag out{{}, (uint16_t)(i * c.frag_len), (uint8_t)(i + 1 < c.frags)};
            for (unsigned b = 0; b < c.frag_len; ++b)
                out.bytes.push_back((unsigned char)(seq * 31 + f * 7 + i * c.frag_len + b));
            return out;
        };
        // Creation order: message by message, the flows taking turns.
        std::vector<std::pair<unsigned, uint32_t>> made;
        for (uint32_t seq = 1; seq <= c.messages; ++seq)
            for (unsigned f = 0; f < c.flows; ++f) {
                made.push_back({f, seq});
                for (unsigned i = 0; i + 1 < c.frags; ++i) In(2 * f + 1, seq, frag(f, seq, i), kT0);
            }
        EXPECT_TRUE(delivered_.empty());

        uint64_t dropped = 0, bytes = 0;
        for (struct mpq_datagram *flow : flows) {
            EXPECT_LE(flow->dg_reasm.bytes, MPQ_DATAGRAM_FLOW_REASM_BYTES);
            EXPECT_LE(flow->dg_reasm.msgs, MPQ_DATAGRAM_FLOW_REASM_MSGS);
            dropped += flow->dg_reasm.dropped;
            bytes += flow->dg_reasm.bytes;
        }
        EXPECT_LE(conn_pub_.cp_dg_reasm.bytes, MPQ_DATAGRAM_CONN_REASM_BYTES);
        EXPECT_EQ(bytes, conn_pub_.cp_dg_reasm.bytes);
        EXPECT_EQ(dropped, conn_pub_.cp_dg_reasm.dropped);
        if (c.dropped)
            EXPECT_EQ(c.dropped, dropped);
        else
            EXPECT_GT(dropped, 0u);
        // Exactly the oldest went.
        for (size_t k = 0; k < made.size(); ++k)
            EXPECT_EQ(k >= dropped,
                      find_datagram_frame(flows[made[k].first], made[k].second) != nullptr)
                << "message " << k;
        EXPECT_TRUE(log.contains("drop incomplete DATAGRAM seq 1 of flow 1 ("));

        // The last fragment completes a message still held, not one given up.
        const auto [old_f, old_seq] = made.front();
        In(2 * old_f + 1, old_seq, frag(old_f, old_seq, c.frags - 1), kT0);
        EXPECT_TRUE(delivered_.empty());
        const auto [new_f, new_seq] = made.back();
        In(2 * new_f + 1, new_seq, frag(new_f, new_seq, c.frags - 1), kT0);
        ASSERT_EQ(1u, delivered_.size());
        std::vector<unsigned char> whole;
        for (unsigned i = 0; i < c.frags; ++i) {
            const Frag f = frag(new_f, new_seq, i);
            whole.insert(whole.end(), f.bytes.begin(), f.bytes.end());
        }
        EXPECT_EQ(whole, delivered_[0]);
    }
}

// Ids of delivered messages are kept to drop late copies: all of them for
// 5 s while under the bound; past it the oldest go first, counted, and a
// late copy of one of those is a new message again.
TEST_F(DatagramTest, RememberedIdsStayWithinTheirBound) {
    const uint32_t cap = MPQ_DATAGRAM_FLOW_DONE_IDS;
    std::vector<unsigned char> whole;
    const std::vector<Frag> split = Split(2000, &whole);  // two fragments
    const Frag one{{0x11, 0x22}, 0, 0};
    struct mpq_datagram *flow = Open(1);

    // Under the bound: every late copy within 5 s is dropped.
    In(1, 1, split[0], kT0);
    In(1, 1, split[1], kT0);
    for (uint32_t seq = 2; seq <= cap; ++seq) In(1, seq, one, kT0);
    ASSERT_EQ(cap, delivered_.size());
    EXPECT_EQ(cap, flow->dg_reasm.done);
    EXPECT_EQ(cap, conn_pub_.cp_dg_reasm.done);
    for (uint32_t seq = 2; seq <= cap; seq += 997) In(1, seq, one, kT0 + 5 * kSec);
    In(1, 1, split[1], kT0 + 5 * kSec);
    In(1, 1, split[0], kT0 + 5 * kSec);
    EXPECT_EQ(cap, delivered_.size());
    EXPECT_EQ(0u, flow->dg_reasm.forgotten);

    // Three more messages: the three oldest ids go.
    for (uint32_t seq = cap + 1; seq <= cap + 3; ++seq) In(1, seq, one, kT0 + 5 * kSec);
    ASSERT_EQ(cap + 3, delivered_.size());
    EXPECT_EQ(cap, flow->dg_reasm.done);
    EXPECT_EQ(3u, flow->dg_reasm.forgotten);
    EXPECT_EQ(3u, conn_pub_.cp_dg_reasm.forgotten);
    EXPECT_EQ(nullptr, find_datagram_frame(flow, 1));
    EXPECT_EQ(nullptr, find_datagram_frame(flow, 3));
    EXPECT_NE(nullptr, find_datagram_frame(flow, 4));

    delivered_.clear();
    In(1, 4, one, kT0 + 5 * kSec);  // still remembered
    EXPECT_TRUE(delivered_.empty());
    In(1, 2, one, kT0 + 5 * kSec);  // let go: delivered again
    ASSERT_EQ(1u, delivered_.size());
    EXPECT_EQ(one.bytes, delivered_[0]);
    // One fragment of a split message let go waits for the rest, as new.
    In(1, 1, split[1], kT0 + 5 * kSec);
    EXPECT_EQ(1u, delivered_.size());
    In(1, 1, split[0], kT0 + 5 * kSec);
    ASSERT_EQ(2u, delivered_.size());
    EXPECT_EQ(whole, delivered_[1]);
    EXPECT_EQ(cap, flow->dg_reasm.done) << "each delivery let go of one more";
    EXPECT_EQ(5u, flow->dg_reasm.forgotten);
}

TEST_F(DatagramTest, ConnectionBoundsTheIdsOfAllFlows) {
    // A small bound for the connection (the flows keep theirs): the same
    // rule as MPQ_DATAGRAM_CONN_DONE_IDS without 65,537 messages.
    const uint32_t conn_max = 64, per_flow = 16;
    const unsigned flows = conn_max / per_flow + 1;
    conn_pub_.cp_dg_reasm.done_limit = conn_max;
    const Frag one{{0x33}, 0, 0};
    std::vector<struct mpq_datagram *> open;
    for (unsigned f = 0; f < flows; ++f) open.push_back(Open(2 * f + 1));
    // The flows take turns, each staying within its own bound.
    for (uint32_t seq = 1; seq <= per_flow; ++seq)
        for (unsigned f = 0; f < flows; ++f) In(2 * f + 1, seq, one, kT0);
    EXPECT_EQ((size_t)flows * per_flow, delivered_.size());
    // 16 over: seqs 1-3 of every flow, and seq 4 of the first.
    const uint64_t over = (uint64_t)flows * per_flow - conn_max;
    EXPECT_EQ(conn_max, conn_pub_.cp_dg_reasm.done);
    EXPECT_EQ(over, conn_pub_.cp_dg_reasm.forgotten);
    uint64_t forgotten = 0, done = 0;
    for (unsigned f = 0; f < flows; ++f) {
        forgotten += open[f]->dg_reasm.forgotten;
        done += open[f]->dg_reasm.done;
        // The oldest went, whichever flow they were on.
        EXPECT_EQ(nullptr, find_datagram_frame(open[f], 1)) << f;
        EXPECT_EQ(nullptr, find_datagram_frame(open[f], 3)) << f;
        EXPECT_EQ(f == 0, find_datagram_frame(open[f], 4) == nullptr) << f;
        EXPECT_NE(nullptr, find_datagram_frame(open[f], 5)) << f;
        EXPECT_NE(nullptr, find_datagram_frame(open[f], per_flow)) << f;
    }
    EXPECT_EQ(over, forgotten);
    EXPECT_EQ(conn_max, done);

    // A closed flow's ids leave the connection's count.
    const uint32_t first_flows = open[0]->dg_reasm.done;
    mpq_datagram_remove(table_, open[0]);
    mpq_datagram_destroy(open[0]);
    EXPECT_EQ(conn_max - first_flows, conn_pub_.cp_dg_reasm.done);
}

}  // namespace
