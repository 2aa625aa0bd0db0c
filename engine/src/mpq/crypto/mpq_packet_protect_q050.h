// mpq_packet_protect_q050: packet protection of connections that run Q050
// (operation table mpq_enc_session_common_gquic_2). The engine itself always
// connects with DODUZI, so nothing selects this table today; it is complete
// so that a connection on Q050 has its protection.
//
// Keys per level and direction: an AES-128-GCM key (16-byte tag), a 12-byte
// IV and a 16-byte header-protection key. The initial level comes from the
// connection ID and the Q050 initial salt (TLS 1.3 style labels "client in",
// "server in", then "quic key", "quic iv", "quic hp"); the 'I' and 'F' levels
// from the handshake's key expansion, which for Q050 also cuts out 12-byte
// IVs and the two header-protection keys. The nonce is the IV with the
// packet number, big-endian, XORed into its last 8 bytes. Header protection
// masks the first byte's low 4 bits (long header) or 5 bits (short header)
// and the packet-number bytes with AES-128-ECB of a 16-byte sample taken 4
// bytes after the packet number's start. The receiver restores the full
// packet number from the truncated one as the candidate closest to the
// largest number it opened, ties going to the smaller.
//
// There is no cleartext mode on Q050: every level seals. Engine-loop thread.
// Nothing here logs keys, secrets or payload bytes.
#pragma once

#include <openssl/aead.h>

#include <cstddef>
#include <cstdint>

struct mpq_conn;
struct mpq_enc_session;
struct mpq_engine_public;
struct mpq_kdf_input;
struct mpq_packet_in;
struct mpq_packet_out;

#define Q050_SALT_SZ 20
#define Q050_SECRET_SZ 32
#define Q050_KEY_SZ 16
#define Q050_IV_SZ 12
#define Q050_HP_SZ 16
#define Q050_AEAD_TAG_SZ 16
#define Q050_SAMPLE_SZ 16
#define Q050_SAMPLE_OFF 4  // after the packet number's start

// The 20-byte initial salt of Q050 on this system.
extern const unsigned char mpq_q050_initial_salt[Q050_SALT_SZ];

// Q050 levels: initial (from the salt), then the handshake's 'I' and 'F'.
enum q050_level { Q050_LEV_INITIAL = 0, Q050_LEV_I = 1, Q050_LEV_F = 2, N_Q050_LEVELS = 3 };

// The keys of one direction of one level.
struct mpq_q050_keys {
    EVP_AEAD_CTX *aead;  // NULL until set
    unsigned char iv[Q050_IV_SZ];
    unsigned char hp[Q050_HP_SZ];
};

// What a Q050 record holds beside the gQUIC record (mpq_enc_session's
// es_gquic2).
struct mpq_gquic2_state {
    struct mpq_q050_keys enc[N_Q050_LEVELS], dec[N_Q050_LEVELS];
    uint64_t largest_recv;  // largest packet number opened, 0 before
};

// Side-neutral building blocks (also for a test peer).

// The initial secrets of a connection ID: HKDF-SHA256 extract with the salt
// over the CID, then "client in" and "server in" to 32 bytes each.
void mpq_q050_initial_secrets(const unsigned char *cid, size_t cid_len,
                              unsigned char client[Q050_SECRET_SZ],
                              unsigned char server[Q050_SECRET_SZ]);
// Key, IV and header-protection key of a secret ("quic key", "quic iv",
// "quic hp"), installed in k. 0, or -1 when the AEAD context cannot be made.
int mpq_q050_keys_from_secret(const unsigned char secret[Q050_SECRET_SZ],
                              struct mpq_q050_keys *k);
// Installs raw key material in k. 0 or -1.
int mpq_q050_keys_set(struct mpq_q050_keys *k, const unsigned char key[Q050_KEY_SZ],
                      const unsigned char iv[Q050_IV_SZ], const unsigned char hp[Q050_HP_SZ]);
void mpq_q050_keys_free(struct mpq_q050_keys *k);

void mpq_q050_nonce(const unsigned char iv[Q050_IV_SZ], uint64_t packno,
                    unsigned char nonce[Q050_IV_SZ]);
// AES-128-ECB of the sample under the header-protection key. 0, or -1
// (logged with the library's error code).
int mpq_q050_hp_mask(const unsigned char hp[Q050_HP_SZ], const unsigned char sample[Q050_SAMPLE_SZ],
                     unsigned char mask[Q050_SAMPLE_SZ]);
// The full packet number whose low pn_len bytes are `truncated`: the
// candidate closest to `largest`, ties to the smaller, within [0, 2^62).
uint64_t mpq_q050_decode_packno(uint64_t largest, uint64_t truncated, unsigned pn_len);

// Seals a packet: header (header_len bytes, its packet number of
// (first byte & 3) + 1 bytes at pn_off), then payload; out gets the header,
// the ciphertext and the tag, and then header protection. Bytes written, or
// -1 (no room, keys not set, a payload too short to sample, or the seal
// failed).
long mpq_q050_seal(const struct mpq_q050_keys *k, uint64_t packno, const unsigned char *header,
                   size_t header_len, size_t pn_off, const unsigned char *payload,
                   size_t payload_len, unsigned char *out, size_t out_size);
// Opens a packet of packet_len bytes whose packet number starts at pn_off:
// removes header protection, restores the packet number against `largest`
// and opens the rest. out gets the unprotected header and the plaintext;
// *header_len the header's length, *packno the full number. Bytes written,
// or -1.
long mpq_q050_open(const struct mpq_q050_keys *k, const unsigned char *packet, size_t packet_len,
                   size_t pn_off, uint64_t largest, uint64_t *packno, size_t *header_len,
                   unsigned char *out, size_t out_size);

// Client record operations (ES_GQUIC2 set).

// The initial keys of the record's connection ID. 0 or -1.
int mpq_gquic2_setup_initial(struct mpq_enc_session *enc_session);
// determine_keys for Q050: the 'I' keys when have_key is 0, else 'F', with
// 12-byte IVs and header-protection keys. 0 or -1.
int mpq_gquic2_determine_keys(struct mpq_enc_session *enc_session);
void mpq_gquic2_free(struct mpq_enc_session *enc_session);

// Packet records: enum enc_packout and enum dec_packin.
int gquic2_encrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                          struct mpq_conn *conn, struct mpq_packet_out *packet_out);
int gquic2_decrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                          struct mpq_conn *conn, struct mpq_packet_in *packet_in);
