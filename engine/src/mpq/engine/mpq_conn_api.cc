/*
 * Forwards engine-core requests to a connection through its operations table cn_if. Each optional
 * slot that is NULL yields a fixed value instead (0, -1 or NULL). The file also holds helpers that
 * give an incoming packet its own data buffer, subtract stats records and make random connection
 * IDs with OpenSSL's RAND_bytes. Some slots are stored untyped and are cast here to the signature
 * they are called with.
 */
#include "mpq/engine/mpq_conn_api.h"

#include <openssl/rand.h>

#include <cassert>
#include <cstring>

#include "mpq/conn/mpq_network_path.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"

const struct mpq_cid *mpq_conn_log_cid(const struct mpq_conn *conn) { return &conn->cn_cid; }

// ci_get_path picks the path for this local address; when no path is returned, the peer context is
// NULL.
void *mpq_conn_get_peer_ctx(struct mpq_conn *conn, const struct sockaddr *local) {
    const struct network_path *np = conn->cn_if->ci_get_path(conn, local);
    return np ? np->np_peer_ctx : nullptr;
}

unsigned char mpq_conn_record_sockaddr(struct mpq_conn *conn, void *peer_ctx,
                                       const struct sockaddr *local, const struct sockaddr *peer) {
    return conn->cn_if->ci_record_addrs(conn, peer_ctx, local, peer);
}

// Takes the path chosen for a NULL local address and points both outputs into it; the return value
// is always 0.
int mpq_conn_get_sockaddr(struct mpq_conn *conn, const struct sockaddr **local,
                          const struct sockaddr **peer) {
    const struct network_path *np = conn->cn_if->ci_get_path(conn, nullptr);
    *local = reinterpret_cast<const struct sockaddr *>(&np->np_local_addr);
    *peer = reinterpret_cast<const struct sockaddr *>(&np->np_peer_addr);
    return 0;
}

// The packet must still borrow its data: copying into a pool buffer of pi_data_sz bytes and
// setting PI_OWN_DATA lets the caller's buffer go. On failure the packet is left unchanged.
int mpq_conn_copy_and_release_pi_data(const struct mpq_conn *conn, struct mpq_engine_public *enpub,
                                      struct mpq_packet_in *pi) {
    assert(!(pi->pi_flags & PI_OWN_DATA));
    void *copy = mpq_mm_get_packet_in_buf(&enpub->enp_mm, pi->pi_data_sz);
    if (!copy) {
        MPQ_LOG2(MPQLM_CONN, MPQ_LOG_WARN, mpq_conn_id(conn),
                 "cannot allocate memory to copy incoming packet data");
        return -1;
    }
    memcpy(copy, pi->pi_data, pi->pi_data_sz);
    pi->pi_data = static_cast<unsigned char *>(copy);
    pi->pi_flags |= PI_OWN_DATA;
    return 0;
}

