/*
 * Keeps copied key/value pairs in an mpq_hash behind the stock_shi insert, delete and lookup
 * callbacks, whose ctx is the store record. The record and all entries come from one malo
 * allocator. Each entry's key, a NUL and its value share one malloc'd buffer, and the key given to
 * the hash points into it. Entries with a non-zero expiry are also linked on exp_list in insertion
 * order. Every callback first trims expired entries from that list's head, so once an entry
 * expires, any later callback can free the value pointer lookup handed out.
 */
#include "mpq/crypto/mpq_shared_hash.h"

#include <sys/queue.h>

#include <cstdlib>
#include <cstring>

#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_malo.h"

struct shm_elem {
    TAILQ_ENTRY(shm_elem) next_exp;
    struct mpq_hash_elem hash_el;
    char *buf;  // key, NUL, value
    unsigned key_sz;
    char *value;
    unsigned value_sz;
    time_t expiry;  // 0: never
};

TAILQ_HEAD(shm_elems, shm_elem);

struct mpq_stock_shared_hash {
    struct shm_elems exp_list;  // entries with an expiry, in insertion order
    struct mpq_hash *hash;
    struct malo *malo;  // entries, and this record as its first object
    time_t (*now)(void);
};

static time_t wall_now(void) { return time(nullptr); }

// The store shares the entries' allocator, so its objects fit both.
static size_t obj_size(void) {
    // Sized to the larger struct because the store's own record is the allocator's first object,
    // and the entries come from the same pool.
    return sizeof(struct shm_elem) > sizeof(struct mpq_stock_shared_hash)
               ? sizeof(struct shm_elem)
               : sizeof(struct mpq_stock_shared_hash);
}

struct mpq_stock_shared_hash *mpq_stock_shared_hash_new(void) {
    struct malo *malo = mpq_malo_create(obj_size());
    if (!malo) return nullptr;
    struct mpq_stock_shared_hash *hash =
        static_cast<struct mpq_stock_shared_hash *>(mpq_malo_get(malo));
    if (!hash) goto fail;
    memset(hash, 0, sizeof(*hash));
    TAILQ_INIT(&hash->exp_list);
    hash->malo = malo;
    hash->now = wall_now;
    hash->hash = mpq_hash_create();
    if (!hash->hash) goto fail;
    return hash;
fail:
    mpq_malo_destroy(malo);
    return nullptr;
}

void mpq_stock_shared_hash_destroy(struct mpq_stock_shared_hash *hash) {
    if (!hash) return;
    // Only the buffers were malloc'd separately; the entries themselves go back with the allocator
    // below.
    for (struct mpq_hash_elem *el = mpq_hash_first(hash->hash); el; el = mpq_hash_next(hash->hash))
        free(static_cast<struct shm_elem *>(el->qhe_value)->buf);
    mpq_hash_destroy(hash->hash);
    mpq_malo_destroy(hash->malo);  // every entry and the record with it
}

void mpq_stock_shared_hash_set_clock(struct mpq_stock_shared_hash *hash, time_t (*now)(void)) {
    hash->now = now ? now : wall_now;
}

static void delete_elem(struct mpq_stock_shared_hash *hash, struct shm_elem *el) {
    // Only entries with an expiry were linked into exp_list (see insert), so unlinking must use
    // the same test.
    if (el->expiry) TAILQ_REMOVE(&hash->exp_list, el, next_exp);
    mpq_hash_erase(hash->hash, &el->hash_el);
    free(el->buf);
    mpq_malo_put(el);
}

// Stops at the first entry not yet past its time, even if entries behind it have expired. An entry
// expiring exactly now is kept (strict <), e.g. expiry 100 survives at now 100.
static void delete_expired(struct mpq_stock_shared_hash *hash) {
    const time_t now = hash->now();
    struct shm_elem *el;
    while ((el = TAILQ_FIRST(&hash->exp_list)) && el->expiry < now) delete_elem(hash, el);
}

static int stock_shi_insert(void *ctx, void *key, unsigned key_sz, void *data, unsigned data_sz,
                            long expiry) {
    struct mpq_stock_shared_hash *const hash = static_cast<struct mpq_stock_shared_hash *>(ctx);
    delete_expired(hash);
    struct shm_elem *el = static_cast<struct shm_elem *>(mpq_malo_get(hash->malo));
    if (!el) return -1;
    memset(el, 0, sizeof(*el));
    // One buffer holds key, NUL and value: key_sz 2 and data_sz 3 give 6 bytes with the value at
    // offset 3. The size_t cast keeps the sum from wrapping in unsigned.
    el->buf = static_cast<char *>(malloc((size_t)key_sz + 1 + data_sz));
    if (!el->buf) {
        mpq_malo_put(el);
        return -1;
    }
    memcpy(el->buf, key, key_sz);
    el->buf[key_sz] = '\0';
    el->value = el->buf + key_sz + 1;
    if (data_sz) memcpy(el->value, data, data_sz);
    el->key_sz = key_sz;
    el->value_sz = data_sz;
    el->expiry = (time_t)expiry;
    // On failure the entry is undone before it joins exp_list, so the store is unchanged.
    if (!mpq_hash_insert(hash->hash, el->buf, key_sz, el, &el->hash_el)) {
        free(el->buf);
        mpq_malo_put(el);
        return -1;
    }
    if (el->expiry) TAILQ_INSERT_TAIL(&hash->exp_list, el, next_exp);
    return 0;
}

static int stock_shi_delete(void *ctx, const void *key, unsigned key_sz) {
    struct mpq_stock_shared_hash *const hash = static_cast<struct mpq_stock_shared_hash *>(ctx);
    delete_expired(hash);
    struct mpq_hash_elem *he = mpq_hash_find(hash->hash, key, key_sz);
    if (!he) return -1;
    delete_elem(hash, static_cast<struct shm_elem *>(he->qhe_value));
    return 0;
}

static int stock_shi_lookup(void *ctx, const void *key, unsigned key_sz, void **data,
                            unsigned *data_sz) {
    struct mpq_stock_shared_hash *const hash = static_cast<struct mpq_stock_shared_hash *>(ctx);
    delete_expired(hash);
    struct mpq_hash_elem *he = mpq_hash_find(hash->hash, key, key_sz);
    if (!he) return 0;
    const struct shm_elem *el = static_cast<const struct shm_elem *>(he->qhe_value);
    *data = el->value;
    *data_sz = el->value_sz;
    return 1;
}

const struct mpq_shi stock_shi = {stock_shi_insert, stock_shi_delete, stock_shi_lookup};
