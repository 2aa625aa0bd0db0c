/*
 * Splits received gQUIC datagrams in two steps, and writes and sizes the headers of outgoing
 * packets. The begin step checks the flags, copies the CID, records the version and nonce offsets
 * and the path id, and leaves the place and length of the truncated packet number in
 * packin_parse_state. The finishing step is called later with the path's largest received number;
 * it reads those bytes and restores the full number, so pi_data must not change in between. On the
 * send side, a packet's po_flags decide both the header size and the bytes written.
 */
#include "mpq/wire/mpq_public_header.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "mpq/wire/mpq_cid.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"

int mpq_parse_packet_in_begin(struct mpq_packet_in *packet_in, size_t length, int is_server,
                              unsigned cid_len, struct packin_parse_state *state) {
    if (length == 0) return -1;
    if (packet_in->pi_data[0] & 0xC0) return -1;
    return mpq_gquic_parse_packet_in_begin(packet_in, length, is_server, cid_len, state);
}

int mpq_gquic_parse_packet_in_begin(struct mpq_packet_in *packet_in, size_t length, int is_server,
                                    unsigned cid_len, struct packin_parse_state *state) {
    (void)is_server;
    (void)cid_len;  // gQUIC CIDs are always 8 bytes
    // Checked first, so the 16-bit sizes and 8-bit offsets stored below always fit.
    if (length > GQUIC_MAX_PACKET_IN) {
        MPQ_LOG1(MPQLM_PARSE, MPQ_LOG_DEBUG,
                 "Cannot handle packet_in_size(%zd) > %d packet incoming packet's header",
                 (ssize_t)length, GQUIC_MAX_PACKET_IN);
        return -1;
    }
    if (length == 0) return -1;

    const unsigned char *const begin = packet_in->pi_data;
    const unsigned char *const end = begin + length;
    const unsigned char *p = begin;
    const unsigned flags = *p++;

    // Without the CID flag, pi_cid and PI_HAS_CID keep whatever the record already held.
    if (flags & PACKET_PUBLIC_FLAGS_CID) {
        if (end - p < GQUIC_CID_LEN) return -1;
        memset(&packet_in->pi_cid, 0, sizeof(packet_in->pi_cid));
        memcpy(packet_in->pi_cid.idbuf, p, GQUIC_CID_LEN);
        packet_in->pi_cid.len = GQUIC_CID_LEN;
        packet_in->pi_flags |= PI_HAS_CID;
        p += GQUIC_CID_LEN;
    }

    // In a version packet only the CID, nonce and version flags may be set, and the rest must be
    // whole 4-byte tags, e.g. 12 bytes for three tags.
    if (flags & PACKET_PUBLIC_FLAGS_VERSION) {
        // A version list runs to the end of the datagram, so no path byte can
        // follow: version negotiation never parses.
        if (flags & ~(unsigned)(PACKET_PUBLIC_FLAGS_CID | PACKET_PUBLIC_FLAGS_NONCE |
                                PACKET_PUBLIC_FLAGS_VERSION))
            return -1;
        if (p == end || (end - p) % 4 != 0) return -1;
        packet_in->pi_ver_off = (uint8_t)(p - begin);
        p = end;
    } else {
        // The top two flag bits must be clear here too, for callers that reach this function
        // directly.
        if (flags & 0xC0) return -1;
        packet_in->pi_ver_off = 0;
        if (flags & PACKET_PUBLIC_FLAGS_NONCE) {
            if (end - p < GQUIC_NONCE_SZ) return -1;
            packet_in->pi_nonce_off = (uint8_t)(p - begin);
            p += GQUIC_NONCE_SZ;
        } else {
            packet_in->pi_nonce_off = 0;
        }
    }

    if (p >= end) return -1;
    const unsigned path_id = *p++;
    MPQ_LOG1(MPQLM_PARSE, MPQ_LOG_DEBUG, "parse data public header, path is is %d", path_id);
    if (path_id >= MPQ_N_PATHS) {
        MPQ_LOG1(MPQLM_PARSE, MPQ_LOG_DEBUG, "path id %u out of range, packet dropped", path_id);
        return -1;
    }
    packet_in->pi_path_id = (uint8_t)path_id;

    const unsigned bits = (flags >> PACKET_PUBLIC_FLAGS_PACKNO_SHIFT) & 3;
    if (!(flags & (PACKET_PUBLIC_FLAGS_VERSION | PACKET_PUBLIC_FLAGS_RST))) {
        const unsigned nbytes = mpq_gquic_packno_bits2len((enum packno_bits)bits);
        if ((size_t)(end - p) < nbytes) return -1;
        // Only the place is kept; the bytes are read in the finishing step, once the path's
        // largest received number is known.
        state->pps_p = p;
        state->pps_nbytes = nbytes;
        p += nbytes;
    } else {
        state->pps_p = NULL;
        state->pps_nbytes = 0;
    }

    packet_in->pi_header_sz = (uint16_t)(p - begin);
    packet_in->pi_frame_types = 0;
    packet_in->pi_refcnt = 0;
    packet_in->pi_rx_time = 0;
    memset(&packet_in->pi_next, 0, sizeof(packet_in->pi_next));
    packet_in->pi_data_sz = (uint16_t)length;
    // The old length code is cleared first so it cannot mix with the new one in a reused record.
    packet_in->pi_flags &= ~PI_BITS_MASK;
    packet_in->pi_flags |= PI_GQUIC | bits << PI_BITS_SHIFT;
    return 0;
}

