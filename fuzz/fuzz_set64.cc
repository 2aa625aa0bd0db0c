// Differential check of the integer set against std::set: every value added
// must be a member afterwards, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

#include "mpq/support/mpq_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mpq_set64 set;
    mpq_set64_init(&set);
    std::set<uint64_t> model;
    for (size_t i = 0; i + 2 <= size; i += 2) {
        // Small values around the 64-bit boundary of the bitmap and above.
        uint64_t v = ((uint64_t)data[i] << 8 | data[i + 1]) % 512;
        if (mpq_set64_add(&set, v) != 0) __builtin_trap();
        model.insert(v);
    }
    for (uint64_t v = 0; v < 512; ++v)
        if ((mpq_set64_has(&set, v) == 1) != (model.count(v) == 1)) __builtin_trap();
    mpq_set64_cleanup(&set);
    return 0;
}
