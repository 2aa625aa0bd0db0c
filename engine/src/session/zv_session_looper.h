// session_looper: the control session of one engine client. After the
// handshake it opens the control stream and authenticates with the profile's
// token, keeps the stream alive with heartbeats and reopens it when it fails,
// takes the periodic statistics samples, and creates or removes paths when
// the handshake completes or interfaces come and go. Lives inside the engine
// client; everything but init runs on the engine loop thread.
//
// The connect waiter on the caller's thread reads the handshake status, the
// authentication state and the error text under wait_mutex; the loop writes
// them under it and signals wait_cond.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "conn/local_addr_table.h"
#include "conn/path_manager.h"
#include "session/zv_control_session.h"

struct message_body_t;
struct zv_quic_ctx;
struct lookup;

// Runs once per lookup, on the loop: with the node's IPv4 answer (network
// order), or 0 when the node had none, the lookup was dropped with its
// control stream, or a lost connection was not replaced in time (see
// session_reconnecting); the caller then resolves the name itself.
typedef void (*lookup_continuation)(message_body_t *client, uint8_t cmd, uint32_t addr,
                                    uint16_t port, const lookup *l);

// A name the SOCKS5 server asks the access node to resolve.
struct lookup {
    lookup_continuation continuation = nullptr;
    message_body_t *client = nullptr;  // the client's TCP message
    uint8_t cmd = 0;
    std::string name;
    uint16_t port = 0;  // network order
    bool asked = false;  // written on the current control stream
    uint64_t deadline = 0;  // µs (mpq_time_now): a waiting lookup gives up then; 0 none
    // Set when the continuation runs because the lookup waited past its
    // bounds: the caller refuses the request instead of resolving the name.
    bool gave_up = false;
};

// send_lookup_ip: as many lookups wait for the control stream as may.
enum { ZV_LOOKUP_REFUSED = -1010 };

enum {
    SESSION_EVENT_HSK_DONE = 1,
    SESSION_EVENT_START_CONTROL = 7,
    SESSION_EVENT_ASK_WAITING = 8,  // lookups kept over a reconnection go out
};

enum {
    HSK_STATUS_UNKNOWN = -1,
    HSK_STATUS_FAIL = 0,
    HSK_STATUS_OK = 1,
    HSK_STATUS_RESUMED_OK = 2,
};

// Shared with every message the session or its engine client posts: a
// message that runs after the session was destroyed finds it false and does
// nothing.
struct session_alive {
    bool alive = true;
};

// The no-progress watch's state: the count of acknowledged STREAM frames
// it last saw, and since when data has waited with that count (0: no data
// waits).
struct session_progress {
    uint64_t acks = 0;
    uint64_t since = 0;
};

// The pauses (the client cut off from every link) whose back-off the node
// may still keep: the one under way and the length of those since the
// session last ran past its grace.
struct session_pause {
    uint64_t from = 0;    // µs: the pause under way began; 0 none
    uint64_t end = 0;     // µs: the last watchdog run that found the client cut off
    uint64_t length = 0;  // µs: pauses since the last grace ran out
};

struct session_looper {
    zv_quic_ctx *engine = nullptr;
    path_manager pm{};
    local_addr_table table{};

    // Under wait_mutex.
    std::mutex wait_mutex;
    std::condition_variable wait_cond;
    int hsk_status = HSK_STATUS_UNKNOWN;
    int auth_state = ZV_AUTH_NONE;
    std::string error_text;

    int authenticated = 0;   // an Auth reply without error arrived; only teardown clears it
    int wake_on_close = 0;   // 0 while an engine is torn down
    uint64_t last_check = 0, last_sample = 0;  // µs, mpq_time_now
    uint64_t control_stream = 0;  // 0 none; negative values: opening failed
    bool control_failed = false;  // a call could not be written on the stream
    std::string token;
    message_body_t *timer = nullptr;
    message_body_t *watchdog = nullptr;  // once a second, see session_deaf
    uint64_t control_down_since = 0;     // µs; 0 while a control stream is open
    session_pause pause;                 // the pauses, and the node's back-off they may span
    session_progress progress;           // the no-progress watch
    unsigned stalls = 0;                 // sessions reconnected for making no progress
    uint64_t period_us = 0;
    std::unique_ptr<zv_control_session> control;
    std::shared_ptr<session_alive> alive;
    std::map<uint64_t, lookup> lookups;  // pending LookupIP calls by cookie
    uint64_t next_lookup = 0;
    // An authenticated connection was lost and its successor has not
    // authenticated yet: lookups wait for its control stream.
    bool reconnecting = false;
    uint64_t lookup_wait_us = 0;              // how long at most; 0: ZV_SESSION_DEAF_US
    message_body_t *lookup_expiry = nullptr;  // ends that wait, see session_reconnecting
    // Lookups waiting for a place on the control stream (see send_lookup_ip).
    struct event *lookup_deadline = nullptr;  // the earliest waiting lookup's deadline
    bool ask_posted = false;                  // an ASK_WAITING event is on its way
    uint64_t lookups_refused = 0;             // since refusing began; logged when it ends
};

