/*
 * Writes bounded text for log lines: a word-at-a-time zero test, three hex formats with different
 * cut-off and return rules, a fixed-layout hex dump built line by line by hexdump_line, and
 * address:port text.
 */
#include "mpq/support/mpq_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int mpq_is_zero(const void *buf, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    const unsigned char *end = p + len;
    // Tests 8 bytes per step, then the remaining bytes one at a time.
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);  // no alignment assumed
        if (w) return 0;
    }
    for (; p < end; ++p)
        if (*p) return 0;
    return 1;
}

#define BIN_STR_MAX_SHOWN 512

const char *mpq_get_bin_str(const void *buf, size_t len, size_t most) {
    // Prefix of at most 29 characters, two per shown byte, "..." and the NUL.
    static char s_buf[1064];
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    size_t shown = most < len ? most : len;
    if (shown > BIN_STR_MAX_SHOWN) shown = BIN_STR_MAX_SHOWN;
    // A NULL buffer shows no bytes but still reports len, for example "(0/16)=0x...".
    if (!p) shown = 0;

    int n = snprintf(s_buf, sizeof(s_buf), "(%zu/%zu)=0x", shown, len);
    size_t pos = n > 0 ? (size_t)n : 0;
    // pos + 3 reserves two digits and the NUL. Example: len 100 and most 8 give "(8/100)=0x", 16
    // hex digits, then "...".
    for (size_t i = 0; i < shown && pos + 3 <= sizeof(s_buf); ++i)
        pos += (size_t)snprintf(s_buf + pos, sizeof(s_buf) - pos, "%02X", p[i]);
    if (shown < len && pos + 4 <= sizeof(s_buf)) {
        memcpy(s_buf + pos, "...", 3);
        pos += 3;
    }
    s_buf[pos] = '\0';
    return s_buf;
}

size_t mpq_hex_encode(const void *data, size_t len, char *out, size_t out_size) {
    static const char b2c[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (out_size == 0) return 0;
    size_t pos = 0;
    // Two digits and the NUL must fit. Example: out_size 5 takes 2 bytes, writes 4 characters and
    // returns 5.
    for (size_t i = 0; i < len && pos + 2 < out_size; ++i) {
        out[pos++] = b2c[p[i] >> 4];
        out[pos++] = b2c[p[i] & 0xF];
    }
    out[pos] = '\0';
    return pos + 1;
}

size_t mpq_hexstr(const void *data, size_t len, char *out, size_t out_size) {
    static const char b2c[] = "0123456789ABCDEF";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (out_size == 0) return 0;
    size_t pos = 0, i = 0;
    // Example: out_size 7 and 4 input bytes write 3 bytes; the sixth character becomes '!', giving
    // "AABBC!" with a return of 6.
    for (; i < len && pos + 3 <= out_size; ++i) {
        out[pos++] = b2c[p[i] >> 4];
        out[pos++] = b2c[p[i] & 0xF];
    }
    if (i < len && pos > 0) out[pos - 1] = '!';
    out[pos] = '\0';
    return pos;
}

#define HEXDUMP_LINE 75

static void hexdump_line(char *line, size_t lineno, const unsigned char *p, size_t n) {
    static const char b2c[] = "0123456789ABCDEF";
    memset(line, ' ', HEXDUMP_LINE);
    // Three hex digits of the line number and a "0"; long dumps wrap.
    line[0] = b2c[(lineno >> 8) & 0xF];
    line[1] = b2c[(lineno >> 4) & 0xF];
    line[2] = b2c[lineno & 0xF];
    line[3] = '0';
    for (size_t i = 0; i < 16; ++i) {
        // Byte i's hex starts at column 6 + 3i, plus one more column from the ninth byte on. So
        // byte 8 starts at 31 and byte 15 ends at 53, before '|' at 56, the characters at 57 to
        // 72, '|' at 73 and the newline at 74.
        size_t col = 6 + i * 3 + (i >= 8);
        if (i < n) {
            line[col] = b2c[p[i] >> 4];
            line[col + 1] = b2c[p[i] & 0xF];
            line[57 + i] = (p[i] >= 0x20 && p[i] < 0x7F) ? (char)p[i] : '.';
        } else {
            // Missing bytes on the last line leave blank hex columns but a '.' in the character
            // column.
            line[57 + i] = '.';
        }
    }
    line[56] = '|';
    line[73] = '|';
    line[74] = '\n';
}

size_t mpq_hexdump(const void *data, size_t len, char *out, size_t out_size) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (out_size == 0) return 0;
    size_t pos = 0;
    // Stops when fewer than 75 bytes remain, so a cut line is never written.
    for (size_t off = 0, lineno = 0; off < len && out_size - pos >= HEXDUMP_LINE;
         off += 16, ++lineno) {
        size_t n = len - off < 16 ? len - off : 16;
        hexdump_line(out + pos, lineno, p + off, n);
        pos += HEXDUMP_LINE;
    }
    // Example: out_size 150 with 32 bytes writes two lines, and the NUL replaces the second
    // newline, giving a return of 149.
    if (pos == out_size) --pos;  // full: the NUL takes the last byte
    out[pos] = '\0';
    return pos;
}

size_t mpq_sockaddr2str(const struct sockaddr *sa, char *out, size_t out_size) {
    if (out_size == 0) return 0;
    unsigned short port = 0;
    out[0] = '\0';
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *in4 = reinterpret_cast<const struct sockaddr_in *>(sa);
        // An address too long for out leaves it empty; the port is still appended when room
        // allows.
        if (!inet_ntop(AF_INET, &in4->sin_addr, out, (socklen_t)out_size)) out[0] = '\0';
        port = ntohs(in4->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, out, (socklen_t)out_size)) out[0] = '\0';
        port = ntohs(in6->sin6_port);
    } else {
        snprintf(out, out_size, "<invalid family %d>", (int)sa->sa_family);
    }
    size_t n = strlen(out);
    if (n + 1 < out_size) snprintf(out + n, out_size - n, ":%hu", port);
    return strlen(out);
}
