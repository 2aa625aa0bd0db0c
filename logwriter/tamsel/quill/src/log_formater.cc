/*
 * Turns one record into one text line appended at a PtrBuffer's position: a bracketed header from
 * the record's info, then the body cut to fit the room left, then a line feed when the body does
 * not end in one. With 5120 bytes of room or less, the record is dropped and counted, and a short
 * error line carrying the running counts is written instead when 128 bytes are left.
 */
#include "tamsel/quill/src/log_formater.h"

#include <cstdio>
#include <cstring>
#include <ctime>

static const char* const kLevelLetters[] = {"V", "D", "I", "W", "E", "F"};

const char* log_level_letter(int level) {
    // Levels outside the range give "?" rather than indexing past the six letters of the table.
    if (level < kLevelVerbose || level > kLevelFatal) return "?";
    return kLevelLetters[level];
}

void log_format_time(const struct timeval& tv, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    // Time 0 stands for a record without a time: the time field prints as "[]".
    if (tv.tv_sec == 0) return;
    time_t sec = tv.tv_sec;
    struct tm tm;
    localtime_r(&sec, &tm);
    // The UTC offset is printed in hours with one decimal (a 5:30 offset gives +5.5), and
    // microseconds are cut to milliseconds.
    snprintf(out, size, "%d-%02d-%02d %+.1f %02d:%02d:%02d.%.3d", 1900 + tm.tm_year, 1 + tm.tm_mon,
             tm.tm_mday, tm.tm_gmtoff / 3600.0, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(tv.tv_usec / 1000));
}

// Formatter errors are process-wide and unguarded, as they only feed the
// next error line.
static int g_error_count = 0;
static int g_error_size = 0;

void log_formater(const QuillerInfo_t* info, const char* logbody, PtrBuffer& log) {
    static const char kNullBody[] = "error!! NULL==_logbody";
    // The test is on the buffer's length, e.g. MaxLength 16384 and Length 11300 gives 16384 <=
    // 16420, so the record is not written.
    if (log.MaxLength() <= log.Length() + 5 * 1024) {
        ++g_error_count;
        size_t body_len = logbody ? strnlen(logbody, 1024 * 1024) : 0;
        g_error_size = static_cast<int>(body_len);
        // Without 128 bytes the counters are kept, so a later error line reports every record
        // dropped since the last one written.
        if (log.MaxLength() >= log.Length() + 128) {
            char text[128];
            int n = snprintf(text, sizeof(text), "[F]log_size <= 5*1024, err(%d, %d)\n",
                             g_error_count, g_error_size);
            if (n > 0)
                log.Write(text, static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
            g_error_count = 0;
            g_error_size = 0;
        }
        return;
    }

    if (info) {
        char time_text[64];
        log_format_time(info->timeval, time_text, sizeof(time_text));
        // A null body is shown as Fatal whatever the record's level, and its text is kNullBody.
        const char* letter = logbody ? log_level_letter(info->level) : "F";
        const char* file = ExtractFileName(info->filename);
        char head[1024];
        int n =
            snprintf(head, sizeof(head), "[%s][%s][%jd, %jd%s][%s][%s:%d, %s][", letter, time_text,
                     static_cast<intmax_t>(info->pid), static_cast<intmax_t>(info->tid),
                     info->tid == info->maintid ? "*" : "", info->tag ? info->tag : "", file,
                     info->line, info->func_name ? info->func_name : "");
        if (n > 0) log.Write(head, static_cast<size_t>(n) < sizeof(head) ? n : sizeof(head) - 1);
    }

    const char* body = logbody ? logbody : kNullBody;
    size_t room = log.MaxLength() - static_cast<size_t>(log.Pos());
    // 130 bytes stay free behind the body, and the body is capped at 65535 bytes; e.g. 16184 bytes
    // of room give a limit of 16054.
    size_t body_len = room > 130 ? room - 130 : 0;
    if (body_len > 0xFFFF) body_len = 0xFFFF;
    body_len = strnlen(body, body_len);
    log.Write(body, body_len);
    const char* written = static_cast<const char*>(log.Ptr());
    // Reads the last byte before the position; a body that already ends in '\n' gets no second
    // one.
    if (log.Pos() == 0 || written[log.Pos() - 1] != '\n') log.Write("\n", 1);
}
