// mpq_attq: the engine's advisory tick queue, a min-heap of connections that
// want a tick at a known time (the pacer's next slot, an alarm). The engine
// owns the queue; a queued connection points at its element through
// cn_attq_elem. Elements come from a fixed-size allocator. Engine-loop thread
// only.
#pragma once

#include <cstdint>

struct malo;
struct mpq_conn;

// Reasons: 0 pacer, 1 mini-connection expiry, 2 + n alarm n.
#define AEW_PACER 0
#define AEW_MINI_EXPIRE 1
#define N_AEWS (2 + 18)

struct mpq_attq_elem {
    struct mpq_conn *ae_conn;
    uint64_t ae_adv_time;
    uint32_t ae_heap_idx;
    uint32_t ae_why;
};

struct mpq_attq {
    struct malo *aq_elem_malo;
    struct mpq_attq_elem **aq_heap;
    unsigned aq_nalloc;
    unsigned aq_nelem;
};

struct mpq_attq *mpq_attq_create(void);
void mpq_attq_destroy(struct mpq_attq *);

// 0, or -1 when memory runs out (nothing changes).
int mpq_attq_add(struct mpq_attq *, struct mpq_conn *, uint64_t tick_time, unsigned why);

// The connection of the earliest element when its time is before now
// (removed), else NULL.
struct mpq_conn *mpq_attq_pop(struct mpq_attq *, uint64_t now);

void mpq_attq_remove(struct mpq_attq *, struct mpq_conn *);

const struct mpq_attq_elem *mpq_attq_next(const struct mpq_attq *);

// Elements earlier than time, counted level by level until a level is not
// wholly earlier.
unsigned mpq_attq_count_before(const struct mpq_attq *, uint64_t time);

// "PACER", "MINI-EXPIRE", an alarm name, or "UNKNOWN".
const char *mpq_attq_why2str(unsigned why);
