/*
 * Implements the logger front. The constructor fixes the settings (folder, name prefix, key
 * checked by ChooseKey), opens the process-wide appender through setupQuill, and then records
 * itself as the current logger. Each log call filters by the logger's level. It then hands a KRLog
 * to a live delegate that accepts it, or else writes a record through the quiller functions.
 * resetWithLogPath closes the appender and reopens it with new settings. g_logger_mutex guards the
 * shared state: the default public key and the current-logger pointer.
 */
#include "KRLogger/KRLogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/zv_notification_center.h"
#include "tamsel/comm/time_utils.h"
#include "tamsel/quill/crypt/log_crypt.h"
#include "tamsel/quill/src/appender.h"

// Indexed by level, from 0 (Verbose) to 6 (None), so levelName accepts 0 to 6 only.
static const char* const kLevelNames[] = {"Verbose", "Debug", "Info", "Warn",
                                          "Error",   "Fatal", "None"};

// Guards g_current_logger and g_default_public_key; the delegate has its own mutex.
static std::mutex g_logger_mutex;
static KRLogger* g_current_logger = nullptr;
// Never destroyed: the writer may still read it while the process exits.
static std::string& g_default_public_key = *new std::string(kLogBuiltinPublicKey);

KRLog::KRLog(unsigned logLevel, const std::string& tag, const std::string& logInfo)
    : logLevel_(logLevel), tag_(tag), logDescription_("[" + tag + "] " + logInfo) {}

KRLog::KRLog(unsigned logLevel, const std::string& fileName, int lineNumber,
             const std::string& function, const std::string& tag, const std::string& message)
    : logLevel_(logLevel), tag_(tag) {
    logDescription_ = "[" + tag + "][" + KRLogger::levelName(logLevel) + "][" + fileName + "][" +
                      std::to_string(lineNumber) + "]" + function + ": " + message;
}

// Out-of-range levels give an empty string instead of reading past the table: levelName(6) is
// "None", levelName(7) is "".
const char* KRLogger::levelName(unsigned level) { return level <= 6 ? kLevelNames[level] : ""; }

KRLogger* KRLogger::currentLogger() {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    return g_current_logger;
}

std::string KRLogger::defaultPublicKey() {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    return g_default_public_key;
}

// 128 hex digits, X then Y, that make a point on secp256k1.
static bool ValidKey(const std::string& key) {
    return key.size() == 128 && LogCrypt::IsValidPublicKey(key.c_str());
}

// The check runs before the lock is taken, and a refused key leaves the default untouched.
bool KRLogger::setDefaultPublicKey(const std::string& key) {
    if (!ValidKey(key)) return false;
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    g_default_public_key = key;
    return true;
}

// The key a logger takes: the default for none, the given one when valid,
// else `fallback` (the key it had), with accepted false.
static std::string ChooseKey(const std::string& given, const std::string& fallback,
                             bool* accepted) {
    *accepted = given.empty() || ValidKey(given);
    // An empty key means the default as read at this moment; pubKey_ holds a copy, so a later
    // setDefaultPublicKey does not change a logger already built.
    if (given.empty()) return KRLogger::defaultPublicKey();
    return *accepted ? given : fallback;
}

// The user's Documents folder under the data root: ZV_DATA_DIR, else the
// XDG data folder.
static std::string DocumentsDirectory() {
    std::string root;
    // Each variable counts only when set and non-empty. With neither ZV_DATA_DIR nor
    // XDG_DATA_HOME, and HOME=/home/u, the result is /home/u/.local/share/Documents; without HOME
    // the path starts at /tmp.
    if (const char* d = getenv("ZV_DATA_DIR"); d && *d) {
        root = d;
    } else if (const char* x = getenv("XDG_DATA_HOME"); x && *x) {
        root = x;
    } else {
        const char* home = getenv("HOME");
        root = std::string(home && *home ? home : "/tmp") + "/.local/share";
    }
    return root + "/Documents";
}

std::string KRLogger::getValidLogPath(const std::string& path) {
    return path.empty() ? DocumentsDirectory() + "/krlogger" : path;
}

// Level kLevelInfo, console on, and a maximum alive duration of 259200 s (three days). The empty
// strings select the default folder, the "KR" prefix and the default key.
KRLogger::KRLogger() : KRLogger(kLevelInfo, true, "", "", 259200, "") {}

// Members initialize in declaration order, and keyAccepted_ is declared before pubKey_. Its
// default of true is therefore set before ChooseKey writes the real result; swapping the
// declarations would let the default overwrite it.
KRLogger::KRLogger(unsigned logLevel, bool consoleEnabled, const std::string& logPath,
                   const std::string& fileName, long expiredSeconds, const std::string& pubKey)
    : logLevel_(logLevel),
      consoleEnabled_(consoleEnabled),
      logPath_(getValidLogPath(logPath)),
      fileName_(fileName.empty() ? "KR" : fileName),
      expiredSeconds_(expiredSeconds),
      pubKey_(ChooseKey(pubKey, defaultPublicKey(), &keyAccepted_)) {
    // The appender is opened before the logger registers itself, so currentLogger does not return
    // this logger before its settings are applied.
    setupQuill();
    {
        std::lock_guard<std::mutex> lock(g_logger_mutex);
        g_current_logger = this;
    }
    // destroyQuill() touches nothing of the logger, so the observer holds no
    // pointer to it: a post racing the destructor finds nothing freed.
    terminate_observer_ = zvacc::ZvNotificationCenter::defaultCenter().addObserver(
        zvacc::kZvAppWillTerminate, [] { appender_close(); });
}

