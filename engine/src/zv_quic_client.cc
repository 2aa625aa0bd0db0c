#include "zv_quic_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "conn/engine_hooks.h"
#include "conn/sport.h"
#include "conn/zv_conn.h"
#include "mpq/conn/mpq_full_conn.h"
#include "mpq/engine/mpq_conn_api.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/stream/mpq_stream_if.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_time.h"
#include "mpq/wire/mpq_frame_types.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"
#include "zv_quic_ctx.h"

#define ZQ_LOG(level, ...) ZV_LOGM(MPQLM_ZVQUIC, level, __VA_ARGS__)

extern const struct mpq_stream_if client_zvquic_stream_if;

namespace {

zv_quic_ctx *g_loop_ctx;  // engine loop thread only

void fail_waiting_dials(zv_quic_ctx *ctx, const char *why);
void fail_held_dials(zv_quic_ctx *ctx, const char *why);
void answer_held_dials(zv_quic_ctx *ctx, const char *why);
void hold_dials_for_reconnection(zv_quic_ctx *ctx);
bool offline_too_long(const zv_quic_ctx *ctx);
void link_wait_ends(zv_quic_ctx *ctx);

// The engine client's link on its connection.
zv_quic_ctx *conn_link(mpq_conn *conn) {
    return conn ? static_cast<zv_quic_ctx *>(reinterpret_cast<full_conn *>(conn)->fc_core_ctx)
                : nullptr;
}

void set_conn_link(mpq_conn *conn, zv_quic_ctx *ctx) {
    reinterpret_cast<full_conn *>(conn)->fc_core_ctx = ctx;
}

bool on_loop(const zv_quic_ctx *ctx) {
    return zv_thread_equal(zv_thread_id(), ctx->loop->loop_thread);
}

void signal_waiter(session_looper *s) {
    std::lock_guard<std::mutex> lock(s->wait_mutex);
    s->wait_cond.notify_all();
}

/* ---- engine hooks: what the paths and service ports call here ---- */

message_loop *hook_loop(zv_quic_ctx *ctx) { return ctx ? ctx->loop : nullptr; }
mpq_conn *hook_conn(zv_quic_ctx *ctx) { return ctx ? ctx->conn : nullptr; }

int zv_quic_packet_in(zv_quic_ctx *ctx, const unsigned char *data, size_t len,
                      const struct sockaddr *local, const struct sockaddr *peer, void *peer_ctx,
                      int ecn) {
    if (!ctx || !ctx->engine) return -1;
    return mpq_engine_packet_in(ctx->engine, data, len, local, peer, peer_ctx, ecn);
}

int zv_quic_service_conns(zv_quic_ctx *ctx) {
    if (!ctx || !ctx->engine) return 0;
    mpq_engine_process_conns(ctx->engine);
    return 1;
}

void send_unsent(evutil_socket_t, short, void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    if (ctx->send_unsent_ev) {
        event_free(ctx->send_unsent_ev);
        ctx->send_unsent_ev = nullptr;
    }
    ZQ_LOG(MPQ_LOG_DEBUG, "on_write event fires");
    if (ctx->engine) mpq_engine_send_unsent_packets(ctx->engine);
}

void close_path_of(zv_quic_ctx *ctx, uint8_t path_id) {
    if (ctx->conn) mpq_conn_close_path(ctx->conn, path_id, 0, 1);
}

// A path closed by a send error is rebuilt after kPathRetryMinMs; while its
// sends keep failing each wait doubles, up to kPathRetryMaxMs.
constexpr uint32_t kPathRetryMinMs = 125, kPathRetryMaxMs = 1000;
// Reconnection: a lost connection is tried again after kReconnectMinMs;
// attempts that fail double the wait up to kReconnectMaxMs; a round that
// reaches the last local address waits kWrapPauseMs more.
constexpr uint32_t kReconnectMinMs = 1000, kReconnectMaxMs = 8000, kWrapPauseMs = 1000;

void arm_ms(struct event *ev, uint32_t ms) {
    const timeval tv = {(time_t)(ms / 1000), (suseconds_t)(ms % 1000) * 1000};
    evtimer_add(ev, &tv);
}

int handshake_status(session_looper *s) {
    std::lock_guard<std::mutex> lock(s->wait_mutex);
    return s->hsk_status;
}

// Whether the kernel has a route to the node: without one (every link down
// or without an address) no packet can leave, and no connection attempt is
// worth making. A UDP connect only looks the route up; nothing is sent.
bool node_routable(const zv_quic_ctx *ctx) {
    const int family = ctx->remote.ss_family;
    if (family != AF_INET && family != AF_INET6) return true;
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&ctx->remote), len);
    const int err = errno;
    close(fd);
    return rc == 0 || (err != ENETUNREACH && err != EHOSTUNREACH && err != EADDRNOTAVAIL &&
                       err != ENETDOWN);
}

void on_path_retry(evutil_socket_t, short, void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    ctx->path_retry_at = mpq_time_now();
    session_looper *s = &ctx->session;
    if (!ctx->conn || handshake_status(s) != HSK_STATUS_OK) return;
    ZQ_LOG(MPQ_LOG_INFO, "rebuilding paths closed by a send error");
    create_paths(&s->pm, &s->table);
}

void arm_path_retry(zv_quic_ctx *ctx) {
    if (!ctx->path_retry) ctx->path_retry = evtimer_new(ctx->loop->base, on_path_retry, ctx);
    if (!ctx->path_retry || evtimer_pending(ctx->path_retry, nullptr)) return;
    // Failing again soon after the last rebuild: the sends still fail.
    const uint64_t now = mpq_time_now();
    const bool again = ctx->path_retry_at && ctx->path_retry_ms &&
                       now - ctx->path_retry_at < 2000ull * ctx->path_retry_ms;
    ctx->path_retry_ms =
        again ? std::min(ctx->path_retry_ms * 2, kPathRetryMaxMs) : kPathRetryMinMs;
    arm_ms(ctx->path_retry, ctx->path_retry_ms);
}

