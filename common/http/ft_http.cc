/*
 * A blocking HTTP/1.1 client over IPv4 sockets, with optional TLS through OpenSSL, whose responses
 * are parsed by http_parser callbacks that write into one reusable ft_http_client record. Every
 * request follows the same path through run_request: reset_for_request clears the record,
 * split_url and http_connect_host open the connection, write_request or write_perform_request
 * sends, and read_response feeds received bytes to the parser. A Location header sets the redirect
 * flag, and the loop then follows it to the next https URL. Three entry points share this path:
 * sync calls that return the body buffer, downloads that stream 2xx bodies to a file, and
 * ft_http_perform, which keeps the headers, decodes gzip, deflate or brotli bodies and classifies
 * failures. The flags are atomic and the pause state sits under a mutex, so another thread can
 * cancel, stop or pause a running exchange.
 */
#include "http/ft_http.h"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <errno.h>
#include <fcntl.h>
#include <http_parser.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Bits of the client's atomic flags byte. EXIT and CANCEL both make stopped() true. DOWNLOAD
// switches the body callback to the file writer. REDIRECT is set by examine_pair when it takes a
// Location, and run_request reads it to decide whether to follow.
enum {
    FLAG_EXIT = 0x2,
    FLAG_DOWNLOAD = 0x4,
    FLAG_REDIRECT = 0x8,
    FLAG_CANCEL = 0x10,   // set by ft_http_cancel_request
    FLAG_PERFORM = 0x20,  // the request comes from ft_http_perform
};

// Process-wide hooks, copied in by ft_http_set_hooks. A null member falls back to the built-in
// behaviour: no logging, getaddrinfo resolution, and SO_BINDTODEVICE binding.
static ft_http_hooks g_hooks{};

void ft_http_set_hooks(const ft_http_hooks &hooks) { g_hooks = hooks; }

