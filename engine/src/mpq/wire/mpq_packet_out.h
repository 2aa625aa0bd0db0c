// mpq_packet_out: the record of one outgoing packet and its frame records.
// Records come from the engine's memory pools (mpq_mm) or a connection's own
// allocator, and are handled on the engine-loop thread.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_public_header.h"

struct malo;
struct mpq_mm;
struct mpq_stream;
struct parse_funcs;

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

#define PO_HELLO (1u << 1)  // carries a client hello: always null-protected
#define PO_ENCRYPTED (1u << 3)
#define PO_FREC_ARRAYS (1u << 4)
#define PO_BITS_SHIFT 5  // bits 5-6: packet-number length code
#define PO_BITS_MASK (3u << PO_BITS_SHIFT)
#define PO_HAS_NONCE (1u << 7)
#define PO_VERSION (1u << 8)
#define PO_HAS_CID (1u << 9)
#define PO_STREAM_FULL (1u << 13)  // a STREAM frame filled the packet to po_n_alloc
#define PO_SCHED (1u << 14)
#define PO_SENT_SZ (1u << 15)  // po_sent_sz is valid
#define PO_LONGHEAD (1u << 16)
#define PO_IPv6 (1u << 20)  // handed to the release of po_enc_data
#define PO_POISON (1u << 26)
#define PO_LOSS_REC (1u << 27)
#define PO_LOST (1u << 29)

// Bits the send controller owns.
#define PO_HSK_DATA (1u << 1)   // carries handshake data (set by the handshake-stream writer)
#define PO_REPACKNO (1u << 10)  // scheduled, to be renumbered when handed out
#define PO_PNS_SHIFT 22         // bits 22-23: packet-number space
#define PO_PNS_MASK (3u << PO_PNS_SHIFT)
#define PO_RESENDING (1u << 25)    // a lost packet scheduled again
#define PO_IN_UNACKED (1u << 28)   // in an unacknowledged queue

#define POL_GQUIC (1u << 0)  // a version of the gQUIC layout (indices 0-2)
#define POL_ENC_LEV_SHIFT 1  // bits 1-2: encryption level
#define POL_ENC_LEV_MASK (3u << POL_ENC_LEV_SHIFT)
#define POL_RTO_LIMIT (1u << 10)  // handed out against the RTO packet allowance
#define POL_FACK_LOST (1u << 11)  // loss record made by FACK detection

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
    uint16_t po_sched_sz;  // bytes the send controller counts for it while scheduled
    // Bytes the send controller counted in flight for it when it entered the
    // unacknowledged queue: frames taken out of it later (stream data moved
    // to another path) do not change what leaves the count.
    uint16_t po_unacked_sz;
    // The tag of its last sealing that may leave (mpq_gquic_seal_tag), 0
    // when never sealed: the same bytes sealed again after a failed send.
    uint64_t po_seal_tag;
};

// Connection flags read by mpq_packet_out_new: a short-header connection
// (0x40 set, 0x08 clear) builds packets without PO_LONGHEAD.
#define MPQ_CONN_SHORT_HEADER_BIT 0x40
#define MPQ_CONN_LONG_HEADER_BIT 0x08

// A packet for `path` with a data buffer of max_packet_size minus header and
// authentication tag. The version's parse functions size the header; the
// version tag (4 wire bytes) and the 32-byte nonce are copied when given.
// NULL with errno EINVAL when header and tag leave no room, NULL when memory
// runs out (nothing is leaked).
struct mpq_packet_out *mpq_packet_out_new(struct mpq_mm *mm, struct malo *malo, int use_cid,
                                          const struct parse_funcs *pf, unsigned version,
                                          unsigned conn_flags, enum packno_bits bits,
                                          const unsigned char *ver_tag, const unsigned char *nonce,
                                          void *path, unsigned short max_packet_size);

// Releases a sealed buffer: the engine's packet-memory interface.
typedef void (*mpq_release_enc_f)(void *pmi_ctx, void *peer_ctx, void *buf, char is_ipv6);

// Frees record blocks, the sealed buffer (through release when PO_ENCRYPTED),
// the nonce copy and the bandwidth-sampler state, and returns the packet to
// the pools.
void mpq_packet_out_destroy(struct mpq_packet_out *packet_out, struct mpq_mm *mm,
                            mpq_release_enc_f release, void *pmi_ctx, void *peer_ctx);

// Appends a frame record; -1 when a record block cannot be allocated from
// frec_malo (the packet is unchanged).
int mpq_packet_out_add_frame(struct mpq_packet_out *packet_out, struct malo *frec_malo,
                             void *object, unsigned frame_type, unsigned short off,
                             unsigned short len);
// The same for STREAM, CRYPTO and RST_STREAM frames of a live stream; counts
// the packet in the stream's n_unacked.
int mpq_packet_out_add_stream(struct mpq_packet_out *packet_out, struct malo *frec_malo,
                              struct mpq_stream *stream, unsigned frame_type, unsigned short off,
                              unsigned short len);

// Visits the used frame records in insertion order.
struct packet_out_frec_iter {
    struct mpq_packet_out *packet_out;
    struct frec_arr *cur_arr;
    unsigned arr_idx;
    int inline_done;
};
struct frec *mpq_pofi_first(struct packet_out_frec_iter *pofi, struct mpq_packet_out *packet_out);
struct frec *mpq_pofi_next(struct packet_out_frec_iter *pofi);

// Removes the STREAM frames of stream `stream_id`, or with UINT64_MAX of
// every stream reset for writing; returns the bytes removed.
unsigned mpq_packet_out_elide_reset_stream_frames(struct mpq_packet_out *packet_out,
                                                  uint64_t stream_id);
// Removes every frame of a regenerable type (BQUIC_FRAME_REGEN_MASK).
void mpq_packet_out_chop_regen(struct mpq_packet_out *packet_out);
// Removes every frame whose type is in the mask (1 << type), bytes and
// records, without telling their streams: the caller wrote them into another
// packet with the same records. Returns the bytes removed.
unsigned mpq_packet_out_cut_frames(struct mpq_packet_out *packet_out, unsigned frame_types);
// Tells each stream of a STREAM, CRYPTO or RST_STREAM record that the frame
// was acknowledged.
void mpq_packet_out_ack_streams(struct mpq_packet_out *packet_out);
// Fills the rest of the buffer with PADDING.
void mpq_packet_out_zero_pad(struct mpq_packet_out *packet_out);
// Turns the frames whose types are in mask into PADDING.
void mpq_packet_out_pad_over(struct mpq_packet_out *packet_out, unsigned frame_types);
// Sets FIN on the STREAM frame of `stream` that ends at its send offset; 0,
// or -1 when there is none.
int mpq_packet_out_turn_on_fin(struct mpq_packet_out *packet_out, const struct parse_funcs *pf,
                               const struct mpq_stream *stream);
size_t mpq_packet_out_mem_used(const struct mpq_packet_out *packet_out);
