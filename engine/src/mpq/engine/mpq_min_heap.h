// mpq_min_heap: a min-heap of connections keyed by a 64-bit value; the engine
// keeps its tickable and outgoing queues in two of them. The owner supplies
// the entry array and grows it before it fills. Engine-loop thread only.
#pragma once

#include <cstdint>

struct mpq_conn;

struct mpq_mh_elem {
    struct mpq_conn *mhe_conn;
    uint64_t mhe_val;
};

struct mpq_min_heap {
    struct mpq_mh_elem *mh_elems;
    unsigned mh_nalloc;
    unsigned mh_nelem;
};

// There must be room (mh_nelem < mh_nalloc). Equal keys keep their order.
void mpq_mh_insert(struct mpq_min_heap *, struct mpq_conn *, uint64_t val);

// The connection with the smallest key, removed; NULL when empty.
struct mpq_conn *mpq_mh_pop(struct mpq_min_heap *);

static inline struct mpq_conn *mpq_mh_peek(const struct mpq_min_heap *heap) {
    return heap->mh_nelem ? heap->mh_elems[0].mhe_conn : nullptr;
}

static inline unsigned mpq_mh_count(const struct mpq_min_heap *heap) { return heap->mh_nelem; }