// A send failed for another reason than a full buffer. The path is closed
// and rebuilt later, unless no other running path could take what it holds:
// then it keeps its packets and the engine's sending pauses until a second
// has passed or a link comes back (all links down is a pause, not an end).
int prog_sport_cant_send(sport *port, int fd, uint8_t path_id) {
    zv_quic_ctx *ctx = port ? port->engine : nullptr;
    if (!ctx) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ZQ_LOG(MPQ_LOG_DEBUG, "cannot send: register on_write event");
        if (ctx->send_unsent_ev) return 0;  // one wait for writability is enough
        ctx->send_unsent_ev = event_new(ctx->loop->base, fd, EV_WRITE, send_unsent, ctx);
        if (ctx->send_unsent_ev) event_add(ctx->send_unsent_ev, nullptr);
        return 0;
    }
    const int err = errno;
    if (!ctx->conn) return 0;
    if (!mpq_conn_path_replaceable(ctx->conn, path_id)) {
        if (ctx->sends_held++ == 0) {
            ctx->sends_held_since = mpq_time_now();
            ZQ_LOG(MPQ_LOG_WARN, "no path can send (path %u: %s): sending waits for a link",
                   (unsigned)path_id, strerror(err));
        }
        return 1;
    }
    ZQ_LOG(MPQ_LOG_INFO, "path %u cannot send (%s): closed until it can", (unsigned)path_id,
           strerror(err));
    close_path_of(ctx, path_id);
    arm_path_retry(ctx);
    return 0;
}

int prog_sport_cant_read(sport *port, int, uint8_t path_id) {
    if (port && port->engine) close_path_of(port->engine, path_id);
    return 0;
}

// Packets left again after a pause in which no path could send.
void sends_resumed(zv_quic_ctx *ctx) {
    ZQ_LOG(MPQ_LOG_WARN, "sending resumed after %llu ms (%u tries refused)",
           (unsigned long long)((mpq_time_now() - ctx->sends_held_since) / 1000), ctx->sends_held);
    ctx->sends_held = 0;
}

message_body_t *hook_session_post(session_looper *s, int event) { return session_post(s, event); }

zv_engine_hooks g_hooks;

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_hooks.engine_loop = hook_loop;
        g_hooks.engine_conn = hook_conn;
        g_hooks.zv_quic_packet_in = zv_quic_packet_in;
        g_hooks.zv_quic_service_conns = zv_quic_service_conns;
        g_hooks.prog_sport_cant_send = prog_sport_cant_send;
        g_hooks.prog_sport_cant_read = prog_sport_cant_read;
        g_hooks.session_post = hook_session_post;
        mpq_full_conn_fill_hooks(&g_hooks);
        zv_engine_hooks_install(&g_hooks);
    });
}

/* ---- outgoing packets ---- */

int mpq_packets_out(void *arg, const mpq_out_spec *specs, unsigned count) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    auto *out = const_cast<mpq_out_spec *>(specs);
    for (unsigned i = 0; i < count; i++) {
        zv_path *path = paths_find(&ctx->session.pm, out[i].path_id);
        sport *port = path && path->socket ? path->socket->service_port : nullptr;
        out[i].peer_ctx = port;
        if (MPQ_LOG_ENABLED(MPQLM_ZVQUIC, MPQ_LOG_DEBUG)) {
            char types[200];
            mpq_frame_types_to_str(types, sizeof types, out[i].frame_types);
            ZQ_LOG(MPQ_LOG_DEBUG, "sport_packets_out pack_no #%llu (%s) path_id %d %p",
                   (unsigned long long)out[i].packno, types, (int)out[i].path_id, (void *)port);
        }
    }
    const int sent = send_packets_one_by_one(specs, count);
    // Resumed once a batch leaves with no path waiting: other paths' packets
    // leave beside a waiting one, and the pause is logged once with its count.
    if (ctx->sends_held && errno != EAGAIN) {
        const int err = errno;
        for (int i = 0; i < sent; i++)
            if (!specs[i].not_sent) {
                sends_resumed(ctx);
                break;
            }
        errno = err;
    }
    return sent;
}

/* ---- engine start and teardown, on the loop ---- */

void prog_timer_handler(evutil_socket_t, short, void *arg) {
    zv_quic_process_conns(static_cast<zv_quic_ctx *>(arg));
}

void *sync_sport_free(void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    ZQ_LOG(MPQ_LOG_WARN, "mpq connect free begin");
    ctx->session.wake_on_close = 0;
    clear_paths(&ctx->session.pm, ctx->conn);
    reset_session(&ctx->session);
    if (ctx->timer) {
        event_free(ctx->timer);
        ctx->timer = nullptr;
    }
    if (ctx->send_unsent_ev) {
        event_free(ctx->send_unsent_ev);
        ctx->send_unsent_ev = nullptr;
    }
    if (ctx->engine) mpq_engine_destroy(ctx->engine);  // closes the connection
    ctx->engine = nullptr;
    ctx->conn = nullptr;
    ctx->sends_held = 0;
    fail_waiting_dials(ctx, "the engine client stops");
    if (!ctx->session.authenticated) fail_held_dials(ctx, "the engine client stops");
    if (ctx->wait_timer && ctx->held.empty()) {
        event_free(ctx->wait_timer);
        ctx->wait_timer = nullptr;
    }
    ctx->session.wake_on_close = 1;
    ZQ_LOG(MPQ_LOG_WARN, "mpq connect free end");
    return nullptr;
}

void *sync_sport_init(void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    g_loop_ctx = ctx;
    ctx->engine = mpq_engine_new(0, &ctx->api);
    if (!ctx->engine) {
        ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error engine fail");
        zv_report_error(ZV_ERR_CONNECT, "new mpq fail");
        return nullptr;
    }
    mpq_engine_get_public(ctx->engine)->enp_sched_mode = (int32_t)g_profile.scheduler_mode;
    ctx->trust = zv_node_trust_get();
    mpq_engine_get_public(ctx->engine)->enp_cert_trust = ctx->trust ? &ctx->trust->trust : nullptr;
    session_looper *s = &ctx->session;
    // The cursor restarts at the unbound default once it ran past the last
    // local address: then go round once more.
    if (create_path_default(&s->pm, &s->table, &ctx->next_local_index) != 0 &&
        !paths_find(&s->pm, 0))
        create_path_default(&s->pm, &s->table, &ctx->next_local_index);
    ctx->timer = event_new(ctx->loop->base, -1, 0, prog_timer_handler, ctx);
    zv_path *path0 = paths_find(&s->pm, 0);
    if (!path0 || !ctx->timer) return nullptr;
    mpq_conn *conn = mpq_engine_connect(ctx->engine, 0, (const sockaddr *)&path0->local_addr,
                                        (const sockaddr *)&path0->remote_addr, &s->pm, nullptr,
                                        ctx->target.c_str(), 0, nullptr, 0, nullptr, 0, &s->pm);
    if (!conn) return nullptr;
    ZQ_LOG(MPQ_LOG_ERROR, "mpq connect new conn");
    zv_quic_process_conns(ctx);
    return conn;
}

// Whether the next default path takes the last local address (or none is
// left): the round over the addresses then ends (create_path_default's
// -1005).
bool default_round_ends(const local_addr_table *t, int32_t cursor) {
    if (cursor == -1) return t->cursor <= 0;
    int i = cursor;
    while (i < t->cursor && !t->slots[i].in_use) i++;
    return i >= t->cursor || i + 1 >= t->cursor;
}

