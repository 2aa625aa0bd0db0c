// network_path: the network path record of a connection (addresses, peer
// context, maximum packet size). Every path id of a connection shares the one
// record; packets point at it through po_path. The sockets of the single
// paths belong to the path manager. Engine-loop thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct network_path {
    void *np_peer_ctx;      // handed to the release of sealed buffers
    uint16_t np_pack_size;  // maximum packet size (the MTU of the send controllers)
    // Recorded by the engine for every received packet: 16 bytes for IPv4,
    // 28 for IPv6; the peer's address right behind the local one.
    struct sockaddr_storage np_local_addr;
    struct sockaddr_storage np_peer_addr;
};
