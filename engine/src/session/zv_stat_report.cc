/*
 * Builds a statistics sample of a session's paths and hands it, as JSON text, to the profile's
 * statistics callback. zv_take_sample walks the path hash, adds each path's byte totals to the
 * session's, and copies each open path's counters and addresses into a path sample. It then zeroes
 * that path's interval counters, so the next sample counts only what came after. zv_sample_json
 * turns a sample into the JSON object. stat_user_callback either posts the sample to the profile's
 * stat loop, with free_zv_sample as its free function, or runs the callback on the calling thread
 * and frees the sample itself.
 */
#include "session/zv_stat_report.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpq/support/mpq_hash.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"
#include "zv_api_internal.h"

// cid must hold at least 8 bytes; they are read in host byte order, and memcpy avoids an unaligned
// load.
uint64_t cid_to_uint64(const uint8_t *cid) {
    uint64_t v;
    memcpy(&v, cid, sizeof v);
    return v;
}

// This is the free function of the sample's path list, hence the void pointer. The zones are
// string literals and are not freed.
void free_zv_path_sample(void *p) {
    zv_path_sample *ps = (zv_path_sample *)p;
    if (!ps) return;
    free(ps->local_ip);
    free(ps->remote_ip);
    free(ps->nic);
    free(ps);
}

void free_sample(zv_sample *s) {
    if (!s) return;
    free_list(&s->paths);
    free(s);
}

// This is the message free function for a posted sample; clearing data leaves the message no
// pointer to freed memory.
void free_zv_sample(message_body_t *message) {
    if (!message) return;
    free_sample((zv_sample *)message->data);
    message->data = nullptr;
}

static char *dup_text(const char *s) { return strdup(s ? s : ""); }

zv_sample *zv_take_sample(struct mpq_hash *paths, uint64_t session_id, uint32_t scheduler,
                          int64_t col_time) {
    zv_sample *s = (zv_sample *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->session_id = session_id;
    s->scheduler = scheduler;
    s->col_time = col_time;
    init_list(&s->paths);
    if (!paths) return s;

    struct mpq_hash_elem *saved = mpq_hash_get_next(paths);
    for (struct mpq_hash_elem *el = mpq_hash_first(paths); el; el = mpq_hash_next(paths)) {
        zv_path *path = (zv_path *)el->qhe_value;
        if (!path) continue;
        // A closed path's bytes stay in the session's totals: they never go
        // down when a link goes away.
        s->total_recv_bytes += path->stats.total_recv_bytes;
        s->total_sent_bytes += path->stats.total_sent_bytes;
        // A closed path (no socket) adds to the totals but gets no path sample.
        if (!path->socket) continue;  // closed
        zv_path_sample *ps = (zv_path_sample *)calloc(1, sizeof *ps);
        // On an allocation failure the walk stops: the sample keeps the paths taken so far, and
        // its totals count only the paths visited.
        if (!ps) break;
        ps->stats = path->stats;
        ps->stats.path_id = path->path_id;
        // Reported 1000 times coarser than the path keeps it: 25000 becomes 25.
        ps->stats.rtt = path->stats.rtt / 1000;
        // addr2ip reuses its buffer: copy before the next call.
        ps->local_ip = dup_text(addr2ip((const struct sockaddr *)&path->local_addr));
        ps->local_port = add2port((const struct sockaddr *)&path->local_addr);
        ps->remote_ip = dup_text(addr2ip((const struct sockaddr *)&path->remote_addr));
        ps->remote_port = add2port((const struct sockaddr *)&path->remote_addr);
        ps->local_zone = "udp";
        ps->remote_zone = "udp";
        // if_name may lack a terminator, so strndup is bounded by the array's size.
        ps->nic = strndup(path->if_name, sizeof path->if_name);
        ps->state = path->state;
        if (!ps->local_ip || !ps->remote_ip || !ps->nic) {
            free_zv_path_sample(ps);
            break;
        }
        zv_path_stats &st = path->stats;
        st.recv_packets = st.sent_packets = st.recv_bytes = st.sent_bytes = 0;
        st.recv_datagram_packets = st.sent_datagram_packets = 0;
        st.recv_datagram_bytes = st.sent_datagram_bytes = 0;
        st.recv_stream_packets = st.sent_stream_packets = 0;
        st.recv_stream_bytes = st.sent_stream_bytes = 0;
        // Added at the head, so the list holds the paths in reverse walk order.
        add_head(&s->paths, ps, free_zv_path_sample);
    }
    mpq_hash_set_next(paths, saved);
    return s;
}

static cJSON *endpoint(const char *ip, int32_t port, const char *zone) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "IP", ip);
    cJSON_AddNumberToObject(o, "Port", port);
    cJSON_AddStringToObject(o, "Zone", zone);
    return o;
}

