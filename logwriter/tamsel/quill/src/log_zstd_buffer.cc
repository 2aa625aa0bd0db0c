#include <zstd.h>

#include "tamsel/quill/src/log_base_buffer.h"

LogZstdBuffer::LogZstdBuffer(void* pbuffer, size_t len, bool is_compress, const char* pubkey,
                             int level)
    : LogBaseBuffer(pbuffer, len, is_compress, pubkey), cctx_(ZSTD_createCCtx()) {
    if (cctx_) {
        ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, 16);
    }
}

LogZstdBuffer::~LogZstdBuffer() { ZSTD_freeCCtx(cctx_); }

bool LogZstdBuffer::__Reset() {
    if (!LogBaseBuffer::__Reset()) return false;
    if (!cctx_) return false;
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
    return true;
}

long LogZstdBuffer::Compress(const void* src, size_t in_len, void* dst, size_t out_len) {
    if (!cctx_) return -1;
    ZSTD_inBuffer in = {src, in_len, 0};
    ZSTD_outBuffer out = {dst, out_len, 0};
    // Flush until the input is in and the flushed bytes are out, or the
    // output is full.
    while (true) {
        size_t left = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_flush);
        if (ZSTD_isError(left) || left == 0 || out.pos == out.size) break;
    }
    return static_cast<long>(out.pos);
}

void LogZstdBuffer::Flush(AutoBuffer& out) {
    if (cctx_) {
        // Ends the session without letting a frame epilogue into the body.
        ZSTD_inBuffer in = {nullptr, 0, 0};
        ZSTD_outBuffer none = {nullptr, 0, 0};
        ZSTD_compressStream2(cctx_, &none, &in, ZSTD_e_end);
        ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
    }
    LogBaseBuffer::Flush(out);
}
