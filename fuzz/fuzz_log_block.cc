// Log files as the reader and the block buffer see them: block search with
// resynchronisation, deciphering, inflate and zstd of any body, and taking
// over whatever an area holds as a left-over block.
#include <cstdint>
#include <cstring>
#include <string>

#include "logreader/log_reader.h"
#include "tamsel/quill/src/log_base_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                     12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                     23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    logreader::ReadResult r = logreader::ReadLogData(data, size, kKey);
    (void)r;

    // The input as a cache area of at least one header and end byte.
    std::string area(reinterpret_cast<const char*>(data), size);
    if (area.size() < kLogHeaderLen + kLogTailerLen) area.resize(kLogHeaderLen + kLogTailerLen);
    AutoBuffer out;
    if (size > 0 && (data[0] & 1)) {
        LogZstdBuffer b(area.data(), area.size(), true, "", 3);
        b.Flush(out);
    } else {
        LogZlibBuffer b(area.data(), area.size(), true, "");
        b.Flush(out);
    }
    if (out.Length() > 0) {
        logreader::ReadResult again =
            logreader::ReadLogData(static_cast<const uint8_t*>(out.Ptr()), out.Length(), kKey);
        (void)again;
    }
    return 0;
}