static void http_log(int error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 256-byte line, so vsnprintf truncates longer messages. Nothing is formatted when
// no log hook is set.
static void http_log(int error, const char *fmt, ...) {
    if (!g_hooks.log) return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    g_hooks.log(error, line);
}

// Returns the first IPv4 address in network byte order. 0 stands for failure, and lookup_host
// turns it into a resolve error.
static uint32_t system_resolve(const char *host) {
    struct addrinfo hints {
    }, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    uint32_t a = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

// Incremental decoder of one Content-Encoding; its output goes through the
// body's cap like plain bytes.
struct body_decoder {
    // kind selects which of z and br is live. NONE means on_body stores body bytes unchanged.
    enum kind_t { NONE, ZLIB, BROTLI } kind = NONE;
    z_stream z{};
    // Records that inflateInit2 succeeded, so that reset calls inflateEnd only on an initialised
    // stream.
    bool z_ready = false;
    bool raw_tried = false;  // "deflate" that turned out to be raw deflate
    // Set for the "deflate" coding; only then may decode_body retry the stream as raw deflate.
    bool deflate = false;
    BrotliDecoderState *br = nullptr;
    // Set once the coded stream has ended; decode_body rejects any bytes that arrive after that.
    bool done = false;
    ~body_decoder() { reset(); }
    // Releases whichever decoder is live and returns to NONE. It runs before each start, from the
    // destructor, and after every request.
    void reset() {
        if (z_ready) inflateEnd(&z);
        z_ready = false;
        if (br) BrotliDecoderDestroyInstance(br);
        br = nullptr;
        kind = NONE;
        done = false;
        raw_tried = false;
    }
    // Maps a Content-Encoding name to a decoder. "identity" succeeds and leaves kind NONE; any
    // other unknown name returns false.
    bool start(const char *coding) {
        reset();
        if (strcasecmp(coding, "br") == 0) {
            br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            if (!br) return false;
            kind = BROTLI;
        } else if (strcasecmp(coding, "gzip") == 0 || strcasecmp(coding, "x-gzip") == 0 ||
                   strcasecmp(coding, "deflate") == 0) {
            deflate = strcasecmp(coding, "deflate") == 0;
            // Zeroing zalloc, zfree and opaque makes zlib use its default allocator. Window bits
            // 15 expect a zlib wrapper, and 15+16 = 31 makes inflate expect a gzip header.
            memset(&z, 0, sizeof(z));
            // gzip: header detected; deflate: the zlib wrapper, raw as a fallback.
            if (inflateInit2(&z, deflate ? 15 : 15 + 16) != Z_OK) return false;
            z_ready = true;
            kind = ZLIB;
        } else if (strcasecmp(coding, "identity") != 0) {
            return false;
        }
        return true;
    }
};

// Records which header callback ran last, so a name/value pair is examined when the next name
// starts or when the headers end. DONE marks that on_headers_complete has run.
enum {
    HEADER_NONE = 0,
    HEADER_NAME = 1,
    HEADER_VALUE = 2,
    HEADER_DONE = 3,
};

// Mask for socket_select: READ maps to POLLIN and WRITE to POLLOUT.
enum {
    WAIT_READ = 1,
    WAIT_WRITE = 2,
    WAIT_ERROR = 4,
};

// Debian's bundle of the system's trust anchors.
static const char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
// Passed as the CApath together with the bundle file, only when that file is readable.
static const char kSystemCaDir[] = "/etc/ssl/certs";

// State of one client, reused across requests. reset_for_request clears the per-request part at
// the start of each request, while the timeout, server name, CA file, callbacks and download path
// persist.
struct ft_http_client {
    FILE *download_file = nullptr;
    char *download_path = nullptr;
    // malloc'd and NUL-terminated, with body_cap + 1 bytes. The sync calls return it, and it stays
    // owned by the client until the next request or ft_http_destroy.
    char *body = nullptr;
    char *redirect_location = nullptr;
    // Growing buffers for the current header pair, because http_parser may deliver a name or a
    // value in several pieces.
    char *header_name = nullptr;
    char *header_value = nullptr;
    ft_http_data_cb data_cb = nullptr;
    void *data_ctx = nullptr;
    // Bytes held in body, or in download mode the bytes written to the file.
    uint64_t body_len = 0;
    uint64_t raw_len = 0;   // coded body bytes received
    uint64_t body_cap = 0;  // bytes the body buffer holds, without its terminator
    uint64_t content_length = 0;
    bool has_content_length = false;
    uint32_t method = FT_HTTP_METHOD_GET;
    uint32_t https = 0;
    // The sizes are the allocated bytes including the terminator; the lengths exclude it.
    uint16_t header_name_size = 0, header_value_size = 0;
    uint16_t header_name_len = 0, header_value_len = 0;
    SSL_CTX *ssl_ctx = nullptr;
    SSL *ssl = nullptr;
    // Atomic so that ft_http_cancel_request on another thread can read it and shut the socket down
    // while the owning thread uses it.
    std::atomic<int> fd{-1};
    // Limit in ms for each single wait. 0 is replaced by the default at the next reset.
    uint32_t timeout = 0;
    uint16_t status_code = 0;
    uint8_t header_state = HEADER_NONE;
    // FT_HTTP_ERR_* code of the last request; 0 means success.
    uint8_t error_code = 0;
    std::atomic<uint8_t> flags{0};
    std::string server_name;  // set by the caller; empty: the URL's host
    std::string ca_file;
    http_parser parser{};
    // ft_http_perform's request and what it has learnt.
    const ft_http_request *req = nullptr;
    std::vector<std::pair<std::string, std::string>> resp_headers;
    std::string content_encoding;
    body_decoder decoder;
    // Cap applied both to the decoded body and to the coded bytes received. ft_http_perform
    // replaces it with the request's cap and restores the default afterwards.
    uint64_t max_body = FT_HTTP_MAX_BODY;
    int64_t deadline = 0;  // monotonic ms; 0: none
    bool message_done = false;
    bool timed_out = false;
    bool too_large = false;
    bool trust_failed = false;
    // classify's verdict, set by ft_http_perform and read by ft_http_get_failure.
    uint8_t failure = FT_HTTP_FAIL_NONE;
    // pause_mu guards paused and orders the cancel flag against the wait. pause_cv is notified by
    // ft_http_set_paused and by cancel.
    std::mutex pause_mu;
    std::condition_variable pause_cv;
    bool paused = false;
};

// The pieces of the URL of one request.
struct url_parts {
    std::string host;
    std::string path_and_query;
    uint16_t port = 80;
    bool https = false;
};

// Monotonic, so deadlines do not move when the wall clock is changed. Example: tv_sec 5 and
// tv_nsec 250000000 give 5250.
static int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void free_tls(ft_http_client *c) {
    if (c->ssl) SSL_free(c->ssl);
    if (c->ssl_ctx) SSL_CTX_free(c->ssl_ctx);
    c->ssl = nullptr;
    c->ssl_ctx = nullptr;
}

// The exchange hands the descriptor to only one caller, so a second close_socket sees -1 and does
// nothing.
static void close_socket(ft_http_client *c) {
    int fd = c->fd.exchange(-1);
    if (fd >= 0) close(fd);
}

static void free_headers(ft_http_client *c) {
    free(c->header_name);
    free(c->header_value);
    c->header_name = c->header_value = nullptr;
    c->header_name_size = c->header_value_size = 0;
    c->header_name_len = c->header_value_len = 0;
}

// Step 1 of every request: nothing of the previous one survives.
static void reset_for_request(ft_http_client *c) {
    free(c->body);
    c->body = nullptr;
    c->body_cap = 0;
    free(c->redirect_location);
    c->redirect_location = nullptr;
    free_headers(c);
    free_tls(c);
    close_socket(c);
    if (c->download_file) {
        fclose(c->download_file);
        c->download_file = nullptr;
    }
    // Only the redirect bit is cleared here. CANCEL, EXIT, DOWNLOAD and PERFORM stay as the entry
    // points set them.
    c->flags &= (uint8_t)~FLAG_REDIRECT;
    c->body_len = 0;
    c->raw_len = 0;
    c->content_length = 0;
    c->has_content_length = false;
    c->header_state = HEADER_NONE;
    c->status_code = 0;
    c->error_code = 0;
    c->resp_headers.clear();
    c->content_encoding.clear();
    c->decoder.reset();
    c->message_done = false;
    c->timed_out = false;
    c->too_large = false;
    c->trust_failed = false;
    c->failure = FT_HTTP_FAIL_NONE;
    // This is how a timeout of 0 from ft_http_set_timeout comes to mean the default.
    if (c->timeout == 0) c->timeout = FT_HTTP_DEFAULT_TIMEOUT_MS;
}

static bool stopped(const ft_http_client *c) {
    return (c->flags.load() & (FLAG_EXIT | FLAG_CANCEL)) != 0;
}

// Holds the caller while the exchange is paused; false when it was stopped.
static bool wait_while_paused(ft_http_client *c) {
    // The predicate also checks stopped(), so a cancel wakes a paused caller. Cancel sets its flag
    // under this mutex before notifying, so the wake-up cannot fall between the check and the
    // wait.
    std::unique_lock<std::mutex> lock(c->pause_mu);
    c->pause_cv.wait(lock, [c] { return !c->paused || stopped(c); });
    return !stopped(c);
}

// Waits until fd is ready for what (WAIT_* mask) within ms; true when ready
// without a pending socket error.
static bool socket_select(ft_http_client *c, int what, uint32_t ms) {
    // The overall deadline clamps this wait. Example: with ms 30000 and the deadline 1200 ms away,
    // poll waits at most 1200 ms, and a deadline already passed counts as a timeout without
    // polling.
    int64_t start = now_ms();
    if (c->deadline > 0) {
        int64_t to_deadline = c->deadline - start;
        if (to_deadline <= 0) {
            c->timed_out = true;
            return false;
        }
        if (to_deadline < (int64_t)ms) ms = (uint32_t)to_deadline;
    }
    int64_t left = ms;
    for (;;) {
        int fd = c->fd.load();
        if (fd < 0) return false;
        struct pollfd p = {fd, 0, 0};
        if (what & WAIT_READ) p.events |= POLLIN;
        if (what & WAIT_WRITE) p.events |= POLLOUT;
        // A result of 0 means the time ran out.
        int n = poll(&p, 1, (int)(left < 0 ? 0 : left));
        if (n == 0) {
            c->timed_out = true;
            return false;
        }
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            // poll also reports readiness for a connect that failed; SO_ERROR tells the two apart.
            // For example, a refused nonblocking connect shows POLLOUT with ECONNREFUSED pending.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
            return err == 0;
        }
        if (errno != EINTR) return false;
        // After EINTR the remaining time is recomputed from start, so repeated signals cannot
        // stretch the wait. Example: ms 5000 interrupted after 1800 leaves 3200.
        left = (int64_t)ms - (now_ms() - start);
        if (left <= 0) {
            c->timed_out = true;
            return false;
        }
    }
}

// true: try the read or write again; false: stop.
static bool http_check_error(ft_http_client *c, int what, int result) {
    // With TLS, either operation may need the socket readable or writable, so the wait follows
    // what OpenSSL asks for, not what the caller attempted. SSL_ERROR_SYSCALL falls through to the
    // errno checks.
    if (c->ssl) {
        int e = SSL_get_error(c->ssl, result);
        if (e == SSL_ERROR_WANT_READ) return socket_select(c, WAIT_READ, c->timeout);
        if (e == SSL_ERROR_WANT_WRITE) return socket_select(c, WAIT_WRITE, c->timeout);
        if (e != SSL_ERROR_SYSCALL) return false;
    }
    // EINTR retries at once; EAGAIN or EINPROGRESS waits for readiness first.
    if (errno == EINTR) return true;
    if (errno == EAGAIN || errno == EINPROGRESS) return socket_select(c, what, c->timeout);
    return false;
}

// Reads or writes len bytes; the count done (short when the peer closed), or
// -1 on failure or when the exit flag is set.
static int64_t http_read_write(ft_http_client *c, char *data, size_t len, bool read) {
    size_t done = 0;
    while (done < len) {
        // The stop and pause checks run before every attempt, so a pause takes effect between
        // pieces, not inside a blocked call.
        if (stopped(c) || !wait_while_paused(c)) return -1;
        size_t want = len - done;
        // SSL_read and SSL_write take an int length.
        if (want > INT32_MAX) want = INT32_MAX;
        ssize_t n;
        // errno and the OpenSSL error queue are cleared so that http_check_error judges only this
        // call's failure.
        errno = 0;
        if (c->ssl) {
            ERR_clear_error();
            n = read ? SSL_read(c->ssl, data + done, (int)want)
                     : SSL_write(c->ssl, data + done, (int)want);
        } else {
            int fd = c->fd.load();
            if (fd < 0) return -1;
            // MSG_NOSIGNAL keeps send from raising SIGPIPE when the peer has gone.
            n = read ? recv(fd, data + done, want, 0) : send(fd, data + done, want, MSG_NOSIGNAL);
        }
        if (n > 0) {
            done += (size_t)n;
            // A read returns as soon as anything arrives, so its count may be less than len;
            // read_full loops when it needs more.
            if (read) break;  // a read hands back what arrived
            continue;
        }
        // A read of 0 is end of stream, and so is a plain send of 0. A TLS write of 0 goes on to
        // the error check instead.
        if (n == 0 && (read || !c->ssl)) return (int64_t)done;
        if (!http_check_error(c, read ? WAIT_READ : WAIT_WRITE, (int)n)) return -1;
    }
    // A stop raised during the last call makes the result -1 even though bytes moved.
    if (stopped(c)) return -1;
    return (int64_t)done;
}

// Reads exactly len bytes unless the peer closes first.
static int64_t read_full(ft_http_client *c, char *data, uint64_t len) {
    uint64_t done = 0;
    while (done < len) {
        int64_t n = http_read_write(c, data + done, (size_t)(len - done), true);
        if (n < 0) return -1;
        if (n == 0) break;
        done += (uint64_t)n;
    }
    return (int64_t)done;
}

// True only when every byte was written.
static bool write_all(ft_http_client *c, const char *data, size_t len) {
    return http_read_write(c, const_cast<char *>(data), len, false) == (int64_t)len;
}

// ---- response parsing ----

static ft_http_client *client_of(http_parser *p) { return static_cast<ft_http_client *>(p->data); }

// Appends a header piece to buf (allocated size *size, length *len); false
// when the piece would make it longer than a header piece may be.
static bool append_piece(char **buf, uint16_t *size, uint16_t *len, const char *at, size_t n) {
    size_t need = (size_t)*len + n;
    if (need > FT_HTTP_MAX_HEADER_PIECE) return false;
    if (!*buf) {
        size_t alloc = (n > 128 ? n : 128) + 1;
        *buf = static_cast<char *>(malloc(alloc));
        if (!*buf) return false;
        *size = (uint16_t)alloc;
    } else if (need + 1 > *size) {
        char *grown = static_cast<char *>(realloc(*buf, need + 1));
        if (!grown) return false;
        *buf = grown;
        *size = (uint16_t)(need + 1);
    }
    memcpy(*buf + *len, at, n);
    *len = (uint16_t)need;
    (*buf)[*len] = '\0';
    return true;
}

// Examines a finished header pair; -1 stops the parser (a Location, or a
// Content-Length that is no number).
static int examine_pair(ft_http_client *c) {
    int rc = 0;
    bool perform = (c->flags.load() & FLAG_PERFORM) != 0;
    if (perform && c->header_name_len > 0)
        c->resp_headers.emplace_back(c->header_name, c->header_value ? c->header_value : "");
    if (perform && c->header_name_len > 0 && c->header_value_len > 0 &&
        strcasecmp(c->header_name, "Content-Encoding") == 0)
        c->content_encoding = c->header_value;
    if (c->header_name_len > 0 && c->header_value_len > 0) {
        if (strcasecmp(c->header_name, "Location") == 0) {
            // A perform without redirects keeps the reply as it is.
            if (perform && !c->req->follow_redirects) goto done;
            free(c->redirect_location);
            c->redirect_location = strdup(c->header_value);
            c->flags |= FLAG_REDIRECT;
            rc = -1;
        } else if (strcasecmp(c->header_name, "Content-Length") == 0) {
            char *end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(c->header_value, &end, 10);
            if (errno || end == c->header_value || *end || c->header_value[0] == '-') {
                rc = -1;
            } else {
                c->content_length = v;
                c->has_content_length = true;
            }
        }
    }
done:
    c->header_name_len = c->header_value_len = 0;
    if (c->header_name) c->header_name[0] = '\0';
    if (c->header_value) c->header_value[0] = '\0';
    return rc;
}

static int on_status(http_parser *p, const char *, size_t) {
    client_of(p)->status_code = (uint16_t)p->status_code;
    return 0;
}

static int on_header_field(http_parser *p, const char *at, size_t n) {
    ft_http_client *c = client_of(p);
    // A name that follows a value means the previous pair is complete; it is examined before the
    // new name overwrites the buffer.
    if (c->header_state == HEADER_VALUE && examine_pair(c) != 0) return -1;
    c->header_state = HEADER_NAME;
    return append_piece(&c->header_name, &c->header_name_size, &c->header_name_len, at, n) ? 0 : -1;
}

static int on_header_value(http_parser *p, const char *at, size_t n) {
    ft_http_client *c = client_of(p);
    // A value with no preceding name is ignored.
    if (c->header_state != HEADER_NAME && c->header_state != HEADER_VALUE) return 0;
    c->header_state = HEADER_VALUE;
    return append_piece(&c->header_value, &c->header_value_size, &c->header_value_len, at, n) ? 0
                                                                                              : -1;
}

// Examines the last pair, frees the header buffers and marks the headers done. A decoder starts
// only in perform mode when the request asks for decoding. Returning 1 tells http_parser that this
// response has no body, as for a HEAD request.
static int on_headers_complete(http_parser *p) {
    ft_http_client *c = client_of(p);
    c->status_code = (uint16_t)p->status_code;
    int rc = examine_pair(c);
    free_headers(c);
    c->header_state = HEADER_DONE;
    if (rc != 0) return -1;
    bool perform = (c->flags.load() & FLAG_PERFORM) != 0;
    if (perform && c->req->decode && !c->content_encoding.empty() &&
        !c->decoder.start(c->content_encoding.c_str()))
        c->decoder.reset();  // an unknown coding: the body as it came
    // A body we would refuse anyway is refused before any of it is read
    // (a coded one only when even its coded form is too long).
    if (!(c->flags.load() & FLAG_DOWNLOAD) && c->has_content_length &&
        c->content_length > c->max_body) {
        c->too_large = true;
        return -1;
    }
    if (perform && c->req->method == "HEAD") return 1;
    return 0;
}

// Example: with Content-Length 1000, a first chunk of 300 allocates 1001 bytes (cap 1000), and
// later chunks fit without a realloc. With no length given, every chunk reallocs to the exact
// size. The extra byte holds the terminator.
static int append_body(ft_http_client *c, const char *at, size_t n) {
    if (c->body_len + n > c->max_body) {
        c->too_large = true;
        return -1;
    }
    if (c->body_len + n > c->body_cap || !c->body) {
        // The first chunk takes the announced length at once; without one
        // the buffer grows with every chunk.
        uint64_t want = c->body_len + n;
        if (!c->body && c->has_content_length && c->content_length > want) want = c->content_length;
        char *grown = static_cast<char *>(realloc(c->body, want + 1));
        if (!grown) return -1;
        c->body = grown;
        c->body_cap = want;
    }
    memcpy(c->body + c->body_len, at, n);
    c->body_len += n;
    c->body[c->body_len] = '\0';
    return 0;
}

// Runs one coded piece through the decoder; the output goes to the body.
static int decode_body(ft_http_client *c, const char *at, size_t n) {
    body_decoder &d = c->decoder;
    if (d.done) return n == 0 ? 0 : -1;  // bytes after the end of the coded stream
    uint8_t out[16384];
    if (d.kind == body_decoder::BROTLI) {
        size_t avail_in = n;
        const uint8_t *next_in = reinterpret_cast<const uint8_t *>(at);
        // Loops while brotli needs more output space; NEEDS_MORE_INPUT means this piece is used
        // up.
        for (;;) {
            size_t avail_out = sizeof(out);
            uint8_t *next_out = out;
            BrotliDecoderResult r = BrotliDecoderDecompressStream(d.br, &avail_in, &next_in,
                                                                  &avail_out, &next_out, nullptr);
            size_t got = sizeof(out) - avail_out;
            if (got && append_body(c, reinterpret_cast<const char *>(out), got) != 0) return -1;
            if (r == BROTLI_DECODER_RESULT_ERROR) return -1;
            if (r == BROTLI_DECODER_RESULT_SUCCESS) {
                d.done = true;
                return avail_in == 0 ? 0 : -1;
            }
            if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return 0;
        }
    }
    d.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(at));
    d.z.avail_in = (uInt)n;
    while (d.z.avail_in > 0) {
        d.z.next_out = out;
        d.z.avail_out = sizeof(out);
        int r = inflate(&d.z, Z_NO_FLUSH);
        // The retry happens only once, only before any output, and only while the failure lies
        // within this call's input, so the whole piece can be replayed from at.
        if (r == Z_DATA_ERROR && d.deflate && !d.raw_tried && d.z.total_out == 0 &&
            d.z.total_in <= n) {
            // "deflate" sent without its zlib wrapper: start over as raw deflate.
            d.raw_tried = true;
            inflateEnd(&d.z);
            memset(&d.z, 0, sizeof(d.z));
            if (inflateInit2(&d.z, -15) != Z_OK) {
                d.z_ready = false;
                return -1;
            }
            d.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(at));
            d.z.avail_in = (uInt)n;
            continue;
        }
        size_t got = sizeof(out) - d.z.avail_out;
        if (got && append_body(c, reinterpret_cast<const char *>(out), got) != 0) return -1;
        if (r == Z_STREAM_END) {
            d.done = true;
            return d.z.avail_in == 0 ? 0 : -1;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) return -1;
        // Z_BUF_ERROR with no output means no progress was possible, so the loop stops rather than
        // spinning.
        if (r == Z_BUF_ERROR && got == 0) break;
    }
    return 0;
}

