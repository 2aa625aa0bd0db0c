/*
 * Repacks the frames of a series of outgoing packets into new packets that the caller's
 * packet_resize_if allocates, and trims a packet's last STREAM frame to free room.
 * mpq_packet_resize_init stores the callbacks and their context. Each mpq_packet_resize_next call
 * then pulls frame records through prc_next_frec, which takes input packets from pri_next_packet
 * and hands used-up ones to pri_discard_packet. The current record and how much of its STREAM or
 * CRYPTO data was copied stay in the context between calls, so one frame can be spread over
 * several new packets. Failures set PRC_ERROR. mpq_packet_resize_slack and
 * mpq_packet_resize_tighten measure and remove the data-length field of a packet's ending STREAM
 * frame.
 */
#include "mpq/sendctl/mpq_packet_resize.h"

#include <cassert>
#include <cstring>

#include "mpq/conn/mpq_conn.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/wire/mpq_stream_frame.h"

// Needs a variable named prctx in scope; without a connection the lines carry no connection ID.
#define LOG(level, ...)                                                                     \
    MPQ_LOG2(MPQLM_PACKET_RESIZE, level, prctx->prc_conn ? &prctx->prc_conn->cn_cid : NULL, \
             __VA_ARGS__)

// Falls back to the Q039 parse functions when there is no connection or it has none set.
static const struct parse_funcs *prc_pf(const struct packet_resize_ctx *prctx) {
    if (prctx->prc_conn && prctx->prc_conn->cn_pf) return prctx->prc_conn->cn_pf;
    return &mpq_parse_funcs_gquic_Q039;
}

// Zeroing leaves no current packet, no current record and no flags, so the first call starts with
// a fresh input packet.
void mpq_packet_resize_init(struct packet_resize_ctx *prctx, struct mpq_engine_public *enpub,
                            const struct mpq_conn *conn, void *ctx,
                            const struct packet_resize_if *pri) {
    memset(prctx, 0, sizeof(*prctx));
    prctx->prc_conn = conn;
    prctx->prc_pri = pri;
    prctx->prc_data = ctx;
    prctx->prc_enpub = enpub;
    LOG(MPQ_LOG_DEBUG, "initialized");
}

// An unfinished record is returned again until mpq_packet_resize_next clears prc_cur_frec.
// Otherwise it takes the next record of the current packet; when there are none, that packet is
// discarded. It then pulls input packets, discarding those without records, and returns NULL when
// the input ends. A record it finds gets PRC_NEW_FREC so that it is parsed once.
static struct frec *prc_next_frec(struct packet_resize_ctx *prctx) {
    if (prctx->prc_cur_frec) return prctx->prc_cur_frec;

    struct frec *frec = NULL;
    if (prctx->prc_cur_packet) {
        LOG(MPQ_LOG_DEBUG, "get next frec from current packet %llu",
            (unsigned long long)prctx->prc_cur_packet->po_packno);
        frec = mpq_pofi_next(&prctx->prc_pofi);
        if (frec) goto found;
        LOG(MPQ_LOG_DEBUG, "discard packet %llu",
            (unsigned long long)prctx->prc_cur_packet->po_packno);
        prctx->prc_pri->pri_discard_packet(prctx->prc_data, prctx->prc_cur_packet);
        prctx->prc_cur_packet = NULL;
    }
    struct mpq_packet_out *packet_out;
    while ((packet_out = prctx->prc_pri->pri_next_packet(prctx->prc_data))) {
        frec = mpq_pofi_first(&prctx->prc_pofi, packet_out);
        if (frec) {
            LOG(MPQ_LOG_DEBUG, "return first frec from new current packet %llu",
                (unsigned long long)packet_out->po_packno);
            prctx->prc_cur_packet = packet_out;
            goto found;
        }
        LOG(MPQ_LOG_DEBUG, "discard, no good frec from current packet %llu",
            (unsigned long long)packet_out->po_packno);
        prctx->prc_pri->pri_discard_packet(prctx->prc_data, packet_out);
    }
    LOG(MPQ_LOG_DEBUG, "out of input packets");
    return NULL;

found:
    prctx->prc_cur_frec = frec;
    prctx->prc_flags |= PRC_NEW_FREC;
    return frec;
}

