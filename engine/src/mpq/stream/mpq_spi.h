// mpq_spi: the stream priority iterator. It gives the order in which the
// connection visits the streams of one of its queues (read, send, write):
// by stored priority (sm_priority, smaller first), then in queue order. One
// iterator per walk, on the connection's stack; it links the streams through
// their next_prio_stream link, so only one walk runs at a time. Engine-loop
// thread only.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

struct mpq_conn_public;
struct mpq_stream;

TAILQ_HEAD(spi_bucket, mpq_stream);

struct stream_prio_iter {
    const struct mpq_conn_public *spi_conn;
    const char *spi_name;
    uint64_t spi_set[4];  // bit p: bucket p holds a stream
    unsigned spi_cur_prio;
    struct mpq_stream *spi_next_stream;
    unsigned spi_n_added;
    struct spi_bucket spi_streams[256];
};

// Adds every stream from first to last following the queue link found at
// next_ptr_offset in the stream record (the tqe_next of a TAILQ_ENTRY); with a
// filter only the streams it accepts. first may be NULL for an empty queue.
void mpq_spi_init(struct stream_prio_iter *, struct mpq_stream *first, struct mpq_stream *last,
                  uintptr_t next_ptr_offset, const struct mpq_conn_public *, const char *name,
                  int (*filter)(void *filter_ctx, struct mpq_stream *), void *filter_ctx);

struct mpq_stream *mpq_spi_first(struct stream_prio_iter *);
struct mpq_stream *mpq_spi_next(struct stream_prio_iter *);

// Remove the highest-priority bucket, or every other bucket, from the walk;
// only when at least two streams in at least two buckets were added.
void mpq_spi_drop_high(struct stream_prio_iter *);
void mpq_spi_drop_non_high(struct stream_prio_iter *);

static inline void mpq_spi_cleanup(struct stream_prio_iter *) {}
