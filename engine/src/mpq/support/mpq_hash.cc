/*
 * Chains intrusive elements into a power-of-two array of bucket lists, and also onto one
 * insertion-ordered list that iteration walks. Insert grows the array before linking a new element
 * once the count reaches half the buckets. Each element keeps its full hash, which lets growth
 * split every bucket in two without hashing any key again. Erase moves the shared iterator on when
 * it points at the erased element, so a walk may remove elements as it goes.
 */
#include "mpq/support/mpq_hash.h"

#include <xxhash.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

TAILQ_HEAD(hels_head, mpq_hash_elem);

#define N_BUCKETS(n_bits) (1u << (n_bits))
// The bucket is the hash's low n_bits bits: with n_bits 2, hash 0x1D lands in bucket 1.
#define BUCKNO(n_bits, hash) ((hash) & (N_BUCKETS(n_bits) - 1))
#define INITIAL_BITS 2

struct mpq_hash {
    struct hels_head *qh_buckets;
    struct hels_head qh_all;
    mpq_hash_cmp_fn qh_cmp;
    mpq_hash_hash_fn qh_hash;
    unsigned qh_count;
    unsigned qh_nbits;
    // The element mpq_hash_next will return next; NULL once the walk is done.
    struct mpq_hash_elem *qh_iter_next;
};

static unsigned hash_xxh32(const void *key, size_t len, unsigned seed) {
    return XXH32(key, len, seed);
}

static struct hels_head *new_buckets(unsigned nbits) {
    struct hels_head *buckets = (struct hels_head *)malloc(sizeof(buckets[0]) * N_BUCKETS(nbits));
    if (!buckets) return NULL;
    for (unsigned i = 0; i < N_BUCKETS(nbits); ++i) TAILQ_INIT(&buckets[i]);
    return buckets;
}

struct mpq_hash *mpq_hash_create(void) {
    return mpq_hash_create_ext(memcmp, hash_xxh32);
}

struct mpq_hash *mpq_hash_create_ext(mpq_hash_cmp_fn cmp, mpq_hash_hash_fn hash) {
    struct hels_head *buckets = new_buckets(INITIAL_BITS);
    if (!buckets) return NULL;
    struct mpq_hash *qh = (struct mpq_hash *)malloc(sizeof(*qh));
    if (!qh) {
        free(buckets);
        return NULL;
    }
    qh->qh_buckets = buckets;
    TAILQ_INIT(&qh->qh_all);
    qh->qh_cmp = cmp;
    qh->qh_hash = hash;
    qh->qh_count = 0;
    qh->qh_nbits = INITIAL_BITS;
    qh->qh_iter_next = NULL;
    return qh;
}

void mpq_hash_destroy(struct mpq_hash *qh) {
    free(qh->qh_buckets);
    free(qh);
}

// Seeding with the table's address makes bucket order differ between tables
// and runs, so nothing can come to depend on it.
static unsigned seed_of(const struct mpq_hash *qh) { return (unsigned)(uintptr_t)qh; }

// Doubles the buckets. Each element moves from bucket i either to i or to i plus the old bucket
// count, chosen by the next hash bit. Example: with nbits 2, hash 0x1D sits in bucket 1 and has
// bit 2 set, so it moves to bucket 5, which is 0x1D & 7. On failure the old buckets stay in use.
static int mpq_hash_grow(struct mpq_hash *qh) {
    struct hels_head *buckets = new_buckets(qh->qh_nbits + 1);
    if (!buckets) return -1;
    // Taking each old bucket from its head keeps insertion order in the new
    // buckets.
    for (unsigned i = 0; i < N_BUCKETS(qh->qh_nbits); ++i) {
        struct mpq_hash_elem *el;
        while ((el = TAILQ_FIRST(&qh->qh_buckets[i]))) {
            TAILQ_REMOVE(&qh->qh_buckets[i], el, qhe_next_bucket);
            unsigned j = (el->qhe_hash_val >> qh->qh_nbits) & 1 ? i + N_BUCKETS(qh->qh_nbits) : i;
            TAILQ_INSERT_TAIL(&buckets[j], el, qhe_next_bucket);
        }
    }
    free(qh->qh_buckets);
    qh->qh_buckets = buckets;
    ++qh->qh_nbits;
    return 0;
}

