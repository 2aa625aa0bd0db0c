// mpq_packet_protect: gQUIC packet keys and packet protection. Key expansion
// from the handshake's shared secret, diversification of the server's
// initial key, null protection (a 12-byte FNV-1a-128 hash), AES-128-GCM with
// a 12-byte tag under the initial ('I') and forward-secure ('F') keys, and
// the cleartext mode that follows the forward-secure key when the client
// hello carried NENC (payload in clear, then FF FF FF FF).
//
// The building blocks (mpq_gquic_*) are side-neutral and also serve the test
// peer; the mpq_enc_session functions are the client's, called by the engine
// for each outgoing packet and by the connection for each incoming one.
// Engine-loop thread. Nothing here logs keys, secrets or payload bytes.
// Format: docs/handshake.md.
#pragma once

#include <openssl/aead.h>

#include <cstddef>
#include <cstdint>

struct mpq_cid;
struct mpq_conn;
struct mpq_enc_session;
struct mpq_engine_public;
struct mpq_packet_in;
struct mpq_packet_out;
struct mpq_str;

#define GQUIC_KEY_SZ 16
#define GQUIC_IV_SZ 4
#define GQUIC_AEAD_NONCE_SZ 12
#define GQUIC_NULL_HASH_SZ 12
#define GQUIC_AEAD_TAG_SZ 12
#define GQUIC_CLEARTEXT_TRAILER_SZ 4
// Size of the buffer an incoming packet is opened into.
#define GQUIC_DEC_BUF_SZ 1370

enum enc_level {
    ENC_LEV_CLEAR = 0,  // null protection
    ENC_LEV_INIT = 2,   // 'I'
    ENC_LEV_FORW = 3,   // 'F' (or cleartext mode)
};

// Results of the packet-record operations.
// ENCPA_REFUSED: its number was sealed on its path before, with other
// bytes (struct mpq_seal_mark); it must be numbered anew.
enum enc_packout { ENCPA_OK = 0, ENCPA_NOMEM = 1, ENCPA_BADCRYPT = 2, ENCPA_REFUSED = 3 };
// DECPI_REPLAY: an unnumbered packet whose sequence was opened before.
enum dec_packin { DECPI_OK = 0, DECPI_NOMEM = 1, DECPI_VIOLATION = 4, DECPI_REPLAY = 5 };

// What the key expansion reads; both sides fill it with the same bytes.
struct mpq_kdf_input {
    const unsigned char *shared;  // 32-byte X25519 secret
    const struct mpq_cid *cid;
    const struct mpq_str *chlo;    // the client hello as sent
    const struct mpq_str *scfg;    // the SCFG message as received
    const struct mpq_str *cert;    // DER of the leaf
    const unsigned char *nonce_c;  // 32 bytes
    const struct mpq_str *sno;     // server nonce, may be empty
};

// HKDF-SHA256 with the 'I' label (forward_secure 0) or the 'F' label; cuts
// out the client key, server key, client IV and server IV. 0, or -1 when
// memory runs out. With ES_GQUIC2, determine_keys takes the Q050 schedule
// (mpq_packet_protect_q050.h).
int mpq_gquic_expand_keys(int forward_secure, const struct mpq_kdf_input *in,
                          unsigned char c_key[GQUIC_KEY_SZ], unsigned char s_key[GQUIC_KEY_SZ],
                          unsigned char c_iv[GQUIC_IV_SZ], unsigned char s_iv[GQUIC_IV_SZ]);
// The same for Q050: 12-byte IVs, then the client's and the server's
// header-protection keys (16 bytes each) cut out after them.
int mpq_gquic_expand_keys_q050(int forward_secure, const struct mpq_kdf_input *in,
                               unsigned char c_key[GQUIC_KEY_SZ], unsigned char s_key[GQUIC_KEY_SZ],
                               unsigned char c_iv[12], unsigned char s_iv[12],
                               unsigned char c_hp[GQUIC_KEY_SZ], unsigned char s_hp[GQUIC_KEY_SZ]);
