/*
 * Encrypts and deciphers the registration cache text with AES-256-GCM through BoringSSL's AEAD
 * interface. Both operations first resolve the key from the environment or the built-in key, then
 * set up a fresh AEAD context. The layout is the nonce followed by the ciphertext with its tag:
 * encryptAES writes a random nonce in front, and decryptAES reads it back from the same place.
 * Decryption also requires the opened bytes to be strict UTF-8 before returning them as text.
 */
#include "sdk/PublicCloud/zv_crypto_utils.h"

#include <openssl/aead.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <optional>

namespace zvacc {

namespace {

// A 32-byte key for AES-256, a 12-byte nonce and a 16-byte tag; nonce plus tag is the fixed
// overhead of each sealed text.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The default key when the host sets none.
constexpr std::array<uint8_t, kKeyLen> kBuiltInKey = {
    0x6b, 0x72, 0x7a, 0x76, 0x41, 0x63, 0x63, 0x52, 0x65, 0x67, 0x43, 0x61, 0x63, 0x68, 0x65, 0x4b,
    0x3e, 0x91, 0x0c, 0xd7, 0x58, 0x2a, 0xe4, 0x17, 0xb6, 0x09, 0x73, 0xfa, 0x2d, 0x88, 0x5c, 0xc1,
};

using Key = std::array<uint8_t, kKeyLen>;

// The value of one hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key in force, or absent when the setting is malformed.
std::optional<Key> current_key() {
    // Read on every call, so a change to the variable takes effect on the next operation.
    const char *env = getenv(kZvCacheKeyEnv);
    if (!env) return kBuiltInKey;
    std::string hex(env);
    // Exactly 64 characters are required; shorter or longer text fails before any digit is read.
    if (hex.size() != 2 * kKeyLen) return std::nullopt;
    Key k;
    for (size_t i = 0; i < kKeyLen; i++) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits per byte, high digit first: "a7" gives 10 << 4 | 7 = 167.
        k[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return k;
}

// Crypto errors carry code -1 and no underlying cause.
ZvError crypto_error(const char *domain, const std::string &text) {
    return ZvError(domain, -1, text, std::nullopt);
}

std::string key_problem() {
    return std::string(kZvCacheKeyEnv) + " is set but is not 64 hex digits";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0, C1, F5 to FF and lone continuation bytes 80 to BF all fall to the else branch and
        // are rejected as lead bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 needs A0..BF to exclude overlong 3-byte forms, ED allows at most 9F to exclude
            // surrogates, F0 needs at least 90 to exclude overlong 4-byte forms, and F4 allows at
            // most 8F to stay within U+10FFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end fails, for example a final lone C3.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // Bytes after the second must have the form 10xxxxxx; "é" as C3 A9 passes with len 2.
        for (size_t k = 2; k < len; k++)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace

ZvResult<std::vector<uint8_t>> ZvCryptoUtils::encryptAES(const std::string &content) {
    using R = ZvResult<std::vector<uint8_t>>;
    const char *domain = "encrypt error";
    auto key = current_key();
    if (!key) return R::fail(crypto_error(domain, key_problem()));
    // The scoped context frees its cipher state on every return path.
    bssl::ScopedEVP_AEAD_CTX ctx;
    if (!EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key->data(), key->size(), kTagLen,
                           nullptr))
        return R::fail(crypto_error(domain, "cipher setup failed"));
    std::vector<uint8_t> out(kNonceLen + content.size() + kTagLen);
    // A fresh random nonce goes in the first 12 bytes, where decryptAES reads it back.
    if (!RAND_bytes(out.data(), kNonceLen))
        return R::fail(crypto_error(domain, "no random nonce"));
    size_t sealed = 0;
    if (!EVP_AEAD_CTX_seal(ctx.get(), out.data() + kNonceLen, &sealed, out.size() - kNonceLen,
                           out.data(), kNonceLen, reinterpret_cast<const uint8_t *>(content.data()),
                           content.size(), nullptr, 0))
        return R::fail(crypto_error(domain, "sealing failed"));
    // Trims the buffer to the length that seal reports.
    out.resize(kNonceLen + sealed);
    return R::ok(std::move(out));
}

ZvResult<std::string> ZvCryptoUtils::decryptAES(const std::vector<uint8_t> &data) {
    using R = ZvResult<std::string>;
    const char *domain = "decrypt error";
    auto key = current_key();
    if (!key) return R::fail(crypto_error(domain, key_problem()));
    // At least nonce plus tag is needed; exactly 28 bytes can open only to empty text.
    if (data.size() < kNonceLen + kTagLen)
        return R::fail(crypto_error(domain, "data shorter than nonce and tag"));
    bssl::ScopedEVP_AEAD_CTX ctx;
    if (!EVP_AEAD_CTX_init(ctx.get(), EVP_aead_aes_256_gcm(), key->data(), key->size(), kTagLen,
                           nullptr))
        return R::fail(crypto_error(domain, "cipher setup failed"));
    // The plaintext buffer excludes nonce and tag.
    std::vector<uint8_t> plain(data.size() - kNonceLen - kTagLen);
    size_t opened = 0;
    // The nonce comes from the first 12 bytes and the rest is ciphertext plus tag. Any changed
    // byte or a different key fails the tag check.
    if (!EVP_AEAD_CTX_open(ctx.get(), plain.data(), &opened, plain.size(), data.data(), kNonceLen,
                           data.data() + kNonceLen, data.size() - kNonceLen, nullptr, 0))
        return R::fail(crypto_error(domain, "authentication failed (damaged data or another key)"));
    if (!valid_utf8(plain.data(), opened)) return R::ok(std::string());
    return R::ok(std::string(reinterpret_cast<const char *>(plain.data()), opened));
}

}  // namespace zvacc
