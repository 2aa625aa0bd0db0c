// mpq_send_ctl: the send controller of one path. It numbers the path's
// packets (from 1, independently of every other path; 0 marks a packet
// without a number), keeps them in its queues (scheduled, unacknowledged,
// lost, buffered), decides with the path's congestion controller and pacer
// whether the path may send, processes the path's ACKs, detects losses,
// resends lost packets on the same path and runs the retransmission alarms.
//
// The connection keeps one per path id (fc_send_ctl[32]) inside its own
// record and drives it from its tick; the engine reaches it only through the
// connection. Everything runs on the engine-loop thread; time is what the
// caller passes in (microseconds).
//
// Retransmission alarms: each controller binds the retransmission slots of
// the alarm set it is given to itself. Give every path its own alarm set (the
// connection rings a path's set at that path's tick and takes the earliest
// expiry of all its sets as its next tick time), so that every path
// retransmits on its own timer.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "mpq/cc/mpq_adaptive_cc.h"
#include "mpq/conn/mpq_alarmset.h"
#include "mpq/cc/mpq_cong_ctl.h"
#include "mpq/cc/mpq_pacer.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_public_header.h"

struct ack_info;
struct mpq_conn_public;
struct mpq_engine_public;
struct mpq_stream;
struct network_path;
struct ver_neg;

enum packnum_space { PNS_INIT, PNS_HSK, PNS_APP, N_PNS };

TAILQ_HEAD(mpq_packets_tailq, mpq_packet_out);

// Send history: the largest number sent and the gap warning.
#define SH_GAP_WARNED (1u << 0)
#define SH_REORDER (1u << 1)  // gaps are expected: the scheduled queue was dropped
struct senhist {
    uint64_t sh_last_sent;    // 0 before the first numbered packet
    uint64_t sh_warn_thresh;  // gaps at or below it are not reported
    uint32_t sh_flags;
};

// Packets written while scheduling is held back (SC_BUFFER_WRITES).
#define MAX_BPQ_COUNT 10
enum buf_packet_type { BPT_HIGHEST_PRIO, BPT_OTHER_PRIO };
struct buf_packet_q {
    struct mpq_packets_tailq bpq_packets;
    unsigned bpq_size;
};

#define SC_NSTP (1u << 2)
#define SC_PACING_ON (1u << 3)
#define SC_TICK_WAKEUP (1u << 4)
#define SC_BUFFER_WRITES (1u << 5)
#define SC_QUIET (1u << 6)
#define SC_ACK_LOST_INIT (1u << 8)
#define SC_ACK_LOST_HSK (SC_ACK_LOST_INIT << PNS_HSK)
#define SC_ACK_LOST_APP (SC_ACK_LOST_INIT << PNS_APP)
#define SC_FS_ACKED (1u << 11)
#define SC_APPLIMITED (1u << 12)
#define SC_ECN (1u << 13)
#define SC_POISON (1u << 17)
#define SC_ADAPTIVE_TO_CUBIC (1u << 18)
#define SC_ACK_SEEN_INIT (1u << 19)
#define SC_ACK_SEEN_HSK (SC_ACK_SEEN_INIT << PNS_HSK)
#define SC_ACK_SEEN_APP (SC_ACK_SEEN_INIT << PNS_APP)
#define SC_NO_PACE_NOTICE (1u << 23)

// Retransmittable frames: STREAM, RST_STREAM, CONNECTION_CLOSE, GOAWAY,
// WINDOW_UPDATE, BLOCKED, CRYPTO, CLOSE_PATH, PATHS, PATH_INFO.
#define SC_RETX_FRAMES 0x381001f2u

// Sizes of the buffers the controller keeps for the connection's ACK work.
#define SC_ACK_SCRATCH_SZ 4152
#define SC_ACK_TEXT_SZ 11123

// Fixed part of mpq_send_ctl_mem_used.
#define SC_RECORD_MEM 1216

enum retx_mode { RETX_MODE_HANDSHAKE, RETX_MODE_LOSS, RETX_MODE_TLP, RETX_MODE_RTO };
extern const char *const mpq_retx2str[4];

