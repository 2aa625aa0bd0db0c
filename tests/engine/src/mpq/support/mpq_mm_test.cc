/*
 * Tests a memory manager that hands out and takes back outgoing packet records with class-sized
 * buffers, incoming packet records, incoming buffers, and 4k and 16k blocks, caching what is
 * returned for reuse. Each test starts from a zeroed record set up by mpq_mm_init and ends with
 * mpq_mm_cleanup. Per-class pool_stats count objects out and objects owned, and every 1024 calls a
 * sample smooths the peak and may free half of an oversized cache. mpq_mm_mem_used counts the
 * record, its allocators and cached buffers, but not buffers that are out.
 */
#include "mpq/support/mpq_mm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_out.h"

namespace {

class MmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The size-sample test repeats this same zero-then-init pair to reset the manager between
        // its cases.
        memset(&mm, 0, sizeof(mm));  // as inside the zeroed engine record
        ASSERT_EQ(mpq_mm_init(&mm), 0);
    }
    void TearDown() override { mpq_mm_cleanup(&mm); }

    struct mpq_mm mm;
};

// The cases mark class edges: class 0 holds up to 1266 bytes, class 1 holds 1267 to 1336, class 2
// holds 1337 to 1356, class 3 holds 1357 to 4096, and class 4 holds anything larger. po_n_alloc
// keeps the requested size, not the class size.
TEST_F(MmTest, OutgoingBufferClassBySize) {
    struct {
        unsigned short size;
        unsigned cls;
    } cases[] = {
        {0, 0},    {1266, 0}, {1267, 1}, {1336, 1}, {1337, 2},  {1356, 2},
        {1357, 3}, {4096, 3}, {4097, 4}, {9000, 4}, {65535, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        struct mpq_packet_out *po = mpq_mm_get_packet_out(&mm, NULL, c.size);
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->po_n_alloc, c.size);
        EXPECT_EQ(mm.packet_out_bstats[c.cls].ps_objs_out, 1u);
        // The buffer is as large as its class even when less was asked for, so a size 0 request
        // still gets packet_out_sizes[0] writable bytes.
        memset(po->po_data, 0xab, packet_out_sizes[c.cls]);  // whole class is usable

        size_t before = mpq_mm_mem_used(&mm);
        mpq_mm_put_packet_out(&mm, po);
        // Putting the packet back caches its buffer, so mem_used grows by the whole class size,
        // not by the requested size.
        EXPECT_EQ(mpq_mm_mem_used(&mm) - before, packet_out_sizes[c.cls]);
        EXPECT_EQ(mm.packet_out_bstats[c.cls].ps_objs_out, 0u);
    }
}

// Incoming classes: up to 1370 bytes is class 0, 1371 to 4096 is class 1, and 4097 to 65535 is
// class 2.
TEST_F(MmTest, IncomingBufferClassBySize) {
    struct {
        size_t size;
        unsigned cls;
    } cases[] = {
        {1, 0}, {1370, 0}, {1371, 1}, {4096, 1}, {4097, 2}, {65535, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        void *buf = mpq_mm_get_packet_in_buf(&mm, c.size);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(mm.packet_in_bstats[c.cls].ps_objs_out, 1u);
        memset(buf, 0xab, packet_in_sizes[c.cls]);
        size_t before = mpq_mm_mem_used(&mm);
        // The size given to put picks the class, so it must fall in the same class as the size
        // used for the get.
        mpq_mm_put_packet_in_buf(&mm, buf, c.size);
        EXPECT_EQ(mpq_mm_mem_used(&mm) - before, packet_in_sizes[c.cls]);
        // The cached buffer is handed out again.
        EXPECT_EQ(mpq_mm_get_packet_in_buf(&mm, c.size), buf);
        mpq_mm_put_packet_in_buf(&mm, buf, c.size);
    }
}

// 65536 is above the largest incoming class, so no buffer is given.
TEST_F(MmTest, IncomingBufferLargerThanAnyClassIsRefused) {
    EXPECT_EQ(mpq_mm_get_packet_in_buf(&mm, 65536), nullptr);
}

TEST_F(MmTest, PacketInIsReusedZeroed) {
    struct mpq_packet_in *pi = mpq_mm_get_packet_in(&mm);
    ASSERT_NE(pi, nullptr);
    memset(pi, 0x5a, sizeof(*pi));
    // Both fields are cleared before the put: a non-zero refcount trips the pi_refcnt check, and a
    // set PI_OWN_DATA would make the put hand the 0x5a-filled pi_data back as a buffer.
    pi->pi_refcnt = 0;
    pi->pi_flags = 0;
    mpq_mm_put_packet_in(&mm, pi);

    struct mpq_packet_in *again = mpq_mm_get_packet_in(&mm);
    EXPECT_EQ(again, pi);
    struct mpq_packet_in zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(again, &zero, sizeof(zero)), 0);
}

