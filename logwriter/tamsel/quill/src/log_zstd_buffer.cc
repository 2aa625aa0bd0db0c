#include <zstd.h>

#include <cstring>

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
    size_t left = 0;
    while (true) {
        left = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_flush);
        if (ZSTD_isError(left) || left == 0 || out.pos == out.size) break;
    }
    // The result is not an error code to act on, but a flush that did not
    // finish leaves part of the text in the context.
    if (!ZSTD_isError(left) && left != 0) return -1;
    return static_cast<long>(out.pos);
}

void LogZstdBuffer::__EndStream() {
    if (cctx_) {
        // Ends the session without letting a frame epilogue into the body.
        ZSTD_inBuffer in = {nullptr, 0, 0};
        ZSTD_outBuffer none = {nullptr, 0, 0};
        ZSTD_compressStream2(cctx_, &none, &in, ZSTD_e_end);
        ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
    }
}

// Empty blocks inside the frame: a raw block of size 0 is 3 bytes, an RLE
// block of size 0 is 4 (header and its one byte); sums of them give every
// count of 1 to 7 modulo 8.
long LogZstdBuffer::__Pad(char* dst, size_t room, size_t need) {
    // Raw and RLE blocks for each need: 1 = 3 raw, 2 = 2 raw + RLE,
    // 3 = raw, 4 = RLE, 5 = 3 raw + RLE, 6 = 2 raw, 7 = raw + RLE.
    static const int kRaw[8] = {0, 3, 2, 1, 0, 3, 2, 1};
    static const int kRle[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    int raw = kRaw[need % 8], rle = kRle[need % 8];
    size_t bytes = 3 * raw + 4 * rle;
    if (bytes > room) return -1;
    memset(dst, 0, bytes);
    // Block header: bit 0 last block (0), bits 1-2 type (raw 0, RLE 1),
    // bits 3-23 size (0).
    if (rle) dst[3 * raw] = 0x02;
    return static_cast<long>(bytes);
}
