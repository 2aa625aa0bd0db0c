/*
 * Builds and parses the probe datagrams laid out in probe_msg.h. Both builders share put_body for
 * the part after any SOCKS5 header. The parsers first reset the reply, then walk tab-ended text
 * fields with take_field and read the two 64-bit values with take_times, each step checking the
 * length that remains.
 */
#include "speedtest/probe_msg.h"

#include <cstring>

// The marker is copied without its terminator, so PING_LEN is 15.
static const char kPing[] = "PING!PING!PING!";
enum : size_t { PING_LEN = sizeof kPing - 1 };

// Writes send_ms at offset 0, id at 8, the name length at 16, the name from 17 and the marker
// after it, with no terminator. The caller has already checked the room, and a name of at most 31
// bytes fits the length byte.
static size_t put_body(uint8_t *p, uint64_t send_ms, uint64_t id, std::string_view name) {
    memcpy(p, &send_ms, 8);
    memcpy(p + 8, &id, 8);
    p[16] = (uint8_t)name.size();
    memcpy(p + 17, name.data(), name.size());
    memcpy(p + 17 + name.size(), kPing, PING_LEN);
    return 17 + name.size() + PING_LEN;
}

size_t probe_build_direct(uint8_t *buf, size_t cap, uint64_t send_ms, uint64_t id,
                          std::string_view name) {
    if (name.size() > PROBE_NAME_MAX || cap < 17 + name.size() + PING_LEN) return 0;
    return put_body(buf, send_ms, id, name);
}

size_t probe_build_proxied(uint8_t *buf, size_t cap, uint32_t ip, uint16_t port,
                           std::string_view addr_text, uint64_t send_ms, uint64_t id,
                           std::string_view name) {
    const size_t head = 10 + addr_text.size() + 1;
    if (name.size() > PROBE_NAME_MAX || cap < head + 17 + name.size() + PING_LEN) return 0;
    // Two reserved zero bytes, a fragment number of 0 and address type 1 (IPv4); the address and
    // port are copied as given, already in network order.
    buf[0] = buf[1] = buf[2] = 0;
    buf[3] = 1;
    memcpy(buf + 4, &ip, 4);
    memcpy(buf + 8, &port, 2);
    memcpy(buf + 10, addr_text.data(), addr_text.size());
    buf[10 + addr_text.size()] = '\t';
    return head + put_body(buf + head, send_ms, id, name);
}

// The text up to the next tab, the tab consumed; false without a tab.
static bool take_field(const uint8_t *data, size_t len, size_t *off, std::string_view *out) {
    // *off can lie past len after a long SOCKS5 header; nothing is read then.
    if (*off >= len) return false;
    const void *tab = memchr(data + *off, '\t', len - *off);
    if (!tab) return false;
    const size_t end = (size_t)((const uint8_t *)tab - data);
    *out = std::string_view((const char *)data + *off, end - *off);
    *off = end + 1;
    return true;
}

static bool take_times(const uint8_t *data, size_t len, size_t off, probe_reply *out) {
    // len < off is tested first so that len - off cannot wrap.
    if (len < off || len - off < 16) return false;
    memcpy(&out->send_ms, data + off, 8);
    memcpy(&out->id, data + off + 8, 8);
    return true;
}

bool probe_parse_direct(const uint8_t *data, size_t len, probe_reply *out) {
    size_t off = 0;
    *out = probe_reply{};
    // Anything after the id is ignored.
    return take_field(data, len, &off, &out->public_addr) && take_times(data, len, off, out);
}

bool probe_parse_proxied(const uint8_t *data, size_t len, probe_reply *out) {
    *out = probe_reply{};
    // data[2] is the fragment byte of the SOCKS5 UDP header.
    if (len < 4 || data[2] != 0) return false;  // fragments are not reassembled
    size_t off;
    switch (data[3]) {
        case 1:
            off = 4 + 4 + 2;
            break;
        case 4:
            off = 4 + 16 + 2;
            break;
        case 3:
            if (len < 5) return false;
            // A domain address is one length byte, the name, then the port. The offset can exceed
            // len; take_field then returns false.
            off = 5 + (size_t)data[4] + 2;
            break;
        default:
            return false;
    }
    return take_field(data, len, &off, &out->public_addr) &&
           take_field(data, len, &off, &out->probe_addr) && take_times(data, len, off, out);
}
