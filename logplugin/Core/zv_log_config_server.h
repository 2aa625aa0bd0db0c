// zv_log_config_server: the upload-policy fetch. One blocking HTTPS POST to
// the service's "/zv/getLogConfig" through the shared HTTP manager; the
// policy or the exchange's error. No cache, no retry.
//
// The three base URLs are placeholders under ".invalid" until the host (or a
// test) replaces them with zvLogConfigSetHosts (zvlog/zv_log_service.h); a
// fetch from a placeholder fails at once and sends nothing. Called on any
// thread except
// the completion queue's own when that queue is serial: such a call fails at
// once with -1 "called on the completion queue".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "logplugin/Models/zv_log_config.h"
#include "zvacc/zv_acc_types.h"
#include "zvlog/zv_log_service.h"

namespace zvacc {

class ZvHttpManager;

// Puts the placeholders back (tests).
void zvLogConfigResetHosts();

class ZvLogConfigServer {
  public:
    enum class Host { testHost, preHost, productHost };
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    ZvLogConfigServer();
    // For tests: another manager and clock.
    ZvLogConfigServer(ZvHttpManager *manager, Clock clock);

    ZvResult<ZvLogConfig> loadConfigSync(const std::string &dataKey, const std::string &deviceId);

    static std::string hostRawValue(Host host);
    static std::optional<Host> hostFromRaw(const std::string &raw);
    // "acc_log_ios_" + the first six characters of dataKey + "_" + seconds + ".zip".
    static std::string archiveName(const std::string &dataKey,
                                   std::chrono::system_clock::time_point now);

  private:
    Host host_ = Host::productHost;
    ZvHttpManager *manager_;
    Clock clock_;
};

}  // namespace zvacc
