/*
 * Parses SOCKS5 client messages in place from whatever bytes have arrived, returning the whole
 * message's length, SOCKS_NEED_MORE to wait, or SOCKS_MALFORMED. The caller erases that many bytes
 * and keeps what follows for its next step. Greeting and credential results point into the
 * caller's buffer, so they hold only while it is unchanged; requests and UDP headers copy address,
 * name and port out.
 */
#include "socks/socks5_proto.h"

#include <cstring>

int parse_greeting(const uint8_t *p, size_t n, socks_greeting *out) {
    if (n < 1) return SOCKS_NEED_MORE;
    if (p[0] != SOCKS_VERSION) return SOCKS_MALFORMED;
    if (n < 2) return SOCKS_NEED_MORE;
    // Example: 05 02 00 02 gives len 4, with the two methods at p + 2.
    const size_t len = 2 + (size_t)p[1];
    if (n < len) return SOCKS_NEED_MORE;
    out->nmethods = p[1];
    out->methods = p + 2;
    return (int)len;
}

int method_exists(const socks_greeting &g, uint8_t method) {
    for (unsigned i = 0; i < g.nmethods; i++)
        if (g.methods[i] == method) return 1;
    return 0;
}

int get_uname_passwd(const uint8_t *p, size_t n, socks_credentials *out) {
    if (n < 2) return SOCKS_NEED_MORE;
    const size_t ulen = p[1];
    // ULEN is known before PLEN is read: with ulen 3, PLEN is at offset 5, so n must be at least
    // 6.
    if (n < 3 + ulen) return SOCKS_NEED_MORE;
    const size_t plen = p[2 + ulen];
    const size_t len = 3 + ulen + plen;
    if (n < len) return SOCKS_NEED_MORE;
    out->ulen = (uint8_t)ulen;
    out->uname = p + 2;
    out->plen = (uint8_t)plen;
    out->passwd = p + 3 + ulen;
    return (int)len;
}

namespace {

// Nonzero when the lengths or any byte differ; every byte of the configured
// value is looked at.
unsigned differs(const uint8_t *given, size_t given_len, const std::string &want) {
    unsigned diff = given_len != want.size();
    for (size_t i = 0; i < want.size(); i++) {
        // Bytes past the given length compare as zero; the length mismatch already set diff, so a
        // prefix of the configured value never matches.
        const uint8_t g = i < given_len ? given[i] : 0;
        diff |= (unsigned)(g ^ (uint8_t)want[i]);
    }
    return diff;
}

}  // namespace

bool credentials_match(const socks_credentials &c, const std::string &user,
                       const std::string &password) {
    // Bitwise | rather than ||, so the password is compared even when the user name already
    // differs.
    const unsigned d =
        differs(c.uname, c.ulen, user) | differs(c.passwd, c.plen, password);
    return d == 0;
}

int parse_request(const uint8_t *p, size_t n, socks_request *out) {
    if (n < 4) return SOCKS_NEED_MORE;
    size_t len;
    switch (p[3]) {
    case SOCKS_ATYP_IPV4:
        // Header 4 + IPv4 4 + port 2 = 10; IPv6 is 4 + 16 + 2 = 22; a name is 4 + 1 + len + 2 = 7
        // + len.
        len = 10;
        break;
    case SOCKS_ATYP_IPV6:
        len = 22;
        break;
    case SOCKS_ATYP_DOMAIN:
        if (n < 5) return SOCKS_NEED_MORE;
        if (p[4] == 0) return SOCKS_MALFORMED;
        len = 7 + (size_t)p[4];
        break;
    default:
        return SOCKS_MALFORMED;
    }
    if (n < len) return SOCKS_NEED_MORE;
    // Zeroing first leaves an IPv6 request with addr 0 and an empty name, since neither is copied
    // for it.
    memset(out, 0, sizeof(*out));
    out->cmd = p[1];
    out->atyp = p[3];
    if (p[3] == SOCKS_ATYP_IPV4) {
        memcpy(&out->addr, p + 4, 4);
    } else if (p[3] == SOCKS_ATYP_DOMAIN) {
        out->name_len = p[4];
        memcpy(out->name, p + 5, out->name_len);
        out->name[out->name_len] = 0;
    }
    // The port is the last two bytes, copied raw, so it stays in network order.
    memcpy(&out->port, p + len - 2, 2);
    return (int)len;
}

int parse_udp_header(const uint8_t *p, size_t n, socks_udp_header *out) {
    // Unlike parse_request, a short input is malformed rather than incomplete, since a datagram
    // arrives whole.
    if (n < 4) return SOCKS_MALFORMED;
    size_t len;
    if (p[3] == SOCKS_ATYP_IPV4) {
        len = 10;
    } else if (p[3] == SOCKS_ATYP_DOMAIN) {
        if (n < 5 || p[4] == 0) return SOCKS_MALFORMED;
        len = 7 + (size_t)p[4];
    } else {
        return SOCKS_MALFORMED;
    }
    if (n < len) return SOCKS_MALFORMED;
    memset(out, 0, sizeof(*out));
    out->frag = p[2];
    out->atyp = p[3];
    if (p[3] == SOCKS_ATYP_IPV4) {
        memcpy(&out->addr, p + 4, 4);
    } else {
        out->name_len = p[4];
        memcpy(out->name, p + 5, out->name_len);
        out->name[out->name_len] = 0;
    }
    memcpy(&out->port, p + len - 2, 2);
    out->payload_off = len;
    return (int)len;
}

void build_reply(uint8_t out[10], uint8_t rep, uint32_t addr, uint16_t port) {
    out[0] = SOCKS_VERSION;
    out[1] = rep;
    out[2] = 0;
    out[3] = SOCKS_ATYP_IPV4;
    // Address and port are copied as given, so callers pass them in network order.
    memcpy(out + 4, &addr, 4);
    memcpy(out + 8, &port, 2);
}
