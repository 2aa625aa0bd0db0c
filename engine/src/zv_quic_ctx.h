// The engine client's record, shared by the engine client, its stream calls
// and the control session. Created and destroyed on the caller's thread of
// the exported interface; every field but the loop is the loop thread's.
#pragma once

#include <sys/socket.h>

#include <cstdint>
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
    mpq_stream_dial dial{};
    zv_datagram_dial dg_dial{};
    zv_sample_fn sample_cb = nullptr;
    uint64_t proxy_queued_peak = 0;  // see zv_client_queued_peak
};
