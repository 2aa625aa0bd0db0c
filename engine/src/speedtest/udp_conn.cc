/*
 * Runs probe connections on the service's libevent loop. NewUdpConn or NewUdpProxyConn wraps a
 * socket that already exists and registers the connection in the ConnManager by name. Three events
 * then drive it: a persistent send timer that sends one request per probe address (only to the
 * service's best address once adopted), a persistent read event that matches replies to pending
 * requests by id, and a one-shot select timer that picks the best address and switches to the
 * normal interval. Each reply or time-out adds to the per-address sum and count and, after
 * adoption, is reported through UpdateRtt. The in_call counter and the stop_requested flag let a
 * callback stop its own connection without it being freed underneath.
 */
#include "speedtest/udp_conn.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mpq/support/mpq_logger.h"
#include "speedtest/metric_clock.h"
#include "speedtest/probe_msg.h"
#include "utils/hashmap.h"
#include "utils/message_loop.h"

#define CONN_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

// Element of MsgHandler::entries. The key comes first so that text_hash and text_compare can read
// either slot type as a string; the AddrEntry belongs to the slot and is deleted by free_handler.
struct AddrSlot {
    char key[32];
    AddrEntry *entry;
};

// Element of ConnManager::conns, name first for the same reason; the slot does not own the
// connection.
struct ConnSlot {
    char name[32];
    UdpConn *conn;
};

struct ConnManager {
    hashmap *conns;
};

// Hashes at most 31 bytes of the leading text. Keys are zero padded, so strnlen stops at the end
// of the text.
static uint64_t text_hash(const void *item, uint64_t s0, uint64_t s1) {
    const char *k = (const char *)item;  // both slots start with their text
    return hashmap_sip(k, strnlen(k, 31), s0, s1);
}

// Returns 1 for equal texts, which is the value the hashmap's same_key accepts as a match.
static int text_compare(const void *a, const void *b, void *) {
    return strncmp((const char *)a, (const char *)b, 31) == 0;
}

static void format_addr(const sockaddr_in *sa, char *out, size_t n) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
    snprintf(out, n, "%s:%d", ip, ntohs(sa->sin_port));
}

// ---- per-address entries ------------------------------------------------

static AddrEntry *find_entry(const MsgHandler *h, std::string_view addr) {
    // A key holds 31 characters and a zero, so a longer text cannot be a key.
    if (addr.size() > 31) return nullptr;
    // Zeroed so that the bytes after the text match the padding of the stored keys.
    AddrSlot key{};
    memcpy(key.key, addr.data(), addr.size());
    const AddrSlot *slot = (const AddrSlot *)hashmap_get(h->entries, &key);
    return slot ? slot->entry : nullptr;
}

static AddrEntry *entry_for(MsgHandler *h, const std::string &addr) {
    if (AddrEntry *e = find_entry(h, addr)) return e;
    // snprintf cuts the text to 31 characters, and the entry's addr is copied from the key, so the
    // entry and its key always agree.
    AddrSlot slot{};
    snprintf(slot.key, sizeof slot.key, "%s", addr.c_str());
    slot.entry = new AddrEntry();
    slot.entry->addr = slot.key;
    hashmap_set(h->entries, &slot);
    // hashmap_set stores a copy of the slot. When the map could not grow, nothing was stored and
    // the entry is deleted here; callers treat nullptr as "skip this address".
    if (hashmap_oom(h->entries)) {
        delete slot.entry;
        return nullptr;
    }
    return slot.entry;
}

// Returns false when either the map or the mode's check configuration is missing. The caller then
// frees through free_conn, which copes with a null map.
static bool new_handler(MsgHandler *h, UdpConn *c) {
    h->entries = hashmap_new(sizeof(AddrSlot), 0, 0, 0, text_hash, text_compare, nullptr, nullptr);
    h->check = GetMsgCheckConfig(c->mode);
    h->conn = c;
    return h->entries != nullptr && h->check != nullptr;
}

// The map was made without an element free function, so each entry is deleted here before the map
// itself goes.
static void free_handler(MsgHandler *h) {
    if (!h->entries) return;
    size_t i = 0;
    void *item;
    while (hashmap_iter(h->entries, &i, &item)) delete ((AddrSlot *)item)->entry;
    hashmap_free(h->entries);
    h->entries = nullptr;
}

