// System log output of the log writer (the platform's unified log and its
// NSLog line), on Linux: syslog with the category as a prefix, and a
// stderr line. Header only: the writer is built apart from the engine.
#pragma once

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace zv_lw {

enum class LogType { kDebug, kInfo, kError, kFault, kDefault };

inline int SyslogPriority(LogType type) {
    switch (type) {
        case LogType::kDebug:
            return LOG_DEBUG;
        case LogType::kInfo:
            return LOG_INFO;
        case LogType::kError:
            return LOG_ERR;
        case LogType::kFault:
            return LOG_CRIT;
        default:
            return LOG_NOTICE;
    }
}

// Whether entries of this type reach the system log (its priority mask).
inline bool LogTypeEnabled(LogType type) {
    int mask = setlogmask(0);
    return (mask & LOG_MASK(SyslogPriority(type))) != 0;
}

inline void SystemLog(LogType type, const char* category, const char* text) {
    syslog(SyslogPriority(type), "[%s] %s", category ? category : "", text ? text : "");
}

// One line on stderr with a time stamp and the process id, as NSLog writes.
inline void ConsoleLine(const char* text) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(stderr, "%s.%03ld [%d] %s\n", when, ts.tv_nsec / 1000000, static_cast<int>(getpid()),
            text ? text : "");
}

}  // namespace zv_lw
