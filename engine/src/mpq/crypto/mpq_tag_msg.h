// mpq_tag_msg: the handshake message of gQUIC (CHLO, REJ, SREJ, SHLO and the
// SCFG inside a reply): a message tag, an entry table of (tag, end offset)
// in ascending tag order, then the values back to back; little-endian.
// The writer builds a message into the caller's buffer; the parser checks
// the layout and hands each value to the caller's handler. Used by the client
// handshake and by the test peer. Plain functions over caller buffers: any
// thread. Format: docs/handshake.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpq/engine/mpq_settings.h"  // MPQ_TAG

// A three-letter tag is followed by a zero byte; CRT by 0xFF.
#define MPQ_TAG3(a, b, c) MPQ_TAG(a, b, c, 0)

#define TAG_CHLO MPQ_TAG('C', 'H', 'L', 'O')
#define TAG_REJ MPQ_TAG3('R', 'E', 'J')
#define TAG_SREJ MPQ_TAG('S', 'R', 'E', 'J')
#define TAG_SHLO MPQ_TAG('S', 'H', 'L', 'O')
#define TAG_SCFG MPQ_TAG('S', 'C', 'F', 'G')

#define TAG_PAD MPQ_TAG3('P', 'A', 'D')
#define TAG_SNI MPQ_TAG3('S', 'N', 'I')
#define TAG_STK MPQ_TAG3('S', 'T', 'K')
#define TAG_SNO MPQ_TAG3('S', 'N', 'O')
#define TAG_VER MPQ_TAG3('V', 'E', 'R')
#define TAG_CCS MPQ_TAG3('C', 'C', 'S')
#define TAG_CRT MPQ_TAG('C', 'R', 'T', 0xFF)
#define TAG_NENC MPQ_TAG('N', 'E', 'N', 'C')
#define TAG_NONC MPQ_TAG('N', 'O', 'N', 'C')
#define TAG_AEAD MPQ_TAG('A', 'E', 'A', 'D')
#define TAG_UAID MPQ_TAG('U', 'A', 'I', 'D')
#define TAG_SCID MPQ_TAG('S', 'C', 'I', 'D')
#define TAG_TCID MPQ_TAG('T', 'C', 'I', 'D')
#define TAG_PDMD MPQ_TAG('P', 'D', 'M', 'D')
#define TAG_MODE MPQ_TAG('M', 'O', 'D', 'E')
#define TAG_PNON MPQ_TAG('P', 'N', 'O', 'N')
#define TAG_SMHL MPQ_TAG('S', 'M', 'H', 'L')
#define TAG_ICSL MPQ_TAG('I', 'C', 'S', 'L')
#define TAG_PUBS MPQ_TAG('P', 'U', 'B', 'S')
#define TAG_MIDS MPQ_TAG('M', 'I', 'D', 'S')
#define TAG_SCLS MPQ_TAG('S', 'C', 'L', 'S')
#define TAG_KEXS MPQ_TAG('K', 'E', 'X', 'S')
#define TAG_XLCT MPQ_TAG('X', 'L', 'C', 'T')
#define TAG_CSCT MPQ_TAG('C', 'S', 'C', 'T')
#define TAG_COPT MPQ_TAG('C', 'O', 'P', 'T')
#define TAG_CCRT MPQ_TAG('C', 'C', 'R', 'T')
#define TAG_CFCW MPQ_TAG('C', 'F', 'C', 'W')
#define TAG_SFCW MPQ_TAG('S', 'F', 'C', 'W')
#define TAG_PROF MPQ_TAG('P', 'R', 'O', 'F')
#define TAG_OBIT MPQ_TAG('O', 'B', 'I', 'T')
#define TAG_SRST MPQ_TAG('S', 'R', 'S', 'T')
#define TAG_IRTT MPQ_TAG('I', 'R', 'T', 'T')
#define TAG_RCID MPQ_TAG('R', 'C', 'I', 'D')
#define TAG_STTL MPQ_TAG('S', 'T', 'T', 'L')
#define TAG_EXPY MPQ_TAG('E', 'X', 'P', 'Y')
#define TAG_NSTP MPQ_TAG('N', 'S', 'T', 'P')
#define TAG_C255 MPQ_TAG('C', '2', '5', '5')

// Results of reading a handshake message.
enum mpq_hs_result {
    DATA_NOT_ENOUGH = -2,
    HS_ERROR = -1,
    HS_SHLO = 0,  // parsed (and, for a reply, processed)
    HS_1RTT = 1,
    HS_SREJ = 2,
};
// Name of a result as the log prints it; "<unknown>" for other values.
const char *mpq_hs_result2str(int result);

#define MPQ_TAG_MSG_HEADER_SZ 8
#define MPQ_TAG_MSG_ENTRY_SZ 8

// Bytes of a message with n entries whose values total value_len.
static inline size_t mpq_tag_msg_size(unsigned n, size_t value_len) {
    return MPQ_TAG_MSG_HEADER_SZ + (size_t)n * MPQ_TAG_MSG_ENTRY_SZ + value_len;
}

// Writes one message in place. The caller announces the entry count, then
// adds exactly that many entries in ascending tag order (a programming error
// otherwise, asserted).
struct mpq_tag_writer {
    unsigned char *buf;
    size_t size;
    unsigned n_entries;
    unsigned n_written;
    uint32_t last_tag;
    size_t values_off;  // start of the value area
    size_t value_len;   // bytes of values written so far
    int failed;
};

// 0, or -1 when the header and entry table do not fit.
int mpq_tag_writer_begin(struct mpq_tag_writer *w, unsigned char *buf, size_t size,
                         uint32_t msg_tag, unsigned n_entries);
// Adds one entry; 0, or -1 when the value does not fit or the order or count
// is broken (the writer then stays failed).
int mpq_tag_writer_add(struct mpq_tag_writer *w, uint32_t tag, const void *value, size_t len);
int mpq_tag_writer_add_u32(struct mpq_tag_writer *w, uint32_t tag, uint32_t value);
int mpq_tag_writer_add_u64(struct mpq_tag_writer *w, uint32_t tag, uint64_t value);
// The message length, or -1 when an add failed or entries are missing.
long mpq_tag_writer_end(struct mpq_tag_writer *w);

// Called for each entry in order; 0 to go on, non-zero fails the message.
typedef int (*mpq_tag_handler_f)(void *ctx, uint32_t msg_tag, uint32_t tag,
                                 const unsigned char *value, size_t len);

// Parses the message at the start of buf. msg_tags lists the message tags
// the caller accepts. HS_SHLO (parsed) with *msg_tag and *msg_len set,
// DATA_NOT_ENOUGH while the message may still be completed by more bytes, or
// HS_ERROR: an unaccepted message tag, no entries, end offsets going down, or
// a handler failure. Bytes after the message are not examined.
int mpq_parse_tag_msg(const unsigned char *buf, size_t len, const uint32_t *msg_tags,
                      size_t n_msg_tags, mpq_tag_handler_f handler, void *ctx, uint32_t *msg_tag,
                      size_t *msg_len);

// The 32-bit and 64-bit little-endian numbers of values.
uint32_t mpq_tag_get_u32(const unsigned char *p);
uint64_t mpq_tag_get_u64(const unsigned char *p);
