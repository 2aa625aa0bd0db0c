// Engine logger: one level per module, one output callback, lines of at most
// 8191 bytes ending in a newline. Any thread may log while another changes the
// levels (atomics) or installs another output (mpq_logger_init: it returns
// once no line is being written to the output it replaced).
//
// Log sites test the module's level before formatting: use the macros below,
// never call the mpq_logger_log* writers without the level test.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "mpq/wire/mpq_cid.h"

enum mpq_log_level : unsigned {
    MPQ_LOG_EMERG = 0,
    MPQ_LOG_ALERT,
    MPQ_LOG_CRIT,
    MPQ_LOG_ERROR,
    MPQ_LOG_WARN,
    MPQ_LOG_NOTICE,
    MPQ_LOG_INFO,
    MPQ_LOG_DEBUG,
};

enum mpq_logger_module : unsigned {
    MPQLM_NONE = 0,      // "": logs with function name and line
    MPQLM_LOGGER,        // "logger"
    MPQLM_EVENT,         // "event"
    MPQLM_ENGINE,        // "engine"
    MPQLM_CONN,          // "conn"
    MPQLM_STREAM,        // "stream"
    MPQLM_PARSE,         // "parse"
    MPQLM_CFCW,          // "cfcw"
    MPQLM_SFCW,          // "sfcw"
    MPQLM_SENDCTL,       // "sendctl"
    MPQLM_ALARMSET,      // "alarmset"
    MPQLM_CRYPTO,        // "crypto"
    MPQLM_HANDSHAKE,     // "handshake"
    MPQLM_HSK_ADAPTER,   // "hsk-adapter"
    MPQLM_BBR,           // "bbr"
    MPQLM_CUBIC,         // "cubic"
    MPQLM_ADAPTIVE_CC,   // "adaptive-cc"
    MPQLM_HEADERS,       // "headers"
    MPQLM_FRAME_WRITER,  // "frame-writer"
    MPQLM_FRAME_READER,  // "frame-reader"
    MPQLM_MINI_CONN,     // "mini-conn"
    MPQLM_TOKGEN,        // "tokgen"
    MPQLM_ENG_HIST,      // "eng-hist"
    MPQLM_SPI,           // "spi"
    MPQLM_HPI,           // "hpi"
    MPQLM_DI,            // "di"
    MPQLM_PRQ,           // "prq"
    MPQLM_PACER,         // "pacer"
    MPQLM_HTTP1X,        // "http1x"
    MPQLM_QLOG,          // "qlog"
    MPQLM_TRAPA,         // "trapa"
    MPQLM_PURGA,         // "purga"
    MPQLM_HCSI_READER,   // "hcsi-reader"
    MPQLM_HCSO_WRITER,   // "hcso-writer"
    MPQLM_QENC_HDL,      // "qenc-hdl"
    MPQLM_QDEC_HDL,      // "qdec-hdl"
    MPQLM_QPACK_ENC,     // "qpack-enc"
    MPQLM_QPACK_DEC,     // "qpack-dec"
    MPQLM_PRIO,          // "prio"
    MPQLM_BW_SAMPLER,    // "bw-sampler"
    MPQLM_PACKET_RESIZE, // "packet-resize"
    MPQLM_CONN_STATS,    // "conn-stats"
    MPQLM_SOCKS5,        // "socks5": SOCKS5 server, message loops
    MPQLM_ZVQUIC,        // "zvquic": engine client, control session, utilities
    MPQLM_PATH_M,        // "path_m": paths, service ports, address table
    N_MPQ_LOGGER_MODULES
};

// Output record: log_buf gets the finished, NUL-terminated line and its
// length without the NUL.
struct mpq_logger_if {
    int (*log_buf)(void *ctx, const char *buf, size_t len);
};

extern const char *const mpq_loglevel2str[8];
extern const char *const mpqlm_to_str[N_MPQ_LOGGER_MODULES];
// Read by the log sites; written through the setters below.
extern std::atomic<unsigned> mpq_log_levels[N_MPQ_LOGGER_MODULES];

extern const struct mpq_logger_if mpq_null_logger_if;
extern const struct mpq_logger_if mpq_file_logger_if;

// Installs the output (NULL: none), its context and the time-stamp style
// (0-5; another value keeps the current one). Returns once every line being
// written to the output it replaced is done, so the caller may then free
// that output's context. Must not be called from within a log output
// callback, nor while holding a lock that such a callback takes.
void mpq_logger_init(const struct mpq_logger_if *lif, void *ctx, unsigned style);
void mpq_log_to_fstream(void *stream /* FILE* */, unsigned style);
int mpq_str_to_log_level(const char *name);
int mpq_str_to_logger_module(const char *name);
int mpq_set_log_level(const char *name);
int mpq_logger_lopt(const char *text);
// One module's level; an unknown module is ignored.
void mpq_set_module_log_level(unsigned module, unsigned level);
// Every module's level at once, e.g. to put back levels saved before.
void mpq_get_log_levels(unsigned out[N_MPQ_LOGGER_MODULES]);
void mpq_put_log_levels(const unsigned in[N_MPQ_LOGGER_MODULES]);

void mpq_logger_log0(unsigned level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void mpq_logger_log1(unsigned level, unsigned module, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void mpq_logger_log2(unsigned level, unsigned module, const struct mpq_cid *cid,
                     const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void mpq_logger_log3(unsigned level, unsigned module, const struct mpq_cid *cid,
                     uint64_t stream_id, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Two hex digits per CID byte plus a NUL; buf holds 2 * MPQ_MAX_CID_LEN + 1.
char *mpq_cid2str(const struct mpq_cid *cid, char *buf);

#define MPQ_LOG_ENABLED(module, level) \
    (mpq_log_levels[(module)].load(std::memory_order_relaxed) >= (unsigned)(level))

// Module 0 and the core modules 42-44: function name and line in the prefix.
// The core modules are tested against their own level.
#define ZV_LOGM(module, level, ...)                                               \
    do {                                                                          \
        if (MPQ_LOG_ENABLED(module, level))                                       \
            mpq_logger_log0((level), __func__, __LINE__, __VA_ARGS__);            \
    } while (0)
#define ZV_LOG(level, ...) ZV_LOGM(MPQLM_NONE, level, __VA_ARGS__)

// QUIC modules: module name, optionally the connection and stream.
#define MPQ_LOG1(module, level, ...)                                              \
    do {                                                                          \
        if (MPQ_LOG_ENABLED(module, level))                                       \
            mpq_logger_log1((level), (module), __VA_ARGS__);                      \
    } while (0)
#define MPQ_LOG2(module, level, cid, ...)                                         \
    do {                                                                          \
        if (MPQ_LOG_ENABLED(module, level))                                       \
            mpq_logger_log2((level), (module), (cid), __VA_ARGS__);               \
    } while (0)
#define MPQ_LOG3(module, level, cid, stream_id, ...)                              \
    do {                                                                          \
        if (MPQ_LOG_ENABLED(module, level))                                       \
            mpq_logger_log3((level), (module), (cid), (stream_id), __VA_ARGS__);  \
    } while (0)