static int on_body(http_parser *p, const char *at, size_t n) {
    ft_http_client *c = client_of(p);
    if (c->decoder.kind != body_decoder::NONE) {
        // The coded form is bounded too, so a stream that never ends stops.
        c->raw_len += n;
        if (c->raw_len > c->max_body) {
            c->too_large = true;
            return -1;
        }
        return decode_body(c, at, n);
    }
    return append_body(c, at, n);
}

static int on_file_chunk(http_parser *p, const char *at, size_t n) {
    ft_http_client *c = client_of(p);
    // Bodies of non-2xx responses are dropped, so an error page never reaches the file. The file
    // is opened, and truncated by "wb", only on the first 2xx chunk.
    if (c->status_code < 200 || c->status_code > 299) return 0;
    if (!c->download_file) {
        c->download_file = fopen(c->download_path, "wb");
        if (!c->download_file) return -1;
    }
    // A nonzero return from the data callback aborts the transfer before the chunk is written.
    if (c->data_cb && c->data_cb(c->data_ctx, at, n) != 0) return -1;
    if (fwrite(at, 1, n, c->download_file) != n) return -1;
    c->body_len += n;
    return 0;
}

static int on_message_complete(http_parser *p) {
    client_of(p)->message_done = true;
    return 0;
}

static void init_parser(ft_http_client *c, http_parser_settings *s) {
    memset(s, 0, sizeof(*s));
    s->on_status = on_status;
    s->on_header_field = on_header_field;
    s->on_header_value = on_header_value;
    s->on_headers_complete = on_headers_complete;
    // The body callback is chosen once per response, from the download flag.
    s->on_body = (c->flags.load() & FLAG_DOWNLOAD) ? on_file_chunk : on_body;
    s->on_message_complete = on_message_complete;
    http_parser_init(&c->parser, HTTP_RESPONSE);
    c->parser.data = c;
}

