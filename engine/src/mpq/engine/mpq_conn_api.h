// mpq_conn_api: the public functions through which the engine core reaches a
// connection, besides the small ones in mpq_conn.h (ID, context, make stream
// and datagram, close, abort, going away, status). Each acts through the
// connection's operations table; optional slots keep fixed results when
// empty. Engine-loop thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "mpq/conn/mpq_conn.h"
#include "mpq/wire/mpq_cid.h"

struct mpq_engine_public;
struct mpq_packet_in;

const struct mpq_cid *mpq_conn_log_cid(const struct mpq_conn *);
void *mpq_conn_get_peer_ctx(struct mpq_conn *, const struct sockaddr *local);
unsigned char mpq_conn_record_sockaddr(struct mpq_conn *, void *peer_ctx,
                                       const struct sockaddr *local, const struct sockaddr *peer);
int mpq_conn_get_sockaddr(struct mpq_conn *, const struct sockaddr **local,
                          const struct sockaddr **peer);
// 0, or -1 when no buffer could be had (the packet must not own its data).
int mpq_conn_copy_and_release_pi_data(const struct mpq_conn *, struct mpq_engine_public *,
                                      struct mpq_packet_in *);
// The agreed version index, -1 before agreement.
int mpq_conn_quic_version(const struct mpq_conn *);
int mpq_conn_crypto_ver(const struct mpq_conn *);
// NULL / -1 without a crypto session.
const char *mpq_conn_crypto_cipher(const struct mpq_conn *);
int mpq_conn_crypto_keysize(const struct mpq_conn *);
int mpq_conn_crypto_alg_keysize(const struct mpq_conn *);
const char *mpq_conn_get_sni(const struct mpq_conn *);
unsigned mpq_conn_n_avail_streams(const struct mpq_conn *);
unsigned mpq_conn_n_pending_streams(const struct mpq_conn *);
unsigned mpq_conn_cancel_pending_streams(struct mpq_conn *, unsigned n);
int mpq_conn_is_push_enabled(struct mpq_conn *);
struct mpq_engine_public *mpq_conn_get_engine(struct mpq_conn *);
void mpq_conn_retire_cid(struct mpq_conn *);
// -1 when the slot is empty.
int mpq_conn_want_datagram_write(struct mpq_conn *, int want);
int mpq_conn_set_min_datagram_size(struct mpq_conn *, size_t sz);
size_t mpq_conn_get_min_datagram_size(struct mpq_conn *);
void mpq_conn_stats_diff(const struct conn_stats *newer, const struct conn_stats *older,
                         struct conn_stats *out);

// len 0: a random length of 8 to 40 bytes.
void mpq_generate_cid(struct mpq_cid *cid, size_t len);
void mpq_generate_scid(void *ctx, struct mpq_conn *, struct mpq_cid *cid, unsigned len);
void mpq_generate_cid_gquic(struct mpq_cid *cid);
