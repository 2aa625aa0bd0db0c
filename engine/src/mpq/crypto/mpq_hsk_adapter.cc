/*
 * Runs the client side of the handshake on the connection's handshake stream. A new stream first
 * asks to be written to. The write callback builds one client hello in a pooled 4 KiB block,
 * writes and flushes it, then switches the stream to reading. The read callback collects the
 * server's reply in a 16 KiB block kept in the context until the encryption session accepts it. It
 * then reports the outcome to the connection or asks to write the next hello. Every stream and
 * connection call goes through the current glue table, and each slot is checked first because it
 * may be empty.
 */
#include "mpq/crypto/mpq_hsk_adapter.h"

#include <cerrno>
#include <cstring>

#include "mpq/conn/mpq_conn_glue.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/crypto/mpq_tag_msg.h"

#define LOG(level, ...) MPQ_LOG1(MPQLM_HSK_ADAPTER, level, __VA_ARGS__)

void mpq_client_hsk_ctx_init(struct client_hsk_ctx *ctx, struct mpq_conn *conn,
                             struct mpq_engine_public *enpub, struct mpq_enc_session *enc_session,
                             const unsigned *version) {
    // Zeroing leaves buf_in null, so the first read takes a fresh block and put_read_buf has
    // nothing to return before then.
    memset(ctx, 0, sizeof(*ctx));
    ctx->conn = conn;
    ctx->enpub = enpub;
    ctx->enc_session = enc_session;
    ctx->version = version;
}

// Looked up on every call rather than cached, so each action uses whichever glue table is current
// at that moment.
static const struct mpq_conn_glue *glue(void) { return mpq_conn_glue_current(); }

static void close_conn(struct client_hsk_ctx *c) {
    if (glue()->mpq_conn_close) glue()->mpq_conn_close(c->conn);
}

static void hsk_done(struct client_hsk_ctx *c, int status) {
    if (glue()->ci_hsk_done) glue()->ci_hsk_done(c->conn, status);
}

static void want_read(struct mpq_stream *stream, int on) {
    if (glue()->mpq_stream_wantread) glue()->mpq_stream_wantread(stream, on);
}

static void want_write(struct mpq_stream *stream, int on) {
    if (glue()->mpq_stream_wantwrite) glue()->mpq_stream_wantwrite(stream, on);
}

// Returns the read block to the pool and resets the offsets; since buf_in is nulled, a second call
// only resets the offsets.
static void put_read_buf(struct client_hsk_ctx *c) {
    if (c->buf_in) {
        mpq_mm_put_16k(&c->enpub->enp_mm, c->buf_in);
        c->buf_in = nullptr;
    }
    c->buf_off = 0;
    c->buf_sz = 0;
}

void *hsk_client_on_new_stream(void *stream_if_ctx, struct mpq_stream *stream) {
    LOG(MPQ_LOG_DEBUG, "stream created");
    want_write(stream, 1);
    return stream_if_ctx;
}

void hsk_client_on_write(struct mpq_stream *stream, void *ctx) {
    struct client_hsk_ctx *const c = static_cast<struct client_hsk_ctx *>(ctx);
    // Writing is switched off first so the stream does not call back again while the hello is
    // built; only the read side turns it on again.
    want_write(stream, 0);
    unsigned char *buf = static_cast<unsigned char *>(mpq_mm_get_4k(&c->enpub->enp_mm));
    if (!buf) {
        LOG(MPQ_LOG_WARN, "cannot allocate buffer: %s", strerror(errno));
        close_conn(c);
        return;
    }
    // The generator receives the block size and rewrites len to the bytes it produced; with no
    // version pointer it is given version 0.
    size_t len = HSK_WRITE_BUF_SZ;
    if (mpq_enc_session_gen_chlo(c->enc_session, c->version ? *c->version : 0, buf, &len) != 0) {
        LOG(MPQ_LOG_WARN, "cannot create CHLO message");
        mpq_mm_put_4k(&c->enpub->enp_mm, buf);
        close_conn(c);
        return;
    }
    // A missing write slot is treated as a write error with errno set to EBADF, so the same
    // logging path reports it.
    const ssize_t nw =
        glue()->mpq_stream_write ? glue()->mpq_stream_write(stream, buf, len) : (errno = EBADF, -1);
    // The block goes back to the pool before the result is checked, because its bytes are not
    // needed either way.
    mpq_mm_put_4k(&c->enpub->enp_mm, buf);
    if (nw < 0) {
        LOG(MPQ_LOG_INFO, "error writing to stream: %s", strerror(errno));
        return;
    }
    if ((size_t)nw != len) {
        LOG(MPQ_LOG_INFO, "could only write %zd bytes to stream instead of %zd", nw, (ssize_t)len);
        return;
    }
    LOG(MPQ_LOG_INFO, "wrote %zd bytes of CHLO to stream", nw);
    if (glue()->mpq_stream_flush) glue()->mpq_stream_flush(stream);
    want_read(stream, 1);
}

