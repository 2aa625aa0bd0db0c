// The full connection's tick: per path, the saved ACK, alarms, read events
// and every frame the path carries; the scheduling modes that decide which
// paths carry datagrams and the path frames; packet hand-out path by path,
// least recently served first.
#include <cinttypes>
#include <cstring>

#include "conn/path_manager.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_time.h"
#include "utils/hashmap.h"

// Expands to FC_LOG with the local fc, so every function that logs needs a variable of that name
// in scope.
#define LOG(level, ...) FC_LOG(fc, level, __VA_ARGS__)

/* ---- scheduling ---- */

int write_is_possible(struct full_conn *fc, uint8_t p) {
    // Writable means the path exists, runs, has an id below MPQ_MAX_PATHS and a live controller.
    // Then either the last scheduled packet still has more than 10 free bytes for another frame
    // (1252 allocated and 1240 used leaves 12, enough), or the send controller allows a new
    // packet.
    struct zv_path *path = fc_path_find(fc, p);
    if (!path || path->state != PATH_STATE_RUNNING || p >= MPQ_MAX_PATHS || !fc->fc_path_live[p])
        return 0;
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    const struct mpq_packet_out *last = TAILQ_LAST(&ctl->sc_sched_queue, mpq_packets_tailq);
    if (last && (uint16_t)(last->po_n_alloc - last->po_data_sz) > 10) return 1;
    return mpq_send_ctl_can_send(ctl);
}

// A path's RTT for fast switching: its latest RTT when that is below the
// smoothed one, else the smoothed one.
static uint64_t fs_rtt(const struct full_conn *fc, uint8_t p) {
    const struct mpq_rtt_stats *r = &fc->fc_pub.rtt_stats[p];
    return r->latest_rtt < r->srtt ? r->latest_rtt : r->srtt;
}

// No path to write on: the first attempt of a run is logged, the others
// counted.
#define NOWRITE_LOG(...)                                                     \
    do {                                                                     \
        if (fc->fc_nowrite_attempts++ == 0) LOG(MPQ_LOG_ERROR, __VA_ARGS__); \
    } while (0)

// Ends a run of failed selections: it logs the run's count once and resets it, so the next failure
// is logged again. It passes p through, so callers can return its result.
static int wrote_again(struct full_conn *fc, int p) {
    if (fc->fc_nowrite_attempts) {
        LOG(MPQ_LOG_ERROR, "path %d can write again after %" PRIu64 " attempts on no path", p,
            fc->fc_nowrite_attempts);
        fc->fc_nowrite_attempts = 0;
    }
    return p;
}

