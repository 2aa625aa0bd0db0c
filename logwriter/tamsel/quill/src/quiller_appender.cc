/*
 * Writes formatted log records into per-day files under a log folder, with an optional cache
 * folder in front of it. In synchronous mode each line becomes its own block, written straight to
 * the file; in asynchronous mode lines are appended to a LogBaseBuffer over a memory-mapped cache
 * file (or a heap area), and a background thread takes, writes and clears that block. Taking a
 * block seals it in the area and marks it in flight under mutex_buffer_async_, and only
 * __ReleaseBlock, called after __Log2File has written the copy, empties the area; a block left by
 * a killed run is taken and written on the next Open, after __CutTornCopy trims a half-written
 * copy of it from the day file. File access is serialised by mutex_log_file_, and Open starts
 * delayed threads that expire old files and run __MoveOldFiles.
 */
#include "tamsel/quill/src/quiller_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/zv_lw_syslog.h"
#include "tamsel/comm/mmap_util.h"
#include "tamsel/comm/platform/scope_autorelease.h"
#include "tamsel/comm/ptrbuffer.h"
#include "tamsel/comm/thread/lock.h"
#include "tamsel/comm/time_utils.h"
#include "tamsel/quill/crypt/log_crypt.h"
#include "tamsel/quill/src/appender_internal.h"
#include "tamsel/quill/src/log_base_buffer.h"
#include "tamsel/quill/src/log_formater.h"

using tamsel::comm::ScopedLock;
namespace fs = boost::filesystem;

const char kLogBadKeyWarning[] =
    "key agreement with the public key failed: log blocks are written without encipherment";
const char kLogKeyRefusedWarning[] =
    "public key refused, not a point on secp256k1: log blocks are enciphered with the key in "
    "force";

// The key an open falls back on when it is given a bad one: the last valid
// key an open took, else the built-in key. A bad key never means plain text.
static std::mutex g_key_mutex;
// Callers hold g_key_mutex; it starts as the built-in key and changes only through ResolveKey.
static std::string& KeyInForce() {
    static std::string* key = new std::string(kLogBuiltinPublicKey);  // never destroyed
    return *key;
}

bool appender_key_acceptable(const std::string& key) {
    // Any length other than 128 is refused without the point check.
    return key.empty() || (key.size() == 128 && LogCrypt::IsValidPublicKey(key.c_str()));
}

// True when the key is taken as given (empty asks for no encipherment);
// otherwise it becomes the key in force. An open (remember) makes a taken
// key the one in force.
static bool ResolveKey(std::string& key, bool remember) {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    if (!appender_key_acceptable(key)) {
        // The caller's key string is overwritten, so config_.pub_key then holds the fallback and
        // the buffer enciphers with it.
        key = KeyInForce();
        return false;
    }
    if (remember && !key.empty()) KeyInForce() = key;
    return true;
}

static const size_t kLineAreaLen = 16 * 1024;
// With the 153600-byte area this is 51200 bytes: past it each append wakes the async thread.
static const size_t kAsyncWakeLen = kBufferBlockLength / 3;
// 122880 bytes for the 153600-byte area: from there new lines are replaced by a warning line and
// counted as lost.
static const size_t kWarnLen = kBufferBlockLength * 4 / 5;
// Bounds each condition wait, so a missed wake-up delays work by at most 15 minutes.
static const long kThreadWaitMs = 15 * 60 * 1000;
static const long kExpiryDelayMs = 2 * 60 * 1000;
static const long kMoveDelayMs = 3 * 60 * 1000;
// One day: SetMaxAliveDuration ignores anything shorter.
static const long kMinAliveSeconds = 24 * 60 * 60;
// Slack for the forward clock jump check in __OpenLogFile.
static const time_t kClockJumpSlack = 5 * 60;
static const char kLogExt[] = "quill";

// Nesting depth of Write on this thread, raised when console output or the write callback logs
// again.
static thread_local unsigned g_recursion_depth = 0;
// A recursion error line formatted at depth 2 or more, held until a call that writes to the file
// can put it there.
static thread_local std::string g_recursion_report;
// Set while this thread writes a block it took from the cache (test seam).
static thread_local bool g_writing_taken_block = false;

std::atomic<int> g_console_fun{kConsoleOSLog};

static void LocalTime(time_t t, struct tm* tm) { localtime_r(&t, tm); }

static std::string FormatLocal(time_t t) {
    struct tm tm;
    LocalTime(t, &tm);
    char text[64];
    strftime(text, sizeof(text), "%Y-%m-%d %z %H:%M:%S", &tm);
    return text;
}

