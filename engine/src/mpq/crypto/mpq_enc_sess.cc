/*
 * Creates, reads and destroys a client connection's crypto record, and binds those functions into
 * the operation tables the connection calls through. Creation allocates the record and its
 * server-config part and copies the host name. Destruction releases the strings, the compressed
 * certificate, the four AEAD contexts, the certificate item and the Q050 state, then wipes and
 * frees the record. Accessors read what the handshake stored in hs_ctx and the key fields, using
 * presence flags where 0 is a legal value. The two common tables differ only in their packet
 * sealing and opening pair.
 */
#include "mpq/crypto/mpq_enc_sess.h"

#include <openssl/mem.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mpq/crypto/mpq_cert.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/crypto/mpq_packet_protect_q050.h"
#include "mpq/crypto/mpq_tag_msg.h"
#include "mpq/wire/mpq_version.h"

struct compressed_cert *make_compressed_cert(const unsigned char *buf, size_t len) {
    // Header and bytes share one block, so a single free releases both. A zero length still
    // reserves one byte after the header.
    struct compressed_cert *cc =
        static_cast<struct compressed_cert *>(malloc(sizeof(*cc) + (len ? len : 1)));
    if (!cc) return nullptr;
    cc->len = len;
    // The creator holds the first reference.
    cc->refcnt = 1;
    // buf points just past the header, into the same block.
    cc->buf = reinterpret_cast<unsigned char *>(cc + 1);
    if (len) memcpy(cc->buf, buf, len);
    return cc;
}

void compressed_cert_release(struct compressed_cert *ccert) {
    // NULL is accepted; the block is freed only when the count reaches zero.
    if (ccert && --ccert->refcnt == 0) free(ccert);
}

int mpq_handshake_init(int flags) {
    (void)flags;
    mpq_crypto_init();
    return 0;
}

// Nothing to undo: the library start-up has no matching shut-down in this code.
void mpq_handshake_cleanup(void) {}

const char *mpq_enc_session_cipher(void) { return "aes-128-gcm"; }
// Both key sizes are the same GQUIC_KEY_SZ.
int mpq_enc_session_keysize(void) { return GQUIC_KEY_SZ; }
int mpq_enc_session_alg_keysize(void) { return GQUIC_KEY_SZ; }

void mpq_enc_session_hist(struct mpq_enc_session *enc_session, char event) {
    // The index counts every event and the modulo picks the slot, so the 33rd letter overwrites
    // the first.
    enc_session->es_hist[enc_session->es_hist_idx++ % ES_HIST_SZ] = event;
}

void mpq_get_enc_hist(const struct mpq_enc_session *enc_session, char buf[ES_HIST_SZ + 1]) {
    // Example: after 40 events n = 32 and start = 8, so slots 8-31 then 0-7 are copied, oldest
    // first. After 5 events n = 5 and start = 0.
    const unsigned n =
        enc_session->es_hist_idx < ES_HIST_SZ ? enc_session->es_hist_idx : ES_HIST_SZ;
    const unsigned start = enc_session->es_hist_idx - n;
    for (unsigned i = 0; i < n; ++i) buf[i] = enc_session->es_hist[(start + i) % ES_HIST_SZ];
    buf[n] = '\0';
}

// MPQ_LOG_SECRETS asks for key material in the debug log. Only a build made
// with MPQ_DEBUG_LOG_SECRETS honours it; elsewhere the request is refused.
static int want_log_secrets(const struct mpq_cid *cid) {
    const char *s = getenv("MPQ_LOG_SECRETS");
    // Unset, "0", or text that atoi reads as 0 all mean no.
    const int want = s && atoi(s) != 0;
#ifdef MPQ_DEBUG_LOG_SECRETS
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, cid, "will %slog secrets", want ? "" : "not ");
    return want;
#else
    if (want)
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_NOTICE, cid,
                 "MPQ_LOG_SECRETS ignored: this build does not log secrets");
    return 0;
#endif
}

