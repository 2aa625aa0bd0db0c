// Q050 packet protection against an independent computation: the expected
// bytes come from BoringSSL's HKDF, AEAD and AES called here directly, with
// labels, nonces and masks built by hand, or from numbers worked out by hand.
#include "mpq/crypto/mpq_packet_protect_q050.h"

#include <gtest/gtest.h>
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/src/mpq/hsk_fixture.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse_q050.h"

namespace {

using Q050Bytes = std::vector<unsigned char>;

Q050Bytes q050_seq(size_t n, unsigned char start) {
    Q050Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(start + 13 * i);
    return b;
}

// TLS 1.3 HKDF-Expand-Label with an empty context, built byte by byte.
Q050Bytes q050_expand_label(const Q050Bytes &secret, const std::string &label, size_t len) {
    Q050Bytes info = {(unsigned char)(len >> 8), (unsigned char)len,
                      (unsigned char)(6 + label.size())};
    for (char c : std::string("tls13 ") + label) info.push_back((unsigned char)c);
    info.push_back(0);
    Q050Bytes out(len);
    EXPECT_EQ(1, HKDF_expand(out.data(), len, EVP_sha256(), secret.data(), secret.size(),
                             info.data(), info.size()));
    return out;
}

// Header, AES-128-GCM (16-byte tag) with the nonce built by hand, then the
// header-protection mask of AES_encrypt on one block.
Q050Bytes q050_reference_seal(const Q050Bytes &key, const Q050Bytes &iv, const Q050Bytes &hp,
                              uint64_t packno, const Q050Bytes &header, size_t pn_off,
                              const Q050Bytes &payload) {
    Q050Bytes nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= (unsigned char)(packno >> (8 * i));
    bssl::ScopedEVP_AEAD_CTX ctx;
    EXPECT_EQ(1, EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_128_gcm(), key.data(), key.size(), 16,
                                   nullptr));
    Q050Bytes sealed(payload.size() + 16);
    size_t n = 0;
    EXPECT_EQ(1, EVP_AEAD_CTX_seal(ctx.get(), sealed.data(), &n, sealed.size(), nonce.data(),
                                   nonce.size(), payload.data(), payload.size(), header.data(),
                                   header.size()));
    Q050Bytes out = header;
    out.insert(out.end(), sealed.begin(), sealed.end());
    AES_KEY aes;
    EXPECT_EQ(0, AES_set_encrypt_key(hp.data(), 128, &aes));
    unsigned char mask[16];
    AES_encrypt(out.data() + pn_off + 4, mask, &aes);
    const unsigned pn_len = (header[0] & 3) + 1;
    out[0] ^= mask[0] & ((header[0] & 0x80) ? 0x0F : 0x1F);
    for (unsigned i = 0; i < pn_len; ++i) out[pn_off + i] ^= mask[1 + i];
    return out;
}

struct Q050Keys {
    Q050Bytes key = q050_seq(16, 0x10), iv = q050_seq(12, 0x40), hp = q050_seq(16, 0x70);
    mpq_q050_keys k{};
    Q050Keys() { EXPECT_EQ(0, mpq_q050_keys_set(&k, key.data(), iv.data(), hp.data())); }
    ~Q050Keys() { mpq_q050_keys_free(&k); }
};

TEST(Q050Protection, SaltIsDerivedFromTheProjectString) {
    const std::string text = "kestrune zvacc Q050 initial salt";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
    EXPECT_EQ(0, memcmp(digest, mpq_q050_initial_salt, Q050_SALT_SZ));
}

