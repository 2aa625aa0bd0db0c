#include "sdk/Utils/zv_logger.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/zv_settings_store.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

namespace {

constexpr int64_t kUnset = INT64_MIN;
std::atomic<int64_t> g_level{kUnset};
std::mutex g_level_init_mutex;

// Where lines go. The log queue lives for the process and may still deliver
// lines while the process exits, after its static objects are destroyed:
// so does this record.
struct destinations {
    std::mutex delegate_mutex;
    std::weak_ptr<ZvLoggerDelegate> delegate;
    std::mutex syslog_mutex;
    bool to_stderr = false;
    std::function<void(const std::string &)> sink;
    // Held while a sink runs, so that a sink replaced is done once
    // setSystemLogSink returns (its caller may then free what it writes to).
    // Recursive: a sink may log.
    std::recursive_mutex sink_call_mutex;
};

destinations &dest() {
    static destinations *d = new destinations;  // never released
    return *d;
}

int64_t initial_level() {
    auto v = ZvSettingsStore::standard()->object(ZvLogger::kLevelKey);
    if (v) {
        if (auto *i = std::get_if<int64_t>(&*v))
            if (logLevelFromRaw(*i)) return *i;
    }
    return 4;
}

void deliver(const std::string &line) {
    if (auto plugin = AccPluginManager::shared().getLogPlugin()) {
        plugin->writeLogWithMessage(line);
        return;
    }
    if (auto d = ZvLogger::delegate()) {
        d->didReceiveLog(line);
        return;
    }
    ZvLogger::systemLog("acc_log: " + line);
}

// What the log queue holds, and the debug lines dropped in the current run
// of drops. Touched by blocks that may still run while the process exits,
// so it lives for the process too.
struct backlog {
    std::mutex mu;
    size_t lines = 0, bytes = 0;
    uint64_t lost = 0;  // a run of drops goes on while it is not 0
    std::chrono::system_clock::time_point lost_since;
};

backlog &queued() {
    static backlog *b = new backlog;  // never released
    return *b;
}

// A run of drops ends once the queue has drained to half its bound, so that
// a steady flood brings one count per half drained, not one per line.
bool room_returned(const backlog &b) {
    return b.lines <= ZvLogger::kMaxQueuedLines / 2 && b.bytes <= ZvLogger::kMaxQueuedBytes / 2;
}

// Ends the run of drops: the line that says how many, or "" when none.
std::string take_lost_note(backlog &b) {
    if (b.lost == 0) return "";
    const auto since = b.lost_since;
    const uint64_t n = std::exchange(b.lost, 0);
    const time_t t = std::chrono::system_clock::to_time_t(since);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()) % 1000;
    struct tm tm;
    localtime_r(&t, &tm);
    char when[64];
    size_t len = strftime(when, sizeof(when), "%Y-%m-%d %z %H:%M:%S", &tm);
    snprintf(when + len, sizeof(when) - len, ".%03d", static_cast<int>(ms.count()));
    return "[Warn][" + std::to_string(__LINE__) + "][" + __func__ + "] " + std::to_string(n) +
           " log lines lost since " + when;
}

void enqueue(backlog &b, std::string line) {
    b.lines++;
    b.bytes += line.size();
    ZvLogger::queue().async([line = std::move(line)] {
        deliver(line);
        std::string note;
        {
            backlog &b = queued();
            std::lock_guard<std::mutex> lock(b.mu);
            b.lines--;
            b.bytes -= line.size();
            // Drained: no line may come to end the run, so say it now.
            if (b.lines == 0) note = take_lost_note(b);
        }
        if (!note.empty()) deliver(note);
    });
}

// Never waits for the destination. A debug line that finds the queue full is
// dropped and counted; a line of another level always goes in.
void submit(std::string line, bool debug) {
    backlog &b = queued();
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.lost > 0 && !room_returned(b)) {
        if (debug) {
            b.lost++;
            return;
        }
    } else if (debug && (b.lines + 1 > ZvLogger::kMaxQueuedLines ||
                         b.bytes + line.size() > ZvLogger::kMaxQueuedBytes)) {
        b.lost = 1;
        b.lost_since = std::chrono::system_clock::now();
        return;
    } else if (b.lost > 0) {
        enqueue(b, take_lost_note(b));
    }
    enqueue(b, std::move(line));
}

