/*
 * Keeps the engine's packet memory: four malo allocators for stream frames, frame-record arrays
 * and incoming and outgoing packet records, size-classed caches of packet data buffers, and plain
 * free lists of 4 KB and 16 KB blocks. A buffer request is rounded up to the smallest class that
 * holds it and served from that class's stack before malloc; its put must give a size in the same
 * class. Each class counts buffers out and allocated and every 1024 calls samples its peak into a
 * smoothed average, then frees half the cached buffers when far more exist than that average
 * needs.
 */
#include "mpq/support/mpq_mm.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_stream_frame.h"

const unsigned short packet_out_sizes[MM_N_OUT_BUCKETS] = {1266, 1336, 1356, 4096, 65535};
const unsigned packet_in_sizes[MM_N_IN_BUCKETS] = {1370, 4096, 65535};

#define MM_SAMPLE_CALLS 1024

static unsigned packet_out_index(unsigned short size) {
    // Counts the class bounds the size exceeds: 1300 exceeds only 1266, so index 1 and a 1336-byte
    // buffer; 1266 stays in class 0. An unsigned short never exceeds 65535, so every size has a
    // class.
    return (size > 1266) + (size > 1336) + (size > 1356) + (size > 4096);
}

// Same scheme: 1370 maps to 0, 2000 to 1, 5000 to 2.
static unsigned packet_in_index(size_t size) { return (size > 1370) + (size > 4096); }

int mpq_mm_init(struct mpq_mm *mm) {
    mm->malo.stream_frame = mpq_malo_create(sizeof(struct stream_frame));
    mm->malo.frame_rec_arr = mpq_malo_create(sizeof(struct frec_arr));
    mm->malo.packet_in = mpq_malo_create(sizeof(struct mpq_packet_in));
    mm->malo.packet_out = mpq_malo_create(sizeof(struct mpq_packet_out));
    TAILQ_INIT(&mm->free_packets_in);
    for (unsigned i = 0; i < MM_N_OUT_BUCKETS; ++i) mm->packet_out_bufs[i] = {};
    for (unsigned i = 0; i < MM_N_IN_BUCKETS; ++i) mm->packet_in_bufs[i] = {};
    SLIST_INIT(&mm->four_k_pages);
    SLIST_INIT(&mm->sixteen_k_pages);

    if (mm->malo.stream_frame && mm->malo.frame_rec_arr && mm->malo.packet_in &&
        mm->malo.packet_out)
        return 0;
    // The engine record is not cleaned up after a failed init: give back what
    // was created here.
    struct malo **m[] = {&mm->malo.stream_frame, &mm->malo.frame_rec_arr, &mm->malo.packet_in,
                         &mm->malo.packet_out};
    for (struct malo **p : m)
        if (*p) {
            mpq_malo_destroy(*p);
            *p = NULL;
        }
    return -1;
}

static void free_stack(struct mm_buf_stack *st) {
    while (st->n) free(st->bufs[--st->n]);
    free(st->bufs);
    *st = {};
}

static void free_list(struct mm_buf_list *list) {
    struct mm_buf *buf;
    while ((buf = SLIST_FIRST(list))) {
        SLIST_REMOVE_HEAD(list, next_buf);
        free(buf);
    }
}

// Each step leaves its member empty or NULL, so a second cleanup frees nothing twice.
void mpq_mm_cleanup(struct mpq_mm *mm) {
    // Free incoming records live in their allocator and go with it.
    TAILQ_INIT(&mm->free_packets_in);
    struct malo **m[] = {&mm->malo.stream_frame, &mm->malo.frame_rec_arr, &mm->malo.packet_in,
                         &mm->malo.packet_out};
    for (struct malo **p : m)
        if (*p) {
            mpq_malo_destroy(*p);
            *p = NULL;
        }
    for (unsigned i = 0; i < MM_N_OUT_BUCKETS; ++i) free_stack(&mm->packet_out_bufs[i]);
    for (unsigned i = 0; i < MM_N_IN_BUCKETS; ++i) free_stack(&mm->packet_in_bufs[i]);
    free_list(&mm->four_k_pages);
    free_list(&mm->sixteen_k_pages);
}

static void take_sample(struct pool_stats *stats) {
    // A zero average means no history: the first peak seeds it, with half of it as the spread.
    if (stats->ps_max_avg == 0) {
        stats->ps_max_avg = stats->ps_max;
        stats->ps_max_var = stats->ps_max / 2;
    } else {
        uint32_t diff = stats->ps_max_avg > stats->ps_max ? stats->ps_max_avg - stats->ps_max
                                                          : stats->ps_max - stats->ps_max_avg;
        // Integer smoothing: the spread moves a quarter and the average an eighth toward the new
        // peak. Average 80, peak 160: 80 − 10 + 20 = 90.
        stats->ps_max_var = stats->ps_max_var - stats->ps_max_var / 4 + diff / 4;
        stats->ps_max_avg = stats->ps_max_avg - stats->ps_max_avg / 8 + stats->ps_max / 8;
    }
    stats->ps_calls = 0;
    // The next window's peak starts from the buffers out now, not from zero.
    stats->ps_max = stats->ps_objs_out;
}

