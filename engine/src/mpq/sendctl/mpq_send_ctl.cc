/*
 * Holds one path's outgoing packets from creation until acknowledgement or loss. Packets are
 * numbered and queued as scheduled; mpq_send_ctl_next_packet_to_send hands them out, renumbering,
 * splitting or dropping them as needed, and mpq_send_ctl_sent_packet keeps those with
 * retransmittable frames in per-space unacknowledged queues. ACKs, loss detection and
 * retransmission alarms then free packets, leave loss records in their place and move them to the
 * lost queue, from which rescheduling sends them again under new numbers. Byte and packet counters
 * mirror the queues and feed the congestion controller and pacer. Circular loss chains tie each
 * packet to its resent copies.
 */
#include "mpq/sendctl/mpq_send_ctl.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpq/engine/mpq_attq.h"
#include "mpq/conn/mpq_conn.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/crypto/mpq_crand.h"
#include "mpq/crypto/mpq_packet_protect.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_ev_log.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/sendctl/mpq_packet_resize.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/sendctl/mpq_rtt.h"
#include "mpq/sendctl/mpq_send_ctl_int.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/wire/mpq_ver_neg.h"
#include "mpq/wire/mpq_version.h"

#define LOG SC_LOG
#define EV_LOG(level, ...) MPQ_LOG2(MPQLM_EVENT, level, send_ctl_cid(ctl), __VA_ARGS__)

// Caps the shift in calculate_packet_rto, so the time-out grows to at most 1024 times its base.
#define MAX_RTO_BACKOFFS 10
// Every delay here is in microseconds. No retransmission alarm is set more than 60 seconds ahead.
#define MAX_RTO_DELAY 60000000ull
// Floor for the RTO base; srtt + 4 * rttvar below 200 ms is raised to it.
#define MIN_RTO_DELAY 200000ull
#define DEFAULT_RETX_DELAY 500000ull
#define MIN_HSK_DELAY 10000ull
#define DEFAULT_HSK_DELAY 150000ull
#define MIN_TLP_DELAY 10000ull
#define DEFAULT_TLP_SRTT 333333ull
#define MAX_TLPS 2
// Packets a time-out lets out (sc_next_limit) while consecutive time-outs hold back other data.
#define RTO_PACKET_ALLOWANCE 2

// Indexed by enum retx_mode in the logs, so the entries follow that enum's order.
const char *const mpq_retx2str[4] = {
    "RETX_MODE_HANDSHAKE",
    "RETX_MODE_LOSS",
    "RETX_MODE_TLP",
    "RETX_MODE_RTO",
};

// Indexed by enum packnum_space, with one entry per space.
static const char *const pns2str[N_PNS] = {"INIT pns", "HSK pns", "APP pns"};

// filter2str is indexed by these values, in the same order.
enum expire_filter { EXFI_ALL, EXFI_HSK, EXFI_LAST };
static const char *const filter2str[] = {"all", "handshake", "last"};

/* ---- shared helpers ---- */

const struct parse_funcs *send_ctl_pf(const struct mpq_send_ctl *ctl) {
    // Prefers the connection public record's parse functions, then the connection's own, and falls
    // back to the gQUIC Q039 set only when neither is set.
    if (ctl->sc_conn_pub && ctl->sc_conn_pub->cp_pf) return ctl->sc_conn_pub->cp_pf;
    const struct mpq_conn *const conn = ctl->sc_conn_pub ? ctl->sc_conn_pub->lconn : NULL;
    if (conn && conn->cn_pf) return conn->cn_pf;
    return &mpq_parse_funcs_gquic_Q039;
}

const struct mpq_cid *send_ctl_cid(const struct mpq_send_ctl *ctl) {
    return ctl->sc_conn_pub ? &ctl->sc_conn_pub->cp_cid : NULL;
}

unsigned send_ctl_mtu(const struct mpq_send_ctl *ctl) {
    // Reads the path from the connection public record, so sc_conn_pub and its path must be set
    // before any size or cwnd arithmetic here.
    return ((const struct network_path *)ctl->sc_conn_pub->path)->np_pack_size;
}

uint64_t send_ctl_get_cwnd(const struct mpq_send_ctl *ctl) {
    return ctl->sc_ci->cci_get_cwnd(ctl->sc_cc_ctx);
}

unsigned send_ctl_packet_size(const struct mpq_send_ctl *ctl,
                              const struct mpq_packet_out *packet_out) {
    // After sending, the size recorded then (PO_SENT_SZ) is used. Otherwise the size is worked out
    // from the current frames and number length, so it changes as they do; this is why renumbering
    // clears PO_SENT_SZ.
    if (packet_out->po_flags & PO_SENT_SZ) return packet_out->po_sent_sz;
    const struct mpq_conn *const conn = ctl->sc_conn_pub->lconn;
    return (unsigned)send_ctl_pf(ctl)->pf_packout_size(conn, packet_out);
}

static struct mpq_rtt_stats *send_ctl_rtt(const struct mpq_send_ctl *ctl) {
    // One RTT record per path id in the connection's array.
    return &ctl->sc_conn_pub->rtt_stats[ctl->sc_path_id];
}

static struct malo *send_ctl_record_pool(const struct mpq_send_ctl *ctl) {
    // Loss records and poison packets come from the connection's packet pool when it has one,
    // otherwise from the engine's pool; send_ctl_destroy_packet returns them with mpq_malo_put.
    return ctl->sc_conn_pub->cp_packets_out ? ctl->sc_conn_pub->cp_packets_out
                                            : ctl->sc_enpub->enp_mm.malo.packet_out;
}

static void *packet_peer_ctx(const struct mpq_packet_out *packet_out) {
    // Passed to the release callback with sealed bytes; NULL when the packet has no path.
    const struct network_path *const path = (const struct network_path *)packet_out->po_path;
    return path ? path->np_peer_ctx : NULL;
}

void send_ctl_destroy_packet(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // Loss records and poison packets are bare pool objects without frames or buffers. Every other
    // packet goes through the full destroy, which also releases its sealed bytes.
    if (packet_out->po_flags & (PO_LOSS_REC | PO_POISON))
        mpq_malo_put(packet_out);
    else
        mpq_packet_out_destroy(packet_out, &ctl->sc_enpub->enp_mm, mpq_engine_pmi_release(ctl->sc_enpub),
                               ctl->sc_enpub->enp_pmi_ctx, packet_peer_ctx(packet_out));
}

static void frame_types_str(char *buf, size_t bufsz, unsigned types) {
    // buf holds an empty string first, so it prints correctly even if the conversion writes
    // nothing.
    buf[0] = '\0';
    mpq_frame_types_to_str(buf, bufsz, types);
}

// Whether the packet was sealed under its number (and given back after a
// failed send), its sealed bytes kept or released since: sealed again, its
// bytes must be the same, and they are as long as its frames and number are.
static int send_ctl_sealed_before(const struct mpq_packet_out *p) {
    return (p->po_flags & PO_ENCRYPTED) || p->po_seal_tag;
}

/* ---- scheduled queue ---- */

// The scheduled total is the sum of what each packet was charged; a packet
// that grew since (frames written into the queue's tail) is charged again.
static void sched_recharge(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // Example: a packet charged 1000 bytes that has grown to 1200 raises sc_bytes_scheduled by
    // 200, and the packet is now charged 1200.
    const unsigned sz = send_ctl_packet_size(ctl, packet_out);
    ctl->sc_bytes_scheduled = ctl->sc_bytes_scheduled - packet_out->po_sched_sz + sz;
    packet_out->po_sched_sz = (uint16_t)sz;
}

static void sched_insert(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out, int head) {
    // Inserting at the head is for packets given back after a failed send
    // (mpq_send_ctl_delayed_one), so they leave first.
    if (head)
        TAILQ_INSERT_HEAD(&ctl->sc_sched_queue, packet_out, po_next);
    else
        TAILQ_INSERT_TAIL(&ctl->sc_sched_queue, packet_out, po_next);
    packet_out->po_flags |= PO_SCHED;
    ++ctl->sc_n_scheduled;
    // The charge is stored on the packet, so sched_remove takes off exactly what was added even if
    // the packet changed since.
    packet_out->po_sched_sz = (uint16_t)send_ctl_packet_size(ctl, packet_out);
    ctl->sc_bytes_scheduled += packet_out->po_sched_sz;
}

static void sched_remove(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // Every path out of the scheduled queue comes through here, keeping sc_n_scheduled and
    // sc_bytes_scheduled equal to the queue's contents.
    assert(packet_out->po_flags & PO_SCHED);
    assert(ctl->sc_n_scheduled);
    TAILQ_REMOVE(&ctl->sc_sched_queue, packet_out, po_next);
    packet_out->po_flags &= ~PO_SCHED;
    --ctl->sc_n_scheduled;
    ctl->sc_bytes_scheduled -= packet_out->po_sched_sz;
    packet_out->po_sched_sz = 0;
}

static void unacked_remove(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    const enum packnum_space pns = mpq_packet_out_pns(packet_out);
    TAILQ_REMOVE(&ctl->sc_unacked_packets[pns], packet_out, po_next);
    packet_out->po_flags &= ~PO_IN_UNACKED;
    // Loss records and the poison packet were never counted in flight, so they only leave the
    // queue.
    if (packet_out->po_flags & (PO_LOSS_REC | PO_POISON)) return;
    // Undo exactly what mpq_send_ctl_sent_packet counted: every packet it
    // keeps counts as retransmittable, with the size it had then.
    const unsigned sz = packet_out->po_unacked_sz;
    assert(ctl->sc_n_in_flight_all > 0 && ctl->sc_n_retx_in_flight > 0);
    ctl->sc_bytes_unacked_all -= sz;
    --ctl->sc_n_in_flight_all;
    ctl->sc_bytes_retx_in_flight -= sz;
    --ctl->sc_n_retx_in_flight;
}

static void send_ctl_log_packet_q(struct mpq_send_ctl *ctl, const char *prefix,
                                  const struct mpq_packets_tailq *q) {
    // Builds the list only when debug logging is on, since walking the queue costs time.
    if (!MPQ_LOG_ENABLED(MPQLM_SENDCTL, MPQ_LOG_DEBUG)) return;
    if (TAILQ_EMPTY(q)) {
        LOG(MPQ_LOG_DEBUG, "%s: [<empty set>]", prefix);
        return;
    }
    size_t n = 0;
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, q, po_next)++ n;
    // Each number takes at most 20 digits plus one separator, so n * 21 + 1 bytes hold the whole
    // list and its NUL.
    char *const buf = (char *)malloc(n * 21 + 1);
    if (!buf) {
        LOG(MPQ_LOG_DEBUG, "%s: malloc: %s", prefix, strerror(errno));
        return;
    }
    size_t off = 0;
    TAILQ_FOREACH(p, q, po_next)
    off +=
        (size_t)snprintf(buf + off, n * 21 + 1 - off, "%s%" PRIu64, off ? " " : "", p->po_packno);
    LOG(MPQ_LOG_DEBUG, "%s: [%s]", prefix, buf);
    free(buf);
}

/* ---- creation ---- */

static void send_ctl_pick_initial_packno(struct mpq_send_ctl *ctl) {
    // A positive decimal value v makes the first packet number v. Example: "1000" sets the counter
    // to 999, so send_ctl_next_packno returns 1000. Trailing characters or 0 leave the counter at
    // 0.
    const char *const env = getenv("MPQ_STARTING_PACKNO");
    if (env && *env) {
        char *end;
        const unsigned long long v = strtoull(env, &end, 10);
        if (*end == '\0' && v > 0) {
            ctl->sc_packno_counter = v - 1;
            LOG(MPQ_LOG_DEBUG,
                "starting sending packet numbers starting with %llu based on environment "
                "variable",
                v);
            return;
        }
    }
    ctl->sc_packno_counter = 0;
}

struct mpq_send_ctl *mpq_send_ctl_init(struct mpq_send_ctl *ctl, struct mpq_alarmset *alset,
                                       struct mpq_engine_public *enpub,
                                       const struct ver_neg *ver_neg,
                                       struct mpq_conn_public *conn_pub, unsigned flags,
                                       uint8_t path_id) {
    // Everything not set below starts at zero, including every counter and queue total.
    memset(ctl, 0, sizeof(*ctl));
    for (unsigned i = 0; i < N_PNS; ++i) TAILQ_INIT(&ctl->sc_unacked_packets[i]);
    TAILQ_INIT(&ctl->sc_sched_queue);
    TAILQ_INIT(&ctl->sc_lost_queue);
    for (unsigned i = 0; i < 2; ++i) TAILQ_INIT(&ctl->sc_buffered_packets[i].bpq_packets);

    ctl->sc_alset = alset;
    ctl->sc_enpub = enpub;
    ctl->sc_ver_neg = ver_neg;
    ctl->sc_conn_pub = conn_pub;
    ctl->sc_path_id = path_id;
    LOG(MPQ_LOG_DEBUG, "ctl->sc_conn_pub addr is %p", (void *)conn_pub);
    ctl->sch_flags = 0;

    // Callers may pass only SC_NSTP and SC_ECN; the pacing flags come from the engine settings.
    assert(!(flags & ~(SC_NSTP | SC_ECN)));
    ctl->sc_flags = flags & (SC_NSTP | SC_ECN);
    send_ctl_pick_initial_packno(ctl);
    const struct mpq_engine_settings *const settings = &enpub->enp_settings;
    if (settings->cfg_pace_packets) ctl->sc_flags |= SC_PACING_ON;
    if (settings->cfg_skip_pacer_schedule) ctl->sc_flags |= SC_NO_PACE_NOTICE;
    ctl->sc_retx_frames = SC_RETX_FRAMES;

    // One retransmission alarm per number space, all ringing retx_alarm_rings with ctl; the space
    // is the alarm id minus AL_RETX_INIT.
    for (unsigned i = AL_RETX_INIT; i <= AL_RETX_APP; ++i)
        mpq_alarmset_init_alarm(alset, (enum alarm_id)i, retx_alarm_rings, ctl);

    // The send history starts at the counter, so the first packet sent does not read as a gap.
    ctl->sc_senhist.sh_last_sent = ctl->sc_packno_counter;

    // The congestion controller's state lives inside ctl (sc_cc_state), and sc_ci points at its
    // interface.
    ctl->sc_ci = mpq_cong_select(settings->cfg_cc_algo, &ctl->sc_cc_state, &ctl->sc_cc_ctx);
    ctl->sc_ci->cci_init(ctl->sc_cc_ctx, conn_pub, ctl->sc_retx_frames, path_id);
    if (ctl->sc_flags & SC_PACING_ON)
        mpq_pacer_init(&ctl->sc_pacer, conn_pub, settings->cfg_clock_granularity);

    // Numbers are written in at most 4 bytes until mpq_send_ctl_verneg_done allows 6.
    ctl->sc_max_packno_bits = GQUIC_PACKNO_LEN_4;
    ctl->sc_bpt_stream_id = UINT64_MAX;
    // Starts the poison number near the top of the range, so no packet reaches it until
    // mpq_send_ctl_begin_optack_detection chooses one; the check for poison + 1 in
    // mpq_send_ctl_sent_packet needs a number no packet reaches.
    ctl->sc_poison_packno = UINT64_MAX - 1;
    // FACK threshold: a packet more than 3 numbers below the largest acknowledged one counts as
    // lost. send_ctl_maybe_increase_reord_thresh raises it after spurious losses.
    ctl->sc_reord_thresh = 3;
    // Scratch buffers for ACK handling, freed in mpq_send_ctl_cleanup.
    ctl->sc_ack_scratch = (struct ack_info *)malloc(SC_ACK_SCRATCH_SZ);
    ctl->sc_ack_text = (char *)malloc(SC_ACK_TEXT_SZ);
    return ctl;
}