const AddrEntry *udp_conn_entry(const UdpConn *c, const char *addr) {
    return find_entry(&c->handler, addr);
}

// ---- connection lifetime ------------------------------------------------

static void free_conn(UdpConn *c) {
    // Events are freed before the sockets they watch are closed; a descriptor of -1 means there is
    // no socket.
    CONN_LOG(MPQ_LOG_INFO, "stopUdpConn %s", c->name);
    if (c->send_timer) event_free(c->send_timer);
    if (c->read_ev) event_free(c->read_ev);
    if (c->select_timer) event_free(c->select_timer);
    if (c->fd >= 0) close(c->fd);
    if (c->ctrl_fd >= 0) close(c->ctrl_fd);
    free_handler(&c->handler);
    delete c;
}

void stopUdpConn(UdpConn *c) {
    if (!c) return;
    // Inside a callback the connection cannot be freed yet. Removing the events keeps new
    // callbacks from starting, and ~ConnCall frees the connection when the count falls back to
    // zero.
    if (c->in_call > 0) {
        // Freed by the callback that is running, once it returned.
        c->stop_requested = true;
        if (c->send_timer) event_del(c->send_timer);
        if (c->read_ev) event_del(c->read_ev);
        if (c->select_timer) event_del(c->select_timer);
        return;
    }
    free_conn(c);
}

// Wraps each event callback: the connection may be stopped from inside.
struct ConnCall {
    UdpConn *c;
    // Nested calls also count, so only the outermost release frees a connection that was stopped
    // meanwhile. Callbacks must not touch c after their work function returns.
    explicit ConnCall(UdpConn *conn) : c(conn) { c->in_call++; }
    ~ConnCall() {
        if (--c->in_call == 0 && c->stop_requested) free_conn(c);
    }
};

static void timeval_of(uint64_t ms, timeval *tv) {
    // For example, 1500 ms gives 1 s and 500000 µs.
    tv->tv_sec = (time_t)(ms / 1000);
    tv->tv_usec = (suseconds_t)(ms % 1000) * 1000;
}

static bool arm_send_timer(UdpConn *c, uint64_t period_ms);

static void send_cb(evutil_socket_t, short, void *arg) {
    UdpConn *c = (UdpConn *)arg;
    ConnCall call(c);
    udp_conn_send_tick(c);
}

static void read_cb(evutil_socket_t, short, void *arg) {
    UdpConn *c = (UdpConn *)arg;
    ConnCall call(c);
    udp_conn_receive(c);
}

static void select_cb(evutil_socket_t, short, void *arg) {
    UdpConn *c = (UdpConn *)arg;
    ConnCall call(c);
    udp_conn_select(c);
}

static event_base *base_of(UdpConn *c) { return c->service->loop->base; }

static bool arm_send_timer(UdpConn *c, uint64_t period_ms) {
    // The timer is created once and then reused. Calling event_add on an event that is already
    // added replaces its period, which is how udp_conn_select switches to the normal interval.
    if (!c->send_timer) c->send_timer = event_new(base_of(c), -1, EV_PERSIST, send_cb, c);
    if (!c->send_timer) return false;
    timeval tv;
    timeval_of(period_ms, &tv);
    return event_add(c->send_timer, &tv) == 0;
}

static int startUdpConn(UdpConn *c) {
    CONN_LOG(MPQ_LOG_INFO, "startUdpConn %s", c->name);
    ZvMetricService *s = c->service;
    uint64_t period;
    // When another connection has already chosen the best address, this one adopts it at once and
    // probes at the normal interval. Otherwise it probes every address at the fast interval until
    // the one-shot select timer fires after minTimeForSelectProbePoint.
    if (s->best_probe_addr[0]) {
        c->adopted = true;
        c->select_time = metric_mono_ms();
        period = c->probe_cfg->NormalProbeInterval;
    } else {
        period = c->probe_cfg->FastProbeInterval;
        c->select_timer = event_new(base_of(c), -1, 0, select_cb, c);
        timeval tv;
        // A delay of 0 selects on the loop's next turn, with no samples yet.
        timeval_of(c->probe_cfg->minTimeForSelectProbePoint, &tv);
        // On -1, finish_conn frees whatever events were already created.
        if (!c->select_timer || event_add(c->select_timer, &tv) != 0) return -1;
    }
    if (!arm_send_timer(c, period)) return -1;
    // No timeout: the read event waits for datagrams for as long as the connection lives.
    c->read_ev = event_new(base_of(c), c->fd, EV_READ | EV_PERSIST, read_cb, c);
    if (!c->read_ev || event_add(c->read_ev, nullptr) != 0) return -1;
    return 0;
}

