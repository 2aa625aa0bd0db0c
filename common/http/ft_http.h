// ft_http: a small blocking HTTP/1.1 client over IPv4 TCP with optional TLS,
// shared by the engine (registration's HTTPS POSTs) and the log plug-in (its
// HTTP layer, through ft_http_perform). One request at a time per client;
// every request opens a new connection on the caller's thread, optionally
// bound to one local interface. Log lines, name lookup and interface binding
// go through hooks the linking library installs (ft_http_set_hooks); without
// them the client logs nothing and uses the system resolver.
//
// TLS always verifies the server: its chain against the system's trust
// store plus the CA file of ft_http_set_ca_file, and its name against the
// URL's host or, when set, ft_http_set_server_name's name (also sent as
// SNI). A "Location" header is followed only to an https URL, at most
// FT_HTTP_MAX_REDIRECTS times and never back to a URL of the same chain.
// Every length read from the network is bounded: the status line and each
// header piece, the body (FT_HTTP_MAX_BODY), chunk sizes.
//
// The client record and the body it returns belong to the caller until
// ft_http_destroy. ft_http_cancel_request and ft_http_exit may be called from
// another thread; nothing else is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum ft_http_error {
    FT_HTTP_OK = 0,
    FT_HTTP_ERR_PATH = 2,           // copying the download path failed
    FT_HTTP_ERR_PARSE = 4,          // response did not parse, too large, or refused chunk
    FT_HTTP_ERR_URL = 5,            // URL does not parse
    FT_HTTP_ERR_SCHEME = 6,         // neither http:// nor https://
    FT_HTTP_ERR_NO_HOST = 7,        // URL without host
    FT_HTTP_ERR_RESOLVE = 9,        // host gives no IPv4 address
    FT_HTTP_ERR_SOCKET = 10,        // socket()
    FT_HTTP_ERR_LINGER = 11,        // SO_LINGER
    FT_HTTP_ERR_NONBLOCK = 12,      // O_NONBLOCK
    FT_HTTP_ERR_CONNECT = 13,       // connect() refused at once
    FT_HTTP_ERR_CONNECT_WAIT = 14,  // connect timed out or failed later
    FT_HTTP_ERR_WRITE = 16,         // writing the request
    FT_HTTP_ERR_READ = 17,          // reading the response (also cut short)
    FT_HTTP_ERR_TLS = 24,           // TLS handshake or server verification
    FT_HTTP_ERR_REDIRECT = 25,      // Location not https, a loop, or too many
    FT_HTTP_ERR_FILE = 26,          // the body file cannot be read
};

// What kind of failure ended the last request (ft_http_get_failure), beside
// the error code above, whose values registration reports as they are.
enum ft_http_failure {
    FT_HTTP_FAIL_NONE = 0,
    FT_HTTP_FAIL_CONNECT = 1,    // no address, refused, unreachable
    FT_HTTP_FAIL_TIMEOUT = 2,    // no byte moved for the timeout, or the deadline passed
    FT_HTTP_FAIL_CANCELLED = 3,  // ft_http_cancel_request
    FT_HTTP_FAIL_TOO_LARGE = 4,  // body above its cap
    FT_HTTP_FAIL_LOST = 5,       // reset, cut short, or a reply that does not parse
    FT_HTTP_FAIL_TRUST = 6,      // the server's chain or name did not verify
    FT_HTTP_FAIL_URL = 7,        // the URL does not parse or is not http(s)
    FT_HTTP_FAIL_FILE = 8,       // the body file cannot be read
};

enum {
    FT_HTTP_METHOD_GET = 0,
    FT_HTTP_METHOD_POST = 1,
};

enum {
    FT_HTTP_DEFAULT_TIMEOUT_MS = 15000,
    FT_HTTP_MAX_REDIRECTS = 5,
    FT_HTTP_MAX_BODY = 1 << 20,       // in-memory body cap
    FT_HTTP_MAX_HEADER_PIECE = 8192,  // one header name or value
    FT_HTTP_MAX_HOST = 255,
};

// Sees each chunk of a download; non-zero refuses it (the request fails with 4).
typedef int (*ft_http_data_cb)(void *ctx, const char *data, size_t len);

