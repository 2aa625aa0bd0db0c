// mpq_enc_sess: the crypto record of one connection (mpq_enc_session) and the
// two operation tables through which the connection reaches it: building the
// client hello, reading the server's replies, the keys, packet protection,
// what was learned about the server. Created and destroyed with the
// connection, which owns it; engine-loop thread only, no lock.
//
// The handshake steps are in mpq_handshake.cc, key derivation and packet
// protection in mpq_packet_protect.cc; this file holds the record and its
// accessors.
#pragma once

#include <openssl/aead.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/wire/mpq_cid.h"
#include "mpq/support/mpq_str.h"

struct c_cert_item;
struct mpq_conn;
struct mpq_engine_public;
struct mpq_gquic2_state;
struct mpq_packet_in;
struct mpq_packet_out;

#define HSK_COMPLETED 2

// es_flags
#define ES_SERVER (1u << 0)  // never set in the client
#define ES_RECV_REJ (1u << 1)
#define ES_RECV_SREJ (1u << 2)
#define ES_FREE_CERT_PTR (1u << 3)  // server side only
#define ES_LOG_SECRETS (1u << 4)
#define ES_GQUIC2 (1u << 5)  // Q050 key schedule
#define ES_PATH_NONCE (1u << 6)  // 'F' packets sealed in the path form (PNON agreed)

// Path ids the path form keeps sequences for (the connection's 32).
#define ES_NONCE_PATHS 32

// Which optional server values arrived (hsk_peer_values.flags).
#define HSET_TCID (1u << 0)
#define HSET_SMHL (1u << 1)
#define HSET_SRST (1u << 2)
#define HSET_IRTT (1u << 3)
#define HOPT_SREJ (1u << 4)  // COPT held SREJ
#define HOPT_NSTP (1u << 5)  // COPT held NSTP
#define HSET_PNON (1u << 6)  // the SHLO accepted the path form

// Handshake status handed to the connection.
enum mpq_hsk_status {
    MPQ_HSK_FAIL = 0,
    MPQ_HSK_OK = 1,
    MPQ_HSK_RESUMED_OK = 2,  // succeeded without any REJ
    MPQ_HSK_RESUMED_FAIL = 3,
};

// Values the client read from the server's messages.
struct hsk_peer_values {
    uint32_t flags;
    uint32_t tcid;
    uint32_t smhl;
    uint32_t mids;
    uint32_t cfcw;
    uint32_t sfcw;
    uint32_t irtt;
    struct mpq_str uaid;
};

// What the client knows of the server configuration.
struct scfg_info {
    unsigned char sscid[16];
    unsigned char orbt[8];
#define SCFG_NONE 0
#define SCFG_NEW 1  // an SCFG arrived and is still to be parsed
#define SCFG_PARSED 2
    uint32_t scfg_flag;
    struct mpq_str sstk;  // source-address token
    struct mpq_str scfg;  // the whole SCFG message as received
};

// The last CRT\xFF value; reference-counted, the last release frees it.
struct compressed_cert {
    size_t len;
    unsigned refcnt;
    unsigned char *buf;  // len bytes, in the same allocation
};
struct compressed_cert *make_compressed_cert(const unsigned char *buf, size_t len);
void compressed_cert_release(struct compressed_cert *ccert);

// AEAD context slots: level, then direction.
enum { ES_KEY_I = 0, ES_KEY_F = 1 };
enum { ES_ENC = 0, ES_DEC = 1 };

#define ES_HIST_SZ 32

struct mpq_enc_session {
    struct mpq_conn *es_conn;
    uint32_t hsk_state;
    uint32_t es_flags;
    uint8_t have_key;         // 0 none, 1 'I', 2 'I' with diversified server key, 3 'F'
    uint8_t es_fs_confirmed;  // a packet under the 'F' key was opened
    struct mpq_cid cid;
    unsigned char priv_key[32];  // X25519, new for every full hello
    unsigned char enc_key_i[16];
    unsigned char dec_key_i[16];
    EVP_AEAD_CTX *es_aead_ctxs[2][2];
    unsigned char enc_key_nonce_i[4];
    unsigned char dec_key_nonce_i[4];
    unsigned char enc_key_nonce_f[4];
    unsigned char dec_key_nonce_f[4];
    struct hsk_peer_values hs_ctx;
    unsigned char nonce_c[32];  // client nonce
    unsigned char srv_pubkey[32];
    unsigned char srst[16];  // stateless-reset token
    struct mpq_str sni;
    struct mpq_str sprof;
    struct compressed_cert *ccert;
    struct mpq_str spubs;  // PUBS of the SCFG
    struct scfg_info *info;
    struct c_cert_item *cert_item;
    struct mpq_engine_public *enpub;
    struct mpq_str *cert_ptr;  // leaf of cert_item
    struct mpq_str chlo;       // last client hello, as sent
    struct mpq_str sno;        // server nonce
    char es_hist[ES_HIST_SZ];  // one letter per event, for debugging
    unsigned es_hist_idx;
    struct mpq_gquic2_state *es_gquic2;  // Q050 keys (ES_GQUIC2), made on first use
    // The path form (ES_PATH_NONCE), per path id: the last unnumbered
    // sequence sealed, and the window of those opened. Kept for the life of
    // the 'F' keys, so a path rebuilt under its old id goes on from them.
    uint64_t es_unnum_sent[ES_NONCE_PATHS];
    struct mpq_seq_window es_unnum_recv[ES_NONCE_PATHS];
    // The numbers each key sealed, per path id (the 'I' key's all under
    // path 0, its nonces carrying no path id); kept for the life of the
    // keys, across a path's close, rebuild and the reuse of its id.
    struct mpq_seal_mark es_seal_i, es_seal_f;
};

