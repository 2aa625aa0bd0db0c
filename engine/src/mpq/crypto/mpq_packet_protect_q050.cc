/*
 * Q050 packet protection and the client's Q050 record operations. Initial secrets come from the
 * connection ID through HKDF with a fixed salt. Each secret expands into an AES-128-GCM key, an IV
 * and a header-protection key. Sealing and opening add or strip a header mask built with AES-ECB
 * over a ciphertext sample, and opening rebuilds the truncated packet number. The client keeps an
 * mpq_gquic2_state in its session, allocated on first use, with an enc and a dec key set for each
 * of the levels initial, 'I' and 'F'. gquic2_encrypt_packet picks a level from have_key and seals
 * into an engine buffer, while gquic2_decrypt_packet tries 'F', then 'I', then initial, and tracks
 * the largest number opened for later decoding.
 */
#include "mpq/crypto/mpq_packet_protect_q050.h"

#include <openssl/cipher.h>
#include <openssl/err.h>
#include <openssl/mem.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/crypto/mpq_packet_protect_int.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse_q050.h"
#include "mpq/wire/mpq_public_header.h"

// The Q050 initial salt is this system's own choice, not a published value:
// the first 20 bytes of SHA-256 of "kestrune zvacc Q050 initial salt". Both
// ends of a Q050 connection must use the same bytes.
const unsigned char mpq_q050_initial_salt[Q050_SALT_SZ] = {
    0x7d, 0xaa, 0xc6, 0x91, 0x0d, 0x8c, 0xf1, 0xa8, 0x9a, 0xa5,
    0x8c, 0xb5, 0xf0, 0x71, 0x5a, 0x0a, 0x47, 0xcb, 0x04, 0x0e,
};

// Indexed by the level for log messages, so its order has to follow the Q050_LEV_* values.
static const char *const kLevelNames[N_Q050_LEVELS] = {"initial", "I", "F"};

// SHA-256 label expansion of a Q050_SECRET_SZ secret; the label length is passed as one byte, so
// labels must stay under 256 characters.
static void expand(const unsigned char *secret, const char *label, unsigned char *out,
                   uint16_t len) {
    mpq_qhkdf_expand(EVP_sha256(), secret, Q050_SECRET_SZ, label, (uint8_t)strlen(label), out,
                     len);
}

// Both ends run this on the same connection ID and get the same pair; each side then seals with
// its own half and opens with the other. The pseudo-random key is wiped once both secrets are out.
void mpq_q050_initial_secrets(const unsigned char *cid, size_t cid_len,
                              unsigned char client[Q050_SECRET_SZ],
                              unsigned char server[Q050_SECRET_SZ]) {
    unsigned char prk[32];
    lshkdf_extract(cid, cid_len, mpq_q050_initial_salt, sizeof(mpq_q050_initial_salt), prk);
    expand(prk, "client in", client, Q050_SECRET_SZ);
    expand(prk, "server in", server, Q050_SECRET_SZ);
    OPENSSL_cleanse(prk, sizeof(prk));
}

// The old context is freed first, so re-keying a level does not leak it. On failure k stays zeroed
// with aead null, which callers read as "no key at this level"; the error queue is cleared so
// later ERR_peek calls do not report this failure.
int mpq_q050_keys_set(struct mpq_q050_keys *k, const unsigned char key[Q050_KEY_SZ],
                      const unsigned char iv[Q050_IV_SZ], const unsigned char hp[Q050_HP_SZ]) {
    mpq_q050_keys_free(k);
    k->aead = EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), key, Q050_KEY_SZ, Q050_AEAD_TAG_SZ);
    if (!k->aead) {
        ERR_clear_error();
        return -1;
    }
    memcpy(k->iv, iv, Q050_IV_SZ);
    memcpy(k->hp, hp, Q050_HP_SZ);
    return 0;
}

