/*
 * Protects and opens gQUIC packets. determine_keys expands a shared secret into the initial or
 * forward-secure AES-128-GCM contexts, and the diversification routines rederive the initial
 * decrypt key from a server nonce. gquic_encrypt_buf and mpq_enc_session_decrypt choose, from the
 * session's have_key state and flags, among four modes: null hashing, plain AEAD, a path-aware
 * AEAD that can carry a sequence for unnumbered packets, and a cleartext mode with a fixed
 * trailer. gquic_encrypt_packet and gquic_decrypt_packet add buffer handling. They also keep seal
 * marks and sequence windows that stop a nonce from sealing two different packets and a sequence
 * from being accepted twice.
 */
#include "mpq/crypto/mpq_packet_protect.h"

#include <openssl/err.h>
#include <openssl/mem.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "mpq/wire/mpq_cid.h"
#include "mpq/conn/mpq_conn_glue.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/crypto/mpq_fnv.h"
#include "mpq/crypto/mpq_packet_protect_int.h"
#include "mpq/crypto/mpq_packet_protect_q050.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/support/mpq_str.h"

// Labels with their terminating zero byte.
static const char LABEL_I[] = "QUIC key expansion";                 // 19
static const char LABEL_F[] = "QUIC forward secure key expansion";  // 34
// sizeof of each label counts its zero byte, which expand_keys copies into the info;
// mpq_gquic_diversify passes this one with sizeof - 1, dropping it.
static const char LABEL_DIV[] = "QUIC key diversification";         // 24, no zero byte

// Appended by cleartext sealing and looked for by has_cleartext_trailer; cleartext opening strips
// this many bytes without comparing them.
static const unsigned char CLEARTEXT_TRAILER[GQUIC_CLEARTEXT_TRAILER_SZ] = {0xFF, 0xFF, 0xFF, 0xFF};

// Secret-bearing lines exist only in a build made for debugging the key
// schedule against a server; a normal build has no code that prints them.
#ifdef MPQ_DEBUG_LOG_SECRETS
#include "mpq/support/mpq_util.h"
// Even in the debugging build a line is printed only for sessions whose flags include
// ES_LOG_SECRETS.
#define LOG_SECRET(es, ...)                                                    \
    do {                                                                       \
        if ((es)->es_flags & ES_LOG_SECRETS)                                   \
            MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &(es)->cid, __VA_ARGS__); \
    } while (0)
#else
// The empty form discards its arguments, so mpq_get_bin_str is never referenced and its header is
// not needed.
#define LOG_SECRET(es, ...) \
    do {                    \
    } while (0)
#endif

// A null string counts as length 0 and put_str copies nothing for it, so an absent config,
// certificate or server nonce simply drops out of the concatenation.
static size_t str_len(const struct mpq_str *s) { return s ? s->len : 0; }

static unsigned char *put_str(unsigned char *p, const struct mpq_str *s) {
    if (s && s->len) {
        memcpy(p, s->str, s->len);
        p += s->len;
    }
    return p;
}

// The key expansion with IVs of iv_len bytes and, when c_hp and s_hp are
// given, the two header-protection keys after them (Q050).
static int expand_keys(int forward_secure, const struct mpq_kdf_input *in, unsigned char *c_key,
                       unsigned char *s_key, uint16_t iv_len, unsigned char *c_iv,
                       unsigned char *s_iv, unsigned char *c_hp, unsigned char *s_hp) {
    // Info is label (with zero byte), connection id, CHLO, server config and certificate, in that
    // order; e.g. the 19-byte initial label, an 8-byte id, a 1000-byte CHLO and no config or cert
    // give info_len 1027.
    const char *label = forward_secure ? LABEL_F : LABEL_I;
    const size_t label_len = forward_secure ? sizeof(LABEL_F) : sizeof(LABEL_I);
    const size_t cid_len = in->cid ? in->cid->len : 0;
    const size_t info_len =
        label_len + cid_len + str_len(in->chlo) + str_len(in->scfg) + str_len(in->cert);
    unsigned char *info = static_cast<unsigned char *>(malloc(info_len));
    if (!info) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_WARN, "cannot allocate memory for hkdf_input");
        return -1;
    }
    // The salt is the 32-byte client nonce followed by the server nonce, if there is one.
    const size_t salt_len = 32 + str_len(in->sno);
    unsigned char *salt = static_cast<unsigned char *>(malloc(salt_len));
    if (!salt) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_WARN, "cannot allocate memory for nonce_c");
        free(info);
        return -1;
    }
    unsigned char *p = info;
    memcpy(p, label, label_len);
    p += label_len;
    if (cid_len) {
        memcpy(p, in->cid->idbuf, cid_len);
        p += cid_len;
    }
    p = put_str(p, in->chlo);
    p = put_str(p, in->scfg);
    p = put_str(p, in->cert);
    memcpy(salt, in->nonce_c, 32);
    put_str(salt + 32, in->sno);

    MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG,
             "export_key_material '%c': hkdf_input %zu bytes, nonce %zu bytes",
             forward_secure ? 'F' : 'I', info_len, salt_len);
    // The 32-byte shared secret is the input key; outputs are the two keys, the two iv_len-byte
    // IVs and, when c_hp and s_hp are given, the header-protection keys. Both buffers are freed
    // whatever the result.
    const int rc =
        mpq_export_key_material(in->shared, 32, salt, salt_len, info, info_len, GQUIC_KEY_SZ, c_key,
                                GQUIC_KEY_SZ, s_key, iv_len, c_iv, iv_len, s_iv, 0, nullptr, c_hp,
                                s_hp);
    free(salt);
    free(info);
    return rc;
}

int mpq_gquic_expand_keys(int forward_secure, const struct mpq_kdf_input *in,
                          unsigned char c_key[GQUIC_KEY_SZ], unsigned char s_key[GQUIC_KEY_SZ],
                          unsigned char c_iv[GQUIC_IV_SZ], unsigned char s_iv[GQUIC_IV_SZ]) {
    // Classic form: GQUIC_IV_SZ-byte IVs and no header-protection keys.
    return expand_keys(forward_secure, in, c_key, s_key, GQUIC_IV_SZ, c_iv, s_iv, nullptr,
                       nullptr);
}

