/*
 * Sets up a UDP relay through a SOCKS5 proxy with blocking calls: a TCP connect bounded by a
 * shared time-out, method negotiation with an optional username/password sub-negotiation, and a
 * UDP ASSOCIATE request whose reply gives the relay port. The builders and the reply parser work
 * on plain buffers. The exchange helpers read through read_to until the parser stops asking for
 * bytes. CreateAccProxyConn chains the steps in order and, on success, hands over the TCP control
 * socket with a fresh non-blocking UDP socket; every failure closes what it opened and returns -1.
 */
#include "speedtest/metric_socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "mpq/support/mpq_logger.h"

#define STEP_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

// One time-out in ms bounds both the connect and each recv of the exchange; it is 2000 unless
// metric_socks5_set_timeout_ms changed it.
static std::atomic<int> g_timeout_ms{2000};

// Non-positive values become 1 ms rather than removing the bound.
void metric_socks5_set_timeout_ms(int ms) { g_timeout_ms = ms > 0 ? ms : 1; }

// Parses as far as the bytes allow and sets *need to the total length the reply must reach, so the
// caller reads exactly up to it and calls again.
socks5_reply_status socks5_parse_assoc_reply(const uint8_t *b, size_t n, size_t *need, uint8_t *rep,
                                             uint16_t *port) {
    *need = 4;
    if (n < 4) return SOCKS5_REPLY_SHORT;
    if (b[0] != 5) return SOCKS5_REPLY_BAD;
    *rep = b[1];
    // Length by address type: IPv4 gives 10 bytes, IPv6 22, and a domain 5 + length + 2. Example:
    // an 11-byte domain gives 5 + 11 + 2 = 18.
    switch (b[3]) {
        case 1:
            *need = 4 + 4 + 2;
            break;
        case 4:
            *need = 4 + 16 + 2;
            break;
        case 3:
            *need = 5;
            if (n < 5) return SOCKS5_REPLY_SHORT;
            *need = 5 + (size_t)b[4] + 2;
            break;
        default:
            // A refusal may carry no usable address; its code still counts.
            return b[1] != 0 ? SOCKS5_REPLY_FAILED : SOCKS5_REPLY_BAD;
    }
    // A nonzero reply code fails as soon as the header is known, before the address is read.
    if (b[1] != 0) return SOCKS5_REPLY_FAILED;
    if (n < *need) return SOCKS5_REPLY_SHORT;
    // The last two bytes are the port, copied as they stand in network byte order.
    memcpy(port, b + *need - 2, 2);
    return SOCKS5_REPLY_OK;
}

// Offers no-auth (0) alone, or no-auth together with username/password (2); buf needs room for 4
// bytes.
size_t socks5_build_method_request(uint8_t *buf, bool with_auth) {
    buf[0] = 5;
    if (!with_auth) {
        buf[1] = 1;
        buf[2] = 0;
        return 3;
    }
    buf[1] = 2;
    buf[2] = 0;
    buf[3] = 2;
    return 4;
}

size_t socks5_build_auth_request(uint8_t *buf, const char *user, const char *password) {
    const size_t ul = strlen(user), pl = strlen(password);
    // Each field has a one-byte length, so a longer user or password returns 0; the worst case of
    // 3 + 255 + 255 = 513 bytes sets the caller's buffer size.
    if (ul > 255 || pl > 255) return 0;
    buf[0] = 1;
    buf[1] = (uint8_t)ul;
    memcpy(buf + 2, user, ul);
    buf[2 + ul] = (uint8_t)pl;
    memcpy(buf + 3 + ul, password, pl);
    return 3 + ul + pl;
}

static bool send_all(int fd, const uint8_t *b, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; short sends continue
        // from where they stopped.
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

// Reads until *have reaches want; false on time-out, error or end.
static bool read_to(int fd, uint8_t *b, size_t *have, size_t want) {
    while (*have < want) {
        // Resumes at *have, so bytes from an earlier call are kept. With SO_RCVTIMEO set, a
        // time-out ends recv with -1 and this returns false; 0 means the peer closed.
        ssize_t r = recv(fd, b + *have, want - *have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        *have += (size_t)r;
    }
    return true;
}

// connect() within the exchange's time-out: a proxy that never answers the
// SYN would otherwise hold the probe for the system's connect time-out.
static int connect_within(int fd, const sockaddr_in &sa, int ms) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int r = connect(fd, (const sockaddr *)&sa, sizeof sa);
    if (r != 0 && errno == EINPROGRESS) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            pollfd p = {fd, POLLOUT, 0};
            // The remaining time is recomputed on each pass, so an EINTR after 500 ms of a 2000 ms
            // budget polls for 1500 ms more.
            const int n = poll(&p, 1, spent >= ms ? 0 : (int)(ms - spent));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = ETIMEDOUT;
            if (n <= 0) return -1;
            int err = 0;
            socklen_t len = sizeof err;
            // Writability alone doesn't mean success; SO_ERROR carries the result of the connect.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
            if (err != 0) {
                errno = err;
                return -1;
            }
            r = 0;
            break;
        }
    }
    if (r != 0) return -1;
    // The original blocking flags are restored only on success; on failure the caller closes the
    // socket.
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