// Picks the one path that carries datagrams and path frames in fast switching, or -1 when it
// cannot write. With several running paths it keeps the previous choice while that path still runs
// and is fast enough, and otherwise moves to the path with the lowest RTT, counting each switch.
int mpq_path_select_fast_switching(struct full_conn *fc, uint8_t running) {
    struct sched_record *s = fc->fc_sched;
    // With at most one running path, the path manager's first running path is used as it is, path
    // 0 included, with no RTT comparison; (uint32_t)-1 stands for none.
    if (running <= 1) {
        const uint32_t p = fc->fc_pm ? first_running_path(fc->fc_pm) : (uint32_t)-1;
        if (p == (uint32_t)-1 || p >= MPQ_MAX_PATHS) return -1;
        if (write_is_possible(fc, (uint8_t)p)) return wrote_again(fc, (int)p);
        NOWRITE_LOG("only on path but path %d can not write", (int)p);
        return -1;
    }
    int lowest = -1;
    uint64_t lowest_rtt = 0;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w)) {
        // Path 0 and paths in states up to PATH_STATE_SUSPEND_RTT, by enum order, never compete on
        // RTT.
        if (path->path_id == 0 || path->path_id >= MPQ_MAX_PATHS ||
            path->state <= PATH_STATE_SUSPEND_RTT)
            continue;
        const uint64_t rtt = fs_rtt(fc, path->path_id);
        // A candidate whose RTT is 0 is replaced by the next eligible path, whatever that path's
        // RTT. Otherwise only a strictly lower RTT wins, so on a tie the path met first stays.
        if (lowest < 0 || lowest_rtt == 0 || rtt < lowest_rtt) {
            lowest = path->path_id;
            lowest_rtt = rtt;
        }
    }
    fc_paths_done(&w);
    if (lowest < 0) {
        NOWRITE_LOG("lower_rtt_path is -1");
        return -1;
    }
    // The previous choice stays the reference only while it still runs; otherwise the comparison
    // starts from the lowest-RTT path.
    int cur = lowest;
    if (s->sched_path != 0) {
        struct zv_path *sp = fc_path_find(fc, s->sched_path);
        if (sp && sp->state == PATH_STATE_RUNNING) cur = s->sched_path;
    }
    const uint64_t c = fs_rtt(fc, (uint8_t)cur);
    int chosen;
    // The current path is kept while its RTT is under FC_FS_KEEP_RTT. It is also kept when it is
    // within FC_FS_KEEP_RTT of the lowest and below 1.5 times the lowest, computed in double and
    // truncated. With the lowest at 40000 and the current at 55000, the limit is 60000 and the gap
    // 15000, so the current path stays if 15000 is within FC_FS_KEEP_RTT.
    if (c < FC_FS_KEEP_RTT || cur == lowest) {
        chosen = cur;
    } else {
        const uint64_t l = fs_rtt(fc, (uint8_t)lowest);
        const uint64_t limit = (uint64_t)((double)l * 1.5);
        chosen = (c - l <= FC_FS_KEEP_RTT && c < limit) ? cur : lowest;
    }
    // A chosen path that cannot write gives -1 without recording the switch, so sched_path keeps
    // its old value for the next tick.
    if (!write_is_possible(fc, (uint8_t)chosen)) {
        if (c < FC_FS_KEEP_RTT)
            NOWRITE_LOG("dynamic switch but selected_path %d can not write", chosen);
        else
            NOWRITE_LOG("selected_path %d can not write", chosen);
        return -1;
    }
    // cp_sched_path publishes the choice to fc_stream_path, which moves stream data to the same
    // path.
    if (chosen != s->sched_path) {
        ++s->sched_switches;
        s->sched_path = (uint8_t)chosen;
        fc->fc_pub.cp_sched_path = (uint8_t)chosen;
    }
    return wrote_again(fc, chosen);
}

// Only fast switching selects a path; the other modes get -1, and is_sending_path decides for them
// without it.
int mpq_select_send_path(struct full_conn *fc, int running) {
    if (fc_sched_mode(fc) == MPQ_SCHED_FAST_SWITCHING)
        return mpq_path_select_fast_switching(fc, (uint8_t)running);
    return -1;
}

// Stream data goes where fast switching sends (the path it chose, while
// that one runs), so the transfers move to the faster link with the
// datagrams; otherwise, and before fast switching chose, on the first
// running non-zero path, else on path 0.
uint8_t fc_stream_path(struct full_conn *fc) {
    // The fallback takes the first qualifying path in walk order and returns 0 when none
    // qualifies, without checking path 0 itself.
    const uint8_t chosen = fc->fc_pub.cp_sched_path;
    if (fc_sched_mode(fc) == MPQ_SCHED_FAST_SWITCHING && chosen != 0 && chosen < MPQ_MAX_PATHS &&
        fc->fc_path_live[chosen]) {
        const struct zv_path *path = fc_path_find(fc, chosen);
        if (path && path->socket && path->state == PATH_STATE_RUNNING) return chosen;
    }
    uint8_t id = 0;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w))
        if (path->socket && path->path_id != 0 && path->path_id < MPQ_MAX_PATHS &&
            path->state == PATH_STATE_RUNNING) {
            id = path->path_id;
            break;
        }
    fc_paths_done(&w);
    return id;
}

// Frames of every stream but the control stream go on stream_path. Control frames go on path 0
// while it has a socket, or when there is no path manager at all, unless path 0 is dark.
uint8_t fc_frame_path(struct full_conn *fc, const struct mpq_stream *stream, uint8_t stream_path) {
    if (stream->sm_dial.kind != MPQ_STREAM_KIND_CONTROL || fc_path0_dark(fc)) return stream_path;
    // Path 0 closed with its link: the control stream writes on the stream
    // path until path 0 is rebuilt.
    const struct zv_path *p0 = fc_path_find(fc, 0);
    if (!fc->fc_pm || (p0 && p0->socket)) return 0;
    return stream_path;
}