int mpq_gquic_expand_keys_q050(int forward_secure, const struct mpq_kdf_input *in,
                               unsigned char c_key[GQUIC_KEY_SZ], unsigned char s_key[GQUIC_KEY_SZ],
                               unsigned char c_iv[12], unsigned char s_iv[12],
                               unsigned char c_hp[GQUIC_KEY_SZ], unsigned char s_hp[GQUIC_KEY_SZ]) {
    // Q050 form: 12-byte IVs plus the two header-protection keys.
    return expand_keys(forward_secure, in, c_key, s_key, 12, c_iv, s_iv, c_hp, s_hp);
}

void mpq_gquic_diversify(const unsigned char key[GQUIC_KEY_SZ], const unsigned char iv[GQUIC_IV_SZ],
                         const unsigned char nonce[32], unsigned char new_key[GQUIC_KEY_SZ],
                         unsigned char new_iv[GQUIC_IV_SZ]) {
    // The input key material is key followed by IV, the salt is the 32-byte nonce, and the output
    // is a new key and IV; ikm is wiped afterwards.
    unsigned char ikm[GQUIC_KEY_SZ + GQUIC_IV_SZ];
    memcpy(ikm, key, GQUIC_KEY_SZ);
    memcpy(ikm + GQUIC_KEY_SZ, iv, GQUIC_IV_SZ);
    mpq_export_key_material(ikm, sizeof(ikm), nonce, 32,
                            reinterpret_cast<const unsigned char *>(LABEL_DIV),
                            sizeof(LABEL_DIV) - 1, 0, nullptr, GQUIC_KEY_SZ, new_key, 0, nullptr,
                            GQUIC_IV_SZ, new_iv, 0, nullptr, nullptr, nullptr);
    OPENSSL_cleanse(ikm, sizeof(ikm));
}

int mpq_gquic_aead_set_key(EVP_AEAD_CTX **ctx, const unsigned char key[GQUIC_KEY_SZ]) {
    // An existing context is reinitialised in place so the pointer the session holds stays valid;
    // on failure it is zeroed and the BoringSSL error queue is cleared so no stale error reaches
    // later calls.
    if (*ctx) {
        EVP_AEAD_CTX_cleanup(*ctx);
        if (EVP_AEAD_CTX_init(*ctx, EVP_aead_aes_128_gcm(), key, GQUIC_KEY_SZ, GQUIC_AEAD_TAG_SZ,
                              nullptr) != 1) {
            ERR_clear_error();
            EVP_AEAD_CTX_zero(*ctx);
            return -1;
        }
        return 0;
    }
    *ctx = EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), key, GQUIC_KEY_SZ, GQUIC_AEAD_TAG_SZ);
    if (!*ctx) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}

void mpq_gquic_aead_free(EVP_AEAD_CTX **ctx) {
    // Nulling the pointer makes a later set_key allocate a new context.
    EVP_AEAD_CTX_free(*ctx);
    *ctx = nullptr;
}

void mpq_gquic_nonce(const unsigned char iv[GQUIC_IV_SZ], uint64_t packno, uint8_t path_id,
                     unsigned char nonce[GQUIC_AEAD_NONCE_SZ]) {
    // The nonce is the IV followed by eight little-endian bytes of packno with path_id in the top
    // byte; e.g. packno 5 on path 2 appends 05 00 00 00 00 00 00 02. The number must fit in 56
    // bits so the path byte does not overlap it.
    assert(packno < 1ull << 56);
    const uint64_t v = packno | (uint64_t)path_id << 56;
    memcpy(nonce, iv, GQUIC_IV_SZ);
    for (int i = 0; i < 8; ++i) nonce[GQUIC_IV_SZ + i] = (unsigned char)(v >> (8 * i));
}

uint64_t mpq_gquic_nonce_value(uint64_t packno, uint64_t unnumbered_seq) {
    // Unnumbered packets (packno 0) use their sequence with GQUIC_UNNUMBERED_BIT set, so their
    // nonces differ from those of numbered packets, which path_seal and path_open keep below that
    // bit.
    return packno ? packno : GQUIC_UNNUMBERED_BIT | unnumbered_seq;
}

// Reports whether seq was already accepted: top itself, any marked bit, and anything more than 64
// behind top, which the window can no longer tell apart and so treats as seen; e.g. top 100, seq
// 97 gives back 3 and tests bit 2.
int mpq_seq_window_seen(const struct mpq_seq_window *w, uint64_t seq) {
    if (seq > w->top) return 0;
    if (seq == w->top) return 1;
    const uint64_t back = w->top - seq;
    return back > 64 || ((w->below >> (back - 1)) & 1);
}

void mpq_seq_window_add(struct mpq_seq_window *w, uint64_t seq) {
    // Bit k - 1 of `below` stands for top - k.
    if (seq > w->top) {
        const uint64_t shift = seq - w->top;
        // A first sequence (top 0) or a jump of more than 64 leaves nothing earlier in range.
        // Otherwise the bits move up by shift and the old top becomes bit shift - 1; e.g. top 10,
        // add 13: the bit for 9 moves from 0 to 3, and bit 2 marks 10. A shift of 64 is
        // special-cased because shifting by 64 is undefined.
        if (w->top == 0 || shift > 64)
            w->below = 0;
        else
            w->below = (shift == 64 ? 0 : w->below << shift) | 1ull << (shift - 1);
        w->top = seq;
    } else if (seq < w->top && w->top - seq <= 64) {
        w->below |= 1ull << (w->top - seq - 1);
    }
}

// Reads GQUIC_UNNUMBERED_SEQ_SZ bytes big-endian; put_be48 writes the low bytes of v in the same
// order and drops the higher ones.
static uint64_t get_be48(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < GQUIC_UNNUMBERED_SEQ_SZ; ++i) v = v << 8 | p[i];
    return v;
}

