// mpq_engine_public: the part of the engine that connections, streams and
// send controllers see. Stand-in record holding only what the send
// controllers use (pools, settings, sealed-buffer release, warning times,
// random bytes, the tick-queue request); the engine extends it, never
// replaces it. Engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/mpq_mm.h"
#include "mpq/mpq_packet_out.h"
#include "mpq/mpq_settings.h"

struct mpq_conn;
struct mpq_crand;

// Warnings a connection logs at most once a day per engine.
enum enpub_warning {
    WT_ACKPARSE_MINI,
    WT_ACKPARSE_FULL,
    WT_NO_POISON,
    N_WARNING_TYPES,
};

#define WARNING_INTERVAL (24ull * 3600 * 1000000)

struct mpq_engine_public {
    struct mpq_mm enp_mm;
    struct mpq_engine_settings enp_settings;
    uint64_t enp_last_warning[N_WARNING_TYPES];
    mpq_release_enc_f enp_pmi_release;  // packet-memory interface: sealed buffers
    void *enp_pmi_ctx;
    struct mpq_crand *enp_crand;
    // Queues the connection for a tick at tick_time (the engine's
    // mpq_engine_add_conn_to_attq); may be NULL.
    void (*enp_add_conn_to_attq)(struct mpq_engine_public *, struct mpq_conn *, uint64_t tick_time,
                                 unsigned reason);
};

static inline void mpq_engine_add_conn_to_attq(struct mpq_engine_public *enpub,
                                               struct mpq_conn *conn, uint64_t tick_time,
                                               unsigned reason) {
    if (enpub->enp_add_conn_to_attq) enpub->enp_add_conn_to_attq(enpub, conn, tick_time, reason);
}
