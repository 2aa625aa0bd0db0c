// mpq_datagram: one datagram flow of a connection, carrying unreliable
// messages (the proxied UDP traffic) in DATAGRAM frames.
//
// The connection owns its flows in a datagram table (an mpq_hash keyed by the
// 4-byte flow id) and passes that table to the functions here that need it.
// The engine core queues outgoing fragments on a flow (dg_out_queue, made and
// freed by the core); the connection's tick writes and discards them.
// Incoming fragments are reassembled per flow by sequence and offset and
// handed to on_datagram whole; a message is delivered only when every byte of
// it arrived, and at most once. A message in progress keeps the fragments it
// received, not a buffer as large as the offsets they claim, and the
// messages in progress of a flow and of a connection stay within a budget:
// past it the oldest are given up.
//
// Callbacks (on_new_datagram, on_datagram, on_dg_close) may close flows of the
// table, including their own: nothing here touches a flow after calling out
// of it. Engine-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/stream/mpq_stream_if.h"
#include "mpq/support/mpq_hash.h"
#include "utils/zv_list.h"

struct datagram_header;

// Payload bytes of one fragment; the first fragment of a message also carries
// the engine core's 11-byte proxy header.
#define MPQ_DATAGRAM_FRAG_PAYLOAD 1300
// A fragment's offset + length must stay below this (16-bit offsets).
#define MPQ_DATAGRAM_MAX_END 65535
// Reassembly entries are dropped 5 s after their last fragment; a flow is
// closed after 60 s without traffic either way.
#define MPQ_DATAGRAM_PURGE_US 5000000ull
#define MPQ_DATAGRAM_IDLE_US 60000000ull
// Reassembly budgets, bookkeeping included. A flow is one proxied UDP
// association: nearly all its messages fit one or two fragments and none
// exceeds 64 KiB, so a flow holds a few whole-size messages in progress at
// once; what lingers beyond that is mostly messages that lost a fragment, and
// those are the oldest, so they go first. The connection's budget bounds what
// a peer can pin over all flows together.
#define MPQ_DATAGRAM_FLOW_REASM_BYTES (512u * 1024)
#define MPQ_DATAGRAM_FLOW_REASM_MSGS 256u
#define MPQ_DATAGRAM_CONN_REASM_BYTES (4u * 1024 * 1024)
// Ids of delivered messages, kept 5 s to drop late copies (the other path's
// in redundant mode, which trails by a path's delay, not by seconds). Past
// these counts the oldest ids are let go early, so a peer sending many small
// messages cannot grow them by its rate times 5 s; a late copy of a message
// whose id was let go is taken as a new message and delivered again, as UDP
// may duplicate anyway. An id costs about 100 bytes. A record's done_limit,
// when set, takes the place of its count.
#define MPQ_DATAGRAM_FLOW_DONE_IDS 16384u
#define MPQ_DATAGRAM_CONN_DONE_IDS 65536u
// DATAGRAM frames carry the flow id in 24 bits.
#define MPQ_DATAGRAM_ID_MASK 0xFFFFFFu

// Room for the engine core's copy of its dial record; the flow never reads it.
#define MPQ_DATAGRAM_CORE_AREA 64

// One fragment of an outgoing message (made and freed by the engine core).
struct datagram_fragment {
    unsigned char *data;
    uint32_t size;      // at most 1300, plus 11 on the first fragment
    uint8_t more;       // 1 on every fragment but the last of a split message
    uint16_t offset;    // byte offset within the message, header included
    uint32_t sequence;  // the message's sequence number
};

// One incoming message in progress (or delivered and kept to drop late
// copies until purged); defined in mpq_datagram.cc.
struct datagram_reassembly_entry;