void quiller_console_log(const QuillerInfo_t* info, const char* log) {
    if (!info || !log) return;
    [[maybe_unused]] Scope_AutoReleasePool pool;
    const char* file = ExtractFileName(info->filename);
    const char* func = info->func_name ? info->func_name : "";
    const char* tag = info->tag ? info->tag : "";
    char line[kLineAreaLen];
    // Three outputs: an NSLog-style line, the system log with a type mapped from the level, or the
    // full formatted line on stdout.
    switch (g_console_fun.load()) {
        case kConsoleNSLog:
            snprintf(line, sizeof(line), "[%s][%s][%s:%d, %s][%s", log_level_letter(info->level),
                     tag, file, info->line, func, log);
            zv_lw::ConsoleLine(line);
            break;
        case kConsoleOSLog: {
            zv_lw::LogType type;
            switch (info->level) {
                case kLevelVerbose:
                case kLevelDebug:
                    type = zv_lw::LogType::kDebug;
                    break;
                case kLevelInfo:
                case kLevelWarn:
                    type = zv_lw::LogType::kInfo;
                    break;
                case kLevelError:
                    type = zv_lw::LogType::kError;
                    break;
                case kLevelFatal:
                    type = zv_lw::LogType::kFault;
                    break;
                default:
                    type = zv_lw::LogType::kDefault;
                    break;
            }
            // A disabled type is dropped before any formatting.
            if (!zv_lw::LogTypeEnabled(type)) break;
            snprintf(line, sizeof(line), "[%s:%d, %s][%s", file, info->line, func, log);
            zv_lw::SystemLog(type, tag, line);
            break;
        }
        default: {
            char when[64];
            log_format_time(info->timeval, when, sizeof(when));
            snprintf(line, sizeof(line), "[%s][%s][%jd, %jd%s][%s][%s:%d, %s][%s",
                     log_level_letter(info->level), when, static_cast<intmax_t>(info->pid),
                     static_cast<intmax_t>(info->tid), info->tid == info->maintid ? "*" : "", tag,
                     file, info->line, func, log);
            puts(line);
            break;
        }
    }
}

QuillerAppender::QuillerAppender(const QuillConfig& config, uint64_t max_byte_size)
    : QuillerAppender(config, max_byte_size, true) {}

QuillerAppender::QuillerAppender(const QuillConfig& config, uint64_t max_byte_size, bool open)
    : config_(config),
      thread_async_([this] { __AsyncLogThread(); }, "quiller-async", false),
      max_file_size_(max_byte_size) {
    // Without an open only the key is resolved, and not remembered, so key_refused_ reflects it;
    // no folder, buffer or thread is set up.
    if (open)
        Open(config);
    else
        key_refused_ = !ResolveKey(config_.pub_key, false);
}

QuillerAppender::~QuillerAppender() {
    // Close stops the async thread and writes the last block before the buffer and its area are
    // freed.
    Close();
    delete log_buff_;
    delete[] heap_area_;
}

std::string QuillerAppender::__GetMarkInfo() {
    char mark[512];
    snprintf(mark, sizeof(mark), "[%jd,%jd][%s]", static_cast<intmax_t>(quiller_pid()),
             static_cast<intmax_t>(quiller_tid()),
             FormatLocal(tamsel::comm::wallclock_seconds()).c_str());
    return mark;
}

std::string QuillerAppender::CacheFilePath() const {
    // The cache folder when set, else the log folder; the name is the prefix with ".mmap3".
    const std::string& dir = config_.cachedir.empty() ? config_.logdir : config_.cachedir;
    char path[512];
    snprintf(path, sizeof(path), "%s/%s.mmap3", dir.c_str(), config_.nameprefix.c_str());
    return path;
}

static void CreateDirs(const std::string& dir) {
    boost::system::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && quiller_IsEnabledFor(kLevelFatal)) {
        Quiller q(kLevelFatal, "tamsel::comm", __FILE__, __func__, __LINE__);
        q("boost exception:%s", ec.message().c_str());
    }
}

