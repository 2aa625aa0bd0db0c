/*
 * Carries each log record from the call site to the installed appender. A Quiller collects text
 * and a QuillerInfo_t, and its destructor passes the record through its hook and the process-wide
 * filter, then to the assertion path or to quiller_Write. quiller_Write fills missing process,
 * thread and main-thread ids and hands the record to the appender; with no appender the record is
 * dropped. Level, appender and filter are atomics, so they can be swapped while other threads
 * write. Process and thread ids are cached and reset in a forked child.
 */
#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/comm/platform/load_order.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "tamsel/comm/time_utils.h"
#include "tamsel/comm/type_safe_format.h"

// Starts at kLevelNone, so no level passes quiller_IsEnabledFor until quiller_SetLevel is called.
static std::atomic<TLogLevel> g_level{kLevelNone};
static std::atomic<quiller_appender_t> g_appender{nullptr};
static std::atomic<quiller_filter_t> g_filter{nullptr};

void quiller_SetLevel(TLogLevel level) { g_level.store(level); }
TLogLevel quiller_Level() { return g_level.load(); }
// With the level set to kLevelWarn (3), Error (4) is enabled and Info (2) is not.
bool quiller_IsEnabledFor(TLogLevel level) { return level >= g_level.load(); }
void quiller_SetAppender(quiller_appender_t appender) { g_appender.store(appender); }
void quiller_SetFilter(quiller_filter_t filter) { g_filter.store(filter); }
quiller_filter_t quiller_GetFilter() { return g_filter.load(); }

// The caller's record is copied, so its -1 ids stay unfilled. A null log is still written, as a
// Fatal record with a marker text.
void quiller_Write(const QuillerInfo_t* info, const char* log) {
    quiller_appender_t appender = g_appender.load();
    if (!appender) return;
    if (info) {
        QuillerInfo_t filled = *info;
        if (filled.pid == -1) filled.pid = quiller_pid();
        if (filled.tid == -1) filled.tid = quiller_tid();
        if (filled.maintid == -1) filled.maintid = quiller_maintid();
        if (!log) {
            filled.level = kLevelFatal;
            log = "NULL == _log";
        }
        appender(&filled, log);
    } else {
        appender(nullptr, log ? log : "NULL == _log");
    }
}

// A null format still produces a record: the caller's info, or an empty one when it is null, is
// raised to Fatal.
void quiller_VPrint(const QuillerInfo_t* info, const char* format, va_list args) {
    if (!format) {
        QuillerInfo_t fatal = info ? *info : QuillerInfo_t::Make(kLevelFatal, "", "", "", 0);
        fatal.level = kLevelFatal;
        quiller_Write(&fatal, "NULL == _format");
        return;
    }
    // Longer output is cut to 4095 characters plus the terminator.
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    quiller_Write(info, text);
}

void quiller_Print(const QuillerInfo_t* info, const char* format, ...) {
    va_list args;
    va_start(args, format);
    quiller_VPrint(info, format, args);
    va_end(args);
}

static void AssertWith(const QuillerInfo_t* info, const char* expression, const char* log) {
    QuillerInfo_t none = QuillerInfo_t::Make(kLevelFatal, nullptr, nullptr, nullptr, 0);
    if (!info) info = &none;
    __ASSERT2(info->filename, info->line, info->func_name, expression, "%s", log ? log : "");
}

void quiller_Assert(const QuillerInfo_t* info, const char* expression, const char* log) {
    AssertWith(info, expression, log);
}

void quiller_AssertP(const QuillerInfo_t* info, const char* expression, const char* format, ...) {
    char text[4096] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    AssertWith(info, expression, text);
}

// Both ids are cached; a forked child refreshes its copies (the atfork
// handler runs on the thread that forked, the only thread of the child).
static std::atomic<int64_t> g_pid{-1};
static thread_local int64_t t_tid = -1;

static void RefreshIdsInChild() {
    g_pid.store(-1);
    t_tid = -1;
}

// Registered during static initialization; the child handler clears both caches, so the child's
// first calls ask the system again.
static const int g_atfork = pthread_atfork(nullptr, nullptr, RefreshIdsInChild);