TEST(Q050Protection, InitialSecretsAndKeysFollowTheLabels) {
    const Q050Bytes cid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    Q050Bytes prk(32);
    size_t prk_len = 0;
    ASSERT_EQ(1, HKDF_extract(prk.data(), &prk_len, EVP_sha256(), cid.data(), cid.size(),
                              mpq_q050_initial_salt, Q050_SALT_SZ));
    const Q050Bytes want_client = q050_expand_label(prk, "client in", 32);
    const Q050Bytes want_server = q050_expand_label(prk, "server in", 32);
    unsigned char client[32], server[32];
    mpq_q050_initial_secrets(cid.data(), cid.size(), client, server);
    EXPECT_EQ(want_client, Q050Bytes(client, client + 32));
    EXPECT_EQ(want_server, Q050Bytes(server, server + 32));

    // The keys of a secret: IV and hp key as bytes, the AEAD key by what it
    // opens.
    mpq_q050_keys k{};
    ASSERT_EQ(0, mpq_q050_keys_from_secret(client, &k));
    const Q050Bytes key = q050_expand_label(want_client, "quic key", 16);
    const Q050Bytes iv = q050_expand_label(want_client, "quic iv", 12);
    const Q050Bytes hp = q050_expand_label(want_client, "quic hp", 16);
    EXPECT_EQ(iv, Q050Bytes(k.iv, k.iv + 12));
    EXPECT_EQ(hp, Q050Bytes(k.hp, k.hp + 16));
    const Q050Bytes header = {0x41, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x07};
    const Q050Bytes payload = q050_seq(40, 0x21);
    const Q050Bytes packet = q050_reference_seal(key, iv, hp, 7, header, 9, payload);
    unsigned char out[256];
    uint64_t packno = 0;
    size_t hlen = 0;
    EXPECT_EQ((long)(header.size() + payload.size()),
              mpq_q050_open(&k, packet.data(), packet.size(), 9, 6, &packno, &hlen, out,
                            sizeof(out)));
    EXPECT_EQ(7u, packno);
    mpq_q050_keys_free(&k);
}

// Sealing matches the reference byte for byte, and opening gives back the
// header and payload; a flipped byte does not open.
struct SealCase {
    const char *what;
    Q050Bytes header;
    size_t pn_off;
    uint64_t packno;
    uint64_t largest;  // the receiver's largest number so far
    size_t payload_len;
};

TEST(Q050Protection, SealAndOpenMatchTheReferenceForLongAndShortHeaders) {
    const SealCase cases[] = {
        {"short header, 1-byte number", {0x40, 9, 9, 9, 9, 9, 9, 9, 9, 0x2A}, 9, 0x12A, 0x120, 30},
        {"short header, 2-byte number",
         {0x41, 1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x56},
         9,
         0x3456,
         0x3400,
         100},
        {"short header, 4-byte number, empty payload",
         {0x43, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0x01, 0x00},
         9,
         0x100,
         0xFF,
         0},
        // 0xC0 | initial << 4 | code 3, version, CID lengths, token length,
        // remaining length, 4-byte number.
        {"long initial header, 4-byte number",
         {0xC3, 'Q', '0', '5', '0', 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x40, 0x30, 0, 0, 0, 5},
         18,
         5,
         0,
         20},
        {"long handshake header, 2-byte number",
         {0xE1, 'Q', '0', '5', '0', 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x40, 0x30, 0x01, 0x02},
         17,
         0x10102,
         0x100F0,
         64},
    };
    Q050Keys keys;
    for (const SealCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Q050Bytes payload = q050_seq(c.payload_len, 0x33);
        const Q050Bytes want = q050_reference_seal(keys.key, keys.iv, keys.hp, c.packno, c.header,
                                                   c.pn_off, payload);
        unsigned char out[512];
        const long n = mpq_q050_seal(&keys.k, c.packno, c.header.data(), c.header.size(),
                                     c.pn_off, payload.data(), payload.size(), out, sizeof(out));
        ASSERT_EQ((long)want.size(), n);
        EXPECT_EQ(want, Q050Bytes(out, out + n));
        // The mask leaves the long header's form and type bits, and the
        // short header's top three bits, alone.
        EXPECT_EQ(c.header[0] & (c.header[0] & 0x80 ? 0xF0 : 0xE0),
                  out[0] & (c.header[0] & 0x80 ? 0xF0 : 0xE0));

        unsigned char plain[512];
        uint64_t packno = 0;
        size_t hlen = 0;
        const Q050Bytes sealed(out, out + n);
        ASSERT_EQ((long)(c.header.size() + payload.size()),
                  mpq_q050_open(&keys.k, sealed.data(), sealed.size(), c.pn_off, c.largest,
                                &packno, &hlen, plain, sizeof(plain)));
        EXPECT_EQ(c.packno, packno);
        EXPECT_EQ(c.header.size(), hlen);
        EXPECT_EQ(c.header, Q050Bytes(plain, plain + hlen));
        EXPECT_EQ(payload, Q050Bytes(plain + hlen, plain + hlen + payload.size()));

        for (size_t pos : {(size_t)0, c.pn_off, c.header.size(), sealed.size() - 1}) {
            Q050Bytes bad = sealed;
            bad[pos] ^= 0x04;
            EXPECT_EQ(-1, mpq_q050_open(&keys.k, bad.data(), bad.size(), c.pn_off, c.largest,
                                        &packno, &hlen, plain, sizeof(plain)))
                << pos;
        }
    }
}

