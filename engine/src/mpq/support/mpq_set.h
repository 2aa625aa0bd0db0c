// mpq_set64: a set of unsigned 64-bit integers, kept as a bit mask for the
// values below 64 and a sorted array of inclusive ranges for the rest. The
// connection records its closed stream IDs in one. The set owns its range
// array; engine-loop thread only.
#pragma once

#include <cstdint>

struct mpq_set64_range {
    uint64_t low;
    uint64_t high;
};

struct mpq_set64 {
    struct mpq_set64_range *elems;  // sorted by low; neighbours never touch
    uint64_t lowset;                // bit v set = member v, for v < 64
    int32_t n_elems;                // ranges in use
    int32_t n_alloc;                // ranges allocated
};

void mpq_set64_init(struct mpq_set64 *set);
void mpq_set64_cleanup(struct mpq_set64 *set);

// 0 when the value is a member afterwards; -1 with errno ENOMEM or EOVERFLOW
// when the range array cannot take another range (the set is unchanged).
int mpq_set64_add(struct mpq_set64 *set, uint64_t value);

// 1 when the value is a member, else 0.
int mpq_set64_has(const struct mpq_set64 *set, uint64_t value);
