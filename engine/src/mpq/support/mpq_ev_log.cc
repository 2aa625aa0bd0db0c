/*
 * Turns received and sent packets, frames and connection milestones into one-line DEBUG records
 * for the event module, each tagged with the connection's CID. Every function first checks the
 * module's level and returns before doing any work when that level is off. Received frames arrive
 * already parsed and are only formatted. Written STREAM, ACK and CRYPTO frames are parsed back
 * from their wire bytes with the caller's parse_funcs, so their checks run at WARN and their text
 * at DEBUG. ACK records and frame-type sets are rendered into fixed stack buffers by mpq_acki2str
 * and mpq_frame_types_to_str.
 */
#include "mpq/support/mpq_ev_log.h"

#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

// Room for every frame-type name and for the text of a full ACK record.
#define FRAME_TYPES_STR_SZ 308
#define ACK_STR_SZ 11123

// Indexed by a packet's header type; mpq_hety_name bounds the index.
const char *const mpq_hety2str[6] = {"SHORT", "VERNEG", "INIT", "RETRY", "HSK", "0-RTT"};

const char *mpq_hety_name(unsigned header_type) {
    // The element count comes from sizeof, so the check follows the table's length: with six
    // names, a header_type of 6 or above yields "UNKNOWN".
    return header_type < sizeof(mpq_hety2str) / sizeof(mpq_hety2str[0]) ? mpq_hety2str[header_type]
                                                                        : "UNKNOWN";
}

#define EV_ON() MPQ_LOG_ENABLED(MPQLM_EVENT, MPQ_LOG_DEBUG)
// The read-back loggers work from WARN up, so that a frame they cannot read
// is reported at the module's usual level.
#define EV_WARN_ON() MPQ_LOG_ENABLED(MPQLM_EVENT, MPQ_LOG_WARN)
// Calls the logger with no level test of its own, so each function below checks EV_ON or
// EV_WARN_ON before it gets here.
#define EV_LOG(cid, ...) mpq_logger_log2(MPQ_LOG_DEBUG, MPQLM_EVENT, (cid), __VA_ARGS__)
#define EV_WARN(cid, ...) MPQ_LOG2(MPQLM_EVENT, MPQ_LOG_WARN, (cid), __VA_ARGS__)

// Every 64-bit value is cast to this before printing, so it matches %llu whatever type uint64_t
// maps to.
typedef unsigned long long ull;

void mpq_ev_log_packet_in(const struct mpq_cid *cid, const struct mpq_packet_in *packet_in) {
    if (!EV_ON()) return;
    // With PI_OPENED set, the logged size adds GQUIC_PACKET_HASH_SZ to pi_data_sz; otherwise
    // pi_data_sz is logged as it is.
    const unsigned size =
        packet_in->pi_data_sz + (packet_in->pi_flags & PI_OPENED ? GQUIC_PACKET_HASH_SZ : 0);
    EV_LOG(cid, "RX packet #%llu, size: %u", (ull)packet_in->pi_packno, size);
}

void mpq_ev_log_ack_frame_in(const struct mpq_cid *cid, const struct ack_info *acki) {
    if (!EV_ON()) return;
    char buf[ACK_STR_SZ];
    mpq_acki2str(acki, buf, sizeof(buf));
    EV_LOG(cid, "RX ACK frame: %s", buf);
}

void mpq_ev_log_stream_frame_in(const struct mpq_cid *cid, const struct stream_frame *frame) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX STREAM frame: stream %llu; offset %llu; size %hu; fin: %d",
           (ull)frame->stream_id, (ull)frame->data_frame.df_offset, frame->data_frame.df_size,
           (int)frame->data_frame.df_fin);
}

void mpq_ev_log_crypto_frame_in(const struct mpq_cid *cid, const struct stream_frame *frame,
                                unsigned enc_level) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX CRYPTO frame: level %u; offset %llu; size %hu", enc_level,
           (ull)frame->data_frame.df_offset, frame->data_frame.df_size);
}

