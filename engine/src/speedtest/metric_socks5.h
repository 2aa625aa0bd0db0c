// metric_socks5: the measurement service's small SOCKS5 client. It sets up
// one UDP association with the SDK's local proxy (RFC 1928, with RFC 1929
// user name and password when both are given) so that the acceleration path
// can be probed through it. Blocking; runs on the thread of the event that
// asks for it, never on the service loop.
#pragma once

#include <cstddef>
#include <cstdint>

enum socks5_reply_status {
    SOCKS5_REPLY_OK = 0,
    SOCKS5_REPLY_SHORT = -1,   // more bytes needed
    SOCKS5_REPLY_BAD = -2,     // not a SOCKS5 reply, or an unknown address type
    SOCKS5_REPLY_FAILED = -3,  // a reply code other than 00
};

// Reads the UDP ASSOCIATE reply in b[0..n): its whole length by the address
// type goes to *need; with all of it there, the bound port (network order)
// to *port and the reply code to *rep.
socks5_reply_status socks5_parse_assoc_reply(const uint8_t *b, size_t n, size_t *need, uint8_t *rep,
                                             uint16_t *port);

// Method request into buf (at least 4 bytes): user name and password are
// offered only with both set. Bytes written.
size_t socks5_build_method_request(uint8_t *buf, bool with_auth);
// RFC 1929 request into buf (at least 513 bytes); 0 when either text is
// longer than 255 bytes.
size_t socks5_build_auth_request(uint8_t *buf, const char *user, const char *password);

// The association: a connected TCP control socket and a UDP socket bound to
// 0.0.0.0 port 0; the relay port (network order) of the proxy. 0 or -1.
int CreateAccProxyConn(const char *proxy_ip, int proxy_port, const char *user, const char *password,
                       uint16_t *relay_port, int *udp_fd, int *ctrl_fd);

// How long the connect and each read of the exchange wait (default 2000 ms).
// Tests shorten it.
void metric_socks5_set_timeout_ms(int ms);
