// mpq_hsk_adapter: drives the client handshake over the connection's
// handshake stream: writes each client hello, buffers the server's reply
// until it is whole (at most 16 KiB), hands it to the crypto record and tells
// the connection how the handshake ended. The connection creates the
// handshake stream with mpq_client_hsk_stream_if and its client_hsk_ctx as
// the context; the stream and connection calls go through mpq_conn_glue.
// Engine-loop thread.
#pragma once

#include <cstdint>

struct mpq_conn;
struct mpq_enc_session;
struct mpq_engine_public;
struct mpq_stream;

#define HSK_WRITE_BUF_SZ 4096
#define HSK_READ_BUF_SZ 16384

// Context of the handshake stream, one per connection.
struct client_hsk_ctx {
    struct mpq_conn *conn;
    struct mpq_engine_public *enpub;  // memory pools
    struct mpq_enc_session *enc_session;
    const unsigned *version;  // the connection's current version
    unsigned char *buf_in;    // reply read so far; a 16 KiB block
    uint32_t buf_sz;
    uint32_t buf_off;
};

void mpq_client_hsk_ctx_init(struct client_hsk_ctx *ctx, struct mpq_conn *conn,
                             struct mpq_engine_public *enpub, struct mpq_enc_session *enc_session,
                             const unsigned *version);

// The stream callbacks of the handshake stream. They take the slots
// on_new_stream, on_read, on_write and on_close of the connection's stream
// callback table; every other slot of that table stays empty.
void *hsk_client_on_new_stream(void *stream_if_ctx, struct mpq_stream *stream);
void hsk_client_on_read(struct mpq_stream *stream, void *ctx);
void hsk_client_on_write(struct mpq_stream *stream, void *ctx);
void hsk_client_on_close(struct mpq_stream *stream, void *ctx);

struct mpq_hsk_stream_if {
    void *(*on_new_stream)(void *stream_if_ctx, struct mpq_stream *stream);
    void (*on_read)(struct mpq_stream *stream, void *ctx);
    void (*on_write)(struct mpq_stream *stream, void *ctx);
    void (*on_close)(struct mpq_stream *stream, void *ctx);
};
extern const struct mpq_hsk_stream_if mpq_client_hsk_stream_if;
