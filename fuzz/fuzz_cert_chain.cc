// The compressed certificate chain as the server sends it: entry list,
// length and zlib stream. The first input byte picks how many of two fixed
// certificates the client holds (for cached entries and the dictionary);
// the rest is the chain. Failures must leave no certificate behind, and a
// success never yields more certificates than the list counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mpq/crypto/mpq_cert.h"

static const char kHeld0[] = "held certificate number zero";
static const char kHeld1[] = "held certificate number one, a little longer";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    struct mpq_str held[2] = {{const_cast<char *>(kHeld0), sizeof(kHeld0) - 1},
                              {const_cast<char *>(kHeld1), sizeof(kHeld1) - 1}};
    const size_t n_held = data[0] % 3;
    const unsigned char *chain = data + 1;
    const size_t len = size - 1;

    const int n = mpq_get_certs_count(chain, len);
    if (n <= 0 || n > MPQ_CERT_MAX_COUNT) return 0;
    struct mpq_str *certs = static_cast<struct mpq_str *>(calloc((size_t)n, sizeof(*certs)));
    if (!certs) return 0;
    size_t count = (size_t)n;
    const int rc = mpq_decompress_certs(chain, chain + len, held, n_held, certs, &count);
    if (rc == 0) {
        if (count > (size_t)n) __builtin_trap();
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) total += certs[i].len;
        if (total > MPQ_CERT_MAX_UNCOMPRESSED + sizeof(kHeld0) + sizeof(kHeld1) * (size_t)n)
            __builtin_trap();
    } else if (rc != -1) {
        __builtin_trap();
    }
    for (size_t i = 0; i < (size_t)n; ++i) {
        if (rc != 0 && (certs[i].str || certs[i].len)) __builtin_trap();
        mpq_str_d(&certs[i]);
    }
    free(certs);
    return 0;
}