// Relaxed order is enough: racing threads can only both call getpid and store the same value.
int64_t quiller_pid() {
    int64_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == -1) {
        pid = getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// thread_local, so each thread asks the system once and then reads its own copy.
int64_t quiller_tid() {
    if (t_tid == -1) t_tid = static_cast<int64_t>(syscall(SYS_gettid));
    return t_tid;
}

// The thread that loaded the library counts as the main thread.
static const struct MainThread {
    // Runs at load step kTamselLoadMainThread, on the thread that loads the library.
    int64_t tid = quiller_tid();
} g_main_thread TAMSEL_LOAD_STEP(kTamselLoadMainThread);

int64_t quiller_maintid() { return g_main_thread.tid; }

// A backslash is looked for first, so "a\\b/c" gives "b/c", and "x/y.cc" gives "y.cc".
const char* ExtractFileName(const char* path) {
    if (!path) return "";
    const char* sep = strrchr(path, '\\');
    if (!sep) sep = strrchr(path, '/');
    if (!sep || sep[1] == '\0') return path;
    return sep + 1;
}

// A space before any '(' restarts the name, "::" restarts it after the scope, and '(' ends it, so
// "void Foo::Bar(int)" gives "Bar". A single ':' or ']' ends the scan. When the span is shorter
// than two characters, or start has moved past end, the whole decorated name is copied. The result
// is cut to size - 1 characters.
void ExtractFunctionName(const char* func, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    if (!func) return;
    const char* start = func;
    const char* end = nullptr;
    bool seen_paren = false;
    for (const char* p = func; *p; ++p) {
        if (*p == ' ' && !seen_paren) {
            start = p + 1;
        } else if (p[0] == ':' && p[1] == ':') {
            start = p + 2;
            ++p;
        } else if (*p == ':' || *p == ']') {
            end = p;
            break;
        } else if (*p == '(') {
            seen_paren = true;
            end = p;
        }
    }
    if (!end) end = func + strlen(func);
    size_t n = end > start ? static_cast<size_t>(end - start) : 0;
    if (n < 2) {
        start = func;
        n = strlen(func);
    }
    if (n > size - 1) n = size - 1;
    memcpy(buffer, start, n);
    buffer[n] = '\0';
}

Quiller::Quiller(TLogLevel level, const char* tag, const char* file, const char* func, int line,
                 bool extra, Hook hook)
    : info_(QuillerInfo_t::Make(level, tag, file, func, line, extra)), hook_(hook) {
    message_.reserve(512);
}

// The time is stamped just before writing, not when the record was built. The hook can edit the
// record or veto it, and a filter result of 0 or less drops it; the hook runs first.
Quiller::~Quiller() {
    if (!is_assert_ && message_.empty()) return;
    info_.timeval = tamsel::comm::wallclock_now();
    if (hook_ && !hook_(info_, message_)) return;
    if (quiller_filter_t filter = quiller_GetFilter();
        filter && filter(&info_, message_.c_str()) <= 0)
        return;
    if (is_assert_)
        quiller_Assert(&info_, assert_expression_, message_.c_str());
    else
        quiller_Write(no_info_ ? nullptr : &info_, message_.c_str());
}

Quiller& Quiller::operator<<(const char* text) {
    if (!text) {
        info_.level = kLevelFatal;
        message_ +=
            "{!!! Quiller& Quiller::operator<<(const string_cast& _value): _value.str() == NULL "
            "!!!}";
        return *this;
    }
    message_ += text;
    return *this;
}

// Puts text in front of what has been built so far; repeated calls stack, the last one first.
Quiller& Quiller::operator>>(const char* text) {
    if (!text) {
        info_.level = kLevelFatal;
        message_ +=
            "{!!! Quiller& Quiller::operator>>(const string_cast& _value): _value.str() == NULL "
            "!!!}";
        return *this;
    }
    message_.insert(0, text);
    return *this;
}

Quiller& Quiller::operator()(const char* format, ...) {
    if (!format) {
        info_.level = kLevelFatal;
        message_ +=
            "{!!! Quiller& Quiller::operator()(const char* _format, ...): _format == NULL !!!}";
        return *this;
    }
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
    return *this;
}

Quiller& Quiller::VPrintf(const char* format, va_list args) {
    if (!format) {
        info_.level = kLevelFatal;
        message_ +=
            "{!!! Quiller& Quiller::operator()(const char* _format, va_list _list): _format == "
            "NULL !!!}";
        return *this;
    }
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    message_ += text;
    return *this;
}

// Moves this record's text onto the end of other's and empties this one, so this destructor writes
// nothing unless it is an assertion. Level and assertion state pass only when this level is
// higher.
Quiller& Quiller::operator>>(Quiller& other) {
    other.message_ += message_;
    message_.clear();
    if (info_.level > other.info_.level) {
        other.info_.level = info_.level;
        other.is_assert_ = is_assert_;
        other.assert_expression_ = assert_expression_;
    }
    return *this;
}

// The same move with the roles swapped: other's text ends up at the end of this one's.
Quiller& Quiller::operator<<(Quiller& other) {
    other >> *this;
    return *this;
}

// The destructor then takes the assertion path even with an empty message.
Quiller& Quiller::Assert(const char* expression) {
    is_assert_ = true;
    assert_expression_ = expression;
    return *this;
}

// Every fault the formatter reports makes the record Fatal and appends a marker naming the fault.
void Quiller::DoTypeSafeFormat(const char* format, const string_cast** args) {
    if (!format) {
        info_.level = kLevelFatal;
        message_ +=
            "{!!! Quiller& Quiller::operator()(const char* _format, ...): _format == NULL !!!}";
        return;
    }
    AppendTypeSafeFormat(
        message_, format, args, [this](TypeSafeFormatFault fault, char mode, int index) {
            info_.level = kLevelFatal;
            switch (fault) {
                case TypeSafeFormatFault::kUnknownMode:
                    message_ += std::string("{!!! void Quiller::DoTypeSafeFormat: %") + mode +
                                " not fit mode !!!}";
                    message_ += mode;
                    break;
                case TypeSafeFormatFault::kMissingArg:
                    message_ += "{!!! void Quiller::DoTypeSafeFormat: _args[" +
                                std::to_string(index) + "] == NULL !!!}";
                    break;
                case TypeSafeFormatFault::kNullText:
                    message_ += "{!!! void Quiller::DoTypeSafeFormat: _args[" +
                                std::to_string(index) + "]->str() == NULL !!!}";
                    break;
            }
        });
}