// Feeds one piece; false when the response cannot be used (error 4 set),
// or the redirect flag was set.
static bool feed(ft_http_client *c, const http_parser_settings *s, const char *data, size_t n) {
    size_t used = http_parser_execute(&c->parser, s, data, n);
    if (c->flags.load() & FLAG_REDIRECT) return false;
    if (used < n || HTTP_PARSER_ERRNO(&c->parser) != HPE_OK) {
        c->error_code = FT_HTTP_ERR_PARSE;
        return false;
    }
    return true;
}

// Reads and parses the response; the error code stays in the record.
static void read_response(ft_http_client *c) {
    http_parser_settings settings;
    init_parser(c, &settings);
    char buf[4097];
    bool perform = (c->flags.load() & FLAG_PERFORM) != 0;
    for (;;) {
        if (perform && c->message_done) return;
        if (!perform && !(c->flags.load() & FLAG_DOWNLOAD) && c->header_state == HEADER_DONE &&
            c->body && c->has_content_length && !(c->parser.flags & F_CHUNKED) &&
            c->content_length >= c->body_len && c->body_cap >= c->content_length) {
            uint64_t rest = c->content_length - c->body_len;
            int64_t n = read_full(c, c->body + c->body_len, rest);
            if (n < 0) {
                c->error_code = FT_HTTP_ERR_READ;
                return;
            }
            c->body_len += (uint64_t)n;
            c->body[c->body_len] = '\0';
            // A body cut short by the peer is no response to use.
            if ((uint64_t)n < rest) c->error_code = FT_HTTP_ERR_READ;
            return;
        }
        // Reads at most 4096 bytes, so buf keeps a trailing zero.
        memset(buf, 0, sizeof(buf));
        int64_t n = http_read_write(c, buf, sizeof(buf) - 1, true);
        if (n < 0) {
            c->error_code = FT_HTTP_ERR_READ;
            return;
        }
        if (n == 0) {
            // End of stream: a body that was announced but not complete, or
            // a response that never finished its headers, is cut short.
            http_parser_execute(&c->parser, &settings, nullptr, 0);
            if (perform && !c->message_done) {
                c->error_code = FT_HTTP_ERR_READ;
                return;
            }
            if (c->header_state != HEADER_DONE ||
                (c->has_content_length && c->body_len < c->content_length &&
                 !(c->flags.load() & FLAG_DOWNLOAD)))
                c->error_code = FT_HTTP_ERR_READ;
            return;
        }
        if (!feed(c, &settings, buf, (size_t)n)) return;
    }
}

