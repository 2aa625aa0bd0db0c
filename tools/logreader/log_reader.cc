/*
 * Turns raw log bytes into text: it finds blocks (a 73-byte header, a body and an end byte 0),
 * deciphers and decompresses each body, and reports whatever it cannot read. ReadLogFile chooses
 * by file name between a day file, which DayFileReader walks block by block, and a cache file,
 * which ReadCacheData reads as one block at offset 0. Both paths decode through Emit and
 * DecodeBlock and collect text, errors, skipped regions and repeats into one ReadResult. In a day
 * file, asynchronous blocks equal to earlier ones are reported as repeats and not emitted again.
 */
#include "logreader/log_reader.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace logreader {

// Header layout used throughout: byte 0 magic, bytes 1-2 seq, 3 begin hour, 4 end hour, 5-8 body
// length, 9-72 a 64-byte public key, so 1+2+1+1+4+64 = 73.
static const size_t kHeaderLen = 73;

// Reads four bytes as a little-endian word; the header's length field and the cipher's words both
// use this order.
static uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void StoreLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The block whose header starts at data + off, its body `length` bytes.
static Block BlockAt(const uint8_t* data, size_t off, uint32_t length) {
    const uint8_t* h = data + off;
    Block b;
    b.offset = off;
    b.magic = h[0];
    b.seq = static_cast<uint16_t>(h[1] | h[2] << 8);
    b.begin_hour = h[3];
    b.end_hour = h[4];
    memcpy(b.pubkey, h + 9, 64);
    b.body = h + kHeaderLen;
    b.length = length;
    return b;
}

