// The text line of one record: "[level][time][pid, tid*][tag][file:line, func][body\n".
// A record without a QuillerInfo_t gives the body and a line feed only.
#pragma once

#include "tamsel/comm/ptrbuffer.h"
#include "tamsel/comm/quiller/quiller.h"

// Appends one line at the buffer's position; needs more than 5120 bytes of
// room, else writes a short error line (when 128 bytes are left) instead.
void log_formater(const QuillerInfo_t* info, const char* logbody, PtrBuffer& log);

// Level letter; "?" for a level outside Verbose..Fatal.
const char* log_level_letter(int level);
// "%d-%02d-%02d %+.1f %02d:%02d:%02d.%.3d" in local time; "" for time 0.
void log_format_time(const struct timeval& tv, char* out, size_t size);
