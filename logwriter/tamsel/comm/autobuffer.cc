/*
 * Implements AutoBuffer on one malloc'd block. FitSize grows the block by realloc in whole units
 * and zeroes the new bytes. Every write goes through FitSize before copying and then raises
 * length_. Reads and seeks stay within length_, and the cursor calls move pos_ after they write or
 * read. Attach and Detach hand ownership of the block in and out.
 */
#include "tamsel/comm/autobuffer.h"
#include "tamsel/comm/platform/load_order.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

const AutoBuffer KNullAtuoBuffer TAMSEL_LOAD_STEP(kTamselLoadNullBuffer)(128);

// A unit of 0 becomes 128, which keeps the rounding in FitSize from dividing by zero.
AutoBuffer::AutoBuffer(size_t unit) : unit_(unit ? unit : 128) {}

AutoBuffer::AutoBuffer(const void* data, size_t len, size_t unit) : unit_(unit ? unit : 128) {
    Write(0, data, len);
}

AutoBuffer::~AutoBuffer() { Reset(); }

void AutoBuffer::FitSize(size_t len) {
    if (len <= capacity_) return;
    ASSERT2(len <= 50 * 1024 * 1024, "_len <= 50 * 1024 * 1024, %zu", len);
    // Rounds up to a whole number of units: unit 128 and len 300 give 384.
    size_t cap = (len + unit_ - 1) / unit_ * unit_;
    void* p = realloc(data_, cap);
    // On failure the old block is freed and the buffer is left empty, so callers find capacity_
    // below what they asked for.
    if (!p) {
        ASSERT2(p, "realloc(%zu) failed", cap);
        free(data_);
        data_ = nullptr;
        pos_ = 0;
        length_ = 0;
        capacity_ = 0;
        return;
    }
    data_ = static_cast<unsigned char*>(p);
    // Only the newly gained bytes are zeroed; bytes past length_ inside the old capacity keep what
    // they held.
    memset(data_ + capacity_, 0, cap - capacity_);
    capacity_ = cap;
}

void AutoBuffer::AllocWrite(size_t len, bool change_length) {
    size_t need = static_cast<size_t>(pos_) + len;
    FitSize(need);
    if (change_length && capacity_ >= need && need > length_) length_ = need;
}

void AutoBuffer::AddCapacity(size_t n) { FitSize(capacity_ + n); }

void AutoBuffer::Write(const void* data, size_t len) {
    Write(pos_, data, len);
    Seek(static_cast<off_t>(len), ESeekCur);
}

void AutoBuffer::Write(off_t pos, const void* data, size_t len) {
    // A negative position, or a null source with a nonzero length, asserts and writes nothing.
    if (pos < 0 || (len && !data)) {
        ASSERT2(pos >= 0 && (data || !len), "pos:%jd", static_cast<intmax_t>(pos));
        return;
    }
    size_t need = static_cast<size_t>(pos) + len;
    FitSize(need);
    if (capacity_ < need) return;
    if (len) memcpy(data_ + pos, data, len);
    if (need > length_) length_ = need;
}

void AutoBuffer::Write(off_t& pos, const void* data, size_t len, bool advance) {
    Write(pos, data, len);
    if (advance) pos += static_cast<off_t>(len);
}

void AutoBuffer::Write(TSeek origin, const void* data, size_t len) {
    off_t pos = origin == ESeekStart ? 0 : origin == ESeekCur ? pos_ : static_cast<off_t>(length_);
    Write(pos, data, len);
}

void AutoBuffer::Write(const AutoBuffer& other) { Write(other.Ptr(), other.Length()); }

size_t AutoBuffer::Read(void* data, size_t len) {
    size_t n = Read(pos_, data, len);
    Seek(static_cast<off_t>(n), ESeekCur);
    return n;
}

