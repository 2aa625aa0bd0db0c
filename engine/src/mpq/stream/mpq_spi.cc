/*
 * Builds an iterator over streams grouped by priority. init links each accepted stream into one of
 * 256 per-priority queues and marks the nonempty ones in a four-word bitmap. first and next then
 * scan the bitmap, yielding streams from the lowest priority number upward and in list order
 * within one priority. drop_high and drop_non_high trim the bitmap to skip, or keep only, the
 * lowest-numbered priority.
 */
#include "mpq/stream/mpq_spi.h"

#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/stream/mpq_stream.h"

#define LOG(level, ...) \
    MPQ_LOG2(MPQLM_SPI, level, iter->spi_conn ? &iter->spi_conn->cp_cid : NULL, __VA_ARGS__)

void mpq_spi_init(struct stream_prio_iter *iter, struct mpq_stream *first, struct mpq_stream *last,
                  uintptr_t next_ptr_offset, const struct mpq_conn_public *conn_pub,
                  const char *name, int (*filter)(void *, struct mpq_stream *),
                  void *filter_ctx) {
    iter->spi_conn = conn_pub;
    iter->spi_name = name ? name : "UNSET";
    memset(iter->spi_set, 0, sizeof(iter->spi_set));
    iter->spi_cur_prio = 0;
    iter->spi_next_stream = NULL;
    iter->spi_n_added = 0;

    // next_ptr_offset is the byte offset of the next pointer inside mpq_stream; the walk ends
    // after last or at a NULL pointer, and sm_priority must be below 256 to index the bitmap and
    // the queues.
    for (struct mpq_stream *stream = first; stream;) {
        if (!filter || filter(filter_ctx, stream)) {
            const unsigned prio = stream->sm_priority;
            const uint64_t bit = 1ull << (prio & 63);
            // A queue is initialized the first time its bit is set; queues whose bit is clear are
            // never read.
            if (!(iter->spi_set[prio >> 6] & bit)) {
                iter->spi_set[prio >> 6] |= bit;
                TAILQ_INIT(&iter->spi_streams[prio]);
            }
            TAILQ_INSERT_TAIL(&iter->spi_streams[prio], stream, next_prio_stream);
            ++iter->spi_n_added;
        }
        if (stream == last) break;
        stream = *(struct mpq_stream **)((char *)stream + next_ptr_offset);
    }

    if (iter->spi_n_added >= 3)
        LOG(MPQ_LOG_DEBUG, "%s: initialized; # elems: %u; sets: [ %016llX, %016llX, %016llX, %016llX ]",
            iter->spi_name, iter->spi_n_added, (unsigned long long)iter->spi_set[0],
            (unsigned long long)iter->spi_set[1], (unsigned long long)iter->spi_set[2],
            (unsigned long long)iter->spi_set[3]);
}

// Lowest set bucket at or above prio; -1 when none.
static int find_set(const struct stream_prio_iter *iter, unsigned prio) {
    // E.g. prio 70: the scan starts in word 1 with bits below bit 6 masked off; the lowest set
    // bit, word w and bit b, is bucket w*64+b.
    for (unsigned set = prio >> 6; set < 4; ++set) {
        uint64_t mask = iter->spi_set[set];
        if (set == prio >> 6) mask &= ~0ull << (prio & 63);
        if (mask) return (int)(set * 64 + __builtin_ctzll(mask));
    }
    return -1;
}

static struct mpq_stream *take(struct stream_prio_iter *iter, const char *what) {
    struct mpq_stream *stream = TAILQ_FIRST(&iter->spi_streams[iter->spi_cur_prio]);
    // The current bucket's bit is set, so its queue is nonempty; the following stream is
    // remembered for mpq_spi_next.
    iter->spi_next_stream = TAILQ_NEXT(stream, next_prio_stream);
    if (!(stream->sm_bflags & SMBF_CRITICAL))
        LOG(MPQ_LOG_DEBUG, "%s: %s: return stream %llu, priority %u", iter->spi_name, what,
            (unsigned long long)stream->id, iter->spi_cur_prio);
    return stream;
}

struct mpq_stream *mpq_spi_first(struct stream_prio_iter *iter) {
    const int prio = find_set(iter, 0);
    if (prio < 0) {
        LOG(MPQ_LOG_DEBUG, "%s: %s: return NULL", iter->spi_name, __func__);
        return NULL;
    }
    iter->spi_cur_prio = (unsigned)prio;
    return take(iter, __func__);
}

struct mpq_stream *mpq_spi_next(struct stream_prio_iter *iter) {
    struct mpq_stream *stream = iter->spi_next_stream;
    if (stream) {
        iter->spi_next_stream = TAILQ_NEXT(stream, next_prio_stream);
        if (!(stream->sm_bflags & SMBF_CRITICAL))
            LOG(MPQ_LOG_DEBUG, "%s: %s: return stream %llu, priority %u", iter->spi_name,
                __func__, (unsigned long long)stream->id, iter->spi_cur_prio);
        return stream;
    }
    // When a bucket is exhausted the search resumes just above the current priority; above 255
    // there is nothing.
    const int prio = iter->spi_cur_prio < 255 ? find_set(iter, iter->spi_cur_prio + 1) : -1;
    if (prio < 0) {
        LOG(MPQ_LOG_DEBUG, "%s: %s: return NULL", iter->spi_name, __func__);
        return NULL;
    }
    LOG(MPQ_LOG_DEBUG, "%s: %s: prio %u -> %d", iter->spi_name, __func__, iter->spi_cur_prio,
        prio);
    iter->spi_cur_prio = (unsigned)prio;
    return take(iter, __func__);
}

static int n_buckets_in_use(const struct stream_prio_iter *iter) {
    int n = 0;
    for (unsigned set = 0; set < 4; ++set) n += __builtin_popcountll(iter->spi_set[set]);
    return n;
}

static int have_non_high(const struct stream_prio_iter *iter) {
    // Dropping applies only with at least two streams in at least two buckets; otherwise both drop
    // calls leave the bitmap as it is.
    return iter->spi_n_added >= 2 && n_buckets_in_use(iter) >= 2;
}

void mpq_spi_drop_high(struct stream_prio_iter *iter) {
    if (!have_non_high(iter)) return;
    const int high = find_set(iter, 0);
    // Only the bit is cleared; the queue and spi_next_stream are kept, so a stream already
    // remembered by take still comes out of mpq_spi_next.
    iter->spi_set[high >> 6] &= ~(1ull << (high & 63));
}

void mpq_spi_drop_non_high(struct stream_prio_iter *iter) {
    if (!have_non_high(iter)) return;
    const int high = find_set(iter, 0);
    memset(iter->spi_set, 0, sizeof(iter->spi_set));
    // E.g. buckets 3, 9 and 133 set leave only bucket 3.
    iter->spi_set[high >> 6] = 1ull << (high & 63);
}