// Whether path p carries datagrams and the path frames in this tick. Bonding
// (mode 0) sends them where the stream frames go, so UDP traffic and path
// announcements are never dropped for want of a path.
static int is_sending_path(struct full_conn *fc, uint8_t p, int active, int selected,
                           uint8_t stream_path) {
    // In redundant mode, one active path lets every path send, path 0 included; two or more let
    // only the non-zero paths send; with none, no path sends. In fast switching only the selected
    // path sends, and none does when the selection gave -1.
    switch (fc_sched_mode(fc)) {
        case MPQ_SCHED_REDUNDANT:
            return (active == 1 && p == 0) || (active >= 1 && p != 0);
        case MPQ_SCHED_FAST_SWITCHING:
            return selected != -1 && selected == p;
        default:
            return p == stream_path;
    }
}

/* ---- frame writers of the tick ---- */

static int generate_wuf_conn(struct full_conn *fc, uint8_t p) {
    // The 13 bytes asked for fit a gQUIC WINDOW_UPDATE (type, 4-byte stream id, 8-byte offset);
    // stream id 0 makes it connection level. FC_SEND_WUF is cleared only after the frame is in a
    // packet, so a failure leaves it set for the next tick.
    struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, 13);
    if (!po) return -1;
    const uint64_t off = mpq_cfcw_get_fc_recv_off(&fc->fc_pub.cfcw);
    const int w = fc->fc_conn.cn_pf->pf_gen_window_update_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), 0, off);
    if (w < 0) {
        fc_abort(fc, "gen_window_update_frame failed");
        return -1;
    }
    if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_WINDOW_UPDATE, (unsigned)w, nullptr) != 0)
        return -1;
    fc->fc_flags &= ~FC_SEND_WUF;
    LOG(MPQ_LOG_DEBUG, "wrote connection WUF: offset 0x%" PRIX64, off);
    return 0;
}

// Writes a connection-level BLOCKED (stream id 0) in 5 bytes. CP_SEND_BLOCKED stays set when no
// packet or frame could be had, so the frame is tried again later.
static int generate_blocked_frame(struct full_conn *fc, uint8_t p) {
    struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, 5);
    if (!po) return -1;
    const int w = fc->fc_conn.cn_pf->pf_gen_blocked_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), 0);
    if (w < 0) {
        fc_abort(fc, "gen_blocked_frame failed");
        return -1;
    }
    if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_BLOCKED, (unsigned)w, nullptr) != 0) return -1;
    fc->fc_pub.cp_flags &= ~CP_SEND_BLOCKED;
    return 0;
}

// Each pending peer sequence gets a type-2 ping carrying that sequence. An immediate close returns
// before the map is cleared and the flag dropped, so the replies stay pending. Otherwise the flag
// is cleared even when the path has no reply map.
static void write_ping_replies(struct full_conn *fc, struct zv_path *path, uint64_t now) {
    if (path->reply_map) {
        size_t i = 0;
        void *item;
        while (hashmap_iter(path->reply_map, &i, &item)) {
            const uint16_t seq = static_cast<struct zv_reply_seq *>(item)->sequence;
            LOG(MPQ_LOG_DEBUG, "[PING] path %d generate ping res %d", (int)path->path_id, (int)seq);
            generate_ping_frame(fc, path, 2, seq, now);
            if (fc_immediate_close(fc)) return;
        }
        hashmap_clear(path->reply_map, false);
    }
    fc_ctl(fc, path->path_id)->sch_flags &= ~SCH_SEND_PING_REPLIES;
}

// The pings due on the path: answers to the peer's, then its own request.
static void write_pings(struct full_conn *fc, struct zv_path *path, uint64_t now) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, path->path_id);
    if (ctl->sch_flags & SCH_SEND_PING_REPLIES) {
        write_ping_replies(fc, path, now);
        if (fc_immediate_close(fc)) return;
    }
    if (ctl->sch_flags & SCH_SEND_PING) {
        generate_ping_frame(fc, path, 1, 0, now);
        ctl->sch_flags &= ~SCH_SEND_PING;
        // The request time is stored as now divided by 1000000, truncated: 5400000 becomes 5.
        fc->fc_last_ping_req_s = now / 1000000;
    }
}

/* ---- tick ---- */