// Parses a response in perform mode with a default-constructed request and the given cap. It
// reports too_large as a parse error, then restores the decoder, request, cap and flags.
int ft_http_parse_decoded_response_for_test(ft_http_client *c, const char *data, size_t len,
                                            size_t max_body) {
    if (!c) return -1;
    static const ft_http_request kDecoding;
    c->flags |= FLAG_PERFORM;
    c->req = &kDecoding;
    c->max_body = max_body;
    int rc = ft_http_parse_response_for_test(c, data, len);
    if (rc == 0 && c->too_large) rc = FT_HTTP_ERR_PARSE;
    c->decoder.reset();
    c->req = nullptr;
    c->max_body = FT_HTTP_MAX_BODY;
    c->flags &= (uint8_t)~FLAG_PERFORM;
    return rc;
}

// Feeds the data in 4096-byte pieces, as read_response does.
int ft_http_parse_response_for_test(ft_http_client *c, const char *data, size_t len) {
    if (!c) return -1;
    reset_for_request(c);
    http_parser_settings settings;
    init_parser(c, &settings);
    size_t off = 0;
    while (off < len) {
        size_t n = len - off > 4096 ? 4096 : len - off;
        if (!feed(c, &settings, data + off, n)) break;
        off += n;
    }
    return c->error_code;
}

// ---- connecting ----

static bool split_url(const char *url, url_parts *out, int *error) {
    struct http_parser_url u;
    http_parser_url_init(&u);
    size_t len = strlen(url);
    if (http_parser_parse_url(url, len, 0, &u) != 0) {
        *error = FT_HTTP_ERR_URL;
        return false;
    }
    auto field = [&](int f) { return std::string(url + u.field_data[f].off, u.field_data[f].len); };
    if (u.field_set & (1 << UF_SCHEMA)) {
        std::string scheme = field(UF_SCHEMA);
        if (strcasecmp(scheme.c_str(), "https") == 0) {
            out->https = true;
            out->port = 443;
        } else if (strcasecmp(scheme.c_str(), "http") != 0) {
            *error = FT_HTTP_ERR_SCHEME;
            return false;
        }
    }
    if (!(u.field_set & (1 << UF_HOST)) || u.field_data[UF_HOST].len == 0) {
        *error = FT_HTTP_ERR_NO_HOST;
        return false;
    }
    out->host = field(UF_HOST);
    if (u.field_set & (1 << UF_PORT)) out->port = u.port;
    out->path_and_query = (u.field_set & (1 << UF_PATH)) ? field(UF_PATH) : "/";
    if (u.field_set & (1 << UF_QUERY)) out->path_and_query += "?" + field(UF_QUERY);
    return true;
}

