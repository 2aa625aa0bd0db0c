/*
 * Builds and reads gQUIC tag messages. Each has an 8-byte header (little-endian message tag,
 * 16-bit entry count, two zero bytes), then one 8-byte entry per value holding its tag and the
 * cumulative end offset of its value, then the values. The writer reserves header and table in
 * begin; each add copies a value into the value area and fills the next table slot. end returns
 * the total length only when exactly the announced count was added. The parser validates the
 * header and offsets before calling the handler on any value.
 */
#include "mpq/crypto/mpq_tag_msg.h"

#include <cassert>
#include <cstring>

#include "mpq/support/mpq_logger.h"

const char *mpq_hs_result2str(int result) {
    switch (result) {
        case DATA_NOT_ENOUGH:
            return "DATA_NOT_ENOUGH";
        case HS_ERROR:
            return "HS_ERROR";
        case HS_SHLO:
            return "HS_SHLO";
        case HS_1RTT:
            return "HS_1RTT";
        case HS_SREJ:
            return "HS_SREJ";
        default:
            return "<unknown>";
    }
}

// Little-endian: bytes 01 02 03 04 read as 0x04030201.
uint32_t mpq_tag_get_u32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t mpq_tag_get_u64(const unsigned char *p) {
    // The low 32 bits come first.
    return (uint64_t)mpq_tag_get_u32(p) | (uint64_t)mpq_tag_get_u32(p + 4) << 32;
}

static void put_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

int mpq_tag_writer_begin(struct mpq_tag_writer *w, unsigned char *buf, size_t size,
                         uint32_t msg_tag, unsigned n_entries) {
    memset(w, 0, sizeof(*w));
    w->buf = buf;
    w->size = size;
    w->n_entries = n_entries;
    // Header and table come first, so values start at 8 + 8*n: n = 3 gives 32.
    w->values_off = mpq_tag_msg_size(n_entries, 0);
    // The count is written in two bytes, hence the 0xFFFF limit. A failed begin leaves the writer
    // failed, so every later add and end return -1.
    if (n_entries > 0xFFFF || w->values_off > size) {
        w->failed = 1;
        return -1;
    }
    put_le32(buf, msg_tag);
    buf[4] = (unsigned char)n_entries;
    buf[5] = (unsigned char)(n_entries >> 8);
    buf[6] = buf[7] = 0;
    return 0;
}

int mpq_tag_writer_add(struct mpq_tag_writer *w, uint32_t tag, const void *value, size_t len) {
    if (w->failed) return -1;
    // Receivers look values up by position in tag order: a wrong order or
    // count is a bug in the caller.
    assert(w->n_written < w->n_entries);
    assert(w->n_written == 0 || tag > w->last_tag);
    // The room check is a subtraction of what is left, which cannot wrap because begin checked
    // values_off <= size and value_len never passes the remainder. The UINT32_MAX test holds
    // because end offsets are stored in 32 bits.
    if (w->n_written >= w->n_entries || (w->n_written > 0 && tag <= w->last_tag) ||
        len > w->size - w->values_off - w->value_len || w->value_len + len > UINT32_MAX) {
        w->failed = 1;
        return -1;
    }
    if (len) memcpy(w->buf + w->values_off + w->value_len, value, len);
    w->value_len += len;
    unsigned char *entry = w->buf + MPQ_TAG_MSG_HEADER_SZ + w->n_written * MPQ_TAG_MSG_ENTRY_SZ;
    put_le32(entry, tag);
    // End offsets are cumulative: values of 4 then 8 bytes give ends 4 and 12, and end() then
    // returns 8 + 16 + 12 = 36.
    put_le32(entry + 4, (uint32_t)w->value_len);
    w->last_tag = tag;
    ++w->n_written;
    return 0;
}

int mpq_tag_writer_add_u32(struct mpq_tag_writer *w, uint32_t tag, uint32_t value) {
    unsigned char b[4];
    put_le32(b, value);
    return mpq_tag_writer_add(w, tag, b, sizeof(b));
}

int mpq_tag_writer_add_u64(struct mpq_tag_writer *w, uint32_t tag, uint64_t value) {
    unsigned char b[8];
    put_le32(b, (uint32_t)value);
    put_le32(b + 4, (uint32_t)(value >> 32));
    return mpq_tag_writer_add(w, tag, b, sizeof(b));
}

long mpq_tag_writer_end(struct mpq_tag_writer *w) {
    assert(w->failed || w->n_written == w->n_entries);
    if (w->failed || w->n_written != w->n_entries) return -1;
    return (long)(w->values_off + w->value_len);
}

static int tag_accepted(uint32_t tag, const uint32_t *tags, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (tags[i] == tag) return 1;
    return 0;
}

int mpq_parse_tag_msg(const unsigned char *buf, size_t len, const uint32_t *msg_tags,
                      size_t n_msg_tags, mpq_tag_handler_f handler, void *ctx, uint32_t *msg_tag,
                      size_t *msg_len) {
    // A message may arrive in pieces: what is there so far is checked, and a
    // header still incomplete waits for more.
    if (len < 4) return DATA_NOT_ENOUGH;
    const uint32_t tag = mpq_tag_get_u32(buf);
    // The message tag is checked as soon as its four bytes are there, so a wrong message fails
    // without waiting for the rest.
    if (!tag_accepted(tag, msg_tags, n_msg_tags)) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs: unexpected message tag");
        return HS_ERROR;
    }
    if (len < 6) return DATA_NOT_ENOUGH;
    const unsigned n = (unsigned)buf[4] | (unsigned)buf[5] << 8;
    if (n == 0) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs tag '%.*s': no entries", 4, buf);
        return HS_ERROR;
    }
    const size_t values_off = mpq_tag_msg_size(n, 0);
    if (len < values_off) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs tag '%.*s' error: data not enough", 4,
                 buf);
        return DATA_NOT_ENOUGH;
    }
    const unsigned char *table = buf + MPQ_TAG_MSG_HEADER_SZ;
    // The last end offset is the total value length. Testing it before the loop means the handler
    // sees no value until the whole message has arrived.
    const size_t last_end = mpq_tag_get_u32(table + (size_t)(n - 1) * MPQ_TAG_MSG_ENTRY_SZ + 4);
    if (len - values_off < last_end) {
        MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs tag '%.*s' error: data not enough!!!", 4,
                 buf);
        return DATA_NOT_ENOUGH;
    }
    const unsigned char *values = buf + values_off;
    size_t prev_end = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char *entry = table + (size_t)i * MPQ_TAG_MSG_ENTRY_SZ;
        const size_t end = mpq_tag_get_u32(entry + 4);
        if (end < prev_end || end > last_end) {
            MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs tag '%.*s': bad end offset", 4, buf);
            return HS_ERROR;
        }
        if (handler &&
            handler(ctx, tag, mpq_tag_get_u32(entry), values + prev_end, end - prev_end) != 0) {
            MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs tag '%.*s': bad value of '%.*s'", 4,
                     buf, 4, entry);
            return HS_ERROR;
        }
        prev_end = end;
    }
    MPQ_LOG1(MPQLM_HANDSHAKE, MPQ_LOG_DEBUG, "parse_hs tag '%.*s' no error.", 4, buf);
    if (msg_tag) *msg_tag = tag;
    if (msg_len) *msg_len = values_off + last_end;
    return HS_SHLO;
}
