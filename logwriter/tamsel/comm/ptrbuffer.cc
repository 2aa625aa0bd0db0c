/*
 * Reads and writes a caller-owned area through a position and a used length. Every operation
 * clamps instead of failing: lengths to max_length_, positions to 0 through length_. Nothing is
 * freed or allocated.
 */
#include "tamsel/comm/ptrbuffer.h"

#include <cstdint>
#include <cstring>

const PtrBuffer KNullPtrBuffer;

PtrBuffer::PtrBuffer(void* ptr, size_t len, size_t max) { Attach(ptr, len, max); }
PtrBuffer::PtrBuffer(void* ptr, size_t len) { Attach(ptr, len); }

// A length over max is asserted and then cut to max, so length_ <= max_length_ holds even when the
// assert does not stop the call.
void PtrBuffer::Attach(void* ptr, size_t len, size_t max) {
    ASSERT2(len <= max, "len:%zu max:%zu", len, max);
    ptr_ = ptr;
    max_length_ = max;
    length_ = len <= max ? len : max;
    pos_ = 0;
}

void PtrBuffer::Attach(void* ptr, size_t len) { Attach(ptr, len, len); }

void PtrBuffer::Reset() {
    ptr_ = nullptr;
    pos_ = 0;
    length_ = max_length_ = 0;
}

// Advances by len rather than by the bytes copied. Seek's clamp to length_ keeps the position
// inside, e.g. writing 6 bytes at position 4 of an 8-byte area copies 4 and leaves the position at
// 8.
void PtrBuffer::Write(const void* data, size_t len) {
    Write(data, len, pos_);
    Seek(static_cast<off_t>(len), ESeekCur);
}

// A write may start at length_ but not past it, so the used area never gets gaps. Bytes beyond
// max_length_ are dropped, and length_ grows only to the end of what was copied.
void PtrBuffer::Write(const void* data, size_t len, off_t pos) {
    if (!data || pos < 0 || static_cast<size_t>(pos) > length_) {
        ASSERT2(data && pos >= 0 && static_cast<size_t>(pos) <= length_, "pos:%jd length:%zu",
                static_cast<intmax_t>(pos), length_);
        return;
    }
    size_t room = max_length_ - static_cast<size_t>(pos);
    size_t n = len < room ? len : room;
    memcpy(static_cast<unsigned char*>(ptr_) + pos, data, n);
    if (static_cast<size_t>(pos) + n > length_) length_ = static_cast<size_t>(pos) + n;
}

size_t PtrBuffer::Read(void* data, size_t len) {
    size_t n = Read(data, len, pos_);
    Seek(static_cast<off_t>(n), ESeekCur);
    return n;
}

// Reads only up to length_, not max_length_; a position at or past length_ gives 0.
size_t PtrBuffer::Read(void* data, size_t len, off_t pos) const {
    if (!data || pos < 0 || static_cast<size_t>(pos) >= length_) return 0;
    size_t n = length_ - static_cast<size_t>(pos);
    if (n > len) n = len;
    memcpy(data, static_cast<const unsigned char*>(ptr_) + pos, n);
    return n;
}

// From ESeekEnd the base is length_, so only negative offsets move the position; the result is
// clamped to 0 through length_.
void PtrBuffer::Seek(off_t offset, TSeek origin) {
    off_t base = origin == ESeekStart ? 0 : origin == ESeekCur ? pos_ : static_cast<off_t>(length_);
    off_t pos = base + offset;
    if (pos < 0) pos = 0;
    if (static_cast<size_t>(pos) > length_) pos = static_cast<off_t>(length_);
    pos_ = pos;
}

void PtrBuffer::Length(off_t pos, size_t len) {
    ASSERT2(len <= max_length_, "len:%zu max:%zu", len, max_length_);
    length_ = len <= max_length_ ? len : max_length_;
    ASSERT2(pos >= 0 && static_cast<size_t>(pos) <= length_, "pos:%jd", static_cast<intmax_t>(pos));
    Seek(pos, ESeekStart);
}
