// The full connection's record: creation, per-path slots, incoming packets,
// frame dispatch and the per-path ACK machinery. Tick and scheduling are in
// mpq_full_conn_tick.cc, the pinger and path frames in
// mpq_full_conn_paths.cc, streams and closing in mpq_full_conn_streams.cc.
#include "mpq/conn/mpq_full_conn.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conn/engine_hooks.h"
#include "conn/path_manager.h"
#include "conn/zv_conn.h"
#include "mpq/conn/mpq_conn_glue.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "mpq/crypto/mpq_crypto.h"
#include "mpq/crypto/mpq_enc_sess.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/sendctl/mpq_senhist.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_hash.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/support/mpq_qlog.h"
#include "mpq/support/mpq_time.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_version.h"
#include "utils/hashmap.h"

// Every function that logs through this macro needs a local named fc, because FC_LOG takes it as
// the connection the message is logged under.
#define LOG(level, ...) FC_LOG(fc, level, __VA_ARGS__)

/* ---- abort ---- */

static void fc_vabort(struct full_conn *fc, unsigned level, const char *fmt, va_list ap) {
    // The message buffer is allocated on the first abort and then reused by later ones. If malloc
    // fails, the text is still formatted and logged, and the error flags are still set; only the
    // stored copy is skipped.
    if (!fc->fc_errmsg) fc->fc_errmsg = static_cast<char *>(malloc(FC_ERRMSG_SZ));
    char buf[FC_ERRMSG_SZ];
    // vsnprintf truncates to FC_ERRMSG_SZ - 1 characters and always terminates the string. Copying
    // the whole of buf therefore always yields a terminated string in fc_errmsg.
    vsnprintf(buf, sizeof(buf), fmt, ap);
    if (fc->fc_errmsg) memcpy(fc->fc_errmsg, buf, sizeof(buf));
    // Only the first abort is logged. A later abort still overwrites fc_errmsg, so the stored text
    // is the latest reason while the log holds the first.
    if (!(fc->fc_flags & FC_ABORT_LOGGED)) LOG(level, "Abort connection: %s", buf);
    // Neither abort function returns early or unwinds; they only set flags. Callers must return
    // themselves, and the packet and frame loops check FC_ERROR to stop work.
    fc->fc_flags |= FC_ABORT_LOGGED | FC_ERROR;
}

void fc_abort(struct full_conn *fc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fc_vabort(fc, MPQ_LOG_ERROR, fmt, ap);
    va_end(ap);
}

void fc_abort_warn(struct full_conn *fc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fc_vabort(fc, MPQ_LOG_WARN, fmt, ap);
    va_end(ap);
}

/* ---- path table ---- */

struct zv_path *fc_paths_first(struct full_conn *fc, struct fc_path_walk *w) {
    // The walk uses the path manager's table and its single shared cursor. The current cursor is
    // saved first so fc_paths_done can put it back. Every fc_paths_first must be paired with
    // fc_paths_done, even when the loop breaks early, as csi_path_at does.
    w->h = fc->fc_pm ? fc->fc_pm->paths : nullptr;
    if (!w->h) return nullptr;
    w->saved = mpq_hash_get_next(w->h);
    struct mpq_hash_elem *el = mpq_hash_first(w->h);
    return el ? static_cast<struct zv_path *>(el->qhe_value) : nullptr;
}

struct zv_path *fc_paths_next(struct fc_path_walk *w) {
    // This advances the table's shared cursor. Two walks over the same table cannot interleave
    // unless each one saved the cursor first.
    struct mpq_hash_elem *el = mpq_hash_next(w->h);
    return el ? static_cast<struct zv_path *>(el->qhe_value) : nullptr;
}

void fc_paths_done(struct fc_path_walk *w) {
    // With no path manager nothing was saved, so there is nothing to restore.
    if (w->h) mpq_hash_set_next(w->h, w->saved);
}

struct zv_path *fc_path_find(struct full_conn *fc, uint8_t path_id) {
    return paths_find(fc->fc_pm, path_id);
}

int fc_engine_can_send(struct full_conn *fc) {
    // An engine without a can-send callback is treated as always able to send.
    return !fc->fc_enpub->enp_can_send || fc->fc_enpub->enp_can_send(fc->fc_enpub);
}

void fc_ask_for_tick(struct full_conn *fc) {
    mpq_engine_add_conn_to_tickable(fc->fc_enpub, &fc->fc_conn);
}

/* ---- what the streams see ---- */

static struct full_conn *fc_of_pub(const struct mpq_conn_public *pub) {
    // This is a container-of cast: pub must be the fc_pub member of a full_conn. Const is cast
    // away so that callbacks given a const public part can still reach the whole record.
    return reinterpret_cast<struct full_conn *>(
        reinterpret_cast<char *>(const_cast<struct mpq_conn_public *>(pub)) -
        offsetof(struct full_conn, fc_pub));
}

static void csi_add_to_tickable(struct mpq_conn_public *pub) { fc_ask_for_tick(fc_of_pub(pub)); }

// The full connection always reports that it is not inside a callback.
static int csi_in_callback(const struct mpq_conn_public *) { return 0; }

// idx counts paths in the order the table is walked, not by path id. For example, idx 2 is the
// third path visited, whatever its id. The result is -1 when the table holds idx or fewer paths.
static int csi_path_at(const struct mpq_conn_public *pub, unsigned idx, struct mpq_path_view *pv) {
    struct full_conn *fc = fc_of_pub(pub);
    struct fc_path_walk w;
    unsigned i = 0;
    int rc = -1;
    for (struct zv_path *p = fc_paths_first(fc, &w); p; p = fc_paths_next(&w), ++i)
        if (i == idx) {
            pv->pv_id = p->path_id;
            pv->pv_has_socket = p->socket != nullptr;
            pv->pv_state = p->state;
            rc = 0;
            break;
        }
    fc_paths_done(&w);
    return rc;
}

static struct mpq_packet_out *csi_get_packet_for_stream(struct mpq_send_ctl *ctl, unsigned need,
                                                        void *path,
                                                        const struct mpq_stream *stream) {
    // The streams pass the path as void; these adapters restore the network_path type. New packets
    // are always made in the application number space.
    return mpq_send_ctl_get_packet_for_stream(ctl, need, (const struct network_path *)path, stream);
}
static struct mpq_packet_out *csi_new_packet_out(struct mpq_send_ctl *ctl, unsigned need,
                                                 void *path) {
    return mpq_send_ctl_new_packet_out(ctl, need, PNS_APP, (struct network_path *)path);
}
static enum packno_bits csi_packno_bits(struct mpq_send_ctl *ctl) {
    return mpq_send_ctl_packno_bits(ctl, PNS_APP);
}

// The initialisation is positional, so the entries must stay in the field order of
// mpq_conn_stream_if.
static const struct mpq_conn_stream_if fc_stream_if = {
    csi_add_to_tickable,
    csi_in_callback,
    csi_path_at,
    csi_get_packet_for_stream,
    csi_new_packet_out,
    mpq_send_ctl_scheduled_one,
    mpq_send_ctl_turn_on_fin,
    mpq_send_ctl_elide_stream_frames,
    mpq_send_ctl_can_send,
    mpq_send_ctl_have_delayed_packets,
    csi_packno_bits,
    mpq_send_ctl_incr_bytes_scheduled,
};

static int pub_can_write_ack(struct mpq_conn_public *pub, uint8_t path_id) {
    return fc_can_write_ack(fc_of_pub(pub), path_id);
}
static void full_conn_ci_write_ack(struct mpq_conn *, struct mpq_packet_out *, uint8_t);
static void pub_write_ack(struct mpq_conn_public *pub, struct mpq_packet_out *po, uint8_t path_id) {
    full_conn_ci_write_ack(&fc_of_pub(pub)->fc_conn, po, path_id);
}
// Unlike pub_abort, this sets FC_ERROR without storing a message or writing the abort log line.
static void pub_internal_error(struct mpq_conn_public *pub, const char *reason) {
    struct full_conn *fc = fc_of_pub(pub);
    LOG(MPQ_LOG_INFO, "Internal error reported: %s", reason);
    fc->fc_flags |= FC_ERROR;
}
static void pub_abort(struct mpq_conn_public *pub, const char *reason) {
    fc_abort(fc_of_pub(pub), "%s", reason);
}

/* ---- the handshake's view of the connection ---- */

static void glue_hsk_done(struct mpq_conn *conn, int status) {
    // The handshake code reaches the connection's own operations through cn_if, so it never needs
    // the full_conn type.
    conn->cn_if->ci_hsk_done(conn, status);
}
static void glue_close(struct mpq_conn *conn) { conn->cn_if->ci_close(conn); }
static void *glue_get_ctx(const struct mpq_conn *conn) { return conn->cn_conn_ctx; }
// A null path yields a null peer context. In the next function, a null path counts as not IPv6.
static void *glue_peer_ctx(void *path) {
    return path ? static_cast<struct network_path *>(path)->np_peer_ctx : nullptr;
}
static int glue_is_ipv6(void *path) {
    return path && static_cast<struct network_path *>(path)->np_local_addr.ss_family == AF_INET6;
}

// This table is positional, in mpq_conn_glue field order; mpq_gquic_full_conn_client_new installs
// it.
static const struct mpq_conn_glue fc_glue = {
    mpq_stream_read,
    mpq_stream_write,
    mpq_stream_flush,
    mpq_stream_wantread,
    mpq_stream_wantwrite,
    glue_hsk_done,
    mpq_gquic_full_conn_srej,
    glue_close,
    glue_get_ctx,
    glue_peer_ctx,
    glue_is_ipv6,
};

/* ---- per-path slots ---- */

static void fc_path_slot_cleanup(struct full_conn *fc, uint8_t p) {
    // Cleanup is a no-op on a slot that is not live, so callers may call it on any slot. Before
    // the controller and history are freed, the largest sent and received numbers are kept. These
    // values only grow, so a path rebuilt under the same id numbers on above them.
    if (!fc->fc_path_live[p]) return;
    // Sealed counts, not only recorded as sent: packets of a batch whose
    // path closes are recorded after the close, and their numbers left.
    const uint64_t sent = mpq_send_ctl_largest_sealed(&fc->fc_send_ctl[p]);
    if (sent > fc->fc_path_last_sent[p]) fc->fc_path_last_sent[p] = sent;
    const uint64_t recv = mpq_rechist_largest_packno(&fc->fc_rechist[p]);
    if (recv > fc->fc_path_last_recv[p]) fc->fc_path_last_recv[p] = recv;
    mpq_send_ctl_cleanup(&fc->fc_send_ctl[p]);
    mpq_rechist_cleanup(&fc->fc_rechist[p]);
    // Streams read send_ctls[p]; clearing it keeps them from reaching the freed controller.
    fc->fc_pub.send_ctls[p] = nullptr;
    fc->fc_path_live[p] = 0;
}