unsigned full_conn_ci_tick(struct mpq_conn *lconn, uint64_t now) {
    struct full_conn *fc = full_conn_of(lconn);
    ++fc->fc_stats.n_ticks;
    fc->fc_pub.last_tick = now;
    // An immediate close is handled before anything else. The tick returns at once only when that
    // yields TICK_CLOSE, and goes on otherwise.
    if (fc_immediate_close(fc)) {
        const unsigned r = fc_immediate_close_now(fc);
        if (r & TICK_CLOSE) return r;
    }
    // Logs at most once per 1000000 of now, and only with debug logging on; the size logged is
    // that of the full_conn record alone.
    if (MPQ_LOG_ENABLED(MPQLM_CONN, MPQ_LOG_DEBUG) && fc->fc_last_mem_log + 1000000 < now) {
        fc->fc_last_mem_log = now;
        LOG(MPQ_LOG_DEBUG, "memory used: %zd bytes", sizeof(*fc));
    }

    int avail = 0;
    // Without a path manager, active and avail stay 0, which aborts the connection below.
    const int active = fc->fc_pm ? paths_active_count(fc->fc_pm, &avail) : 0;
    LOG(MPQ_LOG_DEBUG, "full_conn_ci_tick active path is %d avail path is %d", active, avail);
    unsigned tick = 0;
    // With no path available the connection is aborted, pending datagrams are completed and 0 is
    // returned, so this tick neither sends nor closes.
    if (avail == 0) {
        fc_abort(fc, "no avail path");
        write_datagram_completed(fc, now);
        return tick;
    }

    fc_maybe_set_noprogress_alarm(fc, now);
    fc_watch_path0(fc, now);
    const int mode = fc_sched_mode(fc);
    // Selection runs before fc_stream_path because that function reads the cp_sched_path the
    // selection may have just changed.
    const int selected = mode == MPQ_SCHED_FAST_SWITCHING ? mpq_select_send_path(fc, active) : -1;
    LOG(MPQ_LOG_DEBUG, "tick time and schedule mode is %d, select send path %d", mode, selected);
    const uint8_t stream_path = fc_stream_path(fc);
    fc_leave_refuges(fc, stream_path);

    // acc is never reset between paths, so a TICK_SEND set on an earlier path is carried into
    // every later path's result.
    unsigned acc = 0;  // "send" and "close" of the paths so far
    // Connection-wide alarms ring once per tick, on the first path that reaches them while not
    // closing; each path's own alarms ring in its own pass.
    int conn_alarms_rung = 0;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w)) {
        // Paths without a socket, or with an id outside the arrays, are skipped entirely: no
        // alarms, reads or frames for them.
        if (!path->socket || path->path_id >= MPQ_MAX_PATHS) continue;
        const uint8_t p = path->path_id;
        // A path's send controller is set up on the first tick that meets the path with a socket.
        if (!fc->fc_path_live[p]) mpq_conn_init_path_ctl(&fc->fc_conn, p);
        struct mpq_send_ctl *const ctl = fc_ctl(fc, p);
        const int sending = is_sending_path(fc, p, active, selected, stream_path);
        int pacer_blocked = 0, delayed = 0;

// On an immediate close, the close result joins acc and the path jumps to path_end, skipping
// stream service but still running tick_out.
#define CLOSE_IF_NECESSARY()                   \
    do {                                       \
        if (fc_immediate_close(fc)) {          \
            acc |= fc_immediate_close_now(fc); \
            goto path_end;                     \
        }                                      \
    } while (0)

        // A saved ACK is processed before any frame is written. That keeps current both the RTT
        // copied into the path stats (srtt cut to 32 bits) and the state fc_watch_path0 sees.
        if (ctl->sch_flags & SCH_SAVED_ACK) {
            process_saved_ack(fc, p, now);
            path->stats.rtt = (uint32_t)fc->fc_pub.rtt_stats[p].srtt;
            ctl->sch_flags &= ~SCH_SAVED_ACK;
            fc_watch_path0(fc, now);  // the ACK may be the answer it waits for
        }
        mpq_send_ctl_tick_in(ctl, now);
        // Writes are buffered from here until stream writing starts below; path_end turns
        // buffering on again before tick_out.
        ctl->sc_flags |= SC_BUFFER_WRITES;
        if (!fc_immediate_close(fc)) {
            if (!conn_alarms_rung) {
                conn_alarms_rung = 1;
                mpq_alarmset_ring_expired(&fc->fc_alset, now);
            }
            mpq_alarmset_ring_expired(&fc->fc_path_alset[p], now);
        }
        CLOSE_IF_NECESSARY();
        fc_read_pass(fc);
        CLOSE_IF_NECESSARY();

        // A pacer-blocked path writes nothing unless datagrams or pings wait. In that case it
        // writes only those, starting at pings, then goes to the close check and skips path frames
        // and streams.
        if (mpq_send_ctl_pacer_blocked(ctl)) {
            if (!(fc->fc_flags & FC_WANT_DATAGRAM_WRITE) &&
                !(ctl->sch_flags & (SCH_SEND_PING | SCH_SEND_PING_REPLIES)))
                goto close_check;
            pacer_blocked = 1;
            goto pings;
        }

        if (ctl->sc_n_scheduled) {
            mpq_send_ctl_squeeze_sched(ctl);
            delayed = mpq_send_ctl_have_delayed_packets(ctl);
            LOG(MPQ_LOG_DEBUG, "tick time sc_n_scheduled is %d path id is %d",
                (int)ctl->sc_n_scheduled, (int)p);
            LOG(MPQ_LOG_DEBUG, "DEBUG_STREAM have_delayed_packets %d path id %d", delayed, (int)p);
        }
        if (fc_can_write_ack(fc, p)) {
            LOG(MPQ_LOG_DEBUG, "tick should_generate_ack path id %d", (int)p);
            // When packets are held back, packet numbers are reset before the ACK is generated.
            // The ACK, after any STOP_WAITING, is then moved to the front of the queue.
            if (delayed) mpq_send_ctl_reset_packnos(ctl);
            generate_ack_frame(fc, p, now);
            CLOSE_IF_NECESSARY();
            // Unless FC_NSTP is set, every ACK written also calls for a STOP_WAITING.
            if (!(fc->fc_flags & FC_NSTP)) ctl->sch_flags |= SCH_SEND_STOP_WAITING;
            if (delayed) {
                if (ctl->sch_flags & SCH_SEND_STOP_WAITING) {
                    generate_stop_waiting_frame(fc, p);
                    CLOSE_IF_NECESSARY();
                }
                mpq_send_ctl_ack_to_front(ctl, 1);
            }
        } else {
            ctl->sch_flags &= ~SCH_ACK_QUEUED;
        }
        // With held-back packets the path sends what it has: the ACK work above and the pings. It
        // then goes straight to stream service, skipping the close check unless the connection is
        // closing.
        if (delayed) {
            acc |= TICK_SEND;
            // Pings never wait behind packets held back (by a full window or
            // the time-outs of a path that went silent): they leave first.
            write_pings(fc, path, now);
            CLOSE_IF_NECESSARY();
            if (fc->fc_flags & FC_CLOSING) goto close_check;
            goto service;
        }
        if (ctl->sch_flags & SCH_SEND_STOP_WAITING) {
            generate_stop_waiting_frame(fc, p);
            CLOSE_IF_NECESSARY();
        }
        // The frames that serve the streams go where the stream data goes.
        if (p == stream_path &&
            (mpq_cfcw_fc_offsets_changed(&fc->fc_pub.cfcw) || (fc->fc_flags & FC_SEND_WUF))) {
            fc->fc_flags |= FC_SEND_WUF;
            generate_wuf_conn(fc, p);
            CLOSE_IF_NECESSARY();
        }
        if (fc->fc_flags & FC_SEND_GOAWAY) {
            fc_generate_goaway(fc, p);
            CLOSE_IF_NECESSARY();
        }
        // Lost on a path that may not deliver them again: resent elsewhere.
        if (p != stream_path &&
            (path->state != PATH_STATE_RUNNING || (p == 0 && fc_path0_dark(fc))))
            fc_move_lost_frames_off_path(fc, p);
        mpq_send_ctl_reschedule_packets(ctl);
        // When BLOCKED is due but no packet is allowed, no BLOCKED frame is written. Pings still
        // go, and the path jumps to stream service, skipping datagrams, path frames, streams and
        // the close check. It asks to send only when packets are already scheduled.
        if (p == stream_path && (fc->fc_pub.cp_flags & CP_SEND_BLOCKED)) {
            if (!mpq_send_ctl_can_send(ctl)) {
                if (ctl->sc_n_scheduled == 0) {
                    LOG(MPQ_LOG_DEBUG, "used up packet allowance, quiet now (line %d)", 4352);
                } else {
                    LOG(MPQ_LOG_DEBUG, "used up packet allowance, sending now (line %d)", 4352);
                    acc |= TICK_SEND;
                }
                write_pings(fc, path, now);
                CLOSE_IF_NECESSARY();
                goto service;
            }
            generate_blocked_frame(fc, p);
            CLOSE_IF_NECESSARY();
        }

    pings:
        write_pings(fc, path, now);
        CLOSE_IF_NECESSARY();
        // Datagrams leave only on a sending path. A sending path that cannot write goes to the
        // close check, skipping path frames and streams.
        if ((fc->fc_flags & FC_WANT_DATAGRAM_WRITE) && sending) {
            if (!write_is_possible(fc, p)) goto close_check;
            write_datagram(fc, p, mode == MPQ_SCHED_REDUNDANT);
            CLOSE_IF_NECESSARY();
        }
        if (pacer_blocked) goto close_check;

        // PATH_INFO is per path and cleared on that path's controller. PATHS and CLOSE_PATH are
        // connection flags, so when several paths send, only the first in walk order carries them.
        if (ctl->sch_flags & SCH_SEND_PATH_INFO) {
            mpq_send_path_info_frame(fc, path);
            ctl->sch_flags &= ~SCH_SEND_PATH_INFO;
            CLOSE_IF_NECESSARY();
        }
        if ((fc->fc_flags & FC_SEND_PATHS) && sending) {
            mpq_send_paths_frame(fc, p);
            fc->fc_flags &= ~FC_SEND_PATHS;
            CLOSE_IF_NECESSARY();
        }
        if ((fc->fc_flags & FC_SEND_CLOSE_PATH) && sending) {
            mpq_send_close_path_frame(fc, p);
            fc->fc_flags &= ~FC_SEND_CLOSE_PATH;
            CLOSE_IF_NECESSARY();
        }
        if (p == stream_path) {
            fc_write_pending_resets(fc, p);
            CLOSE_IF_NECESSARY();
        }
        fc_sending_streams_pass(fc, p);
        CLOSE_IF_NECESSARY();

        ctl->sc_flags &= ~SC_BUFFER_WRITES;
        // Before the handshake is done, a single write pass runs with 1. After it, high-priority
        // buffered packets are scheduled, then a pass with 1 runs, then the other buffered packets
        // and a pass with 0. write_is_possible is checked between steps, so a path that fills up
        // goes to the close check. A failed scheduling sets FC_ERROR but does not stop the
        // sequence.
        if (!fc->fc_hsk_done) {
            fc_write_pass(fc, p, 1);
            CLOSE_IF_NECESSARY();
            mpq_send_ctl_maybe_app_limited(ctl, &fc->fc_path);
        } else {
            if (mpq_send_ctl_schedule_buffered(ctl, BPT_HIGHEST_PRIO) != 0)
                fc->fc_flags |= FC_ERROR;
            if (!write_is_possible(fc, p)) goto close_check;
            if (fc_has_writable_streams(fc)) {
                fc_write_pass(fc, p, 1);
                CLOSE_IF_NECESSARY();
            }
            if (!write_is_possible(fc, p)) goto close_check;
            if (mpq_send_ctl_schedule_buffered(ctl, BPT_OTHER_PRIO) != 0) fc->fc_flags |= FC_ERROR;
            if (!write_is_possible(fc, p)) goto close_check;
            if (fc_has_writable_streams(fc)) {
                fc_write_pass(fc, p, 0);
                CLOSE_IF_NECESSARY();
            }
            mpq_send_ctl_maybe_app_limited(ctl, &fc->fc_path);
        }

    close_check:
        // A connection that is not closing, or not yet ready to close, asks to send on every path
        // that reaches this point.
        if (!(fc->fc_flags & FC_CLOSING) || !fc_conn_ok_to_close(fc)) {
            acc |= TICK_SEND;
        } else {
            LOG(MPQ_LOG_DEBUG, "connection is OK to close");
            fc->fc_flags |= FC_CLOSED;
            // FC_CLOSE_READY adds TICK_CLOSE but still falls into the checks below, so a
            // CONNECTION_CLOSE can be written too. Otherwise a silent close happens only when
            // nothing is scheduled. Failing that, a close frame is generated if a packet may be
            // sent, with TICK_CLOSE set even when generation fails.
            if (fc->fc_flags & FC_CLOSE_READY) acc |= TICK_CLOSE;
            if (!(fc->fc_flags & FC_CLOSE_READY) && ctl->sc_n_scheduled == 0 &&
                fc->fc_settings->cfg_silent_close) {
                acc |= TICK_CLOSE;
            } else if (mpq_send_ctl_can_send(ctl)) {
                if (fc_generate_connection_close(fc, p) == 0)
                    acc |= TICK_SEND | TICK_CLOSE;
                else
                    acc |= TICK_CLOSE;
            } else if (ctl->sc_n_scheduled) {
                LOG(MPQ_LOG_DEBUG, "used up packet allowance, sending now (line %d)", 4484);
                acc |= TICK_SEND;
            } else {
                LOG(MPQ_LOG_DEBUG, "used up packet allowance, quiet now (line %d)", 4484);
            }
        }

    service:
        // Streams are serviced once for each path that gets here, so several times per tick when
        // there are several paths.
        fc_service_streams(fc);

    path_end:
        // tick_out runs only for live controllers, with write buffering turned back on.
        if (fc->fc_path_live[p]) {
            ctl->sc_flags |= SC_BUFFER_WRITES;
            mpq_send_ctl_tick_out(ctl);
        }
        if (acc & TICK_SEND) tick |= TICK_SEND;
        // A close ends the walk, so later paths are not visited in this tick.
        if (acc & TICK_CLOSE) {
            tick |= TICK_CLOSE;
            break;
        }
#undef CLOSE_IF_NECESSARY
    }
    fc_paths_done(&w);
    // Fast switching found no path it could write on now (a full window, the
    // pacer): the datagrams wait a little instead of being lost.
    write_datagram_completed(fc, now, mode == MPQ_SCHED_FAST_SWITCHING && selected < 0);
    return tick;
}