static void destroy_queue(struct mpq_send_ctl *ctl, struct mpq_packets_tailq *q, uint32_t flag) {
    struct mpq_packet_out *p;
    while ((p = TAILQ_FIRST(q))) {
        TAILQ_REMOVE(q, p, po_next);
        // Clears the queue's flag before destroying the packet, so it is not left marked as a
        // queue member.
        p->po_flags &= ~flag;
        send_ctl_destroy_packet(ctl, p);
    }
}

void mpq_send_ctl_cleanup(struct mpq_send_ctl *ctl) {
    // sc_ci is cleared at the end of cleanup, so a second call or a zeroed record returns here.
    if (!ctl->sc_ci) return;  // zeroed or already cleaned

    struct mpq_packet_out *p;
    // Scheduled packets leave through sched_remove, which keeps the scheduled totals in balance.
    while ((p = TAILQ_FIRST(&ctl->sc_sched_queue))) {
        sched_remove(ctl, p);
        send_ctl_destroy_packet(ctl, p);
    }
    for (unsigned pns = 0; pns < N_PNS; ++pns)
        while ((p = TAILQ_FIRST(&ctl->sc_unacked_packets[pns]))) {
            // Loss records and poison packets were never counted, so they are unlinked directly;
            // all other packets go through unacked_remove, which takes off their charge.
            if (p->po_flags & (PO_LOSS_REC | PO_POISON)) {
                TAILQ_REMOVE(&ctl->sc_unacked_packets[pns], p, po_next);
                p->po_flags &= ~PO_IN_UNACKED;
                LOG(MPQ_LOG_DEBUG, "path_id %d sc_n_in_flight_all clean %d out %d", ctl->sc_path_id,
                    ctl->sc_n_in_flight_all, 0);
            } else {
                unacked_remove(ctl, p);
                LOG(MPQ_LOG_DEBUG, "path_id %d sc_n_in_flight_all clean %d", ctl->sc_path_id,
                    ctl->sc_n_in_flight_all);
            }
            send_ctl_destroy_packet(ctl, p);
        }
    // Once every unacknowledged queue is empty, the in-flight counters must be back to zero.
    assert(ctl->sc_n_in_flight_all == 0 && ctl->sc_bytes_unacked_all == 0);
    destroy_queue(ctl, &ctl->sc_lost_queue, PO_LOST);
    for (unsigned i = 0; i < 2; ++i) {
        destroy_queue(ctl, &ctl->sc_buffered_packets[i].bpq_packets, 0);
        ctl->sc_buffered_packets[i].bpq_size = 0;
    }
    if (ctl->sc_flags & SC_PACING_ON) mpq_pacer_cleanup(&ctl->sc_pacer);
    ctl->sc_ci->cci_cleanup(ctl->sc_cc_ctx);
    // Once adaptive selection settled on cubic (send_ctl_select_cc), the BBR state kept in
    // sc_cc_state gets its own cleanup as well.
    if (ctl->sc_flags & SC_ADAPTIVE_TO_CUBIC) {
        assert(ctl->sc_ci == &mpq_cong_cubic_if);
        mpq_cong_bbr_if.cci_cleanup(&ctl->sc_cc_state.acc_bbr);
    }
    free(ctl->sc_ack_scratch);
    free(ctl->sc_ack_text);
    ctl->sc_ack_scratch = NULL;
    ctl->sc_ack_text = NULL;
    // Marks the record as cleaned for the check at the top.
    ctl->sc_ci = NULL;
    ctl->sc_flags = 0;
}

size_t mpq_send_ctl_mem_used(const struct mpq_send_ctl *ctl) {
    // The fixed record size plus every packet in the scheduled, unacknowledged, lost and buffered
    // queues.
    size_t size = SC_RECORD_MEM;
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next) size += mpq_packet_out_mem_used(p);
    for (unsigned pns = 0; pns < N_PNS; ++pns)
        TAILQ_FOREACH(p, &ctl->sc_unacked_packets[pns], po_next)
    size += mpq_packet_out_mem_used(p);
    TAILQ_FOREACH(p, &ctl->sc_lost_queue, po_next) size += mpq_packet_out_mem_used(p);
    for (unsigned i = 0; i < 2; ++i)
        TAILQ_FOREACH(p, &ctl->sc_buffered_packets[i].bpq_packets, po_next)
    size += mpq_packet_out_mem_used(p);
    return size;
}

/* ---- numbering and allocation ---- */

uint64_t send_ctl_next_packno(struct mpq_send_ctl *ctl) {
    // Skips the poison number, so no packet ever carries it. Example: counter 41 and poison 42
    // give 43.
    uint64_t packno = ++ctl->sc_packno_counter;
    if (packno == ctl->sc_poison_packno) packno = ++ctl->sc_packno_counter;
    return packno;
}

enum packno_bits packet_number_bits(uint64_t packno) {
    // Smallest length that holds the whole number. Example: 300 takes 2 bytes, 70000 takes 4.
    if (packno < 256) return GQUIC_PACKNO_LEN_1;
    if (packno <= 0xFFFF) return GQUIC_PACKNO_LEN_2;
    if (packno <= 0xFFFFFFFFull) return GQUIC_PACKNO_LEN_4;
    return GQUIC_PACKNO_LEN_6;
}

uint64_t mpq_send_ctl_smallest_unacked(struct mpq_send_ctl *ctl) {
    // Looks only at the APP space. With nothing unacknowledged there, it is one past the last
    // number sent.
    const struct mpq_packet_out *const p = TAILQ_FIRST(&ctl->sc_unacked_packets[PNS_APP]);
    return p ? p->po_packno : ctl->sc_senhist.sh_last_sent + 1;
}

// The length the peer can restore packno from, never one whose bytes would
// all be zero (that reads as an unnumbered packet). The peer restores it next
// to the largest number it has, which is at least the largest it acknowledged
// and may already be a later packet that overtook this one. ACK-only packets
// never wait in the unacknowledged queue, so while only they are in flight
// the least unacknowledged number says nothing of what the peer has: the
// distance counts from its largest acknowledged number as well.
// Never a one-byte number: a burst of packets on a path with jitter lets a
// later packet overtake an earlier one by more than the half window of 128
// one byte leaves, and the peer then restores the late one 256 too high and
// acknowledges a number never sent.
#define SC_MIN_PACKNO_BITS GQUIC_PACKNO_LEN_2

static enum packno_bits send_ctl_packno_bits_for(struct mpq_send_ctl *ctl, uint64_t packno) {
    const struct parse_funcs *const pf = send_ctl_pf(ctl);
    // Packets the window could hold in flight. Example: cwnd 30000 and MTU 1500 give 20.
    const uint64_t n_in_flight = send_ctl_get_cwnd(ctl) / send_ctl_mtu(ctl);
    uint64_t least = mpq_send_ctl_smallest_unacked(ctl);
    // Measures the distance from whichever is lower: the least unacknowledged number or one past
    // the largest acknowledged one.
    if (ctl->sc_largest_acked + 1 < least) least = ctl->sc_largest_acked + 1;
    enum packno_bits bits = pf->pf_calc_packno_bits(packno, least, n_in_flight);
    // The length is clamped to at least 2 bytes and at most sc_max_packno_bits, then adjusted so
    // the written bytes are not all zero.
    if (bits < SC_MIN_PACKNO_BITS) bits = SC_MIN_PACKNO_BITS;
    if (bits > ctl->sc_max_packno_bits) bits = ctl->sc_max_packno_bits;
    return mpq_packno_bits_avoid_zero(bits, ctl->sc_max_packno_bits, packno,
                                      pf->pf_packno_bits2len);
}

static uint64_t send_ctl_peek_packno(const struct mpq_send_ctl *ctl) {
    // The number send_ctl_next_packno would return next, without using it up.
    const uint64_t packno = ctl->sc_packno_counter + 1;
    return packno == ctl->sc_poison_packno ? packno + 1 : packno;
}

enum packno_bits mpq_send_ctl_calc_packno_bits(struct mpq_send_ctl *ctl) {
    return send_ctl_packno_bits_for(ctl, send_ctl_peek_packno(ctl));
}

enum packno_bits mpq_send_ctl_packno_bits(struct mpq_send_ctl *ctl, enum packnum_space pns) {
    // Before the first ACK in this space, or while writes are buffered, the peer's position is
    // unknown, so the length comes from the whole number (at least 2 bytes) rather than from the
    // distance.
    if ((ctl->sc_flags & (SC_ACK_SEEN_INIT << pns)) && !(ctl->sc_flags & SC_BUFFER_WRITES))
        return mpq_send_ctl_calc_packno_bits(ctl);
    const enum packno_bits bits = packet_number_bits(send_ctl_peek_packno(ctl));
    return bits < SC_MIN_PACKNO_BITS ? SC_MIN_PACKNO_BITS : bits;
}

static struct mpq_packet_out *allocate_packet(struct mpq_send_ctl *ctl, enum packno_bits bits,
                                              unsigned need_at_least, enum packnum_space pns,
                                              const struct network_path *path,
                                              unsigned short max_size) {
    const struct mpq_conn *const conn = ctl->sc_conn_pub->lconn;
    const unsigned char *const ver_tag = ctl->sc_ver_neg ? ctl->sc_ver_neg->vn_tag : NULL;
    struct mpq_packet_out *const packet_out = mpq_packet_out_new(
        &ctl->sc_enpub->enp_mm, ctl->sc_conn_pub->cp_packets_out, 1, send_ctl_pf(ctl),
        conn ? (unsigned)conn->cn_version : (unsigned)MPQ_VER_DODUZI,
        pns == PNS_APP ? MPQ_CONN_SHORT_HEADER_BIT : 0, bits, ver_tag, NULL, (void *)path,
        max_size);
    if (!packet_out) return NULL;
    // The payload room is po_n_alloc - po_data_sz. A packet that cannot take need_at_least bytes
    // is freed at once, and NULL is returned.
    if (need_at_least &&
        (unsigned)(packet_out->po_n_alloc - packet_out->po_data_sz) < need_at_least) {
        LOG(MPQ_LOG_ERROR,
            "wanted to allocate packet with at least %u bytes of payload, but only got %u bytes "
            "(mtu: %u bytes)",
            need_at_least, (unsigned)(packet_out->po_n_alloc - packet_out->po_data_sz),
            path->np_pack_size);
        send_ctl_destroy_packet(ctl, packet_out);
        return NULL;
    }
    // Records the number space in the packet's flag bits.
    packet_out->po_flags = (packet_out->po_flags & ~PO_PNS_MASK) | (unsigned)pns << PO_PNS_SHIFT;
    packet_out->po_lflags &= ~(3u << 4);  // no ECN mark
    // A loss chain of one: the packet points to itself until it is lost and resent.
    packet_out->po_loss_chain = packet_out;
    // Path id starts at 0; send_ctl_split_packet copies the original's into its pieces.
    packet_out->po_path_id = 0;
    return packet_out;
}

struct mpq_packet_out *send_ctl_allocate_packet(struct mpq_send_ctl *ctl, enum packno_bits bits,
                                                unsigned need_at_least, enum packnum_space pns,
                                                const struct network_path *path) {
    // Sized to the path's packet size.
    return allocate_packet(ctl, bits, need_at_least, pns, path, path->np_pack_size);
}

static void log_packet_created(struct mpq_send_ctl *ctl, const struct mpq_packet_out *p) {
    LOG(MPQ_LOG_DEBUG, "created packet #%" PRIu64, p->po_packno);
    mpq_ev_log_packet_created(send_ctl_cid(ctl), p);
}

struct mpq_packet_out *mpq_send_ctl_new_packet_out(struct mpq_send_ctl *ctl, unsigned need_at_least,
                                                   enum packnum_space pns,
                                                   struct network_path *path) {
    struct mpq_packet_out *const p =
        send_ctl_allocate_packet(ctl, mpq_send_ctl_packno_bits(ctl, pns), need_at_least, pns, path);
    if (!p) return NULL;
    p->po_packno = send_ctl_next_packno(ctl);
    log_packet_created(ctl, p);
    return p;
}

struct mpq_packet_out *mpq_send_ctl_new_packet_out_with_no_number(struct mpq_send_ctl *ctl,
                                                                  unsigned need_at_least,
                                                                  enum packnum_space pns,
                                                                  struct network_path *path) {
    // Sealed in the path form, an unnumbered packet carries a sequence after
    // its header: room for it is kept.
    struct mpq_packet_out *const p =
        allocate_packet(ctl, GQUIC_PACKNO_LEN_1, need_at_least, pns, path,
                        (unsigned short)(path->np_pack_size - GQUIC_UNNUMBERED_SEQ_SZ));
    if (!p) return NULL;
    p->po_packno = 0;
    log_packet_created(ctl, p);
    return p;
}

struct mpq_packet_out *mpq_send_ctl_last_scheduled(struct mpq_send_ctl *ctl, enum packnum_space pns,
                                                   const struct network_path *path,
                                                   int regen_match) {
    struct mpq_packet_out *p;
    // Searches from the tail, so the newest matching packet wins. With regen_match set, only
    // packets holding nothing but regenerable frames (po_regen_sz == po_data_sz) match.
    TAILQ_FOREACH_REVERSE(p, &ctl->sc_sched_queue, mpq_packets_tailq, po_next)
    if (mpq_packet_out_pns(p) == pns && p->po_path == path &&
        (!regen_match || p->po_regen_sz == p->po_data_sz))
        return p;
    return NULL;
}

struct mpq_packet_out *mpq_send_ctl_get_writeable_packet(struct mpq_send_ctl *ctl,
                                                         enum packnum_space pns,
                                                         unsigned need_at_least,
                                                         const struct network_path *path,
                                                         int regen_match, int *is_err) {
    // Callers must ask for at least one byte of room.
    assert(need_at_least > 0);
    struct mpq_packet_out *p = mpq_send_ctl_last_scheduled(ctl, pns, path, regen_match);
    // Recharges first, so the scheduled total includes frames written since the last charge before
    // the window check below.
    if (p) sched_recharge(ctl, p);
    // A packet sealed before (given back after a failed send) leaves again
    // with the bytes sealed under its number: nothing is written into it.
    if (p && !(p->po_frame_types & (QUIC_FTBIT_PING | QUIC_FTBIT_DATAGRAM)) &&
        !(p->po_flags & (PO_STREAM_FULL | PO_RESENDING)) && !send_ctl_sealed_before(p) &&
        (unsigned)(p->po_n_alloc - p->po_data_sz) >= need_at_least)
        return p;

    // When the window or pacer refuses, *is_err 0 tells the caller to wait; *is_err 1 below means
    // allocation failed.
    if (!mpq_send_ctl_can_send(ctl)) {
        if (is_err) *is_err = 0;
        return NULL;
    }
    p = mpq_send_ctl_new_packet_out(ctl, need_at_least, pns, (struct network_path *)path);
    if (!p) {
        if (is_err) *is_err = 1;
        return NULL;
    }
    // The new packet joins the tail of the scheduled queue, so the next call finds it here.
    mpq_send_ctl_scheduled_one(ctl, p);
    return p;
}

/* ---- scheduling and sending ---- */

