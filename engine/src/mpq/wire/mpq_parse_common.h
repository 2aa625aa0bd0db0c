// mpq_parse_common: what the Q046 and Q050 layouts share: the long-header
// type bits, packet-number lengths of 1-4 bytes, the short header, and the
// slots both tables fill the same way. Connections of those versions use it
// through their parse-function tables (mpq_parse.h). Any thread; no state.
// Formats: docs/q046_q050.md.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_public_header.h"

struct mpq_cid;
struct mpq_conn;
struct mpq_packet_out;

// Long-header type bits (first byte bits 4-5) of a header type: initial 0,
// 0-RTT 1, handshake 2, retry 3; -1 for the short and version-negotiation
// types, which have none.
int mpq_hety2bits(unsigned header_type);
// The header type of type bits 0-3.
unsigned mpq_bits2hety(unsigned bits);

// Length code from d = max(packno - least_unacked, n_in_flight) * 4: one
// step each for d >= 256, d > 0xFFFF and d > 0xFFFFFF.
enum packno_bits mpq_Q046_calc_packno_bits(uint64_t packno, uint64_t least_unacked,
                                           uint64_t n_in_flight);
// Code + 1: 1 to 4 bytes.
unsigned mpq_Q046_packno_bits2len(enum packno_bits bits);

// Short header: 0x40 | length code, the 8-byte CID unless written by the
// server side, the packet number in code + 1 bytes. Bytes written, or -1
// with errno ENOBUFS (short buffer) or EINVAL (no 8-byte CID).
int mpq_Q046_gen_short_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                              int is_server, unsigned char *buf, size_t bufsz);
unsigned mpq_Q046_short_header_size(uint32_t po_flags, int is_server);

// Slots filled alike in both tables.
ssize_t mpq_Q046_generate_prst(const struct mpq_cid *cid, unsigned char *buf, size_t bufsz);
int mpq_gen_handshake_done_none(unsigned char *buf, size_t bufsz);
int mpq_parse_handshake_done_none(const unsigned char *buf, size_t buf_len);
unsigned mpq_handshake_done_size_none(void);
