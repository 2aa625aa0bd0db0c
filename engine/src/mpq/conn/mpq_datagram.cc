#include "mpq/conn/mpq_datagram.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_parse.h"

static const struct mpq_cid *flow_cid(const struct mpq_datagram *flow) {
    return flow->conn_pub ? &flow->conn_pub->cp_cid : NULL;
}

#define LOG(level, ...) MPQ_LOG2(MPQLM_CONN, level, flow_cid(flow), __VA_ARGS__)

// An offset-list element: where a fragment starts and ends.
static void *frag_span(uint16_t offset, uint32_t end) {
    return (void *)(uintptr_t)((uintptr_t)offset | ((uintptr_t)end << 16));
}
static uint16_t span_offset(const void *v) { return (uint16_t)((uintptr_t)v & 0xFFFF); }
static uint32_t span_end(const void *v) { return (uint32_t)(((uintptr_t)v >> 16) & 0xFFFF); }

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

static void free_entry(struct datagram_reassembly_entry *entry) {
    free_list(&entry->dre_offsets);
    free(entry->dre_buf);
    free(entry);
}

void mpq_datagram_destroy(struct mpq_datagram *flow) {
    if (flow->callbacks && flow->callbacks->on_dg_close) flow->callbacks->on_dg_close(flow);
    if (flow->dg_reassembly) {
        struct mpq_hash_elem *el;
        while ((el = mpq_hash_first(flow->dg_reassembly))) {
            mpq_hash_erase(flow->dg_reassembly, el);
            free_entry((struct datagram_reassembly_entry *)el->qhe_value);
        }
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
    for (const zv_list_node *n = entry->dre_offsets.head; n; n = n->next)
        if (span_offset(n->data) == offset) return 1;
    return 0;
}

// Whether the fragments received cover [0, real size) without a gap. The
// buffer reaching the real size is not enough: the last fragment may come
// before a middle one.
static int entry_complete(const struct datagram_reassembly_entry *entry) {
    if (entry->dre_real_size == 0 || entry->dre_buf_size < entry->dre_real_size) return 0;
    uint32_t covered = 0;
    int grew = 1;
    while (covered < entry->dre_real_size && grew) {
        grew = 0;
        for (const zv_list_node *n = entry->dre_offsets.head; n; n = n->next) {
            if (span_offset(n->data) <= covered && span_end(n->data) > covered) {
                covered = span_end(n->data);
                grew = 1;
            }
        }
    }
    return covered >= entry->dre_real_size;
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
        if (entry->dre_updated + MPQ_DATAGRAM_PURGE_US < now) {
            mpq_hash_erase(flow->dg_reassembly, &entry->dre_hash_el);
            free_entry(entry);
        } else if (entry->dre_updated < flow->last_purge) {
            flow->last_purge = entry->dre_updated;
        }
    }
}

static struct datagram_reassembly_entry *new_entry(uint32_t sequence, uint64_t now) {
    auto *entry =
        (struct datagram_reassembly_entry *)calloc(1, sizeof(struct datagram_reassembly_entry));
    if (!entry) return NULL;
    entry->dre_seq = sequence;
    entry->dre_updated = now;
    init_list(&entry->dre_offsets);
    return entry;
}

// Copies one fragment into the entry, growing its buffer. -1 when memory runs
// out (the fragment is then not recorded, so a copy of it can still complete
// the message).
static int entry_add(struct datagram_reassembly_entry *entry, uint16_t offset,
                     const unsigned char *payload, size_t len) {
    const uint32_t end = offset + (uint32_t)len;
    if (end > entry->dre_buf_size) {
        auto *buf = (unsigned char *)realloc(entry->dre_buf, end);
        if (!buf) return -1;
        memset(buf + entry->dre_buf_size, 0, end - entry->dre_buf_size);
        entry->dre_buf = buf;
        entry->dre_buf_size = end;
    }
    if (len) memcpy(entry->dre_buf + offset, payload, len);
    add_tail(&entry->dre_offsets, frag_span(offset, end), NULL);
    return 0;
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
        entry = new_entry(dh->Seq, now);
        if (!entry) return 0;  // dropped like a lost fragment
        if (offset == 0 && !dh->MoreFragments) {
            entry->dre_real_size = (uint32_t)len;
            entry->dre_done = 1;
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
        if (!(entry->dre_hash_el.qhe_flags & QHE_HASHED)) {
            free_entry(entry);
            entry = NULL;
        }
    } else if (!entry->dre_done && !find_datagram_frag_offset(entry, offset)) {
        if (entry_add(entry, offset, payload, len) == 0) {
            if (offset > 0 && !dh->MoreFragments) entry->dre_real_size = end;
            LOG(MPQ_LOG_DEBUG, "%zd-byte DATAGRAM seq %d, real_size %u, offset %d recv_size %u",
                (ssize_t)len, (int)dh->Seq, entry->dre_real_size, (int)offset, entry->dre_buf_size);
            if (entry_complete(entry)) {
                entry->dre_done = 1;
                owned = entry->dre_buf;
                deliver = owned;
                deliver_len = entry->dre_real_size;
                entry->dre_buf = NULL;
                entry->dre_buf_size = 0;
                free_list(&entry->dre_offsets);
            }
        }
        entry->dre_updated = now;
    }

    purge_entries(flow, now);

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
