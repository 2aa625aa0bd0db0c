#include "tamsel/quill/src/log_base_buffer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
        if (static_cast<size_t>(raw_len) + kLogHeaderLen >= cap)
            raw_len = static_cast<uint32_t>(cap - kLogHeaderLen - kLogTailerLen);
        // Keep the header's length in step with what is taken over.
        char* p = static_cast<char*>(buff_.Ptr());
        uint32_t stored = LogCrypt::GetLogLen(p, buff_.Length());
        if (stored != raw_len) LogCrypt::UpdateLogLen(p, raw_len - stored);
        buff_.Length(static_cast<off_t>(kLogHeaderLen + raw_len), kLogHeaderLen + raw_len);
    } else {
        buff_.Length(0, 0);
    }
}

void LogBaseBuffer::__Clear() {
    memset(buff_.Ptr(), 0, buff_.MaxLength());
    buff_.Length(0, 0);
    remain_nocrypt_len_ = 0;
}

bool LogBaseBuffer::__Reset() {
    __Clear();
    char* p = static_cast<char*>(buff_.Ptr());
    log_crypt_->SetHeaderInfo(p, is_compress_, __GetMagicAsyncStart());
    buff_.Length(static_cast<off_t>(kLogHeaderLen), kLogHeaderLen);
    return true;
}

void LogBaseBuffer::__Flush(AutoBuffer& out) {
    char* p = static_cast<char*>(buff_.Ptr());
    uint32_t len = LogCrypt::GetLogLen(p, buff_.Length());
    if (len != 0 && buff_.Length() + kLogTailerLen <= buff_.MaxLength()) {
        LogCrypt::UpdateLogHour(p);
        log_crypt_->SetTailerInfo(p + buff_.Length());
        buff_.Length(static_cast<off_t>(buff_.Length() + kLogTailerLen),
                     buff_.Length() + kLogTailerLen);
        out.Write(buff_.Ptr(), buff_.Length());
    }
    __Clear();
}

void LogBaseBuffer::Flush(AutoBuffer& out) { __Flush(out); }

bool LogBaseBuffer::Write(const void* data, size_t input_len, AutoBuffer& out) {
    if (!data || input_len == 0) return false;
    log_crypt_->CryptSyncLog(static_cast<const char*>(data), input_len, out, __GetMagicSyncStart());
    return true;
}

bool LogBaseBuffer::Write(const void* data, size_t length) {
    if (!data || length == 0) return false;
    if (buff_.Length() == 0 && !__Reset()) return false;
    size_t n = buff_.Length();
    if (n + kLogTailerLen >= buff_.MaxLength()) return false;
    char* area = static_cast<char*>(buff_.Ptr());
    size_t room = buff_.MaxLength() - n - kLogTailerLen;
    long produced = Compress(data, length, area + n, room);
    if (produced < 0) return false;
    size_t start = n - remain_nocrypt_len_;
    size_t span = remain_nocrypt_len_ + static_cast<size_t>(produced);
    log_crypt_->CryptAsyncLog(area + start, span, remain_nocrypt_len_);
    buff_.Length(static_cast<off_t>(n + produced), n + produced);
    LogCrypt::UpdateLogLen(area, static_cast<uint32_t>(produced));
    return true;
}

bool LogBaseBuffer::GetPeriodLogs(const char* log_path, int begin_hour, int end_hour,
                                  unsigned long& begin_pos, unsigned long& end_pos,
                                  std::string& err_msg) {
    char msg[1024];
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
        if (e < b) b = e;
        unsigned long block_end = static_cast<unsigned long>(ftell(file));
        if (err_msg.size() < 1024 * 1024) {
            snprintf(msg, sizeof(msg), "%d-%d ", b, e);
            err_msg += msg;
        }
        if (!found_begin) {
            if ((b < begin_hour && begin_hour <= e) ||
                (last_end_hour < begin_hour && b >= begin_hour)) {
                begin_pos = static_cast<unsigned long>(before_len);
                found_begin = true;
            }
        }
        if (found_begin && !found_end) {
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
    if (found_begin && !found_end && last_end_hour < end_hour)
        end_pos = static_cast<unsigned long>(file_size);
    fclose(file);
    if (begin_pos < end_pos) return true;
    snprintf(msg, sizeof(msg), "begintpos:%lu, endpos:%lu, filesize:%ld.", begin_pos, end_pos,
             file_size);
    err_msg += msg;
    return false;
}
