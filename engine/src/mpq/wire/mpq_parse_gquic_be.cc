// Frames of the gQUIC layout (versions 0-2) and their parse-function table.
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mpq/wire/mpq_cid.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"
#include "mpq/wire/mpq_version.h"
#include "utils/zv_gob.h"

// Reads n bytes, most significant first; n of 0 yields 0, which the stream parser relies on when
// there is no offset field.
static uint64_t get_be(const unsigned char *p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Writes the low n bytes of v, most significant first, and returns the position just past them so
// that calls can be chained.
static unsigned char *put_be(unsigned char *p, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) p[i] = (unsigned char)(v >> (8 * (n - 1 - i)));
    return p + n;
}

// Length codes 0-3 of ACK fields: 1, 2, 4, 6 bytes.
static unsigned bits2len(unsigned bits) {
    return mpq_gquic_packno_bits2len((enum packno_bits)bits);
}

// Picks the smallest ACK length code whose width holds v. Example: 300 exceeds 0xFF but not
// 0xFFFF, so the code is 1 (2 bytes).
static unsigned value2bits(uint64_t v) { return (v > 0xFF) + (v > 0xFFFF) + (v > 0xFFFFFFFFull); }

/* Frame types */

#define T(x) QUIC_FRAME_##x
// Repeats one table entry 16 (R16) or 64 (R64) times, to fill whole ranges of first-byte values.
#define R16(x) \
    T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x), T(x)
#define R64(x) R16(x), R16(x), R16(x), R16(x)

// Indexed by a frame's first byte. Any byte with the high bit set is STREAM, 0x40-0x7F is ACK and
// 0x30-0x3F is DATAGRAM, since those types carry flag bits in the low part of the byte.
const enum quic_frame_type byte2frame_type_Q035_thru_Q046[0x100] = {
    T(PADDING),       T(RST_STREAM), T(CONNECTION_CLOSE),
    T(GOAWAY),  // 00-03
    T(WINDOW_UPDATE), T(BLOCKED),    T(STOP_WAITING),
    T(PING),  // 04-07
    T(INVALID),       T(INVALID),    T(INVALID),
    T(INVALID),  // 08-0B
    T(INVALID),       T(INVALID),    T(INVALID),
    T(INVALID),  // 0C-0F
    T(INVALID),       T(CLOSE_PATH), T(PATHS),
    T(PATH_INFO),  // 10-13
    T(INVALID),       T(INVALID),    T(INVALID),
    T(INVALID),  // 14-17
    T(INVALID),       T(INVALID),    T(INVALID),
    T(INVALID),  // 18-1B
    T(INVALID),       T(INVALID),    T(INVALID),
    T(INVALID),                     // 1C-1F
    R16(INVALID),                   // 20-2F
    R16(DATAGRAM),                  // 30-3F
    R64(ACK),                       // 40-7F
    R64(STREAM),      R64(STREAM),  // 80-FF
};

enum quic_frame_type mpq_parse_frame_type_gquic_Q035_thru_Q046(const unsigned char *buf,
                                                               size_t len) {
    // An empty buffer gives INVALID. Otherwise the result rests on the first byte alone, with no
    // check of the rest of the frame.
    if (len == 0) return QUIC_FRAME_INVALID;
    return byte2frame_type_Q035_thru_Q046[buf[0]];
}

/* UFloat16 */

#define UFLOAT16_MAX 0x3FFC0000000ull

uint16_t mpq_ufloat16_encode(uint64_t v) {
    // Values below 2048 are stored as they are. Values above the largest decodable value saturate
    // to 0xFFFF.
    if (v < 2048) return (uint16_t)v;
    if (v > UFLOAT16_MAX) return 0xFFFF;
    unsigned e = 0;
    // A binary search for the exponent: each step shifts v down while it is still at least
    // 2^(shift + 11). After the loop, v lies in 2048-4095.
    for (unsigned shift = 16; shift > 0; shift /= 2) {
        if (v >= 1ull << (shift + 11)) {
            e += shift;
            v >>= shift;
        }
    }
    // Bit 11 of the shifted v adds one to the exponent field, so the result is (e + 1) << 11 plus
    // an 11-bit mantissa, and dropped low bits round down. Example: 4096 gives e = 1 and v = 2048,
    // so the result is 4096. Decoding that gives mantissa 0x800 shifted left by 1, which is 4096
    // again.
    return (uint16_t)(v + e * 2048);
}

uint64_t mpq_ufloat16_decode(uint16_t a) {
    if (a < 2048) return a;
    // The implicit bit 0x800 is restored and the mantissa is shifted by exponent field minus 1.
    // 0xFFFF decodes to 0xFFF << 30, which is UFLOAT16_MAX.
    return (uint64_t)((a & 0x7FF) | 0x800) << ((a >> 11) - 1);
}

void mpq_gquic_be_write_float_time16(uint64_t time_us, void *out) {
    put_be((unsigned char *)out, mpq_ufloat16_encode(time_us), 2);
}

uint64_t mpq_gquic_be_read_float_time16(const void *in) {
    return mpq_ufloat16_decode((uint16_t)get_be((const unsigned char *)in, 2));
}

/* STREAM: 1FDOOOSS */

static unsigned stream_id_len(uint64_t stream_id) {
    // 1 to 4 bytes. Example: 300 needs 2.
    return 1 + (stream_id > 0xFF) + (stream_id > 0xFFFF) + (stream_id > 0xFFFFFF);
}

// A zero offset is omitted. Any other offset takes 2 to 8 bytes and never 1, matching the 3-bit
// code that the parser maps to code + 1. Example: 70000 needs 3 bytes.
static unsigned offset_len(uint64_t offset) {
    if (offset == 0) return 0;
    return 2 + (offset > 0xFFFF) + (offset > 0xFFFFFF) + (offset > 0xFFFFFFFFull) +
           (offset > 0xFFFFFFFFFFull) + (offset > 0xFFFFFFFFFFFFull) +
           (offset > 0xFFFFFFFFFFFFFFull);
}

size_t mpq_calc_stream_frame_header_sz_gquic(uint64_t stream_id, uint64_t offset,
                                             unsigned data_sz) {
    (void)data_sz;
    // The size excludes the 2-byte data length, which the generator adds only when the frame does
    // not run to the end of the packet.
    return 1 + stream_id_len(stream_id) + offset_len(offset);
}

