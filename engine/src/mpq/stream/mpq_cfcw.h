// mpq_cfcw: the connection flow-control window. It limits the total of the
// data received on all streams and decides when the connection advertises a
// new limit. One per connection, inside its public part; the streams' own
// windows (mpq_sfcw) report their increments to it. Engine-loop thread only.
#pragma once

#include <cstdint>

struct mpq_conn_public;

struct mpq_cfcw {
    struct mpq_conn_public *cf_conn_pub;
    uint64_t cf_max_recv_off;  // sum of the streams' highest received offsets
    uint64_t cf_recv_off;      // limit advertised to the peer
    uint64_t cf_read_off;      // bytes the application read on all streams
    uint64_t cf_last_updated;  // time of the last new limit
    uint32_t cf_max_recv_win;
};

// Zeroes the window, sets its size and its first limit. The connection's
// settings (cp_settings) give the growth ceiling.
void mpq_cfcw_init(struct mpq_cfcw *, struct mpq_conn_public *, unsigned max_recv_window);

// 1 when a new limit was set and must be advertised, else 0.
int mpq_cfcw_fc_offsets_changed(struct mpq_cfcw *);

// 1 when n more received bytes fit under the limit (they are counted), 0 for
// a flow-control violation (nothing changes).
int mpq_cfcw_incr_max_recv_off(struct mpq_cfcw *, uint64_t n);

void mpq_cfcw_incr_read_off(struct mpq_cfcw *, uint64_t n);

static inline uint64_t mpq_cfcw_get_fc_recv_off(const struct mpq_cfcw *fc) {
    return fc->cf_recv_off;
}
