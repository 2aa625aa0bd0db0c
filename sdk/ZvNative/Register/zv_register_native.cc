#include "sdk/ZvNative/Register/zv_register_native.h"

#include <chrono>
#include <climits>
#include <map>
#include <thread>

#include "sdk/ZvNative/Acc/zv_acc_native.h"

namespace zvacc {

namespace {

// Bridges the engine may name as its context, and the bridges they stand for.
std::mutex g_ctx_mutex;
std::map<void *, std::weak_ptr<ZvRegisterNative>> &contexts() {
    static auto *m = new std::map<void *, std::weak_ptr<ZvRegisterNative>>();
    return *m;
}

// The bridge whose registration call runs on this thread. The engine keeps
// one context for the process, the last bridge made; the callbacks answer
// for the bridge that made the call, so two bridges never share a cache.
thread_local ZvRegisterNative *t_calling = nullptr;
// The text handed to the engine by the get-cache callback; valid until the
// registration call returns (then cleared: it may hold a token).
thread_local std::string t_cache_text;

std::shared_ptr<ZvRegisterNative> bridge_for(void *context) {
    std::lock_guard<std::mutex> lock(g_ctx_mutex);
    void *key = t_calling ? static_cast<void *>(t_calling) : context;
    auto it = contexts().find(key);
    return it == contexts().end() ? nullptr : it->second.lock();
}

const char *getCacheService(void *context) {
    auto bridge = bridge_for(context);
    if (!bridge) return nullptr;
    auto text = bridge->cacheContent();
    if (!text) return nullptr;
    t_cache_text = std::move(*text);
    return t_cache_text.c_str();
}

bool setCacheService(void *context, const char *text) {
    auto bridge = bridge_for(context);
    return bridge && bridge->storeCacheContent(text);
}

int seconds(int64_t timeout) {
    if (timeout > INT_MAX) return INT_MAX;
    if (timeout < INT_MIN) return INT_MIN;
    return static_cast<int>(timeout);
}

}  // namespace

std::shared_ptr<ZvRegisterNative> ZvRegisterNative::initWithDelegate(
    std::weak_ptr<ZvRegisterNativeDelegate> delegate, std::shared_ptr<ZvEngineApi> api) {
    auto bridge = std::shared_ptr<ZvRegisterNative>(
        new ZvRegisterNative(std::move(delegate), std::move(api)));
    {
        std::lock_guard<std::mutex> lock(g_ctx_mutex);
        contexts()[bridge.get()] = bridge;
    }
    bridge->api_->SetupContextRegister(bridge.get());
    return bridge;
}

ZvRegisterNative::~ZvRegisterNative() {
    std::lock_guard<std::mutex> lock(g_ctx_mutex);
    contexts().erase(this);
}

std::shared_ptr<ZvRegisterNativeDelegate> ZvRegisterNative::delegate() const {
    std::lock_guard<std::mutex> lock(mu_);
    return delegate_.lock();
}

void ZvRegisterNative::setDelegate(std::weak_ptr<ZvRegisterNativeDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mu_);
    delegate_ = std::move(delegate);
}

std::optional<std::string> ZvRegisterNative::cacheContent() {
    auto d = delegate();
    if (!d) return std::nullopt;
    return d->getCacheContent();
}

bool ZvRegisterNative::storeCacheContent(const char *text) {
    auto d = delegate();
    if (!d) return false;
    return d->setCacheContent(text ? text : "");
}

ZvResult<std::string> ZvRegisterNative::registration(EngineCall call, const std::string &request,
                                                     int64_t timeout) {
    std::optional<std::string> out;
    ZvRegisterNative *outer = t_calling;
    t_calling = this;
    int rc = ((*api_).*call)(request, static_cast<int>(env_.load()), getCacheService,
                             setCacheService, seconds(timeout), &out);
    t_calling = outer;
    t_cache_text.clear();
    t_cache_text.shrink_to_fit();
    if (rc < 0) {
        std::optional<ZvError> error;
        ZvAccNative::setError(&error, rc, *api_);
        return ZvResult<std::string>::fail(*error);
    }
    return ZvResult<std::string>::ok(out.value_or(""));
}

ZvResult<std::string> ZvRegisterNative::registerWithRequestJson(const std::string &request,
                                                                int64_t timeout) {
    return registration(&ZvEngineApi::ZvRegister, request, timeout);
}

ZvResult<std::string> ZvRegisterNative::multiRegisterWithRequestJson(const std::string &request,
                                                                     int64_t timeout) {
    return registration(&ZvEngineApi::ZvMultiRegister, request, timeout);
}

ZvResult<std::string> ZvRegisterNative::getSlaConfigWithRequestJson(const std::string &request,
                                                                    int64_t timeout) {
    std::optional<std::string> out;
    int rc = api_->GetSlaConfig(request, static_cast<int>(env_.load()), seconds(timeout), &out);
    if (rc < 0) {
        std::optional<ZvError> error;
        ZvAccNative::setError(&error, rc, *api_);
        return ZvResult<std::string>::fail(*error);
    }
    // The engine answers 0 and writes nothing when no endpoint answered:
    // there is no configuration, which is no success.
    if (!out)
        return ZvResult<std::string>::fail(
            ZvError::sdk("no SLA configuration: no endpoint answered",
                         AccErrorType::registerHttpError));
    return ZvResult<std::string>::ok(std::move(*out));
}

void ZvRegisterNative::sendMessage(const std::string &text, bool async,
                                   std::function<void(const std::string &)> logBlock) {
    auto work = [text, logBlock = std::move(logBlock)] {
        auto api = ZvEngineApi::current();
        int rc = api->SendMessage("", text);
        for (int attempt = 1; rc < 0; attempt++) {
            std::optional<ZvError> error;
            ZvAccNative::setError(&error, rc, *api);
            if (logBlock) logBlock(error->description());
            if (attempt == 4) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // The text names the device: it stays out of the log.
            if (logBlock) logBlock("retry sendMessage");
            rc = api->SendMessage("", text);
        }
    };
    if (async)
        std::thread(std::move(work)).detach();
    else
        work();
}

}  // namespace zvacc