// Reader handed to the frame writer: copies the rest of the parsed frame.
static size_t prc_read(void *ctx, void *buf, size_t len, int *fin) {
    struct packet_resize_ctx *const prctx = (struct packet_resize_ctx *)ctx;
    // The copy is capped at what remains. For example, a 100-byte frame with 60 moved gives 40
    // bytes to a request for 64. FIN is reported only with the frame's last byte, and only if the
    // original frame had FIN.
    const size_t left = prctx->prc_frame.len - prctx->prc_frame.moved;
    if (len > left) len = left;
    memcpy(buf, prctx->prc_frame.data + prctx->prc_frame.moved, len);
    prctx->prc_frame.moved += (uint16_t)len;
    *fin = prctx->prc_frame.fin && prctx->prc_frame.moved == prctx->prc_frame.len;
    return len;
}

// Run once a frame is fully carried over, so the old packet stops counting against the stream; a
// count at zero stays at zero.
static void stream_frame_moved_out(struct mpq_stream *stream) {
    if (stream && stream->n_unacked > 0) --stream->n_unacked;
}

// The record of the frame that ends the packet's data, when it is a STREAM
// frame the version parses whole; its parsed frame in *frame.
static struct frec *last_stream_frame(const struct parse_funcs *pf,
                                      const struct mpq_packet_out *packet_out,
                                      struct stream_frame *frame) {
    // A packet without STREAM frames is rejected before walking its records.
    if (!(packet_out->po_frame_types & QUIC_FTBIT_STREAM)) return NULL;
    struct packet_out_frec_iter pofi;
    struct frec *last = NULL;
    for (struct frec *f = mpq_pofi_first(&pofi, (struct mpq_packet_out *)packet_out); f;
         f = mpq_pofi_next(&pofi))
        if ((unsigned)f->fe_off + f->fe_len == packet_out->po_data_sz) last = f;
    if (!last || last->fe_frame_type != QUIC_FRAME_STREAM || !last->fe_stream) return NULL;
    const int len = pf->pf_parse_stream_frame(packet_out->po_data + last->fe_off, last->fe_len, frame);
    // The parse must consume exactly the recorded length, or the rewrite could not be trusted to
    // match the bytes.
    if (len < 0 || (unsigned)len != last->fe_len) return NULL;
    return last;
}

// The frame's size when it ends a packet: no data length then (a frame of a
// FIN alone always has one).
static unsigned ending_frame_size(const struct parse_funcs *pf, const struct frec *frec,
                                  const struct stream_frame *frame) {
    const struct mpq_stream *const stream = (const struct mpq_stream *)frec->fe_stream;
    // For a frame with data, the size is the header computed for this id, offset and size plus the
    // data. For example, 100 data bytes with an 8-byte header give 108, against a recorded 110.
    if (frame->data_frame.df_size == 0) return frec->fe_len;
    return (unsigned)pf->pf_calc_stream_frame_header_sz(stream->id, frame->data_frame.df_offset,
                                                        frame->data_frame.df_size) +
           frame->data_frame.df_size;
}

// Returns the bytes that tightening would save, 2 in the example above. It returns 0 when there is
// no such frame or no saving.
unsigned mpq_packet_resize_slack(const struct mpq_conn *conn,
                                 const struct mpq_packet_out *packet_out) {
    const struct parse_funcs *const pf =
        conn && conn->cn_pf ? conn->cn_pf : &mpq_parse_funcs_gquic_Q039;
    struct stream_frame frame;
    const struct frec *const last = last_stream_frame(pf, packet_out, &frame);
    if (!last) return 0;
    const unsigned ending = ending_frame_size(pf, last, &frame);
    return ending < last->fe_len ? last->fe_len - ending : 0;
}

// The source bytes not yet moved and their count, for move_read.
struct move_ctx {
    const unsigned char *data;
    size_t left;
};

// The data moves down over the length it no longer has: the regions overlap.
static size_t move_read(void *ctx, void *buf, size_t len, int *fin) {
    struct move_ctx *const m = (struct move_ctx *)ctx;
    if (len > m->left) len = m->left;
    memmove(buf, m->data, len);
    m->data += len;
    m->left -= len;
    *fin = 0;
    return len;
}

