// The path pinger and the path frames of the full connection: PING requests
// and responses with sequence numbers, the PATHS, CLOSE_PATH and PATH_INFO
// frames, and the path-state moves they cause (enable, suspend, recover,
// close). A path that stops carrying data hands its unacknowledged stream
// data to the path streams use now. Path 0's watch notices when path 0 goes
// dark and when it answers again.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "conn/path_manager.h"
#include "conn/zv_conn.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_time.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "utils/hashmap.h"
#include "utils/net_utils.h"

#define LOG(level, ...) FC_LOG(fc, level, __VA_ARGS__)

/* ---- pinger ---- */

void mpq_set_ping_alarmset(struct mpq_conn *lconn, uint64_t now) {
    struct full_conn *fc = full_conn_of(lconn);
    mpq_alarmset_set(&fc->fc_alset, AL_PING,
                     now + (uint64_t)fc->fc_settings->cfg_ping_period * 1000);
}

// A path built while the connection runs (a link that came back) carries
// nothing until the node answers its pings, and the ping alarm's next round
// may be 7 s away: it rings at the next tick instead, and then every ping
// period while a path waits for its answers.
void fc_ping_new_path(struct full_conn *fc) {
    if (!fc->fc_hsk_done || !mpq_alarmset_is_set(&fc->fc_alset, AL_PING)) return;
    if (fc->fc_alset.as_expiry[AL_PING] > fc->fc_pub.last_tick)
        mpq_alarmset_set(&fc->fc_alset, AL_PING, fc->fc_pub.last_tick);
    fc_ask_for_tick(fc);
}

static void schedule_ping_frame(struct full_conn *fc, uint64_t now) {
    fc->fc_last_ping_sched_ms = now / 1000;
    const int active = fc->fc_pm ? paths_active_count(fc->fc_pm, nullptr) : 0;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w)) {
        const uint8_t p = path->path_id;
        if (!path->socket || p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) continue;
        if (p == 0 && active >= 2) continue;
        if (path->state == PATH_STATE_CLOSED) continue;
        if (p != 0 && path->state == PATH_STATE_DISABLED) {
            path_group *g =
                path_group_find(fc->fc_pm, path->local_text.data ? path->local_text.data : "");
            if (g && g->enabled) continue;
        }
        fc_ctl(fc, p)->sch_flags |= SCH_SEND_PING;
        LOG(MPQ_LOG_DEBUG, "path %d should send ping", (int)p);
    }
    fc_paths_done(&w);
}

static int mpq_should_send_ping(struct full_conn *fc, uint64_t now) {
    LOG(MPQ_LOG_DEBUG,
        "now is %" PRIu64 ", last_ping_send_time is %" PRIu64 ", last_ping_sched_time is %" PRIu64,
        now, fc->fc_last_ping_req_s, fc->fc_last_ping_sched_ms);
    fc->fc_flags |= FC_SEND_PING;
    return 1;
}

void ping_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t now) {
    struct full_conn *fc = static_cast<struct full_conn *>(ctx);
    LOG(MPQ_LOG_DEBUG, "Ping alarm rang: schedule PING frame to be generated");
    if (fc->fc_hsk_done && mpq_should_send_ping(fc, now)) {
        LOG(MPQ_LOG_DEBUG, "tick should send ping");
        while (fc->fc_flags & FC_SEND_PING) {
            schedule_ping_frame(fc, now);
            fc->fc_flags &= ~FC_SEND_PING;
        }
    }
    const uint64_t period = (uint64_t)fc->fc_settings->cfg_ping_period * 1000;
    uint64_t interval =
        fc_sched_mode(fc) == MPQ_SCHED_FAST_SWITCHING ? 2 * period : FC_PING_INTERVAL;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w))
        if (path->state == PATH_STATE_DISABLED || path->state == PATH_STATE_SUSPEND_RTT) {
            interval = period;
            break;
        }
    fc_paths_done(&w);
    const unsigned n_flows = fc->fc_pub.cp_datagrams ? mpq_hash_count(fc->fc_pub.cp_datagrams) : 0;
    if (period && (fc_n_streams(fc) > 1 || n_flows >= 1))
        mpq_alarmset_set(&fc->fc_alset, AL_PING, now + interval);
}

int generate_ping_frame(struct full_conn *fc, struct zv_path *path, uint16_t code, uint16_t seq,
                        uint64_t now) {
    const uint8_t p = path->path_id;
    if (path->state == PATH_STATE_CLOSED || p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return 0;
    struct mpq_packet_out *po = fc_new_sched_packet(fc, p, 5, 1);
    if (!po) {
        LOG(MPQ_LOG_DEBUG, "cannot get writeable packet for PING frame");
        return 0;
    }
    if (code == 1) seq = path->ping_req_counter;
    const int w = fc->fc_conn.cn_pf->pf_gen_ping_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), code, seq);
    if (w < 0) {
        fc_abort(fc, "gen_ping_frame failed");
        return -1;
    }
    if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_PING, (unsigned)w, nullptr) != 0) return -1;
    if (code == 1) {
        if (!fc->fc_asked_since) fc->fc_asked_since = now;
        const struct zv_awaiting_seq a = {seq, now};
        if (path->awaiting_map) hashmap_set(path->awaiting_map, &a);
        ++path->ping_req_counter;
    }
    LOG(MPQ_LOG_DEBUG, "path %d schedule ping frame, code %d, seq %d, time %" PRIu64, (int)p,
        (int)code, (int)seq, now);
    return 0;
}

