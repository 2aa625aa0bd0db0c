// Assertion path of the log writer's base library. A failed check writes a
// Fatal record through the record front and returns: the program goes on.
// Safe from any thread.
#pragma once

#include <cstdarg>

#define ZV_LW_EXPORT __attribute__((visibility("default")))

extern "C" {
ZV_LW_EXPORT void __ASSERT(const char* file, int line, const char* func, const char* expression);
ZV_LW_EXPORT void __ASSERT2(const char* file, int line, const char* func, const char* expression,
                            const char* format, ...) __attribute__((format(printf, 5, 6)));
ZV_LW_EXPORT void __ASSERTV2(const char* file, int line, const char* func, const char* expression,
                             const char* format, va_list args);
}

#define ASSERT(e) ((e) ? (void)0 : __ASSERT(__FILE__, __LINE__, __func__, #e))
#define ASSERT2(e, fmt, ...) \
    ((e) ? (void)0 : __ASSERT2(__FILE__, __LINE__, __func__, #e, fmt, ##__VA_ARGS__))