static UdpConn *alloc_conn(ZvMetricService *s, int fd, const char *name, int32_t if_type,
                           int32_t mode) {
    // Value initialization zeroes every field, so pointers start null, counters at 0 and flags
    // false until they are set here.
    UdpConn *c = new UdpConn();
    snprintf(c->name, sizeof c->name, "%s", name);
    c->if_type = if_type;
    c->mode = mode;
    c->fd = fd;
    // Set to -1 explicitly because 0 is a valid descriptor, and free_conn closes any ctrl_fd of 0
    // or more.
    c->ctrl_fd = -1;
    c->service = s;
    c->probe_cfg = GetProbeCfg(mode);
    return c;
}

// local_addr stays empty when getsockname fails. Registration comes after start, so a connection
// that could not start never enters the manager. A duplicate name is refused by ConnMgrAdd and
// that connection is freed too, sockets included.
static int finish_conn(UdpConn *c, bool start) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(c->fd, (sockaddr *)&local, &len) == 0)
        format_addr(&local, c->local_addr, 32);
    else
        CONN_LOG(MPQ_LOG_INFO, "getsockname error");
    if (start && startUdpConn(c) != 0) {
        free_conn(c);
        return -1;
    }
    if (ConnMgrAdd(c->service->conn_mgr, c) != 0) {
        free_conn(c);
        return -1;
    }
    return 0;
}

int NewUdpConn(ZvMetricService *s, int fd, const char *name, int32_t if_type, int32_t mode,
               bool start) {
    UdpConn *c = alloc_conn(s, fd, name, if_type, mode);
    if (!c->probe_cfg || !new_handler(&c->handler, c)) {
        CONN_LOG(MPQ_LOG_WARN, "msgHandler is NULL");
        free_conn(c);
        return -1;
    }
    // The list is shared, not copied; AddProbeAddrsToConnMgr later swaps every connection's
    // pointer.
    if (!s->probe_addrs || s->probe_addrs->empty()) {
        CONN_LOG(MPQ_LOG_WARN, "probeAddrs is NULL");
        free_conn(c);
        return -1;
    }
    c->probe_addrs = s->probe_addrs;
    return finish_conn(c, start);
}

int NewUdpProxyConn(ZvMetricService *s, int fd, int ctrl_fd, const char *name, int32_t if_type,
                    int32_t mode, uint32_t relay_addr, uint16_t relay_port, bool start) {
    UdpConn *c = alloc_conn(s, fd, name, if_type, mode);
    // free_conn closes this descriptor as well, also on the failure paths below.
    c->ctrl_fd = ctrl_fd;
    c->is_proxy = true;
    c->relay_addr = relay_addr;
    c->relay_port = relay_port;
    if (!s->probe_addrs || s->probe_addrs->empty()) {
        CONN_LOG(MPQ_LOG_WARN, "probeAddrs is NULL");
        free_conn(c);
        return -1;
    }
    if (!c->probe_cfg || !new_handler(&c->handler, c)) {
        CONN_LOG(MPQ_LOG_WARN, "msgHandler is NULL");
        free_conn(c);
        return -1;
    }
    c->probe_addrs = s->probe_addrs;
    return finish_conn(c, start);
}