// Order matters: key, folders and delayed threads, the area and buffer, the leftover block, then
// the header lines, which need the mode set.
void QuillerAppender::Open(const QuillConfig& config) {
    config_ = config;
    // With remember true a valid key becomes the fallback for later opens.
    key_refused_ = !ResolveKey(config_.pub_key, true);
    {
        ScopedLock dir_lock(appender_dir_mutex());
        if (!config_.cachedir.empty()) {
            CreateDirs(config_.cachedir);
            std::string cachedir = config_.cachedir;
            cache_expiry_thread_ = std::make_unique<tamsel::comm::Thread>(
                [this, cachedir] { __DelTimeoutFile(cachedir); }, "quiller-cache-expiry");
            // Expiry runs after two minutes, the move after three, each on its own thread that
            // Close cancels and joins.
            cache_expiry_thread_->start_after(kExpiryDelayMs);
            std::string logdir = config_.logdir, prefix = config_.nameprefix;
            move_thread_ = std::make_unique<tamsel::comm::Thread>(
                [this, cachedir, logdir, prefix] { __MoveOldFiles(cachedir, logdir, prefix); },
                "quiller-move");
            move_thread_->start_after(kMoveDelayMs);
            setAttrProtectionNone(config_.cachedir.c_str());
        }
        std::string logdir = config_.logdir;
        log_expiry_thread_ = std::make_unique<tamsel::comm::Thread>(
            [this, logdir] { __DelTimeoutFile(logdir); }, "quiller-expiry");
        log_expiry_thread_->start_after(kExpiryDelayMs);
        CreateDirs(config_.logdir);
        setAttrProtectionNone(config_.logdir.c_str());
    }

    uint64_t tick = gettickcount();
    std::string mmap_path = CacheFilePath();
    // Without a folder the cache would land in "/": the block stays on the heap.
    bool has_dir = !(config_.cachedir.empty() ? config_.logdir : config_.cachedir).empty();
    // A heap area starts zeroed, so there is no earlier block to recover from it.
    use_mmap_ = has_dir && OpenMmapFile(mmap_path.c_str(), kBufferBlockLength, mmap_file_);
    char* area;
    if (use_mmap_) {
        area = mmap_file_.data();
    } else {
        heap_area_ = new char[kBufferBlockLength]();
        area = heap_area_;
    }
    const char* key = config_.pub_key.c_str();
    // compress_mode 1 selects zstd with the configured level; any other value selects zlib.
    if (config_.compress_mode == 1)
        log_buff_ = new LogZstdBuffer(area, kBufferBlockLength, true, key, config_.compress_level);
    else
        log_buff_ = new LogZlibBuffer(area, kBufferBlockLength, true, key);
    // Kept apart from log_buff_ so MakeSyncBlock works from sync_magic_ and sync_pubkey_ alone.
    is_crypt_ = log_buff_->IsCrypt();
    sync_magic_ = log_buff_->SyncMagic();
    memcpy(sync_pubkey_, log_buff_->Crypt().PublicKey(), sizeof(sync_pubkey_));

    // No data pointer: the mapping is closed and Open returns before log_close_ is cleared and the
    // mode set.
    if (!log_buff_->GetData().Ptr()) {
        CloseMmapFile(mmap_file_);
        return;
    }

    // A block left by a run that ended without close stays in the cache
    // until it is in the day file.
    AutoBuffer leftover;
    bool taken;
    {
        ScopedLock lock(mutex_buffer_async_);
        // Seals whatever the area holds and marks it in flight, so no append lands in it before it
        // is written and released.
        taken = __TakeBlock(lock, leftover);
    }
    {
        ScopedLock file_lock(mutex_log_file_);
        log_close_.store(false);
        SetMode(config_.mode);
        // Set under the file mutex so the first day file opened can have a torn copy of this block
        // cut off; it points at a local, so it is cleared before the local goes away.
        if (leftover.Ptr() && leftover.Length() > 0) recovered_block_ = &leftover;
    }
    std::string mark = __GetMarkInfo();
    if (leftover.Ptr() && leftover.Length() > 0) {
        WriteTips2File("~~~~~ begin of mmap ~~~~~\n");
        __Log2File(leftover.Ptr(), leftover.Length(), false);
        WriteTips2File("~~~~~ end of mmap ~~~~~%s\n", mark.c_str());
        ScopedLock file_lock(mutex_log_file_);
        recovered_block_ = nullptr;
    }
    // Released only after the write: a kill before this leaves the block in the cache for the next
    // Open.
    if (taken) {
        ScopedLock lock(mutex_buffer_async_);
        __ReleaseBlock();
    }

    char text[1024];
    snprintf(text, sizeof(text), "^^^^^^^^^^" __DATE__ "^^^" __TIME__ "^^^^^^^^^^%s", mark.c_str());
    Write(nullptr, text);
    snprintf(text, sizeof(text), "get mmap time: %llu",
             static_cast<unsigned long long>(gettickspan(tick)));
    Write(nullptr, text);
    Write(nullptr, "TAMSEL_URL: ");
    Write(nullptr, "TAMSEL_PATH: master");
    Write(nullptr, "TAMSEL_REVISION: " ZV_LW_REVISION);
    Write(nullptr, "TAMSEL_BUILD_TIME: " ZV_LW_BUILD_TIME);
    Write(nullptr, "TAMSEL_BUILD_JOB: ");
    snprintf(text, sizeof(text), "log appender mode:%d, use mmap:%d", config_.mode,
             use_mmap_ ? 1 : 0);
    Write(nullptr, text);
    auto space_line = [&](const char* what, const std::string& dir) {
        boost::system::error_code ec;
        fs::space_info info = fs::space(dir, ec);
        // A folder whose space cannot be read is reported with zeros.
        if (ec) info = fs::space_info{0, 0, 0};
        snprintf(text, sizeof(text), "%s dir space info, capacity:%ju free:%ju available:%ju", what,
                 static_cast<uintmax_t>(info.capacity), static_cast<uintmax_t>(info.free),
                 static_cast<uintmax_t>(info.available));
        Write(nullptr, text);
    };
    if (!config_.cachedir.empty()) space_line("cache", config_.cachedir);
    space_line("log", config_.logdir);

    // A refused key, or a key agreement that failed, must not pass
    // silently: the file and the console say so.
    if (key_refused_) {
        Write(nullptr, kLogKeyRefusedWarning);
        WriteTips2Console("%s", kLogKeyRefusedWarning);
    }
    // A key was given but the buffer does not encipher: the key agreement failed.
    if (!config_.pub_key.empty() && !is_crypt_) {
        Write(nullptr, kLogBadKeyWarning);
        WriteTips2Console("%s", kLogBadKeyWarning);
    }
}