struct mpq_datagram {
    struct mpq_hash_elem dg_hash_el;  // in the connection's datagram table
    uint32_t id;
    uint32_t sequence;            // advanced by the engine core per message it queues
    uint64_t last_write;          // µs: creation, then each tick that drained the queue
    uint64_t last_recv;           // µs: last DATAGRAM frame received, 0 before
    struct zv_list dg_out_queue;  // of struct datagram_fragment *
    const struct mpq_stream_if *callbacks;
    struct mpq_conn_public *conn_pub;
    void *cb_ctx;
    struct mpq_hash *dg_reassembly;  // of struct datagram_reassembly_entry
    struct mpq_dg_reasm dg_reasm;    // its messages in progress
    uint64_t last_purge;             // µs, 0 at creation
    // The connection's want-datagram-write operation; returns the previous
    // state. NULL until the connection sets it.
    int (*dg_want_write)(struct mpq_datagram *, int on);
    alignas(16) unsigned char dg_core_copy[MPQ_DATAGRAM_CORE_AREA];
};

// Allocates a flow with last_write = now and announces it through
// mpq_datagram_call_on_new. NULL when memory runs out (nothing is announced).
// The caller inserts it into its datagram table.
struct mpq_datagram *mpq_datagram_new(uint32_t id, struct mpq_conn_public *,
                                      const struct mpq_stream_if *, void *cb_ctx, uint64_t now);

// Creates the reassembly table, zeroes the sequence counter and the purge time
// and calls on_new_datagram (its result is not kept). -1 when the table cannot
// be made (nothing is called).
int mpq_datagram_call_on_new(struct mpq_datagram *);

// The engine core asks for (on = 1) or gives up a write. Previous state, or -1
// when the flow, its connection or the operation is missing.
int mpq_datagram_wantwrite(struct mpq_datagram *, int on);

// Datagram table: insert (0, or -1 when the id is taken or the table cannot
// grow), look up, take out without calling anything.
int mpq_datagram_insert(struct mpq_hash *dg_table, struct mpq_datagram *);
struct mpq_datagram *find_datagram_by_id(struct mpq_hash *dg_table, uint32_t id);
void mpq_datagram_remove(struct mpq_hash *dg_table, struct mpq_datagram *);

// Calls on_dg_close when set, frees the reassembly entries and the flow. The
// outgoing queue is the engine core's (its on_dg_close frees it). The flow
// must no longer be in a datagram table.
void mpq_datagram_destroy(struct mpq_datagram *);

struct datagram_reassembly_entry *find_datagram_frame(struct mpq_datagram *, uint32_t sequence);
int find_datagram_frag_offset(const struct datagram_reassembly_entry *, uint16_t offset);

// Takes one parsed DATAGRAM frame (from any path). 0 when taken or ignored
// (no such flow, a duplicate, a fragment of a delivered message); -1 when
// offset + length reaches MPQ_DATAGRAM_MAX_END (a frame error). Delivers a
// message through on_datagram once all its bytes are in; runs the 5 s purge,
// then gives up the oldest messages in progress while the flow or the
// connection (conn_pub->cp_dg_reasm) is over its budget, counting each in
// both records' dropped, and lets go of the oldest delivered ids while
// either is over its count of them, counting each in both records'
// forgotten.
int mpq_datagram_frame_in(struct mpq_hash *dg_table, const struct datagram_header *,
                          const unsigned char *payload, size_t len, uint64_t now);

// Closes (removes, destroys) every flow without traffic either way for 60 s:
// last write and last receipt both older than now - 60 s; a flow whose write
// time is 0 is left alone. Returns the number closed.
unsigned mpq_datagram_expire_idle(struct mpq_hash *dg_table, uint64_t now);

// The id for a new flow after *next_id (all ones before the first flow): odd,
// within the 24 bits of the wire, wrapping to 1 and skipping ids in use in
// dg_table. Stores it in *next_id. 0 when every odd 24-bit id is in use.
uint32_t mpq_datagram_next_id(struct mpq_hash *dg_table, uint32_t *next_id);
