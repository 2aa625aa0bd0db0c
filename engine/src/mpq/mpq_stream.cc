/*
 * Keeps a stream's count of unacknowledged packets holding its frames (a count at zero stays at
 * zero) and reports whether writing was reset by a sent or received reset or a stop-sending
 * request.
 */
#include "mpq/mpq_stream.h"

#include "mpq/mpq_logger.h"

void mpq_stream_acked(struct mpq_stream *stream, unsigned frame_type) {
    (void)frame_type;
    if (stream->n_unacked > 0) {
        --stream->n_unacked;
        MPQ_LOG1(MPQLM_STREAM, MPQ_LOG_DEBUG, "ACKed; n_unacked: %u", stream->n_unacked);
    }
}

int mpq_stream_is_write_reset(const struct mpq_stream *stream) {
    return (stream->stream_flags & (STREAM_RST_SENT | STREAM_RST_RECVD | STREAM_SS_RECVD)) != 0;
}