// The three parts come from one secret with distinct labels; the key and the header-protection key
// are wiped once copied into k.
int mpq_q050_keys_from_secret(const unsigned char secret[Q050_SECRET_SZ],
                              struct mpq_q050_keys *k) {
    unsigned char key[Q050_KEY_SZ], iv[Q050_IV_SZ], hp[Q050_HP_SZ];
    expand(secret, "quic key", key, sizeof(key));
    expand(secret, "quic iv", iv, sizeof(iv));
    expand(secret, "quic hp", hp, sizeof(hp));
    const int rc = mpq_q050_keys_set(k, key, iv, hp);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(hp, sizeof(hp));
    return rc;
}

// EVP_AEAD_CTX_free ignores null, and zeroing the whole struct leaves aead null, so an unset level
// or a second free needs no special case.
void mpq_q050_keys_free(struct mpq_q050_keys *k) {
    EVP_AEAD_CTX_free(k->aead);
    OPENSSL_cleanse(k, sizeof(*k));
}

// The packet number, big-endian, is XORed into the IV's last 8 bytes. For example, packno 0x0102
// flips the last byte by 0x02 and the one before it by 0x01. Q050_IV_SZ must be at least 8.
void mpq_q050_nonce(const unsigned char iv[Q050_IV_SZ], uint64_t packno,
                    unsigned char nonce[Q050_IV_SZ]) {
    memcpy(nonce, iv, Q050_IV_SZ);
    for (int i = 0; i < 8; ++i) nonce[Q050_IV_SZ - 1 - i] ^= (unsigned char)(packno >> (8 * i));
}

// One raw AES-128-ECB block over the sample with padding off; anything other than exactly
// Q050_SAMPLE_SZ bytes out counts as failure. Only the error code is logged, never key bytes.
int mpq_q050_hp_mask(const unsigned char hp[Q050_HP_SZ], const unsigned char sample[Q050_SAMPLE_SZ],
                     unsigned char mask[Q050_SAMPLE_SZ]) {
    EVP_CIPHER_CTX ctx;
    EVP_CIPHER_CTX_init(&ctx);
    int len = 0;
    const int ok = EVP_EncryptInit_ex(&ctx, EVP_aes_128_ecb(), nullptr, hp, nullptr) == 1 &&
                   EVP_CIPHER_CTX_set_padding(&ctx, 0) == 1 &&
                   EVP_EncryptUpdate(&ctx, mask, &len, sample, Q050_SAMPLE_SZ) == 1 &&
                   len == Q050_SAMPLE_SZ;
    EVP_CIPHER_CTX_cleanup(&ctx);
    if (!ok) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_INFO, "cannot generate hp mask, error code: %u",
                 (unsigned)ERR_get_error());
        ERR_clear_error();
        return -1;
    }
    return 0;
}

// Picks the candidate nearest to largest among base and one window below and above it. For
// example, largest 0x1234, truncated 0x30, pn_len 1 gives window 0x100 and base 0x1230 at distance
// 4, which beats 0x1130 and 0x1330. With largest 0x12FF and truncated 0x01, base 0x1201 lies 0xFE
// away but 0x1301 lies only 2 away, so 0x1301 wins. pn_len is 1 to 4, so the shift never reaches
// 64.
uint64_t mpq_q050_decode_packno(uint64_t largest, uint64_t truncated, unsigned pn_len) {
    const unsigned bits = 8 * pn_len;
    const uint64_t win = 1ull << bits, limit = 1ull << 62;
    const uint64_t base = (largest & ~(win - 1)) | truncated;
    uint64_t best = base;
    auto dist = [largest](uint64_t c) { return c > largest ? c - largest : largest - c; };
    // The candidates one window either side of base; a candidate out of
    // range is no candidate.
    if (base >= win) {
        const uint64_t lower = base - win;
        if (dist(lower) <= dist(best)) best = lower;  // ties to the smaller
    }
    // Numbers must stay below 2^62, so an upper candidate at or past that is skipped.
    if (base + win < limit) {
        const uint64_t upper = base + win;
        if (dist(upper) < dist(best)) best = upper;
    }
    return best;
}