static int send_ctl_in_recovery(const struct mpq_send_ctl *ctl) {
    // In recovery while the largest acknowledged number is not above sc_lsac, the last number sent
    // when a loss was detected. Example: lsac 100 and an ACK up to 90 mean recovery; an ACK of 101
    // ends it.
    return ctl->sc_acked_max_packno && ctl->sc_lsac >= ctl->sc_acked_max_packno;
}

static uint64_t send_ctl_transfer_time(void *ctx) {
    struct mpq_send_ctl *const ctl = (struct mpq_send_ctl *)ctx;
    uint64_t rate = ctl->sc_ci->cci_pacing_rate(ctl->sc_cc_ctx, send_ctl_in_recovery(ctl));
    // A zero rate is treated as 1 to keep the division below defined.
    if (rate == 0) rate = 1;
    // Time to send one MTU at the pacing rate. Example: MTU 1500 and rate 1500000 give 1000.
    return (uint64_t)send_ctl_mtu(ctl) * 1000000 / rate;
}

void mpq_send_ctl_scheduled_one(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
#ifndef NDEBUG
    // Numbered packets are scheduled in number order. Packets without a
    // number (pings, redundant datagrams) may come anywhere; they are often
    // scheduled before their frame is written, so their number, not their
    // frames, tells them apart.
    if (packet_out->po_packno) {
        // Walks back past unnumbered packets to the last numbered one. Packets waiting for a new
        // number may carry larger old numbers, so they pass the check.
        const struct mpq_packet_out *last = TAILQ_LAST(&ctl->sc_sched_queue, mpq_packets_tailq);
        while (last && !last->po_packno) last = TAILQ_PREV(last, mpq_packets_tailq, po_next);
        assert(!last || (last->po_flags & PO_REPACKNO) || last->po_packno < packet_out->po_packno);
    }
#endif
    // The pacer counts this packet against retransmittable packets in flight plus those already
    // scheduled; SC_NO_PACE_NOTICE skips that.
    if ((ctl->sc_flags & SC_PACING_ON) && !(ctl->sc_flags & SC_NO_PACE_NOTICE))
        mpq_pacer_packet_scheduled(&ctl->sc_pacer, ctl->sc_n_retx_in_flight + ctl->sc_n_scheduled,
                                   send_ctl_in_recovery(ctl), send_ctl_transfer_time, ctl);
    sched_insert(ctl, packet_out, 0);
}

int mpq_send_ctl_can_send(struct mpq_send_ctl *ctl) {
    struct mpq_packet_out *const tail = TAILQ_LAST(&ctl->sc_sched_queue, mpq_packets_tailq);
    // Recharges the tail first: frames written into it since the last charge count toward what is
    // outstanding.
    if (tail) sched_recharge(ctl, tail);
    const uint64_t cwnd = send_ctl_get_cwnd(ctl);
    const uint64_t out = (uint64_t)ctl->sc_bytes_scheduled + ctl->sc_bytes_unacked_all;
    LOG(MPQ_LOG_DEBUG,
        "%s: sc_flags: 0x%X, b_out: %" PRIu64 " = (%u + %u); b_retx: %u; cwnd: %" PRIu64
        "; n_scheduled: %d, n_in_flight_all: %d; pa_burst: %d; pa_next: %" PRIu64
        "; pa_now: %" PRIu64,
        __func__, ctl->sc_flags, out, ctl->sc_bytes_unacked_all, ctl->sc_bytes_scheduled,
        ctl->sc_bytes_retx_in_flight, cwnd, ctl->sc_n_scheduled, ctl->sc_n_in_flight_all,
        ctl->sc_pacer.pa_burst, ctl->sc_pacer.pa_next, ctl->sc_pacer.pa_now);
    // Without pacing, only the window decides: scheduled plus unacknowledged bytes must stay below
    // cwnd.
    if (!(ctl->sc_flags & SC_PACING_ON)) return out < cwnd;
    if (out >= cwnd) return 0;
    if (mpq_pacer_can_schedule(&ctl->sc_pacer, ctl->sc_n_scheduled + ctl->sc_n_in_flight_all))
        return 1;
    // The first pacer refusal after a tick_in puts the connection on the attention queue for the
    // pacer's next slot. Clearing the flag keeps it to once per tick.
    if (ctl->sc_flags & SC_TICK_WAKEUP) {
        ctl->sc_flags &= ~SC_TICK_WAKEUP;
        mpq_engine_add_conn_to_attq(ctl->sc_enpub, ctl->sc_conn_pub->lconn,
                                    mpq_pacer_next_sched(&ctl->sc_pacer), AEW_PACER);
    }
    return 0;
}

void mpq_send_ctl_incr_bytes_scheduled(struct mpq_send_ctl *ctl, unsigned n) {
    (void)n;  // the charge is measured, not added up
    struct mpq_packet_out *const tail = TAILQ_LAST(&ctl->sc_sched_queue, mpq_packets_tailq);
    // Recharges the tail, the packet frames are written into, from its measured size.
    if (tail) sched_recharge(ctl, tail);
}

int mpq_send_ctl_pacer_blocked(struct mpq_send_ctl *ctl) {
    if (!(ctl->sc_flags & SC_PACING_ON)) return 0;
    // Counts only packets in flight; mpq_send_ctl_can_send also counts scheduled ones.
    const int blocked = !mpq_pacer_can_schedule(&ctl->sc_pacer, ctl->sc_n_in_flight_all);
    LOG(MPQ_LOG_DEBUG, "pacer blocked: %d, in_flight_all: %u", blocked, ctl->sc_n_in_flight_all);
    return blocked;
}

static uint64_t calculate_packet_rto(const struct mpq_send_ctl *ctl);

static unsigned send_ctl_get_n_consec_rtos(struct mpq_send_ctl *ctl) {
    // Time-outs stop counting as consecutive once a packet was sent more than one RTO after the
    // last time-out. Example: RTO 1 s, time-out at 10 s, a send at 11.5 s resets the count.
    if (ctl->sc_n_consec_rtos &&
        ctl->sc_retx_time_last + calculate_packet_rto(ctl) < ctl->sc_sent_time_last) {
        ctl->sc_n_consec_rtos = 0;
        LOG(MPQ_LOG_DEBUG, "reset RTO counter after %" PRIu64 " usec",
            ctl->sc_sent_time_last - ctl->sc_retx_time_last);
    }
    return ctl->sc_n_consec_rtos;
}

// Whether handing out the packet spends the allowance a retransmission
// time-out leaves: only packets that go into flight (numbered, with frames
// sent again when lost) and carry no ACK or handshake data. A packet that
// never flies (an unnumbered ping or datagram, an ACK-only packet) must not
// spend it: with the allowance gone and nothing in flight no time-out fires
// again, and the path would hold back everything else for good.
static int send_ctl_rto_limited(const struct mpq_send_ctl *ctl, const struct mpq_packet_out *p) {
    return p->po_packno && (p->po_frame_types & ctl->sc_retx_frames) &&
           !(p->po_frame_types & (QUIC_FTBIT_ACK | QUIC_FTBIT_CRYPTO));
}

// The packet's size once its number is written with bits.
static unsigned send_ctl_size_with_bits(const struct mpq_send_ctl *ctl,
                                        struct mpq_packet_out *packet_out, enum packno_bits bits) {
    // Sets the length and clears PO_SENT_SZ for the measurement only, then restores every flag, so
    // the packet is unchanged.
    const uint32_t flags = packet_out->po_flags;
    packet_out->po_flags =
        (flags & ~(PO_BITS_MASK | PO_SENT_SZ)) | (uint32_t)bits << PO_BITS_SHIFT;
    const unsigned sz = send_ctl_packet_size(ctl, packet_out);
    packet_out->po_flags = flags;
    return sz;
}

// Declared ahead because the handout path splits packets that no longer fit.
static int split_scheduled(struct mpq_send_ctl *, struct mpq_packet_out *, enum packno_bits);
static void send_ctl_return_enc_data(struct mpq_send_ctl *, struct mpq_packet_out *);

// The packet's frames or number change: what was sealed of it before is no
// longer this packet (its bytes are let go, and its next sealing is its
// first under whatever number it then has).
static void send_ctl_forget_sealing(struct mpq_send_ctl *ctl, struct mpq_packet_out *p) {
    if (p->po_flags & PO_ENCRYPTED) send_ctl_return_enc_data(ctl, p);
    p->po_seal_tag = 0;
}

// Whether a packet about to be sent again under a new number fits the path
// with that number written with bits. When it does not as it is, it is made
// to fit in place where it can: the regenerable frames go (they go anyway
// when it is renumbered), and a last STREAM frame drops the data length it
// needs no more at the end. Only what is left after that needs a split,
// which then gives more than one packet.
static int send_ctl_fits_renumbered(struct mpq_send_ctl *ctl, struct mpq_packet_out *p,
                                    enum packno_bits bits) {
    const unsigned mtu = send_ctl_mtu(ctl);
    // First try: the packet as it is, with the new length.
    if (send_ctl_size_with_bits(ctl, p, bits) <= mtu) return 1;
    if (p->po_regen_sz) {
        mpq_packet_out_chop_regen(p);
        if (send_ctl_size_with_bits(ctl, p, bits) <= mtu) return 1;
    }
    const struct mpq_conn *const conn = ctl->sc_conn_pub->lconn;
    const unsigned sz = send_ctl_size_with_bits(ctl, p, bits);
    const unsigned slack = mpq_packet_resize_slack(conn, p);
    // Example: 1360 bytes with the new number and MTU 1350: a slack of 2 leaves 1358, too big, so
    // it must be split; a slack of 12 leaves 1348, which fits.
    if (slack == 0 || sz - slack > mtu) return 0;
    // mpq_packet_resize_tighten marks the packet full, so nothing is written after its last frame
    // from here on.
    mpq_packet_resize_tighten(conn, p);
    LOG(MPQ_LOG_DEBUG, "packet #%" PRIu64 " fits its new number without %u bytes of length",
        p->po_packno, slack);
    return 1;
}

static void update_for_resending(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // A packet sent again must carry something besides regenerable frames;
    // mpq_send_ctl_reschedule_packets and the handout path drop those that do not.
    assert(packet_out->po_frame_types & ~BQUIC_FRAME_REGEN_MASK);
    // Bytes sealed for a send that failed carry the old number: sealed again
    // under the new one, or the peer would take them for the old packet, and
    // a later packet given that number would be dropped as a duplicate.
    send_ctl_forget_sealing(ctl, packet_out);
    const uint64_t oldno = packet_out->po_packno;
    const uint64_t packno = send_ctl_next_packno(ctl);
    // Right after numbers sealed for packets that never left: a gap on
    // purpose, not one to report.
    if (packno <= ctl->sc_packno_sealed + 1 && packno > ctl->sc_senhist.sh_warn_thresh)
        ctl->sc_senhist.sh_warn_thresh = packno;
    // Clearing PO_SENT_SZ lets the size be worked out again from the new number's length and the
    // chopped frames.
    packet_out->po_flags &= ~PO_SENT_SZ;
    // Regenerable frames are dropped below (mpq_packet_out_chop_regen), so their type bits go now.
    packet_out->po_frame_types &= ~BQUIC_FRAME_REGEN_MASK;
    packet_out->po_packno = packno;
    // The old length may not let the peer restore the new number.
    const enum packno_bits bits = send_ctl_packno_bits_for(ctl, packno);
    packet_out->po_flags = (packet_out->po_flags & ~PO_BITS_MASK) | (uint32_t)bits << PO_BITS_SHIFT;
    // Clears the ECN mark bits, as allocate_packet does for new packets.
    packet_out->po_lflags &= ~(3u << 4);
    // The version tag is refreshed with the one negotiated since the packet was first built.
    if (ctl->sc_ver_neg && ctl->sc_ver_neg->vn_tag) {
        assert(packet_out->po_flags & PO_VERSION);
        memcpy(packet_out->po_ver_tag, ctl->sc_ver_neg->vn_tag, 4);
    }
    if (packet_out->po_regen_sz) mpq_packet_out_chop_regen(packet_out);
    // A packet still in the scheduled queue (the renumbering path) is charged again at its new
    // size. Lost packets get charged when they are scheduled after this.
    if (packet_out->po_flags & PO_SCHED) sched_recharge(ctl, packet_out);
    EV_LOG(MPQ_LOG_DEBUG, "schedule resend, repackage packet #%" PRIu64 " -> #%" PRIu64, oldno,
           packno);
}

// A scheduled packet that is not to leave at all: out of the queue, and
// gone with the packets chained to it.
static void send_ctl_drop_scheduled(struct mpq_send_ctl *ctl, struct mpq_packet_out *p) {
    LOG(MPQ_LOG_DEBUG, "Dropping packet #%" PRIu64 " from scheduled queue", p->po_packno);
    // Unlinks and uncharges first, then frees the chained copies before the packet itself.
    sched_remove(ctl, p);
    send_ctl_destroy_chain(ctl, p, NULL);
    send_ctl_destroy_packet(ctl, p);
}

// A packet numbered when it was made can leave behind packets ahead of it
// that took new numbers as they left (renumbered after a drop or a loss):
// its number is then no longer above the largest the path handed out to be
// sealed, and may even be one of them. Nothing of it left yet, so its frames
// stay, but for a STOP_WAITING: that is written as a distance back from the
// packet's own number, in as many bytes as the number takes, and would name
// another least unacknowledged number under the new one (and with another
// length, put the frames after it out of step). It goes, as it goes from a
// packet sent again; the next ACK brings a new one. A packet sealed under
// its number before (given back after a failed send) is numbered anew only
// once it forgot that sealing (send_ctl_needs_new_number). Returns -1 when
// the new number's length does not fit it: it is then renumbered as a
// resent one; 1 when nothing is left of it without its STOP_WAITING (it is
// then dropped).
static int send_ctl_number_anew(struct mpq_send_ctl *ctl, struct mpq_packet_out *p) {
    // The length for the number send_ctl_next_packno will give below; send_ctl_peek_packno
    // predicts it exactly.
    const enum packno_bits bits = send_ctl_packno_bits_for(ctl, send_ctl_peek_packno(ctl));
    const enum packno_bits had = (enum packno_bits)((p->po_flags & PO_BITS_MASK) >> PO_BITS_SHIFT);
    // Only a longer number can make the packet outgrow the path. Then -1 sends it through the
    // resend path, which can split it.
    if (bits > had && send_ctl_size_with_bits(ctl, p, bits) > send_ctl_mtu(ctl)) return -1;
    if (p->po_frame_types & QUIC_FTBIT_STOP_WAITING) {
        const unsigned cut = mpq_packet_out_cut_frames(p, QUIC_FTBIT_STOP_WAITING);
        // The regenerable part shrinks by what was cut and never goes below zero.
        p->po_regen_sz = (uint16_t)(p->po_regen_sz > cut ? p->po_regen_sz - cut : 0);
        // Nothing but padding, or nothing at all, left: the caller drops the packet.
        if (p->po_data_sz == 0 || !(p->po_frame_types & ~QUIC_FTBIT_PADDING)) return 1;
    }
    const uint64_t oldno = p->po_packno;
    p->po_packno = send_ctl_next_packno(ctl);
    // The old number never leaves: a gap on purpose, not one to report.
    if (p->po_packno > ctl->sc_senhist.sh_warn_thresh) ctl->sc_senhist.sh_warn_thresh = p->po_packno;
    // New length, and PO_SENT_SZ cleared, so its size is worked out again.
    p->po_flags = (p->po_flags & ~(PO_BITS_MASK | PO_SENT_SZ)) | (uint32_t)bits << PO_BITS_SHIFT;
    // The length may have changed, so the scheduled charge follows.
    sched_recharge(ctl, p);
    LOG(MPQ_LOG_DEBUG, "packet #%" PRIu64 " numbered anew #%" PRIu64 " past #%" PRIu64, oldno,
        p->po_packno, ctl->sc_packno_sealed);
    return 0;
}

