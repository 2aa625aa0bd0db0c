// Buffered packet queues of the send controller: stream data written while
// SC_BUFFER_WRITES is set waits here, unnumbered, until the connection
// schedules the queue later in the tick.
#include <cassert>
#include <cinttypes>
#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/sendctl/mpq_packet_resize.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/sendctl/mpq_send_ctl.h"
#include "mpq/sendctl/mpq_send_ctl_int.h"
#include "mpq/stream/mpq_stream.h"

#define LOG SC_LOG

// Nonzero when writes are not being buffered, so stream frames go into packets taken straight from
// the scheduled path rather than into the buffered queues.
int mpq_send_ctl_schedule_stream_packets_immediately(const struct mpq_send_ctl *ctl) {
    return !(ctl->sc_flags & SC_BUFFER_WRITES);
}

// Always the two-byte length; a buffered packet's real packet-number length is settled in
// mpq_send_ctl_schedule_buffered once it is numbered.
enum packno_bits mpq_send_ctl_guess_packno_bits(struct mpq_send_ctl *) {
    return GQUIC_PACKNO_LEN_2;
}

// A stream gets the highest-priority queue unless another stream that still writes and is not the
// handshake stream has a smaller sm_priority. With priorities 3 for this stream and 1 for another,
// the result is BPT_OTHER_PRIO; with no stream table it is BPT_HIGHEST_PRIO.
enum buf_packet_type mpq_send_ctl_determine_bpt(struct mpq_send_ctl *ctl,
                                                const struct mpq_stream *stream) {
    struct mpq_hash *const all = ctl->sc_conn_pub->cp_all_streams;
    if (!all) return BPT_HIGHEST_PRIO;
    // The connection may be walking the table itself.
    struct mpq_hash_elem *const saved = mpq_hash_get_next(all);
    enum buf_packet_type bpt = BPT_HIGHEST_PRIO;
    for (struct mpq_hash_elem *el = mpq_hash_first(all); el; el = mpq_hash_next(all)) {
        const struct mpq_stream *const s = (const struct mpq_stream *)el->qhe_value;
        if (s == stream || (s->stream_flags & STREAM_U_WRITE_DONE) || (s->sm_bflags & SMBF_CRYPTO))
            continue;
        // One stream of higher priority is enough to decide, so the walk stops at the first.
        if (s->sm_priority < stream->sm_priority) {
            bpt = BPT_OTHER_PRIO;
            break;
        }
    }
    // Restores the table's cursor so that an outer walk over the streams resumes where it was.
    mpq_hash_set_next(all, saved);
    return bpt;
}

// The queue type is cached by stream id and recomputed only when a different stream writes, so
// back-to-back writes from one stream skip the table walk.
enum buf_packet_type send_ctl_lookup_bpt(struct mpq_send_ctl *ctl,
                                         const struct mpq_stream *stream) {
    if (stream->id != ctl->sc_bpt_stream_id) {
        ctl->sc_bpt_stream_id = stream->id;
        ctl->sc_bpt = mpq_send_ctl_determine_bpt(ctl, stream);
    }
    return (enum buf_packet_type)ctl->sc_bpt;
}

// The other-priority queue is capped at MAX_BPQ_COUNT packets. The highest-priority queue may
// instead grow to the congestion window in packets minus packets already scheduled or
// retransmitted in flight, when that is larger. For example, a window of 40 packets with 10
// scheduled allows 30.
static unsigned send_ctl_max_bpq_count(const struct mpq_send_ctl *ctl, enum buf_packet_type bpt) {
    if (bpt == BPT_OTHER_PRIO) return MAX_BPQ_COUNT;
    const uint64_t w = send_ctl_get_cwnd(ctl) / send_ctl_mtu(ctl);
    const uint64_t f = (uint64_t)ctl->sc_n_scheduled + ctl->sc_n_retx_in_flight;
    if (f < w && w - f > MAX_BPQ_COUNT) return (unsigned)(w - f);
    return MAX_BPQ_COUNT;
}

// Moves the ACK at the front of src into the empty dst; nothing moves when it
// does not fit or src does not start with an ACK. -1 when the frame record
// cannot be added.
static int send_ctl_move_ack(struct mpq_send_ctl *ctl, struct mpq_packet_out *dst,
                             struct mpq_packet_out *src) {
    struct packet_out_frec_iter pofi;
    const struct frec *const frec = mpq_pofi_first(&pofi, src);
    // The destination needs room for the whole regenerated region of src, which starts with the
    // ACK.
    if ((unsigned)(dst->po_n_alloc - dst->po_data_sz) < src->po_regen_sz || !frec ||
        frec->fe_frame_type != QUIC_FRAME_ACK)
        return 0;
    // The ACK is copied to the start of dst; this relies on dst being empty.
    memcpy(dst->po_data, src->po_data, src->po_regen_sz);
    if (mpq_packet_out_add_frame(dst, ctl->sc_enpub->enp_mm.malo.frame_rec_arr, NULL,
                                 QUIC_FRAME_ACK, 0, src->po_regen_sz) != 0)
        return -1;
    dst->po_data_sz = dst->po_regen_sz = src->po_regen_sz;
    dst->po_frame_types |= src->po_frame_types & BQUIC_FRAME_REGEN_MASK;
    dst->po_ack2ed = src->po_ack2ed;
    // Clearing the regen bits and chopping the region from src means the ACK is sent only once,
    // from dst.
    src->po_frame_types &= ~BQUIC_FRAME_REGEN_MASK;
    mpq_packet_out_chop_regen(src);
    return 0;
}

