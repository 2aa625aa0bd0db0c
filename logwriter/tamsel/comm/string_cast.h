// string_cast: the text of one value, for the record builders (Quiller,
// XMessage) and their type-safe formats. A text argument is held by
// pointer (it must outlive the cast); numbers, booleans, characters and
// pointers are written into the cast's own buffer.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "assert/__assert.h"

// Writes value in base 2 to 36 into buffer ("-" first for a negative value)
// and returns buffer; another base writes "itoa err". The buffer holds at
// least 66 bytes.
ZV_LW_EXPORT char* string_cast_itoa(int64_t value, char* buffer, int base = 10, bool upper = false);
ZV_LW_EXPORT char* string_cast_itoa(uint64_t value, char* buffer, int base = 10,
                                    bool upper = false);

class ZV_LW_EXPORT string_cast {
  public:
    string_cast(const char* text) : str_(text) {}
    string_cast(const std::string& text) : str_(text.c_str()) {}
    string_cast(bool value) : str_(value ? "true" : "false") {}
    string_cast(char value) : str_(buf_) {
        buf_[0] = value;
        buf_[1] = '\0';
    }
    template <typename T,
              typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>>>
    string_cast(T value) : str_(buf_) {
        if constexpr (std::is_signed_v<T>)
            string_cast_itoa(static_cast<int64_t>(value), buf_);
        else
            string_cast_itoa(static_cast<uint64_t>(value), buf_);
    }
    string_cast(double value);
    string_cast(const void* pointer);
    string_cast(const string_cast& other);
    string_cast& operator=(const string_cast& other);

    // The text; null when a null text was given.
    const char* str() const { return str_; }

  private:
    const char* str_;
    char buf_[72] = {};
};
