// Block buffer of the log writer over a fixed area (the appender's mapped
// cache, 153600 bytes): appended text is compressed and enciphered in place
// so the area always holds one decodable block. Flush hands the finished
// block out and empties the area. Made over an area that already holds a
// block (a crashed run's), it takes that block over.
// Not thread-safe: the appender's buffer mutex guards it.
#pragma once

#include <cstdint>
#include <string>

#include "tamsel/comm/autobuffer.h"
#include "tamsel/comm/ptrbuffer.h"
#include "tamsel/quill/crypt/log_crypt.h"

class ZV_LW_EXPORT LogBaseBuffer {
  public:
    LogBaseBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey);
    virtual ~LogBaseBuffer();
    LogBaseBuffer(const LogBaseBuffer&) = delete;
    LogBaseBuffer& operator=(const LogBaseBuffer&) = delete;

    // Bytes produced into dst, or -1.
    virtual long Compress(const void* src, size_t in_len, void* dst, size_t out_len) = 0;
    // Finishes the current block, appends it whole to out, empties the area.
    virtual void Flush(AutoBuffer& out);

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
    virtual uint8_t __GetMagicSyncStart() = 0;
    virtual uint8_t __GetMagicAsyncStart() = 0;
    void __Fix();
    void __Flush(AutoBuffer& out);
    void __Clear();

    PtrBuffer buff_;
    bool is_compress_;
    LogCrypt* log_crypt_;
    bool is_crypt_;
    size_t remain_nocrypt_len_ = 0;
};

class ZV_LW_EXPORT LogZlibBuffer : public LogBaseBuffer {
  public:
    LogZlibBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey);
    ~LogZlibBuffer() override;
    long Compress(const void* src, size_t in_len, void* dst, size_t out_len) override;
    void Flush(AutoBuffer& out) override;

  private:
    bool __Reset() override;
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
    void Flush(AutoBuffer& out) override;

  private:
    bool __Reset() override;
    uint8_t __GetMagicSyncStart() override { return is_crypt_ ? 10 : 11; }
    uint8_t __GetMagicAsyncStart() override { return is_crypt_ ? 12 : 13; }

    struct ZSTD_CCtx_s* cctx_;
};