struct mpq_send_ctl {
    struct senhist sc_senhist;
    uint32_t sc_flags;
    uint32_t sch_flags;  // the connection's; zeroed at init, never read here
    struct mpq_packets_tailq sc_unacked_packets[N_PNS];
    uint64_t sc_acked_max_packno;
    uint64_t sc_largest_acked;  // largest number any ACK frame named, ACK-only packets included
    uint64_t sc_packno_floor;   // numbers up to it were an earlier controller's (number_after)
    uint64_t sc_acked_max_sent;
    uint64_t sc_sent_time_last;
    uint64_t sc_retx_time_last;
    uint32_t sc_bytes_retx_in_flight;
    uint32_t sc_bytes_scheduled;
    struct mpq_adaptive_cc sc_cc_state;
    const struct mpq_cong_if *sc_ci;
    void *sc_cc_ctx;
    struct mpq_engine_public *sc_enpub;
    uint8_t sc_path_id;
    uint64_t sc_saved_ack_time;  // the connection's
    uint32_t sc_bytes_unacked_all;
    uint32_t sc_n_in_flight_all;
    uint32_t sc_n_retx_in_flight;
    uint32_t sc_n_consec_rtos;
    uint32_t sc_n_hsk;
    uint32_t sc_ntlp;
    uint32_t sc_retx_frames;
    struct mpq_alarmset *sc_alset;
    struct mpq_packets_tailq sc_sched_queue;
    struct mpq_packets_tailq sc_lost_queue;
    struct buf_packet_q sc_buffered_packets[2];
    const struct ver_neg *sc_ver_neg;
    struct mpq_conn_public *sc_conn_pub;
    struct mpq_pacer sc_pacer;
    uint64_t sc_packno_counter;  // last number handed out
    // Largest number of a packet handed out to be sealed and sent: sealed
    // then, whether its bytes left or not, so never given to another packet.
    uint64_t sc_packno_sealed;
    // Largest number handed out and not given back since: a packet sealed
    // before leaves under its own number only above it (and above the
    // largest recorded sent), so the path's numbers leave in order.
    uint64_t sc_packno_out;
    uint64_t sc_lsac;
    uint64_t sc_rtt_sampled_packno;
    uint64_t sc_ack2ed_max[N_PNS];
    uint64_t sc_ack_written_max;  // the connection's
    uint64_t sc_loss_to;
    uint64_t sc_bpt_stream_id;
    unsigned sc_bpt;
    unsigned sc_next_limit;
    unsigned sc_n_scheduled;
    enum packno_bits sc_max_packno_bits;
    uint64_t sc_poison_packno;
    unsigned sc_reord_thresh;
    struct ack_info *sc_ack_scratch;
    char *sc_ack_text;
};

// Creation and teardown. flags: SC_NSTP and SC_ECN only. The connection
// public part must outlive the controller. Cleanup of a zeroed or already
// cleaned record does nothing.
struct mpq_send_ctl *mpq_send_ctl_init(struct mpq_send_ctl *, struct mpq_alarmset *,
                                       struct mpq_engine_public *, const struct ver_neg *,
                                       struct mpq_conn_public *, unsigned flags, uint8_t path_id);
void mpq_send_ctl_cleanup(struct mpq_send_ctl *);
size_t mpq_send_ctl_mem_used(const struct mpq_send_ctl *);

// Packets for writing frames.
struct mpq_packet_out *mpq_send_ctl_new_packet_out(struct mpq_send_ctl *, unsigned need_at_least,
                                                   enum packnum_space, struct network_path *);
struct mpq_packet_out *mpq_send_ctl_new_packet_out_with_no_number(struct mpq_send_ctl *,
                                                                  unsigned need_at_least,
                                                                  enum packnum_space,
                                                                  struct network_path *);
struct mpq_packet_out *mpq_send_ctl_get_writeable_packet(struct mpq_send_ctl *, enum packnum_space,
                                                         unsigned need_at_least,
                                                         const struct network_path *,
                                                         int regen_match, int *is_err);
struct mpq_packet_out *mpq_send_ctl_get_packet_for_stream(struct mpq_send_ctl *,
                                                          unsigned need_at_least,
                                                          const struct network_path *,
                                                          const struct mpq_stream *);
struct mpq_packet_out *mpq_send_ctl_last_scheduled(struct mpq_send_ctl *, enum packnum_space,
                                                   const struct network_path *, int regen_match);
void mpq_send_ctl_scheduled_one(struct mpq_send_ctl *, struct mpq_packet_out *);
// Frames were written into the last scheduled packet: its size is counted
// again (n is not needed; the totals also follow growth on their own).
void mpq_send_ctl_incr_bytes_scheduled(struct mpq_send_ctl *, unsigned n);
enum packno_bits mpq_send_ctl_packno_bits(struct mpq_send_ctl *, enum packnum_space);
enum packno_bits mpq_send_ctl_calc_packno_bits(struct mpq_send_ctl *);
enum packno_bits packet_number_bits(uint64_t packno);
uint64_t mpq_send_ctl_smallest_unacked(struct mpq_send_ctl *);

// Sending.
int mpq_send_ctl_can_send(struct mpq_send_ctl *);
int mpq_send_ctl_pacer_blocked(struct mpq_send_ctl *);
struct mpq_packet_out *mpq_send_ctl_next_packet_to_send(struct mpq_send_ctl *, const void *coal);
int mpq_send_ctl_next_packet_to_send_predict(struct mpq_send_ctl *);
int mpq_send_ctl_sched_is_blocked(struct mpq_send_ctl *);
// po_sent must be set; the sealed buffer already released. 0, or -1 when the
// poison record cannot be allocated.
int mpq_send_ctl_sent_packet(struct mpq_send_ctl *, struct mpq_packet_out *);
void mpq_send_ctl_delayed_one(struct mpq_send_ctl *, struct mpq_packet_out *);
// The frames of a packet just handed out changed (the connection took one
// out). One sealed under its number before (given back after a failed send)
// must not be sealed again under it with other bytes: it forgets that
// sealing and is given back, to take a new number as it is handed out again
// (1). Otherwise it leaves as it is now (0).
int mpq_send_ctl_frames_changed(struct mpq_send_ctl *, struct mpq_packet_out *);
void mpq_send_ctl_maybe_app_limited(struct mpq_send_ctl *, const struct network_path *);
void mpq_send_ctl_tick_in(struct mpq_send_ctl *, uint64_t now);
void mpq_send_ctl_tick_out(struct mpq_send_ctl *);

