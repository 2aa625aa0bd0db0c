// mpq_parse_q050: the Q050 layout (version index 4, and the table of the
// IETF-style indices 5-9): its long header with variable-length integers,
// the long-header reader, CRYPTO frames, its frame-type map and its
// parse-function table mpq_parse_funcs_gquic_Q050 (mpq_parse.h). The other
// frames are those of gQUIC. Any thread; the functions work on the caller's
// buffers only. Formats: docs/q046_q050.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_frame_types.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_public_header.h"

struct mpq_cid;
struct mpq_conn;
struct mpq_packet_in;
struct mpq_packet_out;
struct stream_frame;

#define Q050_TAG_LEN 16              // AES-128-GCM tag of the Q050 sealing
#define Q050_MAX_CID_LEN 40          // longer CID lengths are refused
#define Q050_NO_PACKNO (1ull << 62)  // pi_packno until the number is read

extern const enum quic_frame_type byte2frame_type_Q050[0x100];
enum quic_frame_type mpq_Q050_parse_frame_type(const unsigned char *buf, size_t len);

// Long header: 0xC0 | type bits << 4 | length code, version tag; from the
// client the destination CID (length byte and bytes) and an empty source
// CID, from the server the reverse; for initial packets the token length
// (variable-length integer) and the po_token_len bytes at po_nonce; the
// remaining length as a 2-byte variable-length integer (packet number, data,
// tag and nonce); the packet number in code + 1 bytes; the 32-byte nonce
// when PO_HAS_NONCE is set. Bytes written, or -1 with errno EINVAL (short
// buffer, a header type without type bits, a remaining length of 0x4000 or
// more, or a nonce and a token both asked of po_nonce).
int mpq_Q050_gen_long_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                             int is_server, unsigned char *buf, size_t bufsz);
// The long header of packet_out with a CID of cid_len bytes.
size_t mpq_Q050_long_header_size(const struct mpq_packet_out *packet_out, unsigned cid_len);

// The client's header: long when PO_LONGHEAD is set, else the Q046 short
// header.
int mpq_Q050_gen_reg_pkt_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                                unsigned char *buf, size_t bufsz);
// The largest header of these flags: an initial packet without a token.
size_t mpq_Q050_packout_header_size(const struct mpq_conn *conn, uint32_t po_flags);
// Header, frames and the 16-byte tag.
size_t mpq_Q050_packout_size(const struct mpq_conn *conn, const struct mpq_packet_out *packet_out);

// Reads a long header of at most 0xFFFF bytes (the packet number stays under
// header protection). 0 with pi_header_type, the CIDs, pi_header_sz and
// pi_data_sz (this packet's end, which may come before the datagram's) set
// and pi_packno at Q050_NO_PACKNO; -1 for anything malformed. is_server
// names the side that reads: towards the client the destination CID must be
// empty, the source CID becomes pi_cid, and initial packets with a token are
// refused.
int mpq_Q050_parse_packet_in_long_begin(struct mpq_packet_in *packet_in, size_t length,
                                        int is_server, unsigned cid_len,
                                        struct packin_parse_state *state);

// CRYPTO: 0x08, offset and data length as variable-length integers, data.
int mpq_Q050_gen_crypto_frame(unsigned char *buf, size_t bufsz, uint64_t stream_id, uint64_t offset,
                              int fin, size_t size, gsf_read_f gsf_read, void *stream);
int mpq_Q050_parse_crypto_frame(const unsigned char *buf, size_t rem_packet_sz,
                                struct stream_frame *stream_frame);
size_t mpq_Q050_calc_crypto_frame_header_sz(uint64_t offset, unsigned data_sz);
