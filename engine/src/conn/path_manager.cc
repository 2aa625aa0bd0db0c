/*
 * Keeps one connection's paths in a hash keyed by a 1-byte id, groups them by local address text
 * in a second hash, and keeps a fixed table of remote addresses. create_paths pairs each in-use
 * remote with each in-use local slot of its family through create_path. create_path reuses a
 * matching path, takes over a closed one when ids run out, or allocates one; build_path then binds
 * a socket and tells the connection through the hooks. remove_paths closes paths whose interface
 * left the table, and clear_paths frees them all. Calls reaching into the connection sit between
 * pm_enter and pm_leave, and each loop stepping with mpq_hash_next saves and restores the hash's
 * position, so such walks nest.
 */
#include "conn/path_manager.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "conn/local_addr_table.h"
#include "conn/zv_conn.h"
#include "mpq/support/mpq_logger.h"
#include "utils/hashmap.h"
#include "utils/net_utils.h"

#define PM_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

static const sockaddr *sa(const sockaddr_storage *ss) {
    return reinterpret_cast<const sockaddr *>(ss);
}

// No engine_conn hook means no connection, and callers then skip every hook that needs one.
static mpq_conn *current_conn(path_manager *pm) {
    return pm->hooks->engine_conn ? pm->hooks->engine_conn(pm->engine) : nullptr;
}

// Around every manager call that calls out to the connection: a clear or
// destroy asked for from inside runs when the outermost such call ends.
static void pm_enter(path_manager *pm) { pm->in_call++; }

// Only the outermost leave, with in_call back at 0, runs deferred work. Destroy wins over clear
// because destroying clears the paths anyway. Both flags are reset before running it, so the enter
// and leave inside clear_paths do not run it again.
static void pm_leave(path_manager *pm) {
    if (--pm->in_call > 0) return;
    if (pm->destroy_pending) {
        pm->destroy_pending = pm->clear_pending = 0;
        destroy_path_manager(pm);
    } else if (pm->clear_pending) {
        pm->clear_pending = 0;
        clear_paths(pm, pm->clear_conn);
    }
}

// Zeroes the whole record first, so flags, counters and the remote table start empty; hooks are
// read once here.
path_manager *init_path_mananger(session_looper *owner, zv_quic_ctx *engine, path_manager *pm) {
    memset(pm, 0, sizeof(*pm));
    pm->owner = owner;
    pm->engine = engine;
    pm->hooks = zv_engine_hooks_current();
    pm->paths = mpq_hash_create();
    pm->path_groups = mpq_hash_create();
    pm->next_path_id = 0;
    return pm;
}

static void free_group(path_group *g) {
    free_list(&g->ids);
    free(g->key);
    free(g);
}

// Inside a manager call it only marks itself, and pm_leave calls it again when the outermost call
// ends. Paths go through clear_paths with the current connection, which frees the groups too, so
// the group loop below only finds work when paths was never created. The record itself is not
// freed.
void destroy_path_manager(path_manager *pm) {
    if (!pm) return;
    if (pm->in_call > 0) {
        pm->destroy_pending = 1;
        return;
    }
    if (pm->paths) clear_paths(pm, current_conn(pm));
    if (pm->path_groups) {
        struct mpq_hash_elem *el;
        while ((el = mpq_hash_first(pm->path_groups))) {
            auto *g = static_cast<path_group *>(el->qhe_value);
            mpq_hash_erase(pm->path_groups, el);
            free_group(g);
        }
        mpq_hash_destroy(pm->path_groups);
        pm->path_groups = nullptr;
    }
    if (pm->paths) {
        mpq_hash_destroy(pm->paths);
        pm->paths = nullptr;
    }
}

