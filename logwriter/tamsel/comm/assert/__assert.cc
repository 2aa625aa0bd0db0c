/*
 * Formats a failed assertion as "[ASSERT(expression)]" followed by an optional printf-style
 * message. It writes the result as one Fatal record tagged "tamsel::comm", carrying the process,
 * thread and main-thread ids. The three entry points differ only in how the message arguments
 * arrive.
 */
#include "tamsel/comm/assert/__assert.h"

#include <cstdio>

#include "tamsel/comm/quiller/quiller.h"
#include "tamsel/comm/time_utils.h"

static void WriteAssert(const char* file, int line, const char* func, const char* expression,
                        const char* format, va_list args) {
    char text[4096];
    int n = snprintf(text, sizeof(text), "[ASSERT(%s)]", expression ? expression : "");
    if (n < 0) {
        snprintf(text, sizeof(text), "[ASSERT] FAILED!!!");
    } else if (format && static_cast<size_t>(n) < sizeof(text)) {
        int m = vsnprintf(text + n, sizeof(text) - n, format, args);
        if (m < 0) snprintf(text + n, sizeof(text) - n, "[ASSERT2] FAILED!!!");
    }
    QuillerInfo_t info = QuillerInfo_t::Make(kLevelFatal, "tamsel::comm", file, func, line);
    info.timeval = tamsel::comm::wallclock_now();
    info.pid = quiller_pid();
    info.tid = quiller_tid();
    info.maintid = quiller_maintid();
    quiller_Write(&info, text);
}

void __ASSERT(const char* file, int line, const char* func, const char* expression) {
    // The zeroed va_list is never read, because the format passed with it is null.
    va_list none{};
    WriteAssert(file, line, func, expression, nullptr, none);
}

void __ASSERT2(const char* file, int line, const char* func, const char* expression,
               const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteAssert(file, line, func, expression, format, args);
    va_end(args);
}

void __ASSERTV2(const char* file, int line, const char* func, const char* expression,
                const char* format, va_list args) {
    WriteAssert(file, line, func, expression, format, args);
}
