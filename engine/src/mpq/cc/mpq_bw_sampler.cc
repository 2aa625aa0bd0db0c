/*
 * Turns ACKs of retransmittable packets into delivery-rate samples. mpq_bw_sampler_packet_sent
 * snapshots the running totals and the reference point of the last acknowledged packet into a
 * pooled state hung on the packet. mpq_bw_sampler_packet_acked compares that snapshot with the
 * totals at ACK time and reuses the same memory as the sample, while mpq_bw_sampler_packet_lost
 * only frees it. The app-limited flag is raised by mpq_bw_sampler_app_limited and lowered by the
 * first ACK of a packet numbered past the phase end.
 */
#include "mpq/cc/mpq_bw_sampler.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "mpq/cc/mpq_cong_ctl.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/support/mpq_util.h"

// Expects a variable named sampler in scope.
#define LOG(level, ...) \
    MPQ_LOG2(MPQLM_BW_SAMPLER, level, mpq_cong_cid(sampler->bws_conn), __VA_ARGS__)

// What the sampler knew when the packet was sent; on a good acknowledgement
// the same memory becomes the sample.
struct bwps_send_state {
    uint64_t total_sent;
    uint64_t total_acked;
    uint64_t total_lost;
    uint64_t last_acked_total_sent;
    uint64_t last_acked_sent_time;
    uint64_t last_acked_packet_time;
    int is_app_limited;
};

// The union lets an acknowledged packet's state be read as a bw_sample without a second
// allocation; packet_size sits outside it, so the overlay leaves it intact.
struct bwp_state {
    union {
        struct bwps_send_state send;
        struct bw_sample sample;
    } u;
    uint16_t packet_size;
};

// A sample goes back to the pool by its own address.
static_assert(offsetof(struct bwp_state, u) == 0, "sample must start the state");

// Starts app-limited with the phase end at 0, so the first acknowledged packet with a number above
// 0 clears the flag.
int mpq_bw_sampler_init(struct mpq_bw_sampler *sampler, struct mpq_conn_public *conn,
                        uint32_t retx_frames) {
    assert(mpq_is_zero(sampler, sizeof(*sampler)));
    sampler->bws_conn = conn;
    sampler->bws_retx_frames = retx_frames;
    sampler->bws_malo = mpq_malo_create(sizeof(struct bwp_state));
    if (!sampler->bws_malo) return -1;
    sampler->bws_flags |= BWS_APP_LIMITED;
    LOG(MPQ_LOG_DEBUG, "init");
    return 0;
}

void mpq_bw_sampler_cleanup(struct mpq_bw_sampler *sampler) {
    if (sampler->bws_malo) {
        mpq_malo_destroy(sampler->bws_malo);
        // Leaving the pointer NULL means a later send finds no pool and takes the abort path
        // below.
        sampler->bws_malo = nullptr;
    }
}

void mpq_bw_sampler_app_limited(struct mpq_bw_sampler *sampler) {
    sampler->bws_flags |= BWS_APP_LIMITED;
    sampler->bws_end_of_app_limited_phase = sampler->bws_last_sent_packno;
    LOG(MPQ_LOG_DEBUG, "app limited, end of limited phase is %llu",
        (unsigned long long)sampler->bws_end_of_app_limited_phase);
}

void mpq_bw_sampler_packet_sent(struct mpq_bw_sampler *sampler, struct mpq_packet_out *packet,
                                uint64_t in_flight) {
    if (packet->po_bwp_state) {
        // One warning per sampler; BWS_WARNED is shared with the ACK-time warning, so whichever
        // fires first silences both.
        if (!(sampler->bws_flags & BWS_WARNED)) {
            sampler->bws_flags |= BWS_WARNED;
            LOG(MPQ_LOG_WARN, "sent: packet %llu already has state",
                (unsigned long long)packet->po_packno);
        }
        return;
    }

    // A packet without a number is never acknowledged or lost; it must not
    // become the packet that ends a phase.
    if (packet->po_packno) sampler->bws_last_sent_packno = packet->po_packno;
    // Packets carrying none of the retx_frames types are neither counted in the totals nor
    // sampled, though a numbered one has already updated bws_last_sent_packno.
    if (!(packet->po_frame_types & sampler->bws_retx_frames)) return;

    const unsigned sent_sz = mpq_cong_packet_size(sampler->bws_conn, packet);
    sampler->bws_total_sent += sent_sz;

    // With nothing in flight the path was idle, and moving the reference point to this packet
    // keeps the quiet time out of later rates. Since total_sent already includes this packet, its
    // own send interval is 0 bytes over 0 microseconds, so its send rate becomes UINT64_MAX.
    if (in_flight == 0) {
        sampler->bws_last_acked_packet_time = packet->po_sent;
        sampler->bws_last_acked_sent_time = packet->po_sent;
        sampler->bws_last_acked_total_sent = sampler->bws_total_sent;
    }

    struct bwp_state *state =
        sampler->bws_malo ? (struct bwp_state *)mpq_malo_get(sampler->bws_malo) : nullptr;
    // Without a state the packet goes unsampled; the connection is aborted only once, as marked by
    // BWS_CONN_ABORTED.
    if (!state) {
        if (!(sampler->bws_flags & BWS_CONN_ABORTED)) {
            sampler->bws_flags |= BWS_CONN_ABORTED;
            LOG(MPQ_LOG_WARN, "aborting connection");
            mpq_cong_abort_conn(sampler->bws_conn, "resources exhausted");
        }
        return;
    }

    state->u.send.total_sent = sampler->bws_total_sent;
    state->u.send.total_acked = sampler->bws_total_acked;
    state->u.send.total_lost = sampler->bws_total_lost;
    state->u.send.is_app_limited = !!(sampler->bws_flags & BWS_APP_LIMITED);
    state->u.send.last_acked_total_sent = sampler->bws_last_acked_total_sent;
    state->u.send.last_acked_sent_time = sampler->bws_last_acked_sent_time;
    state->u.send.last_acked_packet_time = sampler->bws_last_acked_packet_time;
    state->packet_size = (uint16_t)sent_sz;
    packet->po_bwp_state = state;

    LOG(MPQ_LOG_DEBUG, "add info for packet %llu", (unsigned long long)packet->po_packno);
}