struct mpq_hash_elem *mpq_hash_insert(struct mpq_hash *qh, const void *key, unsigned key_sz,
                                      void *value, struct mpq_hash_elem *el) {
    if (el->qhe_flags & QHE_HASHED) return NULL;
    // Growth happens before the new element is counted: with 4 buckets, a third insert first
    // doubles them to 8. If growth fails, el is left unlinked and unflagged.
    if (qh->qh_count >= N_BUCKETS(qh->qh_nbits) / 2 && mpq_hash_grow(qh) != 0) return NULL;

    // The seed is the table's own address, which stays fixed for the table's life, so stored
    // hashes stay valid for find and grow.
    unsigned hash = qh->qh_hash(key, key_sz, seed_of(qh));
    TAILQ_INSERT_TAIL(&qh->qh_all, el, qhe_next_all);
    TAILQ_INSERT_TAIL(&qh->qh_buckets[BUCKNO(qh->qh_nbits, hash)], el, qhe_next_bucket);
    el->qhe_key_data = key;
    el->qhe_key_len = key_sz;
    el->qhe_value = value;
    el->qhe_hash_val = hash;
    el->qhe_flags |= QHE_HASHED;
    ++qh->qh_count;
    return el;
}

struct mpq_hash_elem *mpq_hash_find(struct mpq_hash *qh, const void *key, unsigned key_sz) {
    unsigned hash = qh->qh_hash(key, key_sz, seed_of(qh));
    struct mpq_hash_elem *el;
    TAILQ_FOREACH(el, &qh->qh_buckets[BUCKNO(qh->qh_nbits, hash)], qhe_next_bucket) {
        // Matching the stored hash and length first spares qh_cmp on elements that merely share
        // the bucket.
        if (el->qhe_hash_val == hash && el->qhe_key_len == key_sz &&
            qh->qh_cmp(el->qhe_key_data, key, key_sz) == 0)
            return el;
    }
    return NULL;
}

void mpq_hash_erase(struct mpq_hash *qh, struct mpq_hash_elem *el) {
    assert(el->qhe_flags & QHE_HASHED);
    if (!(el->qhe_flags & QHE_HASHED)) return;  // its links are not ours to touch
    if (qh->qh_iter_next == el) qh->qh_iter_next = TAILQ_NEXT(el, qhe_next_all);
    TAILQ_REMOVE(&qh->qh_buckets[BUCKNO(qh->qh_nbits, el->qhe_hash_val)], el, qhe_next_bucket);
    TAILQ_REMOVE(&qh->qh_all, el, qhe_next_all);
    el->qhe_flags &= ~QHE_HASHED;
    --qh->qh_count;
}

void mpq_hash_reset_iter(struct mpq_hash *qh) { qh->qh_iter_next = TAILQ_FIRST(&qh->qh_all); }

struct mpq_hash_elem *mpq_hash_first(struct mpq_hash *qh) {
    mpq_hash_reset_iter(qh);
    return mpq_hash_next(qh);
}

// Advancing before returning lets the caller erase the returned element without breaking the walk.
struct mpq_hash_elem *mpq_hash_next(struct mpq_hash *qh) {
    struct mpq_hash_elem *el = qh->qh_iter_next;
    if (el) qh->qh_iter_next = TAILQ_NEXT(el, qhe_next_all);
    return el;
}

struct mpq_hash_elem *mpq_hash_get_next(struct mpq_hash *qh) {
    return qh->qh_iter_next;
}

void mpq_hash_set_next(struct mpq_hash *qh, struct mpq_hash_elem *el) { qh->qh_iter_next = el; }

unsigned mpq_hash_count(const struct mpq_hash *qh) { return qh->qh_count; }

// Counts only the table and its bucket heads; the elements live in their owners' objects.
size_t mpq_hash_mem_used(const struct mpq_hash *qh) {
    return sizeof(*qh) + N_BUCKETS(qh->qh_nbits) * sizeof(qh->qh_buckets[0]);
}
