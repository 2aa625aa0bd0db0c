// Test doubles around the client: a SOCKS5-mode service that runs the bridge
// against the fake engine the way the real service does, and one recorder
// for every host callback, in delivery order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sdk/Core/zv_service.h"
#include "sdk/Utils/zv_network_monitor.h"
#include "sdk/ZvNative/Acc/zv_acc_native.h"
#include "zvacc/zvacc.h"

namespace zvacc::test {

// A SOCKS5-mode service that is also the delegate of the native bridge it creates. Engine status
// codes and reports therefore come back into this object while start is still inside the bridge
// call. That is why start reads coreError both before and after the bridge runs.
class TestSocksService : public ZvServiceProtocol, public ZvAccNativeDelegate {
  public:
    TestSocksService(std::shared_ptr<ZvQueue> work, std::shared_ptr<ZvQueue> status)
        : ZvServiceProtocol(AccType::socks5, std::move(work), std::move(status)) {}

    // Always returns nullopt; the outcome reaches the client only through transformStatus. A
    // failure goes to idle with code 2, and an error recorded through status() wins over the
    // bridge's or the setting's own error. Success goes to started with code 0, after the bridge's
    // connection id is stored (empty when there is none).
    std::optional<ZvError> start(std::shared_ptr<AccConfig> config,
                                 std::shared_ptr<ZvAccClient>) override {
        starts++;
        setAccConfig(config);
        // Cleared so that an error left by an earlier start cannot fail this one.
        coreError.reset();
        auto bridge = native();
        auto setting = coreParams(*config, *ZvNetworkMonitor::shared());
        if (!setting) {
            transformStatus(AccStatus::idle, 2, coreError ? coreError : setting.error);
            return std::nullopt;
        }
        std::optional<ZvError> err;
        if (bridge->startSocks5WithSetting(**setting.value, &err)) {
            // The bridge can return true after the engine has already reported a code above 100
            // through status(), so that code still fails the start.
            if (coreError) {
                transformStatus(AccStatus::idle, 2, coreError);
            } else {
                setLaunchedConnectionId(bridge->getConnectionID().value_or(""));
                transformStatus(AccStatus::started, 0, std::nullopt);
            }
        } else {
            transformStatus(AccStatus::idle, 2, coreError ? coreError : err);
        }
        return std::nullopt;
    }
    void stop() override { transformStatus(AccStatus::idle, 1, std::nullopt); }
    void updateDirect(bool, bool, std::function<void(bool)> completion) override {
        completion(false);
    }
    bool updateDirect(bool, bool) override { return false; }
    // Created on first use rather than in the constructor because shared_from_this needs the
    // object to be owned by a shared_ptr already. The bridge holds only a weak reference back, so
    // it does not keep this service alive.
    std::shared_ptr<ZvAccNative> native() override {
        if (!native_) {
            auto self = std::dynamic_pointer_cast<TestSocksService>(shared_from_this());
            native_ = ZvAccNative::initWithDelegate(std::weak_ptr<ZvAccNativeDelegate>(self));
        }
        return native_;
    }
    void report(const std::string &data) override { reports.push_back(data); }
    // Any code above 100 is kept as an SDK error with the message, or an empty one. Only 106 also
    // ends the session here. For example, status(105, "auth fail") only records the error, and
    // start then turns its result into idle with code 2.
    void status(int64_t code, const std::optional<std::string> &msg) override {
        if (code > 100) coreError = ZvError::sdk(msg.value_or(""), code);
        if (code == 106) transformStatus(AccStatus::idle, 2, coreError);
    }

    // Counts calls to start; tests reset it by hand between rounds.
    int starts = 0;
    std::optional<ZvError> coreError;
    std::vector<std::string> reports;

  private:
    std::shared_ptr<ZvAccNative> native_;
};

// Every host-visible event, as one line each, in the order of delivery.
class Recorder : public AccCallback, public ZvMeasureCallback, public ZvAccStatusCallback {
  public:
    void onAccSuccess(const std::string &ip, int64_t port) override {
        add("success " + ip + " " + std::to_string(port));
    }
    // Prefers the failure reason and falls back to the description when there is none.
    void onAccFail(const ZvError &e) override {
        add("fail " + std::to_string(e.code()) + " " +
            (e.localizedFailureReason() ? *e.localizedFailureReason() : e.localizedDescription()));
    }
    void onNetworkStateChanged(int64_t type, bool available, const std::string &ip) override {
        add("network " + std::to_string(type) + " " + (available ? "1" : "0") + " " + ip);
    }
    void onNoPolicy(int64_t code, const std::optional<std::string> &m) override {
        add("nopolicy " + std::to_string(code) + " " + m.value_or("<none>"));
    }
    void onAccStateChanged(bool state, int64_t code) override {
        add(std::string("state ") + (state ? "1" : "0") + " " + std::to_string(code));
    }
    void onAccStatusChange(int64_t status, int64_t code, int64_t type) override {
        add("status " + std::to_string(status) + " " + std::to_string(code) + " " +
            std::to_string(type));
    }
    // Locked because hosts may be called back from threads other than the test's own.
    void add(const std::string &s) {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(s);
    }
    // Hands back everything recorded so far and empties the list in one locked step, so no event
    // is lost or seen twice.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mu);
        return std::exchange(events, {});
    }
    std::mutex mu;
    std::vector<std::string> events;
};

}  // namespace zvacc::test