struct bw_sample *mpq_bw_sampler_packet_acked(struct mpq_bw_sampler *sampler,
                                              struct mpq_packet_out *packet, uint64_t ack_time) {
    struct bwp_state *const state = (struct bwp_state *)packet->po_bwp_state;
    if (!state) return nullptr;

    // Copied out first because writing the sample fields overwrites the send snapshot in the same
    // union.
    const struct bwps_send_state send = state->u.send;
    sampler->bws_total_acked += state->packet_size;
    sampler->bws_last_acked_total_sent = send.total_sent;
    sampler->bws_last_acked_sent_time = packet->po_sent;
    sampler->bws_last_acked_packet_time = ack_time;
    // Only a packet sent after the app-limited phase ended can close it.
    if ((sampler->bws_flags & BWS_APP_LIMITED) &&
        packet->po_packno > sampler->bws_end_of_app_limited_phase) {
        sampler->bws_flags &= ~BWS_APP_LIMITED;
        LOG(MPQ_LOG_DEBUG, "exit app-limited phase due to packet %llu being acked",
            (unsigned long long)packet->po_packno);
    }

    struct bw_sample *sample = nullptr;
    // 0 means no reference point was recorded when the packet was sent, so no rate can be formed
    // and the state is freed.
    if (send.last_acked_sent_time == 0) goto no_sample;

    {
        uint64_t send_rate;
        // Example: 15000 bytes sent between the reference and this packet over 10000 microseconds
        // gives 15000*8000000/10000 = 12000000 bits per second.
        if (packet->po_sent > send.last_acked_sent_time)
            send_rate = (send.total_sent - send.last_acked_total_sent) * 8000000 /
                        (packet->po_sent - send.last_acked_sent_time);
        else
            send_rate = UINT64_MAX;

        // Equal times would divide by zero in the ACK rate below.
        if (send.last_acked_packet_time >= ack_time) {
            if (!(sampler->bws_flags & BWS_WARNED)) {
                sampler->bws_flags |= BWS_WARNED;
                LOG(MPQ_LOG_WARN,
                    "Time of the previously acked packet (%llu) is is larger than the ack time "
                    "of the current packet (%llu)",
                    (unsigned long long)send.last_acked_packet_time, (unsigned long long)ack_time);
            }
            goto no_sample;
        }
        const uint64_t ack_rate = (sampler->bws_total_acked - send.total_acked) * 8000000 /
                                  (ack_time - send.last_acked_packet_time);

        sample = &state->u.sample;
        sample->next = nullptr;
        // The lower of the send and ACK rates, so a burst sent faster than the path delivers does
        // not inflate the estimate.
        sample->bandwidth = send_rate < ack_rate ? send_rate : ack_rate;
        sample->rtt = ack_time - packet->po_sent;
        sample->is_app_limited = send.is_app_limited;
        // The packet no longer owns the memory; the caller returns it with
        // mpq_bw_sampler_put_sample.
        packet->po_bwp_state = nullptr;
        LOG(MPQ_LOG_DEBUG, "packet %llu acked, bandwidth: %llu bps",
            (unsigned long long)packet->po_packno, (unsigned long long)sample->bandwidth);
        return sample;
    }

no_sample:
    mpq_malo_put(state);
    packet->po_bwp_state = nullptr;
    return nullptr;
}

void mpq_bw_sampler_packet_lost(struct mpq_bw_sampler *sampler, struct mpq_packet_out *packet) {
    struct bwp_state *const state = (struct bwp_state *)packet->po_bwp_state;
    if (!state) return;
    // The loss total is snapshotted into later packets' states but does not enter the rate
    // arithmetic here.
    sampler->bws_total_lost += state->packet_size;
    mpq_malo_put(state);
    packet->po_bwp_state = nullptr;
    LOG(MPQ_LOG_DEBUG, "packet %llu lost, total_lost goes to %llu",
        (unsigned long long)packet->po_packno, (unsigned long long)sampler->bws_total_lost);
}

// Works because the sample sits at offset 0 of its state, as asserted above.
void mpq_bw_sampler_put_sample(struct bw_sample *sample) { mpq_malo_put(sample); }