int check_if_path_ok(const struct zv_path *path) {
    if (!path) return 0;
    uint16_t ring[PATH_SEQ_RING];
    memcpy(ring, path->seq_ring, sizeof(ring));
    zv_quick_sort(ring, PATH_SEQ_RING);
    const unsigned start = (unsigned)path->ring_pos % PATH_SEQ_RING;
    const uint16_t v = ring[start];
    for (unsigned i = 0; i < 10; ++i)
        if (ring[(start + i) % PATH_SEQ_RING] != (uint16_t)(v + i)) return 0;
    return 1;
}

// Sets the state; a path that stops running gives its unacknowledged
// stream data, and the frames that serve the streams, to the path the
// streams use now, so no transfer waits for a path that may never come back.
void fc_set_path_state(struct full_conn *fc, struct zv_path *path, int32_t state) {
    const int32_t old = path->state;
    path->state = state;
    if (old == PATH_STATE_RUNNING && state != PATH_STATE_RUNNING)
        fc_move_frames_off_path(fc, path->path_id);
}

int enable_disabled_path(struct full_conn *fc, struct zv_path *path) {
    LOG(MPQ_LOG_INFO, "%s called, path id %d", "enable_disabled_path", (int)path->path_id);
    if (path->state != PATH_STATE_DISABLED) {
        LOG(MPQ_LOG_ERROR, "path already enabled");
        return -1;
    }
    path->state = PATH_STATE_RUNNING;
    path->high_loss = 0;
    mpq_path_reset_pinger(path);
    if (!fc->fc_pm) return 0;
    path_group *g = path_group_find(fc->fc_pm, path->local_text.data ? path->local_text.data : "");
    if (g) {
        if (g->enabled) {
            path->state = PATH_STATE_DISABLED;
            LOG(MPQ_LOG_ERROR, "pathgroup alreadly enabled");
            return -1;
        }
        g->enabled = 1;
        g->enabled_path_id = path->path_id;
    }
    fc->fc_flags |= FC_SEND_PATHS;
    if (path->path_id < MPQ_MAX_PATHS && fc->fc_path_live[path->path_id])
        fc_ctl(fc, path->path_id)->sch_flags |= SCH_SEND_PATH_INFO;
    return 0;
}

// A path that was silent answers: what it had in flight goes again now and
// its time-outs' back-off is forgotten, so it carries traffic at once
// instead of at its next (long) time-out.
static void path_back(struct full_conn *fc, uint8_t p) {
    if (p < MPQ_MAX_PATHS && fc->fc_path_live[p]) mpq_send_ctl_path_back(fc_ctl(fc, p));
}

unsigned process_ping_frame(struct full_conn *fc, struct mpq_packet_in *pi,
                            const unsigned char *buf, size_t len) {
    uint16_t code = 0, seq = 0;
    const int n = fc->fc_conn.cn_pf->pf_parse_ping_frame(buf, len, &code, &seq);
    if (n < 0) return 0;
    mpq_ev_log_ping_frame_in(FC_CID(fc));
    if (!fc->fc_pm) {
        LOG(MPQ_LOG_ERROR, "path_manager used error %p %d", (void *)fc->fc_pm, (int)pi->pi_path_id);
        return 0;
    }
    const uint8_t p = pi->pi_path_id;
    struct zv_path *path = fc_path_find(fc, p);
    LOG(MPQ_LOG_DEBUG, "path_id %d received PING, state: %d, code is: %d, seq_id is: %d", (int)p,
        path ? (int)path->state : 0, (int)code, (int)seq);
    if (!path) return (unsigned)n;
    if (code == 1) {
        const struct zv_reply_seq r = {seq};
        if (path->reply_map) hashmap_set(path->reply_map, &r);
        fc_ctl(fc, p)->sch_flags |= SCH_SEND_PING_REPLIES;
        LOG(MPQ_LOG_DEBUG, "[PING] path %d received ping req %d and set", (int)p, (int)seq);
    } else if (code == 2) {
        const struct zv_awaiting_seq key = {seq, 0};
        const struct zv_awaiting_seq *a =
            path->awaiting_map
                ? static_cast<const struct zv_awaiting_seq *>(hashmap_get(path->awaiting_map, &key))
                : nullptr;
        if (!a) {
            LOG(MPQ_LOG_ERROR, "path id %d receive ping with unknow code %d or path closed %p",
                (int)p, (int)code, (void *)path->socket);
            return (unsigned)n;
        }
        const uint64_t now = pi->pi_rx_time;
        const uint64_t sent = a->send_time;
        struct mpq_rtt_stats *rtt = &fc->fc_pub.rtt_stats[p];
        if (now < sent + FC_PING_DEADLINE) {
            LOG(MPQ_LOG_DEBUG, "recevied ping rsp and now is before dead line");
            path->seq_ring[(unsigned)path->reply_count % PATH_SEQ_RING] = seq;
            path->stats.rtt = (uint32_t)rtt->srtt;
            mpq_rtt_stats_update(rtt, now - sent, 0);
            LOG(MPQ_LOG_DEBUG,
                "path %d packno %" PRIu64 "; rtt: %" PRIu64 "; delta: %" PRIu64
                "; new srtt: %" PRIu64,
                (int)p, pi->pi_packno, now - sent, now - sent, rtt->srtt);
            ++path->in_time_replies;
            ++path->reply_count;
            path->ring_pos = path->reply_count % PATH_SEQ_RING;
            fc_path_answered(fc, p, now);
            if (path->state > 0 && path->state < PATH_STATE_RUNNING) path_back(fc, p);
        } else {
            LOG(MPQ_LOG_DEBUG, "recevied ping rsp now is after dead line");
            memset(path->seq_ring, 0, sizeof(path->seq_ring));
            path->reply_count = 0;
            path->ring_pos = 0;
        }
        if (path->state > 0 && path->state < PATH_STATE_RUNNING &&
            now < path->suspend_time + FC_RECOVER_WINDOW && check_if_path_ok(path)) {
            path->state = PATH_STATE_RUNNING;
            path->high_loss = 0;
            mpq_path_reset_pinger(path);
            fc->fc_flags |= FC_SEND_PATHS;
            LOG(MPQ_LOG_INFO, "received ping to disable potentially check path %d ok", (int)p);
        }
        if (path->state == PATH_STATE_DISABLED && path->in_time_replies >= 1)
            enable_disabled_path(fc, path);
        if (path->awaiting_map) hashmap_delete(path->awaiting_map, &key);
    }
    return (unsigned)n;
}