// next_remote_index is moved forward to the next free slot after each add. When the slot just
// filled was the last free one ahead, the address stays stored, the index becomes PATH_REMOTE_MAX
// and -1 is returned. With slots 0 and 1 in use and index 2, an add fills 2 and the index moves to
// 3.
int add_remote_addr(path_manager *pm, const struct sockaddr_storage *addr) {
    int i = pm->next_remote_index;
    if (i >= PATH_REMOTE_MAX || pm->remotes[i].in_use) {
        PM_LOG(MPQ_LOG_ERROR, "mpq remote addr save full");
        return -1;
    }
    memcpy(&pm->remotes[i].addr, addr, sizeof(*addr));
    pm->remotes[i].in_use = 1;
    pm->remote_count++;
    for (i++; i < PATH_REMOTE_MAX; i++) {
        if (!pm->remotes[i].in_use) {
            pm->next_remote_index = i;
            return 0;
        }
    }
    pm->next_remote_index = PATH_REMOTE_MAX;
    PM_LOG(MPQ_LOG_ERROR, "mpq remote addr save full");
    return -1;
}

// 1 only for the same family with the same IPv4 or IPv6 address, ports ignored; any other family
// gives 0, even for two equal addresses.
int compare_sockaddr_storage_noport(const struct sockaddr_storage *a,
                                    const struct sockaddr_storage *b) {
    if (a->ss_family != b->ss_family) return 0;
    if (a->ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
    return 0;
}

// Past the check above only IPv4 or IPv6 remain, so reading sin6_port for a non-IPv4 address is
// reading an IPv6 port.
int compare_sockaddr_storage(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (!compare_sockaddr_storage_noport(a, b)) return 0;
    if (a->ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_port ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_port;
    return reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port ==
           reinterpret_cast<const sockaddr_in6 *>(b)->sin6_port;
}

// The key is only the 16-bit sequence: its two bytes are hashed with fixed zero seeds, whatever
// seeds the map passes; the reply map's pair below works the same way.
uint64_t zv_awaiting_sequence_hash(const void *item, uint64_t, uint64_t) {
    return hashmap_sip(&static_cast<const zv_awaiting_seq *>(item)->sequence, 2, 0, 0);
}
int zv_awaiting_sequence_compare(const void *a, const void *b, void *) {
    return static_cast<const zv_awaiting_seq *>(a)->sequence ==
           static_cast<const zv_awaiting_seq *>(b)->sequence;
}
uint64_t zv_reply_sequence_hash(const void *item, uint64_t, uint64_t) {
    return hashmap_sip(&static_cast<const zv_reply_seq *>(item)->sequence, 2, 0, 0);
}
int zv_reply_sequence_compare(const void *a, const void *b, void *) {
    return static_cast<const zv_reply_seq *>(a)->sequence ==
           static_cast<const zv_reply_seq *>(b)->sequence;
}

// Counters and ring are zeroed, and the maps are emptied in place or created on first use, so a
// path's maps live until clear_paths frees them.
void mpq_path_reset_pinger(zv_path *path) {
    path->ping_req_counter = 0;
    path->in_time_replies = 0;
    memset(path->seq_ring, 0, sizeof(path->seq_ring));
    path->reply_count = 0;
    path->ring_pos = 0;
    if (path->awaiting_map)
        hashmap_clear(path->awaiting_map, false);
    else
        path->awaiting_map =
            hashmap_new(sizeof(zv_awaiting_seq), 0, 0, 0, zv_awaiting_sequence_hash,
                        zv_awaiting_sequence_compare, nullptr, nullptr);
    if (path->reply_map)
        hashmap_clear(path->reply_map, false);
    else
        path->reply_map = hashmap_new(sizeof(zv_reply_seq), 0, 0, 0, zv_reply_sequence_hash,
                                      zv_reply_sequence_compare, nullptr, nullptr);
}

// Both minima start at 60000000 rather than 0, so a minimum taken against them comes down from
// there.
void mpq_path_rtt_stats_on_migration(zv_path_rtt *rtt) {
    memset(rtt, 0, sizeof(*rtt));
    rtt->min_rtt = 60000000;
    rtt->min_rtt_hist = 60000000;
}

// Null for a null manager or one already destroyed, whose paths hash is null.
zv_path *paths_find(path_manager *pm, uint8_t path_id) {
    if (!pm || !pm->paths) return nullptr;
    struct mpq_hash_elem *el = mpq_hash_find(pm->paths, &path_id, 1);
    return el ? static_cast<zv_path *>(el->qhe_value) : nullptr;
}

// Groups are keyed by the text without its terminating zero.
path_group *path_group_find(path_manager *pm, const char *text) {
    if (!pm || !pm->path_groups || !text) return nullptr;
    struct mpq_hash_elem *el = mpq_hash_find(pm->path_groups, text, (unsigned)strlen(text));
    return el ? static_cast<path_group *>(el->qhe_value) : nullptr;
}

// A path with no text yet joins the group keyed by "". The id is stored as the node's pointer
// value. When allocation or the insert fails, the new group is freed and the path stays ungrouped.
void add_path_to_path_group(path_manager *pm, zv_path *path) {
    const char *text = path->local_text.data ? path->local_text.data : "";
    void *id = reinterpret_cast<void *>((uintptr_t)path->path_id);
    path_group *g = path_group_find(pm, text);
    if (g) {
        // A rebuilt path is already listed.
        for (zv_list_node *n = g->ids.head; n; n = n->next)
            if (n->data == id) return;
        add_tail(&g->ids, id, nullptr);
        return;
    }
    g = static_cast<path_group *>(calloc(1, sizeof(path_group)));
    if (!g) return;
    g->key_len = (unsigned)strlen(text);
    g->key = static_cast<char *>(malloc(g->key_len + 1));
    if (!g->key) {
        free(g);
        return;
    }
    memcpy(g->key, text, g->key_len + 1);
    init_list(&g->ids);
    add_tail(&g->ids, id, nullptr);
    if (!mpq_hash_insert(pm->path_groups, g->key, g->key_len, g, &g->hash_el)) free_group(g);
}

// Steps shared by a new path and a rebuilt one: addresses, pinger, RTT
// record, socket, and (for a non-zero id) the disabled state until the node
// answers its pings, its group, and a fresh controller on the connection.
static int build_path(path_manager *pm, zv_path *path, bool is_new, const local_addr_slot *slot,
                      const struct sockaddr_storage *remote, mpq_conn *conn) {
    path->last_served = 0;
    path->priority = PATH_PRIORITY;
    memset(path->if_name, 0, sizeof(path->if_name));
    // Copies at most 15 bytes into a zeroed buffer, so if_name stays terminated even when the
    // slot's 16-byte name fills it.
    memcpy(path->if_name, slot->if_name, strnlen(slot->if_name, sizeof(path->if_name) - 1));
    // A rebuilt path's ping sequence goes on from the old one's, so a late
    // answer to an old ping never counts as an answer to a new one.
    const uint16_t ping_seq = path->ping_req_counter;
    mpq_path_reset_pinger(path);
    if (!is_new) path->ping_req_counter = ping_seq;
    mpq_path_rtt_stats_on_migration(&path->rtt);
    memcpy(&path->local_addr, &slot->addr, sizeof(path->local_addr));
    memcpy(&path->remote_addr, remote, sizeof(path->remote_addr));

    message_loop *loop = pm->hooks->engine_loop ? pm->hooks->engine_loop(pm->engine) : nullptr;
    // A failed create leaves socket null. The path is still inserted and grouped, and the -1001
    // return reports it.
    path->socket = zv_conn_create(path->if_name, remote, &path->local_addr, ZV_CONN_SPORT,
                                  path->path_id, loop, pm->engine);
    // The old text goes first, so a path rebuilt on another address gets new text and with it a
    // new group key.
    zv_string_destroy(&path->local_text);
    zv_string_from_cstr(&path->local_text, addr2str(sa(&path->local_addr)));
    PM_LOG(MPQ_LOG_INFO, "NewPath create or rebuild if_name %s local address:%s path %u conn %p",
           path->if_name, path->local_text.data, (unsigned)path->path_id, (void *)path->socket);

    // From here the connection is called, so a clear or destroy it asks for waits for pm_leave
    // below.
    pm_enter(pm);
    // A new path 0 matches neither branch: it keeps the RUNNING state create_path gave it and gets
    // no controller here.
    if (path->path_id != 0) {
        path->state = PATH_STATE_DISABLED;
        add_path_to_path_group(pm, path);
        if (pm->engine) {
            PM_LOG(MPQ_LOG_INFO, "fc_send_ctl_index create or rebuild path %d", (int)path->path_id);
            if (conn && pm->hooks->mpq_conn_init_path_ctl)
                pm->hooks->mpq_conn_init_path_ctl(conn, path->path_id);
        }
    } else if (!is_new) {
        // Path 0 carries the control stream: it runs as soon as it has a
        // socket again, numbering on from where its old controller stopped.
        path->state = path->socket ? PATH_STATE_RUNNING : PATH_STATE_CLOSED;
        if (conn && path->socket && pm->hooks->mpq_conn_init_path_ctl)
            pm->hooks->mpq_conn_init_path_ctl(conn, 0);
    }
    // Only a new path is inserted; a rebuilt one already sits under its id.
    if (is_new) mpq_hash_insert(pm->paths, &path->path_id, 1, path, &path->hash_el);
    // Taken before pm_leave, which may free this path.
    const int rc = path->socket ? 0 : -1001;
    pm_leave(pm);  // may clear the paths, this one included
    return rc;
}

// closes only grows, so a lower closed_order means closed earlier; reusable_path picks the lowest.
void path_closed(path_manager *pm, zv_path *path) { path->closed_order = ++pm->closes; }

// The oldest closed path (no socket, id other than 0), or none.
static zv_path *reusable_path(path_manager *pm) {
    zv_path *found = nullptr;
    struct mpq_hash_elem *saved = mpq_hash_get_next(pm->paths);
    for (struct mpq_hash_elem *el = mpq_hash_first(pm->paths); el; el = mpq_hash_next(pm->paths)) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        if (p->path_id != 0 && !p->socket && (!found || p->closed_order < found->closed_order))
            found = p;
    }
    mpq_hash_set_next(pm->paths, saved);
    return found;
}

int create_path(path_manager *pm, const local_addr_slot *slot,
                const struct sockaddr_storage *remote) {
    PM_LOG(MPQ_LOG_INFO, "NewPath insert if_name %s local address:%s", slot->if_name,
           addr2str(sa(&slot->addr)));
    PM_LOG(MPQ_LOG_INFO, "NewPath insert remote address:%s %p", addr2str(sa(remote)),
           (const void *)remote);
    mpq_conn *conn = current_conn(pm);
    // With no connection only the very first path may be made; once any path exists, more need a
    // connection.
    if (!conn && mpq_hash_count(pm->paths) > 0) return -1001;

    zv_path *path = nullptr;
    struct mpq_hash_elem *saved = mpq_hash_get_next(pm->paths);
    // Only paths with non-zero ids are looked up; a match needs the same local address with any
    // port and the same remote address and port.
    for (struct mpq_hash_elem *el = mpq_hash_first(pm->paths); el; el = mpq_hash_next(pm->paths)) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        if (p->path_id == 0) continue;
        if (compare_sockaddr_storage_noport(&p->local_addr, &slot->addr) &&
            compare_sockaddr_storage(&p->remote_addr, remote)) {
            path = p;
            break;
        }
    }
    mpq_hash_set_next(pm->paths, saved);
    // A matching pair that has a socket is already up: 0 and nothing changes. One without a socket
    // is rebuilt under its id below.
    if (path && path->socket) return 0;

    // Only when no path matches and the id space is spent. The reused path leaves its old group,
    // and if it was that group's enabled path, the group is no longer enabled.
    if (!path && pm->next_path_id >= PATH_ID_LIMIT) {
        // Every id was handed out (a long connection over changing
        // addresses): a closed path of an older address gives up its id.
        path = reusable_path(pm);
        if (!path) {
            PM_LOG(MPQ_LOG_ERROR, "no path id left (next %d)", pm->next_path_id);
            return -1001;
        }
        PM_LOG(MPQ_LOG_INFO, "NewPath path %u of %s takes the new address", (unsigned)path->path_id,
               path->local_text.data ? path->local_text.data : "");
        if (path_group *g = path_group_find(pm, path->local_text.data)) {
            remove_element(&g->ids, reinterpret_cast<void *>((uintptr_t)path->path_id));
            if (g->enabled && g->enabled_path_id == path->path_id) g->enabled = 0;
        }
    }
    bool is_new = path == nullptr;
    // Ids go 0, 1, 3, 5 ...: the first path takes 0 and starts RUNNING, and each later one takes
    // next_path_id and steps it by 2. With PATH_ID_LIMIT 32 the last fresh id is 31, and
    // next_path_id becomes 33. A failed allocation spends no id.
    if (is_new) {
        path = static_cast<zv_path *>(calloc(1, sizeof(zv_path)));
        if (!path) return -1001;
        path->path_id = (uint8_t)pm->next_path_id;
        if (pm->next_path_id == 0) {
            path->state = PATH_STATE_RUNNING;
            pm->next_path_id = 1;
        } else {
            pm->next_path_id += 2;
        }
    }
    return build_path(pm, path, is_new, slot, remote, conn);
}