// The server's initial key and IV diversified with the 32-byte nonce of the
// server's packet header.
void mpq_gquic_diversify(const unsigned char key[GQUIC_KEY_SZ], const unsigned char iv[GQUIC_IV_SZ],
                         const unsigned char nonce[32], unsigned char new_key[GQUIC_KEY_SZ],
                         unsigned char new_iv[GQUIC_IV_SZ]);

// Allocates *ctx on first use, else re-initialises it with the new key. 0 or
// -1.
int mpq_gquic_aead_set_key(EVP_AEAD_CTX **ctx, const unsigned char key[GQUIC_KEY_SZ]);
void mpq_gquic_aead_free(EVP_AEAD_CTX **ctx);

// The IV, then (packno | path_id << 56) little-endian. packno must stay
// below 2^56.
void mpq_gquic_nonce(const unsigned char iv[GQUIC_IV_SZ], uint64_t packno, uint8_t path_id,
                     unsigned char nonce[GQUIC_AEAD_NONCE_SZ]);

// The path form of forward-secure sealing, used when the client hello
// offered it (PNON) and the SHLO accepted it; docs/handshake.md. Each packet
// is sealed under its own path id. A numbered packet puts its number (below
// 2^55) in the nonce; an unnumbered one (number 0 on the wire: pings,
// redundant datagrams) carries a 48-bit sequence of its path right after the
// public header, big-endian, authenticated with the header, and its nonce
// holds bit 55 and that sequence. Sequences start at 1 and never restart
// while the key lives, so no two packets share a nonce.
#define GQUIC_PATH_NONCE_FORM 1  // the 32-bit value of PNON in the hello and the SHLO
#define GQUIC_UNNUMBERED_SEQ_SZ 6
#define GQUIC_UNNUMBERED_BIT (1ull << 55)
#define GQUIC_UNNUMBERED_SEQ_MAX ((1ull << 48) - 1)
// The 56-bit value that goes with the path id into the nonce.
uint64_t mpq_gquic_nonce_value(uint64_t packno, uint64_t unnumbered_seq);

// Which sequences of a path's unnumbered packets were opened: the largest,
// and a bit for each of the 64 below it. Older ones count as seen.
struct mpq_seq_window {
    uint64_t top;
    uint64_t below;
};
// Whether seq was seen already (or is too old to tell).
int mpq_seq_window_seen(const struct mpq_seq_window *w, uint64_t seq);
void mpq_seq_window_add(struct mpq_seq_window *w, uint64_t seq);

// Seals in the path form. For packno 0, *last_seq is the path's last
// sequence sent: the packet takes the next one, stored back before
// sealing, so no failure ever hands one out twice. Bytes, or -1 (no room,
// the seal failed, a number too large, or the path's sequences are spent).
long mpq_gquic_path_seal(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, uint64_t *last_seq, const unsigned char *header,
                         size_t header_len, const unsigned char *payload, size_t payload_len,
                         unsigned char *out, size_t out_size);
// Opens a packet sealed in the path form. An unnumbered packet's sequence
// is checked against the path's window: one seen before is refused (-2)
// and a new one is added once the packet opened; *header_len then grows by
// the sequence's bytes, which stay in out after the header. Bytes, -1 when
// it does not open, -2 for a repeated sequence.
long mpq_gquic_path_open(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, struct mpq_seq_window *window,
                         const unsigned char *packet, size_t *header_len, size_t payload_len,
                         unsigned char *out, size_t out_size);

// What a sealing side keeps per key so that no nonce ever seals two
// different packets, however paths close and come back: the highest number
// sealed on each path id. A numbered packet at or below its path's mark is
// refused, unless it is the same packet sealed again under its own number
// with the same bytes (given back after its send failed): equal key, nonce,
// header and payload give an equal tag, and the tag of its earlier sealing
// is what the caller passes. Unnumbered packets take a new sequence for each
// sealing and need no mark.
#define MPQ_SEAL_PATHS 32
struct mpq_seal_mark {
    uint64_t top[MPQ_SEAL_PATHS];
    uint64_t refused;  // packets refused so far
};
// The first 8 bytes of the tag at the end of a sealed packet, never 0 (0
// stands for "not sealed before").
uint64_t mpq_gquic_seal_tag(const unsigned char *sealed, size_t len);
// Whether the numbered packet just sealed on path_id, whose tag is `tag`,
// may leave: 1, and the mark moves up to packno; 0 when it is refused (and
// counted). prev_tag: the tag of this packet's earlier sealing, 0 for none.
int mpq_seal_mark_take(struct mpq_seal_mark *m, uint8_t path_id, uint64_t packno, uint64_t tag,
                       uint64_t prev_tag);

