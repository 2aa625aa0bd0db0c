// zv_http_manager: the log plug-in's one process-wide HTTPS manager. It
// builds each request with a serializer, runs data and upload tasks (each
// exchange on a thread of its own through the shared HTTP client), keeps
// one ZvSessionTaskDelegate per task in a map until the task completes,
// hands every task event to its delegate on the delegate queue (one task's
// events in order and never two at once; width 1, the log client makes it
// 2), and delivers each task's end on the completion queue (default: the
// main-queue stand-in) inside the completion group, never inside the call.
//
// Transport errors are of domain "com.kestrune.zvacc.log.net": -2 cannot
// connect, -3 timed out, -4 cancelled (also a server that is not trusted),
// -5 reply too large, -6 connection lost; the failure reason carries the
// client's own code. No URL reaches a log line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zvlog/zv_log_setting.h"
#include "zvlog/zv_progress.h"
#include "logplugin/Network/zv_request_serializer.h"
#include "nlohmann/json.hpp"
#include "platform/zv_queue.h"

struct ft_http_client;

namespace zvacc {

// Counts work submitted in it until each piece has run.
class ZvDispatchGroup {
  public:
    void enter();
    void leave();
    // True when nothing is outstanding within the time.
    bool wait(std::chrono::milliseconds timeout);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

namespace ZvNetDEF {
ZvDispatchGroup &completionGroup();
}

struct ZvHTTPURLResponse {
    std::string url;
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> allHeaderFields;
};

class ZvSessionTask;

// Settings of one manager's session. The defaults are the shipped ones.
struct ZvSessionConfiguration {
    std::string caFile;     // extra trust anchors; empty: the plug-in setting's
    int idleTimeoutMs = 0;  // 0: the request's time-out
    int dataTaskTotalTimeoutMs = 10000;
    size_t maxBodyBytes = 1 << 20;  // a reply body after decoding
};

class ZvHttpManager;

// One exchange. Made suspended; resume() starts it, suspend() holds it at
// its next read or write, cancel() ends it with -4.
class ZvSessionTask : public std::enable_shared_from_this<ZvSessionTask> {
  public:
    enum class State { suspended, running, completed };
    ~ZvSessionTask();
    uint64_t taskIdentifier() const { return id_; }
    void resume();
    void suspend();
    void cancel();
    State state() const;
    std::optional<ZvHTTPURLResponse> response() const;
    int64_t countOfBytesSent() const { return sent_.load(); }
    int64_t countOfBytesExpectedToSend() const { return expected_.load(); }

  private:
    friend class ZvHttpManager;
    ZvSessionTask(uint64_t id, std::weak_ptr<ZvHttpManager> manager, ZvURLRequest request,
                  std::string bodyFile, bool upload);
    void run();
    // Queues one event for the delegate queue behind the task's earlier ones.
    void post(std::function<void()> event);
    void drain();

    const uint64_t id_;
    std::weak_ptr<ZvHttpManager> manager_;
    ZvURLRequest request_;
    std::string bodyFile_;
    bool upload_;
    ft_http_client *client_;
    mutable std::mutex mu_;
    State state_ = State::suspended;
    bool started_ = false;
    bool paused_ = false;
    bool cancelled_ = false;
    std::optional<ZvHTTPURLResponse> response_;
    std::atomic<int64_t> sent_{0};
    std::atomic<int64_t> expected_{0};
    // Delegate-queue events of this task, run one after another.
    std::mutex eventMu_;
    std::vector<std::function<void()>> events_;
    bool draining_ = false;
};

using ZvTaskCompletion =
    std::function<void(const std::optional<ZvHTTPURLResponse> &, const std::optional<std::string> &,
                       const std::optional<ZvError> &)>;

class ZvSessionTaskDelegate {
  public:
    ZvSessionTaskDelegate(std::weak_ptr<ZvHttpManager> manager, std::shared_ptr<ZvSessionTask> task,
                          std::function<void(ZvProgress &)> uploadHandler,
                          ZvTaskCompletion completionHandler);
    void didReceiveData(const std::string &bytes);
    void didSendBodyData();
    void didCompleteWithError(const std::optional<ZvError> &error);
    ZvProgress &uploadProgress() { return uploadProgress_; }

  private:
    std::weak_ptr<ZvHttpManager> manager_;
    std::shared_ptr<ZvSessionTask> task_;
    std::function<void(ZvProgress &)> uploadHandler_;
    ZvTaskCompletion completionHandler_;
    std::string data_;
    ZvProgress uploadProgress_;
};

class ZvHttpManager : public std::enable_shared_from_this<ZvHttpManager> {
  public:
    static std::shared_ptr<ZvHttpManager> make(
        std::optional<ZvSessionConfiguration> configuration = std::nullopt);
    static ZvHttpManager &shared();

    // Where completions run; nullptr: the main-queue stand-in.
    void setCompletionQueue(ZvQueue *queue);
    ZvQueue &completionQueue() const;
    void setCompletionGroup(ZvDispatchGroup *group);
    // How many task events may run at once (1 after construction).
    void setDelegateQueueWidth(size_t width);
    size_t delegateQueueWidth() const;