struct mpq_enc_session *mpq_enc_session_create_client(struct mpq_conn *conn, const char *sni,
                                                      struct mpq_engine_public *enpub,
                                                      const unsigned char *sess_resume,
                                                      size_t sess_resume_len,
                                                      const struct mpq_cid *cid) {
    (void)sess_resume;
    (void)sess_resume_len;
    if (!sni) {
        errno = EINVAL;
        return nullptr;
    }
    // calloc zeroes everything, so hsk_state, have_key, flags, the seal marks and the per-path
    // tables all start at zero.
    struct mpq_enc_session *es = static_cast<struct mpq_enc_session *>(calloc(1, sizeof(*es)));
    if (!es) return nullptr;
    es->info = static_cast<struct scfg_info *>(calloc(1, sizeof(*es->info)));
    // On failure both blocks are freed; free(NULL) covers a failed info allocation.
    if (!es->info || mpq_str_setto(&es->sni, sni, strlen(sni)) != 0) {
        free(es->info);
        free(es);
        return nullptr;
    }
    es->es_conn = conn;
    es->enpub = enpub;
    // A NULL cid leaves the zeroed cid in place.
    if (cid) es->cid = *cid;
    // cid is set first so the log line inside want_log_secrets carries it.
    if (want_log_secrets(&es->cid)) es->es_flags |= ES_LOG_SECRETS;
    return es;
}

void mpq_enc_session_destroy(struct mpq_enc_session *enc_session) {
    struct mpq_enc_session *const es = enc_session;
    if (!es) return;
    // Sums the refusals recorded by the 'I' and 'F' seal marks; a single refusal is not reported.
    const uint64_t refused = es->es_seal_i.refused + es->es_seal_f.refused;
    if (refused > 1)
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_WARN, &es->cid,
                 "%llu packets were not sealed under numbers their paths had sealed before",
                 (unsigned long long)refused);
    mpq_str_d(&es->hs_ctx.uaid);
    mpq_str_d(&es->sni);
    mpq_str_d(&es->sprof);
    mpq_str_d(&es->spubs);
    mpq_str_d(&es->chlo);
    mpq_str_d(&es->sno);
    compressed_cert_release(es->ccert);
    // All four contexts: both levels, both directions.
    for (int lev = 0; lev < 2; ++lev)
        for (int dir = 0; dir < 2; ++dir) mpq_gquic_aead_free(&es->es_aead_ctxs[lev][dir]);
    // sstk and scfg live inside info, so they are released before it.
    if (es->info) {
        mpq_str_d(&es->info->sstk);
        mpq_str_d(&es->info->scfg);
        free(es->info);
    }
    free_c_cert_item(es->cert_item);
    mpq_gquic2_free(es);
    // Wipes the keys, private key, nonces and reset token before the memory goes back to the heap.
    // Every pointer in the record is released above because the wipe zeroes them.
    OPENSSL_cleanse(es, sizeof(*es));
    free(es);
}

const char *mpq_enc_session_get_sni(struct mpq_enc_session *enc_session) {
    // Gives an empty string rather than NULL, so callers can print the result directly.
    return enc_session->sni.str ? enc_session->sni.str : "";
}

int mpq_enc_session_is_hsk_done(struct mpq_enc_session *enc_session) {
    return enc_session->hsk_state == HSK_COMPLETED;
}

int mpq_enc_session_did_sess_resume_succeed(struct mpq_enc_session *enc_session) {
    // True until ES_RECV_REJ is set, including before any reply has arrived.
    return !(enc_session->es_flags & ES_RECV_REJ);
}

int mpq_enc_session_is_sess_resume_enabled(struct mpq_enc_session *enc_session) {
    // Needs both the server-config part and a certificate item.
    return enc_session->info && enc_session->cert_item;
}

int mpq_enc_session_get_peer_setting(const struct mpq_enc_session *enc_session, uint32_t tag,
                                     uint32_t *val) {
    const struct hsk_peer_values *hs = &enc_session->hs_ctx;
    // TCID, SMHL and IRTT go by presence flags, so a 0 sent by the server is returned as 0. MIDS,
    // CFCW and SFCW have no flag and use 0 as absent.
    switch (tag) {
        case TAG_TCID:
            if (!(hs->flags & HSET_TCID)) return -1;
            *val = hs->tcid;
            return 0;
        case TAG_SMHL:
            if (!(hs->flags & HSET_SMHL)) return -1;
            *val = hs->smhl;
            return 0;
        case TAG_IRTT:
            if (!(hs->flags & HSET_IRTT)) return -1;
            *val = hs->irtt;
            return 0;
        case TAG_MIDS:
            if (!hs->mids) return -1;
            *val = hs->mids;
            return 0;
        case TAG_CFCW:
            if (!hs->cfcw) return -1;
            *val = hs->cfcw;
            return 0;
        case TAG_SFCW:
            if (!hs->sfcw) return -1;
            *val = hs->sfcw;
            return 0;
        default:
            return -1;
    }
}

