// mpq_crand: a cache of random bytes that hands out single bytes and nybbles
// without a library call each time. Owned by its user (BBR's probe phase, the
// send controller's optimistic-ACK check), zero-initialised; not for keys.
// Engine-loop thread.
#pragma once

#include <cstdint>

struct mpq_crand {
    uint32_t nybble_off;  // position in nybbles, 0 to 511; 0 refills
    uint8_t rand_buf[256];
};

// 0 to 15.
uint8_t mpq_crand_get_nybble(struct mpq_crand *rand);
// 0 to 255.
uint8_t mpq_crand_get_byte(struct mpq_crand *rand);