// Type byte 1FDOOOSS: SS is the stream-ID length minus 1, and OOO is the offset length minus 1, or
// 0 with no offset. D (0x20) marks a 2-byte data length and F (0x40) marks FIN. A negative return
// other than -1 is the buffer size the frame needs.
int mpq_gquic_be_gen_stream_frame(unsigned char *buf, size_t bufsz, uint64_t stream_id,
                                  uint64_t offset, int fin, size_t size, gsf_read_f gsf_read,
                                  void *stream) {
    // The ID field holds at most 4 bytes.
    if (stream_id > 0xFFFFFFFFull) return -1;
    const unsigned slen = stream_id_len(stream_id);
    const unsigned olen = offset_len(offset);
    const size_t hlen = 1 + slen + olen;
    unsigned char type =
        0x80 | (unsigned char)((olen ? olen - 1 : 0) << 2) | (unsigned char)(slen - 1);

    if (size == 0) {
        // A frame of FIN alone carries a data length of 0.
        if (!fin) return -1;
        if (bufsz < hlen + 2) return -(int)(hlen + 2);
        unsigned char *p = buf;
        *p++ = type | 0x40 | 0x20;
        p = put_be(p, stream_id, slen);
        p = put_be(p, offset, olen);
        p = put_be(p, 0, 2);
        return (int)(p - buf);
    }

    // From here on, size > 0.
    if (bufsz < hlen) return -(int)hlen;
    const size_t room = bufsz - hlen;
    // If the data fits with room to spare, a length field is written so that more frames may
    // follow. Otherwise the frame fills the rest of the buffer and needs no length. Example: with
    // bufsz 100 and hlen 4, room is 96. Size 50 gets a length and up to 94 data bytes, while size
    // 200 gets no length and 96 bytes.
    const int with_len = size < room;
    const size_t data_room = with_len ? room - 2 : room;
    // The returned size includes room for one data byte, the least a non-FIN frame can carry.
    if (data_room == 0) return -(int)(hlen + (with_len ? 2 : 0) + 1);

    unsigned char *p = buf + 1;
    p = put_be(p, stream_id, slen);
    p = put_be(p, offset, olen);
    // With a length field, the data is read in after the 2-byte slot that will hold it.
    unsigned char *data = with_len ? p + 2 : p;
    const size_t want = size < data_room ? size : data_room;
    int got_fin = 0;
    size_t n = gsf_read(stream, data, want, &got_fin);
    // The callback must deliver between 1 and want bytes.
    if (n == 0 || n > want) return -1;
    if (!with_len && n < room) {
        // Short read: the frame no longer reaches the end of the packet, so
        // it needs its data length after all.
        if (n + 2 > room) return -1;
        // The data is moved up by two bytes to open the length slot in front of it; the check
        // above made sure both still fit.
        memmove(p + 2, p, n);
        put_be(p, n, 2);
        type |= 0x20;
        p += 2 + n;
    } else if (with_len) {
        put_be(p, n, 2);
        type |= 0x20;
        p += 2 + n;
    } else {
        p += n;
    }
    // FIN is set when the stream reports it, or when the caller asked for it and every requested
    // byte was taken.
    if (got_fin || (fin && n == size)) type |= 0x40;
    // The type byte is written last because the D and F bits are known only after the read.
    buf[0] = type;
    return (int)(p - buf);
}

int mpq_gquic_be_parse_stream_frame(const unsigned char *buf, size_t rem_packet_sz,
                                    struct stream_frame *stream_frame) {
    // Only bytes with the high bit set are STREAM frames.
    if (rem_packet_sz < 1 || !(buf[0] & 0x80)) return -1;
    const unsigned type = buf[0];
    const unsigned slen = (type & 3) + 1;
    const unsigned ocode = (type >> 2) & 7;
    // Code 0 means no offset; codes 1-7 mean 2-8 bytes, the inverse of offset_len.
    const unsigned olen = ocode ? ocode + 1 : 0;
    const unsigned char *p = buf + 1;
    const unsigned char *const end = buf + rem_packet_sz;

    if ((size_t)(end - p) < slen + olen) return -1;
    uint32_t stream_id = (uint32_t)get_be(p, slen);
    p += slen;
    uint64_t offset = get_be(p, olen);
    p += olen;

    size_t data_sz;
    if (type & 0x20) {
        if (end - p < 2) return -1;
        data_sz = get_be(p, 2);
        p += 2;
        if ((size_t)(end - p) < data_sz) return -1;
    } else {
        // Without D, the data runs to the end of the packet and must fit the 16-bit df_size.
        data_sz = (size_t)(end - p);
        if (data_sz > 0xFFFF) return -1;
    }
    const int fin = (type & 0x40) != 0;
    if (data_sz == 0 && !fin) return -1;
    // The end offset must not wrap: a wrapped end slips past flow control.
    if (offset > UINT64_MAX - data_sz) return -1;

    // df_data points into buf, so buf must outlive the frame.
    memset(stream_frame, 0, sizeof(*stream_frame));
    stream_frame->stream_id = stream_id;
    stream_frame->data_frame.df_offset = offset;
    stream_frame->data_frame.df_size = (uint16_t)data_sz;
    stream_frame->data_frame.df_fin = (uint8_t)fin;
    stream_frame->data_frame.df_data = p;
    // Bytes consumed, up to the end of the data.
    return (int)(p + data_sz - buf);
}

// Rewrites the 2-byte data length found behind the stream ID and offset. Returns 1 when the frame
// has no length field and nothing is changed, or 0 after the rewrite.
int mpq_gquic_be_dec_stream_frame_size(unsigned char *buf, size_t new_size) {
    const unsigned type = buf[0];
    if (!(type & 0x20)) return 1;
    const unsigned slen = (type & 3) + 1;
    const unsigned ocode = (type >> 2) & 7;
    put_be(buf + 1 + slen + (ocode ? ocode + 1 : 0), new_size, 2);
    return 0;
}

void mpq_turn_on_fin_Q035_thru_Q046(unsigned char *stream_frame_header) {
    // Sets F in the type byte; the frame's length is unchanged.
    stream_frame_header[0] |= 0x40;
}