// Rewrites the ending frame in place without its length field, shrinks po_data_sz by the saving,
// and returns it. PO_STREAM_FULL is set because the frame must now stay last.
unsigned mpq_packet_resize_tighten(const struct mpq_conn *conn, struct mpq_packet_out *packet_out) {
    const struct parse_funcs *const pf =
        conn && conn->cn_pf ? conn->cn_pf : &mpq_parse_funcs_gquic_Q039;
    struct stream_frame frame;
    struct frec *const last = last_stream_frame(pf, packet_out, &frame);
    if (!last) return 0;
    const unsigned ending = ending_frame_size(pf, last, &frame);
    if (ending >= last->fe_len) return 0;
    const struct mpq_stream *const stream = (const struct mpq_stream *)last->fe_stream;
    // The header is written before any data is read, and it ends before the
    // old data starts; the data then moves down.
    struct move_ctx m = {frame.data_frame.df_data, frame.data_frame.df_size};
    const int w = pf->pf_gen_stream_frame(packet_out->po_data + last->fe_off, ending, stream->id,
                                          frame.data_frame.df_offset, frame.data_frame.df_fin,
                                          frame.data_frame.df_size, move_read, &m);
    assert(w == (int)ending && m.left == 0);
    // On a mismatch the sizes and flags are left as they were and 0 is returned.
    if (w != (int)ending || m.left != 0) return 0;
    // With a recorded 110 and ending 108, the record and po_data_sz each drop by 2.
    const unsigned saved = last->fe_len - ending;
    last->fe_len = (unsigned short)ending;
    packet_out->po_data_sz -= (unsigned short)saved;
    packet_out->po_flags |= PO_STREAM_FULL;
    return saved;
}

// Builds one new packet from the frames that follow. NULL with PRC_ERROR clear means the input is
// exhausted; NULL with PRC_ERROR set means failure.
struct mpq_packet_out *mpq_packet_resize_next(struct packet_resize_ctx *prctx) {
    const struct parse_funcs *const pf = prc_pf(prctx);
    struct malo *const frec_malo = prctx->prc_enpub->enp_mm.malo.frame_rec_arr;

    struct frec *frec = prc_next_frec(prctx);
    if (!frec) return NULL;

    struct mpq_packet_out *new_out = prctx->prc_pri->pri_new_packet(prctx->prc_data);
    if (!new_out) {
        LOG(MPQ_LOG_DEBUG, "cannot allocate new packet");
        goto err;
    }

