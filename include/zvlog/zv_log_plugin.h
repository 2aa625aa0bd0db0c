// zv_log_plugin: LogPlugin, the entry object of the log plug-in. The host
// makes one from a ZvLogSetting and hands it to AccPluginManager; the SDK then
// sends it every log line, asks it for the service's log level, tells it when
// to flush and when it may upload. It keeps the last upload policy fetched
// and hands writing, uploading and sharing to its log client.
//
// Any thread. getLogLevel blocks its caller while a policy is fetched;
// uploadLogFile and shareLogFile return at once.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zvlog/zv_log_client.h"
#include "zvlog/zv_log_setting.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

class ZvLogConfigServer;
struct ZvLogConfig;

// Queued uploads keep a plug-in owned by a shared_ptr alive; one owned
// otherwise must outlive them.
class ZVACC_API LogPlugin : public AccLogPlugin, public std::enable_shared_from_this<LogPlugin> {
  public:
    // Seams for tests: the policy fetch, the clock, the upload queue and the client's.
    struct Env {
        std::function<ZvResult<ZvLogConfig>(const std::string &dataKey, const std::string &deviceId)>
            fetch;
        std::function<time_t()> now;
        ZvQueue *queue = nullptr;  // nullptr: the global queue
        ZvLogClient::Env client;
    };

    // Opens the log writer with the writer's default public key at this moment.
    LogPlugin(std::shared_ptr<const ZvLogSetting> setting,
              std::weak_ptr<ZvUploadStatusListener> uploadListener = {});
    LogPlugin(std::shared_ptr<const ZvLogSetting> setting,
              std::weak_ptr<ZvUploadStatusListener> uploadListener, Env env);
    ~LogPlugin() override;

    // A later setting changes only the fetch's data key and device id and the
    // Wi-Fi rule; the client keeps the folders, prefix, console flag and key.
    std::shared_ptr<const ZvLogSetting> setting() const;
    void setSetting(std::shared_ptr<const ZvLogSetting> setting);

    void shareLogFile(ZvShareDone completion);

    void upLoadLogCacheIfNeed() override;
    int64_t getLogLevel() override;
    void writeLogWithMessage(const std::string &message) override;
    void flushLogCacheToFile() override;
    void uploadLogFile() override;
    void checkConfigWithIsWifi(bool isWifi) override;

    ZvLogClient &logClient() { return *logClient_; }

  private:
    std::optional<ZvLogConfig> loadValidConfig();

    std::unique_ptr<ZvLogConfigServer> configServer_;
    std::unique_ptr<ZvLogClient> logClient_;
    std::unique_ptr<ZvLogConfig> uploadConfig_;  // the last policy fetched
    std::mutex loadMu_;  // serialises loadValidConfig, guards uploadConfig_
    mutable std::mutex settingMu_;
    std::shared_ptr<const ZvLogSetting> setting_;
    Env env_;
};

}  // namespace zvacc