/* ---- packet hand-out ---- */

struct mpq_packet_out *full_conn_ci_next_packet_to_send(struct mpq_conn *lconn, const void *) {
    struct full_conn *fc = full_conn_of(lconn);
    // Each call takes a new counter value and stamps every path it tries with it, so within one
    // call each path is tried once, least recently served first. Ties go to the earlier path in
    // walk order. With A at 5, B at 7 and counter 8, A is tried first, then B, and if both are
    // empty the call returns nullptr.
    const uint64_t counter = ++fc->fc_serve_counter;
    for (;;) {
        struct zv_path *best = nullptr;
        struct fc_path_walk w;
        for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w)) {
            if (!path->socket || path->path_id >= MPQ_MAX_PATHS || !fc->fc_path_live[path->path_id])
                continue;
            if (path->last_served < counter && (!best || path->last_served < best->last_served))
                best = path;
        }
        fc_paths_done(&w);
        if (!best) return nullptr;
        best->last_served = counter;
        struct mpq_send_ctl *ctl = fc_ctl(fc, best->path_id);
        struct mpq_packet_out *po;
        // A packet sealed before that loses a stale CLOSE_PATH has other
        // bytes now: it is given back to take a new number, and sealed anew.
        while ((po = mpq_send_ctl_next_packet_to_send(ctl, nullptr)) &&
               fc_drop_stale_close_paths(fc, po) && mpq_send_ctl_frames_changed(ctl, po)) {
        }
        if (po) return po;
    }
}

