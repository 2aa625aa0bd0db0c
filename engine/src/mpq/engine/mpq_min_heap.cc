/*
 * Keeps connections in an array-backed binary min-heap: entry i's children sit at 2i+1 and 2i+2,
 * and no parent's key exceeds its children's. Insertion sifts the new entry up, and popping moves
 * the last entry to the root and sifts it down.
 */
#include "mpq/engine/mpq_min_heap.h"

#include <cassert>

static void mh_swap(struct mpq_min_heap *heap, unsigned a, unsigned b) {
    const struct mpq_mh_elem tmp = heap->mh_elems[a];
    heap->mh_elems[a] = heap->mh_elems[b];
    heap->mh_elems[b] = tmp;
}

void mpq_mh_insert(struct mpq_min_heap *heap, struct mpq_conn *conn, uint64_t val) {
    assert(heap->mh_nelem < heap->mh_nalloc);
    unsigned i = heap->mh_nelem++;
    heap->mh_elems[i].mhe_conn = conn;
    heap->mh_elems[i].mhe_val = val;
    while (i > 0) {
        const unsigned parent = (i - 1) / 2;
        // The climb stops at a parent with an equal key, so a new 5 under an existing 5 stays
        // below it.
        if (!(heap->mh_elems[i].mhe_val < heap->mh_elems[parent].mhe_val)) break;
        mh_swap(heap, i, parent);
        i = parent;
    }
}

struct mpq_conn *mpq_mh_pop(struct mpq_min_heap *heap) {
    if (heap->mh_nelem == 0) return nullptr;
    struct mpq_conn *const conn = heap->mh_elems[0].mhe_conn;
    // With the heap now empty there is nothing to refill the root with.
    if (--heap->mh_nelem == 0) return conn;
    heap->mh_elems[0] = heap->mh_elems[heap->mh_nelem];
    unsigned i = 0;
    for (;;) {
        assert(i < heap->mh_nelem);
        unsigned min = i;
        const unsigned l = 2 * i + 1, r = 2 * i + 2;
        if (l < heap->mh_nelem && heap->mh_elems[l].mhe_val < heap->mh_elems[min].mhe_val) min = l;
        if (r < heap->mh_nelem && heap->mh_elems[r].mhe_val < heap->mh_elems[min].mhe_val) min = r;
        if (min == i) break;
        mh_swap(heap, i, min);
        i = min;
    }
    return conn;
}