static void fc_path_slot_init(struct full_conn *fc, uint8_t p) {
    // Cleaning up first makes init also act as a rebuild of a live slot. The rebuild preserves its
    // largest numbers through the cleanup above.
    fc_path_slot_cleanup(fc, p);
    mpq_rechist_init(&fc->fc_rechist[p], 0, MPQ_MAX_ACK_RANGES);
    mpq_alarmset_init(&fc->fc_path_alset[p], &fc->fc_conn);
    // If the connection already negotiated no STOP_WAITING, each controller made afterwards starts
    // with it too.
    const unsigned flags = (fc->fc_flags & FC_NSTP) ? SC_NSTP : 0;
    mpq_send_ctl_init(&fc->fc_send_ctl[p], &fc->fc_path_alset[p], fc->fc_enpub, &fc->fc_ver_neg,
                      &fc->fc_pub, flags, p);
    // The key's own record of what it sealed on the path id holds too.
    const uint64_t sealed = mpq_enc_session_seal_top(fc->fc_conn.cn_enc_session, p);
    // The largest sent number is the higher of the one kept at cleanup and the one the encryption
    // session sealed. For example, kept 40 and sealed 45 tell the controller to number after 45.
    if (sealed > fc->fc_path_last_sent[p]) fc->fc_path_last_sent[p] = sealed;
    // A path id never used before has 0 here, and its controller keeps its own starting number.
    if (fc->fc_path_last_sent[p])
        mpq_send_ctl_number_after(&fc->fc_send_ctl[p], fc->fc_path_last_sent[p]);
    fc->fc_pub.send_ctls[p] = &fc->fc_send_ctl[p];
    // The per-path ACK and STOP_WAITING bookkeeping starts over with the new controller.
    fc->fc_largest_ack_packno[p] = 0;
    fc->fc_largest_sw_packno[p] = 0;
    fc->fc_n_slack_akbl[p] = 0;
    fc->fc_n_stop_waiting[p] = 0;
    fc->fc_path_answered[p] = 0;
    fc->fc_path_live[p] = 1;
}

int mpq_conn_init_path_ctl(struct mpq_conn *lconn, uint8_t path_id) {
    // Every per-path array is MPQ_MAX_PATHS long, so larger ids are refused with -1.
    if (path_id >= MPQ_MAX_PATHS) return -1;
    struct full_conn *fc = full_conn_of(lconn);
    // A controller made again over a live one: what the old one holds goes
    // elsewhere first, or its stream data would be lost with it.
    if (fc->fc_path_live[path_id]) fc_move_frames_off_path(fc, path_id);
    // The refuge flag is cleared before the slot is rebuilt, and the pinger is then told that a
    // new path exists.
    fc->fc_path_refuge[path_id] = 0;
    fc_path_slot_init(fc, path_id);
    fc_ping_new_path(fc);
    return 0;
}

// The closed-path set holds single uint8_t path ids. The hash covers that one byte, and compare
// returns 0 for equal ids, as the hashmap expects. An id set twice is therefore held once.
static uint8_t number_byte(const void *item) { return *static_cast<const uint8_t *>(item); }
static uint64_t number_hash(const void *item, uint64_t s0, uint64_t s1) {
    const uint8_t b = number_byte(item);
    return hashmap_sip(&b, 1, s0, s1);
}
static int number_compare(const void *a, const void *b, void *) {
    return number_byte(a) != number_byte(b);
}

// Returns -1 for an id the path manager does not know. Otherwise it always returns 0, even when
// closing the last socket aborts the connection.
int mpq_conn_close_path(struct mpq_conn *lconn, uint8_t path_id, int warn, int announce) {
    struct full_conn *fc = full_conn_of(lconn);
    struct zv_path *path = fc_path_find(fc, path_id);
    if (!path) {
        LOG(MPQ_LOG_ERROR, "NewPath delete Close unknown PathID %d", (int)path_id);
        return -1;
    }
    if (warn && path->state < 1) LOG(MPQ_LOG_WARN, "PathID %d already closed", (int)path_id);
    // Unacknowledged stream data of this path, and the frames that serve the
    // streams, go on the path streams use now; the frames do not depend on
    // the path that carries them.
    if (path->socket) {
        // While frames are moved off, the path shows no socket and the closed state. Its earlier
        // state is then put back, because the announce test below reads it.
        zv_conn *sock = path->socket;
        path->socket = nullptr;
        const int32_t state = path->state;
        path->state = PATH_STATE_CLOSED;
        fc_move_frames_off_path(fc, path_id);
        path->state = state;
        // The socket is destroyed only after its frames are moved. The path manager is then told
        // the path closed.
        zv_conn_destroy(sock);
        if (fc->fc_pm) path_closed(fc->fc_pm, path);
    } else {
        fc_move_frames_off_path(fc, path_id);
    }
    if (path->awaiting_map) {
        hashmap_free(path->awaiting_map);
        path->awaiting_map = nullptr;
    }
    if (path->reply_map) {
        hashmap_free(path->reply_map);
        path->reply_map = nullptr;
    }
    // Ids from the path table may exceed the per-path arrays, so only ids in range have a slot to
    // clean.
    if (path_id < MPQ_MAX_PATHS) fc_path_slot_cleanup(fc, path_id);
    // A group stays enabled only while its enabled path can carry traffic:
    // otherwise the path rebuilt when the address comes back is never
    // pinged, so never enabled.
    if (fc->fc_pm && path->local_text.data) {
        path_group *g = path_group_find(fc->fc_pm, path->local_text.data);
        // The group is disabled only when this path is the one that enabled it.
        if (g && g->enabled && g->enabled_path_id == path_id) g->enabled = 0;
    }
    zv_string_destroy(&path->local_text);
    // Path 0 is only ever rebuilt under its id, never closed for the node.
    if (announce && path->state > 29 && path_id != 0) {
        fc->fc_flags |= FC_SEND_CLOSE_PATH;
        if (fc->fc_closed_paths) hashmap_set(fc->fc_closed_paths, &path_id);
    }
    path->state = PATH_STATE_CLOSED;
    int with_socket = 0;
    // with_socket starts at 0. Without a path manager, or with no path left holding a socket, the
    // connection is aborted.
    if (fc->fc_pm) paths_active_count(fc->fc_pm, &with_socket);
    if (with_socket == 0) fc_abort(fc, "all path closed");
    return 0;
}

int mpq_conn_path_replaceable(struct mpq_conn *lconn, uint8_t path_id) {
    struct full_conn *fc = full_conn_of(lconn);
    int found = 0;
    struct fc_path_walk w;
    // The walk stops at the first other path that is live, has a socket and is running. The cursor
    // is still restored afterwards.
    for (struct zv_path *path = fc_paths_first(fc, &w); path && !found; path = fc_paths_next(&w))
        found = path->path_id != path_id && path->path_id < MPQ_MAX_PATHS &&
                fc->fc_path_live[path->path_id] && path->socket &&
                path->state == PATH_STATE_RUNNING;
    fc_paths_done(&w);
    return found;
}

static int hook_close_path(mpq_conn *conn, uint8_t path_id, int warn, int announce) {
    // This wrapper is the hook form; hook_close_path_void drops its result for the void hook slot.
    return mpq_conn_close_path(conn, path_id, warn, announce);
}

/* ---- creation ---- */

void fc_new_cid(struct full_conn *fc) {
    // fc_cid gets random bytes. The connection's cn_cid is the same bytes in reverse order, so
    // fc_cid's first byte is cn_cid's last. The public part receives a copy of the reversed form.
    fc->fc_cid.len = GQUIC_CID_LEN;
    mpq_rand_bytes(fc->fc_cid.idbuf, GQUIC_CID_LEN);
    fc->fc_conn.cn_cid.len = fc->fc_cid.len;
    for (unsigned i = 0; i < fc->fc_cid.len; ++i)
        fc->fc_conn.cn_cid.idbuf[i] = fc->fc_cid.idbuf[fc->fc_cid.len - 1 - i];
    fc->fc_pub.cp_cid = fc->fc_conn.cn_cid;
}

static void idle_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t now);
static void ack_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t now);
static void handshake_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t now);

// The handshake stream's callbacks take plain void pointers; calling them
// through the stream interface's types would be undefined, so they are
// called through these.
static mpq_stream_ctx_t *hsk_on_new_stream(void *ctx, struct mpq_stream *stream) {
    return static_cast<mpq_stream_ctx_t *>(hsk_client_on_new_stream(ctx, stream));
}
static void hsk_on_read(struct mpq_stream *stream, mpq_stream_ctx_t *h) { hsk_client_on_read(stream, h); }
static void hsk_on_write(struct mpq_stream *stream, mpq_stream_ctx_t *h) { hsk_client_on_write(stream, h); }
static void hsk_on_close(struct mpq_stream *stream, mpq_stream_ctx_t *h) { hsk_client_on_close(stream, h); }

// The table is positional: only new-stream, read, write and close are set. Every other callback of
// the handshake stream is null.
static const struct mpq_stream_if hsk_stream_if_as_stream_if = {
    nullptr,
    nullptr,
    nullptr,
    hsk_on_new_stream,
    nullptr,
    hsk_on_read,
    hsk_on_write,
    hsk_on_close,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

static void select_version(struct full_conn *fc, unsigned version) {
    fc->fc_version = version;
    fc->fc_conn.cn_version = (uint8_t)version;
    // Every version up to Q043 uses the Q039 parser, and Q046 has its own. Every other version
    // uses the Q050 parser.
    const struct parse_funcs *pf = version <= MPQ_VER_Q043   ? &mpq_parse_funcs_gquic_Q039
                                   : version == MPQ_VER_Q046 ? &mpq_parse_funcs_gquic_Q046
                                                             : &mpq_parse_funcs_gquic_Q050;
    fc->fc_conn.cn_pf = pf;
    fc->fc_pub.cp_pf = pf;
    const uint32_t tag = mpq_ver2tag(version);
    // The 4-byte tag is copied in the host byte order of the uint32_t that mpq_ver2tag returns.
    // vn_tag points into fc, so the version negotiation record depends on fc staying alive.
    memcpy(fc->fc_ver_tag, &tag, 4);
    fc->fc_ver_neg.vn_ver = version;
    fc->fc_ver_neg.vn_tag = fc->fc_ver_tag;
}

static void fc_free(struct full_conn *fc) {
    // This frees a partly built record as well as a finished one. Slot cleanup skips slots that
    // are not live, each table is checked for null, and free accepts null.
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p) fc_path_slot_cleanup(fc, (uint8_t)p);
    if (fc->fc_conn.cn_enc_session) mpq_enc_session_destroy(fc->fc_conn.cn_enc_session);
    mpq_set64_cleanup(&fc->fc_closed_streams[0]);
    mpq_set64_cleanup(&fc->fc_closed_streams[1]);
    if (fc->fc_pub.cp_all_streams) mpq_hash_destroy(fc->fc_pub.cp_all_streams);
    if (fc->fc_pub.cp_datagrams) mpq_hash_destroy(fc->fc_pub.cp_datagrams);
    if (fc->fc_pub.cp_packets_out) mpq_malo_destroy(fc->fc_pub.cp_packets_out);
    if (fc->fc_closed_paths) hashmap_free(fc->fc_closed_paths);
    free(fc->fc_sched);
    free(fc->fc_last_stats);
    free(fc->fc_pending_resets);
    free(fc->fc_errmsg);
    free(fc);
}

