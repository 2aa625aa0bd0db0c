// mpq_fnv: the FNV-1a hashes of gQUIC. The 64-bit hash names cached
// certificates (XLCT, CCRT, compressed chain entries); the 128-bit hash is the
// 12-byte check of null packet protection. Stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// A 128-bit integer as two 64-bit halves.
struct mpq_uint128 {
    uint64_t low;
    uint64_t high;
};

// 64-bit FNV-1a; the empty input hashes to the offset basis.
uint64_t mpq_fnv1a_64(const void *data, size_t len);

// The same hash stored in little-endian byte order, as it travels on the wire.
void mpq_fnv1a_64_s(const void *data, size_t len, unsigned char out[8]);

// One FNV-1a-128 step over the bytes, continuing from *hash.
void mpq_fnv1a_inc(struct mpq_uint128 *hash, const void *data, size_t len);

// FNV-1a-128 from the offset basis over three pieces in order (any may be
// empty).
struct mpq_uint128 mpq_fnv1a_128_3(const void *d1, size_t l1, const void *d2, size_t l2,
                                   const void *d3, size_t l3);

// Low half little-endian, then the low 32 bits of the high half little-endian.
void mpq_serialize_fnv128_short(struct mpq_uint128 hash, unsigned char out[12]);