uint64_t mpq_restore_packno(uint64_t truncated, unsigned nbytes, uint64_t largest_recv) {
    // All-zero bytes mark an unnumbered packet; senders never write a
    // numbered packet that way.
    if (truncated == 0 || nbytes >= 8) return truncated;
    // Example with nbytes 1 (window 256) and largest_recv 300, so expected is 301: truncated 0x05
    // gives candidate 261, which is kept; truncated 0xF0 gives 496, more than 301 + 128, so the
    // result is 240.
    const uint64_t win = 1ull << (nbytes * 8);
    const uint64_t hwin = win / 2;
    const uint64_t mask = win - 1;
    const uint64_t expected = largest_recv + 1;
    // With largest_recv 510 and truncated 0x7F, the candidate 383 lies exactly half a window below
    // 511, so it becomes 639; the guards below keep the result from wrapping past either end of
    // uint64_t.
    uint64_t candidate = (expected & ~mask) | (truncated & mask);
    // Ties go up, as the sender may run a full half window ahead.
    if (candidate + hwin <= expected && candidate <= UINT64_MAX - win)
        candidate += win;
    else if (candidate > expected + hwin && candidate >= win)
        candidate -= win;
    return candidate;
}

void mpq_gquic_be_parse_packet_in_finish(struct mpq_packet_in *packet_in,
                                         struct packin_parse_state *state, uint64_t largest_recv) {
    if (state->pps_nbytes == 0) return;
    uint64_t truncated = 0;
    // Big-endian, in the same order the writer puts the bytes.
    for (unsigned i = 0; i < state->pps_nbytes; ++i) truncated = truncated << 8 | state->pps_p[i];
    packet_in->pi_packno = mpq_restore_packno(truncated, state->pps_nbytes, largest_recv);
}

unsigned mpq_gquic_packno_bits2len(enum packno_bits bits) {
    static const unsigned char lens[4] = {1, 2, 4, 6};
    return lens[bits & 3];
}

enum packno_bits mpq_gquic_calc_packno_bits(uint64_t packno, uint64_t least_unacked,
                                            uint64_t n_in_flight) {
    uint64_t delta = packno - least_unacked;
    if (n_in_flight > delta) delta = n_in_flight;
    // Example: packno 1100, least_unacked 950 and 10 in flight give 150 * 4 = 600, above 256 but
    // not above 65536, so code 1 (2 bytes); each threshold passed adds one code, up to code 3 (6
    // bytes).
    delta *= 4;
    unsigned bits = (delta > (1ull << 8)) + (delta > (1ull << 16)) + (delta > (1ull << 32));
    return (enum packno_bits)bits;
}