struct mpq_conn *mpq_gquic_full_conn_client_new(
    struct mpq_engine_public *enpub, const struct mpq_stream_if *stream_if, void *stream_if_ctx,
    unsigned versions, unsigned flags, const char *hostname, unsigned short max_packet_size,
    int is_ipv4, const unsigned char *sess_resume, size_t sess_resume_len, uint64_t now) {
    (void)flags;
    // Only the low five bits of versions count. A mask such as 0x20 becomes 0 and fails with
    // EINVAL before anything is allocated.
    versions &= 0x1F;
    if (!versions) {
        errno = EINVAL;
        return nullptr;
    }
    // calloc zeroes the record, so flags, per-path live marks, counters and pointers all start at
    // 0. fc_free relies on these zero values.
    struct full_conn *fc = static_cast<struct full_conn *>(calloc(1, sizeof(*fc)));
    if (!fc) return nullptr;
    // The glue table is installed again on every client creation.
    mpq_conn_glue_install(&fc_glue);

    fc_new_cid(fc);
    fc->fc_conn.cn_if = &full_conn_iface;
    fc->fc_enpub = enpub;
    fc->fc_settings = &enpub->enp_settings;
    fc->fc_pm = enpub->enp_path_manager;
    fc->fc_sched = static_cast<struct sched_record *>(calloc(1, sizeof(*fc->fc_sched)));
    fc->fc_pub.cp_packets_out = mpq_malo_create(sizeof(struct mpq_packet_out));
    fc->fc_pub.cp_all_streams = mpq_hash_create();
    fc->fc_pub.cp_datagrams = mpq_hash_create();
    fc->fc_closed_paths = hashmap_new(1, 0, 0, 0, number_hash, number_compare, nullptr, nullptr);
    // If any allocation failed, the record is freed. errno is saved around fc_free so the caller
    // sees the failed allocation's error.
    if (!fc->fc_sched || !fc->fc_pub.cp_packets_out || !fc->fc_pub.cp_all_streams ||
        !fc->fc_pub.cp_datagrams || !fc->fc_closed_paths) {
        const int saved = errno;
        fc_free(fc);
        errno = saved;
        return nullptr;
    }

    // The public part the streams and controllers use.
    struct mpq_conn_public *pub = &fc->fc_pub;
    mpq_conn_public_init_queues(pub);
    pub->cp_stream_if = &fc_stream_if;
    pub->lconn = &fc->fc_conn;
    pub->cp_settings = fc->fc_settings;
    pub->mm = &enpub->enp_mm;
    pub->enpub = enpub;
    pub->path = &fc->fc_path;
    pub->cp_crand = enpub->enp_crand;
    pub->cp_abort = pub_abort;
    pub->cp_max_ack_delay = FC_ACK_DELAY;
    pub->cp_can_write_ack = pub_can_write_ack;
    pub->cp_write_ack = pub_write_ack;
    pub->cp_internal_error = pub_internal_error;
    pub->cp_tag_len = GQUIC_PACKET_HASH_SZ;
    for (unsigned i = 0; i < MPQ_MAX_PATHS; ++i) mpq_rtt_stats_init(&pub->rtt_stats[i]);
    mpq_cfcw_init(&pub->cfcw, pub, fc->fc_settings->cfg_conn_window);
    pub->conn_cap.cc_max = fc->fc_settings->cfg_conn_window;

    const unsigned in = fc->fc_settings->cfg_max_streams_in;
    // The incoming stream limit is the larger of 1.1 times the configured value and the value plus
    // 10. For example, 50 gives max(55, 60) = 60, and 1000 gives max(1100, 1010) = 1100.
    fc->fc_cfg.max_streams_in = (unsigned)(in * 1.1) > in + 10 ? (unsigned)(in * 1.1) : in + 10;
    fc->fc_cfg.max_streams_out = 65535;
    fc->fc_cfg.default_sfcw = fc->fc_settings->cfg_stream_window;
    mpq_set64_init(&fc->fc_closed_streams[0]);
    mpq_set64_init(&fc->fc_closed_streams[1]);
    if (fc->fc_settings->cfg_support_push) fc->fc_flags |= FC_SUPPORT_PUSH;
    if (fc->fc_settings->cfg_noprogress_timeout) fc->fc_flags |= FC_NOPROG_TIMEOUT;

    mpq_alarmset_init(&fc->fc_alset, &fc->fc_conn);
    mpq_alarmset_init_alarm(&fc->fc_alset, AL_IDLE, idle_alarm_expired, fc);
    mpq_alarmset_init_alarm(&fc->fc_alset, AL_ACK_APP, ack_alarm_expired, fc);
    mpq_alarmset_init_alarm(&fc->fc_alset, AL_PING, ping_alarm_expired, fc);
    mpq_alarmset_init_alarm(&fc->fc_alset, AL_HANDSHAKE, handshake_alarm_expired, fc);
    mpq_alarmset_init_alarm(&fc->fc_alset, AL_AUTO_TIMEOUT, auto_alarm_expired, fc);
    mpq_alarmset_init_alarm(&fc->fc_alset, AL_PATH0_WATCH, path0_watch_alarm, fc);

    // Version: the highest of the mask unless resumption names one in it.
    unsigned version = 31 - __builtin_clz(versions);
    if (sess_resume && sess_resume_len) {
        const int v = mpq_sess_resume_version(sess_resume, sess_resume_len);
        if (v >= 0 && ((1u << v) & versions)) version = (unsigned)v;
    }
    fc->fc_orig_versions = versions;
    fc->fc_ver_neg.vn_state = 0;
    fc->fc_ver_neg.vn_supp = versions;
    select_version(fc, version);
    // An explicit max_packet_size wins. Otherwise the size is 1370 bytes for IPv4 and 1350 bytes
    // otherwise.
    if (max_packet_size)
        fc->fc_path.np_pack_size = max_packet_size;
    else
        fc->fc_path.np_pack_size = is_ipv4 ? 1370 : 1350;
    pub->cp_pack_size = fc->fc_path.np_pack_size;

    // Path 0 exists from the start.
    fc_path_slot_init(fc, 0);

    fc->fc_conn.cn_enc_session =
        mpq_enc_session_create_client(&fc->fc_conn, hostname, enpub, nullptr, 0, &fc->fc_cid);
    // On failure, errno is read for the log line and kept for the caller across fc_free.
    if (!fc->fc_conn.cn_enc_session) {
        LOG(MPQ_LOG_WARN, "could not create enc session: %s", strerror(errno));
        const int saved = errno;
        fc_free(fc);
        errno = saved;
        return nullptr;
    }

    fc->fc_sched->sched_mode = enpub->enp_sched_mode;
    pub->cp_sched_mode = enpub->enp_sched_mode;
    fc->fc_last_stream_id = 1;  // the handshake stream is 1; client streams 3, 5 ...
    // According to the datagram header's rule for mpq_datagram_next_id, all ones before the first
    // flow makes the first flow id wrap to 1, unless that id is taken.
    fc->fc_next_dg_id = UINT32_MAX;
    // Slots 0 and 2 share the caller's stream callbacks and context. Slot 1 holds the handshake
    // wrappers, with fc_hsk_ctx as their context.
    fc->fc_stream_ifs[0].stream_if = stream_if;
    fc->fc_stream_ifs[0].stream_if_ctx = stream_if_ctx;
    fc->fc_stream_ifs[2] = fc->fc_stream_ifs[0];
    fc->fc_stream_ifs[1].stream_if = &hsk_stream_if_as_stream_if;
    fc->fc_stream_ifs[1].stream_if_ctx = &fc->fc_hsk_ctx;
    mpq_client_hsk_ctx_init(&fc->fc_hsk_ctx, &fc->fc_conn, enpub, fc->fc_conn.cn_enc_session,
                            &fc->fc_version);

    // The handshake alarm is armed only when a handshake timeout is configured. The auto-timeout
    // alarm is armed always.
    if (fc->fc_settings->cfg_handshake_timeout)
        mpq_alarmset_set(&fc->fc_alset, AL_HANDSHAKE, now + fc->fc_settings->cfg_handshake_timeout);
    mpq_alarmset_set(&fc->fc_alset, AL_AUTO_TIMEOUT, now + FC_AUTO_TIMEOUT);

    // From here on, failure goes through the interface's destroy operation rather than fc_free
    // directly. fc_destroy_record, called by that operation, ends in fc_free.
    if (fc_create_hsk_stream(fc) != 0) {
        LOG(MPQ_LOG_WARN, "could not create handshake stream: %s", strerror(errno));
        full_conn_iface.ci_destroy(&fc->fc_conn);
        return nullptr;
    }
    // FC_CREATED_OK is set only after every step above succeeded.
    fc->fc_flags |= FC_CREATED_OK;
    LOG(MPQ_LOG_INFO, "Created new client connection");
    return &fc->fc_conn;
}

// Called by the destroy operation once streams and flows are gone.
void fc_destroy_record(struct full_conn *fc) { fc_free(fc); }

uint64_t mpq_full_conn_largest_recv(struct mpq_conn *lconn, uint8_t path_id) {
    struct full_conn *fc = full_conn_of(lconn);
    // Returns 0 for out-of-range ids. For a slot no longer live, it returns the number kept at
    // cleanup. For a live slot, it returns the larger of that and the history's largest.
    if (path_id >= MPQ_MAX_PATHS) return 0;
    const uint64_t before = fc->fc_path_last_recv[path_id];
    if (!fc->fc_path_live[path_id]) return before;
    const uint64_t now = mpq_rechist_largest_packno(&fc->fc_rechist[path_id]);
    return now > before ? now : before;
}

uint64_t mpq_full_conn_unanswered_since(struct mpq_conn *lconn) {
    // This is the send time of the first retransmittable packet recorded by the sent-packet
    // operation while the field was 0.
    return full_conn_of(lconn)->fc_asked_since;
}

static bool holds_stream_data(const struct mpq_packets_tailq *q, unsigned skip) {
    const struct mpq_packet_out *po;
    // A packet counts when it carries a STREAM frame and has none of the skip flags.
    TAILQ_FOREACH(po, q, po_next)
    if ((po->po_frame_types & QUIC_FTBIT_STREAM) && !(po->po_flags & skip)) return true;
    return false;
}