void QuillerAppender::SetMode(TAppenderMode mode) {
    mode_.store(mode);
    // Wakes the async thread and waiting writers so they see the new mode.
    cond_buffer_async_.notifyAll();
    if (mode == kAppenderAsync && !thread_async_.isruning()) {
        // Set before the start: from now on the thread will take the block.
        thread_running_.store(true);
        if (thread_async_.start() != 0) thread_running_.store(false);
    }
}

void QuillerAppender::SetMaxAliveDuration(long max_time) {
    if (max_time >= kMinAliveSeconds) max_alive_time_.store(max_time);
}

void QuillerAppender::Write(const QuillerInfo_t* info, const char* log) {
    // Saving errno keeps logging from changing the caller's error code.
    if (log_close_.load()) return;
    int saved_errno = errno;
    ++g_recursion_depth;

    if (consolelog_open_.load()) quiller_console_log(info, log);
    if (quiller_write_callback_t cb = g_log_write_callback) cb(info, log);

    // Depth 1 is a plain call; a nested call also passes when a report is pending, so the report
    // reaches the file ahead of the line.
    if (g_recursion_depth < 2 || !g_recursion_report.empty()) {
        if (!g_recursion_report.empty()) {
            std::string report;
            report.swap(g_recursion_report);
            WriteTips2File("%s", report.c_str());
        }
        if (mode_.load() == kAppenderSync)
            __WriteSync(info, log);
        else
            __WriteAsync(info, log);
    } else if (g_recursion_depth <= 10) {
        // At depths 2 to 10 the line is not written; an error line is formatted into the report
        // and shown on the console, and deeper calls are dropped.
        g_recursion_report.assign(4096, '\0');
        QuillerInfo_t copy = info ? *info : QuillerInfo_t::Make(kLevelFatal, "", "", "", 0);
        copy.level = kLevelFatal;
        char text[128];
        snprintf(text, sizeof(text), "ERROR!!! quiller_appender Recursive calls!!!, count:%u",
                 g_recursion_depth);
        PtrBuffer area(g_recursion_report.data(), 0, g_recursion_report.size());
        log_formater(&copy, text, area);
        // Trimmed to what the formatter wrote, so the text ends there.
        g_recursion_report.resize(area.Length());
        quiller_console_log(&copy, g_recursion_report.c_str());
    }

    --g_recursion_depth;
    errno = saved_errno;
}

void QuillerAppender::__CountLost() {
    // The first lost line stamps the time; later ones only add to the count.
    if (lost_lines_++ == 0) lost_since_ = tamsel::comm::wallclock_seconds();
}

