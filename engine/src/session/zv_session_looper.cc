#include "session/zv_session_looper.h"

#include <errno.h>
#include <event2/event.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "mpq/conn/mpq_full_conn.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_time.h"
#include "session/zv_stat_report.h"
#include "utils/message_loop.h"
#include "zv_api_internal.h"
#include "zv_quic_client.h"
#include "zv_quic_ctx.h"

#define SL_LOG(level, ...) ZV_LOGM(MPQLM_ZVQUIC, level, __VA_ARGS__)

namespace {

constexpr uint64_t kCheckUs = 4995000;
constexpr size_t kReadChunk = 10240;
const uint64_t kOpenFailed = (uint64_t)-1;

void stop_lookup_expiry(session_looper *s);
enum class which_lookups { all, asked, waiting };
void fail_lookups(session_looper *s, which_lookups which);

// Lookups not yet written on the control stream.
size_t waiting_lookups(const session_looper *s) {
    size_t n = 0;
    for (const auto &[cookie, l] : s->lookups) n += !l.asked;
    return n;
}

// Asks the waiting lookups from outside the control stream's callbacks.
bool post_ask(session_looper *s) {
    if (s->ask_posted) return true;
    s->ask_posted = session_post(s, SESSION_EVENT_ASK_WAITING) != nullptr;
    return s->ask_posted;
}

bool stream_open(const session_looper *s) {
    return s->control_stream != 0 && s->control_stream < (1ull << 63);
}

void set_auth(session_looper *s, int state, const std::string &text) {
    std::lock_guard<std::mutex> lock(s->wait_mutex);
    s->auth_state = state;
    s->error_text = text;
}

// What the control session reports when the authentication state is final.
void on_auth_state(session_looper *s, int state) {
    zv_quic_ctx *ctx = s->engine;
    set_auth(s, state, s->control ? s->control->error_text() : std::string());
    if (state == ZV_AUTH_OK) {
        s->authenticated = 1;
        if (ctx->conn) mpq_set_ping_alarmset(ctx->conn, mpq_time_now());
        const size_t waiting = waiting_lookups(s);
        if (s->reconnecting) {
            s->reconnecting = false;
            stop_lookup_expiry(s);
            if (waiting)
                SL_LOG(MPQ_LOG_INFO, "%zu name lookups kept over the reconnection asked now",
                       waiting);
        }
        // Posted: this runs inside the control stream's read.
        if (waiting && !post_ask(s)) fail_lookups(s, which_lookups::waiting);
    } else if (state == ZV_AUTH_REFUSED) {
        SL_LOG(MPQ_LOG_ERROR, "recv control error:%s", s->error_text.c_str());
    }
    zv_client_on_auth_done(ctx, state);
}

void control_stream_onread(uint64_t stream_id, void *arg) {
    auto *s = static_cast<session_looper *>(arg);
    static thread_local uint8_t buf[kReadChunk];
    ssize_t n;
    for (;;) {
        // The end of the stream (-1) leaves errno as it was: clear it
        // first, so a stale EAGAIN is not taken for "nothing yet".
        errno = 0;
        n = zv_client_read(s->engine, stream_id, buf, sizeof buf);
        if (n <= 0) break;
        if (stream_id != s->control_stream || !s->control) continue;  // an older stream
        if (s->control->on_read(buf, (size_t)n) != 0) {
            // The stream can no longer be read in step with the node: drop
            // it; the next check opens a new one.
            SL_LOG(MPQ_LOG_ERROR, "control stream %llu unreadable",
                   (unsigned long long)stream_id);
            zv_client_dial_close(s->engine, stream_id);
            s->control_stream = kOpenFailed;
            return;
        }
    }
    const int err = errno;
    if (n == -1 && err != EAGAIN && stream_id == s->control_stream) {
        // The node ended the stream.
        s->control_stream = kOpenFailed;
    }
    if (n < 0 && err == EAGAIN)
        SL_LOG(MPQ_LOG_DEBUG, "on_read fail ret:%ld errno:%s %d", (long)n, strerror(err), err);
    else
        SL_LOG(MPQ_LOG_ERROR, "on_read fail ret:%ld errno:%s %d", (long)n, strerror(err), err);
}

void control_stream_onclose(uint64_t stream_id, void *) {
    SL_LOG(MPQ_LOG_ERROR, "stream_id %ld on close", (long)stream_id);
}

// A call could not be written: the stream is closed and counted as failed.
void control_send_failed(session_looper *s) {
    char text[96];
    snprintf(text, sizeof text, "stream not init send to gateway stream_id:%llu",
             (unsigned long long)s->control_stream);
    SL_LOG(MPQ_LOG_INFO, "%s\n", text);
    if (stream_open(s)) zv_client_dial_close(s->engine, s->control_stream);
    s->control_stream = kOpenFailed;
    s->control_failed = false;
    set_auth(s, ZV_AUTH_NOT_SENT, text);
}

// Pending lookups whose answer can no longer come: each continuation runs
// with no address, so the name is resolved locally. `asked`: those written
// on a stream; `waiting`: those kept for the next one.
void fail_lookups(session_looper *s, which_lookups which) {
    std::map<uint64_t, lookup> gone;
    for (auto it = s->lookups.begin(); it != s->lookups.end();) {
        if (which == which_lookups::all || it->second.asked == (which == which_lookups::asked)) {
            gone.insert(std::move(*it));
            it = s->lookups.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[cookie, l] : gone)
        if (l.continuation) l.continuation(l.client, l.cmd, 0, l.port, &l);
}

// Not while reconnecting, nor without a connection: the lost connection's
// stream may still look open until its engine is replaced.
bool can_ask(const session_looper *s) {
    return !s->reconnecting && s->engine->conn && s->control && stream_open(s) &&
           s->control->auth_state() == ZV_AUTH_OK;
}

void stop_lookup_expiry(session_looper *s) {
    if (s->lookup_expiry) remove_message(s->lookup_expiry);
    s->lookup_expiry = nullptr;
}

enum class ask_result { sent, full, failed };

// Writes the kept lookup `cookie` on the control stream. full: every place
// a lookup may take awaits a reply, nothing was written. failed: it could
// not be written; the stream is closed for the next check to reopen, and
// the lookup counts as not asked.
ask_result ask_lookup(session_looper *s, uint64_t cookie) {
    auto it = s->lookups.find(cookie);
    const std::string name = it->second.name;
    const int rc = s->control->lookup(name, cookie, mpq_time_now());
    if (rc == ZV_CONTROL_LOOKUPS_FULL) return ask_result::full;
    if (rc == 0 && !s->control_failed) {
        it->second.asked = true;
        return ask_result::sent;
    }
    control_send_failed(s);
    s->last_check = 0;  // the next check reopens the stream
    return ask_result::failed;
}

// The waiting lookups go out in the order they were asked, as many as may
// await a reply; the rest wait for the next replies (or their deadline).
void ask_waiting_lookups(session_looper *s) {
    s->ask_posted = false;
    if (s->reconnecting) return;  // lost again meanwhile: the next session asks them
    std::vector<uint64_t> cookies;
    for (const auto &[cookie, l] : s->lookups)
        if (!l.asked) cookies.push_back(cookie);
    for (const uint64_t cookie : cookies) {
        if (!can_ask(s)) break;
        if (ask_lookup(s, cookie) != ask_result::sent) break;
    }
}

// How many lookups may wait for a place on the control stream, and how long
// each (µs): the bounds of the dials that wait for a stream.
void lookup_bounds(const session_looper *s, uint32_t *most, uint64_t *wait_us) {
    const zv_quic_ctx *ctx = s->engine;
    const mpq_engine_settings &st =
        ctx->engine ? mpq_engine_get_public(ctx->engine)->enp_settings : ctx->settings;
    *most = st.cfg_max_delayed_streams;
    *wait_us = (uint64_t)st.cfg_delayed_stream_wait * 1000;
}

void lookup_deadline_due(evutil_socket_t, short, void *arg);

void arm_lookup_deadline(session_looper *s) {
    uint64_t due = 0;
    for (const auto &[cookie, l] : s->lookups)
        if (!l.asked && l.deadline && (!due || l.deadline < due)) due = l.deadline;
    if (!due) {
        if (s->lookup_deadline) evtimer_del(s->lookup_deadline);
        return;
    }
    if (!s->lookup_deadline)
        s->lookup_deadline = evtimer_new(s->engine->loop->base, lookup_deadline_due, s);
    if (!s->lookup_deadline) return;
    const uint64_t now = mpq_time_now(), us = due > now ? due - now : 0;
    const timeval tv = {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
    evtimer_add(s->lookup_deadline, &tv);
}

// Waiting lookups whose time is over give up: their requests are refused,
// the names are not resolved here (the node may well know them).
void lookup_deadline_due(evutil_socket_t, short, void *arg) {
    auto *s = static_cast<session_looper *>(arg);
    const uint64_t now = mpq_time_now();
    std::map<uint64_t, lookup> gone;
    for (auto it = s->lookups.begin(); it != s->lookups.end();) {
        if (!it->second.asked && it->second.deadline && it->second.deadline <= now) {
            gone.insert(std::move(*it));
            it = s->lookups.erase(it);
        } else {
            ++it;
        }
    }
    if (!gone.empty()) {
        uint32_t most;
        uint64_t wait_us;
        lookup_bounds(s, &most, &wait_us);
        SL_LOG(MPQ_LOG_WARN,
               "%zu name lookups gave up: no place on the control stream within %llu ms",
               gone.size(), (unsigned long long)(wait_us / 1000));
    }
    for (auto &[cookie, l] : gone) {
        l.gave_up = true;
        if (l.continuation) l.continuation(l.client, l.cmd, 0, l.port, &l);
    }
    arm_lookup_deadline(s);
}

void take_sample(session_looper *s) {
    zv_quic_ctx *ctx = s->engine;
    if (!ctx->sample_cb || !ctx->conn) return;
    const mpq_cid *cid = mpq_conn_id(ctx->conn);
    uint8_t id[8] = {0};
    memcpy(id, cid->idbuf, cid->len < 8 ? cid->len : 8);
    zv_sample *sample = zv_take_sample(s->pm.paths, cid_to_uint64(id), g_profile.scheduler_mode,
                                       (int64_t)time(nullptr));
    if (sample) ctx->sample_cb(sample);
}

void session_timeout(void *arg) { session_check(static_cast<session_looper *>(arg), mpq_time_now()); }
void watchdog_timeout(void *arg) {
    session_watchdog(static_cast<session_looper *>(arg), mpq_time_now());
}

void start_control(session_looper *s) {
    s->period_us = session_period_us(g_profile.stat_interval);
    const uint64_t now = mpq_time_now();
    s->last_check = s->last_sample = now;
    create_and_send_control(s);
    if (s->timer) remove_message(s->timer);
    const timeval period = {(time_t)(s->period_us / 1000000), (suseconds_t)(s->period_us % 1000000)};
    s->timer = async_message_notify(s->engine->loop, session_timeout, nullptr, s, &period);
    if (s->watchdog) remove_message(s->watchdog);
    s->control_down_since = 0;
    const timeval second = {1, 0};
    s->watchdog = async_message_notify(s->engine->loop, watchdog_timeout, nullptr, s, &second);
}

struct session_message {
    std::shared_ptr<session_alive> alive;
    session_looper *session;
    int event;
};

void process_session_handler(void *arg) {
    auto *m = static_cast<session_message *>(arg);
    if (!m->alive->alive) return;
    session_looper *s = m->session;
    int hsk;
    {
        std::lock_guard<std::mutex> lock(s->wait_mutex);
        hsk = s->hsk_status;
    }
    switch (m->event) {
    case SESSION_EVENT_HSK_DONE:
        session_post(s, SESSION_EVENT_START_CONTROL);
        create_paths(&s->pm, &s->table);
        break;
    case SESSION_EVENT_IF_UP:
        if (hsk == HSK_STATUS_OK) create_paths(&s->pm, &s->table);
        zv_client_links_changed(s->engine);
        break;
    case SESSION_EVENT_IF_DOWN:
        if (hsk == HSK_STATUS_OK) remove_paths(&s->pm, &s->table);
        break;
    case SESSION_EVENT_START_CONTROL:
        start_control(s);
        break;
    case SESSION_EVENT_ASK_WAITING:
        ask_waiting_lookups(s);
        break;
    default:
        break;
    }
}

void free_session_message(message_body_t *msg) { delete static_cast<session_message *>(msg->data); }

uint64_t lookup_wait_us(const session_looper *s) {
    return s->lookup_wait_us ? s->lookup_wait_us : ZV_SESSION_DEAF_US;
}

// No new session came in time: the lookups kept for it are resolved here.
void lookup_wait_over(void *arg) {
    auto *m = static_cast<session_message *>(arg);
    if (!m->alive->alive) return;
    session_looper *s = m->session;
    stop_lookup_expiry(s);  // a repeating message: this is its only run
    if (!s->reconnecting) return;
    s->reconnecting = false;
    size_t waiting = 0;
    for (const auto &[cookie, l] : s->lookups) waiting += !l.asked;
    SL_LOG(MPQ_LOG_WARN, "no new session within %llu ms: %zu name lookups resolved here",
           (unsigned long long)(lookup_wait_us(s) / 1000), waiting);
    fail_lookups(s, which_lookups::waiting);
}

}  // namespace

uint64_t session_period_us(uint64_t stat_interval) {
    return (stat_interval >= 1 && stat_interval <= 5 ? stat_interval : 5) * 1000000ull;
}

void init_session_looper(zv_quic_ctx *engine, session_looper *s) {
    s->engine = engine;
    s->alive = std::make_shared<session_alive>();
    s->token = g_profile.token.data ? std::string(g_profile.token.data, g_profile.token.len) : "";
    init_conn_manager(s, engine, &s->table);
    init_path_mananger(s, engine, &s->pm);
}

void reset_session(session_looper *s) {
    {
        std::lock_guard<std::mutex> lock(s->wait_mutex);
        s->hsk_status = HSK_STATUS_UNKNOWN;
        s->auth_state = ZV_AUTH_NONE;
    }
    if (s->timer) remove_message(s->timer);
    s->timer = nullptr;
    if (s->watchdog) remove_message(s->watchdog);
    s->watchdog = nullptr;
    s->control_down_since = 0;
    s->last_check = 0;
    s->control_stream = 0;
    s->control.reset();
    if (!s->reconnecting) fail_lookups(s, which_lookups::all);
}

void destroy_session(session_looper *s) {
    s->reconnecting = false;
    stop_lookup_expiry(s);
    reset_session(s);
    if (s->lookup_deadline) event_free(s->lookup_deadline);
    s->lookup_deadline = nullptr;
    if (s->alive) s->alive->alive = false;
    destroy_path_manager(&s->pm);
    destroy_conn_manager(&s->table);
}

message_body_t *session_post(session_looper *s, int event) {
    if (!s || !s->engine) return nullptr;
    auto *m = new session_message{s->alive, s, event};
    message_body_t *msg = async_message_notify(s->engine->loop, process_session_handler,
                                               free_session_message, m, nullptr);
    if (!msg) delete m;
    return msg;
}

int64_t create_and_send_control(session_looper *s) {
    zv_control_io io;
    io.send = [s](const uint8_t *data, size_t len) {
        if (zv_client_send(s->engine, s->control_stream, data, len) == 0) return 0;
        s->control_failed = true;
        return -1;
    };
    // A call that cannot be written is handled here (control_send_failed),
    // with the stream's own text.
    io.on_auth_done = [s](int state) {
        if (state != ZV_AUTH_NOT_SENT) on_auth_state(s, state);
    };
    io.on_lookup = [s](uint64_t cookie, uint32_t addr) {
        auto it = s->lookups.find(cookie);
        if (it == s->lookups.end()) return;  // its client has gone
        lookup l = std::move(it->second);
        s->lookups.erase(it);
        if (l.continuation) l.continuation(l.client, l.cmd, addr, l.port, &l);
        // A place on the stream is free: the next waiting lookup takes it.
        if (waiting_lookups(s) && !s->reconnecting && !post_ask(s))
            fail_lookups(s, which_lookups::waiting);
    };
    s->control = std::make_unique<zv_control_session>(std::move(io));
    fail_lookups(s, which_lookups::asked);  // asked on the stream this one replaces
    const int64_t id = zv_client_dial(s->engine, 0, 0, MPQ_STREAM_KIND_CONTROL,
                                      control_stream_onread, control_stream_onclose, s);
    s->control_stream = (uint64_t)id;
    if (id <= 0) return -1;
    s->control_failed = false;
    if (s->control->open(s->token, mpq_time_now()) != 0) {
        control_send_failed(s);
        zv_client_on_auth_done(s->engine, ZV_AUTH_NOT_SENT);
        return -1;
    }
    return id;
}

// A heartbeat could not be written: the stream is closed and a new one
// opened at once.
static void reopen_control(session_looper *s) {
    control_send_failed(s);
    create_and_send_control(s);
    SL_LOG(MPQ_LOG_INFO, "control stream reconnect:%llu\n", (unsigned long long)s->control_stream);
}

void send_heartbeat(session_looper *s) {
    if (!s->control || !stream_open(s)) return;
    if (s->control->heartbeat(mpq_time_now()) == 0 && !s->control_failed) return;
    reopen_control(s);
}

int send_lookup_ip(session_looper *s, const lookup &l) {
    uint32_t most;
    uint64_t wait_us;
    lookup_bounds(s, &most, &wait_us);
    const uint64_t now = mpq_time_now();
    const auto refuse = [s](size_t waiting) {
        if (!s->lookups_refused++)
            SL_LOG(MPQ_LOG_WARN,
                   "lookup refused: %zu lookups wait for the control stream already, the most "
                   "allowed",
                   waiting);
        return (int)ZV_LOOKUP_REFUSED;
    };
    if (!can_ask(s)) {
        if (!s->reconnecting) return ZV_CLIENT_NO_STREAM;
        // Kept for the next session, within the same bounds.
        if (const size_t waiting = waiting_lookups(s); waiting >= most) return refuse(waiting);
        lookup &kept = s->lookups[++s->next_lookup] = l;
        kept.asked = false;
        kept.deadline = wait_us ? now + wait_us : 0;
        arm_lookup_deadline(s);
        return 0;
    }
    const size_t waiting = waiting_lookups(s);
    const uint64_t cookie = ++s->next_lookup;
    lookup &kept = s->lookups[cookie] = l;
    kept.asked = false;
    if (!waiting) {
        // Nothing waits before it: asked now, unless the stream is full.
        const ask_result r = ask_lookup(s, cookie);
        if (r == ask_result::failed) {
            s->lookups.erase(cookie);
            return ZV_CLIENT_NO_STREAM;
        }
        if (r == ask_result::sent) {
            if (s->lookups_refused) {
                SL_LOG(MPQ_LOG_WARN, "lookups taken again: %llu were refused",
                       (unsigned long long)s->lookups_refused);
                s->lookups_refused = 0;
            }
            return 0;
        }
    }
    if (waiting >= most) {
        s->lookups.erase(cookie);
        return refuse(waiting);
    }
    if (s->lookups_refused) {
        SL_LOG(MPQ_LOG_WARN, "lookups taken again: %llu were refused",
               (unsigned long long)s->lookups_refused);
        s->lookups_refused = 0;
    }
    if (!waiting)
        SL_LOG(MPQ_LOG_INFO, "name lookups wait for a place on the control stream");
    kept.deadline = wait_us ? now + wait_us : 0;
    if (!waiting) arm_lookup_deadline(s);
    if (s->control->lookup_room()) post_ask(s);  // room came back meanwhile
    return 0;
}

int remove_lookup_ip(session_looper *s, message_body_t *client) {
    int examined = 0;
    for (auto it = s->lookups.begin(); it != s->lookups.end(); examined++) {
        if (it->second.client == client)
            it = s->lookups.erase(it);
        else
            ++it;
    }
    return examined;
}

void session_check(session_looper *s, uint64_t now) {
    if (now - s->last_check > kCheckUs) {
        if (!stream_open(s)) {
            int state;
            {
                std::lock_guard<std::mutex> lock(s->wait_mutex);
                state = s->auth_state;
            }
            if (create_and_send_control(s) > 0) {
                send_heartbeat(s);
            } else if (state == ZV_AUTH_NONE) {
                // No stream to authenticate on: the waiter must not wait for
                // an answer that cannot come.
                set_auth(s, ZV_AUTH_TIMEOUT, "auth timeout:5");
                zv_client_on_auth_done(s->engine, ZV_AUTH_TIMEOUT);
            }
        }
        SL_LOG(MPQ_LOG_INFO, "check control stream is connecting %llu auth %d\n",
               (unsigned long long)s->control_stream, s->auth_state);
        s->last_check = now;
    }
    // Path 0 closed by a failed send with no link event after it: rebuilt
    // here, so the control stream is never left without its path for long.
    if (const zv_path *p0 = paths_find(&s->pm, 0); p0 && !p0->socket && s->engine->conn) {
        int hsk;
        {
            std::lock_guard<std::mutex> lock(s->wait_mutex);
            hsk = s->hsk_status;
        }
        if (hsk == HSK_STATUS_OK) create_paths(&s->pm, &s->table);
    }
    if (s->control && stream_open(s)) {
        s->control->on_timer(now);  // authentication time-out and heartbeats
        if (s->control_failed) reopen_control(s);
    }
    const uint64_t interval = g_profile.stat_interval;
    if (interval && now - s->last_sample >= interval * 1000000 - 5000) {
        take_sample(s);
        s->last_sample = now;
    }
}

void session_reconnecting(session_looper *s) {
    if (!s->authenticated || !s->engine) return;
    s->reconnecting = true;
    // Asked again on the new stream; those that find no place there wait,
    // from now on, as any lookup waits for one.
    uint32_t most;
    uint64_t wait_us;
    lookup_bounds(s, &most, &wait_us);
    const uint64_t now = mpq_time_now();
    for (auto &[cookie, l] : s->lookups) {
        l.asked = false;
        if (!l.deadline && wait_us) l.deadline = now + wait_us;
    }
    arm_lookup_deadline(s);
    if (s->lookup_expiry) return;  // the wait counts from the first loss
    auto *m = new session_message{s->alive, s, 0};
    const uint64_t us = lookup_wait_us(s);
    const timeval wait = {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
    s->lookup_expiry =
        async_message_notify(s->engine->loop, lookup_wait_over, free_session_message, m, &wait);
    if (!s->lookup_expiry) delete m;
}

session_deafness session_deaf(uint64_t now, uint64_t unanswered_since, uint64_t call_since,
                              uint64_t control_down) {
    const struct {
        const char *why;
        uint64_t since;
    } waits[] = {
        {"no path answered", unanswered_since},
        {"the control stream's calls went unanswered", call_since},
        {"no control stream could be opened", control_down},
    };
    for (const auto &w : waits)
        if (w.since && now > w.since && now - w.since > ZV_SESSION_DEAF_US) return {w.why, w.since};
    return {};
}

uint64_t session_stalled(session_progress *p, uint64_t now, bool waiting, uint64_t acks) {
    if (!waiting) {
        *p = {acks, 0};
        return 0;
    }
    if (acks != p->acks || !p->since) *p = {acks, now};
    return now > p->since && now - p->since > ZV_SESSION_STALL_US ? p->since : 0;
}

uint64_t session_pause_grace(session_pause *p, uint64_t now, bool offline) {
    if (offline) {
        if (!p->from) p->from = now;
        p->end = now;
        return 0;
    }
    if (p->from) {
        p->length += p->end - p->from;
        p->from = 0;
    }
    if (!p->length) return 0;
    const uint64_t until =
        p->end + ZV_SESSION_DEAF_US + std::min(p->length, ZV_SESSION_BACKOFF_GRACE_MAX_US);
    if (now <= until) return until;
    p->length = 0;  // the node answered, or the session is judged as any other
    return 0;
}

void session_watchdog(session_looper *s, uint64_t now) {
    zv_quic_ctx *ctx = s->engine;
    int hsk;
    {
        std::lock_guard<std::mutex> lock(s->wait_mutex);
        hsk = s->hsk_status;
    }
    if (!ctx->conn || !s->authenticated || (hsk != HSK_STATUS_OK && hsk != HSK_STATUS_RESUMED_OK))
        return;
    // Cut off (no link has an address, or no path can send): nothing can
    // answer, and that is a pause, not a deaf session. The silence counts
    // from the end of the pause.
    const bool offline = zv_client_offline(ctx);
    const bool pausing = s->pause.from != 0;
    const uint64_t grace_until = session_pause_grace(&s->pause, now, offline);
    if (offline) {
        s->control_down_since = 0;
        s->progress.since = 0;
        return;
    }
    if (pausing && grace_until)
        SL_LOG(MPQ_LOG_INFO,
               "links back after %llu ms cut off: the node's answers may wait for its back-off "
               "until %llu ms from now",
               (unsigned long long)(s->pause.length / 1000),
               (unsigned long long)((grace_until - now) / 1000));
    const auto since_pause = [s](uint64_t since) {
        return since && since < s->pause.end ? s->pause.end : since;
    };
    if (stream_open(s))
        s->control_down_since = 0;
    else if (!s->control_down_since)
        s->control_down_since = now;
    // Within the grace only a node that answers nothing is deaf.
    const bool grace = grace_until != 0;
    const session_deafness d = session_deaf(
        now, since_pause(mpq_full_conn_unanswered_since(ctx->conn)),
        grace ? 0 : since_pause(s->control && stream_open(s) ? s->control->oldest_unanswered() : 0),
        grace ? 0 : s->control_down_since);
    if (d.why) {
        // Left as it is, the proxy would take connections it cannot serve
        // until the idle time-out, minutes away.
        SL_LOG(MPQ_LOG_ERROR, "session cannot carry traffic: %s for %llu ms; reconnecting", d.why,
               (unsigned long long)((now - d.since) / 1000));
        s->control_down_since = 0;
        s->progress = {};
        zv_client_restart(ctx);
        return;
    }
    // Paths answer, pings too, yet nothing the streams sent is taken: every
    // transfer waits, and would until the idle time-out.
    const uint64_t stalled =
        session_stalled(&s->progress, now, mpq_full_conn_stream_data_waiting(ctx->conn),
                        mpq_full_conn_stream_acks(ctx->conn));
    if (!stalled || grace) return;
    ++s->stalls;
    SL_LOG(MPQ_LOG_ERROR,
           "session makes no progress: stream data waited %llu ms with none acknowledged while "
           "paths answer (%u times); reconnecting",
           (unsigned long long)((now - stalled) / 1000), s->stalls);
    s->control_down_since = 0;
    s->progress = {};
    zv_client_restart(ctx);
}
