// Block buffer of the log writer over a fixed area (the appender's mapped
// cache, 153600 bytes): appended text is compressed and enciphered in place
// so the area always holds one decodable block. Flush hands the finished
// block out and empties the area; Seal and Clear do the same in two steps,
// so the block can stay in the area until its copy is safely elsewhere.
// Made over an area that already holds a block (a crashed run's), it takes
// that block over.
//
// A process killed at any point of an append leaves a block that decodes to
// every earlier append and at most the one under way: the new bytes are
// compressed, padded and enciphered behind the block's length, and the
// length then grows in one store. With a key each append is padded to whole
// 8-byte units with empty deflate or zstd blocks, so no enciphered unit ever
// straddles the committed end.
// Not thread-safe: the appender's buffer mutex guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsel/comm/autobuffer.h"
#include "tamsel/comm/ptrbuffer.h"
#include "tamsel/quill/crypt/log_crypt.h"

// Test seam: when set, called between the steps of an append and of a
// block write ("compressed", "padded", "enciphered", "committed", "block
// taken", "block half written", "block written"), on the thread doing them.
using LogStepHook = void (*)(const char* step);
ZV_LW_EXPORT extern std::atomic<LogStepHook> g_log_step_hook;
inline void log_step(const char* step) {
    if (LogStepHook hook = g_log_step_hook.load(std::memory_order_relaxed)) hook(step);
}

class ZV_LW_EXPORT LogBaseBuffer {
  public:
    LogBaseBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey);
    virtual ~LogBaseBuffer();
    LogBaseBuffer(const LogBaseBuffer&) = delete;
    LogBaseBuffer& operator=(const LogBaseBuffer&) = delete;

    // Bytes produced into dst, or -1 when it failed or the whole flushed
    // output did not fit.
    virtual long Compress(const void* src, size_t in_len, void* dst, size_t out_len) = 0;
    // Finishes the current block, appends it whole to out, empties the area.
    void Flush(AutoBuffer& out);
    // Finishes the current block into out and leaves it in the area; no
    // append is taken until Clear. True when out got a block.
    bool Seal(AutoBuffer& out);
    // Empties the area (the magic byte first, so a kill half-way leaves no
    // block behind).
    void Clear();
    // The last append found no room; appends fail until Clear.
    bool IsFull() const { return full_; }

    PtrBuffer& GetData() { return buff_; }
    bool IsCrypt() const { return is_crypt_; }
    const LogCrypt& Crypt() const { return *log_crypt_; }
    uint8_t SyncMagic() { return __GetMagicSyncStart(); }

    // A complete synchronous block of plain text in out.
    bool Write(const void* data, size_t input_len, AutoBuffer& out);
    // Appends text to the current asynchronous block.
    bool Write(const void* data, size_t length);

    // File range of the blocks whose hours fall in [begin_hour, end_hour).
    static bool GetPeriodLogs(const char* log_path, int begin_hour, int end_hour,
                              unsigned long& begin_pos, unsigned long& end_pos,
                              std::string& err_msg);

  protected:
    virtual bool __Reset();
    // Ends the compression stream of the current block.
    virtual void __EndStream() {}
    // Writes at dst (room bytes) empty compressed blocks that make `need`
    // (1..7) more bytes; the bytes written, or -1 without room.
    virtual long __Pad(char* dst, size_t room, size_t need) = 0;
    virtual uint8_t __GetMagicSyncStart() = 0;
    virtual uint8_t __GetMagicAsyncStart() = 0;
    void __Fix();
    void __Clear();

    PtrBuffer buff_;
    bool is_compress_;
    LogCrypt* log_crypt_;
    bool is_crypt_;
    size_t remain_nocrypt_len_ = 0;
    bool full_ = false;
    bool sealed_ = false;
};

class ZV_LW_EXPORT LogZlibBuffer : public LogBaseBuffer {
  public:
    LogZlibBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey);
    ~LogZlibBuffer() override;
    long Compress(const void* src, size_t in_len, void* dst, size_t out_len) override;

  private:
    bool __Reset() override;
    void __EndStream() override;
    long __Pad(char* dst, size_t room, size_t need) override;
    uint8_t __GetMagicSyncStart() override { return is_crypt_ ? 6 : 8; }
    uint8_t __GetMagicAsyncStart() override { return is_crypt_ ? 7 : 9; }

    struct Stream;
    Stream* stream_;
    bool stream_open_ = false;
};

class ZV_LW_EXPORT LogZstdBuffer : public LogBaseBuffer {
  public:
    LogZstdBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey, int level);
    ~LogZstdBuffer() override;
    long Compress(const void* src, size_t in_len, void* dst, size_t out_len) override;

  private:
    bool __Reset() override;
    void __EndStream() override;
    long __Pad(char* dst, size_t room, size_t need) override;
    uint8_t __GetMagicSyncStart() override { return is_crypt_ ? 10 : 11; }
    uint8_t __GetMagicAsyncStart() override { return is_crypt_ ? 12 : 13; }

    struct ZSTD_CCtx_s* cctx_;
};
