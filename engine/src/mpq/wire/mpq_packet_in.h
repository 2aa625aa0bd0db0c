// mpq_packet_in: the record of one received packet. Records come from the
// engine's memory pools (mpq_mm) and are handled on the engine-loop thread.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_cid.h"

#define PI_OPENED (1u << 0)    // payload opened
#define PI_OWN_DATA (1u << 1)  // pi_data is a pool buffer owned by the record
#define PI_HAS_CID (1u << 2)
#define PI_ENC_LEV_SHIFT 5  // bits 5-6: encryption level
#define PI_GQUIC (1u << 7)
#define PI_ECN_SHIFT 9    // bits 9-10: ECN codepoint
#define PI_BITS_SHIFT 12  // bits 12-13: packet-number length code
#define PI_BITS_MASK (3u << PI_BITS_SHIFT)

// Every per-path array has this many entries, indexed by the path-id byte; a
// packet naming a higher path never gets past the header parser.
#define MPQ_N_PATHS 32

// Long-header types (pi_header_type, po_header_type).
enum header_type {
    HETY_NOT_SET = 0,  // short header
    HETY_VERNEG,
    HETY_INITIAL,
    HETY_RETRY,
    HETY_HANDSHAKE,
    HETY_0RTT,
};

struct mpq_packet_in {
    TAILQ_ENTRY(mpq_packet_in) pi_next;
    uint64_t pi_rx_time;
    struct mpq_cid pi_cid;
    uint64_t pi_packno;
    uint32_t pi_frame_types;
    uint16_t pi_header_sz;
    uint16_t pi_data_sz;
    uint16_t pi_refcnt;  // frames of stream data still pointing into pi_data
    uint32_t pi_flags;
    uint16_t pi_pkt_sz;
    uint8_t pi_scid_off;
    uint8_t pi_scid_len;
    uint8_t pi_ver_off;
    uint8_t pi_nonce_off;
    uint8_t pi_header_type;
    uint8_t pi_path_id;
    unsigned char *pi_data;
};

// Bytes the record holds: the record, and the buffer when it owns one.
size_t mpq_packet_in_mem_used(const struct mpq_packet_in *packet_in);

// Walks the version tags of a version-negotiation packet, from pi_ver_off to
// pi_header_sz. 1 with the next tag copied into ver_tag, 0 at the end.
struct ver_iter {
    const struct mpq_packet_in *packet_in;
    unsigned off;
};
int mpq_packet_in_ver_first(const struct mpq_packet_in *packet_in, struct ver_iter *vi,
                            uint32_t *ver_tag);
int mpq_packet_in_ver_next(struct ver_iter *vi, uint32_t *ver_tag);

// Copies the long-header source CID into scid.
void mpq_scid_from_packet_in(const struct mpq_packet_in *packet_in, struct mpq_cid *scid);