// Scans one byte at a time and accepts a candidate only if the magic is 6-13, the body and its end
// byte fit inside the data, and that end byte is 0. It then jumps past the end byte. For example,
// with len 100 and a body length of 20 at offset 0, 20 <= 26 holds, byte 93 must be 0, and the
// scan goes on at 94.
std::vector<Block> FindBlocks(const uint8_t* data, size_t len) {
    std::vector<Block> blocks;
    size_t off = 0;
    // The loop test keeps len - off - kHeaderLen - 1 from going below zero in the bounds check.
    while (off + kHeaderLen + 1 <= len) {
        const uint8_t* h = data + off;
        uint32_t body_len = LoadLe32(h + 5);
        if (h[0] >= 6 && h[0] <= 13 && body_len <= len - off - kHeaderLen - 1 &&
            h[kHeaderLen + body_len] == 0) {
            blocks.push_back(BlockAt(data, off, body_len));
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

// Accepts exactly 64 hex digits in either case. On a bad digit it returns false, and out may
// already be partly written.
bool ParsePrivateKey(const std::string& hex, uint8_t out[32]) {
    if (hex.size() != 64) return false;
    for (int i = 0; i < 32; ++i) {
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// ECDH hash callback that hands back the shared point's x coordinate as it is, not hashed.
static int CopyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
    memcpy(out, x32, 32);
    return 1;
}

// Builds a new context on each call and adds the 0x04 prefix so the 64-byte key parses as an
// uncompressed point. Only the first 16 of the 32 secret bytes become the four key words.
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

// Deciphers one 8-byte unit in place over 16 rounds, with both halves read and written
// little-endian.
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

// Negative window bits select raw deflate with no zlib header. Z_BUF_ERROR is not treated as a
// failure when it only means the 16 KiB piece filled up.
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

// The first loop feeds all the input. The second keeps calling until a call leaves the piece less
// than full, so output still buffered in the decoder gets appended.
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

// Sync magics carry plain text. Enciphered magics are deciphered in whole 8-byte units, leaving a
// trailing partial unit as it is. Every magic that is not sync is then decompressed with zstd or
// raw deflate, chosen by IsZstdMagic.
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

// Checks a header without its length: hours 0-23, a seq of 0 exactly for sync magics, and a key
// field that parses as a curve point for keyed magics. For unkeyed magics every key byte must be
// 0.
bool IsPlausibleHeader(const uint8_t* h) {
    uint8_t magic = h[0];
    if (magic < 6 || magic > 13 || h[3] > 23 || h[4] > 23) return false;
    uint16_t seq = static_cast<uint16_t>(h[1] | h[2] << 8);
    if (IsSyncMagic(magic) != (seq == 0)) return false;
    bool keyed = magic == 6 || magic == 7 || magic == 10 || magic == 12;
    const uint8_t* key = h + 9;
    if (!keyed) {
        for (int i = 0; i < 64; ++i)
            if (key[i] != 0) return false;
        return true;
    }
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    uint8_t ser[65];
    ser[0] = 0x04;
    memcpy(ser + 1, key, 64);
    secp256k1_pubkey pk;
    bool ok = secp256k1_ec_pubkey_parse(ctx, &pk, ser, sizeof(ser)) == 1;
    secp256k1_context_destroy(ctx);
    return ok;
}

namespace {


// Decodes one block into the result; a text that does not end in a line
// feed (a cut line) gets one, so the next block's text starts a line.
void Emit(const Block& b, const uint8_t* private_key, ReadResult* result) {
    std::string text, error;
    // A failed decode is recorded with its offset, but any text it produced is still appended
    // below.
    if (!DecodeBlock(b, private_key, &text, &error)) {
        char where[64];
        snprintf(where, sizeof(where), "block at %zu: ", b.offset);
        result->errors.push_back(where + error);
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    result->text += text;
}

// Offset and hours are left out of the comparison, so the same block written at two places
// compares equal.
bool SameBlock(const Block& a, const Block& b) {
    return a.magic == b.magic && a.seq == b.seq && a.length == b.length &&
           memcmp(a.pubkey, b.pubkey, 64) == 0 && memcmp(a.body, b.body, a.length) == 0;
}

class DayFileReader {
  public:
    DayFileReader(const uint8_t* data, size_t len, const uint8_t* key, ReadResult* result)
        : data_(data), len_(len), key_(key), result_(result) {}

    // The day-file rule (valid magic, body and end byte 0 inside the file),
    // except that a candidate with a plausible header inside its body is a
    // cut block followed by others, not one block.
    void Run() {
        // gap marks the first byte not yet covered by a whole block; each run of bytes before an
        // accepted block goes to Gap.
        size_t pos = 0, gap = 0;
        while (pos + kHeaderLen + 1 <= len_) {
            const uint8_t* h = data_ + pos;
            uint32_t body_len = LoadLe32(h + 5);
            size_t body = pos + kHeaderLen;
            if (h[0] >= 6 && h[0] <= 13 && body_len <= len_ - body - 1 &&
                data_[body + body_len] == 0 &&
                NextPlausible(body, body + body_len) == body + body_len) {
                if (pos > gap) Gap(gap, pos);
                Block b = BlockAt(data_, pos, body_len);
                ++result_->blocks;
                if (!IsRepeat(b)) Emit(b, key_, result_);
                pos = gap = body + body_len + 1;
            } else {
                ++pos;
            }
        }
        if (gap < len_) Gap(gap, len_);
    }

  private:
    // An asynchronous block equal to one seen before is reported, not emitted.
    bool IsRepeat(const Block& b) {
        // Sync blocks are never counted as repeats. The rest are compared linearly against every
        // earlier block.
        if (IsSyncMagic(b.magic)) return false;
        for (const Block& seen : seen_) {
            if (SameBlock(seen, b)) {
                result_->repeats.push_back({b.offset, seen.offset, b.seq});
                return true;
            }
        }
        seen_.push_back(b);
        return false;
    }

    // Only offsets where a full header still fits before `to` are tried. When nothing plausible is
    // found it returns `to`, which callers test for.
    size_t NextPlausible(size_t from, size_t to) const {
        for (size_t o = from; o + kHeaderLen <= to; ++o)
            if (data_[o] >= 6 && data_[o] <= 13 && IsPlausibleHeader(data_ + o)) return o;
        return to;
    }

    // Bytes between whole blocks: stray bytes, or blocks that were cut or
    // damaged, which are decoded as far as they go.
    void Gap(size_t from, size_t to) {
        size_t o = from;
        while (o < to) {
            size_t c = NextPlausible(o, to);
            if (c > o) result_->skipped.push_back({o, c - o, "no block header"});
            if (c >= to) break;
            uint32_t claimed = LoadLe32(data_ + c + 5);
            size_t body_end = c + kHeaderLen + static_cast<size_t>(claimed);
            size_t next = NextPlausible(c + kHeaderLen, std::min(body_end, to));
            std::string why;
            size_t region_end;
            // Cut short when another header starts inside the claimed body or the body runs past
            // the region. For example, with c=10, claimed 100 and to=120, body_end is 183, and the
            // 37 bytes from 83 to 120 are kept.
            if (next < std::min(body_end, to) || body_end > to) {
                size_t have = std::min(next, to) - c - kHeaderLen;
                char text[128];
                snprintf(text, sizeof(text), "block cut short: %zu of %u body bytes", have,
                         claimed);
                why = text;
                body_end = c + kHeaderLen + have;
                region_end = body_end;
            } else {
                // Here the claimed body fits the region. If its end byte lies inside, that byte is
                // not 0, because Run would otherwise have accepted the block; if it lies at the
                // region end, there is no end byte.
                why = body_end < to ? "end byte is not 0" : "no end byte";
                region_end = std::min(body_end + 1, to);
            }
            result_->skipped.push_back({c, region_end - c, why});
            size_t have = body_end - c - kHeaderLen;
            // A cut inside the enciphered units leaves part of a unit that
            // cannot be deciphered: it is dropped, not read as plain.
            if (IsEncipheredMagic(data_[c]) && have < claimed / 8 * 8) have = have / 8 * 8;
            Block b = BlockAt(data_, c, static_cast<uint32_t>(have));
            // A damaged block whose body is whole still counts for repeats.
            bool whole = b.length == claimed;
            if (!(whole && IsRepeat(b))) Emit(b, key_, result_);
            o = region_end;
        }
    }

    const uint8_t* data_;
    size_t len_;
    const uint8_t* key_;
    ReadResult* result_;
    std::vector<Block> seen_;
};

}  // namespace

ReadResult ReadLogData(const uint8_t* data, size_t len, const uint8_t* private_key) {
    ReadResult result;
    DayFileReader(data, len, private_key, &result).Run();
    return result;
}

// Only a header at offset 0 is read. A header-plus-body length that reaches the last byte is
// clipped to len - 74. For example, with len 200 and claimed 500 the length becomes 126, which is
// reported as cut.
ReadResult ReadCacheData(const uint8_t* data, size_t len, const uint8_t* private_key) {
    ReadResult result;
    if (len >= kHeaderLen && data[0] >= 6 && data[0] <= 13) {
        uint32_t claimed = LoadLe32(data + 5);
        uint32_t length = claimed;
        // The writer takes over at most what fits before the last byte.
        if (kHeaderLen + static_cast<size_t>(length) >= len)
            length = len > kHeaderLen ? static_cast<uint32_t>(len - kHeaderLen - 1) : 0;
        if (length != claimed) {
            char text[128];
            snprintf(text, sizeof(text), "cache block cut short: %u of %u body bytes", length,
                     claimed);
            result.skipped.push_back({0, len, text});
        }
        result.blocks = 1;
        Emit(BlockAt(data, 0, length), private_key, &result);
        return result;
    }
    // A cache holding only zero bytes counts as empty; any other content without a header is
    // reported whole.
    for (size_t i = 0; i < len; ++i) {
        if (data[i] != 0) {
            result.skipped.push_back({0, len, "no block header at the start of the cache"});
            break;
        }
    }
    return result;
}

// The ".mmap3" suffix alone marks a cache file.
bool IsCacheFileName(const std::string& path) {
    static const std::string ext = ".mmap3";
    return path.size() >= ext.size() &&
           path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

// Returns false only when the file cannot be opened. Otherwise it reads the whole file into
// memory, and problems in its content go into the result.
bool ReadLogFile(const std::string& path, const uint8_t* private_key, ReadResult* result) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    *result = IsCacheFileName(path) ? ReadCacheData(p, data.size(), private_key)
                                    : ReadLogData(p, data.size(), private_key);
    return true;
}

}  // namespace logreader
