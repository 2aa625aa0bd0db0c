// mpq_pacer: spreads one path's packets over time at its congestion
// controller's pacing rate, with a burst allowance of 10 packets. One per send
// controller when pacing is on; the send controller passes the time of each
// tick in (microseconds) and asks before it schedules. Engine-loop thread.
#pragma once

#include <cstdint>

struct mpq_conn_public;

#define MPQ_PACER_BURST 10

#define PA_LAST_SCHED_DELAYED (1u << 0)  // sending was held back
#define PA_DELAYED_ON_TICK_IN (1u << 1)  // ...and already was when this tick began

struct mpq_pacer {
    const struct mpq_conn_public *pa_conn;
    uint64_t pa_next;           // the next packet should not go out before this
    uint64_t pa_last_delayed;   // when making up for a delay began; 0 = none
    uint64_t pa_now;            // time of the current tick
    uint32_t pa_max_intertick;  // clock granularity
    uint32_t pa_burst;          // packets that may still go out unpaced
    uint32_t pa_n_scheduled;    // this tick
    uint32_t pa_flags;
    uint32_t pa_stats_n_scheduled;
};

// Microseconds one full-size packet takes at the controller's pacing rate.
typedef uint64_t (*tx_time_f)(void *ctx);

void mpq_pacer_init(struct mpq_pacer *, const struct mpq_conn_public *, unsigned max_intertick);
void mpq_pacer_cleanup(struct mpq_pacer *);

// Time never goes back within a pacer.
void mpq_pacer_tick_in(struct mpq_pacer *, uint64_t now);
void mpq_pacer_tick_out(struct mpq_pacer *);

// 1 when a packet may be scheduled now; 0 marks the pacer delayed and the
// caller should come back at pa_next.
int mpq_pacer_can_schedule(struct mpq_pacer *, unsigned n_in_flight);
int mpq_pacer_can_schedule_probe(const struct mpq_pacer *, unsigned n_in_flight, uint64_t tx_time);

// n_in_flight counts the packets in flight and those already scheduled.
void mpq_pacer_packet_scheduled(struct mpq_pacer *, unsigned n_in_flight, int in_recovery,
                                tx_time_f tx_time, void *tx_ctx);

// Withdraws the burst allowance.
void mpq_pacer_loss_event(struct mpq_pacer *);

static inline uint64_t mpq_pacer_next_sched(const struct mpq_pacer *pacer) {
    return pacer->pa_next;
}

static inline int mpq_pacer_delayed(const struct mpq_pacer *pacer) {
    return !!(pacer->pa_flags & PA_LAST_SCHED_DELAYED);
}
