// mpq_public_header: the gQUIC public header as this system speaks it, with
// one path-id byte in every header. Validates and splits received datagrams
// (the engine calls the begin step, the connection the finishing step once it
// knows the path's largest received number), writes and sizes the headers of
// outgoing packets. Engine-loop thread. Format: docs/public_header.md.
#pragma once

#include <cstddef>
#include <cstdint>

struct mpq_cid;
struct mpq_conn;
struct mpq_packet_in;
struct mpq_packet_out;

#define GQUIC_CID_LEN 8
#define GQUIC_NONCE_SZ 32
#define GQUIC_PACKET_HASH_SZ 12   // authentication tag of a sealed gQUIC packet
#define GQUIC_MAX_PACKET_IN 1370  // longer datagrams are not parsed

// Public flags.
#define PACKET_PUBLIC_FLAGS_VERSION 0x01
#define PACKET_PUBLIC_FLAGS_RST 0x02
#define PACKET_PUBLIC_FLAGS_NONCE 0x04
#define PACKET_PUBLIC_FLAGS_CID 0x08
#define PACKET_PUBLIC_FLAGS_PACKNO_SHIFT 4

// Packet-number length codes: 1, 2, 4 or 6 bytes.
enum packno_bits {
    GQUIC_PACKNO_LEN_1 = 0,
    GQUIC_PACKNO_LEN_2,
    GQUIC_PACKNO_LEN_4,
    GQUIC_PACKNO_LEN_6,
};

// Where the begin step left the packet number.
struct packin_parse_state {
    const unsigned char *pps_p;  // first packet-number byte
    unsigned pps_nbytes;         // 0 when the header has none
};

// Parses the header of packet_in->pi_data (length bytes). -1 for an empty
// datagram or one whose first byte has 0x80 or 0x40 set (the long and short
// headers of later versions); otherwise the gQUIC begin step.
int mpq_parse_packet_in_begin(struct mpq_packet_in *packet_in, size_t length, int is_server,
                              unsigned cid_len, struct packin_parse_state *state);
// 0 with pi_path_id, pi_header_sz, pi_data_sz and the flags set, or -1 when
// the datagram is malformed or names a path id of MPQ_N_PATHS or more.
int mpq_gquic_parse_packet_in_begin(struct mpq_packet_in *packet_in, size_t length, int is_server,
                                    unsigned cid_len, struct packin_parse_state *state);

// Reads the truncated packet number and restores the full one: the candidate
// closest to largest_recv + 1, where largest_recv is the largest number
// received so far on the packet's path (0 when none).
void mpq_gquic_be_parse_packet_in_finish(struct mpq_packet_in *packet_in,
                                         struct packin_parse_state *state, uint64_t largest_recv);
// The full packet number whose low nbytes bytes are truncated, closest to
// largest_recv + 1; 0 (an unnumbered packet) when the bytes are all zero.
uint64_t mpq_restore_packno(uint64_t truncated, unsigned nbytes, uint64_t largest_recv);

// Writes the header of a regular packet with the connection's CID (8 bytes
// when PO_HAS_CID is set). The header length, or -1 with errno ENOBUFS.
int mpq_gquic_be_gen_reg_pkt_header(const struct mpq_cid *cid,
                                    const struct mpq_packet_out *packet_out, unsigned char *buf,
                                    size_t bufsz);

// Header bytes for these po_flags: flags, CID, version, nonce, path id and
// packet number.
unsigned mpq_gquic_po_header_sz(uint32_t po_flags);
size_t mpq_gquic_packout_header_size(const struct mpq_conn *conn, uint32_t po_flags);
// Header, frames and the authentication tag.
size_t mpq_gquic_packout_size(const struct mpq_conn *conn, const struct mpq_packet_out *packet_out);

unsigned mpq_gquic_packno_bits2len(enum packno_bits bits);
// Smallest length code that lets the peer restore packno given the least
// unacknowledged number and the packets in flight.
enum packno_bits mpq_gquic_calc_packno_bits(uint64_t packno, uint64_t least_unacked,
                                            uint64_t n_in_flight);
// bits, or the next longer code up to max_bits while the low bytes of a
// numbered packno would all be zero (read back as an unnumbered packet).
enum packno_bits mpq_packno_bits_avoid_zero(enum packno_bits bits, enum packno_bits max_bits,
                                            uint64_t packno,
                                            unsigned (*bits2len)(enum packno_bits));
