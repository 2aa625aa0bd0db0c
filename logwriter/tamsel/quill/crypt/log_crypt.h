// Block header, trailer and cipher of the log files (format in
// logwriter/README.md). One LogCrypt per block buffer: it agrees a TEA key
// with the reader's public key through an ephemeral secp256k1 key pair.
// Not locked: the appender's buffer mutex guards asynchronous blocks, and
// synchronous blocks only read the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tamsel/comm/assert/__assert.h"

class AutoBuffer;

// Block layout: magic(1) seq(2) begin hour(1) end hour(1) length(4)
// ephemeral public key(64), body, end byte 0x00.
constexpr size_t kLogHeaderLen = 73;
constexpr size_t kLogTailerLen = 1;
constexpr uint8_t kLogMagicEnd = 0x00;
constexpr uint8_t kLogMagicMin = 6;
constexpr uint8_t kLogMagicMax = 13;

// The built-in public key (128 hex digits, X then Y): the key in force
// until a valid one is given.
ZV_LW_EXPORT extern const char kLogBuiltinPublicKey[];

// TEA, 16 rounds, over one 8-byte unit (two little-endian words).
ZV_LW_EXPORT void tea_encipher_unit(uint8_t unit[8], const uint32_t key[4]);
ZV_LW_EXPORT void tea_decipher_unit(uint8_t unit[8], const uint32_t key[4]);

class ZV_LW_EXPORT LogCrypt {
  public:
    explicit LogCrypt(const char* pubkey);
    // 128 hex digits (X then Y) that make a point on secp256k1.
    static bool IsValidPublicKey(const char* pubkey);
    LogCrypt(const LogCrypt&) = delete;
    LogCrypt& operator=(const LogCrypt&) = delete;

    static uint32_t GetHeaderLen() { return kLogHeaderLen; }
    static uint32_t GetTailerLen() { return kLogTailerLen; }

    // Writes a header at data: an asynchronous header takes the next
    // sequence number, a synchronous one 0.
    void SetHeaderInfo(char* data, bool is_async, uint8_t magic);
    void SetTailerInfo(char* data) { *data = static_cast<char>(kLogMagicEnd); }

    static uint32_t GetLogLen(const char* data, size_t len);
    static void UpdateLogLen(char* data, uint32_t add_len);
    static void GetLogHour(const char* data, size_t len, int& begin_hour, int& end_hour);
    static void UpdateLogHour(char* data);
    static bool IsValidMagic(uint8_t magic) {
        return magic >= kLogMagicMin && magic <= kLogMagicMax;
    }

    // A whole synchronous block of plain text in out.
    void CryptSyncLog(const char* log_data, size_t input_len, AutoBuffer& out, uint8_t magic);
    // The same from a magic and a public key alone (no LogCrypt needed).
    static void MakeSyncBlock(const char* log_data, size_t input_len, uint8_t magic,
                              const uint8_t pubkey[64], AutoBuffer& out);
    // Enciphers the whole 8-byte units of data in place; the tail of
    // len % 8 bytes stays plain. remain becomes that tail's length (0 without
    // a key).
    void CryptAsyncLog(char* data, size_t len, size_t& remain);

    // A valid header at data: its length in raw_len (0 otherwise).
    bool Fix(const char* data, size_t data_len, uint32_t& raw_len);
    bool IsCrypt() const { return is_crypt_; }
    uint16_t Seq() const { return seq_; }
    const uint8_t* PublicKey() const { return client_pubkey_; }

    // The next process-wide sequence number: 1..65535, never 0.
    static uint16_t NextSeq();
    // Tests only: where the process-wide counter stands.
    static void SetSeqForTesting(uint16_t last);

  private:
    uint16_t seq_ = 0;
    uint32_t tea_key_[4] = {0, 0, 0, 0};
    uint8_t client_pubkey_[64] = {};
    bool is_crypt_ = false;
};

// Local hour (0-23) of the writer's wall clock.
int log_local_hour();