void hsk_client_on_read(struct mpq_stream *stream, void *ctx) {
    struct client_hsk_ctx *const c = static_cast<struct client_hsk_ctx *>(ctx);
    // The block is taken on the first read and kept across calls, so a reply split over several
    // reads is appended at buf_off.
    if (!c->buf_in) {
        c->buf_in = static_cast<unsigned char *>(mpq_mm_get_16k(&c->enpub->enp_mm));
        if (!c->buf_in) {
            LOG(MPQ_LOG_WARN, "could not get buffer: %s", strerror(errno));
            want_read(stream, 0);
            close_conn(c);
            return;
        }
        c->buf_sz = HSK_READ_BUF_SZ;
        c->buf_off = 0;
    }
    const ssize_t nr =
        glue()->mpq_stream_read
            ? glue()->mpq_stream_read(stream, c->buf_in + c->buf_off, c->buf_sz - c->buf_off)
            : (errno = EBADF, -1);
    if (nr <= 0) {
        if (nr == 0)
            LOG(MPQ_LOG_INFO, "Handshake stream closed (odd)");
        else
            LOG(MPQ_LOG_INFO, "Could not read from handshake stream: %s", strerror(errno));
        put_read_buf(c);
        want_read(stream, 0);
        close_conn(c);
        return;
    }
    // nr is positive here and at most buf_sz - buf_off, so buf_off stays within the 16 KiB block.
    c->buf_off += (uint32_t)nr;
    // The whole buffered reply is parsed each time; DATA_NOT_ENOUGH means more bytes are needed
    // and the buffer is kept.
    const int s = mpq_enc_session_handle_chlo_reply(c->enc_session, c->buf_in, (int)c->buf_off);
    LOG(MPQ_LOG_DEBUG, "mpq_enc_session_handle_chlo_reply returned %d", s);
    switch (s) {
        case HS_SHLO:
            put_read_buf(c);
            want_read(stream, 0);
            if (mpq_enc_session_is_hsk_done(c->enc_session)) {
                LOG(MPQ_LOG_DEBUG, "handshake is successful, inform connection");
                hsk_done(c, mpq_enc_session_did_sess_resume_succeed(c->enc_session)
                                ? MPQ_HSK_RESUMED_OK
                                : MPQ_HSK_OK);
            } else {
                LOG(MPQ_LOG_DEBUG, "handshake not yet complete, will generate another message");
                want_write(stream, 1);
            }
            return;
        case HS_SREJ:
            LOG(MPQ_LOG_DEBUG, "got HS_SREJ");
            // A server rejection discards the buffered reply; a fresh hello is written only when
            // the connection's SREJ handler exists and returns 0.
            c->buf_off = 0;
            want_read(stream, 0);
            if (glue()->mpq_gquic_full_conn_srej && glue()->mpq_gquic_full_conn_srej(c->conn) == 0)
                want_write(stream, 1);
            return;
        case DATA_NOT_ENOUGH:
            // Buffering continues while room remains; once the 16 KiB block is full and the reply
            // is still incomplete, the handshake fails.
            if (c->buf_off < c->buf_sz) {
                LOG(MPQ_LOG_INFO, "not enough server response has arrived, continue buffering");
                return;
            }
            LOG(MPQ_LOG_INFO,
                "read in %u bytes of server response, and it is still not enough: giving up",
                c->buf_off);
            break;
        case HS_ERROR:
            LOG(MPQ_LOG_INFO, "mpq_enc_session_handle_chlo_reply returned an error");
            break;
        default:
            LOG(MPQ_LOG_WARN, "mpq_enc_session_handle_chlo_reply returned unknown value %d", s);
            LOG(MPQ_LOG_INFO, "mpq_enc_session_handle_chlo_reply returned an error");
            break;
    }
    // Shared failure path: release the buffer, stop reading, report MPQ_HSK_FAIL to the
    // connection, then close it.
    put_read_buf(c);
    want_read(stream, 0);
    hsk_done(c, MPQ_HSK_FAIL);
    close_conn(c);
}

void hsk_client_on_close(struct mpq_stream *stream, void *ctx) {
    (void)stream;
    // Only the read buffer is released; the context itself belongs to the connection.
    put_read_buf(static_cast<struct client_hsk_ctx *>(ctx));
    LOG(MPQ_LOG_DEBUG, "stream closed");
}

const struct mpq_hsk_stream_if mpq_client_hsk_stream_if = {
    hsk_client_on_new_stream,
    hsk_client_on_read,
    hsk_client_on_write,
    hsk_client_on_close,
};
