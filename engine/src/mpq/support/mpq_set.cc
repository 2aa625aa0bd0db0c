#include "mpq/support/mpq_set.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

void mpq_set64_init(struct mpq_set64 *set) { memset(set, 0, sizeof(*set)); }

void mpq_set64_cleanup(struct mpq_set64 *set) {
    free(set->elems);
    memset(set, 0, sizeof(*set));
}

#ifndef NDEBUG
static bool set64_is_valid(const struct mpq_set64 *set) {
    for (int32_t i = 0; i < set->n_elems; ++i) {
        if (set->elems[i].low > set->elems[i].high) return false;
        // high + 1 < next low, written so that high = UINT64_MAX cannot wrap.
        if (i > 0 && set->elems[i].low - set->elems[i - 1].high < 2) return false;
        if (i > 0 && set->elems[i].low <= set->elems[i - 1].high) return false;
    }
    return true;
}
#endif

// Binary search; returns 1 when found. Otherwise *last holds the last probed
// index, the neighbour the value has to join or be inserted next to.
static int set64_search(const struct mpq_set64 *set, uint64_t value, int32_t *last) {
    int32_t lo = 0, hi = set->n_elems - 1, mid = 0;
    while (lo <= hi) {
        mid = lo + (hi - lo) / 2;
        if (set->elems[mid].low <= value && value <= set->elems[mid].high) {
            *last = mid;
            return 1;
        }
        if (set->elems[mid].high < value)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    *last = mid;
    return 0;
}

static int set64_insert(struct mpq_set64 *set, int32_t i, uint64_t value) {
    if (set->n_elems == set->n_alloc) {
        if (set->n_alloc == INT32_MAX) {
            errno = EOVERFLOW;
            return -1;
        }
        int32_t cap;
        if (set->n_alloc == 0)
            cap = 4;
        else if (set->n_alloc > INT32_MAX / 2)
            cap = INT32_MAX;
        else
            cap = set->n_alloc * 2;
        void *p = realloc(set->elems, (size_t)cap * sizeof(set->elems[0]));
        if (!p) return -1;  // errno ENOMEM from realloc
        set->elems = static_cast<struct mpq_set64_range *>(p);
        set->n_alloc = cap;
    }
    memmove(&set->elems[i + 1], &set->elems[i], (size_t)(set->n_elems - i) * sizeof(set->elems[0]));
    set->elems[i].low = value;
    set->elems[i].high = value;
    ++set->n_elems;
    return 0;
}

// Joins ranges i and i + 1.
static void set64_merge(struct mpq_set64 *set, int32_t i) {
    set->elems[i].high = set->elems[i + 1].high;
    memmove(&set->elems[i + 1], &set->elems[i + 2],
            (size_t)(set->n_elems - i - 2) * sizeof(set->elems[0]));
    --set->n_elems;
}

int mpq_set64_add(struct mpq_set64 *set, uint64_t value) {
    if (value < 64) {
        set->lowset |= 1ULL << value;
        return 0;
    }
    if (set->n_elems == 0) return set64_insert(set, 0, value);

    int32_t e;
    if (set64_search(set, value, &e)) return 0;

    struct mpq_set64_range *r = set->elems;
    int rc = 0;
    if (value < r[e].low) {
        bool joins_prev = e > 0 && value == r[e - 1].high + 1;
        if (value + 1 == r[e].low) {
            r[e].low = value;
            if (joins_prev) set64_merge(set, e - 1);
        } else if (joins_prev) {
            r[e - 1].high = value;
        } else {
            rc = set64_insert(set, e, value);
        }
    } else {
        // value > r[e].high, hence r[e].high + 1 cannot wrap.
        bool joins_next = e + 1 < set->n_elems && r[e + 1].low == value + 1;
        if (value == r[e].high + 1) {
            r[e].high = value;
            if (joins_next) set64_merge(set, e);
        } else if (joins_next) {
            r[e + 1].low = value;
        } else {
            rc = set64_insert(set, e + 1, value);
        }
    }
    assert(rc != 0 || set64_is_valid(set));
    return rc;
}

int mpq_set64_has(const struct mpq_set64 *set, uint64_t value) {
    if (value < 64) return (set->lowset >> value) & 1;
    int32_t e;
    return set64_search(set, value, &e);
}
