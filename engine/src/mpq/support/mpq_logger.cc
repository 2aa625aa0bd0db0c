#include "mpq/support/mpq_logger.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <thread>

const char *const mpq_loglevel2str[8] = {
    "EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG",
};

static const char *const level_names_in[8] = {
    "emerg", "alert", "crit", "error", "warn", "notice", "info", "debug",
};

const char *const mpqlm_to_str[N_MPQ_LOGGER_MODULES] = {
    "",          "logger",      "event",       "engine",        "conn",
    "stream",    "parse",       "cfcw",        "sfcw",          "sendctl",
    "alarmset",  "crypto",      "handshake",   "hsk-adapter",   "bbr",
    "cubic",     "adaptive-cc", "headers",     "frame-writer",  "frame-reader",
    "mini-conn", "tokgen",      "eng-hist",    "spi",           "hpi",
    "di",        "prq",         "pacer",       "http1x",        "qlog",
    "trapa",     "purga",       "hcsi-reader", "hcso-writer",   "qenc-hdl",
    "qdec-hdl",  "qpack-enc",   "qpack-dec",   "prio",          "bw-sampler",
    "packet-resize", "conn-stats", "socks5",   "zvquic",        "path_m",
};

// Module 0 starts at INFO, every other module at WARN.
std::atomic<unsigned> mpq_log_levels[N_MPQ_LOGGER_MODULES] = {
    MPQ_LOG_INFO, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
    MPQ_LOG_WARN, MPQ_LOG_WARN, MPQ_LOG_WARN,
};

static int null_log_buf(void *, const char *, size_t) { return 0; }

static int file_log_buf(void *ctx, const char *buf, size_t len) {
    return (int)fwrite(buf, 1, len, static_cast<FILE *>(ctx));
}

const struct mpq_logger_if mpq_null_logger_if = {null_log_buf};
const struct mpq_logger_if mpq_file_logger_if = {file_log_buf};

enum { LINE_BUF = 8192, TRUNC_ROOM = 40 };

// The installed output. Writers take a reference to the current record for
// a whole line; an install publishes the other of two records and waits
// until no writer may still hold the one it replaced, which the next
// install then reuses. Writers count themselves in one of two slots, chosen
// by the install generation, so a steady stream of new lines cannot keep an
// install waiting: it waits for each slot in turn while new writers enter
// the other one.
namespace {
struct logger_record {
    const struct mpq_logger_if *lif;
    void *ctx;
    unsigned style;
};

logger_record g_records[2] = {{&mpq_null_logger_if, nullptr, 0}, {&mpq_null_logger_if, nullptr, 0}};
std::atomic<const logger_record *> g_current{&g_records[0]};
std::atomic<unsigned> g_generation{0};
std::atomic<unsigned> g_writers[2];
std::mutex g_install_mutex;       // one install at a time
thread_local unsigned t_held[2];  // this thread's own references, per slot

class record_ref {
  public:
    record_ref() : slot_(g_generation.load() & 1) {
        g_writers[slot_].fetch_add(1);
        ++t_held[slot_];
        rec_ = g_current.load();
    }
    ~record_ref() {
        --t_held[slot_];
        g_writers[slot_].fetch_sub(1, std::memory_order_release);
    }
    record_ref(const record_ref &) = delete;
    record_ref &operator=(const record_ref &) = delete;
    const logger_record *operator->() const { return rec_; }

  private:
    unsigned slot_;
    const logger_record *rec_;
};

// Every writer that may hold a record published before this call is done;
// references this thread holds itself (an install from within an output)
// are not waited for.
void wait_for_writers() {
    for (int i = 0; i < 2; ++i) {
        const unsigned slot = g_generation.fetch_add(1) & 1;
        while (g_writers[slot].load(std::memory_order_acquire) != t_held[slot])
            std::this_thread::yield();
    }
}
}  // namespace

