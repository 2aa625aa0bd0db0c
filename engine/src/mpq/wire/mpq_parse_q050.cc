// Q050: gQUIC frames with CRYPTO frames under long headers built of
// variable-length integers.
#include "mpq/wire/mpq_parse_q050.h"

#include <cerrno>
#include <cstring>

#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse_common.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_varint.h"

/* Frame types */

#define T(x) QUIC_FRAME_##x
// R8, R16 and R64 repeat one entry 8, 16 and 64 times, so each range in the table below takes a
// single item. The ranges add up to exactly 256 entries.
#define R8(x) T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x)
#define R16(x) R8(x), R8(x)
#define R64(x) R16(x), R16(x), R16(x), R16(x)

// Indexed by a frame's first byte. 0x08 is CRYPTO, every byte from 0x40 to 0x7F is ACK, and every
// byte from 0x80 to 0xFF is STREAM, whatever its low bits.
const enum quic_frame_type byte2frame_type_Q050[0x100] = {
    T(PADDING),       T(RST_STREAM), T(CONNECTION_CLOSE), T(GOAWAY),   // 00-03
    T(WINDOW_UPDATE), T(BLOCKED),    T(STOP_WAITING),     T(PING),     // 04-07
    T(CRYPTO),        T(INVALID),    T(INVALID),          T(INVALID),  // 08-0B
    T(INVALID),       T(INVALID),    T(INVALID),          T(INVALID),  // 0C-0F
    R16(INVALID),     R16(INVALID),  R16(INVALID),                     // 10-3F
    R64(ACK),                                                          // 40-7F
    R64(STREAM),      R64(STREAM),                                     // 80-FF
};

enum quic_frame_type mpq_Q050_parse_frame_type(const unsigned char *buf, size_t len) {
    // An empty buffer yields INVALID instead of reading past its end.
    if (len == 0) return QUIC_FRAME_INVALID;
    return byte2frame_type_Q050[buf[0]];
}

/* Long header */

static size_t token_len_of(const struct mpq_packet_out *packet_out) {
    // Only Initial packets carry a token. For any other header type, a leftover po_token_len is
    // ignored.
    return packet_out->po_header_type == HETY_INITIAL ? packet_out->po_token_len : 0;
}

size_t mpq_Q050_long_header_size(const struct mpq_packet_out *packet_out, unsigned cid_len) {
    const uint32_t flags = packet_out->po_flags;
    // Counts the type byte, the version tag, two CID-length bytes with one CID, the 2-byte length
    // field and the packet number, whose length comes from the bits in po_flags. For example, an
    // 8-byte CID and a 4-byte number give 21 bytes before any token or nonce.
    size_t sz = 1 + 4 + 1 + cid_len + 1 + 2 +
                mpq_Q046_packno_bits2len((enum packno_bits)((flags >> PO_BITS_SHIFT) & 3));
    if (packet_out->po_header_type == HETY_INITIAL) {
        const size_t token_len = token_len_of(packet_out);
        // An Initial always adds the token-length varint, even when the token is empty.
        sz += mpq_varint_size(token_len) + token_len;
    }
    if (flags & PO_HAS_NONCE) sz += GQUIC_NONCE_SZ;
    return sz;
}