// Path 0 closed with its link (or by a failed send): rebuilt on the address
// it had when that is back, else unbound, where the routes pick the link.
static void rebuild_path0(path_manager *pm, local_addr_table *table) {
    zv_path *p0 = paths_find(pm, 0);
    mpq_conn *conn = current_conn(pm);
    // Only a path 0 that exists, has lost its socket, and has a connection to tell is rebuilt.
    if (!p0 || p0->socket || !conn) return;
    const local_addr_slot *slot = &table->default_slot;
    // A path 0 that had an interface looks for an in-use slot with its old address, port ignored.
    // Without one, or without an interface, it goes on the default slot, unbound.
    if (p0->if_name[0])
        for (int i = 0; i < LOCAL_ADDR_SLOTS; i++)
            if (table->slots[i].in_use &&
                compare_sockaddr_storage_noport(&table->slots[i].addr, &p0->local_addr)) {
                slot = &table->slots[i];
                break;
            }
    PM_LOG(MPQ_LOG_INFO, "NewPath rebuild path 0 on %s",
           slot->if_name[0] ? slot->if_name : "the default route");
    // Copied because build_path copies from the pointer it is given into p0->remote_addr, which
    // would be the same memory.
    const sockaddr_storage remote = p0->remote_addr;
    build_path(pm, p0, false, slot, &remote, conn);
}

