/*
 * LogPlugin builds one ZvLogClient from the host's ZvLogSetting, a fixed sub path, a fixed expiry
 * and KRLogger's default public key. It forwards writes, flushes and sharing to that client.
 * Before an upload it fetches the upload config, either through env_.fetch or ZvLogConfigServer,
 * and keeps it while it stays usable. It then passes the presigned URL to the client on a queue.
 * settingMu_ guards swaps of the setting, and loadMu_ lets only one config load run at a time.
 */
#include "zvlog/zv_log_plugin.h"

#include "KRLogger/KRLogger.h"
#include "logplugin/Core/zv_log_config_server.h"
#include "logplugin/Core/zv_log_diag.h"
#include "logplugin/Models/zv_log_config.h"
#include "platform/zv_queue.h"

namespace zvacc {

static const char kLogSubPath[] = "/kestrune/zvacc/logPlugin";
// 259200 seconds is three days; it becomes the log expiry in the client setting.
static const int64_t kLogExpiredSeconds = 259200;

LogPlugin::LogPlugin(std::shared_ptr<const ZvLogSetting> setting,
                     std::weak_ptr<ZvUploadStatusListener> uploadListener)
    : LogPlugin(std::move(setting), std::move(uploadListener), Env{}) {}

// The Env overload lets a caller supply the clock, the fetch, the queue and the client
// dependencies. The setting is dereferenced at once, so it must not be null here.
LogPlugin::LogPlugin(std::shared_ptr<const ZvLogSetting> setting,
                     std::weak_ptr<ZvUploadStatusListener> uploadListener, Env env)
    : configServer_(std::make_unique<ZvLogConfigServer>()),
      setting_(std::move(setting)),
      env_(std::move(env)) {
    // With no clock supplied, wall-clock seconds from time(nullptr) are used.
    if (!env_.now) env_.now = [] { return time(nullptr); };
    // The client setting is built only once, from the first setting. A later setSetting changes
    // the dataKey and deviceId used to fetch the config, and the WiFi rule. It does not change the
    // client's accType, groupId, runTarget or console flag.
    ZvLogClientSetting cs(setting_->accType(), setting_->groupId(), setting_->runTarget(),
                          kLogSubPath, kLogExpiredSeconds, setting_->consoleEnabled(),
                          KRLogger::defaultPublicKey());
    logClient_ = std::make_unique<ZvLogClient>(cs, std::move(uploadListener), env_.client);
}

LogPlugin::~LogPlugin() = default;

// Returns a copy of the shared pointer taken under the lock, so a caller keeps a stable snapshot
// even if setSetting swaps it afterwards.
std::shared_ptr<const ZvLogSetting> LogPlugin::setting() const {
    std::lock_guard<std::mutex> lock(settingMu_);
    return setting_;
}

void LogPlugin::setSetting(std::shared_ptr<const ZvLogSetting> setting) {
    // A null setting is ignored and the previous one stays.
    if (!setting) return;
    std::lock_guard<std::mutex> lock(settingMu_);
    setting_ = std::move(setting);
}

std::optional<ZvLogConfig> LogPlugin::loadValidConfig() {
    // Serialises loads, so a caller that waited here sees the config the previous caller cached
    // instead of fetching again.
    std::lock_guard<std::mutex> lock(loadMu_);
    time_t now = env_.now();
    // A cache hit needs reportLog, a non-empty URL and expireTime strictly later than now. With
    // expireTime 1000, now 999 hits the cache and now 1000 fetches again.
    if (uploadConfig_ && uploadConfig_->reportLog && !uploadConfig_->presignedUrl.empty() &&
        uploadConfig_->expireTime > (int64_t)now)
        return *uploadConfig_;
    // One snapshot, so dataKey and deviceId come from the same setting.
    std::shared_ptr<const ZvLogSetting> s = setting();
    ZvResult<ZvLogConfig> r = env_.fetch ? env_.fetch(s->dataKey(), s->deviceId())
                                         : configServer_->loadConfigSync(s->dataKey(), s->deviceId());
    if (!r) {
        // No upload starts, so the listener hears nothing: the reason also
        // goes to the day file, which a host can read where the system log
        // is lost.
        const std::string line = "ZvLogPlugin getConfig error : " + zvLogErrorText(r.error);
        zvLogPluginLine(line);
        logClient_->writeLog(line);
        return std::nullopt;
    }
    // The cache is replaced even when the config says not to report. Such a config never passes
    // the cache check, so each call fetches again.
    uploadConfig_ = std::make_unique<ZvLogConfig>(*r.value);
    const ZvLogConfig &c = *uploadConfig_;
    // Only the URL's length is logged, never the URL itself.
    zvLogPluginLine("ZvLogPlugin config<level:" + std::to_string(c.logLevel) +
                    ", needReport:" + (c.reportLog ? "true" : "false") +
                    ", pathLength:" + std::to_string(c.presignedUrl.size()) + ">");
    if (c.reportLog && !c.presignedUrl.empty()) return c;
    return std::nullopt;
}

// Same as uploadLogFile; it returns before the upload runs.
void LogPlugin::upLoadLogCacheIfNeed() { uploadLogFile(); }

int64_t LogPlugin::getLogLevel() {
    std::optional<ZvLogConfig> c = loadValidConfig();
    // -1 when the fetch failed, and also when the fetched config has reporting off or no URL,
    // whatever its logLevel.
    return c ? c->logLevel : -1;
}

void LogPlugin::writeLogWithMessage(const std::string &message) { logClient_->writeLog(message); }

void LogPlugin::flushLogCacheToFile() { logClient_->flushLogCacheToFile(); }

void LogPlugin::uploadLogFile() {
    ZvQueue &q = env_.queue ? *env_.queue : zvGlobalQueue();
    // weak_from_this is expired when no shared_ptr owns the plug-in. owned records which case
    // applies, so the task gives up only when an owner existed and the plug-in is gone.
    std::weak_ptr<LogPlugin> weak = weak_from_this();
    bool owned = !weak.expired();
    q.async([this, weak, owned] {
        // keep holds the plug-in alive for the rest of the task.
        std::shared_ptr<LogPlugin> keep = weak.lock();
        if (owned && !keep) return;
        std::optional<ZvLogConfig> c = loadValidConfig();
        // loadValidConfig has already logged a fetch failure; a config with reporting off ends
        // here silently.
        if (!c) return;
        logClient_->uploadLogFile(
            c->presignedUrl, {}, {},
            [weak](const std::optional<ZvError> &error, const std::optional<std::string> &content) {
                const std::string line = "ZvLogPlugin upload result: error: " + zvLogErrorText(error) +
                                         ", content: " + (content ? zvLogBodyText(&*content) : "");
                zvLogPluginLine(line);
                // A failure, also one before the transfer that the listener
                // does not hear ("Uploading now", no archive), is kept in the
                // day file too, while the plug-in is there to write it.
                if (error)
                    if (std::shared_ptr<LogPlugin> p = weak.lock()) p->logClient_->writeLog(line);
            });
    });
}

void LogPlugin::checkConfigWithIsWifi(bool isWifi) {
    // When the setting is WiFi-only, nothing is uploaded off WiFi; the VPN factories always set
    // this.
    if (setting()->justAutoUploadInWiFi() && !isWifi) return;
    uploadLogFile();
}

void LogPlugin::shareLogFile(ZvShareDone completion) { logClient_->shareLogFile(std::move(completion)); }

}  // namespace zvacc