// Read from an unmasked first byte only: its low two bits 0 to 3 mean 1 to 4 number bytes.
static unsigned pn_len_of(unsigned char first) { return (first & 3u) + 1; }

// XORs the mask into the first byte's low bits and the packet number.
static void apply_mask(unsigned char *packet, size_t pn_off, unsigned pn_len,
                       const unsigned char mask[Q050_SAMPLE_SZ]) {
    // A long header (top bit set) masks the low 4 bits of the first byte, a short header the low
    // 5; mask bytes 1 to pn_len cover the number.
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0F : 0x1F);
    for (unsigned i = 0; i < pn_len; ++i) packet[pn_off + i] ^= mask[1 + i];
}

// header must be unmasked, since its first byte gives the number length and the whole header is
// authenticated as is. The sample, Q050_SAMPLE_OFF past the number's start, must lie inside the
// sealed output.
long mpq_q050_seal(const struct mpq_q050_keys *k, uint64_t packno, const unsigned char *header,
                   size_t header_len, size_t pn_off, const unsigned char *payload,
                   size_t payload_len, unsigned char *out, size_t out_size) {
    if (!k->aead || header_len == 0) return -1;
    const unsigned pn_len = pn_len_of(header[0]);
    const size_t total = header_len + payload_len + Q050_AEAD_TAG_SZ;
    if (pn_off + pn_len > header_len || total > out_size ||
        pn_off + Q050_SAMPLE_OFF + Q050_SAMPLE_SZ > total)
        return -1;
    unsigned char nonce[Q050_IV_SZ];
    mpq_q050_nonce(k->iv, packno, nonce);
    // memmove, so header may already sit in out.
    memmove(out, header, header_len);
    // All room after the header is offered for ciphertext plus tag; len comes back as what was
    // written.
    size_t len = out_size - header_len;
    if (mpq_aes_aead_enc(k->aead, out, header_len, nonce, sizeof(nonce), payload, payload_len,
                         out + header_len, &len) != 0) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_INFO, "cannot seal packet #%llu: %s",
                 (unsigned long long)packno, ERR_reason_error_string(ERR_peek_error()));
        ERR_clear_error();
        return -1;
    }
    unsigned char mask[Q050_SAMPLE_SZ];
    // The mask is computed from the sealed bytes and applied last, because the receiver samples
    // the ciphertext it sees and needs the unmasked header as the authenticated data.
    if (mpq_q050_hp_mask(k->hp, out + pn_off + Q050_SAMPLE_OFF, mask) != 0) return -1;
    apply_mask(out, pn_off, pn_len, mask);
    return (long)(header_len + len);
}

// On success *packno and *header_len are set and out holds the unmasked header, then the
// plaintext; on failure neither output is written.
long mpq_q050_open(const struct mpq_q050_keys *k, const unsigned char *packet, size_t packet_len,
                   size_t pn_off, uint64_t largest, uint64_t *packno, size_t *header_len,
                   unsigned char *out, size_t out_size) {
    if (!k->aead) return -1;
    if (packet_len < pn_off + Q050_SAMPLE_OFF + Q050_SAMPLE_SZ) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_INFO, "packet data is too short: %hu bytes",
                 (unsigned short)packet_len);
        return -1;
    }
    unsigned char mask[Q050_SAMPLE_SZ];
    if (mpq_q050_hp_mask(k->hp, packet + pn_off + Q050_SAMPLE_OFF, mask) != 0) return -1;
    // The header is unmasked in out: the packet stays as received, so that
    // another level's key can try it again.
    const unsigned char first =
        packet[0] ^ (mask[0] & ((packet[0] & 0x80) ? 0x0F : 0x1F));
    const unsigned pn_len = pn_len_of(first);
    const size_t hlen = pn_off + pn_len;
    // The tag must fit after the header, and out must hold the whole packet, since the plaintext
    // is the ciphertext less the tag.
    if (hlen + Q050_AEAD_TAG_SZ > packet_len || packet_len > out_size) return -1;
    memcpy(out, packet, hlen);
    apply_mask(out, pn_off, pn_len, mask);
    uint64_t truncated = 0;
    // The truncated number is read big-endian from the unmasked bytes.
    for (unsigned i = 0; i < pn_len; ++i) truncated = truncated << 8 | out[pn_off + i];
    const uint64_t full = mpq_q050_decode_packno(largest, truncated, pn_len);

    unsigned char nonce[Q050_IV_SZ];
    mpq_q050_nonce(k->iv, full, nonce);
    size_t len = out_size - hlen;
    if (mpq_aes_aead_dec(k->aead, out, hlen, nonce, sizeof(nonce), packet + hlen,
                         packet_len - hlen, out + hlen, &len) != 0) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "cannot open packet #%llu: %s",
                 (unsigned long long)full, ERR_reason_error_string(ERR_peek_error()));
        ERR_clear_error();
        return -1;
    }
    *packno = full;
    *header_len = hlen;
    return (long)(hlen + len);
}

