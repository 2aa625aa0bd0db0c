/*
 * Turns integers, doubles and pointers into the text a string_cast holds: both string_cast_itoa
 * overloads reduce to WriteDigits on an unsigned magnitude plus a sign flag, and the other
 * constructors print into the cast's own buffer, which a copy must point back at itself.
 */
#include "tamsel/comm/string_cast.h"

#include <cstdio>
#include <cstring>

// Digits come out least significant first into tmp and are copied back reversed, so 26 in base 16
// leaves "a1" in tmp and "1a" in buffer. The do-while writes "0" for zero, and 64 binary digits
// fill tmp.
static char* WriteDigits(uint64_t value, bool negative, char* buffer, int base, bool upper) {
    if (base < 2 || base > 36) {
        strcpy(buffer, "itoa err");
        return buffer;
    }
    const char* digits = upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               : "0123456789abcdefghijklmnopqrstuvwxyz";
    char tmp[66];
    int n = 0;
    do {
        tmp[n++] = digits[value % static_cast<uint64_t>(base)];
        value /= static_cast<uint64_t>(base);
    } while (value);
    char* p = buffer;
    if (negative) *p++ = '-';
    while (n) *p++ = tmp[--n];
    *p = '\0';
    return buffer;
}

char* string_cast_itoa(int64_t value, char* buffer, int base, bool upper) {
    // The magnitude of INT64_MIN fits only unsigned.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return WriteDigits(magnitude, value < 0, buffer, base, upper);
}

char* string_cast_itoa(uint64_t value, char* buffer, int base, bool upper) {
    return WriteDigits(value, false, buffer, base, upper);
}

string_cast::string_cast(double value) : str_(buf_) { snprintf(buf_, sizeof(buf_), "%g", value); }

string_cast::string_cast(const void* pointer) : str_(buf_) {
    snprintf(buf_, sizeof(buf_), "%p", pointer);
}

string_cast::string_cast(const string_cast& other) { *this = other; }

string_cast& string_cast::operator=(const string_cast& other) {
    memcpy(buf_, other.buf_, sizeof(buf_));
    // A text held in the other's buffer is now held in this one.
    str_ = other.str_ == other.buf_ ? buf_ : other.str_;
    return *this;
}
