#include "mpq/mpq_cong_ctl.h"

#include <sys/random.h>

#include "mpq/mpq_conn_public.h"
#include "mpq/mpq_packet_out.h"
#include "mpq/mpq_rtt.h"

#ifndef PO_SENT_SZ
#define PO_SENT_SZ (1u << 15)
#endif

// Stands in for a path's statistics when a controller has no connection.
static struct mpq_rtt_stats s_no_conn_rtt_stats;

struct mpq_rtt_stats *mpq_cong_rtt_stats(struct mpq_conn_public *conn, uint8_t path_id) {
    if (!conn || path_id >= MPQ_MAX_PATHS) return &s_no_conn_rtt_stats;
    return &conn->rtt_stats[path_id];
}

const struct mpq_cid *mpq_cong_cid(const struct mpq_conn_public *conn) {
    return conn ? &conn->cp_cid : nullptr;
}

unsigned mpq_cong_random_byte(struct mpq_conn_public *conn) {
    if (conn && conn->cp_random_byte) return conn->cp_random_byte(conn->cp_random_ctx) & 0xFF;
    unsigned char b = 0;
    if (getrandom(&b, 1, 0) != 1) b = 0;
    return b;
}

void mpq_cong_abort_conn(struct mpq_conn_public *conn, const char *reason) {
    if (conn && conn->cp_abort) conn->cp_abort(conn, reason);
}

unsigned mpq_cong_packet_size(const struct mpq_conn_public *, const struct mpq_packet_out *packet) {
    if (packet->po_flags & PO_SENT_SZ) return packet->po_sent_sz;
    // Short gQUIC header: flags, CID, version, nonce, path id, packet number;
    // then the frames and the 12-byte authentication tag.
    static const unsigned packno_len[4] = {1, 2, 4, 6};
    unsigned sz = 1 + 1 + packno_len[(packet->po_flags >> 5) & 3];
    if (packet->po_flags & PO_HAS_CID) sz += 8;
    if (packet->po_flags & PO_VERSION) sz += 4;
    if (packet->po_flags & PO_HAS_NONCE) sz += 32;
    return sz + packet->po_data_sz + 12;
}
