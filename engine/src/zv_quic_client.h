// Engine client: owns the QUIC client engine and its one multipath
// connection to the access node. Created and destroyed on the caller's
// thread of the exported interface (under g_quic_mutex); everything else runs
// on the engine loop.
#pragma once

#include <cstdint>

#include "mpq/wire/mpq_cid.h"
#include "zv_engine.h"

struct message_loop;
struct zv_quic_ctx;
struct interface_record;

// Connects in up to three attempts and waits for the handshake and the
// control-stream authentication. Failures are reported through
// zv_report_error (101, 105, 107); returns none after the last one.
zv_quic_ctx *zv_quic_init_and_connect(message_loop *loop, const char *host, int64_t port,
                                      zv_stat_callback sample_callback);
void zv_quic_destroy(zv_quic_ctx *ctx);

// The connection's ID, read on the engine loop; none without a connection.
// Must not be called on the engine loop's thread.
bool zv_quic_connection_id(zv_quic_ctx *ctx, mpq_cid *out);

// The host reported an interface change (SetNetworkStatus).
void update_network_interface(zv_quic_ctx *ctx, interface_record *record);
