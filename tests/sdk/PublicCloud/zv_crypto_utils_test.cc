/*
 * Exercises the cache cipher of ZvCryptoUtils. The output of encryptAES is 28 bytes longer than
 * the text: a 12-byte nonce, a ciphertext the size of the text, and 16 further bytes. decryptAES
 * must reject any change to that output. The key is a built-in default unless the kZvCacheKeyEnv
 * environment variable holds 64 hex digits; a malformed setting makes both directions fail instead
 * of falling back. The fixture clears the variable for each test and restores it afterwards,
 * because tests here set it.
 */
#include "sdk/PublicCloud/zv_crypto_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zvacc {
namespace {

// Restores the key setting as the test found it.
class CacheCipher : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char *v = getenv(kZvCacheKeyEnv)) saved_ = v;
        unsetenv(kZvCacheKeyEnv);
    }
    void TearDown() override {
        if (saved_)
            setenv(kZvCacheKeyEnv, saved_->c_str(), 1);
        else
            unsetenv(kZvCacheKeyEnv);
    }
    // Encrypts the text; if encryption fails, it records a test failure with the error's
    // description and returns an empty vector.
    static std::vector<uint8_t> seal(const std::string &text) {
        auto r = ZvCryptoUtils::encryptAES(text);
        EXPECT_TRUE(r) << (r.error ? r.error->description() : "");
        return r.value.value_or(std::vector<uint8_t>{});
    }
    std::optional<std::string> saved_;
};

// 64 hex digits in mixed case, differing from the built-in key; seal succeeds with it, so
// uppercase digits are accepted.
const char *kOtherKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST_F(CacheCipher, RoundTripTakesTwentyEightBytesMore) {
    // Covers the empty text, one byte, a long text, a multi-byte UTF-8 text and a text with an
    // embedded NUL, which the explicit length of 10 keeps.
    const std::string texts[] = {"", "a", std::string(1000, 'x'), "{\"k\":\"\xE4\xBD\xA0\"}",
                                 std::string("nul\0inside", 10)};
    for (const auto &t : texts) {
        auto sealed = seal(t);
        // For example, the 1000-byte text seals to 1028 bytes.
        EXPECT_EQ(sealed.size(), t.size() + 28);
        auto opened = ZvCryptoUtils::decryptAES(sealed);
        ASSERT_TRUE(opened) << opened.error->description();
        EXPECT_EQ(*opened.value, t);
    }
}

TEST_F(CacheCipher, EveryEncryptionTakesItsOwnNonce) {
    auto a = seal("same text"), b = seal("same text");
    ASSERT_EQ(a.size(), b.size());
    // The first 12 bytes are the nonce; two sealings of the same text must differ there and
    // therefore overall.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 12),
              std::vector<uint8_t>(b.begin(), b.begin() + 12));
    EXPECT_NE(a, b);
}

TEST_F(CacheCipher, DamagedOrForeignDataDoesNotOpen) {
    const auto good = seal("registration cache");
    // Layout of good: 12 nonce bytes, 18 ciphertext bytes for "registration cache" and 16 more, 46
    // in all, so index 14 lies in the ciphertext and the last byte after it. Any input under 28
    // bytes, with a byte cut or added, or with one bit flipped must fail in the "decrypt error"
    // domain.
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"empty", {}},
        {"27 bytes", std::vector<uint8_t>(27, 0)},
        {"nonce and tag only", std::vector<uint8_t>(good.begin(), good.begin() + 28)},
        {"truncated by one", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"one byte more", [&] { auto d = good; d.push_back(0); return d; }()},
        {"nonce flipped", [&] { auto d = good; d[0] ^= 1; return d; }()},
        {"ciphertext flipped", [&] { auto d = good; d[14] ^= 0x80; return d; }()},
        {"tag flipped", [&] { auto d = good; d.back() ^= 1; return d; }()},
    };
    for (const auto &c : cases) {
        auto r = ZvCryptoUtils::decryptAES(c.data);
        EXPECT_FALSE(r) << c.what;
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->domain(), "decrypt error") << c.what;
    }
}

// A file sealed under one key must not open under the other. The variable is read at each call,
// since changing it between calls takes effect.
TEST_F(CacheCipher, KeySettingSealsAndOpensOnlyItsOwnFiles) {
    auto builtIn = seal("text");
    setenv(kZvCacheKeyEnv, kOtherKey, 1);
    auto own = seal("text");
    EXPECT_FALSE(ZvCryptoUtils::decryptAES(builtIn)) << "built-in key's file under the setting";
    auto opened = ZvCryptoUtils::decryptAES(own);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened.value, "text");
    unsetenv(kZvCacheKeyEnv);
    EXPECT_FALSE(ZvCryptoUtils::decryptAES(own)) << "setting's file under the built-in key";
    EXPECT_TRUE(ZvCryptoUtils::decryptAES(builtIn));
}

// No value here is exactly 64 hex digits: empty, 8 digits, 63, 65, a non-hex digit, and a leading
// space.
TEST_F(CacheCipher, MalformedKeySettingFailsBothWays) {
    auto sealed = seal("text");
    const char *bad[] = {
        "",
        "00112233",
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeef",    // 63 digits
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0",  // 65 digits
        "g0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",   // not hex
        " 0112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    };
    for (const char *k : bad) {
        setenv(kZvCacheKeyEnv, k, 1);
        auto e = ZvCryptoUtils::encryptAES("text");
        EXPECT_FALSE(e) << "'" << k << "'";
        auto d = ZvCryptoUtils::decryptAES(sealed);
        EXPECT_FALSE(d) << "'" << k << "'";
        ASSERT_TRUE(d.error);
        // The error's localized description names the environment variable, so the cause can be
        // traced.
        EXPECT_NE(d.error->localizedDescription().find(kZvCacheKeyEnv), std::string::npos);
    }
}

// Decryption succeeds but yields an empty text when the opened bytes are not valid UTF-8; each
// case breaks UTF-8 in a different way.
TEST_F(CacheCipher, PlaintextThatIsNoUtf8OpensAsEmptyText) {
    const std::string bad[] = {"\xff", "ab\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xBD"};
    for (const auto &t : bad) {
        auto r = ZvCryptoUtils::decryptAES(seal(t));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r.value, "");
    }
}

}  // namespace
}  // namespace zvacc
