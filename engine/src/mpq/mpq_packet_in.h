// mpq_packet_in: the record of one received packet. Records come from the
// engine's memory pools (mpq_mm) and are handled on the engine-loop thread.
#pragma once

#include <sys/queue.h>

#include <cstdint>

#include "mpq/mpq_cid.h"

#define PI_OPENED (1u << 0)    // payload opened
#define PI_OWN_DATA (1u << 1)  // pi_data is a pool buffer owned by the record
#define PI_HAS_CID (1u << 2)
#define PI_GQUIC (1u << 7)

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