// The wait before the next attempt after one that failed: doubled each time,
// from kReconnectMinMs up to kReconnectMaxMs.
uint32_t next_reconnect_backoff(zv_quic_ctx *ctx) {
    ctx->reconnect_backoff_ms = ctx->reconnect_backoff_ms
                                    ? std::min(ctx->reconnect_backoff_ms * 2, kReconnectMaxMs)
                                    : kReconnectMinMs;
    return ctx->reconnect_backoff_ms;
}

// A reconnection attempt: the old engine goes, a new one connects on the
// next default path. Never while no link leads to the node: then it looks
// again each kLinkPollMs (a route may come back without an address event)
// and at once when a link comes up.
constexpr uint32_t kLinkPollMs = 1000;

void on_reconnect_timer(evutil_socket_t, short, void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    if (!node_routable(ctx)) {
        if (!ctx->reconnect_waits_link) {
            ZQ_LOG(MPQ_LOG_WARN, "no link leads to the node: reconnecting waits for one");
            ctx->reconnect_link_wait_since = mpq_time_now();
        }
        ctx->reconnect_waits_link = true;
        if (offline_too_long(ctx)) answer_held_dials(ctx, "no route led to the node");
        arm_ms(ctx->reconnect_timer, kLinkPollMs);
        return;
    }
    link_wait_ends(ctx);
    sync_sport_free(ctx);
    if (sync_sport_init(ctx)) return;
    // No connection to wait for (its path or engine could not be made): the
    // next attempt comes after the back-off.
    ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error connect fail");
    zv_report_error(ZV_ERR_RECONNECT, "reconnect hardshark fail");
    zv_clear_error();
    arm_ms(ctx->reconnect_timer, next_reconnect_backoff(ctx));
}

void schedule_reconnect(zv_quic_ctx *ctx, uint32_t ms) {
    if (!ctx->reconnect_timer)
        ctx->reconnect_timer = evtimer_new(ctx->loop->base, on_reconnect_timer, ctx);
    if (!ctx->reconnect_timer) return;
    ctx->reconnect_wait_ms = ms;
    ZQ_LOG(MPQ_LOG_INFO, "reconnecting in %u ms", ms);
    arm_ms(ctx->reconnect_timer, ms);
}

/* ---- connection callbacks ---- */

mpq_conn_ctx_t *zv_client_on_new_conn(void *arg, mpq_conn *conn) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    ctx->conn = conn;
    set_conn_link(conn, ctx);
    return nullptr;
}

void zv_client_on_hsk_done(mpq_conn *conn, int status) {
    zv_quic_ctx *ctx = conn_link(conn);
    if (!ctx) return;
    session_looper *s = &ctx->session;
    {
        std::lock_guard<std::mutex> lock(s->wait_mutex);
        s->hsk_status = status;
        s->wait_cond.notify_all();
    }
    ZQ_LOG(MPQ_LOG_INFO, "mpq connect on_hsk %d", status);
    if (status == HSK_STATUS_OK) session_post(s, SESSION_EVENT_HSK_DONE);
}

void zv_client_on_conn_closed(mpq_conn *conn) {
    ZQ_LOG(MPQ_LOG_NOTICE, "Connection closed");
    zv_quic_ctx *ctx = conn_link(conn);
    auto *fc = reinterpret_cast<full_conn *>(conn);
    path_manager *pm = fc->fc_pm;
    fc->fc_pm = nullptr;
    set_conn_link(conn, nullptr);
    if (!ctx) return;
    ctx->conn = nullptr;
    session_looper *s = &ctx->session;
    ZQ_LOG(MPQ_LOG_INFO, "mpq connect on_close %p done %d", (void *)ctx, s->authenticated);
    if (!s->authenticated) {
        fail_waiting_dials(ctx, "the connection closed");
        fail_held_dials(ctx, "the connection closed");
    }
    if (s->authenticated) {
        hold_dials_for_reconnection(ctx);
        // An authenticated connection was lost: reconnect on the next local
        // address, on a new engine, after a pause on the loop's timer (the
        // loop and the proxy go on meanwhile). Attempts that fail back off.
        session_reconnecting(s);
        if (pm) clear_paths(pm, conn);
        const int hsk = handshake_status(s);
        uint32_t ms = kReconnectMinMs;
        if (hsk == HSK_STATUS_OK || hsk == HSK_STATUS_RESUMED_OK) {
            ctx->reconnect_backoff_ms = 0;
            if (fc->fc_got_goaway) {
                // The node sent GOAWAY and let the connection drain: the
                // next one is made at once, for the dials held meanwhile.
                ZQ_LOG(MPQ_LOG_INFO, "connection ended after GOAWAY: reconnecting, %zu dials held",
                       ctx->held.size());
                ms = 0;
            }
        } else {
            zv_report_error(ZV_ERR_RECONNECT, "reconnect hardshark fail");
            zv_clear_error();
            ms = next_reconnect_backoff(ctx);
        }
        if (default_round_ends(&s->table, ctx->next_local_index)) {
            ZQ_LOG(MPQ_LOG_ERROR, "conn closed hand shark error, try connect all conn");
            ms += kWrapPauseMs;
        }
        schedule_reconnect(ctx, ms);
        return;
    }
    if (s->wake_on_close) {
        std::lock_guard<std::mutex> lock(s->wait_mutex);
        s->hsk_status = HSK_STATUS_FAIL;
        s->wait_cond.notify_all();
        ZQ_LOG(MPQ_LOG_INFO, "mpq connect on_close MPQ_HSK_FAIL");
    }
}

/* ---- stream callbacks ---- */

void arm_wait_timer(zv_quic_ctx *ctx);