static void put_be48(unsigned char *p, uint64_t v) {
    for (int i = GQUIC_UNNUMBERED_SEQ_SZ - 1; i >= 0; --i, v >>= 8) p[i] = (unsigned char)v;
}

long mpq_gquic_path_seal(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, uint64_t *last_seq, const unsigned char *header,
                         size_t header_len, const unsigned char *payload, size_t payload_len,
                         unsigned char *out, size_t out_size) {
    // Numbered packets take the ordinary AEAD path; a number at or above GQUIC_UNNUMBERED_BIT is
    // refused so it cannot match a sequence nonce.
    if (packno) {
        if (packno >= GQUIC_UNNUMBERED_BIT) return -1;
        return mpq_gquic_aead_seal(ctx, iv, path_id, packno, header, header_len, payload,
                                   payload_len, out, out_size);
    }
    const size_t ad_len = header_len + GQUIC_UNNUMBERED_SEQ_SZ;
    // The counter is checked before it is incremented. The sequence is used up even if encryption
    // below fails, so it is never sealed twice.
    if (!ctx || *last_seq >= GQUIC_UNNUMBERED_SEQ_MAX ||
        ad_len + payload_len + GQUIC_AEAD_TAG_SZ > out_size)
        return -1;
    const uint64_t seq = ++*last_seq;
    unsigned char nonce[GQUIC_AEAD_NONCE_SZ];
    mpq_gquic_nonce(iv, mpq_gquic_nonce_value(0, seq), path_id, nonce);
    // Header and sequence together are the associated data, so the sequence travels in clear right
    // after the header but is authenticated.
    memmove(out, header, header_len);
    put_be48(out + header_len, seq);
    size_t len = out_size - ad_len;
    if (mpq_aes_aead_enc(ctx, out, ad_len, nonce, sizeof(nonce), payload, payload_len, out + ad_len,
                         &len) != 0)
        return -1;
    return (long)(ad_len + len);
}

long mpq_gquic_path_open(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, struct mpq_seq_window *window,
                         const unsigned char *packet, size_t *header_len, size_t payload_len,
                         unsigned char *out, size_t out_size) {
    if (packno) {
        if (packno >= GQUIC_UNNUMBERED_BIT) return -1;
        return mpq_gquic_aead_open(ctx, iv, path_id, packno, packet, *header_len, payload_len, out,
                                   out_size);
    }
    // The payload must hold at least the sequence and the tag.
    if (!ctx || payload_len < GQUIC_UNNUMBERED_SEQ_SZ + GQUIC_AEAD_TAG_SZ ||
        *header_len + payload_len > out_size)
        return -1;
    const size_t ad_len = *header_len + GQUIC_UNNUMBERED_SEQ_SZ;
    const uint64_t seq = get_be48(packet + *header_len);
    // Sequence 0 is refused; an empty window (top 0) would otherwise report it as already seen.
    if (seq == 0) return -1;
    unsigned char nonce[GQUIC_AEAD_NONCE_SZ];
    mpq_gquic_nonce(iv, mpq_gquic_nonce_value(0, seq), path_id, nonce);
    size_t len = out_size - ad_len;
    if (mpq_aes_aead_dec(ctx, packet, ad_len, nonce, sizeof(nonce), packet + ad_len,
                         payload_len - GQUIC_UNNUMBERED_SEQ_SZ, out + ad_len, &len) != 0)
        return -1;
    // Checked once the packet proved genuine: a forged sequence moves nothing.
    if (mpq_seq_window_seen(window, seq)) return -2;
    mpq_seq_window_add(window, seq);
    // On success the header grows by the sequence bytes, so the caller sees the sequence as header
    // and the plaintext after it.
    memcpy(out, packet, ad_len);
    *header_len = ad_len;
    return (long)(ad_len + len);
}

// Takes the first 8 bytes of the trailing AEAD tag as a fingerprint of the sealed bytes; 0 becomes
// 1 so that 0 can mean no tag recorded.
uint64_t mpq_gquic_seal_tag(const unsigned char *sealed, size_t len) {
    uint64_t t = 0;
    if (len >= GQUIC_AEAD_TAG_SZ)
        for (int i = 0; i < 8; ++i) t = t << 8 | sealed[len - GQUIC_AEAD_TAG_SZ + i];
    return t ? t : 1;
}

// Allows a sealing only if it cannot reuse a nonce on different bytes. A number above the path's
// top is new and raises top. A number at or below top passes only when prev_tag is set and the new
// tag equals it; e.g. with top 7, packet 8 passes, and packet 5 again passes only with a matching
// tag.
int mpq_seal_mark_take(struct mpq_seal_mark *m, uint8_t path_id, uint64_t packno, uint64_t tag,
                       uint64_t prev_tag) {
    // Path ids beyond the array are counted as refused.
    if (path_id >= MPQ_SEAL_PATHS) {
        ++m->refused;
        return 0;
    }
    if (packno > m->top[path_id]) {
        m->top[path_id] = packno;
        return 1;
    }
    if (prev_tag && tag == prev_tag) return 1;
    ++m->refused;
    return 0;
}

static void null_hash(const char *sender, const unsigned char *header, size_t header_len,
                      const unsigned char *payload, size_t payload_len,
                      unsigned char out[GQUIC_NULL_HASH_SZ]) {
    // 128-bit FNV-1a over header, payload and the 6-character sender name, serialised to
    // GQUIC_NULL_HASH_SZ bytes; the name makes the two directions hash differently.
    const struct mpq_uint128 h =
        mpq_fnv1a_128_3(header, header_len, payload, payload_len, sender, 6);
    mpq_serialize_fnv128_short(h, out);
}

