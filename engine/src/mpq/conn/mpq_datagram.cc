#include "mpq/conn/mpq_datagram.h"

#include <sys/types.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_parse.h"

static const struct mpq_cid *flow_cid(const struct mpq_datagram *flow) {
    return flow->conn_pub ? &flow->conn_pub->cp_cid : NULL;
}

#define LOG(level, ...) MPQ_LOG2(MPQLM_CONN, level, flow_cid(flow), __VA_ARGS__)

struct mpq_datagram *mpq_datagram_new(uint32_t id, struct mpq_conn_public *conn_pub,
                                      const struct mpq_stream_if *callbacks, void *cb_ctx,
                                      uint64_t now) {
    auto *flow = (struct mpq_datagram *)calloc(1, sizeof(struct mpq_datagram));
    if (!flow) return NULL;
    flow->id = id;
    flow->conn_pub = conn_pub;
    flow->callbacks = callbacks;
    flow->cb_ctx = cb_ctx;
    flow->last_write = now;
    init_list(&flow->dg_out_queue);
    if (mpq_datagram_call_on_new(flow) != 0) {
        free(flow);
        return NULL;
    }
    return flow;
}

int mpq_datagram_call_on_new(struct mpq_datagram *flow) {
    flow->dg_reassembly = mpq_hash_create();
    if (!flow->dg_reassembly) return -1;
    flow->sequence = 0;
    flow->last_purge = 0;
    if (flow->callbacks && flow->callbacks->on_new_datagram)
        (void)flow->callbacks->on_new_datagram(flow->cb_ctx, flow);
    return 0;
}

int mpq_datagram_wantwrite(struct mpq_datagram *flow, int on) {
    if (!flow || !flow->conn_pub || !flow->dg_want_write) return -1;
    return flow->dg_want_write(flow, on);
}

int mpq_datagram_insert(struct mpq_hash *dg_table, struct mpq_datagram *flow) {
    if (find_datagram_by_id(dg_table, flow->id)) return -1;
    return mpq_hash_insert(dg_table, &flow->id, sizeof(flow->id), flow, &flow->dg_hash_el) ? 0 : -1;
}

struct mpq_datagram *find_datagram_by_id(struct mpq_hash *dg_table, uint32_t id) {
    struct mpq_hash_elem *el = mpq_hash_find(dg_table, &id, sizeof(id));
    return el ? (struct mpq_datagram *)el->qhe_value : NULL;
}

void mpq_datagram_remove(struct mpq_hash *dg_table, struct mpq_datagram *flow) {
    if (flow->dg_hash_el.qhe_flags & QHE_HASHED) mpq_hash_erase(dg_table, &flow->dg_hash_el);
}

// One fragment as received: its bytes follow the record.
struct dg_piece {
    struct dg_piece *next;  // in arrival order
    uint32_t len;
    uint16_t offset;
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(this + 1); }
};

// The queues of messages in progress an entry sits on.
enum { Q_FLOW, Q_CONN, N_QUEUES };

// What a message in progress holds; a delivered message keeps none of it.
struct dg_progress {
    struct mpq_dg_reasm *queue[N_QUEUES];  // Q_CONN NULL without a connection
    struct datagram_reassembly_entry *prev[N_QUEUES], *next[N_QUEUES];
    uint64_t held;     // counted against the budgets
    uint32_t max_end;  // largest end offset seen
    uint32_t covered;  // bytes [0, covered) have all arrived
    // Fragments by offset (one per offset: a later copy at a taken offset is
    // a duplicate) and in arrival order, which decides overlapping bytes.
    std::map<uint16_t, struct dg_piece *> by_offset;
    struct dg_piece *first, *last;
};

struct datagram_reassembly_entry {
    struct mpq_hash_elem dre_hash_el;
    struct mpq_datagram *dre_flow;
    uint64_t dre_updated;              // µs, last fragment taken
    uint32_t dre_seq;                  // table key
    uint32_t dre_real_size;            // whole message size once the last fragment arrived, else 0
    struct dg_progress *dre_progress;  // NULL once done
    // Once done: the queues of remembered ids it is on (Q_CONN NULL without
    // a connection), in the order the messages were done.
    struct mpq_dg_reasm *dre_done_queue[N_QUEUES];
    struct datagram_reassembly_entry *dre_done_prev[N_QUEUES], *dre_done_next[N_QUEUES];
};

