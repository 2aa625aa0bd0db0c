// Test helper: packets as byte vectors, built from pieces, and the 8-byte
// CID A0..A7 the format tests use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "mpq/wire/mpq_cid.h"

using Bytes = std::vector<unsigned char>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline mpq_cid make_cid(unsigned len = 8) {
    mpq_cid cid{};
    for (unsigned i = 0; i < len; ++i) cid.idbuf[i] = (uint8_t)(0xA0 + i);
    cid.len = (uint8_t)len;
    return cid;
}

inline const Bytes kCid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
