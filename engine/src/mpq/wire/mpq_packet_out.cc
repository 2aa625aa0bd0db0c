/*
 * Builds, fills, trims and frees outgoing packet records. mpq_packet_out_new sizes the data
 * buffer, and each frame written into po_data is recorded with its offset and length. The first
 * record sits inline in po_frecs; from the second on, all records live in a tail queue of
 * three-record blocks, flagged by PO_FREC_ARRAYS. The pofi iterator walks the records in insertion
 * order and skips free ones (type 0). The cut, elide and chop functions remove frame bytes, shift
 * later offsets down and free the records they removed.
 */
#include "mpq/wire/mpq_packet_out.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"

// Authentication tag of the sealed packet: 12 bytes in gQUIC, 16 in the
// later layouts.
static unsigned tag_len(unsigned version) {
    return MPQ_IS_GQUIC_BE(version) ? GQUIC_PACKET_HASH_SZ : 16;
}

struct mpq_packet_out *mpq_packet_out_new(struct mpq_mm *mm, struct malo *malo, int use_cid,
                                          const struct parse_funcs *pf, unsigned version,
                                          unsigned conn_flags, enum packno_bits bits,
                                          const unsigned char *ver_tag, const unsigned char *nonce,
                                          void *path, unsigned short max_packet_size) {
    // Example: a bits code of 2 lands in bits 5-6 as 0x40.
    uint32_t flags = (uint32_t)bits << PO_BITS_SHIFT;
    if (ver_tag) flags |= PO_VERSION;
    if (nonce) flags |= PO_HAS_NONCE;
    if (use_cid) flags |= PO_HAS_CID;
    // Only a connection with 0x40 set and 0x08 clear gets a short header. Flags of 0 or 0x48 both
    // give PO_LONGHEAD.
    if (!((conn_flags & MPQ_CONN_SHORT_HEADER_BIT) && !(conn_flags & MPQ_CONN_LONG_HEADER_BIT)))
        flags |= PO_LONGHEAD;

    // The maximum header for these flags is reserved, so any header the flags allow fits in front
    // of the buffer.
    const size_t header_sz = pf->pf_packout_max_header_size(NULL, flags);
    // The check needs at least one data byte. Example: max 1350, header 30 and tag 12 leave a
    // buffer of 1308; a header plus tag of 1350 fails.
    if (header_sz + tag_len(version) >= max_packet_size) {
        errno = EINVAL;
        return NULL;
    }
    // The result is below max_packet_size, so the cast to unsigned short cannot truncate.
    struct mpq_packet_out *packet_out = mpq_mm_get_packet_out(
        mm, malo, (unsigned short)(max_packet_size - header_sz - tag_len(version)));
    if (!packet_out) return NULL;

    packet_out->po_flags = flags;
    if (MPQ_IS_GQUIC_BE(version)) packet_out->po_lflags |= POL_GQUIC;
    if (ver_tag) memcpy(packet_out->po_ver_tag, ver_tag, 4);
    if (nonce) {
        packet_out->po_nonce = (unsigned char *)malloc(GQUIC_NONCE_SZ);
        if (!packet_out->po_nonce) {
            // The record goes back to the pools before returning, so a failed nonce allocation
            // leaks nothing.
            mpq_mm_put_packet_out(mm, packet_out);
            return NULL;
        }
        memcpy(packet_out->po_nonce, nonce, GQUIC_NONCE_SZ);
    }
    packet_out->po_path = path;
    return packet_out;
}

void mpq_packet_out_destroy(struct mpq_packet_out *packet_out, struct mpq_mm *mm,
                            mpq_release_enc_f release, void *pmi_ctx, void *peer_ctx) {
    // Blocks exist only under PO_FREC_ARRAYS. Without that flag the union holds the inline record,
    // not a list head.
    if (packet_out->po_flags & PO_FREC_ARRAYS) {
        struct frec_arr *arr;
        while ((arr = TAILQ_FIRST(&packet_out->po_frecs.arr))) {
            TAILQ_REMOVE(&packet_out->po_frecs.arr, arr, next_stream_rec_arr);
            mpq_malo_put(arr);
        }
    }
    // The sealed buffer is released only when the packet was sealed and a release function was
    // given.
    if ((packet_out->po_flags & PO_ENCRYPTED) && release)
        release(pmi_ctx, peer_ctx, packet_out->po_enc_data, (packet_out->po_flags & PO_IPv6) != 0);
    free(packet_out->po_nonce);
    if (packet_out->po_bwp_state) mpq_malo_put(packet_out->po_bwp_state);
    mpq_mm_put_packet_out(mm, packet_out);
}

