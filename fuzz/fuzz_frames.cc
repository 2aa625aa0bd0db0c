// A packet payload walked frame by frame through the parse-function table,
// as the connection does: each reader must stay inside the bytes left and
// consume at least one byte or refuse. Frames that parse are written back
// where a writer exists and must read back the same. A parsed ACK is also
// written back with its gaps widened (up to what 6-byte packet numbers allow)
// into a buffer of input-chosen size: the writer must stay inside the buffer
// and write only received ranges, highest first, dropping only the tail.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

static const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q039;

struct range_list {
    mpq_packno_range ranges[MPQ_MAX_ACK_RANGES];
    unsigned n, next;
};
static const mpq_packno_range *range_first(void *rl) {
    auto *l = (range_list *)rl;
    l->next = 0;
    return l->next < l->n ? &l->ranges[l->next++] : nullptr;
}
static const mpq_packno_range *range_next(void *rl) {
    auto *l = (range_list *)rl;
    return l->next < l->n ? &l->ranges[l->next++] : nullptr;
}

static void check_ack_writer(const ack_info *acki) {
    // The delay field (any value the input gives) picks the widening and the
    // buffer size: gaps shifted left, plus m x 255 x (2^32 - 1), where 32-bit
    // filler counts wrap.
    const unsigned shift = (unsigned)(acki->lack_delta % 41);
    const uint64_t extra = (acki->lack_delta / 41) % 4 * 255 * ((1ull << 32) - 1);
    const size_t bufsz = 4 + (size_t)((acki->lack_delta >> 3) % 2048);
    const uint64_t max_packno = (1ull << 48) - 1;
    // Lowest range first, each gap widened.
    range_list up{};
    uint64_t low = acki->ranges[acki->n_ranges - 1].low;
    for (unsigned i = acki->n_ranges; i-- > 0;) {
        const uint64_t len = acki->ranges[i].high - acki->ranges[i].low;
        if (low > max_packno || max_packno - low < len) break;
        up.ranges[up.n++] = {low, low + len};
        if (i == 0) break;
        const uint64_t gap = acki->ranges[i - 1].low - acki->ranges[i].high - 1;
        if (gap > (max_packno >> shift) || (gap << shift) > max_packno - extra) break;
        const uint64_t wide = (gap << shift) + extra;
        if (max_packno - (low + len) < wide + 1) break;
        low = low + len + 1 + wide;
    }
    range_list rl{};
    for (unsigned i = up.n; i-- > 0;) rl.ranges[rl.n++] = up.ranges[i];

    std::vector<unsigned char> out(bufsz);  // exact size: a write past it is caught
    int has_missing;
    uint64_t largest;
    const int n = pf->pf_gen_ack_frame(out.data(), out.size(), range_first, range_next, &rl, 0, 0,
                                       0, &has_missing, &largest);
    if (n <= 0) return;
    if ((size_t)n > bufsz) __builtin_trap();
    static ack_info back;
    if (pf->pf_parse_ack_frame(out.data(), (size_t)n, &back) != n) __builtin_trap();
    if (back.n_ranges < 1 || back.n_ranges > rl.n) __builtin_trap();
    for (unsigned i = 0; i < back.n_ranges; ++i)
        if (back.ranges[i].low != rl.ranges[i].low || back.ranges[i].high != rl.ranges[i].high)
            __builtin_trap();
}

