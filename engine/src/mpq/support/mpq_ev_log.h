// mpq_ev_log: the event lines (module "event") that tell in plain words what
// the engine, a connection, its send controllers and its handshake put on
// the wire and read from it. Each call tests the module's level itself and
// formats nothing below DEBUG; read-back failures are logged at WARN. Lines
// carry the connection's CID. Frame contents are summed up (numbers and
// lengths); stream and crypto data are never logged. Engine-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ack_info;
struct mpq_cid;
struct mpq_packet_in;
struct mpq_packet_out;
struct parse_funcs;
struct stream_frame;

// "SHORT", "VERNEG", "INIT", "RETRY", "HSK", "0-RTT" for header types 0-5.
extern const char *const mpq_hety2str[6];
// The name of a header type, "UNKNOWN" beyond the table.
const char *mpq_hety_name(unsigned header_type);

// Received packets and frames.
void mpq_ev_log_packet_in(const struct mpq_cid *cid, const struct mpq_packet_in *packet_in);
void mpq_ev_log_ack_frame_in(const struct mpq_cid *cid, const struct ack_info *acki);
void mpq_ev_log_stream_frame_in(const struct mpq_cid *cid, const struct stream_frame *frame);
void mpq_ev_log_crypto_frame_in(const struct mpq_cid *cid, const struct stream_frame *frame,
                                unsigned enc_level);
void mpq_ev_log_stop_waiting_frame_in(const struct mpq_cid *cid, uint64_t least);
void mpq_ev_log_window_update_frame_in(const struct mpq_cid *cid, uint64_t stream_id,
                                       uint64_t offset);
void mpq_ev_log_blocked_frame_in(const struct mpq_cid *cid, uint64_t stream_id);
void mpq_ev_log_connection_close_frame_in(const struct mpq_cid *cid, uint64_t error_code,
                                          int reason_len, const char *reason);
void mpq_ev_log_goaway_frame_in(const struct mpq_cid *cid, uint32_t error_code, uint64_t stream_id,
                                int reason_len, const char *reason);
void mpq_ev_log_rst_stream_frame_in(const struct mpq_cid *cid, uint64_t stream_id, uint64_t offset,
                                    uint64_t error_code);
void mpq_ev_log_padding_frame_in(const struct mpq_cid *cid, size_t len);
void mpq_ev_log_ping_frame_in(const struct mpq_cid *cid);

// Outgoing packets and written frames. The frame loggers read the frame just
// written back with pf's reader, so the line shows what went on the wire.
void mpq_ev_log_packet_created(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out);
void mpq_ev_log_packet_sent(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out);
void mpq_ev_log_packet_not_sent(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out);
// action: "generated" or "updated".
void mpq_ev_log_action_stream_frame(const struct mpq_cid *cid, const struct parse_funcs *pf,
                                    const unsigned char *buf, size_t bufsz, const char *action);
void mpq_ev_log_generated_ack_frame(const struct mpq_cid *cid, const struct parse_funcs *pf,
                                    const unsigned char *buf, size_t bufsz, uint8_t path_id);
void mpq_ev_log_generated_stop_waiting_frame(const struct mpq_cid *cid, uint64_t least);
void mpq_ev_log_generated_crypto_frame(const struct mpq_cid *cid, const struct parse_funcs *pf,
                                       const unsigned char *buf, size_t bufsz);

// Connection milestones. kind: "proposed", "supports" or "agreed"; a missing
// kind or version name logs nothing.
void mpq_ev_log_create_connection(const struct mpq_cid *cid);
void mpq_ev_log_version_negotiation(const struct mpq_cid *cid, const char *kind,
                                    const char *ver_name);
void mpq_ev_log_hsk_completed(const struct mpq_cid *cid);
void mpq_ev_log_sess_resume(const struct mpq_cid *cid);
void mpq_ev_log_check_certs(const struct mpq_cid *cid);
