// mpq_stream: a stream of the multipath connection. Only what the packet and
// frame code needs exists so far: the fields it reads and the two calls it
// makes when a packet holding the stream's frames is acknowledged or elided.
// The stream itself (data, flow control, callbacks) arrives with the
// connection's stream code, which extends this record. Engine-loop thread.
#pragma once

#include <cstdint>

#define STREAM_U_WRITE_DONE (1u << 4)  // the user shut down writing
#define STREAM_RST_SENT (1u << 10)
#define STREAM_RST_RECVD (1u << 11)
#define STREAM_SS_RECVD (1u << 12)  // the peer asked the stream to stop sending
#define STREAM_FINISHED (1u << 20)  // nothing may refer to the stream any more

#define SMBF_CRYPTO (1u << 4)  // creation flag of the handshake stream

struct mpq_stream {
    uint64_t id;
    uint64_t tosend_off;  // offset of the next byte to send
    uint32_t stream_flags;
    uint32_t sm_bflags;
    uint32_t n_unacked;   // outgoing packets holding its STREAM or RST_STREAM frames
    uint8_t sm_priority;  // smaller is higher
};

// One STREAM, CRYPTO or RST_STREAM frame of the stream was acknowledged (or
// taken out of its packet).
void mpq_stream_acked(struct mpq_stream *stream, unsigned frame_type);

// 1 when writing on the stream has been reset, else 0.
int mpq_stream_is_write_reset(const struct mpq_stream *stream);
