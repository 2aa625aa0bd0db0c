// mpq_hash: intrusive hash table. The element record lives inside the
// caller's object, so inserting never allocates; the table never owns or frees
// its elements. Elements also sit on an insertion-order list that drives
// iteration; a nested walk saves the iterator with mpq_hash_get_next and puts
// it back with mpq_hash_set_next. Engine-loop thread only.
//
// The key is not copied: it must stay unchanged while the element is hashed.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#define QHE_HASHED (1u << 0)

struct mpq_hash_elem {
    TAILQ_ENTRY(mpq_hash_elem) qhe_next_bucket;
    TAILQ_ENTRY(mpq_hash_elem) qhe_next_all;
    const void *qhe_key_data;
    unsigned qhe_key_len;
    void *qhe_value;
    unsigned qhe_hash_val;  // full hash, so growing never hashes again
    unsigned qhe_flags;
};

typedef int (*mpq_hash_cmp_fn)(const void *, const void *, size_t);
typedef unsigned (*mpq_hash_hash_fn)(const void *, size_t, unsigned seed);

struct mpq_hash;

// memcmp comparison and XXH32 hashing; NULL when memory runs out.
struct mpq_hash *mpq_hash_create(void);
struct mpq_hash *mpq_hash_create_ext(mpq_hash_cmp_fn, mpq_hash_hash_fn);

// Leaves the elements alone; their owners free them.
void mpq_hash_destroy(struct mpq_hash *);

// NULL when el is already hashed or the table could not grow. Does not look
// for an equal key: find first where keys must be unique.
struct mpq_hash_elem *mpq_hash_insert(struct mpq_hash *, const void *key, unsigned key_sz,
                                      void *value, struct mpq_hash_elem *el);

// The oldest element with an equal key.
struct mpq_hash_elem *mpq_hash_find(struct mpq_hash *, const void *key, unsigned key_sz);

void mpq_hash_erase(struct mpq_hash *, struct mpq_hash_elem *);

// Insertion order; erasing the element at the iterator moves it on.
void mpq_hash_reset_iter(struct mpq_hash *);
struct mpq_hash_elem *mpq_hash_first(struct mpq_hash *);
struct mpq_hash_elem *mpq_hash_next(struct mpq_hash *);
struct mpq_hash_elem *mpq_hash_get_next(struct mpq_hash *);
void mpq_hash_set_next(struct mpq_hash *, struct mpq_hash_elem *);

unsigned mpq_hash_count(const struct mpq_hash *);
size_t mpq_hash_mem_used(const struct mpq_hash *);