int mpq_packet_out_add_frame(struct mpq_packet_out *packet_out, struct malo *frec_malo,
                             void *object, unsigned frame_type, unsigned short off,
                             unsigned short len) {
    const struct frec rec = {object, off, len, frame_type};
    if (!(packet_out->po_flags & PO_FREC_ARRAYS)) {
        // A frame type of 0 marks the inline slot as free.
        if (packet_out->po_frecs.frec.fe_frame_type == 0) {
            packet_out->po_frecs.frec = rec;
            return 0;
        }
        // Second record: the inline one moves into the first block.
        struct frec_arr *arr = (struct frec_arr *)mpq_malo_get(frec_malo);
        if (!arr) return -1;
        memset(arr, 0, sizeof(*arr));
        arr->frecs[0] = packet_out->po_frecs.frec;
        arr->frecs[1] = rec;
        TAILQ_INIT(&packet_out->po_frecs.arr);
        TAILQ_INSERT_TAIL(&packet_out->po_frecs.arr, arr, next_stream_rec_arr);
        packet_out->po_flags |= PO_FREC_ARRAYS;
        return 0;
    }
    // Scanning from the top finds the highest used slot, so new records go after it and never into
    // holes left by removed records. Example: a block [A, 0, 0] takes the new record at index 1. A
    // block [A, 0, C] counts as full. A block with every slot free takes it at index 0.
    struct frec_arr *last = TAILQ_LAST(&packet_out->po_frecs.arr, frec_arr_tailq);
    int last_used = -1;
    for (int i = FRECS_PER_ARR - 1; i >= 0; --i)
        if (last->frecs[i].fe_frame_type) {
            last_used = i;
            break;
        }
    if (last_used < FRECS_PER_ARR - 1) {
        last->frecs[last_used + 1] = rec;
        return 0;
    }
    // If a new block cannot be allocated, nothing has been changed yet.
    struct frec_arr *arr = (struct frec_arr *)mpq_malo_get(frec_malo);
    if (!arr) return -1;
    memset(arr, 0, sizeof(*arr));
    arr->frecs[0] = rec;
    TAILQ_INSERT_TAIL(&packet_out->po_frecs.arr, arr, next_stream_rec_arr);
    return 0;
}

int mpq_packet_out_add_stream(struct mpq_packet_out *packet_out, struct malo *frec_malo,
                              struct mpq_stream *stream, unsigned frame_type, unsigned short off,
                              unsigned short len) {
    // Only these three types, and only on a stream not yet finished, are accepted. n_unacked grows
    // only after the record was added.
    if ((frame_type != QUIC_FRAME_STREAM && frame_type != QUIC_FRAME_CRYPTO &&
         frame_type != QUIC_FRAME_RST_STREAM) ||
        (stream->stream_flags & STREAM_FINISHED))
        return -1;
    if (mpq_packet_out_add_frame(packet_out, frec_malo, stream, frame_type, off, len) != 0)
        return -1;
    ++stream->n_unacked;
    return 0;
}

static struct frec *pofi_scan(struct packet_out_frec_iter *pofi) {
    // Scanning resumes at arr_idx in cur_arr. Each hit post-increments the index, so the next call
    // starts after it. At the end of a block the index resets and the scan moves to the next
    // block.
    for (; pofi->cur_arr;
         pofi->cur_arr = TAILQ_NEXT(pofi->cur_arr, next_stream_rec_arr), pofi->arr_idx = 0)
        for (; pofi->arr_idx < FRECS_PER_ARR; ++pofi->arr_idx)
            if (pofi->cur_arr->frecs[pofi->arr_idx].fe_frame_type)
                return &pofi->cur_arr->frecs[pofi->arr_idx++];
    return NULL;
}

