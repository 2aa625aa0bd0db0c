/*
 * Implements the block header fields, a 16-round TEA over 8-byte units, and the key agreement that
 * feeds it. The constructor decodes the reader's public key, draws a random secp256k1 private key,
 * keeps its public half in client_pubkey_ and makes tea_key_ from the ECDH shared x-coordinate. On
 * any failure no key is set, IsCrypt is false and CryptAsyncLog leaves data plain. The header
 * helpers read and patch fixed offsets (magic 0, sequence 1-2, hours 3-4, length 5-8, public key
 * 9-72), with multi-byte fields little-endian. Sequence numbers come from one process-wide atomic
 * counter.
 */
#include "tamsel/quill/crypt/log_crypt.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "tamsel/comm/autobuffer.h"
#include "tamsel/comm/time_utils.h"

// Public half of the project's key pair; the private half is with the reader
// tool (tools/logreader/default_private_key.hex). Hosts set their own.
const char kLogBuiltinPublicKey[] =
    "4f5a07a8aef2f03743155f6eff99218dea6f52a9bdcabba1d355e3ba766ed7be"
    "a3815c53bb99d3e2c6260fc58d6a009ac9a643fced42cef5e3f1e851ef0ca1be";

// Added to the round sum once per round; decipherment starts from 16 times it and subtracts it.
static const uint32_t kTeaDelta = 0x9e3779b9;

static uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Each round mixes z into y and then y into z with all four key words; the host's byte order does
// not change the result.
void tea_encipher_unit(uint8_t unit[8], const uint32_t k[4]) {
    uint32_t y = LoadLe32(unit), z = LoadLe32(unit + 4), sum = 0;
    for (int i = 0; i < 16; ++i) {
        sum += kTeaDelta;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    StoreLe32(unit, y);
    StoreLe32(unit + 4, z);
}

// Runs the rounds backwards: sum starts at the value the encipher loop ends on (kTeaDelta * 16
// modulo 2^32), and z is restored before y.
void tea_decipher_unit(uint8_t unit[8], const uint32_t k[4]) {
    uint32_t y = LoadLe32(unit), z = LoadLe32(unit + 4), sum = kTeaDelta * 16;
    for (int i = 0; i < 16; ++i) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= kTeaDelta;
    }
    StoreLe32(unit, y);
    StoreLe32(unit + 4, z);
}

static std::atomic<uint16_t> g_seq{0};

uint16_t LogCrypt::NextSeq() {
    uint16_t old = g_seq.load();
    uint16_t next;
    do {
        next = old == 65535 ? 1 : static_cast<uint16_t>(old + 1);
    } while (!g_seq.compare_exchange_weak(old, next));
    return next;
}

void LogCrypt::SetSeqForTesting(uint16_t last) { g_seq.store(last); }