// -1 picks the default slot and moves to 0; otherwise the first in-use slot from the cursor below
// table->cursor is used and the cursor moves past it. With table->cursor 3 and slots 0 and 2 in
// use: -1 gives default, 0 gives slot 0 (cursor 1), and 1 gives slot 2 (cursor 3), returning -1005
// with the cursor reset to -1. create_path's result is not checked.
int create_path_default(path_manager *pm, local_addr_table *table, int32_t *cursor) {
    const local_addr_slot *slot = nullptr;
    if (*cursor == -1) {
        slot = &table->default_slot;
        *cursor = 0;
    } else {
        int i;
        for (i = *cursor; i < table->cursor; i++)
            if (table->slots[i].in_use) break;
        if (i < table->cursor) {
            slot = &table->slots[i];
            *cursor = i + 1;
        } else {
            *cursor = table->cursor;
        }
    }
    if (slot) {
        PM_LOG(MPQ_LOG_INFO, "local_addr %s", addr2str(sa(&slot->addr)));
        PM_LOG(MPQ_LOG_INFO, "remote_addr %s", addr2str(sa(&pm->remotes[0].addr)));
        create_path(pm, slot, &pm->remotes[0].addr);
    }
    if (*cursor >= table->cursor) {
        *cursor = -1;
        return -1005;
    }
    return 0;
}

