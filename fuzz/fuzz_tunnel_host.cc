// Hostile bytes for the tunnel host's two readers of untrusted input: the
// frame reader (apps and extensions write frames) and the extension's network
// settings. Frames must split the same whatever the cuts; settings that check
// must name one address, contiguous prefixes and routes without host bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_settings.h"

using namespace zvacc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);

    ZvTunnelFrameReader whole, pieces;
    whole.feed(bytes.data(), bytes.size());
    std::vector<ZvTunnelFrame> a, b;
    while (auto f = whole.next()) a.push_back(*f);
    for (size_t i = 0; i < bytes.size(); i += 7) {
        pieces.feed(bytes.data() + i, std::min<size_t>(7, bytes.size() - i));
        while (auto f = pieces.next()) b.push_back(*f);
    }
    if (a.size() != b.size() || whole.failed() != pieces.failed()) abort();
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].data != b[i].data || a[i].header != b[i].header || !a[i].header.is_object()) abort();
        // What was read writes back to the same frame.
        ZvTunnelFrameReader again;
        std::string w = zvEncodeTunnelFrame(a[i].header, a[i].data);
        again.feed(w.data(), w.size());
        auto f = again.next();
        if (!f || f->data != a[i].data) abort();
    }

    std::string err;
    auto s = zvCheckTunnelSettings(bytes, &err);
    if (s) {
        if (s->prefix < 0 || s->prefix > 32 || s->mtu < 576) abort();
        for (auto *list : {&s->included, &s->excluded})
            for (auto &r : *list) {
                uint32_t mask = r.prefix == 0 ? 0 : ~0u << (32 - r.prefix);
                if (r.network & ~mask) abort();
            }
        for (auto &d : s->dnsServers)
            if (d.find_first_of("\n\r #") != std::string::npos) abort();
    } else if (err.empty()) {
        abort();
    }
    return 0;
}
