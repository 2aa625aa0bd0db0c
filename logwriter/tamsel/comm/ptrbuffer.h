// PtrBuffer: a non-owning view of a fixed area with a position and a
// length up to the area's maximum. Not thread-safe; its owner locks it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "assert/__assert.h"

class ZV_LW_EXPORT PtrBuffer {
  public:
    enum TSeek { ESeekStart = 0, ESeekCur = 1, ESeekEnd = 2 };

    PtrBuffer() = default;
    PtrBuffer(void* ptr, size_t len, size_t max);
    PtrBuffer(void* ptr, size_t len);

    void Attach(void* ptr, size_t len, size_t max);
    void Attach(void* ptr, size_t len);
    void Reset();

    void Write(const void* data, size_t len);
    void Write(const void* data, size_t len, off_t pos);
    size_t Read(void* data, size_t len);
    size_t Read(void* data, size_t len, off_t pos) const;
    void Seek(off_t offset, TSeek origin);
    void Length(off_t pos, size_t len);

    void* Ptr() { return ptr_; }
    const void* Ptr() const { return ptr_; }
    void* PosPtr() { return ptr_ ? static_cast<unsigned char*>(ptr_) + pos_ : nullptr; }
    off_t Pos() const { return pos_; }
    size_t PosLength() const { return length_ - static_cast<size_t>(pos_); }
    size_t Length() const { return length_; }
    size_t MaxLength() const { return max_length_; }

  private:
    void* ptr_ = nullptr;
    off_t pos_ = 0;
    size_t length_ = 0;
    size_t max_length_ = 0;
};

ZV_LW_EXPORT extern const PtrBuffer KNullPtrBuffer;