int mpq_Q050_gen_long_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                             int is_server, unsigned char *buf, size_t bufsz) {
    const uint32_t flags = packet_out->po_flags;
    const unsigned bits = (flags >> PO_BITS_SHIFT) & 3;
    const unsigned packno_len = mpq_Q046_packno_bits2len((enum packno_bits)bits);
    const int type_bits = mpq_hety2bits(packet_out->po_header_type);
    const size_t token_len = token_len_of(packet_out);
    // Only the flag is tested here; the check below rejects the flag when po_nonce is null.
    const int with_nonce = (flags & PO_HAS_NONCE) != 0;
    // The length field counts everything after itself: packet number, payload, tag and nonce. For
    // example, a 4-byte number, 1000 payload bytes and no nonce give 1004 plus Q050_TAG_LEN.
    const size_t remaining = packno_len + (size_t)packet_out->po_data_sz + Q050_TAG_LEN +
                             (with_nonce ? GQUIC_NONCE_SZ : 0);
    const unsigned cid_len = cid ? cid->len : 0;

    // Rejects the header when there are no type bits, the CID is too long, or the length is too
    // big for the 2-byte field. It also rejects a nonce or token without po_nonce, a nonce and
    // token together (both come from po_nonce), and a buffer below the computed size. Nothing is
    // written on failure.
    if (type_bits < 0 || cid_len > Q050_MAX_CID_LEN || remaining >= 0x4000 ||
        ((with_nonce || token_len) && !packet_out->po_nonce) || (with_nonce && token_len) ||
        bufsz < mpq_Q050_long_header_size(packet_out, cid_len)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char *p = buf;
    *p++ = (unsigned char)(0xC0 | type_bits << 4 | bits);
    memcpy(p, packet_out->po_ver_tag, 4);
    p += 4;
    // The server writes an empty destination CID and puts its CID as the source. The client puts
    // its CID as the destination and writes an empty source, which is the layout
    // mpq_Q050_parse_packet_in_long_begin checks for.
    if (is_server) *p++ = 0;
    *p++ = (unsigned char)cid_len;
    if (cid_len) memcpy(p, cid->idbuf, cid_len);
    p += cid_len;
    if (!is_server) *p++ = 0;
    if (packet_out->po_header_type == HETY_INITIAL) {
        const unsigned vlen = mpq_varint_size(token_len);
        p += mpq_varint_write(p, vlen, token_len, vlen);
        // For Initial packets the token bytes are taken from po_nonce.
        if (token_len) memcpy(p, packet_out->po_nonce, token_len);
        p += token_len;
    }
    // The length always uses the 2-byte form, so mpq_Q050_long_header_size stays exact; the 0x4000
    // check above keeps the value inside it.
    p += mpq_varint_write(p, 2, remaining, 2);
    // The packet number is written big-endian, cut to its last packno_len bytes.
    for (unsigned i = 0; i < packno_len; ++i)
        *p++ = (unsigned char)(packet_out->po_packno >> (8 * (packno_len - 1 - i)));
    if (with_nonce) {
        memcpy(p, packet_out->po_nonce, GQUIC_NONCE_SZ);
        p += GQUIC_NONCE_SZ;
    }
    return (int)(p - buf);
}

int mpq_Q050_gen_reg_pkt_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                                unsigned char *buf, size_t bufsz) {
    if (packet_out->po_flags & PO_LONGHEAD)
        return mpq_Q050_gen_long_header(cid, packet_out, 0, buf, bufsz);
    return mpq_Q046_gen_short_header(cid, packet_out, 0, buf, bufsz);
}

size_t mpq_Q050_packout_header_size(const struct mpq_conn *conn, uint32_t po_flags) {
    (void)conn;
    // Short headers are the same as in Q046.
    if (!(po_flags & PO_LONGHEAD)) return mpq_Q046_short_header_size(po_flags, 0);
    // Only the flags are known here, so the long header is sized as an Initial with an empty token
    // and a GQUIC_CID_LEN CID, using a zeroed packet.
    struct mpq_packet_out po;
    memset(&po, 0, sizeof(po));
    po.po_flags = po_flags;
    po.po_header_type = HETY_INITIAL;
    return mpq_Q050_long_header_size(&po, GQUIC_CID_LEN);
}

size_t mpq_Q050_packout_size(const struct mpq_conn *conn, const struct mpq_packet_out *packet_out) {
    (void)conn;
    // Unlike mpq_Q050_packout_header_size, this uses the packet's own header type and token
    // length.
    const size_t header_sz = packet_out->po_flags & PO_LONGHEAD
                                 ? mpq_Q050_long_header_size(packet_out, GQUIC_CID_LEN)
                                 : mpq_Q046_short_header_size(packet_out->po_flags, 0);
    return header_sz + packet_out->po_data_sz + Q050_TAG_LEN;
}

// One CID: its length byte (at most Q050_MAX_CID_LEN) and bytes.
static int read_cid(const unsigned char **p, const unsigned char *end, unsigned *off_out,
                    unsigned *len_out, const unsigned char *begin) {
    // Offsets are kept relative to begin, as the caller stores them in 8-bit fields. On failure *p
    // may already be past the length byte, but every caller then abandons the parse.
    if (*p >= end) return -1;
    const unsigned len = *(*p)++;
    if (len > Q050_MAX_CID_LEN || (size_t)(end - *p) < len) return -1;
    *off_out = (unsigned)(*p - begin);
    *len_out = len;
    *p += len;
    return 0;
}