struct ft_http_client;

// Hooks of the linking library; NULL members keep the default. Set before
// the first request; the process keeps one set.
struct ft_http_hooks {
    void (*log)(int error, const char *text);  // error: 1 for failures, 0 for details
    uint32_t (*resolve)(const char *host);     // first IPv4 address (network order), 0: none
    int (*bind_if)(int fd, const char *if_name);
};
void ft_http_set_hooks(const ft_http_hooks &hooks);

// One request of ft_http_perform.
struct ft_http_request {
    std::string method = "GET";  // sent as written
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in order
    std::string body;
    std::string body_file;  // non-empty: the body, streamed from this file
    // Request-body bytes sent so far and in all, after each piece written.
    std::function<void(uint64_t sent, uint64_t total)> progress;
    bool follow_redirects = false;
    int idle_timeout_ms = 3000;          // the connect, and any stretch with no byte moving
    int total_timeout_ms = 0;            // the whole exchange; 0: no limit
    size_t max_body = FT_HTTP_MAX_BODY;  // response body after decoding
    bool decode = true;                  // br, gzip and deflate bodies decoded
};

struct ft_http_response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Runs one request (no Connection header of its own: the exchange ends with
// the reply). 0, or the error code with ft_http_get_failure telling its kind.
// Host and Content-Length are written by the client; a caller's
// Content-Length is replaced by the body's real length.
int ft_http_perform(ft_http_client *client, const ft_http_request &req, ft_http_response *out);
// Holds the exchange before its next read or write until unpaused; a paused
// exchange does not time out.
int ft_http_set_paused(ft_http_client *client, bool paused);
int ft_http_get_failure(const ft_http_client *client);

int ft_http_init(void);
void ft_http_deinit(void);

ft_http_client *ft_http_new(void);
void ft_http_destroy(ft_http_client *client);

// 0; a negative value is stored as 0 (meaning 15000). -1 without client.
int ft_http_set_timeout(ft_http_client *client, int milliseconds);
// The name the server must prove and SNI carries, for requests whose URL
// holds an address looked up elsewhere. NULL or "" uses the URL's host. A
// redirect to another host checks that host instead.
int ft_http_set_server_name(ft_http_client *client, const char *name);
// PEM file of extra trust anchors beside the system's; NULL for none.
int ft_http_set_ca_file(ft_http_client *client, const char *path);

// The body (zero-terminated, owned by the client) or NULL; the error code
// stays in the record.
const char *ft_http_sync_request(ft_http_client *client, const char *url, int method,
                                 const char *if_name);
const char *ft_http_sync_post_request(ft_http_client *client, const char *url, const char *body,
                                      size_t body_len, int method, const char *if_name);
// 0 or the error code; GET, the 2xx body goes to the file.
int ft_http_sync_download_file(ft_http_client *client, const char *url, const char *path,
                               const char *if_name);
int ft_http_set_data_recv_cb(ft_http_client *client, ft_http_data_cb cb, void *ctx);

int ft_http_get_error_code(const ft_http_client *client);
int ft_http_get_status_code(const ft_http_client *client);
// Body length of the last response; 0 without client.
size_t ft_http_get_body_length(const ft_http_client *client);

// Ends a blocked request from another thread: its socket is shut down, so
// the request fails; the owner's next request or destroy closes it. For
// ft_http_perform the cancel also holds when it comes before the request.
int ft_http_cancel_request(ft_http_client *client);
// Every later read or write of this client fails at once.
int ft_http_exit(ft_http_client *client);
int ft_http_sync_post_file(void);
int ft_http_wait_done(void);

// Feeds one response (as read from the wire) to the client's parser without
// any connection; the error code afterwards. For the fuzz target and tests.
int ft_http_parse_response_for_test(ft_http_client *client, const char *data, size_t len);
// The same with ft_http_perform's reading: bodies decoded per their
// Content-Encoding, at most max_body bytes after decoding.
int ft_http_parse_decoded_response_for_test(ft_http_client *client, const char *data, size_t len,
                                            size_t max_body);
