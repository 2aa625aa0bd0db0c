// zv_string: growable NUL-terminated text, embedded by value in its owner.
// Not thread-safe; growth is always to the exact size needed.
#pragma once

#include <cstdint>

struct zv_string {
    char *data;    // NUL-terminated, or none when empty
    uint64_t len;  // without the NUL
    uint64_t size; // bytes allocated for data, 0 when none
};

void zv_string_init(zv_string *s);
void zv_string_destroy(zv_string *s);
void zv_string_from_cstr(zv_string *s, const char *text);
void zv_string_from_cstr_len(zv_string *s, const char *source, uint64_t n);
void zv_string_from_format(zv_string *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void zv_string_append(zv_string *s, const char *text);
void zv_string_append_format(zv_string *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
