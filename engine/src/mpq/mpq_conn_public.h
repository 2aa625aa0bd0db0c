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

struct malo;
struct mpq_conn;
struct mpq_crand;
struct mpq_hash;
struct mpq_packet_out;
struct mpq_send_ctl;
struct network_path;

struct mpq_conn_public {
    struct mpq_cid cp_cid;  // the connection's ID in log lines
    struct mpq_rtt_stats rtt_stats[MPQ_MAX_PATHS];
    // Engine services for the controllers, until the engine's public part
    // and the connection's operations are reachable from here. Either may be
    // NULL.
    struct mpq_crand *cp_crand;  // the engine's random-byte cache
    void (*cp_abort)(struct mpq_conn_public *, const char *reason);

    // What the send controllers use of the connection. The connection fills
    // these before it initialises a controller; the operations may be NULL.
    struct mpq_conn *cp_conn;                         // common header: tick queue, parse set
    struct malo *cp_packets_out;                      // outgoing-packet records, loss records
    struct network_path *cp_path;                     // the one network path record
    struct mpq_send_ctl *cp_send_ctl[MPQ_MAX_PATHS];  // controller of each path id
    struct mpq_hash *cp_all_streams;                  // values are struct mpq_stream *
    uint64_t cp_max_ack_delay;                        // the connection's delayed-ACK time
    uint64_t cp_last_prog;                            // last progress (0: not tracked)
    uint64_t cp_last_actv;                            // last activity
    int cp_sched_mode;                                // 255 redundant, 6 fast switching, 0
    int cp_hsk_done;                                  // the handshake succeeded
    struct {
        uint64_t lost_packets;
        uint64_t retx_packets;
        uint64_t acked_via_loss;
    } cp_stats;
    // An ACK is due on the path / write it into the packet (the connection's
    // can_write_ack and write_ack operations).
    int (*cp_can_write_ack)(struct mpq_conn_public *, uint8_t path_id);
    void (*cp_write_ack)(struct mpq_conn_public *, struct mpq_packet_out *, uint8_t path_id);
    // The connection's internal-error operation.
    void (*cp_internal_error)(struct mpq_conn_public *, const char *reason);
};

#define MPQ_SCHED_REDUNDANT 255
#define MPQ_SCHED_FAST_SWITCHING 6
