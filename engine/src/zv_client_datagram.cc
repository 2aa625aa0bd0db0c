// Datagram flows of the engine client: proxied UDP payloads cut into
// fragments behind an 11-byte proxy header, and the flow callbacks of the
// connection's callback table. Engine loop thread only.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "mpq/conn/mpq_conn.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/conn/mpq_datagram.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_logger.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

#define ZQ_LOG(level, ...) ZV_LOGM(MPQLM_ZVQUIC, level, __VA_ARGS__)

// The dial record is built in place in the flow's core area, so it must fit there; the second
// check makes each piece exactly one connection fragment.
static_assert(sizeof(zv_datagram_dial) <= MPQ_DATAGRAM_CORE_AREA,
              "the flow's core area holds the dial record");
static_assert(ZV_DATAGRAM_PIECE == MPQ_DATAGRAM_FRAG_PAYLOAD);

namespace {

// Left in new_flow_id until zv_client_on_new_datagram writes the real id, so
// zv_client_dial_datagram can tell whether a flow was made.
constexpr uint32_t NO_FLOW = UINT32_MAX;
// The last fragment must end below the connection's 16-bit offset limit.
constexpr size_t MAX_PAYLOAD = MPQ_DATAGRAM_MAX_END - 1 - ZV_DATAGRAM_HEADER;
// Fragments a flow holds while its paths cannot take them (about 1.3 MB);
// past that new payloads are dropped, as a full socket buffer drops them.
constexpr int MAX_QUEUED = 1024;

// The flow's copy of the dial record, placed in its core area.
zv_datagram_dial *flow_dial(mpq_datagram *flow) {
    // The record was created with placement new inside the byte area, so the pointer is laundered
    // before it is used as that record.
    return std::launder(reinterpret_cast<zv_datagram_dial *>(flow->dg_core_copy));
}

void free_fragment(void *p) {
    auto *f = static_cast<datagram_fragment *>(p);
    if (!f) return;
    free(f->data);
    free(f);
}

mpq_datagram *flow_by_id(zv_quic_ctx *ctx, uint32_t id) {
    if (!ctx || !ctx->conn) return nullptr;
    return ctx->conn->cn_if->ci_get_datagram_by_id(ctx->conn, id);
}

}  // namespace

// Rounds up for a >= 0 and b > 0: e.g. a = 2500, b = 1200 gives 3699 / 1200 = 3 pieces; payloads
// are capped well below int32 overflow.
int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

// Runs inside mpq_conn_make_datagram during zv_client_dial_datagram: it passes the new id back
// through ctx->dg_dial and gives the flow its own copy of the dial, id included.
void *zv_client_on_new_datagram(void *arg, mpq_datagram *flow) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    if (!ctx || !flow) return nullptr;
    ctx->dg_dial.new_flow_id = flow->id;
    new (flow->dg_core_copy) zv_datagram_dial(ctx->dg_dial);
    init_list(&flow->dg_out_queue);
    ZQ_LOG(MPQ_LOG_NOTICE, "new datagram, stream_id:%u", flow->id);
    return ctx;
}

void zv_client_on_datagram(mpq_datagram *flow, const void *data, size_t size) {
    zv_datagram_dial *d = flow_dial(flow);
    if (!d->datagram_cb) return;
    // A datagram of exactly the header size is refused as well: it carries no payload.
    if (size <= ZV_DATAGRAM_HEADER) {
        ZQ_LOG(MPQ_LOG_ERROR, "read datagram size:%lu < %lu erro", (unsigned long)size,
               (unsigned long)ZV_DATAGRAM_HEADER);
        return;
    }
    const auto *b = static_cast<const uint8_t *>(data);
    // Byte 0 equal to 1 means IPv4; any other value is reported as IPv6. Address and port pass on
    // in their stored byte order, while bytes 7-8 hold a big-endian length.
    const int family = b[0] == 1 ? AF_INET : AF_INET6;
    uint32_t addr;
    uint16_t port;
    memcpy(&addr, b + 1, 4);
    memcpy(&port, b + 5, 2);
    size_t len = (size_t)b[7] << 8 | b[8];
    // A claimed length beyond what arrived is clipped: 111 bytes received with an 11-byte header
    // give at most 100.
    if (len > size - ZV_DATAGRAM_HEADER) len = size - ZV_DATAGRAM_HEADER;
    d->datagram_cb(flow->id, d->user_data, family, addr, port, b + ZV_DATAGRAM_HEADER, len);
}

void zv_client_on_dg_close(mpq_datagram *flow) {
    zv_datagram_dial *d = flow_dial(flow);
    if (d->close_cb) d->close_cb(flow->id, d->user_data);
    // Fragments not yet written are freed whether or not anyone listens.
    free_list(&flow->dg_out_queue);
}