size_t AutoBuffer::Read(off_t pos, void* data, size_t len) const {
    // Reads stop at length_. With length 10, Read(7, buf, 8) copies 3 bytes; a position at or past
    // the end gives 0.
    if (!data || pos < 0 || static_cast<size_t>(pos) >= length_) return 0;
    size_t n = length_ - static_cast<size_t>(pos);
    if (n > len) n = len;
    memcpy(data, data_ + pos, n);
    return n;
}

size_t AutoBuffer::Read(AutoBuffer& out, size_t len) {
    size_t n = PosLength() < len ? PosLength() : len;
    out.Write(PosPtr(), n);
    Seek(static_cast<off_t>(n), ESeekCur);
    return n;
}

void AutoBuffer::Seek(off_t offset, TSeek origin) {
    off_t base;
    switch (origin) {
        case ESeekStart:
            base = 0;
            break;
        case ESeekCur:
            base = pos_;
            break;
        case ESeekEnd:
            base = static_cast<off_t>(length_);
            break;
        default:
            ASSERT2(false, "origin:%d", static_cast<int>(origin));
            return;
    }
    // The result is clamped to [0, length_]. With length 10, Seek(-3, ESeekEnd) gives 7 and
    // Seek(5, ESeekEnd) gives 10.
    off_t pos = base + offset;
    if (pos < 0) pos = 0;
    if (static_cast<size_t>(pos) > length_) pos = static_cast<off_t>(length_);
    pos_ = pos;
}

void AutoBuffer::Length(off_t pos, size_t len) {
    ASSERT2(0 <= pos && static_cast<size_t>(pos) <= len && len <= capacity_,
            "pos:%jd len:%zu capacity:%zu", static_cast<intmax_t>(pos), len, capacity_);
    // len is cut to capacity_ even when the assertion fails, and Seek then clamps pos to the new
    // length.
    length_ = len <= capacity_ ? len : capacity_;
    Seek(pos, ESeekStart);
}

void AutoBuffer::Move(off_t n) {
    if (n > 0) {
        size_t old = length_;
        FitSize(old + static_cast<size_t>(n));
        if (capacity_ < old + static_cast<size_t>(n)) return;
        memmove(data_ + n, data_, old);
        memset(data_, 0, static_cast<size_t>(n));
        length_ = old + static_cast<size_t>(n);
    } else if (n < 0) {
        size_t drop = static_cast<size_t>(-n);
        if (drop > length_) drop = length_;
        memmove(data_, data_ + drop, length_ - drop);
        length_ -= drop;
        // pos_ shifts down with the content and stops at 0: with length 10 and pos 5, Move(-3)
        // gives length 7 and pos 2.
        pos_ = pos_ > static_cast<off_t>(drop) ? pos_ - static_cast<off_t>(drop) : 0;
    }
}

void AutoBuffer::Attach(void* data, size_t len) {
    Reset();
    data_ = static_cast<unsigned char*>(data);
    // The block is later released with free, so it must come from malloc or realloc.
    length_ = capacity_ = len;
}

void AutoBuffer::Attach(AutoBuffer& other) {
    Reset();
    data_ = other.data_;
    pos_ = other.pos_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.pos_ = 0;
    other.length_ = other.capacity_ = 0;
}

// The caller takes the block and must free it; the buffer is left empty.
void* AutoBuffer::Detach(size_t* len) {
    void* p = data_;
    if (len) *len = length_;
    data_ = nullptr;
    pos_ = 0;
    length_ = capacity_ = 0;
    return p;
}

void AutoBuffer::Reset() {
    free(data_);
    data_ = nullptr;
    pos_ = 0;
    length_ = capacity_ = 0;
}

void* AutoBuffer::Ptr(off_t offset) { return data_ ? data_ + offset : nullptr; }
const void* AutoBuffer::Ptr(off_t offset) const { return data_ ? data_ + offset : nullptr; }
void* AutoBuffer::PosPtr() { return data_ ? data_ + pos_ : nullptr; }