// split_url guarantees that host is not empty. A host starting with a digit is taken as an IPv4
// literal and never resolved by name.
static int lookup_host(const std::string &host, struct in_addr *out) {
    if (host.size() > FT_HTTP_MAX_HOST) return FT_HTTP_ERR_RESOLVE;
    if (host[0] >= '0' && host[0] <= '9')
        return inet_pton(AF_INET, host.c_str(), out) == 1 ? 0 : FT_HTTP_ERR_RESOLVE;
    uint32_t addr = g_hooks.resolve ? g_hooks.resolve(host.c_str()) : system_resolve(host.c_str());
    if (addr == 0) return FT_HTTP_ERR_RESOLVE;
    out->s_addr = addr;
    return 0;
}

// Trust anchors: the system's, then the caller's CA file. Verification of
// the chain and of the name is on for every connection.
static SSL_CTX *new_tls_context(const ft_http_client *c) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (access(kSystemCaFile, R_OK) == 0)
        SSL_CTX_load_verify_locations(ctx, kSystemCaFile, kSystemCaDir);
    if (!c->ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx, c->ca_file.c_str(), nullptr) != 1) {
        http_log(1, "cannot load CA file %s", c->ca_file.c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// 0, -1 on a failure, -1006 when the timeout ran out.
static int http_ssl_connect(ft_http_client *c, const std::string &name) {
    c->ssl_ctx = new_tls_context(c);
    if (!c->ssl_ctx) return -1;
    c->ssl = SSL_new(c->ssl_ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd.load()) != 1) return -1;
    X509_VERIFY_PARAM *param = SSL_get0_param(c->ssl);
    struct in_addr a;
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) {
        // An address is checked against the certificate's IP entries; SNI
        // carries host names only.
        if (X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const uint8_t *>(&a), 4) != 1)
            return -1;
    } else {
        if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
            SSL_set_tlsext_host_name(c->ssl, name.c_str()) != 1)
            return -1;
    }
    int64_t start = now_ms();
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_connect(c->ssl);
        if (rc == 1) return 0;
        if (now_ms() - start >= (int64_t)c->timeout) {
            c->timed_out = true;
            return -1006;
        }
        int e = SSL_get_error(c->ssl, rc);
        if (e == SSL_ERROR_SSL) {
            long vr = SSL_get_verify_result(c->ssl);
            if (vr != X509_V_OK) {
                c->trust_failed = true;
                // The name is the caller's URL host; perform's callers keep it out of the log.
                if (c->flags.load() & FLAG_PERFORM)
                    http_log(1, "server not verified: %s", X509_verify_cert_error_string(vr));
                else
                    http_log(1, "server %s not verified: %s", name.c_str(),
                             X509_verify_cert_error_string(vr));
            }
            return -1;
        }
        if (!http_check_error(c, WAIT_READ | WAIT_WRITE, rc)) return -1;
    }
}

static int http_connect_host(ft_http_client *c, const url_parts &url, const char *if_name,
                             const std::string &name) {
    c->https = url.https ? 1 : 0;
    // A cancel that came before the connect stops the request before any lookup.
    if (c->flags.load() & FLAG_CANCEL) return FT_HTTP_ERR_CONNECT;
    struct in_addr addr;
    int rc = lookup_host(url.host, &addr);
    if (rc != 0) return rc;
    close_socket(c);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FT_HTTP_ERR_SOCKET;
    c->fd.store(fd);
    // Linger on with 0 seconds makes close reset the connection and drop unsent data instead of
    // lingering.
    struct linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) return FT_HTTP_ERR_LINGER;
    // An error return after this point leaves the socket in c->fd, where the next reset or finish
    // closes it.
    if (if_name && *if_name) {
        if (g_hooks.bind_if)
            g_hooks.bind_if(fd, if_name);
        else
            setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, if_name, (socklen_t)strlen(if_name));
    }
    // Nonblocking mode lets connect and all later I/O be bounded by socket_select.
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return FT_HTTP_ERR_NONBLOCK;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(url.port);
    sin.sin_addr = addr;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EALREADY)
            return FT_HTTP_ERR_CONNECT;
        if (!socket_select(c, WAIT_WRITE, c->timeout)) return FT_HTTP_ERR_CONNECT_WAIT;
    }
    if (url.https && http_ssl_connect(c, name) != 0) return FT_HTTP_ERR_TLS;
    return 0;
}

// Sync requests send fixed headers. Connection: close lets the end of the stream delimit the
// response, and a body adds a form Content-Type and its length.
static bool write_request(ft_http_client *c, const url_parts &url, const char *body,
                          size_t body_len) {
    std::string head = c->method == FT_HTTP_METHOD_POST ? "POST " : "GET ";
    head += url.path_and_query;
    head += " HTTP/1.1\r\nHost:";
    head += url.host;
    head +=
        "\r\nConnection: close\r\nAccept: */*\r\nUser-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64; "
        "rv:29.0) Gecko/20100101 Firefox/29.0\r\n";
    if (body && body_len > 0) {
        char line[128];
        snprintf(line, sizeof(line), "%s:%zu\r\n",
                 "Content-Type:application/x-www-form-urlencoded\r\nContent-Length", body_len);
        head += line;
    }
    head += "\r\n";
    if (!write_all(c, head.data(), head.size())) return false;
    return !(body && body_len > 0) || write_all(c, body, body_len);
}

