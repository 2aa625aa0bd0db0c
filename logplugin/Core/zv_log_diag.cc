/*
 * Sends plug-in diagnostic lines to the system log and, when one is installed, to a test sink. It
 * also renders reply bodies and errors as length-only text.
 */
#include "logplugin/Core/zv_log_diag.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/zv_lw_syslog.h"

namespace zvacc {

static std::mutex g_sink_mu;
// Never destroyed: work still queued when the process exits may use it.
static ZvLogDiagSink &g_sink = *new ZvLogDiagSink();

void zvLogDiagSetSink(ZvLogDiagSink sink) {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    g_sink = std::move(sink);
}

void zvLogPluginLine(const std::string &line) {
    // Syslog is written before the lock is taken. The sink runs while the mutex is held, so a sink
    // must not call back into these functions.
    zv_lw::SystemLog(zv_lw::LogType::kDefault, "ZvLogPlugin", line.c_str());
    std::lock_guard<std::mutex> lock(g_sink_mu);
    if (g_sink) g_sink(line);
}

void zvLogDiag(const char *file, int line, const std::string &text) {
    // Keeps the part after the last '/': "/a/b/c.cc" gives "c.cc".
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    zvLogPluginLine("ZvLogPlugin:" + std::string(base) + ":" + std::to_string(line) + ": " + text);
}

std::string zvLogBodyText(const std::string *body) {
    if (!body) return "nil";
    return "<" + std::to_string(body->size()) + " bytes>";
}

std::string zvLogErrorText(const std::optional<ZvError> &error) {
    if (!error) return "nil";
    std::string desc = error->localizedDescription();
    constexpr std::string_view kBody = "conten:";
    // "conten:xyz" becomes "conten:<3 bytes>"; other descriptions pass through whole.
    if (desc.compare(0, kBody.size(), kBody) == 0) {
        std::string body = desc.substr(kBody.size());
        desc = std::string(kBody) + zvLogBodyText(&body);
    }
    return "Error Domain=" + error->domain() + " Code=" + std::to_string(error->code()) + " \"" +
           desc + "\"";
}

}  // namespace zvacc
