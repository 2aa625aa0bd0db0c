// mpq_conn_glue: what the handshake stream and packet protection call in the
// stream and connection code, which live elsewhere. That code installs one
// table here when it starts (tests install a fake). Every slot may be empty
// and is tested by its caller. Install before the first connection; read on
// the engine-loop thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct mpq_conn;
struct mpq_stream;

struct mpq_conn_glue {
    // Stream operations of the handshake stream.
    ssize_t (*mpq_stream_read)(struct mpq_stream *stream, void *buf, size_t len);
    ssize_t (*mpq_stream_write)(struct mpq_stream *stream, const void *buf, size_t len);
    int (*mpq_stream_flush)(struct mpq_stream *stream);
    int (*mpq_stream_wantread)(struct mpq_stream *stream, int is_want);
    int (*mpq_stream_wantwrite)(struct mpq_stream *stream, int is_want);
    // Connection: the handshake-done operation (status of enum
    // mpq_hsk_status), the stateless-reject reset (0 or -1) and close.
    void (*ci_hsk_done)(struct mpq_conn *conn, int status);
    int (*mpq_gquic_full_conn_srej)(struct mpq_conn *conn);
    void (*mpq_conn_close)(struct mpq_conn *conn);
    // Where a sealed packet goes: the connection's user context, and the
    // peer context and address family of a packet's network path (po_path).
    void *(*mpq_conn_get_ctx)(const struct mpq_conn *conn);
    void *(*path_peer_ctx)(void *po_path);
    int (*path_is_ipv6)(void *po_path);
};

// Installs table (NULL: the empty table).
void mpq_conn_glue_install(const struct mpq_conn_glue *table);
const struct mpq_conn_glue *mpq_conn_glue_current(void);