void QuillerAppender::__WriteAsync(const QuillerInfo_t* info, const char* log) {
    char line[kLineAreaLen];
    PtrBuffer line_buff(line, 0, sizeof(line));
    // Formatting happens before the lock, so the mutex is held only for the append.
    log_formater(info, log, line_buff);

    ScopedLock lock(mutex_buffer_async_);
    // If the lock is not taken, the line is dropped without being counted.
    if (!lock.islocked()) return;
    // Wait while the block is being written into the day file, and, from
    // the warning level on, until the async thread has taken it: a writer
    // re-locks the mutex faster than a woken thread gets it, and on a busy
    // machine would keep the block from the thread until it is full.
    pthread_t self = pthread_self();
    while (log_buff_) {
        // The thread that took the block must not wait for itself; its line falls to the lost
        // count below.
        if (block_in_flight_ && pthread_equal(block_taker_, self)) break;
        bool warn = log_buff_->GetData().Length() >= kWarnLen;
        // Goes on when no block is in flight and either the block is under the warning level or no
        // async thread runs to take it.
        if (!block_in_flight_ && !(warn && thread_running_)) break;
        // The thread can take the block only when it is free, so it is woken only then.
        if (!block_in_flight_) cond_buffer_async_.notifyAll();
        cond_block_free_.wait(lock, kThreadWaitMs);
    }
    // Close freed the buffer while this writer waited.
    if (!log_buff_) return;
    if (block_in_flight_) {
        // Logged from inside the write of the block this thread took.
        __CountLost();
        return;
    }
    size_t len = log_buff_->GetData().Length();
    // A pending loss note goes in first once there is room; the counters are cleared only when it
    // fit, so a note that failed is tried with the next line.
    if (lost_lines_ > 0 && len < kWarnLen) {
        char note[256];
        int n = snprintf(note, sizeof(note), "[F][ %llu log lines lost since %s\n",
                         static_cast<unsigned long long>(lost_lines_),
                         FormatLocal(lost_since_).c_str());
        if (n > 0 && log_buff_->Write(note, static_cast<size_t>(n))) {
            lost_lines_ = 0;
            lost_since_ = 0;
        }
        len = log_buff_->GetData().Length();
    }
    // E.g. at 122880 bytes or more the line is counted lost and a warning with the length goes in
    // instead.
    if (len >= kWarnLen) {
        __CountLost();
        int n = snprintf(line, sizeof(line),
                         "[F][ sg_buffer_async.Length() >= BUFFER_BLOCK_LENTH*4/5, len: %d\n",
                         static_cast<int>(len));
        line_buff.Length(n, n);
        log_buff_->Write(line_buff.Ptr(), line_buff.Length());
    } else if (!log_buff_->Write(line_buff.Ptr(), line_buff.Length())) {
        __CountLost();
    }
    // Wakes the thread from 51200 bytes on, when the block is full, or on a Fatal line, rather
    // than at the 15-minute timeout.
    if (log_buff_->GetData().Length() >= kAsyncWakeLen || log_buff_->IsFull() ||
        (info && info->level == kLevelFatal))
        cond_buffer_async_.notifyAll();
}

bool QuillerAppender::__TakeBlock(ScopedLock& lock, AutoBuffer& out) {
    while (log_buff_ && block_in_flight_) cond_block_free_.wait(lock, kThreadWaitMs);
    if (!log_buff_) return false;
    block_in_flight_ = true;
    block_taker_ = pthread_self();
    log_buff_->Seal(out);
    return true;
}

void QuillerAppender::__ReleaseBlock() {
    // The area is emptied only here, after the copy has been written.
    if (log_buff_) log_buff_->Clear();
    block_in_flight_ = false;
    cond_block_free_.notifyAll();
}

void QuillerAppender::MakeSyncBlock(const char* text, size_t len, AutoBuffer& out) {
    // Uses the magic and key copied at Open, not log_buff_.
    LogCrypt::MakeSyncBlock(text, len, sync_magic_, sync_pubkey_, out);
}

void QuillerAppender::__WriteSync(const QuillerInfo_t* info, const char* log) {
    char line[kLineAreaLen];
    PtrBuffer line_buff(line, 0, sizeof(line));
    log_formater(info, log, line_buff);
    if (line_buff.Length() == 0) return;
    AutoBuffer block;
    MakeSyncBlock(line, line_buff.Length(), block);
    __Log2File(block.Ptr(), block.Length(), false);
}

// Loop: take the block, write it without the buffer lock, release it under the lock, then wait to
// be woken or for the timeout; it passes move_file true to __Log2File.
void QuillerAppender::__AsyncLogThread() {
    ScopedLock lock(mutex_buffer_async_);
    while (lock.islocked()) {
        AutoBuffer tmp;
        if (!__TakeBlock(lock, tmp)) break;
        lock.unlock();
        if (tmp.Ptr() && tmp.Length() > 0) {
            log_step("block taken");
            g_writing_taken_block = true;
            __Log2File(tmp.Ptr(), tmp.Length(), true);
            g_writing_taken_block = false;
            log_step("block written");
        }
        lock.lock();
        if (!lock.islocked()) break;
        __ReleaseBlock();
        // Close sets the flag and wakes this thread under the buffer mutex,
        // so the wake-up cannot fall between this check and the wait.
        if (log_close_.load()) break;
        cond_buffer_async_.wait(lock, kThreadWaitMs);
    }
    // Writers waiting at the warning level stop waiting for this thread.
    thread_running_.store(false);
    if (lock.islocked()) cond_block_free_.notifyAll();
}

// Only wakes the async thread; it does not wait for the write.
void QuillerAppender::Flush() { cond_buffer_async_.notifyAll(); }

void QuillerAppender::FlushSync() {
    // Synchronous lines go straight to the file, so there is no block to write.
    if (mode_.load() == kAppenderSync) return;
    AutoBuffer tmp;
    {
        ScopedLock lock(mutex_buffer_async_);
        if (!lock.islocked() || !__TakeBlock(lock, tmp)) return;
    }
    if (tmp.Ptr() && tmp.Length() > 0) {
        log_step("block taken");
        g_writing_taken_block = true;
        // Written on the calling thread with move_file false.
        __Log2File(tmp.Ptr(), tmp.Length(), false);
        g_writing_taken_block = false;
        log_step("block written");
    }
    ScopedLock lock(mutex_buffer_async_);
    __ReleaseBlock();
}

