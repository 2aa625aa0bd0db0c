/*
 * Hands out equal-size object slots from 4096-byte, 4096-aligned pages, each page opening with a
 * malo_page header and keeping a 64-bit bitmap of used slots. mpq_malo_create sizes the slots and
 * places the allocator record right after the first page's header. mpq_malo_get takes the lowest
 * free slot of the first page on the free-page list, adding a page when that list is empty;
 * mpq_malo_put finds the header by masking the object's address. Pages go back to the heap only in
 * mpq_malo_destroy. mpq_malo_first and mpq_malo_next share the cursor kept in the allocator
 * record.
 */
#include "mpq/support/mpq_malo.h"

#include <sys/queue.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#define MALO_PAGE_SIZE 4096u
#define MALO_MIN_NBITS 6
#define MALO_MAX_NBITS 11

// Stands in slot 0 of every page; the address of any object, with its low 12
// bits cleared, is its page header.
struct malo_page {
    SLIST_ENTRY(malo_page) next_page;
    LIST_ENTRY(malo_page) next_free_page;
    struct malo *malo;
    uint64_t slots;  // bit i set: slot i in use (header slots always)
    // Bits of every slot that fits in the page; slots equals it exactly when the page is full.
    uint64_t full_slot_mask;
    unsigned nbits;  // power-of-two mode: shift; else slot size in bytes
    // First slot past the header (and, on the first page, the allocator record); lower slots are
    // never handed out or walked.
    unsigned initial_slot;
    unsigned pow2;
};

static_assert(sizeof(struct malo_page) <= 64, "page header must fit the smallest slot");

// Directly after the first page's header.
struct malo {
    SLIST_HEAD(, malo_page) all_pages;
    // Pages with at least one free slot; a page leaves when it fills and rejoins on its next put.
    LIST_HEAD(, malo_page) free_pages;
    struct {
        struct malo_page *cur_page;
        unsigned next_slot;
    } iter;
};

static struct malo_page *page_of(const void *obj) {
    return (struct malo_page *)((uintptr_t)obj & ~(uintptr_t)(MALO_PAGE_SIZE - 1));
}

static char *slot_addr(struct malo_page *page, unsigned slot) {
    if (page->pow2) return (char *)page + ((size_t)slot << page->nbits);
    return (char *)page + (size_t)slot * page->nbits;
}

static unsigned slot_of(const struct malo_page *page, const void *obj) {
    uintptr_t off = (uintptr_t)obj - (uintptr_t)page;
    return page->pow2 ? (unsigned)(off >> page->nbits) : (unsigned)(off / page->nbits);
}

static unsigned slot_size(const struct malo_page *page) {
    return page->pow2 ? 1u << page->nbits : page->nbits;
}