// Bytes consumed, or <= 0 to stop.
static int parse_one(const unsigned char *p, size_t len) {
    switch (pf->pf_parse_frame_type(p, len)) {
        case QUIC_FRAME_PADDING: {
            size_t n = 0;
            while (n < len && p[n] == 0) ++n;
            return (int)n;
        }
        case QUIC_FRAME_STREAM: {
            stream_frame sf;
            int n = pf->pf_parse_stream_frame(p, len, &sf);
            if (n > 0 && (sf.data_frame.df_data < p ||
                          sf.data_frame.df_data + sf.data_frame.df_size > p + n))
                __builtin_trap();
            return n;
        }
        case QUIC_FRAME_ACK: {
            static ack_info acki;
            int n = pf->pf_parse_ack_frame(p, len, &acki);
            if (n > 0) {
                if (acki.n_ranges < 1 || acki.n_ranges > MPQ_MAX_ACK_RANGES) __builtin_trap();
                for (unsigned i = 0; i < acki.n_ranges; ++i)
                    if (acki.ranges[i].low > acki.ranges[i].high ||
                        (i > 0 && acki.ranges[i].high >= acki.ranges[i - 1].low))
                        __builtin_trap();
                char text[308];
                mpq_acki2str(&acki, text, sizeof(text));
                check_ack_writer(&acki);
            }
            return n;
        }
        case QUIC_FRAME_RST_STREAM: {
            uint32_t id, err;
            uint64_t off;
            return pf->pf_parse_rst_frame(p, len, &id, &off, &err);
        }
        case QUIC_FRAME_CONNECTION_CLOSE: {
            uint32_t err;
            uint16_t rlen;
            uint8_t roff;
            return pf->pf_parse_connect_close_frame(p, len, &err, &rlen, &roff);
        }
        case QUIC_FRAME_GOAWAY: {
            uint32_t err, last;
            uint16_t rlen;
            const char *reason;
            int n = pf->pf_parse_goaway_frame(p, len, &err, &last, &rlen, &reason);
            if (n > 0 && rlen && (const unsigned char *)reason + rlen > p + len) __builtin_trap();
            return n;
        }
        case QUIC_FRAME_WINDOW_UPDATE: {
            uint32_t id;
            uint64_t off;
            return pf->pf_parse_window_update_frame(p, len, &id, &off);
        }
        case QUIC_FRAME_BLOCKED: {
            uint32_t id;
            return pf->pf_parse_blocked_frame(p, len, &id);
        }
        case QUIC_FRAME_STOP_WAITING: {
            uint64_t least;
            return pf->pf_parse_stop_waiting_frame(p, len, 1000, GQUIC_PACKNO_LEN_2, &least);
        }
        case QUIC_FRAME_PING: {
            uint16_t code, seq;
            int n = pf->pf_parse_ping_frame(p, len, &code, &seq);
            if (n > 0) {
                unsigned char out[5];
                if (pf->pf_gen_ping_frame(out, sizeof(out), code, seq) != 5 || memcmp(out, p, 5))
                    __builtin_trap();
            }
            return n;
        }
        case QUIC_FRAME_CLOSE_PATH: {
            uint8_t path;
            int n = pf->pf_parse_close_path_frame(p, len, &path);
            if (n > 0 && path >= 32) __builtin_trap();
            return n;
        }
        case QUIC_FRAME_PATHS: {
            static paths_info paths;
            int n = pf->pf_parse_paths_frame(p, len, &paths);
            if (n > 0) {
                unsigned char out[3 + 3 * 255];
                if (pf->pf_gen_paths_frame(out, sizeof(out), &paths) != n) __builtin_trap();
            }
            return n;
        }
        case QUIC_FRAME_PATH_INFO: {
            path_info pi;
            return pf->pf_parse_path_info_frame(p, len, &pi);
        }
        case QUIC_FRAME_DATAGRAM: {
            datagram_header dh;
            const unsigned char *data;
            size_t data_sz;
            int n = pf->pf_parse_datagram_frame(p, len, &dh, &data, &data_sz);
            if (n > 0 && (data < p || data + data_sz > p + n)) __builtin_trap();
            return n;
        }
        default:
            return -1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<unsigned char> payload(data, data + size);  // exact size
    const unsigned char *p = payload.data();
    size_t left = payload.size();
    while (left > 0) {
        int n = parse_one(p, left);
        if (n <= 0) break;
        if ((size_t)n > left) __builtin_trap();
        p += n;
        left -= (size_t)n;
    }
    return 0;
}
