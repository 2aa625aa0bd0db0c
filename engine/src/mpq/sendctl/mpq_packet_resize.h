// mpq_packet_resize: re-packs the frames of outgoing packets into new packets
// of another size. STREAM and CRYPTO frames are parsed and written again, so
// one frame may be split over several new packets; other frames are copied
// whole. The caller supplies the input packets and the empty new packets
// through an interface, and numbers, queues and frees the results. One run
// per context; engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/wire/mpq_packet_out.h"

struct mpq_conn;
struct mpq_engine_public;

struct packet_resize_if {
    // The next input packet, or NULL when there are no more.
    struct mpq_packet_out *(*pri_next_packet)(void *ctx);
    // All records of the packet were moved (or it had none).
    void (*pri_discard_packet)(void *ctx, struct mpq_packet_out *);
    // An empty packet of the new size, or NULL.
    struct mpq_packet_out *(*pri_new_packet)(void *ctx);
};

#define PRC_ERROR (1u << 0)
#define PRC_NEW_FREC (1u << 1)  // prc_cur_frec is not parsed yet

struct packet_resize_ctx {
    const struct mpq_conn *prc_conn;
    void *prc_data;
    const struct packet_resize_if *prc_pri;
    struct mpq_engine_public *prc_enpub;
    struct mpq_packet_out *prc_cur_packet;
    struct packet_out_frec_iter prc_pofi;
    struct frec *prc_cur_frec;
    struct {
        const unsigned char *data;
        uint64_t off;
        uint16_t len;
        uint16_t moved;
        int fin;
    } prc_frame;
    unsigned prc_flags;
};

void mpq_packet_resize_init(struct packet_resize_ctx *, struct mpq_engine_public *,
                            const struct mpq_conn *, void *ctx, const struct packet_resize_if *);

// The next new packet; NULL with PRC_ERROR set on failure, NULL without it
// once the input is used up.
struct mpq_packet_out *mpq_packet_resize_next(struct packet_resize_ctx *);

// Bytes the packet's last frame would lose if written again to end a
// packet, as the resizer writes it: a STREAM frame that reaches the end of
// the data yet carries its data length does without it there. 0 when the
// last frame has nothing to lose.
unsigned mpq_packet_resize_slack(const struct mpq_conn *, const struct mpq_packet_out *);

// Writes the packet's last frame again in place without what it does not
// need (mpq_packet_resize_slack's bytes) and marks the packet full, since
// nothing may follow that frame; the bytes saved. The packet's number and
// any bytes sealed before are the caller's to renew.
unsigned mpq_packet_resize_tighten(const struct mpq_conn *, struct mpq_packet_out *);