static void count_call(struct pool_stats *stats) {
    // take_sample resets ps_calls to 0, so ps_calls is zero only on the call that just sampled.
    if (++stats->ps_calls % MM_SAMPLE_CALLS == 0) take_sample(stats);
}

static void record_get(struct pool_stats *stats, bool new_obj) {
    ++stats->ps_objs_out;
    if (new_obj) ++stats->ps_objs_all;
    if (stats->ps_objs_out > stats->ps_max) stats->ps_max = stats->ps_objs_out;
    count_call(stats);
}

static void record_put(struct pool_stats *stats) {
    --stats->ps_objs_out;
    count_call(stats);
}

// Gives back half of a cache that holds far more than the smoothed peak needs.
static void maybe_shrink(struct pool_stats *stats, struct mm_buf_stack *cache) {
    // Runs only on the call that sampled, so at most once per 1024 calls.
    if (stats->ps_calls != 0) return;
    // ps_objs_all counts buffers in use and cached; widened so the times-four cannot wrap. Average
    // 10 with 100 buffers: 40 < 100, so up to 50 cached buffers are freed.
    if (!((uint64_t)stats->ps_max_avg * 4 < stats->ps_objs_all)) return;
    uint32_t target = stats->ps_objs_all / 2;
    // Buffers out are never freed here, so an emptied cache may leave ps_objs_all above the
    // target.
    while (stats->ps_objs_all > target && cache->n) {
        free(cache->bufs[--cache->n]);
        --stats->ps_objs_all;
    }
}

static void *get_buf(struct pool_stats *stats, struct mm_buf_stack *cache, size_t class_size) {
    void *buf;
    if (cache->n) {
        buf = cache->bufs[--cache->n];
        record_get(stats, false);
    } else {
        buf = malloc(class_size);
        // On malloc failure no counter changes.
        if (!buf) return NULL;
        record_get(stats, true);
    }
    // After record_get, which may have just taken the sample that lets the shrink run.
    maybe_shrink(stats, cache);
    return buf;
}

static void put_buf(struct pool_stats *stats, struct mm_buf_stack *cache, void *mem) {
    if (cache->n == cache->cap) {
        const uint32_t cap = cache->cap ? 2 * cache->cap : 64;
        void **bufs = (void **)realloc(cache->bufs, cap * sizeof(*bufs));
        if (!bufs) {
            // No room to keep it: the buffer goes back to the heap.
            free(mem);
            // The buffer leaves the total too, so ps_objs_all stays equal to buffers out plus
            // cached.
            --stats->ps_objs_all;
            record_put(stats);
            return;
        }
        cache->bufs = bufs;
        cache->cap = cap;
    }
    cache->bufs[cache->n++] = mem;
    record_put(stats);
    maybe_shrink(stats, cache);
}

void *mpq_mm_get_packet_in_buf(struct mpq_mm *mm, size_t size) {
    // The largest class cannot hold more; a shorter buffer would be overrun.
    if (size > packet_in_sizes[MM_N_IN_BUCKETS - 1]) return NULL;
    // The put must give a size in the same class, or a shorter buffer lands in a cache for longer
    // ones.
    unsigned idx = packet_in_index(size);
    return get_buf(&mm->packet_in_bstats[idx], &mm->packet_in_bufs[idx], packet_in_sizes[idx]);
}

void mpq_mm_put_packet_in_buf(struct mpq_mm *mm, void *buf, size_t size) {
    assert(size <= packet_in_sizes[MM_N_IN_BUCKETS - 1]);
    unsigned idx = packet_in_index(size);
    put_buf(&mm->packet_in_bstats[idx], &mm->packet_in_bufs[idx], buf);
}

struct mpq_packet_in *mpq_mm_get_packet_in(struct mpq_mm *mm) {
    // Free records are reused newest first; they never go back to their malo, only to this list,
    // until cleanup.
    struct mpq_packet_in *packet_in = TAILQ_FIRST(&mm->free_packets_in);
    if (packet_in) {
        assert(0 == packet_in->pi_refcnt);
        TAILQ_REMOVE(&mm->free_packets_in, packet_in, pi_next);
    } else {
        packet_in = (struct mpq_packet_in *)mpq_malo_get(mm->malo.packet_in);
        if (!packet_in) return NULL;
    }
    // Zeroed on both paths, so no field of an earlier packet survives.
    memset(packet_in, 0, sizeof(*packet_in));
    return packet_in;
}

