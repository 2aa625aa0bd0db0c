// mpq_packet_out: the record of one outgoing packet and its frame records.
// Records come from the engine's memory pools (mpq_mm) or a connection's own
// allocator, and are handled on the engine-loop thread.
#pragma once

#include <sys/queue.h>

#include <cstdint>

// One frame written into po_data; fe_frame_type 0 marks a free record.
struct frec {
    void *fe_stream;  // the stream, or the object the frame concerns
    uint16_t fe_off;
    uint16_t fe_len;
    uint32_t fe_frame_type;
};

// 64-byte block of frame records, from the engine's frame-record pool.
#define FRECS_PER_ARR 3
struct frec_arr {
    TAILQ_ENTRY(frec_arr) next_stream_rec_arr;
    struct frec frecs[FRECS_PER_ARR];
};

TAILQ_HEAD(frec_arr_tailq, frec_arr);

#define PO_ENCRYPTED (1u << 3)
#define PO_FREC_ARRAYS (1u << 4)
#define PO_HAS_NONCE (1u << 7)
#define PO_VERSION (1u << 8)
#define PO_HAS_CID (1u << 9)

struct mpq_packet_out {
    TAILQ_ENTRY(mpq_packet_out) po_next;
    uint64_t po_sent;
    uint64_t po_packno;
    uint8_t po_path_id;
    uint64_t po_ack2ed;
    struct mpq_packet_out *po_loss_chain;
    uint32_t po_frame_types;
    uint32_t po_flags;
    uint16_t po_data_sz;
    uint16_t po_enc_data_sz;
    uint16_t po_sent_sz;
    uint16_t po_regen_sz;
    uint16_t po_n_alloc;  // size of po_data
    uint16_t po_token_len;
    uint8_t po_header_type;
    uint8_t po_dcid_len;
    uint16_t po_lflags;
    unsigned char *po_data;
    union {
        struct frec frec;
        struct frec_arr_tailq arr;
    } po_frecs;
    unsigned char *po_enc_data;
    unsigned char po_ver_tag[4];
    unsigned char *po_nonce;
    void *po_path;
    void *po_bwp_state;
};