// The stream of the dial being made now, or of the oldest waiting one (a
// delayed stream, or none when the connection goes away).
mpq_stream_ctx_t *zv_client_on_new_stream(void *arg, mpq_stream *stream) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    if (!ctx) return nullptr;
    if (ctx->dialing) {
        if (!stream) return nullptr;
        ctx->dial.new_stream_id = stream->id;
        stream->sm_dial = ctx->dial;
        init_list(&stream->sm_proxy_frames);
        ZQ_LOG(MPQ_LOG_NOTICE, "new stream, stream_id:%llu", (unsigned long long)stream->id);
        return reinterpret_cast<mpq_stream_ctx_t *>(ctx);
    }
    if (ctx->waiting.empty()) {
        // Nobody waits for it (cannot happen while the backlog and the queue
        // agree): close it rather than hold a place under the node's limit.
        if (!stream) return nullptr;
        ZQ_LOG(MPQ_LOG_WARN, "stream %llu made for no dial, closed",
               (unsigned long long)stream->id);
        stream->sm_dial = mpq_stream_dial{};
        init_list(&stream->sm_proxy_frames);
        mpq_stream_shutdown(stream, 2);
        return nullptr;
    }
    zv_waiting_dial w = ctx->waiting.front();
    ctx->waiting.pop_front();
    if (!stream && ctx->hold_dials) {
        // The node's GOAWAY: the dial waits for the next connection, keeping
        // its place in the order and its deadline.
        ctx->held.push_back(w);
        return nullptr;
    }
    if (!stream) {
        ZQ_LOG(MPQ_LOG_WARN, "dial gave up: the connection is going away");
        w.ready(ZV_CLIENT_NO_STREAM, w.dial.user_data);
        return nullptr;
    }
    w.dial.new_stream_id = stream->id;
    stream->sm_dial = w.dial;
    init_list(&stream->sm_proxy_frames);
    ZQ_LOG(MPQ_LOG_NOTICE, "new stream, stream_id:%llu (waited)", (unsigned long long)stream->id);
    w.ready((int64_t)stream->id, w.dial.user_data);
    return reinterpret_cast<mpq_stream_ctx_t *>(ctx);
}

// Every waiting dial gives up: the connection that would have made their
// streams is gone (lost, or the engine client stops).
void fail_waiting_dials(zv_quic_ctx *ctx, const char *why) {
    std::deque<zv_waiting_dial> gone;
    gone.swap(ctx->waiting);
    if (!gone.empty())
        ZQ_LOG(MPQ_LOG_WARN, "%zu waiting dial%s gave up: %s", gone.size(),
               gone.size() == 1 ? "" : "s", why);
    for (const zv_waiting_dial &w : gone) w.ready(ZV_CLIENT_NO_STREAM, w.dial.user_data);
}

// The dials held for the next connection give up: none is coming (the
// engine client stops, or the connection closed before it was signed in).
void fail_held_dials(zv_quic_ctx *ctx, const char *why) {
    ctx->hold_dials = false;
    answer_held_dials(ctx, why);
}

// The dials held so far give up; later ones are held again (or refused, see
// offline_too_long).
void answer_held_dials(zv_quic_ctx *ctx, const char *why) {
    std::deque<zv_waiting_dial> gone;
    gone.swap(ctx->held);
    if (!gone.empty())
        ZQ_LOG(MPQ_LOG_WARN, "%zu held dial%s gave up: %s", gone.size(),
               gone.size() == 1 ? "" : "s", why);
    for (const zv_waiting_dial &w : gone) w.ready(ZV_CLIENT_NO_STREAM, w.dial.user_data);
    arm_wait_timer(ctx);
}

// An authenticated connection was lost and the client reconnects: the dials
// waiting in its backlog, and those made until the next connection is
// signed in, wait for that connection (as after a GOAWAY), keeping their
// order and deadlines. The backlog's dials came before any held since a
// GOAWAY.
void hold_dials_for_reconnection(zv_quic_ctx *ctx) {
    ctx->hold_dials = true;
    if (ctx->waiting.empty()) return;
    ZQ_LOG(MPQ_LOG_INFO, "connection lost: %zu waiting dials wait for the next one",
           ctx->waiting.size());
    std::deque<zv_waiting_dial> held;
    held.swap(ctx->waiting);
    held.insert(held.end(), ctx->held.begin(), ctx->held.end());
    ctx->held.swap(held);
    arm_wait_timer(ctx);
}

uint32_t delayed_stream_wait_ms(const zv_quic_ctx *ctx);

// The reconnection has waited for a route to the node as long as a dial may
// wait: dials are answered at once (reply 1 at the proxy) until one is back,
// instead of each waiting out its time.
bool offline_too_long(const zv_quic_ctx *ctx) {
    return ctx->reconnect_waits_link &&
           mpq_time_now() - ctx->reconnect_link_wait_since >=
               (uint64_t)delayed_stream_wait_ms(ctx) * 1000;
}

// A route to the node is back (or the reconnection stopped waiting for
// one): the dials refused meanwhile are counted in one line.
void link_wait_ends(zv_quic_ctx *ctx) {
    ctx->reconnect_waits_link = false;
    if (!ctx->dials_refused_offline) return;
    ZQ_LOG(MPQ_LOG_WARN, "a route leads to the node again: %llu dials were refused without one",
           (unsigned long long)ctx->dials_refused_offline);
    ctx->dials_refused_offline = 0;
}

// The node sent GOAWAY: its streams up to the last good one run to their
// end, then it closes the connection and the client reconnects. Dials made
// meanwhile, and those waiting in the backlog, wait for that next
// connection instead of being refused.
void zv_client_on_goaway(mpq_conn *conn) {
    zv_quic_ctx *ctx = conn_link(conn);
    if (!ctx || !ctx->session.authenticated) return;
    ctx->hold_dials = true;
    ZQ_LOG(MPQ_LOG_INFO, "GOAWAY: dials wait for the next connection (%zu waiting)",
           ctx->waiting.size());
}

uint32_t delayed_stream_wait_ms(const zv_quic_ctx *ctx) {
    return ctx->engine ? mpq_engine_get_public(ctx->engine)->enp_settings.cfg_delayed_stream_wait
                       : ctx->settings.cfg_delayed_stream_wait;
}

// The oldest dials whose time is over give up; their places in the
// connection's backlog go with them.
void on_wait_timer(evutil_socket_t, short, void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    const uint64_t now = mpq_time_now();
    for (std::deque<zv_waiting_dial> *q : {&ctx->waiting, &ctx->held}) {
        while (!q->empty() && q->front().deadline <= now) {
            zv_waiting_dial w = q->front();
            q->pop_front();
            if (q == &ctx->waiting && ctx->conn) mpq_conn_cancel_pending_streams(ctx->conn, 1);
            ZQ_LOG(MPQ_LOG_WARN, "dial gave up: no stream within %u ms",
                   delayed_stream_wait_ms(ctx));
            w.ready(ZV_CLIENT_NO_STREAM, w.dial.user_data);
        }
    }
    arm_wait_timer(ctx);
}