void mpq_mm_put_packet_in(struct mpq_mm *mm, struct mpq_packet_in *packet_in) {
    assert(0 == packet_in->pi_refcnt);
    // Still referenced by stream data: reusing it would corrupt that data.
    if (packet_in->pi_refcnt != 0) return;
    if (packet_in->pi_flags & PI_OWN_DATA) {
        mpq_mm_put_packet_in_buf(mm, packet_in->pi_data, packet_in->pi_data_sz);
        packet_in->pi_data = NULL;
        packet_in->pi_flags &= ~PI_OWN_DATA;
    }
    TAILQ_INSERT_HEAD(&mm->free_packets_in, packet_in, pi_next);
}

struct mpq_packet_out *mpq_mm_get_packet_out(struct mpq_mm *mm, struct malo *malo,
                                             unsigned short size) {
    // mpq_malo_put finds the record's own allocator from its page header, so a caller-given malo
    // is undone correctly too.
    if (!malo) malo = mm->malo.packet_out;
    struct mpq_packet_out *packet_out = (struct mpq_packet_out *)mpq_malo_get(malo);
    if (!packet_out) return NULL;

    unsigned idx = packet_out_index(size);
    void *buf =
        get_buf(&mm->packet_out_bstats[idx], &mm->packet_out_bufs[idx], packet_out_sizes[idx]);
    if (!buf) {
        mpq_malo_put(packet_out);
        return NULL;
    }
    // Cleared only once both allocations succeed. po_n_alloc keeps the requested size: 1300 gets a
    // 1336-byte buffer and maps back to class 1 on put.
    memset(packet_out, 0, sizeof(*packet_out));
    packet_out->po_n_alloc = size;
    packet_out->po_data = (unsigned char *)buf;
    return packet_out;
}

void mpq_mm_put_packet_out(struct mpq_mm *mm, struct mpq_packet_out *packet_out) {
    assert(packet_out->po_data);
    if (packet_out->po_data) {
        // po_n_alloc must be unchanged since the get, or the buffer lands in another class's
        // cache.
        unsigned idx = packet_out_index(packet_out->po_n_alloc);
        put_buf(&mm->packet_out_bstats[idx], &mm->packet_out_bufs[idx], packet_out->po_data);
        packet_out->po_data = NULL;
    }
    mpq_malo_put(packet_out);
}

// A cached block's own first bytes hold the list link; these lists keep no counters and are
// trimmed only by cleanup. NULL when malloc fails.
static void *get_block(struct mm_buf_list *cache, size_t size) {
    struct mm_buf *buf = SLIST_FIRST(cache);
    if (buf) {
        SLIST_REMOVE_HEAD(cache, next_buf);
        return buf;
    }
    return malloc(size);
}

static void put_block(struct mm_buf_list *cache, void *mem) {
    SLIST_INSERT_HEAD(cache, (struct mm_buf *)mem, next_buf);
}

void *mpq_mm_get_4k(struct mpq_mm *mm) { return get_block(&mm->four_k_pages, 4096); }
void mpq_mm_put_4k(struct mpq_mm *mm, void *block) { put_block(&mm->four_k_pages, block); }
void *mpq_mm_get_16k(struct mpq_mm *mm) { return get_block(&mm->sixteen_k_pages, 16384); }
void mpq_mm_put_16k(struct mpq_mm *mm, void *block) { put_block(&mm->sixteen_k_pages, block); }

static size_t list_len(const struct mm_buf_list *list) {
    size_t n = 0;
    const struct mm_buf *buf;
    SLIST_FOREACH(buf, list, next_buf)++ n;
    return n;
}

// Counts only cached buffers and blocks, at their class sizes; buffers out are not included.
size_t mpq_mm_mem_used(const struct mpq_mm *mm) {
    size_t size = sizeof(*mm);
    size += mpq_malo_mem_used(mm->malo.stream_frame);
    size += mpq_malo_mem_used(mm->malo.frame_rec_arr);
    size += mpq_malo_mem_used(mm->malo.packet_in);
    size += mpq_malo_mem_used(mm->malo.packet_out);
    for (unsigned i = 0; i < MM_N_OUT_BUCKETS; ++i)
        size += (size_t)mm->packet_out_bufs[i].n * packet_out_sizes[i];
    for (unsigned i = 0; i < MM_N_IN_BUCKETS; ++i)
        size += (size_t)mm->packet_in_bufs[i].n * packet_in_sizes[i];
    size += list_len(&mm->four_k_pages) * 4096;
    size += list_len(&mm->sixteen_k_pages) * 16384;
    return size;
}