// s must not be null. The caller owns the returned text and frees it with cJSON_free.
char *zv_sample_json(const zv_sample *s) {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "SessionId", (double)s->session_id);
    cJSON_AddNumberToObject(root, "Scheduler", s->scheduler);
    cJSON *samples = cJSON_AddObjectToObject(root, "PathSamples");
    for (int i = 0; samples && i < list_size(&s->paths); i++) {
        const zv_path_sample *ps = (const zv_path_sample *)get(&s->paths, i);
        const zv_path_stats &st = ps->stats;
        cJSON *p = cJSON_CreateObject();
        const struct {
            const char *key;
            double value;
        } numbers[] = {
            {"PathID", (double)st.path_id},
            {"RxPackets", (double)st.recv_packets},
            {"TxPackets", (double)st.sent_packets},
            {"RxBytes", (double)st.recv_bytes},
            {"TxBytes", (double)st.sent_bytes},
            {"RxDgPackets", (double)st.recv_datagram_packets},
            {"TxDgPackets", (double)st.sent_datagram_packets},
            {"RxDgBytes", (double)st.recv_datagram_bytes},
            {"TxDgBytes", (double)st.sent_datagram_bytes},
            {"RxStPackets", (double)st.recv_stream_packets},
            {"TxStPackets", (double)st.sent_stream_packets},
            {"RxStBytes", (double)st.recv_stream_bytes},
            {"TxStBytes", (double)st.sent_stream_bytes},
            {"Lost", (double)st.lost},
            {"RTT", (double)(int32_t)st.rtt},
            {"TotalRxBytes", (double)st.total_recv_bytes},
            {"TotalTxBytes", (double)st.total_sent_bytes},
        };
        for (const auto &n : numbers) cJSON_AddNumberToObject(p, n.key, n.value);
        cJSON_AddStringToObject(p, "Nic", ps->nic);
        cJSON_AddNumberToObject(p, "State", ps->state);
        cJSON_AddItemToObject(p, "Src", endpoint(ps->local_ip, ps->local_port, ps->local_zone));
        cJSON_AddItemToObject(p, "Dst", endpoint(ps->remote_ip, ps->remote_port, ps->remote_zone));
        // snprintf truncates the key to 7 characters, which holds ids up to 9999999.
        char name[8];
        snprintf(name, sizeof name, "%d", st.path_id);
        cJSON_AddItemToObject(samples, name, p);
    }
    cJSON_AddNumberToObject(root, "TotalRxBytes", (double)s->total_recv_bytes);
    cJSON_AddNumberToObject(root, "TotalTxBytes", (double)s->total_sent_bytes);
    cJSON_AddNumberToObject(root, "ColTime", (double)s->col_time);
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

// The callback runs on the calling thread; the sample is not freed here, and the result is 0 in
// every case.
int sync_stat_callback(zv_sample *sample) {
    zv_stat_callback cb = g_profile.stat_callback.load();
    if (!cb || !sample) return 0;
    char *text = zv_sample_json(sample);
    if (!text) return 0;
    cb(g_profile.acc_context, text, (int)strlen(text));
    cJSON_free(text);
    return 0;
}

static void stat_on_loop(void *data) { sync_stat_callback((zv_sample *)data); }

void stat_user_callback(zv_sample *sample) {
    if (!sample) return;
    if (!g_profile.stat_callback.load()) {
        free_sample(sample);
        return;
    }
    // When the post fails, nothing else will free the sample, so it is freed here.
    if (g_profile.stat_loop) {
        if (async_message_notify(g_profile.stat_loop, stat_on_loop, free_zv_sample, sample,
                                 nullptr))
            return;
        free_sample(sample);
        return;
    }
    sync_stat_callback(sample);
    free_sample(sample);
}