long mpq_gquic_null_seal(const char *sender, const unsigned char *header, size_t header_len,
                         const unsigned char *payload, size_t payload_len, unsigned char *out,
                         size_t out_size) {
    // Output layout is header, hash, payload; memmove allows header or payload to overlap out.
    if (header_len + GQUIC_NULL_HASH_SZ + payload_len > out_size) return -1;
    memmove(out, header, header_len);
    null_hash(sender, header, header_len, payload, payload_len, out + header_len);
    memmove(out + header_len + GQUIC_NULL_HASH_SZ, payload, payload_len);
    return (long)(header_len + GQUIC_NULL_HASH_SZ + payload_len);
}

long mpq_gquic_aead_seal(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, const unsigned char *header, size_t header_len,
                         const unsigned char *payload, size_t payload_len, unsigned char *out,
                         size_t out_size) {
    unsigned char nonce[GQUIC_AEAD_NONCE_SZ];
    // The whole header is the associated data and is copied in front. len starts as the room after
    // it, and the encrypt call sets it to the length of ciphertext plus tag.
    if (!ctx || packno >= 1ull << 56 || header_len + payload_len + GQUIC_AEAD_TAG_SZ > out_size)
        return -1;
    mpq_gquic_nonce(iv, packno, path_id, nonce);
    memcpy(out, header, header_len);
    size_t len = out_size - header_len;
    if (mpq_aes_aead_enc(ctx, header, header_len, nonce, sizeof(nonce), payload, payload_len,
                         out + header_len, &len) != 0)
        return -1;
    return (long)(header_len + len);
}

long mpq_gquic_cleartext_seal(const unsigned char *header, size_t header_len,
                              const unsigned char *payload, size_t payload_len, unsigned char *out,
                              size_t out_size) {
    if (header_len + payload_len + GQUIC_CLEARTEXT_TRAILER_SZ > out_size) return -1;
    memmove(out, header, header_len);
    memmove(out + header_len, payload, payload_len);
    memcpy(out + header_len + payload_len, CLEARTEXT_TRAILER, GQUIC_CLEARTEXT_TRAILER_SZ);
    return (long)(header_len + payload_len + GQUIC_CLEARTEXT_TRAILER_SZ);
}

long mpq_gquic_null_open(const char *sender, const unsigned char *packet, size_t header_len,
                         size_t payload_len, unsigned char *out, size_t out_size) {
    unsigned char hash[GQUIC_NULL_HASH_SZ];
    // The hash covers the header and the bytes after the hash and is compared in constant time;
    // the output keeps the hash in place, and the caller moves header_len past it.
    if (payload_len < GQUIC_NULL_HASH_SZ) return -1;
    null_hash(sender, packet, header_len, packet + header_len + GQUIC_NULL_HASH_SZ,
              payload_len - GQUIC_NULL_HASH_SZ, hash);
    if (CRYPTO_memcmp(hash, packet + header_len, GQUIC_NULL_HASH_SZ) != 0) return -1;
    if (header_len + payload_len > out_size) return -1;
    memmove(out, packet, header_len + payload_len);
    return (long)(header_len + payload_len);
}

long mpq_gquic_aead_open(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, const unsigned char *packet, size_t header_len,
                         size_t payload_len, unsigned char *out, size_t out_size) {
    unsigned char nonce[GQUIC_AEAD_NONCE_SZ];
    if (!ctx || packno >= 1ull << 56 || header_len + payload_len > out_size) return -1;
    mpq_gquic_nonce(iv, packno, path_id, nonce);
    size_t len = out_size - header_len;
    // The header is copied only once the payload opened.
    if (mpq_aes_aead_dec(ctx, packet, header_len, nonce, sizeof(nonce), packet + header_len,
                         payload_len, out + header_len, &len) != 0)
        return -1;
    memcpy(out, packet, header_len);
    return (long)(header_len + len);
}

long mpq_gquic_cleartext_open(const unsigned char *packet, size_t header_len, size_t payload_len,
                              unsigned char *out, size_t out_size) {
    // The trailer is removed by length alone; its bytes are not compared here.
    if (payload_len < GQUIC_CLEARTEXT_TRAILER_SZ) return -1;
    const size_t len = header_len + payload_len - GQUIC_CLEARTEXT_TRAILER_SZ;
    if (len > out_size) return -1;
    memmove(out, packet, len);
    return (long)len;
}

int determine_keys(struct mpq_enc_session *enc_session) {
    struct mpq_enc_session *const es = enc_session;
    // gQUIC2 sessions use their own key schedule.
    if (es->es_flags & ES_GQUIC2) return mpq_gquic2_determine_keys(es);
    // Any nonzero have_key selects the forward-secure label and the 'F' contexts; 0 selects the
    // initial ones.
    const int fs = es->have_key != 0;
    const int lev = fs ? ES_KEY_F : ES_KEY_I;
    unsigned char shared[32], c_key[GQUIC_KEY_SZ], s_key[GQUIC_KEY_SZ], c_iv[GQUIC_IV_SZ],
        s_iv[GQUIC_IV_SZ];
    int rc = -1;

    // The shared secret comes from the session's private key and the server's public key; on any
    // failure rc stays -1 and the end label still wipes the secrets.
    if (mpq_c255_gen_share_key(es->priv_key, es->srv_pubkey, shared) != 0) goto end;
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
             "export_key_material mpq_c255_gen_share_key: %zu bytes", sizeof(shared));
    {
        const struct mpq_kdf_input in = {
            shared,       &es->cid,    &es->chlo, es->info ? &es->info->scfg : nullptr,
            es->cert_ptr, es->nonce_c, &es->sno,
        };
        if (mpq_gquic_expand_keys(fs, &in, c_key, s_key, c_iv, s_iv) != 0) goto end;
    }
    LOG_SECRET(es, "***export_key_material '%c' c_key: %s", fs ? 'F' : 'I',
               mpq_get_bin_str(c_key, sizeof(c_key), 16));
    LOG_SECRET(es, "***export_key_material '%c' s_key: %s", fs ? 'F' : 'I',
               mpq_get_bin_str(s_key, sizeof(s_key), 16));
    LOG_SECRET(es, "***export_key_material '%c' c_iv: %s", fs ? 'F' : 'I',
               mpq_get_bin_str(c_iv, sizeof(c_iv), 4));
    LOG_SECRET(es, "***export_key_material '%c' s_iv: %s", fs ? 'F' : 'I',
               mpq_get_bin_str(s_iv, sizeof(s_iv), 4));
    if (mpq_gquic_aead_set_key(&es->es_aead_ctxs[lev][ES_ENC], c_key) != 0 ||
        mpq_gquic_aead_set_key(&es->es_aead_ctxs[lev][ES_DEC], s_key) != 0)
        goto end;
    // For 'F' only the IVs are stored, as the keys live on in the AEAD contexts; the 'I' keys are
    // kept too because diversification derives from dec_key_i and dec_key_nonce_i.
    if (fs) {
        memcpy(es->enc_key_nonce_f, c_iv, GQUIC_IV_SZ);
        memcpy(es->dec_key_nonce_f, s_iv, GQUIC_IV_SZ);
    } else {
        memcpy(es->enc_key_i, c_key, GQUIC_KEY_SZ);
        memcpy(es->dec_key_i, s_key, GQUIC_KEY_SZ);
        memcpy(es->enc_key_nonce_i, c_iv, GQUIC_IV_SZ);
        memcpy(es->dec_key_nonce_i, s_iv, GQUIC_IV_SZ);
    }
    rc = 0;
