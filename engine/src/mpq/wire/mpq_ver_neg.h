// ver_neg: the connection's version-negotiation state. The send controller
// reads the current version tag from it for the packets it builds and
// resends. Stand-in record; the connection extends it. Engine-loop thread.
#pragma once

#include <cstdint>

#define VN_END 2

struct ver_neg {
    unsigned vn_state;            // 0, 1 or VN_END
    unsigned vn_supp;             // versions still possible (bit per index)
    unsigned vn_ver;              // version index in use
    const unsigned char *vn_tag;  // its wire tag (4 bytes) while headers carry one, else NULL
};