/* ---- tickable and next tick ---- */

int full_conn_ci_is_tickable(struct mpq_conn *lconn) {
    // Connection-wide reasons are checked first. Then, only if the engine can send, each path is
    // checked in walk order until one has work. Pings count on any path that is not closed; ACKs,
    // STOP_WAITING, PATH_INFO, sendable packets and stream data count only on running paths.
    struct full_conn *fc = full_conn_of(lconn);
    if (!TAILQ_EMPTY(&fc->fc_pub.service_streams)) {
        LOG(MPQ_LOG_DEBUG, "tickable: there are streams to be serviced");
        return 1;
    }
    if (fc_immediate_close(fc)) {
        LOG(MPQ_LOG_DEBUG, "tickable: immediate close");
        return 1;
    }
    if (fc_has_readable_streams(fc)) {
        LOG(MPQ_LOG_DEBUG, "tickable: has readable streams");
        return 1;
    }
    if (!fc_engine_can_send(fc)) return 0;
    int tickable = 0;
    struct fc_path_walk w;
    for (struct zv_path *path = fc_paths_first(fc, &w); path && !tickable;
         path = fc_paths_next(&w)) {
        const uint8_t p = path->path_id;
        if (!path->socket || p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) continue;
        struct mpq_send_ctl *ctl = fc_ctl(fc, p);
        // Pings and their answers go on any path that is not closed, whatever
        // its window: they are how a silent path is found working again.
        if (path->state != PATH_STATE_CLOSED &&
            (ctl->sch_flags & (SCH_SEND_PING | SCH_SEND_PING_REPLIES))) {
            LOG(MPQ_LOG_DEBUG, "PATH[%d] tickable: has pings to write", (int)p);
            tickable = 1;
            break;
        }
        if (path->state != PATH_STATE_RUNNING) continue;
        const int ack_due = fc_can_write_ack(fc, p);
        // A blocked schedule skips the path unless an ACK is due.
        if (!ack_due && mpq_send_ctl_sched_is_blocked(ctl)) continue;
        const int can_send = mpq_send_ctl_can_send(ctl);
        if (can_send &&
            (ack_due || (ctl->sch_flags & (SCH_SEND_STOP_WAITING | SCH_SEND_PATH_INFO)))) {
            LOG(MPQ_LOG_DEBUG, "PATH[%d] tickable: has frames to write", (int)p);
            tickable = 1;
        } else if (ctl->sc_n_scheduled && mpq_send_ctl_next_packet_to_send_predict(ctl)) {
            LOG(MPQ_LOG_DEBUG, "PATH[%d] tickable: has sendable packets", (int)p);
            tickable = 1;
        } else if (can_send && fc->fc_hsk_done &&
                   (ctl->sc_buffered_packets[0].bpq_size || ctl->sc_buffered_packets[1].bpq_size ||
                    !TAILQ_EMPTY(&fc->fc_pub.sending_streams) || fc_has_writable_streams(fc))) {
            LOG(MPQ_LOG_DEBUG, "PATH[%d] tickable: has writable streams", (int)p);
            tickable = 1;
        } else if (can_send && !fc->fc_hsk_done && fc_has_writable_streams(fc)) {
            LOG(MPQ_LOG_DEBUG, "PATH[%d] tickable: handshake stream wants to write", (int)p);
            tickable = 1;
        }
    }
    fc_paths_done(&w);
    return tickable;
}