// Path 0 is rebuilt first. seen ends the remote scan once remote_count in-use entries were found.
// pm_enter is held for the whole run, so a clear or destroy asked for by any create_path only ends
// the loops and runs at the final pm_leave.
int create_paths(path_manager *pm, local_addr_table *table) {
    int seen = 0;
    pm_enter(pm);
    rebuild_path0(pm, table);
    for (int r = 0; r < PATH_REMOTE_MAX && seen < pm->remote_count && !pm->clear_pending &&
                    !pm->destroy_pending;
         r++) {
        if (!pm->remotes[r].in_use) continue;
        seen++;
        const sockaddr_storage *remote = &pm->remotes[r].addr;
        for (int i = 0; i < LOCAL_ADDR_SLOTS; i++) {
            const local_addr_slot *slot = &table->slots[i];
            if (!slot->in_use || slot->addr.ss_family != remote->ss_family) continue;
            PM_LOG(MPQ_LOG_INFO, "remote_addr %u %s", (unsigned)r, addr2str(sa(remote)));
            PM_LOG(MPQ_LOG_INFO, "NewPath local_addr %u %s", (unsigned)i,
                   addr2str(sa(&slot->addr)));
            create_path(pm, slot, remote);
            if (pm->clear_pending || pm->destroy_pending) break;
        }
    }
    pm_leave(pm);
    return 0;
}