// Returned records are kept last in, first out.
TEST_F(MmTest, MostRecentlyReturnedPacketInComesFirst) {
    struct mpq_packet_in *a = mpq_mm_get_packet_in(&mm), *b = mpq_mm_get_packet_in(&mm);
    mpq_mm_put_packet_in(&mm, a);
    mpq_mm_put_packet_in(&mm, b);
    EXPECT_EQ(mpq_mm_get_packet_in(&mm), b);
    EXPECT_EQ(mpq_mm_get_packet_in(&mm), a);
}

// With PI_OWN_DATA set, putting the record also returns pi_data to the incoming class picked by
// pi_data_sz (1200 falls in class 0), so a 1370-byte get from that class gets the same buffer.
TEST_F(MmTest, PacketInGivesBackTheBufferItOwns) {
    struct mpq_packet_in *pi = mpq_mm_get_packet_in(&mm);
    pi->pi_data_sz = 1200;
    pi->pi_data = (unsigned char *)mpq_mm_get_packet_in_buf(&mm, pi->pi_data_sz);
    pi->pi_flags |= PI_OWN_DATA;
    unsigned char *data = pi->pi_data;

    mpq_mm_put_packet_in(&mm, pi);
    EXPECT_EQ(mm.packet_in_bstats[0].ps_objs_out, 0u);
    EXPECT_EQ(mpq_mm_get_packet_in_buf(&mm, 1370), data);
    mpq_mm_put_packet_in_buf(&mm, data, 1370);
}

// Debug builds abort on the refcount check. In either build, the record must not be cached while
// stream data still refers to it.
TEST_F(MmTest, ReferencedPacketInIsNotTakenBack) {
    struct mpq_packet_in *pi = mpq_mm_get_packet_in(&mm);
    pi->pi_refcnt = 1;
    EXPECT_DEBUG_DEATH(mpq_mm_put_packet_in(&mm, pi), "pi_refcnt");
    // Stream data still points into it: it must not be handed out again.
    EXPECT_NE(mpq_mm_get_packet_in(&mm), pi);
}

// A record taken from a caller's allocator is freed back to that allocator by the put, which is
// given only the record. The manager's own packet_out allocator is not touched.
TEST_F(MmTest, PacketOutReturnsToTheAllocatorItCameFrom) {
    struct malo *conn_malo = mpq_malo_create(sizeof(struct mpq_packet_out));
    struct mpq_packet_out *po = mpq_mm_get_packet_out(&mm, conn_malo, 1200);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(mpq_malo_first(conn_malo), po);
    EXPECT_EQ(mpq_malo_first(mm.malo.packet_out), nullptr);

    mpq_mm_put_packet_out(&mm, po);
    EXPECT_EQ(mpq_malo_first(conn_malo), nullptr);
    mpq_malo_destroy(conn_malo);
}

// A reused record comes back zeroed. po_n_alloc is set from the new request, and po_data points to
// a cached buffer of its class.
TEST_F(MmTest, PacketOutIsZeroedApartFromItsBuffer) {
    struct mpq_packet_out *po = mpq_mm_get_packet_out(&mm, NULL, 1300);
    po->po_flags = 0xffff;
    po->po_packno = 77;
    mpq_mm_put_packet_out(&mm, po);

    po = mpq_mm_get_packet_out(&mm, NULL, 1300);
    EXPECT_EQ(po->po_flags, 0u);
    EXPECT_EQ(po->po_packno, 0u);
    EXPECT_EQ(po->po_n_alloc, 1300);
    EXPECT_NE(po->po_data, nullptr);
    mpq_mm_put_packet_out(&mm, po);
}

TEST_F(MmTest, PacketOutWithoutBufferIsAnInternalError) {
    struct mpq_packet_out *po = mpq_mm_get_packet_out(&mm, NULL, 1300);
    void *data = po->po_data;
    po->po_data = NULL;
    EXPECT_DEBUG_DEATH(mpq_mm_put_packet_out(&mm, po), "po_data");
    // The detached buffer is released with free() so the test does not leak it.
    free(data);
}

// Reaches a sample on the next buffer call: counters as if 1023 calls had
// been made with the given smoothed peak.
static void arm_sample(struct pool_stats *st, uint32_t max_avg) {
    st->ps_calls = 1023;
    // Using the present objects-out count as the peak makes the sample see only what is out at
    // that moment.
    st->ps_max = st->ps_objs_out;
    st->ps_max_avg = max_avg;
}

