// String utilities of the base library, narrow and wide. The writer itself
// uses StartsWith and EndsWith; the rest are part of the exported library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "assert/__assert.h"

namespace strutil {

ZV_LW_EXPORT bool StartsWith(const std::string& str, const std::string& substr);
ZV_LW_EXPORT bool EndsWith(const std::string& str, const std::string& substr);
ZV_LW_EXPORT std::string& Trim(std::string& str);
ZV_LW_EXPORT std::string& TrimLeft(std::string& str);
ZV_LW_EXPORT std::string& TrimRight(std::string& str);
ZV_LW_EXPORT std::string& ToLower(std::string& str);
ZV_LW_EXPORT std::string& ToUpper(std::string& str);

// Pieces between delimiter characters; empty pieces never appear. For
// narrow (Tokenizer) and wide (WTokenizer) strings.
template <typename S>
class ZV_LW_EXPORT BasicTokenizer {
  public:
    BasicTokenizer(const S& str, const S& delimiters);
    bool NextToken(const S& delimiters);
    bool NextToken() { return NextToken(delimiters_); }
    const S& GetToken() const { return token_; }

  private:
    S str_;
    S delimiters_;
    size_t offset_ = 0;
    S token_;
};
using Tokenizer = BasicTokenizer<std::string>;
using WTokenizer = BasicTokenizer<std::wstring>;
extern template class BasicTokenizer<std::string>;
extern template class BasicTokenizer<std::wstring>;

// The wide forms (white-space and case by the C locale's wide classes).
ZV_LW_EXPORT bool StartsWith(const std::wstring& str, const std::wstring& substr);
ZV_LW_EXPORT bool EndsWith(const std::wstring& str, const std::wstring& substr);
ZV_LW_EXPORT std::wstring& Trim(std::wstring& str);
ZV_LW_EXPORT std::wstring& TrimLeft(std::wstring& str);
ZV_LW_EXPORT std::wstring& TrimRight(std::wstring& str);
ZV_LW_EXPORT std::wstring& ToLower(std::wstring& str);
ZV_LW_EXPORT std::wstring& ToUpper(std::wstring& str);
ZV_LW_EXPORT bool SplitToken(const std::wstring& str, const std::wstring& delimiters,
                             std::vector<std::wstring>& ss);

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