// Each writer puts header and protected payload into out and returns the
// bytes written, or -1 (no room, or the seal failed).
// Null protection; sender is "Client" or "Server" (six bytes).
long mpq_gquic_null_seal(const char *sender, const unsigned char *header, size_t header_len,
                         const unsigned char *payload, size_t payload_len, unsigned char *out,
                         size_t out_size);
long mpq_gquic_aead_seal(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, const unsigned char *header, size_t header_len,
                         const unsigned char *payload, size_t payload_len, unsigned char *out,
                         size_t out_size);
long mpq_gquic_cleartext_seal(const unsigned char *header, size_t header_len,
                              const unsigned char *payload, size_t payload_len, unsigned char *out,
                              size_t out_size);

// Each reader takes the packet (header_len bytes of header, then
// payload_len bytes of protected payload), writes the header and the
// plaintext into out and returns the bytes written, or -1 when it does not
// open (or does not fit). Null protection checks the hash the sender
// computed with its own name and keeps the 12 hash bytes after the header.
long mpq_gquic_null_open(const char *sender, const unsigned char *packet, size_t header_len,
                         size_t payload_len, unsigned char *out, size_t out_size);
long mpq_gquic_aead_open(EVP_AEAD_CTX *ctx, const unsigned char iv[GQUIC_IV_SZ], uint8_t path_id,
                         uint64_t packno, const unsigned char *packet, size_t header_len,
                         size_t payload_len, unsigned char *out, size_t out_size);
// Cleartext mode: drops the four trailer bytes unexamined; -1 when the
// payload is shorter than four bytes.
long mpq_gquic_cleartext_open(const unsigned char *packet, size_t header_len, size_t payload_len,
                              unsigned char *out, size_t out_size);

// Client record operations.

// 'I' keys when have_key is 0, else 'F' keys; the caller sets have_key. 0 or
// -1 (nothing derived).
int determine_keys(struct mpq_enc_session *enc_session);
// Diversifies the 'I' decrypting key with the nonce. 0 or -1.
int determine_diversification_key(struct mpq_enc_session *enc_session, const unsigned char *nonce);

// The encryption step: -1 or the encryption level used.
int gquic_encrypt_buf(struct mpq_enc_session *enc_session, unsigned version, uint8_t path_id,
                      uint64_t packno, const unsigned char *header, size_t header_len,
                      const unsigned char *payload, size_t payload_len, unsigned char *out,
                      size_t out_size, size_t *out_len, int is_hello);
// The decryption step. On entry *header_len is the public header; on success
// it includes the null-protection hash or the unnumbered sequence when there
// was one. -1, -2 (a repeated unnumbered sequence) or the level.
int mpq_enc_session_decrypt(struct mpq_enc_session *enc_session, unsigned version, uint8_t path_id,
                            uint64_t packno, const unsigned char *data, size_t *header_len,
                            size_t data_len, const unsigned char *div_nonce, unsigned char *out,
                            size_t out_size, size_t *out_len);

// The mark a packet numbered on path_id has to pass to be sealed now: the
// 'F' key's for that path once it is in use, else the 'I' key's (one for
// all paths, as its nonces carry path id 0). 0 without a session.
uint64_t mpq_enc_session_seal_top(const struct mpq_enc_session *enc_session, uint8_t path_id);

// Packet records: enum enc_packout and enum dec_packin. A numbered packet
// refused by the key's mark (ENCPA_REFUSED) keeps no sealed bytes; its
// po_seal_tag records each sealing that may leave.
int gquic_encrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                         struct mpq_conn *conn, struct mpq_packet_out *packet_out);
int gquic_decrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                         struct mpq_conn *conn, struct mpq_packet_in *packet_in);
