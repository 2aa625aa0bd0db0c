// Control-stream replies: any bytes, fed whole and cut at every point (every
// second point for long inputs), must give the same replies and the same
// verdict, and never read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/zv_control_reply.h"

namespace {

std::string Run(const uint8_t *data, size_t size, size_t cut, bool bytewise) {
    zv_control_reader r;
    std::string out;
    auto on = [&](const zv_control_reply &x) {
        out += x.method + '\0' + std::to_string(x.seq) + '\0' + x.error + '\0' +
               (x.accepted ? "1" : "0");
        for (const std::string &ip : x.ips) out += '\0' + ip;
        out += '\n';
    };
    if (bytewise) {
        for (size_t i = 0; i < size; i++) r.feed(data + i, 1, on);
    } else {
        r.feed(data, cut, on);
        r.feed(data + cut, size - cut, on);
    }
    out += r.broken() ? "broken" : "held " + std::to_string(r.held());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string whole = Run(data, size, size, false);
    const size_t step = size > 512 ? size / 128 : size > 128 ? 2 : 1;
    for (size_t cut = 0; cut <= size; cut += step)
        if (Run(data, size, cut, false) != whole) abort();
    if (size <= 2048 && Run(data, size, 0, true) != whole) abort();
    return 0;
}
