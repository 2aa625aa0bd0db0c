// mpq_str: a heap string for handshake tags, certificates and the cached
// server configuration. A set data pointer always points to len bytes and a
// NUL, so the data reads as a C string too; an empty string has str NULL and
// len 0. The record owns its data. Engine-loop thread only.
#pragma once

#include <cstddef>

struct mpq_str {
    char *str;
    size_t len;
};

// A new record holding a copy; NULL bytes or length 0 give an empty string.
// NULL when memory runs out.
struct mpq_str *mpq_str_new(const char *bytes, size_t len);

// Appends a copy of the bytes. 0, or -1 when memory runs out (string unchanged).
int mpq_str_append(struct mpq_str *s, const char *bytes, size_t len);

// Replaces the contents by a copy of the bytes (which may point into s).
// 0, or -1 when memory runs out (string unchanged).
int mpq_str_setto(struct mpq_str *s, const char *bytes, size_t len);

// Frees the data and leaves the string empty; accepts NULL.
void mpq_str_d(struct mpq_str *s);
// mpq_str_d, then frees the record; accepts NULL.
void mpq_str_delete(struct mpq_str *s);

// Makes a fresh block of len + 1 bytes the data and returns it (NULL when
// memory runs out). Neither the length nor the contents are set and earlier
// data is not freed: empty the string first and set len afterwards.
char *mpq_str_prealloc(struct mpq_str *s, size_t len);

// memcmp over the shorter length; when equal, the longer string is greater.
int mpq_str_bcmp(const struct mpq_str *a, const struct mpq_str *b);

// Gives dst a fresh copy of src (dst's earlier data is not freed). Returns
// dst, or NULL when memory runs out (dst unchanged).
struct mpq_str *mpq_str_copy(struct mpq_str *dst, const struct mpq_str *src);
