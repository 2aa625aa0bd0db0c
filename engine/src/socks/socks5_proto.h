// SOCKS5 wire messages (RFC 1928, RFC 1929 for user name and password):
// parsers for what a client sends and the reply the server writes. The
// parsers take whatever has arrived so far and say whether a whole message
// is there, so a message split over several reads is read whole and bytes
// after it are left for the next step. They never read past `n`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum {
    SOCKS_VERSION = 5,
    SOCKS_METHOD_NONE = 0,
    SOCKS_METHOD_USERPASS = 2,
    SOCKS_METHOD_UNACCEPTABLE = 0xFF,

    SOCKS_CMD_CONNECT = 1,
    SOCKS_CMD_BIND = 2,
    SOCKS_CMD_UDP_ASSOCIATE = 3,

    SOCKS_ATYP_IPV4 = 1,
    SOCKS_ATYP_DOMAIN = 3,
    SOCKS_ATYP_IPV6 = 4,

    SOCKS_REP_SUCCESS = 0,
    SOCKS_REP_FAILURE = 1,
    SOCKS_REP_CMD_UNSUPPORTED = 7,
    SOCKS_REP_ATYP_UNSUPPORTED = 8,
};

// Parser results besides a positive message length.
enum {
    SOCKS_NEED_MORE = 0,
    SOCKS_MALFORMED = -1,  // can never become a valid message
};

struct socks_greeting {
    uint8_t nmethods;
    const uint8_t *methods;  // into the parsed bytes
};

// VER 5, NMETHODS, METHODS. Malformed when VER is not 5.
int parse_greeting(const uint8_t *p, size_t n, socks_greeting *out);
// 1 when one of the offered methods is `method`, else 0.
int method_exists(const socks_greeting &g, uint8_t method);

struct socks_credentials {
    uint8_t ulen;
    const uint8_t *uname;
    uint8_t plen;
    const uint8_t *passwd;
};

// VER (ignored), ULEN, UNAME, PLEN, PASSWD; lengths as sent, nothing copied.
int get_uname_passwd(const uint8_t *p, size_t n, socks_credentials *out);
// Whether the credentials are the configured ones. The time taken depends on
// the lengths only, never on where the first differing byte is.
bool credentials_match(const socks_credentials &c, const std::string &user,
                       const std::string &password);

struct socks_request {
    uint8_t cmd;
    uint8_t atyp;
    uint32_t addr;   // IPv4, network order (type 1)
    uint16_t port;   // network order
    uint8_t name_len;
    char name[256];  // type 3, NUL-terminated
};

// VER (ignored), CMD, RSV, ATYP, DST.ADDR, DST.PORT; names of 1 to 255 bytes.
// Malformed for an address type other than 1, 3 and 4 (its length is
// unknown) and for a name of length 0. An IPv6 request is read whole too.
int parse_request(const uint8_t *p, size_t n, socks_request *out);

struct socks_udp_header {
    uint8_t frag;
    uint8_t atyp;
    uint32_t addr;  // network order (type 1)
    uint16_t port;  // network order
    uint8_t name_len;
    char name[256];
    size_t payload_off;
};

// The header in front of a client's UDP datagram: its length (the payload's
// offset), or SOCKS_MALFORMED when the datagram is shorter than its header
// or the address type is not 1 or 3.
int parse_udp_header(const uint8_t *p, size_t n, socks_udp_header *out);

// The 10-byte reply: VER 5, REP, RSV 0, ATYP 1, BND.ADDR, BND.PORT.
void build_reply(uint8_t out[10], uint8_t rep, uint32_t addr, uint16_t port);