void arm_wait_timer(zv_quic_ctx *ctx) {
    uint64_t due = 0;
    for (const std::deque<zv_waiting_dial> *q : {&ctx->waiting, &ctx->held})
        if (!q->empty() && (!due || q->front().deadline < due)) due = q->front().deadline;
    if (!due) {
        if (ctx->wait_timer) evtimer_del(ctx->wait_timer);
        return;
    }
    if (!ctx->wait_timer) ctx->wait_timer = evtimer_new(ctx->loop->base, on_wait_timer, ctx);
    if (!ctx->wait_timer) return;
    const uint64_t now = mpq_time_now();
    const uint64_t us = due > now ? due - now : 0;
    timeval tv{(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
    evtimer_add(ctx->wait_timer, &tv);
}

struct proxy_frame {
    uint8_t *data;  // none: finish the write side here
    uint32_t size;
    uint32_t off;   // bytes already written
};


void free_proxy_frame(void *p) {
    auto *f = static_cast<proxy_frame *>(p);
    if (!f) return;
    free(f->data);
    free(f);
}

// Writes the queued frames in order. A frame the stream takes only in part
// keeps its rest at the head for the next write-ready call; a frame without
// data marks the end of the write side. False while frames remain.
bool write_queued_frames(mpq_stream *stream) {
    while (auto *f = static_cast<proxy_frame *>(get(&stream->sm_proxy_frames, 0))) {
        if (!f->data) {
            remove_head(&stream->sm_proxy_frames);
            free_proxy_frame(f);
            mpq_stream_shutdown(stream, 1);
            continue;
        }
        const ssize_t n = mpq_stream_write(stream, f->data + f->off, f->size - f->off);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n >= 0 && (uint32_t)n < f->size - f->off) {
            ZQ_LOG(MPQ_LOG_DEBUG, "stream %llu took %zd of %u bytes", (unsigned long long)stream->id,
                   n, f->size - f->off);
            f->off += (uint32_t)n;
            stream->sm_proxy_queued -= (uint64_t)n;
            return false;
        }
        // Written whole, or the stream can take nothing more ever.
        stream->sm_proxy_queued -= f->size - f->off;
        remove_head(&stream->sm_proxy_frames);
        free_proxy_frame(f);
    }
    return true;
}

void zv_client_on_write(mpq_stream *stream, mpq_stream_ctx_t *) {
    if (!stream->sm_dial.client) return;
    const bool all = write_queued_frames(stream);
    mpq_stream_flush(stream);
    mpq_stream_wantwrite(stream, all ? 0 : 1);
    mpq_stream_wantread(stream, 1);
    auto drained = stream->sm_proxy_drained;
    if (drained && stream->sm_proxy_queued < stream->sm_proxy_drain_below) {
        stream->sm_proxy_drained = nullptr;
        if (stream->sm_dial.user_data) drained(stream->id, stream->sm_dial.user_data);
    }
}

void zv_client_on_read(mpq_stream *stream, mpq_stream_ctx_t *) {
    if (stream->sm_dial.client && stream->sm_dial.read_cb)
        stream->sm_dial.read_cb(stream->id, stream->sm_dial.user_data);
}

void zv_client_on_close(mpq_stream *stream, mpq_stream_ctx_t *) {
    ZQ_LOG(MPQ_LOG_NOTICE, "stream_id %d", (int)stream->id);
    auto *ctx = static_cast<zv_quic_ctx *>(stream->sm_dial.client);
    if (ctx) zv_client_dial_close(ctx, stream->id);
    if (stream->sm_dial.close_cb) stream->sm_dial.close_cb(stream->id, stream->sm_dial.user_data);
    write_queued_frames(stream);
    while (auto *f = static_cast<proxy_frame *>(remove_head(&stream->sm_proxy_frames)))
        free_proxy_frame(f);
    free_list(&stream->sm_proxy_frames);
    mpq_stream_close(stream);
}

mpq_stream *stream_by_id(zv_quic_ctx *ctx, uint64_t id) {
    if (!ctx || !ctx->conn) return nullptr;
    return ctx->conn->cn_if->ci_get_stream_by_id(ctx->conn, id);
}

}  // namespace

