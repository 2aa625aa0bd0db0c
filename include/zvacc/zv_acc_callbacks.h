// The host's callback protocols. The SDK holds every callback weakly and
// calls it on the callback queue (ZvAccClient::setupCallbackQueue); a
// callback the host has released is skipped. Methods that a host does not
// override do nothing (they are optional), except the status method.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvacc/zv_acc_types.h"
#include "zvacc/zv_path_detail.h"

namespace zvacc {

// One statistics report: byte totals and per-path records.
struct ZVACC_API AccReportComponent {
    AccReportComponent() = default;
    AccReportComponent(int64_t tRx, int64_t tTx,
                       std::vector<std::shared_ptr<ZvPathDetail>> pathDetails)
        : tRx(tRx), tTx(tTx), pathDetails(std::move(pathDetails)) {}
    int64_t tRx = 0;  // bytes received over all paths of the session
    int64_t tTx = 0;
    std::vector<std::shared_ptr<ZvPathDetail>> pathDetails;
    virtual ~AccReportComponent() = default;
    // "{tRx: 1, tTx: 2, pathDetails: [{..}, {..}]}"
    virtual std::string description() const;
};

class ZVACC_API AccCallback {
  public:
    virtual ~AccCallback();
    // ip: the access node's addresses joined with ",".
    virtual void onAccSuccess(const std::string &ip, int64_t port) { (void)ip, (void)port; }
    virtual void onAccFail(const ZvError &error) { (void)error; }
    virtual void onAccDataUpdate(int64_t tRx, int64_t tTx,
                                 const std::vector<std::shared_ptr<ZvPathDetail>> &pathDetails) {
        (void)tRx, (void)tTx, (void)pathDetails;
    }
    virtual void onSummaryInfoUpdate(const std::string &summary) { (void)summary; }
    // type: ZvInterfaceType raw value.
    virtual void onNetworkStateChanged(int64_t type, bool available, const std::string &ip) {
        (void)type, (void)available, (void)ip;
    }
};

class ZVACC_API ZvMeasureCallback {
  public:
    virtual ~ZvMeasureCallback();
    virtual void onStartZvAcc(int64_t code) { (void)code; }
    virtual void onStopZvAcc(int64_t code, const std::string &msg) { (void)code, (void)msg; }
    virtual void onNoPolicy(int64_t code, const std::optional<std::string> &message) {
        (void)code, (void)message;
    }
    virtual void onAccException(int64_t errorCode, const std::string &msg) {
        (void)errorCode, (void)msg;
    }
    virtual void onRttChanged(int64_t type, int64_t rtt) { (void)type, (void)rtt; }
    // state: true while accelerating (launched or started); code: 0 start, 1 stop, 2 failure.
    virtual void onAccStateChanged(bool state, int64_t code) { (void)state, (void)code; }
};

// Every status change (raw values); registered by the SDK's own components.
class ZVACC_API ZvAccStatusCallback {
  public:
    virtual ~ZvAccStatusCallback();
    virtual void onAccStatusChange(int64_t status, int64_t code, int64_t accType) = 0;
};

// The host's receiver of log lines, called on the SDK's log queue.
class ZVACC_API ZvLoggerDelegate {
  public:
    virtual ~ZvLoggerDelegate();
    virtual void didReceiveLog(const std::string &logStr) = 0;
};

}  // namespace zvacc