enum packno_bits mpq_packno_bits_avoid_zero(enum packno_bits bits, enum packno_bits max_bits,
                                            uint64_t packno,
                                            unsigned (*bits2len)(enum packno_bits)) {
    if (packno == 0) return bits;
    // Example: packno 0x100 with code 0 would write one zero byte, so the code becomes 1 and the
    // bytes 01 00 go out; at max_bits the search stops even if the bytes stay zero.
    while (bits < max_bits) {
        const unsigned len = bits2len(bits);
        if (len >= 8 || (packno & ((1ull << (len * 8)) - 1)) != 0) break;
        bits = (enum packno_bits)(bits + 1);
    }
    return bits;
}

unsigned mpq_gquic_po_header_sz(uint32_t po_flags) {
    // Example: CID, nonce and a 2-byte number give 1 + 8 + 32 + 1 + 2 = 44 bytes.
    return 1 + (po_flags & PO_HAS_CID ? GQUIC_CID_LEN : 0) + (po_flags & PO_VERSION ? 4 : 0) +
           (po_flags & PO_HAS_NONCE ? GQUIC_NONCE_SZ : 0) + 1 /* path id */ +
           mpq_gquic_packno_bits2len((enum packno_bits)((po_flags >> PO_BITS_SHIFT) & 3));
}

size_t mpq_gquic_packout_header_size(const struct mpq_conn *conn, uint32_t po_flags) {
    (void)conn;
    return mpq_gquic_po_header_sz(po_flags);
}

size_t mpq_gquic_packout_size(const struct mpq_conn *conn,
                              const struct mpq_packet_out *packet_out) {
    return mpq_gquic_packout_header_size(conn, packet_out->po_flags) + packet_out->po_data_sz +
           GQUIC_PACKET_HASH_SZ;
}

int mpq_gquic_be_gen_reg_pkt_header(const struct mpq_cid *cid,
                                    const struct mpq_packet_out *packet_out, unsigned char *buf,
                                    size_t bufsz) {
    const uint32_t po_flags = packet_out->po_flags;
    const unsigned header_sz = mpq_gquic_po_header_sz(po_flags);
    // Checked before any byte is written, so a short buffer stays untouched.
    if (bufsz < header_sz) {
        errno = ENOBUFS;
        return -1;
    }
    const unsigned bits = (po_flags >> PO_BITS_SHIFT) & 3;
    unsigned char *p = buf;
    *p++ = (unsigned char)((po_flags & PO_HAS_CID ? PACKET_PUBLIC_FLAGS_CID : 0) |
                           bits << PACKET_PUBLIC_FLAGS_PACKNO_SHIFT |
                           (po_flags & PO_HAS_NONCE ? PACKET_PUBLIC_FLAGS_NONCE : 0) |
                           (po_flags & PO_VERSION ? PACKET_PUBLIC_FLAGS_VERSION : 0));
    if (po_flags & PO_HAS_CID) {
        if (!cid || cid->len != GQUIC_CID_LEN) {
            errno = EINVAL;
            return -1;
        }
        memcpy(p, cid->idbuf, GQUIC_CID_LEN);
        p += GQUIC_CID_LEN;
    }
    if (po_flags & PO_VERSION) {
        memcpy(p, packet_out->po_ver_tag, 4);
        p += 4;
    }
    if (po_flags & PO_HAS_NONCE) {
        memcpy(p, packet_out->po_nonce, GQUIC_NONCE_SZ);
        p += GQUIC_NONCE_SZ;
    }
    *p++ = packet_out->po_path_id;
    const unsigned nbytes = mpq_gquic_packno_bits2len((enum packno_bits)bits);
    // Only the low nbytes bytes go out, most significant first: packno 0x1234 with a 1-byte code
    // writes 0x34.
    for (unsigned i = 0; i < nbytes; ++i)
        *p++ = (unsigned char)(packet_out->po_packno >> (8 * (nbytes - 1 - i)));
    return (int)(p - buf);
}
