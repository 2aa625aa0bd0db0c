/*
 * Reads and writes QUIC variable-length integers, where the top two bits of the first byte give a
 * length of 1, 2, 4 or 8 bytes. Integers can be read whole, or in pieces that arrive across
 * several buffers.
 */
#include "mpq/wire/mpq_varint.h"

int mpq_varint_read(const unsigned char *p, const unsigned char *end, uint64_t *value) {
    if (p >= end) return -1;
    // Example: 0x7B 0xBD has top bits 01, so it is 2 bytes long, with value 0x3BBD = 15293.
    const unsigned len = 1u << (*p >> 6);
    if ((size_t)(end - p) < len) return -1;
    uint64_t v = *p & 0x3F;
    for (unsigned i = 1; i < len; ++i) v = v << 8 | p[i];
    *value = v;
    return (int)len;
}

unsigned mpq_varint_size(uint64_t value) {
    if (value < (1ull << 6)) return 1;
    if (value < (1ull << 14)) return 2;
    if (value < (1ull << 30)) return 4;
    if (value <= MPQ_VARINT_MAX) return 8;
    return 0;
}

int mpq_varint_write(unsigned char *buf, size_t bufsz, uint64_t value, unsigned len) {
    unsigned bits;
    switch (len) {
        case 1:
            bits = 0;
            break;
        case 2:
            bits = 1;
            break;
        case 4:
            bits = 2;
            break;
        case 8:
            bits = 3;
            break;
        default:
            return -1;
    }
    // len bytes hold 8 * len - 2 value bits, e.g. at most 63 in one byte.
    if (bufsz < len || value >> (8 * len - 2)) return -1;
    for (unsigned i = 0; i < len; ++i) buf[i] = (unsigned char)(value >> (8 * (len - 1 - i)));
    buf[0] |= (unsigned char)(bits << 6);
    return (int)len;
}

int mpq_varint_read_nb(const unsigned char **p, const unsigned char *end,
                       struct varint_read_state *state) {
    const unsigned char *q = *p;
    // len 0 marks a fresh record; later calls resume at pos without rereading earlier bytes.
    if (state->len == 0) {
        if (q >= end) return -1;
        state->len = (unsigned char)(1u << (*q >> 6));
        state->val = *q++ & 0x3F;
        state->pos = 1;
    }
    while (state->pos < state->len && q < end) {
        state->val = state->val << 8 | *q++;
        ++state->pos;
    }
    *p = q;
    return state->pos == state->len ? 0 : -1;
}

int mpq_varint_read_two(const unsigned char **p, const unsigned char *end,
                        struct varint_read2_state *state) {
    while (state->idx < 2) {
        if (mpq_varint_read_nb(p, end, &state->vr) != 0) return -1;
        state->vals[state->idx++] = state->vr.val;
        // Reset so the second integer starts from a fresh record.
        state->vr = varint_read_state{};
    }
    return 0;
}
