// mpq_parse: the frame records and the parse-function table through which
// the connection and the send controller read and write frames and packet
// headers of the version in use. One constant table per wire layout; the
// gQUIC one (versions 0-2) is the only one with the multipath frames. Writers
// return bytes written or -1, readers bytes consumed or a negative value;
// every reader stays within the length it is given. Constant tables: any
// thread; the functions work on the caller's buffers only.
// Formats: docs/frames.md.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_frame_types.h"
#include "mpq/wire/mpq_public_header.h"
#include "mpq/sendctl/mpq_rechist.h"

struct mpq_cid;
struct mpq_conn;
struct mpq_packet_in;
struct mpq_packet_out;
struct stream_frame;

#define MPQ_MAX_ACK_RANGES 256

enum ecn { ECN_NOT_ECT = 0, ECN_ECT1 = 1, ECN_ECT0 = 2, ECN_CE = 3 };

// What an ACK frame says, highest range first; ranges[0].high is the largest
// acknowledged number.
struct ack_info {
    uint32_t type;
#define AI_ECN (1u << 0)        // ecn_counts valid
#define AI_TRUNCATED (1u << 1)  // ranges were left out
    uint32_t flags;
    uint32_t n_ranges;    // 1 .. MPQ_MAX_ACK_RANGES
    uint64_t lack_delta;  // ACK delay, microseconds
    uint64_t ecn_counts[4];
    struct mpq_packno_range ranges[MPQ_MAX_ACK_RANGES];
};

#define largest_acked(acki) ((acki)->ranges[0].high)

// PATHS: the peer's limit and the RTT it measured on each path.
#define MPQ_MAX_PATHS_ENTRIES 255
struct paths_info {
    uint8_t max_paths;
    uint8_t n_paths;
    struct {
        uint8_t path_id;
        uint64_t rtt;  // microseconds
    } paths[MPQ_MAX_PATHS_ENTRIES];
};

// PATH_INFO: one path as the client describes it.
struct path_info {
    uint8_t path_id;
    uint8_t priority;
    const char *local_addr;
    const char *nic;
};

// Header of one DATAGRAM frame (one fragment of a datagram message).
struct datagram_header {
    uint32_t FlowID;  // 24 bits on the wire
    uint32_t Seq;
    uint8_t HasAck;
    uint8_t HasTrailer;
    uint32_t Trailer;
    uint8_t MoreFragments;
    uint16_t FragOffset;
    uint8_t HasLength;
};

// Pulls up to len bytes of stream data into buf; sets *fin when they end the
// stream. Must deliver min(len, bytes the stream announced), at least one.
typedef size_t (*gsf_read_f)(void *stream, void *buf, size_t len, int *fin);

// Receive-history walk for the ACK writer: highest range first, NULL at the
// end.
typedef const struct mpq_packno_range *(*gaf_rechist_first_f)(void *rechist);
typedef const struct mpq_packno_range *(*gaf_rechist_next_f)(void *rechist);

