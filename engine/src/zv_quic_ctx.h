// The engine client's record, shared by the engine client, its stream calls
// and the control session. Created and destroyed on the caller's thread of
// the exported interface; every field but the loop is the loop thread's.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "conn/node_trust.h"
#include "mpq/engine/mpq_engine.h"
#include "mpq/engine/mpq_settings.h"
#include "mpq/stream/mpq_stream.h"
#include "session/zv_session_looper.h"
#include "zv_quic_client.h"

struct event;
struct message_loop;
struct zv_sample;

typedef void (*zv_sample_fn)(zv_sample *sample);

// A dial waiting for a stream: its record, whom to tell, and when it gives up.
struct zv_waiting_dial {
    mpq_stream_dial dial;
    zv_dial_ready_cb ready;
    uint64_t deadline;  // mpq_time_now() µs
};

struct zv_quic_ctx {
    message_loop *loop = nullptr;
    session_looper session;
    struct event *timer = nullptr;
    struct event *send_unsent_ev = nullptr;
    std::string target;  // "host:port", the connection's host name
    int32_t attempts = 3;
    int32_t next_local_index = -1;
    struct sockaddr_storage remote {};
    mpq_engine_settings settings{};
    mpq_engine_api api{};
    mpq_engine *engine = nullptr;
    std::shared_ptr<const zv_node_trust> trust;  // the engine's, taken when it is made
    mpq_conn *conn = nullptr;
    mpq_stream_dial dial{};  // the dial being made now (dialing), else empty
    bool dialing = false;
    std::deque<zv_waiting_dial> waiting;  // dials in the connection's backlog, oldest first
    // After the node's GOAWAY or a lost connection, until the next
    // connection is authenticated: dials wait here, in order, for that
    // connection (no backlog place).
    bool hold_dials = false;
    std::deque<zv_waiting_dial> held;
    struct event *wait_timer = nullptr;   // the earliest waiting or held dial's deadline
    zv_datagram_dial dg_dial{};
    zv_sample_fn sample_cb = nullptr;
    uint64_t proxy_queued_peak = 0;  // see zv_client_queued_peak
    // Paths closed by a send error are rebuilt on this timer, which backs
    // off while their sends keep failing.
    struct event *path_retry = nullptr;
    uint32_t path_retry_ms = 0;
    uint64_t path_retry_at = 0;  // when it last ran (µs)
    // No path could take a packet: sending pauses (tries refused so far,
    // since when).
    uint32_t sends_held = 0;
    uint64_t sends_held_since = 0;
    // The next reconnection attempt: its timer, the back-off of attempts
    // that failed, the wait it was given, and whether it waits for a link.
    struct event *reconnect_timer = nullptr;
    uint32_t reconnect_backoff_ms = 0;
    uint32_t reconnect_wait_ms = 0;
    bool reconnect_waits_link = false;
    uint64_t reconnect_link_wait_since = 0;  // µs: when it began waiting for a link
    uint64_t dials_refused_offline = 0;      // dials refused while no route led to the node
};