static int gen_crypto_frame_fatal(unsigned char *, size_t, uint64_t, uint64_t, int, size_t,
                                  gsf_read_f, void *) {
    // Fills a table slot. With NDEBUG the assert is compiled out and the call returns -1.
    assert(!"CRYPTO frames do not exist in gQUIC");
    return -1;
}

static int parse_crypto_frame_fatal(const unsigned char *, size_t, struct stream_frame *) {
    assert(!"CRYPTO frames do not exist in gQUIC");
    return -1;
}

/* ACK: 01PBLLMM */

int mpq_gquic_be_parse_ack_frame(const unsigned char *buf, size_t buf_len, struct ack_info *ack) {
    // Type byte 01PBLLMM: P (0x10) means a path-ID byte, B (0x20) means a block-count byte, LL is
    // the length code of the largest number and MM is the length code of every range length.
    // Ranges come out highest first. Returns bytes consumed or -1.
    const unsigned char *p = buf;
    const unsigned char *const end = buf + buf_len;
    if (buf_len < 1 || (buf[0] & 0xC0) != 0x40) return -1;
    const unsigned type = *p++;
    const unsigned largest_len = bits2len((type >> 2) & 3);
    const unsigned range_len = bits2len(type & 3);

    if (type & 0x10) {  // path id: the packet's own path counts, not this byte
        if (p == end) return -1;
        ++p;
    }
    if ((size_t)(end - p) < largest_len + 2u) return -1;
    const uint64_t largest = get_be(p, largest_len);
    p += largest_len;
    ack->lack_delta = mpq_gquic_be_read_float_time16(p);
    p += 2;

    unsigned n_blocks = 0;
    if (type & 0x20) {
        if (p == end) return -1;
        n_blocks = *p++;
    }
    if ((size_t)(end - p) < range_len) return -1;
    const uint64_t first_len = get_be(p, range_len);
    p += range_len;
    // A first range of 0, or one longer than largest + 1, would make low underflow. Example:
    // largest 10 allows up to 11, which gives a low of 0.
    if (first_len == 0 || first_len - 1 > largest) return -1;

    ack->type = QUIC_FRAME_ACK;
    ack->flags = 0;
    memset(ack->ecn_counts, 0, sizeof(ack->ecn_counts));
    ack->ranges[0].high = largest;
    ack->ranges[0].low = largest - first_len + 1;
    unsigned n_ranges = 1;

    // Every block is one gap byte plus one range length, so one check covers all of them.
    if ((size_t)(end - p) < n_blocks * (1u + range_len)) return -1;
    uint64_t gap = 0;
    for (unsigned i = 0; i < n_blocks; ++i) {
        // Gaps add up across zero-length blocks, which the generator emits as fillers for gaps
        // over 255. Example: gap bytes 255 then 45 before a range of length 3 place that range 300
        // numbers below the previous low.
        gap += *p++;
        const uint64_t len = get_be(p, range_len);
        p += range_len;
        if (len == 0) continue;
        const uint64_t prev_low = ack->ranges[n_ranges - 1].low;
        // high = prev_low - gap - 1 must not underflow, and len must not exceed high + 1, so low
        // stays at 0 or above.
        if (prev_low < gap + 1) return -1;
        const uint64_t high = prev_low - gap - 1;
        if (len - 1 > high) return -1;
        ack->ranges[n_ranges].high = high;
        ack->ranges[n_ranges].low = high - len + 1;
        ++n_ranges;  // at most 1 + 255 blocks: never above MPQ_MAX_ACK_RANGES
        gap = 0;
    }
    ack->n_ranges = n_ranges;

    // The timestamp-count byte is required even when it is zero.
    if (p == end) return -1;
    const unsigned n_timestamps = *p++;
    if (n_timestamps) {
        // The timestamps are skipped, not parsed: 3 bytes per entry plus 2.
        const size_t ts_len = 3 * (size_t)n_timestamps + 2;
        if ((size_t)(end - p) < ts_len) return -1;
        p += ts_len;
    }
    return (int)(p - buf);
}

// Walks the history twice. The first pass counts ranges and finds the longest to size the fields;
// the second writes them. rechist_first must restart the walk, and ranges must come highest first,
// because each gap is the previous low minus the next high minus 1. An empty history fails with
// EINVAL.
int mpq_gquic_be_gen_ack_frame(unsigned char *outbuf, size_t outbuf_sz,
                               gaf_rechist_first_f rechist_first, gaf_rechist_next_f rechist_next,
                               void *rechist, uint64_t now, uint64_t largest_recv_time,
                               uint8_t path_id, int *has_missing, uint64_t *largest_received) {
    const struct mpq_packno_range *range = rechist_first(rechist);
    if (!range) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t largest = range->high;
    uint64_t max_len = 0;
    unsigned n_ranges = 0;
    for (; range; range = rechist_next(rechist), ++n_ranges)
        if (range->high - range->low + 1 > max_len) max_len = range->high - range->low + 1;

    const unsigned largest_bits = value2bits(largest);
    const unsigned range_bits = value2bits(max_len);
    const unsigned largest_len = bits2len(largest_bits);
    const unsigned range_len = bits2len(range_bits);
    const int multi = n_ranges > 1;

    // type, [path], largest, delay, [count], first length, timestamp count
    const size_t min_sz = 1 + (path_id != 0) + largest_len + 2 + multi + range_len + 1;
    if (outbuf_sz < min_sz) {
        errno = ENOBUFS;
        return -1;
    }
    unsigned char *p = outbuf;
    unsigned char *const end = outbuf + outbuf_sz;
    *p++ = (unsigned char)(0x40 | (multi ? 0x20 : 0) | (path_id ? 0x10 : 0) | largest_bits << 2 |
                           range_bits);
    if (path_id) *p++ = path_id;
    p = put_be(p, largest, largest_len);
    // A receive time later than now gives a delay of 0 rather than wrapping.
    const uint64_t delay = now > largest_recv_time ? now - largest_recv_time : 0;
    const uint16_t delay_code = mpq_ufloat16_encode(delay);
    MPQ_LOG1(MPQLM_PARSE, MPQ_LOG_DEBUG, "%s: diff: %" PRIu64 "; encoded: 0x%04X", __func__, delay,
             delay_code);
    p = put_be(p, delay_code, 2);
    // The block-count byte is reserved here and filled once the loop knows how many blocks fit.
    unsigned char *count = multi ? p++ : NULL;

    range = rechist_first(rechist);
    p = put_be(p, range->high - range->low + 1, range_len);
    uint64_t prev_low = range->low;
    unsigned n_blocks = 0, n_written = 1;
    while ((range = rechist_next(rechist))) {
        uint64_t gap = prev_low - range->high - 1;
        // 64-bit: a gap of 255 * 2^32 packets and more is possible with
        // 6-byte numbers, and a cut count would write a wrong gap or run
        // past the buffer.
        const uint64_t fillers = gap > 255 ? (gap - 1) / 255 : 0;
        // The count byte caps blocks at 255, and the walk stops when the next range with its
        // fillers would pass that cap or not fit. The remaining lower ranges are left out, while
        // one byte stays free for the timestamp count.
        if (n_blocks + fillers + 1 > 255) break;
        const size_t need = (size_t)(fillers + 1) * (1 + range_len);
        if ((size_t)(end - p) < need + 1 /* timestamps */) break;
        for (uint64_t i = 0; i < fillers; ++i, gap -= 255) {
            *p++ = 255;
            p = put_be(p, 0, range_len);
        }
        *p++ = (unsigned char)gap;
        p = put_be(p, range->high - range->low + 1, range_len);
        n_blocks += (unsigned)fillers + 1;
        ++n_written;
        prev_low = range->low;
    }
    if (count) *count = (unsigned char)n_blocks;
    *p++ = 0;  // no timestamps
    *has_missing = n_written > 1;
    *largest_received = largest;
    return (int)(p - outbuf);
}