// Returns the queue's last packet when it is not marked full and has need_at_least free bytes.
// Otherwise it makes a new packet, unless the queue is at its cap, in which case it returns NULL.
static struct mpq_packet_out *send_ctl_get_buffered_packet(struct mpq_send_ctl *ctl,
                                                           enum buf_packet_type bpt,
                                                           unsigned need_at_least,
                                                           const struct network_path *path) {
    struct buf_packet_q *const bpq = &ctl->sc_buffered_packets[bpt];
    struct mpq_packet_out *p = TAILQ_LAST(&bpq->bpq_packets, mpq_packets_tailq);
    if (p && !(p->po_flags & PO_STREAM_FULL) &&
        (unsigned)(p->po_n_alloc - p->po_data_sz) >= need_at_least)
        return p;
    if (bpq->bpq_size >= send_ctl_max_bpq_count(ctl, bpt)) return NULL;

    enum { ACK_NONE, ACK_MOVE, ACK_WRITE } ack_action = ACK_NONE;
    enum packno_bits bits;
    struct mpq_packet_out *src = NULL;
    // Only the first packet of an empty queue carries an ACK. The highest queue takes one from the
    // front packet of the other queue, or the connection writes a fresh one when one is due. Those
    // packets use the maximum packet-number length; all others use the guessed length.
    if (bpq->bpq_size > 0)
        bits = mpq_send_ctl_guess_packno_bits(ctl);
    else if (bpt == BPT_HIGHEST_PRIO &&
             (src = TAILQ_FIRST(&ctl->sc_buffered_packets[BPT_OTHER_PRIO].bpq_packets)) &&
             (src->po_frame_types & QUIC_FTBIT_ACK)) {
        LOG(MPQ_LOG_DEBUG, "steal ACK frame from low-priority buffered queue");
        bits = ctl->sc_max_packno_bits;
        ack_action = ACK_MOVE;
    } else if (ctl->sc_conn_pub->cp_can_write_ack && ctl->sc_conn_pub->cp_write_ack &&
               ctl->sc_conn_pub->cp_can_write_ack(ctl->sc_conn_pub, ctl->sc_path_id)) {
        LOG(MPQ_LOG_DEBUG, "generate ACK frame for first buffered packet in queue #%u",
            (unsigned)bpt);
        bits = ctl->sc_max_packno_bits;
        ack_action = ACK_WRITE;
    } else
        bits = mpq_send_ctl_guess_packno_bits(ctl);

    // On an allocation failure nothing is queued and the caller gets NULL.
    p = send_ctl_allocate_packet(ctl, bits, need_at_least, PNS_APP, path);
    if (!p) return NULL;
    if (ack_action == ACK_WRITE)
        ctl->sc_conn_pub->cp_write_ack(ctl->sc_conn_pub, p, ctl->sc_path_id);
    else if (ack_action == ACK_MOVE && send_ctl_move_ack(ctl, p, src) != 0) {
        LOG(MPQ_LOG_INFO, "cannot move ack");
        send_ctl_destroy_packet(ctl, p);
        return NULL;
    }
    TAILQ_INSERT_TAIL(&bpq->bpq_packets, p, po_next);
    ++bpq->bpq_size;
    LOG(MPQ_LOG_DEBUG, "Add new packet to buffered queue #%u; count: %u", (unsigned)bpt,
        bpq->bpq_size);
    return p;
}

// Without buffering, the packet comes from the scheduled path and its error flag is not passed on.
// With buffering, it comes from the queue picked by the stream's priority.
struct mpq_packet_out *mpq_send_ctl_get_packet_for_stream(struct mpq_send_ctl *ctl,
                                                          unsigned need_at_least,
                                                          const struct network_path *path,
                                                          const struct mpq_stream *stream) {
    if (!(ctl->sc_flags & SC_BUFFER_WRITES)) {
        int is_err;
        return mpq_send_ctl_get_writeable_packet(ctl, PNS_APP, need_at_least, path, 0, &is_err);
    }
    return send_ctl_get_buffered_packet(ctl, send_ctl_lookup_bpt(ctl, stream), need_at_least, path);
}