static int packet_only_regen(const struct mpq_packet_out *p) {
    // Regenerable frames sit at the front of a packet, so po_regen_sz >= po_data_sz means nothing
    // else is in it.
    return p->po_regen_sz >= p->po_data_sz;
}

// Whether a numbered packet about to be handed out takes a new number. One
// sealed before (given back after a failed send) leaves under its own
// number with the bytes sealed then, as long as no packet numbered above it
// left or was handed out ahead of it since: one renumbered ahead of it (its
// frames elided or cut, a drop behind it), or a later one of its batch that
// left while it was given back. Then its number would leave out of order,
// and the ACK walk, which takes the unacknowledged queue as sorted, would
// miss it: it forgets its sealing and is numbered anew as well. Any other
// packet at or below a number handed out to be sealed is numbered anew.
static int send_ctl_needs_new_number(struct mpq_send_ctl *ctl, struct mpq_packet_out *p) {
    const uint64_t sealed = mpq_send_ctl_largest_sealed(ctl);
    // A packet never sealed needs a new number when its own is at or below the largest sealed one,
    // so numbers keep rising.
    if (!send_ctl_sealed_before(p)) return p->po_packno <= sealed;
    const uint64_t sent = mpq_send_ctl_largest_sent(ctl);
    // The furthest a packet has gone: handed out (sc_packno_out) or sent. Example: p #50 was
    // sealed before, #52 has been handed out since, so #50 would leave out of order and takes a
    // new number.
    const uint64_t ahead = ctl->sc_packno_out > sent ? ctl->sc_packno_out : sent;
    if (p->po_packno > ahead) return 0;
    LOG(MPQ_LOG_DEBUG,
        "packet #%" PRIu64 " sealed before would leave after #%" PRIu64 ": numbered anew",
        p->po_packno, ahead);
    send_ctl_forget_sealing(ctl, p);
    return 1;
}

// A ping (request or answer) waiting in the scheduled queue. Pings carry no
// number and fly nowhere, so they may leave before the packets ahead of them.
static struct mpq_packet_out *send_ctl_first_ping(const struct mpq_send_ctl *ctl) {
    struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next)
    if (!p->po_packno && (p->po_frame_types & QUIC_FTBIT_PING)) return p;
    return NULL;
}

struct mpq_packet_out *mpq_send_ctl_next_packet_to_send(struct mpq_send_ctl *ctl,
                                                        const void *coal) {
    (void)coal;  // the full connection does not coalesce
    LOG(MPQ_LOG_DEBUG, "%s called", __func__);
    struct mpq_packet_out *p;
    // Loops because the head may be dropped, split or renumbered back to the queue; each pass
    // looks at the new head.
    for (;;) {
        p = TAILQ_FIRST(&ctl->sc_sched_queue);
        if (!p) return NULL;
        int limited = 0;
        // Only packets that would spend the time-out allowance are held, and only while time-outs
        // are counted.
        if (send_ctl_rto_limited(ctl, p) && send_ctl_get_n_consec_rtos(ctl)) {
            // The allowance is spent, so data waits. The queue stays as it is, except for a ping
            // that leaves ahead of it.
            if (ctl->sc_next_limit == 0) {
                // The time-outs hold the data back, never the probes and
                // their answers: a path whose data timed out for long is
                // found working again only through them.
                if ((p = send_ctl_first_ping(ctl))) {
                    LOG(MPQ_LOG_DEBUG, "ping leaves ahead of the packets the time-outs hold");
                    sched_remove(ctl, p);
                    // A ping spends no allowance, so there is nothing for mpq_send_ctl_delayed_one
                    // to refund.
                    p->po_lflags &= ~POL_RTO_LIMIT;
                    return p;
                }
                LOG(MPQ_LOG_DEBUG, "sc_n_consec_rtos: %d, sc_next_limit is 0",
                    ctl->sc_n_consec_rtos);
                return NULL;
            }
            // Counted only once the packet actually leaves.
            limited = 1;
        }
        if (p->po_flags & PO_REPACKNO) {
            // Waiting for a new number. If it holds only regenerable frames, or only padding, it
            // is dropped, since its regenerable frames would go anyway.
            if (!packet_only_regen(p) && p->po_frame_types != QUIC_FTBIT_PADDING) {
                // A longer number may no longer let it fit the path.
                const enum packno_bits bits = mpq_send_ctl_calc_packno_bits(ctl);
                if (!send_ctl_fits_renumbered(ctl, p, bits)) {
                    // The pieces sit just before p with PO_REPACKNO, and p is gone, so the next
                    // pass takes the first piece. A failed split returns NULL.
                    if (split_scheduled(ctl, p, bits) != 0) return NULL;
                    continue;
                }
                update_for_resending(ctl, p);
                p->po_flags &= ~PO_REPACKNO;
            } else {
                send_ctl_drop_scheduled(ctl, p);
                continue;
            }
        } else if (p->po_packno && send_ctl_needs_new_number(ctl, p)) {
            const int rc = send_ctl_number_anew(ctl, p);
            if (rc < 0) {
                // The new length made it too big, so it goes through the renumber-as-resent path
                // on the next pass, which may split it.
                p->po_flags |= PO_REPACKNO;
                continue;
            }
            if (rc > 0) {
                send_ctl_drop_scheduled(ctl, p);
                continue;
            }
        }
        sched_remove(ctl, p);
        // Spends one packet of the allowance and marks the packet, so that giving it back
        // (mpq_send_ctl_delayed_one) refunds it.
        if (limited) {
            --ctl->sc_next_limit;
            p->po_lflags |= POL_RTO_LIMIT;
        } else
            p->po_lflags &= ~POL_RTO_LIMIT;
        // High-water mark of numbers handed out to be sealed; never lowered, since sealed numbers
        // stay used.
        if (p->po_packno > ctl->sc_packno_sealed) ctl->sc_packno_sealed = p->po_packno;
        // The latest number handed out; mpq_send_ctl_delayed_one can lower it when a packet comes
        // back.
        if (p->po_packno) ctl->sc_packno_out = p->po_packno;
        return p;
    }
}

int mpq_send_ctl_next_packet_to_send_predict(struct mpq_send_ctl *ctl) {
    // Time-outs are counted only once, when a held packet is first met.
    int n_rtos = -1;
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next) {
        if (send_ctl_rto_limited(ctl, p) && ctl->sc_next_limit == 0) {
            // Reading the count can also reset it (send_ctl_get_n_consec_rtos), as in the handout
            // itself.
            if (n_rtos < 0) n_rtos = (int)send_ctl_get_n_consec_rtos(ctl);
            if (n_rtos) {
                if (send_ctl_first_ping(ctl)) {
                    LOG(MPQ_LOG_DEBUG, "send prediction: yes, a ping, n_rtos: %u",
                        (unsigned)n_rtos);
                    return 1;
                }
                LOG(MPQ_LOG_DEBUG, "send prediction: no, n_rtos: %u", (unsigned)n_rtos);
                return 0;
            }
        }
        // A packet counts as sendable unless it waits for a new number while holding only
        // regenerable frames, except a lone PATH_CHALLENGE; those are skipped as dropped.
        if (!(p->po_flags & PO_REPACKNO) || !packet_only_regen(p) ||
            p->po_frame_types == QUIC_FTBIT_PATH_CHALLENGE) {
            LOG(MPQ_LOG_DEBUG, "send prediction: yes, packet #%" PRIu64 ", flags %u, frames 0x%X",
                p->po_packno, p->po_flags, p->po_frame_types);
            return 1;
        }
        LOG(MPQ_LOG_DEBUG, "send prediction: packet #%" PRIu64 " would be dropped, continue",
            p->po_packno);
    }
    LOG(MPQ_LOG_DEBUG, "send prediction: no, no matching scheduled packets");
    return 0;
}

int mpq_send_ctl_sched_is_blocked(struct mpq_send_ctl *ctl) {
    const struct mpq_packet_out *const p = TAILQ_FIRST(&ctl->sc_sched_queue);
    // Blocked: the head would spend an allowance that is used up while time-outs are counted, and
    // no ping can leave ahead of it.
    return p && send_ctl_rto_limited(ctl, p) && send_ctl_get_n_consec_rtos(ctl) &&
           ctl->sc_next_limit == 0 && !send_ctl_first_ping(ctl);
}

static void senhist_add(struct mpq_send_ctl *ctl, uint64_t packno) {
    struct senhist *const sh = &ctl->sc_senhist;
    // Warns once about a gap in sent numbers. Example: last sent 10 and packno 13, with the
    // threshold below 13 and no reorder flag, logs the gap 10 - 13. The threshold and SH_REORDER
    // mark gaps that were expected.
    if (packno != sh->sh_last_sent + 1 && !(sh->sh_flags & (SH_GAP_WARNED | SH_REORDER)) &&
        packno > sh->sh_warn_thresh) {
        LOG(MPQ_LOG_WARN, "send history gap %" PRIu64 " - %" PRIu64, sh->sh_last_sent, packno);
        sh->sh_flags |= SH_GAP_WARNED;
    }
    // The last sent number only rises, so mpq_send_ctl_got_ack rejects ACKs above it.
    if (packno > sh->sh_last_sent) sh->sh_last_sent = packno;
}

static void set_retx_alarm(struct mpq_send_ctl *, enum packnum_space, uint64_t now);

static int send_ctl_update_poison_hist(struct mpq_send_ctl *ctl) {
    assert(!(ctl->sc_flags & SC_POISON));
    // Recording the poison number as sent lets an ACK that names it pass the never-sent check and
    // reach the poison record in the ACK walk, which then fails the ACK.
    senhist_add(ctl, ctl->sc_poison_packno);
    struct mpq_packet_out *const poison =
        (struct mpq_packet_out *)mpq_malo_get(send_ctl_record_pool(ctl));
    if (!poison) return -1;
    memset(poison, 0, sizeof(*poison));
    // A bare record in the APP queue with the poison number, never counted in flight. It goes in
    // just before poison + 1 is added, which keeps the queue sorted.
    poison->po_flags = PO_POISON | PO_IN_UNACKED | (unsigned)PNS_APP << PO_PNS_SHIFT;
    poison->po_packno = ctl->sc_poison_packno;
    poison->po_loss_chain = poison;
    TAILQ_INSERT_TAIL(&ctl->sc_unacked_packets[PNS_APP], poison, po_next);
    LOG(MPQ_LOG_DEBUG, "insert poisoned packet #%" PRIu64, poison->po_packno);
    ctl->sc_flags |= SC_POISON;
    return 0;
}

int mpq_send_ctl_sent_packet(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // Sealed bytes must have been given back before the packet is recorded as sent.
    assert(!(packet_out->po_flags & PO_ENCRYPTED));
    ctl->sc_sent_time_last = packet_out->po_sent;
    // The poison number is skipped, so the first packet past it is poison + 1; its record goes in
    // here, once. Failing to get a record fails the send.
    if (packet_out->po_packno && packet_out->po_packno == ctl->sc_poison_packno + 1 &&
        !(ctl->sc_flags & SC_POISON) && send_ctl_update_poison_hist(ctl) != 0)
        return -1;

    if (MPQ_LOG_ENABLED(MPQLM_SENDCTL, MPQ_LOG_DEBUG)) {
        char frames[308];
        frame_types_str(frames, sizeof(frames), packet_out->po_frame_types);
        LOG(MPQ_LOG_DEBUG, "sent packet #%" PRIu64 " (%s) %d", packet_out->po_packno, frames,
            ctl->sc_path_id);
    }
    senhist_add(ctl, packet_out->po_packno);
    // The controller is told before this packet adds to the unacknowledged bytes, with the
    // app-limited flag from mpq_send_ctl_maybe_app_limited.
    mpq_cong_sent(ctl->sc_ci, ctl->sc_cc_ctx, packet_out, ctl->sc_bytes_unacked_all,
                  !!(ctl->sc_flags & SC_APPLIMITED));

    // Packets without a number are never acknowledged: they are not kept.
    if ((packet_out->po_frame_types & ctl->sc_retx_frames) && packet_out->po_packno) {
        const enum packnum_space pns = mpq_packet_out_pns(packet_out);
        // The ACK walk and loss detection take the queue as sorted by number.
        assert(TAILQ_EMPTY(&ctl->sc_unacked_packets[pns]) ||
               TAILQ_LAST(&ctl->sc_unacked_packets[pns], mpq_packets_tailq)->po_packno <
                   packet_out->po_packno);
        TAILQ_INSERT_TAIL(&ctl->sc_unacked_packets[pns], packet_out, po_next);
        packet_out->po_flags |= PO_IN_UNACKED;
        // The size kept in po_unacked_sz is what unacked_remove later takes off, even if the
        // packet changes since.
        const unsigned sz = send_ctl_packet_size(ctl, packet_out);
        packet_out->po_unacked_sz = (uint16_t)sz;
        ctl->sc_bytes_unacked_all += sz;
        ctl->sc_bytes_retx_in_flight += sz;
        ++ctl->sc_n_in_flight_all;
        ++ctl->sc_n_retx_in_flight;
        LOG(MPQ_LOG_DEBUG, "path_id %d sc_n_in_flight_all ++ %d", ctl->sc_path_id,
            ctl->sc_n_in_flight_all);
        // Arms the space's alarm only when none is pending, so it runs from the send time of the
        // packet that armed it.
        if (!mpq_alarmset_is_set(ctl->sc_alset,
                                 (enum alarm_id)((unsigned)AL_RETX_INIT + (unsigned)pns)))
            set_retx_alarm(ctl, pns, packet_out->po_sent);
        // The first retransmittable packet in flight after none marks a quiet period's end; the
        // next ACK tells the congestion controller through cci_was_quiet.
        if (ctl->sc_n_retx_in_flight == 1) ctl->sc_flags |= SC_QUIET;
    } else {
        // Not kept: its loss chain and the packet go now.
        send_ctl_destroy_chain(ctl, packet_out, NULL);
        send_ctl_destroy_packet(ctl, packet_out);
    }
    return 0;
}

void mpq_send_ctl_delayed_one(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // Given back, it and what was handed out after it have not left.
    if (packet_out->po_packno && packet_out->po_packno - 1 < ctl->sc_packno_out)
        ctl->sc_packno_out = packet_out->po_packno - 1;
    // At the head, so it leaves first. Its charge is measured anew.
    sched_insert(ctl, packet_out, 1);
    // Refunds the time-out allowance the packet spent when it was handed out.
    if (packet_out->po_lflags & POL_RTO_LIMIT) ++ctl->sc_next_limit;
    LOG(MPQ_LOG_DEBUG, "packet #%" PRIu64 " has been delayed", packet_out->po_packno);
}

int mpq_send_ctl_frames_changed(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out) {
    // 0, with nothing changed, for an unnumbered packet or one never sealed.
    if (!packet_out->po_packno || !send_ctl_sealed_before(packet_out)) return 0;
    LOG(MPQ_LOG_DEBUG, "packet #%" PRIu64 " sealed before changed: numbered anew",
        packet_out->po_packno);
    // The sealed bytes no longer match. Queued again at the head, it takes a new number at
    // handout, because its own is at or below the largest sealed.
    send_ctl_forget_sealing(ctl, packet_out);
    mpq_send_ctl_delayed_one(ctl, packet_out);
    return 1;
}