void init_session_looper(zv_quic_ctx *engine, session_looper *session);
// Before every engine (re)start: handshake and authentication start over,
// the timer and the control stream are gone. Loop thread.
void reset_session(session_looper *session);
// Timer removed, paths and local addresses released. Loop thread.
void destroy_session(session_looper *session);
// Runs the event on the loop later; NULL when it could not be posted.
message_body_t *session_post(session_looper *session, int event);

// The control stream id, or -1 when it could not be opened or written.
int64_t create_and_send_control(session_looper *session);
void send_heartbeat(session_looper *session);
// Sends Control.LookupIP for l.name: 0 with the lookup pending (its
// continuation runs once, later; while reconnecting it waits for the new
// control stream), -1001 when it could not be sent. Lookups beyond what may
// await a reply on the control stream wait in order, as dials wait for a
// stream: at most the engine's cfg_max_delayed_streams of them (past that:
// ZV_LOOKUP_REFUSED), each at most cfg_delayed_stream_wait ms (then the
// continuation runs with gave_up set). They are asked as replies come in.
int send_lookup_ip(session_looper *session, const lookup &l);
// Drops every pending lookup of that client; the number examined.
int remove_lookup_ip(session_looper *session, message_body_t *client);
// An authenticated connection was lost and a new one is being made: the
// pending lookups, and those asked until the new control stream is
// authenticated, are asked on that stream instead of being resolved here
// (a name only the node knows would fail, and with it the request). For
// ZV_SESSION_DEAF_US at most (a new connection is given no longer to
// answer): then they are resolved here after all.
void session_reconnecting(session_looper *session);
// The periodic check (authentication time-out, heartbeats, reopening the
// stream, statistics samples); one run at `now` µs.
void session_check(session_looper *session, uint64_t now);
// How long an established session may go without the answers it asked
// for before it is taken as unable to carry traffic and reconnected: as long
// as a new connection is given to answer its handshake, and one heartbeat
// period. A path that goes dark for a few seconds is survived; pings go out
// at least every 200 ms, so a healthy connection is never silent that long.
constexpr uint64_t ZV_SESSION_DEAF_US = 10000000;

struct session_deafness {
    const char *why = nullptr;  // nullptr: the session can carry traffic
    uint64_t since = 0;         // µs
};
// Whether the session is deaf at `now` (µs): the connection has waited for
// an answer on any path since `unanswered_since`, a control call since
// `call_since`, or there has been no control stream since `control_down`
// (0: nothing waits), for longer than ZV_SESSION_DEAF_US.
session_deafness session_deaf(uint64_t now, uint64_t unanswered_since, uint64_t call_since,
                              uint64_t control_down);
// Through a pause no ACK reaches the node, so its retransmission time-outs
// back off, each twice as long as the last: after a pause of T its next one,
// and with it the data and answers it holds, may be about T away, and only
// that time-out or an ACK of something it sends lets them go. A node that
// still answers (the paths' checks stand as they are) is given that long
// on top of the usual bound, after a pause, before its held answers and
// data call the session deaf or stalled; the alarms it backs off are
// capped at a minute, and so is this.
constexpr uint64_t ZV_SESSION_BACKOFF_GRACE_MAX_US = 60000000;

// One watchdog run at `now` (µs), `offline` whether the client is cut off.
// Returns until when (µs) waits that a node's back-off can hold (control
// calls, the control stream's opening, stream data) are not judged: 0 when
// no pause asks for it.
uint64_t session_pause_grace(session_pause *, uint64_t now, bool offline);

// How long stream data may wait to be sent or acknowledged with no stream
// data acknowledged at all, while the paths answer (a connection whose
// paths do not answer is deaf first): longer than the deaf bound and a
// retransmission time-out backed off to several seconds after an outage.
// Pings and their answers never count as progress, so a connection whose
// node receives only pings is noticed here.
constexpr uint64_t ZV_SESSION_STALL_US = 20000000;

// One look at `now` (µs): `waiting` says whether stream data waits, `acks`
// is the connection's count. Returns since when no stream made progress
// when that is longer than ZV_SESSION_STALL_US, else 0.
uint64_t session_stalled(session_progress *, uint64_t now, bool waiting, uint64_t acks);

// The watchdog's run at `now`: an established, authenticated session that
// is deaf, or makes no progress with stream data waiting, has its connection
// closed, with an ERROR line saying why, and the lost-connection path
// reconnects it. While the client is cut off neither counts.
void session_watchdog(session_looper *session, uint64_t now);

// Timer period for a statistics interval (seconds): 1 to 5 s as asked, else 5 s.
uint64_t session_period_us(uint64_t stat_interval);