end:
    OPENSSL_cleanse(shared, sizeof(shared));
    OPENSSL_cleanse(c_key, sizeof(c_key));
    OPENSSL_cleanse(s_key, sizeof(s_key));
    return rc;
}

int determine_diversification_key(struct mpq_enc_session *enc_session, const unsigned char *nonce) {
    struct mpq_enc_session *const es = enc_session;
    unsigned char key[GQUIC_KEY_SZ], iv[GQUIC_IV_SZ];
    // Diversifies the current initial decrypt key and IV with the 32-byte nonce; the stored key
    // and IV change only if the new context was set up.
    mpq_gquic_diversify(es->dec_key_i, es->dec_key_nonce_i, nonce, key, iv);
    LOG_SECRET(es, "determine_diversification_keys diversification key: %s",
               mpq_get_bin_str(key, sizeof(key), 16));
    const int rc = mpq_gquic_aead_set_key(&es->es_aead_ctxs[ES_KEY_I][ES_DEC], key);
    if (rc == 0) {
        memcpy(es->dec_key_i, key, GQUIC_KEY_SZ);
        memcpy(es->dec_key_nonce_i, iv, GQUIC_IV_SZ);
    }
    OPENSSL_cleanse(key, sizeof(key));
    return rc;
}

int gquic_encrypt_buf(struct mpq_enc_session *enc_session, unsigned version, uint8_t path_id,
                      uint64_t packno, const unsigned char *header, size_t header_len,
                      const unsigned char *payload, size_t payload_len, unsigned char *out,
                      size_t out_size, size_t *out_len, int is_hello) {
    struct mpq_enc_session *const es = enc_session;
    long n;
    (void)version;
    if (es)
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "%s: hsk_state: %d", __func__,
                 (int)es->hsk_state);
    else
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "%s: enc_session is not set", __func__);

    // Null protection covers a missing session, a session with no keys and every client hello. The
    // sender name is 'Client' only for a client session, so a missing session hashes as 'Server'.
    const int is_server = es && (es->es_flags & ES_SERVER);
    if (!es || es->have_key == 0 || (is_hello && !is_server)) {
        n = mpq_gquic_null_seal(es && !is_server ? "Client" : "Server", header, header_len, payload,
                                payload_len, out, out_size);
        if (n < 0) return -1;
        *out_len = (size_t)n;
        return ENC_LEV_CLEAR;
    }

    // The 'F' key needs have_key 3. A client uses it at once, while a server waits until a peer
    // packet has opened with it (es_fs_confirmed).
    const int use_f = es->have_key == 3 && (!is_server || es->es_fs_confirmed);
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "mpq_enc_session_encrypt using '%c' key...",
             use_f ? 'F' : 'I');
    // Cleartext mode replaces 'F' sealing with the fixed trailer and adds no integrity.
    if (use_f && es->enpub && es->enpub->enp_settings.cfg_cleartext) {
        n = mpq_gquic_cleartext_seal(header, header_len, payload, payload_len, out, out_size);
        if (n < 0) return -1;
        *out_len = (size_t)n;
        return ENC_LEV_FORW;
    }
    const int lev = use_f ? ES_KEY_F : ES_KEY_I;
    // Path-nonce mode gives each path id its own unnumbered counter; ids of ES_NONCE_PATHS and
    // above have no counter and are refused.
    if (use_f && (es->es_flags & ES_PATH_NONCE)) {
        if (path_id >= ES_NONCE_PATHS) return -1;
        n = mpq_gquic_path_seal(es->es_aead_ctxs[ES_KEY_F][ES_ENC], es->enc_key_nonce_f, path_id,
                                packno, &es->es_unnum_sent[path_id], header, header_len, payload,
                                payload_len, out, out_size);
    } else {
        // The 'I' key, and a node that did not take the path form: path id 0.
        n = mpq_gquic_aead_seal(es->es_aead_ctxs[lev][ES_ENC],
                                use_f ? es->enc_key_nonce_f : es->enc_key_nonce_i, 0, packno,
                                header, header_len, payload, payload_len, out, out_size);
    }
    if (n < 0) return -1;
    *out_len = (size_t)n;
    return use_f ? ENC_LEV_FORW : ENC_LEV_INIT;
}