// Bookkeeping counted with each message and each fragment (a piece and its
// map node), so that many tiny fragments cannot slip under the byte budget.
static const uint64_t kEntryCost =
    sizeof(struct datagram_reassembly_entry) + sizeof(struct dg_progress);
static const uint64_t kPieceCost = sizeof(struct dg_piece) + 4 * sizeof(void *) +
                                   sizeof(std::pair<const uint16_t, struct dg_piece *>);

static void queue_add(struct datagram_reassembly_entry *entry, int q, struct mpq_dg_reasm *r) {
    struct dg_progress *pg = entry->dre_progress;
    pg->queue[q] = r;
    pg->prev[q] = r->newest;
    pg->next[q] = NULL;
    if (r->newest)
        r->newest->dre_progress->next[q] = entry;
    else
        r->oldest = entry;
    r->newest = entry;
    r->bytes += pg->held;
    ++r->msgs;
}

static void queue_remove(struct datagram_reassembly_entry *entry, int q) {
    struct dg_progress *pg = entry->dre_progress;
    struct mpq_dg_reasm *r = pg->queue[q];
    if (!r) return;
    if (pg->prev[q])
        pg->prev[q]->dre_progress->next[q] = pg->next[q];
    else
        r->oldest = pg->next[q];
    if (pg->next[q])
        pg->next[q]->dre_progress->prev[q] = pg->prev[q];
    else
        r->newest = pg->prev[q];
    r->bytes -= pg->held;
    --r->msgs;
    pg->queue[q] = NULL;
}

// Puts a message in progress on its flow's and its connection's queues.
static void entry_enqueue(struct datagram_reassembly_entry *entry) {
    struct mpq_datagram *flow = entry->dre_flow;
    queue_add(entry, Q_FLOW, &flow->dg_reasm);
    if (flow->conn_pub) queue_add(entry, Q_CONN, &flow->conn_pub->cp_dg_reasm);
}

static void done_add(struct datagram_reassembly_entry *entry, int q, struct mpq_dg_reasm *r) {
    entry->dre_done_queue[q] = r;
    entry->dre_done_prev[q] = r->done_newest;
    entry->dre_done_next[q] = NULL;
    if (r->done_newest)
        r->done_newest->dre_done_next[q] = entry;
    else
        r->done_oldest = entry;
    r->done_newest = entry;
    ++r->done;
}

static void done_remove(struct datagram_reassembly_entry *entry, int q) {
    struct mpq_dg_reasm *r = entry->dre_done_queue[q];
    if (!r) return;
    if (entry->dre_done_prev[q])
        entry->dre_done_prev[q]->dre_done_next[q] = entry->dre_done_next[q];
    else
        r->done_oldest = entry->dre_done_next[q];
    if (entry->dre_done_next[q])
        entry->dre_done_next[q]->dre_done_prev[q] = entry->dre_done_prev[q];
    else
        r->done_newest = entry->dre_done_prev[q];
    --r->done;
    entry->dre_done_queue[q] = NULL;
}

// Remembers a done message's id on its flow's and its connection's queues.
static void entry_remember(struct datagram_reassembly_entry *entry) {
    struct mpq_datagram *flow = entry->dre_flow;
    done_add(entry, Q_FLOW, &flow->dg_reasm);
    if (flow->conn_pub) done_add(entry, Q_CONN, &flow->conn_pub->cp_dg_reasm);
}

// Takes the message off the queues and frees what it holds: it is done.
// Remembering its id is the caller's part (the entry is then in the table).
static void entry_settle(struct datagram_reassembly_entry *entry) {
    struct dg_progress *pg = entry->dre_progress;
    if (!pg) return;
    for (int q = 0; q < N_QUEUES; ++q) queue_remove(entry, q);
    for (struct dg_piece *p = pg->first, *next; p; p = next) {
        next = p->next;
        free(p);
    }
    delete pg;
    entry->dre_progress = NULL;
}

static void free_entry(struct datagram_reassembly_entry *entry) {
    entry_settle(entry);
    for (int q = 0; q < N_QUEUES; ++q) done_remove(entry, q);
    free(entry);
}

