#include "logreader/log_reader.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace logreader {

static const size_t kHeaderLen = 73;

static uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void StoreLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::vector<Block> FindBlocks(const uint8_t* data, size_t len) {
    std::vector<Block> blocks;
    size_t off = 0;
    while (off + kHeaderLen + 1 <= len) {
        const uint8_t* h = data + off;
        uint32_t body_len = LoadLe32(h + 5);
        if (h[0] >= 6 && h[0] <= 13 && body_len <= len - off - kHeaderLen - 1 &&
            h[kHeaderLen + body_len] == 0) {
            Block b;
            b.offset = off;
            b.magic = h[0];
            b.seq = static_cast<uint16_t>(h[1] | h[2] << 8);
            b.begin_hour = h[3];
            b.end_hour = h[4];
            memcpy(b.pubkey, h + 9, 64);
            b.body = h + kHeaderLen;
            b.length = body_len;
            blocks.push_back(b);
            off += kHeaderLen + body_len + 1;
        } else {
            ++off;
        }
    }
    return blocks;
}

bool IsSyncMagic(uint8_t m) { return m == 6 || m == 8 || m == 10 || m == 11; }
bool IsEncipheredMagic(uint8_t m) { return m == 7 || m == 12; }
bool IsZstdMagic(uint8_t m) { return m == 12 || m == 13; }

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParsePrivateKey(const std::string& hex, uint8_t out[32]) {
    if (hex.size() != 64) return false;
    for (int i = 0; i < 32; ++i) {
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

static int CopyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
    memcpy(out, x32, 32);
    return 1;
}

static bool AgreeKey(const uint8_t* private_key, const uint8_t pubkey[64], uint32_t key[4]) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    uint8_t ser[65];
    ser[0] = 0x04;
    memcpy(ser + 1, pubkey, 64);
    secp256k1_pubkey pk;
    uint8_t secret[32];
    bool ok = secp256k1_ec_pubkey_parse(ctx, &pk, ser, sizeof(ser)) == 1 &&
              secp256k1_ecdh(ctx, secret, &pk, private_key, CopyX, nullptr) == 1;
    secp256k1_context_destroy(ctx);
    if (ok)
        for (int i = 0; i < 4; ++i) key[i] = LoadLe32(secret + 4 * i);
    return ok;
}

static void TeaDecipher(uint8_t unit[8], const uint32_t k[4]) {
    const uint32_t delta = 0x9e3779b9;
    uint32_t y = LoadLe32(unit), z = LoadLe32(unit + 4), sum = delta * 16;
    for (int i = 0; i < 16; ++i) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= delta;
    }
    StoreLe32(unit, y);
    StoreLe32(unit + 4, z);
}

static bool Inflate(const std::string& in, std::string* out, std::string* error) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        *error = "inflateInit2 failed";
        return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char piece[16384];
    bool ok = true;
    while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(piece);
        z.avail_out = sizeof(piece);
        int ret = inflate(&z, Z_SYNC_FLUSH);
        out->append(piece, sizeof(piece) - z.avail_out);
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK && !(ret == Z_BUF_ERROR && z.avail_out == 0)) {
            *error = std::string("inflate: ") + (z.msg ? z.msg : "error");
            ok = false;
            break;
        }
    }
    inflateEnd(&z);
    return ok;
}

static bool Unzstd(const std::string& in, std::string* out, std::string* error) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_inBuffer input = {in.data(), in.size(), 0};
    char piece[16384];
    bool ok = true;
    while (input.pos < input.size) {
        ZSTD_outBuffer output = {piece, sizeof(piece), 0};
        size_t ret = ZSTD_decompressStream(dctx, &output, &input);
        out->append(piece, output.pos);
        if (ZSTD_isError(ret)) {
            *error = std::string("zstd: ") + ZSTD_getErrorName(ret);
            ok = false;
            break;
        }
    }
    // Drain what the decoder still holds for the input it has taken.
    while (ok) {
        ZSTD_outBuffer output = {piece, sizeof(piece), 0};
        size_t ret = ZSTD_decompressStream(dctx, &output, &input);
        out->append(piece, output.pos);
        if (ZSTD_isError(ret) || output.pos < sizeof(piece)) break;
    }
    ZSTD_freeDCtx(dctx);
    return ok;
}

bool DecodeBlock(const Block& block, const uint8_t* private_key, std::string* text,
                 std::string* error) {
    std::string body(reinterpret_cast<const char*>(block.body), block.length);
    if (IsSyncMagic(block.magic)) {
        *text = std::move(body);
        return true;
    }
    if (IsEncipheredMagic(block.magic)) {
        if (!private_key) {
            *error = "enciphered block and no private key";
            return false;
        }
        uint32_t key[4];
        if (!AgreeKey(private_key, block.pubkey, key)) {
            *error = "key agreement failed";
            return false;
        }
        for (size_t i = 0; i + 8 <= body.size(); i += 8)
            TeaDecipher(reinterpret_cast<uint8_t*>(&body[i]), key);
    }
    text->clear();
    return IsZstdMagic(block.magic) ? Unzstd(body, text, error) : Inflate(body, text, error);
}

ReadResult ReadLogData(const uint8_t* data, size_t len, const uint8_t* private_key) {
    ReadResult result;
    for (const Block& b : FindBlocks(data, len)) {
        std::string text, error;
        if (!DecodeBlock(b, private_key, &text, &error)) {
            char where[64];
            snprintf(where, sizeof(where), "block at %zu: ", b.offset);
            result.errors.push_back(where + error);
        }
        result.text += text;
        ++result.blocks;
    }
    return result;
}

bool ReadLogFile(const std::string& path, const uint8_t* private_key, ReadResult* result) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *result = ReadLogData(reinterpret_cast<const uint8_t*>(data.data()), data.size(), private_key);
    return true;
}

}  // namespace logreader
