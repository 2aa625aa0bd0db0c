// Probe replies and the SOCKS5 association reply: any bytes. The parsers
// must stay inside the input (copied into a buffer of exactly its size so
// the sanitizer sees a read past it), hand back views that lie within it,
// and agree with themselves: a reply that parses keeps parsing with more
// bytes appended, and the association reply asks for no byte it already has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "speedtest/metric_socks5.h"
#include "speedtest/probe_msg.h"

static void inside(const std::string_view &v, const uint8_t *data, size_t size) {
    if (v.empty()) return;
    const uint8_t *p = (const uint8_t *)v.data();
    if (p < data || p + v.size() > data + size) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    std::vector<uint8_t> data(in, in + size);
    std::vector<uint8_t> longer(data);
    longer.push_back('x');
    probe_reply r, r2;
    if (probe_parse_direct(data.data(), size, &r)) {
        inside(r.public_addr, data.data(), size);
        if (!probe_parse_direct(longer.data(), longer.size(), &r2) || r2.id != r.id) abort();
    }
    if (probe_parse_proxied(data.data(), size, &r)) {
        inside(r.public_addr, data.data(), size);
        inside(r.probe_addr, data.data(), size);
        if (!probe_parse_proxied(longer.data(), longer.size(), &r2) || r2.id != r.id ||
            r2.send_ms != r.send_ms)
            abort();
    }
    size_t need = 0;
    uint8_t rep = 0;
    uint16_t port = 0;
    const socks5_reply_status st = socks5_parse_assoc_reply(data.data(), size, &need, &rep, &port);
    if (st == SOCKS5_REPLY_SHORT && need <= size) abort();
    if (st == SOCKS5_REPLY_OK && (need > size || rep != 0)) abort();
    return 0;
}
