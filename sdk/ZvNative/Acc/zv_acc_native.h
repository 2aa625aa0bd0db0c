// ZvAccNative: the SDK's only way into the engine for SOCKS5-mode
// acceleration. It calls the exported interface in its fixed order, turns
// negative results into engine-result errors, and registers the three engine
// callbacks that bring status reports and statistics to its delegate and
// engine log lines to the process's log delegate. The engine knows the last
// bridge created as its acceleration context; callbacks for a bridge that is
// gone are dropped. Instance operations block their caller while the engine
// works (the work queue during starts and stops).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/ZvNative/Acc/zv_acc_setting.h"
#include "sdk/ZvNative/Utils/zv_engine_api.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZvAccNativeDelegate {
  public:
    virtual ~ZvAccNativeDelegate() = default;
    // One statistics text of the engine (on its statistics thread).
    virtual void report(const std::string &data) = 0;
    // One status report: positive code and text (absent when empty).
    virtual void status(int64_t code, const std::optional<std::string> &msg) = 0;
};

class ZvNativeLogDelegate {
  public:
    virtual ~ZvNativeLogDelegate() = default;
    virtual void log(const std::string &line) = 0;
};

class ZvAccNative : public std::enable_shared_from_this<ZvAccNative> {
  public:
    // Keeps the delegate weakly and registers the bridge as the engine's context.
    static std::shared_ptr<ZvAccNative> initWithDelegate(
        std::weak_ptr<ZvAccNativeDelegate> delegate,
        std::shared_ptr<ZvEngineApi> api = ZvEngineApi::current());
    ~ZvAccNative();

    // With a ticket (startTicket() taken when the start began) the engine's
    // start gives up when cancelStart() came after the ticket.
    bool commonSetting(const ZvAccSetting &setting, std::optional<ZvError> *error,
                       std::optional<uint64_t> ticket = std::nullopt);
    bool startSocks5WithSetting(const ZvAccSetting &setting, std::optional<ZvError> *error,
                                std::optional<uint64_t> ticket = std::nullopt);
    uint64_t startTicket() { return api_->StartTicket(); }
    // Ends the engine start of every older ticket, also one that waits for
    // the node now; takes none of the locks that start holds.
    void cancelStart() { api_->CancelStarts(); }
    // StopSocksProxy, then StopMultipathCore in every case. True when the
    // core stopped and the proxy stopped or was not running.
    bool stopSocks5(std::optional<ZvError> *error);
    bool addRules(const std::vector<std::shared_ptr<ZvSpeedRule>> &rules,
                  std::optional<ZvError> *error);
    bool updateDirect(bool direct, bool forUDP, std::optional<ZvError> *error);
    std::optional<std::string> getConnectionID();

    std::shared_ptr<ZvAccNativeDelegate> delegate() const { return delegate_.lock(); }

    static void setLogDelegate(std::shared_ptr<ZvNativeLogDelegate> delegate);
    static std::shared_ptr<ZvNativeLogDelegate> logDelegate();
    // Hands the level to the engine when it differs from the last one (-1 at first).
    static void setLogLevel(int64_t level);
    static int64_t logLevel();
    static void resetLogLevelForTesting();

    // The engine-result error for code into *place when there is one; always false.
    static bool setError(std::optional<ZvError> *place, int32_t code, ZvEngineApi &api);

  private:
    ZvAccNative(std::weak_ptr<ZvAccNativeDelegate> delegate, std::shared_ptr<ZvEngineApi> api)
        : delegate_(std::move(delegate)), api_(std::move(api)) {}
    std::weak_ptr<ZvAccNativeDelegate> delegate_;
    std::shared_ptr<ZvEngineApi> api_;
};

}  // namespace zvacc