/* STOP_WAITING */

int mpq_gquic_be_gen_stop_waiting_frame(unsigned char *buf, size_t bufsz, uint64_t cur_packno,
                                        enum packno_bits bits, uint64_t least_unacked_packno) {
    // The frame is type 0x06 followed by cur_packno - least_unacked in the packet-number length.
    const unsigned len = mpq_gquic_packno_bits2len(bits);
    if (bufsz < 1 + len || least_unacked_packno > cur_packno) return -1;
    const uint64_t delta = cur_packno - least_unacked_packno;
    // The delta must fit in len bytes; the len < 8 guard keeps the shift below 64 bits.
    if (len < 8 && delta >> (8 * len)) return -1;
    buf[0] = 0x06;
    put_be(buf + 1, delta, len);
    return (int)(1 + len);
}

int mpq_gquic_be_parse_stop_waiting_frame(const unsigned char *buf, size_t buf_len,
                                          uint64_t cur_packno, enum packno_bits bits,
                                          uint64_t *least_unacked) {
    const unsigned len = mpq_gquic_packno_bits2len(bits);
    if (buf_len < 1 + len) return -1;
    const uint64_t delta = get_be(buf + 1, len);
    // A delta larger than cur_packno would give a least-unacked number below 0.
    if (delta > cur_packno) return -1;
    *least_unacked = cur_packno - delta;
    return (int)(1 + len);
}

int mpq_gquic_be_skip_stop_waiting_frame(size_t buf_len, enum packno_bits bits) {
    // Checks only that the frame fits, and returns its fixed size of type byte plus packet-number
    // length.
    const unsigned len = 1 + mpq_gquic_packno_bits2len(bits);
    return buf_len < len ? -1 : (int)len;
}

/* WINDOW_UPDATE, BLOCKED, RST_STREAM */

int mpq_gquic_be_gen_window_update_frame(unsigned char *buf, size_t bufsz, uint32_t stream_id,
                                         uint64_t offset) {
    // Type, 4-byte stream ID, 8-byte offset: always 13 bytes.
    if (bufsz < 13) return -1;
    buf[0] = 0x04;
    put_be(put_be(buf + 1, stream_id, 4), offset, 8);
    return 13;
}

int mpq_gquic_be_parse_window_update_frame(const unsigned char *buf, size_t buf_len,
                                           uint32_t *stream_id, uint64_t *offset) {
    if (buf_len < 13) return -1;
    *stream_id = (uint32_t)get_be(buf + 1, 4);
    *offset = get_be(buf + 5, 8);
    return 13;
}

int mpq_gquic_be_gen_blocked_frame(unsigned char *buf, size_t bufsz, uint32_t stream_id) {
    // Type and 4-byte stream ID: always 5 bytes.
    if (bufsz < 5) return -1;
    buf[0] = 0x05;
    put_be(buf + 1, stream_id, 4);
    return 5;
}

int mpq_gquic_be_parse_blocked_frame(const unsigned char *buf, size_t buf_len,
                                     uint32_t *stream_id) {
    if (buf_len < 5) return -1;
    *stream_id = (uint32_t)get_be(buf + 1, 4);
    return 5;
}

// Fills a table slot. Without asserts, it returns the fixed gQUIC size: type, stream ID, offset
// and error code.
static unsigned rst_frame_size_fatal(uint64_t, uint64_t, uint64_t) {
    assert(!"RST_STREAM size is not asked of gQUIC");
    return 17;
}

int mpq_gquic_be_gen_rst_frame(unsigned char *buf, size_t bufsz, uint32_t stream_id,
                               uint64_t offset, uint32_t error_code) {
    // Type, 4-byte stream ID, 8-byte offset, 4-byte error code: always 17 bytes.
    if (bufsz < 17) return -1;
    buf[0] = 0x01;
    put_be(put_be(put_be(buf + 1, stream_id, 4), offset, 8), error_code, 4);
    return 17;
}

int mpq_gquic_be_parse_rst_frame(const unsigned char *buf, size_t buf_len, uint32_t *stream_id,
                                 uint64_t *offset, uint32_t *error_code) {
    if (buf_len < 17) return -1;
    *stream_id = (uint32_t)get_be(buf + 1, 4);
    *offset = get_be(buf + 5, 8);
    *error_code = (uint32_t)get_be(buf + 13, 4);
    return 17;
}

/* CONNECTION_CLOSE, GOAWAY */