bool mpq_full_conn_stream_data_waiting(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p) {
        if (!fc->fc_path_live[p]) continue;
        const struct mpq_send_ctl *ctl = &fc->fc_send_ctl[p];
        // Unacknowledged packets already in loss recovery, or flagged poison, are skipped, since
        // their data also sits in another queue. Every other queue of a live path is checked in
        // full.
        if (holds_stream_data(&ctl->sc_unacked_packets[PNS_APP], PO_LOSS_REC | PO_POISON) ||
            holds_stream_data(&ctl->sc_lost_queue, 0) || holds_stream_data(&ctl->sc_sched_queue, 0) ||
            holds_stream_data(&ctl->sc_buffered_packets[0].bpq_packets, 0) ||
            holds_stream_data(&ctl->sc_buffered_packets[1].bpq_packets, 0))
            return true;
    }
    return false;
}

uint64_t mpq_full_conn_stream_acks(struct mpq_conn *lconn) {
    return full_conn_of(lconn)->fc_pub.cp_stream_acks;
}

/* ---- ACK machinery ---- */

// The ACK alarm is the connection's: it stays while another path still waits
// to acknowledge a packet, or that path's ACK would never be written.
static void unset_ack_alarm(struct full_conn *fc, uint8_t p) {
    // The alarm is kept when another live path has ackable packets whose ACK is not yet queued.
    // For example, path 0 writes its ACK while path 1 has slack 1 and nothing queued: the alarm
    // stays for path 1.
    int others = 0;
    for (unsigned q = 0; q < MPQ_MAX_PATHS && !others; ++q)
        others = q != p && fc->fc_path_live[q] && fc->fc_n_slack_akbl[q] != 0 &&
                 !(fc->fc_send_ctl[q].sch_flags & SCH_ACK_QUEUED);
    if (!others) mpq_alarmset_unset(&fc->fc_alset, AL_ACK_APP);
}

// This runs after an ACK for path p is written, and clears everything that would queue another
// ACK.
static void reset_ack_state(struct full_conn *fc, uint8_t p) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    fc->fc_n_slack_akbl[p] = 0;
    fc->fc_n_stop_waiting[p] = 0;
    ctl->sch_flags &= ~SCH_ACK_QUEUED;
    unset_ack_alarm(fc, p);
    LOG(MPQ_LOG_DEBUG, "ACK state reset");
}

int fc_can_write_ack(struct full_conn *fc, uint8_t p) {
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return 0;
    const struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    // An ACK is writable when one is queued and something is waiting to be acknowledged, or when
    // the controller flagged a lost ACK in any number space.
    return ((ctl->sch_flags & SCH_ACK_QUEUED) && fc->fc_n_slack_akbl[p] != 0) ||
           (ctl->sc_flags & (SC_ACK_LOST_INIT | SC_ACK_LOST_HSK | SC_ACK_LOST_APP));
}

static int full_conn_ci_can_write_ack(struct mpq_conn *lconn, uint8_t p) {
    return fc_can_write_ack(full_conn_of(lconn), p);
}

// These adapters let the frame generator walk the received history ranges through plain void
// pointers.
static const struct mpq_packno_range *rh_first(void *rh) {
    return mpq_rechist_first(static_cast<struct mpq_rechist *>(rh));
}
static const struct mpq_packno_range *rh_next(void *rh) {
    return mpq_rechist_next(static_cast<struct mpq_rechist *>(rh));
}

int fc_packet_add_frame(struct full_conn *fc, uint8_t p, struct mpq_packet_out *po,
                        unsigned frame_type, unsigned len, void *object) {
    // The frame is recorded at the packet's current end. Only after that succeeds are the size,
    // type bit and path id updated. Bytes added to an already scheduled packet are also added to
    // the controller's scheduled byte count.
    if (mpq_packet_out_add_frame(po, fc->fc_enpub->enp_mm.malo.frame_rec_arr, object, frame_type,
                                 po->po_data_sz, (unsigned short)len) != 0) {
        fc_abort(fc, "adding frame to packet failed: %d", errno);
        return -1;
    }
    po->po_data_sz += len;
    po->po_frame_types |= 1u << frame_type;
    po->po_path_id = p;
    if (po->po_flags & PO_SCHED) mpq_send_ctl_incr_bytes_scheduled(fc_ctl(fc, p), len);
    return 0;
}

// Writes the ACK of path p into po; 0 or -1 (aborted).
static int write_ack(struct full_conn *fc, struct mpq_packet_out *po, uint8_t p, uint64_t now) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    struct mpq_rechist *rh = &fc->fc_rechist[p];
    int has_missing = 0;
    uint64_t largest = 0;
    // The frame is written into the space left in the packet, n_alloc minus data_sz. has_missing
    // reports gaps in the history, and largest is the highest number acknowledged.
    const int w = fc->fc_conn.cn_pf->pf_gen_ack_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), rh_first, rh_next,
        rh, now, mpq_rechist_largest_recv(rh), p, &has_missing, &largest);
    if (w < 0) {
        fc_abort(fc, "generating ACK frame failed: %d", errno);
        return -1;
    }
    mpq_ev_log_generated_ack_frame(FC_CID(fc), fc->fc_conn.cn_pf, po->po_data + po->po_data_sz,
                                   (size_t)w, p);
    if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_ACK, (unsigned)w, nullptr) != 0) return -1;
    // The ACK bytes are counted in po_regen_sz as well as in the data size. po_ack2ed records the
    // largest number this packet acknowledges.
    po->po_regen_sz += (uint16_t)w;
    ctl->sc_flags &= ~SC_ACK_LOST_APP;
    po->po_ack2ed = largest;
    ctl->sc_ack_written_max = largest;
    // SCH_ACK_HAD_MISS records whether this ACK reported gaps. try_queueing_ack uses it to queue
    // at once when a packet arrives out of order.
    if (has_missing)
        ctl->sch_flags |= SCH_ACK_HAD_MISS;
    else
        ctl->sch_flags &= ~SCH_ACK_HAD_MISS;
    ++fc->fc_stats.out.acks;
    reset_ack_state(fc, p);
    // After 20 or more consecutive packets without retransmittable frames, and with no
    // retransmittable frames waiting on this path, a WINDOW_UPDATE is flagged for sending.
    if (fc->fc_n_cons_unretx >= 20 && !mpq_send_ctl_have_outgoing_retx_frames(ctl)) {
        LOG(MPQ_LOG_INFO, "schedule WINDOW_UPDATE frame after %u non-retx packets sent",
            fc->fc_n_cons_unretx);
        fc->fc_flags |= FC_SEND_WUF;
    }
    return 0;
}

static void full_conn_ci_write_ack(struct mpq_conn *lconn, struct mpq_packet_out *po, uint8_t p) {
    struct full_conn *fc = full_conn_of(lconn);
    // ACKs are written only for live path slots, stamped with the current time.
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return;
    write_ack(fc, po, p, mpq_time_now());
}

struct mpq_packet_out *fc_get_writeable_packet(struct full_conn *fc, uint8_t p, unsigned need) {
    int is_err = 0;
    struct mpq_packet_out *po =
        mpq_send_ctl_get_writeable_packet(fc_ctl(fc, p), PNS_APP, need, &fc->fc_path, 0, &is_err);
    // A null packet is an abort only when the controller reports an error. A null without an error
    // is returned to the caller as is.
    if (!po && is_err) fc_abort(fc, "PATH[%d] cannot allocate packet: %s", (int)p, strerror(errno));
    if (po) po->po_path_id = p;
    return po;
}

struct mpq_packet_out *fc_new_sched_packet(struct full_conn *fc, uint8_t p, unsigned need,
                                           int no_number) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    // no_number selects the controller's unnumbered variant. Either way, the packet is stamped
    // with the path and counted as scheduled at once.
    struct mpq_packet_out *po =
        no_number ? mpq_send_ctl_new_packet_out_with_no_number(ctl, need, PNS_APP, &fc->fc_path)
                  : mpq_send_ctl_new_packet_out(ctl, need, PNS_APP, &fc->fc_path);
    if (!po) return nullptr;
    po->po_path_id = p;
    mpq_send_ctl_scheduled_one(ctl, po);
    return po;
}

int generate_ack_frame(struct full_conn *fc, uint8_t p, uint64_t now) {
    // A need of 0 asks for a fresh scheduled packet with no space reserved beyond what the
    // controller gives.
    struct mpq_packet_out *po = fc_new_sched_packet(fc, p, 0, 0);
    if (!po) {
        fc_abort(fc, "cannot allocate packet: %s", strerror(errno));
        return -1;
    }
    return write_ack(fc, po, p, now);
}

int generate_stop_waiting_frame(struct full_conn *fc, uint8_t p) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    const enum packno_bits bits = mpq_send_ctl_packno_bits(ctl, PNS_APP);
    // The space needed is one type byte plus the packet number length. For example, a 2-byte
    // number length gives 3 bytes.
    const unsigned need = 1 + fc->fc_conn.cn_pf->pf_packno_bits2len(bits);
    struct mpq_packet_out *po = fc_get_writeable_packet(fc, p, need);
    if (!po) return -1;
    const uint64_t least = mpq_send_ctl_smallest_unacked(ctl);
    const int w = fc->fc_conn.cn_pf->pf_gen_stop_waiting_frame(
        po->po_data + po->po_data_sz, (size_t)(po->po_n_alloc - po->po_data_sz), po->po_packno,
        (enum packno_bits)((po->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT), least);
    if (w < 0) {
        fc_abort(fc, "gen_stop_waiting_frame failed");
        return -1;
    }
    if (fc_packet_add_frame(fc, p, po, QUIC_FRAME_STOP_WAITING, (unsigned)w, nullptr) != 0)
        return -1;
    mpq_ev_log_generated_stop_waiting_frame(FC_CID(fc), least);
    po->po_regen_sz += (uint16_t)w;
    ctl->sch_flags &= ~SCH_SEND_STOP_WAITING;
    LOG(MPQ_LOG_DEBUG, "wrote STOP_WAITING frame: least unacked: %" PRIu64, least);
    return 0;
}

int process_saved_ack(struct full_conn *fc, uint8_t p, uint64_t now) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    ++fc->fc_stats.in.n_acks_proc;
    const uint64_t acked_before = ctl->sc_acked_max_packno;
    // The merged ACK is handed over with the receive time of the latest ACK merged into it. A
    // rejected ACK aborts the connection.
    if (mpq_send_ctl_got_ack(ctl, &fc->fc_saved_ack[p], ctl->sc_saved_ack_time, now) != 0) {
        fc_abort(fc, "Received invalid ACK");
        return -1;
    }
    // The path counts as answered only when the largest acknowledged number moved, timed at the
    // saved receive time.
    if (ctl->sc_acked_max_packno != acked_before) fc_path_answered(fc, p, ctl->sc_saved_ack_time);
    const uint64_t acked_ack = ctl->sc_ack2ed_max[PNS_APP];
    // ack2ed_max is the largest number acknowledged by an ACK the peer has acknowledged. The
    // history can forget everything below the next number: for example, 50 makes it stop waiting
    // at 51.
    if (acked_ack) mpq_rechist_stop_wait(&fc->fc_rechist[p], acked_ack + 1);
    return 0;
}

