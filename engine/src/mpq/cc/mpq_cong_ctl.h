// mpq_cong_ctl: the congestion-controller interface that every per-path send
// controller drives, and the few connection services the controllers reach
// through the connection's public part. A controller sees one path only: its
// own RTT statistics and its own send controller's events. Engine-loop thread.
//
// Time is whatever the caller passes (microseconds); windows are bytes.
#pragma once

#include <cstdint>

struct mpq_conn_public;
struct mpq_packet_out;
struct mpq_rtt_stats;
struct mpq_cid;

// Every controller counts windows in segments of this size.
#define MPQ_CC_SEGMENT 1460u

// Operations in slot order. Slots marked optional may be NULL; the wrappers
// below skip them.
struct mpq_cong_if {
    void (*cci_init)(void *cong_ctl, struct mpq_conn_public *, uint32_t retx_frames,
                     uint8_t path_id);
    void (*cci_reinit)(void *cong_ctl);
    void (*cci_ack)(void *cong_ctl, struct mpq_packet_out *, unsigned packet_sz, uint64_t now,
                    int app_limited);
    void (*cci_loss)(void *cong_ctl);
    void (*cci_begin_ack)(void *cong_ctl, uint64_t ack_time, uint64_t in_flight);  // optional
    void (*cci_end_ack)(void *cong_ctl, uint64_t in_flight);                       // optional
    void (*cci_sent)(void *cong_ctl, struct mpq_packet_out *, uint64_t in_flight,
                     int app_limited);                                              // optional
    void (*cci_lost)(void *cong_ctl, struct mpq_packet_out *, unsigned packet_sz);  // optional
    void (*cci_timeout)(void *cong_ctl);
    void (*cci_was_quiet)(void *cong_ctl, uint64_t now, uint64_t in_flight);
    uint64_t (*cci_get_cwnd)(void *cong_ctl);
    uint64_t (*cci_pacing_rate)(void *cong_ctl, int in_recovery);  // bytes per second
    void (*cci_cleanup)(void *cong_ctl);
};

static inline void mpq_cong_begin_ack(const struct mpq_cong_if *ci, void *cc, uint64_t ack_time,
                                      uint64_t in_flight) {
    if (ci->cci_begin_ack) ci->cci_begin_ack(cc, ack_time, in_flight);
}

static inline void mpq_cong_end_ack(const struct mpq_cong_if *ci, void *cc, uint64_t in_flight) {
    if (ci->cci_end_ack) ci->cci_end_ack(cc, in_flight);
}

static inline void mpq_cong_sent(const struct mpq_cong_if *ci, void *cc,
                                 struct mpq_packet_out *packet, uint64_t in_flight,
                                 int app_limited) {
    if (ci->cci_sent) ci->cci_sent(cc, packet, in_flight, app_limited);
}

static inline void mpq_cong_lost(const struct mpq_cong_if *ci, void *cc,
                                 struct mpq_packet_out *packet, unsigned packet_sz) {
    if (ci->cci_lost) ci->cci_lost(cc, packet, packet_sz);
}

// Connection services. These are the only places the controllers look into
// the connection's public part; a NULL connection gets harmless answers.

// The RTT statistics of the given path.
struct mpq_rtt_stats *mpq_cong_rtt_stats(struct mpq_conn_public *, uint8_t path_id);

// The connection's ID for log lines, or NULL.
const struct mpq_cid *mpq_cong_cid(const struct mpq_conn_public *);

// One byte from the engine's random source.
unsigned mpq_cong_random_byte(struct mpq_conn_public *);

// Aborts the connection; the controllers use it when they run out of memory.
void mpq_cong_abort_conn(struct mpq_conn_public *, const char *reason);

// Size of the packet on the wire: po_sent_sz once it has been sent, else the
// size its header and frames will take.
unsigned mpq_cong_packet_size(const struct mpq_conn_public *, const struct mpq_packet_out *);
