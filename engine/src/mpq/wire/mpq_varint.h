// mpq_varint: QUIC variable-length integers (two length bits, then up to 62
// bits of value, big-endian). Read by the Q050 header and CRYPTO readers,
// written by their writers. No state of its own: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define MPQ_VARINT_MAX ((1ull << 62) - 1)

// Bytes consumed (1, 2, 4 or 8) with *value set, or -1 when the integer runs
// past end.
int mpq_varint_read(const unsigned char *p, const unsigned char *end, uint64_t *value);

// Smallest encoding of value: 1, 2, 4 or 8 bytes; 0 when above MPQ_VARINT_MAX.
unsigned mpq_varint_size(uint64_t value);

// Writes value in exactly len bytes (1, 2, 4 or 8; a longer form than needed
// is allowed). Bytes written, or -1 when len is not one of those, the value
// does not fit in len bytes or bufsz is short.
int mpq_varint_write(unsigned char *buf, size_t bufsz, uint64_t value, unsigned len);

// A read that may stop where the input stops and go on with the next piece.
// Zero the record before the first call.
struct varint_read_state {
    uint64_t val;
    unsigned char pos;  // bytes read so far
    unsigned char len;  // 0 until the first byte is seen
};

// Advances *p. 0 when the integer is complete (in state->val), -1 when the
// input ended first; call again with more input.
int mpq_varint_read_nb(const unsigned char **p, const unsigned char *end,
                       struct varint_read_state *state);

// Two integers in a row, read the same way. Zero the record before the first
// call; the values are in vals[0] and vals[1] once it returns 0.
struct varint_read2_state {
    uint64_t vals[2];
    struct varint_read_state vr;
    unsigned char idx;  // integer being read
};

int mpq_varint_read_two(const unsigned char **p, const unsigned char *end,
                        struct varint_read2_state *state);