static void log_invalid_ack(struct full_conn *fc, uint8_t p, const unsigned char *buf, size_t len) {
    uint64_t *last = &fc->fc_enpub->enp_last_warning[WT_ACKPARSE_FULL];
    const uint64_t now = mpq_time_now();
    // Warnings are rate-limited across the engine: one per WARNING_INTERVAL. The raw frame bytes
    // are never dumped, only their count.
    if (*last && *last + WARNING_INTERVAL > now) return;
    *last = now;
    char hist[64];
    const struct mpq_senhist sh = {fc_ctl(fc, p)->sc_senhist.sh_last_sent};
    mpq_senhist_tostr(&sh, hist, sizeof(hist));
    LOG(MPQ_LOG_WARN, "send history: %s", hist);
    LOG(MPQ_LOG_WARN, "raw ACK frame: %zu bytes", len);
    (void)buf;
}

static unsigned process_ack_frame(struct full_conn *fc, struct mpq_packet_in *pi,
                                  const unsigned char *buf, size_t len) {
    const uint8_t p = pi->pi_path_id;
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    ++fc->fc_stats.in.n_acks;
    // saved is true when no ACK is saved yet. The first ACK parses straight into the saved slot,
    // and later ones go into the controller's scratch record to be merged.
    const int saved = !(ctl->sch_flags & SCH_SAVED_ACK);
    struct ack_info *acki = saved ? &fc->fc_saved_ack[p] : ctl->sc_ack_scratch;
    // A missing scratch record returns 0, which makes process_frames_of abort the connection.
    if (!acki) return 0;
    const int parsed = fc->fc_conn.cn_pf->pf_parse_ack_frame(buf, len, acki);
    if (parsed < 0) {
        log_invalid_ack(fc, p, buf, len);
        // A parse failure returns 0, so the frame loop aborts with its generic parse error.
        return 0;
    }
    mpq_ev_log_ack_frame_in(FC_CID(fc), acki);
    if (acki->n_ranges == 0) {
        LOG(MPQ_LOG_DEBUG, "Ignore empty ACK frame");
        return (unsigned)parsed;
    }
    // ACKs carried by a packet numbered at or below the largest that already carried one are
    // skipped, but their bytes are still consumed. For example, with 10 seen, an ACK in packet 9
    // is ignored.
    if (pi->pi_packno <= fc->fc_largest_ack_packno[p]) {
        LOG(MPQ_LOG_DEBUG, "Ignore old ack (max %" PRIu64 ")", fc->fc_largest_ack_packno[p]);
        return (unsigned)parsed;
    }
    fc->fc_largest_ack_packno[p] = pi->pi_packno;
    if (saved) {
        ctl->sch_flags |= SCH_SAVED_ACK;
        LOG(MPQ_LOG_DEBUG, "Saved ACK");
    } else if (mpq_merge_acks(&fc->fc_saved_ack[p], acki) != 0) {
        LOG(MPQ_LOG_INFO, "could not merge new ACK into saved ACK");
        ctl->sc_saved_ack_time = pi->pi_rx_time;
        if (process_saved_ack(fc, p, pi->pi_rx_time) != 0) return 0;
        memcpy(&fc->fc_saved_ack[p], acki, sizeof(*acki));
    } else {
        ++fc->fc_stats.in.n_acks_merged;
        if (MPQ_LOG_ENABLED(MPQLM_CONN, MPQ_LOG_DEBUG)) {
            char text[256];
            mpq_acki2str(&fc->fc_saved_ack[p], text, sizeof(text));
            LOG(MPQ_LOG_DEBUG, "merged into saved ACK, getting %s", text);
        }
    }
    ctl->sc_saved_ack_time = pi->pi_rx_time;
    return (unsigned)parsed;
}

static unsigned process_stop_waiting_frame(struct full_conn *fc, struct mpq_packet_in *pi,
                                           const unsigned char *buf, size_t len) {
    const uint8_t p = pi->pi_path_id;
    const enum packno_bits bits =
        (enum packno_bits)((pi->pi_flags & PI_BITS_MASK) >> PI_BITS_SHIFT);
    // With no STOP_WAITING negotiated, the frame is only skipped by its length. A skip failure
    // returns 0, which makes the frame loop abort.
    if (fc->fc_flags & FC_NSTP) {
        LOG(MPQ_LOG_DEBUG, "NSTP on: ignore STOP_WAITING frame");
        const int n = fc->fc_conn.cn_pf->pf_skip_stop_waiting_frame(len, bits);
        return n < 0 ? 0 : (unsigned)n;
    }
    uint64_t least = 0;
    const int n =
        fc->fc_conn.cn_pf->pf_parse_stop_waiting_frame(buf, len, pi->pi_packno, bits, &least);
    if (n < 0) return 0;
    mpq_ev_log_stop_waiting_frame_in(FC_CID(fc), least);
    // As with ACKs, a STOP_WAITING in a packet no newer than the last one taken is consumed and
    // ignored.
    if (pi->pi_packno <= fc->fc_largest_sw_packno[p]) {
        LOG(MPQ_LOG_DEBUG, "ignore old STOP_WAITING frame");
        return (unsigned)n;
    }
    // A least number above the carrying packet's own number is invalid. For example, packet 100
    // claiming least 120 aborts the connection.
    if (least > pi->pi_packno) {
        fc_abort(fc,
                 "received invalid STOP_WAITING: %" PRIu64
                 " is larger than the packet number%" PRIu64,
                 least, pi->pi_packno);
        return 0;
    }
    const uint64_t cutoff = mpq_rechist_cutoff(&fc->fc_rechist[p]);
    // A least number below the history's current cutoff is also invalid. A cutoff of 0 means none
    // is set.
    if (cutoff && least < cutoff) {
        fc_abort(fc,
                 "received invalid STOP_WAITING: %" PRIu64 " is smaller than the cutoff %" PRIu64,
                 least, cutoff);
        return 0;
    }
    fc->fc_largest_sw_packno[p] = pi->pi_packno;
    ++fc->fc_n_stop_waiting[p];
    // The count feeds try_queueing_ack, which queues an ACK once more than one STOP_WAITING has
    // arrived.
    mpq_rechist_stop_wait(&fc->fc_rechist[p], least);
    return (unsigned)n;
}

static unsigned process_invalid_frame(struct full_conn *fc, struct mpq_packet_in *,
                                      const unsigned char *, size_t) {
    // The handler aborts with its own reason before returning 0, so the frame loop keeps that
    // reason.
    fc_abort(fc, "invalid frame");
    return 0;
}

static unsigned process_padding_frame(struct full_conn *fc, struct mpq_packet_in *,
                                      const unsigned char *buf, size_t len) {
    // The handler consumes the run of zero bytes. If the first byte is not zero, it consumes the
    // rest of the packet. For example, five zeros followed by 0x01 consume 5 bytes.
    size_t n = 0;
    while (n < len && buf[n] == 0) ++n;
    if (!n) n = len;
    mpq_ev_log_padding_frame_in(FC_CID(fc), n);
    return (unsigned)n;
}

static unsigned process_connection_close_frame(struct full_conn *fc, struct mpq_packet_in *,
                                               const unsigned char *buf, size_t len) {
    uint32_t code = 0;
    uint16_t reason_len = 0;
    uint8_t reason_off = 0;
    const int n =
        fc->fc_conn.cn_pf->pf_parse_connect_close_frame(buf, len, &code, &reason_len, &reason_off);
    if (n < 0) return 0;
    // The reason text is not terminated, so it is always passed with its length, as in the %.*s
    // format.
    mpq_ev_log_connection_close_frame_in(FC_CID(fc), code, (int)reason_len,
                                         reinterpret_cast<const char *>(buf + reason_off));
    LOG(MPQ_LOG_INFO, "Received CONNECTION_CLOSE frame (code: %u; reason: %.*s)", code,
        (int)reason_len, reinterpret_cast<const char *>(buf + reason_off));
    const struct mpq_stream_if *sif = fc->fc_stream_ifs[0].stream_if;
    // Only the slot-0 callbacks are told of the close. -1 is passed as the stream id.
    if (sif && sif->on_conncloseframe_received)
        sif->on_conncloseframe_received(
            &fc->fc_conn, -1, code, reinterpret_cast<const char *>(buf + reason_off), reason_len);
    fc->fc_flags |= FC_CLOSING | FC_CLOSE_READY;
    return (unsigned)n;
}

static unsigned process_window_update_frame(struct full_conn *fc, struct mpq_packet_in *,
                                            const unsigned char *buf, size_t len) {
    uint32_t stream_id = 0;
    uint64_t offset = 0;
    const int n = fc->fc_conn.cn_pf->pf_parse_window_update_frame(buf, len, &stream_id, &offset);
    if (n < 0) return 0;
    mpq_ev_log_window_update_frame_in(FC_CID(fc), stream_id, offset);
    // Stream 0 is the connection window, which only grows. An offset at or below the current
    // maximum is a duplicate and is dropped.
    if (stream_id == 0) {
        if (offset > fc->fc_pub.conn_cap.cc_max) {
            fc->fc_pub.conn_cap.cc_max = offset;
            LOG(MPQ_LOG_DEBUG, "Connection WUF, new offset 0x%" PRIX64, offset);
        } else {
            LOG(MPQ_LOG_DEBUG, "Throw ouw duplicate connection WUF");
        }
        return (unsigned)n;
    }
    // The streams table is keyed by a 64-bit id, so the 32-bit wire id is widened before the
    // lookup.
    uint64_t id = stream_id;
    struct mpq_hash_elem *el = mpq_hash_find(fc->fc_pub.cp_all_streams, &id, sizeof(id));
    if (el)
        mpq_stream_window_update(static_cast<struct mpq_stream *>(el->qhe_value), offset);
    else
        LOG(MPQ_LOG_DEBUG, "received WINDOW_UPDATE for unknown stream %u", stream_id);
    return (unsigned)n;
}

static unsigned process_blocked_frame(struct full_conn *fc, struct mpq_packet_in *,
                                      const unsigned char *buf, size_t len) {
    uint32_t stream_id = 0;
    const int n = fc->fc_conn.cn_pf->pf_parse_blocked_frame(buf, len, &stream_id);
    if (n < 0) return 0;
    mpq_ev_log_blocked_frame_in(FC_CID(fc), stream_id);
    LOG(MPQ_LOG_DEBUG, "Peer reports stream %u as blocked", stream_id);
    // A blocked connection, stream 0, makes the connection send a WINDOW_UPDATE. A blocked unknown
    // stream is consumed with no effect.
    if (stream_id == 0) {
        fc->fc_flags |= FC_SEND_WUF;
        return (unsigned)n;
    }
    uint64_t id = stream_id;
    struct mpq_hash_elem *el = mpq_hash_find(fc->fc_pub.cp_all_streams, &id, sizeof(id));
    if (el) mpq_stream_peer_blocked_gquic(static_cast<struct mpq_stream *>(el->qhe_value));
    return (unsigned)n;
}

