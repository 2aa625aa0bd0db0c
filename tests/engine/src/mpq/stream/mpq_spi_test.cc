/*
 * Tests the stream priority iterator, which walks a queue of streams linked through
 * next_write_stream. The critical stream comes first, then streams by ascending sm_priority,
 * keeping queue order within one priority. make fills the queue and init starts the iterator over
 * the first and last stream with the link offset. walk then collects ids through mpq_spi_first and
 * mpq_spi_next. An optional filter removes streams from the walk; mpq_spi_drop_high removes the
 * best bucket and mpq_spi_drop_non_high removes all the others.
 */
#include "mpq/stream/mpq_spi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/stream/mpq_stream.h"

namespace {

// Streams on a queue linked through next_write_stream, as the connection has them.
class SpiTest : public ::testing::Test {
  protected:
    void SetUp() override { TAILQ_INIT(&queue_); }

    // id = position; priority 0 marks the critical (handshake) stream.
    void make(std::vector<unsigned> priorities) {
        // The vector is filled in one step before any stream is linked, so it does not reallocate
        // while the queue holds pointers into it.
        streams_.assign(priorities.size(), mpq_stream{});
        for (size_t i = 0; i < priorities.size(); ++i) {
            mpq_stream &s = streams_[i];
            memset(&s, 0, sizeof(s));
            s.id = i;
            // A larger p is stored as a smaller value, which the iterator visits earlier.
            if (priorities[i] == 0)
                s.sm_bflags = SMBF_CRITICAL;
            else
                s.sm_priority = (uint8_t)(256 - priorities[i]);
            TAILQ_INSERT_TAIL(&queue_, &s, next_write_stream);
        }
    }

    // The iterator copies the queue ends at this point, so init must follow make.
    void init(int (*filter)(void *, mpq_stream *) = nullptr, void *ctx = nullptr) {
        mpq_spi_init(&spi_, TAILQ_FIRST(&queue_), TAILQ_LAST(&queue_, mpq_stream_tailq),
                     offsetof(mpq_stream, next_write_stream), nullptr, "write", filter, ctx);
    }

    std::vector<uint64_t> walk() {
        std::vector<uint64_t> ids;
        for (mpq_stream *s = mpq_spi_first(&spi_); s; s = mpq_spi_next(&spi_)) ids.push_back(s->id);
        return ids;
    }

    mpq_stream_tailq queue_;
    std::vector<mpq_stream> streams_;
    stream_prio_iter spi_;
};

TEST_F(SpiTest, EqualPrioritiesKeepQueueOrderAndHandshakeComesFirst) {
    make({16, 16, 16, 0});
    init();
    // The critical stream 3 leads, and 0, 1 and 2 share one priority, so they keep their queue
    // order.
    EXPECT_EQ((std::vector<uint64_t>{3, 0, 1, 2}), walk());
}

TEST_F(SpiTest, LargerPriorityValueFirstAcrossAllBuckets) {
    // Stored as 256 - p, visited from 0 up; buckets in all four bitmap words.
    make({256, 1, 16, 200, 64, 130, 1});
    init();
    // Stored values are 0, 255, 240, 56, 192, 126 and 255, so the walk goes 0, 3, 5, 4, 2, then 1
    // before 6 by queue order.
    EXPECT_EQ((std::vector<uint64_t>{0, 3, 5, 4, 2, 1, 6}), walk());
}

TEST_F(SpiTest, EmptyQueueAndFilter) {
    init();
    // An empty queue yields no first stream.
    EXPECT_EQ(nullptr, mpq_spi_first(&spi_));
    make({16, 16, 8, 16});
    auto odd = [](void *, mpq_stream *s) { return (int)(s->id & 1); };
    init(odd);
    // The filter lets only odd ids through; stream 2, with its own priority, is dropped by the
    // filter as well.
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), walk());
}

TEST_F(SpiTest, DropHighAndDropNonHigh) {
    struct {
        std::vector<unsigned> prios;
        bool drop_high;
        std::vector<uint64_t> expected;
        const char *why;
    } cases[] = {
        {{8, 16, 8, 16}, true, {0, 2}, "write-low: the high bucket goes"},
        {{8, 16, 8, 16}, false, {1, 3}, "write-high: only the high bucket stays"},
        {{16, 16, 16}, true, {0, 1, 2}, "a single bucket drops nothing"},
        {{16, 16, 16}, false, {0, 1, 2}, "a single bucket drops nothing"},
        {{16, 0}, true, {0}, "the handshake stream is the high bucket"},
    };
    for (auto &c : cases) {
        // The queue is reset before each row so make starts from an empty list.
        TAILQ_INIT(&queue_);
        make(c.prios);
        init();
        // Priorities 8 and 16 are stored as 248 and 240, so the high bucket is the 16s (ids 1 and
        // 3). With one bucket neither call removes anything, and the critical stream forms the
        // high bucket.
        if (c.drop_high)
            mpq_spi_drop_high(&spi_);
        else
            mpq_spi_drop_non_high(&spi_);
        EXPECT_EQ(c.expected, walk()) << c.why;
    }
}

}  // namespace
