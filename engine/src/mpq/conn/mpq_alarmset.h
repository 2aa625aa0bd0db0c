// mpq_alarmset: the alarms of one connection, 19 fixed slots with an expiry
// and a handler each. Owners arm and disarm slots directly; the connection
// rings the due ones at its tick and takes the earliest armed expiry as its
// next tick time. Times are microseconds the caller passes in. Engine-loop
// thread only.
#pragma once

#include <cstdint>

struct mpq_conn;

enum alarm_id {
    AL_HANDSHAKE,
    AL_RETX_INIT,
    AL_RETX_HSK,
    AL_RETX_APP,
    AL_PING,
    AL_MTU_PROBE,
    AL_IDLE,
    AL_ACK_APP,
    AL_RET_CIDS,
    AL_CID_THROT,
    AL_PATH_CHAL_0,
    AL_PATH_CHAL_1,
    AL_PATH_CHAL_2,
    AL_PATH_CHAL_3,
    AL_SESS_TICKET,
    AL_BLOCKED_KA,
    AL_PACK_TOL,
    AL_AUTO_TIMEOUT,
    AL_PATH0_WATCH,  // path 0 silent too long, or dark and due a probe
    MAX_MPQ_ALARMS
};

// "HANDSHAKE", "RETX_INIT" ... "AUTO_TIMEOUT", "PATH0_WATCH".
extern const char *const mpq_alid2str[MAX_MPQ_ALARMS];

typedef void (*mpq_alarm_cb_f)(enum alarm_id, void *ctx, uint64_t expiry, uint64_t now);

struct mpq_alarmset {
    uint32_t as_armed_set;  // bit per alarm id
    uint64_t as_expiry[MAX_MPQ_ALARMS];
    const struct mpq_conn *as_conn;
    struct {
        mpq_alarm_cb_f callback;
        void *cb_ctx;
    } as_alarms[MAX_MPQ_ALARMS];
};

void mpq_alarmset_init(struct mpq_alarmset *, const struct mpq_conn *);
void mpq_alarmset_init_alarm(struct mpq_alarmset *, enum alarm_id, mpq_alarm_cb_f, void *cb_ctx);

// Rings, lowest id first, the alarms armed on entry whose expiry is before
// now (an expiry equal to now waits). Alarms armed by a handler wait for the
// next call.
void mpq_alarmset_ring_expired(struct mpq_alarmset *, uint64_t now);

// Earliest expiry of the armed alarms and its id (lowest id on a tie); 0 with
// *id untouched when nothing is armed.
uint64_t mpq_alarmset_mintime(const struct mpq_alarmset *, enum alarm_id *id);

static inline void mpq_alarmset_set(struct mpq_alarmset *alset, enum alarm_id id, uint64_t expiry) {
    alset->as_armed_set |= 1u << id;
    alset->as_expiry[id] = expiry;
}

static inline void mpq_alarmset_unset(struct mpq_alarmset *alset, enum alarm_id id) {
    alset->as_armed_set &= ~(1u << id);
}

static inline int mpq_alarmset_is_set(const struct mpq_alarmset *alset, enum alarm_id id) {
    return (alset->as_armed_set >> id) & 1;
}