struct parse_funcs {
    // 1-3: packet header, packet number, frame type of a first byte
    int (*pf_gen_reg_pkt_header)(const struct mpq_cid *, const struct mpq_packet_out *,
                                 unsigned char *buf, size_t bufsz);
    void (*pf_parse_packet_in_finish)(struct mpq_packet_in *, struct packin_parse_state *,
                                      uint64_t largest_recv);
    enum quic_frame_type (*pf_parse_frame_type)(const unsigned char *buf, size_t len);
    // 4-8: STREAM and CRYPTO
    int (*pf_gen_stream_frame)(unsigned char *buf, size_t bufsz, uint64_t stream_id,
                               uint64_t offset, int fin, size_t size, gsf_read_f, void *stream);
    int (*pf_gen_crypto_frame)(unsigned char *buf, size_t bufsz, uint64_t stream_id,
                               uint64_t offset, int fin, size_t size, gsf_read_f, void *stream);
    int (*pf_parse_stream_frame)(const unsigned char *buf, size_t rem_packet_sz,
                                 struct stream_frame *);
    int (*pf_parse_crypto_frame)(const unsigned char *buf, size_t rem_packet_sz,
                                 struct stream_frame *);
    int (*pf_dec_stream_frame_size)(unsigned char *buf, size_t new_size);
    // 9-13: ACK and STOP_WAITING
    int (*pf_parse_ack_frame)(const unsigned char *buf, size_t buf_len, struct ack_info *);
    int (*pf_gen_ack_frame)(unsigned char *outbuf, size_t outbuf_sz, gaf_rechist_first_f,
                            gaf_rechist_next_f, void *rechist, uint64_t now,
                            uint64_t largest_recv_time, uint8_t path_id, int *has_missing,
                            uint64_t *largest_received);
    int (*pf_gen_stop_waiting_frame)(unsigned char *buf, size_t bufsz, uint64_t cur_packno,
                                     enum packno_bits, uint64_t least_unacked_packno);
    int (*pf_parse_stop_waiting_frame)(const unsigned char *buf, size_t buf_len,
                                       uint64_t cur_packno, enum packno_bits,
                                       uint64_t *least_unacked);
    int (*pf_skip_stop_waiting_frame)(size_t buf_len, enum packno_bits);
    // 14-17: WINDOW_UPDATE and BLOCKED
    int (*pf_gen_window_update_frame)(unsigned char *buf, size_t bufsz, uint32_t stream_id,
                                      uint64_t offset);
    int (*pf_parse_window_update_frame)(const unsigned char *buf, size_t buf_len,
                                        uint32_t *stream_id, uint64_t *offset);
    int (*pf_gen_blocked_frame)(unsigned char *buf, size_t bufsz, uint32_t stream_id);
    int (*pf_parse_blocked_frame)(const unsigned char *buf, size_t buf_len, uint32_t *stream_id);
    // 18-20: RST_STREAM
    unsigned (*pf_rst_frame_size)(uint64_t stream_id, uint64_t final_size, uint64_t error_code);
    int (*pf_gen_rst_frame)(unsigned char *buf, size_t bufsz, uint32_t stream_id, uint64_t offset,
                            uint32_t error_code);
    int (*pf_parse_rst_frame)(const unsigned char *buf, size_t buf_len, uint32_t *stream_id,
                              uint64_t *offset, uint32_t *error_code);
    // 21-25: CONNECTION_CLOSE and GOAWAY
    unsigned (*pf_connect_close_frame_size)(size_t reason_len);
    int (*pf_gen_connect_close_frame)(unsigned char *buf, size_t bufsz, uint32_t error_code,
                                      const char *reason, int reason_len);
    int (*pf_parse_connect_close_frame)(const unsigned char *buf, size_t buf_len,
                                        uint32_t *error_code, uint16_t *reason_len,
                                        uint8_t *reason_offset);
    int (*pf_gen_goaway_frame)(unsigned char *buf, size_t bufsz, uint32_t error_code,
                               uint32_t last_good_stream_id, const char *reason, size_t reason_len);
    int (*pf_parse_goaway_frame)(const unsigned char *buf, size_t buf_len, uint32_t *error_code,
                                 uint32_t *last_good_stream_id, uint16_t *reason_length,
                                 const char **reason);
    // 26-33: PING and the multipath frames
    int (*pf_gen_ping_frame)(unsigned char *buf, size_t bufsz, uint16_t code, uint16_t seq);
    int (*pf_parse_ping_frame)(const unsigned char *buf, size_t buf_len, uint16_t *code,
                               uint16_t *seq);
    int (*pf_gen_close_path_frame)(unsigned char *buf, size_t bufsz, uint8_t path_id);
    int (*pf_parse_close_path_frame)(const unsigned char *buf, size_t buf_len, uint8_t *path_id);
    int (*pf_gen_paths_frame)(unsigned char *buf, size_t bufsz, const struct paths_info *);
    int (*pf_parse_paths_frame)(const unsigned char *buf, size_t buf_len, struct paths_info *);
    int (*pf_gen_path_info_frame)(unsigned char *buf, size_t bufsz, const struct path_info *);
    int (*pf_parse_path_info_frame)(const unsigned char *buf, size_t buf_len, struct path_info *);
    // 34-36: time values, public reset
    void (*pf_write_float_time16)(uint64_t time_us, void *out);
    uint64_t (*pf_read_float_time16)(const void *in);
    ssize_t (*pf_generate_simple_prst)(const struct mpq_cid *, unsigned char *buf, size_t bufsz);
    // 37-39: STREAM and CRYPTO header sizes, FIN
    size_t (*pf_calc_stream_frame_header_sz)(uint64_t stream_id, uint64_t offset, unsigned data_sz);
    size_t (*pf_calc_crypto_frame_header_sz)(uint64_t offset, unsigned data_sz);
    void (*pf_turn_on_fin)(unsigned char *stream_frame_header);
    // 40-43: packet sizes and packet-number lengths
    size_t (*pf_packout_size)(const struct mpq_conn *, const struct mpq_packet_out *);
    size_t (*pf_packout_max_header_size)(const struct mpq_conn *, uint32_t po_flags);
    enum packno_bits (*pf_calc_packno_bits)(uint64_t packno, uint64_t least_unacked,
                                            uint64_t n_in_flight);
    unsigned (*pf_packno_bits2len)(enum packno_bits);
    // 44-46: HANDSHAKE_DONE
    int (*pf_gen_handshake_done_frame)(unsigned char *buf, size_t bufsz);
    int (*pf_parse_handshake_done_frame)(const unsigned char *buf, size_t buf_len);
    unsigned (*pf_handshake_done_frame_size)(void);
    // 47-49: DATAGRAM
    int (*pf_parse_datagram_frame)(const unsigned char *buf, size_t buf_len,
                                   struct datagram_header *, const unsigned char **data,
                                   size_t *data_sz);
    int (*pf_gen_datagram_frame)(unsigned char *buf, size_t bufsz, ssize_t data_len,
                                 const struct datagram_header *);
    size_t (*pf_datagram_frame_size)(const struct datagram_header *, size_t data_len);
};

