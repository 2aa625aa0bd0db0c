// The Q046 short-header step on hostile bytes: the packet number it reads
// must lie within the packet, and the restored number must carry the wire
// bytes. The first byte is where the begin step stopped, the next eight the
// largest number received.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_parse_q046.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    uint64_t largest;
    memcpy(&largest, data + 1, 8);
    std::vector<unsigned char> dg(data + 9, data + size);
    if (dg.size() > 0xFFFF) return 0;

    mpq_packet_in pi;
    memset(&pi, 0, sizeof(pi));
    pi.pi_data = dg.data();
    pi.pi_data_sz = (uint16_t)dg.size();
    pi.pi_header_sz = (uint16_t)(data[0] < dg.size() ? data[0] : dg.size());
    pi.pi_packno = UINT64_MAX;
    const uint16_t before = pi.pi_header_sz;
    mpq_Q046_parse_packet_in_finish(&pi, nullptr, largest);
    if (pi.pi_header_sz > pi.pi_data_sz) __builtin_trap();
    const unsigned len = pi.pi_header_sz - before;
    if (len > 4) __builtin_trap();
    if (len) {
        uint64_t wire = 0;
        for (unsigned i = 0; i < len; ++i) wire = wire << 8 | dg[before + i];
        if ((pi.pi_packno & ((1ull << (8 * len)) - 1)) != wire) __builtin_trap();
    }
    return 0;
}
