/*
 * Works out when the next paced packet of a path may go out. Each tick the send controller calls
 * tick_in with the time, asks can_schedule before each packet, reports each one to
 * packet_scheduled, then calls tick_out. The PA_* flags carry the state of being held back across
 * ticks. Burst tokens let packets out unpaced: they are refilled when nothing is in flight outside
 * recovery and withdrawn on a loss.
 */
#include "mpq/cc/mpq_pacer.h"

#include <cassert>
#include <cstring>

#include "mpq/cc/mpq_cong_ctl.h"
#include "mpq/support/mpq_logger.h"

#define LOG(level, ...) MPQ_LOG2(MPQLM_PACER, level, mpq_cong_cid(pacer->pa_conn), __VA_ARGS__)

void mpq_pacer_init(struct mpq_pacer *pacer, const struct mpq_conn_public *conn,
                    unsigned max_intertick) {
    memset(pacer, 0, sizeof(*pacer));
    pacer->pa_conn = conn;
    pacer->pa_max_intertick = max_intertick;
    pacer->pa_burst = MPQ_PACER_BURST;
    LOG(MPQ_LOG_DEBUG, "initialized");
}

void mpq_pacer_cleanup(struct mpq_pacer *pacer) {
    LOG(MPQ_LOG_DEBUG, "scheduled calls: %u", pacer->pa_stats_n_scheduled);
}

void mpq_pacer_tick_in(struct mpq_pacer *pacer, uint64_t now) {
    assert(now >= pacer->pa_now);
    pacer->pa_now = now;
    // Remembers that the tick began already held back, so tick_out can tell whether this tick
    // scheduled anything.
    if (pacer->pa_flags & PA_LAST_SCHED_DELAYED) pacer->pa_flags |= PA_DELAYED_ON_TICK_IN;
    pacer->pa_n_scheduled = 0;
}

void mpq_pacer_tick_out(struct mpq_pacer *pacer) {
    // A tick that began delayed, scheduled nothing and whose pa_next has already passed leaves a
    // stale delay, so the delayed state is dropped.
    if ((pacer->pa_flags & PA_DELAYED_ON_TICK_IN) && pacer->pa_n_scheduled == 0 &&
        pacer->pa_next < pacer->pa_now) {
        pacer->pa_flags &= ~PA_LAST_SCHED_DELAYED;
        LOG(MPQ_LOG_DEBUG, "tick passed without scheduled packets: reset delayed flag");
    }
    pacer->pa_flags &= ~PA_DELAYED_ON_TICK_IN;
}

int mpq_pacer_can_schedule(struct mpq_pacer *pacer, unsigned n_in_flight) {
    int can;
    if (pacer->pa_burst > 0 || n_in_flight == 0)
        can = 1;
    else if (pacer->pa_next > pacer->pa_now + pacer->pa_max_intertick) {
        pacer->pa_flags |= PA_LAST_SCHED_DELAYED;
        can = 0;
    } else
        can = 1;
    LOG(MPQ_LOG_DEBUG, "%s: %d", __func__, can);
    return can;
}

int mpq_pacer_can_schedule_probe(const struct mpq_pacer *pacer, unsigned n_in_flight,
                                 uint64_t tx_time) {
    return pacer->pa_burst > 1 || n_in_flight == 0 || pacer->pa_next > pacer->pa_now + tx_time / 2;
}

void mpq_pacer_packet_scheduled(struct mpq_pacer *pacer, unsigned n_in_flight, int in_recovery,
                                tx_time_f tx_time, void *tx_ctx) {
    ++pacer->pa_n_scheduled;
    ++pacer->pa_stats_n_scheduled;

    if (n_in_flight == 0 && !in_recovery) {
        pacer->pa_burst = MPQ_PACER_BURST;
        LOG(MPQ_LOG_DEBUG, "%s: replenish tokens: %u", __func__, pacer->pa_burst);
    }

    // A token sends unpaced and clears the delay state; pa_next 0 makes the next paced packet
    // start from now.
    if (pacer->pa_burst > 0) {
        --pacer->pa_burst;
        pacer->pa_flags &= ~PA_LAST_SCHED_DELAYED;
        pacer->pa_next = 0;
        pacer->pa_last_delayed = 0;
        LOG(MPQ_LOG_DEBUG, "%s: tokens: %u", __func__, pacer->pa_burst);
        return;
    }

    const uint64_t cost = tx_time(tx_ctx);
    // While delayed, pa_next advances by the cost from its old value rather than from now, so
    // held-back packets catch up. Once the schedule is no longer behind now, or the delay began
    // more than one cost ago (app limited), delayed mode ends.
    if (pacer->pa_flags & PA_LAST_SCHED_DELAYED) {
        pacer->pa_next += cost;
        const int making_up = pacer->pa_next <= pacer->pa_now;
        const int app_limited =
            pacer->pa_last_delayed != 0 && pacer->pa_last_delayed + cost <= pacer->pa_now;
        LOG(MPQ_LOG_DEBUG, "making up: %d; app limited; %d", making_up, app_limited);
        if (making_up && !app_limited)
            pacer->pa_last_delayed = pacer->pa_now;
        else {
            pacer->pa_flags &= ~PA_LAST_SCHED_DELAYED;
            pacer->pa_last_delayed = 0;
        }
    } else {
        // pa_next is one cost after the later of the old pa_next and now, so idle time earns no
        // credit: pa_next 900, now 1000, cost 120 gives 1120.
        const uint64_t a = pacer->pa_next + cost, b = pacer->pa_now + cost;
        pacer->pa_next = a > b ? a : b;
    }
    LOG(MPQ_LOG_DEBUG, "next_sched is set to %lld usec from now",
        (long long)(pacer->pa_next - pacer->pa_now));
}

void mpq_pacer_loss_event(struct mpq_pacer *pacer) {
    pacer->pa_burst = 0;
    LOG(MPQ_LOG_DEBUG, "%s: tokens: %u", __func__, pacer->pa_burst);
}
