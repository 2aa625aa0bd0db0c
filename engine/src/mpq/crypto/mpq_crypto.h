// mpq_crypto: the thin layer between the QUIC code and BoringSSL: HKDF and
// its cutting of output into keys and IVs, the TLS 1.3 label expansion,
// X25519, AES-128-GCM sealing and opening, SHA-256, random bytes, the client
// nonce, certificate parsing and the RSA-PSS server proof.
//
// Stateless apart from the once-per-process library initialisation. Keys,
// AEAD contexts and certificates belong to the callers. Engine-loop thread.
// Nothing here writes key material, secrets or plaintext to the log; the
// debug lines carry lengths only.
#pragma once

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

struct mpq_str;

// Library start-up: BoringSSL's initialiser, once per process.
void mpq_crypto_init(void);

// Fills buf with len bytes from the library's generator.
void mpq_rand_bytes(void *buf, size_t len);

// SHA-256 of the bytes.
void mpq_sha256(const void *data, size_t len, unsigned char out[32]);

// HKDF-Extract (RFC 5869) with SHA-256: HMAC keyed with the salt over the
// input keying material. A NULL salt is the empty salt.
void lshkdf_extract(const unsigned char *ikm, size_t ikm_len, const unsigned char *salt,
                    size_t salt_len, unsigned char prk[32]);

// One HKDF-Expand with SHA-256 over the sum of the lengths, cut in order into
// client key, server key, client IV, server IV, subkey, client header key
// (c_key_len bytes, when c_hp is given) and server header key (s_key_len
// bytes, when s_hp is given). Zero lengths and NULL outputs are skipped. The
// total may not exceed 320 bytes: a programming error, asserted; -1 in a build
// without assertions. Else 0.
int lshkdf_expand(const unsigned char prk[32], const unsigned char *info, size_t info_len,
                  uint16_t c_key_len, unsigned char *c_key, uint16_t s_key_len,
                  unsigned char *s_key, uint16_t c_iv_len, unsigned char *c_iv, uint16_t s_iv_len,
                  unsigned char *s_iv, uint16_t sub_key_len, unsigned char *sub_key,
                  unsigned char *c_hp, unsigned char *s_hp);

// Extract, then expand as lshkdf_expand. Returns 0 (or lshkdf_expand's -1).
int mpq_export_key_material(const unsigned char *ikm, size_t ikm_len, const unsigned char *salt,
                            size_t salt_len, const unsigned char *info, size_t info_len,
                            uint16_t c_key_len, unsigned char *c_key, uint16_t s_key_len,
                            unsigned char *s_key, uint16_t c_iv_len, unsigned char *c_iv,
                            uint16_t s_iv_len, unsigned char *s_iv, uint16_t sub_key_len,
                            unsigned char *sub_key, unsigned char *c_hp, unsigned char *s_hp);

// HKDF-Expand-Label of TLS 1.3 with an empty context: the info is the output
// length (16-bit big-endian), label length + 6, "tls13 ", the label, a 0 byte.
void mpq_qhkdf_expand(const EVP_MD *md, const unsigned char *secret, size_t secret_len,
                      const char *label, uint8_t label_len, unsigned char *out, uint16_t out_len);

// X25519 public key of a 32-byte private key.
void mpq_c255_get_pub_key(const unsigned char priv[32], unsigned char pub[32]);
// X25519 shared secret. 0, or -1 when the peer key yields the all-zero secret.
int mpq_c255_gen_share_key(const unsigned char priv[32], const unsigned char peer_pub[32],
                           unsigned char shared[32]);

// Seals plain into out (ciphertext, then the context's tag). *out_len is the
// space of out on entry and the bytes written on return. 0 or -1.
int mpq_aes_aead_enc(EVP_AEAD_CTX *ctx, const unsigned char *ad, size_t ad_len,
                     const unsigned char *nonce, size_t nonce_len, const unsigned char *plain,
                     size_t plain_len, unsigned char *out, size_t *out_len);
// Opens cipher into out; the space of out must be at least cipher_len. *out_len
// as above. 0, or -1 when the bytes do not open.
int mpq_aes_aead_dec(EVP_AEAD_CTX *ctx, const unsigned char *ad, size_t ad_len,
                     const unsigned char *nonce, size_t nonce_len, const unsigned char *cipher,
                     size_t cipher_len, unsigned char *out, size_t *out_len);

// Client nonce: wall-clock seconds (low 32 bits, little-endian), the 8 orbit
// bytes as received, 20 random bytes.
void mpq_gen_nonce_c(unsigned char out[32], const unsigned char orbit[8]);

// An X.509 certificate parsed from PEM (pem non-zero) or DER (the whole input
// must be the certificate), or NULL. The caller frees it with X509_free.
X509 *mpq_bio_to_crt(const void *data, size_t len, int pem);

// Checks the server proof: an RSA-PSS (SHA-256, salt of digest length)
// signature over the label "QUIC CHLO and server config signature" with its
// zero byte, the 32-bit little-endian number 32, SHA-256 of the client hello,
// and the server config. 0 verified, -1 not verified, -3 the digest could not
// be fed, -4 the verification could not be set up (no usable RSA key).
int mpq_verify_prof(const unsigned char *chlo, size_t chlo_len, const struct mpq_str *scfg,
                    EVP_PKEY *pub_key, const unsigned char *sig, size_t sig_len);
