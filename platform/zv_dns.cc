/*
 * Builds an A query with res_mkquery, waits for the matching datagram and walks a response to its
 * first IPv4 answer. zv_dns_recv_answer filters datagrams by source address, port and message id.
 * zv_dns_answer_a checks the id and the response bit again, skips the question section, then steps
 * over answer records until it finds one of type A, class IN, with four data bytes.
 */
#include "platform/zv_dns.h"

#include <arpa/nameser.h>
#include <errno.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>

int zv_dns_build_query_a(const char *host, unsigned char *buf, int size) {
    if (!host || !buf || size <= 0) return -1;
    int n = res_mkquery(ns_o_query, host, ns_c_in, ns_t_a, nullptr, 0, nullptr, buf, size);
    return n < 0 ? -1 : n;
}

int zv_dns_message_id(const unsigned char *msg, int len) {
    if (!msg || len < 2) return -1;
    // The id is the first two bytes, read big-endian.
    return (msg[0] << 8) | msg[1];
}

static int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int zv_dns_recv_answer(int fd, const struct sockaddr_in *server, uint16_t id, unsigned char *buf,
                       int size, int timeout_ms) {
    // The deadline is fixed once, and each pass waits only for the time left, so skipped datagrams
    // never extend the wait: with 1000 ms and a forged datagram at 300 ms, the next poll waits
    // about 700 ms.
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        // At zero, poll returns at once, and r == 0 then reports EAGAIN.
        if (left < 0) left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            errno = EAGAIN;
            return -1;
        }
        struct sockaddr_in from;
        socklen_t flen = sizeof(from);
        // MSG_DONTWAIT keeps recvfrom from blocking if the datagram is gone after poll; EAGAIN
        // loops back to poll.
        ssize_t n = recvfrom(fd, buf, (size_t)size, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &flen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        // Anything not from the server asked, or for another query, could be
        // a forged answer: skip it.
        if (flen < sizeof(from) || from.sin_family != AF_INET ||
            from.sin_addr.s_addr != server->sin_addr.s_addr || from.sin_port != server->sin_port)
            continue;
        if (zv_dns_message_id(buf, (int)n) != id) continue;
        return (int)n;
    }
}

// Skips a possibly compressed name; the offset after it, or -1.
static int skip_name(const unsigned char *msg, int len, int off) {
    // The 128-label limit bounds the walk. A pointer, with the top two bits set, ends the name in
    // two bytes and is not followed, since only the offset after the name is needed.
    for (int labels = 0; labels < 128; labels++) {
        if (off >= len) return -1;
        unsigned char c = msg[off];
        if (c == 0) return off + 1;
        if ((c & 0xC0) == 0xC0) return off + 2 <= len ? off + 2 : -1;
        // Labels whose top bits are 01 or 10 are rejected.
        if (c & 0xC0) return -1;
        off += 1 + c;
    }
    return -1;
}

static unsigned get16(const unsigned char *p) { return (unsigned)(p[0] << 8 | p[1]); }

int zv_dns_answer_a(const unsigned char *msg, int len, uint16_t id, struct in_addr *out) {
    if (!msg || len < NS_HFIXEDSZ) return -1;
    if (get16(msg) != id) return -1;
    // The QR flag is the high bit of byte 2.
    if (!(msg[2] & 0x80)) return -1;  // a query, not a response
    // The question count is at offset 4 and the answer count at offset 6.
    unsigned qd = get16(msg + 4), an = get16(msg + 6);
    int off = NS_HFIXEDSZ;
    for (unsigned i = 0; i < qd; i++) {
        off = skip_name(msg, len, off);
        // Each question has a name followed by 4 bytes of type and class.
        if (off < 0 || off + 4 > len) return -1;
        off += 4;
    }
    for (unsigned i = 0; i < an; i++) {
        off = skip_name(msg, len, off);
        // A record's fixed part is 10 bytes: type 2, class 2, TTL 4 and data length 2.
        if (off < 0 || off + 10 > len) return -1;
        unsigned type = get16(msg + off), cls = get16(msg + off + 2);
        unsigned rdlen = get16(msg + off + 8);
        off += 10;
        if (off + (int)rdlen > len) return -1;
        // Records that do not match, such as a CNAME before the A record, are stepped over.
        if (type == ns_t_a && cls == ns_c_in && rdlen == 4) {
            memcpy(&out->s_addr, msg + off, 4);
            return 1;
        }
        off += (int)rdlen;
    }
    return 0;
}