unsigned mpq_gquic_be_connect_close_frame_size(size_t reason_len) {
    // Type, 4-byte error code and 2-byte reason length make 7 fixed bytes.
    return (unsigned)(reason_len + 7);
}

int mpq_gquic_be_gen_connect_close_frame(unsigned char *buf, size_t bufsz, uint32_t error_code,
                                         const char *reason, int reason_len) {
    // The reason length must fit the 2-byte field and the buffer.
    if (reason_len < 0 || reason_len > 0xFFFF || bufsz < 7 + (size_t)reason_len) return -1;
    unsigned char *p = buf;
    *p++ = 0x02;
    p = put_be(p, error_code, 4);
    p = put_be(p, (uint64_t)reason_len, 2);
    if (reason_len) memcpy(p, reason, (size_t)reason_len);
    return 7 + reason_len;
}

int mpq_gquic_be_parse_connect_close_frame(const unsigned char *buf, size_t buf_len,
                                           uint32_t *error_code, uint16_t *reason_len,
                                           uint8_t *reason_offset) {
    // The reason is reported as a length and an offset of 7 from buf, not copied. -1 means the
    // fixed part is cut short, and -2 means the reason runs past buf_len.
    if (buf_len < 7) return -1;
    *error_code = (uint32_t)get_be(buf + 1, 4);
    const uint16_t len = (uint16_t)get_be(buf + 5, 2);
    *reason_len = len;
    *reason_offset = 7;
    if (buf_len - 7 < len) return -2;
    return 7 + len;
}

int mpq_gquic_be_gen_goaway_frame(unsigned char *buf, size_t bufsz, uint32_t error_code,
                                  uint32_t last_good_stream_id, const char *reason,
                                  size_t reason_len) {
    // Type, error code, last good stream ID and 2-byte reason length: 11 fixed bytes.
    if (reason_len > 0xFFFF || bufsz < 11 + reason_len) return -1;
    unsigned char *p = buf;
    *p++ = 0x03;
    p = put_be(p, error_code, 4);
    p = put_be(p, last_good_stream_id, 4);
    p = put_be(p, reason_len, 2);
    if (reason_len) memcpy(p, reason, reason_len);
    return (int)(11 + reason_len);
}

int mpq_gquic_be_parse_goaway_frame(const unsigned char *buf, size_t buf_len, uint32_t *error_code,
                                    uint32_t *last_good_stream_id, uint16_t *reason_length,
                                    const char **reason) {
    if (buf_len < 11) return -1;
    *error_code = (uint32_t)get_be(buf + 1, 4);
    *last_good_stream_id = (uint32_t)get_be(buf + 5, 4);
    const uint16_t len = (uint16_t)get_be(buf + 9, 2);
    *reason_length = len;
    // An empty reason gives a NULL pointer. A reason past buf_len returns -2, and a fixed part cut
    // short returns -1. A non-empty reason points into buf.
    if (len == 0) {
        *reason = NULL;
        return 11;
    }
    if (buf_len - 11 < len) return -2;
    *reason = (const char *)buf + 11;
    return 11 + len;
}

/* PING with code and sequence */

int mpq_gquic_be_gen_ping_frame(unsigned char *buf, size_t bufsz, uint16_t code, uint16_t seq) {
    // Type 0x07 followed by a 2-byte code and a 2-byte sequence number: always 5 bytes.
    if (bufsz < 5) return -1;
    buf[0] = 0x07;
    put_be(put_be(buf + 1, code, 2), seq, 2);
    return 5;
}

int mpq_gquic_be_parse_ping_frame(const unsigned char *buf, size_t buf_len, uint16_t *code,
                                  uint16_t *seq) {
    if (buf_len < 5) return -1;
    *code = (uint16_t)get_be(buf + 1, 2);
    *seq = (uint16_t)get_be(buf + 3, 2);
    return 5;
}

/* CLOSE_PATH */

int mpq_gquic_be_gen_close_path_frame(unsigned char *buf, size_t bufsz, uint8_t path_id) {
    if (bufsz < 5) return -1;
    buf[0] = 0x11;
    buf[1] = path_id;
    buf[2] = buf[3] = buf[4] = 0;  // an empty acknowledgement body
    return 5;
}

int mpq_gquic_be_parse_close_path_frame(const unsigned char *buf, size_t buf_len,
                                        uint8_t *path_id) {
    const unsigned char *p = buf;
    const unsigned char *const end = buf + buf_len;
    // Type, path ID and flags come first. The rest is an acknowledgement body that is skipped, and
    // only the path ID is returned.
    if (buf_len < 3) return -1;
    ++p;
    const uint8_t id = *p++;
    // A path the connection cannot have: no per-path slot may be named by it.
    if (id >= MPQ_N_PATHS) return -1;
    const unsigned flags = *p++;
    const unsigned largest_len = bits2len((flags >> 2) & 3);
    const unsigned range_len = bits2len(flags & 3);
    unsigned count = 0;
    int has_count = flags & 0x01;
    if (has_count) {
        if (p == end) return -1;
        count = *p++;
    }
    // Without a count there is one largest number and one range. With a count of n, there are n -
    // 1 further blocks of 1 + range_len bytes, and a count of 0 leaves nothing more. Example:
    // flags 0 skips 1 + 1 bytes, which matches the empty body that the generator writes.
    if (!has_count || count > 0) {
        const size_t need =
            largest_len + range_len + (size_t)(has_count ? count - 1 : 0) * (1 + range_len);
        if ((size_t)(end - p) < need) return -1;
        p += need;
    }
    *path_id = id;
    return (int)(p - buf);
}

/* PATHS */

int mpq_gquic_be_gen_paths_frame(unsigned char *buf, size_t bufsz, const struct paths_info *paths) {
    // Type, max paths and path count, then 3 bytes per path: its ID and its RTT as a ufloat16.
    const size_t len = 3 + 3 * (size_t)paths->n_paths;
    if (bufsz < len) return -1;
    unsigned char *p = buf;
    *p++ = 0x12;
    *p++ = paths->max_paths;
    *p++ = paths->n_paths;
    for (unsigned i = 0; i < paths->n_paths; ++i) {
        *p++ = paths->paths[i].path_id;
        mpq_gquic_be_write_float_time16(paths->paths[i].rtt, p);
        p += 2;
    }
    return (int)len;
}

