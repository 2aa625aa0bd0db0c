// zv_log_diag: the plug-in's system-log lines. Diagnostics read
// "ZvLogPlugin:<file>:<line>: <text>"; flow lines are given whole and begin
// "ZvLogPlugin". Both go to syslog; a test may install a sink that sees every
// line as well. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"

namespace zvacc {

using ZvLogDiagSink = std::function<void(const std::string &line)>;
// Replaces the extra sink (empty: none). Lines already being written finish first.
void zvLogDiagSetSink(ZvLogDiagSink sink);

void zvLogDiag(const char *file, int line, const std::string &text);
void zvLogPluginLine(const std::string &line);

// A reply body or content text as it may appear in a line: its length only,
// since a body can carry a presigned URL or the data key.
std::string zvLogBodyText(const std::string *body);
// An error for a line: domain, code and description, where a description
// holding a reply body ("conten:...") gives its length instead. "nil" for none.
std::string zvLogErrorText(const std::optional<ZvError> &error);

}  // namespace zvacc

#define ZV_LOG_DIAG(text) ::zvacc::zvLogDiag(__FILE__, __LINE__, (text))