void mpq_logger_init(const struct mpq_logger_if *lif, void *ctx, unsigned style) {
    {
        std::lock_guard<std::mutex> lock(g_install_mutex);
        const logger_record *old = g_current.load();
        // The spare record: no writer holds it since the last install waited.
        logger_record *next = old == &g_records[0] ? &g_records[1] : &g_records[0];
        next->lif = lif ? lif : &mpq_null_logger_if;
        next->ctx = ctx;
        next->style = style < 6 ? style : old->style;
        g_current.store(next);
        wait_for_writers();
    }
    MPQ_LOG1(MPQLM_LOGGER, MPQ_LOG_DEBUG, "%s called", "mpq_logger_init");
}

void mpq_log_to_fstream(void *stream, unsigned style) {
    mpq_logger_init(&mpq_file_logger_if, stream, style);
}

int mpq_str_to_log_level(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < 8; ++i)
        if (strcasecmp(name, level_names_in[i]) == 0) return i;
    return -1;
}

int mpq_str_to_logger_module(const char *name) {
    if (!name) return -1;
    for (unsigned i = 0; i < N_MPQ_LOGGER_MODULES; ++i)
        if (strcasecmp(name, mpqlm_to_str[i]) == 0) return (int)i;
    return -1;
}

int mpq_set_log_level(const char *name) {
    int level = mpq_str_to_log_level(name);
    if (level < 0) return -1;
    for (std::atomic<unsigned> &l : mpq_log_levels)
        l.store((unsigned)level, std::memory_order_relaxed);
    return 0;
}

void mpq_set_module_log_level(unsigned module, unsigned level) {
    if (module < N_MPQ_LOGGER_MODULES)
        mpq_log_levels[module].store(level, std::memory_order_relaxed);
}

void mpq_get_log_levels(unsigned out[N_MPQ_LOGGER_MODULES]) {
    for (unsigned m = 0; m < N_MPQ_LOGGER_MODULES; ++m)
        out[m] = mpq_log_levels[m].load(std::memory_order_relaxed);
}

void mpq_put_log_levels(const unsigned in[N_MPQ_LOGGER_MODULES]) {
    for (unsigned m = 0; m < N_MPQ_LOGGER_MODULES; ++m) mpq_set_module_log_level(m, in[m]);
}