int log_local_hour() {
    time_t now = tamsel::comm::wallclock_seconds();
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_hour;
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The shared secret is the raw x-coordinate of the product point.
static int CopyX(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
    memcpy(out, x32, 32);
    return 1;
}

// The 65-byte uncompressed form 04 X Y of a key text of 128 hex digits.
static bool DecodeKey(const char* pubkey, uint8_t out[65]) {
    // A null text or any length but 128 is rejected before a digit is read.
    if (!pubkey || strlen(pubkey) != 128) return false;
    out[0] = 0x04;
    for (int i = 0; i < 64; ++i) {
        int hi = HexValue(pubkey[2 * i]), lo = HexValue(pubkey[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[1 + i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool LogCrypt::IsValidPublicKey(const char* pubkey) {
    uint8_t server[65];
    if (!DecodeKey(pubkey, server)) return false;
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (!ctx) return false;
    secp256k1_pubkey key;
    // Parsing checks that the point lies on the curve, which decoding alone does not.
    bool ok = secp256k1_ec_pubkey_parse(ctx, &key, server, sizeof(server)) == 1;
    secp256k1_context_destroy(ctx);
    return ok;
}

LogCrypt::LogCrypt(const char* pubkey) {
    uint8_t server[65];
    if (!DecodeKey(pubkey, server)) return;
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (!ctx) return;
    secp256k1_pubkey server_key;
    uint8_t secret[32];
    uint8_t priv[32];
    bool ok = secp256k1_ec_pubkey_parse(ctx, &server_key, server, sizeof(server)) == 1;
    if (ok) {
        ok = false;
        // A candidate is kept only once the library accepts it as a secret key; there are up to 64
        // draws, and a short getrandom read ends them.
        for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
            if (getrandom(priv, sizeof(priv), 0) != static_cast<ssize_t>(sizeof(priv))) break;
            ok = secp256k1_ec_seckey_verify(ctx, priv) == 1;
        }
    }
    secp256k1_pubkey client_key;
    if (ok) ok = secp256k1_ec_pubkey_create(ctx, &client_key, priv) == 1;
    if (ok) {
        uint8_t ser[65];
        size_t ser_len = sizeof(ser);
        secp256k1_ec_pubkey_serialize(ctx, ser, &ser_len, &client_key, SECP256K1_EC_UNCOMPRESSED);
        // Drops the 0x04 prefix byte: the header carries X and Y only.
        memcpy(client_pubkey_, ser + 1, 64);
        ok = secp256k1_ecdh(ctx, secret, &server_key, priv, CopyX, nullptr) == 1;
    }
    if (ok) {
        // Only the first 16 of the 32 secret bytes are used, as four little-endian words.
        for (int i = 0; i < 4; ++i) tea_key_[i] = LoadLe32(secret + 4 * i);
        is_crypt_ = true;
    } else {
        memset(client_pubkey_, 0, sizeof(client_pubkey_));
    }
    // Wiped on success and failure alike, so neither value outlives the constructor in this frame.
    memset(priv, 0, sizeof(priv));
    memset(secret, 0, sizeof(secret));
    secp256k1_context_destroy(ctx);
}

void LogCrypt::SetHeaderInfo(char* data, bool is_async, uint8_t magic) {
    uint8_t* p = reinterpret_cast<uint8_t*>(data);
    p[0] = magic;
    seq_ = is_async ? NextSeq() : 0;
    p[1] = uint8_t(seq_);
    p[2] = uint8_t(seq_ >> 8);
    // Both hours start at the current hour; UpdateLogHour later moves the end hour.
    uint8_t hour = static_cast<uint8_t>(log_local_hour());
    p[3] = hour;
    p[4] = hour;
    StoreLe32(p + 5, 0);
    memcpy(p + 9, client_pubkey_, 64);
}

uint32_t LogCrypt::GetLogLen(const char* data, size_t len) {
    // 0 stands both for an unreadable header and for an empty body.
    if (len < kLogHeaderLen) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    if (!IsValidMagic(p[0])) return 0;
    return LoadLe32(p + 5);
}

void LogCrypt::UpdateLogLen(char* data, uint32_t add_len) {
    uint8_t* p = reinterpret_cast<uint8_t*>(data);
    // Adds modulo 2^32, so passing a wrapped difference shrinks the length instead.
    StoreLe32(p + 5, LoadLe32(p + 5) + add_len);
}

void LogCrypt::GetLogHour(const char* data, size_t len, int& begin_hour, int& end_hour) {
    if (len < kLogHeaderLen) return;
    begin_hour = static_cast<uint8_t>(data[3]);
    end_hour = static_cast<uint8_t>(data[4]);
}

void LogCrypt::UpdateLogHour(char* data) { data[4] = static_cast<char>(log_local_hour()); }

void LogCrypt::CryptSyncLog(const char* log_data, size_t input_len, AutoBuffer& out,
                            uint8_t magic) {
    MakeSyncBlock(log_data, input_len, magic, client_pubkey_, out);
}

void LogCrypt::MakeSyncBlock(const char* log_data, size_t input_len, uint8_t magic,
                             const uint8_t pubkey[64], AutoBuffer& out) {
    uint8_t header[kLogHeaderLen];
    header[0] = magic;
    header[1] = header[2] = 0;
    uint8_t hour = static_cast<uint8_t>(log_local_hour());
    header[3] = header[4] = hour;
    StoreLe32(header + 5, static_cast<uint32_t>(input_len));
    memcpy(header + 9, pubkey, 64);
    // Example: 100 bytes of text make a 73 + 100 + 1 = 174-byte block with sequence 0 and length
    // field 100.
    out.AllocWrite(kLogHeaderLen + input_len + kLogTailerLen, false);
    out.Write(header, kLogHeaderLen);
    out.Write(log_data, input_len);
    char end = static_cast<char>(kLogMagicEnd);
    out.Write(&end, 1);
}

void LogCrypt::CryptAsyncLog(char* data, size_t len, size_t& remain) {
    if (!is_crypt_) {
        remain = 0;
        return;
    }
    // Example: len 21 enciphers bytes 0-15 as two units and reports remain = 5 plain bytes for the
    // caller to bring into a later call.
    size_t whole = len / 8 * 8;
    for (size_t i = 0; i < whole; i += 8)
        tea_encipher_unit(reinterpret_cast<uint8_t*>(data + i), tea_key_);
    remain = len % 8;
}

bool LogCrypt::Fix(const char* data, size_t data_len, uint32_t& raw_len) {
    raw_len = 0;
    if (data_len < kLogHeaderLen) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    if (!IsValidMagic(p[0])) return false;
    // Takes over the stored sequence, so Seq reports that of the adopted block.
    seq_ = static_cast<uint16_t>(p[1] | p[2] << 8);
    raw_len = LoadLe32(p + 5);
    return true;
}
