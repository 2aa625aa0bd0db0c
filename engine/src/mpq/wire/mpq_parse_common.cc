/*
 * Builds the parts of a packet header that the Q046 and Q050 tables share, using only its
 * arguments and keeping no state. Long-header types map to and from 2-bit codes. A packet-number
 * length code is chosen from how far the packet number runs ahead of the least unacknowledged one.
 * The short header is written from the packet's po_flags. The size function and the generator read
 * the same length code from po_flags at PO_BITS_SHIFT, so the buffer check and the bytes written
 * always agree.
 */
#include "mpq/wire/mpq_parse_common.h"

#include <cerrno>
#include <cstring>

#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"

int mpq_hety2bits(unsigned header_type) {
    switch (header_type) {
        case HETY_INITIAL:
            return 0;
        case HETY_0RTT:
            return 1;
        case HETY_HANDSHAKE:
            return 2;
        case HETY_RETRY:
            return 3;
        default:
            return -1;
    }
}

// The input is masked to its low two bits, so every value maps to one of the four long-header
// types; for those four this undoes mpq_hety2bits.
unsigned mpq_bits2hety(unsigned bits) {
    static const unsigned char types[4] = {HETY_INITIAL, HETY_0RTT, HETY_HANDSHAKE, HETY_RETRY};
    return types[bits & 3];
}

enum packno_bits mpq_Q046_calc_packno_bits(uint64_t packno, uint64_t least_unacked,
                                           uint64_t n_in_flight) {
    // The distance is taken as 0 when packno is not past least_unacked, so it cannot underflow,
    // and it is raised to n_in_flight when that is larger. Example: packno 1000, least_unacked 900
    // and 50 in flight give d = 100 * 4 = 400; that passes only the 256 threshold, so the code is
    // 1 and the number takes 2 bytes.
    uint64_t d = packno > least_unacked ? packno - least_unacked : 0;
    if (n_in_flight > d) d = n_in_flight;
    // Saturate rather than wrap: a huge distance needs the longest form.
    d = d > UINT64_MAX / 4 ? UINT64_MAX : d * 4;
    return (enum packno_bits)((d >= 0x100) + (d > 0xFFFF) + (d > 0xFFFFFF));
}

unsigned mpq_Q046_packno_bits2len(enum packno_bits bits) { return (unsigned)(bits & 3) + 1; }

// One flags byte, then the CID on the client side only, then the packet number. Example: code 1 on
// a client gives 1 + GQUIC_CID_LEN + 2 bytes.
unsigned mpq_Q046_short_header_size(uint32_t po_flags, int is_server) {
    return 1 + (is_server ? 0 : GQUIC_CID_LEN) +
           mpq_Q046_packno_bits2len((enum packno_bits)((po_flags >> PO_BITS_SHIFT) & 3));
}

int mpq_Q046_gen_short_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                              int is_server, unsigned char *buf, size_t bufsz) {
    const unsigned bits = (packet_out->po_flags >> PO_BITS_SHIFT) & 3;
    const unsigned len = mpq_Q046_packno_bits2len((enum packno_bits)bits);
    // The size is checked before the CID, so a short buffer reports ENOBUFS even when the CID is
    // also missing or the wrong length.
    if (bufsz < mpq_Q046_short_header_size(packet_out->po_flags, is_server)) {
        errno = ENOBUFS;
        return -1;
    }
    unsigned char *p = buf;
    *p++ = (unsigned char)(0x40 | bits);
    if (!is_server) {
        if (!cid || cid->len != GQUIC_CID_LEN) {
            errno = EINVAL;
            return -1;
        }
        memcpy(p, cid->idbuf, GQUIC_CID_LEN);
        p += GQUIC_CID_LEN;
    }
    // Only the low len bytes of the packet number go out, most significant first. Example: packno
    // 0x1234 with len 1 writes the single byte 0x34.
    for (unsigned i = 0; i < len; ++i)
        *p++ = (unsigned char)(packet_out->po_packno >> (8 * (len - 1 - i)));
    return (int)(p - buf);
}

ssize_t mpq_Q046_generate_prst(const struct mpq_cid *, unsigned char *, size_t) { return -1; }

int mpq_gen_handshake_done_none(unsigned char *, size_t) { return -1; }
int mpq_parse_handshake_done_none(const unsigned char *, size_t) { return -1; }
unsigned mpq_handshake_done_size_none(void) { return 0; }