// Opens with the 'I' key, or with the key diversified by div_nonce when one
// is given; the diversified key is kept only when the packet opens, so a
// forged nonce cannot spoil the real one.
static long open_with_i(struct mpq_enc_session *es, uint8_t path_id, uint64_t packno,
                        const unsigned char *data, size_t header_len, size_t data_len,
                        const unsigned char *div_nonce, unsigned char *out, size_t out_size) {
    // The 'I' key keeps path id 0 in every nonce.
    path_id = 0;
    // Without a diversification nonce the current 'I' decrypt context is used as it is.
    if (!div_nonce)
        return mpq_gquic_aead_open(es->es_aead_ctxs[ES_KEY_I][ES_DEC], es->dec_key_nonce_i, path_id,
                                   packno, data, header_len, data_len, out, out_size);
    unsigned char key[GQUIC_KEY_SZ], iv[GQUIC_IV_SZ];
    EVP_AEAD_CTX *ctx = nullptr;
    long n = -1;
    // The candidate key goes into a temporary context. Only after a packet opens are the session's
    // context, key and IV replaced and have_key set to 2; otherwise the temporary is freed.
    mpq_gquic_diversify(es->dec_key_i, es->dec_key_nonce_i, div_nonce, key, iv);
    if (mpq_gquic_aead_set_key(&ctx, key) == 0)
        n = mpq_gquic_aead_open(ctx, iv, path_id, packno, data, header_len, data_len, out,
                                out_size);
    if (n >= 0) {
        LOG_SECRET(es, "determine_diversification_keys diversification key: %s",
                   mpq_get_bin_str(key, sizeof(key), 16));
        mpq_gquic_aead_free(&es->es_aead_ctxs[ES_KEY_I][ES_DEC]);
        es->es_aead_ctxs[ES_KEY_I][ES_DEC] = ctx;
        ctx = nullptr;
        memcpy(es->dec_key_i, key, GQUIC_KEY_SZ);
        memcpy(es->dec_key_nonce_i, iv, GQUIC_IV_SZ);
        es->have_key = 2;
    }
    mpq_gquic_aead_free(&ctx);
    OPENSSL_cleanse(key, sizeof(key));
    return n;
}

static bool has_cleartext_trailer(const unsigned char *data, size_t header_len, size_t data_len) {
    static const unsigned char ff[GQUIC_CLEARTEXT_TRAILER_SZ] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Compares the last GQUIC_CLEARTEXT_TRAILER_SZ payload bytes with FF; a payload shorter than
    // the trailer has none.
    return data_len >= GQUIC_CLEARTEXT_TRAILER_SZ &&
           memcmp(data + header_len + data_len - GQUIC_CLEARTEXT_TRAILER_SZ, ff, sizeof(ff)) == 0;
}

int mpq_enc_session_decrypt(struct mpq_enc_session *enc_session, unsigned version, uint8_t path_id,
                            uint64_t packno, const unsigned char *data, size_t *header_len,
                            size_t data_len, const unsigned char *div_nonce, unsigned char *out,
                            size_t out_size, size_t *out_len) {
    struct mpq_enc_session *const es = enc_session;
    long n;
    (void)version;
    if (!es) return -1;
    const int is_server = es->es_flags & ES_SERVER;

    // Order of checks: a diversification nonce while have_key is 1 uses the diversified 'I' key;
    // otherwise 0 or 1 means null hashing. With 3 the 'F' key is tried, then 'I' on any failure
    // but a replay; 2 goes straight to 'I'. The result is the level, -1, or -2 for a repeated
    // sequence.
    if (div_nonce && es->have_key == 1) {
        n = open_with_i(es, path_id, packno, data, *header_len, data_len, div_nonce, out, out_size);
        if (n < 0) goto fail;
        *out_len = (size_t)n;
        return ENC_LEV_INIT;
    }
    if (es->have_key <= 1) {
        n = mpq_gquic_null_open(is_server ? "Client" : "Server", data, *header_len, data_len, out,
                                out_size);
        // The null hash becomes part of the header, so the caller's payload starts after it.
        if (n < 0) goto fail;
        *header_len += GQUIC_NULL_HASH_SZ;
        *out_len = (size_t)n;
        return ENC_LEV_CLEAR;
    }
    // Checked once for every AEAD path below, each of which writes header plus payload into out.
    if (*header_len + data_len > out_size) {
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
                 "decrypt_packet size is larger than %zu, header: %zd, data: %zu, giveup.",
                 out_size, (ssize_t)*header_len, data_len);
        goto fail;
    }
    if (es->have_key == 3) {
        const bool cleartext = es->enpub && es->enpub->enp_settings.cfg_cleartext;
        // Cleartext mode has no integrity: any packet "opens". A packet that
        // does not end in the FF FF FF FF trailer is most likely a late one
        // under the initial key (the peer had not yet switched); read as
        // cleartext it would be noise that breaks the connection.
        if (cleartext && !has_cleartext_trailer(data, *header_len, data_len)) {
            n = open_with_i(es, path_id, packno, data, *header_len, data_len, nullptr, out,
                            out_size);
            if (n >= 0) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
                         "late packet %llu opened with the 'I' key",
                         (unsigned long long)packno);
                *out_len = (size_t)n;
                return ENC_LEV_INIT;
            }
        }
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "decrypt_packet using 'F' key...");
        // Only path_open changes the header length; working on a copy leaves *header_len as it was
        // for the 'I' fallback.
        size_t f_header_len = *header_len;
        if (cleartext) {
            n = mpq_gquic_cleartext_open(data, *header_len, data_len, out, out_size);
        } else if (es->es_flags & ES_PATH_NONCE) {
            if (path_id >= ES_NONCE_PATHS) goto fail;
            n = mpq_gquic_path_open(es->es_aead_ctxs[ES_KEY_F][ES_DEC], es->dec_key_nonce_f,
                                    path_id, packno, &es->es_unnum_recv[path_id], data,
                                    &f_header_len, data_len, out, out_size);
            // A replay returns at once with no 'I' fallback, since the packet already opened with
            // 'F'.
            if (n == -2) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
                         "unnumbered packet on path %u repeats a sequence", (unsigned)path_id);
                return -2;
            }
        } else {
            n = mpq_gquic_aead_open(es->es_aead_ctxs[ES_KEY_F][ES_DEC], es->dec_key_nonce_f, 0,
                                    packno, data, *header_len, data_len, out, out_size);
        }
        if (n >= 0) {
            *header_len = f_header_len;
            // The first packet that opens with 'F' confirms the peer has switched, which lets a
            // server start sealing with 'F'.
            if (!es->es_fs_confirmed) {
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid,
                         "!!!decrypt_packet find peer have final key.");
                MPQ_LOG2(MPQLM_EVENT, MPQ_LOG_DEBUG, &es->cid,
                         "settled on private key 'F' after 1 tries (packet number %llu)",
                         (unsigned long long)packno);
                es->es_fs_confirmed = 1;
            }
            MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "***decrypt_packet succeed.");
            *out_len = (size_t)n;
            return ENC_LEV_FORW;
        }
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "***decrypt_packet failed.");
    }
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "decrypt_packet using 'I' key...");
    // This fallback serves have_key 2 and failed 'F' attempts; no diversification happens here.
    n = open_with_i(es, path_id, packno, data, *header_len, data_len, nullptr, out, out_size);
    if (n < 0) goto fail;
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "***decrypt_packet succeed.");
    *out_len = (size_t)n;
    return ENC_LEV_INIT;