int mpq_logger_lopt(const char *text) {
    if (!text) return -1;
    char *copy = strdup(text);
    if (!copy) return -1;
    int rc = 0;
    char *save = nullptr;
    for (char *piece = strtok_r(copy, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(piece, '=');
        if (!eq) {
            fprintf(stderr, "Invalid module specification `%s'\n", piece);
            rc = -1;
            break;
        }
        *eq = '\0';
        const char *level_text = eq + 1;
        int module = mpq_str_to_logger_module(piece);
        if (module < 0) {
            fprintf(stderr, "`%s' is not a valid module name\n", piece);
            rc = -1;
            break;
        }
        int level = mpq_str_to_log_level(level_text);
        if (level < 0) {
            fprintf(stderr, "`%s' is not a valid level\n", level_text);
            rc = -1;
            break;
        }
        mpq_set_module_log_level((unsigned)module, (unsigned)level);
        MPQ_LOG1(MPQLM_LOGGER, MPQ_LOG_INFO, "set %s to %s", piece, level_text);
    }
    free(copy);
    return rc;
}

char *mpq_cid2str(const struct mpq_cid *cid, char *buf) {
    static const char digits[] = "0123456789abcdef";
    if (!cid) {
        buf[0] = '\0';
        return buf;
    }
    unsigned len = cid->len <= MPQ_MAX_CID_LEN ? cid->len : MPQ_MAX_CID_LEN;
    char *p = buf;
    for (unsigned i = 0; i < len; ++i) {
        *p++ = digits[cid->idbuf[i] >> 4];
        *p++ = digits[cid->idbuf[i] & 0xF];
    }
    *p = '\0';
    return buf;
}

// Writes the time stamp of the style; the length, or -1.
static int write_timestamp(unsigned style, char *buf, size_t room) {
    struct timeval tv;
    struct tm tm;
    gettimeofday(&tv, nullptr);
    localtime_r(&tv.tv_sec, &tm);
    int ms = (int)(tv.tv_usec / 1000), us = (int)tv.tv_usec;
    switch (style) {
    case 1:
        return snprintf(buf, room, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    case 2:
        return snprintf(buf, room, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    case 3:
        return snprintf(buf, room, "%02d%02d/%02d%02d%02d.%06d ", tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    case 4:
        return snprintf(buf, room, "%02d:%02d:%02d.%06d ", tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    case 5:
        return snprintf(buf, room, "%04d-%02d-%02d %02d:%02d:%02d.%06d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
    default:
        return 0;
    }
}

// One line built in place on the writer's stack: time stamp (at
// construction), prefix, message, newline. Any step that does not fit drops
// the whole line. The output installed when the line starts gets it. errno
// is the caller's again once the line is gone.
namespace {
struct log_line {
    char buf[LINE_BUF];
    size_t len = 0;
    bool dropped = false;
    int saved_errno = errno;
    record_ref out;

    log_line() {
        if (out->style == 0) return;
        int n = write_timestamp(out->style, buf, sizeof(buf));
        if (n < 0 || (size_t)n >= sizeof(buf))
            dropped = true;
        else
            len = (size_t)n;
    }
    ~log_line() { errno = saved_errno; }

    __attribute__((format(printf, 2, 3))) void prefix(const char *fmt, ...) {
        if (dropped) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
        va_end(ap);
        if (n < 0 || (size_t)n >= sizeof(buf) - len)
            dropped = true;
        else
            len += (size_t)n;
    }

    // The message, then the newline and the output. A message too long for
    // the buffer keeps its head and ends with a marker naming the length it
    // needed.
    void body(const char *fmt, va_list ap) {
        if (dropped) return;
        size_t room = sizeof(buf) - len;
        int n = vsnprintf(buf + len, room, fmt, ap);
        if (n < 0) return;
        if ((size_t)n >= room) {
            if (room < TRUNC_ROOM) return;
            len = LINE_BUF - TRUNC_ROOM;
            int m = snprintf(buf + len, TRUNC_ROOM, "<truncated, need %d bytes>", n);
            len += (size_t)m < TRUNC_ROOM ? (size_t)m : TRUNC_ROOM - 1;
        } else {
            len += (size_t)n;
        }
        if (len + 2 > sizeof(buf)) return;
        buf[len++] = '\n';
        buf[len] = '\0';
        out->lif->log_buf(out->ctx, buf, len);
    }
};
}  // namespace

void mpq_logger_log0(unsigned level, const char *func, int line, const char *fmt, ...) {
    log_line l;
    if (func)
        l.prefix("[%s] %s:%d ", mpq_loglevel2str[level], func, line);
    else
        l.prefix("[%s] ", mpq_loglevel2str[level]);
    va_list ap;
    va_start(ap, fmt);
    l.body(fmt, ap);
    va_end(ap);
}

void mpq_logger_log1(unsigned level, unsigned module, const char *fmt, ...) {
    log_line l;
    l.prefix("[%s] %s: ", mpq_loglevel2str[level], mpqlm_to_str[module]);
    va_list ap;
    va_start(ap, fmt);
    l.body(fmt, ap);
    va_end(ap);
}

void mpq_logger_log2(unsigned level, unsigned module, const struct mpq_cid *cid, const char *fmt,
                     ...) {
    log_line l;
    char cidbuf[2 * MPQ_MAX_CID_LEN + 1];
    l.prefix("[%s] [QUIC:%s] %s: ", mpq_loglevel2str[level], mpq_cid2str(cid, cidbuf),
             mpqlm_to_str[module]);
    va_list ap;
    va_start(ap, fmt);
    l.body(fmt, ap);
    va_end(ap);
}

void mpq_logger_log3(unsigned level, unsigned module, const struct mpq_cid *cid,
                     uint64_t stream_id, const char *fmt, ...) {
    log_line l;
    char cidbuf[2 * MPQ_MAX_CID_LEN + 1];
    l.prefix("[%s] [QUIC:%s-%llu] %s: ", mpq_loglevel2str[level], mpq_cid2str(cid, cidbuf),
             (unsigned long long)stream_id, mpqlm_to_str[module]);
    va_list ap;
    va_start(ap, fmt);
    l.body(fmt, ap);
    va_end(ap);
}
