// QuillerAppender: the file side of the log writer. Records become lines
// (log_formater), lines go into a block buffer that lies in the mapped
// cache file, and whole blocks move into one file per day. In asynchronous
// mode a background thread does the moving; a block left in the cache by a
// crashed run is written into the day file at the next open.
//
// Threads: any logging thread calls Write; the async thread moves blocks;
// delayed one-shot threads expire old files and move cached files. All of
// them end in Close. Locks: the buffer mutex guards the block buffer, the
// file mutex the day file and the naming state, the process-wide directory
// mutex folder work. The buffer mutex is never held while the file mutex
// is taken.
//
// A block stays in the cache until its copy is in the day file: taking it
// seals it, and appends wait until the taker has written it and cleared the
// cache. A process killed in between leaves the block in both places, and
// the next open writes it a second time (the reader prints it once). One
// killed during the write leaves a copy cut short at the end of the day
// file; the next open cuts that copy off before it writes the block. Lines
// that find no room are counted; the first line that finds room again is
// preceded by one line that says how many were lost and since when.
#pragma once

#include <atomic>
#include <boost/iostreams/device/mapped_file.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tamsel/comm/autobuffer.h"
#include "tamsel/comm/thread/condition.h"
#include "tamsel/comm/thread/mutex.h"
#include "tamsel/comm/thread/thread.h"
#include "tamsel/quill/src/appender.h"

class LogBaseBuffer;

class ZV_LW_EXPORT QuillerAppender {
  public:
    QuillerAppender(const QuillConfig& config, uint64_t max_byte_size);
    // Made without opening (the one-shot flush).
    explicit QuillerAppender(const QuillConfig& config, uint64_t max_byte_size, bool open);
    ~QuillerAppender();
    QuillerAppender(const QuillerAppender&) = delete;
    QuillerAppender& operator=(const QuillerAppender&) = delete;

    void Write(const QuillerInfo_t* info, const char* log);
    void Flush();
    void FlushSync();
    void Close();
    void SetMode(TAppenderMode mode);
    void SetConsoleLog(bool is_open) { consolelog_open_.store(is_open); }
    void SetMaxFileSize(uint64_t max_byte_size) { max_file_size_.store(max_byte_size); }
    void SetMaxAliveDuration(long max_time);
    void WriteTips2File(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool IsClosed() const { return log_close_.load(); }
    bool UsesMmap() const { return use_mmap_; }
    bool IsCrypt() const { return is_crypt_; }
    // The open's key was refused (not a point on the curve); the key in
    // force was used instead.
    bool KeyRefused() const { return key_refused_; }
    const QuillConfig& Config() const { return config_; }
    long MaxAliveDuration() const { return max_alive_time_.load(); }

    // Day-file paths (8-digit date, optional index) and the other file
    // queries of the cache-folder feature.
    bool GetFilePathFromTimespan(int timespan, const char* prefix, std::vector<std::string>& out);
    bool MakeLogfileName(int timespan, const char* prefix, std::vector<std::string>& out);
    TFileIOAction OneshotFlush();
    std::string Dump(const void* buffer, size_t len);
    std::string CacheFilePath() const;

    // The expiry job for one folder (runs on its delayed thread; public for tests).
    void __DelTimeoutFile(const std::string& log_path);
    // The move job of the cache folder (runs on its delayed thread; public for tests).
    void __MoveOldFiles(const std::string& src, const std::string& dest, const std::string& prefix);
    // Path of a day file in a folder for a time, with the index rule.
    std::string __MakeLogFileNamePath(time_t t, const std::string& dir, const char* prefix,
                                      const char* ext);

  private:
    void Open(const QuillConfig& config);
    void __WriteAsync(const QuillerInfo_t* info, const char* log);
    void __WriteSync(const QuillerInfo_t* info, const char* log);
    void __AsyncLogThread();
    void __Log2File(const void* data, size_t len, bool move_file);
    bool __OpenLogFile(const std::string& log_dir);
    void __CloseLogFile();
    bool __WriteFile(const void* data, size_t len, FILE* file);
    // Under the file mutex, before the day file at path is opened for
    // recovered_block_: cuts off a copy of that block that a writer killed
    // during its write left cut short at the file's end.
    void __CutTornCopy(const std::string& path);
    bool __CacheLogs();
    bool __AppendFile(const std::string& src, const std::string& dst);
    long __GetNextFileIndex(const std::string& fileprefix, const std::string& ext);
    void __GetFileNamesByPrefix(const std::string& dir, const std::string& fileprefix,
                                const std::string& ext, std::vector<std::string>& out);
    void __GetFilePathsFromTimeval(time_t t, const std::string& dir, const char* prefix,
                                   const char* ext, std::vector<std::string>& out);
    void MakeSyncBlock(const char* text, size_t len, AutoBuffer& out);
    // Under the buffer mutex: waits for a block in flight, then seals the
    // current one into out. True when out got a block to write.
    bool __TakeBlock(tamsel::comm::ScopedLock& lock, AutoBuffer& out);
    // Under the buffer mutex: the sealed block is in the day file.
    void __ReleaseBlock();
    void __CountLost();
    void WriteTips2Console(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string __GetMarkInfo();

    QuillConfig config_;
    LogBaseBuffer* log_buff_ = nullptr;
    boost::iostreams::mapped_file mmap_file_;
    char* heap_area_ = nullptr;
    bool use_mmap_ = false;
    bool is_crypt_ = false;
    bool key_refused_ = false;
    uint8_t sync_magic_ = 8;
    uint8_t sync_pubkey_[64] = {};

    tamsel::comm::Thread thread_async_;
    tamsel::comm::Mutex mutex_buffer_async_;
    tamsel::comm::Mutex mutex_log_file_;
    tamsel::comm::Condition cond_buffer_async_;
    // Guarded by the buffer mutex: a block taken and not yet in the day
    // file, and by whom; the async thread between its start and its end
    // (it will take the block); lines lost to a full block.
    bool block_in_flight_ = false;
    pthread_t block_taker_{};
    std::atomic<bool> thread_running_{false};
    uint64_t lost_lines_ = 0;
    time_t lost_since_ = 0;
    tamsel::comm::Condition cond_block_free_;
    FILE* logfile_ = nullptr;
    // Guarded by the file mutex: the block Open found in the cache, while
    // it is being written again; the first day file opened for it is
    // checked for a torn copy.
    const AutoBuffer* recovered_block_ = nullptr;
    time_t openfiletime_ = 0;
    std::atomic<bool> consolelog_open_{false};
    std::atomic<bool> log_close_{true};
    std::atomic<int> mode_{kAppenderAsync};
    std::atomic<uint64_t> max_file_size_{0};
    std::atomic<long> max_alive_time_{10 * 24 * 60 * 60};
    time_t last_time_ = 0;
    uint64_t last_tick_ = 0;
    std::string last_file_path_;

    std::unique_ptr<tamsel::comm::Thread> cache_expiry_thread_;
    std::unique_ptr<tamsel::comm::Thread> move_thread_;
    std::unique_ptr<tamsel::comm::Thread> log_expiry_thread_;
};

// Line that tells the reader the key was refused and blocks go out plain.
extern const char kLogBadKeyWarning[];
extern const char kLogKeyRefusedWarning[];
// Empty (no encipherment asked for) or 128 hex digits of a curve point.
bool appender_key_acceptable(const std::string& key);
