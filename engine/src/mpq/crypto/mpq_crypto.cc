/*
 * Wraps BoringSSL for the QUIC code: HKDF extract and expand with the expanded block cut into
 * keys, IVs and header keys, the TLS 1.3 label expansion, X25519, AEAD seal and open, SHA-256,
 * random bytes, the client nonce, certificate parsing and the RSA-PSS proof check. Between calls
 * the functions keep no state except the once-set initialisation flag. The HKDF paths wipe their
 * intermediate buffers before returning. The seal, open, certificate and proof functions clear the
 * library error queue after a failure, so later calls start with an empty queue.
 */
#include "mpq/crypto/mpq_crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/curve25519.h>
#include <openssl/err.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cassert>
#include <climits>
#include <cstring>
#include <ctime>

#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_str.h"

// The largest expansion any key schedule asks for.
#define MAX_EXPAND_LEN 320

// sizeof counts the terminating zero, and the proof check feeds that zero into the digest along
// with the text.
static const char PROOF_LABEL[] = "QUIC CHLO and server config signature";  // 38 with NUL

void mpq_crypto_init(void) {
    // Starts at zero; once set, every later call returns at once.
    static int initialized;
    if (initialized) return;
    CRYPTO_library_init();
    initialized = 1;
}

void mpq_rand_bytes(void *buf, size_t len) { RAND_bytes(static_cast<uint8_t *>(buf), len); }

void mpq_sha256(const void *data, size_t len, unsigned char out[32]) {
    SHA256(static_cast<const uint8_t *>(data), len, out);
}

void lshkdf_extract(const unsigned char *ikm, size_t ikm_len, const unsigned char *salt,
                    size_t salt_len, unsigned char prk[32]) {
    static const unsigned char empty[1] = {0};
    unsigned len = 0;
    // A NULL salt becomes a key of zero bytes, which HMAC pads to a block of zeros, as RFC 5869
    // prescribes for an absent salt.
    if (!salt) {
        salt = empty;
        salt_len = 0;
    }
    if (!ikm) ikm = empty;
    const uint8_t *res = HMAC(EVP_sha256(), salt, salt_len, ikm, ikm_len, prk, &len);
    // SHA-256 output is 32 bytes, the size of prk.
    assert(res && len == 32);
    (void)res;
}

// Hands out the next len bytes of the expanded output, when out is given.
static void take(const unsigned char **pos, uint16_t len, unsigned char *out) {
    if (len == 0) return;
    // A NULL out still advances pos, so a skipped output leaves every later output at its fixed
    // offset.
    if (out) memcpy(out, *pos, len);
    *pos += len;
}

int lshkdf_expand(const unsigned char prk[32], const unsigned char *info, size_t info_len,
                  uint16_t c_key_len, unsigned char *c_key, uint16_t s_key_len,
                  unsigned char *s_key, uint16_t c_iv_len, unsigned char *c_iv, uint16_t s_iv_len,
                  unsigned char *s_iv, uint16_t sub_key_len, unsigned char *sub_key,
                  unsigned char *c_hp, unsigned char *s_hp) {
    unsigned char buf[MAX_EXPAND_LEN];
    // Example: 16-byte keys, 4-byte IVs, no subkey and both header keys give 16+16+4+4+0+16+16 =
    // 72 bytes. These are cut as client key 0-15, server key 16-31, client IV 32-35, server IV
    // 36-39, client header key 40-55 and server header key 56-71.
    const size_t total = (size_t)c_key_len + s_key_len + c_iv_len + s_iv_len + sub_key_len +
                         (c_hp ? c_key_len : 0) + (s_hp ? s_key_len : 0);
    assert(total <= MAX_EXPAND_LEN);
    // The check runs even with assertions compiled out, so buf is never written past its 320
    // bytes.
    if (total > MAX_EXPAND_LEN) return -1;
    // Nothing to cut: return before HKDF, with buf untouched.
    if (total == 0) return 0;
    static const unsigned char empty[1] = {0};
    // A NULL info is replaced by a valid address, but info_len bytes are still read, so a NULL
    // info needs info_len 0.
    int ok = HKDF_expand(buf, total, EVP_sha256(), prk, 32, info ? info : empty, info_len);
    assert(ok == 1);
    if (ok != 1) return -1;
    const unsigned char *pos = buf;
    // The order of these calls fixes the layout and must agree with the sum in total.
    take(&pos, c_key_len, c_key);
    take(&pos, s_key_len, s_key);
    take(&pos, c_iv_len, c_iv);
    take(&pos, s_iv_len, s_iv);
    take(&pos, sub_key_len, sub_key);
    if (c_hp) take(&pos, c_key_len, c_hp);
    if (s_hp) take(&pos, s_key_len, s_hp);
    // Wipes the whole buffer, bytes past total included, so no key material stays on the stack.
    OPENSSL_cleanse(buf, sizeof(buf));
    return 0;
}