TEST(Q050Protection, TooShortToSampleOrWithoutKeysFails) {
    Q050Keys keys;
    const Q050Bytes header = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 0x01};
    unsigned char out[256];
    // 1 number byte + payload + 16 must reach 4 + 16 bytes past the number.
    EXPECT_EQ(-1, mpq_q050_seal(&keys.k, 1, header.data(), header.size(), 9, out, 2, out,
                                sizeof(out)));
    EXPECT_LT(0, mpq_q050_seal(&keys.k, 1, header.data(), header.size(), 9, out, 3, out + 64,
                               sizeof(out) - 64));
    uint64_t packno;
    size_t hlen;
    EXPECT_EQ(-1, mpq_q050_open(&keys.k, out + 64, 9 + 19, 9, 0, &packno, &hlen, out, 64));
    mpq_q050_keys none{};
    EXPECT_EQ(-1, mpq_q050_seal(&none, 1, header.data(), header.size(), 9, out, 30, out + 64,
                                sizeof(out) - 64));
}

// The full number is the candidate closest to the largest received, ties
// going to the smaller one; worked out by hand.
TEST(Q050Protection, PacketNumberRecoveryAtTheWrapAndTheTie) {
    const struct {
        uint64_t largest, truncated;
        unsigned len;
        uint64_t want;
    } cases[] = {
        {0, 0, 1, 0},
        {0, 0xFF, 1, 0xFF},                // nothing below 0
        {0xFF, 0x00, 1, 0x100},            // forward over the wrap
        {0x1FE, 0x03, 1, 0x203},           // forward over the wrap
        {0x100, 0xFF, 1, 0xFF},            // a late packet before the wrap
        {0xFFFE, 0x0001, 2, 0x10001},      // 2 bytes, forward over the wrap
        {0x10003, 0xFFFE, 2, 0xFFFE},      // 2 bytes, back over the wrap
        {0x180, 0x00, 1, 0x100},           // tie of 0x100 and 0x200: the smaller
        {0x280, 0x00, 1, 0x200},           // tie of 0x200 and 0x300
        {0x240, 0xC0, 1, 0x1C0},           // tie of 0x1C0 and 0x2C0
        {0x17F, 0x00, 1, 0x100},           // just below the tie
        {0x181, 0x00, 1, 0x200},           // just above it
        {0x8000, 0x0000, 2, 0x0000},       // 2-byte tie of 0 and 0x10000
        {0xA82F30EA, 0x9B32, 2, 0xA82F9B32},
        {0x2FFFFFFF0, 0x00000001, 4, 0x300000001},  // 4 bytes, forward over the wrap
        {(1ull << 62) - 1, 0x00, 1, (1ull << 62) - 0x100},  // 2^62 is out of range
        {(1ull << 62) - 1, 0xFF, 1, (1ull << 62) - 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, mpq_q050_decode_packno(c.largest, c.truncated, c.len))
            << std::hex << c.largest << " " << c.truncated << " " << c.len;
    }
}

// The client's record: initial keys from its CID for hellos and before any
// keys; a packet record sealed with them opens at a server record, and a
// server packet opens into the client's packet record with its number
// restored.
void *q050_pmi_alloc(void *, void *, void *, unsigned short size, char) { return malloc(size); }
void q050_pmi_release(void *, void *, void *buf, char) { free(buf); }
const mpq_packout_mem_if q050_test_pmi = {q050_pmi_alloc, q050_pmi_release, q050_pmi_release};