void QuillerAppender::Close() {
    for (auto* t : {&cache_expiry_thread_, &move_thread_, &log_expiry_thread_}) {
        if (*t) {
            (*t)->cancel_after();
            (*t)->join();
            t->reset();
        }
    }
    // A second Close only stops the helper threads, which are already gone.
    if (log_close_.load()) return;

    char text[1024];
    snprintf(text, sizeof(text), "$$$$$$$$$$" __DATE__ "$$$" __TIME__ "$$$$$$$$$$%s\n",
             __GetMarkInfo().c_str());
    // Goes through Write, so in asynchronous mode the closing line lands in the block.
    Write(nullptr, text);

    {
        ScopedLock lock(mutex_buffer_async_);
        // Set under the buffer mutex: later Write calls return at once and the thread leaves its
        // loop.
        log_close_.store(true);
        cond_buffer_async_.notifyAll();
    }
    if (thread_async_.isruning()) thread_async_.join();

    // Whatever the thread left (a line that came in after its last flush)
    // goes to the file before the cache is cleared.
    AutoBuffer rest;
    bool taken;
    {
        ScopedLock lock(mutex_buffer_async_);
        taken = __TakeBlock(lock, rest);
    }
    // Written before the area is wiped, so a kill before the wipe leaves the rest for recovery.
    if (rest.Ptr() && rest.Length() > 0) __Log2File(rest.Ptr(), rest.Length(), false);

    {
        ScopedLock lock(mutex_buffer_async_);
        if (taken) __ReleaseBlock();
        if (IsMmapFileOpenSucc(mmap_file_)) {
            // Zeroed so the next Open finds no block to take over.
            memset(mmap_file_.data(), 0, kBufferBlockLength);
            CloseMmapFile(mmap_file_);
        }
        delete log_buff_;
        log_buff_ = nullptr;
        delete[] heap_area_;
        heap_area_ = nullptr;
        // Writers still waiting for the block find the appender closed.
        cond_block_free_.notifyAll();
    }
    ScopedLock file_lock(mutex_log_file_);
    __CloseLogFile();
}

void QuillerAppender::WriteTips2File(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n <= 0) return;
    // vsnprintf reports the length it wanted; a longer text keeps its first 4095 bytes.
    size_t len = static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1;
    AutoBuffer block;
    // Tips go into the file as synchronous blocks, past the asynchronous block.
    MakeSyncBlock(text, len, block);
    __Log2File(block.Ptr(), block.Length(), false);
}

void QuillerAppender::WriteTips2Console(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Shown at Error level with the current time and ids.
    QuillerInfo_t info = QuillerInfo_t::Make(kLevelError, "", "", "", 0);
    info.timeval = tamsel::comm::wallclock_now();
    info.pid = quiller_pid();
    info.tid = quiller_tid();
    info.maintid = quiller_maintid();
    quiller_console_log(&info, text);
}

// With a cache folder, a block goes to the cache day file when __CacheLogs() holds or today's
// cache file exists; with move_file and no caching, the cache file is then appended to the log day
// file and removed. Otherwise it goes to the log folder, and on failure to the cache folder. In
// asynchronous mode the file is closed after each write; in synchronous mode it stays open.
void QuillerAppender::__Log2File(const void* data, size_t len, bool move_file) {
    if (!data || len == 0 || config_.logdir.empty()) return;
    ScopedLock lock(mutex_log_file_);
    if (!lock.islocked()) return;
    if (!config_.cachedir.empty()) {
        std::string cache_path =
            __MakeLogFileNamePath(tamsel::comm::wallclock_seconds(), config_.cachedir,
                                  config_.nameprefix.c_str(), kLogExt);
        bool cache_logs = __CacheLogs();
        if (cache_logs || fs::exists(cache_path)) {
            if (__OpenLogFile(config_.cachedir)) {
                __WriteFile(data, len, logfile_);
                if (mode_.load() == kAppenderAsync) __CloseLogFile();
                if (!cache_logs && move_file) {
                    std::string log_path =
                        __MakeLogFileNamePath(tamsel::comm::wallclock_seconds(), config_.logdir,
                                              config_.nameprefix.c_str(), kLogExt);
                    if (__AppendFile(cache_path, log_path)) {
                        // Removed only after __AppendFile succeeded, so a failed append keeps the
                        // cache file for a later try.
                        if (mode_.load() == kAppenderSync) __CloseLogFile();
                        remove(cache_path.c_str());
                    }
                }
                return;
            }
        }
        bool written = false;
        if (__OpenLogFile(config_.logdir)) {
            written = __WriteFile(data, len, logfile_);
            if (mode_.load() == kAppenderAsync) __CloseLogFile();
        }
        if (written) return;
        // The log folder failed: the block goes to the cache folder so it is not lost.
        if (mode_.load() == kAppenderSync) __CloseLogFile();
        if (__OpenLogFile(config_.cachedir)) {
            __WriteFile(data, len, logfile_);
            if (mode_.load() == kAppenderAsync) __CloseLogFile();
        }
        return;
    }
    if (__OpenLogFile(config_.logdir)) {
        __WriteFile(data, len, logfile_);
        if (mode_.load() == kAppenderAsync) __CloseLogFile();
    }
}

