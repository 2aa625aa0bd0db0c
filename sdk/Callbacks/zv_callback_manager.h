// ZvCallbackManager: the registry of the host's callbacks in three groups
// (acceleration, measurement, status). Callbacks are held weakly; every
// registration change and every delivery is a block on the callback queue,
// so the group lists are touched only there, one block at a time. Each
// notify writes its log line on the caller's thread first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/zv_queue.h"
#include "zvacc/zv_acc_callbacks.h"

namespace zvacc {

// Holders in registration order; an empty holder (callback gone) is reused
// by the next registration.
template <typename T>
struct ZvCallbackGroup {
    std::vector<std::weak_ptr<T>> holders;

    void add(const std::shared_ptr<T> &cb) {
        for (auto &h : holders)
            if (h.lock() == cb) return;
        for (auto &h : holders)
            if (h.expired()) {
                h = cb;
                return;
            }
        holders.push_back(cb);
    }
    void remove(const std::shared_ptr<T> &cb) {
        std::erase_if(holders, [&](const std::weak_ptr<T> &h) {
            auto live = h.lock();
            return live && live == cb;
        });
    }
    std::vector<std::shared_ptr<T>> live() const {
        std::vector<std::shared_ptr<T>> out;
        for (auto &h : holders)
            if (auto cb = h.lock()) out.push_back(cb);
        return out;
    }
};

class ZvCallbackManager {
  public:
    // Submits fn to the callback queue as it is at the time of the call.
    static void runback(std::function<void()> fn);
    static std::shared_ptr<ZvQueue> callbackQueue();
    static void setCallbackQueue(std::shared_ptr<ZvQueue> queue);

    struct AccCallbacks {
        ZvCallbackGroup<AccCallback> accCallbacks;
        void registerAccCallback(const std::shared_ptr<AccCallback> &cb);
        void unRegisterAccCallback(const std::shared_ptr<AccCallback> &cb);
        void notifyAccSuccess(const std::string &ip, int64_t port);
        void notifyAccFail(const ZvError &error);
        void notifyAccDataUpdate(const std::shared_ptr<AccReportComponent> &accInfo);
        void notifySummaryInfoUpdate(const std::string &summaryInfo);
        void notifyNetworkStateChanged(ZvInterfaceType type, bool available, const std::string &ip);
    };
    struct MeasureCallbacks {
        ZvCallbackGroup<ZvMeasureCallback> measureCallbacks;
        void registerMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb);
        void unRegisterMeasureCallback(const std::shared_ptr<ZvMeasureCallback> &cb);
        void notifyStartZvAcc(int64_t code);
        void notifyStopZvAcc(int64_t code, const std::string &msg);
        void notifyNoPolicy(int64_t code, const std::optional<std::string> &message);
        void notifyAccException(int64_t code, const std::string &msg);
        void notifyRttUpdate(int64_t type, int64_t rtt);
        void notifyAccStateChanged(bool status, int64_t code);
    };
    struct StatusCallbacks {
        ZvCallbackGroup<ZvAccStatusCallback> accStatusCallbacks;
        void registerAccStatusCallback(const std::shared_ptr<ZvAccStatusCallback> &cb);
        void unRegisterAccStatusCallback(const std::shared_ptr<ZvAccStatusCallback> &cb);
        void notifyStatusChanged(AccStatus status, int64_t code, AccType accType);
    };

    static AccCallbacks &acc();
    static MeasureCallbacks &measure();
    static StatusCallbacks &status();
};

}  // namespace zvacc