int mpq_gquic_be_parse_paths_frame(const unsigned char *buf, size_t buf_len,
                                   struct paths_info *paths) {
    if (buf_len < 3) return -1;
    const unsigned max_paths = buf[1], n_paths = buf[2];
    // A frame that lists more paths than its own maximum is rejected before anything is stored.
    if (n_paths > max_paths) {
        MPQ_LOG1(MPQLM_PARSE, MPQ_LOG_ERROR, "max_paths < active_paths");
        return -1;
    }
    const size_t len = 3 + 3 * (size_t)n_paths;
    if (buf_len < len) return -1;
    paths->max_paths = (uint8_t)max_paths;
    paths->n_paths = (uint8_t)n_paths;
    const unsigned char *p = buf + 3;
    for (unsigned i = 0; i < n_paths; ++i, p += 3) {
        paths->paths[i].path_id = p[0];
        paths->paths[i].rtt = mpq_gquic_be_read_float_time16(p + 1);
    }
    return (int)len;
}

/* PATH_INFO: the type byte and a gob stream */

// Appends gob elements to buf while they fit; once one does not, every later
// call is a no-op and ok is cleared.
struct gob_out {
    // Start of the output buffer, including the frame type byte.
    uint8_t *buf;
    // Buffer capacity.
    size_t size;
    // Next write position; path-info generation starts it at 1, past the type byte.
    size_t off;
    // Cleared by the first element or message that does not fit.
    int ok;
};