struct frec *mpq_pofi_first(struct packet_out_frec_iter *pofi, struct mpq_packet_out *packet_out) {
    pofi->packet_out = packet_out;
    pofi->arr_idx = 0;
    if (packet_out->po_flags & PO_FREC_ARRAYS) {
        pofi->inline_done = 1;
        pofi->cur_arr = TAILQ_FIRST(&packet_out->po_frecs.arr);
        return pofi_scan(pofi);
    }
    // With only the inline record, cur_arr is NULL, so mpq_pofi_next returns NULL at once.
    pofi->inline_done = 1;
    pofi->cur_arr = NULL;
    return packet_out->po_frecs.frec.fe_frame_type ? &packet_out->po_frecs.frec : NULL;
}

struct frec *mpq_pofi_next(struct packet_out_frec_iter *pofi) {
    return pofi_scan(pofi);
}

// Takes the bytes of frec out of po_data; later records move down.
static void cut_frame(struct mpq_packet_out *packet_out, struct frec *frec) {
    // Example: po_data_sz 100 and a frame at 20 of length 30. Bytes 50-99 move to 20, and
    // po_data_sz becomes 70.
    const unsigned end = frec->fe_off + frec->fe_len;
    memmove(packet_out->po_data + frec->fe_off, packet_out->po_data + end,
            packet_out->po_data_sz - end);
    packet_out->po_data_sz -= frec->fe_len;
}

unsigned mpq_packet_out_elide_reset_stream_frames(struct mpq_packet_out *packet_out,
                                                  uint64_t stream_id) {
    struct packet_out_frec_iter pofi;
    unsigned removed = 0, n_stream = 0, n_elided = 0;
    for (struct frec *frec = mpq_pofi_first(&pofi, packet_out); frec; frec = mpq_pofi_next(&pofi)) {
        // The offset is adjusted before the type check, so every record after a removed frame
        // moves down, kept or not. This relies on records lying in po_data in insertion order.
        // Example: frames at (0,10), (10,20) and (30,5); removing the second makes the third's
        // offset 10.
        frec->fe_off -= removed;
        if (frec->fe_frame_type != QUIC_FRAME_STREAM) continue;
        ++n_stream;
        struct mpq_stream *stream = (struct mpq_stream *)frec->fe_stream;
        const int elide =
            stream_id == UINT64_MAX ? mpq_stream_is_write_reset(stream) : stream->id == stream_id;
        if (!elide) continue;
        cut_frame(packet_out, frec);
        removed += frec->fe_len;
        ++n_elided;
        mpq_stream_acked(stream, QUIC_FRAME_STREAM);
        // The record is freed after its length has been added to removed, so later iteration,
        // including mpq_packet_out_ack_streams, skips it.
        frec->fe_frame_type = 0;
    }
    // The STREAM bit and PO_STREAM_FULL are cleared only when every STREAM frame went. A packet
    // with no STREAM frames keeps its flags.
    if (n_stream && n_stream == n_elided) {
        packet_out->po_frame_types &= ~QUIC_FTBIT_STREAM;
        packet_out->po_flags &= ~PO_STREAM_FULL;
    }
    return removed;
}

void mpq_packet_out_chop_regen(struct mpq_packet_out *packet_out) {
    struct packet_out_frec_iter pofi;
    unsigned removed = 0;
    for (struct frec *frec = mpq_pofi_first(&pofi, packet_out); frec; frec = mpq_pofi_next(&pofi)) {
        frec->fe_off -= removed;
        if (!((1u << frec->fe_frame_type) & BQUIC_FRAME_REGEN_MASK)) continue;
        cut_frame(packet_out, frec);
        removed += frec->fe_len;
        frec->fe_frame_type = 0;
    }
    // All regenerable frames are gone, so no regenerable bytes remain to count.
    packet_out->po_regen_sz = 0;
    packet_out->po_frame_types &= ~BQUIC_FRAME_REGEN_MASK;
}

unsigned mpq_packet_out_cut_frames(struct mpq_packet_out *packet_out, unsigned frame_types) {
    struct packet_out_frec_iter pofi;
    unsigned removed = 0;
    for (struct frec *frec = mpq_pofi_first(&pofi, packet_out); frec; frec = mpq_pofi_next(&pofi)) {
        frec->fe_off -= removed;
        // Neither streams nor po_regen_sz are touched here.
        if (!((1u << frec->fe_frame_type) & frame_types)) continue;
        cut_frame(packet_out, frec);
        removed += frec->fe_len;
        frec->fe_frame_type = 0;
    }
    packet_out->po_frame_types &= ~frame_types;
    return removed;
}