// A shift by 64 is undefined, so a 64-slot page is handled apart: mask_below(64) is all ones.
static uint64_t mask_below(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

static struct malo_page *new_page(void) {
    void *mem;
    int err = posix_memalign(&mem, MALO_PAGE_SIZE, MALO_PAGE_SIZE);
    if (err) {
        errno = err;
        return NULL;
    }
    return (struct malo_page *)mem;
}

struct malo *mpq_malo_create(size_t obj_size) {
    // Checked before rounding up, which would wrap for sizes near SIZE_MAX.
    if (obj_size > MALO_PAGE_SIZE >> 1) {
        errno = EOVERFLOW;
        return NULL;
    }
    obj_size = (obj_size + 7) & ~(size_t)7;

    // Smallest power of two that holds the object: 104 bytes gives 103, highest bit 6, so nbits 7
    // (128 bytes). The floor of 6 keeps every slot at least 64 bytes, which the header fits.
    unsigned nbits = obj_size > 1 ? 64 - __builtin_clzll(obj_size - 1) : 0;
    if (nbits < MALO_MIN_NBITS) nbits = MALO_MIN_NBITS;
    if (nbits > MALO_MAX_NBITS) {
        errno = EOVERFLOW;
        return NULL;
    }

    // Power-of-two slots waste at most a quarter of each slot in exchange for
    // shifts; below that ratio, exact slots keep the waste down.
    unsigned pow2 = obj_size <= 64 || (float)obj_size / (float)(1u << nbits) > 0.75f;
    // At most 64 slots either way: 4096 >> 6 is 64, and exact slots are over 64 bytes, so at most
    // 4096 / 72 = 56. E.g. 72 bytes: 72/128 is under 0.75, so 56 exact slots.
    unsigned n_slots = pow2 ? MALO_PAGE_SIZE >> nbits : MALO_PAGE_SIZE / (unsigned)obj_size;

    struct malo_page *page = new_page();
    if (!page) return NULL;

    page->malo = (struct malo *)(page + 1);
    page->pow2 = pow2;
    page->nbits = pow2 ? nbits : (unsigned)obj_size;
    page->full_slot_mask = mask_below(n_slots);
    unsigned sz = slot_size(page);
    // Rounds up so the header and allocator record share no slot with an object.
    page->initial_slot = (unsigned)((sizeof(struct malo_page) + sizeof(struct malo) + sz - 1) / sz);
    // Header slots count as in use, so the bitmap alone keeps get from handing them out.
    page->slots = mask_below(page->initial_slot);

    struct malo *malo = page->malo;
    SLIST_INIT(&malo->all_pages);
    LIST_INIT(&malo->free_pages);
    SLIST_INSERT_HEAD(&malo->all_pages, page, next_page);
    LIST_INSERT_HEAD(&malo->free_pages, page, next_free_page);
    malo->iter.cur_page = NULL;
    malo->iter.next_slot = 0;
    return malo;
}

static struct malo_page *first_page_of(struct malo *malo) { return page_of(malo); }

void mpq_malo_destroy(struct malo *malo) {
    struct malo_page *first = first_page_of(malo), *page, *next;
    // The first page holds the allocator record, so it goes last.
    for (page = SLIST_FIRST(&malo->all_pages); page; page = next) {
        next = SLIST_NEXT(page, next_page);
        if (page != first) free(page);
    }
    free(first);
}

void *mpq_malo_get(struct malo *malo) {
    struct malo_page *page = LIST_FIRST(&malo->free_pages);
    if (!page) {
        page = new_page();
        if (!page) return NULL;
        // Later pages copy the slot geometry of the first, found from the allocator record's own
        // address.
        const struct malo_page *geom = first_page_of(malo);
        page->malo = malo;
        page->nbits = geom->nbits;
        page->pow2 = geom->pow2;
        page->full_slot_mask = geom->full_slot_mask;
        page->initial_slot = 1;
        page->slots = 1;
        SLIST_INSERT_HEAD(&malo->all_pages, page, next_page);
        LIST_INSERT_HEAD(&malo->free_pages, page, next_free_page);
    }

    // Lowest clear bit; a page on the free list is not full, so this slot lies below
    // full_slot_mask, inside the page.
    unsigned slot = (unsigned)__builtin_ctzll(~page->slots);
    page->slots |= 1ull << slot;
    if (page->slots == page->full_slot_mask) LIST_REMOVE(page, next_free_page);
    return slot_addr(page, slot);
}

void mpq_malo_put(void *obj) {
    struct malo_page *page = page_of(obj);
    unsigned slot = slot_of(page, obj);
    assert(slot >= page->initial_slot && (page->slots & (1ull << slot)));
    if (slot < page->initial_slot) return;  // would free the page header
    // Tested before the bit is cleared: a page that was full is off the free list and must rejoin
    // it. An emptied page stays allocated.
    if (page->slots == page->full_slot_mask)
        LIST_INSERT_HEAD(&page->malo->free_pages, page, next_free_page);
    page->slots &= ~(1ull << slot);
}

void *mpq_malo_first(struct malo *malo) {
    malo->iter.cur_page = SLIST_FIRST(&malo->all_pages);
    // Starting at initial_slot skips the header bits, which are set in slots.
    malo->iter.next_slot = malo->iter.cur_page->initial_slot;
    return mpq_malo_next(malo);
}

void *mpq_malo_next(struct malo *malo) {
    struct malo_page *page = malo->iter.cur_page;
    unsigned slot = malo->iter.next_slot;
    while (page) {
        // Used slots at or above the cursor; a cursor of 64 means the page is done.
        uint64_t left = slot < 64 ? page->slots & ~mask_below(slot) : 0;
        if (left) {
            slot = (unsigned)__builtin_ctzll(left);
            malo->iter.cur_page = page;
            // The cursor moves past the slot before it is returned, so the caller may put that
            // object back before asking for the next.
            malo->iter.next_slot = slot + 1;
            return slot_addr(page, slot);
        }
        page = SLIST_NEXT(page, next_page);
        if (page) slot = page->initial_slot;
    }
    malo->iter.cur_page = NULL;
    return NULL;
}

size_t mpq_malo_mem_used(const struct malo *malo) {
    size_t n_pages = 0;
    const struct malo_page *page;
    SLIST_FOREACH(page, &malo->all_pages, next_page)++ n_pages;
    return n_pages * sizeof(struct malo_page);
}
