// engine_hooks: what the paths, service ports and address table call in the
// engine client, the connection and the control session. Those live
// elsewhere; they install one table here (tests install a fake). Every slot
// may be empty and is tested by its caller. The table is read when a path
// manager or address table is initialised; install it before that.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct zv_quic_ctx;
struct session_looper;
struct message_loop;
struct message_body_t;
struct mpq_conn;
struct sport;

// Service-port callbacks of the engine client.
typedef int (*sport_packet_in_fn)(zv_quic_ctx *engine, const unsigned char *data, size_t len,
                                  const struct sockaddr *local, const struct sockaddr *peer,
                                  void *peer_ctx, int ecn);
typedef int (*sport_service_fn)(zv_quic_ctx *engine);
// A send or read failed on the port (errno tells why): 1 when the packet
// must wait (the sender ends the batch there, as for a full socket), else 0.
typedef int (*sport_cant_fn)(sport *port, int fd, uint8_t path_id);

struct zv_engine_hooks {
    // Engine client: its loop and its current connection (none between
    // connections).
    message_loop *(*engine_loop)(zv_quic_ctx *engine);
    mpq_conn *(*engine_conn)(zv_quic_ctx *engine);
    sport_packet_in_fn zv_quic_packet_in;
    sport_service_fn zv_quic_service_conns;
    sport_cant_fn prog_sport_cant_send;
    sport_cant_fn prog_sport_cant_read;
    // Connection: start the per-path state of a new path; close a path (state
    // 0, its socket destroyed and cleared).
    int (*mpq_conn_init_path_ctl)(mpq_conn *conn, uint8_t path_id);
    void (*mpq_conn_close_path)(mpq_conn *conn, uint8_t path_id, int warn, int announce);
    // Control session: post session event 4 (interface up) or 5 (down).
    message_body_t *(*session_post)(session_looper *session, int event);
};

// Installs table (NULL: the empty table). Not thread-safe: at start-up.
void zv_engine_hooks_install(const zv_engine_hooks *table);
const zv_engine_hooks *zv_engine_hooks_current(void);