// Versions 0-2 (DODUZI, Q039, Q043).
extern const struct parse_funcs mpq_parse_funcs_gquic_Q039;
// Version 3 (mpq_parse_q046.h) and versions 4-9 (mpq_parse_q050.h). Their
// empty slots: RST_STREAM size, the readers of PING, the multipath frames and
// DATAGRAM, and (Q046) the CRYPTO header size.
extern const struct parse_funcs mpq_parse_funcs_gquic_Q046;
extern const struct parse_funcs mpq_parse_funcs_gquic_Q050;
// The table of a version index; NULL for an index outside the version table.
const struct parse_funcs *mpq_parse_funcs_for_version(unsigned version);

extern const enum quic_frame_type byte2frame_type_Q035_thru_Q046[0x100];
enum quic_frame_type mpq_parse_frame_type_gquic_Q035_thru_Q046(const unsigned char *buf,
                                                               size_t len);

// UFloat16: 16-bit unsigned float of microseconds, big-endian on the wire.
uint16_t mpq_ufloat16_encode(uint64_t time_us);
uint64_t mpq_ufloat16_decode(uint16_t code);
void mpq_gquic_be_write_float_time16(uint64_t time_us, void *out);
uint64_t mpq_gquic_be_read_float_time16(const void *in);

// The gQUIC frame functions behind the table.
int mpq_gquic_be_gen_stream_frame(unsigned char *buf, size_t bufsz, uint64_t stream_id,
                                  uint64_t offset, int fin, size_t size, gsf_read_f, void *stream);
int mpq_gquic_be_parse_stream_frame(const unsigned char *buf, size_t rem_packet_sz,
                                    struct stream_frame *);
int mpq_gquic_be_dec_stream_frame_size(unsigned char *buf, size_t new_size);
size_t mpq_calc_stream_frame_header_sz_gquic(uint64_t stream_id, uint64_t offset, unsigned data_sz);
void mpq_turn_on_fin_Q035_thru_Q046(unsigned char *stream_frame_header);
int mpq_gquic_be_parse_ack_frame(const unsigned char *buf, size_t buf_len, struct ack_info *);
int mpq_gquic_be_gen_ack_frame(unsigned char *outbuf, size_t outbuf_sz, gaf_rechist_first_f,
                               gaf_rechist_next_f, void *rechist, uint64_t now,
                               uint64_t largest_recv_time, uint8_t path_id, int *has_missing,
                               uint64_t *largest_received);
int mpq_gquic_be_gen_stop_waiting_frame(unsigned char *buf, size_t bufsz, uint64_t cur_packno,
                                        enum packno_bits, uint64_t least_unacked_packno);
