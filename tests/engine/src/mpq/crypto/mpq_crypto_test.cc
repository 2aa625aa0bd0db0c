/*
 * Checks the handshake crypto against published vectors: HKDF extract and expand, and how expanded
 * output is cut into keys, IVs and header keys. It also covers HMAC-SHA-256, SHA-256, the TLS 1.3
 * label expansion for QUIC initial keys, and X25519. AES-128-GCM sealing and opening is tested
 * with full 16-byte and truncated 12-byte tags, along with tamper detection, the refusal of too
 * small output, and debug logs that never show key or plaintext bytes. The last tests pin down the
 * client nonce layout and how the random cache hands out nybbles and bytes.
 */
#include "mpq/crypto/mpq_crypto.h"

#include <gtest/gtest.h>
#include <openssl/aead.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/src/mpq/hex_bytes.h"
#include "mpq/crypto/mpq_crand.h"
#include "mpq/support/mpq_logger.h"
#include "support/log_capture.h"

namespace {

// Returns the bytes from through to - 1, matching how the RFC vectors state ranges. For example,
// range_bytes(0, 13) is the 13 bytes 0x00 to 0x0c.
std::string range_bytes(int from, int to) {
    std::string s;
    for (int b = from; b < to; ++b) s.push_back((char)b);
    return s;
}

// RFC 5869, appendix A, test cases 1-3.
struct HkdfCase {
    const char *name;
    std::string ikm, salt, info;
    const char *prk, *okm;
};

class MpqHkdfTest : public ::testing::TestWithParam<int> {
  protected:
    // Maps the test parameter to an RFC case; any value other than 1 or 2 gives case 3.
    static HkdfCase hkdf_case(int i) {
        switch (i) {
            case 1:
                return {
                    "basic",
                    std::string(22, '\x0b'),
                    range_bytes(0, 13),
                    range_bytes(0xf0, 0xfa),
                    "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
                    "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                    "87185865"};
            case 2:
                return {
                    "long inputs",
                    range_bytes(0, 0x50),
                    range_bytes(0x60, 0xb0),
                    range_bytes(0xb0, 0x100),
                    "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
                    "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7"
                    "827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5"
                    "c1f3434f1d87"};
            default:
                return {
                    "empty salt and info",
                    std::string(22, '\x0b'),
                    "",
                    "",
                    "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
                    "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4"
                    "b61a96c8"};
        }
    }
};

TEST_P(MpqHkdfTest, ExtractMatchesRfc5869) {
    HkdfCase c = hkdf_case(GetParam());
    unsigned char prk[32];
    // An empty salt is passed as null, so case 3 checks that a missing salt still gives the
    // published PRK.
    lshkdf_extract(ubytes(c.ikm), c.ikm.size(), c.salt.empty() ? nullptr : ubytes(c.salt),
                   c.salt.size(), prk);
    EXPECT_EQ(c.prk, tohex(prk, 32)) << c.name;
}

// The output stream is cut in the documented order; every piece is checked
// against its slice of the published output.
TEST_P(MpqHkdfTest, ExpandCutsOutputInOrder) {
    HkdfCase c = hkdf_case(GetParam());
    const std::string okm = unhex(c.okm);
    const std::string prk = unhex(c.prk);
    unsigned char ck[40] = {}, sk[40] = {}, civ[8] = {}, siv[8] = {}, sub[16] = {}, chp[16] = {},
                  shp[16] = {};
    // Cases 1 and 3 publish 42 bytes of output and case 2 publishes 82. The length picks which
    // layout can be checked.
    if (okm.size() == 42) {
        // 16 + 16 + 4 + 4 + 2: the gQUIC layout with a 2-byte subkey.
        ASSERT_EQ(0, mpq_export_key_material(ubytes(c.ikm), c.ikm.size(),
                                             c.salt.empty() ? nullptr : ubytes(c.salt),
                                             c.salt.size(), ubytes(c.info), c.info.size(), 16, ck,
                                             16, sk, 4, civ, 4, siv, 2, sub, nullptr, nullptr));
        EXPECT_EQ(tohex(okm.substr(0, 16)), tohex(ck, 16));
        EXPECT_EQ(tohex(okm.substr(16, 16)), tohex(sk, 16));
        EXPECT_EQ(tohex(okm.substr(32, 4)), tohex(civ, 4));
        EXPECT_EQ(tohex(okm.substr(36, 4)), tohex(siv, 4));
        EXPECT_EQ(tohex(okm.substr(40, 2)), tohex(sub, 2));
    } else {
        // 16 + 16 + 4 + 4 + 10, then both header keys (16 each): 82 bytes.
        ASSERT_EQ(0, lshkdf_expand(ubytes(prk), ubytes(c.info), c.info.size(), 16, ck, 16, sk, 4,
                                   civ, 4, siv, 10, sub, chp, shp));
        EXPECT_EQ(tohex(okm.substr(0, 16)), tohex(ck, 16));
        EXPECT_EQ(tohex(okm.substr(16, 16)), tohex(sk, 16));
        EXPECT_EQ(tohex(okm.substr(32, 4)), tohex(civ, 4));
        EXPECT_EQ(tohex(okm.substr(36, 4)), tohex(siv, 4));
        EXPECT_EQ(tohex(okm.substr(40, 10)), tohex(sub, 10));
        EXPECT_EQ(tohex(okm.substr(50, 16)), tohex(chp, 16));
        EXPECT_EQ(tohex(okm.substr(66, 16)), tohex(shp, 16));
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc5869, MpqHkdfTest, ::testing::Values(1, 2, 3));

TEST(MpqCryptoTest, ExpandSkipsZeroLengthsAsDiversificationDoes) {
    // Lengths 0, 16, 0, 4: the server key and IV are the first 20 bytes.
    const std::string prk =
        unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    const std::string info = range_bytes(0xf0, 0xfa);
    unsigned char key[16], iv[4];
    // A zero length takes no bytes from the output stream. So the 16-byte key is output bytes 0-15
    // of RFC case 1, and the IV is bytes 16-19.
    ASSERT_EQ(0, lshkdf_expand(ubytes(prk), ubytes(info), info.size(), 0, nullptr, 16, key, 0,
                               nullptr, 4, iv, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ("3cb25f25faacd57a90434f64d0362f2a", tohex(key, 16));
    EXPECT_EQ("2d2d0a90", tohex(iv, 4));
}

TEST(MpqCryptoDeathTest, ExpandBeyond320BytesIsAProgrammingError) {
    // The first call asks for 200 + 121 = 321 bytes, one over the limit. EXPECT_DEBUG_DEATH runs
    // it normally in a release build, where the inner EXPECT checks the -1.
    unsigned char prk[32] = {}, big[200], big2[200];
    // Fails the assertion in a debug build and refuses in a release build.
    EXPECT_DEBUG_DEATH(EXPECT_EQ(-1, lshkdf_expand(prk, nullptr, 0, 200, big, 121, big2, 0, nullptr,
                                                   0, nullptr, 0, nullptr, nullptr, nullptr)),
                       "");
    // 200 + 120 is exactly 320 bytes and is still allowed.
    EXPECT_EQ(0, lshkdf_expand(prk, nullptr, 0, 200, big, 120, big2, 0, nullptr, 0, nullptr, 0,
                               nullptr, nullptr, nullptr));
}

// RFC 4231 HMAC-SHA-256 test cases (5 truncates its output and is left out);
// the extract step is HMAC keyed with the salt over the input.
TEST(MpqCryptoTest, HmacSha256MatchesRfc4231) {
    struct {
        int tc;
        std::string key, data;
        const char *mac;
    } cases[] = {
        {1, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, range_bytes(1, 26), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {6, std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        unsigned char mac[32];
        // lshkdf_extract takes the data first and the key second, so here it is HMAC-SHA-256 keyed
        // with key over data.
        lshkdf_extract(ubytes(c.data), c.data.size(), ubytes(c.key), c.key.size(), mac);
        EXPECT_EQ(c.mac, tohex(mac, 32)) << "test case " << c.tc;
    }
}

TEST(MpqCryptoTest, Sha256MatchesFips180Examples) {
    struct {
        std::string msg;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &c : cases) {
        unsigned char d[32];
        mpq_sha256(c.msg.data(), c.msg.size(), d);
        EXPECT_EQ(c.digest, tohex(d, 32)) << c.msg;
    }
}

// RFC 9001, appendix A.1: initial secrets and the TLS 1.3 label expansion.
TEST(MpqCryptoTest, LabelExpansionMatchesRfc9001InitialKeys) {
    // The RFC's initial salt and client destination connection ID. Extract keys HMAC with the salt
    // over the ID.
    const std::string salt = unhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    const std::string dcid = unhex("8394c8f03e515708");
    unsigned char initial[32], client[32], key[16], iv[12], hp[16];
    lshkdf_extract(ubytes(dcid), dcid.size(), ubytes(salt), salt.size(), initial);
    EXPECT_EQ("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44",
              tohex(initial, 32));
    // Labels are passed without the TLS 1.3 prefix and with their lengths; matching the RFC output
    // shows mpq_qhkdf_expand builds the full label itself.
    mpq_qhkdf_expand(EVP_sha256(), initial, 32, "client in", 9, client, 32);
    EXPECT_EQ("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
              tohex(client, 32));
    // The key, IV and header-protection key all come from the client secret, at 16, 12 and 16
    // bytes.
    mpq_qhkdf_expand(EVP_sha256(), client, 32, "quic key", 8, key, 16);
    mpq_qhkdf_expand(EVP_sha256(), client, 32, "quic iv", 7, iv, 12);
    mpq_qhkdf_expand(EVP_sha256(), client, 32, "quic hp", 7, hp, 16);
    EXPECT_EQ("1f369613dd76d5467730efcbe3b1a22d", tohex(key, 16));
    EXPECT_EQ("fa044b2f42a3fd3b46fb255c", tohex(iv, 12));
    EXPECT_EQ("9f50449e04a0e810283a1e9933adedd2", tohex(hp, 16));
}

// RFC 7748 section 5.2 (the function) and 6.1 (the key exchange).
TEST(MpqCryptoTest, X25519MatchesRfc7748) {
    struct {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto &c : cases) {
        unsigned char out[32];
        // Arguments are the scalar and the peer's u-coordinate, and the 32-byte result is written
        // to out. A return of 0 is required.
        ASSERT_EQ(0, mpq_c255_gen_share_key(ubytes(unhex(c.scalar)), ubytes(unhex(c.u)), out));
        EXPECT_EQ(c.out, tohex(out, 32));
    }

    const std::string a_priv =
        unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string b_priv =
        unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    unsigned char a_pub[32], b_pub[32], a_shared[32], b_shared[32];
    // Each side derives its public key and combines its own private key with the other's public
    // key. Both sides must reach the published shared secret.
    mpq_c255_get_pub_key(ubytes(a_priv), a_pub);
    mpq_c255_get_pub_key(ubytes(b_priv), b_pub);
    EXPECT_EQ("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", tohex(a_pub, 32));
    EXPECT_EQ("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f", tohex(b_pub, 32));
    ASSERT_EQ(0, mpq_c255_gen_share_key(ubytes(a_priv), b_pub, a_shared));
    ASSERT_EQ(0, mpq_c255_gen_share_key(ubytes(b_priv), a_pub, b_shared));
    EXPECT_EQ("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742",
              tohex(a_shared, 32));
    EXPECT_EQ(tohex(a_shared, 32), tohex(b_shared, 32));
}

TEST(MpqCryptoTest, X25519RefusesSmallOrderPeerKey) {
    unsigned char priv[32], zero_pub[32] = {}, out[32];
    mpq_rand_bytes(priv, sizeof(priv));
    EXPECT_EQ(-1, mpq_c255_gen_share_key(priv, zero_pub, out));
}

// AES-128-GCM, McGrew and Viega's test cases 1-4 (the original GCM paper).
struct GcmCase {
    int tc;
    const char *key, *iv, *plain, *ad, *cipher, *tag;
};
// Key, IV, plaintext, AD, ciphertext and the full 16-byte tag, all as hex. Case 1 has empty
// plaintext; case 4 adds AD to a shorter plaintext under case 3's key and IV.
const GcmCase kGcmCases[] = {
    {1, "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {2, "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {3, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {4, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

class MpqAeadTest : public ::testing::Test {
  protected:
    // tag_len sets how many tag bytes seal appends and open expects. inited_ lets TearDown clean
    // up only a context that was set up.
    void init(const std::string &key, size_t tag_len) {
        ASSERT_EQ(1, EVP_AEAD_CTX_init(&ctx_, EVP_aead_aes_128_gcm(), ubytes(key), key.size(),
                                       tag_len, nullptr));
        inited_ = true;
    }
    void TearDown() override {
        if (inited_) EVP_AEAD_CTX_cleanup(&ctx_);
    }
    EVP_AEAD_CTX ctx_;
    bool inited_ = false;
};

TEST_F(MpqAeadTest, SealAndOpenMatchPublishedGcmVectors) {
    for (size_t tag_len : {16u, 12u}) {  // 12: gQUIC's tag is the first 12 bytes
        for (const GcmCase &c : kGcmCases) {
            SCOPED_TRACE(::testing::Message() << "test case " << c.tc << ", tag " << tag_len);
            const std::string iv = unhex(c.iv), plain = unhex(c.plain), ad = unhex(c.ad);
            // A truncated GCM tag is a prefix of the full one. The expected output is therefore
            // the ciphertext followed by the first tag_len tag bytes.
            const std::string expect = unhex(c.cipher) + unhex(c.tag).substr(0, tag_len);
            init(unhex(c.key), tag_len);
            // 128 bytes covers the longest case, 64 plaintext bytes plus a 16-byte tag. out_len
            // goes in as the buffer size and comes back as the bytes written.
            unsigned char out[128], back[128];
            size_t out_len = sizeof(out);
            ASSERT_EQ(0, mpq_aes_aead_enc(&ctx_, ubytes(ad), ad.size(), ubytes(iv), iv.size(),
                                          ubytes(plain), plain.size(), out, &out_len));
            EXPECT_EQ(tohex(expect), tohex(out, out_len));
            size_t back_len = sizeof(back);
            ASSERT_EQ(0, mpq_aes_aead_dec(&ctx_, ubytes(ad), ad.size(), ubytes(iv), iv.size(), out,
                                          out_len, back, &back_len));
            EXPECT_EQ(tohex(plain), tohex(back, back_len));
            // Cleaned up here so the next init starts on a fresh context. inited_ is cleared so
            // TearDown does not clean it up again.
            EVP_AEAD_CTX_cleanup(&ctx_);
            inited_ = false;
        }
    }
}

TEST_F(MpqAeadTest, AnyAlteredByteFailsToOpen) {
    // Case 4 is the one with AD, so the AD can be altered as well.
    const GcmCase &c = kGcmCases[3];
    const std::string iv = unhex(c.iv), ad = unhex(c.ad);
    init(unhex(c.key), 12);
    std::string sealed = unhex(c.cipher) + unhex(c.tag).substr(0, 12);
    struct {
        const char *what;
        std::string *bytes;
    } parts[] = {{"ciphertext and tag", &sealed}};
    for (auto &part : parts)
        for (size_t i = 0; i < part.bytes->size(); ++i) {
            std::string bad = *part.bytes;
            bad[i] ^= 0x01;
            unsigned char out[128];
            // out_len is reset before every open because the call may change it.
            size_t out_len = sizeof(out);
            EXPECT_EQ(-1, mpq_aes_aead_dec(&ctx_, ubytes(ad), ad.size(), ubytes(iv), iv.size(),
                                           ubytes(bad), bad.size(), out, &out_len))
                << part.what << " byte " << i;
        }
    std::string bad_ad = ad, bad_iv = iv;
    bad_ad[0] ^= 0x80;
    // The IV's last byte, index 11 of 12.
    bad_iv[11] ^= 0x01;
    unsigned char out[128];
    size_t out_len = sizeof(out);
    EXPECT_EQ(-1, mpq_aes_aead_dec(&ctx_, ubytes(bad_ad), bad_ad.size(), ubytes(iv), iv.size(),
                                   ubytes(sealed), sealed.size(), out, &out_len));
    out_len = sizeof(out);
    EXPECT_EQ(-1, mpq_aes_aead_dec(&ctx_, ubytes(ad), ad.size(), ubytes(bad_iv), bad_iv.size(),
                                   ubytes(sealed), sealed.size(), out, &out_len));
    out_len = sizeof(out);
    // 11 bytes cannot even hold the 12-byte tag.
    EXPECT_EQ(-1, mpq_aes_aead_dec(&ctx_, ubytes(ad), ad.size(), ubytes(iv), iv.size(),
                                   ubytes(sealed), 11, out, &out_len))
        << "shorter than the tag";
}

TEST_F(MpqAeadTest, SealRefusesTooSmallOutput) {
    init(std::string(16, '\x01'), 12);
    const std::string nonce(12, '\0'), plain(100, 'p');
    unsigned char out[111];  // one byte short of 100 + 12
    size_t out_len = sizeof(out);
    EXPECT_EQ(-1, mpq_aes_aead_enc(&ctx_, nullptr, 0, ubytes(nonce), nonce.size(), ubytes(plain),
                                   plain.size(), out, &out_len));
}

// With every module at debug, keys, secrets and plaintext still stay out of
// the log, in raw form and as hex of either case.
TEST_F(MpqAeadTest, DebugLogShowsLengthsNotSecrets) {
    // Captures every module at debug level, so any logging these calls do is seen.
    LogCapture log("debug");

    const std::string key = "KEYKEYKEYKEYKEY!", plain = "very private payload bytes";
    const std::string nonce(12, '\x07');
    init(key, 12);
    unsigned char sealed[64], opened[64], c_key[16], s_key[16], c_iv[4], s_iv[4];
    size_t sealed_len = sizeof(sealed), opened_len = sizeof(opened);
    ASSERT_EQ(0, mpq_aes_aead_enc(&ctx_, nullptr, 0, ubytes(nonce), 12, ubytes(plain), plain.size(),
                                  sealed, &sealed_len));
    ASSERT_EQ(0, mpq_aes_aead_dec(&ctx_, nullptr, 0, ubytes(nonce), 12, sealed, sealed_len, opened,
                                  &opened_len));
    // A corrupted seal makes the failing open path log too, so its lines are checked as well.
    sealed[0] ^= 1;
    opened_len = sizeof(opened);
    ASSERT_EQ(-1, mpq_aes_aead_dec(&ctx_, nullptr, 0, ubytes(nonce), 12, sealed, sealed_len, opened,
                                   &opened_len));
    // Key export with the key as input key material adds the derived keys to the secrets that must
    // not appear.
    ASSERT_EQ(
        0, mpq_export_key_material(ubytes(key), key.size(), nullptr, 0, nullptr, 0, 16, c_key, 16,
                                   s_key, 4, c_iv, 4, s_iv, 0, nullptr, nullptr, nullptr));
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty()) << "the calls do log at debug";
    // Hex may be logged in either case, so each line and secret are also compared upper-cased.
    auto upper = [](std::string s) {
        for (char &ch : s) ch = (char)toupper((unsigned char)ch);
        return s;
    };
    // The key in full, and the first 8 bytes of every other secret either raw or as 16 hex digits,
    // are enough to show a leak.
    const std::string secrets[] = {key,
                                   plain.substr(0, 8),
                                   tohex(key).substr(0, 16),
                                   tohex(plain).substr(0, 16),
                                   tohex(c_key, 8),
                                   tohex(s_key, 8)};
    for (const std::string &line : lines)
        for (const std::string &secret : secrets) {
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
            EXPECT_EQ(std::string::npos, upper(line).find(upper(secret))) << line;
        }
}

TEST(MpqCryptoTest, ClientNonceIsTimeOrbitAndRandom) {
    const unsigned char orbit[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char a[32], b[32];
    // The nonce's time must lie between two clock readings taken around both calls.
    const uint32_t before = (uint32_t)time(nullptr);
    mpq_gen_nonce_c(a, orbit);
    mpq_gen_nonce_c(b, orbit);
    const uint32_t after = (uint32_t)time(nullptr);
    // Bytes 0-3 are read as a little-endian 32-bit time. Bytes 4-11 must be the orbit, and the 20
    // bytes from 12 on must differ between the two nonces.
    const uint32_t t = a[0] | a[1] << 8 | a[2] << 16 | (uint32_t)a[3] << 24;
    EXPECT_LE(before, t);
    EXPECT_GE(after, t);
    EXPECT_EQ(0, memcmp(a + 4, orbit, 8));
    EXPECT_NE(0, memcmp(a + 12, b + 12, 20)) << "the tail is fresh for every nonce";
}

// The cache with known contents: byte i is 0x10 * (i & 15) + (i + 1) & 15,
// so every nybble shows where it came from.
class MpqCrandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Cleared first so that nybble_off and the rest of the state start at 0. Byte i then gets
        // (i & 15) in its high nybble and (i + 1) & 15 in its low one; byte 1, for example, is
        // 0x12.
        memset(&cr_, 0, sizeof(cr_));
        for (unsigned i = 0; i < sizeof(cr_.rand_buf); ++i)
            cr_.rand_buf[i] = (uint8_t)((i & 15) << 4 | ((i + 1) & 15));
    }
    mpq_crand cr_;
};

TEST_F(MpqCrandTest, NybblesTakeLowThenHighHalf) {
    cr_.nybble_off = 2;  // byte 1 = 0x12
    EXPECT_EQ(0x2, mpq_crand_get_nybble(&cr_));
    EXPECT_EQ(0x1, mpq_crand_get_nybble(&cr_));
    // The offset counts nybbles: offset 2n is the low nybble of byte n, and 2n + 1 is its high
    // nybble.
    EXPECT_EQ(4u, cr_.nybble_off);
}

TEST_F(MpqCrandTest, ByteAtOddPositionJoinsTwoNybbles) {
    cr_.nybble_off = 1;  // high nybble of byte 0 (0x01), low nybble of byte 1 (0x12)
    // The first nybble taken (0, from byte 0) becomes the high half of the result, and the second
    // (2, from byte 1) the low half.
    EXPECT_EQ(0x02, mpq_crand_get_byte(&cr_));
    EXPECT_EQ(3u, cr_.nybble_off);
}

TEST_F(MpqCrandTest, ByteAtEvenPositionIsWholeByte) {
    // Offset 6 is byte 3, 0x34, taken whole.
    cr_.nybble_off = 6;
    EXPECT_EQ(0x34, mpq_crand_get_byte(&cr_));
    EXPECT_EQ(8u, cr_.nybble_off);
}

TEST_F(MpqCrandTest, WrapsAndRefillsAtPositionZero) {
    // Offset 510 is byte 255, the last of the 256-byte cache. (255 & 15) << 4 | (256 & 15) gives
    // 0xf0.
    cr_.nybble_off = 510;
    EXPECT_EQ(0xf0, mpq_crand_get_byte(&cr_));  // byte 255
    // After the last byte the offset wraps to 0. The next draw at offset 0 refills the cache
    // before reading, then moves to 1.
    EXPECT_EQ(0u, cr_.nybble_off);
    unsigned char before[256];
    memcpy(before, cr_.rand_buf, sizeof(before));
    mpq_crand_get_nybble(&cr_);
    EXPECT_NE(0, memcmp(before, cr_.rand_buf, sizeof(before))) << "refilled";
    EXPECT_EQ(1u, cr_.nybble_off);
}

TEST_F(MpqCrandTest, ValuesStayInRange) {
    // From a cleared state, 2000 rounds of three nybbles each wrap the 512-nybble cache many
    // times. The offset must stay below 512 after either kind of draw.
    memset(&cr_, 0, sizeof(cr_));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_LE(mpq_crand_get_nybble(&cr_), 15);
        ASSERT_LT(cr_.nybble_off, 512u);
        mpq_crand_get_byte(&cr_);
        ASSERT_LT(cr_.nybble_off, 512u);
    }
}

}  // namespace