/* ---- PATHS ---- */

int mpq_send_paths_frame(struct full_conn *fc, uint8_t s) {
    struct mpq_packet_out *po = fc_new_sched_packet(fc, s, 0, 0);
    if (!po) {
        fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
        return -1;
    }
    struct paths_info info;
    memset(&info, 0, sizeof(info));
    info.max_paths = 255;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w)) {
        if (!path->socket || info.n_paths >= MPQ_MAX_PATHS_ENTRIES) continue;
        uint64_t rtt;
        if (path->state > PATH_STATE_SUSPEND_RTT)
            rtt = path->path_id < MPQ_MAX_PATHS ? fc->fc_pub.rtt_stats[path->path_id].srtt : 0;
        else if (path->state > 30)
            rtt = FC_PATHS_CODE_RTT;
        else
            rtt = FC_PATHS_SUSPEND_RTT;
        LOG(MPQ_LOG_INFO, "path %d state %d remote rtt %d", (int)path->path_id, (int)path->state,
            (int)rtt);
        info.paths[info.n_paths].path_id = path->path_id;
        info.paths[info.n_paths].rtt = rtt;
        ++info.n_paths;
    }
    fc_paths_done(&w);
    const int n = fc->fc_conn.cn_pf->pf_gen_paths_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), &info);
    if (n < 0) {
        fc_abort(fc, "generate paths frame failed");
        return -1;
    }
    return fc_packet_add_frame(fc, s, po, QUIC_FRAME_PATHS, (unsigned)n, nullptr);
}

unsigned process_paths_frame(struct full_conn *fc, struct mpq_packet_in *pi,
                             const unsigned char *buf, size_t len) {
    struct paths_info info;
    const int n = fc->fc_conn.cn_pf->pf_parse_paths_frame(buf, len, &info);
    if (n < 0) return 0;
    LOG(MPQ_LOG_INFO, "path id %d received paths frame, active path cnt %d", (int)pi->pi_path_id,
        (int)info.n_paths);
    const uint64_t now = pi->pi_rx_time;
    // The frame is the node's view of every path at once: the paths it
    // brings back count as candidates when it suspends another, whatever
    // their order in it. Otherwise a path the node gave up would be kept as
    // the only one left, and no later frame would say so again.
    unsigned order[MPQ_MAX_PATHS_ENTRIES], n_order = 0;
    for (int suspending = 0; suspending < 2; ++suspending)
        for (unsigned i = 0; i < info.n_paths; ++i)
            if ((info.paths[i].rtt >= FC_PATHS_SUSPEND_LOSS) == (suspending == 1))
                order[n_order++] = i;
    for (unsigned k = 0; k < n_order; ++k) {
        const uint8_t id = info.paths[order[k]].path_id;
        const uint64_t rtt = info.paths[order[k]].rtt;
        if (id == 0) continue;
        struct zv_path *path = fc_path_find(fc, id);
        if (!path) continue;
        LOG(MPQ_LOG_DEBUG, "received paths frame path %d remote_rtt %" PRIu64, (int)id, rtt);
        if (rtt < FC_PATHS_SUSPEND_LOSS) {
            if (path->state == PATH_STATE_DISABLED) {
                LOG(MPQ_LOG_INFO, "received paths frame flag enable path %d", (int)id);
            } else if (path->state != PATH_STATE_RUNNING) {
                LOG(MPQ_LOG_INFO, "received paths frame to recover path %d", (int)id);
                path->state = PATH_STATE_RUNNING;
                path->high_loss = 0;
                mpq_path_reset_pinger(path);
                path_back(fc, id);
            }
        } else if (path->state >= PATH_STATE_RUNNING) {
            if (!is_candidate_path_exist(fc->fc_pm, id)) {
                LOG(MPQ_LOG_INFO, "received paths frame flag not_available but only one path");
                continue;
            }
            if (rtt <= FC_PATHS_SUSPEND_RTT) {
                path->high_loss = 1;
                LOG(MPQ_LOG_INFO, "received paths frame to forbidden path %d reason high loss",
                    (int)id);
                fc_set_path_state(fc, path, PATH_STATE_SUSPEND_LOSS);
            } else {
                LOG(MPQ_LOG_INFO, "received paths frame to forbidden path %d reason rtt increase",
                    (int)id);
                fc_set_path_state(fc, path, PATH_STATE_SUSPEND_RTT);
            }
            path->suspend_time = now;
            mpq_path_reset_pinger(path);
            if (id < MPQ_MAX_PATHS) mpq_rtt_stats_init(&fc->fc_pub.rtt_stats[id]);
        }
    }
    return (unsigned)n;
}

