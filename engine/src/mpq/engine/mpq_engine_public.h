// mpq_engine_public: the part of the engine record that connections, streams,
// send controllers and the handshake see. A stand-in holding only what those
// read so far; the engine extends it (fields are only ever added). The engine
// owns it; engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/crypto/mpq_cert.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/engine/mpq_settings.h"

struct path_manager;
struct token_generator;
struct mpq_conn;
struct mpq_crand;

// Packet-buffer memory interface: where sealed packets are written.
struct mpq_packout_mem_if {
    void *(*pmi_allocate)(void *pmi_ctx, void *peer_ctx, void *conn_ctx, unsigned short size,
                          char is_ipv6);
    void (*pmi_release)(void *pmi_ctx, void *peer_ctx, void *buf, char is_ipv6);
    void (*pmi_return)(void *pmi_ctx, void *peer_ctx, void *buf, char is_ipv6);
};

// Shared-hash interface: insert, delete, lookup (see mpq_shared_hash.h).
struct mpq_shi {
    int (*shi_insert)(void *shi_ctx, void *key, unsigned key_sz, void *data, unsigned data_sz,
                      long expiry);
    int (*shi_delete)(void *shi_ctx, const void *key, unsigned key_sz);
    int (*shi_lookup)(void *shi_ctx, const void *key, unsigned key_sz, void **data,
                      unsigned *data_sz);
};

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
    struct token_generator *enp_tokgen;
    const struct mpq_shi *enp_shi;
    void *enp_shi_ctx;
    mpq_verify_cert_f enp_verify_cert;  // api_verify_cert; NULL: none
    void *enp_verify_ctx;
    // Pinned keys or trust anchors the server's leaf must match; NULL or
    // empty: the proof alone decides.
    const struct mpq_cert_trust *enp_cert_trust;
    const struct mpq_packout_mem_if *enp_pmi;
    void *enp_pmi_ctx;
    uint64_t enp_last_warning[N_WARNING_TYPES];
    struct mpq_crand *enp_crand;
    // Queues the connection for a tick at tick_time (the engine's
    // mpq_engine_add_conn_to_attq); may be NULL.
    void (*enp_add_conn_to_attq)(struct mpq_engine_public *, struct mpq_conn *, uint64_t tick_time,
                                 unsigned reason);
    // Puts the connection into the tickable queue (the engine's
    // mpq_engine_add_conn_to_tickable); may be NULL.
    void (*enp_add_conn_to_tickable)(struct mpq_engine_public *, struct mpq_conn *);
    // The engine may send now (not blocked by a full socket); NULL: it may.
    int (*enp_can_send)(struct mpq_engine_public *);
    // The engine core's path manager and scheduling mode (255, 6 or 0), which
    // every connection the engine makes uses.
    struct path_manager *enp_path_manager;
    int32_t enp_sched_mode;
    // ENPUB_* below; set by the engine.
    unsigned enp_flags;
    // No-progress time-out and MTU probe timer, in microseconds.
    uint64_t enp_noprog_timeout;
    uint64_t enp_mtu_probe_timer;
};

#define ENPUB_PROC (1u << 0)      // inside a processing pass or a send-again call
#define ENPUB_CAN_SEND (1u << 1)  // the socket takes datagrams

// Where sealed buffers go back to; NULL without a memory interface.
static inline mpq_release_enc_f mpq_engine_pmi_release(const struct mpq_engine_public *enpub) {
    return enpub->enp_pmi ? enpub->enp_pmi->pmi_release : nullptr;
}

static inline void mpq_engine_add_conn_to_attq(struct mpq_engine_public *enpub,
                                               struct mpq_conn *conn, uint64_t tick_time,
                                               unsigned reason) {
    if (enpub->enp_add_conn_to_attq) enpub->enp_add_conn_to_attq(enpub, conn, tick_time, reason);
}

static inline void mpq_engine_add_conn_to_tickable(struct mpq_engine_public *enpub,
                                                   struct mpq_conn *conn) {
    if (enpub->enp_add_conn_to_tickable) enpub->enp_add_conn_to_tickable(enpub, conn);
}
