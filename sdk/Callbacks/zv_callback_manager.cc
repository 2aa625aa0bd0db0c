/*
 * Keeps the three groups of host callbacks and passes each registration change and each
 * notification to them as a block on one callback queue. Each method first logs on the caller's
 * thread and then submits work through runback. Registration blocks hold the callback weakly, so a
 * callback released before its block runs is neither added nor removed. Delivery blocks copy their
 * arguments and call every live callback when they run. The queue can be replaced at any time, and
 * that affects only blocks submitted afterwards.
 */
#include "sdk/Callbacks/zv_callback_manager.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "sdk/Core/zv_acc_client_impl.h"
#include "sdk/Core/zv_seams.h"
#include "sdk/Utils/zv_logger.h"
#include "zvacc/zv_acc_client.h"
#include "zvacc/zv_acc_plugin.h"

namespace zvacc {

namespace {
std::mutex g_queue_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvQueue> &g_queue = *new std::shared_ptr<ZvQueue>();

template <typename T>
std::string object_text(const std::shared_ptr<T> &p) {
    char buf[64];
    // Only the pointer value is logged, not anything the callback object holds.
    snprintf(buf, sizeof(buf), "<callback %p>", static_cast<const void *>(p.get()));
    return buf;
}
}  // namespace

std::shared_ptr<ZvQueue> ZvCallbackManager::callbackQueue() {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    // The default serial queue is created lazily on first use, under the mutex, so concurrent
    // first calls share one queue.
    if (!g_queue) g_queue = std::make_shared<ZvSerialQueue>("com.kestrune.zvacc.callback");
    return g_queue;
}

void ZvCallbackManager::setCallbackQueue(std::shared_ptr<ZvQueue> queue) {
    // old is declared before the lock, so it is destroyed after the lock is released, and the
    // previous queue is let go outside the mutex.
    std::shared_ptr<ZvQueue> old;
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    old = std::move(g_queue);
    g_queue = std::move(queue);
}

// The queue is looked up on every call, so a block submitted after setCallbackQueue goes to the
// new queue even while older blocks are still on the old one.
void ZvCallbackManager::runback(std::function<void()> fn) { callbackQueue()->async(std::move(fn)); }

ZvCallbackManager::AccCallbacks &ZvCallbackManager::acc() {
    // The group objects are heap-allocated and never freed, so blocks still queued at process exit
    // can use the pointers they captured.
    static AccCallbacks *g = new AccCallbacks();
    return *g;
}
ZvCallbackManager::MeasureCallbacks &ZvCallbackManager::measure() {
    static MeasureCallbacks *g = new MeasureCallbacks();
    return *g;
}
ZvCallbackManager::StatusCallbacks &ZvCallbackManager::status() {
    static StatusCallbacks *g = new StatusCallbacks();
    return *g;
}

// Registration blocks capture the callback weakly and the group strongly.
#define ZV_REGISTER_BLOCK(group, cb, op)          \
    std::weak_ptr weak = cb;                      \
    auto *g = &group;                             \
    runback([weak, g] {                           \
        if (auto live = weak.lock()) g->op(live); \
    })

void ZvCallbackManager::AccCallbacks::registerAccCallback(const std::shared_ptr<AccCallback> &cb) {
    ZVLOG_I(object_text(cb));
    // The add runs later on the callback queue. A notify submitted after this call on the same
    // serial queue therefore already sees the callback.
    ZV_REGISTER_BLOCK(accCallbacks, cb, add);
}
void ZvCallbackManager::AccCallbacks::unRegisterAccCallback(
    const std::shared_ptr<AccCallback> &cb) {
    ZVLOG_I(object_text(cb));
    ZV_REGISTER_BLOCK(accCallbacks, cb, remove);
}
void ZvCallbackManager::MeasureCallbacks::registerMeasureCallback(
    const std::shared_ptr<ZvMeasureCallback> &cb) {
    ZVLOG_I(object_text(cb));
    ZV_REGISTER_BLOCK(measureCallbacks, cb, add);
}
void ZvCallbackManager::MeasureCallbacks::unRegisterMeasureCallback(
    const std::shared_ptr<ZvMeasureCallback> &cb) {
    ZVLOG_I(object_text(cb));
    ZV_REGISTER_BLOCK(measureCallbacks, cb, remove);
}
void ZvCallbackManager::StatusCallbacks::registerAccStatusCallback(
    const std::shared_ptr<ZvAccStatusCallback> &cb) {
    ZVLOG_D(object_text(cb));
    ZV_REGISTER_BLOCK(accStatusCallbacks, cb, add);
}
void ZvCallbackManager::StatusCallbacks::unRegisterAccStatusCallback(
    const std::shared_ptr<ZvAccStatusCallback> &cb) {
    ZVLOG_D(object_text(cb));
    ZV_REGISTER_BLOCK(accStatusCallbacks, cb, remove);
}

// Delivery: the live callbacks at the time the block runs, held strongly for the block.
#define ZV_DELIVER(group, call)              \
    auto *g = &group;                        \
    runback([=] {                            \
        for (auto &cb : g->live()) cb->call; \
    })

void ZvCallbackManager::AccCallbacks::notifyAccSuccess(const std::string &ip, int64_t port) {
    ZVLOG_I("ip:" + ip + " port:" + std::to_string(port));
    // [=] copies ip and port into the block, so the caller's string need not outlive the call.
    ZV_DELIVER(accCallbacks, onAccSuccess(ip, port));
}

void ZvCallbackManager::AccCallbacks::notifyAccFail(const ZvError &error) {
    ZVLOG_E(error.localizedDescription());
    // The log plugin's cache is flushed to file before the failure is delivered.
    if (auto plugin = AccPluginManager::shared().getLogPlugin()) plugin->flushLogCacheToFile();
    ZV_DELIVER(accCallbacks, onAccFail(error));
}

void ZvCallbackManager::AccCallbacks::notifyAccDataUpdate(
    const std::shared_ptr<AccReportComponent> &accInfo) {
    if (!accInfo) return;
    ZVLOG_D(accInfo->description());
    // accInfo is captured as a shared pointer and its fields are read when the block runs, so the
    // values delivered are those present at that time.
    ZV_DELIVER(accCallbacks, onAccDataUpdate(accInfo->tRx, accInfo->tTx, accInfo->pathDetails));
}

// The summary as logged: the device id is the user's, so it stays out of the log.
static std::string summary_for_log(const std::string &summaryInfo) {
    // Parsing without exceptions lets text that is not a JSON object fall back to a size-only
    // line.
    nlohmann::json j = nlohmann::json::parse(summaryInfo, nullptr, false);
    if (!j.is_object()) return "summary info (unreadable, " + std::to_string(summaryInfo.size()) + " bytes)";
    if (j.contains("deviceId")) j["deviceId"] = "<hidden>";
    // The replace handler lets invalid UTF-8 in the summary be dumped without throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ZvCallbackManager::AccCallbacks::notifySummaryInfoUpdate(const std::string &summaryInfo) {
    ZVLOG_I(summary_for_log(summaryInfo));
    ZV_DELIVER(accCallbacks, onSummaryInfoUpdate(summaryInfo));
}

void ZvCallbackManager::AccCallbacks::notifyNetworkStateChanged(ZvInterfaceType type,
                                                                bool available,
                                                                const std::string &ip) {
    ZVLOG_I("type: " + description(type) + " available: " + (available ? "true" : "false") +
            " ip: " + ip);
    // The enum is converted to its raw value before capture, so the callback receives a plain
    // integer.
    int64_t t = rawValue(type);
    ZV_DELIVER(accCallbacks, onNetworkStateChanged(t, available, ip));
}

void ZvCallbackManager::MeasureCallbacks::notifyStartZvAcc(int64_t code) {
    ZVLOG_I("code: " + std::to_string(code));
    ZV_DELIVER(measureCallbacks, onStartZvAcc(code));
}

void ZvCallbackManager::MeasureCallbacks::notifyStopZvAcc(int64_t code, const std::string &msg) {
    ZVLOG_I("code: " + std::to_string(code) + " msg: " + msg);
    ZV_DELIVER(measureCallbacks, onStopZvAcc(code, msg));
}

void ZvCallbackManager::MeasureCallbacks::notifyNoPolicy(
    int64_t code, const std::optional<std::string> &message) {
    ZVLOG_I("code: " + std::to_string(code) +
            " msg: " + (message ? "Optional(\"" + *message + "\")" : std::string("nil")));
    ZV_DELIVER(measureCallbacks, onNoPolicy(code, message));
    // Codes 1 to 3 are only delivered. Any other code also sends a line with the device id, the
    // SDK version and the code, and passes a handler that writes a returned line to the log at
    // level 2.
    if (code >= 1 && code <= 3) return;
    std::string deviceId = ZvAccClient::shared()->impl().deviceId();
    std::string text = "ios: uuid: " + deviceId + " version: " + kZvSdkVersion +
                       " error: notifyNoPolicy: " + std::to_string(code);
    zv_seams().sendMessage(text, true, [](const std::string &line) {
        ::zvacc::ZvLogger::write(2, __LINE__, "notifyNoPolicy", [&] { return line; });
    });
}

void ZvCallbackManager::MeasureCallbacks::notifyAccException(int64_t code, const std::string &msg) {
    ZVLOG_W("code: " + std::to_string(code) + " msg: " + msg);
    ZV_DELIVER(measureCallbacks, onAccException(code, msg));
}

void ZvCallbackManager::MeasureCallbacks::notifyRttUpdate(int64_t type, int64_t rtt) {
    ZVLOG_D("type:" + std::to_string(type) + " rtt:" + std::to_string(rtt));
    ZV_DELIVER(measureCallbacks, onRttChanged(type, rtt));
}

void ZvCallbackManager::MeasureCallbacks::notifyAccStateChanged(bool status, int64_t code) {
    ZVLOG_I(std::string("start:") + (status ? "true" : "false") + " code: " + std::to_string(code));
    ZV_DELIVER(measureCallbacks, onAccStateChanged(status, code));
}

void ZvCallbackManager::StatusCallbacks::notifyStatusChanged(AccStatus status, int64_t code,
                                                             AccType accType) {
    ZVLOG_D("status=" + description(status) + " code=" + std::to_string(code) +
            " accType=" + description(accType));
    // Both enums are turned into raw integers on the caller's thread before the block is
    // submitted.
    int64_t s = rawValue(status), t = rawValue(accType);
    ZV_DELIVER(accStatusCallbacks, onAccStatusChange(s, code, t));
}

}  // namespace zvacc