/* ---- CLOSE_PATH ---- */

// Whether path id was rebuilt since it closed: the node must not be told of
// that close any more, or it would close the path that carries traffic now.
static int path_rebuilt(struct full_conn *fc, uint8_t id) {
    const struct zv_path *path = id < MPQ_MAX_PATHS ? fc_path_find(fc, id) : nullptr;
    return path && path->socket && path->state != PATH_STATE_CLOSED && fc->fc_path_live[id];
}

int mpq_send_close_path_frame(struct full_conn *fc, uint8_t s) {
    int rc = 0;
    size_t i = 0;
    void *item;
    while (fc->fc_closed_paths && hashmap_iter(fc->fc_closed_paths, &i, &item)) {
        const uint8_t id = *static_cast<uint8_t *>(item);
        if (path_rebuilt(fc, id)) continue;
        struct mpq_packet_out *po = fc_new_sched_packet(fc, s, 0, 0);
        if (!po) {
            fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
            continue;
        }
        const int n = fc->fc_conn.cn_pf->pf_gen_close_path_frame(
            po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), id);
        if (n < 0) {
            fc_abort(fc, "generate close path frame failed");
            rc = -1;
            break;
        }
        if (fc_packet_add_frame(fc, s, po, QUIC_FRAME_CLOSE_PATH, (unsigned)n, nullptr) != 0) {
            rc = -1;
            break;
        }
        LOG(MPQ_LOG_INFO, "close_path generate on path_id %u, path %u is closed", (unsigned)s,
            (unsigned)id);
    }
    if (fc->fc_closed_paths) hashmap_clear(fc->fc_closed_paths, false);
    return rc;
}

// A CLOSE_PATH frame may wait long before it leaves (every link down, or
// its path's sends refused) and the path it names may be rebuilt meanwhile:
// such a frame is padded over as its packet leaves. A packet sealed before
// (its send failed) then has other bytes than were sealed under its number:
// the caller has it numbered anew.
unsigned fc_drop_stale_close_paths(struct full_conn *fc, struct mpq_packet_out *po) {
    if (!(po->po_frame_types & QUIC_FTBIT_CLOSE_PATH)) return 0;
    unsigned left = 0, dropped = 0;
    struct packet_out_frec_iter it;
    for (struct frec *f = mpq_pofi_first(&it, po); f; f = mpq_pofi_next(&it)) {
        if (f->fe_frame_type != QUIC_FRAME_CLOSE_PATH) continue;
        uint8_t id = 0;
        if (fc->fc_conn.cn_pf->pf_parse_close_path_frame(po->po_data + f->fe_off, f->fe_len, &id) <
                0 ||
            !path_rebuilt(fc, id)) {
            ++left;
            continue;
        }
        memset(po->po_data + f->fe_off, 0, f->fe_len);
        f->fe_frame_type = QUIC_FRAME_PADDING;
        po->po_frame_types |= QUIC_FTBIT_PADDING;
        ++dropped;
        LOG(MPQ_LOG_INFO, "path %u was rebuilt: its close is not announced", (unsigned)id);
    }
    if (!left) po->po_frame_types &= ~QUIC_FTBIT_CLOSE_PATH;
    return dropped;
}

unsigned process_close_path_frame(struct full_conn *fc, struct mpq_packet_in *,
                                  const unsigned char *buf, size_t len) {
    LOG(MPQ_LOG_DEBUG, "received close path frame");
    uint8_t id = 0;
    const int n = fc->fc_conn.cn_pf->pf_parse_close_path_frame(buf, len, &id);
    LOG(MPQ_LOG_DEBUG, "close_path_frame parsed_len is: %d,", n);
    if (n < 0) {
        fc_abort(fc, "parse close_path_frame failed");
        return 0;
    }
    if (mpq_conn_close_path(&fc->fc_conn, id, 1, 0) != 0) {
        fc_abort(fc, "close path failed");
        return 0;
    }
    return (unsigned)n;
}

/* ---- PATH_INFO ---- */