/* ---- the client's record ---- */

static struct mpq_gquic2_state *state_of(struct mpq_enc_session *es) {
    // calloc leaves every level's aead null and largest_recv 0; null when memory runs out.
    if (!es->es_gquic2)
        es->es_gquic2 = static_cast<struct mpq_gquic2_state *>(calloc(1, sizeof(*es->es_gquic2)));
    return es->es_gquic2;
}

// A server side swaps the roles: it seals with the server secret and opens with the client's. -1
// if either set fails, in which case the other may still be set.
int mpq_gquic2_setup_initial(struct mpq_enc_session *enc_session) {
    struct mpq_gquic2_state *st = state_of(enc_session);
    if (!st) return -1;
    unsigned char client[Q050_SECRET_SZ], server[Q050_SECRET_SZ];
    mpq_q050_initial_secrets(enc_session->cid.idbuf, enc_session->cid.len, client, server);
    const int is_server = enc_session->es_flags & ES_SERVER;
    const int rc = mpq_q050_keys_from_secret(is_server ? server : client,
                                             &st->enc[Q050_LEV_INITIAL]) == 0 &&
                           mpq_q050_keys_from_secret(is_server ? client : server,
                                                     &st->dec[Q050_LEV_INITIAL]) == 0
                       ? 0
                       : -1;
    OPENSSL_cleanse(client, sizeof(client));
    OPENSSL_cleanse(server, sizeof(server));
    return rc;
}

// have_key 0 fills the 'I' level and any other value fills 'F'. The shared secret comes from the
// client's private key and the server's public key; scfg is passed null when there is no server
// info. Client keys go to enc and server keys to dec, so this is the client's schedule. Every
// secret buffer is wiped before returning.
int mpq_gquic2_determine_keys(struct mpq_enc_session *enc_session) {
    struct mpq_enc_session *const es = enc_session;
    struct mpq_gquic2_state *st = state_of(es);
    if (!st) return -1;
    const int fs = es->have_key != 0;
    const int lev = fs ? Q050_LEV_F : Q050_LEV_I;
    unsigned char shared[32], c_key[Q050_KEY_SZ], s_key[Q050_KEY_SZ], c_iv[Q050_IV_SZ],
        s_iv[Q050_IV_SZ], c_hp[Q050_HP_SZ], s_hp[Q050_HP_SZ];
    int rc = -1;
    if (mpq_c255_gen_share_key(es->priv_key, es->srv_pubkey, shared) == 0) {
        const struct mpq_kdf_input in = {
            shared,       &es->cid,    &es->chlo, es->info ? &es->info->scfg : nullptr,
            es->cert_ptr, es->nonce_c, &es->sno,
        };
        if (mpq_gquic_expand_keys_q050(fs, &in, c_key, s_key, c_iv, s_iv, c_hp, s_hp) == 0 &&
            mpq_q050_keys_set(&st->enc[lev], c_key, c_iv, c_hp) == 0 &&
            mpq_q050_keys_set(&st->dec[lev], s_key, s_iv, s_hp) == 0)
            rc = 0;
    }
    OPENSSL_cleanse(shared, sizeof(shared));
    OPENSSL_cleanse(c_key, sizeof(c_key));
    OPENSSL_cleanse(s_key, sizeof(s_key));
    OPENSSL_cleanse(c_hp, sizeof(c_hp));
    OPENSSL_cleanse(s_hp, sizeof(s_hp));
    return rc;
}

