// mpq_busy: the engine's busy detector. A connection that the engine finds
// due at once 16 times in a row is marked busy and its statistics are taken
// (its log_stats) at most every 999 ms while it stays so; it stops being busy
// when a second passes between two of its ticks. Works only while the
// conn-stats module logs at NOTICE. Time comes in as an argument. Owned by the
// engine record; engine-loop thread.
#pragma once

#include <cstdint>

struct mpq_conn;

struct mpq_busy {
    const struct mpq_conn *last_conn;  // the connection of the last update
    uint16_t immed_ticks;              // one bit per update, newest lowest
    struct mpq_conn *current;          // the busy connection, or NULL
    uint64_t last_log;                 // when its statistics were last taken
};

// One more advisory tick for conn: immediate (due now) or later.
void mpq_busy_update(struct mpq_busy *, struct mpq_conn *conn, int immediate);
// After a tick of the busy connection; prev_tick is its tick before this one.
void mpq_busy_after_tick(struct mpq_busy *, struct mpq_conn *conn, uint64_t prev_tick,
                         uint64_t now);
// The connection goes away: it must not be named again.
void mpq_busy_forget(struct mpq_busy *, const struct mpq_conn *conn);