// send_ctl_split_packet adds the pieces to the queue, and their count is added to bpq_size even
// when it fails. On success the original packet, which must head its own loss chain, is removed
// and destroyed. A return of -1 means the split failed; rc -2 is logged as a resize error.
static int split_buffered_packet(struct mpq_send_ctl *ctl, enum buf_packet_type bpt,
                                 struct mpq_packet_out *p, enum packno_bits bits) {
    struct buf_packet_q *const bpq = &ctl->sc_buffered_packets[bpt];
    unsigned count;
    const int rc = send_ctl_split_packet(ctl, &bpq->bpq_packets, p, bits, 0, &count);
    bpq->bpq_size += count;
    if (count)
        LOG(MPQ_LOG_DEBUG, "Add split packet to buffered queue #%u; count: %u", (unsigned)bpt,
            bpq->bpq_size);
    if (rc != 0) {
        if (rc == -2) LOG(MPQ_LOG_WARN, "error resizing buffered packet #%" PRIu64, p->po_packno);
        return -1;
    }
    LOG(MPQ_LOG_DEBUG, "added %u packets to the buffered queue #%u", count, (unsigned)bpt);
    LOG(MPQ_LOG_DEBUG, "drop oversized buffered packet #%" PRIu64, p->po_packno);
    assert(p->po_loss_chain == p);
    TAILQ_REMOVE(&bpq->bpq_packets, p, po_next);
    --bpq->bpq_size;
    send_ctl_destroy_packet(ctl, p);
    return 0;
}

// Must run with buffering off. It numbers and schedules packets from the queue's head while the
// controller can send. It returns -1 only when a needed split fails, leaving the rest of the queue
// in place.
int mpq_send_ctl_schedule_buffered(struct mpq_send_ctl *ctl, enum buf_packet_type bpt) {
    assert(!(ctl->sc_flags & SC_BUFFER_WRITES));
    const struct parse_funcs *const pf = send_ctl_pf(ctl);
    struct buf_packet_q *const bpq = &ctl->sc_buffered_packets[bpt];
    struct mpq_packet_out *p;
    while ((p = TAILQ_FIRST(&bpq->bpq_packets)) && mpq_send_ctl_can_send(ctl)) {
        // An ACK older than the newest ACK already written would report stale state, so its
        // regenerated region is cut out.
        if ((p->po_frame_types & QUIC_FTBIT_ACK) && p->po_ack2ed < ctl->sc_ack_written_max) {
            LOG(MPQ_LOG_DEBUG, "Remove out-of-order ACK from buffered packet");
            mpq_packet_out_chop_regen(p);
        }
        // Also a packet whose ACK the high queue took and that got nothing else.
        if (p->po_data_sz == 0) {
            LOG(MPQ_LOG_DEBUG, "Dropping now-empty buffered packet");
            TAILQ_REMOVE(&bpq->bpq_packets, p, po_next);
            --bpq->bpq_size;
            send_ctl_destroy_packet(ctl, p);
            continue;
        }
        // The length was a guess when the packet was made; the number it
        // gets now decides.
        const enum packno_bits bits = mpq_send_ctl_calc_packno_bits(ctl);
        const enum packno_bits p_bits =
            (enum packno_bits)((p->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT);
        // A shorter number than the one guessed only updates the length bits, because the packet
        // has room to spare.
        if (p_bits != bits) {
            const unsigned len = pf->pf_packno_bits2len(bits);
            const unsigned p_len = pf->pf_packno_bits2len(p_bits);
            const unsigned room = p->po_n_alloc - p->po_data_sz;
            // Suppose the guess was 2 bytes, the real length is 4, and 1 byte is free. Then 2 more
            // bytes are needed. A slack of 2 from the last stream frame's length field makes room
            // plus slack 3, so the frame is tightened instead of the packet being split.
            if (p_len < len && len - p_len > room) {
                // Written to end the packet, its last frame may take less.
                const struct mpq_conn *const conn = ctl->sc_conn_pub->lconn;
                if (len - p_len > room + mpq_packet_resize_slack(conn, p)) {
                    // After a split the loop restarts from whatever now heads the queue.
                    if (split_buffered_packet(ctl, bpt, p, bits) != 0) return -1;
                    continue;
                }
                mpq_packet_resize_tighten(conn, p);
            }
            // The longer number takes room the packet's size does not know
            // of: nothing more is written into it.
            if (p_len < len) p->po_flags |= PO_STREAM_FULL;
            p->po_flags = (p->po_flags & ~PO_BITS_MASK) | (uint32_t)bits << PO_BITS_SHIFT;
        }
        // Packet numbers are given only here, in sending order, so buffered packets never take a
        // number until they leave the queue.
        TAILQ_REMOVE(&bpq->bpq_packets, p, po_next);
        --bpq->bpq_size;
        p->po_packno = send_ctl_next_packno(ctl);
        LOG(MPQ_LOG_DEBUG,
            "Remove packet from buffered queue #%u; count: %u.  It becomes packet #%" PRIu64,
            (unsigned)bpt, bpq->bpq_size, p->po_packno);
        mpq_send_ctl_scheduled_one(ctl, p);
    }
    return 0;
}