// Does nothing without state; clearing the pointer makes a later state_of start from fresh zeroed
// state.
void mpq_gquic2_free(struct mpq_enc_session *enc_session) {
    struct mpq_gquic2_state *st = enc_session->es_gquic2;
    if (!st) return;
    for (int lev = 0; lev < N_Q050_LEVELS; ++lev) {
        mpq_q050_keys_free(&st->enc[lev]);
        mpq_q050_keys_free(&st->dec[lev]);
    }
    free(st);
    enc_session->es_gquic2 = nullptr;
}

// The level an outgoing packet is sealed at: initial before any keys and
// for hellos, then 'F' once there, else 'I'.
static int enc_level(const struct mpq_enc_session *es, const struct mpq_packet_out *po) {
    if (es->have_key == 0 || (po->po_flags & PO_HELLO)) return Q050_LEV_INITIAL;
    return es->have_key == 3 ? Q050_LEV_F : Q050_LEV_I;
}

// The initial level is recorded as ENC_LEV_CLEAR in the packet flags.
static unsigned recorded_level(int lev) {
    return lev == Q050_LEV_F ? ENC_LEV_FORW : lev == Q050_LEV_I ? ENC_LEV_INIT : ENC_LEV_CLEAR;
}

int gquic2_encrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                          struct mpq_conn *conn, struct mpq_packet_out *packet_out) {
    struct mpq_enc_session *const es = enc_session;
    assert(es && es->es_conn == conn);
    struct mpq_gquic2_state *st = state_of(es);
    if (!st) return ENCPA_NOMEM;
    const int lev = enc_level(es, packet_out);
    // Initial keys are built on demand, so the first hello needs no earlier setup call.
    if (lev == Q050_LEV_INITIAL && !st->enc[lev].aead && mpq_gquic2_setup_initial(es) != 0)
        return ENCPA_BADCRYPT;
    if (!st->enc[lev].aead) {
        MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                 "encrypt crypto context at level %s not initialized", kLevelNames[lev]);
        return ENCPA_BADCRYPT;
    }
    // The buffer is sized for this packet, and mpq_packout_buf_get refuses a size beyond a
    // datagram, so the uint16_t casts below hold.
    const size_t size = mpq_Q050_packout_size(conn, packet_out);
    struct mpq_packout_buf pb;
    if (const int rc = mpq_packout_buf_get(enpub, conn, packet_out, size, &pb); rc != ENCPA_OK)
        return rc;
    // Long headers carry up to 40 CID bytes and a token.
    unsigned char header[256];
    long n = -1;
    const int header_len =
        mpq_Q050_gen_reg_pkt_header(&es->cid, packet_out, header, sizeof(header));
    if (header_len > 0) {
        // The client's headers end with the packet number.
        const size_t pn_off = (size_t)header_len - pn_len_of(header[0]);
        n = mpq_q050_seal(&st->enc[lev], packet_out->po_packno, header, (size_t)header_len,
                          pn_off, packet_out->po_data, packet_out->po_data_sz, pb.buf, size);
    }
    if (n < 0) {
        // A failed seal hands the buffer back, so the packet keeps no encrypted data.
        mpq_packout_buf_release(&pb);
        return ENCPA_BADCRYPT;
    }
    packet_out->po_enc_data = pb.buf;
    packet_out->po_enc_data_sz = (uint16_t)n;
    packet_out->po_sent_sz = (uint16_t)n;
    // PO_IPv6 is cleared first so that the flag follows the path of the buffer just taken.
    packet_out->po_flags &= ~PO_IPv6;
    packet_out->po_flags |= PO_SENT_SZ | PO_ENCRYPTED | (pb.is_ipv6 ? PO_IPv6 : 0);
    packet_out->po_dcid_len = (uint8_t)es->cid.len;
    // Only the two level bits are replaced; the other lflags stay.
    packet_out->po_lflags =
        (uint16_t)((packet_out->po_lflags & ~(3u << POL_ENC_LEV_SHIFT)) |
                   recorded_level(lev) << POL_ENC_LEV_SHIFT);
    return ENCPA_OK;
}

