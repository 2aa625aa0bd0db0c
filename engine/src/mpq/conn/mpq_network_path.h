// network_path: the network path record of a connection (addresses, peer
// context, maximum packet size). Every path id of a connection shares the one
// record; packets point at it through po_path. Stand-in record holding only
// what the send controller reads; the connection extends it. Engine-loop
// thread only.
#pragma once

#include <cstdint>

struct network_path {
    void *np_peer_ctx;      // handed to the release of sealed buffers
    uint16_t np_pack_size;  // maximum packet size (the MTU of the send controllers)
};