// Takes the entry out of its flow's table and frees it.
static void remove_entry(struct datagram_reassembly_entry *entry) {
    mpq_hash_erase(entry->dre_flow->dg_reassembly, &entry->dre_hash_el);
    free_entry(entry);
}

void mpq_datagram_destroy(struct mpq_datagram *flow) {
    if (flow->callbacks && flow->callbacks->on_dg_close) flow->callbacks->on_dg_close(flow);
    if (flow->dg_reassembly) {
        struct mpq_hash_elem *el;
        while ((el = mpq_hash_first(flow->dg_reassembly)))
            remove_entry((struct datagram_reassembly_entry *)el->qhe_value);
        mpq_hash_destroy(flow->dg_reassembly);
    }
    free(flow);
}

struct datagram_reassembly_entry *find_datagram_frame(struct mpq_datagram *flow,
                                                      uint32_t sequence) {
    struct mpq_hash_elem *el = mpq_hash_find(flow->dg_reassembly, &sequence, sizeof(sequence));
    return el ? (struct datagram_reassembly_entry *)el->qhe_value : NULL;
}

int find_datagram_frag_offset(const struct datagram_reassembly_entry *entry, uint16_t offset) {
    return entry->dre_progress && entry->dre_progress->by_offset.count(offset) != 0;
}

// Whether the fragments received cover [0, real size) without a gap. The
// largest end reaching the real size is not enough: the last fragment may
// come before a middle one.
static int entry_complete(const struct datagram_reassembly_entry *entry) {
    return entry->dre_real_size != 0 && entry->dre_progress->covered >= entry->dre_real_size;
}

// Drops entries untouched for 5 s, at most once per 5 s per flow; the next
// purge is due when the oldest remaining entry expires.
static void purge_entries(struct mpq_datagram *flow, uint64_t now) {
    if (flow->last_purge + MPQ_DATAGRAM_PURGE_US >= now) return;
    flow->last_purge = now;
    struct mpq_hash_elem *el = mpq_hash_first(flow->dg_reassembly);
    while (el) {
        auto *entry = (struct datagram_reassembly_entry *)el->qhe_value;
        el = mpq_hash_next(flow->dg_reassembly);
        if (entry->dre_updated + MPQ_DATAGRAM_PURGE_US < now)
            remove_entry(entry);
        else if (entry->dre_updated < flow->last_purge)
            flow->last_purge = entry->dre_updated;
    }
}

// Gives up the oldest messages in progress while the flow or its connection
// is over budget. The entry that just took a fragment may be among them.
static void enforce_budgets(struct mpq_datagram *flow) {
    struct mpq_dg_reasm *fr = &flow->dg_reasm;
    struct mpq_dg_reasm *cr = flow->conn_pub ? &flow->conn_pub->cp_dg_reasm : NULL;
    for (;;) {
        struct datagram_reassembly_entry *victim;
        const char *which;
        if (fr->oldest && (fr->bytes > MPQ_DATAGRAM_FLOW_REASM_BYTES ||
                           fr->msgs > MPQ_DATAGRAM_FLOW_REASM_MSGS)) {
            victim = fr->oldest;
            which = "flow";
        } else if (cr && cr->oldest && cr->bytes > MPQ_DATAGRAM_CONN_REASM_BYTES) {
            victim = cr->oldest;
            which = "connection";
        } else {
            return;
        }
        struct mpq_datagram *owner = victim->dre_flow;
        struct mpq_dg_reasm *conn = victim->dre_progress->queue[Q_CONN];
        LOG(MPQ_LOG_DEBUG,
            "drop incomplete DATAGRAM seq %u of flow %u (%" PRIu64
            " bytes held): over the %s reassembly budget",
            victim->dre_seq, owner->id, victim->dre_progress->held, which);
        ++owner->dg_reasm.dropped;
        if (conn) ++conn->dropped;
        remove_entry(victim);
    }
}

