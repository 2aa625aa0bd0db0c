/*
 * Implements mpq_str on the C heap. Every growth goes through mpq_str_append, which keeps a NUL
 * after the len bytes; mpq_str_new and mpq_str_setto are built on it.
 */
#include "mpq/support/mpq_str.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct mpq_str *mpq_str_new(const char *bytes, size_t len) {
    struct mpq_str *s = static_cast<struct mpq_str *>(calloc(1, sizeof(*s)));
    if (!s) return nullptr;
    // NULL bytes or a zero length skip the append and leave the calloc-zeroed empty string.
    if (bytes && len > 0 && mpq_str_append(s, bytes, len) != 0) {
        free(s);
        return nullptr;
    }
    return s;
}

int mpq_str_append(struct mpq_str *s, const char *bytes, size_t len) {
    // Nothing to add keeps an empty string empty (NULL data).
    if (len == 0) return 0;
    // Rejects NULL data, and any length where len + 1 added to the current length would wrap
    // size_t.
    if (!bytes || len > SIZE_MAX - 1 - s->len) {
        errno = EINVAL;
        return -1;
    }
    // realloc of a NULL pointer allocates fresh, so an empty string grows the same way a filled
    // one does.
    char *p = static_cast<char *>(realloc(s->str, s->len + len + 1));
    // On failure realloc keeps the old block, so the string is left as it was.
    if (!p) return -1;
    memcpy(p + s->len, bytes, len);
    p[s->len + len] = '\0';
    s->str = p;
    s->len += len;
    return 0;
}

int mpq_str_setto(struct mpq_str *s, const char *bytes, size_t len) {
    // Copy before freeing: the old data stays intact on failure, and bytes
    // may point into it.
    struct mpq_str fresh = {nullptr, 0};
    if (mpq_str_append(&fresh, bytes, len) != 0) return -1;
    free(s->str);
    *s = fresh;
    return 0;
}

void mpq_str_d(struct mpq_str *s) {
    if (!s) return;
    free(s->str);
    s->str = nullptr;
    s->len = 0;
}

void mpq_str_delete(struct mpq_str *s) {
    mpq_str_d(s);
    free(s);
}

char *mpq_str_prealloc(struct mpq_str *s, size_t len) {
    // Rejects SIZE_MAX, because len + 1 would wrap to 0.
    if (len == SIZE_MAX) return nullptr;
    char *p = static_cast<char *>(malloc(len + 1));
    if (p) s->str = p;
    return p;
}

int mpq_str_bcmp(const struct mpq_str *a, const struct mpq_str *b) {
    size_t n = a->len < b->len ? a->len : b->len;
    if (n > 0) {
        int r = memcmp(a->str, b->str, n);
        if (r != 0) return r;
    }
    // Yields -1, 0 or 1. Example: "ab" against "abc" matches over 2 bytes, so the shorter string
    // is less and the result is -1.
    return (a->len > b->len) - (a->len < b->len);
}

struct mpq_str *mpq_str_copy(struct mpq_str *dst, const struct mpq_str *src) {
    // An empty source gives dst empty data without allocating.
    if (src->len == 0) {
        dst->str = nullptr;
        dst->len = 0;
        return dst;
    }
    char *p = static_cast<char *>(malloc(src->len + 1));
    if (!p) return nullptr;
    memcpy(p, src->str, src->len);
    p[src->len] = '\0';
    dst->str = p;
    dst->len = src->len;
    return dst;
}
