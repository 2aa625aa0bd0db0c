#include "tamsel/quill/src/appender.h"
#include "tamsel/comm/platform/load_order.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "tamsel/comm/thread/lock.h"
#include "tamsel/quill/src/appender_internal.h"
#include "tamsel/quill/src/quiller_appender.h"

using tamsel::comm::ScopedLock;

quiller_write_callback_t g_log_write_callback = nullptr;

// The default appender. A writer loads its own reference for one write, so
// a close on another thread leaves it a closed (not a freed) appender; the
// last reference frees it. This takes the place of a delayed free. A plain
// mutex guards the pointer: libstdc++ 12's atomic<shared_ptr> ends a load
// with a relaxed unlock, so a later exchange is not ordered after the read.
static std::mutex g_default_mutex;
static std::shared_ptr<QuillerAppender> g_default_appender_ptr;

static std::shared_ptr<QuillerAppender> default_load() {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    return g_default_appender_ptr;
}

static std::shared_ptr<QuillerAppender> default_exchange(std::shared_ptr<QuillerAppender> app) {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    g_default_appender_ptr.swap(app);
    return app;
}
static std::atomic<bool> g_release_guard{false};
static std::atomic<uint64_t> g_max_byte_size{0};
static std::atomic<bool> g_console_log_open{false};
static std::atomic<long> g_max_alive_time{0};

// Plain statics, made before (and so destroyed after) the unload guard
// at the end of this file.
static tamsel::comm::Mutex g_dir_mutex TAMSEL_LOAD_STEP(kTamselLoadAppenderMutexes);
static tamsel::comm::Mutex g_global_mutex TAMSEL_LOAD_STEP(kTamselLoadAppenderMutexes);

tamsel::comm::Mutex& appender_dir_mutex() { return g_dir_mutex; }
static tamsel::comm::Mutex& appender_global_mutex() { return g_global_mutex; }

static std::shared_ptr<QuillerAppender> OpenAppender() {
    if (!g_release_guard.load()) return nullptr;
    return default_load();
}

static void appender_write(const QuillerInfo_t* info, const char* log) {
    if (auto app = OpenAppender()) app->Write(info, log);
}

static void CloseDefault() {
    ScopedLock lock(appender_global_mutex());
    if (!g_release_guard.exchange(false)) return;
    std::shared_ptr<QuillerAppender> app = default_exchange(nullptr);
    if (app) app->Close();
}

static void appender_exit_handler() { CloseDefault(); }

// Unloading the library (or the end of the process) closes an appender
// still open, so its threads end before the code they run goes away.
static struct AppenderUnloadGuard {
    ~AppenderUnloadGuard() { CloseDefault(); }
} g_unload_guard;

bool appender_open(const QuillConfig& config) {
    ScopedLock lock(appender_global_mutex());
    if (auto app = default_load()) {
        app->WriteTips2File("appender has already been opened. _dir:%s _nameprefix:%s",
                            config.logdir.c_str(), config.nameprefix.c_str());
        return appender_key_acceptable(config.pub_key);
    }
    auto app = std::make_shared<QuillerAppender>(config, g_max_byte_size.load());
    app->SetConsoleLog(g_console_log_open.load());
    if (g_max_alive_time.load() > 86399) app->SetMaxAliveDuration(g_max_alive_time.load());
    default_exchange(app);
    g_release_guard.store(true);
    quiller_SetAppender(&appender_write);
    static std::atomic<bool> exit_registered{false};
    if (!exit_registered.exchange(true)) atexit(appender_exit_handler);
    return !app->KeyRefused();
}

void appender_close() { CloseDefault(); }

void appender_flush() {
    if (auto app = OpenAppender()) app->Flush();
}

void appender_flush_sync() {
    if (auto app = OpenAppender()) app->FlushSync();
}

void appender_setmode(TAppenderMode mode) {
    if (auto app = OpenAppender()) app->SetMode(mode);
}

void appender_set_console_log(bool is_open) {
    g_console_log_open.store(is_open);
    if (auto app = OpenAppender()) app->SetConsoleLog(is_open);
}

void appender_set_max_file_size(uint64_t max_byte_size) {
    g_max_byte_size.store(max_byte_size);
    if (auto app = OpenAppender()) app->SetMaxFileSize(max_byte_size);
}

void appender_set_max_alive_duration(long max_time) {
    g_max_alive_time.store(max_time);
    if (max_time <= 86399) return;
    if (auto app = OpenAppender()) app->SetMaxAliveDuration(max_time);
}

void appender_set_console_fun(TConsoleFun fun) { g_console_fun.store(fun); }

static bool CopyOut(const std::string& value, char* out, unsigned int len) {
    if (!out || len == 0 || value.empty()) return false;
    size_t n = value.size() < len - 1 ? value.size() : len - 1;
    memcpy(out, value.data(), n);
    out[n] = '\0';
    return true;
}

bool appender_get_current_log_path(char* log_path, unsigned int len) {
    auto app = OpenAppender();
    return app && CopyOut(app->Config().logdir, log_path, len);
}

bool appender_get_current_log_cache_path(char* logcache_path, unsigned int len) {
    auto app = OpenAppender();
    return app && CopyOut(app->Config().cachedir, logcache_path, len);
}

bool appender_getfilepath_from_timespan(int timespan, const char* prefix,
                                        std::vector<std::string>& filepath_vec) {
    auto app = OpenAppender();
    return app && app->GetFilePathFromTimespan(timespan, prefix, filepath_vec);
}

bool appender_make_logfile_name(int timespan, const char* prefix,
                                std::vector<std::string>& filepath_vec) {
    auto app = OpenAppender();
    return app && app->MakeLogfileName(timespan, prefix, filepath_vec);
}

void appender_oneshot_flush(const QuillConfig& config, TFileIOAction* result) {
    QuillerAppender temp(config, g_max_byte_size.load(), false);
    TFileIOAction action = temp.OneshotFlush();
    if (result) *result = action;
}

const char* quiller_dump(const void* dumpbuffer, size_t len) {
    static thread_local std::string result;
    int saved = errno;
    result.clear();
    if (auto app = OpenAppender()) result = app->Dump(dumpbuffer, len);
    errno = saved;
    return result.c_str();
}
