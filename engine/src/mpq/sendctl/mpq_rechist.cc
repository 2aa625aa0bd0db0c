/*
 * Records the packet numbers received on a path as a linked list of ranges, highest first, with at
 * least one missing number between neighbours. The range slots and a bitmap of used slots share
 * one heap block that rechist_grow enlarges; because the block may move, code holds slot indexes
 * rather than pointers. mpq_rechist_received walks down from the highest range to extend, merge or
 * insert a range; once a range limit is set and reached, the lowest range's slot goes to the new
 * number. mpq_rechist_stop_wait frees whatever falls below the cutoff, and rh_iter carries the
 * first/next walk between calls.
 */
#include "mpq/sendctl/mpq_rechist.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

// End-of-list marker in re_next and rh_iter.next. rechist_grow keeps slot counts at or below
// UINT32_MAX / 2, so no real slot index can equal it.
#define RH_END UINT32_MAX

void mpq_rechist_init(struct mpq_rechist *rh, int ietf, uint32_t max_ranges) {
    memset(rh, 0, sizeof(*rh));
    rh->rh_cutoff = ietf ? 0 : 1;  // gQUIC packet numbers start at 1
    // A single range could not keep the newest number apart from the rest.
    rh->rh_max_ranges = max_ranges == 1 ? 2 : max_ranges;
    // The iterator starts at the end, so calling mpq_rechist_next before mpq_rechist_first returns
    // NULL.
    rh->rh_iter.next = RH_END;
}

void mpq_rechist_cleanup(struct mpq_rechist *rh) {
    // The memset below also zeroes the limit and the cutoff (1 for gQUIC), so reusing the record
    // needs mpq_rechist_init again.
    free(rh->rh_elems);
    memset(rh, 0, sizeof(*rh));
}

static bool rechist_is_full(const struct mpq_rechist *rh) {
    // With no limit (0) the history is never full and grows instead. Example: limit 4 with 4 slots
    // in use is full.
    return rh->rh_max_ranges != 0 && rh->rh_n_used >= rh->rh_max_ranges;
}

// Both ends are included. Example: re_low 10 and re_count 3 cover 10, 11 and 12, so the high end
// is 12.
static uint64_t elem_high(const struct mpq_rechist_elem *e) { return e->re_low + e->re_count - 1; }

static void rechist_free_elem(struct mpq_rechist *rh, uint32_t idx) {
    // Only the bitmap bit and the count change. The slot keeps its contents, and unlinking it from
    // the list is the caller's job.
    assert(rh->rh_masks[idx / 64] & (1ULL << (idx % 64)));
    rh->rh_masks[idx / 64] &= ~(1ULL << (idx % 64));
    --rh->rh_n_used;
}

// Frees slot idx and every slot after it in the list.
static void rechist_free_from(struct mpq_rechist *rh, uint32_t idx) {
    // Reads re_next before freeing the slot. The slot is only marked free, so the link would still
    // be readable afterwards, but the order does not rely on that.
    while (idx != RH_END) {
        uint32_t next = rh->rh_elems[idx].re_next;
        rechist_free_elem(rh, idx);
        idx = next;
    }
}

// Unlinks the lowest range and hands out its slot; rh_n_used stays the same.
static uint32_t rechist_reuse_last_elem(struct mpq_rechist *rh) {
    // Walks to the tail while remembering the slot before it; the tail becomes the new end of the
    // list. The returned slot stays marked in use, and the caller overwrites all its fields.
    uint32_t prev = RH_END, cur = rh->rh_head;
    while (rh->rh_elems[cur].re_next != RH_END) {
        prev = cur;
        cur = rh->rh_elems[cur].re_next;
    }
    assert(prev != RH_END);  // at least two ranges when full
    rh->rh_elems[prev].re_next = RH_END;
    return cur;
}

// One block: the slots, then the bitmap moved up behind the larger slot array.
static int rechist_grow(struct mpq_rechist *rh) {
    // Capacity runs 4, 8, 16 and so on, capped at the range limit. Example: with limit 6 the
    // history grows from 4 to 6 slots and then reuses slots. The first call has a NULL rh_elems,
    // so realloc allocates.
    uint32_t n;
    if (rh->rh_n_alloc == 0)
        n = 4;
    else if (rh->rh_n_alloc > UINT32_MAX / 4)  // keeps n and RH_END apart
        return -1;
    else
        n = rh->rh_n_alloc * 2;
    if (rh->rh_max_ranges != 0 && n > rh->rh_max_ranges) n = rh->rh_max_ranges;

    // One 64-bit word per 64 slots, rounded up. Example: 6 slots need 1 word, 65 slots need 2.
    uint32_t n_masks = (n + 63) / 64;
    size_t elems_size = (size_t)n * sizeof(struct mpq_rechist_elem);
    char *block = static_cast<char *>(realloc(rh->rh_elems, elems_size + n_masks * 8ULL));
    if (!block) return -1;
    char *old_masks = block + (size_t)rh->rh_n_alloc * sizeof(struct mpq_rechist_elem);
    // realloc keeps the old bytes where they were, so the old bitmap still sits right after the
    // old, shorter slot array. memmove, which allows the ranges to overlap, shifts it behind the
    // new array before the added words are zeroed.
    memmove(block + elems_size, old_masks, rh->rh_n_masks * 8ULL);
    uint64_t *masks = reinterpret_cast<uint64_t *>(block + elems_size);
    memset(masks + rh->rh_n_masks, 0, (n_masks - rh->rh_n_masks) * 8ULL);

    rh->rh_elems = reinterpret_cast<struct mpq_rechist_elem *>(block);
    rh->rh_masks = masks;
    rh->rh_n_alloc = n;
    rh->rh_n_masks = n_masks;
    return 0;
}

