// Connection ID record: up to MPQ_MAX_CID_LEN bytes followed by their count.
#pragma once

#include <cstdint>

#define MPQ_MAX_CID_LEN 40

struct mpq_cid {
    uint8_t idbuf[MPQ_MAX_CID_LEN];
    uint8_t len;
};