int mpq_export_key_material(const unsigned char *ikm, size_t ikm_len, const unsigned char *salt,
                            size_t salt_len, const unsigned char *info, size_t info_len,
                            uint16_t c_key_len, unsigned char *c_key, uint16_t s_key_len,
                            unsigned char *s_key, uint16_t c_iv_len, unsigned char *c_iv,
                            uint16_t s_iv_len, unsigned char *s_iv, uint16_t sub_key_len,
                            unsigned char *sub_key, unsigned char *c_hp, unsigned char *s_hp) {
    unsigned char prk[32];
    lshkdf_extract(ikm, ikm_len, salt, salt_len, prk);
    int rc = lshkdf_expand(prk, info, info_len, c_key_len, c_key, s_key_len, s_key, c_iv_len, c_iv,
                           s_iv_len, s_iv, sub_key_len, sub_key, c_hp, s_hp);
    // The pseudorandom key is wiped whether the expansion succeeded or failed.
    OPENSSL_cleanse(prk, sizeof(prk));
    return rc;
}

void mpq_qhkdf_expand(const EVP_MD *md, const unsigned char *secret, size_t secret_len,
                      const char *label, uint8_t label_len, unsigned char *out, uint16_t out_len) {
    // 2 + 1 + "tls13 " + label (at most 255) + the empty context's length byte.
    unsigned char info[2 + 1 + 6 + 255 + 1];
    size_t n = 0;
    // Example: out_len 16 gives 0x00 0x10. Label "key" (3 bytes) then gives a length byte of 9,
    // then "tls13 key" and a closing 0, so n = 13.
    info[n++] = (unsigned char)(out_len >> 8);
    info[n++] = (unsigned char)out_len;
    info[n++] = (unsigned char)(label_len + 6);
    memcpy(info + n, "tls13 ", 6);
    n += 6;
    memcpy(info + n, label, label_len);
    n += label_len;
    // Length byte of the empty context.
    info[n++] = 0;
    int ok = HKDF_expand(out, out_len, md, secret, secret_len, info, n);
    assert(ok == 1);
    (void)ok;
}

void mpq_c255_get_pub_key(const unsigned char priv[32], unsigned char pub[32]) {
    X25519_public_from_private(pub, priv);
}

int mpq_c255_gen_share_key(const unsigned char priv[32], const unsigned char peer_pub[32],
                           unsigned char shared[32]) {
    // BoringSSL refuses a peer key of small order, whose secret is all zeros.
    if (X25519(shared, priv, peer_pub) != 1) {
        MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_INFO, "X25519: peer public key gives no shared secret");
        return -1;
    }
    return 0;
}

int mpq_aes_aead_enc(EVP_AEAD_CTX *ctx, const unsigned char *ad, size_t ad_len,
                     const unsigned char *nonce, size_t nonce_len, const unsigned char *plain,
                     size_t plain_len, unsigned char *out, size_t *out_len) {
    MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_DEBUG, "mpq_aes_aead_enc: %zu bytes, ad %zu bytes", plain_len,
             ad_len);
    // *out_len goes in as the capacity of out and comes back as the sealed length, ciphertext plus
    // tag.
    if (EVP_AEAD_CTX_seal(ctx, out, out_len, *out_len, nonce, nonce_len, plain, plain_len, ad,
                          ad_len) != 1) {
        // Keeps a failed seal's error off the queue so later library calls start clean.
        ERR_clear_error();
        MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_DEBUG, "mpq_aes_aead_enc failed.");
        return -1;
    }
    MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_DEBUG, "mpq_aes_aead_enc succeeded, %zu bytes out", *out_len);
    return 0;
}