// Lets go of the oldest remembered ids while the flow or its connection
// remembers more than its bound; a late copy of one is then a new message.
static void enforce_done_bounds(struct mpq_datagram *flow) {
    struct mpq_dg_reasm *fr = &flow->dg_reasm;
    struct mpq_dg_reasm *cr = flow->conn_pub ? &flow->conn_pub->cp_dg_reasm : NULL;
    const uint32_t flow_max = fr->done_limit ? fr->done_limit : MPQ_DATAGRAM_FLOW_DONE_IDS;
    const uint32_t conn_max = cr && cr->done_limit ? cr->done_limit : MPQ_DATAGRAM_CONN_DONE_IDS;
    for (;;) {
        struct datagram_reassembly_entry *victim;
        if (fr->done_oldest && fr->done > flow_max)
            victim = fr->done_oldest;
        else if (cr && cr->done_oldest && cr->done > conn_max)
            victim = cr->done_oldest;
        else
            return;
        struct mpq_datagram *owner = victim->dre_flow;
        struct mpq_dg_reasm *conn = victim->dre_done_queue[Q_CONN];
        ++owner->dg_reasm.forgotten;
        if (conn) ++conn->forgotten;
        remove_entry(victim);
    }
}

// A new entry; in progress (with nothing yet) unless the message is whole.
static struct datagram_reassembly_entry *new_entry(struct mpq_datagram *flow, uint32_t sequence,
                                                   uint64_t now, int whole) {
    auto *entry =
        (struct datagram_reassembly_entry *)calloc(1, sizeof(struct datagram_reassembly_entry));
    if (!entry) return NULL;
    entry->dre_flow = flow;
    entry->dre_seq = sequence;
    entry->dre_updated = now;
    if (!whole) {
        entry->dre_progress = new (std::nothrow) dg_progress();
        if (!entry->dre_progress) {
            free(entry);
            return NULL;
        }
        entry->dre_progress->held = kEntryCost;
    }
    return entry;
}

// Keeps one fragment at an offset not yet taken and extends the covered
// prefix. -1 when memory runs out (the fragment is then not recorded, so a
// copy of it can still complete the message).
static int entry_add(struct datagram_reassembly_entry *entry, uint16_t offset,
                     const unsigned char *payload, size_t len) {
    struct dg_progress *pg = entry->dre_progress;
    auto *piece = (struct dg_piece *)malloc(sizeof(struct dg_piece) + len);
    if (!piece) return -1;
    piece->next = NULL;
    piece->len = (uint32_t)len;
    piece->offset = offset;
    if (len) memcpy(piece->bytes(), payload, len);
    try {
        pg->by_offset.emplace(offset, piece);
    } catch (const std::bad_alloc &) {
        free(piece);
        return -1;
    }
    if (pg->last)
        pg->last->next = piece;
    else
        pg->first = piece;
    pg->last = piece;

    const uint32_t end = offset + (uint32_t)len;
    if (end > pg->max_end) pg->max_end = end;
    // Every fragment starting within the covered prefix ends within it, so
    // only fragments starting past the old prefix can extend it, and each is
    // looked at once.
    const uint32_t was = pg->covered;
    if (offset <= was && end > was) {
        uint32_t covered = end;
        for (auto it = pg->by_offset.upper_bound((uint16_t)was);
             it != pg->by_offset.end() && it->first <= covered; ++it) {
            const uint32_t e = it->first + it->second->len;
            if (e > covered) covered = e;
        }
        pg->covered = covered;
    }

    const uint64_t cost = kPieceCost + len;
    pg->held += cost;
    for (int q = 0; q < N_QUEUES; ++q)
        if (pg->queue[q]) pg->queue[q]->bytes += cost;
    return 0;
}

// The whole message: its fragments copied in arrival order, so where they
// overlap the later one's bytes win. NULL when memory runs out.
static unsigned char *entry_assemble(const struct datagram_reassembly_entry *entry) {
    const uint32_t size = entry->dre_real_size;
    auto *buf = (unsigned char *)malloc(size);
    if (!buf) return NULL;
    for (const struct dg_piece *p = entry->dre_progress->first; p; p = p->next) {
        if (p->offset >= size) continue;
        const uint32_t n = p->len < size - p->offset ? p->len : size - p->offset;
        memcpy(buf + p->offset, p->bytes(), n);
    }
    return buf;
}

