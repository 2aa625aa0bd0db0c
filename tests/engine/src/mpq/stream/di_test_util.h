// Helpers shared by the incoming-data store tests: deterministic stream
// bytes, frames built on the fake connection's pools, and a reader that
// drains a store the way a stream does.
#pragma once

#include <string>

#include "fake_stream_conn.h"
#include "mpq/stream/mpq_data_in_if.h"

namespace di_test {

// Byte at stream offset off is the same in every frame that covers it.
inline std::string payload(uint64_t off, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (off + i) * 7 % 26);
    return s;
}

// Inserts a frame of the stream's bytes; frees what the store did not keep.
inline ins_frame insert(fake::Conn &conn, data_in *di, uint64_t off, size_t n, bool fin,
                        uint64_t read_offset) {
    stream_frame *f = conn.frame(1, off, payload(off, n), fin);
    const ins_frame ins = di->di_if->di_insert_frame(di, f, read_offset);
    if (ins != INS_FRAME_OK || !di->di_if->di_keeps_frames) mpq_data_in_release_frame(&conn.mm, f);
    return ins;
}

// Reads every byte available from *read_offset on, as a stream would.
inline std::string drain(data_in *di, uint64_t *read_offset, bool *fin = nullptr) {
    std::string out;
    data_frame *df;
    bool got_fin = false;
    while (!got_fin && (df = di->di_if->di_get_frame(di, *read_offset))) {
        out.append((const char *)df->df_data + df->df_read_off, df->df_size - df->df_read_off);
        *read_offset += df->df_size - df->df_read_off;
        df->df_read_off = df->df_size;
        got_fin = df->df_fin;
        di->di_if->di_frame_done(di, df);
    }
    if (fin) *fin = got_fin;
    return out;
}

}  // namespace di_test
