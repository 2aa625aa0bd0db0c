// mpq_parse_q046: the Q046 layout (version index 3): its long header, the
// packet-number step of its short header, and its parse-function table
// mpq_parse_funcs_gquic_Q046 (mpq_parse.h). The frames are those of gQUIC.
// Any thread; the functions work on the caller's buffers only.
// Formats: docs/q046_q050.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_public_header.h"

struct mpq_cid;
struct mpq_conn;
struct mpq_packet_in;
struct mpq_packet_out;

#define Q046_LONG_HEADER_SZ 18  // 50 with the server's nonce

// Long header: 0xC0 | type bits << 4 | 3, version tag, CID-length byte (0x50
// from the client, 0x05 from the server), 8-byte CID, 4-byte packet number,
// the 32-byte nonce when PO_HAS_NONCE is set. Bytes written, or -1 with
// errno EINVAL (short buffer, no 8-byte CID, or a header type without type
// bits).
int mpq_Q046_gen_long_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                             int is_server, unsigned char *buf, size_t bufsz);
unsigned mpq_Q046_long_header_size(uint32_t po_flags);

// The client's header: long when PO_LONGHEAD is set, else short.
int mpq_Q046_gen_reg_pkt_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                                unsigned char *buf, size_t bufsz);
size_t mpq_Q046_packout_header_size(const struct mpq_conn *conn, uint32_t po_flags);
// Header, frames and the 12-byte tag.
size_t mpq_Q046_packout_size(const struct mpq_conn *conn, const struct mpq_packet_out *packet_out);

// For a short header whose begin step left pi_header_sz at the packet
// number: reads the code + 1 bytes, restores the full number closest to
// largest_recv + 1 and adds the length to pi_header_sz. Does nothing for
// long headers, or when the number would run past pi_data_sz.
void mpq_Q046_parse_packet_in_finish(struct mpq_packet_in *packet_in,
                                     struct packin_parse_state *state, uint64_t largest_recv);
