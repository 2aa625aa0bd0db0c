// The cipher of the registration cache file: AES-256-GCM (BoringSSL's AEAD)
// with a fresh random 12-byte nonce for every encryption. The file holds
// nonce || ciphertext || 16-byte tag, so n bytes of text take n + 28 bytes.
//
// The key is a setting: $ZV_REGISTER_CACHE_KEY, 64 hex digits, read at every
// call; unset, the built-in key. A set but malformed value fails both
// operations rather than falling back, so a misconfigured host notices.
// Class-level operations only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

inline constexpr const char *kZvCacheKeyEnv = "ZV_REGISTER_CACHE_KEY";

class ZvCryptoUtils {
  public:
    static ZvResult<std::vector<uint8_t>> encryptAES(const std::string &content);
    // Fails for data shorter than nonce and tag, a wrong tag or another key;
    // a plaintext that is not UTF-8 gives the empty text.
    static ZvResult<std::string> decryptAES(const std::vector<uint8_t> &data);
};

}  // namespace zvacc
