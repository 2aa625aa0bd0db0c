/*
 * Computes FNV-1a hashes in two widths: a 64-bit form returned as a number or written as 8
 * little-endian bytes, and a 128-bit form held as two 64-bit halves that can be continued over
 * several buffers. mpq_fnv1a_128_3 starts from the 128-bit basis and feeds three buffers through
 * mpq_fnv1a_inc in turn, so its result equals hashing their concatenation, and
 * mpq_serialize_fnv128_short writes 12 bytes of that result. All state lives in the caller's hash
 * value or in constants.
 */
#include "mpq/crypto/mpq_fnv.h"

#include <cstring>

// The published FNV parameters. They are constants here rather than values
// set at start-up, so a hash taken before initialisation is still right.
static const uint64_t FNV64_BASIS = 0xCBF29CE484222325ULL;
static const uint64_t FNV64_PRIME = 0x100000001B3ULL;
static const struct mpq_uint128 s_init_hash = {0x62B821756295C58DULL, 0x6C62272E07BB0142ULL};
static const struct mpq_uint128 s_prime = {0x13BULL, 0x1000000ULL};

uint64_t mpq_fnv1a_64(const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = FNV64_BASIS;
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= FNV64_PRIME;
    }
    return h;
}

// Writes the least significant byte first, so 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
static void put_le64(unsigned char *out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = (unsigned char)(v >> (8 * i));
}

void mpq_fnv1a_64_s(const void *data, size_t len, unsigned char out[8]) {
    put_le64(out, mpq_fnv1a_64(data, len));
}

void mpq_fnv1a_inc(struct mpq_uint128 *hash, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // The halves are joined into one native 128-bit integer so that each multiply wraps the whole
    // value, then split back afterwards; a zero len leaves *hash unchanged.
    unsigned __int128 h = (unsigned __int128)hash->high << 64 | hash->low;
    const unsigned __int128 prime = (unsigned __int128)s_prime.high << 64 | s_prime.low;
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= prime;  // wraps modulo 2^128
    }
    hash->low = (uint64_t)h;
    hash->high = (uint64_t)(h >> 64);
}

struct mpq_uint128 mpq_fnv1a_128_3(const void *d1, size_t l1, const void *d2, size_t l2,
                                   const void *d3, size_t l3) {
    // Each call continues from the previous result, so any empty piece adds nothing and the pieces
    // behave as one buffer.
    struct mpq_uint128 h = s_init_hash;
    mpq_fnv1a_inc(&h, d1, l1);
    mpq_fnv1a_inc(&h, d2, l2);
    mpq_fnv1a_inc(&h, d3, l3);
    return h;
}

void mpq_serialize_fnv128_short(struct mpq_uint128 hash, unsigned char out[12]) {
    put_le64(out, hash.low);
    // Only the low four bytes of the high half are kept, giving 8 + 4 = 12 bytes.
    for (int i = 0; i < 4; ++i) out[8 + i] = (unsigned char)(hash.high >> (8 * i));
}
