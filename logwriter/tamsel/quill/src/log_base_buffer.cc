/*
 * Keeps one asynchronous block in a fixed memory area given to the constructor, which attaches it
 * and, through __Fix, adopts a block already there or treats the area as empty. Write appends: the
 * first call lays down a header. Each call then compresses its text into the free room, pads the
 * body to whole 8-byte units when a key is set, enciphers, and only then stores the new length.
 * Seal copies the block, with end hour and end byte, into an AutoBuffer; Flush seals and then
 * clears. The other Write makes a standalone block in out, and GetPeriodLogs scans a log file for
 * the blocks of an hour range.
 */
#include "tamsel/quill/src/log_base_buffer.h"

#include <endian.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::atomic<LogStepHook> g_log_step_hook{nullptr};

namespace {

// The length field as one unaligned 32-bit store, so that a process killed
// around it leaves the old or the new length, never a mix of the two.
struct __attribute__((packed)) Le32 {
    uint32_t v;
};

void StoreLengthOnce(char* header, uint32_t len) {
    // Everything written before (the new body bytes) lands before the length.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    reinterpret_cast<volatile Le32*>(header + 5)->v = htole32(len);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

LogBaseBuffer::LogBaseBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey)
    : is_compress_(is_compress), log_crypt_(new LogCrypt(pubkey)) {
    is_crypt_ = log_crypt_->IsCrypt();
    buff_.Attach(pbuffer, len);
    __Fix();
}

LogBaseBuffer::~LogBaseBuffer() { delete log_crypt_; }

void LogBaseBuffer::__Fix() {
    uint32_t raw_len = 0;
    if (log_crypt_->Fix(static_cast<const char*>(buff_.Ptr()), buff_.Length(), raw_len)) {
        size_t cap = buff_.MaxLength();
        // Clamps a stored length that leaves no room for the tailer. Example: cap 1000 and raw_len
        // 990 give 1063 >= 1000, so raw_len becomes 1000 - 73 - 1 = 926.
        if (static_cast<size_t>(raw_len) + kLogHeaderLen >= cap)
            raw_len = static_cast<uint32_t>(cap - kLogHeaderLen - kLogTailerLen);
        // Keep the header's length in step with what is taken over.
        char* p = static_cast<char*>(buff_.Ptr());
        uint32_t stored = LogCrypt::GetLogLen(p, buff_.Length());
        // The unsigned difference wraps: stored 990 and raw_len 926 pass 2^32 - 64, which
        // UpdateLogLen's modular add turns back into 926.
        if (stored != raw_len) LogCrypt::UpdateLogLen(p, raw_len - stored);
        buff_.Length(static_cast<off_t>(kLogHeaderLen + raw_len), kLogHeaderLen + raw_len);
    } else {
        // Without a valid header the area counts as empty, and the next Write starts a fresh block
        // through __Reset.
        buff_.Length(0, 0);
    }
}

void LogBaseBuffer::__Clear() {
    char* p = static_cast<char*>(buff_.Ptr());
    // The magic first: once it is gone no reader takes the rest for a block.
    reinterpret_cast<volatile char*>(p)[0] = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memset(p + 1, 0, buff_.MaxLength() - 1);
    buff_.Length(0, 0);
    remain_nocrypt_len_ = 0;
    full_ = false;
    sealed_ = false;
}

void LogBaseBuffer::Clear() { __Clear(); }

bool LogBaseBuffer::__Reset() {
    __Clear();
    char* p = static_cast<char*>(buff_.Ptr());
    // Leaves the header with length 0; it takes the next process-wide sequence number when
    // is_compress_ is true, else 0.
    log_crypt_->SetHeaderInfo(p, is_compress_, __GetMagicAsyncStart());
    buff_.Length(static_cast<off_t>(kLogHeaderLen), kLogHeaderLen);
    return true;
}

bool LogBaseBuffer::Seal(AutoBuffer& out) {
    __EndStream();
    sealed_ = true;
    const char* p = static_cast<const char*>(buff_.Ptr());
    uint32_t len = LogCrypt::GetLogLen(p, buff_.Length());
    // sealed_ is already set, so even a refused seal blocks appends until Clear. A length of 0 (no
    // body or a bad magic), or no room for the end byte, leaves out untouched.
    if (len == 0 || buff_.Length() + kLogTailerLen > buff_.MaxLength()) return false;
    // The finished form (end hour, end byte) goes to the copy only: the area
    // keeps the block as it was until Clear.
    size_t at = out.Length();
    out.Write(p, buff_.Length());
    char* copy = static_cast<char*>(out.Ptr()) + at;
    LogCrypt::UpdateLogHour(copy);
    char end = static_cast<char>(kLogMagicEnd);
    out.Write(&end, kLogTailerLen);
    return true;
}

void LogBaseBuffer::Flush(AutoBuffer& out) {
    Seal(out);
    // Clears whatever Seal returned, so a block that could not be sealed is dropped.
    __Clear();
}

bool LogBaseBuffer::Write(const void* data, size_t input_len, AutoBuffer& out) {
    if (!data || input_len == 0) return false;
    log_crypt_->CryptSyncLog(static_cast<const char*>(data), input_len, out, __GetMagicSyncStart());
    return true;
}

bool LogBaseBuffer::Write(const void* data, size_t length) {
    if (!data || length == 0 || full_ || sealed_) return false;
    if (buff_.Length() == 0 && !__Reset()) return false;
    size_t n = buff_.Length();
    // At least one byte beyond the tailer must be free; otherwise the block is marked full and
    // later appends fail at once.
    if (n + kLogTailerLen >= buff_.MaxLength()) {
        full_ = true;
        return false;
    }
    char* area = static_cast<char*>(buff_.Ptr());
    size_t room = buff_.MaxLength() - n - kLogTailerLen;
    // Everything up to the length store happens behind the committed body.
    long produced = Compress(data, length, area + n, room);
    if (produced < 0) {
        // The stream may hold part of this text: no later append may follow it.
        full_ = true;
        return false;
    }
    log_step("compressed");
    size_t total = static_cast<size_t>(produced);
    // Body length including this text. Example: a body of 19 bytes gives a pad of 8 - 3 = 5, so
    // the body ends at 24, a whole number of units.
    size_t body = n - kLogHeaderLen + total;
    if (is_crypt_ && body % 8 != 0) {
        long pad = __Pad(area + n + total, room - total, 8 - body % 8);
        if (pad < 0) {
            full_ = true;
            return false;
        }
        total += static_cast<size_t>(pad);
    }
    log_step("padded");
    size_t start = n - remain_nocrypt_len_;
    // Starts at the plain tail left by the previous append, so those bytes are enciphered together
    // with the new ones; the call stores the new tail length back.
    log_crypt_->CryptAsyncLog(area + start, remain_nocrypt_len_ + total, remain_nocrypt_len_);
    log_step("enciphered");
    // A process killed before this store leaves the old length, so if __Fix adopts the area again
    // it takes over only the bytes that length covers.
    StoreLengthOnce(area, static_cast<uint32_t>(n - kLogHeaderLen + total));
    buff_.Length(static_cast<off_t>(n + total), n + total);
    log_step("committed");
    return true;
}

bool LogBaseBuffer::GetPeriodLogs(const char* log_path, int begin_hour, int end_hour,
                                  unsigned long& begin_pos, unsigned long& end_pos,
                                  std::string& err_msg) {
    char msg[1024];
    // The reason for a failure is appended to err_msg, which is never cleared here.
    if (!log_path || end_hour <= begin_hour) {
        snprintf(msg, sizeof(msg), "NULL == _logPath || _endHour <= _beginHour, %d, %d", begin_hour,
                 end_hour);
        err_msg += msg;
        return false;
    }
    FILE* file = fopen(log_path, "rb");
    if (!file) {
        snprintf(msg, sizeof(msg), "open file fail:%s", strerror(errno));
        err_msg += msg;
        return false;
    }
    if (fseek(file, 0, SEEK_END) != 0) {
        snprintf(msg, sizeof(msg), "fseek(file, 0, SEEK_END):%s", strerror(errno));
        err_msg += msg;
        fclose(file);
        return false;
    }
    long file_size = ftell(file);
    if (fseek(file, 0, SEEK_SET) != 0) {
        snprintf(msg, sizeof(msg), "fseek(file, 0, SEEK_SET) error:%s", strerror(errno));
        err_msg += msg;
        fclose(file);
        return false;
    }

    begin_pos = 0;
    end_pos = 0;
    bool found_begin = false;
    bool found_end = false;
    int last_end_hour = -1;
    unsigned long last_block_end = 0;
    char header[kLogHeaderLen];
    while (true) {
        long before_len = ftell(file);
        if (before_len + static_cast<long>(kLogHeaderLen + kLogTailerLen) > file_size) break;
        if (fread(header, 1, kLogHeaderLen, file) != kLogHeaderLen) {
            snprintf(msg, sizeof(msg),
                     "fread(buff.Ptr(), 1, __GetHeaderLen(), file) error:%s, before_len:%ld.",
                     strerror(errno), before_len);
            err_msg += msg;
            break;
        }
        bool counted = false;
        uint32_t len = 0;
        if (LogCrypt::IsValidMagic(static_cast<uint8_t>(header[0]))) {
            len = LogCrypt::GetLogLen(header, kLogHeaderLen);
            // A block counts only if its header, body and end byte all lie inside the file and the
            // end byte is 0.
            if (before_len + static_cast<long>(kLogHeaderLen) + static_cast<long>(len) + 1 <=
                file_size) {
                if (fseek(file, len, SEEK_CUR) != 0) {
                    snprintf(msg, sizeof(msg),
                             "fseek(file, len, SEEK_CUR):%s, before_len:%ld, len:%u.",
                             strerror(errno), before_len, len);
                    err_msg += msg;
                    break;
                }
                char end = 1;
                if (fread(&end, 1, 1, file) != 1) {
                    snprintf(msg, sizeof(msg),
                             "fread(&end, 1, 1, file) err:%s, before_len:%ld, len:%u.",
                             strerror(errno), before_len, len);
                    err_msg += msg;
                    break;
                }
                counted = end == static_cast<char>(kLogMagicEnd);
            }
        }
        if (!counted) {
            // A byte that does not start a counted block is skipped, so the scan resynchronizes
            // one byte at a time.
            if (fseek(file, before_len + 1, SEEK_SET) != 0) {
                snprintf(msg, sizeof(msg),
                         "fseek(file, before_len+1, SEEK_SET) err:%s, before_len:%ld.",
                         strerror(errno), before_len);
                err_msg += msg;
                break;
            }
            continue;
        }
        int b = static_cast<uint8_t>(header[3]), e = static_cast<uint8_t>(header[4]);
        // A block whose end hour is below its begin hour is taken as starting at its end hour:
        // 22-1 is treated as 1-1.
        if (e < b) b = e;
        unsigned long block_end = static_cast<unsigned long>(ftell(file));
        if (err_msg.size() < 1024 * 1024) {
            snprintf(msg, sizeof(msg), "%d-%d ", b, e);
            err_msg += msg;
        }
        if (!found_begin) {
            // Begin is the first block that spans begin_hour, or the first block starting at or
            // after begin_hour when the previous block ended earlier (last_end_hour is -1 before
            // the first block). Example, range 10-12 over blocks 8-9, 9-11, 11-13: the second
            // block spans 10, so begin_pos is its start.
            if ((b < begin_hour && begin_hour <= e) ||
                (last_end_hour < begin_hour && b >= begin_hour)) {
                begin_pos = static_cast<unsigned long>(before_len);
                found_begin = true;
            }
        }
        if (found_begin && !found_end) {
            // In that example the third block spans 12, so end_pos is its end. A block starting at
            // or past end_hour instead closes the range at the previous block's end.
            if (b < end_hour && end_hour <= e) {
                end_pos = block_end;
                found_end = true;
            } else if (b >= end_hour && last_end_hour < end_hour && last_end_hour >= 0) {
                end_pos = last_block_end;
                found_end = true;
            }
        }
        last_end_hour = e;
        last_block_end = block_end;
    }
    // A range still open after the last block, when that block ended before end_hour, runs to the
    // end of the file.
    if (found_begin && !found_end && last_end_hour < end_hour)
        end_pos = static_cast<unsigned long>(file_size);
    fclose(file);
    if (begin_pos < end_pos) return true;
    snprintf(msg, sizeof(msg), "begintpos:%lu, endpos:%lu, filesize:%ld.", begin_pos, end_pos,
             file_size);
    err_msg += msg;
    return false;
}
