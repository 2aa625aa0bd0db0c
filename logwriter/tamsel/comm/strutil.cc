/*
 * Narrow and wide string helpers: prefix and suffix tests, in-place trimming and case mapping, a
 * delimiter tokenizer that SplitToken drives, URL escaping, conversion between bytes and hex text,
 * and a case-blind search. The in-place helpers return their argument so calls can be chained, as
 * Trim does.
 */
#include "tamsel/comm/strutil.h"

#include <cctype>
#include <cstring>
#include <cwctype>

#include "tamsel/comm/quiller/quiller.h"

namespace strutil {

// A substr longer than str makes compare unequal, so the answer is false; an empty substr always
// matches.
bool StartsWith(const std::string& str, const std::string& substr) {
    return str.compare(0, substr.size(), substr) == 0;
}

bool EndsWith(const std::string& str, const std::string& substr) {
    return str.size() >= substr.size() &&
           str.compare(str.size() - substr.size(), substr.size(), substr) == 0;
}

std::string& TrimLeft(std::string& str) {
    size_t i = 0;
    while (i < str.size() && isspace(static_cast<unsigned char>(str[i]))) ++i;
    str.erase(0, i);
    return str;
}

std::string& TrimRight(std::string& str) {
    size_t n = str.size();
    while (n > 0 && isspace(static_cast<unsigned char>(str[n - 1]))) --n;
    str.erase(n);
    return str;
}

std::string& Trim(std::string& str) { return TrimLeft(TrimRight(str)); }

std::string& ToLower(std::string& str) {
    for (char& c : str) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return str;
}

std::string& ToUpper(std::string& str) {
    for (char& c : str) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return str;
}

template <typename S>
BasicTokenizer<S>::BasicTokenizer(const S& str, const S& delimiters)
    : str_(str), delimiters_(delimiters) {}

// Skips the delimiters from offset_, then takes the run up to the next delimiter and leaves
// offset_ on it. For ",a,,b" with "," the calls give "a", "b", then false with an empty token. The
// delimiters may differ from call to call.
template <typename S>
bool BasicTokenizer<S>::NextToken(const S& delimiters) {
    size_t start = str_.find_first_not_of(delimiters, offset_);
    if (start == S::npos) {
        offset_ = str_.size();
        token_.clear();
        return false;
    }
    size_t end = str_.find_first_of(delimiters, start);
    if (end == S::npos) end = str_.size();
    token_ = str_.substr(start, end - start);
    offset_ = end;
    return true;
}

template class BasicTokenizer<std::string>;
template class BasicTokenizer<std::wstring>;

bool StartsWith(const std::wstring& str, const std::wstring& substr) {
    return str.compare(0, substr.size(), substr) == 0;
}

bool EndsWith(const std::wstring& str, const std::wstring& substr) {
    return str.size() >= substr.size() &&
           str.compare(str.size() - substr.size(), substr.size(), substr) == 0;
}

std::wstring& TrimLeft(std::wstring& str) {
    size_t i = 0;
    while (i < str.size() && iswspace(static_cast<wint_t>(str[i]))) ++i;
    str.erase(0, i);
    return str;
}

std::wstring& TrimRight(std::wstring& str) {
    size_t n = str.size();
    while (n > 0 && iswspace(static_cast<wint_t>(str[n - 1]))) --n;
    str.erase(n);
    return str;
}

std::wstring& Trim(std::wstring& str) { return TrimLeft(TrimRight(str)); }

std::wstring& ToLower(std::wstring& str) {
    for (wchar_t& c : str) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return str;
}

std::wstring& ToUpper(std::wstring& str) {
    for (wchar_t& c : str) c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
    return str;
}

// Appends to ss rather than replacing it, and the result tells whether ss holds anything
// afterwards, including elements it held before the call.
bool SplitToken(const std::wstring& str, const std::wstring& delimiters,
                std::vector<std::wstring>& ss) {
    WTokenizer tokenizer(str, delimiters);
    while (tokenizer.NextToken()) ss.push_back(tokenizer.GetToken());
    return !ss.empty();
}

bool SplitToken(const std::string& str, const std::string& delimiters,
                std::vector<std::string>& ss) {
    Tokenizer tokenizer(str, delimiters);
    while (tokenizer.NextToken()) ss.push_back(tokenizer.GetToken());
    return !ss.empty();
}

// Letters, digits and "*-._" stay, a space becomes "+", and any other byte becomes "%" and two
// uppercase hex digits, so "a b/" gives "a+b%2F". The four-byte hex buffer fits "%2F" and its
// terminator.
std::string URLEncode(const std::string& url) {
    std::string out;
    char hex[4];
    for (unsigned char c : url) {
        if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Writes each byte as two lowercase hex digits: bytes 0x0A, 0xFF give "0aff". A null pointer gives
// an empty string.
std::string Hex2Str(const char* hex, size_t len) {
    std::string out;
    char two[3];
    for (size_t i = 0; hex && i < len; ++i) {
        snprintf(two, sizeof(two), "%02x", static_cast<unsigned char>(hex[i]));
        out += two;
    }
    return out;
}

// A character that is not a hex digit counts as 0.
static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Reads hex text back into bytes, two characters per byte: "0aff" gives 0x0A, 0xFF. An odd last
// character is dropped, and a length over 1024 is reported at fatal level and yields an empty
// string.
std::string Str2Hex(const char* str, size_t len) {
    std::string out;
    if (!str) return out;
    if (len > 1024) {
        Quiller(kLevelFatal, "tamsel::comm", __FILE__, __func__, __LINE__)
            .Assert("false")("string length %zu too long.", len);
        return out;
    }
    for (size_t i = 0; i + 1 < len; i += 2)
        out += static_cast<char>(HexValue(str[i]) << 4 | HexValue(str[i + 1]));
    return out;
}

// A null input gives an empty string; the input is copied, so the caller's text is untouched.
std::string ReplaceChar(const char* input_str, char be_replaced, char replace_with) {
    if (!input_str) return "";
    std::string out(input_str);
    if (out.size() >= 16 * 1024) ASSERT2(out.size() < 16 * 1024, "input_str:%s", input_str);
    for (char& c : out)
        if (c == be_replaced) c = replace_with;
    return out;
}

// Hands the path to ExtractFileName and returns its result as a std::string.
std::string GetFileNameFromPath(const char* path) { return ExtractFileName(path); }

// Compares bytes after tolower, so "ABC" is found in "xabc" at 1. Not found returns size_t(-1),
// the same value as std::string::npos; an empty sub is found at pos while pos lies within str.
size_t ci_find_substr(const std::string& str, const std::string& sub, size_t pos) {
    if (sub.empty()) return pos <= str.size() ? pos : static_cast<size_t>(-1);
    for (size_t i = pos; i + sub.size() <= str.size(); ++i) {
        size_t j = 0;
        while (j < sub.size() && tolower(static_cast<unsigned char>(str[i + j])) ==
                                     tolower(static_cast<unsigned char>(sub[j])))
            ++j;
        if (j == sub.size()) return i;
    }
    return static_cast<size_t>(-1);
}

// A null digest is read as zero bytes, so the result is empty.
std::string DigestToBase16(const uint8_t* digest, size_t length) {
    return Hex2Str(reinterpret_cast<const char*>(digest), digest ? length : 0);
}

std::string MD5DigestToBase16(const uint8_t digest[16]) { return DigestToBase16(digest, 16); }

}  // namespace strutil
