/*
 * Detects busy connections from a stream of advisory-tick reports. mpq_busy_update shifts one bit
 * per report into a 16-bit window and marks the connection current when all 16 bits are set.
 * mpq_busy_after_tick then logs the current connection's stats at a limited rate, or clears it
 * once its ticks are more than a second apart. mpq_busy_forget drops any pointer to a connection
 * that is being destroyed. Times are in microseconds.
 */
#include "mpq/engine/mpq_busy.h"

#include "mpq/conn/mpq_conn.h"
#include "mpq/support/mpq_logger.h"

#define BUSY_LOG(level, conn, ...) \
    MPQ_LOG2(MPQLM_CONN_STATS, level, mpq_conn_id(conn), __VA_ARGS__)

// Busy tracking needs conn-stats NOTICE logging to be on and the connection to supply a
// ci_log_stats slot.
static int busy_logging(const struct mpq_conn *conn) {
    return MPQ_LOG_ENABLED(MPQLM_CONN_STATS, MPQ_LOG_NOTICE) && conn->cn_if->ci_log_stats;
}

void mpq_busy_update(struct mpq_busy *b, struct mpq_conn *conn, int immediate) {
    if (!conn || !busy_logging(conn)) return;
    // Every report shifts the window, but a 1 enters only when the same connection was reported
    // last time and the tick is immediate. A new connection's first report therefore adds a 0, so
    // it takes 16 further immediate reports in a row to reach 0xFFFF.
    b->immed_ticks <<= 1;
    if (conn == b->last_conn) b->immed_ticks |= immediate ? 1 : 0;
    b->last_conn = conn;
    // Fires once per busy spell: an already-current connection is not marked or logged again.
    if (b->immed_ticks == 0xFFFF && b->current != conn) {
        b->current = conn;
        // A last_log of 0 makes the next mpq_busy_after_tick take stats at once.
        b->last_log = 0;
        char cidtext[2 * MPQ_MAX_CID_LEN + 1];
        BUSY_LOG(MPQ_LOG_NOTICE, conn, "connection %s marked busy: it's had %u immediate ticks in a row",
                 mpq_cid2str(mpq_conn_id(conn), cidtext), 16u);
    }
}

void mpq_busy_after_tick(struct mpq_busy *b, struct mpq_conn *conn, uint64_t prev_tick,
                         uint64_t now) {
    if (conn != b->current) return;
    // More than 1,000,000 µs (one second) between this tick and the previous one ends the busy
    // spell.
    if (prev_tick + 1000000 < now) {
        char cidtext[2 * MPQ_MAX_CID_LEN + 1];
        BUSY_LOG(MPQ_LOG_NOTICE, conn, "stop logging status for connection %s: no longer busy",
                 mpq_cid2str(mpq_conn_id(conn), cidtext));
        b->current = nullptr;
        return;
    }
    if (!busy_logging(conn)) return;
    // At most once per 999,000 µs; the first time after marking passes because last_log is 0.
    if (b->last_log && b->last_log + 999000 > now) return;
    b->last_log = now;
    conn->cn_if->ci_log_stats(conn);
}

// Both remembered pointers are cleared, so neither can name the connection after it is freed.
void mpq_busy_forget(struct mpq_busy *b, const struct mpq_conn *conn) {
    if (b->last_conn == conn) b->last_conn = nullptr;
    if (b->current != conn) return;
    char cidtext[2 * MPQ_MAX_CID_LEN + 1];
    BUSY_LOG(MPQ_LOG_NOTICE, conn, "busy connection %s is destroyed",
             mpq_cid2str(mpq_conn_id(conn), cidtext));
    b->current = nullptr;
}
