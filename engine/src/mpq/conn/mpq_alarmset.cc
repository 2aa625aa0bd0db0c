/*
 * Keeps one connection's alarms as a bitmask of armed ids, an expiry per id and a handler with its
 * context per id. Init zeroes everything: nothing is armed and no handler is set until init_alarm
 * registers one. Each due alarm is disarmed before its handler runs, so a handler can rearm it.
 */
#include "mpq/conn/mpq_alarmset.h"

#include <cstring>

#include "mpq/conn/mpq_conn.h"
#include "mpq/support/mpq_logger.h"

// Indexed by alarm_id for log lines, so it must follow the enum order.
const char *const mpq_alid2str[MAX_MPQ_ALARMS] = {
    "HANDSHAKE",   "RETX_INIT",   "RETX_HSK",    "RETX_APP",   "PING",        "MTU_PROBE",
    "IDLE",        "ACK_APP",     "RET_CIDS",    "CID_THROT",  "PATH_CHAL_0", "PATH_CHAL_1",
    "PATH_CHAL_2", "PATH_CHAL_3", "SESS_TICKET", "BLOCKED_KA", "PACK_TOL",    "AUTO_TIMEOUT",
    "PATH0_WATCH",
};

void mpq_alarmset_init(struct mpq_alarmset *alset, const struct mpq_conn *conn) {
    memset(alset, 0, sizeof(*alset));
    alset->as_conn = conn;
}

void mpq_alarmset_init_alarm(struct mpq_alarmset *alset, enum alarm_id id, mpq_alarm_cb_f cb,
                             void *cb_ctx) {
    alset->as_alarms[id].callback = cb;
    alset->as_alarms[id].cb_ctx = cb_ctx;
}

void mpq_alarmset_ring_expired(struct mpq_alarmset *alset, uint64_t now) {
    // A copy: what handlers arm now rings next time.
    uint32_t armed = alset->as_armed_set;
    for (unsigned id = 0; id < MAX_MPQ_ALARMS && armed; ++id) {
        const uint32_t bit = 1u << id;
        if ((armed & bit) && alset->as_expiry[id] < now) {
            // Clearing the bit before the call lets a handler that rearms the same id leave it
            // armed.
            alset->as_armed_set &= ~bit;
            MPQ_LOG2(MPQLM_ALARMSET, MPQ_LOG_DEBUG, alset->as_conn ? &alset->as_conn->cn_cid : NULL,
                     "ring expired %s alarm", mpq_alid2str[id]);
            if (alset->as_alarms[id].callback)
                alset->as_alarms[id].callback((enum alarm_id)id, alset->as_alarms[id].cb_ctx,
                                              alset->as_expiry[id], now);
        }
        // Clearing the bit in the copy ends the loop as soon as no armed bit remains.
        armed &= ~bit;
    }
}

uint64_t mpq_alarmset_mintime(const struct mpq_alarmset *alset, enum alarm_id *id) {
    if (!alset->as_armed_set) return 0;
    uint64_t min = UINT64_MAX;
    for (unsigned i = 0; i < MAX_MPQ_ALARMS; ++i)
        if ((alset->as_armed_set & (1u << i)) && alset->as_expiry[i] < min) {
            min = alset->as_expiry[i];
            *id = (enum alarm_id)i;
        }
    return min;
}
