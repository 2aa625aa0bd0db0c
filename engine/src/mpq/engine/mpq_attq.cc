/*
 * Keeps the advisory tick queue as a binary min-heap of element pointers ordered by ae_adv_time.
 * The elements come from a fixed-size allocator. Each element stores its own heap index, and
 * swap_elems keeps that index in step with its slot, so mpq_attq_remove can find a connection's
 * element directly through cn_attq_elem without searching. Adding appends and sifts up. Removing
 * fills the hole with the last element and sifts it whichever way restores order. Pop and next
 * only look at the root. Adding overwrites cn_attq_elem, so each connection is expected to hold at
 * most one element.
 */
#include "mpq/engine/mpq_attq.h"

#include <cassert>
#include <cstdlib>

#include "mpq/conn/mpq_alarmset.h"
#include "mpq/conn/mpq_conn.h"
#include "mpq/support/mpq_malo.h"

// The allocator is made first and destroyed again if the queue record cannot be had. calloc leaves
// the heap pointer NULL and both counts at zero, so the first add allocates.
struct mpq_attq *mpq_attq_create(void) {
    struct malo *malo = mpq_malo_create(sizeof(struct mpq_attq_elem));
    if (!malo) return NULL;
    struct mpq_attq *q = (struct mpq_attq *)calloc(1, sizeof(*q));
    if (!q) {
        mpq_malo_destroy(malo);
        return NULL;
    }
    q->aq_elem_malo = malo;
    return q;
}

// The elements go away wholesale with their allocator; the engine empties the queue before calling
// this.
void mpq_attq_destroy(struct mpq_attq *q) {
    mpq_malo_destroy(q->aq_elem_malo);
    free(q->aq_heap);
    free(q);
}

// Besides exchanging the slots, rewrites both elements' ae_heap_idx, which mpq_attq_remove relies
// on.
static void swap_elems(struct mpq_attq *q, unsigned a, unsigned b) {
    struct mpq_attq_elem *const tmp = q->aq_heap[a];
    q->aq_heap[a] = q->aq_heap[b];
    q->aq_heap[b] = tmp;
    q->aq_heap[a]->ae_heap_idx = a;
    q->aq_heap[b]->ae_heap_idx = b;
}

// Later additions with an equal time move above older ones.
static void sift_up(struct mpq_attq *q, unsigned i) {
    while (i > 0) {
        // The parent of slot i is (i - 1) / 2, so slots 5 and 6 both have parent 2.
        const unsigned parent = (i - 1) / 2;
        if (q->aq_heap[parent]->ae_adv_time < q->aq_heap[i]->ae_adv_time) break;
        swap_elems(q, parent, i);
        i = parent;
    }
}

// Children of slot i are 2i + 1 and 2i + 2. When they are tied, the left one wins, since the right
// must be strictly earlier to replace it.
static void sift_down(struct mpq_attq *q, unsigned i) {
    for (;;) {
        // Precondition: i names a live slot.
        assert(i < q->aq_nelem);
        unsigned min = i;
        const unsigned l = 2 * i + 1, r = 2 * i + 2;
        if (l < q->aq_nelem && q->aq_heap[l]->ae_adv_time < q->aq_heap[min]->ae_adv_time) min = l;
        if (r < q->aq_nelem && q->aq_heap[r]->ae_adv_time < q->aq_heap[min]->ae_adv_time) min = r;
        if (min == i) return;
        swap_elems(q, i, min);
        i = min;
    }
}