int mpq_send_path_info_frame(struct full_conn *fc, struct zv_path *path) {
    const uint8_t q = path->path_id;
    struct mpq_packet_out *po = fc_new_sched_packet(fc, q, 0, 0);
    if (!po) {
        fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
        return -1;
    }
    struct path_info info = {q, path->priority, path->local_text.data ? path->local_text.data : "",
                             path->if_name};
    const int n = fc->fc_conn.cn_pf->pf_gen_path_info_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), &info);
    if (n < 0) {
        fc_abort(fc, "generate path info frame failed");
        return -1;
    }
    if (fc_packet_add_frame(fc, q, po, QUIC_FRAME_PATH_INFO, (unsigned)n, nullptr) != 0) return -1;
    LOG(MPQ_LOG_DEBUG, "path id %d send path info frame", (int)q);
    return 0;
}

/* ---- stream data of a path that stops carrying data ---- */

struct copy_ctx {
    const unsigned char *data;
    size_t left;
};

static size_t copy_read(void *ctx, void *buf, size_t len, int *fin) {
    struct copy_ctx *c = static_cast<struct copy_ctx *>(ctx);
    const size_t n = len < c->left ? len : c->left;
    memcpy(buf, c->data, n);
    c->data += n;
    c->left -= n;
    *fin = 0;
    return n;
}

// Writes the STREAM frames of po again on path `to` and notes their streams
// in ids (the caller then takes the frames out of po, so each stream's count
// of packets holding its data moves with them).
struct stream_ids {
    std::vector<uint64_t> ids;
};

static void copy_stream_frames(struct full_conn *fc, struct mpq_packet_out *po, uint8_t to,
                               struct stream_ids *seen) {
    if (!(po->po_frame_types & QUIC_FTBIT_STREAM)) return;
    const struct parse_funcs *pf = fc->fc_conn.cn_pf;
    std::vector<uint64_t> &ids = seen->ids;
    struct packet_out_frec_iter it;
    for (struct frec *f = mpq_pofi_first(&it, po); f; f = mpq_pofi_next(&it)) {
        if (f->fe_frame_type != QUIC_FRAME_STREAM) continue;
        struct mpq_stream *stream = static_cast<struct mpq_stream *>(f->fe_stream);
        if (std::find(ids.begin(), ids.end(), stream->id) == ids.end()) ids.push_back(stream->id);
        if (mpq_stream_is_write_reset(stream)) continue;
        struct stream_frame sf;
        if (pf->pf_parse_stream_frame(po->po_data + f->fe_off, f->fe_len, &sf) < 0) continue;
        // The data may need more room than it took (a frame that ended its
        // packet has no length field): it is cut to what each packet takes.
        const unsigned char *d = sf.data_frame.df_data;
        size_t left = sf.data_frame.df_size;
        uint64_t off = sf.data_frame.df_offset;
        do {
            // Past the congestion window too: the frames leave this packet
            // whatever happens, so they must land somewhere.
            struct mpq_packet_out *dst = fc_get_writeable_packet(fc, to, 16);
            if (!dst && !(fc->fc_flags & FC_ERROR)) dst = fc_new_sched_packet(fc, to, 16, 0);
            if (!dst) {
                fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
                return;
            }
            struct copy_ctx cc = {d, left};
            const int w = pf->pf_gen_stream_frame(
                dst->po_data + dst->po_data_sz, (size_t)(dst->po_n_alloc - dst->po_data_sz),
                stream->id, off, sf.data_frame.df_fin, left, copy_read, &cc);
            if (w < 0) {
                fc_abort(fc, "adding stream to packet failed: %s", strerror(errno));
                return;
            }
            if (mpq_packet_out_add_stream(dst, fc->fc_enpub->enp_mm.malo.frame_rec_arr, stream,
                                          QUIC_FRAME_STREAM, dst->po_data_sz,
                                          (unsigned short)w) != 0) {
                fc_abort(fc, "adding stream to packet failed: %s", strerror(errno));
                return;
            }
            dst->po_data_sz += (uint16_t)w;
            dst->po_frame_types |= QUIC_FTBIT_STREAM;
            dst->po_path_id = to;
            if (dst->po_data_sz == dst->po_n_alloc) dst->po_flags |= PO_STREAM_FULL;
            if (dst->po_flags & PO_SCHED)
                mpq_send_ctl_incr_bytes_scheduled(fc_ctl(fc, to), (unsigned)w);
            const size_t written = left - cc.left;
            LOG(MPQ_LOG_DEBUG,
                "moved %zu bytes of stream %" PRIu64 " at offset %" PRIu64 " to path %d", written,
                stream->id, off, (int)to);
            d += written;
            off += written;
            left -= written;
        } while (left > 0);
    }
}

static void move_stream_frames(struct full_conn *fc, struct mpq_packet_out *po, uint8_t to) {
    struct stream_ids seen;
    copy_stream_frames(fc, po, to, &seen);
    for (uint64_t id : seen.ids) mpq_packet_out_elide_reset_stream_frames(po, id);
}