void QuillerAppender::__CloseLogFile() {
    if (!logfile_) return;
    // Cleared so the next open does not compare dates with a closed file.
    openfiletime_ = 0;
    fclose(logfile_);
    logfile_ = nullptr;
}

bool QuillerAppender::__OpenLogFile(const std::string& log_dir) {
    if (config_.logdir.empty()) return false;
    struct timeval tv = tamsel::comm::wallclock_now();
    time_t now = tv.tv_sec;
    uint64_t now_tick = gettickcount();
    if (logfile_) {
        struct tm a, b;
        LocalTime(openfiletime_, &a);
        LocalTime(now, &b);
        // The open file is kept while the local date matches the one it was opened on.
        if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday) return true;
        __CloseLogFile();
    }
    openfiletime_ = now;
    std::string path = __MakeLogFileNamePath(now, log_dir, config_.nameprefix.c_str(), kLogExt);
    // The clock is behind the last open: lines go to the last file used rather than an earlier
    // day's file.
    if (now < last_time_) {
        logfile_ = fopen(last_file_path_.c_str(), "ab");
        if (!logfile_) {
            int err = errno;
            WriteTips2Console("open file error:%d %s, path:%s", err, strerror(err),
                              last_file_path_.c_str());
        }
        return logfile_ != nullptr;
    }
    // Runs before the append, so a torn copy is cut before the block is written again.
    __CutTornCopy(path);
    logfile_ = fopen(path.c_str(), "ab");
    if (!logfile_) {
        int err = errno;
        WriteTips2Console("open file error:%d %s, path:%s", err, strerror(err), path.c_str());
    }
    if (last_time_ != 0 && logfile_) {
        time_t time_diff = now - last_time_;
        uint64_t tick_diff = now_tick - last_tick_;
        // A forward jump beyond the ticks plus five minutes is noted; e.g. 1000 s by the clock
        // against 600000 ms of ticks: 1000 > 600 + 300.
        if (time_diff > static_cast<time_t>(tick_diff / 1000) + kClockJumpSlack) {
            char text[2048];
            int n = snprintf(text, sizeof(text),
                             "[F][ last log file:%s from %s to %s, time_diff:%ld, tick_diff:%llu\n",
                             last_file_path_.c_str(), FormatLocal(last_time_).c_str(),
                             FormatLocal(now).c_str(), static_cast<long>(time_diff),
                             static_cast<unsigned long long>(tick_diff));
            if (n > 0) {
                AutoBuffer block;
                MakeSyncBlock(text, static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1,
                              block);
                __WriteFile(block.Ptr(), block.Length(), logfile_);
            }
        }
    }
    // Kept for the next backward and forward clock checks.
    last_file_path_ = path;
    last_tick_ = now_tick;
    last_time_ = now;
    return logfile_ != nullptr;
}

// Where the torn copy of `block` starts in the day file open at fd, or -1.
// The file's blocks are walked from its start by the reader's rule (a valid
// magic, the body and an end byte 0 inside the file). What follows the last
// whole block is cut only when it is `block` cut short: a copy of the very
// block about to be written again, left by a writer killed during its
// write, so nothing it held is lost. Only the end hour may differ, as it is
// stamped each time the block is sealed. A file that does not parse as
// blocks from its start, or that ends in anything else (a whole copy, some
// other cut block, stray bytes), is left as it is: the reader copes with
// those, and they may hold lines found nowhere else.
static off_t TornCopyStart(int fd, const char* block, size_t len) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const off_t size = st.st_size;
    // Day files of the synchronous mode hold a block per line: read ahead.
    std::vector<char> window(64 * 1024);
    off_t window_at = 0;
    size_t window_len = 0;
    // Returns a pointer into the window, reading 64 KiB at `at` when the range is not held;
    // nullptr when fewer than n bytes are there. The pointer holds until the next call.
    auto read_at = [&](off_t at, size_t n) -> const char* {
        if (at < window_at ||
            at + static_cast<off_t>(n) > window_at + static_cast<off_t>(window_len)) {
            ssize_t got = pread(fd, window.data(), window.size(), at);
            if (got < static_cast<ssize_t>(n)) return nullptr;
            window_at = at;
            window_len = static_cast<size_t>(got);
        }
        return window.data() + (at - window_at);
    };
    off_t pos = 0;
    // Walks while a header and tailer still fit behind pos.
    while (size - pos >= static_cast<off_t>(kLogHeaderLen + kLogTailerLen)) {
        const char* header = read_at(pos, kLogHeaderLen);
        if (!header || !LogCrypt::IsValidMagic(static_cast<uint8_t>(header[0]))) return -1;
        off_t end = pos + static_cast<off_t>(kLogHeaderLen) +
                    static_cast<off_t>(LogCrypt::GetLogLen(header, kLogHeaderLen));
        if (end >= size) break;  // the body runs past the end: the tail
        const char* end_byte = read_at(end, 1);
        // A missing end byte means the file does not parse as blocks from its start.
        if (!end_byte || static_cast<uint8_t>(*end_byte) != kLogMagicEnd) return -1;
        pos = end + 1;
    }
    const size_t tail = static_cast<size_t>(size - pos);
    // An empty tail, or one as long as the block or longer, is not a cut copy of it.
    if (tail == 0 || tail >= len) return -1;
    std::vector<char> bytes(tail);
    if (pread(fd, bytes.data(), tail, pos) != static_cast<ssize_t>(tail)) return -1;
    // The end hour is the one field that may differ between copies of the block, so its byte is
    // skipped.
    const size_t end_hour_at = 4;
    for (size_t i = 0; i < tail; ++i)
        if (i != end_hour_at && bytes[i] != block[i]) return -1;
    return pos;
}

