/*
 * Keeps the printable name of each frame type, indexed by type number, with a "QUIC_FRAME_" prefix
 * that the formatters skip, and turns a type bit mask into space-separated names.
 */
#include "mpq/wire/mpq_frame_types.h"

#include <cstring>

#include "mpq/support/mpq_logger.h"

static_assert(BQUIC_FRAME_REGEN_MASK == 0x060C0204, "regenerable frame mask");

// In enumeration order.
#define NAME(t) "QUIC_FRAME_" #t

// Both formatters index this table by bit position, so its order must match the enumeration.
const char *const frame_type_2_str[N_QUIC_FRAMES] = {
    NAME(INVALID),
    NAME(STREAM),
    NAME(ACK),
    NAME(PADDING),
    NAME(RST_STREAM),
    NAME(CONNECTION_CLOSE),
    NAME(GOAWAY),
    NAME(WINDOW_UPDATE),
    NAME(BLOCKED),
    NAME(STOP_WAITING),
    NAME(PING),
    NAME(MAX_DATA),
    NAME(MAX_STREAM_DATA),
    NAME(MAX_STREAMS),
    NAME(STREAM_BLOCKED),
    NAME(STREAMS_BLOCKED),
    NAME(NEW_CONNECTION_ID),
    NAME(STOP_SENDING),
    NAME(PATH_CHALLENGE),
    NAME(PATH_RESPONSE),
    NAME(CRYPTO),
    NAME(RETIRE_CONNECTION_ID),
    NAME(NEW_TOKEN),
    NAME(HANDSHAKE_DONE),
    NAME(ACK_FREQUENCY),
    NAME(TIMESTAMP),
    NAME(DATAGRAM),
    NAME(CLOSE_PATH),
    NAME(PATHS),
    NAME(PATH_INFO),
};

#define PREFIX_LEN (sizeof("QUIC_FRAME_") - 1)

size_t mpq_frame_types_to_str(char *buf, size_t bufsz, unsigned mask) {
    size_t off = 0;
    if (bufsz) buf[0] = 0;
    for (unsigned t = 0; t < N_QUIC_FRAMES; ++t) {
        if (!(mask & (1u << t))) continue;
        const char *name = frame_type_2_str[t] + PREFIX_LEN;
        // The length includes the separating space for every name after the first.
        size_t len = strlen(name) + (off > 0);
        // Needs room for the name, its separator and the NUL. The first name that does not fit
        // logs a warning and ends the list, keeping the names already written. Example: bits 1 and
        // 2 give "STREAM ACK" and a return of 10.
        if (off + len + 1 > bufsz) {
            MPQ_LOG1(MPQLM_NONE, MPQ_LOG_WARN, "not enough room for all frame types");
            break;
        }
        if (off > 0) buf[off++] = ' ';
        memcpy(buf + off, name, strlen(name) + 1);
        off += strlen(name);
    }
    return off;
}