const struct mpq_stream_if client_zvquic_stream_if = {
    zv_client_on_new_conn,
    zv_client_on_goaway,
    zv_client_on_conn_closed,
    zv_client_on_new_stream,
    zv_client_on_new_datagram,
    zv_client_on_read,
    zv_client_on_write,
    zv_client_on_close,
    zv_client_on_datagram,
    zv_client_on_dg_close,
    zv_client_on_hsk_done,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/* ---- streams ---- */

void zv_client_opening_header(uint8_t out[12], uint8_t kind, uint32_t addr, uint16_t port) {
    out[0] = 0x00;
    out[1] = kind ? 5 : 1;
    out[2] = 0x01;
    memcpy(out + 3, &addr, 4);
    memcpy(out + 7, &port, 2);
    out[9] = 0x00;
    out[10] = 0x0D;
    out[11] = 0x0A;
}

int64_t zv_client_dial(zv_quic_ctx *ctx, uint32_t addr, uint16_t port, uint8_t kind,
                       zv_stream_cb read_cb, zv_stream_cb close_cb, void *user_data) {
    return zv_client_dial_or_wait(ctx, addr, port, kind, read_cb, close_cb, nullptr, user_data);
}

namespace {

uint32_t max_delayed_streams(const zv_quic_ctx *ctx) {
    return ctx->engine ? mpq_engine_get_public(ctx->engine)->enp_settings.cfg_max_delayed_streams
                       : ctx->settings.cfg_max_delayed_streams;
}

// Makes the stream of dial d now, or puts the dial in the connection's
// backlog (ready runs later; it gives up at `deadline`, 0: the engine's wait
// from now), or refuses it.
int64_t dial_on_conn(zv_quic_ctx *ctx, const mpq_stream_dial &d, zv_dial_ready_cb ready,
                     uint64_t deadline) {
    if (!ctx->conn) return ZV_CLIENT_NO_STREAM;
    const unsigned before = mpq_conn_n_pending_streams(ctx->conn);
    ctx->dial = d;
    ctx->dialing = true;
    mpq_conn_make_stream(ctx->conn);
    ctx->dialing = false;
    const uint64_t id = ctx->dial.new_stream_id;
    ctx->dial = mpq_stream_dial{};
    if (id != UINT64_MAX) return (int64_t)id;
    if (!ctx->conn || mpq_conn_n_pending_streams(ctx->conn) <= before) {
        // No stream, and no place in the backlog: before the handshake, going
        // away, or the backlog is full.
        const auto *fc = reinterpret_cast<const full_conn *>(ctx->conn);
        if (fc && fc->fc_hsk_done && !(fc->fc_flags & FC_GOING_AWAY) && !fc->fc_got_goaway &&
            before >= fc->fc_settings->cfg_max_delayed_streams)
            ZQ_LOG(MPQ_LOG_WARN,
                   "dial refused: %u dials wait for a stream already, the most allowed", before);
        return ZV_CLIENT_NO_STREAM;
    }
    if (!ready) {
        // This caller does not wait: give the place back.
        mpq_conn_cancel_pending_streams(ctx->conn, 1);
        return ZV_CLIENT_NO_STREAM;
    }
    if (!deadline) deadline = mpq_time_now() + (uint64_t)delayed_stream_wait_ms(ctx) * 1000;
    ctx->waiting.push_back({d, ready, deadline});
    ZQ_LOG(MPQ_LOG_INFO, "dial waits for a stream: %zu waiting", ctx->waiting.size());
    arm_wait_timer(ctx);
    return ZV_CLIENT_DIAL_WAITS;
}

// A call posted to the loop for a session that may end before it runs.
struct alive_call {
    std::shared_ptr<session_alive> alive;
    zv_quic_ctx *ctx;
};

void free_alive_call(message_body_t *msg) { delete static_cast<alive_call *>(msg->data); }

// The next connection is signed in: the dials held since the node's GOAWAY
// are made on it in their order (or wait in its backlog), with the deadlines
// they had.
void release_held_dials(void *arg) {
    auto *call = static_cast<alive_call *>(arg);
    if (!call->alive->alive) return;
    zv_quic_ctx *ctx = call->ctx;
    if (!ctx->hold_dials || !ctx->conn) return;
    ctx->hold_dials = false;
    std::deque<zv_waiting_dial> held;
    held.swap(ctx->held);
    ZQ_LOG(MPQ_LOG_INFO, "%zu dials held since GOAWAY made on the new connection", held.size());
    for (const zv_waiting_dial &w : held) {
        const int64_t id = dial_on_conn(ctx, w.dial, w.ready, w.deadline);
        if (id != ZV_CLIENT_DIAL_WAITS) w.ready(id, w.dial.user_data);
    }
    arm_wait_timer(ctx);
}

}  // namespace

int64_t zv_client_dial_or_wait(zv_quic_ctx *ctx, uint32_t addr, uint16_t port, uint8_t kind,
                               zv_stream_cb read_cb, zv_stream_cb close_cb, zv_dial_ready_cb ready,
                               void *user_data) {
    if (!ctx) return ZV_CLIENT_NO_STREAM;
    mpq_stream_dial d{};
    d.port = port;
    d.addr = addr;
    d.kind = kind;
    d.user_data = user_data;
    d.read_cb = read_cb;
    d.close_cb = close_cb;
    d.client = ctx;
    d.new_stream_id = UINT64_MAX;
    if (ready && ctx->hold_dials) {
        // Between the node's GOAWAY, or a lost connection, and the next
        // connection: the dial waits for that connection, within the bounds
        // of a dial waiting for a stream.
        if (offline_too_long(ctx)) {
            if (!ctx->dials_refused_offline++)
                ZQ_LOG(MPQ_LOG_WARN, "dial refused: no route to the node for %llu ms",
                       (unsigned long long)((mpq_time_now() - ctx->reconnect_link_wait_since) /
                                            1000));
            return ZV_CLIENT_NO_STREAM;
        }
        const size_t n = ctx->held.size() + ctx->waiting.size();
        if (n >= max_delayed_streams(ctx)) {
            ZQ_LOG(MPQ_LOG_WARN,
                   "dial refused: %zu dials wait for a stream already, the most allowed", n);
            return ZV_CLIENT_NO_STREAM;
        }
        ctx->held.push_back(
            {d, ready, mpq_time_now() + (uint64_t)delayed_stream_wait_ms(ctx) * 1000});
        ZQ_LOG(MPQ_LOG_INFO, "dial waits for the next connection: %zu held", ctx->held.size());
        arm_wait_timer(ctx);
        return ZV_CLIENT_DIAL_WAITS;
    }
    return dial_on_conn(ctx, d, ready, 0);
}

int zv_client_dial_cancel(zv_quic_ctx *ctx, void *user_data) {
    if (!ctx) return ZV_CLIENT_NO_STREAM;
    for (std::deque<zv_waiting_dial> *q : {&ctx->waiting, &ctx->held}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
            if (it->dial.user_data != user_data) continue;
            q->erase(it);
            if (q == &ctx->waiting && ctx->conn) mpq_conn_cancel_pending_streams(ctx->conn, 1);
            ZQ_LOG(MPQ_LOG_INFO, "waiting dial cancelled: %zu waiting",
                   ctx->waiting.size() + ctx->held.size());
            arm_wait_timer(ctx);
            return 0;
        }
    }
    return ZV_CLIENT_NO_STREAM;
}

size_t zv_client_dials_waiting(const zv_quic_ctx *ctx) {
    return ctx ? ctx->waiting.size() + ctx->held.size() : 0;
}

int zv_client_send(zv_quic_ctx *ctx, uint64_t stream_id, const void *data, size_t len) {
    ZQ_LOG(MPQ_LOG_NOTICE, "%s called", __func__);
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    const size_t head = stream->sm_dial.header_sent ? 0 : 12;
    auto *f = static_cast<proxy_frame *>(calloc(1, sizeof(proxy_frame)));
    uint8_t *buf = static_cast<uint8_t *>(malloc(len + head ? len + head : 1));
    if (!f || !buf) {
        free(f);
        free(buf);
        return ZV_CLIENT_NO_STREAM;
    }
    if (head) {
        zv_client_opening_header(buf, stream->sm_dial.kind, stream->sm_dial.addr,
                                 stream->sm_dial.port);
        stream->sm_dial.header_sent = 1;
    }
    if (len) memcpy(buf + head, data, len);
    f->data = buf;
    f->size = (uint32_t)(len + head);
    stream->sm_proxy_queued += f->size;
    if (stream->sm_proxy_queued > ctx->proxy_queued_peak)
        ctx->proxy_queued_peak = stream->sm_proxy_queued;
    // Owned by the queue's reader (write_queued_frames), not released by the
    // list: taking a node off the list would free it first.
    add_tail(&stream->sm_proxy_frames, f, nullptr);
    ZQ_LOG(MPQ_LOG_DEBUG, "send simple proxy: wantwrite");
    mpq_stream_wantwrite(stream, 1);
    mpq_engine_process_conns(ctx->engine);
    return 0;
}

// The end of a read: 0 (end of stream) shuts the stream down and reads as
// -1 with errno 0, which an error never leaves.
static ssize_t client_read_result(mpq_stream *stream, ssize_t n) {
    if (n == 0) {
        mpq_stream_shutdown(stream, 2);
        errno = 0;
        return -1;
    }
    const int err = errno;
    if (n > 0 || err == EAGAIN || err == EWOULDBLOCK) {
        mpq_stream_wantread(stream, 1);
        errno = err;
        return n;
    }
    ZQ_LOG(MPQ_LOG_ERROR, "read error: %s", strerror(err));
    errno = err;
    return n;
}