static bool name_in_table(const local_addr_table *table, const char *name) {
    for (int i = 0; i < LOCAL_ADDR_SLOTS; i++)
        if (table->slots[i].in_use && strncmp(table->slots[i].if_name, name, 16) == 0) return true;
    return false;
}

static void log_delete(const zv_path *p) {
    PM_LOG(MPQ_LOG_INFO, "NewPath delete if_name %s local address:%s path %d", p->if_name,
           addr2str(sa(&p->local_addr)), (int)p->path_id);
    PM_LOG(MPQ_LOG_INFO, "NewPath delete remote address:%s path %d", addr2str(sa(&p->remote_addr)),
           (int)p->path_id);
}

int remove_paths(path_manager *pm, local_addr_table *table) {
    // The connection is looked up once; closes within this walk all go to it.
    mpq_conn *conn = current_conn(pm);
    pm_enter(pm);
    struct mpq_hash_elem *saved = mpq_hash_get_next(pm->paths);
    for (struct mpq_hash_elem *el = mpq_hash_first(pm->paths); el; el = mpq_hash_next(pm->paths)) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        // A path already closed has nothing left to close; an unbound path
        // 0 follows the routes to whichever link is left.
        if (!p->socket || (p->path_id == 0 && !p->if_name[0]) || name_in_table(table, p->if_name))
            continue;
        // The last path with a socket stays and waits for its link: closing
        // it would end the connection, and what it holds with it.
        int with_socket = 0;
        // Recounted for each candidate because a close just made drops that path's socket; the
        // nested walk saves and restores the iterator, so this loop's position survives.
        paths_active_count(pm, &with_socket);
        if (with_socket <= 1) {
            PM_LOG(MPQ_LOG_INFO, "NewPath keep if_name %s path %d: no other path is left",
                   p->if_name, (int)p->path_id);
            continue;
        }
        log_delete(p);
        // Path 0 is rebuilt under its id when its link returns: the node
        // is not told it closed.
        if (conn && pm->hooks->mpq_conn_close_path)
            pm->hooks->mpq_conn_close_path(conn, p->path_id, 0, p->path_id != 0);
        // A close that asked for a clear or destroy ends the walk: every path goes at pm_leave
        // below.
        if (pm->clear_pending || pm->destroy_pending) break;
    }
    mpq_hash_set_next(pm->paths, saved);
    pm_leave(pm);
    return 0;
}

