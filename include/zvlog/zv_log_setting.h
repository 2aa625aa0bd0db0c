// zv_log_setting: the types the host and the parts of the log plug-in share:
// the run target, the host's plug-in settings with their three factories,
// the settings of one log client (JSON for hosts), the upload listener
// protocol and the plug-in's error constructor. Values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_export.h"
#include "zvlog/zv_progress.h"

namespace zvacc {

// Errors of the plug-in itself, and of its HTTP layer's requests and transport.
inline constexpr const char *kZvLogPluginErrorDomain = "com.kestrune.zvacc.logplugin";
inline constexpr const char *kZvLogNetErrorDomain = "com.kestrune.zvacc.log.net";

// The plug-in's error: its domain, the code, msg as the localized
// description, and the underlying error only when one is given.
ZVACC_API ZvError zvLogPluginError(int64_t code, const std::string &msg,
                         std::optional<ZvError> underlyingError = std::nullopt);

enum class ZvRunTarget : int64_t { app = 0, extension = 1 };
ZVACC_API std::optional<ZvRunTarget> runTargetFromRaw(int64_t raw);

class ZVACC_API ZvLogSetting {
  public:
    static std::shared_ptr<ZvLogSetting> vpnExtension(std::optional<std::string> groupId,
                                                      bool consoleEnabled);
    static std::shared_ptr<ZvLogSetting> vpnApp(const std::string &dataKey,
                                                const std::string &deviceId,
                                                std::optional<std::string> groupId,
                                                bool consoleEnabled);
    static std::shared_ptr<ZvLogSetting> socks5(const std::string &dataKey,
                                                const std::string &deviceId, bool consoleEnabled,
                                                bool justAutoUploadInWiFi);

    AccType accType() const { return accType_; }
    ZvRunTarget runTarget() const { return runTarget_; }
    const std::optional<std::string> &groupId() const { return groupId_; }
    bool consoleEnabled() const { return consoleEnabled_; }
    bool justAutoUploadInWiFi() const { return justAutoUploadInWiFi_; }
    const std::string &dataKey() const { return dataKey_; }
    const std::string &deviceId() const { return deviceId_; }

  private:
    ZvLogSetting() = default;
    AccType accType_ = AccType::vpn;
    ZvRunTarget runTarget_ = ZvRunTarget::app;
    std::optional<std::string> groupId_;
    bool consoleEnabled_ = false;
    bool justAutoUploadInWiFi_ = true;
    std::string dataKey_;
    std::string deviceId_;
};

class ZVACC_API ZvLogClientSetting {
  public:
    ZvLogClientSetting(AccType accType, std::optional<std::string> appGroupId, ZvRunTarget target,
                       std::string logSubPath, int64_t logExpiredSeconds, bool consoleEnabled,
                       std::optional<std::string> encrypthKey);

    AccType accType() const { return accType_; }
    const std::optional<std::string> &appGroupId() const { return appGroupId_; }
    ZvRunTarget target() const { return target_; }
    const std::string &logSubPath() const { return logSubPath_; }
    int64_t logExpiredSeconds() const { return logExpiredSeconds_; }
    bool consoleEnabled() const { return consoleEnabled_; }
    const std::optional<std::string> &encrypthKey() const { return encrypthKey_; }

    // Keys are the field names; absent optionals are left out.
    nlohmann::ordered_json toJson() const;
    // A missing or mistyped required key, an unknown accType or target:
    // the coding error (key and reason).
    static ZvResult<ZvLogClientSetting> fromJson(const nlohmann::json &j);

  private:
    AccType accType_;
    std::optional<std::string> appGroupId_;
    ZvRunTarget target_;
    std::string logSubPath_;
    int64_t logExpiredSeconds_;
    bool consoleEnabled_;
    std::optional<std::string> encrypthKey_;
};

// Told of one upload by the log client. Held weakly there.
class ZVACC_API ZvUploadStatusListener {
  public:
    virtual ~ZvUploadStatusListener() = default;
    virtual void onWillUploadLogfile() = 0;
    // Byte counts of the request body (total -1 before the first report;
    // zvlog/zv_progress.h), on the HTTP layer's delegate queue.
    virtual void onUploadingLogfileWithProgress(ZvProgress &progress) = 0;
    virtual void onUploadFinishWithError(const std::optional<ZvError> &error) = 0;
};

}  // namespace zvacc