ssize_t zv_client_read(zv_quic_ctx *ctx, uint64_t stream_id, void *buf, size_t len) {
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    return client_read_result(stream, mpq_stream_read(stream, buf, len));
}

ssize_t zv_client_readf(zv_quic_ctx *ctx, uint64_t stream_id, zv_client_take_cb take, void *arg) {
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    return client_read_result(stream, mpq_stream_readf(stream, take, arg));
}

int zv_client_dial_close(zv_quic_ctx *ctx, uint64_t stream_id) {
    if (!ctx || !ctx->conn) return ZV_CLIENT_NO_STREAM;
    mpq_stream *stream = ctx->conn->cn_if->ci_find_stream_by_id(ctx->conn, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    stream->sm_dial.user_data = nullptr;
    mpq_stream_shutdown(stream, 2);
    ZQ_LOG(MPQ_LOG_DEBUG, "stream stream_id:%llu closed, avail stream:%d",
           (unsigned long long)stream_id, (int)mpq_conn_n_avail_streams(ctx->conn));
    return 0;
}

int zv_client_shutdown_write(zv_quic_ctx *ctx, uint64_t stream_id) {
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    auto *f = static_cast<proxy_frame *>(calloc(1, sizeof(proxy_frame)));
    if (!f) return ZV_CLIENT_NO_STREAM;
    add_tail(&stream->sm_proxy_frames, f, nullptr);
    mpq_stream_wantwrite(stream, 1);
    mpq_engine_process_conns(ctx->engine);
    return 0;
}

int zv_client_wantread(zv_quic_ctx *ctx, uint64_t stream_id, int on) {
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    mpq_stream_wantread(stream, on);
    return 0;
}

int64_t zv_client_queued(zv_quic_ctx *ctx, uint64_t stream_id) {
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    return (int64_t)stream->sm_proxy_queued;
}

int zv_client_when_drained(zv_quic_ctx *ctx, uint64_t stream_id, uint64_t below,
                           zv_stream_cb drained) {
    mpq_stream *stream = stream_by_id(ctx, stream_id);
    if (!stream) return ZV_CLIENT_NO_STREAM;
    stream->sm_proxy_drain_below = below;
    stream->sm_proxy_drained = drained;
    return 0;
}

uint64_t zv_client_queued_peak(zv_quic_ctx *ctx) { return ctx ? ctx->proxy_queued_peak : 0; }

zv_quic_ctx *zv_quic_loop_ctx(void) { return g_loop_ctx; }

/* ---- the engine client ---- */

void zv_quic_tick_timeval(int diff, uint32_t granularity, long *sec, long *usec) {
    if (diff < 0 || (uint32_t)diff < granularity) {
        *sec = 0;
        *usec = granularity;
        return;
    }
    *sec = diff / 1000000 < 2 ? diff / 1000000 : 2;
    *usec = diff % 1000000;
}

void zv_quic_process_conns(zv_quic_ctx *ctx) {
    if (!ctx->engine) return;
    mpq_engine_process_conns(ctx->engine);
    int diff = 0;
    if (ctx->timer && mpq_engine_earliest_adv_tick(ctx->engine, &diff)) {
        ZQ_LOG(MPQ_LOG_DEBUG, "tick time %d", diff);
        long sec, usec;
        zv_quic_tick_timeval(diff, ctx->settings.cfg_clock_granularity, &sec, &usec);
        const timeval tv = {sec, usec};
        event_add(ctx->timer, &tv);
    }
}

void zv_client_restart(zv_quic_ctx *ctx) {
    if (!ctx || !ctx->engine || !ctx->conn) return;
    if (mpq_engine_get_public(ctx->engine)->enp_flags & ENPUB_PROC) return;
    mpq_conn_abort(ctx->conn);
    zv_quic_process_conns(ctx);
}

void zv_client_links_changed(zv_quic_ctx *ctx) {
    if (!ctx || !node_routable(ctx)) return;
    if (ctx->reconnect_waits_link && ctx->reconnect_timer) {
        link_wait_ends(ctx);
        const uint32_t ms = std::min(ctx->reconnect_wait_ms, kReconnectMinMs);
        ZQ_LOG(MPQ_LOG_INFO, "a link leads to the node again: reconnecting in %u ms", ms);
        arm_ms(ctx->reconnect_timer, ms);
    }
    if (ctx->sends_held && ctx->engine &&
        !(mpq_engine_get_public(ctx->engine)->enp_flags & ENPUB_PROC))
        mpq_engine_send_unsent_packets(ctx->engine);
}

bool zv_client_offline(zv_quic_ctx *ctx) {
    return ctx && (ctx->sends_held || !node_routable(ctx));
}

void zv_client_on_auth_done(zv_quic_ctx *ctx, int state) {
    if (!ctx) return;
    signal_waiter(&ctx->session);
    ZQ_LOG(MPQ_LOG_INFO, "mpq connect on_auth %d", state);
    if (state == ZV_AUTH_OK && ctx->hold_dials && ctx->conn &&
        !reinterpret_cast<const full_conn *>(ctx->conn)->fc_got_goaway) {
        // Posted: this runs inside the control stream's read.
        auto *call = new alive_call{ctx->session.alive, ctx};
        if (!async_message_notify(ctx->loop, release_held_dials, free_alive_call, call, nullptr)) {
            delete call;
            fail_held_dials(ctx, "the new connection cannot take them");
        }
    }
}

static void parse_remote(const char *host, int64_t port, sockaddr_storage *out) {
    memset(out, 0, sizeof(*out));
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        return;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    memset(out, 0, sizeof(*out));
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
    }
}

// Tells the access node that the connection ends, so it drops the session
// at once instead of sending into it until its idle limit: the connection
// writes its CONNECTION_CLOSE on the paths that still run and the packets
// leave now, before the paths close. No answer is awaited.
static void close_connection(zv_quic_ctx *ctx) {
    if (!ctx->engine || !ctx->conn) return;
    if (mpq_engine_get_public(ctx->engine)->enp_flags & ENPUB_PROC) return;  // inside processing
    mpq_conn_abort(ctx->conn);
    mpq_engine_process_conns(ctx->engine);
}

static void *destroy_on_loop(void *arg) {
    auto *ctx = static_cast<zv_quic_ctx *>(arg);
    if (g_loop_ctx == ctx) g_loop_ctx = nullptr;
    ctx->session.authenticated = 0;  // the closing connection must not reconnect
    for (struct event **ev : {&ctx->reconnect_timer, &ctx->path_retry})
        if (*ev) {
            event_free(*ev);
            *ev = nullptr;
        }
    close_connection(ctx);
    sync_sport_free(ctx);
    destroy_session(&ctx->session);
    return nullptr;
}