// ft_http_perform's request: the caller's method and headers, then the body
// from memory or streamed from its file with a progress report per piece.
static bool write_perform_request(ft_http_client *c, const url_parts &url) {
    const ft_http_request &req = *c->req;
    int file = -1;
    uint64_t total = req.body.size();
    if (!req.body_file.empty()) {
        file = open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (file >= 0) close(file);
            c->error_code = FT_HTTP_ERR_FILE;
            return false;
        }
        total = (uint64_t)st.st_size;
    }
    std::string head = req.method + " " + url.path_and_query + " HTTP/1.1\r\nHost: " + url.host;
    // The port appears only when it is not the scheme's default, e.g. "Host: h:8443" for https on
    // port 8443.
    if (url.port != (url.https ? 443 : 80)) head += ":" + std::to_string(url.port);
    head += "\r\n";
    for (const auto &h : req.headers) {
        if (strcasecmp(h.first.c_str(), "Content-Length") == 0 ||
            strcasecmp(h.first.c_str(), "Host") == 0)
            continue;
        // A line break in a header would start a header of its own.
        if (h.first.find_first_of("\r\n:") != std::string::npos ||
            h.second.find_first_of("\r\n") != std::string::npos)
            continue;
        head += h.first + ": " + h.second + "\r\n";
    }
    // POST and PUT always announce a length, even when it is 0.
    if (total > 0 || file >= 0 || req.method == "POST" || req.method == "PUT")
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    head += "\r\n";
    bool ok = write_all(c, head.data(), head.size());
    if (ok && file < 0 && !req.body.empty()) {
        ok = write_all(c, req.body.data(), req.body.size());
        if (ok && req.progress) req.progress(total, total);
    }
    if (ok && file >= 0) {
        std::unique_ptr<char[]> buf(new char[65536]);
        uint64_t sent = 0;
        while (ok && sent < total) {
            ssize_t n = read(file, buf.get(), 65536);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank under us: what was announced cannot be sent.
                c->error_code = FT_HTTP_ERR_FILE;
                close(file);
                return false;
            }
            if ((uint64_t)n > total - sent) n = (ssize_t)(total - sent);
            ok = write_all(c, buf.get(), (size_t)n);
            if (ok) {
                sent += (uint64_t)n;
                if (req.progress) req.progress(sent, total);
            }
        }
    }
    if (file >= 0) close(file);
    if (!ok) c->error_code = FT_HTTP_ERR_WRITE;
    return ok;
}

// One request, then the redirects it leads to.
static void run_request(ft_http_client *c, const char *first_url, const char *body, size_t body_len,
                        const char *if_name) {
    std::vector<std::string> chain;
    std::string url_text = first_url ? first_url : "";
    std::string name = c->server_name;
    std::string first_origin;
    for (;;) {
        reset_for_request(c);
        url_parts url;
        int err = 0;
        if (!split_url(url_text.c_str(), &url, &err)) {
            c->error_code = (uint8_t)err;
            return;
        }
        // The caller's name stands for the first URL's host and port only.
        std::string origin = url.host + ":" + std::to_string(url.port);
        if (chain.empty()) first_origin = origin;
        std::string check = (!name.empty() && origin == first_origin) ? name : url.host;
        err = http_connect_host(c, url, if_name, check);
        if (err != 0) {
            c->error_code = (uint8_t)err;
            return;
        }
        if (c->flags.load() & FLAG_PERFORM) {
            if (!write_perform_request(c, url)) {
                if (c->error_code == FT_HTTP_ERR_FILE || stopped(c) || c->timed_out) return;
                // A server that answers before taking the whole body (and
                // then closes) has still answered.
                c->error_code = 0;
                read_response(c);
                if (c->error_code != 0 || !c->message_done) {
                    c->error_code = FT_HTTP_ERR_WRITE;
                    return;
                }
            } else {
                read_response(c);
            }
        } else {
            if (!write_request(c, url, body, body_len)) {
                c->error_code = FT_HTTP_ERR_WRITE;
                return;
            }
            read_response(c);
        }
        if (!(c->flags.load() & FLAG_REDIRECT)) return;

        std::string next = c->redirect_location ? c->redirect_location : "";
        chain.push_back(url_text);
        url_parts target;
        int perr = 0;
        bool refused = !split_url(next.c_str(), &target, &perr) || !target.https ||
                       strncasecmp(next.c_str(), "https://", 8) != 0 ||
                       chain.size() > FT_HTTP_MAX_REDIRECTS;
        for (const std::string &seen : chain) refused = refused || seen == next;
        if (refused) {
            http_log(1, "redirect refused after %zu", chain.size());
            reset_for_request(c);
            c->error_code = FT_HTTP_ERR_REDIRECT;
            return;
        }
        url_text = next;
    }
}

// Returns the body only on success. The pointer belongs to the client and stays valid until the
// next request or ft_http_destroy.
static const char *finish(ft_http_client *c) {
    if (c->download_file) {
        fclose(c->download_file);
        c->download_file = nullptr;
    }
    close_socket(c);
    free_tls(c);
    if (c->error_code != 0 || !c->body) return nullptr;
    c->body[c->body_len] = '\0';
    return c->body;
}

// ---- interface ----

int ft_http_init(void) { return 0; }
void ft_http_deinit(void) {}

// Returns null if allocation fails.
ft_http_client *ft_http_new(void) { return new (std::nothrow) ft_http_client(); }

void ft_http_destroy(ft_http_client *c) {
    if (!c) return;
    reset_for_request(c);
    free(c->body);
    free(c->download_path);
    delete c;
}

// A negative value is stored as 0, which the next request turns into the default.
int ft_http_set_timeout(ft_http_client *c, int ms) {
    if (!c) return -1;
    c->timeout = ms < 0 ? 0 : (uint32_t)ms;
    return 0;
}

int ft_http_set_server_name(ft_http_client *c, const char *name) {
    if (!c) return -1;
    c->server_name = name ? name : "";
    return 0;
}

int ft_http_set_ca_file(ft_http_client *c, const char *path) {
    if (!c) return -1;
    c->ca_file = path ? path : "";
    return 0;
}

const char *ft_http_sync_request(ft_http_client *c, const char *url, int method,
                                 const char *if_name) {
    return ft_http_sync_post_request(c, url, nullptr, 0, method, if_name);
}

const char *ft_http_sync_post_request(ft_http_client *c, const char *url, const char *body,
                                      size_t body_len, int method, const char *if_name) {
    if (!c) return nullptr;
    // Any method other than POST is sent as GET.
    c->method = method == FT_HTTP_METHOD_POST ? FT_HTTP_METHOD_POST : FT_HTTP_METHOD_GET;
    // A cancel left over from an earlier request is cleared; EXIT is kept.
    c->flags &= (uint8_t) ~(FLAG_DOWNLOAD | FLAG_CANCEL | FLAG_PERFORM);
    run_request(c, url, body, body_len, if_name);
    return finish(c);
}