int mpq_enc_session_get_peer_option(const struct mpq_enc_session *enc_session, uint32_t tag) {
    switch (tag) {
        case TAG_SREJ:
            return !!(enc_session->hs_ctx.flags & HOPT_SREJ);
        case TAG_NSTP:
            return !!(enc_session->hs_ctx.flags & HOPT_NSTP);
        default:
            // Any other tag is a caller error: it is asserted, and a build without assertions
            // returns 0.
            assert(0);
            return 0;
    }
}

int mpq_enc_session_verify_reset_token(struct mpq_enc_session *enc_session,
                                       const unsigned char *token, size_t len) {
    // The length test comes first, so CRYPTO_memcmp reads exactly the 16 stored bytes, and its
    // time does not depend on where the bytes differ. HSET_SRST keeps the zeroed srst of a fresh
    // record from matching a token of 16 zero bytes.
    if (len == sizeof(enc_session->srst) && (enc_session->hs_ctx.flags & HSET_SRST) &&
        CRYPTO_memcmp(enc_session->srst, token, len) == 0)
        return 0;
    return -1;
}

void mpq_enc_session_reset_cid(struct mpq_enc_session *enc_session, const struct mpq_cid *cid) {
    char cidbuf[2 * MPQ_MAX_CID_LEN + 1];
    // Logged under the old CID before it is replaced. The text has two characters per CID byte,
    // hence the 2 * len precision.
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &enc_session->cid, "changing CID to %.*s",
             2 * (int)cid->len, mpq_cid2str(cid, cidbuf));
    enc_session->cid = *cid;
}

void gquic_esf_set_conn(struct mpq_enc_session *enc_session, struct mpq_conn *conn) {
    enc_session->es_conn = conn;
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &enc_session->cid, "updated conn reference");
}

const char *mpq_enc_session_get_ua(struct mpq_enc_session *enc_session) {
    return enc_session->hs_ctx.uaid.str;
}

int mpq_enc_session_have_key(struct mpq_enc_session *enc_session) { return enc_session->have_key; }

void mpq_enc_session_set_have_key(struct mpq_enc_session *enc_session, int val) {
    // Only the low 8 bits of val are kept.
    enc_session->have_key = (uint8_t)val;
}

int mpq_enc_session_have_key_gt_one(struct mpq_enc_session *enc_session) {
    // A NULL record gives 0. A value above 1 means the diversified 'I' server key or the 'F' key.
    return enc_session && enc_session->have_key > 1;
}

// These getters return pointers into the record, usable while the record lives.
const unsigned char *mpq_enc_session_get_enc_key_i(struct mpq_enc_session *es) {
    return es->enc_key_i;
}
const unsigned char *mpq_enc_session_get_dec_key_i(struct mpq_enc_session *es) {
    return es->dec_key_i;
}
const unsigned char *mpq_enc_session_get_enc_key_nonce_i(struct mpq_enc_session *es) {
    return es->enc_key_nonce_i;
}
const unsigned char *mpq_enc_session_get_dec_key_nonce_i(struct mpq_enc_session *es) {
    return es->dec_key_nonce_i;
}
const unsigned char *mpq_enc_session_get_enc_key_nonce_f(struct mpq_enc_session *es) {
    return es->enc_key_nonce_f;
}
const unsigned char *mpq_enc_session_get_dec_key_nonce_f(struct mpq_enc_session *es) {
    return es->dec_key_nonce_f;
}

size_t mpq_enc_session_mem_used(struct mpq_enc_session *enc_session) {
    const struct mpq_enc_session *const es = enc_session;
    // Counts the byte lengths of the owned strings plus the fixed blocks; heap bookkeeping is not
    // included.
    size_t size = sizeof(*es) + es->hs_ctx.uaid.len + es->sni.len + es->sprof.len + es->spubs.len +
                  es->chlo.len + es->sno.len;
    if (es->ccert) size += es->ccert->len + 16;
    if (es->info) size += sizeof(*es->info) + es->info->sstk.len + es->info->scfg.len;
    return size;
}

void maybe_dispatch_sess_resume(struct mpq_enc_session *enc_session, mpq_sess_resume_f cb) {
    (void)enc_session;
    (void)cb;
}

