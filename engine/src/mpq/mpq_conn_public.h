// mpq_conn_public: the part of a connection that its streams, send controllers
// and congestion controllers see. Stand-in record: it holds only the fields the
// per-path controllers use so far; the connection extends it, never replaces
// it. Engine-loop thread only.
#pragma once

#include <cstdint>

#include "mpq/mpq_cid.h"
#include "mpq/mpq_rtt.h"

// Every per-path array of a connection is indexed by the one-byte path id.
#define MPQ_MAX_PATHS 32

struct mpq_crand;

struct mpq_conn_public {
    struct mpq_cid cp_cid;  // the connection's ID in log lines
    struct mpq_rtt_stats rtt_stats[MPQ_MAX_PATHS];
    // Engine services for the controllers, until the engine's public part
    // and the connection's operations are reachable from here. Either may be
    // NULL.
    struct mpq_crand *cp_crand;  // the engine's random-byte cache
    void (*cp_abort)(struct mpq_conn_public *, const char *reason);
};
