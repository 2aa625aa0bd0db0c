#include "socks/socks5_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_time.h"
#include "session/zv_session_looper.h"
#include "socks/socks5_client.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

#define SK_LOG(level, ...) ZV_LOGM(MPQLM_SOCKS5, level, __VA_ARGS__)

namespace {

constexpr size_t kChunk = 10240;
// Bytes read from the client's socket at once, and taken from a stream and
// written to the client's socket at once: few system calls per megabyte.
constexpr size_t kUpChunk = 65536;

// The upload's buffer, of the loop thread.
uint8_t *relay_buffer() {
    static thread_local std::unique_ptr<uint8_t[]> up(new uint8_t[kUpChunk]);
    return up.get();
}
// Bytes a client may send ahead while its request is still being answered;
// beyond that its socket is not read until the relay starts.
constexpr size_t kInMax = 65536;
// Bytes of a client's upload queued on its stream and not yet taken by it;
// the client's socket is read only while one more chunk fits, so a fast
// uploader on a slow path is held back by TCP instead of filling memory.
constexpr uint64_t kQueuedMax = 1 << 20;

bool valid_id(uint64_t id) { return id >= 1 && id < (1ull << 63); }

const char *peer_text(const socks_client *c) {
    return addr2str(reinterpret_cast<const sockaddr *>(&c->peer_addr));
}

void log_recv_failure(const socks_client *c, ssize_t n) {
    const int err = n == 0 ? 0 : errno;
    SK_LOG(MPQ_LOG_ERROR, "%s ret:%ld errno:%s %d", peer_text(c), (long)n, strerror(err), err);
}

// One send of a short negotiation message; false when the client is gone.
bool send_small(socks_client *c, const void *data, size_t len) {
    const ssize_t n = send(c->fd, data, len, MSG_NOSIGNAL);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return true;
    SK_LOG(MPQ_LOG_ERROR, "%s ret:%ld errno:%s %d", peer_text(c), (long)n,
           strerror(n < 0 ? errno : 0), n < 0 ? errno : 0);
    return false;
}

void set_reading(socks_client *c, bool on) {
    if (c->reading == on || !c->message || !c->message->sock.ev) return;
    c->reading = on;
    if (on)
        event_add(c->message->sock.ev, nullptr);
    else
        event_del(c->message->sock.ev);
}

// Releases the client through its TCP message (free_socks_client).
void close_client(socks_client *c) { remove_message(c->message); }

// Receives once into c->in: bytes received, 0 at the end, -1 on error,
// -2 when nothing is there yet.
ssize_t receive_some(socks_client *c) {
    uint8_t buf[kChunk];
    const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
        c->in.append(reinterpret_cast<const char *>(buf), (size_t)n);
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
    return n;
}

int handshake_cb(message_body_t *msg);
void descriptor_freed(socks_proxy *proxy);
int auth_cb(message_body_t *msg);
int request_cb(message_body_t *msg);
int tcp_from_proxy(message_body_t *msg);
void tcp_from_quic(uint64_t stream_id, void *user_data);
void stream_close(uint64_t stream_id, void *user_data);
int send_response(message_body_t *msg, uint8_t cmd, uint32_t addr, uint16_t port);

/* ---- relay ---- */

// Sends the opening header and whatever the client sent ahead, then reads
// the client again (or finishes the stream's write side when the client
// already has). Runs outside stream callbacks: it processes the engine.
// False when the client was closed.
bool start_relay(socks_client *c) {
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    if (!ctx || zv_client_send(ctx, c->stream_id, c->in.data(), c->in.size()) != 0) {
        SK_LOG(MPQ_LOG_INFO, "stream not init send to %s stream_id:%llu\n", peer_text(c),
               (unsigned long long)c->stream_id);
        close_client(c);
        return false;
    }
    // Names the stream of the client, so a stalled transfer can be traced.
    SK_LOG(MPQ_LOG_INFO, "client %s relays on stream %llu", peer_text(c),
           (unsigned long long)c->stream_id);
    c->in.clear();
    c->in.shrink_to_fit();
    if (c->client_eof)
        zv_client_shutdown_write(ctx, c->stream_id);
    else
        set_reading(c, true);
    return true;
}

void kick_relay(void *arg) {
    auto *c = static_cast<socks_client *>(arg);
    c->kick = nullptr;  // a one-shot message: the loop frees it after this call
    start_relay(c);
}

// The stream took enough of the upload: read the client again.
void stream_drained(uint64_t, void *user_data) {
    auto *c = static_cast<socks_client *>(user_data);
    if (!c->client_eof) set_reading(c, true);
}

int tcp_from_proxy(message_body_t *msg) {
    auto *c = static_cast<socks_client *>(msg->data);
    uint8_t *buf = relay_buffer();
    const ssize_t n = recv(c->fd, buf, kUpChunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    if (n == 0) {
        // The client finished sending; its answer may still be coming.
        c->client_eof = true;
        set_reading(c, false);
        if (c->stream_eof || !ctx) return -1;
        zv_client_shutdown_write(ctx, c->stream_id);
        return 0;
    }
    if (n < 0) {
        log_recv_failure(c, n);
        return -1;
    }
    if (!ctx || zv_client_send(ctx, c->stream_id, buf, (size_t)n) != 0) {
        SK_LOG(MPQ_LOG_INFO, "stream not init send to %s stream_id:%llu\n", peer_text(c),
               (unsigned long long)c->stream_id);
        return -1;
    }
    const int64_t queued = zv_client_queued(ctx, c->stream_id);
    if (queued > 0 && (uint64_t)queued + kUpChunk > kQueuedMax) {
        SK_LOG(MPQ_LOG_DEBUG, "client %s waits for stream %llu to drain", peer_text(c),
               (unsigned long long)c->stream_id);
        set_reading(c, false);
        zv_client_when_drained(ctx, c->stream_id, kQueuedMax / 2, stream_drained);
    }
    return 1;
}

void on_client_writable(evutil_socket_t, short, void *arg);

// One turn of the download: the stream's bytes go to the socket straight
// from their packets; what the socket does not take stays in the stream,
// whose window then holds the node back.
struct client_write {
    socks_client *c;
    bool full = false;  // the socket took less than it was offered
    int error = 0;      // the send failed
};

size_t send_pieces(void *arg, const struct iovec *iov, int iovcnt) {
    auto *w = static_cast<client_write *>(arg);
    msghdr msg{};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = (size_t)iovcnt;
    size_t offered = 0;
    for (int i = 0; i < iovcnt; ++i) offered += iov[i].iov_len;
    const ssize_t n = sendmsg(w->c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            w->full = true;
        else
            w->error = errno;
        return 0;
    }
    if ((size_t)n < offered) w->full = true;
    return (size_t)n;
}

// Waits for the socket to take more before the stream is read on.
bool wait_writable(socks_client *c, zv_quic_ctx *ctx, uint64_t stream_id) {
    zv_client_wantread(ctx, stream_id, 0);
    if (!c->write_ev)
        c->write_ev = event_new(c->proxy->loop->base, c->fd, EV_WRITE, on_client_writable, c);
    return c->write_ev && event_add(c->write_ev, nullptr) == 0;
}

void tcp_from_quic(uint64_t stream_id, void *user_data) {
    auto *c = static_cast<socks_client *>(user_data);
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    if (!c || !ctx) return;
    if (c->write_ev && event_pending(c->write_ev, EV_WRITE, nullptr)) {
        // The socket has not taken the last bytes yet: read on once it has.
        zv_client_wantread(ctx, stream_id, 0);
        return;
    }
    for (;;) {
        client_write w{c};
        errno = 0;
        const ssize_t n = zv_client_readf(ctx, stream_id, send_pieces, &w);
        if (w.error) {
            SK_LOG(MPQ_LOG_ERROR, "%s errno:%s %d", peer_text(c), strerror(w.error), w.error);
            close_client(c);
            return;
        }
        if (w.full) {
            SK_LOG(MPQ_LOG_DEBUG, "client %s took %ld bytes, waits", peer_text(c), (long)n);
            if (!wait_writable(c, ctx, stream_id)) close_client(c);
            return;
        }
        if (n > 0) continue;
        const int err = errno;
        if (n < 0 && err == EAGAIN) return;
        // The end of the stream: everything read so far was sent; the
        // client is closed. An error (the stream reset) ends it too, but
        // with a reset (free_socks_client): bytes are missing.
        const bool end = n == -1 && !err;
        SK_LOG(end ? MPQ_LOG_INFO : MPQ_LOG_WARN, "stream %llu ended ret:%ld (%s), client %s",
               (unsigned long long)stream_id, (long)n,
               end ? "end of stream" : err ? strerror(err) : "no stream", peer_text(c));
        if (end) c->stream_eof = true;
        close_client(c);
        return;
    }
}

void on_client_writable(evutil_socket_t, short, void *arg) {
    auto *c = static_cast<socks_client *>(arg);
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    if (!ctx || !valid_id(c->stream_id)) {
        close_client(c);
        return;
    }
    zv_client_wantread(ctx, c->stream_id, 1);
    tcp_from_quic(c->stream_id, c);  // may release c
    // What was read frees stream window: let the engine tell the node now.
    zv_quic_process_conns(ctx);
}

// A refusal for a request that cannot be answered otherwise. Refusing an
// address type names no address: 05 08 and zeros.
int refuse(socks_client *c, uint8_t rep) {
    uint8_t reply[10];
    build_reply(reply, rep, 0, 0);
    if (rep == SOCKS_REP_ATYP_UNSUPPORTED) reply[3] = 0;
    if (!send_small(c, reply, sizeof reply))
        SK_LOG(MPQ_LOG_DEBUG, "request_cb Disconnect from destination, Connection closed");
    return -1;
}

// The CONNECT's reply once its stream exists, then the relay. Posted from
// dial_ready: the relay's first send processes the engine.
void connect_ready(void *arg) {
    auto *c = static_cast<socks_client *>(arg);
    c->kick = nullptr;  // a one-shot message: the loop frees it after this call
    c->awaiting_stream = false;
    uint32_t bnd_addr = 0;
    uint16_t bnd_port = 0;
    get_local_addr(c->fd, &bnd_addr, &bnd_port);
    uint8_t reply[10];
    build_reply(reply, SOCKS_REP_SUCCESS, bnd_addr, bnd_port);
    c->message->sock.read_cb = tcp_from_proxy;
    if (!send_small(c, reply, sizeof reply)) {
        SK_LOG(MPQ_LOG_DEBUG, "request_cb Disconnect from destination, Connection closed");
        close_client(c);
        return;
    }
    SK_LOG(MPQ_LOG_DEBUG, "request_cb SOCKS Reply sent successfully");
    c->relaying = true;
    start_relay(c);
}

// A waiting CONNECT's stream was made (its id), or the dial gave up (the
// engine client logged why). Runs inside engine callbacks.
void dial_ready(int64_t stream_id, void *user_data) {
    auto *c = static_cast<socks_client *>(user_data);
    if (stream_id < 0) {
        c->awaiting_stream = false;
        SK_LOG(MPQ_LOG_ERROR, "request_cb connst client: %s\n", peer_text(c));
        refuse(c, SOCKS_REP_FAILURE);
        close_client(c);  // no stream to close: safe inside the callback
        return;
    }
    // Still awaiting until the reply is sent: bytes the client sends ahead
    // meanwhile are kept for the relay, not read as a request.
    c->stream_id = (uint64_t)stream_id;
    c->kick = async_message_notify(c->proxy->loop, connect_ready, nullptr, c, nullptr);
    if (!c->kick) close_client(c);
}

void stream_close(uint64_t stream_id, void *user_data) {
    SK_LOG(MPQ_LOG_INFO, "stream_close %d %p", (int)stream_id, user_data);
    auto *c = static_cast<socks_client *>(user_data);
    if (!c) return;
    c->stream_id = SOCKS_NO_ID;  // going away with its connection
    close_client(c);
}

/* ---- reply and names ---- */

int send_response(message_body_t *msg, uint8_t cmd, uint32_t addr, uint16_t port) {
    auto *c = static_cast<socks_client *>(msg->data);
    zv_quic_ctx *ctx = zv_quic_loop_ctx();
    uint8_t rep = SOCKS_REP_SUCCESS;
    uint32_t bnd_addr = 0;
    uint16_t bnd_port = 0;
    int result = -1;
    if (cmd == SOCKS_CMD_CONNECT) {
        const int64_t id = ctx ? zv_client_dial_or_wait(ctx, addr, port, 0, tcp_from_quic,
                                                        stream_close, dial_ready, c)
                               : (int64_t)ZV_CLIENT_NO_STREAM;
        if (id == ZV_CLIENT_DIAL_WAITS) {
            // Every stream the node allows is open: the reply waits for one.
            c->awaiting_stream = true;
            auto *qa = reinterpret_cast<sockaddr_in *>(&c->quic_addr);
            qa->sin_family = AF_INET;
            qa->sin_port = port;
            qa->sin_addr.s_addr = addr;
            SK_LOG(MPQ_LOG_INFO, "request_cb client %s waits for a stream", peer_text(c));
            return 0;
        }
        if (id < 0) {
            rep = SOCKS_REP_FAILURE;
            SK_LOG(MPQ_LOG_ERROR, "request_cb connst client: %s\n", peer_text(c));
        } else {
            c->stream_id = (uint64_t)id;
            auto *qa = reinterpret_cast<sockaddr_in *>(&c->quic_addr);
            qa->sin_family = AF_INET;
            qa->sin_port = port;
            qa->sin_addr.s_addr = addr;
            msg->sock.read_cb = tcp_from_proxy;
            get_local_addr(c->fd, &bnd_addr, &bnd_port);
            result = 0;
        }
    } else if (cmd == SOCKS_CMD_UDP_ASSOCIATE) {
        result = udp_associate(c, addr, port, &rep, &bnd_addr, &bnd_port);
    } else {
        rep = SOCKS_REP_CMD_UNSUPPORTED;
        SK_LOG(MPQ_LOG_DEBUG, "request_cb Command not supported");
    }
    uint8_t reply[10];
    build_reply(reply, rep, bnd_addr, bnd_port);
    if (!send_small(c, reply, sizeof reply)) {
        SK_LOG(MPQ_LOG_DEBUG, "request_cb Disconnect from destination, Connection closed");
        return -1;
    }
    SK_LOG(MPQ_LOG_DEBUG, "request_cb SOCKS Reply sent successfully");
    if (cmd == SOCKS_CMD_CONNECT && result == 0) c->relaying = true;
    return result;
}

// The name's address is known (0: none): answer the request and start the
// relay. Runs from stream callbacks and resolver answers, so the relay's
// first send is posted.
void finish_lookup(socks_client *c, uint32_t addr) {
    c->resolving = false;
    if (addr == 0) {
        SK_LOG(MPQ_LOG_ERROR, "request_cb cannot resolve %s", c->req.name);
        refuse(c, SOCKS_REP_FAILURE);
        close_client(c);
        return;
    }
    if (send_response(c->message, c->req.cmd, addr, c->req.port) < 0) {
        close_client(c);
        return;
    }
    if (c->req.cmd != SOCKS_CMD_CONNECT || c->awaiting_stream) return;
    c->kick = async_message_notify(c->proxy->loop, kick_relay, nullptr, c, nullptr);
    if (!c->kick) close_client(c);
}

void resolved_locally(void *owner, uint64_t serial, uint32_t addr) {
    auto *proxy = static_cast<socks_proxy *>(owner);
    for (zv_list_node *n = proxy->clients.head; n; n = n->next) {
        auto *m = static_cast<message_body_t *>(n->data);
        auto *c = static_cast<socks_client *>(m->data);
        if (!c || c->serial != serial) continue;
        if (c->resolving)
            finish_lookup(c, addr);
        else if (c->udp_message)
            udp_resolved(c, addr);
        return;
    }
}

// The access node's answer to LookupIP (0: none, resolve here).
void lookup_answered(message_body_t *msg, uint8_t, uint32_t addr, uint16_t, const lookup *l) {
    auto *c = static_cast<socks_client *>(msg->data);
    if (!c || !c->resolving) return;
    if (l->gave_up || !zv_quic_loop_ctx()) {
        // It waited for the control stream as long as a dial may wait for a
        // stream, or the engine client stops (no dial could follow): refused
        // like such a dial, not resolved here.
        c->resolving = false;
        SK_LOG(MPQ_LOG_ERROR, "request_cb connst client: %s\n", peer_text(c));
        refuse(c, SOCKS_REP_FAILURE);
        close_client(c);
        return;
    }
    if (addr == 0) {
        c->proxy->resolver->resolve(c->serial, l->name);
        return;
    }
    finish_lookup(c, addr);
}

// A whole request was read: 0 keeps the client, -1 closes it.
int answer_request(socks_client *c) {
    const socks_request &r = c->req;
    if (r.atyp == SOCKS_ATYP_IPV6) {
        SK_LOG(MPQ_LOG_ERROR, "request_cb Address type not supported");
        return refuse(c, SOCKS_REP_ATYP_UNSUPPORTED);
    }
    if (r.cmd != SOCKS_CMD_CONNECT && r.cmd != SOCKS_CMD_UDP_ASSOCIATE) {
        SK_LOG(MPQ_LOG_DEBUG, "request_cb Command not supported");
        return refuse(c, SOCKS_REP_CMD_UNSUPPORTED);
    }
    // A UDP ASSOCIATE names where the client sends from, which the relay
    // takes from the TCP connection: its name needs no address.
    if (r.atyp == SOCKS_ATYP_DOMAIN && r.cmd == SOCKS_CMD_CONNECT) {
        c->resolving = true;
        zv_quic_ctx *ctx = zv_quic_loop_ctx();
        lookup l;
        l.continuation = lookup_answered;
        l.client = c->message;
        l.cmd = r.cmd;
        l.name.assign(r.name, r.name_len);
        l.port = r.port;
        const int rc = ctx ? send_lookup_ip(&ctx->session, l) : ZV_CLIENT_NO_STREAM;
        if (rc == ZV_LOOKUP_REFUSED) {
            // As many names wait for the access node as dials may wait for
            // a stream: refused like such a dial, not resolved here.
            c->resolving = false;
            SK_LOG(MPQ_LOG_ERROR, "request_cb connst client: %s\n", peer_text(c));
            return refuse(c, SOCKS_REP_FAILURE);
        }
        if (rc != 0) c->proxy->resolver->resolve(c->serial, l.name);
        return 0;
    }
    const int rc = send_response(c->message, r.cmd, r.addr, r.port);
    if (rc < 0 || r.cmd != SOCKS_CMD_CONNECT || c->awaiting_stream) return rc;
    return start_relay(c) ? 0 : 1;  // 1: closed already, nothing more to do
}

/* ---- negotiation ---- */

// Runs the steps on what has arrived; the client's read step says where it
// stands. -1 closes the client.
int advance(socks_client *c) {
    message_body_t *msg = c->message;
    for (;;) {
        const auto *p = reinterpret_cast<const uint8_t *>(c->in.data());
        const size_t n = c->in.size();
        if (msg->sock.read_cb == handshake_cb) {
            socks_greeting g{};
            const int len = parse_greeting(p, n, &g);
            if (len == SOCKS_MALFORMED) {
                SK_LOG(MPQ_LOG_INFO, "Protocol version not supported, Connection closed");
                return -1;
            }
            if (len == SOCKS_NEED_MORE) return 0;
            const uint8_t method = c->proxy->method;
            if (!method_exists(g, method)) {
                const uint8_t none[2] = {SOCKS_VERSION, SOCKS_METHOD_UNACCEPTABLE};
                send_small(c, none, 2);
                SK_LOG(MPQ_LOG_INFO, "No acceptable methods %d Connection closed", p[0]);
                return -1;
            }
            c->in.erase(0, (size_t)len);
            msg->sock.read_cb = method == SOCKS_METHOD_USERPASS ? auth_cb : request_cb;
            const uint8_t choice[2] = {SOCKS_VERSION, method};
            if (!send_small(c, choice, 2)) {
                SK_LOG(MPQ_LOG_DEBUG, "Connection closed");
                return -1;
            }
        } else if (msg->sock.read_cb == auth_cb) {
            socks_credentials cred{};
            const int len = get_uname_passwd(p, n, &cred);
            if (len == SOCKS_NEED_MORE) return 0;
            const bool ok = credentials_match(cred, c->proxy->username, c->proxy->password);
            c->in.erase(0, (size_t)len);
            if (!ok) {
                const uint8_t fail[2] = {1, 1};
                send_small(c, fail, 2);
                SK_LOG(MPQ_LOG_ERROR, "Incorrect username or password");
                return -1;
            }
            msg->sock.read_cb = request_cb;
            SK_LOG(MPQ_LOG_INFO, "Authentication successfully");
            const uint8_t success[2] = {1, 0};
            if (!send_small(c, success, 2)) {
                SK_LOG(MPQ_LOG_WARN, "client: %s Connection closed", peer_text(c));
                return -1;
            }
            SK_LOG(MPQ_LOG_INFO, "Status sent successfully.\n");
        } else if (msg->sock.read_cb == request_cb) {
            if (c->resolving || c->awaiting_stream) {
                if (c->in.size() >= kInMax) set_reading(c, false);
                return 0;
            }
            const int len = parse_request(p, n, &c->req);
            if (len == SOCKS_MALFORMED) {
                SK_LOG(MPQ_LOG_WARN, "request_cb Invalid SOCKS request");
                return refuse(c, n >= 4 && p[3] != SOCKS_ATYP_DOMAIN ? SOCKS_REP_ATYP_UNSUPPORTED
                                                                    : SOCKS_REP_FAILURE);
            }
            if (len == SOCKS_NEED_MORE) return 0;
            c->in.erase(0, (size_t)len);
            return answer_request(c);
        } else {
            return 0;
        }
    }
}

// Read step of the negotiation states: one receive, then the steps.
int negotiate(message_body_t *msg) {
    auto *c = static_cast<socks_client *>(msg->data);
    const ssize_t n = receive_some(c);
    if (n == -2) return 0;
    if (n < 0 && c->awaiting_stream) {
        // The client's connection was reset while it waited for its stream:
        // it leaves the queue.
        log_recv_failure(c, n);
        SK_LOG(MPQ_LOG_INFO, "client %s left while waiting for a stream", peer_text(c));
        return -1;
    }
    if (n == 0 && (c->resolving || c->awaiting_stream)) {
        // Request complete, answer pending: the client only finished
        // sending (a shutdown of its sending side and a close both read as
        // the end here). It keeps its place; a client that has gone is
        // found out when its reply or its stream's bytes cannot be written.
        c->client_eof = true;
        set_reading(c, false);
        return 0;
    }
    if (n <= 0) {
        log_recv_failure(c, n);
        SK_LOG(MPQ_LOG_DEBUG, "Disconnect from destination, Connection closed");
        return -1;
    }
    return advance(c);
}

int handshake_cb(message_body_t *msg) { return negotiate(msg); }
int auth_cb(message_body_t *msg) { return negotiate(msg); }
int request_cb(message_body_t *msg) { return negotiate(msg); }

/* ---- clients and the listener ---- */

// Lets the engine send what closing a stream queued (FIN or reset) now,
// not at its next timer; posted, since a release may run inside a stream
// callback, where the engine must not be processed.
void process_engine(void *) {
    if (zv_quic_ctx *ctx = zv_quic_loop_ctx()) zv_quic_process_conns(ctx);
}

// A client whose stream did not reach its end (reset, its connection lost
// or replaced, the proxy stopped, an error) gets a TCP reset when the loop
// closes its socket: a clean end would pass for a complete transfer.
void reset_on_close(socks_client *c) {
    if (!c->relaying || c->stream_eof || c->fd < 0) return;
    const linger now = {1, 0};
    if (setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now) != 0)
        SK_LOG(MPQ_LOG_ERROR, "client %s: cannot reset: %s", peer_text(c), strerror(errno));
    else
        SK_LOG(MPQ_LOG_INFO, "client %s reset: its stream ended before its end", peer_text(c));
}

void free_socks_client(message_body_t *msg) {
    auto *c = static_cast<socks_client *>(msg->data);
    if (!c) return;
    reset_on_close(c);
    remove_element(&c->proxy->clients, msg);
    if (zv_quic_ctx *ctx = zv_quic_loop_ctx()) {
        if (c->awaiting_stream) zv_client_dial_cancel(ctx, c);
        if (valid_id(c->stream_id) && zv_client_dial_close(ctx, c->stream_id) == 0)
            async_message_notify(c->proxy->loop, process_engine, nullptr, nullptr, nullptr);
        remove_lookup_ip(&ctx->session, msg);
    }
    udp_release(c);
    SK_LOG(MPQ_LOG_INFO, "free client fd:%d stream_id:%llu datagram_id:%llu", c->fd,
           (unsigned long long)c->stream_id, (unsigned long long)c->datagram_id);
    if (c->udp_message) {
        c->udp_message->data = nullptr;
        remove_message(c->udp_message);
        c->udp_message = nullptr;
    }
    if (c->write_ev) event_free(c->write_ev);
    if (c->kick) remove_message(c->kick);
    msg->data = nullptr;
    socks_proxy *proxy = c->proxy;
    delete c;
    descriptor_freed(proxy);  // the loop closes the socket right after this
}

socks_client *create_socks_addr(socks_proxy *proxy, int fd, const sockaddr_storage &peer) {
    auto *c = new socks_client();
    c->fd = fd;
    c->peer_addr = peer;
    c->proxy = proxy;
    c->serial = ++proxy->next_serial;
    return c;
}

// How long accepting stays paused at the descriptor limit when no client
// of this server is released meanwhile (the descriptor may be freed by
// another part of the process).
constexpr timeval kAcceptRetry = {0, 250000};

// Errors that mean no descriptor (or no memory for one) is left: the
// pending connection stays queued, so the level-triggered listener would
// fire again at once.
bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_listening(socks_proxy *proxy, bool on) {
    message_body_t *m = proxy->listen_message;
    if (!m || !m->sock.ev) return;
    if (on)
        event_add(m->sock.ev, nullptr);
    else
        event_del(m->sock.ev);
}

void accept_retry_due(evutil_socket_t, short, void *arg) {
    set_listening(static_cast<socks_proxy *>(arg), true);
}

// No descriptor for a new client: the listener leaves the loop until a
// client is released or the retry timer runs; the clients keep waiting in
// the listen queue. Logged once when the pause starts.
void pause_accepting(socks_proxy *proxy, int err) {
    proxy->accepts_failed++;
    if (!proxy->accept_paused) {
        proxy->accept_paused = true;
        proxy->paused_since_us = mpq_time_now();
        proxy->accepted_paused = 0;
        SK_LOG(MPQ_LOG_WARN, "accept paused: %s, %zu clients open", strerror(err),
               (size_t)list_size(&proxy->clients));
    }
    set_listening(proxy, false);
    if (!proxy->accept_retry)
        proxy->accept_retry = evtimer_new(proxy->loop->base, accept_retry_due, proxy);
    if (proxy->accept_retry) evtimer_add(proxy->accept_retry, &kAcceptRetry);
}

// A client was released: a paused listener tries again now.
void descriptor_freed(socks_proxy *proxy) {
    if (proxy->accept_paused) set_listening(proxy, true);
}

// A client was taken during a pause. The pause ends (logged once, with
// its counts) when no other client waits in the listen queue; until then
// the next accept may find the limit again.
void accepted_while_paused(socks_proxy *proxy) {
    proxy->accepted_paused++;
    pollfd p{proxy->listen_message->sock.fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) return;
    SK_LOG(MPQ_LOG_WARN,
           "accept resumed after %llu ms: %llu clients taken from the queue, %llu accept calls "
           "failed",
           (unsigned long long)((mpq_time_now() - proxy->paused_since_us) / 1000),
           (unsigned long long)proxy->accepted_paused, (unsigned long long)proxy->accepts_failed);
    proxy->accept_paused = false;
    proxy->accepts_failed = 0;
    if (proxy->accept_retry) evtimer_del(proxy->accept_retry);
}

int on_accept(message_body_t *msg) {
    auto *proxy = static_cast<socks_proxy *>(msg->data);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(msg->sock.fd, reinterpret_cast<sockaddr *>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (out_of_descriptors(err))
            pause_accepting(proxy, err);
        else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            SK_LOG(MPQ_LOG_ERROR, "on_accept error accept: %s\n", strerror(err));
        return 1;
    }
    if (proxy->accept_paused) accepted_while_paused(proxy);
    socks_client *c = create_socks_addr(proxy, fd, peer);
    c->message = sock_message_notify(proxy->loop, fd, handshake_cb, free_socks_client, c, nullptr);
    if (!c->message) {
        close(fd);
        delete c;
        return 1;
    }
    add_head(&proxy->clients, c->message, nullptr);
    return 1;
}

void free_socks_proxy(message_body_t *msg) {
    auto *proxy = static_cast<socks_proxy *>(msg->data);
    if (!proxy) return;
    *proxy->alive = false;
    if (proxy->accept_retry) event_free(proxy->accept_retry);
    proxy->accept_retry = nullptr;
    proxy->accept_paused = false;  // releasing the clients must not re-arm the listener
    while (auto *m = static_cast<message_body_t *>(remove_head(&proxy->clients))) {
        auto *c = static_cast<socks_client *>(m->data);
        // Its stream, or its name's address, never came.
        if (c && (c->awaiting_stream || c->resolving)) refuse(c, SOCKS_REP_FAILURE);
        remove_message(m);
    }
    std::lock_guard<std::mutex> lock(proxy->stop_mutex);
    proxy->released = true;
    proxy->stop_cond.notify_all();
}

void start_failed(const char *text) { zv_report_error(ZV_ERR_SOCKS5, "%s", text); }

}  // namespace