void mpq_ev_log_stop_waiting_frame_in(const struct mpq_cid *cid, uint64_t least) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX STOP_WAITING frame: least unacked packno %llu", (ull)least);
}

void mpq_ev_log_window_update_frame_in(const struct mpq_cid *cid, uint64_t stream_id,
                                       uint64_t offset) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX WINDOW_UPDATE frame: stream %llu; offset %llu", (ull)stream_id, (ull)offset);
}

void mpq_ev_log_blocked_frame_in(const struct mpq_cid *cid, uint64_t stream_id) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX BLOCKED frame: stream %llu", (ull)stream_id);
}

void mpq_ev_log_connection_close_frame_in(const struct mpq_cid *cid, uint64_t error_code,
                                          int reason_len, const char *reason) {
    if (!EV_ON()) return;
    // A null reason or a negative length becomes length 0, so %.*s reads no bytes; "" still
    // replaces a null pointer in the argument list.
    if (!reason || reason_len < 0) reason_len = 0;
    EV_LOG(cid, "RX CONNECTION_CLOSE frame: error code %llu, reason: %.*s", (ull)error_code,
           reason_len, reason ? reason : "");
}

void mpq_ev_log_goaway_frame_in(const struct mpq_cid *cid, uint32_t error_code, uint64_t stream_id,
                                int reason_len, const char *reason) {
    if (!EV_ON()) return;
    // Same clamping of reason and length as for CONNECTION_CLOSE.
    if (!reason || reason_len < 0) reason_len = 0;
    EV_LOG(cid, "RX GOAWAY frame: error code %u, stream %llu, reason: %.*s", error_code,
           (ull)stream_id, reason_len, reason ? reason : "");
}

void mpq_ev_log_rst_stream_frame_in(const struct mpq_cid *cid, uint64_t stream_id, uint64_t offset,
                                    uint64_t error_code) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX RST_STREAM frame: error code %llu, stream %llu, offset: %llu", (ull)error_code,
           (ull)stream_id, (ull)offset);
}

void mpq_ev_log_padding_frame_in(const struct mpq_cid *cid, size_t len) {
    if (!EV_ON()) return;
    // %zd needs a signed argument of size_t's width, hence the ssize_t cast.
    EV_LOG(cid, "RX PADDING frame of %zd bytes", (ssize_t)len);
}

void mpq_ev_log_ping_frame_in(const struct mpq_cid *cid) {
    if (!EV_ON()) return;
    EV_LOG(cid, "RX PING frame");
}

void mpq_ev_log_packet_created(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out) {
    if (!EV_ON()) return;
    const uint32_t f = packet_out->po_flags;
    // !! turns each flag bit into 0 or 1 for %d.
    EV_LOG(cid, "created packet #%llu %s; flags: version=%d, nonce=%d, conn_id=%d",
           (ull)packet_out->po_packno, mpq_hety_name(packet_out->po_header_type),
           !!(f & PO_VERSION), !!(f & PO_HAS_NONCE), !!(f & PO_HAS_CID));
}

void mpq_ev_log_packet_sent(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out) {
    if (!EV_ON()) return;
    char frames[FRAME_TYPES_STR_SZ];
    // po_frame_types is rendered as a list of frame-type names, limited to the buffer's size.
    mpq_frame_types_to_str(frames, sizeof(frames), packet_out->po_frame_types);
    EV_LOG(cid, "TX packet #%llu (%s), size %hu, path %d", (ull)packet_out->po_packno, frames,
           packet_out->po_enc_data_sz, (int)packet_out->po_path_id);
}

void mpq_ev_log_packet_not_sent(const struct mpq_cid *cid,
                                const struct mpq_packet_out *packet_out) {
    if (!EV_ON()) return;
    char frames[FRAME_TYPES_STR_SZ];
    mpq_frame_types_to_str(frames, sizeof(frames), packet_out->po_frame_types);
    EV_LOG(cid, "unsent packet #%llu %s, size %hu", (ull)packet_out->po_packno, frames,
           packet_out->po_enc_data_sz);
}

