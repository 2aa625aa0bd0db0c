/*
 * Manages a heap buffer of text together with its length and allocated size. The setters build a
 * new buffer and free the old one only after the allocation succeeds, so a failed allocation
 * leaves the string as it was. Appends grow the buffer through reserve_exact to the exact new
 * size. Formatted text is measured with a first vsnprintf, then written in place by a second.
 */
#include "utils/zv_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void zv_string_init(zv_string *s) {
    if (!s) return;
    s->data = nullptr;
    s->len = 0;
    s->size = 0;
}

void zv_string_destroy(zv_string *s) {
    if (!s) return;
    free(s->data);
    zv_string_init(s);
}

// Makes room for `need` bytes (NUL included); the buffer grows to exactly that.
static bool reserve_exact(zv_string *s, uint64_t need) {
    // Never shrinks; when size is 0 and data is null, realloc acts as malloc.
    if (need <= s->size) return true;
    char *p = static_cast<char *>(realloc(s->data, need));
    if (!p) return false;
    s->data = p;
    s->size = need;
    return true;
}

void zv_string_from_cstr(zv_string *s, const char *text) {
    if (!s || !text) return;
    size_t n = strlen(text);
    char *p = static_cast<char *>(malloc(n + 1));
    if (!p) return;
    memcpy(p, text, n + 1);
    free(s->data);
    s->data = p;
    s->len = n;
    s->size = n + 1;
}

void zv_string_from_cstr_len(zv_string *s, const char *source, uint64_t n) {
    if (!s || !source) return;
    // calloc zero-fills, so the byte at offset n is a NUL whatever strncpy copies.
    char *p = static_cast<char *>(calloc(1, n + 1));
    if (!p) return;
    strncpy(p, source, n);
    free(s->data);
    s->data = p;
    s->len = n;
    s->size = n + 1;
}

static void append_vformat(zv_string *s, const char *format, va_list ap) {
    va_list measure;
    // The measuring call uses up its own va_list, so ap stays usable for the write.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return;
    // Example: len 5, size 6, n 3: 8 >= 6, so the buffer grows to 9, and the text plus NUL lands
    // at offsets 5 to 8.
    if (s->len + n >= s->size && !reserve_exact(s, s->len + n + 1)) return;
    vsnprintf(s->data + s->len, s->size - s->len, format, ap);
    s->len += n;
}

void zv_string_from_format(zv_string *s, const char *format, ...) {
    if (!s || !format) return;
    // Clearing sets len to 0 so the format starts the string afresh; an already empty string keeps
    // any buffer it has.
    if (s->len > 0) zv_string_destroy(s);
    va_list ap;
    va_start(ap, format);
    append_vformat(s, format, ap);
    va_end(ap);
}

void zv_string_append(zv_string *s, const char *text) {
    if (!s || !text) return;
    size_t n = strlen(text);
    // Appending empty text to an empty string still allocates one byte for the NUL.
    if (!reserve_exact(s, s->len + n + 1)) return;
    memcpy(s->data + s->len, text, n + 1);
    s->len += n;
}

void zv_string_append_format(zv_string *s, const char *format, ...) {
    if (!s || !format) return;
    va_list ap;
    va_start(ap, format);
    append_vformat(s, format, ap);
    va_end(ap);
}
