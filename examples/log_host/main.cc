// A host program with the log plug-in: sets where the plug-in finds its
// service, makes it, registers it with the SDK, writes a line through it and
// flushes it to today's day file.
#include <syslog.h>

#include <zvacc/zvacc.h>
#include <zvlog/zv_log_plugin.h>
#include <zvlog/zv_log_service.h>

#include <cstdio>
#include <memory>

using namespace zvacc;

int main() {
    // The plug-in's own diagnostics go to the system log; a console host
    // shows them on stderr too.
    openlog("zvlog_host", LOG_PERROR | LOG_PID, LOG_USER);

    // What the service operator gives you, before the plug-in is made. Until
    // the policy hosts are set, every policy fetch fails at once saying so.
    // zvLogConfigSetHosts("", "", "https://logs.example.com");
    // zvLogNetSetCaFile("/etc/example/log-service-ca.pem");  // if not in the system's store
    if (auto e = zvSetApplicationInfo({"zvlog_host", "1.0", "com.example.loghost", "1"}))
        std::fprintf(stderr, "application info: %s\n", e->localizedDescription().c_str());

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
    // The service's log level (-1: no policy).
    std::printf("service log level: %lld\n", (long long)plugin->getLogLevel());
    AccPluginManager::shared().setLogPlugin(nullptr);
    return 0;
}
