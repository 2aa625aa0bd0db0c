// Test helper: bytes from hex text and back.
#pragma once

#include <cstdlib>
#include <string>

// Reads two hex digits per byte, e.g. "abc" gives the single byte 0xab, because an odd trailing
// digit is dropped. A pair that strtoul cannot parse becomes 0.
inline std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

inline std::string tohex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        // The high nibble is written first in lowercase, so 0x3f becomes "3f".
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline std::string tohex(const std::string &s) { return tohex(s.data(), s.size()); }

// Returns a pointer into s, valid only while s lives and is not changed.
inline const unsigned char *ubytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}
