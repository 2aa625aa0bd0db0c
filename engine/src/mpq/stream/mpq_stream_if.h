// mpq_stream_if: the callback table through which a connection reports to its
// user (the engine core, or the handshake client for the handshake stream):
// connection events, new and closed streams, readable and writable streams,
// datagram flows. Slots are in a fixed order; empty slots are allowed and
// tested by their callers. Called on the engine-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct mpq_conn;
struct mpq_datagram;
struct mpq_stream;

typedef struct mpq_conn_ctx mpq_conn_ctx_t;
typedef struct mpq_stream_ctx mpq_stream_ctx_t;

struct mpq_stream_if {
    mpq_conn_ctx_t *(*on_new_conn)(void *stream_if_ctx, struct mpq_conn *);           // 0
    void (*on_goaway_received)(struct mpq_conn *);                                    // 1
    void (*on_conn_closed)(struct mpq_conn *);                                        // 2
    mpq_stream_ctx_t *(*on_new_stream)(void *stream_if_ctx, struct mpq_stream *);     // 3
    void *(*on_new_datagram)(void *stream_if_ctx, struct mpq_datagram *);             // 4
    void (*on_read)(struct mpq_stream *, mpq_stream_ctx_t *);                         // 5
    void (*on_write)(struct mpq_stream *, mpq_stream_ctx_t *);                        // 6
    void (*on_close)(struct mpq_stream *, mpq_stream_ctx_t *);                        // 7
    void (*on_datagram)(struct mpq_datagram *, const void *data, size_t size);        // 8
    void (*on_dg_close)(struct mpq_datagram *);                                       // 9
    void (*on_hsk_done)(struct mpq_conn *, int status);                               // 10
    void *on_reserved_11;                                                             // 11
    void (*on_sess_resume_info)(struct mpq_conn *, const unsigned char *, size_t);    // 12
    // Called once with 2 when a RST_STREAM passed the stream's offset checks.
    void (*on_reset)(struct mpq_stream *, mpq_stream_ctx_t *, int how);               // 13
    void (*on_conncloseframe_received)(struct mpq_conn *, int app_error, uint64_t error_code,
                                       const char *reason, int reason_len);           // 14
};