TEST(Q050Protection, RecordsSealAndOpenPacketsWithTheInitialKeys) {
    mpq_engine_public enpub;
    memset(static_cast<void *>(&enpub), 0, sizeof(enpub));
    ASSERT_EQ(0, mpq_mm_init(&enpub.enp_mm));
    enpub.enp_pmi = &q050_test_pmi;
    mpq_enc_session client{}, server{};
    const unsigned char cid[8] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    for (mpq_enc_session *es : {&client, &server}) {
        es->cid.len = 8;
        memcpy(es->cid.idbuf, cid, 8);
        es->es_flags = ES_GQUIC2;
    }
    server.es_flags |= ES_SERVER;
    ASSERT_EQ(0, mpq_gquic2_setup_initial(&server));
    EXPECT_EQ(gquic2_encrypt_packet, mpq_enc_session_common_gquic_2.esf_encrypt_packet);
    EXPECT_EQ(gquic2_decrypt_packet, mpq_enc_session_common_gquic_2.esf_decrypt_packet);

    // Client to server: a short-header packet with a 2-byte number.
    unsigned char data[40];
    memset(data, 0x5A, sizeof(data));
    mpq_packet_out po = {};
    po.po_packno = 0x1234;
    po.po_flags = PO_HAS_CID | GQUIC_PACKNO_LEN_2 << PO_BITS_SHIFT;
    po.po_data = data;
    po.po_data_sz = sizeof(data);
    ASSERT_EQ(ENCPA_OK, mpq_enc_session_common_gquic_2.esf_encrypt_packet(&client, &enpub,
                                                                          nullptr, &po));
    EXPECT_EQ(1 + 8 + 2 + sizeof(data) + 16, po.po_enc_data_sz);
    unsigned char plain[256];
    uint64_t packno = 0;
    size_t hlen = 0;
    EXPECT_EQ((long)(11 + sizeof(data)),
              mpq_q050_open(&server.es_gquic2->dec[Q050_LEV_INITIAL], po.po_enc_data,
                            po.po_enc_data_sz, 9, 0x1200, &packno, &hlen, plain, sizeof(plain)));
    EXPECT_EQ(0x1234u, packno);
    free(po.po_enc_data);

    // Server to client, numbers 0xFE then 0x100 sent with one byte: the
    // second is restored over the wrap.
    for (uint64_t n : {0xFEull, 0x100ull}) {
        const unsigned char header[] = {0x40, (unsigned char)n};
        const Q050Bytes payload = q050_seq(24, (unsigned char)n);
        unsigned char sealed[256];
        const long len =
            mpq_q050_seal(&server.es_gquic2->enc[Q050_LEV_INITIAL], n, header, sizeof(header), 1,
                          payload.data(), payload.size(), sealed, sizeof(sealed));
        ASSERT_GT(len, 0);
        mpq_packet_in pi = {};
        pi.pi_data = sealed;
        pi.pi_data_sz = (uint16_t)len;
        pi.pi_header_sz = 1;  // where the number starts
        pi.pi_packno = Q050_NO_PACKNO;
        ASSERT_EQ(DECPI_OK, mpq_enc_session_common_gquic_2.esf_decrypt_packet(&client, &enpub,
                                                                              nullptr, &pi));
        EXPECT_EQ(n, pi.pi_packno);
        EXPECT_EQ(2u, pi.pi_header_sz);
        EXPECT_TRUE(pi.pi_flags & PI_OPENED);
        EXPECT_EQ(payload, Q050Bytes(pi.pi_data + 2, pi.pi_data + pi.pi_data_sz));
        mpq_mm_put_packet_in_buf(&enpub.enp_mm, pi.pi_data, pi.pi_data_sz);

        sealed[len - 1] ^= 1;
        mpq_packet_in bad = {};
        bad.pi_data = sealed;
        bad.pi_data_sz = (uint16_t)len;
        bad.pi_header_sz = 1;
        EXPECT_EQ(DECPI_VIOLATION, mpq_enc_session_common_gquic_2.esf_decrypt_packet(
                                       &client, &enpub, nullptr, &bad));
        EXPECT_EQ(sealed, bad.pi_data) << "a packet that does not open is left alone";
    }
    mpq_gquic2_free(&client);
    mpq_gquic2_free(&server);
    mpq_mm_cleanup(&enpub.enp_mm);
}