void QuillerAppender::__CutTornCopy(const std::string& path) {
    const AutoBuffer* block = recovered_block_;
    // Cleared on the first call, so only the first file opened after recovery is checked.
    recovered_block_ = nullptr;
    if (!block) return;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;  // no day file yet
    off_t keep = TornCopyStart(fd, static_cast<const char*>(block->Ptr()), block->Length());
    // Truncating to the start of the torn copy puts the rewritten block right behind the last
    // whole block.
    if (keep >= 0 && ftruncate(fd, keep) != 0) {
        // The torn copy stays; the reader skips it.
    }
    close(fd);
}

bool QuillerAppender::__WriteFile(const void* data, size_t len, FILE* file) {
    if (!file) return false;
    // The position before the write is where a failed write is rolled back to.
    long before = ftell(file);
    if (before < 0) return false;
    size_t written;
    if (g_writing_taken_block && g_log_step_hook.load() && len > 1) {
        // Test seam: a writer stopped with half the block in the file.
        written = fwrite(data, 1, len / 2, file);
        fflush(file);
        log_step("block half written");
        written += fwrite(static_cast<const char*>(data) + len / 2, 1, len - len / 2, file);
    } else {
        written = fwrite(data, 1, len, file);
    }
    // Both the write and the flush must succeed; otherwise the bytes go back and false lets
    // __Log2File try the cache folder.
    if (written == len && fflush(file) == 0) return true;
    int err = ferror(file);
    WriteTips2Console("write file error:%d", err);
    clearerr(file);
    if (ftruncate(fileno(file), before) != 0) {
        // The file keeps the partial data; the error block still follows.
    }
    // After the truncation the error block goes at the new end.
    fseek(file, 0, SEEK_END);
    char text[64];
    int n = snprintf(text, sizeof(text), "\nwrite file error:%d\n", err);
    AutoBuffer block;
    MakeSyncBlock(text, static_cast<size_t>(n), block);
    fwrite(block.Ptr(), 1, block.Length(), file);
    fflush(file);
    return false;
}

// Under the folder mutex, removes entries last written more than max_alive_time_ seconds ago:
// regular files ending in ".quill" and directories whose names are eight digits. With 86400, an
// entry written 90000 s ago goes and one written 80000 s ago stays; entries dated in the future
// are kept.
void QuillerAppender::__DelTimeoutFile(const std::string& log_path) {
    ScopedLock dir_lock(appender_dir_mutex());
    time_t now = tamsel::comm::wallclock_seconds();
    long alive = max_alive_time_.load();
    boost::system::error_code ec;
    if (!fs::is_directory(log_path, ec)) return;
    // The walk stops at the first error from the directory iterator.
    for (fs::directory_iterator it(log_path, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        boost::system::error_code ec2;
        time_t mtime = fs::last_write_time(p, ec2);
        if (ec2 || mtime >= now || now - mtime <= alive) continue;
        // symlink_status keeps a link from counting as the file or directory it points at.
        fs::file_status st = fs::symlink_status(p, ec2);
        if (ec2) continue;
        std::string name = p.filename().string();
        if (fs::is_regular_file(st) && p.extension().string() == std::string(".") + kLogExt) {
            fs::remove(p, ec2);
        } else if (fs::is_directory(st) && name.size() == 8 &&
                   name.find_first_not_of("0123456789") == std::string::npos) {
            fs::remove_all(p, ec2);
        }
    }
}
