// The public-header parser on hostile datagrams: it must stay inside the
// datagram, accept only path ids below MPQ_N_PATHS and report a header that
// fits; the restored packet number must carry the wire bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_public_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    uint64_t largest;
    memcpy(&largest, data, 8);
    // An exact-size copy so that any overread is caught.
    std::vector<unsigned char> datagram(data + 8, data + size);
    mpq_packet_in pi;
    memset(&pi, 0, sizeof(pi));
    pi.pi_data = datagram.data();
    packin_parse_state st;
    if (mpq_parse_packet_in_begin(&pi, datagram.size(), 0, 8, &st) != 0) return 0;
    if (pi.pi_path_id >= MPQ_N_PATHS) __builtin_trap();
    if (pi.pi_header_sz > datagram.size() || pi.pi_data_sz != datagram.size()) __builtin_trap();
    mpq_gquic_be_parse_packet_in_finish(&pi, &st, largest);
    if (st.pps_nbytes) {
        const unsigned bits = 8 * st.pps_nbytes;
        uint64_t wire = 0;
        for (unsigned i = 0; i < st.pps_nbytes; ++i) wire = wire << 8 | st.pps_p[i];
        if ((pi.pi_packno & ((1ull << bits) - 1)) != wire) __builtin_trap();
    }
    return 0;
}