int mpq_attq_add(struct mpq_attq *q, struct mpq_conn *conn, uint64_t tick_time, unsigned why) {
    // Capacity grows 8, 16, 32 and so on. A failed realloc leaves the old array and its count
    // untouched.
    if (q->aq_nelem >= q->aq_nalloc) {
        const unsigned n = q->aq_nalloc ? q->aq_nalloc * 2 : 8;
        struct mpq_attq_elem **heap =
            (struct mpq_attq_elem **)realloc(q->aq_heap, n * sizeof(q->aq_heap[0]));
        if (!heap) return -1;
        q->aq_heap = heap;
        q->aq_nalloc = n;
    }
    // The element is taken after the array has grown. A failure here leaves only the larger array
    // behind, with no element or count changed.
    struct mpq_attq_elem *el = (struct mpq_attq_elem *)mpq_malo_get(q->aq_elem_malo);
    if (!el) return -1;
    el->ae_conn = conn;
    el->ae_adv_time = tick_time;
    el->ae_why = why;
    // The new element starts at the end of the heap; sift_up then moves it to its place and
    // updates ae_heap_idx on the way.
    el->ae_heap_idx = q->aq_nelem;
    conn->cn_attq_elem = el;
    q->aq_heap[q->aq_nelem++] = el;
    sift_up(q, el->ae_heap_idx);
    return 0;
}

// Precondition: conn is queued in q, as the asserts check.
void mpq_attq_remove(struct mpq_attq *q, struct mpq_conn *conn) {
    struct mpq_attq_elem *const el = conn->cn_attq_elem;
    assert(q->aq_nelem > 0);
    const unsigned idx = el->ae_heap_idx;
    assert(q->aq_heap[idx] == el);
    assert(conn->cn_attq_elem == el);
    conn->cn_attq_elem = NULL;

    // The last element fills the hole. When the removed element was itself the last one, there is
    // nothing to move.
    struct mpq_attq_elem *const last = q->aq_heap[--q->aq_nelem];
    if (idx < q->aq_nelem) {
        q->aq_heap[idx] = last;
        last->ae_heap_idx = idx;
        // A moved element earlier than its new parent can only need to go up; otherwise it can
        // only need to go down. With one element left there is nothing to sift.
        if (idx > 0 && last->ae_adv_time < q->aq_heap[(idx - 1) / 2]->ae_adv_time)
            sift_up(q, idx);
        else if (q->aq_nelem > 1)
            sift_down(q, idx);
    }
    // Hands the element back to its allocator; conn no longer points at it.
    mpq_malo_put(el);
}

struct mpq_conn *mpq_attq_pop(struct mpq_attq *q, uint64_t now) {
    // The comparison is strict, so an element due exactly at now stays queued until a later call.
    if (q->aq_nelem == 0 || q->aq_heap[0]->ae_adv_time >= now) return NULL;
    struct mpq_conn *const conn = q->aq_heap[0]->ae_conn;
    mpq_attq_remove(q, conn);
    return conn;
}

const struct mpq_attq_elem *mpq_attq_next(const struct mpq_attq *q) {
    return q->aq_nelem ? q->aq_heap[0] : NULL;
}

// Level k covers slots 2^k - 1 to 2^(k+1) - 2, so start runs 0, 1, 3, 7 and width runs 1, 2, 4, 8.
// The last level may be cut short by aq_nelem. For example, with three elements all earlier than
// time, level 0 adds 1 and level 1 adds 2, then start 3 reaches the count and the result is 3.
unsigned mpq_attq_count_before(const struct mpq_attq *q, uint64_t time) {
    unsigned count = 0;
    for (unsigned level = 0, start = 0; start < q->aq_nelem; ++level, start = 2 * start + 1) {
        const unsigned width = 1u << level;
        unsigned n = 0;
        for (unsigned i = start; i < start + width && i < q->aq_nelem; ++i)
            if (q->aq_heap[i]->ae_adv_time < time) ++n;
        count += n;
        if (n < width) break;
    }
    return count;
}

const char *mpq_attq_why2str(unsigned why) {
    if (why == AEW_PACER) return "PACER";
    if (why == AEW_MINI_EXPIRE) return "MINI-EXPIRE";
    // Testing why >= 2 first keeps why - 2 from wrapping around as an unsigned value. why 5 names
    // alarm 3.
    if (why >= 2 && why - 2 < MAX_MPQ_ALARMS) return mpq_alid2str[why - 2];
    return "UNKNOWN";
}
