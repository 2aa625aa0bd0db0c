/*
 * Open-addressing hash map with Robin Hood probing and backward-shift deletion over fixed-size
 * elements copied into buckets. A bucket is an 8-byte header (48 bits of the hash and the distance
 * from home plus one) followed by the element, padded to 8 bytes. The map object is allocated with
 * two scratch buckets behind it. Insertion grows the array before it passes the load factor, and
 * deletion halves it when it has grown past its starting capacity and become sparse. Set and
 * delete hand back replaced or removed elements in the spare scratch, valid only until the next
 * set or delete, while get points into the bucket array. SipHash, Murmur and xxHash64 seeded hash
 * functions come with it.
 */
#include "utils/hashmap.h"

#include <xxhash.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Only the low 48 bits of a hash are kept, so the hash and the distance fit one 64-bit header.
#define HASH_BITS 48
#define MIN_CAP 16
// In percent of the bucket count.
#define DEFAULT_LOAD_FACTOR 60
// A grown map shrinks once the count falls to 10 percent of the buckets.
#define SHRINK_PERCENT 10

// Set by hashmap_set_allocator for maps created later; null means the C library's functions.
static void *(*default_malloc)(size_t) = NULL;
static void (*default_free)(void *) = NULL;

// Header of a bucket; the element follows it.
struct bucket {
    uint64_t hash : HASH_BITS;
    // 16 bits limit how far an element can sit from its home bucket.
    uint64_t dib : 16;  // distance from the home bucket + 1; 0 = empty
};