uint64_t full_conn_ci_next_tick_time(struct mpq_conn *lconn, unsigned *why) {
    struct full_conn *fc = full_conn_of(lconn);
    // The result is the earliest non-zero alarm of the connection and of all live paths, 0 meaning
    // no alarm. A path alarm must be strictly earlier to take over, so on a tie the earlier-found
    // id is reported.
    enum alarm_id id = AL_HANDSHAKE;
    uint64_t alarm = mpq_alarmset_mintime(&fc->fc_alset, &id);
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p) {
        if (!fc->fc_path_live[p]) continue;
        enum alarm_id pid = AL_HANDSHAKE;
        const uint64_t t = mpq_alarmset_mintime(&fc->fc_path_alset[p], &pid);
        if (t && (!alarm || t < alarm)) {
            alarm = t;
            id = pid;
        }
    }
    // Only path 0's pacer is consulted. When pacing delays it and its next slot is no later than
    // the alarm, the pacer time wins with *why 0: with alarms at 1000 and 900 and the pacer at
    // 900, 900 is returned with *why 0. Otherwise *why is the alarm id plus 2; with no alarm set
    // it is left untouched and 0 is returned.
    if (fc->fc_path_live[0]) {
        struct mpq_send_ctl *ctl = fc_ctl(fc, 0);
        if ((ctl->sc_flags & SC_PACING_ON) && mpq_pacer_delayed(&ctl->sc_pacer)) {
            const uint64_t pacer = mpq_pacer_next_sched(&ctl->sc_pacer);
            if (pacer && (!alarm || pacer <= alarm)) {
                if (why) *why = 0;
                return pacer;
            }
        }
    }
    if (alarm && why) *why = (unsigned)id + 2;
    return alarm;
}
