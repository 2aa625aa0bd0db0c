#include <zlib.h>

#include <cstring>

#include "tamsel/quill/src/log_base_buffer.h"

struct LogZlibBuffer::Stream {
    z_stream z;
};

LogZlibBuffer::LogZlibBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey)
    : LogBaseBuffer(pbuffer, len, is_compress, pubkey), stream_(new Stream) {
    memset(&stream_->z, 0, sizeof(stream_->z));
}

LogZlibBuffer::~LogZlibBuffer() {
    if (stream_open_) deflateEnd(&stream_->z);
    delete stream_;
}

bool LogZlibBuffer::__Reset() {
    if (!LogBaseBuffer::__Reset()) return false;
    if (!is_compress_) return true;
    if (stream_open_) deflateEnd(&stream_->z);
    memset(&stream_->z, 0, sizeof(stream_->z));
    stream_open_ =
        deflateInit2(&stream_->z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    return stream_open_;
}

long LogZlibBuffer::Compress(const void* src, size_t in_len, void* dst, size_t out_len) {
    if (!stream_open_) return -1;
    z_stream& z = stream_->z;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    z.avail_in = static_cast<uInt>(in_len);
    z.next_out = static_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(out_len);
    int ret = deflate(&z, Z_SYNC_FLUSH);
    if (ret != Z_OK && ret != Z_BUF_ERROR) return -1;
    // No room left means the flush may be unfinished.
    if (z.avail_out == 0) return -1;
    return static_cast<long>(out_len - z.avail_out);
}

void LogZlibBuffer::__EndStream() {
    // The body ends at the last sync flush: no final deflate block.
    if (stream_open_) deflateEnd(&stream_->z);
    stream_open_ = false;
}

// After a sync flush the stream is byte-aligned. An empty stored block is 5
// bytes there; k empty fixed-code blocks (10 bits each) in front of it make
// ceil((10k + 3) / 8) + 4 bytes, which covers every count of 1 to 7 modulo 8.
long LogZlibBuffer::__Pad(char* dst, size_t room, size_t need) {
    static const int kFixedBlocks[8] = {0, 3, 4, 5, 6, 0, 1, 2};
    int k = kFixedBlocks[need % 8];
    size_t bytes = (10 * k + 3 + 7) / 8 + 4;
    if (bytes > room) return -1;
    memset(dst, 0, bytes);
    uint8_t* p = reinterpret_cast<uint8_t*>(dst);
    // Each fixed block: BFINAL 0, BTYPE 01 (bits 1-2 hold the value 1 when
    // read from bit 0: bit 1 set), then the 7-bit end-of-block code 0.
    for (int i = 0; i < k; ++i) {
        size_t bit = 10 * i + 1;
        p[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
    // The stored block's header bits and alignment are zero; then LEN 0 and
    // NLEN 0xffff.
    p[bytes - 2] = 0xff;
    p[bytes - 1] = 0xff;
    return static_cast<long>(bytes);
}
