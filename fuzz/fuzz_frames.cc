// A packet payload walked frame by frame through the parse-function table,
// as the connection does: each reader must stay inside the bytes left and
// consume at least one byte or refuse. Frames that parse are written back
// where a writer exists and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

static const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q039;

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