KRLogger::~KRLogger() {
    zvacc::ZvNotificationCenter::defaultCenter().removeObserver(terminate_observer_);
    bool current;
    {
        std::lock_guard<std::mutex> lock(g_logger_mutex);
        current = g_current_logger == this;
        if (current) g_current_logger = nullptr;
    }
    // The writer is one for the process: a logger a newer one replaced (its
    // last owner may be a late completion on another thread) must not close
    // the newer logger's files.
    if (current) destroyQuill();
}

// Locking the weak pointer under the mutex gives a shared owner, or null when the delegate is
// gone; that owner keeps the delegate alive for the caller's whole use.
std::shared_ptr<KRLoggerDelegate> KRLogger::delegate() const {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    return delegate_.lock();
}

std::shared_ptr<KRLoggerDelegate> KRLogger::LiveDelegate() { return delegate(); }

void KRLogger::setDelegate(const std::weak_ptr<KRLoggerDelegate>& delegate) {
    if (delegate.expired()) return;
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate_ = delegate;
}

void KRLogger::setupQuill() {
    // The level and the console switch are process-wide, so every open reapplies them and
    // overrides whatever an earlier logger set.
    quiller_SetLevel(static_cast<TLogLevel>(logLevel_));
    appender_set_console_log(consoleEnabled_);
    QuillConfig config;
    config.mode = kAppenderAsync;
    config.logdir = logPath_;
    config.nameprefix = fileName_;
    config.pub_key = pubKey_;
    config.compress_mode = 0;
    config.compress_level = 6;
    config.cachedir = "";
    config.cache_days = 0;
    appender_open(config);
    appender_set_max_alive_duration(expiredSeconds_);
}

void KRLogger::destroyQuill() { appender_close(); }
void KRLogger::flushToFile() { appender_flush(); }
void KRLogger::flushToFileSync() { appender_flush_sync(); }

void KRLogger::logWithLogLevel(unsigned level, const std::string& tag, const std::string& logInfo) {
    // Lines below the logger's level, and empty lines, are dropped before any delegate sees them.
    // With level 2, a level 1 line stops here.
    if (logInfo.empty() || level < logLevel_) return;
    if (auto d = LiveDelegate(); d && d->canProcessLogsForLogger(*this)) {
        d->loggerDidReceiveLog(*this, KRLog(level, tag, logInfo));
        return;
    }
    // The appender's level is process-wide and may differ from logLevel_ after setLogLevel on
    // another logger, so it is checked again.
    if (!quiller_IsEnabledFor(static_cast<TLogLevel>(level))) return;
    Quiller record(static_cast<TLogLevel>(level), tag.c_str(), nullptr, nullptr, 0, false, nullptr);
    record << logInfo;
}

void KRLogger::logWithLogLevel(unsigned level, const char* fileName, int lineNumber,
                               const char* function, const std::string& tag, const char* format,
                               ...) {
    if (level < logLevel_) return;
    // vsnprintf cuts text longer than 4095 bytes. The buffer starts empty, so a null format still
    // writes an empty message.
    char message[4096] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }
    if (auto d = LiveDelegate(); d && d->canProcessLogsForLogger(*this)) {
        d->loggerDidReceiveLog(*this, KRLog(level, fileName ? fileName : "", lineNumber,
                                            function ? function : "", tag, message));
        return;
    }
    if (!quiller_IsEnabledFor(static_cast<TLogLevel>(level))) return;
    QuillerInfo_t info = QuillerInfo_t::Make(static_cast<TLogLevel>(level), tag.c_str(), fileName,
                                             function, lineNumber);
    info.timeval = tamsel::comm::wallclock_now();
    // An empty message is written too.
    quiller_Write(&info, message);
}

void KRLogger::setLogLevel(unsigned level) {
    // Updates both filters: the logger's own check and the process-wide appender level.
    logLevel_ = level;
    quiller_SetLevel(static_cast<TLogLevel>(level));
}

void KRLogger::setConsoleEnabled(bool enabled) {
    consoleEnabled_ = enabled;
    appender_set_console_log(enabled);
}

// The current key goes through ChooseKey again as the given key.
void KRLogger::reset() { resetWithLogPath(logPath_, fileName_, pubKey_); }

bool KRLogger::resetWithLogPath(const std::string& logPath, const std::string& filename,
                                const std::string& pubKey) {
    logPath_ = getValidLogPath(logPath);
    fileName_ = filename.empty() ? "KR" : filename;
    // Here the fallback is the logger's own key, not the default, so a refused key leaves pubKey_
    // unchanged.
    pubKey_ = ChooseKey(pubKey, pubKey_, &keyAccepted_);
    appender_close();
    setupQuill();
    return keyAccepted_;
}

// Closes the process-wide appender even when this logger is no longer the current one.
void KRLogger::close() { destroyQuill(); }
void KRLogger::open() { setupQuill(); }
