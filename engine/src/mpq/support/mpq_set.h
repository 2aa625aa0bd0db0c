// mpq_set64: a set of unsigned 64-bit integers, kept as a bit mask for the
// values below 64 and a balanced search tree of inclusive ranges for the
// rest, so an addition costs O(log ranges) however the values are spread.
// The connection records its closed stream IDs in one. The set owns its
// tree; engine-loop thread only.
#pragma once

#include <cstdint>

struct mpq_set64_tree;

struct mpq_set64 {
    struct mpq_set64_tree *ranges;  // sorted by low; neighbours never touch
    uint64_t lowset;                // bit v set = member v, for v < 64
    int32_t n_elems;                // ranges in use
};

void mpq_set64_init(struct mpq_set64 *set);
void mpq_set64_cleanup(struct mpq_set64 *set);

// 0 when the value is a member afterwards; -1 with errno ENOMEM or EOVERFLOW
// when the set cannot take another range (the set is unchanged).
int mpq_set64_add(struct mpq_set64 *set, uint64_t value);

// 1 when the value is a member, else 0.
int mpq_set64_has(const struct mpq_set64 *set, uint64_t value);

// Calls fn with each range of values 64 and above, in ascending order.
void mpq_set64_for_each_range(const struct mpq_set64 *set,
                              void (*fn)(void *arg, uint64_t low, uint64_t high), void *arg);
