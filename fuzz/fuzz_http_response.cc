// HTTP responses as a server might send them, fed to the client's response
// parser in the pieces a read would hand over. Whatever it accepts must stay
// within the body cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/ft_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ft_http_client *client = ft_http_new();
    int rc = ft_http_parse_response_for_test(client, reinterpret_cast<const char *>(data), size);
    if (rc == 0 && ft_http_get_body_length(client) > FT_HTTP_MAX_BODY) abort();
    if (rc != 0 && rc != FT_HTTP_ERR_PARSE) abort();
    return 0;
}