static int send_ctl_could_send(struct mpq_send_ctl *ctl) {
    // Unlike mpq_send_ctl_can_send, this only looks: a pacer delay alone means no.
    if ((ctl->sc_flags & SC_PACING_ON) && mpq_pacer_delayed(&ctl->sc_pacer)) return 0;
    const uint64_t out = (uint64_t)ctl->sc_bytes_scheduled + ctl->sc_bytes_unacked_all;
    return out < send_ctl_get_cwnd(ctl);
}

void mpq_send_ctl_maybe_app_limited(struct mpq_send_ctl *ctl, const struct network_path *path) {
    const struct mpq_packet_out *const p = mpq_send_ctl_last_scheduled(ctl, PNS_APP, path, 0);
    // App-limited when the newest APP packet still has more than 10 free bytes or the window has
    // room. mpq_send_ctl_tick_in clears it, and mpq_send_ctl_sent_packet passes it to the
    // controller.
    if ((p && p->po_n_alloc - p->po_data_sz > 10) || send_ctl_could_send(ctl)) {
        ctl->sc_flags |= SC_APPLIMITED;
        LOG(MPQ_LOG_DEBUG, "app-limited");
    }
}

void mpq_send_ctl_tick_in(struct mpq_send_ctl *ctl, uint64_t now) {
    if (ctl->sc_flags & SC_PACING_ON) {
        // Lets mpq_send_ctl_can_send register one pacer wakeup during this tick.
        ctl->sc_flags |= SC_TICK_WAKEUP;
        mpq_pacer_tick_in(&ctl->sc_pacer, now);
    }
    ctl->sc_flags &= ~SC_APPLIMITED;
}

void mpq_send_ctl_tick_out(struct mpq_send_ctl *ctl) {
    if (ctl->sc_flags & SC_PACING_ON) mpq_pacer_tick_out(&ctl->sc_pacer);
}

/* ---- queue maintenance ---- */

static void send_ctl_return_enc_data(struct mpq_send_ctl *ctl, struct mpq_packet_out *p) {
    // Buffers are given back only when the engine has a release callback. The flag and pointer are
    // cleared either way; po_seal_tag stays for send_ctl_forget_sealing to clear.
    if (mpq_release_enc_f release = mpq_engine_pmi_release(ctl->sc_enpub))
        release(ctl->sc_enpub->enp_pmi_ctx, packet_peer_ctx(p), p->po_enc_data,
                (p->po_flags & PO_IPv6) != 0);
    p->po_flags &= ~PO_ENCRYPTED;
    p->po_enc_data = NULL;
}

int mpq_send_ctl_squeeze_sched(struct mpq_send_ctl *ctl) {
    const int logging = MPQ_LOG_ENABLED(MPQLM_SENDCTL, MPQ_LOG_DEBUG);
    int before_logged = 0;
    unsigned dropped = 0;
    struct mpq_packet_out *p, *next;
    for (p = TAILQ_FIRST(&ctl->sc_sched_queue); p; p = next) {
        next = TAILQ_NEXT(p, po_next);
        // Packets with only regenerable frames go (a lone PATH_CHALLENGE stays); the rest give
        // back their sealed bytes.
        if (packet_only_regen(p) && p->po_frame_types != QUIC_FTBIT_PATH_CHALLENGE) {
            if (logging && !before_logged) {
                send_ctl_log_packet_q(ctl, "scheduled packets before squeezing",
                                      &ctl->sc_sched_queue);
                before_logged = 1;
            }
            send_ctl_drop_scheduled(ctl, p);
            ++dropped;
        } else if (p->po_flags & PO_ENCRYPTED)
            send_ctl_return_enc_data(ctl, p);
    }
    if (dropped) {
        // Dropped packets leave holes in the numbers ahead, so the rest are marked for new
        // numbers.
        mpq_send_ctl_reset_packnos(ctl);
        send_ctl_log_packet_q(ctl, "scheduled packets after squeezing", &ctl->sc_sched_queue);
    } else if (!TAILQ_EMPTY(&ctl->sc_sched_queue))
        send_ctl_log_packet_q(ctl, "delayed packets", &ctl->sc_sched_queue);
    // Whether anything is still scheduled.
    return !TAILQ_EMPTY(&ctl->sc_sched_queue);
}

// The largest number a scheduled packet keeps (one not waiting for a new
// number): numbering goes back no lower, so a packet made later is numbered
// above every packet ahead of it in the queue.
static uint64_t send_ctl_largest_kept(const struct mpq_send_ctl *ctl) {
    uint64_t n = 0;
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next)
    if (!(p->po_flags & PO_REPACKNO) && p->po_packno > n) n = p->po_packno;
    return n;
}

void mpq_send_ctl_reset_packnos(struct mpq_send_ctl *ctl) {
    // In redundant scheduling mode, datagram packets keep their numbers as pings do.
    const int redundant = ctl->sc_conn_pub->cp_sched_mode == MPQ_SCHED_REDUNDANT;
    struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next) {
        if (p->po_frame_types & QUIC_FTBIT_PING) continue;
        if (redundant && (p->po_frame_types & QUIC_FTBIT_DATAGRAM)) continue;
        // Marks the numbered packets to be renumbered when they are handed out.
        if (p->po_packno == 0) continue;  // unnumbered packets stay so
        p->po_flags |= PO_REPACKNO;
    }
    // Numbers sealed for packets that never left stay used: the packets
    // renumbered now carry other bytes.
    const uint64_t sealed = mpq_send_ctl_largest_sealed(ctl);
    const uint64_t kept = send_ctl_largest_kept(ctl);
    // Numbering resumes above both. Example: largest sealed 30 and largest kept 33 set the counter
    // to 33, so the next number is 34.
    ctl->sc_packno_counter = kept > sealed ? kept : sealed;
    LOG(MPQ_LOG_DEBUG, "%s called", __func__);
}

void mpq_send_ctl_ack_to_front(struct mpq_send_ctl *ctl, unsigned n_acks) {
    // The queue must hold at least n_acks packets, and the last n_acks must carry ACK frames.
    assert(n_acks > 0 && n_acks <= ctl->sc_n_scheduled);
    for (; n_acks > 0; --n_acks) {
        struct mpq_packet_out *const p = TAILQ_LAST(&ctl->sc_sched_queue, mpq_packets_tailq);
        assert(p->po_frame_types & QUIC_FTBIT_ACK);
        // Each pass moves the current last packet to the head. Example: X, A1, A2 becomes A2, X,
        // A1 and then A1, A2, X, so the ACK packets keep their order. The counters do not change,
        // since nothing leaves the queue.
        TAILQ_REMOVE(&ctl->sc_sched_queue, p, po_next);
        TAILQ_INSERT_HEAD(&ctl->sc_sched_queue, p, po_next);
    }
}

void mpq_send_ctl_drop_scheduled(struct mpq_send_ctl *ctl) {
    unsigned n = 0;
    struct mpq_packet_out *p, *next;
    for (p = TAILQ_FIRST(&ctl->sc_sched_queue); p; p = next) {
        next = TAILQ_NEXT(p, po_next);
        // Packets carrying handshake data stay; everything else scheduled is freed with its chain.
        if (p->po_flags & PO_HSK_DATA) continue;
        sched_remove(ctl, p);
        send_ctl_destroy_chain(ctl, p, NULL);
        send_ctl_destroy_packet(ctl, p);
        ++n;
    }
    // Numbers of the dropped packets never leave, so later gaps are not warned about.
    ctl->sc_senhist.sh_flags |= SH_REORDER;
    LOG(MPQ_LOG_DEBUG, "dropped %u scheduled packet%s (%u left)", n, n != 1 ? "s" : "",
        ctl->sc_n_scheduled);
}

void mpq_send_ctl_elide_stream_frames(struct mpq_send_ctl *ctl, uint64_t stream_id) {
    unsigned dropped = 0;
    struct mpq_packet_out *p, *next;
    for (p = TAILQ_FIRST(&ctl->sc_sched_queue); p; p = next) {
        next = TAILQ_NEXT(p, po_next);
        if (!(p->po_frame_types & QUIC_FTBIT_STREAM)) continue;
        // Sealed before with the frames taken out now: those bytes are no
        // longer it, and it takes a new number as it leaves; packets sealed
        // before behind it then take new numbers too, to keep the order.
        if (mpq_packet_out_elide_reset_stream_frames(p, stream_id) && send_ctl_sealed_before(p))
            send_ctl_forget_sealing(ctl, p);
        // Eliding may have shrunk the packet, so the charge follows.
        sched_recharge(ctl, p);
        if (p->po_frame_types == 0) {
            LOG(MPQ_LOG_DEBUG,
                "cancel packet #%" PRIu64 " after eliding frames for stream %" PRIu64, p->po_packno,
                stream_id);
            sched_remove(ctl, p);
            send_ctl_destroy_chain(ctl, p, NULL);
            send_ctl_destroy_packet(ctl, p);
            ++dropped;
        }
    }
    // Dropped packets left holes in the numbers, so the rest are renumbered.
    if (dropped) mpq_send_ctl_reset_packnos(ctl);

    // Buffered packets have no scheduled charge; only bpq_size follows the queue.
    for (unsigned q = 0; q < 2; ++q) {
        struct buf_packet_q *const bpq = &ctl->sc_buffered_packets[q];
        for (p = TAILQ_FIRST(&bpq->bpq_packets); p; p = next) {
            next = TAILQ_NEXT(p, po_next);
            if (!(p->po_frame_types & QUIC_FTBIT_STREAM)) continue;
            mpq_packet_out_elide_reset_stream_frames(p, stream_id);
            if (p->po_frame_types == 0) {
                LOG(MPQ_LOG_DEBUG,
                    "cancel buffered packet in queue #%u after eliding frames for stream %" PRIu64,
                    q, stream_id);
                TAILQ_REMOVE(&bpq->bpq_packets, p, po_next);
                --bpq->bpq_size;
                LOG(MPQ_LOG_DEBUG, "Elide packet from buffered queue #%u; count: %u", q,
                    bpq->bpq_size);
                send_ctl_destroy_packet(ctl, p);
            }
        }
    }
}

void mpq_send_ctl_return_enc_data(struct mpq_send_ctl *ctl) {
    struct mpq_packet_out *p;
    // Gives back sealed bytes of every scheduled packet; the packets stay queued.
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next)
    if (p->po_flags & PO_ENCRYPTED) send_ctl_return_enc_data(ctl, p);
}

int mpq_send_ctl_turn_on_fin(struct mpq_send_ctl *ctl, const struct mpq_stream *stream) {
    const struct parse_funcs *const pf = send_ctl_pf(ctl);
    const enum buf_packet_type bpt = send_ctl_lookup_bpt(ctl, stream);
    struct mpq_packet_out *p;
    // Tries the newest buffered packet of the stream's queue type first, then the oldest scheduled
    // packet not yet sent (po_sent 0). -1 when no packet takes the FIN.
    TAILQ_FOREACH_REVERSE(p, &ctl->sc_buffered_packets[bpt].bpq_packets, mpq_packets_tailq, po_next)
    if (mpq_packet_out_turn_on_fin(p, pf, stream) == 0) {
        LOG(MPQ_LOG_DEBUG, "mpq_send_ctl_turn_on_fin packet_type is %d", (int)bpt);
        return 0;
    }
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next) {
        if (p->po_sent) continue;
        if (mpq_packet_out_turn_on_fin(p, pf, stream) == 0) {
            LOG(MPQ_LOG_DEBUG, "mpq_send_ctl_turn_on_fin packet_type is %d", -1);
            return 0;
        }
    }
    return -1;
}

void mpq_send_ctl_verneg_done(struct mpq_send_ctl *ctl) {
    // Numbers may now take up to 6 bytes.
    ctl->sc_max_packno_bits = GQUIC_PACKNO_LEN_6;
    const unsigned ver = ctl->sc_ver_neg ? ctl->sc_ver_neg->vn_ver : 0;
    LOG(MPQ_LOG_DEBUG, "version negotiation done (%s): max packno bits: %u",
        ver < N_MPQ_VERSIONS ? mpq_ver2str[ver] : "?", (unsigned)ctl->sc_max_packno_bits);
}

int mpq_send_ctl_have_delayed_packets(const struct mpq_send_ctl *ctl) {
    const struct mpq_packet_out *p;
    // Any scheduled packet with more than regenerable frames.
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next) if (!packet_only_regen(p)) return 1;
    return 0;
}

int mpq_send_ctl_have_outgoing_stream_frames(const struct mpq_send_ctl *ctl) {
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next)
    if (p->po_frame_types & (QUIC_FTBIT_STREAM | QUIC_FTBIT_RST_STREAM)) return 1;
    return 0;
}

int mpq_send_ctl_have_outgoing_retx_frames(const struct mpq_send_ctl *ctl) {
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_sched_queue, po_next)
    if (p->po_frame_types & ctl->sc_retx_frames) return 1;
    return 0;
}

int mpq_send_ctl_have_unacked_stream_frames(const struct mpq_send_ctl *ctl) {
    const struct mpq_packet_out *p;
    // Only real packets in the APP space count; records copy frame types but hold no frames.
    TAILQ_FOREACH(p, &ctl->sc_unacked_packets[PNS_APP], po_next)
    if (!(p->po_flags & (PO_LOSS_REC | PO_POISON)) &&
        (p->po_frame_types & (QUIC_FTBIT_STREAM | QUIC_FTBIT_RST_STREAM)))
        return 1;
    return 0;
}

/* ---- loss chains ---- */

static void send_ctl_process_loss_chain_pkt(struct mpq_send_ctl *ctl, struct mpq_packet_out *m,
                                            struct mpq_packet_out **next) {
    const char *state;
    // Moves the caller's iterator past m before m is freed.
    if (next && *next == m) *next = TAILQ_NEXT(m, po_next);
    if (m->po_flags & PO_SCHED) {
        // Renumber to the right: later scheduled packets take the numbers
        // this one leaves free.
        const int renumber = !(m->po_flags & PO_REPACKNO) && m->po_packno;
        if (renumber)
            for (struct mpq_packet_out *q = TAILQ_NEXT(m, po_next);
                 q && !(q->po_flags & PO_REPACKNO); q = TAILQ_NEXT(q, po_next))
                if (q->po_packno) q->po_flags |= PO_REPACKNO;
        sched_remove(ctl, m);
        if (renumber) {
            // Numbering resumes just below the freed number, but never under the largest sealed or
            // the largest number still kept. Example: #40, #41, #42 scheduled, sealed 38, and #40
            // goes: the counter becomes 39, so #41 is handed out as 40.
            uint64_t counter = m->po_packno - 1 > ctl->sc_packno_sealed ? m->po_packno - 1
                                                                         : ctl->sc_packno_sealed;
            const uint64_t kept = send_ctl_largest_kept(ctl);
            if (kept > counter) counter = kept;
            ctl->sc_packno_counter = counter;
        }
        state = "scheduled";
    } else if (m->po_flags & PO_LOSS_REC) {
        // A loss record is only unlinked; it was never counted in flight.
        if (m->po_flags & PO_IN_UNACKED) {
            TAILQ_REMOVE(&ctl->sc_unacked_packets[mpq_packet_out_pns(m)], m, po_next);
            m->po_flags &= ~PO_IN_UNACKED;
        }
        state = "loss record";
    } else if (m->po_flags & PO_IN_UNACKED) {
        unacked_remove(ctl, m);
        state = "unacked";
    } else if (m->po_flags & PO_LOST) {
        TAILQ_REMOVE(&ctl->sc_lost_queue, m, po_next);
        m->po_flags &= ~PO_LOST;
        state = "lost";
    } else
        state = "unknown";
    // Real packets, not records, pass their stream frames to mpq_packet_out_ack_streams before
    // being freed.
    if (!(m->po_flags & PO_LOSS_REC)) mpq_packet_out_ack_streams(m);
    LOG(MPQ_LOG_DEBUG, "loss chain, destroy %s packet #%" PRIu64, state, m->po_packno);
    send_ctl_destroy_packet(ctl, m);
}