static unsigned process_path_info_frame(struct full_conn *, struct mpq_packet_in *,
                                        const unsigned char *, size_t) {
    // Returning 0 makes process_frames_of abort the connection with its parse error.
    return 0;  // the client never takes PATH_INFO
}

typedef unsigned (*process_frame_f)(struct full_conn *, struct mpq_packet_in *,
                                    const unsigned char *, size_t);

// The table is indexed by frame type value, so the entries must stay in enum order. A null entry
// consumes nothing, which the frame loop treats as a parse error.
static const process_frame_f process_frames[N_QUIC_FRAMES] = {
    /* INVALID */ process_invalid_frame,
    /* STREAM */ process_stream_frame,
    /* ACK */ process_ack_frame,
    /* PADDING */ process_padding_frame,
    /* RST_STREAM */ process_rst_stream_frame,
    /* CONNECTION_CLOSE */ process_connection_close_frame,
    /* GOAWAY */ process_goaway_frame,
    /* WINDOW_UPDATE */ process_window_update_frame,
    /* BLOCKED */ process_blocked_frame,
    /* STOP_WAITING */ process_stop_waiting_frame,
    /* PING */ process_ping_frame,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* CRYPTO */ process_crypto_frame,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* DATAGRAM */ process_datagram_frame,
    /* CLOSE_PATH */ process_close_path_frame,
    /* PATHS */ process_paths_frame,
    /* PATH_INFO */ process_path_info_frame,
};

static void process_frames_of(struct full_conn *fc, struct mpq_packet_in *pi) {
    // By offset: a stream frame may move the bytes into a buffer of the
    // packet's own.
    for (size_t off = pi->pi_header_sz; off < pi->pi_data_sz;) {
        const unsigned char *const p = pi->pi_data + off;
        const unsigned char *const end = pi->pi_data + pi->pi_data_sz;
        // The type is parsed from the bytes left in the packet. A type outside the table, or one
        // with no handler, leaves n at 0.
        const enum quic_frame_type type =
            fc->fc_conn.cn_pf->pf_parse_frame_type(p, (size_t)(end - p));
        const process_frame_f handler =
            (unsigned)type < N_QUIC_FRAMES ? process_frames[type] : nullptr;
        unsigned n = 0;
        if (handler) {
            // The type bit is set before the handler runs. A frame that fails still marks the
            // packet's types.
            pi->pi_frame_types |= 1u << type;
            n = handler(fc, pi, p, (size_t)(end - p));
        }
        if (n == 0) {
            // A handler that aborted with its own reason keeps it.
            if (!(fc->fc_flags & FC_ERROR)) fc_abort(fc, "Error parsing frame");
            return;
        }
        // A handler may consume bytes and still set FC_ERROR, so the loop stops on the flag as
        // well as on 0.
        if (fc->fc_flags & FC_ERROR) return;
        off += n;
    }
}

/* ---- incoming packets ---- */

static void try_queueing_ack(struct full_conn *fc, uint8_t p, int was_missing, uint64_t now) {
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    // An ACK is queued at once when more than one ackable packet is waiting, when the last ACK had
    // gaps and this packet arrived out of order, or when more than one STOP_WAITING has arrived.
    // Exactly one ackable packet instead arms the alarm for FC_ACK_DELAY.
    if (fc->fc_n_slack_akbl[p] > 1 || ((ctl->sch_flags & SCH_ACK_HAD_MISS) && was_missing) ||
        fc->fc_n_stop_waiting[p] > 1) {
        // The alarm is unset only if no other path still needs it (see unset_ack_alarm).
        unset_ack_alarm(fc, p);
        ctl->sch_flags |= SCH_ACK_QUEUED;
        LOG(MPQ_LOG_DEBUG,
            "ACK queued: ackable: %u; had_miss: %d; was_missing: %d; n_stop_waiting: %u",
            fc->fc_n_slack_akbl[p], !!(ctl->sch_flags & SCH_ACK_HAD_MISS), was_missing,
            fc->fc_n_stop_waiting[p]);
    } else if (fc->fc_n_slack_akbl[p] == 1) {
        mpq_alarmset_set(&fc->fc_alset, AL_ACK_APP, now + FC_ACK_DELAY);
        LOG(MPQ_LOG_DEBUG, "ACK alarm set to %" PRIu64, (uint64_t)(now + FC_ACK_DELAY));
    }
}

static void ack_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t) {
    struct full_conn *fc = static_cast<struct full_conn *>(ctx);
    LOG(MPQ_LOG_DEBUG, "ACK timer expired");
    struct fc_path_walk w;
    // On expiry, the ACK is queued on every live path that still has a socket. Paths without a
    // socket are skipped.
    for (struct zv_path *path = fc_paths_first(fc, &w); path; path = fc_paths_next(&w))
        if (path->socket && path->path_id < MPQ_MAX_PATHS && fc->fc_path_live[path->path_id])
            fc_ctl(fc, path->path_id)->sch_flags |= SCH_ACK_QUEUED;
    fc_paths_done(&w);
}

static void handshake_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t) {
    struct full_conn *fc = static_cast<struct full_conn *>(ctx);
    LOG(MPQ_LOG_INFO, "connection timed out: handshake timed out");
    fc->fc_flags |= FC_TIMED_OUT;
}

static void idle_alarm_expired(enum alarm_id, void *ctx, uint64_t, uint64_t now) {
    struct full_conn *fc = static_cast<struct full_conn *>(ctx);
    // The no-progress setting is in seconds and is scaled to microseconds: for example, 30 becomes
    // 30,000,000. Lack of progress marks the connection aborted; otherwise it is a plain timeout.
    const uint64_t noprog = (uint64_t)fc->fc_settings->cfg_noprogress_timeout * 1000000;
    if ((fc->fc_flags & FC_NOPROG_TIMEOUT) && fc->fc_pub.last_prog + noprog < now) {
        LOG(MPQ_LOG_INFO, "connection timed out due to lack of progress");
        fc->fc_flags |= FC_ABORTED;
    } else {
        LOG(MPQ_LOG_INFO, "connection timed out");
        fc->fc_flags |= FC_TIMED_OUT;
    }
}

static void record_in_hist(struct full_conn *fc, const struct mpq_packet_in *pi) {
    // The index grows without bound, and modulo FC_HIST_LEN picks the slot, so the history keeps
    // the last FC_HIST_LEN packets.
    fc->fc_recv_hist[fc->fc_recv_hist_idx % FC_HIST_LEN].time = pi->pi_rx_time;
    fc->fc_recv_hist[fc->fc_recv_hist_idx % FC_HIST_LEN].frame_types = pi->pi_frame_types;
    ++fc->fc_recv_hist_idx;
}

static void move_idle_alarm(struct full_conn *fc, uint64_t rx_time) {
    // The idle alarm goes to the earlier of the idle deadline and the no-progress deadline. For
    // example, receipt at 10 s with a 30 s idle timeout gives 40 s; last progress at 5 s with 20 s
    // no-progress gives 25 s, so the alarm is set for 25 s.
    uint64_t when = rx_time + fc->fc_settings->cfg_idle_conn_timeout;
    if ((fc->fc_flags & FC_NOPROG_TIMEOUT) && fc->fc_pub.last_prog) {
        const uint64_t np =
            fc->fc_pub.last_prog + (uint64_t)fc->fc_settings->cfg_noprogress_timeout * 1000000;
        if (np < when) when = np;
    }
    mpq_alarmset_set(&fc->fc_alset, AL_IDLE, when);
}

// A path rebuilt under its old id numbers on from the old path's largest on
// both sides: numbers are restored next to the largest received there
// (largest_recv), and numbers up to it are late or replayed packets of the
// old path. A node that did not take the path form re-creates the path's
// controller and history and restarts its numbers at 1 instead. Which
// number a packet was sealed under tells: the one restored next to the old
// largest, or the one restored next to 1 (the same when the number's bytes
// leave no doubt). Not in the path form, where a restart is the node's
// error: a late packet of the old path would open the same way and pass for
// one. 0 when there is no other number to try.
static uint64_t restart_number(const struct full_conn *fc, const struct mpq_packet_in *pi) {
    const uint8_t p = pi->pi_path_id;
    const struct mpq_enc_session *es = fc->fc_conn.cn_enc_session;
    // Zero means no alternative number. That applies to packets without a number, paths with no
    // earlier largest, slots not live, no session, the path-nonce form, and packets that are not
    // gQUIC.
    if (!pi->pi_packno || !fc->fc_path_last_recv[p] || !fc->fc_path_live[p] || !es ||
        (es->es_flags & ES_PATH_NONCE) || !(pi->pi_flags & PI_GQUIC))
        return 0;
    const unsigned nbytes = mpq_gquic_packno_bits2len(
        (enum packno_bits)((pi->pi_flags & PI_BITS_MASK) >> PI_BITS_SHIFT));
    // The number is cut back to its wire bytes and restored next to 0. For example, a one-byte
    // number restored as 261 keeps the low byte 5, which restored next to 0 gives 5.
    return mpq_restore_packno(pi->pi_packno & ((1ull << (8 * nbytes)) - 1), nbytes, 0);
}

// The node restarted path p's numbers: its history starts over.
static void path_restarted(struct full_conn *fc, uint8_t p, uint64_t packno) {
    LOG(MPQ_LOG_INFO, "path %u: the node restarted its packet numbers at %" PRIu64, (unsigned)p,
        packno);
    // Forgetting the old largest and the history lets the restarted numbers pass. The ACK and
    // STOP_WAITING marks go back to 0 so the node's new frames are not ignored as old.
    fc->fc_path_last_recv[p] = 0;
    mpq_rechist_cleanup(&fc->fc_rechist[p]);
    mpq_rechist_init(&fc->fc_rechist[p], 0, MPQ_MAX_ACK_RANGES);
    fc->fc_largest_ack_packno[p] = 0;
    fc->fc_largest_sw_packno[p] = 0;
}

// A packet that did not open under its restored number, tried under the
// restarted one.
static int open_as_restarted(struct full_conn *fc, struct mpq_packet_in *pi) {
    const uint64_t restored = pi->pi_packno;
    const uint64_t other = restart_number(fc, pi);
    // If the second number equals the first, a retry would be the same decryption, so the
    // violation stands.
    if (!other || other == restored) return DECPI_VIOLATION;
    pi->pi_packno = other;
    const int rc = gquic_decrypt_packet(fc->fc_conn.cn_enc_session, fc->fc_enpub, &fc->fc_conn, pi);
    if (rc == DECPI_OK)
        path_restarted(fc, pi->pi_path_id, other);
    else
        pi->pi_packno = restored;
    return rc;
}