int ft_http_sync_download_file(ft_http_client *c, const char *url, const char *path,
                               const char *if_name) {
    if (!c) return -1;
    c->method = FT_HTTP_METHOD_GET;
    c->flags &= (uint8_t) ~(FLAG_CANCEL | FLAG_PERFORM);
    c->flags |= FLAG_DOWNLOAD;
    free(c->download_path);
    // A null path, or a failed copy, fails the call before any connection is made.
    c->download_path = path ? strdup(path) : nullptr;
    if (!c->download_path) {
        c->error_code = FT_HTTP_ERR_PATH;
        return c->error_code;
    }
    run_request(c, url, nullptr, 0, if_name);
    finish(c);
    c->flags &= (uint8_t)~FLAG_DOWNLOAD;
    return c->error_code;
}

int ft_http_set_data_recv_cb(ft_http_client *c, ft_http_data_cb cb, void *ctx) {
    if (!c) return -1;
    c->data_cb = cb;
    c->data_ctx = ctx;
    return 0;
}

int ft_http_get_error_code(const ft_http_client *c) { return c ? c->error_code : -1; }
int ft_http_get_status_code(const ft_http_client *c) { return c ? c->status_code : -1; }
size_t ft_http_get_body_length(const ft_http_client *c) { return c ? (size_t)c->body_len : 0; }

// The flag is set under the pause mutex and waiters are notified, so a paused exchange wakes up.
// shutdown makes a blocked poll or recv return at once, while the owning thread still closes the
// descriptor.
int ft_http_cancel_request(ft_http_client *c) {
    if (!c) return -1;
    {
        std::lock_guard<std::mutex> lock(c->pause_mu);
        c->flags |= FLAG_CANCEL;
    }
    c->pause_cv.notify_all();
    int fd = c->fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    return 0;
}

// Only sets the flag, which the I/O loop checks between calls; nothing is woken.
int ft_http_exit(ft_http_client *c) {
    if (!c) return -1;
    c->flags |= FLAG_EXIT;
    return 0;
}

// The order is the precedence. For example, a handshake timeout carries error FT_HTTP_ERR_TLS, but
// because timed_out is checked first it is classified as a timeout.
static uint8_t classify(const ft_http_client *c) {
    if (c->flags.load() & FLAG_CANCEL) return FT_HTTP_FAIL_CANCELLED;
    if (c->too_large) return FT_HTTP_FAIL_TOO_LARGE;
    if (c->trust_failed) return FT_HTTP_FAIL_TRUST;
    if (c->timed_out) return FT_HTTP_FAIL_TIMEOUT;
    switch (c->error_code) {
        case FT_HTTP_OK:
            return FT_HTTP_FAIL_NONE;
        case FT_HTTP_ERR_URL:
        case FT_HTTP_ERR_SCHEME:
        case FT_HTTP_ERR_NO_HOST:
        case FT_HTTP_ERR_REDIRECT:
            return FT_HTTP_FAIL_URL;
        case FT_HTTP_ERR_FILE:
            return FT_HTTP_FAIL_FILE;
        case FT_HTTP_ERR_RESOLVE:
        case FT_HTTP_ERR_SOCKET:
        case FT_HTTP_ERR_LINGER:
        case FT_HTTP_ERR_NONBLOCK:
        case FT_HTTP_ERR_CONNECT:
        case FT_HTTP_ERR_CONNECT_WAIT:
        case FT_HTTP_ERR_TLS:
            return FT_HTTP_FAIL_CONNECT;
        default:
            return FT_HTTP_FAIL_LOST;
    }
}

// TLS writes go through write(2), which raises SIGPIPE on a closed or
// cancelled connection: for the exchange the signal is blocked on this
// thread, and one it raised is taken off again before the mask returns.
struct sigpipe_guard {
    sigset_t old;
    bool was_pending = false;
    sigpipe_guard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was already pending is recorded so the destructor leaves it for the
        // thread; only signals raised during the exchange are drained.
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    ~sigpipe_guard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        if (!was_pending) {
            struct timespec zero = {0, 0};
            // A zero timeout takes pending SIGPIPEs without waiting.
            while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

int ft_http_perform(ft_http_client *c, const ft_http_request &req, ft_http_response *out) {
    if (!c) return -1;
    sigpipe_guard no_sigpipe;
    c->flags &= (uint8_t)~FLAG_DOWNLOAD;
    c->flags |= FLAG_PERFORM;
    c->req = &req;
    c->max_body = req.max_body;
    // The idle timeout bounds each wait, and the total timeout becomes an absolute deadline that
    // socket_select enforces.
    c->timeout = req.idle_timeout_ms > 0 ? (uint32_t)req.idle_timeout_ms
                                         : (uint32_t)FT_HTTP_DEFAULT_TIMEOUT_MS;
    c->deadline = req.total_timeout_ms > 0 ? now_ms() + req.total_timeout_ms : 0;
    run_request(c, req.url.c_str(), nullptr, 0, nullptr);
    // A response that ended without a complete message counts as a read error.
    if (c->error_code == 0 && !c->message_done) c->error_code = FT_HTTP_ERR_READ;
    c->failure = classify(c);
    // out is filled only on full success, and the headers are moved out of the client.
    if (c->error_code == 0 && c->failure == FT_HTTP_FAIL_NONE && out) {
        out->status = c->status_code;
        out->headers = std::move(c->resp_headers);
        out->body.assign(c->body ? c->body : "", (size_t)c->body_len);
    }
    // A failure found by classify with no error code still yields a nonzero return.
    if (c->failure != FT_HTTP_FAIL_NONE && c->error_code == 0) c->error_code = FT_HTTP_ERR_READ;
    close_socket(c);
    free_tls(c);
    c->decoder.reset();
    c->req = nullptr;
    c->deadline = 0;
    c->max_body = FT_HTTP_MAX_BODY;
    c->flags &= (uint8_t)~FLAG_PERFORM;
    return c->error_code;
}

// The I/O loop blocks before its next read or write until the exchange is unpaused or stopped; a
// call already waiting in poll is not interrupted.
int ft_http_set_paused(ft_http_client *c, bool paused) {
    if (!c) return -1;
    {
        std::lock_guard<std::mutex> lock(c->pause_mu);
        c->paused = paused;
    }
    c->pause_cv.notify_all();
    return 0;
}

int ft_http_get_failure(const ft_http_client *c) { return c ? c->failure : -1; }

int ft_http_sync_post_file(void) { return 0; }
int ft_http_wait_done(void) { return 0; }
