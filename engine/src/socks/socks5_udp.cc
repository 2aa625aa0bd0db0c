// UDP ASSOCIATE relay: each association has a UDP socket of its own next to
// the proxy's listener and a datagram flow to the access node. A client's
// datagram (SOCKS5 UDP header, then the payload) goes out as one flow
// datagram naming its destination; what comes back on the flow is sent to
// the client behind a header naming the source. Engine loop thread only: the
// socket's read step runs from the loop, the flow callbacks from the engine,
// and both share the server's two UDP buffers.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "mpq/support/mpq_logger.h"
#include "socks/socks5_client.h"
#include "utils/net_utils.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

#define SK_LOG(level, ...) ZV_LOGM(MPQLM_SOCKS5, level, __VA_ARGS__)

namespace {

constexpr int kSocketBuffer = 524288;
constexpr size_t kHeader = 10;  // the header in front of every datagram to the client
// The largest payload of one IPv4 UDP datagram; a reply that cannot be sent
// whole behind its header is dropped.
constexpr size_t kMaxUdpPayload = 65507;

bool valid_id(uint64_t id) { return id >= 1 && id < (1ull << 63); }

const char *text(const sockaddr_storage &a) {
    return addr2str(reinterpret_cast<const sockaddr *>(&a));
}

sockaddr_in *as_in(sockaddr_storage *a) { return reinterpret_cast<sockaddr_in *>(a); }
const sockaddr_in *as_in(const sockaddr_storage *a) {
    return reinterpret_cast<const sockaddr_in *>(a);
}

// Releases the client through its TCP message, which ends the association.
void release(socks_client *c) { remove_message(c->message); }

void end_association(void *arg) {
    auto *c = static_cast<socks_client *>(arg);
    c->udp_end = nullptr;  // a one-shot message: the loop frees it after this call
    release(c);
}

// A flow callback must not destroy its own flow: the release runs from the
// loop once the engine has returned.
void release_later(socks_client *c) {
    if (c->udp_end) return;
    c->udp_end = async_message_notify(c->proxy->loop, end_association, nullptr, c, nullptr);
}

// Only the client that asked may use the association: its TCP address, and
// the port it named when it named one.
bool from_client(const socks_client *c, const sockaddr_storage &from) {
    if (from.ss_family != AF_INET || c->peer_addr.ss_family != AF_INET) return false;
    const sockaddr_in *f = as_in(&from);
    if (f->sin_addr.s_addr != as_in(&c->peer_addr)->sin_addr.s_addr) return false;
    return c->udp_want_port == 0 || f->sin_port == c->udp_want_port;
}

void log_peers(const socks_client *c) {
    SK_LOG(MPQ_LOG_ERROR, "peer socks: %s", text(c->peer_addr));
    SK_LOG(MPQ_LOG_ERROR, "peer quic: %s", text(c->udp_peer_addr));
}

int udp_from_proxy(message_body_t *msg) {
    auto *c = static_cast<socks_client *>(msg->data);
    if (!c) return 0;
    uint8_t *buf = c->proxy->udp_recv_buf.data();
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(msg->sock.fd, buf, c->proxy->udp_recv_buf.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (n >= 0 && !from_client(c, from)) {
        SK_LOG(MPQ_LOG_DEBUG, "datagram from %s is not the client's, dropped", text(from));
        return 0;
    }
    if (n <= 0) {
        const int err = n < 0 ? errno : 0;
        SK_LOG(MPQ_LOG_ERROR, "%s ret:%ld errno:%s %d", text(from), (long)n, strerror(err), err);
        release(c);
        return 0;
    }
    c->udp_peer_addr = from;  // replies go to the latest sender
    SK_LOG(MPQ_LOG_DEBUG, "client <- %s\n", text(from));

    socks_udp_header h;
    const int off = parse_udp_header(buf, (size_t)n, &h);
    if (off == SOCKS_MALFORMED) {
        if (n >= 4 && buf[3] == SOCKS_ATYP_IPV6) log_peers(c);
        SK_LOG(MPQ_LOG_WARN, "datagram of %ld bytes without a usable header, dropped", (long)n);
        return 0;
    }
    if (h.frag != 0) {
        // Fragments are not reassembled here; forwarding one fragment as if it
        // were whole would hand the destination a corrupt message.
        log_peers(c);
        SK_LOG(MPQ_LOG_WARN, "fragment %u dropped", h.frag);
        return 0;
    }
    const uint32_t addr = h.atyp == SOCKS_ATYP_IPV4 ? h.addr : resolve_domain(h.name);
    if (addr == 0) {
        SK_LOG(MPQ_LOG_WARN, "datagram for %s: no address, dropped", h.name);
        return 0;
    }
    sockaddr_storage dst{};
    as_in(&dst)->sin_family = AF_INET;
    as_in(&dst)->sin_addr.s_addr = addr;
    as_in(&dst)->sin_port = h.port;
    SK_LOG(MPQ_LOG_DEBUG, "client -> %s", text(dst));

    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    const int rc = ctx ? zv_client_send_datagram(ctx, (uint32_t)c->datagram_id, buf + off,
                                                 (size_t)n - (size_t)off, addr, h.port)
                       : -1;
    // Sending processes the engine, whose callbacks may have released c.
    if (rc < 0) {
        SK_LOG(MPQ_LOG_INFO, "datagram not init send to %s stream_id:%llu\n", text(dst),
               (unsigned long long)c->datagram_id);
        release(c);
    }
    return 0;
}

void udp_from_datagram(uint32_t, void *user_data, int family, uint32_t addr, uint16_t port,
                       const uint8_t *data, size_t len) {
    auto *c = static_cast<socks_client *>(user_data);
    if (!c || !c->udp_message || c->udp_end || family != AF_INET) return;
    if (len > kMaxUdpPayload - kHeader) {
        SK_LOG(MPQ_LOG_ERROR, "datagram of %zu bytes for %s does not fit, dropped", len,
               text(c->udp_peer_addr));
        return;
    }
    if (as_in(&c->udp_peer_addr)->sin_port == 0) {
        SK_LOG(MPQ_LOG_DEBUG, "datagram before the client's first, dropped");
        return;
    }
    uint8_t *buf = c->proxy->udp_send_buf.data();
    buf[0] = buf[1] = buf[2] = 0;
    buf[3] = SOCKS_ATYP_IPV4;
    memcpy(buf + 4, &addr, 4);
    memcpy(buf + 8, &port, 2);
    memcpy(buf + kHeader, data, len);
    SK_LOG(MPQ_LOG_DEBUG, "client -> %s", text(c->udp_peer_addr));
    const ssize_t n = sendto(c->udp_message->sock.fd, buf, len + kHeader, MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr *>(&c->udp_peer_addr),
                             sizeof(sockaddr_in));
    if (n > 0) {
        SK_LOG(MPQ_LOG_DEBUG, "payload sent successfully");
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // dropped, as UDP may
    const int err = n < 0 ? errno : 0;
    SK_LOG(MPQ_LOG_ERROR, "%s ret:%ld errno:%s %d", text(c->peer_addr), (long)n, strerror(err),
           err);
    release_later(c);
}

void datagram_close(uint32_t flow_id, void *user_data) {
    SK_LOG(MPQ_LOG_INFO, "datagram_close %d %p", (int)flow_id, user_data);
    auto *c = static_cast<socks_client *>(user_data);
    if (!c) return;
    c->datagram_id = SOCKS_NO_ID;  // the flow is on its way out already
    release(c);
}

// The UDP message is only ever removed by the client's release, with its
// data cleared first; should the loop free it otherwise, the client goes too.
void udp_message_freed(message_body_t *msg) {
    auto *c = static_cast<socks_client *>(msg->data);
    if (!c) return;
    msg->data = nullptr;
    c->udp_message = nullptr;
    release(c);
}

}  // namespace

int udp_associate(socks_client *c, uint32_t addr, uint16_t port, uint8_t *rep,
                  uint32_t *bnd_addr, uint16_t *bnd_port) {
    *rep = SOCKS_REP_FAILURE;
    if (c->udp_message) {
        SK_LOG(MPQ_LOG_ERROR, "request_cb association exists: %s", text(c->peer_addr));
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SK_LOG(MPQ_LOG_WARN, "request_cb socket error");
        return -1;
    }
    // Next to the listener: the address the client reached the proxy on.
    uint32_t local = 0;
    get_local_addr(c->fd, &local, nullptr);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = local;
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        SK_LOG(MPQ_LOG_ERROR, "request_cb bind error");
        close(fd);
        return -1;
    }
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    const int64_t id = ctx ? zv_client_dial_datagram(ctx, addr, port, udp_from_datagram,
                                                     datagram_close, c)
                           : (int64_t)ZV_CLIENT_NO_STREAM;
    if (id <= 0) {
        SK_LOG(MPQ_LOG_ERROR, "create stream fail client: %s", text(c->peer_addr));
        close(fd);
        return -1;
    }
    c->datagram_id = (uint64_t)id;
    c->udp_want_port = port;
    c->udp_peer_addr = sockaddr_storage{};
    as_in(&c->udp_peer_addr)->sin_family = AF_INET;
    as_in(&c->udp_peer_addr)->sin_addr = as_in(&c->peer_addr)->sin_addr;
    as_in(&c->udp_peer_addr)->sin_port = port;
    c->udp_message =
        sock_message_notify(c->proxy->loop, fd, udp_from_proxy, udp_message_freed, c, nullptr);
    if (!c->udp_message) {
        SK_LOG(MPQ_LOG_ERROR, "create stream fail client: %s", text(c->peer_addr));
        close(fd);
        return -1;  // the release closes the flow
    }
    const int size = kSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        SK_LOG(MPQ_LOG_INFO, "setsockopt error");
    *bnd_addr = local;
    get_local_addr(fd, nullptr, bnd_port);
    *rep = SOCKS_REP_SUCCESS;
    return 0;
}

void udp_release(socks_client *c) {
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    if (ctx && valid_id(c->datagram_id)) zv_client_dial_close_datagram(ctx, (uint32_t)c->datagram_id);
    if (c->udp_end) {
        remove_message(c->udp_end);
        c->udp_end = nullptr;
    }
}
