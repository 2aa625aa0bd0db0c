/*
 * Gives the controllers the few connection services they need, answering without touching the
 * connection when it is NULL.
 */
#include "mpq/cc/mpq_cong_ctl.h"

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/crypto/mpq_crand.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/sendctl/mpq_rtt.h"

// Stands in for a path's statistics when a controller has no connection.
static struct mpq_rtt_stats s_no_conn_rtt_stats;

struct mpq_rtt_stats *mpq_cong_rtt_stats(struct mpq_conn_public *conn, uint8_t path_id) {
    // A NULL connection or an out-of-range path shares one zero-initialised statistics block.
    if (!conn || path_id >= MPQ_MAX_PATHS) return &s_no_conn_rtt_stats;
    return &conn->rtt_stats[path_id];
}

const struct mpq_cid *mpq_cong_cid(const struct mpq_conn_public *conn) {
    return conn ? &conn->cp_cid : nullptr;
}

unsigned mpq_cong_random_byte(struct mpq_conn_public *conn) {
    // Falls back to mpq_rand_bytes when there is no connection or no per-connection generator.
    if (conn && conn->cp_crand) return mpq_crand_get_byte(conn->cp_crand);
    unsigned char b;
    mpq_rand_bytes(&b, 1);
    return b;
}

void mpq_cong_abort_conn(struct mpq_conn_public *conn, const char *reason) {
    if (conn && conn->cp_abort) conn->cp_abort(conn, reason);
}

// Versions 0-2 size a packet without looking at the connection.
unsigned mpq_cong_packet_size(const struct mpq_conn_public *, const struct mpq_packet_out *packet) {
    // PO_SENT_SZ marks that po_sent_sz holds the recorded size.
    if (packet->po_flags & PO_SENT_SZ) return packet->po_sent_sz;
    return (unsigned)mpq_gquic_packout_size(nullptr, packet);
}