int mpq_aes_aead_dec(EVP_AEAD_CTX *ctx, const unsigned char *ad, size_t ad_len,
                     const unsigned char *nonce, size_t nonce_len, const unsigned char *cipher,
                     size_t cipher_len, unsigned char *out, size_t *out_len) {
    assert(*out_len >= cipher_len);
    MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_DEBUG, "mpq_aes_aead_dec: %zu bytes, ad %zu bytes", cipher_len,
             ad_len);
    // The length test also runs with assertions off, refusing short output space before BoringSSL
    // is called. A tag mismatch lands in the same branch and also gives -1.
    if (*out_len < cipher_len || EVP_AEAD_CTX_open(ctx, out, out_len, *out_len, nonce, nonce_len,
                                                   cipher, cipher_len, ad, ad_len) != 1) {
        ERR_clear_error();
        MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_DEBUG, "mpq_aes_aead_dec failed.");
        return -1;
    }
    MPQ_LOG1(MPQLM_CRYPTO, MPQ_LOG_DEBUG, "mpq_aes_aead_dec succeeded, %zu bytes out", *out_len);
    return 0;
}

void mpq_gen_nonce_c(unsigned char out[32], const unsigned char orbit[8]) {
    // Only the low 32 bits of the seconds are kept. Bytes 0-3 hold them low byte first, 4-11 the
    // orbit and 12-31 random bytes.
    const uint32_t now = (uint32_t)time(nullptr);
    for (int i = 0; i < 4; ++i) out[i] = (unsigned char)(now >> (8 * i));
    memcpy(out + 4, orbit, 8);
    mpq_rand_bytes(out + 12, 20);
}

X509 *mpq_bio_to_crt(const void *data, size_t len, int pem) {
    X509 *crt = nullptr;
    if (!data || len == 0) return nullptr;
    // BIO_new_mem_buf takes an int length, so longer input is refused rather than cut short.
    if (len > INT_MAX) return nullptr;
    if (pem) {
        BIO *bio = BIO_new_mem_buf(data, (int)len);
        if (!bio) return nullptr;
        crt = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    } else {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        // d2i_X509 advances p past the bytes it consumed, which the check below compares with the
        // end of the input.
        crt = d2i_X509(nullptr, &p, (long)len);
        // Bytes behind the certificate mean the length did not describe it.
        if (crt && p != static_cast<const uint8_t *>(data) + len) {
            X509_free(crt);
            crt = nullptr;
        }
    }
    // A failed parse leaves no error on the queue for later library calls.
    if (!crt) ERR_clear_error();
    return crt;
}

int mpq_verify_prof(const unsigned char *chlo, size_t chlo_len, const struct mpq_str *scfg,
                    EVP_PKEY *pub_key, const unsigned char *sig, size_t sig_len) {
    unsigned char chlo_hash[SHA256_DIGEST_LENGTH];
    // The number 32 in little-endian order: 0x20, 0, 0, 0.
    const unsigned char hash_len[4] = {SHA256_DIGEST_LENGTH, 0, 0, 0};
    EVP_PKEY_CTX *pctx = nullptr;
    int rc;

    if (!pub_key || EVP_PKEY_id(pub_key) != EVP_PKEY_RSA) return -4;
    EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
    if (!md_ctx) return -4;
    // pctx belongs to md_ctx and is freed with it. A salt length of -1 means the digest length, 32
    // bytes for SHA-256.
    if (EVP_DigestVerifyInit(md_ctx, &pctx, EVP_sha256(), nullptr, pub_key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1) != 1) {
        rc = -4;
        goto end;
    }
    mpq_sha256(chlo, chlo_len, chlo_hash);
    // Feeding order is the label with its zero, the length, the hello hash, then the server
    // config. An absent or empty config adds nothing.
    if (EVP_DigestVerifyUpdate(md_ctx, PROOF_LABEL, sizeof(PROOF_LABEL)) != 1 ||
        EVP_DigestVerifyUpdate(md_ctx, hash_len, sizeof(hash_len)) != 1 ||
        EVP_DigestVerifyUpdate(md_ctx, chlo_hash, sizeof(chlo_hash)) != 1 ||
        (scfg && scfg->len && EVP_DigestVerifyUpdate(md_ctx, scfg->str, scfg->len) != 1)) {
        rc = -3;
        goto end;
    }
    // Only a result of 1 counts as verified; a wrong or malformed signature gives -1.
    rc = EVP_DigestVerifyFinal(md_ctx, sig, sig_len) == 1 ? 0 : -1;
end:
    // Reached on every path once md_ctx exists, so it is always freed.
    ERR_clear_error();
    EVP_MD_CTX_free(md_ctx);
    return rc;
}
