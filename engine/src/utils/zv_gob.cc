/*
 * Writes gob wire encodings into caller buffers: unsigned integers, signed integers with the sign
 * in the low bit, byte-reversed doubles, length-prefixed strings, and the type-definition records
 * built from them. Each encoder takes a buffer and its room, writes only when the whole value
 * fits, and returns the bytes the value needs, so a call with NULL and 0 only measures. The
 * composite writers chain their parts through gob_sink, which keeps counting past the end; their
 * result is always the full size, and when it exceeds room only that size is meaningful.
 * gob_get_int_and_size reads back one unsigned integer of at most four value bytes.
 */
#include "utils/zv_gob.h"

#include <cstring>

namespace {

// Running position of a writer made of several elements. Elements that do not
// fit are skipped but counted, so the total is what the whole would need.
struct gob_sink {
    uint8_t *buf;
    size_t room;
    size_t used;
};

// Returns NULL once the buffer is full, so encoders called with it from then on only measure.
uint8_t *sink_pos(const gob_sink *s) { return s->used < s->room ? s->buf + s->used : nullptr; }

size_t sink_left(const gob_sink *s) { return s->used < s->room ? s->room - s->used : 0; }

void sink_add(gob_sink *s, int n) { s->used += (size_t)n; }

// A byte past room is counted but not stored.
int sink_byte(gob_sink *s, uint8_t b) {
    if (s->used < s->room) s->buf[s->used] = b;
    s->used += 1;
    return 1;
}

void sink_string(gob_sink *s, const char *text) {
    sink_add(s, gob_encode_string(sink_pos(s), sink_left(s), text));
}

void sink_signed(gob_sink *s, int64_t v) {
    sink_add(s, gob_encode_long_long(sink_pos(s), sink_left(s), v));
}

void sink_unsigned(gob_sink *s, uint64_t v) {
    sink_add(s, gob_encode_unsigned_long_long(sink_pos(s), sink_left(s), v));
}

}  // namespace

// Values below 128 take a single byte. Larger values take a byte holding the negated byte count,
// followed by the value big-endian: 300 needs two bytes and becomes FE 01 2C, three bytes in all.
int gob_encode_unsigned_long_long(uint8_t *buf, size_t room, uint64_t value) {
    if (value < 0x80) {
        if (room >= 1) buf[0] = (uint8_t)value;
        return 1;
    }
    int nbytes = 0;
    for (uint64_t v = value; v != 0; v >>= 8) nbytes++;
    // Nothing is written unless all nbytes+1 bytes fit.
    if (room >= (size_t)nbytes + 1) {
        buf[0] = (uint8_t)(0x100 - nbytes);
        for (int i = 0; i < nbytes; i++) buf[nbytes - i] = (uint8_t)(value >> (8 * i));
    }
    return nbytes + 1;
}

int gob_encode_unsigned_int(uint8_t *buf, size_t room, uint32_t value) {
    return gob_encode_unsigned_long_long(buf, room, value);
}

int gob_encode_long_long(uint8_t *buf, size_t room, int64_t value) {
    // A non-negative v becomes v<<1 and a negative v becomes (~v<<1)|1, so 1 gives 2, -1 gives 1
    // and -2 gives 3.
    uint64_t u = value < 0 ? (~(uint64_t)value << 1) | 1 : (uint64_t)value << 1;
    return gob_encode_unsigned_long_long(buf, room, u);
}

int gob_encode_int(uint8_t *buf, size_t room, int32_t value) {
    return gob_encode_long_long(buf, room, value);
}

int gob_encode_boolean(uint8_t *buf, size_t room, int flag) {
    return gob_encode_unsigned_long_long(buf, room, flag ? 1 : 0);
}

int gob_encode_double(uint8_t *buf, size_t room, double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    // gob sends the byte-reversed bits so that small exponents stay short.
    uint64_t rev = 0;
    for (int i = 0; i < 8; i++) {
        rev = (rev << 8) | (bits & 0xff);
        bits >>= 8;
    }
    return gob_encode_unsigned_long_long(buf, room, rev);
}

int gob_encode_string(uint8_t *buf, size_t room, const char *text) {
    size_t len = text ? strlen(text) : 0;
    // The length prefix is measured with a NULL buffer first. The string is written only when the
    // prefix and the bytes both fit, and any room left after them is zeroed.
    int n = gob_encode_unsigned_long_long(nullptr, 0, len);
    size_t need = (size_t)n + len;
    if (room >= need) {
        gob_encode_unsigned_long_long(buf, room, len);
        if (len) memcpy(buf + n, text, len);
        if (room > need) memset(buf + need, 0, room - need);
    }
    return (int)need;
}