int mpq_Q050_parse_packet_in_long_begin(struct mpq_packet_in *packet_in, size_t length,
                                        int is_server, unsigned cid_len,
                                        struct packin_parse_state *state) {
    (void)cid_len;
    // Six bytes cover the first byte, the version tag and one CID-length byte. The 0xFFFF cap
    // keeps header and data sizes within their 16-bit fields.
    if (length < 6 || length > 0xFFFF) return -1;
    const unsigned char *const begin = packet_in->pi_data;
    const unsigned char *const end = begin + length;
    const unsigned char *p = begin;
    const unsigned first = *p++;
    // A long header needs the top bit of the first byte set.
    if (!(first & 0x80)) return -1;

    static const unsigned char zero_tag[4] = {0, 0, 0, 0};
    // An all-zero version tag selects version negotiation; the type bits are not read in that
    // case.
    const unsigned type =
        memcmp(p, zero_tag, 4) == 0 ? (unsigned)HETY_VERNEG : mpq_bits2hety(first >> 4);
    p += 4;

    unsigned dcid_off, dcid_len, scid_off, scid_len;
    if (read_cid(&p, end, &dcid_off, &dcid_len, begin) != 0 ||
        read_cid(&p, end, &scid_off, &scid_len, begin) != 0)
        return -1;
    // A client accepts only packets with an empty destination CID, which matches the layout that
    // gen_long_header writes for the server.
    if (!is_server && dcid_len != 0) return -1;

    size_t header_sz, data_sz;
    // By default the version tag sits right after the first byte.
    unsigned ver_off = 1;
    switch (type) {
        case HETY_VERNEG:
            // The version list after the CIDs must be non-empty and made of whole 4-byte tags.
            // ver_off then points at the list, and the whole datagram counts as header.
            if (p == end || (end - p) % 4 != 0) return -1;
            ver_off = (unsigned)(p - begin);
            header_sz = data_sz = length;
            break;
        case HETY_RETRY: {
            unsigned odcid_off, odcid_len;
            if (read_cid(&p, end, &odcid_off, &odcid_len, begin) != 0) return -1;
            header_sz = data_sz = length;  // the rest is the token
            break;
        }
        default: {
            uint64_t v;
            int n;
            if (type == HETY_INITIAL) {
                if ((n = mpq_varint_read(p, end, &v)) < 0) return -1;
                p += n;
                // The token must lie inside the datagram, and only a server may receive a
                // non-empty one.
                if (v > (uint64_t)(end - p) || (v && !is_server)) return -1;
                p += v;
            }
            if ((n = mpq_varint_read(p, end, &v)) < 0) return -1;
            p += n;
            // The length must cover at least 4 bytes and fit in what is left. header_sz stops
            // before the packet number, and data_sz ends this packet. For example, a 20-byte
            // header and a length of 1200 give data_sz 1220; any bytes after that are not part of
            // this packet.
            if (v < 4 || v > (uint64_t)(end - p)) return -1;
            header_sz = (size_t)(p - begin);
            data_sz = header_sz + (size_t)v;
            break;
        }
    }

    // Picks the local CID: the destination when parsing as the server, the source when parsing as
    // the client.
    const unsigned cid_off = is_server ? dcid_off : scid_off;
    const unsigned cid_n = is_server ? dcid_len : scid_len;
    memset(&packet_in->pi_cid, 0, sizeof(packet_in->pi_cid));
    memcpy(packet_in->pi_cid.idbuf, begin + cid_off, cid_n);
    packet_in->pi_cid.len = (uint8_t)cid_n;
    // Clears the gQUIC, packet-number-bits and CID flags, then sets only what this header shows.
    packet_in->pi_flags &= ~(PI_GQUIC | PI_BITS_MASK | PI_HAS_CID);
    if (cid_n) packet_in->pi_flags |= PI_HAS_CID;
    packet_in->pi_scid_off = (uint8_t)scid_off;
    packet_in->pi_scid_len = (uint8_t)scid_len;
    packet_in->pi_ver_off = (uint8_t)ver_off;
    packet_in->pi_nonce_off = 0;
    packet_in->pi_header_type = (uint8_t)type;
    packet_in->pi_path_id = 0;
    // The packet number is left unset. The Q050 table's finish step does nothing, so nothing here
    // reads it.
    packet_in->pi_packno = Q050_NO_PACKNO;
    packet_in->pi_header_sz = (uint16_t)header_sz;
    packet_in->pi_data_sz = (uint16_t)data_sz;
    packet_in->pi_frame_types = 0;
    packet_in->pi_refcnt = 0;
    packet_in->pi_rx_time = 0;
    memset(&packet_in->pi_next, 0, sizeof(packet_in->pi_next));
    // Resets the parse state, so no partial position carries over from an earlier packet.
    state->pps_p = NULL;
    state->pps_nbytes = 0;
    return 0;
}

// This is the Q050 table's finish step: it leaves the packet exactly as the begin step left it.
static void parse_packet_in_finish_none(struct mpq_packet_in *, struct packin_parse_state *,
                                        uint64_t) {}

/* CRYPTO */