int gquic2_decrypt_packet(struct mpq_enc_session *enc_session, struct mpq_engine_public *enpub,
                          struct mpq_conn *conn, struct mpq_packet_in *packet_in) {
    (void)conn;
    struct mpq_enc_session *const es = enc_session;
    struct mpq_gquic2_state *st = es ? state_of(es) : nullptr;
    if (!st) return DECPI_NOMEM;
    // Initial opening keys are built on demand, as a server's first packet can arrive before
    // anything was sent at that level.
    if (!st->dec[Q050_LEV_INITIAL].aead && mpq_gquic2_setup_initial(es) != 0)
        return DECPI_VIOLATION;
    unsigned char *buf =
        static_cast<unsigned char *>(mpq_mm_get_packet_in_buf(&enpub->enp_mm, GQUIC_DEC_BUF_SZ));
    if (!buf) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_WARN,
                 "cannot allocate memory to copy incoming packet data");
        return DECPI_NOMEM;
    }
    // Newest keys first; every level authenticates, so trying is safe.
    const int order[] = {Q050_LEV_F, Q050_LEV_I, Q050_LEV_INITIAL};
    long n = -1;
    int lev = -1;
    uint64_t packno = 0;
    size_t header_len = 0;
    for (int l : order) {
        if (!st->dec[l].aead) {
            // Logs only when have_key says the level should exist: at least 3 for 'F', at least 1
            // for 'I'.
            if (l != Q050_LEV_INITIAL && es->have_key >= (l == Q050_LEV_F ? 3 : 1))
                MPQ_LOG2(MPQLM_HANDSHAKE, MPQ_LOG_INFO, &es->cid,
                         "decrypt crypto context at level %s not initialized", kLevelNames[l]);
            continue;
        }
        n = mpq_q050_open(&st->dec[l], packet_in->pi_data, packet_in->pi_data_sz,
                          packet_in->pi_header_sz, st->largest_recv, &packno, &header_len, buf,
                          GQUIC_DEC_BUF_SZ);
        if (n >= 0) {
            lev = l;
            break;
        }
    }
    // If no level opens the packet, the buffer goes back and packet_in is left as received.
    if (n < 0) {
        mpq_mm_put_packet_in_buf(&enpub->enp_mm, buf, GQUIC_DEC_BUF_SZ);
        MPQ_LOG1(MPQLM_EVENT, MPQ_LOG_DEBUG, "could not decrypt packet (type %s, number %llu)",
                 mpq_hety_name(packet_in->pi_header_type),
                 (unsigned long long)packet_in->pi_packno);
        return DECPI_VIOLATION;
    }
    // largest_recv only grows; every later open decodes numbers against it.
    if (packno > st->largest_recv) st->largest_recv = packno;
    // Data the packet owned goes back before pi_data is pointed at the plaintext buffer, which the
    // packet then owns.
    if (packet_in->pi_flags & PI_OWN_DATA)
        mpq_mm_put_packet_in_buf(&enpub->enp_mm, packet_in->pi_data, packet_in->pi_data_sz);
    packet_in->pi_data = buf;
    packet_in->pi_flags = (packet_in->pi_flags & ~(3u << PI_ENC_LEV_SHIFT)) | PI_OPENED |
                          PI_OWN_DATA | recorded_level(lev) << PI_ENC_LEV_SHIFT;
    packet_in->pi_packno = packno;
    packet_in->pi_header_sz = (uint16_t)header_len;
    packet_in->pi_data_sz = (uint16_t)n;
    return DECPI_OK;
}