int mpq_gquic_be_parse_stop_waiting_frame(const unsigned char *buf, size_t buf_len,
                                          uint64_t cur_packno, enum packno_bits,
                                          uint64_t *least_unacked);
int mpq_gquic_be_skip_stop_waiting_frame(size_t buf_len, enum packno_bits);
int mpq_gquic_be_gen_window_update_frame(unsigned char *buf, size_t bufsz, uint32_t stream_id,
                                         uint64_t offset);
int mpq_gquic_be_parse_window_update_frame(const unsigned char *buf, size_t buf_len,
                                           uint32_t *stream_id, uint64_t *offset);
int mpq_gquic_be_gen_blocked_frame(unsigned char *buf, size_t bufsz, uint32_t stream_id);
int mpq_gquic_be_parse_blocked_frame(const unsigned char *buf, size_t buf_len, uint32_t *stream_id);
int mpq_gquic_be_gen_rst_frame(unsigned char *buf, size_t bufsz, uint32_t stream_id,
                               uint64_t offset, uint32_t error_code);
int mpq_gquic_be_parse_rst_frame(const unsigned char *buf, size_t buf_len, uint32_t *stream_id,
                                 uint64_t *offset, uint32_t *error_code);
unsigned mpq_gquic_be_connect_close_frame_size(size_t reason_len);
int mpq_gquic_be_gen_connect_close_frame(unsigned char *buf, size_t bufsz, uint32_t error_code,
                                         const char *reason, int reason_len);
int mpq_gquic_be_parse_connect_close_frame(const unsigned char *buf, size_t buf_len,
                                           uint32_t *error_code, uint16_t *reason_len,
                                           uint8_t *reason_offset);
int mpq_gquic_be_gen_goaway_frame(unsigned char *buf, size_t bufsz, uint32_t error_code,
                                  uint32_t last_good_stream_id, const char *reason,
                                  size_t reason_len);
int mpq_gquic_be_parse_goaway_frame(const unsigned char *buf, size_t buf_len, uint32_t *error_code,
                                    uint32_t *last_good_stream_id, uint16_t *reason_length,
                                    const char **reason);
int mpq_gquic_be_gen_ping_frame(unsigned char *buf, size_t bufsz, uint16_t code, uint16_t seq);
int mpq_gquic_be_parse_ping_frame(const unsigned char *buf, size_t buf_len, uint16_t *code,
                                  uint16_t *seq);
int mpq_gquic_be_gen_close_path_frame(unsigned char *buf, size_t bufsz, uint8_t path_id);
int mpq_gquic_be_parse_close_path_frame(const unsigned char *buf, size_t buf_len, uint8_t *path_id);
int mpq_gquic_be_gen_paths_frame(unsigned char *buf, size_t bufsz, const struct paths_info *);
int mpq_gquic_be_parse_paths_frame(const unsigned char *buf, size_t buf_len, struct paths_info *);
int mpq_gquic_be_gen_path_info_frame2(unsigned char *buf, size_t bufsz, const struct path_info *);
int mpq_gquic_be_parse_path_info_frame(const unsigned char *buf, size_t buf_len,
                                       struct path_info *);
ssize_t mpq_generate_gquic_reset(const struct mpq_cid *, unsigned char *buf, size_t bufsz);
int mpq_gquic_be_parse_datagram_frame(const unsigned char *buf, size_t buf_len,
                                      struct datagram_header *, const unsigned char **data,
                                      size_t *data_sz);
int mpq_gquic_be_gen_datagram_frame(unsigned char *buf, size_t bufsz, ssize_t data_len,
                                    const struct datagram_header *);
size_t mpq_gquic_be_datagram_frame_size(const struct datagram_header *, size_t data_len);

// Merges the ranges of acki into saved: 0, or -1 when either has no ranges,
// the union needs more than MPQ_MAX_ACK_RANGES ranges, or acki's ECN counts
// went down (saved is then unchanged).
int mpq_merge_acks(struct ack_info *saved, const struct ack_info *acki);
// "[high-low]" per range, highest first, for log lines; stops at the first
// piece that does not fit. Returns the length written.
size_t mpq_acki2str(const struct ack_info *acki, char *buf, size_t bufsz);
// 0 when the ranges descend without touching and each low <= high.
int mpq_gquic_be_validate_ack_ranges(const struct ack_info *acki);