void mpq_packet_out_ack_streams(struct mpq_packet_out *packet_out) {
    struct packet_out_frec_iter pofi;
    // Records freed by elide, chop or cut are skipped by the iterator, so their streams are not
    // told twice.
    for (struct frec *frec = mpq_pofi_first(&pofi, packet_out); frec; frec = mpq_pofi_next(&pofi))
        if (frec->fe_frame_type == QUIC_FRAME_STREAM || frec->fe_frame_type == QUIC_FRAME_CRYPTO ||
            frec->fe_frame_type == QUIC_FRAME_RST_STREAM)
            mpq_stream_acked_by_peer((struct mpq_stream *)frec->fe_stream, frec->fe_frame_type);
}

void mpq_packet_out_zero_pad(struct mpq_packet_out *packet_out) {
    // A full buffer gets neither padding nor the PADDING bit.
    if (packet_out->po_n_alloc > packet_out->po_data_sz) {
        memset(packet_out->po_data + packet_out->po_data_sz, 0,
               packet_out->po_n_alloc - packet_out->po_data_sz);
        packet_out->po_data_sz = packet_out->po_n_alloc;
        packet_out->po_frame_types |= QUIC_FTBIT_PADDING;
    }
}

void mpq_packet_out_pad_over(struct mpq_packet_out *packet_out, unsigned frame_types) {
    struct packet_out_frec_iter pofi;
    for (struct frec *frec = mpq_pofi_first(&pofi, packet_out); frec; frec = mpq_pofi_next(&pofi)) {
        const unsigned bit = 1u << frec->fe_frame_type;
        if (!(bit & frame_types)) continue;
        // The bytes stay in place and keep their length, so no offsets shift and po_data_sz is
        // unchanged.
        memset(packet_out->po_data + frec->fe_off, 0, frec->fe_len);
        if (bit & BQUIC_FRAME_REGEN_MASK)
            packet_out->po_regen_sz -=
                frec->fe_len <= packet_out->po_regen_sz ? frec->fe_len : packet_out->po_regen_sz;
        // The record stays used, as padding, rather than being freed.
        frec->fe_frame_type = QUIC_FRAME_PADDING;
    }
    packet_out->po_frame_types &= ~frame_types;
}

int mpq_packet_out_turn_on_fin(struct mpq_packet_out *packet_out, const struct parse_funcs *pf,
                               const struct mpq_stream *stream) {
    struct packet_out_frec_iter pofi;
    for (struct frec *frec = mpq_pofi_first(&pofi, packet_out); frec; frec = mpq_pofi_next(&pofi)) {
        if (frec->fe_frame_type != QUIC_FRAME_STREAM || frec->fe_stream != stream) continue;
        struct stream_frame sf;
        if (pf->pf_parse_stream_frame(packet_out->po_data + frec->fe_off, frec->fe_len, &sf) < 0)
            continue;
        // Only the frame ending exactly at the send offset is changed. Example: offset 1000 and
        // size 200 match a tosend_off of 1200. Frames that fail to parse are passed over.
        if (sf.data_frame.df_offset + sf.data_frame.df_size != stream->tosend_off) continue;
        pf->pf_turn_on_fin(packet_out->po_data + frec->fe_off);
        mpq_ev_log_action_stream_frame(stream->conn_pub ? &stream->conn_pub->cp_cid : nullptr, pf,
                                       packet_out->po_data + frec->fe_off, frec->fe_len,
                                       "updated");
        return 0;
    }
    return -1;
}

size_t mpq_packet_out_mem_used(const struct mpq_packet_out *packet_out) {
    size_t size = 0;
    // The record itself is not counted, only its buffers.
    if (packet_out->po_data) size += packet_out->po_n_alloc;
    if (packet_out->po_flags & PO_ENCRYPTED) size += packet_out->po_enc_data_sz;
    if (packet_out->po_nonce) size += GQUIC_NONCE_SZ;
    if (packet_out->po_flags & PO_FREC_ARRAYS) {
        const struct frec_arr *arr;
        // Each record block counts as 64 bytes. Example: po_n_alloc 1308 with two blocks gives
        // 1436.
        TAILQ_FOREACH(arr, &packet_out->po_frecs.arr, next_stream_rec_arr) size += 64;
    }
    return size;
}