static int process_regular_packet(struct full_conn *fc, struct mpq_packet_in *pi) {
    const uint8_t p = pi->pi_path_id;
    ++fc->fc_stats.in.packets;
    // Packets for a path the manager knows without a socket are dropped before any decryption or
    // bookkeeping, and 0 is returned.
    if (fc->fc_pm) {
        // A path closed with its link: what still arrives for it (late
        // packets, ACKs, ping answers) belongs to no path here.
        const struct zv_path *path = fc_path_find(fc, p);
        if (path && !path->socket) {
            LOG(MPQ_LOG_DEBUG, "packet for closed path %u: dropped", (unsigned)p);
            return 0;
        }
    }
    if (!(pi->pi_flags & PI_OPENED)) {
        int rc = gquic_decrypt_packet(fc->fc_conn.cn_enc_session, fc->fc_enpub, &fc->fc_conn, pi);
        // Only a violation is retried under the restarted number. Any other result goes straight
        // to the checks below.
        if (rc == DECPI_VIOLATION) rc = open_as_restarted(fc, pi);
        if (rc == DECPI_REPLAY) {
            LOG(MPQ_LOG_DEBUG, "unnumbered packet on path %u is a replay: dropped", (unsigned)p);
            ++fc->fc_stats.in.dup_packets;
            return 0;
        }
        if (rc != DECPI_OK) {
            // A packet that fails to open is tested as a stateless reset: its last 16 bytes are
            // compared as the token when it has at least 17 bytes. A match sets the reset and
            // error flags.
            if (pi->pi_data_sz >= 17 &&
                mpq_enc_session_verify_reset_token(fc->fc_conn.cn_enc_session,
                                                   pi->pi_data + pi->pi_data_sz - 16, 16) == 0) {
                fc->fc_flags |= FC_RECV_RESET | FC_ERROR;
                return -1;
            }
            LOG(MPQ_LOG_INFO, "could not decrypt packet");
            ++fc->fc_stats.in.undec_packets;
            return 0;
        }
    }
    // A slot is created for the first opened packet on a path id without one.
    if (!fc->fc_path_live[p]) fc_path_slot_init(fc, p);
    // A number at or below the old path's largest is accepted only as a restart. For example, the
    // old path reached 500 and packet 3 arrives: if 3 is the restart number, the history starts
    // over; otherwise the packet is dropped as a duplicate.
    if (pi->pi_packno && pi->pi_packno <= fc->fc_path_last_recv[p]) {
        if (restart_number(fc, pi) == pi->pi_packno) {
            path_restarted(fc, p, pi->pi_packno);
        } else {
            // A number of the path this one replaced: late, or replayed.
            LOG(MPQ_LOG_DEBUG, "packet %" PRIu64 " of the old path %u: dropped", pi->pi_packno,
                (unsigned)p);
            ++fc->fc_stats.in.dup_packets;
            return 0;
        }
    }
    mpq_ev_log_packet_in(FC_CID(fc), pi);

    // This is the first payload byte, or 0 when the packet has no payload.
    const unsigned char first =
        pi->pi_data_sz > pi->pi_header_sz ? pi->pi_data[pi->pi_header_sz] : 0;
    int record = 1;
    // An unnumbered packet opening with this byte is dropped as a duplicate before the handshake
    // is done. After the handshake it is processed without entering the history. The next case
    // skips the history only in redundant mode.
    if (pi->pi_packno == 0 && first == 0x07) {
        if (!fc->fc_hsk_done) {
            ++fc->fc_stats.in.dup_packets;
            return 0;
        }
        record = 0;
    } else if (pi->pi_packno == 0 && (first & 0xF0) == 0x30 &&
               fc_sched_mode(fc) == MPQ_SCHED_REDUNDANT) {
        record = 0;
    }
    if (record) {
        // A duplicate number is dropped and 0 is returned. Any other history error returns -1,
        // which sets FC_ERROR in the caller.
        switch (mpq_rechist_received(&fc->fc_rechist[p], pi->pi_packno, pi->pi_rx_time)) {
            case RECHIST_OK:
                break;
            case RECHIST_DUP:
                LOG(MPQ_LOG_INFO, "packet %" PRIu64 " is a duplicate", pi->pi_packno);
                ++fc->fc_stats.in.dup_packets;
                return 0;
            default:
                LOG(MPQ_LOG_INFO, "error processing packet %" PRIu64, pi->pi_packno);
                ++fc->fc_stats.in.err_packets;
                return -1;
        }
    }

    process_frames_of(fc, pi);
    // After a frame error, the path statistics and ACK bookkeeping are skipped.
    if (fc->fc_flags & FC_ERROR) return 0;

    struct zv_path *path = fc_path_find(fc, p);
    if (path) {
        const uint64_t sz = pi->pi_data_sz;
        ++path->stats.recv_packets;
        path->stats.recv_bytes += sz;
        path->stats.total_recv_bytes += sz;
        if (pi->pi_frame_types & QUIC_FTBIT_STREAM) {
            ++path->stats.recv_stream_packets;
            path->stats.recv_stream_bytes += sz;
        } else if (pi->pi_frame_types & QUIC_FTBIT_DATAGRAM) {
            ++path->stats.recv_datagram_packets;
            path->stats.recv_datagram_bytes += sz;
        }
    }

    // ACK queueing on the path the packet came in on.
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    // With an ACK already queued, or a PING in the packet, nothing more is counted here, and
    // FC_GOT_SREJ is cleared.
    if ((ctl->sch_flags & SCH_ACK_QUEUED) || (pi->pi_frame_types & QUIC_FTBIT_PING)) {
        fc->fc_flags &= ~FC_GOT_SREJ;
        return 0;
    }
    // Packets carrying DATAGRAM frames count toward ACKs only in fast-switching mode.
    if ((pi->pi_frame_types & QUIC_FTBIT_DATAGRAM) && fc_sched_mode(fc) != MPQ_SCHED_FAST_SWITCHING)
        return 0;
    uint32_t types = pi->pi_frame_types;
    // While going away with two or fewer streams, PING and DATAGRAM frames do not make a packet
    // ackable.
    if ((fc->fc_flags & FC_GOING_AWAY) && fc_n_streams(fc) <= 2)
        types &= ~(QUIC_FTBIT_PING | QUIC_FTBIT_DATAGRAM);
    const uint32_t mask =
        fc_sched_mode(fc) == MPQ_SCHED_FAST_SWITCHING ? FC_ACKABLE_FRAMES_FS : FC_ACKABLE_FRAMES;
    if (types & mask) ++fc->fc_n_slack_akbl[p];
    // was_missing is true when the packet is not the largest number received, meaning it arrived
    // out of order.
    try_queueing_ack(fc, p, pi->pi_packno != mpq_rechist_largest_packno(&fc->fc_rechist[p]),
                     pi->pi_rx_time);
    return 0;
}

static void full_conn_ci_packet_in(struct mpq_conn *lconn, struct mpq_packet_in *pi) {
    struct full_conn *fc = full_conn_of(lconn);
    // The header parser drops higher path ids; a per-path array must never
    // see one, whatever the caller did.
    if (pi->pi_path_id >= MPQ_MAX_PATHS) return;
    // Byte counts and the idle alarm are updated before the error check, so even packets ignored
    // after an error keep the connection from idling out.
    fc->fc_stats.in.bytes += pi->pi_data_sz;
    move_idle_alarm(fc, pi->pi_rx_time);
    if (fc->fc_flags & FC_ERROR) return;
    record_in_hist(fc, pi);
    // The first byte's public reset flag ends the connection before any version or decryption
    // work.
    if (pi->pi_data_sz && (pi->pi_data[0] & PACKET_PUBLIC_FLAGS_RST)) {
        fc->fc_flags |= FC_RECV_RESET | FC_ERROR;
        LOG(MPQ_LOG_INFO, "received public reset packet: aborting connection");
        return;
    }
    if (pi->pi_header_type == HETY_VERNEG) {
        if (fc->fc_ver_neg.vn_state != VN_END)
            fc_process_ver_neg_packet(fc, pi);
        else
            LOG(MPQ_LOG_DEBUG, "unexpected version negotiation packet: ignore it");
        return;
    }
    // The first packet that is not a version negotiation packet ends negotiation. Versions above
    // Q043, or the no-stop-waiting setting, turn on NSTP.
    if (fc->fc_ver_neg.vn_state != VN_END) {
        fc->fc_ver_neg.vn_state = VN_END;
        fc->fc_conn.cn_flags |= LSCONN_VER_SET;
        if (fc->fc_version > MPQ_VER_Q043 || fc->fc_settings->cfg_no_stop_waiting) {
            fc->fc_flags |= FC_NSTP;
            // Only the controller of the arrival path is flagged here. Slots made later get
            // SC_NSTP from FC_NSTP in fc_path_slot_init.
            if (fc->fc_path_live[pi->pi_path_id]) fc_ctl(fc, pi->pi_path_id)->sc_flags |= SC_NSTP;
        }
        mpq_send_ctl_verneg_done(fc_ctl(fc, 0));
        mpq_ev_log_version_negotiation(FC_CID(fc), "agreed", mpq_ver2str[fc->fc_version]);
        mpq_qlog_version_negotiation(FC_CID(fc), "agreed", mpq_ver2str[fc->fc_version]);
    }
    if (process_regular_packet(fc, pi) != 0) fc->fc_flags |= FC_ERROR;
}

/* ---- sent packets ---- */

static void full_conn_ci_packet_sent(struct mpq_conn *lconn, struct mpq_packet_out *po) {
    struct full_conn *fc = full_conn_of(lconn);
    fc->fc_sent_hist[fc->fc_sent_hist_idx % FC_HIST_LEN].time = po->po_sent;
    fc->fc_sent_hist[fc->fc_sent_hist_idx % FC_HIST_LEN].frame_types = po->po_frame_types;
    ++fc->fc_sent_hist_idx;
    // fc_asked_since is set only while 0, so it holds the first retransmittable send since it was
    // last 0. The consecutive non-retransmittable count feeds the WINDOW_UPDATE rule in write_ack.
    if ((po->po_frame_types & FC_RETX_FRAMES) && !fc->fc_asked_since)
        fc->fc_asked_since = po->po_sent;
    if (po->po_frame_types & FC_RETX_FRAMES)
        fc->fc_n_cons_unretx = 0;
    else
        ++fc->fc_n_cons_unretx;
    const uint8_t p = po->po_path_id;
    struct zv_path *path = p < MPQ_MAX_PATHS ? fc_path_find(fc, p) : nullptr;
    // PO_SENT_SZ tells whether the sent size differs from the data size; statistics use the size
    // that went out.
    const unsigned sz = (po->po_flags & PO_SENT_SZ) ? po->po_sent_sz : po->po_data_sz;
    ++fc->fc_stats.out.packets;
    fc->fc_stats.out.bytes += sz;
    // Path statistics are kept only for a path that still has its socket.
    if (path && path->socket) {
        ++path->stats.sent_packets;
        path->stats.sent_bytes += sz;
        path->stats.total_sent_bytes += sz;
        if (po->po_frame_types & QUIC_FTBIT_STREAM) {
            ++path->stats.sent_stream_packets;
            path->stats.sent_stream_bytes += sz;
        } else if (po->po_frame_types & QUIC_FTBIT_DATAGRAM) {
            ++path->stats.sent_datagram_packets;
            path->stats.sent_datagram_bytes += sz;
        }
    }
    if (p < MPQ_MAX_PATHS && fc->fc_path_live[p]) {
        if (mpq_send_ctl_sent_packet(fc_ctl(fc, p), po) != 0)
            fc_abort(fc, "sent packet failed: %s", strerror(errno));
    } else {
        // Its path closed while it was in the send batch: no ACK can come
        // for it there, so what it carried goes again on a path that runs.
        fc_rescue_packet(fc, po);
        mpq_packet_out_destroy(po, &fc->fc_enpub->enp_mm, mpq_engine_pmi_release(fc->fc_enpub),
                               fc->fc_enpub->enp_pmi_ctx, fc->fc_path.np_peer_ctx);
    }
}