// Applies `move` to every packet of ctl that was sent and may still carry
// frames to send again: unacknowledged ones (loss-recovery copies and
// poisoned packets aside) and lost ones.
static void move_from_sent_packets(struct full_conn *fc, struct mpq_send_ctl *ctl, uint8_t to,
                                   void (*move)(struct full_conn *, struct mpq_packet_out *,
                                                uint8_t)) {
    struct mpq_packet_out *po;
    TAILQ_FOREACH(po, &ctl->sc_unacked_packets[PNS_APP], po_next)
    if (!(po->po_flags & (PO_LOSS_REC | PO_POISON))) move(fc, po, to);
    TAILQ_FOREACH(po, &ctl->sc_lost_queue, po_next) move(fc, po, to);
}

uint8_t fc_refuge_path(struct full_conn *fc, uint8_t p) {
    const uint8_t to = fc_stream_path(fc);
    if (to != p && to < MPQ_MAX_PATHS && fc->fc_path_live[to]) return to;
    uint8_t found = MPQ_MAX_PATHS;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w))
        if (path->path_id != p && path->path_id < MPQ_MAX_PATHS &&
            fc->fc_path_live[path->path_id] && path->socket && path->state != PATH_STATE_CLOSED) {
            found = path->path_id;
            break;
        }
    fc_paths_done(&w);
    const struct zv_path *path = found < MPQ_MAX_PATHS ? fc_path_find(fc, found) : nullptr;
    if (path && path->state != PATH_STATE_RUNNING && !fc->fc_path_refuge[found]) {
        fc->fc_path_refuge[found] = 1;
        LOG(MPQ_LOG_INFO, "no running path takes what path %d holds: path %d keeps it", (int)p,
            (int)found);
    }
    return found;
}

void fc_leave_refuges(struct full_conn *fc, uint8_t stream_path) {
    if (stream_path >= MPQ_MAX_PATHS || !fc->fc_path_live[stream_path]) return;
    const struct zv_path *to = fc_path_find(fc, stream_path);
    if (!to || !to->socket || to->state != PATH_STATE_RUNNING) return;
    for (uint8_t q = 0; q < MPQ_MAX_PATHS; ++q) {
        if (!fc->fc_path_refuge[q]) continue;
        fc->fc_path_refuge[q] = 0;
        const struct zv_path *path = fc_path_find(fc, q);
        if (q == stream_path || !fc->fc_path_live[q] || (path && path->state == PATH_STATE_RUNNING))
            continue;  // it runs itself now, or holds nothing any more
        LOG(MPQ_LOG_INFO, "path %d runs: what path %d kept goes there", (int)stream_path, (int)q);
        fc_move_frames_off_path(fc, q);
    }
}

void fc_move_stream_data_off_path(struct full_conn *fc, uint8_t p) {
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return;
    const uint8_t to = fc_refuge_path(fc, p);
    if (to >= MPQ_MAX_PATHS) return;
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    move_from_sent_packets(fc, ctl, to, move_stream_frames);
    struct mpq_packet_out *po;
    // What waits to be sent there leaves on the stream path as well: a path
    // that stopped running may never deliver it.
    struct stream_ids seen;
    TAILQ_FOREACH(po, &ctl->sc_sched_queue, po_next) copy_stream_frames(fc, po, to, &seen);
    for (unsigned i = 0; i < 2; ++i)
        TAILQ_FOREACH(po, &ctl->sc_buffered_packets[i].bpq_packets, po_next)
    copy_stream_frames(fc, po, to, &seen);
    for (uint64_t id : seen.ids) mpq_send_ctl_elide_stream_frames(ctl, id);
}

/* ---- the other frames a path holds ---- */

// Frames besides STREAM that mean the same on any path: those that serve the
// streams, and the connection's own (GOAWAY and the path frames, which name
// their paths).
#define FC_MOVABLE_FRAMES                                                                        \
    (QUIC_FTBIT_RST_STREAM | QUIC_FTBIT_WINDOW_UPDATE | QUIC_FTBIT_BLOCKED | QUIC_FTBIT_GOAWAY | \
     QUIC_FTBIT_CLOSE_PATH | QUIC_FTBIT_PATHS | QUIC_FTBIT_PATH_INFO)

// Writes the movable frames of po again, byte for byte, on path `to`; the
// caller then takes them out of po. A RST_STREAM frame keeps its stream in
// its record, so the stream's count of packets holding its frames moves with
// it.
static void copy_other_frames(struct full_conn *fc, struct mpq_packet_out *po, uint8_t to) {
    if (!(po->po_frame_types & FC_MOVABLE_FRAMES)) return;
    struct packet_out_frec_iter it;
    for (struct frec *f = mpq_pofi_first(&it, po); f; f = mpq_pofi_next(&it)) {
        if (!((1u << f->fe_frame_type) & FC_MOVABLE_FRAMES)) continue;
        // Past the congestion window too, as for the stream data.
        struct mpq_packet_out *dst = fc_get_writeable_packet(fc, to, f->fe_len);
        if (!dst && !(fc->fc_flags & FC_ERROR)) dst = fc_new_sched_packet(fc, to, f->fe_len, 0);
        if (!dst) {
            fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
            return;
        }
        memcpy(dst->po_data + dst->po_data_sz, po->po_data + f->fe_off, f->fe_len);
        if (fc_packet_add_frame(fc, to, dst, f->fe_frame_type, f->fe_len, f->fe_stream) != 0)
            return;
        LOG(MPQ_LOG_DEBUG, "moved %s frame of packet #%" PRIu64 " to path %d",
            frame_type_2_str[f->fe_frame_type], po->po_packno, (int)to);
    }
}

