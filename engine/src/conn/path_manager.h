// path_manager: the paths of the multipath connection. A path is one local
// address (a slot of the local address table) and one remote address of the
// access node, with a UDP service port of its own bound to the local
// interface. The manager hands out path ids (0, then 1, 3, 5 ... until the
// next clear_paths), groups paths by local address and keeps the remote
// addresses. The connection reads and changes the path records; the pinger
// owns their pinger fields. Lives in the control session; created, given its
// remote address and destroyed on the engine client's thread, everything
// else on the engine loop's thread. Logs under "path_m".
//
// The connection's path calls (init_path_ctl, close_path) may ask for
// clear_paths or destroy_path_manager: both then wait until the outermost
// manager call that called out returns, and run there. The record itself
// must stay allocated until then.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "conn/engine_hooks.h"
#include "mpq/support/mpq_hash.h"
#include "utils/zv_list.h"
#include "utils/zv_string.h"

struct hashmap;
struct zv_conn;
struct local_addr_slot;
struct local_addr_table;

enum {
    PATH_STATE_RUNNING = 100,
    PATH_STATE_SUSPEND_RTT = 60,
    PATH_STATE_SUSPEND_LOSS = 30,
    PATH_STATE_DISABLED = -2,
    PATH_STATE_CLOSED = 0,
};

enum {
    PATH_PRIORITY = 64,
    PATH_REMOTE_MAX = 255,
    PATH_ID_LIMIT = 32,  // the connection's per-path slots
    PATH_SEQ_RING = 20,
};

// The path's own RTT record; reset when the path is created or rebuilt.
struct zv_path_rtt {
    uint64_t min_rtt;       // cleared when the path is enabled
    uint64_t min_rtt_hist;  // lowest seen since the last reset
};

// Traffic figures of one path, laid out as the numeric head of a path sample
// of the statistics report.
struct zv_path_stats {
    uint8_t path_id;  // filled in by the sampler
    uint64_t recv_packets, sent_packets, recv_bytes, sent_bytes;
    uint64_t recv_datagram_packets, sent_datagram_packets;
    uint64_t recv_datagram_bytes, sent_datagram_bytes;
    uint64_t recv_stream_packets, sent_stream_packets;
    uint64_t recv_stream_bytes, sent_stream_bytes;
    float lost;                                   // nothing sets it
    uint32_t rtt;                                 // RTT mirror, µs
    uint64_t total_recv_bytes, total_sent_bytes;  // never cleared
};

struct zv_path {
    struct mpq_hash_elem hash_el;
    uint8_t path_id;
    uint8_t priority;
    int32_t state;
    uint64_t suspend_time;
    zv_path_rtt rtt;
    uint16_t ping_req_counter;
    struct hashmap *awaiting_map;
    struct hashmap *reply_map;
    uint16_t seq_ring[PATH_SEQ_RING];
    int32_t ring_pos;
    int32_t reply_count;
    uint64_t in_time_replies;
    uint8_t high_loss;
    zv_string local_text;  // addr2str of the local address; key of its group
    char if_name[16];
    zv_path_stats stats;
    struct sockaddr_storage local_addr;
    struct sockaddr_storage remote_addr;
    zv_conn *socket;  // none once the path is closed
    uint64_t last_served;
    uint64_t closed_order;  // path_closed's count when it last closed
};

struct path_group {
    struct mpq_hash_elem hash_el;
    char *key;  // owned copy of the local address text
    unsigned key_len;
    uint8_t enabled;
    uint8_t enabled_path_id;
    zv_list ids;  // path ids as node data values, creation order
};

struct remote_entry {
    struct sockaddr_storage addr;
    int32_t in_use;
};

struct path_manager {
    zv_quic_ctx *engine;
    int32_t next_path_id;
    struct mpq_hash *paths;        // zv_path, key: the 1-byte id
    struct mpq_hash *path_groups;  // path_group, key: the local address text
    int32_t next_remote_index;
    int32_t remote_count;
    remote_entry remotes[PATH_REMOTE_MAX];
    session_looper *owner;
    const zv_engine_hooks *hooks;
    int32_t in_call;  // manager calls running that call out to the connection
    uint8_t clear_pending, destroy_pending;
    mpq_conn *clear_conn;  // what the deferred clear_paths was given
    uint64_t closes;       // paths closed so far (path_closed)
};

path_manager *init_path_mananger(session_looper *owner, zv_quic_ctx *engine, path_manager *pm);
void destroy_path_manager(path_manager *pm);
// 0, or -1 when the table is full.
int add_remote_addr(path_manager *pm, const struct sockaddr_storage *addr);
// 0 when the path has a socket, -1001 otherwise.
int create_path(path_manager *pm, const local_addr_slot *slot,
                const struct sockaddr_storage *remote);
// Path 0 on the next local address after *cursor (-1: the unbound default).
// 0, or -1005 when the cursor ran past the last address (it restarts at -1).
int create_path_default(path_manager *pm, local_addr_table *table, int32_t *cursor);
int create_paths(path_manager *pm, local_addr_table *table);
int remove_paths(path_manager *pm, local_addr_table *table);
// The connection closed the path (its socket went): when every id is handed
// out, the path closed longest ago gives its id to a new address first.
void path_closed(path_manager *pm, zv_path *path);
// Closes and frees every path; ids restart at 0.
void clear_paths(path_manager *pm, mpq_conn *conn);

zv_path *paths_find(path_manager *pm, uint8_t path_id);
path_group *path_group_find(path_manager *pm, const char *text);
int paths_active_count(path_manager *pm, int *with_socket);
uint32_t first_running_path(path_manager *pm);
int is_candidate_path_exist(path_manager *pm, uint8_t path_id);
void add_path_to_path_group(path_manager *pm, zv_path *path);

int compare_sockaddr_storage(const struct sockaddr_storage *a, const struct sockaddr_storage *b);
int compare_sockaddr_storage_noport(const struct sockaddr_storage *a,
                                    const struct sockaddr_storage *b);

// Pinger state of a path: the maps' elements and the reset the manager does
// when it creates or rebuilds a path.
struct zv_awaiting_seq {
    uint16_t sequence;
    uint64_t send_time;  // µs
};
struct zv_reply_seq {
    uint16_t sequence;
};
uint64_t zv_awaiting_sequence_hash(const void *item, uint64_t seed0, uint64_t seed1);
int zv_awaiting_sequence_compare(const void *a, const void *b, void *udata);
uint64_t zv_reply_sequence_hash(const void *item, uint64_t seed0, uint64_t seed1);
int zv_reply_sequence_compare(const void *a, const void *b, void *udata);
void mpq_path_reset_pinger(zv_path *path);
void mpq_path_rtt_stats_on_migration(zv_path_rtt *rtt);