// Queue maintenance.
int mpq_send_ctl_squeeze_sched(struct mpq_send_ctl *);
void mpq_send_ctl_reset_packnos(struct mpq_send_ctl *);
void mpq_send_ctl_ack_to_front(struct mpq_send_ctl *, unsigned n_acks);
void mpq_send_ctl_drop_scheduled(struct mpq_send_ctl *);
void mpq_send_ctl_elide_stream_frames(struct mpq_send_ctl *, uint64_t stream_id);
void mpq_send_ctl_return_enc_data(struct mpq_send_ctl *);
int mpq_send_ctl_turn_on_fin(struct mpq_send_ctl *, const struct mpq_stream *);
void mpq_send_ctl_verneg_done(struct mpq_send_ctl *);
int mpq_send_ctl_have_delayed_packets(const struct mpq_send_ctl *);
int mpq_send_ctl_have_outgoing_stream_frames(const struct mpq_send_ctl *);
int mpq_send_ctl_have_outgoing_retx_frames(const struct mpq_send_ctl *);
int mpq_send_ctl_have_unacked_stream_frames(const struct mpq_send_ctl *);

// ACKs, losses and retransmission.
// 0, or -1 for an ACK of a number never sent on this path or of the poison
// number (the connection then aborts with "Received invalid ACK").
int mpq_send_ctl_got_ack(struct mpq_send_ctl *, const struct ack_info *, uint64_t ack_recv_time,
                         uint64_t now);
unsigned mpq_send_ctl_reschedule_packets(struct mpq_send_ctl *);
// Drops the lost packets left with nothing to send again (their frames went
// to another path); the number dropped.
unsigned mpq_send_ctl_drop_spent_lost(struct mpq_send_ctl *);
// Takes the frames of these types (1 << type) out of the packets waiting to
// be sent, scheduled or buffered (they went to another path); packets left
// empty are dropped.
void mpq_send_ctl_cut_unsent_frames(struct mpq_send_ctl *, unsigned frame_types);
void mpq_send_ctl_expire_all(struct mpq_send_ctl *);
// The path answers again after a silence (it was suspended, or its data
// timed out): what it had in flight is declared lost, to be sent again at
// once instead of at the next time-out, and the time-outs' back-off is
// forgotten. The number of packets declared lost.
unsigned mpq_send_ctl_path_back(struct mpq_send_ctl *);
void mpq_send_ctl_begin_optack_detection(struct mpq_send_ctl *);
// A fresh controller that takes over a path id numbers its packets from
// last + 1; an ACK of a number up to `last` (the earlier controller's) then
// acknowledges nothing here instead of a number never sent.
void mpq_send_ctl_number_after(struct mpq_send_ctl *, uint64_t last);
void retx_alarm_rings(enum alarm_id, void *ctx, uint64_t expiry, uint64_t now);

// Buffered queues.
int mpq_send_ctl_schedule_stream_packets_immediately(const struct mpq_send_ctl *);
enum buf_packet_type mpq_send_ctl_determine_bpt(struct mpq_send_ctl *, const struct mpq_stream *);
int mpq_send_ctl_schedule_buffered(struct mpq_send_ctl *, enum buf_packet_type);
enum packno_bits mpq_send_ctl_guess_packno_bits(struct mpq_send_ctl *);

static inline enum packnum_space mpq_packet_out_pns(const struct mpq_packet_out *packet_out) {
    return (enum packnum_space)((packet_out->po_flags >> PO_PNS_SHIFT) & 3);
}

static inline uint64_t mpq_send_ctl_largest_sent(const struct mpq_send_ctl *ctl) {
    return ctl->sc_senhist.sh_last_sent;
}

// The largest number that may have been sealed on the path: recorded sent,
// or handed out to be sealed (a packet of a batch whose path closed before
// it was recorded). A controller that takes over the path numbers after it.
static inline uint64_t mpq_send_ctl_largest_sealed(const struct mpq_send_ctl *ctl) {
    return ctl->sc_packno_sealed > ctl->sc_senhist.sh_last_sent ? ctl->sc_packno_sealed
                                                                : ctl->sc_senhist.sh_last_sent;
}

// The sealing layer refused a number up to `last` (sealed on the path
// before, with other bytes): the scheduled packets take numbers after it.
void mpq_send_ctl_number_above(struct mpq_send_ctl *, uint64_t last);
