// Flat interface of the log writer's one process-wide appender. appender_open
// makes it and installs it as the record front's appender; appender_close
// closes and drops it. Every call is safe from any thread: writers hold a
// reference to the appender for the length of one write, so a write racing
// a close finds a closed appender (and drops its line), never a freed one.
// File format and folders: logwriter/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamsel/comm/quiller/quiller.h"

enum TAppenderMode {
    kAppenderAsync = 0,
    kAppenderSync = 1,
};

// Console output: 1 one stderr line, 2 the system log (default), other
// values one line on stdout.
enum TConsoleFun {
    kConsoleNSLog = 1,
    kConsoleOSLog = 2,
    kConsolePrintf = 3,
};

// Result of appender_oneshot_flush.
enum TFileIOAction {
    kActionNone = 0,
    kActionSuccess = 1,
    kActionUnnecessary = 2,
    kActionOpenFailed = 3,
    kActionReadFailed = 4,
    kActionWriteFailed = 5,
    kActionCloseFailed = 6,
    kActionRemoveFailed = 7,
};

struct QuillConfig {
    TAppenderMode mode = kAppenderAsync;
    std::string logdir;
    std::string nameprefix;
    std::string pub_key;
    int compress_mode = 0;  // 0 raw deflate, 1 zstd
    int compress_level = 6;
    std::string cachedir;
    int cache_days = 0;
};

constexpr size_t kBufferBlockLength = 150 * 1024;

// Opens the appender (an open one stays as it is). pub_key is empty for no
// encipherment, else 128 hex digits (X then Y) of a point on secp256k1. Any
// other key is refused: the result is false and the blocks are enciphered
// with the key in force (the last key an open took, else the built-in key).
ZV_LW_EXPORT bool appender_open(const QuillConfig& config);
ZV_LW_EXPORT void appender_close();
ZV_LW_EXPORT void appender_flush();
ZV_LW_EXPORT void appender_flush_sync();
ZV_LW_EXPORT void appender_setmode(TAppenderMode mode);
ZV_LW_EXPORT void appender_set_console_log(bool is_open);
ZV_LW_EXPORT void appender_set_max_file_size(uint64_t max_byte_size);
ZV_LW_EXPORT void appender_set_max_alive_duration(long max_time);
ZV_LW_EXPORT void appender_set_console_fun(TConsoleFun fun);
ZV_LW_EXPORT bool appender_get_current_log_path(char* log_path, unsigned int len);
ZV_LW_EXPORT bool appender_get_current_log_cache_path(char* logcache_path, unsigned int len);
ZV_LW_EXPORT bool appender_getfilepath_from_timespan(int timespan, const char* prefix,
                                                     std::vector<std::string>& filepath_vec);
ZV_LW_EXPORT bool appender_make_logfile_name(int timespan, const char* prefix,
                                             std::vector<std::string>& filepath_vec);
ZV_LW_EXPORT void appender_oneshot_flush(const QuillConfig& config, TFileIOAction* result);

// Called with every record written while set (tests, host hooks).
using quiller_write_callback_t = void (*)(const QuillerInfo_t* info, const char* log);
ZV_LW_EXPORT extern quiller_write_callback_t g_log_write_callback;

ZV_LW_EXPORT const char* quiller_dump(const void* dumpbuffer, size_t len);
ZV_LW_EXPORT const char* quiller_memory_dump(const void* dumpbuffer, size_t len);