// Returns -2 when no socket could be made and -1 when bind failed, so the caller can tell whether
// another port is worth trying.
static int bind_port(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        CONN_LOG(MPQ_LOG_ERROR, "socket create failed");
        return -2;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CreateAccNormalConn(ZvMetricService *, int64_t mode) {
    // Modes other than 1, 2 and 3 bind port 0 straight away.
    const uint16_t port = mode == 1 ? 1011 : mode == 2 ? 1013 : mode == 3 ? 1012 : 0;
    int fd = bind_port(port);
    if (fd >= 0) return fd;
    if (fd == -2) return -1;
    CONN_LOG(MPQ_LOG_ERROR, "socket create failed");
    CONN_LOG(MPQ_LOG_ERROR, "Create UDP socket with bind port %d failed, trying something else",
             port);
    // After the fixed port fails, up to three binds to any port are tried; a socket failure there
    // also uses up one try.
    for (int i = 0; i < 3; i++) {
        fd = bind_port(0);
        if (fd >= 0) return fd;
    }
    CONN_LOG(MPQ_LOG_ERROR, "Create UDP socket with bind port %d failed", port);
    return -1;
}

// ---- sending --------------------------------------------------------------

static bool split_addr(const std::string &a, sockaddr_in *sa) {
    const size_t colon = a.find(':');
    if (colon == std::string::npos || colon > 15 || a.size() - colon - 1 > 7) return false;
    const std::string ip = a.substr(0, colon);
    const int port = atoi(a.c_str() + colon + 1);
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)port);
    return port > 0 && port <= 65535 && inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1;
}

static void report(UdpConn *c, uint64_t rtt, uint64_t now, const char *public_addr,
                   const char *remote) {
    // The output carries wall time, while rtt and now are monotonic.
    zv_metric_output out{c->mode,       c->name,     c->if_type, metric_wall_ms(),
                         c->local_addr, public_addr, remote,     rtt};
    UpdateRtt(c->service, c->mode, c->name, rtt, now, &out);
}

// Requests older than the time-out are lost: each counts as one sample of
// exactly detectTimeout. False when the connection was stopped meanwhile.
static bool timeout_pass(UdpConn *c, AddrEntry *e, uint64_t now) {
    // A request counts as lost 5 ms before it is detectTimeout old. With a time-out of 1000, a
    // request sent at 0 goes at 996, since 996 - 0 + 5 > 1000. pending is in send order, so the
    // loop stops at the first request that is young enough.
    const uint64_t timeout = c->handler.check->detectTimeout;
    while (!e->pending.empty() && now - e->pending.front().send_time + 5 > timeout) {
        const PendingReq head = e->pending.front();
        e->pending.pop_front();
        e->samples += 1;
        e->rtt_sum += timeout;
        CONN_LOG(MPQ_LOG_DEBUG, "conn %s remote_addr %s  Msg ID %lu timeout", c->name,
                 e->addr.c_str(), (unsigned long)head.id);
        // Only requests sent after adoption are reported; earlier ones only feed the mean used by
        // choose_best. report can stop the connection through UpdateRtt, and the loop ends there.
        if (c->adopted && c->select_time < head.send_time) {
            report(c, timeout, now, "", e->addr.c_str());
            if (c->stop_requested) return false;
        }
    }
    return true;
}

static bool send_one(UdpConn *c, const std::string &addr) {
    sockaddr_in to{};
    // An address that does not parse is skipped with true, so the rest of the list is still sent.
    if (!split_addr(addr, &to)) return true;
    AddrEntry *e = entry_for(&c->handler, addr);
    if (!e) return true;
    const uint64_t now = metric_mono_ms();
    // Ids count from 0 for each address. The new request is queued before the time-out pass; if
    // that pass stops the connection, nothing is sent.
    const uint64_t id = e->next_id++;
    e->pending.push_back({id, now});
    if (!timeout_pass(c, e, now)) return false;
    uint8_t buf[128];
    // The wire carries wall time. The round trip is measured from the monotonic send_time kept in
    // pending.
    const uint64_t wall = metric_wall_ms();
    if (!c->is_proxy) {
        const size_t n = probe_build_direct(buf, sizeof buf, wall, id, c->name);
        if (sendto(c->fd, buf, n, MSG_DONTWAIT, (sockaddr *)&to, sizeof to) < 0)
            CONN_LOG(MPQ_LOG_WARN, "conn %s send Msg ID %lu failed, error %s", c->name,
                     (unsigned long)id, strerror(errno));
        return true;
    }
    // The SOCKS5 header names the probe address in the network order that split_addr produced; the
    // datagram itself goes to the proxy's relay.
    const size_t n = probe_build_proxied(buf, sizeof buf, to.sin_addr.s_addr, to.sin_port, addr,
                                         wall, id, c->name);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = c->relay_addr;
    relay.sin_port = c->relay_port;
    if (sendto(c->fd, buf, n, MSG_DONTWAIT, (sockaddr *)&relay, sizeof relay) < 0)
        CONN_LOG(MPQ_LOG_WARN, "SentProxyMessageTo sendto failed, error %s", strerror(errno));
    return true;
}