static void move_other_frames(struct full_conn *fc, struct mpq_packet_out *po, uint8_t to) {
    copy_other_frames(fc, po, to);
    mpq_packet_out_cut_frames(po, FC_MOVABLE_FRAMES);
}

// Window updates that were written but will never leave: every stream that
// still reads, and the connection, write a fresh one on the next path that
// sends, so no sender stays blocked at an offset this side has passed.
void fc_windows_lost(struct full_conn *fc) {
    fc->fc_flags |= FC_SEND_WUF;
    struct mpq_hash *all = fc->fc_pub.cp_all_streams;
    if (!all) return;
    struct mpq_hash_elem *saved = mpq_hash_get_next(all);  // a caller may be walking it
    for (struct mpq_hash_elem *el = mpq_hash_first(all); el; el = mpq_hash_next(all)) {
        auto *stream = static_cast<struct mpq_stream *>(el->qhe_value);
        if (!(stream->stream_flags &
              (STREAM_U_READ_DONE | STREAM_GOT_FIN | STREAM_GOT_RST | STREAM_FINISHED)))
            mpq_stream_peer_blocked_gquic(stream);
    }
    mpq_hash_set_next(all, saved);
    fc_ask_for_tick(fc);
}

void fc_rescue_packet(struct full_conn *fc, struct mpq_packet_out *po) {
    const uint8_t to = fc_refuge_path(fc, po->po_path_id);
    if (to < MPQ_MAX_PATHS) {
        LOG(MPQ_LOG_INFO, "packet #%" PRIu64 " of closed path %d: its frames go on path %d",
            po->po_packno, (int)po->po_path_id, (int)to);
        move_stream_frames(fc, po, to);
        move_other_frames(fc, po, to);
        fc_ask_for_tick(fc);
        return;
    }
    if (po->po_frame_types & (QUIC_FTBIT_STREAM | FC_MOVABLE_FRAMES))
        LOG(MPQ_LOG_WARN, "packet #%" PRIu64 " of closed path %d: no path to take its frames",
            po->po_packno, (int)po->po_path_id);
    if (po->po_frame_types & QUIC_FTBIT_WINDOW_UPDATE) fc_windows_lost(fc);
}

void fc_move_frames_off_path(struct full_conn *fc, uint8_t p) {
    fc_move_stream_data_off_path(fc, p);
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return;
    const uint8_t to = fc_refuge_path(fc, p);
    if (to >= MPQ_MAX_PATHS) {
        // Nowhere to go: what the path holds goes with it.
        fc_windows_lost(fc);
        return;
    }
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    move_from_sent_packets(fc, ctl, to, move_other_frames);
    mpq_send_ctl_drop_spent_lost(ctl);
    struct mpq_packet_out *po;
    // What waits to be sent there too: behind a full congestion window on a
    // path nobody answers, it would leave only with the time-outs' allowance.
    TAILQ_FOREACH(po, &ctl->sc_sched_queue, po_next) copy_other_frames(fc, po, to);
    for (unsigned i = 0; i < 2; ++i)
        TAILQ_FOREACH(po, &ctl->sc_buffered_packets[i].bpq_packets, po_next)
    copy_other_frames(fc, po, to);
    mpq_send_ctl_cut_unsent_frames(ctl, FC_MOVABLE_FRAMES);
}

void fc_move_lost_frames_off_path(struct full_conn *fc, uint8_t p) {
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return;
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    if (TAILQ_EMPTY(&ctl->sc_lost_queue)) return;
    const uint8_t to = fc_stream_path(fc);
    if (to == p || !fc->fc_path_live[to]) return;
    struct mpq_packet_out *po;
    TAILQ_FOREACH(po, &ctl->sc_lost_queue, po_next) {
        move_stream_frames(fc, po, to);
        move_other_frames(fc, po, to);
    }
    mpq_send_ctl_drop_spent_lost(ctl);
}

/* ---- path 0's watch ---- */

// Path 0 carries the control stream and, when its route fails (a Wi-Fi that
// is connected but carries nothing), nothing tells the client: the access
// node never suspends path 0. So the client watches it: when its
// retransmittable packets go unanswered for the silence time while another
// running path answers, path 0 counts as dark; what it holds goes to the
// stream path, the control stream writes there, and path 0 is probed until
// it answers again.
//
// The silence time is the setting (600 ms by default) plus four smoothed
// RTTs of path 0. 600 ms is the silence after which the access node gives
// up on a data path, so a dark path 0 is left about as fast as a dark data
// path; the RTT share lets a slow but healthy path 0 answer, even after it
// lost a packet and the tail-loss probe went out (about two RTTs more),
// before it is judged.
static uint64_t path0_silence(const struct full_conn *fc) {
    return (uint64_t)fc->fc_settings->cfg_path0_silence * 1000 + 4 * fc->fc_pub.rtt_stats[0].srtt;
}