// A live slot takes the packet back as delayed.
static void full_conn_ci_packet_not_sent(struct mpq_conn *lconn, struct mpq_packet_out *po) {
    struct full_conn *fc = full_conn_of(lconn);
    const uint8_t p = po->po_path_id;
    if (p < MPQ_MAX_PATHS && fc->fc_path_live[p]) {
        mpq_send_ctl_delayed_one(fc_ctl(fc, p), po);
        // Not sealed because its number was sealed on the path before
        // (ENCPA_REFUSED): it and the packets behind it are numbered anew.
        const uint64_t sealed = mpq_enc_session_seal_top(lconn->cn_enc_session, p);
        // A packet that was not encrypted, but whose number is at or below the last sealed number,
        // makes numbering resume above it. For example, sealed 80 and packet 78 make numbers
        // continue above 80.
        if (!(po->po_flags & PO_ENCRYPTED) && po->po_packno && po->po_packno <= sealed)
            mpq_send_ctl_number_above(fc_ctl(fc, p), sealed);
        return;
    }
    // Its path closed while it was in the send batch.
    fc_rescue_packet(fc, po);
    mpq_packet_out_destroy(po, &fc->fc_enpub->enp_mm, mpq_engine_pmi_release(fc->fc_enpub),
                           fc->fc_enpub->enp_pmi_ctx, fc->fc_path.np_peer_ctx);
}

/* ---- mechanical operations ---- */

// Counters kept outside fc_stats, where their owners can reach them.
static void fc_sync_stats(struct full_conn *fc) {
    // The datagram counters live in the public part, where the datagram code updates them. They
    // are copied into fc_stats each time the stats are read or logged.
    fc->fc_stats.in.dg_reasm_dropped = fc->fc_pub.cp_dg_reasm.dropped;
    fc->fc_stats.in.dg_ids_forgotten = fc->fc_pub.cp_dg_reasm.forgotten;
}

static struct conn_stats *full_conn_ci_get_stats(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    fc_sync_stats(fc);
    return &fc->fc_stats;
}

static void full_conn_ci_log_stats(struct mpq_conn *lconn) {
    struct full_conn *fc = full_conn_of(lconn);
    fc_sync_stats(fc);
    // The snapshot record is allocated on first use. If that fails, nothing is kept and the next
    // call tries again.
    if (!fc->fc_last_stats)
        fc->fc_last_stats = static_cast<struct last_stats *>(calloc(1, sizeof(struct last_stats)));
    if (fc->fc_last_stats) fc->fc_last_stats->s = fc->fc_stats;
}

static struct mpq_engine_public *full_conn_ci_get_engine(struct mpq_conn *lconn) {
    return full_conn_of(lconn)->fc_enpub;
}

static struct network_path *full_conn_ci_get_path(struct mpq_conn *lconn, const struct sockaddr *) {
    // The connection has one network_path, whatever address is asked for.
    return &full_conn_of(lconn)->fc_path;
}

static unsigned char full_conn_ci_record_addrs(struct mpq_conn *lconn, void *peer_ctx,
                                               const struct sockaddr *local,
                                               const struct sockaddr *peer) {
    struct full_conn *fc = full_conn_of(lconn);
    struct network_path *np = &fc->fc_path;
    // A change of local address family on a record that already had one hands path 0's encrypted
    // packets back to its controller.
    if (np->np_local_addr.ss_family && np->np_local_addr.ss_family != local->sa_family &&
        fc->fc_path_live[0])
        mpq_send_ctl_return_enc_data(fc_ctl(fc, 0));
    // 16 bytes is the IPv4 address size and 28 bytes the IPv6 size; any family other than AF_INET
    // is copied as IPv6.
    const size_t len = local->sa_family == AF_INET ? 16 : 28;
    memcpy(&np->np_local_addr, local, len);
    memcpy(&np->np_peer_addr, peer, peer->sa_family == AF_INET ? 16 : 28);
    np->np_peer_ctx = peer_ctx;
    return 0;
}

static int full_conn_ci_is_push_enabled(struct mpq_conn *lconn) {
    return (full_conn_of(lconn)->fc_flags & FC_SUPPORT_PUSH) != 0;
}

static void full_conn_ci_internal_error(struct mpq_conn *lconn, const char *, ...) {
    struct full_conn *fc = full_conn_of(lconn);
    LOG(MPQ_LOG_INFO, "Internal error reported");
    fc->fc_flags |= FC_ERROR;
}

static void full_conn_ci_abort_error(struct mpq_conn *, int, unsigned, const char *, ...) {
    // Reaching either of these operations ends the process.
    abort();  // gQUIC has no application errors
}

static void full_conn_ci_tls_alert(struct mpq_conn *, uint8_t) { abort(); }

static void full_conn_ci_ack_snapshot(struct mpq_conn *lconn, struct ack_state *st, uint8_t p) {
    struct full_conn *fc = full_conn_of(lconn);
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return;
    // Only the queued and had-gaps bits are saved, along with whether the alarm was set and the
    // two counters.
    st->sch_bits = fc_ctl(fc, p)->sch_flags & (SCH_ACK_QUEUED | SCH_ACK_HAD_MISS);
    st->alarm_set = mpq_alarmset_is_set(&fc->fc_alset, AL_ACK_APP);
    st->n_slack_akbl = fc->fc_n_slack_akbl[p];
    st->n_stop_waiting = fc->fc_n_stop_waiting[p];
}

static void full_conn_ci_ack_rollback(struct mpq_conn *lconn, struct ack_state *st, uint8_t p) {
    struct full_conn *fc = full_conn_of(lconn);
    if (p >= MPQ_MAX_PATHS || !fc->fc_path_live[p]) return;
    struct mpq_send_ctl *ctl = fc_ctl(fc, p);
    ctl->sch_flags = (ctl->sch_flags & ~(SCH_ACK_QUEUED | SCH_ACK_HAD_MISS)) | st->sch_bits;
    // Rollback can unset an alarm that was not set at the snapshot. It cannot re-arm one that was
    // set, because no time was saved.
    if (!st->alarm_set) mpq_alarmset_unset(&fc->fc_alset, AL_ACK_APP);
    fc->fc_n_slack_akbl[p] = st->n_slack_akbl;
    fc->fc_n_stop_waiting[p] = st->n_stop_waiting;
}

// Defined with the tick, the streams and the datagram side.
unsigned full_conn_ci_tick(struct mpq_conn *, uint64_t now);
struct mpq_packet_out *full_conn_ci_next_packet_to_send(struct mpq_conn *, const void *);
void full_conn_ci_hsk_done(struct mpq_conn *, int status);
void full_conn_ci_destroy(struct mpq_conn *);
int full_conn_ci_is_tickable(struct mpq_conn *);
uint64_t full_conn_ci_next_tick_time(struct mpq_conn *, unsigned *why);
void full_conn_ci_client_call_on_new(struct mpq_conn *);
enum mpq_conn_status full_conn_ci_status(struct mpq_conn *, char *, unsigned);
unsigned full_conn_ci_n_avail_streams(const struct mpq_conn *);
unsigned full_conn_ci_n_pending_streams(const struct mpq_conn *);
unsigned full_conn_ci_cancel_pending_streams(struct mpq_conn *, unsigned n);
void full_conn_ci_going_away(struct mpq_conn *);
struct mpq_stream *full_conn_ci_get_stream_by_id(struct mpq_conn *, uint64_t);
struct mpq_stream *full_conn_ci_find_stream_by_id(struct mpq_conn *, uint64_t);
struct mpq_datagram *full_conn_ci_get_datagram_by_id(struct mpq_conn *, uint32_t);
void full_conn_ci_make_stream(struct mpq_conn *);
void full_conn_ci_make_datagram(struct mpq_conn *);
void full_conn_ci_abort(struct mpq_conn *);
void full_conn_ci_close(struct mpq_conn *);
int full_conn_ci_want_datagram_write(struct mpq_datagram *, int on);

// The interface is positional: nullptr and {} fill the operations this connection lacks, and the
// order must match conn_iface.
const struct conn_iface full_conn_iface = {
    full_conn_ci_tick,
    full_conn_ci_packet_in,
    full_conn_ci_next_packet_to_send,
    full_conn_ci_packet_sent,
    full_conn_ci_packet_not_sent,
    nullptr,
    full_conn_ci_hsk_done,
    full_conn_ci_destroy,
    full_conn_ci_is_tickable,
    full_conn_ci_next_tick_time,
    full_conn_ci_can_write_ack,
    full_conn_ci_write_ack,
    full_conn_ci_get_stats,
    full_conn_ci_log_stats,
    full_conn_ci_client_call_on_new,
    full_conn_ci_status,
    full_conn_ci_n_avail_streams,
    full_conn_ci_n_pending_streams,
    full_conn_ci_cancel_pending_streams,
    full_conn_ci_going_away,
    full_conn_ci_is_push_enabled,
    full_conn_ci_get_stream_by_id,
    full_conn_ci_find_stream_by_id,
    full_conn_ci_get_datagram_by_id,
    full_conn_ci_get_engine,
    full_conn_ci_make_stream,
    full_conn_ci_make_datagram,
    full_conn_ci_abort,
    nullptr,
    full_conn_ci_close,
    {},
    full_conn_ci_internal_error,
    full_conn_ci_abort_error,
    full_conn_ci_tls_alert,
    {},
    full_conn_ci_get_path,
    full_conn_ci_record_addrs,
    {},
    full_conn_ci_ack_snapshot,
    full_conn_ci_ack_rollback,
    full_conn_ci_want_datagram_write,
    {},
};

static void hook_close_path_void(mpq_conn *conn, uint8_t path_id, int warn, int announce) {
    hook_close_path(conn, path_id, warn, announce);
}

// The engine hooks reach path setup and closing through these two entries.
void mpq_full_conn_fill_hooks(struct zv_engine_hooks *hooks) {
    hooks->mpq_conn_init_path_ctl = mpq_conn_init_path_ctl;
    hooks->mpq_conn_close_path = hook_close_path_void;
}
