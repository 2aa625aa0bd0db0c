// Q046: gQUIC frames under the long and short headers of that version.
#include "mpq/wire/mpq_parse_q046.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_parse_common.h"

// The fixed part, plus the nonce size when PO_HAS_NONCE is set. mpq_Q046_gen_long_header checks
// the buffer against this size before writing anything, so a short buffer fails with nothing
// written.
unsigned mpq_Q046_long_header_size(uint32_t po_flags) {
    return Q046_LONG_HEADER_SZ + (po_flags & PO_HAS_NONCE ? GQUIC_NONCE_SZ : 0);
}

int mpq_Q046_gen_long_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                             int is_server, unsigned char *buf, size_t bufsz) {
    const int type_bits = mpq_hety2bits(packet_out->po_header_type);
    // The nonce needs both the flag and a non-null po_nonce. The flag with a null pointer fails
    // the check below, so the function never writes a header that is one nonce short.
    const int with_nonce = (packet_out->po_flags & PO_HAS_NONCE) && packet_out->po_nonce;
    if (bufsz < mpq_Q046_long_header_size(packet_out->po_flags) || type_bits < 0 || !cid ||
        cid->len != GQUIC_CID_LEN || ((packet_out->po_flags & PO_HAS_NONCE) && !with_nonce)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char *p = buf;
    *p++ = (unsigned char)(0xC0 | type_bits << 4 | 3);
    memcpy(p, packet_out->po_ver_tag, 4);
    p += 4;
    *p++ = is_server ? 0x05 : 0x50;
    memcpy(p, cid->idbuf, GQUIC_CID_LEN);
    p += GQUIC_CID_LEN;
    // Writes the low 32 bits of the packet number, most significant byte first. For example,
    // packno 0x0102030405 gives the bytes 02 03 04 05.
    for (unsigned i = 0; i < 4; ++i) *p++ = (unsigned char)(packet_out->po_packno >> (24 - 8 * i));
    if (with_nonce) {
        memcpy(p, packet_out->po_nonce, GQUIC_NONCE_SZ);
        p += GQUIC_NONCE_SZ;
    }
    // Because with_nonce matches the flag on this path, the count equals
    // mpq_Q046_long_header_size: 18 bytes, or 50 with the nonce.
    return (int)(p - buf);
}

int mpq_Q046_gen_reg_pkt_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                                unsigned char *buf, size_t bufsz) {
    // Both branches pass is_server as 0, so headers built through this table entry always take the
    // client's layout.
    if (packet_out->po_flags & PO_LONGHEAD)
        return mpq_Q046_gen_long_header(cid, packet_out, 0, buf, bufsz);
    return mpq_Q046_gen_short_header(cid, packet_out, 0, buf, bufsz);
}

size_t mpq_Q046_packout_header_size(const struct mpq_conn *conn, uint32_t po_flags) {
    (void)conn;
    // conn is ignored, so the size depends only on the flags. The short header is sized with the
    // same 0 argument that gen_reg_pkt_header passes.
    if (po_flags & PO_LONGHEAD) return mpq_Q046_long_header_size(po_flags);
    return mpq_Q046_short_header_size(po_flags, 0);
}

size_t mpq_Q046_packout_size(const struct mpq_conn *conn, const struct mpq_packet_out *packet_out) {
    // The wire size is the header chosen from the flags, then the payload, then the packet hash
    // that follows it.
    return mpq_Q046_packout_header_size(conn, packet_out->po_flags) + packet_out->po_data_sz +
           GQUIC_PACKET_HASH_SZ;
}

