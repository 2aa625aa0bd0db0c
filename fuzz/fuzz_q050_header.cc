// The Q050 long-header reader, the CRYPTO reader and the variable-length
// integer readers on hostile bytes: each must stay inside its input and
// report a header, CIDs and frame data that lie within it. The first byte
// picks the reading side.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_parse_q050.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int is_server = data[0] & 1;
    // Exact-size copies so that any overread is caught.
    std::vector<unsigned char> dg(data + 1, data + size);

    mpq_packet_in pi;
    memset(&pi, 0, sizeof(pi));
    pi.pi_data = dg.data();
    packin_parse_state st;
    if (mpq_Q050_parse_packet_in_long_begin(&pi, dg.size(), is_server, 8, &st) == 0) {
        if (pi.pi_header_sz > pi.pi_data_sz || pi.pi_data_sz > dg.size()) __builtin_trap();
        if (pi.pi_cid.len > Q050_MAX_CID_LEN || pi.pi_header_type > HETY_0RTT) __builtin_trap();
        if ((size_t)pi.pi_scid_off + pi.pi_scid_len > pi.pi_header_sz) __builtin_trap();
        if (pi.pi_packno != Q050_NO_PACKNO) __builtin_trap();
    }

    stream_frame sf;
    const int n = mpq_Q050_parse_crypto_frame(dg.data(), dg.size(), &sf);
    if (n > 0) {
        if ((size_t)n > dg.size()) __builtin_trap();
        if (sf.data_frame.df_data + sf.data_frame.df_size != dg.data() + n) __builtin_trap();
    }

    // Two integers read whole and read one byte at a time must agree.
    uint64_t a, b;
    const unsigned char *const end = dg.data() + dg.size();
    const int la = mpq_varint_read(dg.data(), end, &a);
    const int lb = la > 0 ? mpq_varint_read(dg.data() + la, end, &b) : -1;
    varint_read2_state two{};
    const unsigned char *p = dg.data();
    int r = -1;
    for (size_t i = 1; i <= dg.size() && r != 0; ++i)
        r = mpq_varint_read_two(&p, dg.data() + i, &two);
    if ((r == 0) != (lb > 0)) __builtin_trap();
    if (r == 0 && (two.vals[0] != a || two.vals[1] != b || p != dg.data() + la + lb))
        __builtin_trap();
    return 0;
}