void fc_path_answered(struct full_conn *fc, uint8_t p, uint64_t when) {
    if (p < MPQ_MAX_PATHS && when > fc->fc_path_answered[p]) fc->fc_path_answered[p] = when;
    fc->fc_asked_since = 0;
}

// When path 0's oldest retransmittable packet still waiting for an answer
// was sent (`now` for one lost and not sent again yet); 0 for none.
static uint64_t path0_oldest_unanswered(struct full_conn *fc, uint64_t now) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, 0);
    const struct mpq_packet_out *po;
    TAILQ_FOREACH(po, &ctl->sc_unacked_packets[PNS_APP], po_next)
    if (!(po->po_flags & (PO_LOSS_REC | PO_POISON)) && (po->po_frame_types & ctl->sc_retx_frames))
        return po->po_sent;
    TAILQ_FOREACH(po, &ctl->sc_lost_queue, po_next)
    if (po->po_frame_types & ctl->sc_retx_frames) return now;
    TAILQ_FOREACH(po, &ctl->sc_sched_queue, po_next)
    if ((po->po_flags & PO_RESENDING) && (po->po_frame_types & ctl->sc_retx_frames)) return now;
    return 0;
}

// A running path besides 0 that answered after `since`, or -1.
static int answered_since(struct full_conn *fc, uint64_t since) {
    int id = -1;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w))
        if (path->path_id != 0 && path->path_id < MPQ_MAX_PATHS && path->socket &&
            path->state == PATH_STATE_RUNNING && fc->fc_path_answered[path->path_id] > since) {
            id = path->path_id;
            break;
        }
    fc_paths_done(&w);
    return id;
}

// Pings every running path, path 0 too: the answers show which paths work.
static void probe_running_paths(struct full_conn *fc, uint64_t now) {
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w))
        if (path->path_id < MPQ_MAX_PATHS && fc->fc_path_live[path->path_id] && path->socket &&
            path->state == PATH_STATE_RUNNING)
            fc_ctl(fc, path->path_id)->sch_flags |= SCH_SEND_PING;
    fc_paths_done(&w);
    fc->fc_p0_probed = now;
}

void fc_watch_path0(struct full_conn *fc, uint64_t now) {
    mpq_alarmset_unset(&fc->fc_alset, AL_PATH0_WATCH);
    const int on = fc->fc_settings->cfg_path0_silence && fc->fc_hsk_done && fc->fc_path_live[0];
    const uint8_t to = fc_stream_path(fc);
    const uint64_t silence = path0_silence(fc);
    if (fc_path0_dark(fc)) {
        // Back when it answered since, or when no other path is left.
        if (on && to != 0 && fc->fc_path_answered[0] <= fc->fc_p0_dark_since) {
            if (now >= fc->fc_p0_probed + silence) {
                fc_ctl(fc, 0)->sch_flags |= SCH_SEND_PING;
                fc->fc_p0_probed = now;
            }
            mpq_alarmset_set(&fc->fc_alset, AL_PATH0_WATCH, fc->fc_p0_probed + silence);
            return;
        }
        fc->fc_pub.cp_flags &= ~CP_PATH0_DARK;
        fc->fc_p0_unanswered_since = 0;
        LOG(MPQ_LOG_INFO, "path 0 %s: the control stream goes back to it",
            to != 0 ? "answers again" : "is the only path left");
        path_back(fc, 0);
        // The control stream may have waited for a path to write on.
        fc_ask_for_tick(fc);
    }
    if (!on || to == 0) {
        fc->fc_p0_unanswered_since = 0;
        return;
    }
    const uint64_t oldest = path0_oldest_unanswered(fc, now);
    if (!oldest) {
        fc->fc_p0_unanswered_since = 0;
        return;
    }
    if (!fc->fc_p0_unanswered_since) fc->fc_p0_unanswered_since = oldest;
    const uint64_t since = std::max(fc->fc_p0_unanswered_since, fc->fc_path_answered[0]);
    if (now <= since + silence) {
        mpq_alarmset_set(&fc->fc_alset, AL_PATH0_WATCH, since + silence);
        return;
    }
    const int other = answered_since(fc, since);
    if (other >= 0) {
        fc->fc_pub.cp_flags |= CP_PATH0_DARK;
        fc->fc_p0_dark_since = now;
        fc->fc_p0_probed = now;
        LOG(MPQ_LOG_INFO,
            "path 0 is dark: unanswered for %" PRIu64 " ms while path %d answers; "
            "its frames and the control stream go on path %d",
            (now - since) / 1000, other, (int)to);
        fc_move_frames_off_path(fc, 0);
        mpq_alarmset_set(&fc->fc_alset, AL_PATH0_WATCH, now + silence);
        return;
    }
    // Nothing answered meanwhile (an idle connection): ask every path.
    if (now >= fc->fc_p0_probed + silence) probe_running_paths(fc, now);
    mpq_alarmset_set(&fc->fc_alset, AL_PATH0_WATCH, fc->fc_p0_probed + silence);
}

void path0_watch_alarm(enum alarm_id, void *ctx, uint64_t, uint64_t now) {
    fc_watch_path0(static_cast<struct full_conn *>(ctx), now);
}
