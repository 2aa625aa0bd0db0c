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
    return static_cast<long>(out_len - z.avail_out);
}

void LogZlibBuffer::Flush(AutoBuffer& out) {
    // The body ends at the last sync flush: no final deflate block.
    if (stream_open_) deflateEnd(&stream_->z);
    stream_open_ = false;
    LogBaseBuffer::Flush(out);
}