int mpq_sess_resume_version(const unsigned char *data, size_t len) {
    // Too short to hold a tag.
    if (len < 4) return N_MPQ_VERSIONS;
    uint32_t tag;
    // memcpy reads the tag without an unaligned load, keeping the bytes in host order.
    memcpy(&tag, data, 4);
    return mpq_tag2ver(tag);
}

STACK_OF(X509) * mpq_enc_session_get_server_cert_chain(struct mpq_enc_session *enc_session) {
    const struct c_cert_item *item = enc_session->cert_item;
    // A server record yields no chain here.
    if (enc_session->es_flags & ES_SERVER) return nullptr;
    if (!item) {
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_WARN, &enc_session->cid,
                 "could not find certificates for `%.*s'", (int)enc_session->sni.len,
                 enc_session->sni.str ? enc_session->sni.str : "");
        return nullptr;
    }
    STACK_OF(X509) *chain = sk_X509_new_null();
    if (!chain) return nullptr;
    for (uint32_t i = 0; i < item->count; ++i) {
        // Parsed as DER, and the whole stored length must be the certificate.
        X509 *crt = mpq_bio_to_crt(item->certificates[i].str, item->certificates[i].len, 0);
        // On a parse or push failure, the certificate not yet in the stack is freed on its own
        // (X509_free accepts NULL). Then the stack is freed with every certificate already pushed,
        // so the caller never gets a partial chain.
        if (!crt || !sk_X509_push(chain, crt)) {
            X509_free(crt);
            sk_X509_pop_free(chain, X509_free);
            return nullptr;
        }
    }
    return chain;
}

// Positional initialisers: the order must match the fields of enc_session_funcs_common exactly.
const struct enc_session_funcs_common mpq_enc_session_common_gquic_1 = {
    mpq_handshake_init,
    mpq_handshake_cleanup,
    mpq_enc_session_cipher,
    mpq_enc_session_keysize,
    mpq_enc_session_alg_keysize,
    mpq_enc_session_get_sni,
    gquic_encrypt_packet,
    gquic_decrypt_packet,
    mpq_enc_session_get_server_cert_chain,
    mpq_enc_session_verify_reset_token,
    mpq_enc_session_did_sess_resume_succeed,
    mpq_enc_session_is_sess_resume_enabled,
    gquic_esf_set_conn,
};

// Same entries as the table above except the packet sealing and opening pair, which are the Q050
// ones.
const struct enc_session_funcs_common mpq_enc_session_common_gquic_2 = {
    mpq_handshake_init,
    mpq_handshake_cleanup,
    mpq_enc_session_cipher,
    mpq_enc_session_keysize,
    mpq_enc_session_alg_keysize,
    mpq_enc_session_get_sni,
    gquic2_encrypt_packet,
    gquic2_decrypt_packet,
    mpq_enc_session_get_server_cert_chain,
    mpq_enc_session_verify_reset_token,
    mpq_enc_session_did_sess_resume_succeed,
    mpq_enc_session_is_sess_resume_enabled,
    gquic_esf_set_conn,
};

// Positional like the common tables; the two server slots and the empty slot stay NULL in this
// client table.
const struct enc_session_funcs_gquic mpq_enc_session_gquic_gquic_1 = {
    mpq_get_enc_hist,
    mpq_enc_session_destroy,
    mpq_enc_session_is_hsk_done,
    mpq_enc_session_get_peer_setting,
    mpq_enc_session_get_peer_option,
    nullptr,
    nullptr,
    nullptr,
    determine_diversification_key,
    mpq_enc_session_get_ua,
    mpq_enc_session_have_key_gt_one,
    mpq_enc_session_have_key,
    mpq_enc_session_set_have_key,
    mpq_enc_session_get_enc_key_i,
    mpq_enc_session_get_dec_key_i,
    mpq_enc_session_get_enc_key_nonce_i,
    mpq_enc_session_get_dec_key_nonce_i,
    mpq_enc_session_get_enc_key_nonce_f,
    mpq_enc_session_get_dec_key_nonce_f,
    mpq_enc_session_create_client,
    mpq_enc_session_gen_chlo,
    mpq_enc_session_handle_chlo_reply,
    mpq_enc_session_mem_used,
    maybe_dispatch_sess_resume,
    mpq_enc_session_reset_cid,
};