static unsigned find_free_slot(uint64_t word) {
    // The lowest clear bit, found by counting trailing zeros of the inverted word. Example: word
    // 0b0111 gives 3; an all-ones word gives 64, meaning look in the next word.
    return word == ~0ULL ? 64 : (unsigned)__builtin_ctzll(~word);
}

// A free slot index, or -1 when memory runs out. May move rh_elems: callers
// hold slot indexes, not pointers, across it.
static int64_t rechist_alloc_elem(struct mpq_rechist *rh) {
    // With every slot in use, the history either reuses the lowest range's slot (the limit is
    // reached, so nothing is counted) or doubles its capacity.
    if (rh->rh_n_used == rh->rh_n_alloc) {
        if (rh->rh_max_ranges != 0 && rh->rh_n_alloc >= rh->rh_max_ranges)
            return rechist_reuse_last_elem(rh);
        if (rechist_grow(rh) != 0) return -1;
    }
    // Fewer used bits than allocated slots means some bit below rh_n_alloc is clear, so the lowest
    // clear bit is always a real slot; bits past rh_n_alloc in the last word are never reached.
    for (uint32_t w = 0; w < rh->rh_n_masks; ++w) {
        unsigned bit = find_free_slot(rh->rh_masks[w]);
        if (bit < 64) {
            rh->rh_masks[w] |= 1ULL << bit;
            ++rh->rh_n_used;
            return (int64_t)w * 64 + bit;
        }
    }
    assert(!"no free slot although one was counted free");
    return -1;
}

static void set_elem(struct mpq_rechist_elem *e, uint64_t packno, uint32_t next) {
    // A new range holding just packno.
    e->re_low = packno;
    e->re_count = 1;
    e->re_next = next;
}

enum mpq_rechist_status mpq_rechist_received(struct mpq_rechist *rh, uint64_t packno,
                                             uint64_t now) {
    int64_t idx;

    // An empty history has no range to walk, so the first number becomes the head. A number below
    // the cutoff here is an error rather than a duplicate.
    if (rh->rh_n_used == 0) {
        if (packno < rh->rh_cutoff) return RECHIST_ERR;
        if ((idx = rechist_alloc_elem(rh)) < 0) return RECHIST_ERR;
        set_elem(&rh->rh_elems[idx], packno, RH_END);
        rh->rh_head = (uint32_t)idx;
        rh->rh_largest_recv = now;
        return RECHIST_OK;
    }
    // Numbers below the cutoff were dropped by a stop-wait, so they count as already seen.
    if (packno < rh->rh_cutoff) return RECHIST_DUP;

    // Applied only on success, so that a failure leaves the history as it was.
    bool new_largest = packno > elem_high(&rh->rh_elems[rh->rh_head]);
    // Walks from the highest range down, keeping the previous slot so a new range can be linked in
    // above cur.
    uint32_t prev = RH_END, cur = rh->rh_head;
    for (;;) {
        struct mpq_rechist_elem *e = &rh->rh_elems[cur];
        uint64_t high = elem_high(e);

        // Example: ranges [20-25] and [10-12] with limit 2, and packno 15. It is not in [20-25],
        // so the walk reaches [10-12]; 15 is more than one above 12, and that range is the full
        // history's tail, so its slot becomes [15-15].
        if (packno > high && packno - high > 1) {
            // Above this range, and more than one below the previous one.
            if (e->re_next == RH_END && rechist_is_full(rh)) {
                set_elem(e, packno, RH_END);
                break;
            }
            // If the history is full and cur is not the tail, the allocation unlinks and hands
            // back the tail slot, which never holds cur. e is not used after this point, so it
            // does not matter if the block moves.
            if ((idx = rechist_alloc_elem(rh)) < 0) return RECHIST_ERR;
            set_elem(&rh->rh_elems[idx], packno, cur);
            if (prev == RH_END)
                rh->rh_head = (uint32_t)idx;
            else
                rh->rh_elems[prev].re_next = (uint32_t)idx;
            break;
        }
        if (packno > high) {
            // high + 1: the walk got here, so the previous range is not touched.
            ++e->re_count;
            break;
        }
        // packno lies inside this range.
        if (packno >= e->re_low) return RECHIST_DUP;
        // The range grows down by one, then merges with the next lower range when that range ends
        // right below. Example: [10-12] and [5-8] with packno 9 give [9-12], and since 5 + 4 == 9
        // they merge into [5-12], freeing one slot.
        if (packno == e->re_low - 1) {
            e->re_low = packno;
            ++e->re_count;
            if (e->re_next != RH_END) {
                uint32_t ni = e->re_next;
                struct mpq_rechist_elem *next = &rh->rh_elems[ni];
                if (next->re_low + next->re_count == packno) {
                    e->re_count += next->re_count;
                    e->re_low = next->re_low;
                    e->re_next = next->re_next;
                    rechist_free_elem(rh, ni);
                }
            }
            break;
        }
        if (e->re_next == RH_END) {
            // Below the lowest range.
            if (rechist_is_full(rh)) {
                set_elem(e, packno, RH_END);
                break;
            }
            if ((idx = rechist_alloc_elem(rh)) < 0) return RECHIST_ERR;
            set_elem(&rh->rh_elems[idx], packno, RH_END);
            rh->rh_elems[cur].re_next = (uint32_t)idx;
            break;
        }
        prev = cur;
        cur = e->re_next;
    }
    // new_largest was worked out before the walk changed the head, so the receive time follows
    // only a new highest number.
    if (new_largest) rh->rh_largest_recv = now;
    return RECHIST_OK;
}