struct hashmap {
    void *(*malloc)(size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
    size_t elsize;
    size_t cap;
    uint64_t seed0;
    uint64_t seed1;
    hashmap_hash_fn hash;
    hashmap_compare_fn compare;
    hashmap_elfree_fn elfree;
    void *udata;
    size_t bucketsz;
    size_t nbuckets;
    size_t count;
    size_t mask;
    size_t growat;
    size_t shrinkat;
    uint8_t loadfactor;
    uint8_t growpower;
    uint8_t oom;
    void *buckets;
    void *spare;  // scratch bucket holding the element handed back
    void *edata;  // scratch bucket holding the element being placed
};

static_assert(sizeof(struct bucket) == 8);
static_assert(sizeof(struct hashmap) % 8 == 0);

static struct bucket *bucket_at0(void *buckets, size_t bucketsz, size_t i) {
    return (struct bucket *)((char *)buckets + bucketsz * i);
}

static struct bucket *bucket_at(const struct hashmap *map, size_t i) {
    return bucket_at0(map->buckets, map->bucketsz, i);
}

static void *bucket_item(struct bucket *entry) { return (char *)entry + sizeof(struct bucket); }

static uint64_t clip_hash(uint64_t hash) { return hash & ((1ull << HASH_BITS) - 1); }

static uint64_t get_hash(const struct hashmap *map, const void *key) {
    return clip_hash(map->hash(key, map->seed0, map->seed1));
}

static bool same_key(const struct hashmap *map, const void *a, const void *b) {
    return !map->compare || map->compare(a, b, map->udata) == 1;
}

// With 16 buckets at 60 percent, the map grows at 9 elements and shrinks at 1. The mask works
// because nbuckets is always a power of two.
static void set_thresholds(struct hashmap *map) {
    map->mask = map->nbuckets - 1;
    map->growat = map->nbuckets * map->loadfactor / 100;
    map->shrinkat = map->nbuckets * SHRINK_PERCENT / 100;
}

// Power of two, at least MIN_CAP; 0 when it cannot be represented.
static size_t round_cap(size_t cap) {
    // For example, 0 becomes 16 and 17 becomes 32.
    size_t ncap = MIN_CAP;
    while (ncap < cap) {
        if (ncap > SIZE_MAX / 2) return 0;
        ncap *= 2;
    }
    return ncap;
}

static void *alloc_buckets(const struct hashmap *map, size_t nbuckets) {
    // Guards the multiplication against overflow. The array is zeroed so that every dib is 0,
    // meaning empty.
    if (nbuckets > SIZE_MAX / map->bucketsz) return NULL;
    void *buckets = map->malloc(map->bucketsz * nbuckets);
    if (buckets) memset(buckets, 0, map->bucketsz * nbuckets);
    return buckets;
}

static void swap_buckets(const struct hashmap *map, void *scratch, struct bucket *a,
                         struct bucket *b) {
    memcpy(scratch, a, map->bucketsz);
    memcpy(a, b, map->bucketsz);
    memcpy(b, scratch, map->bucketsz);
}

static double clamp_load_factor(double factor, double prev) {
    // NaN keeps the previous factor; anything else is clamped to 0.50–0.95.
    if (std::isnan(factor)) return prev;
    if (factor < 0.50) return 0.50;
    if (factor > 0.95) return 0.95;
    return factor;
}

// The small addition keeps a factor such as 0.6 from being cut to 59 by floating-point error.
static uint8_t to_percent(double factor) { return (uint8_t)(factor * 100 + 1e-9); }

struct hashmap *hashmap_new_with_allocator(void *(*malloc_fn)(size_t),
                                           void *(*realloc_fn)(void *, size_t),
                                           void (*free_fn)(void *), size_t elsize, size_t cap,
                                           uint64_t seed0, uint64_t seed1, hashmap_hash_fn hash,
                                           hashmap_compare_fn compare, hashmap_elfree_fn elfree,
                                           void *udata) {
    if (!malloc_fn) malloc_fn = default_malloc ? default_malloc : malloc;
    if (!realloc_fn) realloc_fn = realloc;
    if (!free_fn) free_fn = default_free ? default_free : free;

    cap = round_cap(cap);
    // Limiting elsize keeps the bucket size arithmetic from overflowing. The size is rounded up to
    // 8: a 40-byte element takes 8 + 40 = 48 bytes, a 41-byte one 56.
    if (!cap || elsize > SIZE_MAX / 4) return NULL;
    size_t bucketsz = (sizeof(struct bucket) + elsize + 7) & ~(size_t)7;

    // The map and its two scratch buckets share one allocation, so freeing the map releases both.
    struct hashmap *map = (struct hashmap *)malloc_fn(sizeof(*map) + bucketsz * 2);
    if (!map) return NULL;
    memset(map, 0, sizeof(*map));
    map->malloc = malloc_fn;
    map->realloc = realloc_fn;
    map->free = free_fn;
    map->elsize = elsize;
    map->cap = cap;
    map->seed0 = seed0;
    map->seed1 = seed1;
    map->hash = hash;
    map->compare = compare;
    map->elfree = elfree;
    map->udata = udata;
    map->bucketsz = bucketsz;
    map->nbuckets = cap;
    // The default is in range, so this yields 60.
    map->loadfactor =
        to_percent(clamp_load_factor(DEFAULT_LOAD_FACTOR / 100.0, DEFAULT_LOAD_FACTOR / 100.0));
    // A power of 1 doubles the bucket count on each growth.
    map->growpower = 1;
    map->spare = (char *)map + sizeof(*map);
    map->edata = (char *)map->spare + bucketsz;
    map->buckets = alloc_buckets(map, map->nbuckets);
    if (!map->buckets) {
        free_fn(map);
        return NULL;
    }
    set_thresholds(map);
    return map;
}

struct hashmap *hashmap_new(size_t elsize, size_t cap, uint64_t seed0, uint64_t seed1,
                            hashmap_hash_fn hash, hashmap_compare_fn compare,
                            hashmap_elfree_fn elfree, void *udata) {
    return hashmap_new_with_allocator(NULL, NULL, NULL, elsize, cap, seed0, seed1, hash, compare,
                                      elfree, udata);
}

// Runs elfree on each occupied bucket. An element handed back earlier sits in spare and is not
// freed here.
static void free_elements(struct hashmap *map) {
    if (!map->elfree) return;
    for (size_t i = 0; i < map->nbuckets; ++i) {
        struct bucket *b = bucket_at(map, i);
        if (b->dib) map->elfree(bucket_item(b));
    }
}

void hashmap_free(struct hashmap *map) {
    if (!map) return;
    free_elements(map);
    map->free(map->buckets);
    map->free(map);
}

// With update_cap, the current size becomes the minimum that later deletes shrink to; otherwise
// the array goes back to cap buckets.
void hashmap_clear(struct hashmap *map, bool update_cap) {
    map->count = 0;
    free_elements(map);
    if (update_cap) {
        map->cap = map->nbuckets;
    } else if (map->nbuckets != map->cap) {
        void *buckets = alloc_buckets(map, map->cap);
        if (buckets) {
            map->free(map->buckets);
            map->buckets = buckets;
        }
        // Without a new array the old, larger one serves its first cap buckets.
        map->nbuckets = map->cap;
    }
    // Zeroing every bucket marks all of them empty; the count is already 0.
    memset(map->buckets, 0, map->bucketsz * map->nbuckets);
    set_thresholds(map);
}

// Moves every element into a new array of new_cap buckets; false when it
// cannot be allocated, the map unchanged.
static bool resize(struct hashmap *map, size_t new_cap) {
    size_t nbuckets = round_cap(new_cap);
    if (!nbuckets) return false;
    void *buckets = alloc_buckets(map, nbuckets);
    if (!buckets) return false;
    size_t mask = nbuckets - 1;
    // Each element is reinserted from its home bucket, hash & mask, in Robin Hood order.
    for (size_t i = 0; i < map->nbuckets; ++i) {
        struct bucket *entry = bucket_at(map, i);
        if (!entry->dib) continue;
        // The old distance means nothing in the new array, so counting restarts at 1.
        entry->dib = 1;
        size_t j = entry->hash & mask;
        for (;;) {
            struct bucket *b = bucket_at0(buckets, map->bucketsz, j);
            if (!b->dib) {
                memcpy(b, entry, map->bucketsz);
                break;
            }
            // Not spare: a deletion that shrinks hands back its element there.
            if (b->dib < entry->dib) swap_buckets(map, map->edata, b, entry);
            j = (j + 1) & mask;
            entry->dib += 1;
        }
    }
    map->free(map->buckets);
    map->buckets = buckets;
    map->nbuckets = nbuckets;
    set_thresholds(map);
    return true;
}

const void *hashmap_set_with_hash(struct hashmap *map, const void *item, uint64_t hash) {
    hash = clip_hash(hash);
    map->oom = 0;
    // The map grows before placing, so replacing an existing key can also grow it. On failure oom
    // is set and the item is not stored.
    if (map->count >= map->growat) {
        size_t factor = (size_t)1 << map->growpower;
        if (map->nbuckets > SIZE_MAX / factor || !resize(map, map->nbuckets * factor)) {
            map->oom = 1;
            return NULL;
        }
    }

    // The item is built in edata so it can be swapped along the probe run without touching the
    // caller's copy.
    struct bucket *entry = (struct bucket *)map->edata;
    entry->hash = hash;
    entry->dib = 1;
    memcpy(bucket_item(entry), item, map->elsize);

    size_t i = hash & map->mask;
    for (;;) {
        struct bucket *b = bucket_at(map, i);
        if (!b->dib) {
            memcpy(b, entry, map->bucketsz);
            map->count++;
            return NULL;
        }
        // For an equal key the element is overwritten in place, its old value is copied to spare
        // and returned, and the count stays the same. A NULL return means either a new element or
        // oom, which hashmap_oom tells apart.
        if (entry->hash == b->hash && same_key(map, bucket_item(entry), bucket_item(b))) {
            void *old = bucket_item((struct bucket *)map->spare);
            memcpy(old, bucket_item(b), map->elsize);
            memcpy(bucket_item(b), bucket_item(entry), map->elsize);
            return old;
        }
        // A resident that sits nearer its home than the carried element gives up its bucket and is
        // carried on in its place; this keeps distances even within a run.
        if (b->dib < entry->dib) swap_buckets(map, map->spare, b, entry);
        i = (i + 1) & map->mask;
        entry->dib += 1;
    }
}

const void *hashmap_set(struct hashmap *map, const void *item) {
    return hashmap_set_with_hash(map, item, get_hash(map, item));
}

const void *hashmap_get_with_hash(const struct hashmap *map, const void *key, uint64_t hash) {
    hash = clip_hash(hash);
    // Scans forward from the home bucket until a match or an empty bucket; delete's backward shift
    // keeps runs free of gaps.
    size_t i = hash & map->mask;
    for (;;) {
        struct bucket *b = bucket_at(map, i);
        if (!b->dib) return NULL;
        if (b->hash == hash && same_key(map, key, bucket_item(b))) return bucket_item(b);
        i = (i + 1) & map->mask;
    }
}

const void *hashmap_get(const struct hashmap *map, const void *key) {
    return hashmap_get_with_hash(map, key, get_hash(map, key));
}

// Returns a copy in spare of the removed element, or NULL when the key is absent.
const void *hashmap_delete_with_hash(struct hashmap *map, const void *key, uint64_t hash) {
    hash = clip_hash(hash);
    map->oom = 0;
    size_t i = hash & map->mask;
    for (;;) {
        struct bucket *b = bucket_at(map, i);
        if (!b->dib) return NULL;
        if (b->hash == hash && same_key(map, key, bucket_item(b))) {
            void *old = bucket_item((struct bucket *)map->spare);
            memcpy(old, bucket_item(b), map->elsize);
            b->dib = 0;
            // Shift the displaced run back by one so lookups never meet a gap.
            for (;;) {
                struct bucket *prev = b;
                i = (i + 1) & map->mask;
                b = bucket_at(map, i);
                // An empty bucket (0) or one at its home (1) ends the run; moving an element that
                // is at its home would put it before that home.
                if (b->dib <= 1) {
                    prev->dib = 0;
                    break;
                }
                memcpy(prev, b, map->bucketsz);
                prev->dib -= 1;
            }
            map->count--;
            // For example, a map with cap 16 that grew to 32 buckets shrinks back to 16 once the
            // count is 3 or less (32 * 10 / 100).
            if (map->nbuckets > map->cap && map->count <= map->shrinkat)
                resize(map, map->nbuckets / 2);  // failure keeps the larger array
            return old;
        }
        i = (i + 1) & map->mask;
    }
}

const void *hashmap_delete(struct hashmap *map, const void *key) {
    return hashmap_delete_with_hash(map, key, get_hash(map, key));
}

size_t hashmap_count(const struct hashmap *map) { return map->count; }

// Reflects only the last set or delete, each of which resets it.
bool hashmap_oom(const struct hashmap *map) { return map->oom; }

bool hashmap_iter(const struct hashmap *map, size_t *i, void **item) {
    // *i is the next bucket index to look at, starting from 0; elements come in bucket order, not
    // insertion order.
    while (*i < map->nbuckets) {
        struct bucket *b = bucket_at(map, *i);
        (*i)++;
        if (b->dib) {
            *item = bucket_item(b);
            return true;
        }
    }
    return false;
}

bool hashmap_scan(const struct hashmap *map, bool (*iter)(const void *item, void *udata),
                  void *udata) {
    for (size_t i = 0; i < map->nbuckets; ++i) {
        struct bucket *b = bucket_at(map, i);
        // Stops at the first element for which iter returns false, and returns false then.
        if (b->dib && !iter(bucket_item(b), udata)) return false;
    }
    return true;
}

const void *hashmap_probe(const struct hashmap *map, uint64_t position) {
    // The position is masked to the bucket count, so any value names a bucket.
    struct bucket *b = bucket_at(map, position & map->mask);
    return b->dib ? bucket_item(b) : NULL;
}

void hashmap_set_allocator(void *(*malloc_fn)(size_t), void (*free_fn)(void *)) {
    // Affects only maps created afterwards; realloc is not replaced.
    default_malloc = malloc_fn;
    default_free = free_fn;
}

void hashmap_set_grow_by_power(struct hashmap *map, size_t power) {
    // Each growth multiplies the bucket count by 2 to this power, clamped to 1..16.
    map->growpower = power == 0 ? 1 : power > 16 ? 16 : (uint8_t)power;
}

void hashmap_set_load_factor(struct hashmap *map, double factor) {
    map->loadfactor = to_percent(clamp_load_factor(factor, map->loadfactor / 100.0));
    // Only growat is recomputed here; shrinkat does not depend on the factor.
    map->growat = map->nbuckets * map->loadfactor / 100;
}

static uint64_t rotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Reads little-endian whatever the host's byte order, so hashes agree across hosts.
static uint64_t load_le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

#define SIPROUND             \
    do {                     \
        v0 += v1;            \
        v1 = rotl64(v1, 13); \
        v1 ^= v0;            \
        v0 = rotl64(v0, 32); \
        v2 += v3;            \
        v3 = rotl64(v3, 16); \
        v3 ^= v2;            \
        v0 += v3;            \
        v3 = rotl64(v3, 21); \
        v3 ^= v0;            \
        v2 += v1;            \
        v1 = rotl64(v1, 17); \
        v1 ^= v2;            \
        v2 = rotl64(v2, 32); \
    } while (0)

// SipHash-2-4 in shape: the seeds are mixed into four lanes, each 8-byte block gets two rounds,
// the tail bytes and the length get two more, and four final rounds finish.
uint64_t hashmap_sip(const void *data, size_t len, uint64_t seed0, uint64_t seed1) {
    const uint8_t *in = (const uint8_t *)data;
    uint64_t v0 = 0x736f6d6570736575ull ^ seed0;
    uint64_t v1 = 0x646f72616e646f6dull ^ seed1;
    uint64_t v2 = 0x6c7967656e657261ull ^ seed0;
    uint64_t v3 = 0x7465646279746573ull ^ seed1;
    const uint8_t *end = in + len - len % 8;
    for (; in != end; in += 8) {
        uint64_t m = load_le64(in);
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
    }
    // The low byte of the length goes into the top byte of the last block, with the trailing 0 to
    // 7 bytes below it.
    uint64_t b = (uint64_t)len << 56;
    for (size_t i = 0; i < len % 8; ++i) b |= (uint64_t)in[i] << (8 * i);
    v3 ^= b;
    SIPROUND;
    SIPROUND;
    v0 ^= b;
    v2 ^= 0xff;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

static uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

static uint32_t load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// clang-format off
uint64_t hashmap_murmur(const void *data, size_t len, uint64_t seed) {
    // Four 32-bit lanes over 16-byte blocks, a tail of 1 to 15 bytes through the switch, then
    // final mixing. Only the low 32 bits of the seed are used, and the result puts h2 in the high
    // half and h1 in the low half.
    const uint8_t *in = (const uint8_t *)data;
    const uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
    uint32_t h1 = (uint32_t)seed, h2 = (uint32_t)seed, h3 = (uint32_t)seed, h4 = (uint32_t)seed;
    size_t nblocks = len / 16;
    for (size_t i = 0; i < nblocks; ++i) {
        const uint8_t *blk = in + i * 16;
        uint32_t k1 = load_le32(blk), k2 = load_le32(blk + 4), k3 = load_le32(blk + 8),
                 k4 = load_le32(blk + 12);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
    }
    const uint8_t *tail = in + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // The fall-through gathers the tail bytes from the highest down, mixing each lane once its
    // lowest byte is in.
    switch (len & 15) {
        case 15: k4 ^= (uint32_t)tail[14] << 16; [[fallthrough]];
        case 14: k4 ^= (uint32_t)tail[13] << 8; [[fallthrough]];
        case 13: k4 ^= (uint32_t)tail[12];
                 k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4; [[fallthrough]];
        case 12: k3 ^= (uint32_t)tail[11] << 24; [[fallthrough]];
        case 11: k3 ^= (uint32_t)tail[10] << 16; [[fallthrough]];
        case 10: k3 ^= (uint32_t)tail[9] << 8; [[fallthrough]];
        case 9:  k3 ^= (uint32_t)tail[8];
                 k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3; [[fallthrough]];
        case 8:  k2 ^= (uint32_t)tail[7] << 24; [[fallthrough]];
        case 7:  k2 ^= (uint32_t)tail[6] << 16; [[fallthrough]];
        case 6:  k2 ^= (uint32_t)tail[5] << 8; [[fallthrough]];
        case 5:  k2 ^= (uint32_t)tail[4];
                 k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2; [[fallthrough]];
        case 4:  k1 ^= (uint32_t)tail[3] << 24; [[fallthrough]];
        case 3:  k1 ^= (uint32_t)tail[2] << 16; [[fallthrough]];
        case 2:  k1 ^= (uint32_t)tail[1] << 8; [[fallthrough]];
        case 1:  k1 ^= (uint32_t)tail[0];
                 k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    }
    h1 ^= (uint32_t)len; h2 ^= (uint32_t)len; h3 ^= (uint32_t)len; h4 ^= (uint32_t)len;
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1;
    return (uint64_t)h2 << 32 | h1;
}
// clang-format on

uint64_t hashmap_xxhash3(const void *data, size_t len, uint64_t seed) {
    // Delegates to XXH64 from the xxHash library.
    return XXH64(data, len, seed);
}