void udp_conn_send_tick(UdpConn *c) {
    if (c->adopted) {
        send_one(c, c->service->best_probe_addr);
        return;
    }
    // A copy: a callback may hand the connection a new list meanwhile.
    const std::shared_ptr<const ProbeAddrList> list = c->probe_addrs;
    if (!list) return;
    // send_one returns false only when the connection was stopped, so the loop must not go on.
    for (const std::string &a : *list)
        if (!send_one(c, a)) return;
}

// ---- receiving ------------------------------------------------------------

void udp_conn_receive(UdpConn *c) {
    uint8_t buf[PROBE_REPLY_MAX];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC, recvfrom on Linux returns the full length of the datagram, so a reply longer
    // than the buffer shows as n > sizeof buf. Each callback reads one datagram.
    const ssize_t n =
        recvfrom(c->fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, (sockaddr *)&from, &from_len);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            CONN_LOG(MPQ_LOG_ERROR, "ReadMetricMessage recvfrom failed.");
        return;
    }
    if ((size_t)n > sizeof buf) return;  // truncated: its tail is gone
    const uint64_t now = metric_mono_ms();
    probe_reply r;
    char source[32];
    format_addr(&from, source, sizeof source);
    std::string_view remote;
    if (!c->is_proxy) {
        if (!probe_parse_direct(buf, (size_t)n, &r)) return;
        remote = source;  // the reply must come from the probed address itself
    } else {
        // In proxy mode only datagrams from the relay address and port of the association are
        // accepted.
        if (from.sin_addr.s_addr != c->relay_addr || from.sin_port != c->relay_port) return;
        if (!probe_parse_proxied(buf, (size_t)n, &r)) return;
        remote = r.probe_addr;
    }
    if (r.public_addr.size() < 9 || remote.size() < 9 || r.public_addr.size() > 63) return;
    AddrEntry *e = find_entry(&c->handler, remote);
    if (!e) return;
    // Linear search by id over the pending queue, which timeout_pass prunes on each send.
    auto it = e->pending.begin();
    while (it != e->pending.end() && it->id != r.id) ++it;
    if (it == e->pending.end()) return;  // not asked, or answered before
    const uint64_t send_time = it->send_time;
    const uint64_t rtt = now - send_time;
    // A late reply is left in pending, so the next timeout_pass counts it once as a detectTimeout
    // sample.
    if (rtt >= c->handler.check->detectTimeout) {
        CONN_LOG(MPQ_LOG_INFO, "conn %s receive Msg ID %lu rtt %ld over timeout", c->name,
                 (unsigned long)r.id, (long)rtt);
        return;
    }
    e->pending.erase(it);
    e->samples += 1;
    e->rtt_sum += rtt;
    CONN_LOG(MPQ_LOG_DEBUG, "conn %s remote_addr %s receive Msg ID %lu, rtt %lu", c->name,
             e->addr.c_str(), (unsigned long)r.id, (unsigned long)rtt);
    if (c->adopted && c->select_time < send_time) {
        // Copies are taken so that the texts do not rest on buf or on the entry while UpdateRtt
        // runs.
        const std::string public_addr(r.public_addr);
        const std::string remote_text(e->addr);
        report(c, rtt, now, public_addr.c_str(), remote_text.c_str());
    }
}

// ---- best address -------------------------------------------------------

static std::string choose_best(UdpConn *c) {
    // Among entries that have samples and whose address is still in the current list, the lowest
    // integer mean wins, and on a tie the first one found keeps its place. For example, 300 over 3
    // (mean 100) loses to 180 over 2 (mean 90). With no samples at all, the first listed address
    // is taken.
    const std::shared_ptr<const ProbeAddrList> list = c->probe_addrs;
    std::string best;
    uint64_t best_mean = 0;
    size_t i = 0;
    void *item;
    while (hashmap_iter(c->handler.entries, &i, &item)) {
        const AddrEntry *e = ((const AddrSlot *)item)->entry;
        if (e->samples == 0) continue;
        bool listed = false;
        for (const std::string &a : *list) listed = listed || a == e->addr;
        if (!listed) continue;  // no longer a probe address
        const uint64_t mean = e->rtt_sum / e->samples;
        if (best.empty() || mean < best_mean) {
            best = e->addr;
            best_mean = mean;
        }
    }
    if (best.empty() && list && !list->empty()) best = list->front();
    return best;
}