void send_ctl_destroy_chain(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out,
                            struct mpq_packet_out **next) {
    unsigned n = 0;
    struct mpq_packet_out *m, *m_next;
    // Walks the circle from packet_out's successor until it comes back, reading each link before
    // the member is freed. packet_out itself stays, with a chain of one.
    for (m = packet_out->po_loss_chain; m != packet_out; m = m_next) {
        m_next = m->po_loss_chain;
        send_ctl_process_loss_chain_pkt(ctl, m, next);
        ++n;
    }
    packet_out->po_loss_chain = packet_out;
    if (n)
        LOG(MPQ_LOG_DEBUG, "destroyed %u packet%.*s in chain of packet #%" PRIu64, n, n != 1, "s",
            packet_out->po_packno);
}

// Returns whether a member numbered `largest` went with the chain.
static int send_ctl_acked_loss_chain(struct mpq_send_ctl *ctl, struct mpq_packet_out *packet_out,
                                     struct mpq_packet_out **next, uint64_t largest) {
    int largest_acked = 0;
    struct mpq_packet_out *m;
    // Checks the members' numbers before destroying the chain, since they are gone afterwards.
    for (m = packet_out->po_loss_chain; m != packet_out; m = m->po_loss_chain)
        if (m->po_packno == largest) largest_acked = 1;
    send_ctl_destroy_chain(ctl, packet_out, next);
    return largest_acked;
}

/* ---- retransmission alarms ---- */

static uint64_t rto_base(const struct mpq_send_ctl *ctl) {
    const struct mpq_rtt_stats *const rtt = send_ctl_rtt(ctl);
    // Without an RTT sample the base is 500 ms.
    if (!rtt->srtt) return DEFAULT_RETX_DELAY;
    // Example: srtt 100000 and rttvar 20000 give 180000, raised to the 200000 floor.
    const uint64_t delay = rtt->srtt + 4 * rtt->rttvar;
    return delay < MIN_RTO_DELAY ? MIN_RTO_DELAY : delay;
}

static uint64_t calculate_packet_rto(const struct mpq_send_ctl *ctl) {
    unsigned exp = ctl->sc_n_consec_rtos;
    if (exp > MAX_RTO_BACKOFFS) exp = MAX_RTO_BACKOFFS;
    // Doubles per consecutive time-out, up to 10. Example: base 200 ms after 2 time-outs gives 800
    // ms.
    return rto_base(ctl) << exp;
}

static uint64_t calculate_tlp_delay(const struct mpq_send_ctl *ctl) {
    uint64_t srtt = send_ctl_rtt(ctl)->srtt;
    if (!srtt) srtt = DEFAULT_TLP_SRTT;
    uint64_t delay;
    // With more than one packet in flight the 10 ms minimum applies; with one, the peer's ACK
    // delay is allowed for.
    if (ctl->sc_n_in_flight_all > 1)
        delay = MIN_TLP_DELAY;
    else
        delay = srtt + srtt / 2 + ctl->sc_conn_pub->cp_max_ack_delay;
    // Never under 2 * srtt. Example: srtt 100 ms and max ack delay 25 ms give 175 ms, raised to
    // 200 ms.
    if (delay < 2 * srtt) delay = 2 * srtt;
    return delay;
}

static uint64_t calculate_hsk_delay(const struct mpq_send_ctl *ctl) {
    const uint64_t srtt = send_ctl_rtt(ctl)->srtt;
    // Without a sample, 150 ms; otherwise 1.5 * srtt, at least 10 ms. set_retx_alarm doubles it
    // per handshake alarm.
    if (!srtt) return DEFAULT_HSK_DELAY;
    const uint64_t delay = srtt + srtt / 2;
    return delay < MIN_HSK_DELAY ? MIN_HSK_DELAY : delay;
}

static enum retx_mode get_retx_mode(const struct mpq_send_ctl *ctl) {
    // Handshake mode applies only before the handshake is done, and only when a real APP packet
    // with handshake data is unacknowledged.
    if (!ctl->sc_conn_pub->cp_hsk_done) {
        const struct mpq_packet_out *p;
        TAILQ_FOREACH(p, &ctl->sc_unacked_packets[PNS_APP], po_next)
        if (!(p->po_flags & (PO_LOSS_REC | PO_POISON)) && (p->po_flags & PO_HSK_DATA))
            return RETX_MODE_HANDSHAKE;
    }
    // A loss timer is set only after early-retransmit detection in send_ctl_detect_losses.
    if (ctl->sc_loss_to) return RETX_MODE_LOSS;
    // The first 2 alarms after progress are tail loss probes; then RTOs.
    if (ctl->sc_ntlp < MAX_TLPS) return RETX_MODE_TLP;
    return RETX_MODE_RTO;
}

static void set_retx_alarm(struct mpq_send_ctl *ctl, enum packnum_space pns, uint64_t now) {
    assert(!TAILQ_EMPTY(&ctl->sc_unacked_packets[pns]));
    const enum retx_mode mode = get_retx_mode(ctl);
    uint64_t delay;
    switch (mode) {
        case RETX_MODE_HANDSHAKE:
            // The shift is capped at 31 to keep it defined. Example: base 150 ms after 3 handshake
            // alarms gives 1.2 s.
            delay = calculate_hsk_delay(ctl) << (ctl->sc_n_hsk < 32 ? ctl->sc_n_hsk : 31);
            ++ctl->sc_n_hsk;
            break;
        case RETX_MODE_LOSS:
            delay = ctl->sc_loss_to;
            break;
        case RETX_MODE_TLP:
            delay = calculate_tlp_delay(ctl);
            break;
        default:
            delay = calculate_packet_rto(ctl);
            break;
    }
    // Every mode is capped at 60 seconds.
    if (delay > MAX_RTO_DELAY) delay = MAX_RTO_DELAY;
    LOG(MPQ_LOG_DEBUG, "set RETX_%s alarm to %" PRIu64 " (%" PRIu64 "), mode %s", pns2str[pns],
        now + delay, delay, mpq_retx2str[mode]);
    mpq_alarmset_set(ctl->sc_alset, (enum alarm_id)((unsigned)AL_RETX_INIT + (unsigned)pns),
                     now + delay);
}

static int send_ctl_has_unacked_retx(const struct mpq_send_ctl *ctl, enum packnum_space pns) {
    const struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_unacked_packets[pns], po_next)
    if (!(p->po_flags & (PO_LOSS_REC | PO_POISON)) && (p->po_frame_types & ctl->sc_retx_frames))
        return 1;
    return 0;
}

/* ---- losses ---- */

static struct mpq_packet_out *send_ctl_record_loss(struct mpq_send_ctl *ctl,
                                                   struct mpq_packet_out *packet_out) {
    // Failing to get a record returns NULL, and the caller drops the packet from the
    // unacknowledged queue without one.
    struct mpq_packet_out *const rec =
        (struct mpq_packet_out *)mpq_malo_get(send_ctl_record_pool(ctl));
    if (!rec) {
        LOG(MPQ_LOG_DEBUG, "cannot allocate memory for loss record");
        return NULL;
    }
    memset(rec, 0, sizeof(*rec));
    // PO_SENT_SZ makes send_ctl_packet_size return the stored size, since a record has no frames
    // to measure.
    rec->po_flags = PO_LOSS_REC | PO_IN_UNACKED | PO_SENT_SZ | (packet_out->po_flags & PO_PNS_MASK);
    rec->po_packno = packet_out->po_packno;
    rec->po_sent = packet_out->po_sent;
    rec->po_sent_sz = (uint16_t)send_ctl_packet_size(ctl, packet_out);
    rec->po_frame_types = packet_out->po_frame_types;
    rec->po_path_id = packet_out->po_path_id;
    // Joins the record to the packet's loss chain right after the packet.
    rec->po_loss_chain = packet_out->po_loss_chain;
    packet_out->po_loss_chain = rec;
    // The record takes the lost packet's place in the sorted queue, so a later ACK of the old
    // number still finds it.
    TAILQ_INSERT_BEFORE(packet_out, rec, po_next);
    return rec;
}

static struct mpq_packet_out *send_ctl_handle_lost_packet(struct mpq_send_ctl *ctl,
                                                          struct mpq_packet_out *packet_out,
                                                          struct mpq_packet_out **next) {
    assert(ctl->sc_n_in_flight_all);
    ++ctl->sc_conn_pub->cp_stats.lost_packets;
    const enum packnum_space pns = mpq_packet_out_pns(packet_out);
    if (packet_out->po_frame_types & QUIC_FTBIT_ACK) {
        // Flags a lost ACK frame for this space (one bit per space).
        ctl->sc_flags |= SC_ACK_LOST_INIT << pns;
        LOG(MPQ_LOG_DEBUG, "lost ACK in packet #%" PRIu64, packet_out->po_packno);
    }
    mpq_cong_lost(ctl->sc_ci, ctl->sc_cc_ctx, packet_out, send_ctl_packet_size(ctl, packet_out));
    if (packet_out->po_frame_types & ctl->sc_retx_frames) {
        LOG(MPQ_LOG_DEBUG, "lost retransmittable packet #%" PRIu64, packet_out->po_packno);
        // The record goes in before unacked_remove unlinks the packet, because it is placed
        // relative to the packet.
        struct mpq_packet_out *const rec = send_ctl_record_loss(ctl, packet_out);
        unacked_remove(ctl, packet_out);
        LOG(MPQ_LOG_DEBUG, "path_id %d sc_n_in_flight_all -- %d", ctl->sc_path_id,
            ctl->sc_n_in_flight_all);
        // Waits in the lost queue for mpq_send_ctl_reschedule_packets.
        TAILQ_INSERT_TAIL(&ctl->sc_lost_queue, packet_out, po_next);
        packet_out->po_flags |= PO_LOST;
        return rec;
    }
    LOG(MPQ_LOG_DEBUG, "lost unretransmittable packet #%" PRIu64, packet_out->po_packno);
    unacked_remove(ctl, packet_out);
    // A packet with nothing to resend goes at once, with its chain; next keeps the caller's walk
    // valid.
    send_ctl_destroy_chain(ctl, packet_out, next);
    send_ctl_destroy_packet(ctl, packet_out);
    return NULL;
}

static uint64_t largest_retx_packet_number(const struct mpq_send_ctl *ctl, enum packnum_space pns) {
    const struct mpq_packet_out *p;
    // Searches from the tail, so the first real retransmittable packet found is the largest; 0
    // when there is none.
    TAILQ_FOREACH_REVERSE(p, &ctl->sc_unacked_packets[pns], mpq_packets_tailq, po_next)
    if (!(p->po_flags & (PO_LOSS_REC | PO_POISON)) && (p->po_frame_types & ctl->sc_retx_frames))
        return p->po_packno;
    return 0;
}

// Whether a new loss event was signalled.
static int send_ctl_detect_losses(struct mpq_send_ctl *ctl, enum packnum_space pns) {
    const uint64_t srtt = send_ctl_rtt(ctl)->srtt;
    const uint64_t largest_retx = largest_retx_packet_number(ctl, pns);
    uint64_t largest_lost = 0;
    // Cleared on every run, so the loss mode lasts only while early retransmit keeps finding
    // losses.
    ctl->sc_loss_to = 0;

    struct mpq_packet_out *p, *next;
    // The queue is sorted, so the walk stops at the first packet above the largest acknowledged
    // one.
    for (p = TAILQ_FIRST(&ctl->sc_unacked_packets[pns]);
         p && p->po_packno <= ctl->sc_acked_max_packno; p = next) {
        next = TAILQ_NEXT(p, po_next);
        if (p->po_flags & (PO_LOSS_REC | PO_POISON)) continue;
        // FACK. Example: threshold 3 and largest acked 10 mark every remaining packet up to 6 as
        // lost.
        if (p->po_packno + ctl->sc_reord_thresh < ctl->sc_acked_max_packno) {
            LOG(MPQ_LOG_DEBUG, "loss by FACK detected (dist: %" PRIu64 "), packet #%" PRIu64,
                ctl->sc_acked_max_packno - p->po_packno, p->po_packno);
            largest_lost = p->po_packno;
            struct mpq_packet_out *const rec = send_ctl_handle_lost_packet(ctl, p, &next);
            if (rec) rec->po_lflags |= POL_FACK_LOST;
            continue;
        }
        // Early retransmit: once the ACKs reach the largest retransmittable packet, the
        // retransmittable packets still below it are lost, and a loss timer of srtt / 4 is set.
        if (largest_retx && (p->po_frame_types & ctl->sc_retx_frames) &&
            ctl->sc_acked_max_packno >= largest_retx) {
            LOG(MPQ_LOG_DEBUG, "loss by early retransmit detected, packet #%" PRIu64, p->po_packno);
            largest_lost = p->po_packno;
            ctl->sc_loss_to = srtt / 4;
            LOG(MPQ_LOG_DEBUG, "set sc_loss_to to %" PRIu64 ", packet #%" PRIu64, ctl->sc_loss_to,
                p->po_packno);
            send_ctl_handle_lost_packet(ctl, p, &next);
            continue;
        }
        // Sent more than one srtt before the largest acknowledged packet was sent.
        if (p->po_sent + srtt < ctl->sc_acked_max_sent) {
            LOG(MPQ_LOG_DEBUG, "loss by sent time detected: packet #%" PRIu64, p->po_packno);
            if (p->po_frame_types & ctl->sc_retx_frames) largest_lost = p->po_packno;
            send_ctl_handle_lost_packet(ctl, p, &next);
            continue;
        }
    }

    // One congestion reaction per window: only a loss above sc_lsac counts. sc_lsac then moves to
    // the last number sent. Example: lsac 100 after a loss; a later loss of #95 is ignored, one of
    // #120 counts.
    if (largest_lost > ctl->sc_lsac) {
        LOG(MPQ_LOG_DEBUG, "detected new loss: packet #%" PRIu64 "; new lsac: %" PRIu64,
            largest_lost, ctl->sc_lsac);
        ctl->sc_ci->cci_loss(ctl->sc_cc_ctx);
        if (ctl->sc_flags & SC_PACING_ON) mpq_pacer_loss_event(&ctl->sc_pacer);
        ctl->sc_lsac = ctl->sc_senhist.sh_last_sent;
        return 1;
    }
    if (largest_lost)
        LOG(MPQ_LOG_DEBUG, "ignore loss of packet #%" PRIu64 " smaller than lsac %" PRIu64,
            largest_lost, ctl->sc_lsac);
    return 0;
}

