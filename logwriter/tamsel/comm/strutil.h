// String utilities of the base library (narrow strings). The writer itself
// uses StartsWith and EndsWith; the rest are part of the exported library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tamsel/comm/assert/__assert.h"

namespace strutil {

ZV_LW_EXPORT bool StartsWith(const std::string& str, const std::string& substr);
ZV_LW_EXPORT bool EndsWith(const std::string& str, const std::string& substr);
ZV_LW_EXPORT std::string& Trim(std::string& str);
ZV_LW_EXPORT std::string& TrimLeft(std::string& str);
ZV_LW_EXPORT std::string& TrimRight(std::string& str);
ZV_LW_EXPORT std::string& ToLower(std::string& str);
ZV_LW_EXPORT std::string& ToUpper(std::string& str);

// Pieces between delimiter characters; empty pieces never appear.
class ZV_LW_EXPORT Tokenizer {
  public:
    Tokenizer(const std::string& str, const std::string& delimiters);
    bool NextToken(const std::string& delimiters);
    bool NextToken() { return NextToken(delimiters_); }
    const std::string& GetToken() const { return token_; }

  private:
    std::string str_;
    std::string delimiters_;
    size_t offset_ = 0;
    std::string token_;
};

ZV_LW_EXPORT bool SplitToken(const std::string& str, const std::string& delimiters,
                             std::vector<std::string>& ss);
ZV_LW_EXPORT std::string URLEncode(const std::string& url);
ZV_LW_EXPORT std::string Hex2Str(const char* hex, size_t len);
ZV_LW_EXPORT std::string Str2Hex(const char* str, size_t len);
ZV_LW_EXPORT std::string ReplaceChar(const char* input_str, char be_replaced = '@',
                                     char replace_with = '.');
ZV_LW_EXPORT std::string GetFileNameFromPath(const char* path);
ZV_LW_EXPORT size_t ci_find_substr(const std::string& str, const std::string& sub, size_t pos = 0);
ZV_LW_EXPORT std::string MD5DigestToBase16(const uint8_t digest[16]);
ZV_LW_EXPORT std::string DigestToBase16(const uint8_t* digest, size_t length);

}  // namespace strutil
