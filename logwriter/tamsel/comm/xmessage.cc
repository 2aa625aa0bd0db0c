/*
 * Builds free text in message_ by streaming, prepending, printf-style and type-safe formatting;
 * each call changes the text in place and returns the message for chaining. XScopeTracer checks
 * its level once, at construction. It then writes an opening record at once and, from its
 * destructor, a closing record with the elapsed milliseconds, both from one stored record
 * template.
 */
#include "tamsel/comm/xmessage.h"

#include <cstdio>

#include "tamsel/comm/time_utils.h"
#include "tamsel/comm/type_safe_format.h"

// Keeps a null pointer from reaching std::string, whose append and insert cannot take one.
static const char* TextOrNull(const char* text) { return text ? text : "(null)"; }

XMessage& XMessage::operator<<(const string_cast& value) {
    message_ += TextOrNull(value.str());
    return *this;
}

XMessage& XMessage::operator>>(const string_cast& value) {
    // Successive calls stack in reverse: >> "a" then >> "b" gives "ba".
    message_.insert(0, TextOrNull(value.str()));
    return *this;
}

XMessage& XMessage::operator()(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
    return *this;
}

XMessage& XMessage::VPrintf(const char* format, va_list args) {
    if (!format) {
        message_ += "(null)";
        return *this;
    }
    char text[4096];
    vsnprintf(text, sizeof(text), format, args);
    message_ += text;
    return *this;
}

void XMessage::DoTypeSafeFormat(const char* format, const string_cast** args) {
    // Unlike a record, a text has no level to raise: a fault writes what a
    // plain "%" would, and a missing or null argument "(null)".
    AppendTypeSafeFormat(message_, TextOrNull(format), args,
                         [this](TypeSafeFormatFault fault, char mode, int) {
                             if (fault == TypeSafeFormatFault::kUnknownMode) {
                                 message_ += '%';
                                 message_ += mode;
                             } else {
                                 message_ += "(null)";
                             }
                         });
}

XScopeTracer::XScopeTracer(TLogLevel level, const char* tag, const char* name, const char* file,
                           const char* func, int line, const char* text)
    : enabled_(quiller_IsEnabledFor(level)),
      info_(QuillerInfo_t::Make(level, tag, file, func, line)),
      name_(name ? name : "") {
    // The destructor checks the same flag, so the two records come as a pair or not at all, even
    // if the level changes meanwhile.
    if (!enabled_) return;
    start_ms_ = gettickcount();
    char head[4096];
    snprintf(head, sizeof(head), "-> %s %s", name_.c_str(), text ? text : "");
    Write(head);
}

XScopeTracer::~XScopeTracer() {
    if (!enabled_) return;
    char tail[4096];
    snprintf(tail, sizeof(tail), "<- %s +%ld, %s", name_.c_str(),
             static_cast<long>(gettickspan(start_ms_)), exit_text_.c_str());
    Write(tail);
}

void XScopeTracer::Write(const char* text) {
    // Copying leaves info_ as the unchanged template for both records; each copy gets the time of
    // its own write.
    QuillerInfo_t info = info_;
    info.timeval = tamsel::comm::wallclock_now();
    // A filter result of 0 or less drops this record.
    if (quiller_filter_t filter = quiller_GetFilter(); filter && filter(&info, text) <= 0) return;
    quiller_Write(&info, text);
}
