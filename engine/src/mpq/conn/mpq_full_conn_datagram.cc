// The full connection's side of datagram flows: creating flows, the
// want-write flag, writing queued fragments on the sending paths of the
// scheduling mode, discarding what was not written at the end of each tick,
// taking DATAGRAM frames in and the housekeeping alarm. The flow record and
// reassembly are mpq_datagram's.
#include <cinttypes>
#include <cstring>

#include "conn/path_manager.h"
#include "mpq/conn/mpq_datagram.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_time.h"

#define LOG(level, ...) FC_LOG(fc, level, __VA_ARGS__)

// Gives null when the flow, its connection record or that record's connection is missing; every
// caller treats null as failure.
static struct full_conn *fc_of_flow(struct mpq_datagram *dg) {
    if (!dg || !dg->conn_pub || !dg->conn_pub->lconn) return nullptr;
    return full_conn_of(dg->conn_pub->lconn);
}

// Returns the flag's state before the call (0 or 1), or -1 when the flow has no connection.
// Clearing only drops the flag. Setting it asks for a tick only if some path could send now: it
// has a socket, runs, has an id below MPQ_MAX_PATHS and a live controller, and that controller can
// send.
int full_conn_ci_want_datagram_write(struct mpq_datagram *dg, int on) {
    struct full_conn *fc = fc_of_flow(dg);
    if (!fc) return -1;
    const int old = (fc->fc_flags & FC_WANT_DATAGRAM_WRITE) != 0;
    LOG(MPQ_LOG_DEBUG, "turn %s \"want datagram write\" flag", on ? "on" : "off");
    if (!on) {
        fc->fc_flags &= ~FC_WANT_DATAGRAM_WRITE;
        return old;
    }
    fc->fc_flags |= FC_WANT_DATAGRAM_WRITE;
    int can = 0;
    struct fc_path_walk w;
    // The `!can` test ends the walk at the first path that qualifies; fc_paths_done must still run
    // so any outer walk of the path table resumes.
    for (struct zv_path *path = fc_paths_first(fc, &w); path && !can; path = fc_paths_next(&w))
        if (path->socket && path->state == PATH_STATE_RUNNING && path->path_id < MPQ_MAX_PATHS &&
            fc->fc_path_live[path->path_id] && mpq_send_ctl_can_send(fc_ctl(fc, path->path_id)))
            can = 1;
    fc_paths_done(&w);
    if (can) fc_ask_for_tick(fc);
    return old;
}

void full_conn_ci_make_datagram(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
    // No flow exists before the handshake. A connection going away, or one that got GOAWAY,
    // reports null to on_new_datagram so the application learns no flow will come; otherwise the
    // request is only logged.
    if (!fc->fc_hsk_done) {
        if ((fc->fc_flags & FC_GOING_AWAY) || fc->fc_got_goaway) {
            if (sif && sif->on_new_datagram)
                sif->on_new_datagram(fc->fc_stream_ifs[0].stream_if_ctx, nullptr);
        } else {
            LOG(MPQ_LOG_DEBUG, "The handshake wasn't done.");
        }
        return;
    }
    // Flow ids stay within the 24 bits the wire carries.
    const uint32_t id = mpq_datagram_next_id(fc->fc_pub.cp_datagrams, &fc->fc_next_dg_id);
    // A zero id means no free id is left, reported as ENOSPC.
    if (!id) {
        errno = ENOSPC;
        fc_abort(fc, "could not create new datagram: %s", strerror(errno));
        return;
    }
    struct mpq_datagram *dg =
        mpq_datagram_new(id, &fc->fc_pub, sif, fc->fc_stream_ifs[0].stream_if_ctx,
                         fc->fc_pub.last_tick ? fc->fc_pub.last_tick : mpq_time_now());
    if (!dg) {
        fc_abort(fc, "could not create new datagram: %s", strerror(errno));
        return;
    }
    // The flow's want-write requests come back to full_conn_ci_want_datagram_write.
    dg->dg_want_write = full_conn_ci_want_datagram_write;
    // The table did not take the flow, so it is destroyed here before the abort.
    if (mpq_datagram_insert(fc->fc_pub.cp_datagrams, dg) != 0) {
        mpq_datagram_destroy(dg);
        fc_abort(fc, "could not create new datagram: %s", strerror(ENOMEM));
    }
}

