// mpq_engine: the container of the client's one multipath QUIC connection.
// The engine core creates it with an API record, asks it for the connection,
// hands it every received datagram, processes it on its timer and after
// queuing data, and asks it when the next tick is due. Packets go out in
// batches of mpq_out_spec through the core's packets_out callback, which
// sends each on the socket of the spec's path id.
//
// Engine-loop thread only; nothing is locked. Processing must not be entered
// again from inside one of its own callbacks.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "conn/mpq_out_spec.h"
#include "mpq/conn/mpq_conn.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/engine/mpq_settings.h"

struct mpq_engine;
struct mpq_stream_if;
struct path_manager;

// Sends the datagrams in order; returns how many went out, or a negative
// number. A short count must leave the reason in errno.
typedef int (*mpq_packets_out_f)(void *ctx, const struct mpq_out_spec *specs, unsigned count);

// Whether a datagram from `peer`, received on `local` for path `path_id`,
// may be taken: non-zero yes. The client talks to fixed node addresses, so a
// packet from anywhere else must neither reach the connection nor change
// where a path sends.
typedef int (*mpq_peer_check_f)(void *ctx, void *peer_ctx, uint8_t path_id,
                                const struct sockaddr *local, const struct sockaddr *peer);

struct mpq_engine_api {
    const struct mpq_engine_settings *api_settings;  // NULL: the defaults
    const struct mpq_stream_if *api_stream_if;       // required
    void *api_stream_if_ctx;
    mpq_packets_out_f api_packets_out;  // required
    void *api_packets_out_ctx;
    const struct mpq_shi *api_shi;  // NULL: an in-process shared hash
    void *api_shi_ctx;
    const struct mpq_packout_mem_if *api_pmi;  // NULL: malloc and free
    void *api_pmi_ctx;
    mpq_verify_cert_f api_verify_cert;
    void *api_verify_ctx;
    FILE *api_stats_fh;  // aggregate statistics at destruction; NULL: none
    struct path_manager *api_path_manager;
    // NULL: a packet must come from the remote address of the path its
    // header names (when the path manager knows that path), else from the
    // peer address given at connect.
    mpq_peer_check_f api_peer_check;
    void *api_peer_check_ctx;
};

// Engine flags.
#define ENG_SERVER 1u
#define ENG_COOLDOWN (1u << 7)
#define ENG_PAST_DEADLINE (1u << 8)
#define ENG_CONNS_BY_ADDR (1u << 9)
#define ENG_FORCE_RETRY (1u << 10)
#define ENG_COALESCE (1u << 24)
#define ENG_LOSE_PACKETS (1u << 25)
#define ENG_DTOR (1u << 26)

#define MPQ_MAX_BATCH 1024

// flags: 0 for a client. NULL on failure (logged).
struct mpq_engine *mpq_engine_new(unsigned flags, const struct mpq_engine_api *api);
void mpq_engine_destroy(struct mpq_engine *);

// The one client connection, or NULL. version: an index below 10, else the
// settings' versions. The session-resumption data, token and the last
// pointer are not used.
struct mpq_conn *mpq_engine_connect(struct mpq_engine *, unsigned version,
                                    const struct sockaddr *local, const struct sockaddr *peer,
                                    void *peer_ctx, void *conn_ctx, const char *hostname,
                                    unsigned short base_plpmtu, const unsigned char *sess_resume,
                                    size_t sess_resume_len, const unsigned char *token,
                                    size_t token_sz, void *unused);

// 0 when a connection took a packet, 1 when none did, -1 when the datagram
// was not looked at (no connection) or no record was left.
int mpq_engine_packet_in(struct mpq_engine *, const unsigned char *data, size_t size,
                         const struct sockaddr *local, const struct sockaddr *peer, void *peer_ctx,
                         int ecn);

void mpq_engine_process_conns(struct mpq_engine *);
int mpq_engine_has_unsent_packets(struct mpq_engine *);
// Re-enables sending after a short send and sends what is queued.
void mpq_engine_send_unsent_packets(struct mpq_engine *);
// 0 when no tick is needed; else 1 with the delay in microseconds (0: now,
// negative: overdue).
int mpq_engine_earliest_adv_tick(struct mpq_engine *, int *diff);

// What connections and streams see; the engine core sets enp_sched_mode
// there before connecting.
struct mpq_engine_public *mpq_engine_get_public(struct mpq_engine *);
unsigned mpq_engine_flags(const struct mpq_engine *);
unsigned mpq_engine_n_conns(const struct mpq_engine *);
// Current batch size and its bounds (tests and statistics).
void mpq_engine_batch_sizes(const struct mpq_engine *, unsigned *cur, unsigned *min,
                            unsigned *max);
unsigned mpq_engine_quic_versions(const struct mpq_engine *);
// Tick-queue entries due before now + from_now.
unsigned mpq_engine_count_attq(struct mpq_engine *, int from_now);

