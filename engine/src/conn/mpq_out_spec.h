// mpq_out_spec: one outgoing datagram of a send batch, as the QUIC engine
// hands it to the engine core's packets_out callback. The engine core puts
// the service port of the spec's path into peer_ctx before sending. A spec
// the sender counts as handled although it did not leave (its path failed
// or closed) is marked not_sent: the engine gives its packet back to the
// connection rather than recording it as sent.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct mpq_out_spec {
    uint8_t path_id;
    uint64_t packno;
    uint32_t frame_types;
    const struct iovec *iov;
    size_t iovlen;
    const struct sockaddr *local_sa;
    const struct sockaddr *dest_sa;
    void *peer_ctx;
    void *conn_ctx;
    int ecn;
    uint8_t not_sent;
};
