// ZvRegisterNative: the SDK's way into the engine's registration. It hands
// request texts to ZvRegister / ZvMultiRegister / GetSlaConfig, turns
// negative results into engine-result errors, and serves the engine's two
// cache callbacks from its delegate (held weakly: a delegate that is gone
// makes the cache look empty and every cache write fail). Request
// operations block their caller for the whole engine call; the cache
// callbacks run on that same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/ZvNative/Utils/zv_engine_api.h"
#include "zvacc/zv_acc_types.h"

namespace zvacc {

class ZvRegisterNativeDelegate {
  public:
    virtual ~ZvRegisterNativeDelegate() = default;
    // The kept cache text, absent when there is none.
    virtual std::optional<std::string> getCacheContent() = 0;
    // Keeps text as the cache; true when it was kept.
    virtual bool setCacheContent(const std::string &text) = 0;
};

class ZvRegisterNative : public std::enable_shared_from_this<ZvRegisterNative> {
  public:
    // Keeps the delegate weakly and registers the bridge as the engine's
    // registration context.
    static std::shared_ptr<ZvRegisterNative> initWithDelegate(
        std::weak_ptr<ZvRegisterNativeDelegate> delegate,
        std::shared_ptr<ZvEngineApi> api = ZvEngineApi::current());
    ~ZvRegisterNative();

    // Environment handed to every call: 0 production (default), -1 test, -2 pre-release.
    void updateEnv(int64_t env) { env_ = env; }
    int64_t env() const { return env_; }
    std::shared_ptr<ZvRegisterNativeDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ZvRegisterNativeDelegate> delegate);

    // Each answers the engine's reply text, or the engine-result error of a
    // negative result. timeout in seconds.
    ZvResult<std::string> registerWithRequestJson(const std::string &request, int64_t timeout);
    ZvResult<std::string> multiRegisterWithRequestJson(const std::string &request,
                                                       int64_t timeout);
    // A result of 0 without a reply (no endpoint answered) is a failure too.
    ZvResult<std::string> getSlaConfigWithRequestJson(const std::string &request,
                                                      int64_t timeout);

    // Hands text to the engine's message entry point, up to four attempts
    // 500 ms apart; logBlock receives the failures. async: on a worker
    // thread of its own, else on the caller's thread.
    static void sendMessage(const std::string &text, bool async,
                            std::function<void(const std::string &)> logBlock);
    static void sendMessage(const std::string &text,
                            std::function<void(const std::string &)> logBlock) {
        sendMessage(text, true, std::move(logBlock));
    }

    // The cache callbacks' view of the delegate (used by the engine's callbacks).
    std::optional<std::string> cacheContent();
    bool storeCacheContent(const char *text);

  private:
    ZvRegisterNative(std::weak_ptr<ZvRegisterNativeDelegate> delegate,
                     std::shared_ptr<ZvEngineApi> api)
        : delegate_(std::move(delegate)), api_(std::move(api)) {}
    using EngineCall = int (ZvEngineApi::*)(const std::string &, int, zv_register_cache_get,
                                            zv_register_cache_set, int,
                                            std::optional<std::string> *);
    ZvResult<std::string> registration(EngineCall call, const std::string &request,
                                       int64_t timeout);

    mutable std::mutex mu_;  // guards delegate_
    std::weak_ptr<ZvRegisterNativeDelegate> delegate_;
    std::atomic<int64_t> env_{0};
    std::shared_ptr<ZvEngineApi> api_;
};

}  // namespace zvacc
