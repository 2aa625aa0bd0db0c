// zv_gob: writer of Go's gob encoding (integers, booleans, doubles, strings,
// struct values and struct/array/slice/map type definitions) and a reader of
// gob unsigned numbers. The access node speaks gob on the control stream and
// in the PATH_INFO frame body; the layout of those messages is fixed by their
// builders, so each writer appends exactly one element.
//
// Writers take (position in the caller's buffer, room left there) and return
// the bytes the element needs. They never write past the room: an element that
// does not fit is not written at all, and its size is still returned, so the
// caller compares its running total with its buffer size after every element.
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Built-in type ids of gob used by the system's messages.
enum {
    GOB_TYPE_BOOL = 1,
    GOB_TYPE_UINT = 3,
    GOB_TYPE_STRING = 6,
};

// Fixed type ids of the system's own types.
enum {
    GOB_TYPE_REQUEST = 64,
    GOB_TYPE_AUTH_ARGS = 65,
    GOB_TYPE_HEARTBEAT_ARGS = 66,
    GOB_TYPE_PATH_INFO_FRAME = 67,
    GOB_TYPE_LOOKUP_ARGS = 68,
};

// Kind codes of gob_start_type_definition; any other value means struct.
enum {
    GOB_KIND_ARRAY = 17,
    GOB_KIND_SLICE = 19,
    GOB_KIND_STRUCT = 20,
    GOB_KIND_MAP = 23,
};

// Element writers.
int gob_encode_unsigned_long_long(uint8_t *buf, size_t room, uint64_t value);
int gob_encode_unsigned_int(uint8_t *buf, size_t room, uint32_t value);
int gob_encode_long_long(uint8_t *buf, size_t room, int64_t value);
int gob_encode_int(uint8_t *buf, size_t room, int32_t value);
int gob_encode_boolean(uint8_t *buf, size_t room, int flag);
int gob_encode_double(uint8_t *buf, size_t room, double x);
// Length then bytes (no NUL); the room after the text is zeroed. NULL is "".
int gob_encode_string(uint8_t *buf, size_t room, const char *text);

// Struct values: nothing to start, one 00 (field delta 0) to end.
int gob_start_struct(uint8_t *buf, size_t room);
int gob_end_struct(uint8_t *buf, size_t room);

// Type definitions. A definition message is: -id, wireType field of the kind,
// the type's body, then gob_end_struct_type and gob_end_type_definition.
int gob_start_type_definition(uint8_t *buf, size_t room, int id, int kind);
int gob_start_struct_type(uint8_t *buf, size_t room, const char *name, int id);
int gob_end_struct_type(uint8_t *buf, size_t room);
int gob_end_type_definition(uint8_t *buf, size_t room);
// CommonType / fieldType: [01 name] [delta id] 00; an empty or NULL name and
// an id of 0 are left out.
int gob_encode_string_int_helper(uint8_t *buf, size_t room, const char *name, int id);
int gob_encode_common_type(uint8_t *buf, size_t room, const char *name, int id);
int gob_encode_field_type(uint8_t *buf, size_t room, const char *name, int id);
int gob_encode_array_type(uint8_t *buf, size_t room, const char *name, int id, int elem_id,
                          int length);
int gob_encode_slice_type(uint8_t *buf, size_t room, const char *name, int id, int elem_id);

// Array and slice values: the element count, then the elements.
int gob_start_array(uint8_t *buf, size_t room, uint32_t count);
int gob_start_slice(uint8_t *buf, size_t room, uint32_t count);
int gob_end_array(uint8_t *buf, size_t room);
int gob_end_slice(uint8_t *buf, size_t room);

// Reads one gob unsigned number of at most 4 value bytes from data[0..length).
// 1 with *size (bytes taken) and *value set; -1 when the number is cut short,
// wider than 4 bytes or length is 0.
int gob_get_int_and_size(const uint8_t *data, size_t length, int *size, uint32_t *value);
