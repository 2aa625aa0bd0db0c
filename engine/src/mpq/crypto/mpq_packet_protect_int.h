// What the gQUIC and the Q050 packet protection share: the output buffer of
// one sealed packet, taken from the engine's packet memory interface, and
// its return when the seal fails. Not for other callers. Engine-loop thread.
#pragma once

#include <cstddef>

struct mpq_conn;
struct mpq_engine_public;
struct mpq_packet_out;

// The buffer, with what giving it back needs.
struct mpq_packout_buf {
    unsigned char *buf;
    const struct mpq_engine_public *enpub;
    void *peer_ctx;  // of the packet's path
    char is_ipv6;    // the packet's path; also its PO_IPv6 flag
};

// Asks for size bytes for packet_out on its path. ENCPA_OK with *pb filled;
// ENCPA_BADCRYPT when size does not fit a datagram; ENCPA_NOMEM without a
// memory interface or when it has no buffer.
int mpq_packout_buf_get(struct mpq_engine_public *enpub, struct mpq_conn *conn,
                        const struct mpq_packet_out *packet_out, size_t size,
                        struct mpq_packout_buf *pb);
// Gives an unsent buffer back (when the interface takes buffers back).
void mpq_packout_buf_release(const struct mpq_packout_buf *pb);