static int connect_proxy(const char *ip, int port) {
    ZV_LOG(MPQ_LOG_INFO, "create tcp fd ip %d port %d", (int)inet_addr(ip), port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZV_LOG(MPQ_LOG_ERROR, "create tcp fd error!");
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    // The port is checked after the socket exists, so every rejection goes through the close
    // below.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip, &sa.sin_addr) != 1 ||
        connect_within(fd, sa, g_timeout_ms.load()) != 0) {
        ZV_LOG(MPQ_LOG_ERROR, "connect proxy server failed! [%d][%s]", errno, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

static bool method_exchange(int fd, const char *user, const char *password) {
    uint8_t b[2];
    size_t have = 0;
    if (!read_to(fd, b, &have, 2)) return false;
    ZV_LOG(MPQ_LOG_INFO, "ver:%d method:%d", b[0], b[1]);
    const bool with_auth = user[0] && password[0];
    // Method 0 is accepted whether or not credentials were given; method 2 is accepted only when
    // both user and password are non-empty.
    if (b[0] == 5 && b[1] == 0) return true;
    if (b[0] == 5 && b[1] == 2 && with_auth) {
        uint8_t req[513];
        const size_t n = socks5_build_auth_request(req, user, password);
        uint8_t r[2];
        size_t got = 0;
        // The sub-negotiation reply must be version 1 with status 0.
        if (n == 0 || !send_all(fd, req, n) || !read_to(fd, r, &got, 2) || r[0] != 1 || r[1] != 0) {
            ZV_LOG(MPQ_LOG_ERROR, "recv auth response failed ver: %d status: %d",
                   got > 0 ? r[0] : -1, got > 1 ? r[1] : -1);
            return false;
        }
        STEP_LOG(MPQ_LOG_INFO, "auth success! ");
        return true;
    }
    ZV_LOG(MPQ_LOG_WARN, "unsupported authentication method [%s] [%d]", __FILE__, __LINE__);
    return false;
}

static bool dest_exchange(int fd, uint16_t *relay_port) {
    static const uint8_t req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (!send_all(fd, req, sizeof req)) {
        STEP_LOG(MPQ_LOG_ERROR, "socks5_dest_request failed!");
        return false;
    }
    // Large enough for the longest reply, which carries a 255-byte domain: 4 + 1 + 255 + 2.
    uint8_t b[4 + 1 + 255 + 2];
    size_t have = 0, need = 4;
    uint8_t rep = 0;
    for (;;) {
        // Parse, read up to the length the parser asked for, and repeat. Example for an IPv4
        // reply: need 4 from nothing, read 4, need 10, read 6 more, then OK.
        socks5_reply_status st = socks5_parse_assoc_reply(b, have, &need, &rep, relay_port);
        if (st == SOCKS5_REPLY_OK) return true;
        if (st == SOCKS5_REPLY_FAILED) {
            // Codes 7 and 5 are the RFC 1928 replies "command not supported" and "connection
            // refused".
            if (rep == 7)
                ZV_LOG(MPQ_LOG_ERROR, "proxy server not support udp!");
            else if (rep == 5)
                ZV_LOG(MPQ_LOG_ERROR, "proxy refuse!!!");
            else
                ZV_LOG(MPQ_LOG_ERROR, "proxy reply code %d", rep);
            break;
        }
        if (st == SOCKS5_REPLY_BAD) {
            ZV_LOG(MPQ_LOG_ERROR, "read dest response failed![%d] [%s]", have > 3 ? b[3] : -1,
                   "bad reply");
            break;
        }
        if (!read_to(fd, b, &have, need)) {
            if (have < 4)
                ZV_LOG(MPQ_LOG_ERROR, "read dest response failed![%d] [%s]", errno,
                       strerror(errno));
            else
                ZV_LOG(MPQ_LOG_ERROR, "read dest response port failed! [%s]", strerror(errno));
            break;
        }
    }
    STEP_LOG(MPQ_LOG_ERROR, "socks5_dest_response failed!");
    return false;
}

int CreateAccProxyConn(const char *proxy_ip, int proxy_port, const char *user, const char *password,
                       uint16_t *relay_port, int *udp_fd, int *ctrl_fd) {
    user = user ? user : "";
    password = password ? password : "";
    int fd = connect_proxy(proxy_ip, proxy_port);
    if (fd < 0) {
        STEP_LOG(MPQ_LOG_ERROR, "create_socks5_tcp_fd failed!");
        return -1;
    }
    uint8_t req[4];
    // The method request is sent before the receive time-out is set; only the reads below depend
    // on the time-out.
    if (!send_all(fd, req, socks5_build_method_request(req, user[0] && password[0]))) {
        STEP_LOG(MPQ_LOG_ERROR, "socks5_method_request failed!");
        close(fd);
        return -1;
    }
    STEP_LOG(MPQ_LOG_INFO, "create acc proxy fd success!");
    const int ms = g_timeout_ms.load();
    // Each recv of the exchange waits at most the time-out; e.g. 2000 ms becomes 2 s and 0 µs.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        STEP_LOG(MPQ_LOG_ERROR, "set socks client fd recv timeout failed!");
        close(fd);
        return -1;
    }
    if (!method_exchange(fd, user, password)) {
        STEP_LOG(MPQ_LOG_ERROR, "socks5_method_response failed!");
        close(fd);
        return -1;
    }
    if (!dest_exchange(fd, relay_port)) {
        close(fd);
        return -1;
    }
    // The UDP socket is bound to any address on an ephemeral port. The TCP socket returned in
    // ctrl_fd must stay open, since a SOCKS5 proxy keeps the association only while that
    // connection lives.
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (u < 0) {
        ZV_LOG(MPQ_LOG_ERROR, "create udp fd failed!");
        close(fd);
        return -1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(u, (sockaddr *)&any, sizeof any) != 0) {
        ZV_LOG(MPQ_LOG_ERROR, "binf local udp fd failed!");
        close(u);
        close(fd);
        return -1;
    }
    STEP_LOG(MPQ_LOG_INFO, "connect success! %d %d", fd, u);
    *udp_fd = u;
    *ctrl_fd = fd;
    return 0;
}