size_t mpq_Q050_calc_crypto_frame_header_sz(uint64_t offset, unsigned data_sz) {
    // The type byte plus the offset and length varints. For example, offset 0 with 100 bytes gives
    // 1 + 1 + 2 = 4.
    return 1 + mpq_varint_size(offset) + mpq_varint_size(data_sz);
}

int mpq_Q050_gen_crypto_frame(unsigned char *buf, size_t bufsz, uint64_t stream_id, uint64_t offset,
                              int fin, size_t size, gsf_read_f gsf_read, void *stream) {
    (void)stream_id;
    (void)fin;
    const unsigned off_len = mpq_varint_size(offset);
    // The buffer must fit the type byte, the offset, and at least a 1-byte length with 1 data
    // byte.
    if (off_len == 0 || size == 0 || bufsz < 1 + (size_t)off_len + 2) return -1;
    const size_t room = bufsz - 1 - off_len;  // length field and data
    // The most data that fits with some length-field size.
    size_t want = 0;
    unsigned len_len = 0;
    // Tries length fields of 1, 2, 4 and 8 bytes, each holding at most 2^(8l-2)-1, and keeps the
    // field that allows the most data; on a tie the smaller field wins. For example, with room 100
    // and size 1000: 1 byte caps at 63, 2 bytes allow 98 and 4 bytes allow 96, so 98 bytes are
    // sent with a 2-byte length.
    for (unsigned l = 1; l <= 8 && l < room; l *= 2) {
        size_t n = room - l;
        const uint64_t most = (1ull << (8 * l - 2)) - 1;
        if (n > most) n = (size_t)most;
        if (n > size) n = size;
        if (n > want) {
            want = n;
            len_len = l;
        }
    }
    if (want == 0) return -1;
    unsigned char *p = buf;
    *p++ = 0x08;
    p += mpq_varint_write(p, off_len, offset, off_len);
    unsigned char *const len_at = p;
    p += len_len;
    int got_fin = 0;
    // The length is written only after the read, because the stream may supply fewer bytes than
    // asked for. got_fin is ignored here.
    const size_t n = gsf_read(stream, p, want, &got_fin);
    if (n == 0 || n > want) return -1;
    mpq_varint_write(len_at, len_len, n, len_len);  // n <= want fits in len_len bytes
    return (int)(p + n - buf);
}

int mpq_Q050_parse_crypto_frame(const unsigned char *buf, size_t rem_packet_sz,
                                struct stream_frame *stream_frame) {
    const unsigned char *p = buf;
    const unsigned char *const end = buf + rem_packet_sz;
    // The first byte must be 0x08, the CRYPTO entry in the table above.
    if (rem_packet_sz < 1 || *p++ != 0x08) return -1;
    uint64_t offset, len;
    int n;
    if ((n = mpq_varint_read(p, end, &offset)) < 0) return -1;
    p += n;
    if ((n = mpq_varint_read(p, end, &len)) < 0) return -1;
    p += n;
    // The length must fit in the rest of the packet and in the 16-bit df_size. The frame's end
    // offset must also stay within MPQ_VARINT_MAX.
    if (len > (uint64_t)(end - p) || len > 0xFFFF || offset + len > MPQ_VARINT_MAX) return -1;
    memset(stream_frame, 0, sizeof(*stream_frame));
    stream_frame->data_frame.df_offset = offset;
    stream_frame->data_frame.df_size = (uint16_t)len;
    // df_data points into buf, so the frame refers to the packet's own bytes rather than a copy.
    stream_frame->data_frame.df_data = p;
    return (int)(p + len - buf);
}

// Shares the gQUIC frame functions with the Q046 table. It differs in header generation and
// sizing, the finish step, frame-type parsing, and the CRYPTO generate, parse and header-size
// entries.
const struct parse_funcs mpq_parse_funcs_gquic_Q050 = {
    mpq_Q050_gen_reg_pkt_header,
    parse_packet_in_finish_none,
    mpq_Q050_parse_frame_type,
    mpq_gquic_be_gen_stream_frame,
    mpq_Q050_gen_crypto_frame,
    mpq_gquic_be_parse_stream_frame,
    mpq_Q050_parse_crypto_frame,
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
    mpq_Q050_calc_crypto_frame_header_sz,
    mpq_turn_on_fin_Q035_thru_Q046,
    mpq_Q050_packout_size,
    mpq_Q050_packout_header_size,
    mpq_Q046_calc_packno_bits,
    mpq_Q046_packno_bits2len,
    mpq_gen_handshake_done_none,
    mpq_parse_handshake_done_none,
    mpq_handshake_done_size_none,
    NULL,  // read DATAGRAM
    mpq_gquic_be_gen_datagram_frame,
    mpq_gquic_be_datagram_frame_size,
};
