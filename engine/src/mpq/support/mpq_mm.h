// mpq_mm: the engine's memory pools. One per engine, inside the engine record
// (which is zeroed at allocation, so the statistics start at zero). Holds an
// allocator per record type, size-classed caches of packet buffers that give
// memory back when their statistics show them oversized, the free
// incoming-packet records, and 4 KiB / 16 KiB blocks for the handshake
// stream. Engine-loop thread only.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_packet_in.h"

struct malo;
struct mpq_packet_out;

#define MM_N_OUT_BUCKETS 5
#define MM_N_IN_BUCKETS 3

// Buffer-class sizes, smallest first.
extern const unsigned short packet_out_sizes[MM_N_OUT_BUCKETS];
extern const unsigned packet_in_sizes[MM_N_IN_BUCKETS];

// Demand of one buffer class, sampled every 1024 gets and puts.
struct pool_stats {
    uint32_t ps_calls;     // since the last sample
    uint32_t ps_max;       // most buffers out during this sample
    uint32_t ps_max_avg;   // smoothed maximum
    uint32_t ps_max_var;   // smoothed deviation of the maximum
    uint32_t ps_objs_all;  // allocated from the heap, out or cached
    uint32_t ps_objs_out;
};

// A cached block: its first word is the free-list link.
struct mm_buf {
    SLIST_ENTRY(mm_buf) next_buf;
};
SLIST_HEAD(mm_buf_list, mm_buf);

// Cached packet buffers of one class: their addresses, last put on top.
// Taking and putting touch only this array, not the buffers, whose memory
// is often out of cache by the time they come back (a whole window of
// packets is sent between a buffer's use and its return).
struct mm_buf_stack {
    void **bufs;
    uint32_t n, cap;
};

struct mpq_mm {
    struct {
        struct malo *stream_frame;
        struct malo *frame_rec_arr;
        struct malo *packet_in;
        struct malo *packet_out;
    } malo;
    TAILQ_HEAD(, mpq_packet_in) free_packets_in;
    struct mm_buf_stack packet_out_bufs[MM_N_OUT_BUCKETS];
    struct pool_stats packet_out_bstats[MM_N_OUT_BUCKETS];
    struct pool_stats packet_in_bstats[MM_N_IN_BUCKETS];
    struct mm_buf_stack packet_in_bufs[MM_N_IN_BUCKETS];
    struct mm_buf_list four_k_pages;
    struct mm_buf_list sixteen_k_pages;
};

int mpq_mm_init(struct mpq_mm *);
void mpq_mm_cleanup(struct mpq_mm *);

// Zeroed record; NULL when memory runs out.
struct mpq_packet_in *mpq_mm_get_packet_in(struct mpq_mm *);
// pi_refcnt must be 0; a buffer the record owns goes back to its cache.
void mpq_mm_put_packet_in(struct mpq_mm *, struct mpq_packet_in *);

// A buffer of the smallest incoming class holding size bytes; NULL when the
// heap is exhausted or size exceeds the largest class. Give the same size back.
void *mpq_mm_get_packet_in_buf(struct mpq_mm *, size_t size);
void mpq_mm_put_packet_in_buf(struct mpq_mm *, void *buf, size_t size);

// Zeroed record from malo (the pools' own when NULL) with po_n_alloc = size
// and po_data a buffer of the smallest class holding it; NULL on failure.
struct mpq_packet_out *mpq_mm_get_packet_out(struct mpq_mm *, struct malo *, unsigned short size);
// The record goes back to whichever allocator it came from.
void mpq_mm_put_packet_out(struct mpq_mm *, struct mpq_packet_out *);

void *mpq_mm_get_4k(struct mpq_mm *);
void mpq_mm_put_4k(struct mpq_mm *, void *);
void *mpq_mm_get_16k(struct mpq_mm *);
void mpq_mm_put_16k(struct mpq_mm *, void *);

// Record, allocators and cached memory; buffers that are out are not counted.
size_t mpq_mm_mem_used(const struct mpq_mm *);
