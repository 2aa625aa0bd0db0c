// A host program with the log plug-in: makes it, registers it with the SDK,
// writes a line through it and flushes it to today's day file.
#include <zvacc/zvacc.h>
#include <zvlog/zv_log_plugin.h>

#include <cstdio>
#include <memory>

using namespace zvacc;

int main() {
    // SOCKS5 mode: the app writes and uploads its own day files.
    auto setting = ZvLogSetting::socks5("my-data-key", "my-device-id", /*consoleEnabled=*/false,
                                        /*justAutoUploadInWiFi=*/true);
    auto plugin = std::make_shared<LogPlugin>(setting);
    // From here on every SDK log line goes to the plug-in; registering it also
    // starts one upload attempt, which needs the service's upload policy.
    AccPluginManager::shared().setLogPlugin(plugin);
    plugin->writeLogWithMessage("example host: plug-in registered");
    plugin->flushLogCacheToFile();
    std::printf("log line written\n");
    AccPluginManager::shared().setLogPlugin(nullptr);
    return 0;
}