// Only the first fragment carries the header. Offsets count the header too, so the second fragment
// starts at piece + 11. All fragments share one sequence number, and all but the last are marked
// as having more. A full queue drops the datagram but still returns 0.
int zv_client_queue_datagram(mpq_datagram *flow, const void *data, size_t n, uint32_t addr,
                             uint16_t port) {
    if (!flow || n == 0) return 0;
    // Offsets are 16-bit, so n + 11 must stay below the limit.
    if (n > MAX_PAYLOAD) {
        ZQ_LOG(MPQ_LOG_ERROR, "datagram of %zu bytes is too large, dropped", n);
        return -1;
    }
    uint8_t header[ZV_DATAGRAM_HEADER];
    header[0] = 0x01;
    memcpy(header + 1, &addr, 4);
    memcpy(header + 5, &port, 2);
    header[7] = (uint8_t)(n >> 8);
    header[8] = (uint8_t)n;
    header[9] = 0x0D;
    header[10] = 0x0A;

    const int32_t k = ceil_div((int32_t)n, ZV_DATAGRAM_PIECE);
    // The datagram is dropped whole, never in part: with 1020 queued and k = 5, 1025 > 1024.
    if (flow->dg_out_queue.size + k > MAX_QUEUED) {
        ZQ_LOG(MPQ_LOG_DEBUG, "flow %u holds %d fragments already: datagram dropped", flow->id,
               flow->dg_out_queue.size);
        return 0;
    }
    // Built aside first so that a failed allocation queues nothing.
    zv_list built;
    init_list(&built);
    const auto *src = static_cast<const uint8_t *>(data);
    // This is stored only after every fragment is built, so a failed allocation uses up no
    // sequence number.
    const uint32_t sequence = flow->sequence + 1;
    uint32_t offset = 0;
    for (int32_t i = 0; i < k; i++) {
        const size_t piece =
            i < k - 1 ? (size_t)ZV_DATAGRAM_PIECE : n - (size_t)ZV_DATAGRAM_PIECE * (k - 1);
        const size_t head = i == 0 ? ZV_DATAGRAM_HEADER : 0;
        auto *f = static_cast<datagram_fragment *>(calloc(1, sizeof(datagram_fragment)));
        auto *buf = static_cast<uint8_t *>(calloc(1, piece + head));
        if (!f || !buf) {
            free(f);
            free(buf);
            free_list(&built);
            return -1;
        }
        if (head) memcpy(buf, header, head);
        memcpy(buf + head, src, piece);
        src += piece;
        f->data = buf;
        f->size = (uint32_t)(piece + head);
        f->more = k > 1 && i < k - 1;
        f->offset = (uint16_t)offset;
        f->sequence = sequence;
        offset += f->size;
        add_tail(&built, f, free_fragment);
    }
    flow->sequence = sequence;
    // Hand the nodes over as they are, release callbacks included.
    zv_list_node **tail = &flow->dg_out_queue.head;
    while (*tail) tail = &(*tail)->next;
    *tail = built.head;
    flow->dg_out_queue.size += built.size;
    return 0;
}

int64_t zv_client_dial_datagram(zv_quic_ctx *ctx, uint32_t addr, uint16_t port,
                                zv_datagram_cb datagram_cb, zv_datagram_close_cb close_cb,
                                void *user_data) {
    if (!ctx || !ctx->conn) return ZV_CLIENT_NO_STREAM;
    zv_datagram_dial d{};
    d.port = port;
    d.addr = addr;
    d.user_data = user_data;
    d.datagram_cb = datagram_cb;
    d.close_cb = close_cb;
    d.new_flow_id = NO_FLOW;
    ctx->dg_dial = d;
    mpq_conn_make_datagram(ctx->conn);
    const uint32_t id = ctx->dg_dial.new_flow_id;
    // Reset at once, so that a flow made later for another reason does not take over this dial's
    // callbacks.
    ctx->dg_dial = zv_datagram_dial{};
    return id == NO_FLOW ? (int64_t)ZV_CLIENT_NO_STREAM : (int64_t)id;
}

int zv_client_send_datagram(zv_quic_ctx *ctx, uint32_t flow_id, const void *data, size_t len,
                            uint32_t addr, uint16_t port) {
    // An empty payload or a missing connection queues nothing and reports success. An unknown flow
    // gives -1.
    if (!ctx || !ctx->conn || len == 0) return 0;
    mpq_datagram *flow = flow_by_id(ctx, flow_id);
    if (!flow) return -1;
    if (zv_client_queue_datagram(flow, data, len, addr, port) != 0) return -1;
    ZQ_LOG(MPQ_LOG_DEBUG, "UDP send simple proxy: wantwrite");
    mpq_datagram_wantwrite(flow, 1);
    // Runs the engine now, so the queued fragments leave without waiting for its timer.
    mpq_engine_process_conns(ctx->engine);
    return 0;
}

int zv_client_dial_close_datagram(zv_quic_ctx *ctx, uint32_t flow_id) {
    mpq_datagram *flow = flow_by_id(ctx, flow_id);
    if (!flow) return 0;
    // User data is cleared before removal, so a close callback that runs during destroy gets none.
    // An unknown flow still returns 0.
    flow_dial(flow)->user_data = nullptr;
    mpq_datagram_remove(flow->conn_pub->cp_datagrams, flow);
    mpq_datagram_destroy(flow);
    return 0;
}