fail:
    MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, &es->cid, "***decrypt_packet failed.");
    return -1;
}

int mpq_packout_buf_get(struct mpq_engine_public *enpub, struct mpq_conn *conn,
                        const struct mpq_packet_out *packet_out, size_t size,
                        struct mpq_packout_buf *pb) {
    // Sizes of 65536 or more are refused because the allocator takes the size as an unsigned
    // short.
    if (size >= 65536) return ENCPA_BADCRYPT;
    if (!enpub->enp_pmi || !enpub->enp_pmi->pmi_allocate) return ENCPA_NOMEM;
    const struct mpq_conn_glue *glue = mpq_conn_glue_current();
    pb->enpub = enpub;
    // Peer context and address family come from the packet's path and are kept in pb because
    // release needs them.
    pb->peer_ctx = glue->path_peer_ctx ? glue->path_peer_ctx(packet_out->po_path) : nullptr;
    pb->is_ipv6 = glue->path_is_ipv6 ? (char)!!glue->path_is_ipv6(packet_out->po_path) : 0;
    void *const conn_ctx = glue->mpq_conn_get_ctx ? glue->mpq_conn_get_ctx(conn) : nullptr;
    pb->buf = static_cast<unsigned char *>(enpub->enp_pmi->pmi_allocate(
        enpub->enp_pmi_ctx, pb->peer_ctx, conn_ctx, (unsigned short)size, pb->is_ipv6));
    if (!pb->buf) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG,
                 "could not allocate memory for outgoing packet of size %zd", (ssize_t)size);
        return ENCPA_NOMEM;
    }
    return ENCPA_OK;
}

void mpq_packout_buf_release(const struct mpq_packout_buf *pb) {
    // Releases with the peer context and address family used for allocation; with no release slot
    // nothing is called.
    const struct mpq_packout_mem_if *pmi = pb->enpub->enp_pmi;
    if (pmi->pmi_release)
        pmi->pmi_release(pb->enpub->enp_pmi_ctx, pb->peer_ctx, pb->buf, pb->is_ipv6);
}

uint64_t mpq_enc_session_seal_top(const struct mpq_enc_session *es, uint8_t path_id) {
    if (!es) return 0;
    // Highest packet number sealed so far: per path in the 'F' mark once have_key is 3, otherwise
    // the single 'I' slot; unknown path ids read as 0.
    if (es->have_key == 3) return path_id < MPQ_SEAL_PATHS ? es->es_seal_f.top[path_id] : 0;
    return es->es_seal_i.top[0];
}

// The 'F' mark is indexed by the same path id as the nonce counters, so both arrays must have the
// same length.
static_assert(ES_NONCE_PATHS == MPQ_SEAL_PATHS, "one mark per path id of a nonce");

// The mark a packet sealed at this level passes, and its path's index in
// it; NULL where no nonce was used (null protection, cleartext mode).
static struct mpq_seal_mark *seal_mark_of(struct mpq_enc_session *es, int level, uint8_t path_id,
                                          uint8_t *index) {
    if (!es || level == ENC_LEV_CLEAR) return nullptr;
    // 'I' sealing always puts path id 0 in its nonce, so every 'I' packet shares slot 0.
    if (level == ENC_LEV_INIT) {
        *index = 0;
        return &es->es_seal_i;
    }
    // Cleartext 'F' packets use no nonce and need no mark.
    if (es->enpub && es->enpub->enp_settings.cfg_cleartext) return nullptr;
    *index = path_id;
    return &es->es_seal_f;
}