// cn_version means something only once LSCONN_VER_SET is set.
int mpq_conn_quic_version(const struct mpq_conn *conn) {
    return (conn->cn_flags & LSCONN_VER_SET) ? conn->cn_version : -1;
}
int mpq_conn_crypto_ver(const struct mpq_conn *) { return 0; }
// These calls take no session argument. The session's presence only decides between their answer
// and the NULL or -1 fallback.
const char *mpq_conn_crypto_cipher(const struct mpq_conn *conn) {
    return conn->cn_enc_session ? mpq_enc_session_cipher() : nullptr;
}
int mpq_conn_crypto_keysize(const struct mpq_conn *conn) {
    return conn->cn_enc_session ? mpq_enc_session_keysize() : -1;
}
int mpq_conn_crypto_alg_keysize(const struct mpq_conn *conn) {
    return conn->cn_enc_session ? mpq_enc_session_alg_keysize() : -1;
}
const char *mpq_conn_get_sni(const struct mpq_conn *conn) {
    return conn->cn_enc_session ? mpq_enc_session_get_sni(conn->cn_enc_session) : nullptr;
}
unsigned mpq_conn_n_avail_streams(const struct mpq_conn *conn) {
    return conn->cn_if->ci_n_avail_streams ? conn->cn_if->ci_n_avail_streams(conn) : 0;
}
unsigned mpq_conn_n_pending_streams(const struct mpq_conn *conn) {
    return conn->cn_if->ci_n_pending_streams ? conn->cn_if->ci_n_pending_streams(conn) : 0;
}
unsigned mpq_conn_cancel_pending_streams(struct mpq_conn *conn, unsigned n) {
    return conn->cn_if->ci_cancel_pending_streams ? conn->cn_if->ci_cancel_pending_streams(conn, n)
                                                  : 0;
}
int mpq_conn_is_push_enabled(struct mpq_conn *conn) {
    return conn->cn_if->ci_is_push_enabled ? conn->cn_if->ci_is_push_enabled(conn) : 0;
}
struct mpq_engine_public *mpq_conn_get_engine(struct mpq_conn *conn) {
    return conn->cn_if->ci_get_engine(conn);
}
// Slot 28 is stored untyped and cast to a one-argument void function; an empty slot does nothing.
void mpq_conn_retire_cid(struct mpq_conn *conn) {
    typedef void (*retire_f)(struct mpq_conn *);
    if (conn->cn_if->ci_slot_28) reinterpret_cast<retire_f>(conn->cn_if->ci_slot_28)(conn);
}
int mpq_conn_want_datagram_write(struct mpq_conn *conn, int) {
    // The slot takes a datagram flow, not a connection: flows use
    // mpq_datagram_wantwrite. Nothing here can name a flow.
    if (!conn->cn_if || !conn->cn_if->ci_want_datagram_write) return -1;
    return -1;
}
// Element 0 of ci_slots_49_51 is the setter and element 1 the getter. Empty slots give -1 and 0.
int mpq_conn_set_min_datagram_size(struct mpq_conn *conn, size_t sz) {
    typedef int (*set_f)(struct mpq_conn *, size_t);
    void *slot = conn->cn_if->ci_slots_49_51[0];
    return slot ? reinterpret_cast<set_f>(slot)(conn, sz) : -1;
}
size_t mpq_conn_get_min_datagram_size(struct mpq_conn *conn) {
    typedef size_t (*get_f)(struct mpq_conn *);
    void *slot = conn->cn_if->ci_slots_49_51[1];
    return slot ? reinterpret_cast<get_f>(slot)(conn) : 0;
}
// Treats conn_stats as a flat array of uint64_t, so every field must be a uint64_t. A field that
// is smaller in newer wraps modulo 2^64.
void mpq_conn_stats_diff(const struct conn_stats *newer, const struct conn_stats *older,
                         struct conn_stats *out) {
    const uint64_t *a = reinterpret_cast<const uint64_t *>(newer);
    const uint64_t *b = reinterpret_cast<const uint64_t *>(older);
    uint64_t *o = reinterpret_cast<uint64_t *>(out);
    for (size_t i = 0; i < sizeof(*out) / sizeof(uint64_t); ++i) o[i] = a[i] - b[i];
}

// len must fit cid->idbuf. With len 0 a random 64-bit value picks 8 + r % 33, which is 8 to 40
// bytes; r = 100 gives 8 + 1 = 9.
void mpq_generate_cid(struct mpq_cid *cid, size_t len) {
    if (!len) {
        uint64_t r;
        RAND_bytes(reinterpret_cast<uint8_t *>(&r), sizeof(r));
        len = 8 + r % 33;
    }
    RAND_bytes(cid->idbuf, len);
    cid->len = (uint8_t)len;
}
// Unlike mpq_generate_cid, len 0 here means an empty CID rather than a random length; ctx and conn
// are unused.
void mpq_generate_scid(void *, struct mpq_conn *, struct mpq_cid *cid, unsigned len) {
    if (len)
        mpq_generate_cid(cid, len);
    else
        cid->len = 0;
}
void mpq_generate_cid_gquic(struct mpq_cid *cid) { mpq_generate_cid(cid, 8); }