    // Not started; exactly one of success and failure runs on the completion
    // queue, also when no task is returned (the request cannot be built).
    template <typename T>
    std::shared_ptr<ZvSessionTask> dataTask(
        const ZvMethod &method, const std::string &urlString,
        const std::map<std::string, std::string> &params, ZvParamsEncodeType encodeType,
        const std::optional<ZvHeaders> &headers,
        std::function<void(const ZvHTTPURLResponse &, const T &)> success,
        std::function<void(const ZvError &)> failure);

    // Started; completion runs once on the completion queue with whatever
    // status the server gave; uploadHandler on the delegate queue.
    std::shared_ptr<ZvSessionTask> uploadTask(const std::string &urlString, const ZvMethod &method,
                                              const std::map<std::string, std::string> &params,
                                              ZvParamsEncodeType encodeType,
                                              const std::optional<ZvHeaders> &headers,
                                              const std::string &fromFile,
                                              std::function<void(ZvProgress &)> uploadHandler,
                                              ZvTaskCompletion completion);

    void completion(std::function<void()> action);
    std::shared_ptr<ZvSessionTaskDelegate> delegateFor(const ZvSessionTask &task);
    size_t taskCount();

    // The envelope test of a data task's reply, in its order. Decoder: the
    // payload from "data" (present and not null), or why it does not decode.
    using PayloadDecoder = std::function<bool(const nlohmann::json &data, std::string *why)>;
    static std::optional<ZvError> checkReply(const std::optional<ZvHTTPURLResponse> &response,
                                             const std::optional<std::string> &bytes,
                                             const std::optional<ZvError> &error,
                                             const PayloadDecoder &decode);
    // The standard short text of an HTTP status ("not found").
    static std::string localizedStringForStatusCode(int status);
    // The error of a failed exchange from the client's failure kind and code.
    static ZvError transportError(int failure, int clientCode);

    const ZvSessionConfiguration &configuration() const { return configuration_; }

  private:
    friend class ZvSessionTask;
    explicit ZvHttpManager(ZvSessionConfiguration configuration);
    std::shared_ptr<ZvSessionTask> dataTaskCore(const ZvMethod &method,
                                                const std::string &urlString,
                                                const std::map<std::string, std::string> &params,
                                                ZvParamsEncodeType encodeType,
                                                const std::optional<ZvHeaders> &headers,
                                                ZvTaskCompletion handler,
                                                std::function<void(const ZvError &)> failure);
    ZvResult<ZvURLRequest> build(const ZvMethod &method, const std::string &urlString,
                                 const std::map<std::string, std::string> &params,
                                 ZvParamsEncodeType encodeType,
                                 const std::optional<ZvHeaders> &headers) const;
    std::shared_ptr<ZvQueue> delegateQueue() const;
    // Session events, on the delegate queue.
    void didReceiveResponse(ZvSessionTask &task, const ZvHTTPURLResponse &response);
    void didReceiveData(ZvSessionTask &task, const std::string &bytes);
    void didSendBodyData(ZvSessionTask &task);
    void didComplete(ZvSessionTask &task, const std::optional<ZvError> &error);

    ZvSessionConfiguration configuration_;
    ZvHTTPRequestSerializer httpSerializer_;
    ZvJsonRequestSerializer jsonSerializer_;
    std::atomic<ZvQueue *> completionQueue_{nullptr};
    std::atomic<ZvDispatchGroup *> completionGroup_{nullptr};
    mutable std::mutex queueMu_;
    std::shared_ptr<ZvQueue> operationQueue_;
    std::vector<std::shared_ptr<ZvQueue>> retiredQueues_;  // events may still run there
    size_t width_ = 1;
    std::mutex lock_;  // guards taskMap_
    std::map<uint64_t, std::shared_ptr<ZvSessionTaskDelegate>> taskMap_;
    std::atomic<uint64_t> nextId_{1};
};

template <typename T>
std::shared_ptr<ZvSessionTask> ZvHttpManager::dataTask(
    const ZvMethod &method, const std::string &urlString,
    const std::map<std::string, std::string> &params, ZvParamsEncodeType encodeType,
    const std::optional<ZvHeaders> &headers,
    std::function<void(const ZvHTTPURLResponse &, const T &)> success,
    std::function<void(const ZvError &)> failure) {
    auto handler = [success, failure](const std::optional<ZvHTTPURLResponse> &response,
                                      const std::optional<std::string> &bytes,
                                      const std::optional<ZvError> &error) {
        std::optional<T> payload;
        std::optional<ZvError> bad = checkReply(
            response, bytes, error, [&payload](const nlohmann::json &data, std::string *why) {
                payload = T::decode(data, why);
                return payload.has_value();
            });
        if (bad)
            failure(*bad);
        else
            success(*response, *payload);
    };
    return dataTaskCore(method, urlString, params, encodeType, headers, handler, failure);
}

}  // namespace zvacc
