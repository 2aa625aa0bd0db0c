// Record front of the log writer: one record per log call (QuillerInfo_t),
// a process-wide level, filter and appender function, and the Quiller record
// builder whose destructor writes. The appender installs itself with
// quiller_SetAppender when it opens. Level, filter and appender are plain
// process-wide values set at configuration time; writing is safe from any
// thread.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "../assert/__assert.h"
#include "../string_cast.h"

// Arguments a type-safe format takes at most; DoTypeSafeFormat reads this
// many entries, null past the last argument.
inline constexpr int kTypeSafeFormatArgs = 16;

enum TLogLevel : int {
    kLevelVerbose = 0,
    kLevelDebug = 1,
    kLevelInfo = 2,
    kLevelWarn = 3,
    kLevelError = 4,
    kLevelFatal = 5,
    kLevelNone = 6,
};

struct QuillerInfo_t {
    TLogLevel level;
    const char* tag;
    const char* filename;
    const char* func_name;
    int line;
    struct timeval timeval;
    int64_t pid;
    int64_t tid;
    int64_t maintid;
    bool traceLog;

    static QuillerInfo_t Make(TLogLevel level, const char* tag, const char* file, const char* func,
                              int line, bool extra = false) {
        return QuillerInfo_t{level, tag, file, func, line, {0, 0}, -1, -1, -1, extra};
    }
};

using quiller_appender_t = void (*)(const QuillerInfo_t* info, const char* log);
using quiller_filter_t = int (*)(QuillerInfo_t* info, const char* log);

extern "C" {
ZV_LW_EXPORT void quiller_SetLevel(TLogLevel level);
ZV_LW_EXPORT TLogLevel quiller_Level();
ZV_LW_EXPORT bool quiller_IsEnabledFor(TLogLevel level);
ZV_LW_EXPORT void quiller_SetAppender(quiller_appender_t appender);
ZV_LW_EXPORT void quiller_SetFilter(quiller_filter_t filter);
ZV_LW_EXPORT quiller_filter_t quiller_GetFilter();
ZV_LW_EXPORT void quiller_Write(const QuillerInfo_t* info, const char* log);
ZV_LW_EXPORT void quiller_VPrint(const QuillerInfo_t* info, const char* format, va_list args);
ZV_LW_EXPORT void quiller_Print(const QuillerInfo_t* info, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
ZV_LW_EXPORT void quiller_Assert(const QuillerInfo_t* info, const char* expression,
                                 const char* log);
ZV_LW_EXPORT void quiller_AssertP(const QuillerInfo_t* info, const char* expression,
                                  const char* format, ...) __attribute__((format(printf, 3, 4)));

ZV_LW_EXPORT int64_t quiller_pid();
ZV_LW_EXPORT int64_t quiller_tid();
ZV_LW_EXPORT int64_t quiller_maintid();
}

// The part of a path after its last backslash, else its last slash; the
// whole path when the separator is its last character; "" for null.
ZV_LW_EXPORT const char* ExtractFileName(const char* path);
// Short name of a decorated function name ("int a::b(int)" -> "b").
ZV_LW_EXPORT void ExtractFunctionName(const char* func, char* buffer, size_t size);

// One record being built. The destructor writes it when it is an assertion
// or its message is not empty.
class ZV_LW_EXPORT Quiller {
  public:
    using Hook = bool (*)(QuillerInfo_t& info, std::string& log);

    Quiller(TLogLevel level = kLevelInfo, const char* tag = nullptr, const char* file = nullptr,
            const char* func = nullptr, int line = 0, bool extra = false, Hook hook = nullptr);
    ~Quiller();
    Quiller(const Quiller&) = delete;
    Quiller& operator=(const Quiller&) = delete;

    Quiller& operator<<(const char* text);
    Quiller& operator<<(const std::string& text) { return *this << text.c_str(); }
    Quiller& operator<<(const string_cast& value) { return *this << value.str(); }
    Quiller& operator>>(const char* text);  // puts the text in front
    Quiller& operator>>(const string_cast& value) { return *this >> value.str(); }
    Quiller& operator()(const char* format, ...) __attribute__((format(printf, 2, 3)));
    Quiller& VPrintf(const char* format, va_list args);
    Quiller& operator>>(Quiller& other);
    Quiller& operator<<(Quiller& other);
    Quiller& Assert(const char* expression);
    // Appends the format with "%_" taking the next argument, "%0".."%9" the
    // argument of that number and "%%" a percent sign. A missing argument, a
    // null text or another character after "%" is marked in the text and
    // makes the record Fatal.
    void DoTypeSafeFormat(const char* format, const string_cast** args);
    template <typename... A>
    Quiller& TypeSafeFormat(const char* format, const A&... args) {
        static_assert(sizeof...(A) <= kTypeSafeFormatArgs);
        return FormatCasts(format, string_cast(args)...);
    }
    // Writes the record without its QuillerInfo_t (the body line only).
    Quiller& WithoutInfo() {
        no_info_ = true;
        return *this;
    }

    const std::string& Message() const { return message_; }
    QuillerInfo_t& Info() { return info_; }

  private:
    template <typename... C>
    Quiller& FormatCasts(const char* format, const C&... casts) {
        const string_cast* args[kTypeSafeFormatArgs] = {&casts...};
        DoTypeSafeFormat(format, args);
        return *this;
    }

    QuillerInfo_t info_;
    std::string message_;
    bool is_assert_ = false;
    const char* assert_expression_ = nullptr;
    Hook hook_;
    bool no_info_ = false;
};