// Common table: every version but Q050 (mpq_enc_session_common_gquic_1).
struct enc_session_funcs_common {
    int (*esf_global_init)(int flags);
    void (*esf_global_cleanup)(void);
    const char *(*esf_cipher)(void);
    int (*esf_keysize)(void);
    int (*esf_alg_keysize)(void);
    const char *(*esf_get_sni)(struct mpq_enc_session *);
    int (*esf_encrypt_packet)(struct mpq_enc_session *, struct mpq_engine_public *,
                              struct mpq_conn *, struct mpq_packet_out *);
    int (*esf_decrypt_packet)(struct mpq_enc_session *, struct mpq_engine_public *,
                              struct mpq_conn *, struct mpq_packet_in *);
    STACK_OF(X509) * (*esf_get_server_cert_chain)(struct mpq_enc_session *);
    int (*esf_verify_reset_token)(struct mpq_enc_session *, const unsigned char *, size_t);
    int (*esf_did_sess_resume_succeed)(struct mpq_enc_session *);
    int (*esf_is_sess_resume_enabled)(struct mpq_enc_session *);
    void (*esf_set_conn)(struct mpq_enc_session *, struct mpq_conn *);
};

typedef void (*mpq_sess_resume_f)(struct mpq_conn *, const unsigned char *, size_t);

struct enc_session_funcs_gquic {
    void (*esf_get_hist)(const struct mpq_enc_session *, char buf[ES_HIST_SZ + 1]);
    void (*esf_destroy)(struct mpq_enc_session *);
    int (*esf_is_hsk_done)(struct mpq_enc_session *);
    int (*esf_get_peer_setting)(const struct mpq_enc_session *, uint32_t tag, uint32_t *val);
    int (*esf_get_peer_option)(const struct mpq_enc_session *, uint32_t tag);
    void *esf_server_slot_6;
    void *esf_server_slot_7;
    void *esf_empty_slot_8;
    int (*esf_determine_diversification_key)(struct mpq_enc_session *, const unsigned char *nonce);
    const char *(*esf_get_ua)(struct mpq_enc_session *);
    int (*esf_have_key_gt_one)(struct mpq_enc_session *);
    int (*esf_have_key)(struct mpq_enc_session *);
    void (*esf_set_have_key)(struct mpq_enc_session *, int);
    const unsigned char *(*esf_get_enc_key_i)(struct mpq_enc_session *);
    const unsigned char *(*esf_get_dec_key_i)(struct mpq_enc_session *);
    const unsigned char *(*esf_get_enc_key_nonce_i)(struct mpq_enc_session *);
    const unsigned char *(*esf_get_dec_key_nonce_i)(struct mpq_enc_session *);
    const unsigned char *(*esf_get_enc_key_nonce_f)(struct mpq_enc_session *);
    const unsigned char *(*esf_get_dec_key_nonce_f)(struct mpq_enc_session *);
    struct mpq_enc_session *(*esf_create_client)(struct mpq_conn *, const char *sni,
                                                 struct mpq_engine_public *,
                                                 const unsigned char *sess_resume,
                                                 size_t sess_resume_len, const struct mpq_cid *);
    int (*esf_gen_chlo)(struct mpq_enc_session *, unsigned version, unsigned char *buf,
                        size_t *len);
    int (*esf_handle_chlo_reply)(struct mpq_enc_session *, const unsigned char *data, int len);
    size_t (*esf_mem_used)(struct mpq_enc_session *);
    void (*esf_maybe_dispatch_sess_resume)(struct mpq_enc_session *, mpq_sess_resume_f);
    void (*esf_reset_cid)(struct mpq_enc_session *, const struct mpq_cid *);
};

extern const struct enc_session_funcs_common mpq_enc_session_common_gquic_1;
// Common table of a connection on Q050: its own packet protection
// (mpq_packet_protect_q050.h); the record has ES_GQUIC2 set.
extern const struct enc_session_funcs_common mpq_enc_session_common_gquic_2;
extern const struct enc_session_funcs_gquic mpq_enc_session_gquic_gquic_1;