struct mpq_datagram *full_conn_ci_get_datagram_by_id(struct mpq_conn *lconn, uint32_t id) {
    return find_datagram_by_id(full_conn_of(lconn)->fc_pub.cp_datagrams, id);
}

// Each queued fragment of each flow becomes one DATAGRAM frame in a fresh scheduled packet of path
// p; `redundant` goes to fc_new_sched_packet as its no_number argument. The queues are left as
// they are: write_datagram_completed clears them at the end of the tick. The table's own iterator
// is saved and restored on every return, so a walk of the table in progress resumes where it was.
int write_datagram(struct full_conn *fc, uint8_t p, int redundant) {
    struct mpq_hash *h = fc->fc_pub.cp_datagrams;
    const struct parse_funcs *pf = fc->fc_conn.cn_pf;
    int n = 0;
    struct mpq_hash_elem *saved = mpq_hash_get_next(h);
    for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
        struct mpq_datagram *dg = static_cast<struct mpq_datagram *>(el->qhe_value);
        for (zv_list_node *node = dg->dg_out_queue.head; node; node = node->next) {
            const struct datagram_fragment *frag =
                static_cast<const struct datagram_fragment *>(node->data);
            struct datagram_header hdr;
            memset(&hdr, 0, sizeof(hdr));
            // A fragment without data leaves hdr zeroed and need at 0, and no packet is taken;
            // like a failed packet request, it ends the pass with a return of 0.
            if (frag && frag->data) {
                hdr.FlowID = dg->id;
                hdr.Seq = frag->sequence;
                // Acknowledgements are asked for in every scheduling mode except the redundant
                // one.
                hdr.HasAck = fc_sched_mode(fc) != MPQ_SCHED_REDUNDANT;
                hdr.MoreFragments = frag->more;
                hdr.FragOffset = frag->offset;
                hdr.HasLength = 1;
            }
            const unsigned need =
                frag && frag->data ? (unsigned)pf->pf_datagram_frame_size(&hdr, frag->size) : 0;
            struct mpq_packet_out *po =
                frag && frag->data ? fc_new_sched_packet(fc, p, need, redundant) : nullptr;
            if (!po) {
                LOG(MPQ_LOG_DEBUG, "cannot get writeable packet for datagram frame");
                mpq_hash_set_next(h, saved);
                return 0;
            }
            LOG(MPQ_LOG_DEBUG,
                "send datagram seq:%d, ack:%d, frag:%d, offset:%d path: %d, packno:%" PRIu64,
                (int)hdr.Seq, (int)hdr.HasAck, (int)hdr.MoreFragments, (int)hdr.FragOffset, (int)p,
                po->po_packno);
            unsigned char *const at = po->po_data + po->po_data_sz;
            const size_t room = (size_t)(po->po_n_alloc - po->po_data_sz);
            const int hl = pf->pf_gen_datagram_frame(at, room, (ssize_t)frag->size, &hdr);
            // A frame that does not fit the room left is not recorded; the pass goes on to the
            // next fragment.
            if (hl < 0 || (size_t)hl + frag->size > room) {
                LOG(MPQ_LOG_DEBUG, "could not generate DATAGRAM frame");
                continue;
            }
            memcpy(at + hl, frag->data, frag->size);
            const unsigned len = (unsigned)hl + frag->size;
            // When the frame cannot be recorded, the pass stops and returns the count written so
            // far.
            if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_DATAGRAM, len, dg) != 0) {
                mpq_hash_set_next(h, saved);
                return n;
            }
            po->po_regen_sz += (uint16_t)len;
            ++n;
        }
    }
    mpq_hash_set_next(h, saved);
    return n;
}