int mpq_datagram_frame_in(struct mpq_hash *dg_table, const struct datagram_header *dh,
                          const unsigned char *payload, size_t len, uint64_t now) {
    if ((size_t)dh->FragOffset + len >= MPQ_DATAGRAM_MAX_END) return -1;
    struct mpq_datagram *flow = find_datagram_by_id(dg_table, dh->FlowID);
    if (!flow) return 0;
    flow->last_recv = now;

    const uint16_t offset = dh->FragOffset;
    const uint32_t end = offset + (uint32_t)len;
    // What to hand to on_datagram once the bookkeeping is finished: the
    // callback may close this very flow, so it is the last thing done.
    const unsigned char *deliver = NULL;
    unsigned char *owned = NULL;
    size_t deliver_len = 0;

    struct datagram_reassembly_entry *entry = find_datagram_frame(flow, dh->Seq);
    if (!entry) {
        const int whole = offset == 0 && !dh->MoreFragments;
        entry = new_entry(flow, dh->Seq, now, whole);
        if (!entry) return 0;  // dropped like a lost fragment
        if (whole) {
            entry->dre_real_size = (uint32_t)len;
            deliver = payload;
            deliver_len = len;
        } else {
            if (offset > 0 && !dh->MoreFragments) entry->dre_real_size = end;
            if (entry_add(entry, offset, payload, len) != 0) {
                free_entry(entry);
                return 0;
            }
        }
        mpq_hash_insert(flow->dg_reassembly, &entry->dre_seq, sizeof(entry->dre_seq), entry,
                        &entry->dre_hash_el);
        if (!(entry->dre_hash_el.qhe_flags & QHE_HASHED))
            free_entry(entry);
        else if (entry->dre_progress)
            entry_enqueue(entry);
        else
            entry_remember(entry);
    } else if (entry->dre_progress && !find_datagram_frag_offset(entry, offset)) {
        if (entry_add(entry, offset, payload, len) == 0) {
            if (offset > 0 && !dh->MoreFragments) entry->dre_real_size = end;
            LOG(MPQ_LOG_DEBUG, "%zd-byte DATAGRAM seq %d, real_size %u, offset %d recv_size %u",
                (ssize_t)len, (int)dh->Seq, entry->dre_real_size, (int)offset,
                entry->dre_progress->max_end);
            if (entry_complete(entry)) {
                owned = entry_assemble(entry);
                if (owned) {
                    deliver = owned;
                    deliver_len = entry->dre_real_size;
                } else {
                    LOG(MPQ_LOG_WARN, "no memory to assemble DATAGRAM seq %u: dropped",
                        entry->dre_seq);
                }
                // Done: later copies are dropped until the purge.
                entry_settle(entry);
                entry_remember(entry);
            }
        }
        entry->dre_updated = now;
    }

    purge_entries(flow, now);
    enforce_budgets(flow);
    enforce_done_bounds(flow);

    if (deliver && flow->callbacks && flow->callbacks->on_datagram)
        flow->callbacks->on_datagram(flow, deliver, deliver_len);
    free(owned);
    return 0;
}

static int flow_idle(const struct mpq_datagram *flow, uint64_t now) {
    if (flow->last_write == 0) return 0;
    const uint64_t last = flow->last_recv > flow->last_write ? flow->last_recv : flow->last_write;
    return last + MPQ_DATAGRAM_IDLE_US < now;
}

unsigned mpq_datagram_expire_idle(struct mpq_hash *dg_table, uint64_t now) {
    unsigned closed = 0;
    // Each close calls out, and the callback may close other flows of the
    // table: look again from the start after each one.
    for (;;) {
        struct mpq_datagram *idle = NULL;
        for (struct mpq_hash_elem *el = mpq_hash_first(dg_table); el;
             el = mpq_hash_next(dg_table)) {
            auto *flow = (struct mpq_datagram *)el->qhe_value;
            if (flow_idle(flow, now)) {
                idle = flow;
                break;
            }
        }
        if (!idle) return closed;
        mpq_datagram_remove(dg_table, idle);
        mpq_datagram_destroy(idle);
        ++closed;
    }
}

uint32_t mpq_datagram_next_id(struct mpq_hash *dg_table, uint32_t *next_id) {
    uint32_t id = *next_id;
    for (uint32_t tries = 0; tries <= MPQ_DATAGRAM_ID_MASK / 2; ++tries) {
        id = ((id | 1u) + 2) & MPQ_DATAGRAM_ID_MASK;
        if (!find_datagram_by_id(dg_table, id)) {
            *next_id = id;
            return id;
        }
    }
    return 0;
}
