/*
 * Hands out random nybbles and bytes from a buffer that mpq_rand_bytes refills whenever the read
 * offset is back at zero. Both functions share nybble_off, counted in half-bytes, so calls can be
 * mixed; a byte read at an odd offset is built from two nybbles.
 */
#include "mpq/crypto/mpq_crand.h"

#include "mpq/crypto/mpq_crypto.h"

#define CRAND_NYBBLES (2 * sizeof(((struct mpq_crand *)nullptr)->rand_buf))

uint8_t mpq_crand_get_nybble(struct mpq_crand *rand) {
    if (rand->nybble_off == 0) mpq_rand_bytes(rand->rand_buf, sizeof(rand->rand_buf));
    const uint32_t off = rand->nybble_off % CRAND_NYBBLES;
    const uint8_t byte = rand->rand_buf[off / 2];
    rand->nybble_off = (off + 1) % CRAND_NYBBLES;
    // Even offsets give the low half of the byte, odd offsets the high half.
    return (off & 1) ? byte >> 4 : byte & 0xF;
}

uint8_t mpq_crand_get_byte(struct mpq_crand *rand) {
    rand->nybble_off %= CRAND_NYBBLES;
    if (rand->nybble_off & 1) {
        uint8_t high = mpq_crand_get_nybble(rand);
        return (uint8_t)(high << 4 | mpq_crand_get_nybble(rand));
    }
    if (rand->nybble_off == 0) mpq_rand_bytes(rand->rand_buf, sizeof(rand->rand_buf));
    const uint8_t byte = rand->rand_buf[rand->nybble_off / 2];
    rand->nybble_off = (rand->nybble_off + 2) % CRAND_NYBBLES;
    return byte;
}