void mpq_ev_log_action_stream_frame(const struct mpq_cid *cid, const struct parse_funcs *pf,
                                    const unsigned char *buf, size_t bufsz, const char *action) {
    // Gated on WARN rather than DEBUG, so that a frame which fails to parse back is still reported
    // when only WARN is on. With WARN on but DEBUG off, a good frame is parsed and then dropped at
    // the DEBUG check below. With WARN off, nothing is parsed at all.
    if (!EV_WARN_ON()) return;
    struct stream_frame frame;
    if (pf->pf_parse_stream_frame(buf, bufsz, &frame) < 0) {
        EV_WARN(cid, "cannot parse STREAM frame");
        return;
    }
    // Parsing succeeded; the line itself is DEBUG, so with only WARN on nothing is formatted.
    if (!EV_ON()) return;
    EV_LOG(cid, "%s STREAM frame: stream %llu, offset: %llu, size: %hu, fin: %d", action,
           (ull)frame.stream_id, (ull)frame.data_frame.df_offset, frame.data_frame.df_size,
           (int)frame.data_frame.df_fin);
}

void mpq_ev_log_generated_ack_frame(const struct mpq_cid *cid, const struct parse_funcs *pf,
                                    const unsigned char *buf, size_t bufsz, uint8_t path_id) {
    // Same WARN-then-DEBUG gating as for STREAM frames.
    if (!EV_WARN_ON()) return;
    struct ack_info acki;
    if (pf->pf_parse_ack_frame(buf, bufsz, &acki) < 0) {
        EV_WARN(cid, "cannot parse ACK frame");
        return;
    }
    if (!EV_ON()) return;
    char text[ACK_STR_SZ];
    // acki is a local record filled by the parser, so the text reflects the bytes in buf and not
    // any state the caller holds.
    mpq_acki2str(&acki, text, sizeof(text));
    EV_LOG(cid, "path %d generated ACK frame: %s", (int)path_id, text);
}

void mpq_ev_log_generated_stop_waiting_frame(const struct mpq_cid *cid, uint64_t least) {
    if (!EV_ON()) return;
    EV_LOG(cid, "generated STOP_WAITING frame; least unacked: %llu", (ull)least);
}

void mpq_ev_log_generated_crypto_frame(const struct mpq_cid *cid, const struct parse_funcs *pf,
                                       const unsigned char *buf, size_t bufsz) {
    if (!EV_WARN_ON()) return;
    struct stream_frame frame;
    // A parse_funcs without a CRYPTO reader is reported the same way as a frame that fails to
    // parse.
    if (!pf->pf_parse_crypto_frame || pf->pf_parse_crypto_frame(buf, bufsz, &frame) < 0) {
        EV_WARN(cid, "cannot parse CRYPTO frame");
        return;
    }
    if (!EV_ON()) return;
    EV_LOG(cid, "generated CRYPTO frame: offset: %llu, size: %hu", (ull)frame.data_frame.df_offset,
           frame.data_frame.df_size);
}

void mpq_ev_log_create_connection(const struct mpq_cid *cid) {
    if (!EV_ON()) return;
    EV_LOG(cid, "connection created");
}

void mpq_ev_log_version_negotiation(const struct mpq_cid *cid, const char *kind,
                                    const char *ver_name) {
    // kind and ver_name both go to %s, so a null in either one skips the line.
    if (!EV_ON() || !kind || !ver_name) return;
    EV_LOG(cid, "version negotiation: %s version %s", kind, ver_name);
}

void mpq_ev_log_hsk_completed(const struct mpq_cid *cid) {
    if (!EV_ON()) return;
    EV_LOG(cid, "handshake completed");
}

void mpq_ev_log_sess_resume(const struct mpq_cid *cid) {
    if (!EV_ON()) return;
    EV_LOG(cid, "sess_resume successful");
}

void mpq_ev_log_check_certs(const struct mpq_cid *cid) {
    if (!EV_ON()) return;
    EV_LOG(cid, "check certs");
}