int gob_start_struct(uint8_t *, size_t) { return 0; }

// A 0 byte ends a struct's field list.
int gob_end_struct(uint8_t *buf, size_t room) {
    if (room >= 1) buf[0] = 0;
    return 1;
}

int gob_end_struct_type(uint8_t *buf, size_t room) { return gob_end_struct(buf, room); }

int gob_end_type_definition(uint8_t *buf, size_t room) { return gob_end_struct(buf, room); }

int gob_start_type_definition(uint8_t *buf, size_t room, int id, int kind) {
    // Field numbers of gob's wireType: ArrayT 1, SliceT 2, StructT 3, MapT 4.
    uint8_t field;
    switch (kind) {
        case GOB_KIND_ARRAY:
            field = 1;
            break;
        case GOB_KIND_SLICE:
            field = 2;
            break;
        case GOB_KIND_MAP:
            field = 4;
            break;
        default:
            field = 3;
            break;
    }
    gob_sink s = {buf, room, 0};
    // The type id is sent negated, gob's mark for a type definition, and is followed by the field
    // delta of the wireType member.
    sink_signed(&s, -(int64_t)id);
    sink_byte(&s, field);
    return (int)s.used;
}

int gob_encode_string_int_helper(uint8_t *buf, size_t room, const char *name, int id) {
    gob_sink s = {buf, room, 0};
    // Field deltas: the name is field 1 and the id follows it with delta 1, or with delta 2 when
    // no name was written. An empty name counts as absent, and an id of 0 is left out.
    bool named = name && name[0];
    if (named) {
        sink_byte(&s, 1);
        sink_string(&s, name);
    }
    if (id != 0) {
        sink_byte(&s, named ? 1 : 2);
        sink_signed(&s, id);
    }
    sink_byte(&s, 0);
    return (int)s.used;
}

int gob_encode_common_type(uint8_t *buf, size_t room, const char *name, int id) {
    return gob_encode_string_int_helper(buf, room, name, id);
}

int gob_encode_field_type(uint8_t *buf, size_t room, const char *name, int id) {
    return gob_encode_string_int_helper(buf, room, name, id);
}

int gob_start_struct_type(uint8_t *buf, size_t room, const char *name, int id) {
    gob_sink s = {buf, room, 0};
    // Writes delta 1 and the common part only; the fields and the end markers come from later
    // calls.
    sink_byte(&s, 1);
    sink_add(&s, gob_encode_common_type(sink_pos(&s), sink_left(&s), name, id));
    return (int)s.used;
}

int gob_encode_array_type(uint8_t *buf, size_t room, const char *name, int id, int elem_id,
                          int length) {
    gob_sink s = {buf, room, 0};
    sink_byte(&s, 1);
    sink_add(&s, gob_encode_common_type(sink_pos(&s), sink_left(&s), name, id));
    if (elem_id != 0) {
        sink_byte(&s, 1);
        sink_signed(&s, elem_id);
    }
    if (length != 0) {
        // Same delta rule as the id: length's delta is 2 when elem_id was left out. A slice passes
        // length 0, so it has no length field.
        sink_byte(&s, elem_id != 0 ? 1 : 2);
        sink_signed(&s, length);
    }
    sink_byte(&s, 0);
    return (int)s.used;
}

int gob_encode_slice_type(uint8_t *buf, size_t room, const char *name, int id, int elem_id) {
    return gob_encode_array_type(buf, room, name, id, elem_id, 0);
}

// An array or slice opens with its element count as an unsigned integer, and nothing marks its
// end.
int gob_start_array(uint8_t *buf, size_t room, uint32_t count) {
    gob_sink s = {buf, room, 0};
    sink_unsigned(&s, count);
    return (int)s.used;
}

int gob_start_slice(uint8_t *buf, size_t room, uint32_t count) {
    return gob_start_array(buf, room, count);
}

int gob_end_array(uint8_t *, size_t) { return 0; }

int gob_end_slice(uint8_t *, size_t) { return 0; }

// Accepts at most four value bytes, so a larger value or a buffer too short both give -1. On
// success size holds the bytes used: FE 01 2C gives size 3 and value 300.
int gob_get_int_and_size(const uint8_t *data, size_t length, int *size, uint32_t *value) {
    if (!data || length == 0) return -1;
    uint8_t first = data[0];
    if (first < 0x80) {
        *size = 1;
        *value = first;
        return 1;
    }
    int nbytes = 0x100 - first;
    if (nbytes > 4 || length < (size_t)nbytes + 1) return -1;
    uint32_t v = 0;
    for (int i = 1; i <= nbytes; i++) v = (v << 8) | data[i];
    *size = nbytes + 1;
    *value = v;
    return 1;
}