static void send_ctl_expire(struct mpq_send_ctl *ctl, enum packnum_space pns,
                            enum expire_filter filter) {
    unsigned n_resubmitted = 0;
    struct mpq_packet_out *p, *next;
    switch (filter) {
        case EXFI_ALL:
        case EXFI_HSK:
            for (p = TAILQ_FIRST(&ctl->sc_unacked_packets[pns]); p; p = next) {
                next = TAILQ_NEXT(p, po_next);
                if (p->po_flags & (PO_LOSS_REC | PO_POISON)) continue;
                if (filter == EXFI_HSK && !(p->po_flags & PO_HSK_DATA)) continue;
                // Counts only packets that became loss records and went to the lost queue.
                if (send_ctl_handle_lost_packet(ctl, p, &next)) ++n_resubmitted;
            }
            break;
        case EXFI_LAST:
            // A tail loss probe: only the newest real retransmittable packet is declared lost.
            TAILQ_FOREACH_REVERSE(p, &ctl->sc_unacked_packets[pns], mpq_packets_tailq, po_next)
            if (!(p->po_flags & (PO_LOSS_REC | PO_POISON)) &&
                (p->po_frame_types & ctl->sc_retx_frames))
                break;
            if (p && send_ctl_handle_lost_packet(ctl, p, NULL)) ++n_resubmitted;
            break;
    }
    LOG(MPQ_LOG_DEBUG, "consider %s packets lost: %d resubmitted", filter2str[filter],
        n_resubmitted);
}

void mpq_send_ctl_expire_all(struct mpq_send_ctl *ctl) {
    // Every APP packet is about to be declared lost, so the APP alarm is unset first.
    mpq_alarmset_unset(ctl->sc_alset, AL_RETX_APP);
    send_ctl_expire(ctl, PNS_APP, EXFI_ALL);
}

unsigned mpq_send_ctl_path_back(struct mpq_send_ctl *ctl) {
    const unsigned n = ctl->sc_n_in_flight_all;
    // Nothing in flight and no time-out state means nothing to reset, and 0 is returned.
    if (!n && !ctl->sc_n_consec_rtos && !ctl->sc_ntlp && !ctl->sc_loss_to) return 0;
    LOG(MPQ_LOG_INFO,
        "path %u answers again: %u packet%s in flight declared lost, %u time-out%s forgotten",
        (unsigned)ctl->sc_path_id, n, n == 1 ? "" : "s", ctl->sc_n_consec_rtos,
        ctl->sc_n_consec_rtos == 1 ? "" : "s");
    // Everything still in flight is declared lost, so it is sent again.
    if (n) mpq_send_ctl_expire_all(ctl);
    ctl->sc_n_consec_rtos = 0;
    ctl->sc_ntlp = 0;
    ctl->sc_n_hsk = 0;
    ctl->sc_next_limit = 0;
    ctl->sc_loss_to = 0;
    return n;
}

void retx_alarm_rings(enum alarm_id al_id, void *ctx, uint64_t expiry, uint64_t now) {
    struct mpq_send_ctl *const ctl = (struct mpq_send_ctl *)ctx;
    const enum packnum_space pns = (enum packnum_space)(al_id - AL_RETX_INIT);
    // The alarm set has already unset the alarm when it rings.
    assert(!mpq_alarmset_is_set(ctl->sc_alset, al_id));
    const enum retx_mode mode = get_retx_mode(ctl);
    LOG(MPQ_LOG_INFO, "%s timeout, mode %s", mpq_alid2str[al_id], mpq_retx2str[mode]);
    switch (mode) {
        case RETX_MODE_HANDSHAKE:
            send_ctl_expire(ctl, pns, EXFI_HSK);
            break;
        case RETX_MODE_LOSS:
            send_ctl_detect_losses(ctl, pns);
            break;
        case RETX_MODE_TLP:
            ctl->sc_retx_time_last = now;
            ++ctl->sc_ntlp;
            send_ctl_expire(ctl, pns, EXFI_LAST);
            break;
        case RETX_MODE_RTO:
            // A new time-out counts once a packet of encryption level 3 was acknowledged
            // (SC_FS_ACKED) or a full RTO has passed since the last one. Each count gives a fresh
            // allowance of packets.
            if ((ctl->sc_flags & SC_FS_ACKED) ||
                now - ctl->sc_retx_time_last >= calculate_packet_rto(ctl)) {
                ctl->sc_retx_time_last = now;
                ++ctl->sc_n_consec_rtos;
                ctl->sc_next_limit = RTO_PACKET_ALLOWANCE;
                ctl->sc_ci->cci_timeout(ctl->sc_cc_ctx);
            }
            LOG(MPQ_LOG_DEBUG, "packet RTO is %" PRIu64 " (+%" PRIu64 ") usec, consec RTOs: %d",
                expiry, now - expiry, ctl->sc_n_consec_rtos);
            // Every real packet of the space is declared lost, even when the time-out was not
            // counted.
            send_ctl_expire(ctl, pns, EXFI_ALL);
            break;
    }
    // Re-armed only while retransmittable packets remain.
    if (send_ctl_has_unacked_retx(ctl, pns)) set_retx_alarm(ctl, pns, now);
}

/* ---- ACKs ---- */

static void send_ctl_select_cc(struct mpq_send_ctl *ctl) {
    const uint64_t srtt = send_ctl_rtt(ctl)->srtt;
    // The adaptive controller settles on one algorithm from srtt and the configured threshold.
    ctl->sc_ci = mpq_adaptive_cc_settle(
        &ctl->sc_cc_state, srtt, ctl->sc_enpub->enp_settings.cfg_cc_rtt_threshold, &ctl->sc_cc_ctx);
    // Recorded so mpq_send_ctl_cleanup also cleans the BBR state.
    if (ctl->sc_ci == &mpq_cong_cubic_if) ctl->sc_flags |= SC_ADAPTIVE_TO_CUBIC;
}

static void take_rtt_sample(struct mpq_send_ctl *ctl, uint64_t now, uint64_t lack_delta) {
    const uint64_t packno = ctl->sc_acked_max_packno;
    // Measured from the send time of the largest packet this ACK acknowledged.
    const uint64_t measured = now > ctl->sc_acked_max_sent ? now - ctl->sc_acked_max_sent : 0;
    // Skipped for a number already sampled, or when the ACK delay is not smaller than the
    // measurement. Example: sent at 1000, ACK at 81000, delay 5000: sample 80000, reduced to 75000
    // by the update.
    if ((packno && packno <= ctl->sc_rtt_sampled_packno) || lack_delta >= measured) return;
    ctl->sc_rtt_sampled_packno = packno;
    struct mpq_rtt_stats *const rtt = send_ctl_rtt(ctl);
    mpq_rtt_stats_update(rtt, measured, lack_delta);
    LOG(MPQ_LOG_DEBUG,
        "path %d packno %" PRIu64 "; rtt: %" PRIu64 "; delta: %" PRIu64 "; new srtt: %" PRIu64,
        ctl->sc_path_id, packno, measured, lack_delta, rtt->srtt);
    if (ctl->sc_ci == &mpq_cong_adaptive_if) send_ctl_select_cc(ctl);
}

static void send_ctl_maybe_increase_reord_thresh(struct mpq_send_ctl *ctl,
                                                 const struct mpq_packet_out *rec,
                                                 uint64_t prev_largest_acked) {
    // An acknowledged record lost by FACK proves reordering. Example: threshold 3, record #10,
    // previous largest acked 20: since 13 < 20, the threshold becomes 10.
    if ((rec->po_lflags & POL_FACK_LOST) &&
        rec->po_packno + ctl->sc_reord_thresh < prev_largest_acked) {
        ctl->sc_reord_thresh = (unsigned)(prev_largest_acked - rec->po_packno);
        LOG(MPQ_LOG_DEBUG,
            "packet #%" PRIu64 " was a spurious loss by FACK, increase reordering threshold to %u",
            rec->po_packno, ctl->sc_reord_thresh);
    }
}

static void send_ctl_reschedule_poison(struct mpq_send_ctl *ctl) {
    struct mpq_packet_out *p;
    TAILQ_FOREACH(p, &ctl->sc_unacked_packets[PNS_APP], po_next)
    if (p->po_flags & PO_POISON) break;
    // Numbers past the poison were acknowledged without it, so its record goes and a new poison
    // number is chosen.
    if (p) {
        LOG(MPQ_LOG_DEBUG, "remove poisoned packet #%" PRIu64, p->po_packno);
        TAILQ_REMOVE(&ctl->sc_unacked_packets[PNS_APP], p, po_next);
        mpq_malo_put(p);
        mpq_send_ctl_begin_optack_detection(ctl);
        ctl->sc_flags &= ~SC_POISON;
        return;
    }
    uint64_t *const last = &ctl->sc_enpub->enp_last_warning[WT_NO_POISON];
    // Warns at most once per WARNING_INTERVAL per engine; otherwise the message is a debug line.
    const int warn = *last == 0 || *last + WARNING_INTERVAL < ctl->sc_sent_time_last;
    if (warn) *last = ctl->sc_sent_time_last;
    LOG(warn ? MPQ_LOG_WARN : MPQ_LOG_DEBUG,
        "odd: poisoned packet #%" PRIu64 " not found during reschedule, flag: %d",
        ctl->sc_poison_packno, !!(ctl->sc_flags & SC_POISON));
}

void mpq_send_ctl_begin_optack_detection(struct mpq_send_ctl *ctl) {
    // A random byte from the engine's generator, or from the congestion code when the engine has
    // none.
    const unsigned rand = ctl->sc_enpub->enp_crand ? mpq_crand_get_byte(ctl->sc_enpub->enp_crand)
                                                   : mpq_cong_random_byte(ctl->sc_conn_pub);
    // The poison lies 1 to 256 numbers past the counter. Example: counter 100 and byte 7 give 108.
    ctl->sc_poison_packno = ctl->sc_packno_counter + 1 + rand;
}

void mpq_send_ctl_number_above(struct mpq_send_ctl *ctl, uint64_t last) {
    // Numbers up to last count as used, and every scheduled numbered packet takes a new number
    // above them.
    if (last > ctl->sc_packno_sealed) ctl->sc_packno_sealed = last;
    mpq_send_ctl_reset_packnos(ctl);
}

void mpq_send_ctl_number_after(struct mpq_send_ctl *ctl, uint64_t last) {
    // Only moves forward.
    if (last <= ctl->sc_packno_counter) return;
    // The packet-number length stays measured from 1 until the peer's first
    // ACK (sc_largest_acked 0), so a peer whose history of the path starts
    // over restores the numbers whole.
    ctl->sc_packno_counter = last;
    ctl->sc_senhist.sh_last_sent = last;
    // ACKs whose largest number is at or below the floor are ignored by mpq_send_ctl_got_ack.
    ctl->sc_packno_floor = last;
}

int mpq_send_ctl_got_ack(struct mpq_send_ctl *ctl, const struct ack_info *acki,
                         uint64_t ack_recv_time, uint64_t now) {
    // At least one range, no more than MPQ_MAX_ACK_RANGES, and a known number space.
    if (acki->n_ranges == 0 || acki->n_ranges > MPQ_MAX_ACK_RANGES || acki->type >= N_PNS) {
        LOG(MPQ_LOG_INFO, "malformed ACK record: %u ranges, space %u", acki->n_ranges, acki->type);
        return -1;
    }
    const enum packnum_space pns = (enum packnum_space)acki->type;
    const uint64_t largest = largest_acked(acki);
    // Seeing an ACK in this space switches mpq_send_ctl_packno_bits to distance-based lengths.
    ctl->sc_flags |= SC_ACK_SEEN_INIT << pns;
    struct mpq_packets_tailq *const q = &ctl->sc_unacked_packets[pns];
    struct mpq_packet_out *const first = TAILQ_FIRST(q);

    LOG(MPQ_LOG_DEBUG, "Got ACK frame, largest acked: %" PRIu64 "; delta: %" PRIu64, largest,
        acki->lack_delta);

    if (largest <= ctl->sc_packno_floor) {
        LOG(MPQ_LOG_DEBUG, "ACK of an earlier controller's packets (up to %" PRIu64 "): ignored",
            ctl->sc_packno_floor);
        return 0;
    }
    // An ACK of a number never sent is an error.
    if (largest > ctl->sc_senhist.sh_last_sent) {
        LOG(MPQ_LOG_INFO,
            "at least one packet in ACK range [%" PRIu64 " - %" PRIu64
            "] was never sent, sent no %" PRIu64,
            acki->ranges[0].low, acki->ranges[0].high, ctl->sc_senhist.sh_last_sent);
        return -1;
    }
    if (largest > ctl->sc_largest_acked) {
        ctl->sc_largest_acked = largest;
        // The peer got a packet it never acknowledged before, so the path
        // carries again and the time-out's allowance ends, also when that
        // packet was ACK-only and is not kept. Waiting for a kept one could
        // wait for good: the packets sent under the allowance may be lost,
        // leaving nothing in flight to time out.
        if (ctl->sc_n_consec_rtos || ctl->sc_ntlp || ctl->sc_n_hsk) {
            ctl->sc_n_consec_rtos = 0;
            ctl->sc_n_hsk = 0;
            ctl->sc_ntlp = 0;
            LOG(MPQ_LOG_DEBUG, "new largest acked: clear sc_n_consec_rtos, sc_n_hsk, sc_ntlp");
        }
    }

    // Brackets the per-packet cci_ack calls with mpq_cong_end_ack below; the empty-queue path also
    // reaches it through end.
    mpq_cong_begin_ack(ctl->sc_ci, ctl->sc_cc_ctx, ack_recv_time, ctl->sc_bytes_unacked_all);
    if (ctl->sc_flags & SC_QUIET) {
        ctl->sc_flags &= ~SC_QUIET;
        LOG(MPQ_LOG_DEBUG, "ACK comes after a period of quiescence");
        ctl->sc_ci->cci_was_quiet(ctl->sc_cc_ctx, now, ctl->sc_bytes_unacked_all);
        // If the oldest unacknowledged packet is a ping, the connection's last progress moves to
        // its last activity.
        if (first && (first->po_frame_types & QUIC_FTBIT_PING) && ctl->sc_conn_pub->last_prog) {
            ctl->sc_conn_pub->last_prog = ctl->sc_conn_pub->cp_last_actv;
            LOG(MPQ_LOG_DEBUG, "ACK to PING frame, update last progress to %" PRIu64,
                ctl->sc_conn_pub->last_prog);
        }
    }

    if (!first) {
        // Nothing was in flight, so the next flight starts after a quiet period.
        ctl->sc_flags |= SC_QUIET;
        goto end;
    }

    {
        LOG(MPQ_LOG_DEBUG, "Smallest unacked: %" PRIu64, first->po_packno);
        int fs_acked = 0, largest_newly_acked = 0, losses;
        uint64_t ack2ed = 0;
        if (first->po_packno <= largest) {
            const uint64_t prev_largest_acked = ctl->sc_acked_max_packno;
            int app_limited = -1;
            // Higher indexes hold lower ranges, so the walk starts at the lowest range and moves
            // up as packet numbers rise. Example: ranges [20-25] and [10-12] with packets 11, 15
            // and 21: 11 is acked, 15 moves to [20-25] and is skipped, 21 is acked.
            unsigned range = acki->n_ranges - 1;
            struct mpq_packet_out *p, *next;
            for (p = first; p && p->po_packno <= largest; p = next) {
                next = TAILQ_NEXT(p, po_next);
                while (range > 0 && acki->ranges[range].high < p->po_packno) --range;
                if (p->po_packno < acki->ranges[range].low) continue;

                // Computed once, at the first acknowledged packet, before counters change:
                // app-limited when scheduled plus retransmittable bytes in flight, plus 3 MTUs,
                // stay below cwnd.
                if (app_limited < 0)
                    app_limited = (uint64_t)ctl->sc_bytes_scheduled + ctl->sc_bytes_retx_in_flight +
                                      3ull * send_ctl_mtu(ctl) <
                                  send_ctl_get_cwnd(ctl);
                // Ends at the largest number acknowledged in this ACK, with its send time for loss
                // detection and the RTT sample.
                ctl->sc_acked_max_packno = p->po_packno;
                ctl->sc_acked_max_sent = p->po_sent;
                if (((p->po_lflags & POL_ENC_LEV_MASK) >> POL_ENC_LEV_SHIFT) == 3) fs_acked = 1;
                // The peer acknowledged the poison number, never sent, so the whole ACK fails.
                if (p->po_flags & PO_POISON) {
                    LOG(MPQ_LOG_WARN, "poisoned packet #%" PRIu64 " acked", p->po_packno);
                    return -1;
                }
                // A record only proves the old number arrived; its resent copies go through the
                // chain below.
                if (p->po_flags & PO_LOSS_REC) {
                    TAILQ_REMOVE(q, p, po_next);
                    p->po_flags &= ~PO_IN_UNACKED;
                    LOG(MPQ_LOG_DEBUG, "acking via loss record #%" PRIu64, p->po_packno);
                    send_ctl_maybe_increase_reord_thresh(ctl, p, prev_largest_acked);
                    ++ctl->sc_conn_pub->cp_stats.acked_via_loss;
                } else {
                    unacked_remove(ctl, p);
                    mpq_packet_out_ack_streams(p);
                    LOG(MPQ_LOG_DEBUG, "acking via regular record #%" PRIu64, p->po_packno);
                }
                // Remembers what the acknowledged packet's own ACK frame covered; with SC_NSTP the
                // largest is kept per space.
                if (p->po_frame_types & QUIC_FTBIT_ACK) ack2ed = p->po_ack2ed;
                if (p->po_packno == largest) largest_newly_acked = 1;
                ctl->sc_ci->cci_ack(ctl->sc_cc_ctx, p, send_ctl_packet_size(ctl, p), now,
                                    app_limited);
                // The largest number may belong to a chain member rather than to p. Members go
                // first, then p.
                if (send_ctl_acked_loss_chain(ctl, p, &next, largest)) largest_newly_acked = 1;
                send_ctl_destroy_packet(ctl, p);
            }
            // An RTT sample is taken only when the largest acknowledged number was newly
            // acknowledged in this ACK.
            if (largest_newly_acked) {
                take_rtt_sample(ctl, ack_recv_time, acki->lack_delta);
                ctl->sc_n_consec_rtos = 0;
                ctl->sc_n_hsk = 0;
                ctl->sc_ntlp = 0;
                LOG(MPQ_LOG_DEBUG, "clear sc_n_consec_rtos, sc_n_hsk, sc_ntlp");
            }
        }

        losses = send_ctl_detect_losses(ctl, pns);
        const enum alarm_id al = (enum alarm_id)((unsigned)AL_RETX_INIT + (unsigned)pns);
        if (send_ctl_has_unacked_retx(ctl, pns)) {
            // Re-armed after a level-3 packet has been acknowledged, or when new losses came with
            // no alarm pending.
            if ((ctl->sc_flags & SC_FS_ACKED) ||
                (!mpq_alarmset_is_set(ctl->sc_alset, al) && losses))
                set_retx_alarm(ctl, pns, now);
        } else {
            LOG(MPQ_LOG_DEBUG, "No retransmittable packets: clear alarm");
            mpq_alarmset_unset(ctl->sc_alset, al);
        }
        if ((ctl->sc_flags & SC_NSTP) && ack2ed > ctl->sc_ack2ed_max[pns])
            ctl->sc_ack2ed_max[pns] = ack2ed;
        // Nothing retransmittable left in flight starts a quiet period.
        if (ctl->sc_n_retx_in_flight == 0) ctl->sc_flags |= SC_QUIET;
        if (fs_acked) ctl->sc_flags |= SC_FS_ACKED;
    }

end:
    mpq_cong_end_ack(ctl->sc_ci, ctl->sc_cc_ctx, ctl->sc_bytes_unacked_all);
    LOG(MPQ_LOG_DEBUG, "acki n_ranges is %d", acki->n_ranges);
    // The lowest acknowledged number is past the poison, yet the poison was not acknowledged.
    if (ctl->sc_poison_packno < acki->ranges[acki->n_ranges - 1].low)
        send_ctl_reschedule_poison(ctl);
    return 0;
}

