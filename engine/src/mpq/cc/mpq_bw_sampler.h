// mpq_bw_sampler: turns the acknowledgements of one path into delivery-rate
// samples for BBR. Each sampled packet carries a small state (po_bwp_state,
// from the sampler's pool) with the totals at its sending; when it is
// acknowledged that state becomes the sample, which the caller returns to the
// pool with mpq_bw_sampler_put_sample. Owned by BBR; engine-loop thread.
#pragma once

#include <cstdint>

struct malo;
struct mpq_conn_public;
struct mpq_packet_out;

#define BWS_CONN_ABORTED (1u << 0)
#define BWS_WARNED (1u << 1)
#define BWS_APP_LIMITED (1u << 2)

struct mpq_bw_sampler {
    struct mpq_conn_public *bws_conn;
    uint64_t bws_total_sent;
    uint64_t bws_total_acked;
    uint64_t bws_total_lost;
    uint64_t bws_last_acked_total_sent;  // total sent recorded by the last acknowledged packet
    uint64_t bws_last_acked_sent_time;
    uint64_t bws_last_acked_packet_time;  // ACK time of the last acknowledged packet
    uint64_t bws_last_sent_packno;
    uint64_t bws_end_of_app_limited_phase;
    struct malo *bws_malo;
    uint32_t bws_retx_frames;
    uint32_t bws_flags;
};

// One delivery-rate sample; bws_next links the samples of one ACK.
struct bw_sample {
    struct bw_sample *next;
    uint64_t bandwidth;  // bits per second
    uint64_t rtt;        // microseconds
    int is_app_limited;
};

// The sampler must be all zero. -1 when the state pool cannot be created.
int mpq_bw_sampler_init(struct mpq_bw_sampler *, struct mpq_conn_public *, uint32_t retx_frames);

// Frees the state pool, and with it every state still hung on a packet.
void mpq_bw_sampler_cleanup(struct mpq_bw_sampler *);

void mpq_bw_sampler_packet_sent(struct mpq_bw_sampler *, struct mpq_packet_out *,
                                uint64_t in_flight);

// The sample this acknowledgement gives, or NULL.
struct bw_sample *mpq_bw_sampler_packet_acked(struct mpq_bw_sampler *, struct mpq_packet_out *,
                                              uint64_t ack_time);

void mpq_bw_sampler_packet_lost(struct mpq_bw_sampler *, struct mpq_packet_out *);

// The sender has nothing to send: samples until the last packet sent now is
// acknowledged are application-limited.
void mpq_bw_sampler_app_limited(struct mpq_bw_sampler *);

void mpq_bw_sampler_put_sample(struct bw_sample *);

static inline uint64_t mpq_bw_sampler_total_acked(const struct mpq_bw_sampler *s) {
    return s->bws_total_acked;
}