// Hands the encoder the remaining space. A negative result, or a count beyond that space, clears
// ok instead of advancing off.
#define GOB_PUT(out, call, ...)                                                              \
    do {                                                                                     \
        if ((out)->ok) {                                                                     \
            int n_ = call((out)->buf + (out)->off, (out)->size - (out)->off, ##__VA_ARGS__); \
            if (n_ < 0 || (size_t)n_ > (out)->size - (out)->off)                             \
                (out)->ok = 0;                                                               \
            else                                                                             \
                (out)->off += (size_t)n_;                                                    \
        }                                                                                    \
    } while (0)

// Fills in the message length reserved at `start`; every message here is
// shorter than 128 bytes, so the length is one byte.
static void gob_close_message(struct gob_out *out, size_t start) {
    if (!out->ok) return;
    // The length excludes the reserved length byte itself. Example: start 1 and off 40 give 38.
    const size_t len = out->off - start - 1;
    if (len >= 128) {
        out->ok = 0;
        return;
    }
    out->buf[start] = (uint8_t)len;
}

// Reserves the length byte that gob_close_message fills later.
static void gob_open_message(struct gob_out *out) {
    if (out->ok && out->off < out->size)
        out->off += 1;
    else
        out->ok = 0;
}

// Writes type 0x13 and then two gob messages, each behind a 1-byte length: the PathInfoFrame type
// definition, then the value. Each field is written with a field delta of 1, so the fields appear
// in table order. Returns total bytes, or -1 if any piece did not fit.
int mpq_gquic_be_gen_path_info_frame2(unsigned char *buf, size_t bufsz,
                                      const struct path_info *path_info) {
    static const struct {
        const char *name;
        int type;
    } fields[] = {
        {"PathID", GOB_TYPE_UINT},
        {"Priority", GOB_TYPE_UINT},
        {"LocalAddr", GOB_TYPE_STRING},
        {"NIC", GOB_TYPE_STRING},
    };
    if (bufsz < 1) return -1;
    buf[0] = 0x13;
    struct gob_out out = {buf, bufsz, 1, 1};

    size_t start = out.off;
    gob_open_message(&out);
    GOB_PUT(&out, gob_start_type_definition, GOB_TYPE_PATH_INFO_FRAME, GOB_KIND_STRUCT);
    GOB_PUT(&out, gob_start_struct_type, "PathInfoFrame", GOB_TYPE_PATH_INFO_FRAME);
    GOB_PUT(&out, gob_encode_unsigned_int, 1);  // delta to the field list
    GOB_PUT(&out, gob_encode_unsigned_int, (uint32_t)(sizeof(fields) / sizeof(fields[0])));
    for (const auto &f : fields) GOB_PUT(&out, gob_encode_field_type, f.name, f.type);
    GOB_PUT(&out, gob_end_struct_type);
    GOB_PUT(&out, gob_end_type_definition);
    gob_close_message(&out, start);

    start = out.off;
    gob_open_message(&out);
    GOB_PUT(&out, gob_encode_int, GOB_TYPE_PATH_INFO_FRAME);
    GOB_PUT(&out, gob_start_struct);
    GOB_PUT(&out, gob_encode_unsigned_int, 1);
    GOB_PUT(&out, gob_encode_unsigned_int, path_info->path_id);
    GOB_PUT(&out, gob_encode_unsigned_int, 1);
    GOB_PUT(&out, gob_encode_unsigned_int, path_info->priority);
    GOB_PUT(&out, gob_encode_unsigned_int, 1);
    GOB_PUT(&out, gob_encode_string, path_info->local_addr);
    GOB_PUT(&out, gob_encode_unsigned_int, 1);
    GOB_PUT(&out, gob_encode_string, path_info->nic);
    GOB_PUT(&out, gob_end_struct);
    gob_close_message(&out, start);

    return out.ok ? (int)out.off : -1;
}

int mpq_gquic_be_parse_path_info_frame(const unsigned char *buf, size_t buf_len,
                                       struct path_info *path_info) {
    (void)path_info;  // nothing reads the body
    // Only the type byte is taken; the result is always 1 for a non-empty buffer.
    if (buf_len < 1) return -1;
    (void)buf;
    return 1;
}

/* Public reset: flags, CID, then the "PRST" message with its one RNON tag */

ssize_t mpq_generate_gquic_reset(const struct mpq_cid *cid, unsigned char *buf, size_t bufsz) {
    static const unsigned char prst[24] = {
        'P', 'R', 'S', 'T', 1, 0, 0, 0,  // tag, one entry, padding
        'R', 'N', 'O', 'N', 8, 0, 0, 0,  // tag, end offset of its value
        1,   2,   3,   4,   5, 6, 7, 8,
    };
    // The CID must be exactly GQUIC_CID_LEN bytes. The packet is one flags byte, the CID and the
    // 24-byte message.
    if (cid->len != GQUIC_CID_LEN || bufsz < 1 + GQUIC_CID_LEN + sizeof(prst)) return -1;
    buf[0] = PACKET_PUBLIC_FLAGS_RST | PACKET_PUBLIC_FLAGS_CID;
    memcpy(buf + 1, cid->idbuf, GQUIC_CID_LEN);
    memcpy(buf + 1 + GQUIC_CID_LEN, prst, sizeof(prst));
    return 1 + GQUIC_CID_LEN + sizeof(prst);
}

/* HANDSHAKE_DONE does not exist in gQUIC */

static int gen_handshake_done_none(unsigned char *, size_t) { return -1; }
// Fill the HANDSHAKE_DONE slots: both calls fail and the size is 0.
static int parse_handshake_done_none(const unsigned char *, size_t) { return -1; }
static unsigned handshake_done_size_none(void) { return 0; }

/* DATAGRAM: 0011TAML */

#define DG_LEN 0x01
// Type-byte bits of 0011TAML: M (0x02) means more fragments follow, A (0x04) the ack flag, T
// (0x08) a 4-byte trailer, and L (0x01) a 2-byte length.
#define DG_MORE 0x02
#define DG_ACK 0x04
#define DG_TRAILER 0x08

// 16 is the largest header: type, 2-byte length, 9 fixed bytes and a 4-byte trailer. Example: with
// neither length nor trailer, the size is data_len + 10.
size_t mpq_gquic_be_datagram_frame_size(const struct datagram_header *dh, size_t data_len) {
    return data_len + 16 - (dh->HasTrailer ? 0 : 4) - (dh->HasLength ? 0 : 2);
}

// Writes only the header; the caller appends data_len bytes after it. The length field counts
// everything after itself, data included. Example: with a trailer and 100 data bytes it holds 9 +
// 4 + 100 = 113.
int mpq_gquic_be_gen_datagram_frame(unsigned char *buf, size_t bufsz, ssize_t data_len,
                                    const struct datagram_header *dh) {
    if (data_len <= 0) return -1;
    const size_t after_len = 9 + (dh->HasTrailer ? 4 : 0) + (size_t)data_len;
    if (dh->HasLength && after_len > 0xFFFF) return -1;
    const size_t header_sz = 1 + (dh->HasLength ? 2 : 0) + 9 + (dh->HasTrailer ? 4 : 0);
    if (bufsz < header_sz) return -1;
    unsigned char *p = buf;
    *p++ = (unsigned char)(0x30 | (dh->HasTrailer ? DG_TRAILER : 0) | (dh->HasAck ? DG_ACK : 0) |
                           (dh->MoreFragments ? DG_MORE : 0) | (dh->HasLength ? DG_LEN : 0));
    if (dh->HasLength) p = put_be(p, after_len, 2);
    // The flow ID field is 3 bytes, so only its low 24 bits are sent.
    p = put_be(p, dh->FlowID & 0xFFFFFF, 3);
    p = put_be(p, dh->Seq, 4);
    p = put_be(p, dh->FragOffset, 2);
    if (dh->HasTrailer) p = put_be(p, dh->Trailer, 4);
    return (int)(p - buf);
}

int mpq_gquic_be_parse_datagram_frame(const unsigned char *buf, size_t buf_len,
                                      struct datagram_header *dh, const unsigned char **data,
                                      size_t *data_sz) {
    if (buf_len < 1 || (buf[0] & 0xF0) != 0x30) return -1;
    const unsigned type = buf[0];
    const size_t fixed = 9 + (type & DG_TRAILER ? 4 : 0);
    const unsigned char *p = buf + 1;
    const unsigned char *end = buf + buf_len;
    // With L, the frame ends where the length says and later bytes are left to the caller; the
    // length must cover the 9 fixed bytes and the trailer. Without L, the data runs to buf_len.
    if (type & DG_LEN) {
        if (buf_len < 3) return -1;
        const size_t len = get_be(p, 2);
        p += 2;
        if (len < fixed || (size_t)(end - p) < len) return -1;
        end = p + len;
    } else if ((size_t)(end - p) < fixed) {
        return -1;
    }
    memset(dh, 0, sizeof(*dh));
    dh->HasLength = (type & DG_LEN) != 0;
    dh->MoreFragments = (type & DG_MORE) != 0;
    dh->HasAck = (type & DG_ACK) != 0;
    dh->HasTrailer = (type & DG_TRAILER) != 0;
    dh->FlowID = (uint32_t)get_be(p, 3);
    dh->Seq = (uint32_t)get_be(p + 3, 4);
    dh->FragOffset = (uint16_t)get_be(p + 7, 2);
    p += 9;
    if (dh->HasTrailer) {
        dh->Trailer = (uint32_t)get_be(p, 4);
        p += 4;
    }
    *data = p;
    *data_sz = (size_t)(end - p);
    return (int)(end - buf);
}

/* ACK records */

int mpq_merge_acks(struct ack_info *saved, const struct ack_info *acki) {
    // Merges acki into saved, both highest range first, by repeatedly taking the range with the
    // greater high. A range that overlaps the last output range or touches it (high + 1 >= low)
    // extends that range downward. Example: [10-8] and [7-5] merge into [10-5]. Falling ECN
    // counts, an empty input or too many ranges return -1, and saved stays untouched because all
    // output goes to a local array first.
    if (saved->n_ranges == 0 || acki->n_ranges == 0) return -1;
    if (acki->flags & AI_ECN)
        for (unsigned i = 1; i < 4; ++i)
            if (acki->ecn_counts[i] < saved->ecn_counts[i]) return -1;

    struct mpq_packno_range out[MPQ_MAX_ACK_RANGES];
    unsigned n_out = 0, a = 0, b = 0;
    while (a < saved->n_ranges || b < acki->n_ranges) {
        const struct mpq_packno_range *r;
        if (b >= acki->n_ranges ||
            (a < saved->n_ranges && saved->ranges[a].high >= acki->ranges[b].high))
            r = &saved->ranges[a++];
        else
            r = &acki->ranges[b++];
        if (n_out > 0 && r->high + 1 >= out[n_out - 1].low) {
            if (r->low < out[n_out - 1].low) out[n_out - 1].low = r->low;
        } else {
            if (n_out == MPQ_MAX_ACK_RANGES) return -1;
            out[n_out++] = *r;
        }
    }
    if (acki->flags & AI_ECN)
        memcpy(saved->ecn_counts, acki->ecn_counts, sizeof(saved->ecn_counts));
    memcpy(saved->ranges, out, n_out * sizeof(out[0]));
    saved->n_ranges = n_out;
    saved->flags |= acki->flags;
    // Delay and ECN counts come from the newer record; the flags accumulate.
    saved->lack_delta = acki->lack_delta;
    return 0;
}

size_t mpq_acki2str(const struct ack_info *acki, char *buf, size_t bufsz) {
    static const char *const ecn_names[4] = {"", "ECT(1)", "ECT(0)", "CE"};
    size_t off = 0;
    if (bufsz) buf[0] = 0;
// Appends with snprintf. On truncation it ends the string at the current offset and returns the
// length written so far.
#define PIECE(...)                                              \
    do {                                                        \
        int n_ = snprintf(buf + off, bufsz - off, __VA_ARGS__); \
        if (n_ < 0 || (size_t)n_ >= bufsz - off) {              \
            buf[off] = 0;                                       \
            return off;                                         \
        }                                                       \
        off += (size_t)n_;                                      \
    } while (0)
    if (!bufsz) return 0;
    for (unsigned i = 0; i < acki->n_ranges && i < MPQ_MAX_ACK_RANGES; ++i)
        PIECE("[%" PRIu64 "-%" PRIu64 "]", acki->ranges[i].high, acki->ranges[i].low);
    if (acki->flags & AI_TRUNCATED) PIECE(" ranges truncated! ");
    if (acki->flags & AI_ECN)
        for (unsigned i = 1; i < 4; ++i)
            PIECE(" %s: %" PRIu64 "%.*s", ecn_names[i], acki->ecn_counts[i], i < 3, ";");
#undef PIECE
    return off;
}

int mpq_gquic_be_validate_ack_ranges(const struct ack_info *acki) {
    // Ranges must each have low <= high and must descend with at least one missing number between
    // neighbors. Example: [10-8],[6-5] passes, while [10-8],[7-5] fails because 8 <= 7 + 1.
    if (acki->n_ranges == 0 || acki->n_ranges > MPQ_MAX_ACK_RANGES) return -1;
    for (unsigned i = 0; i < acki->n_ranges; ++i) {
        if (acki->ranges[i].low > acki->ranges[i].high) return -1;
        if (i > 0 && acki->ranges[i - 1].low <= acki->ranges[i].high + 1) return -1;
    }
    return 0;
}

/* The table */

static int gen_reg_pkt_header(const struct mpq_cid *cid, const struct mpq_packet_out *packet_out,
                              unsigned char *buf, size_t bufsz) {
    return mpq_gquic_be_gen_reg_pkt_header(cid, packet_out, buf, bufsz);
}

// Positional initializer: the order must match the slot order of struct parse_funcs.
const struct parse_funcs mpq_parse_funcs_gquic_Q039 = {
    gen_reg_pkt_header,
    mpq_gquic_be_parse_packet_in_finish,
    mpq_parse_frame_type_gquic_Q035_thru_Q046,
    mpq_gquic_be_gen_stream_frame,
    gen_crypto_frame_fatal,
    mpq_gquic_be_parse_stream_frame,
    parse_crypto_frame_fatal,
    mpq_gquic_be_dec_stream_frame_size,
    mpq_gquic_be_parse_ack_frame,
    mpq_gquic_be_gen_ack_frame,
    mpq_gquic_be_gen_stop_waiting_frame,
    mpq_gquic_be_parse_stop_waiting_frame,
    mpq_gquic_be_skip_stop_waiting_frame,
    mpq_gquic_be_gen_window_update_frame,
    mpq_gquic_be_parse_window_update_frame,
    mpq_gquic_be_gen_blocked_frame,
    mpq_gquic_be_parse_blocked_frame,
    rst_frame_size_fatal,
    mpq_gquic_be_gen_rst_frame,
    mpq_gquic_be_parse_rst_frame,
    mpq_gquic_be_connect_close_frame_size,
    mpq_gquic_be_gen_connect_close_frame,
    mpq_gquic_be_parse_connect_close_frame,
    mpq_gquic_be_gen_goaway_frame,
    mpq_gquic_be_parse_goaway_frame,
    mpq_gquic_be_gen_ping_frame,
    mpq_gquic_be_parse_ping_frame,
    mpq_gquic_be_gen_close_path_frame,
    mpq_gquic_be_parse_close_path_frame,
    mpq_gquic_be_gen_paths_frame,
    mpq_gquic_be_parse_paths_frame,
    mpq_gquic_be_gen_path_info_frame2,
    mpq_gquic_be_parse_path_info_frame,
    mpq_gquic_be_write_float_time16,
    mpq_gquic_be_read_float_time16,
    mpq_generate_gquic_reset,
    mpq_calc_stream_frame_header_sz_gquic,
    NULL,
    mpq_turn_on_fin_Q035_thru_Q046,
    mpq_gquic_packout_size,
    mpq_gquic_packout_header_size,
    mpq_gquic_calc_packno_bits,
    mpq_gquic_packno_bits2len,
    gen_handshake_done_none,
    parse_handshake_done_none,
    handshake_done_size_none,
    mpq_gquic_be_parse_datagram_frame,
    mpq_gquic_be_gen_datagram_frame,
    mpq_gquic_be_datagram_frame_size,
};

const struct parse_funcs *mpq_parse_funcs_for_version(unsigned version) {
    // The checks run in order, so any version not matched as gQUIC BE or Q046 but below
    // N_MPQ_VERSIONS gets the Q050 table. Versions at or above N_MPQ_VERSIONS get NULL.
    if (MPQ_IS_GQUIC_BE(version)) return &mpq_parse_funcs_gquic_Q039;
    if (version == MPQ_VER_Q046) return &mpq_parse_funcs_gquic_Q046;
    if (version < N_MPQ_VERSIONS) return &mpq_parse_funcs_gquic_Q050;
    return NULL;
}