void mpq_Q046_parse_packet_in_finish(struct mpq_packet_in *packet_in,
                                     struct packin_parse_state *state, uint64_t largest_recv) {
    (void)state;
    // Only short headers are handled here. A long-header parse has already set pi_header_type, and
    // a short header's first byte must have 01 in its top two bits.
    if (packet_in->pi_header_type != HETY_NOT_SET || packet_in->pi_data_sz == 0 ||
        (packet_in->pi_data[0] & 0xC0) != 0x40)
        return;
    // The low two bits are the length code of the packet number. They are also copied into
    // pi_flags below, so later steps know which length was used.
    const unsigned bits = packet_in->pi_data[0] & 3;
    const unsigned len = mpq_Q046_packno_bits2len((enum packno_bits)bits);
    if ((size_t)packet_in->pi_header_sz + len > packet_in->pi_data_sz) return;
    const unsigned char *p = packet_in->pi_data + packet_in->pi_header_sz;
    uint64_t truncated = 0;
    // Reads the truncated number big-endian. For example, the bytes 12 34 give 0x1234.
    for (unsigned i = 0; i < len; ++i) truncated = truncated << 8 | p[i];
    packet_in->pi_packno = mpq_restore_packno(truncated, len, largest_recv);
    // Moving pi_header_sz past the packet number makes the frames start right after it.
    packet_in->pi_header_sz = (uint16_t)(packet_in->pi_header_sz + len);
    packet_in->pi_flags = (packet_in->pi_flags & ~PI_BITS_MASK) | bits << PI_BITS_SHIFT;
}

// CRYPTO slots for a version without CRYPTO frames. With NDEBUG the assert is compiled out, and
// either stub just returns -1.
static int gen_crypto_frame_fatal(unsigned char *, size_t, uint64_t, uint64_t, int, size_t,
                                  gsf_read_f, void *) {
    assert(!"Q046 has no CRYPTO frames");
    return -1;
}

static int parse_crypto_frame_fatal(const unsigned char *, size_t, struct stream_frame *) {
    assert(!"Q046 has no CRYPTO frames");
    return -1;
}

// This is a positional initializer, so each entry must stay in the order of the fields of struct
// parse_funcs. A NULL marks an operation that Q046 does not supply.
const struct parse_funcs mpq_parse_funcs_gquic_Q046 = {
    mpq_Q046_gen_reg_pkt_header,
    mpq_Q046_parse_packet_in_finish,
    mpq_parse_frame_type_gquic_Q035_thru_Q046,
    mpq_gquic_be_gen_stream_frame,
    gen_crypto_frame_fatal,
    mpq_gquic_be_parse_stream_frame,
    parse_crypto_frame_fatal,
    mpq_gquic_be_dec_stream_frame_size,
    mpq_gquic_be_parse_ack_frame,
    mpq_gquic_be_gen_ack_frame,
    mpq_gquic_be_gen_stop_waiting_frame,
    mpq_gquic_be_parse_stop_waiting_frame,
    mpq_gquic_be_skip_stop_waiting_frame,
    mpq_gquic_be_gen_window_update_frame,
    mpq_gquic_be_parse_window_update_frame,
    mpq_gquic_be_gen_blocked_frame,
    mpq_gquic_be_parse_blocked_frame,
    NULL,  // RST_STREAM size
    mpq_gquic_be_gen_rst_frame,
    mpq_gquic_be_parse_rst_frame,
    mpq_gquic_be_connect_close_frame_size,
    mpq_gquic_be_gen_connect_close_frame,
    mpq_gquic_be_parse_connect_close_frame,
    mpq_gquic_be_gen_goaway_frame,
    mpq_gquic_be_parse_goaway_frame,
    mpq_gquic_be_gen_ping_frame,
    NULL,  // read PING
    mpq_gquic_be_gen_close_path_frame,
    NULL,  // read CLOSE_PATH
    mpq_gquic_be_gen_paths_frame,
    NULL,  // read PATHS
    mpq_gquic_be_gen_path_info_frame2,
    NULL,  // read PATH_INFO
    mpq_gquic_be_write_float_time16,
    mpq_gquic_be_read_float_time16,
    mpq_Q046_generate_prst,
    mpq_calc_stream_frame_header_sz_gquic,
    NULL,  // CRYPTO header size
    mpq_turn_on_fin_Q035_thru_Q046,
    mpq_Q046_packout_size,
    mpq_Q046_packout_header_size,
    mpq_Q046_calc_packno_bits,
    mpq_Q046_packno_bits2len,
    mpq_gen_handshake_done_none,
    mpq_parse_handshake_done_none,
    mpq_handshake_done_size_none,
    NULL,  // read DATAGRAM
    mpq_gquic_be_gen_datagram_frame,
    mpq_gquic_be_datagram_frame_size,
};
