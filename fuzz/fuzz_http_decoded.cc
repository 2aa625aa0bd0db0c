// Coded replies (br, gzip, deflate) as a server might send them, read the
// way the log plug-in's HTTP layer reads them: whatever is accepted stays
// within the cap after decoding, and every failure is a parse failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/ft_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ft_http_client *client = ft_http_new();
    const size_t cap = 64 * 1024;  // small, so bombs reach it quickly
    int rc = ft_http_parse_decoded_response_for_test(client, reinterpret_cast<const char *>(data),
                                                     size, cap);
    if (rc == 0 && ft_http_get_body_length(client) > cap) abort();
    if (rc != 0 && rc != FT_HTTP_ERR_PARSE) abort();
    return 0;
}
