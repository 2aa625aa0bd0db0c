// mpq_sfcw: the receive window of one stream. It decides how far the peer may
// send on the stream and when a WINDOW_UPDATE is due, and grows by itself up
// to the engine's largest stream window and the connection window. Lives
// inside the stream record; the stream calls it when data arrives and when
// the user reads. Engine-loop thread only.
#pragma once

#include <cstdint>

struct mpq_cfcw;
struct mpq_conn_public;

struct mpq_sfcw {
    struct mpq_cfcw *sf_cfcw;  // the connection window; NULL for critical streams
    uint64_t sf_max_recv_off;  // end of the furthest frame received
    uint64_t sf_recv_off;      // the peer may send up to here
    uint64_t sf_read_off;      // the user has read up to here
    uint64_t sf_last_updated;  // time of the last change of sf_recv_off
    struct mpq_conn_public *sf_conn_pub;
    uint32_t sf_max_recv_win;
    uint64_t sf_stream_id;
};

// Zeroes the window, sets its fields and runs the offsets-changed step once,
// so the first limit already reflects one growth step.
void mpq_sfcw_init(struct mpq_sfcw *, unsigned max_recv_window, struct mpq_cfcw *parent,
                   struct mpq_conn_public *, uint64_t stream_id);

// 1 when sf_recv_off moved (a WINDOW_UPDATE is due), else 0.
int mpq_sfcw_fc_offsets_changed(struct mpq_sfcw *);

// offset is not below sf_max_recv_off. 1 accepted, 0 refused (beyond the
// stream's limit or the connection's); a refusal changes nothing.
int mpq_sfcw_set_max_recv_off(struct mpq_sfcw *, uint64_t offset);

// offset is not below sf_read_off; the increase is passed to the parent.
void mpq_sfcw_set_read_off(struct mpq_sfcw *, uint64_t offset);

// New maximum: min(2 x maximum, the largest stream window setting, the
// parent's maximum) when that is larger.
void sfcw_maybe_increase_max_window(struct mpq_sfcw *);

static inline uint64_t mpq_sfcw_get_fc_recv_off(const struct mpq_sfcw *fc) {
    return fc->sf_recv_off;
}
static inline uint64_t mpq_sfcw_get_max_recv_off(const struct mpq_sfcw *fc) {
    return fc->sf_max_recv_off;
}