// An engine line at the engine's debug level: "[DEBUG]" after the time stamp.
bool is_engine_debug_line(const std::string &line) {
    const size_t p = line.find_first_not_of("0123456789-:./ ");
    return p != std::string::npos && line.compare(p, 7, "[DEBUG]") == 0;
}

}  // namespace

int64_t ZvLogger::sLogLevel() {
    int64_t v = g_level.load(std::memory_order_acquire);
    if (v != kUnset) return v;
    std::lock_guard<std::mutex> lock(g_level_init_mutex);
    v = g_level.load(std::memory_order_acquire);
    if (v == kUnset) {
        v = initial_level();
        g_level.store(v, std::memory_order_release);
    }
    return v;
}

void ZvLogger::setLogLevel(int64_t level) {
    systemLog("ZvAccKit set level: " + std::to_string(level));
    int64_t old = sLogLevel();
    g_level.store(level, std::memory_order_release);
    if (old != level) {
        auto store = ZvSettingsStore::standard();
        store->set(kLevelKey, level);
        store->synchronize();
    }
}

void ZvLogger::resetLevelForTesting() {
    std::lock_guard<std::mutex> lock(g_level_init_mutex);
    g_level.store(kUnset);
}

void ZvLogger::setDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate) {
    destinations &d = dest();
    std::lock_guard<std::mutex> lock(d.delegate_mutex);
    d.delegate = delegate;
}

std::shared_ptr<ZvLoggerDelegate> ZvLogger::delegate() {
    destinations &d = dest();
    std::lock_guard<std::mutex> lock(d.delegate_mutex);
    return d.delegate.lock();
}

std::string ZvLogger::functionName(const char *function) {
    std::string f = function ? function : "";
    auto p = f.find('(');
    return p == std::string::npos ? f : f.substr(0, p);
}

void ZvLogger::write(int64_t level, int line, const char *function,
                     const std::function<std::string()> &text) {
    if (sLogLevel() < level) return;
    const char *prefix = level <= 2   ? "[Error]["
                         : level == 3 ? "[Warn]["
                         : level == 4 ? "[Info]["
                                      : "[Debug][";
    std::string s = prefix + std::to_string(line) + "][" + functionName(function) + "] " + text();
    submit(std::move(s), level >= 5);
}

void ZvLogger::logFinal(const std::string &line, int64_t level) {
    if (sLogLevel() < level) return;
    submit(line, level >= 5 || is_engine_debug_line(line));
}

ZvQueue &ZvLogger::queue() {
    static ZvSerialQueue *q = new ZvSerialQueue("com.kestrune.zvacc.log");  // lives for the process
    return *q;
}

void ZvLogger::flush() {
    if (queue().isCurrent()) return;
    queue().sync([] {
        std::string note;
        {
            backlog &b = queued();
            std::lock_guard<std::mutex> lock(b.mu);
            note = take_lost_note(b);
        }
        if (!note.empty()) deliver(note);
    });
}

void ZvLogger::setSystemLogToStderr(bool on) {
    destinations &d = dest();
    std::lock_guard<std::mutex> lock(d.syslog_mutex);
    d.to_stderr = on;
}

void ZvLogger::setSystemLogSink(std::function<void(const std::string &)> sink) {
    destinations &d = dest();
    std::function<void(const std::string &)> old;  // released after the locks
    {
        std::lock_guard<std::recursive_mutex> calls(d.sink_call_mutex);
        std::lock_guard<std::mutex> lock(d.syslog_mutex);
        old = std::exchange(d.sink, std::move(sink));
    }
}

void ZvLogger::systemLog(const std::string &text) {
    std::function<void(const std::string &)> sink;
    bool to_stderr;
    destinations &d = dest();
    std::unique_lock<std::recursive_mutex> calls(d.sink_call_mutex);
    {
        std::lock_guard<std::mutex> lock(d.syslog_mutex);
        sink = d.sink;
        to_stderr = d.to_stderr;
    }
    if (sink) {
        sink(text);
        return;
    }
    calls.unlock();
    if (to_stderr)
        fprintf(stderr, "%s\n", text.c_str());
    else
        syslog(LOG_INFO, "%s", text.c_str());  // plain text: a '%' in it is no directive
}

}  // namespace zvacc