void clear_paths(path_manager *pm, mpq_conn *conn) {
    // Inside a manager call the connection is kept in clear_conn, and pm_leave passes it back when
    // the outermost call ends.
    if (pm->in_call > 0) {
        pm->clear_pending = 1;
        pm->clear_conn = conn;
        return;
    }
    pm_enter(pm);
    pm->next_path_id = 0;
    struct mpq_hash_elem *el;
    // Always takes the first element because each one is erased before the next round. pm_enter is
    // held, so a close hook asking for a clear or destroy only sets flags.
    while ((el = mpq_hash_first(pm->paths))) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        log_delete(p);
        if (conn && pm->hooks->mpq_conn_close_path)
            pm->hooks->mpq_conn_close_path(conn, p->path_id, 0, 1);
        // Closing on the connection destroys the socket; whatever is left
        // (no connection, or a path the connection did not know) goes here.
        if (p->socket) {
            zv_conn_destroy(p->socket);
            p->socket = nullptr;
        }
        if (p->awaiting_map) hashmap_free(p->awaiting_map);
        if (p->reply_map) hashmap_free(p->reply_map);
        mpq_hash_erase(pm->paths, el);
        zv_string_destroy(&p->local_text);
        free(p);
    }
    // Groups go with their paths: an enabled group left from the last
    // connection would keep the next connection's paths from being pinged,
    // so from ever being enabled.
    while (pm->path_groups && (el = mpq_hash_first(pm->path_groups))) {
        auto *g = static_cast<path_group *>(el->qhe_value);
        mpq_hash_erase(pm->path_groups, el);
        free_group(g);
    }
    pm->clear_pending = 0;  // asked for from inside: done just now
    pm_leave(pm);
}

// Counts the paths holding a socket and, of those, the RUNNING ones. Returns the running count;
// with_socket, when given, gets the socket count.
int paths_active_count(path_manager *pm, int *with_socket) {
    int active = 0, sockets = 0;
    struct mpq_hash_elem *saved = mpq_hash_get_next(pm->paths);
    for (struct mpq_hash_elem *el = mpq_hash_first(pm->paths); el; el = mpq_hash_next(pm->paths)) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        if (!p->socket) continue;
        sockets++;
        if (p->state == PATH_STATE_RUNNING) active++;
    }
    mpq_hash_set_next(pm->paths, saved);
    if (with_socket) *with_socket = sockets;
    return active;
}

uint32_t first_running_path(path_manager *pm) {
    // (uint32_t)-1 when none; otherwise the first running path with a socket in the hash's
    // iteration order.
    uint32_t id = (uint32_t)-1;
    struct mpq_hash_elem *saved = mpq_hash_get_next(pm->paths);
    for (struct mpq_hash_elem *el = mpq_hash_first(pm->paths); el; el = mpq_hash_next(pm->paths)) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        if (p->socket && p->state == PATH_STATE_RUNNING) {
            id = p->path_id;
            break;
        }
    }
    mpq_hash_set_next(pm->paths, saved);
    return id;
}

int is_candidate_path_exist(path_manager *pm, uint8_t path_id) {
    int found = 0;
    struct mpq_hash_elem *saved = mpq_hash_get_next(pm->paths);
    for (struct mpq_hash_elem *el = mpq_hash_first(pm->paths); el; el = mpq_hash_next(pm->paths)) {
        auto *p = static_cast<zv_path *>(el->qhe_value);
        // Above SUSPEND_RTT (60) only RUNNING (100) among the listed states, so disabled, closed
        // and both suspend states do not count; path 0 and the given id are skipped.
        if (p->path_id != 0 && p->path_id != path_id && p->state > PATH_STATE_SUSPEND_RTT) {
            found = 1;
            break;
        }
    }
    mpq_hash_set_next(pm->paths, saved);
    return found;
}