void udp_conn_select(UdpConn *c) {
    CONN_LOG(MPQ_LOG_INFO, "Enter selectBestProbeAddr");
    // The one-shot timer has already fired. Freeing it here and nulling the pointer keeps
    // free_conn from freeing it again.
    if (c->select_timer) {
        event_free(c->select_timer);
        c->select_timer = nullptr;
    }
    ZvMetricService *s = c->service;
    // The first connection to select sets the service-wide best address; later ones adopt it
    // unchanged.
    if (!s->best_probe_addr[0]) {
        const std::string best = choose_best(c);
        snprintf(s->best_probe_addr, sizeof s->best_probe_addr, "%s", best.c_str());
    }
    c->adopted = true;
    c->select_time = metric_mono_ms();
    CONN_LOG(MPQ_LOG_INFO, "selectBestProbeAddr %s", s->best_probe_addr);
    // Copied before the callback, which may stop the connection.
    char best[32], name[32];
    memcpy(best, s->best_probe_addr, sizeof best);
    memcpy(name, c->name, sizeof name);
    if (s->callbacks.notifyBestProbeAddr) s->callbacks.notifyBestProbeAddr(s->context, best, name);
    // A connection that was stopped, or one built with start false, gets no timer; otherwise the
    // timer switches to the normal interval.
    if (c->stop_requested || !c->send_timer) return;
    arm_send_timer(c, c->probe_cfg->NormalProbeInterval);
}

// ---- connection manager -----------------------------------------------

ConnManager *NewConnManager() {
    ConnManager *m = new ConnManager();
    m->conns = hashmap_new(sizeof(ConnSlot), 0, 0, 0, text_hash, text_compare, nullptr, nullptr);
    if (!m->conns) {
        delete m;
        return nullptr;
    }
    return m;
}

// Frees only the map; the connections in it are neither stopped nor freed.
void ClearConnManager(ConnManager *m) {
    if (!m) return;
    hashmap_free(m->conns);
    delete m;
}

int ConnMgrAdd(ConnManager *m, UdpConn *c) {
    ConnSlot slot{};
    memcpy(slot.name, c->name, sizeof slot.name);
    // A name that is already present is refused, so no registered connection is overwritten and
    // lost.
    if (hashmap_get(m->conns, &slot)) return -1;
    slot.conn = c;
    hashmap_set(m->conns, &slot);
    return hashmap_oom(m->conns) ? -1 : 0;
}

UdpConn *ConnMgrGet(ConnManager *m, const char *name) {
    ConnSlot key{};
    snprintf(key.name, sizeof key.name, "%s", name);
    const ConnSlot *slot = (const ConnSlot *)hashmap_get(m->conns, &key);
    return slot ? slot->conn : nullptr;
}

// Removes the connection without stopping it; the caller then owns it.
UdpConn *ConnMgrRemove(ConnManager *m, const char *name) {
    ConnSlot key{};
    snprintf(key.name, sizeof key.name, "%s", name);
    const ConnSlot *slot = (const ConnSlot *)hashmap_delete(m->conns, &key);
    return slot ? slot->conn : nullptr;
}

void ConnMgrClear(ConnManager *m) {
    size_t i = 0;
    void *item;
    // Collected first and the map emptied before any stop, since stopUdpConn frees connections;
    // with false, hashmap_clear also returns the map to its starting size.
    std::vector<UdpConn *> all;
    while (hashmap_iter(m->conns, &i, &item)) all.push_back(((ConnSlot *)item)->conn);
    hashmap_clear(m->conns, false);
    for (UdpConn *c : all) stopUdpConn(c);
}

void AddProbeAddrsToConnMgr(ConnManager *m, const std::shared_ptr<const ProbeAddrList> &list) {
    size_t i = 0;
    void *item;
    while (hashmap_iter(m->conns, &i, &item)) ((ConnSlot *)item)->conn->probe_addrs = list;
}