// Library start-up (the crypto library) and shut-down. 0.
int mpq_handshake_init(int flags);
void mpq_handshake_cleanup(void);

// A new record for a client connection, or NULL: errno EINVAL without a host
// name, or memory shortage. sess_resume is unsupported and must be NULL.
struct mpq_enc_session *mpq_enc_session_create_client(struct mpq_conn *conn, const char *sni,
                                                      struct mpq_engine_public *enpub,
                                                      const unsigned char *sess_resume,
                                                      size_t sess_resume_len,
                                                      const struct mpq_cid *cid);
// Frees the record and all it holds; accepts NULL.
void mpq_enc_session_destroy(struct mpq_enc_session *enc_session);

const char *mpq_enc_session_cipher(void);
int mpq_enc_session_keysize(void);
int mpq_enc_session_alg_keysize(void);
const char *mpq_enc_session_get_sni(struct mpq_enc_session *enc_session);
int mpq_enc_session_is_hsk_done(struct mpq_enc_session *enc_session);
int mpq_enc_session_did_sess_resume_succeed(struct mpq_enc_session *enc_session);
int mpq_enc_session_is_sess_resume_enabled(struct mpq_enc_session *enc_session);
// 0 and the server's value, or -1 when it did not send one (MIDS, CFCW and
// SFCW also when 0). Tags: TCID, SMHL, IRTT, MIDS, CFCW, SFCW.
int mpq_enc_session_get_peer_setting(const struct mpq_enc_session *enc_session, uint32_t tag,
                                     uint32_t *val);
// Whether the server's COPT held SREJ or NSTP (the only tags allowed).
int mpq_enc_session_get_peer_option(const struct mpq_enc_session *enc_session, uint32_t tag);
// 0 when token is the 16-byte SRST the server sent; else -1.
int mpq_enc_session_verify_reset_token(struct mpq_enc_session *enc_session,
                                       const unsigned char *token, size_t len);
void mpq_enc_session_reset_cid(struct mpq_enc_session *enc_session, const struct mpq_cid *cid);
void gquic_esf_set_conn(struct mpq_enc_session *enc_session, struct mpq_conn *conn);
const char *mpq_enc_session_get_ua(struct mpq_enc_session *enc_session);
int mpq_enc_session_have_key(struct mpq_enc_session *enc_session);
void mpq_enc_session_set_have_key(struct mpq_enc_session *enc_session, int val);
int mpq_enc_session_have_key_gt_one(struct mpq_enc_session *enc_session);
const unsigned char *mpq_enc_session_get_enc_key_i(struct mpq_enc_session *enc_session);
const unsigned char *mpq_enc_session_get_dec_key_i(struct mpq_enc_session *enc_session);
const unsigned char *mpq_enc_session_get_enc_key_nonce_i(struct mpq_enc_session *enc_session);
const unsigned char *mpq_enc_session_get_dec_key_nonce_i(struct mpq_enc_session *enc_session);
const unsigned char *mpq_enc_session_get_enc_key_nonce_f(struct mpq_enc_session *enc_session);
const unsigned char *mpq_enc_session_get_dec_key_nonce_f(struct mpq_enc_session *enc_session);
size_t mpq_enc_session_mem_used(struct mpq_enc_session *enc_session);
// The event letters so far, NUL-terminated.
void mpq_get_enc_hist(const struct mpq_enc_session *enc_session, char buf[ES_HIST_SZ + 1]);
// Session resumption is not supported: never dispatches.
void maybe_dispatch_sess_resume(struct mpq_enc_session *enc_session, mpq_sess_resume_f cb);
// 10 when shorter than 4 bytes, else the version index of the leading tag
// (-1 when unknown).
int mpq_sess_resume_version(const unsigned char *data, size_t len);
// A new stack of the accepted chain's certificates (the caller frees it with
// sk_X509_pop_free), or NULL.
STACK_OF(X509) * mpq_enc_session_get_server_cert_chain(struct mpq_enc_session *enc_session);

// Building the client hello and reading the replies (mpq_handshake.cc).
// 0 and *len the message length, or -1 when buf is shorter than 1024 bytes or
// the message does not fit *len.
int mpq_enc_session_gen_chlo(struct mpq_enc_session *enc_session, unsigned version,
                             unsigned char *buf, size_t *len);
// One of enum mpq_hs_result, or a proof failure (-3, -4, other negatives).
int mpq_enc_session_handle_chlo_reply(struct mpq_enc_session *enc_session,
                                      const unsigned char *data, int len);

// Appends one letter to the debugging history.
void mpq_enc_session_hist(struct mpq_enc_session *enc_session, char event);
