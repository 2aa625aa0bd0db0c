// XMessage: a string builder with the record builder's operators, for texts
// that are not records. XScopeTracer: a record at the start and at the end
// of a scope, the second with the time spent in it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "quiller/quiller.h"
#include "string_cast.h"

class ZV_LW_EXPORT XMessage {
  public:
    XMessage() { message_.reserve(512); }

    XMessage& operator<<(const string_cast& value);  // a null text writes "(null)"
    XMessage& operator>>(const string_cast& value);  // puts the text in front
    XMessage& operator()(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends at most 4095 bytes of the formatted text.
    XMessage& VPrintf(const char* format, va_list args);
    // As Quiller's: "%_", "%0".."%9" and "%%"; a missing argument or a null
    // text writes "(null)", another character after "%" is copied as it is.
    void DoTypeSafeFormat(const char* format, const string_cast** args);
    template <typename... A>
    XMessage& TypeSafeFormat(const char* format, const A&... args) {
        static_assert(sizeof...(A) <= kTypeSafeFormatArgs);
        return FormatCasts(format, string_cast(args)...);
    }

    const std::string& String() const { return message_; }
    const char* c_str() const { return message_.c_str(); }

  private:
    template <typename... C>
    XMessage& FormatCasts(const char* format, const C&... casts) {
        const string_cast* args[kTypeSafeFormatArgs] = {&casts...};
        DoTypeSafeFormat(format, args);
        return *this;
    }
    std::string message_;
};

class ZV_LW_EXPORT XScopeTracer {
  public:
    // When the level is enabled: writes "-> <name> <text>" now and
    // "<- <name> +<ms>, <exit text>" when the tracer goes, each through the
    // record front's filter.
    XScopeTracer(TLogLevel level, const char* tag, const char* name, const char* file,
                 const char* func, int line, const char* text);
    ~XScopeTracer();
    XScopeTracer(const XScopeTracer&) = delete;
    XScopeTracer& operator=(const XScopeTracer&) = delete;

    // The text of the closing record.
    void Exit(const std::string& text) { exit_text_ = text; }

  private:
    void Write(const char* text);

    bool enabled_;
    QuillerInfo_t info_;
    std::string name_;
    uint64_t start_ms_ = 0;
    std::string exit_text_;
};