    for (;;) {
        const unsigned type = frec->fe_frame_type;
        const unsigned room = new_out->po_n_alloc - new_out->po_data_sz;
        if (type == QUIC_FRAME_STREAM || type == QUIC_FRAME_CRYPTO) {
            const char *const name = frame_type_2_str[type];
            struct mpq_stream *const stream = (struct mpq_stream *)frec->fe_stream;
            // A frame is parsed only when first reached; later calls continue from
            // prc_frame.moved.
            if (prctx->prc_flags & PRC_NEW_FREC) {
                struct stream_frame frame;
                const unsigned char *const buf = prctx->prc_cur_packet->po_data + frec->fe_off;
                const int len = type == QUIC_FRAME_STREAM
                                    ? pf->pf_parse_stream_frame(buf, frec->fe_len, &frame)
                                    : pf->pf_parse_crypto_frame(buf, frec->fe_len, &frame);
                if (len < 0) {
                    LOG(MPQ_LOG_WARN, "cannot parse %s frame", name);
                    goto err;
                }
                if ((unsigned)len != frec->fe_len) {
                    LOG(MPQ_LOG_WARN, "parsed %s frame size does not match frame record", name);
                    goto err;
                }
                prctx->prc_frame.data = frame.data_frame.df_data;
                prctx->prc_frame.off = frame.data_frame.df_offset;
                prctx->prc_frame.len = frame.data_frame.df_size;
                prctx->prc_frame.fin = frame.data_frame.df_fin;
                prctx->prc_frame.moved = 0;
                prctx->prc_flags &= ~PRC_NEW_FREC;
                LOG(MPQ_LOG_DEBUG,
                    "parsed %s frame record for stream %llu; off: %llu; size: %hu; fin: %d", name,
                    (unsigned long long)(stream ? stream->id : 0),
                    (unsigned long long)prctx->prc_frame.off, prctx->prc_frame.len,
                    prctx->prc_frame.fin);
            }
            const unsigned left = prctx->prc_frame.len - prctx->prc_frame.moved;
            // Here FIN is passed only when no data remains; otherwise the writer learns of FIN
            // from prc_read.
            const int fin = prctx->prc_frame.fin && left == 0;
            unsigned char *const out = new_out->po_data + new_out->po_data_sz;
            // The offset advances by what earlier pieces took. For example, offset 1000 with 600
            // moved puts the next piece at 1600.
            const uint64_t off = prctx->prc_frame.off + prctx->prc_frame.moved;
            const uint64_t stream_id = stream ? stream->id : 0;
            const int w =
                type == QUIC_FRAME_STREAM
                    ? pf->pf_gen_stream_frame(out, room, stream_id, off, fin, left, prc_read, prctx)
                    : pf->pf_gen_crypto_frame(out, room, stream_id, off, fin, left, prc_read,
                                              prctx);
            // Not even a header fits, so the frame stays current for the next packet.
            if (w < 0) {
                LOG(MPQ_LOG_DEBUG, "cannot fit another %s frame, new packet done", name);
                goto done;
            }
            if (mpq_packet_out_add_stream(new_out, frec_malo, stream, type, new_out->po_data_sz,
                                          (unsigned short)w) != 0) {
                LOG(MPQ_LOG_WARN, "cannot add stream frame record to new packet");
                goto err;
            }
            new_out->po_data_sz += (uint16_t)w;
            new_out->po_frame_types |= 1u << type;
            // A packet filled exactly is marked so that nothing more is written into it.
            if (new_out->po_data_sz == new_out->po_n_alloc) new_out->po_flags |= PO_STREAM_FULL;
            // A partly copied frame ends this packet; the record stays current and continues in
            // the next call.
            if (prctx->prc_frame.moved < prctx->prc_frame.len) goto done;
            LOG(MPQ_LOG_DEBUG, "finished using %s frame record", name);
            stream_frame_moved_out(stream);
        } else {
            const char *const name = type < N_QUIC_FRAMES ? frame_type_2_str[type] : "?";
            // Other frames are copied whole or wait for the next packet.
            if (frec->fe_len > room) goto done;
            const int regen = ((1u << type) & BQUIC_FRAME_REGEN_MASK) != 0;
            // Regenerated frames must sit together at the packet's start, where po_regen_sz counts
            // them, so one found after other data ends the packet.
            if (regen && new_out->po_regen_sz != new_out->po_data_sz) {
                LOG(MPQ_LOG_DEBUG, "got non-contiguous regen frame %s, packet done", name);
                goto done;
            }
            memcpy(new_out->po_data + new_out->po_data_sz,
                   prctx->prc_cur_packet->po_data + frec->fe_off, frec->fe_len);
            const int rc = type == QUIC_FRAME_RST_STREAM
                               ? mpq_packet_out_add_stream(new_out, frec_malo,
                                                           (struct mpq_stream *)frec->fe_stream,
                                                           type, new_out->po_data_sz, frec->fe_len)
                               : mpq_packet_out_add_frame(new_out, frec_malo, frec->fe_stream, type,
                                                          new_out->po_data_sz, frec->fe_len);
            if (rc != 0) {
                LOG(MPQ_LOG_WARN, "cannot add %s frame record to new packet", name);
                goto err;
            }
            if (regen) new_out->po_regen_sz += frec->fe_len;
            new_out->po_data_sz += frec->fe_len;
            new_out->po_frame_types |= 1u << type;
            LOG(MPQ_LOG_DEBUG, "copy %hu-byte %s frame into new packet", frec->fe_len, name);
            // RST_STREAM counts against its stream like stream data, so it is released the same
            // way.
            if (type == QUIC_FRAME_RST_STREAM)
                stream_frame_moved_out((struct mpq_stream *)frec->fe_stream);
        }
        // Clearing the record makes prc_next_frec fetch the next one.
        prctx->prc_cur_frec = NULL;
        if (new_out->po_data_sz == new_out->po_n_alloc) goto done;
        frec = prc_next_frec(prctx);
        if (!frec) goto done;
    }

done:
    // An empty new packet means the first frame did not fit even in a fresh packet, which is
    // treated as an error.
    if (new_out->po_data_sz > 0) return new_out;
    LOG(MPQ_LOG_WARN, "frame too large");

err:
    // The unfinished packet is freed through the engine's buffer release and its path's peer
    // context.
    if (new_out) {
        const struct network_path *const path = (const struct network_path *)new_out->po_path;
        mpq_packet_out_destroy(new_out, &prctx->prc_enpub->enp_mm,
                               mpq_engine_pmi_release(prctx->prc_enpub), prctx->prc_enpub->enp_pmi_ctx,
                               path ? path->np_peer_ctx : NULL);
    }
    prctx->prc_flags |= PRC_ERROR;
    return NULL;
}