/* ---- resending lost packets ---- */

struct split_ctx {
    // Adapts the resizer to one input packet: it is fetched once, its discard is counted, and new
    // packets share its path and space with the given length.
    struct mpq_send_ctl *ctl;
    struct mpq_packet_out *input;
    enum packno_bits bits;
    int fetched, discarded;
};

static struct mpq_packet_out *split_next_packet(void *ctx) {
    struct split_ctx *const s = (struct split_ctx *)ctx;
    // The single input is handed out once; then the input is used up.
    if (s->fetched) return NULL;
    ++s->fetched;
    return s->input;
}

static void split_discard_packet(void *ctx, struct mpq_packet_out *) {
    ++((struct split_ctx *)ctx)->discarded;
}

static struct mpq_packet_out *split_new_packet(void *ctx) {
    struct split_ctx *const s = (struct split_ctx *)ctx;
    // Size 0 needs no minimum room; allocate_packet sizes each piece to the path.
    return send_ctl_allocate_packet(s->ctl, s->bits, 0, mpq_packet_out_pns(s->input),
                                    (const struct network_path *)s->input->po_path);
}

static const struct packet_resize_if split_if = {
    split_next_packet,
    split_discard_packet,
    split_new_packet,
};

int send_ctl_split_packet(struct mpq_send_ctl *ctl, struct mpq_packets_tailq *q,
                          struct mpq_packet_out *packet_out, enum packno_bits bits, uint32_t flag,
                          unsigned *count) {
    struct split_ctx s = {ctl, packet_out, bits, 0, 0};
    struct packet_resize_ctx prctx;
    // ctx s lives on this stack frame and is used only inside this call.
    mpq_packet_resize_init(&prctx, ctl->sc_enpub, ctl->sc_conn_pub->lconn, &s, &split_if);
    struct mpq_packet_out *np;
    *count = 0;
    while ((np = mpq_packet_resize_next(&prctx))) {
        np->po_flags |= flag;
        np->po_path_id = packet_out->po_path_id;
        // Each piece goes just before the input, in whatever queue holds it, so the pieces come in
        // order ahead of it. q is not used for this.
        TAILQ_INSERT_BEFORE(packet_out, np, po_next);
        ++*count;
    }
    (void)q;
    // -2 for a resize error, 0 for at least one piece from a fully used input, -1 otherwise.
    if (prctx.prc_flags & PRC_ERROR) return -2;
    // One packet is a success too: written again, the frames may take less
    // room than they did (a last STREAM frame without its data length).
    if (*count >= 1 && s.fetched == 1 && s.discarded == 1) return 0;
    LOG(MPQ_LOG_WARN, "unexpected values resizing %s packet: count: %u; fetched: %d; discarded: %d",
        flag == PO_LOST ? "lost" : flag == PO_REPACKNO ? "scheduled" : "buffered", *count,
        s.fetched, s.discarded);
    return -1;
}

// Replaces a scheduled packet too large for its new number by smaller ones,
// scheduled in its place and numbered when their turn comes.
static int split_scheduled(struct mpq_send_ctl *ctl, struct mpq_packet_out *p,
                           enum packno_bits bits) {
    unsigned count;
    // Pieces are charged even when the split fails, since they carry PO_SCHED and leave through
    // sched_remove like any other.
    const int rc = send_ctl_split_packet(ctl, &ctl->sc_sched_queue, p, bits, PO_REPACKNO, &count);
    // The new packets sit just before p; charge them to the scheduled total.
    struct mpq_packet_out *np = p;
    for (unsigned i = 0; i < count; ++i) {
        // Walks back from p over the pieces.
        np = TAILQ_PREV(np, mpq_packets_tailq, po_next);
        np->po_flags |= PO_SCHED;
        ++ctl->sc_n_scheduled;
        np->po_sched_sz = (uint16_t)send_ctl_packet_size(ctl, np);
        ctl->sc_bytes_scheduled += np->po_sched_sz;
    }
    if (rc != 0) {
        LOG(MPQ_LOG_WARN, "error resizing scheduled packet #%" PRIu64, p->po_packno);
        if (ctl->sc_conn_pub->cp_internal_error)
            ctl->sc_conn_pub->cp_internal_error(ctl->sc_conn_pub, "error resizing scheduled packet");
        return -1;
    }
    LOG(MPQ_LOG_DEBUG, "split scheduled packet #%" PRIu64 " into %u", p->po_packno, count);
    // On success the original leaves; the loop in mpq_send_ctl_next_packet_to_send then takes the
    // first piece.
    sched_remove(ctl, p);
    send_ctl_destroy_chain(ctl, p, NULL);
    send_ctl_destroy_packet(ctl, p);
    return 0;
}

static struct mpq_packet_out *send_ctl_next_lost(struct mpq_send_ctl *ctl) {
    struct mpq_packet_out *p;
    for (;;) {
        p = TAILQ_FIRST(&ctl->sc_lost_queue);
        if (!p) return NULL;
        // Frames of reset streams are dropped before the packet is resent.
        if (p->po_frame_types & QUIC_FTBIT_STREAM)
            mpq_packet_out_elide_reset_stream_frames(p, UINT64_MAX);
        // Frames leave lost packets too: those of reset streams, and stream
        // data moved to another path. One with nothing retransmittable left
        // is dropped; it left the bytes in flight when it was declared lost.
        if (!(p->po_frame_types & ctl->sc_retx_frames) || packet_only_regen(p)) {
            LOG(MPQ_LOG_DEBUG, "Dropping packet #%" PRIu64 " from lost queue", p->po_packno);
            TAILQ_REMOVE(&ctl->sc_lost_queue, p, po_next);
            p->po_flags &= ~PO_LOST;
            send_ctl_destroy_chain(ctl, p, NULL);
            send_ctl_destroy_packet(ctl, p);
            continue;
        }
        // A packet is resent only while the window and pacer allow; it stays first in the lost
        // queue otherwise.
        if (!mpq_send_ctl_can_send(ctl)) return NULL;
        // Sized with the header it gets once renumbered.
        const enum packno_bits bits = mpq_send_ctl_calc_packno_bits(ctl);
        // Checked with the number length it will have. If it does not fit, its pieces go ahead of
        // it in the lost queue with PO_LOST, and the next pass takes the first.
        if (!send_ctl_fits_renumbered(ctl, p, bits)) {
            unsigned count;
            const int rc =
                send_ctl_split_packet(ctl, &ctl->sc_lost_queue, p, bits, PO_LOST, &count);
            if (rc != 0) {
                if (rc == -2)
                    LOG(MPQ_LOG_WARN, "error resizing lost packet #%" PRIu64, p->po_packno);
                if (ctl->sc_conn_pub->cp_internal_error)
                    ctl->sc_conn_pub->cp_internal_error(ctl->sc_conn_pub,
                                                        "error resizing lost packet");
                return NULL;
            }
            LOG(MPQ_LOG_DEBUG, "added %u packets to the lost queue", count);
            LOG(MPQ_LOG_DEBUG, "drop oversized lost packet #%" PRIu64, p->po_packno);
            TAILQ_REMOVE(&ctl->sc_lost_queue, p, po_next);
            p->po_flags &= ~PO_LOST;
            send_ctl_destroy_chain(ctl, p, NULL);
            send_ctl_destroy_packet(ctl, p);
            continue;
        }
        TAILQ_REMOVE(&ctl->sc_lost_queue, p, po_next);
        p->po_flags &= ~PO_LOST;
        // PO_RESENDING keeps mpq_send_ctl_get_writeable_packet from writing into it once it is
        // scheduled.
        p->po_flags |= PO_RESENDING;
        return p;
    }
}

unsigned mpq_send_ctl_reschedule_packets(struct mpq_send_ctl *ctl) {
    LOG(MPQ_LOG_DEBUG, "%s called", __func__);
    unsigned n = 0;
    struct mpq_packet_out *p;
    // Each lost packet takes a new number and joins the tail of the scheduled queue.
    while ((p = send_ctl_next_lost(ctl))) {
        assert(!packet_only_regen(p));
        ++ctl->sc_conn_pub->cp_stats.retx_packets;
        update_for_resending(ctl, p);
        mpq_send_ctl_scheduled_one(ctl, p);
        ++n;
    }
    if (n) LOG(MPQ_LOG_DEBUG, "rescheduled %u packets", n);
    return n;
}

unsigned mpq_send_ctl_drop_spent_lost(struct mpq_send_ctl *ctl) {
    unsigned n = 0;
    struct mpq_packet_out *p = TAILQ_FIRST(&ctl->sc_lost_queue), *next;
    for (; p; p = next) {
        next = TAILQ_NEXT(p, po_next);
        // Packets with retransmittable frames stay. The rest go with their chains; next stays
        // valid through send_ctl_destroy_chain.
        if (p->po_frame_types & ctl->sc_retx_frames) continue;
        LOG(MPQ_LOG_DEBUG, "Dropping packet #%" PRIu64 " from lost queue: nothing left to resend",
            p->po_packno);
        TAILQ_REMOVE(&ctl->sc_lost_queue, p, po_next);
        p->po_flags &= ~PO_LOST;
        send_ctl_destroy_chain(ctl, p, &next);
        send_ctl_destroy_packet(ctl, p);
        ++n;
    }
    return n;
}

void mpq_send_ctl_cut_unsent_frames(struct mpq_send_ctl *ctl, unsigned frame_types) {
    unsigned dropped = 0;
    struct mpq_packet_out *p, *next;
    for (p = TAILQ_FIRST(&ctl->sc_sched_queue); p; p = next) {
        next = TAILQ_NEXT(p, po_next);
        if (!(p->po_frame_types & frame_types)) continue;
        // Sealed for a send that failed: sealed again once changed, under a
        // new number (its own sealed the old bytes), and so are the packets
        // after it, to keep the order.
        if (send_ctl_sealed_before(p)) {
            send_ctl_forget_sealing(ctl, p);
            for (struct mpq_packet_out *q = p; q && !(q->po_flags & PO_REPACKNO);
                 q = TAILQ_NEXT(q, po_next))
                if (q->po_packno) q->po_flags |= PO_REPACKNO;
        }
        mpq_packet_out_cut_frames(p, frame_types);
        // Cutting may have shrunk the packet, so the charge follows.
        sched_recharge(ctl, p);
        if (p->po_frame_types == 0) {
            LOG(MPQ_LOG_DEBUG, "cancel packet #%" PRIu64 ": its frames went elsewhere",
                p->po_packno);
            sched_remove(ctl, p);
            send_ctl_destroy_chain(ctl, p, NULL);
            send_ctl_destroy_packet(ctl, p);
            ++dropped;
        }
    }
    // Cancelled packets left holes in the numbers, so the rest are renumbered.
    if (dropped) mpq_send_ctl_reset_packnos(ctl);
    for (unsigned q = 0; q < 2; ++q) {
        struct buf_packet_q *const bpq = &ctl->sc_buffered_packets[q];
        for (p = TAILQ_FIRST(&bpq->bpq_packets); p; p = next) {
            next = TAILQ_NEXT(p, po_next);
            if (!(p->po_frame_types & frame_types)) continue;
            mpq_packet_out_cut_frames(p, frame_types);
            if (p->po_frame_types == 0) {
                TAILQ_REMOVE(&bpq->bpq_packets, p, po_next);
                // Buffered queues have no scheduled charge; only bpq_size follows the queue.
                --bpq->bpq_size;
                send_ctl_destroy_packet(ctl, p);
            }
        }
    }
}