void zv_quic_destroy(zv_quic_ctx *ctx) {
    if (!ctx) return;
    // Every record the loop touches is released on the loop, so nothing the
    // loop may still change is read here.
    if (on_loop(ctx))
        destroy_on_loop(ctx);
    else
        sync_message_notify(ctx->loop, destroy_on_loop, ctx);
    ZQ_LOG(MPQ_LOG_WARN, "sport free complete");
    delete ctx;
}

namespace {
// The session whose start waits for the node: a stop wakes it through here,
// without the lock the start holds.
std::mutex g_start_waiter_mutex;
session_looper *g_start_waiter;  // under g_start_waiter_mutex

void set_start_waiter(session_looper *s) {
    std::lock_guard<std::mutex> lock(g_start_waiter_mutex);
    g_start_waiter = s;
}
}  // namespace

void zv_quic_wake_start_waiter() {
    std::lock_guard<std::mutex> lock(g_start_waiter_mutex);
    if (g_start_waiter) signal_waiter(g_start_waiter);
}

zv_quic_ctx *zv_quic_init_and_connect(message_loop *loop, const char *host, int64_t port,
                                      void (*sample_callback)(zv_sample *), uint64_t epoch) {
    if (!loop || !host) {
        zv_report_error(ZV_ERR_CONNECT, "connect fail");
        return nullptr;
    }
    install_hooks();
    auto *ctx = new zv_quic_ctx();
    ctx->loop = loop;
    ctx->sample_cb = sample_callback;
    ctx->target = std::string(host) + ":" + std::to_string((int)port);
    parse_remote(host, port, &ctx->remote);
    session_looper *s = &ctx->session;
    init_session_looper(ctx, s);
    add_remote_addr(&s->pm, &ctx->remote);

    mpq_engine_init_settings(&ctx->settings, 0);
    ctx->settings.cfg_skip_pacer_schedule = g_profile.skip_pacer_schedule;
    ctx->settings.cfg_cleartext = g_profile.cleartext;
    if (const uint64_t t = g_profile.handshake_timeout_us.load()) ctx->settings.cfg_handshake_timeout = t;
    ctx->api.api_settings = &ctx->settings;
    ctx->api.api_stream_if = &client_zvquic_stream_if;
    ctx->api.api_stream_if_ctx = ctx;
    ctx->api.api_packets_out = mpq_packets_out;
    ctx->api.api_packets_out_ctx = ctx;
    ctx->api.api_path_manager = &s->pm;

    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        g_state_return = 0;
    }
    // Registered before the first look at the epoch: a stop that moves it
    // on later finds this session and wakes its wait.
    set_start_waiter(s);
    bool stopped = false;
    for (int attempt = 0; attempt < ctx->attempts; attempt++) {
        if ((stopped = zv_start_cancelled(epoch))) break;
        sync_message_notify(loop, sync_sport_free, ctx);
        void *conn = sync_message_notify(loop, sync_sport_init, ctx);
        ZQ_LOG(MPQ_LOG_INFO, "mpq connect new %p", conn);
        if (!conn) {
            ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error connect fail");
            zv_report_error(ZV_ERR_CONNECT, "connect fail");
            continue;
        }
        int hsk, auth;
        std::string text;
        {
            std::unique_lock<std::mutex> lock(s->wait_mutex);
            while (s->hsk_status == HSK_STATUS_UNKNOWN && !zv_start_cancelled(epoch)) {
                ZQ_LOG(MPQ_LOG_INFO, "mpq connect hand_sharked %d", s->hsk_status);
                s->wait_cond.wait(lock);
            }
            hsk = s->hsk_status;
        }
        if ((stopped = zv_start_cancelled(epoch))) break;
        if (hsk != HSK_STATUS_OK) {
            ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error handshark fail");
            zv_report_error(ZV_ERR_HANDSHAKE, "hand shark fail");
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(s->wait_mutex);
            // A connection lost before the answer ends the wait too.
            s->wait_cond.wait(lock, [s, epoch] {
                return s->auth_state != ZV_AUTH_NONE || s->hsk_status != HSK_STATUS_OK ||
                       zv_start_cancelled(epoch);
            });
            auth = s->auth_state != ZV_AUTH_NONE ? s->auth_state : ZV_AUTH_NOT_SENT;
            text = s->error_text.empty() ? "null" : s->error_text;
        }
        if (auth == ZV_AUTH_OK) {
            zv_clear_error();
            break;
        }
        if ((stopped = zv_start_cancelled(epoch))) break;
        if (auth == ZV_AUTH_NOT_SENT) {
            ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error auth disconnect");
            zv_report_error(ZV_ERR_AUTH, "auth disconnect, %s", text.c_str());
        } else if (auth == ZV_AUTH_REFUSED) {
            ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error auth fail");
            zv_report_error(ZV_ERR_AUTH, "auth fail, %s", text.c_str());
        } else {
            ZQ_LOG(MPQ_LOG_ERROR, "mpq connect error auth timeout");
            zv_report_error(ZV_ERR_AUTH, "auth timeout, %s", text.c_str());
        }
    }
    set_start_waiter(nullptr);
    if (stopped) {
        ZQ_LOG(MPQ_LOG_WARN, "mpq connect stopped before connected");
        zv_report_error(ZV_ERR_CONNECT, "connect fail: stopped before connected");
    }
    int failed;
    {
        std::lock_guard<std::mutex> lock(g_error_mutex);
        failed = g_state_return;
    }
    if (failed) {
        ZQ_LOG(MPQ_LOG_ERROR, "mpq connect fail");
        zv_quic_destroy(ctx);
        return nullptr;
    }
    ZQ_LOG(MPQ_LOG_INFO, "mpq connect success");
    return ctx;
}

static void *read_connection_id(void *arg) {
    auto **pair = static_cast<void **>(arg);
    auto *ctx = static_cast<zv_quic_ctx *>(pair[0]);
    if (!ctx->conn) return nullptr;
    *static_cast<mpq_cid *>(pair[1]) = *mpq_conn_id(ctx->conn);
    return pair[1];
}

bool zv_quic_connection_id(zv_quic_ctx *ctx, mpq_cid *out) {
    if (!ctx || !out) return false;
    void *pair[2] = {ctx, out};
    return sync_message_notify(ctx->loop, read_connection_id, pair) != nullptr;
}

void update_network_interface(zv_quic_ctx *ctx, interface_record *record) {
    if (ctx) local_addr_update_interface(&ctx->session.table, record);
}
