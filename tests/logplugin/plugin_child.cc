// A second process for the log plug-in's tests: a LogPlugin that writes
// numbered lines ("n=<k>") on command, read one per line from stdin:
//   w <count>  write count lines (a flush every 50, none after the last);
//              answers "ok <next number>"
//   c          keep writing on a thread of its own until q; answers "ok"
//              once the first 200 lines are flushed
//   u          start an upload (the policy names the URL given)
//   q          stop writing, flush, answer "ok <next number>" and exit
//   plugin_child <socks|app|ext> <group id> <first number> <CA file> <URL>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "logplugin/Models/zv_log_config.h"
#include "logplugin/Network/zv_http_manager.h"
#include "zvlog/zv_log_plugin.h"

using namespace zvacc;

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: plugin_child <socks|app|ext> <group> <first> <CA file> <URL>\n");
        return 2;
    }
    std::string role = argv[1], group = argv[2], url = argv[5];
    std::atomic<long> next{strtol(argv[3], nullptr, 10)};
    std::shared_ptr<ZvLogSetting> setting =
        role == "ext"   ? ZvLogSetting::vpnExtension(group, false)
        : role == "app" ? ZvLogSetting::vpnApp("k", "d", group, false)
                        : ZvLogSetting::socks5("k", "d", false, false);
    ZvSessionConfiguration cfg;
    cfg.caFile = argv[4];
    std::shared_ptr<ZvHttpManager> manager = ZvHttpManager::make(cfg);
    LogPlugin::Env env;
    env.fetch = [url](const std::string &, const std::string &) {
        ZvLogConfig c;
        c.reportLog = true;
        c.logLevel = 4;
        c.presignedUrl = url;
        c.expireTime = time(nullptr) + 3600;
        return ZvResult<ZvLogConfig>::ok(c);
    };
    env.client.manager = manager.get();
    auto plugin = std::make_shared<LogPlugin>(setting, std::weak_ptr<ZvUploadStatusListener>(), env);
    auto writeOne = [&] {
        plugin->writeLogWithMessage("n=" + std::to_string(next.load()));
        if (++next % 50 == 0) plugin->flushLogCacheToFile();
    };
    std::atomic<bool> stop{false};
    std::thread writer;
    char line[64];
    while (fgets(line, sizeof(line), stdin)) {
        if (line[0] == 'w') {
            long n = strtol(line + 1, nullptr, 10);
            for (long i = 0; i < n; i++) writeOne();
            printf("ok %ld\n", next.load());
        } else if (line[0] == 'c') {
            for (int i = 0; i < 200; i++) writeOne();
            plugin->flushLogCacheToFile();
            writer = std::thread([&] {
                while (!stop.load()) writeOne();
            });
            printf("ok\n");
        } else if (line[0] == 'u') {
            plugin->uploadLogFile();
            printf("ok\n");
        } else if (line[0] == 'q') {
            break;
        }
        fflush(stdout);
    }
    stop = true;
    if (writer.joinable()) writer.join();
    plugin->flushLogCacheToFile();
    printf("ok %ld\n", next.load());
    fflush(stdout);
    plugin.reset();
    return 0;
}
