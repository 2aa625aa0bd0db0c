// ZvMetricNative: the SDK's only way into the engine's measurement service.
// Class operations only: each wraps one export and turns a negative result
// into an engine-result error. The delegate of a started service is held
// here until the stop returns, since the service keeps only a raw context
// and calls it from its loop thread; callbacks copy it under a short lock
// and call it without any lock. The SOCKS5 proxy settings are process-wide,
// written on the client's work queue and read on the tracker's, under a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/ZvNative/Utils/zv_engine_api.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

struct ZvBestProbeAddrEvent {
    explicit ZvBestProbeAddrEvent(const zv_best_probe_addr_event &e);
    std::string probeAddr;
    std::string metricObject;  // the connection name
};

struct ZvDisableAccEvent {
    explicit ZvDisableAccEvent(const zv_acc_event &e);
    int64_t accMode = 0;
    bool mandatory = false;
    int64_t code = 0;
    std::string reason;
};

struct ZvEnableAccEvent {
    explicit ZvEnableAccEvent(const zv_acc_event &e);
    int64_t accMode = 0;
    bool mandatory = false;
    int64_t code = 0;
    std::string reason;
    std::optional<std::string> metricEvents;  // never set
};

struct ZvMetricOutput {
    explicit ZvMetricOutput(const zv_metric_output &o);
    int64_t accMode = 0;
    std::string connName;
    int64_t ifType = 0;
    int64_t timestamp = 0;  // ms since 1970
    std::string localAddr;
    std::string publicAddr;
    std::string remoteAddr;
    int64_t rtt = 0;  // ms
};

// The service's delegate; called on the service's loop thread, notifyStatus
// on the thread of the event that failed.
class ZvAccNotifyDelegate {
  public:
    virtual ~ZvAccNotifyDelegate() = default;
    virtual void notifyBestProbeAddr(const ZvBestProbeAddrEvent &event) = 0;
    virtual void notifyDisableAcc(const ZvDisableAccEvent &event) = 0;
    virtual void notifyEnableAcc(const ZvEnableAccEvent &event) = 0;
    virtual void notifyMetricOutput(const ZvMetricOutput &output) = 0;
    virtual void notifyStatus(int64_t code, const std::string &msg) = 0;
};

// Failure reason of a malformed probe-address text (code -1).
inline constexpr const char *kZvProbeAddrFormatError = "测速地址格式错误";

class ZvMetricNative {
  public:
    // Starts the service with the delegate as its context. While a delegate
    // is held (a service runs), the held one stays the service's.
    static bool startZvMetricWithDelegate(const std::shared_ptr<ZvAccNotifyDelegate> &delegate,
                                          int64_t accMode,
                                          const std::optional<std::string> &dataKey,
                                          std::optional<ZvError> *error);
    static bool setMetricConfig(const std::string &json, int64_t accMode, bool isEnhanced,
                                std::optional<ZvError> *error);
    // The acceleration path's event; through the local proxy when one is set.
    static bool sendMetricAccEvnetWithMode(int64_t mode, bool status,
                                           std::optional<ZvError> *error);
    // "ip:port;ip:port"; a part without exactly one colon, or a port that is
    // not decimal digits within 32 bits, fails the whole text with -1.
    static bool addProbeAddrs(const std::string &addrs, std::optional<ZvError> *error);
    static bool sendZvMetricPhyEventWithStatus(bool status, int64_t networkType,
                                               const std::optional<std::string> &ip,
                                               const std::string &ifName, bool isMaster,
                                               std::optional<ZvError> *error);
    // Stops the service, then lets go of the held delegate.
    static bool stopMetricService(std::optional<ZvError> *error);
    static std::optional<std::string> getMetricSummaryWithMode(int64_t mode,
                                                               std::optional<ZvError> *error);

    static bool enableSocks();
    static void setEnableSocks(bool on);
    static int64_t socksPort();
    static void setSocksPort(int64_t port);
    static std::optional<std::string> socks5Username();
    static void setSocks5Username(const std::optional<std::string> &name);
    static std::optional<std::string> socks5Password();
    static void setSocks5Password(const std::optional<std::string> &password);
    // All four in one step.
    static void setSocksProxy(bool enable, int64_t port, const std::optional<std::string> &name,
                              const std::optional<std::string> &password);

    // The delegate the service calls now (null when none is held).
    static std::shared_ptr<ZvAccNotifyDelegate> heldDelegate();
    // Proxy settings back to their defaults, no delegate held (tests).
    static void resetForTesting();
};

}  // namespace zvacc
