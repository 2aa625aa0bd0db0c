// mpq_conn: the common header at the start of every connection record, as far
// as the tick queue and the send controllers use it. Stand-in record: the
// connection code extends it (crypto session, list links, operations table,
// connection-ID table...), never replaces it. Engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/wire/mpq_cid.h"

struct mpq_attq_elem;
struct parse_funcs;

// Reference flags of cn_flags that the tick queue's users test.
#define LSCONN_TICKABLE (1u << 12)
#define LSCONN_ATTQ (1u << 19)

struct mpq_conn {
    const struct parse_funcs *cn_pf;     // frame and header set of the version in use
    struct mpq_attq_elem *cn_attq_elem;  // element in the advisory tick queue, or NULL
    struct mpq_cid cn_cid;               // log ID
    uint32_t cn_flags;
    uint8_t cn_version;
};
