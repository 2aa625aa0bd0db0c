// ZvAccClient: the host's entry object. One shared instance per process
// (ZvAccClient::shared()); it keeps the registration parameters, the chosen
// acceleration type and its service, and drives a start: conditions on the
// caller's thread, then the work queue. Outcomes arrive through the callbacks
// on the callback queue. Public members may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zvacc/zv_acc_callbacks.h"
#include "zvacc/zv_acc_config.h"
#include "zvacc/zv_acc_plugin.h"
#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_measure_config.h"

namespace zvacc {

class ZVACC_API ZvAccClient : public std::enable_shared_from_this<ZvAccClient> {
  public:
    static std::shared_ptr<ZvAccClient> shared();
    // A client of its own (tests); hosts use shared().
    static std::shared_ptr<ZvAccClient> create();
    ~ZvAccClient();

    AccType accType() const;
    // Selects the current service (created on first use); the previous one keeps running.
    void setAccType(AccType type);
    std::shared_ptr<AccConfig> accConfig() const;
    void setAccConfig(std::shared_ptr<AccConfig> config);
    AccStatus status() const;
    bool isStart() const;

    void setupDatakey(const std::string &dataKey, const std::string &deviceId);
    void setupRegisterConnectTimeout(int64_t seconds);
    // Where registration goes in one environment: two endpoints, each "host"
    // or "host:port" (port 443 when absent); "" puts one back to its
    // default, a placeholder that registration refuses. A bad value is
    // refused with a configError and changes nothing. Process-wide.
    std::optional<ZvError> setupRegisterEndpoints(RegEnv env, const std::string &first,
                                                  const std::string &second);
    // A PEM file of trust anchors added to the system's for the registration
    // service's certificate; "" for none. Refused when it holds no certificate.
    std::optional<ZvError> setupRegisterCaFile(const std::string &path);
    void setupLogDelegate(const std::shared_ptr<ZvLoggerDelegate> &delegate);
    void setupLogLevel(LogLevel level);
    // The host's serial executor for callbacks: it must run the blocks it is
    // given one at a time, in order.
    void setupCallbackQueue(std::function<void(std::function<void()>)> executor);

    void registerAccCallback(const std::shared_ptr<AccCallback> &callback);
    void unRegisterAccCallback(const std::shared_ptr<AccCallback> &callback);
    void registerMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &callback);
    void unRegisterMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &callback);

    // Registers with the service; the completion runs on the work queue.
    void registerWithMode(AccMode mode, std::function<void(std::optional<ZvError>)> completion);
    // Never fails to the caller: the outcome arrives through the callbacks.
    void start(const std::shared_ptr<AccConfig> &config);
    void stop();
    void resumeVpn();
    // NEVPNStatus raw value; 0 (invalid) at once outside VPN mode.
    void getVpnStatus(std::function<void(int64_t)> completion);

    void updateUDPDirect(bool direct, const std::shared_ptr<NetworkConditions> &conditions,
                         std::function<void(bool)> completion);
    bool updateUDPDirect(bool direct, const std::shared_ptr<NetworkConditions> &conditions);
    void updateTCPDirect(bool direct, const std::shared_ptr<NetworkConditions> &conditions,
                         std::function<void(bool)> completion);
    bool updateTCPDirect(bool direct, const std::shared_ptr<NetworkConditions> &conditions);

    void startMeasure(const std::shared_ptr<ZvMeasureConfig> &measureConfig);
    void stopMeasure();
    void addEventInfo(int64_t event, const std::string &msg);
    std::string getSdkVersion();

    struct Impl;
    Impl &impl() { return *impl_; }

  private:
    ZvAccClient();
    std::unique_ptr<Impl> impl_;
};

}  // namespace zvacc