void write_datagram_completed(struct full_conn *fc, uint64_t now, int hold) {
    // Without the want-write flag, `hold` is ignored and the queues are discarded now. With it,
    // the first held tick stamps fc_dg_held_since and keeps the queues. Later ticks keep them
    // until FC_DG_HOLD has passed since the stamp: with a stamp at t, a call before t + FC_DG_HOLD
    // returns, and one at or after it clears the stamp and discards.
    if (!(fc->fc_flags & FC_WANT_DATAGRAM_WRITE)) hold = 0;
    if (!hold) {
        fc->fc_dg_held_since = 0;
    } else if (!fc->fc_dg_held_since) {
        fc->fc_dg_held_since = now;
        return;
    } else if (now < fc->fc_dg_held_since + FC_DG_HOLD) {
        return;
    } else {
        fc->fc_dg_held_since = 0;  // held long enough: discarded below
    }
    struct mpq_hash *h = fc->fc_pub.cp_datagrams;
    struct mpq_hash_elem *saved = mpq_hash_get_next(h);
    for (struct mpq_hash_elem *el = mpq_hash_first(h); el; el = mpq_hash_next(h)) {
        struct mpq_datagram *dg = static_cast<struct mpq_datagram *>(el->qhe_value);
        // Only flows with queued fragments are touched: their queue is freed, last_write is set to
        // now and their want-write is turned off.
        if (is_empty(&dg->dg_out_queue)) continue;
        free_list(&dg->dg_out_queue);
        dg->last_write = now;
        mpq_datagram_wantwrite(dg, 0);
    }
    mpq_hash_set_next(h, saved);
}

unsigned process_datagram_frame(struct full_conn *fc, struct mpq_packet_in *pi,
                                const unsigned char *buf, size_t len) {
    struct datagram_header hdr;
    const unsigned char *payload = nullptr;
    size_t payload_len = 0;
    const int n =
        fc->fc_conn.cn_pf->pf_parse_datagram_frame(buf, len, &hdr, &payload, &payload_len);
    // Returning 0 covers both a frame that cannot be parsed and one the flow layer rejects;
    // otherwise the parsed length is the bytes consumed.
    if (n <= 0) return 0;
    if (mpq_datagram_frame_in(fc->fc_pub.cp_datagrams, &hdr, payload, payload_len,
                              pi->pi_rx_time) != 0)
        return 0;
    return (unsigned)n;
}

void auto_alarm_expired(enum alarm_id, void *ctx, uint64_t expiry, uint64_t now) {
    struct full_conn *fc = static_cast<struct full_conn *>(ctx);
    LOG(MPQ_LOG_DEBUG, "auto timeout expired (%" PRIu64 " < %" PRIu64 ")", expiry, now);
    // Idle flows are expired, then the alarm sets itself again FC_AUTO_TIMEOUT after now, so it
    // keeps ringing for as long as the connection lives.
    mpq_datagram_expire_idle(fc->fc_pub.cp_datagrams, now);
    mpq_alarmset_set(&fc->fc_alset, AL_AUTO_TIMEOUT, now + FC_AUTO_TIMEOUT);
}

void fc_destroy_datagrams(struct full_conn *fc) {
    struct mpq_hash *h = fc->fc_pub.cp_datagrams;
    if (!h) return;
    struct mpq_hash_elem *el;
    // Each flow is removed before it is destroyed, so mpq_hash_first always yields one still in
    // the table and the loop ends when the table is empty.
    while ((el = mpq_hash_first(h))) {
        struct mpq_datagram *dg = static_cast<struct mpq_datagram *>(el->qhe_value);
        mpq_datagram_remove(h, dg);
        mpq_datagram_destroy(dg);
    }
}