// The cache holds 100 buffers with none out, so the sampled peak is 0. With max_avg 10, the
// smoothed value becomes 10 - 10/8 = 9, and 4 x 9 = 36 falls below 100, so half is freed. With
// max_avg 30, it becomes 30 - 3 = 27, and 4 x 27 = 108 covers 100, so all 100 are kept.
TEST_F(MmTest, OversizedCacheGivesBackHalf) {
    struct {
        uint32_t max_avg;
        uint32_t owned_after;
        const char *why;
    } cases[] = {
        {10, 50, "peak far below the cache: half is freed"},
        {30, 100, "4 x smoothed peak (27 after the sample) covers the cache"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<void *> bufs;
        for (int i = 0; i < 100; ++i) bufs.push_back(mpq_mm_get_packet_in_buf(&mm, 1000));
        for (void *b : bufs) mpq_mm_put_packet_in_buf(&mm, b, 1000);
        struct pool_stats *st = &mm.packet_in_bstats[0];
        ASSERT_EQ(st->ps_objs_all, 100u);

        arm_sample(st, c.max_avg);
        void *b = mpq_mm_get_packet_in_buf(&mm, 1000);
        EXPECT_EQ(st->ps_calls, 0u);
        EXPECT_EQ(st->ps_objs_all, c.owned_after);
        EXPECT_EQ(st->ps_objs_out, 1u);
        mpq_mm_put_packet_in_buf(&mm, b, 1000);

        // This resets the manager for the next case. TearDown cleans up after the last one.
        mpq_mm_cleanup(&mm);
        memset(&mm, 0, sizeof(mm));
        ASSERT_EQ(mpq_mm_init(&mm), 0);
    }
}

// There are 40 gets, then 492 put-and-get pairs, for 40 + 984 = 1024 calls, and the 1024th call
// takes the sample. The first sample sets the average to the peak of 40 and the deviation to half
// of it, 20. ps_max then restarts from the objects currently out.
TEST_F(MmTest, SamplesSmoothThePeak) {
    struct pool_stats *st = &mm.packet_out_bstats[0];
    std::vector<struct mpq_packet_out *> out;
    for (int i = 0; i < 40; ++i) out.push_back(mpq_mm_get_packet_out(&mm, NULL, 1000));
    for (int i = 0; i < 492; ++i) {
        mpq_mm_put_packet_out(&mm, out.back());
        out.back() = mpq_mm_get_packet_out(&mm, NULL, 1000);
    }
    // Call 1024: the first sample takes the peak as it is.
    EXPECT_EQ(st->ps_calls, 0u);
    EXPECT_EQ(st->ps_max_avg, 40u);
    EXPECT_EQ(st->ps_max_var, 20u);
    EXPECT_EQ(st->ps_max, 40u);

    // Later samples move a quarter (deviation) and an eighth (peak) of the way.
    st->ps_max_avg = 80;
    st->ps_max_var = 8;
    st->ps_max = 16;
    st->ps_calls = 1023;
    mpq_mm_put_packet_out(&mm, out.back());
    out.pop_back();
    // The deviation uses the old average: |80 - 16| = 64. It moves as 8 - 8/4 + 64/4 = 22, and
    // then the average moves as 80 - 80/8 + 16/8 = 72.
    EXPECT_EQ(st->ps_max_var, 8u - 2 + 64 / 4);
    EXPECT_EQ(st->ps_max_avg, 80u - 10 + 2);
    // After the put, 39 are out, and ps_max restarts from that count. ps_objs_all stays at 40
    // because 4 x 72 covers the cache.
    EXPECT_EQ(st->ps_max, 39u);
    EXPECT_EQ(st->ps_objs_all, 40u);
    for (auto *po : out) mpq_mm_put_packet_out(&mm, po);
}

// Blocks that are out do not count toward mem_used. Once put, they are cached and counted at full
// size, and the next get returns the same block.
TEST_F(MmTest, BlockCachesKeepWhatIsPut) {
    size_t base = mpq_mm_mem_used(&mm);
    void *a = mpq_mm_get_4k(&mm), *b = mpq_mm_get_16k(&mm);
    memset(a, 1, 4096);
    memset(b, 1, 16384);
    EXPECT_EQ(mpq_mm_mem_used(&mm), base);
    mpq_mm_put_4k(&mm, a);
    mpq_mm_put_16k(&mm, b);
    EXPECT_EQ(mpq_mm_mem_used(&mm), base + 4096 + 16384);
    EXPECT_EQ(mpq_mm_get_4k(&mm), a);
    EXPECT_EQ(mpq_mm_get_16k(&mm), b);
    mpq_mm_put_4k(&mm, a);
    mpq_mm_put_16k(&mm, b);
}

TEST_F(MmTest, MemUsedCountsRecordAllocatorsAndCaches) {
    // An empty manager costs the record itself plus a fixed 4 * 64 bytes.
    EXPECT_EQ(mpq_mm_mem_used(&mm), sizeof(mm) + 4 * 64);
    struct mpq_packet_out *po = mpq_mm_get_packet_out(&mm, NULL, 4000);
    // Buffers that are out do not count.
    EXPECT_EQ(mpq_mm_mem_used(&mm), sizeof(mm) + 4 * 64);
    mpq_mm_put_packet_out(&mm, po);
    // A 4000-byte request falls in class 3, whose 4096-byte buffer counts only once it is cached.
    // Returning the record to its allocator adds nothing.
    EXPECT_EQ(mpq_mm_mem_used(&mm), sizeof(mm) + 4 * 64 + 4096);
}

}  // namespace
