// ZvLogger: the SDK layer's one logger. A line passes when the process-wide
// level reaches its severity; it is built on the caller's thread only then,
// and delivered in order on the log queue to exactly one destination: the log
// plug-in, else the host's delegate (held weakly), else the system log with
// the prefix "acc_log: ". The level persists under "kr_zv_log_level".
// The queue is bounded for debug lines (the SDK's own and the engine's): one
// that finds it full is dropped, and the log says how many were, once per
// run of drops. Lines of the other levels are always queued. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/zv_queue.h"
#include "zvacc/zv_acc_callbacks.h"

namespace zvacc {

class ZvLogger {
  public:
    static constexpr const char *kLevelKey = "kr_zv_log_level";

    // The current level (LogLevel raw value); read from the settings store on first use.
    static int64_t sLogLevel();
    // Stores the level without a range test and persists a change.
    static void setLogLevel(int64_t level);

    static void setDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate);
    static std::shared_ptr<ZvLoggerDelegate> delegate();

    // One SDK line: "[Error][<line>][<function>] <text>"; text is built only when it passes.
    static void write(int64_t level, int line, const char *function,
                      const std::function<std::string()> &text);
    // An already formatted line (engine lines pass level 0): delivered when the level reaches it.
    static void logFinal(const std::string &line, int64_t level);

    // What the log queue holds at most while it takes debug lines: a host's
    // memory stays small at the highest level, and the queue drains in well
    // under a second, so the log ends close to a stop.
    static constexpr size_t kMaxQueuedLines = 8192;
    static constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

    static ZvQueue &queue();
    // Waits until every line submitted so far was delivered, and then the
    // count of debug lines dropped that the log has not told yet (tests,
    // shut-down).
    static void flush();

    // Where system-log lines go; syslog by default, stderr when asked. Tests install a sink.
    static void setSystemLogToStderr(bool on);
    static void setSystemLogSink(std::function<void(const std::string &)> sink);
    static void systemLog(const std::string &text);
    // Drops the cached level so the next use reads the settings store again (tests).
    static void resetLevelForTesting();

    // "getNetworkState(with:)" -> "getNetworkState".
    static std::string functionName(const char *function);
};

}  // namespace zvacc

#define ZVLOG_AT(level, expr)                                                  \
    do {                                                                       \
        if (::zvacc::ZvLogger::sLogLevel() >= (level))                         \
            ::zvacc::ZvLogger::write((level), __LINE__, __func__,              \
                                     [&]() -> std::string { return (expr); }); \
    } while (0)
#define ZVLOG_E(expr) ZVLOG_AT(2, expr)
#define ZVLOG_W(expr) ZVLOG_AT(3, expr)
#define ZVLOG_I(expr) ZVLOG_AT(4, expr)
#define ZVLOG_D(expr) ZVLOG_AT(5, expr)