void mpq_rechist_stop_wait(struct mpq_rechist *rh, uint64_t cutoff) {
    // The cutoff only rises: packet number 0 of gQUIC must stay unrecordable,
    // and an older stop-wait must not bring back dropped numbers.
    if (cutoff < rh->rh_cutoff) cutoff = rh->rh_cutoff;
    // Repeating the current cutoff changes nothing, because the trim already happened.
    if ((rh->rh_flags & RH_CUTOFF_SET) && cutoff == rh->rh_cutoff) return;
    rh->rh_cutoff = cutoff;
    rh->rh_flags |= RH_CUTOFF_SET;
    // Without ranges there is nothing to trim, but the new cutoff is kept.
    if (rh->rh_n_used == 0) return;

    uint32_t prev = RH_END, cur = rh->rh_head;
    while (cur != RH_END) {
        struct mpq_rechist_elem *e = &rh->rh_elems[cur];
        uint64_t high = elem_high(e);
        // This range and every lower one lie wholly below the cutoff, so they are freed. If the
        // head goes, rh_n_used drops to 0 and the stale rh_head is never read.
        if (high < cutoff) {
            rechist_free_from(rh, cur);
            if (prev != RH_END) rh->rh_elems[prev].re_next = RH_END;
            return;
        }
        // The range straddles the cutoff and keeps only its upper part. Example: [5-12] with
        // cutoff 8 becomes low 8, count 12 - 8 + 1 = 5, which is [8-12]; every lower range goes.
        if (e->re_low < cutoff) {
            e->re_count = (uint32_t)(high - cutoff + 1);
            e->re_low = cutoff;
            rechist_free_from(rh, e->re_next);
            e->re_next = RH_END;
            return;
        }
        prev = cur;
        cur = e->re_next;
    }
}

uint64_t mpq_rechist_largest_packno(const struct mpq_rechist *rh) {
    // The head holds the highest range, so its high end is the largest number.
    return rh->rh_n_used ? elem_high(&rh->rh_elems[rh->rh_head]) : 0;
}

uint64_t mpq_rechist_cutoff(const struct mpq_rechist *rh) {
    // Before any stop-wait this reads 0, even though gQUIC's internal cutoff starts at 1.
    return (rh->rh_flags & RH_CUTOFF_SET) ? rh->rh_cutoff : 0;
}

uint64_t mpq_rechist_largest_recv(const struct mpq_rechist *rh) { return rh->rh_largest_recv; }

static const struct mpq_packno_range *rechist_iter_load(struct mpq_rechist *rh, uint32_t idx) {
    // Copies the range into rh_iter, so the caller's pointer stays valid however the slots change.
    // The next slot is saved for mpq_rechist_next.
    const struct mpq_rechist_elem *e = &rh->rh_elems[idx];
    rh->rh_iter.range.low = e->re_low;
    rh->rh_iter.range.high = elem_high(e);
    rh->rh_iter.next = e->re_next;
    return &rh->rh_iter.range;
}

const struct mpq_packno_range *mpq_rechist_first(struct mpq_rechist *rh) {
    if (rh->rh_n_used == 0) {
        rh->rh_iter.next = RH_END;
        return nullptr;
    }
    return rechist_iter_load(rh, rh->rh_head);
}

const struct mpq_packno_range *mpq_rechist_next(struct mpq_rechist *rh) {
    // Once the tail has been loaded, next is RH_END and the walk ends.
    if (rh->rh_n_used == 0 || rh->rh_iter.next == RH_END) return nullptr;
    return rechist_iter_load(rh, rh->rh_iter.next);
}