int gquic_encrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                         struct mpq_conn *conn, struct mpq_packet_out *packet_out) {
    assert(!enc_session || enc_session->es_conn == conn);
    // An unnumbered packet may carry its sequence (the path form).
    const size_t size = mpq_gquic_packout_size(conn, packet_out) +
                        (packet_out->po_packno == 0 ? GQUIC_UNNUMBERED_SEQ_SZ : 0);
    struct mpq_packout_buf pb;
    if (const int rc = mpq_packout_buf_get(enpub, conn, packet_out, size, &pb); rc != ENCPA_OK)
        return rc;

    // 51 bytes bounds the generated header; the hex buffer below is sized to match.
    unsigned char header[51];
    const struct mpq_cid *cid = enc_session ? &enc_session->cid : nullptr;
    size_t enc_sz = 0;
    int level = -1;
    // A header error leaves level at -1, which takes the same release-and-fail path as an
    // encryption failure.
    const int header_len = mpq_gquic_be_gen_reg_pkt_header(cid, packet_out, header, sizeof(header));
    if (header_len >= 0)
        level =
            gquic_encrypt_buf(enc_session, 0, packet_out->po_path_id, packet_out->po_packno, header,
                              (size_t)header_len, packet_out->po_data, packet_out->po_data_sz,
                              pb.buf, size, &enc_sz, !!(packet_out->po_flags & PO_HELLO));
    if (level < 0) {
        mpq_packout_buf_release(&pb);
        return ENCPA_BADCRYPT;
    }
    uint8_t index = 0;
    // Only numbered packets are marked; unnumbered ones are guarded by their per-path sequence
    // counter.
    struct mpq_seal_mark *mark =
        packet_out->po_packno ? seal_mark_of(enc_session, level, packet_out->po_path_id, &index)
                              : nullptr;
    if (mark) {
        const uint64_t tag = mpq_gquic_seal_tag(pb.buf, enc_sz);
        if (!mpq_seal_mark_take(mark, index, packet_out->po_packno, tag, packet_out->po_seal_tag)) {
            // Never handed out: its nonce sealed other bytes before.
            mpq_packout_buf_release(&pb);
            // Only the first refusal is logged; index % MPQ_SEAL_PATHS keeps the read in bounds
            // when an out-of-range path id caused the refusal.
            if (mark->refused == 1)
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_WARN, &enc_session->cid,
                         "packet #%llu on path %u not sealed: its number was sealed on the path "
                         "before (up to #%llu); it is numbered anew (%llu so far)",
                         (unsigned long long)packet_out->po_packno,
                         (unsigned)packet_out->po_path_id,
                         (unsigned long long)mark->top[index % MPQ_SEAL_PATHS],
                         (unsigned long long)mark->refused);
            return ENCPA_REFUSED;
        }
        // Storing the tag lets a later reseal of this number pass if it gives the same bytes.
        packet_out->po_seal_tag = tag;
    }
    MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG,
             "encrypted packet %llu; plaintext is %zu bytes,data is %zu bytesciphertext is %zd "
             "bytes",
             (unsigned long long)packet_out->po_packno,
             (size_t)(header_len + packet_out->po_data_sz), (size_t)packet_out->po_data_sz,
             (ssize_t)enc_sz);
    if (MPQ_LOG_ENABLED(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG)) {
        // Headers only: the payload stays out of the log.
        char hex[51 * 2 + 1];
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < header_len; ++i) {
            hex[2 * i] = digits[header[i] >> 4];
            hex[2 * i + 1] = digits[header[i] & 15];
        }
        hex[2 * header_len] = '\0';
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "encrypted packet %llu; header %s",
                 (unsigned long long)packet_out->po_packno, hex);
    }
    // The packet now owns the allocator buffer. The IPv6 flag is cleared before being set from pb,
    // and the level goes into the two POL_ENC_LEV bits of po_lflags.
    packet_out->po_enc_data = pb.buf;
    packet_out->po_enc_data_sz = (uint16_t)enc_sz;
    packet_out->po_sent_sz = (uint16_t)enc_sz;
    packet_out->po_flags &= ~PO_IPv6;
    packet_out->po_flags |= PO_SENT_SZ | PO_ENCRYPTED | (pb.is_ipv6 ? PO_IPv6 : 0);
    packet_out->po_dcid_len = GQUIC_CID_LEN;
    packet_out->po_lflags = (uint16_t)((packet_out->po_lflags & ~(3u << POL_ENC_LEV_SHIFT)) |
                                       (unsigned)level << POL_ENC_LEV_SHIFT);
    return ENCPA_OK;
}

int gquic_decrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                         struct mpq_conn *conn, struct mpq_packet_in *packet_in) {
    (void)conn;
    // Each opened packet gets a fresh GQUIC_DEC_BUF_SZ buffer, which goes back to the pool on any
    // failure.
    unsigned char *buf =
        static_cast<unsigned char *>(mpq_mm_get_packet_in_buf(&enpub->enp_mm, GQUIC_DEC_BUF_SZ));
    if (!buf) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_WARN,
                 "cannot allocate memory to copy incoming packet data");
        return DECPI_NOMEM;
    }
    size_t header_len = packet_in->pi_header_sz, out_len = 0;
    // A nonce offset of 0 means the packet carries no diversification nonce.
    const unsigned char *nonce =
        packet_in->pi_nonce_off ? packet_in->pi_data + packet_in->pi_nonce_off : nullptr;
    const int level = mpq_enc_session_decrypt(
        enc_session, 0, packet_in->pi_path_id, packet_in->pi_packno, packet_in->pi_data,
        &header_len, (size_t)(packet_in->pi_data_sz - packet_in->pi_header_sz), nonce, buf,
        GQUIC_DEC_BUF_SZ, &out_len);
    if (level < 0) {
        mpq_mm_put_packet_in_buf(&enpub->enp_mm, buf, GQUIC_DEC_BUF_SZ);
        // A repeated sequence is reported apart from other failures and is not logged as a
        // decryption error.
        if (level == -2) return DECPI_REPLAY;
        MPQ_LOG1(MPQLM_EVENT, MPQ_LOG_DEBUG, "could not decrypt packet %llu",
                 (unsigned long long)packet_in->pi_packno);
        return DECPI_VIOLATION;
    }
    assert(out_len <= GQUIC_DEC_BUF_SZ);
    // The old data goes back to the pool only when the packet owned it; from here on the packet
    // owns the new buffer.
    if (packet_in->pi_flags & PI_OWN_DATA)
        mpq_mm_put_packet_in_buf(&enpub->enp_mm, packet_in->pi_data, packet_in->pi_data_sz);
    packet_in->pi_data = buf;
    // pi_header_sz may have grown by the null hash or the sequence; pi_data_sz becomes the whole
    // opened length, header included.
    packet_in->pi_flags = (packet_in->pi_flags & ~(3u << PI_ENC_LEV_SHIFT)) | PI_OPENED |
                          PI_OWN_DATA | (unsigned)level << PI_ENC_LEV_SHIFT;
    packet_in->pi_header_sz = (uint16_t)header_len;
    packet_in->pi_data_sz = (uint16_t)out_len;
    MPQ_LOG1(MPQLM_EVENT, MPQ_LOG_DEBUG, "header %hu bytes data %hu bytes decrypted packet %llu",
             packet_in->pi_header_sz,
             (unsigned short)(packet_in->pi_data_sz - packet_in->pi_header_sz),
             (unsigned long long)packet_in->pi_packno);
    return DECPI_OK;
}
