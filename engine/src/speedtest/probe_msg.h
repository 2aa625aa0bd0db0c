// probe_msg: the measurement probes on the wire. A direct request is
// send time (8), message id (8), name length (1), name, "PING!PING!PING!";
// a proxied one puts a SOCKS5 UDP header (IPv4) and "probe-ip:port\t" in
// front. The 64-bit fields are in this host's byte order: only the sender
// reads them back. Replies are untrusted input: the parsers read only within
// the given length and hand back views into it. docs/probe_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum : size_t {
    PROBE_NAME_MAX = 31,
    PROBE_REPLY_MAX = 1024,  // a longer datagram is dropped as truncated
};

// Bytes written, 0 when buf is too small or the name too long.
size_t probe_build_direct(uint8_t *buf, size_t cap, uint64_t send_ms, uint64_t id,
                          std::string_view name);
// ip and port in network order; addr_text is "ip:port" of the probe address.
size_t probe_build_proxied(uint8_t *buf, size_t cap, uint32_t ip, uint16_t port,
                           std::string_view addr_text, uint64_t send_ms, uint64_t id,
                           std::string_view name);

struct probe_reply {
    std::string_view public_addr;  // the sender as the probe server saw it
    std::string_view probe_addr;   // proxied replies only
    uint64_t send_ms;
    uint64_t id;
};

// public address, tab, send time, id, anything after. false when it does not
// parse within len.
bool probe_parse_direct(const uint8_t *data, size_t len, probe_reply *out);
// SOCKS5 UDP header (read by its address type), public address, tab, probe
// address, tab, send time, id.
bool probe_parse_proxied(const uint8_t *data, size_t len, probe_reply *out);