// After a handshake, the Q050 schedule of the 'I' and 'F' keys: one
// HKDF-SHA256 (salt: client nonce and server nonce; info: label with its
// zero byte, CID, client hello, SCFG, leaf) over the X25519 secret, cut
// into client key, server key, 12-byte IVs and the two hp keys.
class Q050KeyScheduleTest : public HskFixture {};

TEST_F(Q050KeyScheduleTest, HandshakeKeysAlsoYieldLongIvsAndHpKeys) {
    ASSERT_EQ(HS_SHLO, run_handshake());
    es_->es_flags |= ES_GQUIC2;
    const struct {
        std::string label;  // with its zero byte
        uint8_t have_key;   // before the derivation
        int level;
    } cases[] = {
        {std::string("QUIC key expansion", 19), 0, Q050_LEV_I},
        {std::string("QUIC forward secure key expansion", 34), 1, Q050_LEV_F},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        es_->have_key = c.have_key;
        ASSERT_EQ(0, determine_keys(es_));
        uint8_t shared[32];
        ASSERT_EQ(1, X25519(shared, es_->priv_key, es_->srv_pubkey));
        Q050Bytes info(c.label.begin(), c.label.end());
        info.insert(info.end(), es_->cid.idbuf, es_->cid.idbuf + es_->cid.len);
        for (const mpq_str *part : {&es_->chlo, &es_->info->scfg, es_->cert_ptr})
            info.insert(info.end(), part->str, part->str + part->len);
        Q050Bytes salt(es_->nonce_c, es_->nonce_c + 32);
        salt.insert(salt.end(), es_->sno.str, es_->sno.str + es_->sno.len);
        Q050Bytes out(16 + 16 + 12 + 12 + 16 + 16);
        ASSERT_EQ(1, HKDF(out.data(), out.size(), EVP_sha256(), shared, sizeof(shared),
                          salt.data(), salt.size(), info.data(), info.size()));
        const mpq_gquic2_state *st = es_->es_gquic2;
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(Q050Bytes(out.begin() + 32, out.begin() + 44),
                  Q050Bytes(st->enc[c.level].iv, st->enc[c.level].iv + 12));
        EXPECT_EQ(Q050Bytes(out.begin() + 44, out.begin() + 56),
                  Q050Bytes(st->dec[c.level].iv, st->dec[c.level].iv + 12));
        EXPECT_EQ(Q050Bytes(out.begin() + 56, out.begin() + 72),
                  Q050Bytes(st->enc[c.level].hp, st->enc[c.level].hp + 16));
        EXPECT_EQ(Q050Bytes(out.begin() + 72, out.begin() + 88),
                  Q050Bytes(st->dec[c.level].hp, st->dec[c.level].hp + 16));
        // The AEAD keys by what they open: client key for the encrypting
        // side, server key for the decrypting one.
        const Q050Bytes header = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 0x09};
        const Q050Bytes payload = q050_seq(32, 0x44);
        for (int dir = 0; dir < 2; ++dir) {
            const Q050Bytes key(out.begin() + 16 * dir, out.begin() + 16 * dir + 16);
            const mpq_q050_keys &k = dir == 0 ? st->enc[c.level] : st->dec[c.level];
            const Q050Bytes iv(k.iv, k.iv + 12), hp(k.hp, k.hp + 16);
            const Q050Bytes packet = q050_reference_seal(key, iv, hp, 9, header, 9, payload);
            unsigned char plain[128];
            uint64_t packno = 0;
            size_t hlen = 0;
            EXPECT_EQ((long)(header.size() + payload.size()),
                      mpq_q050_open(&k, packet.data(), packet.size(), 9, 8, &packno, &hlen,
                                    plain, sizeof(plain)))
                << dir;
        }
    }
}

}  // namespace
