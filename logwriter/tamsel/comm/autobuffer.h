// AutoBuffer: an owning, growable byte buffer with a position. Not
// thread-safe; its owner locks it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "assert/__assert.h"

// Keeps pos_ <= length_ <= capacity_. Bytes [0, length_) are content, pos_ is the cursor for the
// unpositioned Read and Write, and the capacity grows in multiples of unit_.
class ZV_LW_EXPORT AutoBuffer {
  public:
    enum TSeek { ESeekStart = 0, ESeekCur = 1, ESeekEnd = 2 };

    explicit AutoBuffer(size_t unit = 128);
    AutoBuffer(const void* data, size_t len, size_t unit = 128);
    ~AutoBuffer();
    AutoBuffer(const AutoBuffer&) = delete;
    AutoBuffer& operator=(const AutoBuffer&) = delete;

    // Reserves len bytes at pos_ without copying anything, and extends length_ unless
    // change_length is false.
    void AllocWrite(size_t len, bool change_length = true);
    void AddCapacity(size_t n);

    void Write(const void* data, size_t len);
    void Write(off_t pos, const void* data, size_t len);
    // Writes at pos and, when advance is set, moves the caller's pos past the bytes; the buffer's
    // own pos_ is untouched.
    void Write(off_t& pos, const void* data, size_t len, bool advance);
    void Write(TSeek origin, const void* data, size_t len);
    void Write(const AutoBuffer& other);

    size_t Read(void* data, size_t len);
    size_t Read(off_t pos, void* data, size_t len) const;
    size_t Read(AutoBuffer& out, size_t len);

    void Seek(off_t offset, TSeek origin);
    void Length(off_t pos, size_t len);
    // n > 0: shift the content up by n bytes, zeroing the front;
    // n <= 0: drop the first -n bytes.
    void Move(off_t n);

    void Attach(void* data, size_t len);
    // Takes other's block, position and sizes and leaves other empty; unit_ stays this buffer's
    // own.
    void Attach(AutoBuffer& other);
    void* Detach(size_t* len = nullptr);
    void Reset();

    void* Ptr(off_t offset = 0);
    const void* Ptr(off_t offset = 0) const;
    void* PosPtr();
    off_t Pos() const { return pos_; }
    size_t PosLength() const { return length_ - static_cast<size_t>(pos_); }
    size_t Length() const { return length_; }
    size_t Capacity() const { return capacity_; }

  private:
    void FitSize(size_t len);

    unsigned char* data_ = nullptr;
    off_t pos_ = 0;
    size_t length_ = 0;
    size_t capacity_ = 0;
    size_t unit_;
};

ZV_LW_EXPORT extern const AutoBuffer KNullAtuoBuffer;
