// hashmap: value-type hash map. Copies of fixed-size elements live in one
// open-addressing bucket array (linear probing, placement by probe distance,
// backward-shift deletion, so no tombstones). The caller supplies the element
// size, a hash over an element, a key comparison and optionally a function
// that frees what an element points to. Element pointers handed back are valid
// until the next change of the map. Not locked: a map belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct hashmap;

typedef uint64_t (*hashmap_hash_fn)(const void *item, uint64_t seed0, uint64_t seed1);
// 1 when a and b have the same key.
typedef int (*hashmap_compare_fn)(const void *a, const void *b, void *udata);
typedef void (*hashmap_elfree_fn)(void *item);

struct hashmap *hashmap_new(size_t elsize, size_t cap, uint64_t seed0, uint64_t seed1,
                            hashmap_hash_fn hash, hashmap_compare_fn compare,
                            hashmap_elfree_fn elfree, void *udata);
struct hashmap *hashmap_new_with_allocator(void *(*malloc_fn)(size_t),
                                           void *(*realloc_fn)(void *, size_t),
                                           void (*free_fn)(void *), size_t elsize, size_t cap,
                                           uint64_t seed0, uint64_t seed1, hashmap_hash_fn hash,
                                           hashmap_compare_fn compare, hashmap_elfree_fn elfree,
                                           void *udata);
void hashmap_free(struct hashmap *map);
// Empties the map; with update_cap the current bucket count becomes the size
// the map never shrinks below.
void hashmap_clear(struct hashmap *map, bool update_cap);

size_t hashmap_count(const struct hashmap *map);
// The last insertion or removal failed for lack of memory.
bool hashmap_oom(const struct hashmap *map);

// NULL when added; the replaced element otherwise; NULL with the oom flag set
// when the map could not grow (nothing stored).
const void *hashmap_set(struct hashmap *map, const void *item);
const void *hashmap_set_with_hash(struct hashmap *map, const void *item, uint64_t hash);
const void *hashmap_get(const struct hashmap *map, const void *key);
const void *hashmap_get_with_hash(const struct hashmap *map, const void *key, uint64_t hash);
// The removed element, or NULL.
const void *hashmap_delete(struct hashmap *map, const void *key);
const void *hashmap_delete_with_hash(struct hashmap *map, const void *key, uint64_t hash);

// Bucket order; *i starts at 0. Removals during a walk may move later elements
// to positions already passed.
bool hashmap_iter(const struct hashmap *map, size_t *i, void **item);
bool hashmap_scan(const struct hashmap *map, bool (*iter)(const void *item, void *udata),
                  void *udata);
const void *hashmap_probe(const struct hashmap *map, uint64_t position);

void hashmap_set_allocator(void *(*malloc_fn)(size_t), void (*free_fn)(void *));
void hashmap_set_grow_by_power(struct hashmap *map, size_t power);
void hashmap_set_load_factor(struct hashmap *map, double factor);

// SipHash-2-4 keyed with (seed0, seed1).
uint64_t hashmap_sip(const void *data, size_t len, uint64_t seed0, uint64_t seed1);
// The first 64 bits of MurmurHash3 x86_128.
uint64_t hashmap_murmur(const void *data, size_t len, uint64_t seed);
// XXH64.
uint64_t hashmap_xxhash3(const void *data, size_t len, uint64_t seed);