socks_proxy *start_proxy_server(message_loop *loop, const char *ip, int port, const char *user,
                                const char *password) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
        const int err = errno;
        SK_LOG(MPQ_LOG_ERROR, "Failed to set signal handler: %s errno:%d\n", strerror(err), err);
        zv_report_error(ZV_ERR_SOCKS5, "Failed to set signal handler: %s errno:%d\n",
                        strerror(err), err);
        return nullptr;
    }
    // IPv4 literals only: inet_addr would turn "::1" or a name into
    // 255.255.255.255, where no client reaches the proxy.
    in_addr listen_addr{};
    if (!ip || port <= 0 || port > 65535 || !loop || inet_pton(AF_INET, ip, &listen_addr) != 1) {
        start_failed("ip port error");
        return nullptr;
    }
    const int fd = create_and_listen(listen_addr.s_addr, htons((uint16_t)port));
    if (fd < 0) {
        start_failed("socket create error");
        return nullptr;
    }
    auto *proxy = new socks_proxy();
    proxy->loop = loop;
    if (user && password) {
        proxy->method = SOCKS_METHOD_USERPASS;
        proxy->username = user;
        proxy->password = password;
    }
    init_list(&proxy->clients);
    proxy->alive = std::make_shared<bool>(true);
    proxy->resolver =
        std::make_unique<socks_resolver>(loop, resolved_locally, proxy, proxy->alive);
    proxy->listen_message = sock_message_notify(loop, fd, on_accept, free_socks_proxy, proxy, nullptr);
    if (!proxy->listen_message) {
        close(fd);
        delete proxy;
        start_failed("socket create error");
        return nullptr;
    }
    zv_clear_error();
    return proxy;
}

int stop_proxy_server(socks_proxy *proxy) {
    if (!proxy) return 0;
    remove_message(proxy->listen_message);
    {
        std::unique_lock<std::mutex> lock(proxy->stop_mutex);
        proxy->stop_cond.wait(lock, [proxy] { return proxy->released; });
    }
    proxy->resolver.reset();  // joins the worker
    delete proxy;
    return 0;
}
