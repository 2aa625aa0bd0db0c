/*
 * Runs HTTP requests over ft_http and delivers their events in order. A process-wide CA file is
 * checked and stored under a mutex. Each ZvSessionTask performs one request on its own detached
 * thread and posts its events to the manager's delegate queue, where only one drain per task runs
 * at a time. The manager finds the task's delegate by id. The delegate collects the body and hands
 * the result to the completion queue, counted by a dispatch group. uploadTask starts at once, but
 * a task from dataTaskCore waits for resume(). checkReply then judges the status and the JSON
 * envelope.
 */
#include "logplugin/Network/zv_http_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "http/ft_http.h"
#include "logplugin/Network/zv_log_net_settings.h"
#include "sdk/Core/Models/zv_json.h"

namespace zvacc {

// ---- trust setting ----

namespace {
// Guards g_ca_file, which both the setter and every starting task read.
std::mutex g_net_mutex;
// Never destroyed: work still queued when the process exits may use it.
std::string &g_ca_file = *new std::string();
}  // namespace

// The first certificate of a PEM file, or why there is none.
static std::string pem_problem(const std::string &path) {
    // Only the first certificate of the file is parsed; anything after it is not checked.
    BIO *bio = BIO_new_file(path.c_str(), "r");
    if (!bio) return "cannot be read";
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Clears the OpenSSL error queue, so a failed parse leaves no errors for later OpenSSL calls
    // on this thread.
    ERR_clear_error();
    if (!cert) return "holds no PEM certificate";
    X509_free(cert);
    // An empty text means the file is usable.
    return "";
}

std::optional<ZvError> zvLogNetSetCaFile(const std::string &path) {
    // An empty path skips the check and clears the setting; tasks then pass no CA file to ft_http
    // unless their configuration has one.
    if (!path.empty()) {
        std::string why = pem_problem(path);
        // A rejected file leaves the previous path in place.
        if (!why.empty()) return zvLogPluginError(-1, "log CA file " + path + ": " + why);
    }
    std::lock_guard<std::mutex> lock(g_net_mutex);
    g_ca_file = path;
    return std::nullopt;
}

std::string zvLogNetCaFile() {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    return g_ca_file;
}

// ---- group and progress ----

void ZvDispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(mu_);
    // Each enter must be matched by one leave; wait returns once the count is back to zero.
    count_++;
}

void ZvDispatchGroup::leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
}

bool ZvDispatchGroup::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // True when the count reached zero, false when the timeout ran out with completions still
    // pending.
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

ZvDispatchGroup &ZvNetDEF::completionGroup() {
    // Never destroyed, so completions still queued at exit can call leave on it.
    static ZvDispatchGroup *group = new ZvDispatchGroup();
    return *group;
}

void ZvProgress::cancel() {
    // The handler is copied under the lock and called outside it, so it may take a while or
    // replace handlers without deadlocking on mu_.
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(mu_);
        f = onCancel_;
    }
    if (f) f();
}

void ZvProgress::pause() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(mu_);
        f = onPause_;
    }
    if (f) f();
}

void ZvProgress::resume() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(mu_);
        f = onResume_;
    }
    if (f) f();
}

void ZvProgress::setCancellationHandler(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    onCancel_ = std::move(f);
}

void ZvProgress::setPausingHandler(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    onPause_ = std::move(f);
}

void ZvProgress::setResumingHandler(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    onResume_ = std::move(f);
}

// ---- task ----

ZvSessionTask::ZvSessionTask(uint64_t id, std::weak_ptr<ZvHttpManager> manager,
                             ZvURLRequest request, std::string bodyFile, bool upload)
    : id_(id),
      manager_(std::move(manager)),
      request_(std::move(request)),
      bodyFile_(std::move(bodyFile)),
      upload_(upload),
      client_(ft_http_new()) {}

ZvSessionTask::~ZvSessionTask() { ft_http_destroy(client_); }

ZvSessionTask::State ZvSessionTask::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

std::optional<ZvHTTPURLResponse> ZvSessionTask::response() const {
    std::lock_guard<std::mutex> lock(mu_);
    return response_;
}

void ZvSessionTask::resume() {
    std::lock_guard<std::mutex> lock(mu_);
    // A completed task ignores resume. The first resume starts run on a thread, and later ones
    // only lift a pause set by suspend.
    if (state_ == State::completed) return;
    state_ = State::running;
    if (!started_) {
        started_ = true;
        // The thread holds a shared_ptr, so the task lives until run returns even if every caller
        // drops it.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } else if (paused_) {
        paused_ = false;
        ft_http_set_paused(client_, false);
    }
}

void ZvSessionTask::suspend() {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a running task can be suspended; the pause is passed to the client.
    if (state_ != State::running) return;
    state_ = State::suspended;
    paused_ = true;
    ft_http_set_paused(client_, true);
}

void ZvSessionTask::cancel() {
    std::unique_lock<std::mutex> lock(mu_);
    // A second cancel, or a cancel after completion, does nothing.
    if (state_ == State::completed || cancelled_) return;
    cancelled_ = true;
    if (started_) {
        // A running exchange is asked to stop; run then reports whatever failure the client
        // records.
        ft_http_cancel_request(client_);
        return;
    }
    // Never started: it ends here, as cancelled.
    started_ = true;
    state_ = State::completed;
    // mu_ is released before posting; the delegate may read the task, for example response(),
    // which takes mu_.
    lock.unlock();
    ZvError err = ZvHttpManager::transportError(FT_HTTP_FAIL_CANCELLED, 0);
    post([self = shared_from_this(), err] {
        if (auto m = self->manager_.lock()) m->didComplete(*self, err);
    });
}

void ZvSessionTask::run() {
    std::shared_ptr<ZvHttpManager> m = manager_.lock();
    // With the manager gone, no request is made and no event is posted.
    if (!m) return;
    const ZvSessionConfiguration &cfg = m->configuration();
    ft_http_request req;
    req.method = request_.httpMethod;
    req.url = request_.url;
    for (const ZvHeader &h : request_.headers) req.headers.emplace_back(h.name, h.value);
    if (request_.httpBody) req.body = *request_.httpBody;
    req.body_file = bodyFile_;
    // The configuration's idle timeout wins when positive; otherwise timeoutInterval seconds are
    // used. With idleTimeoutMs 0 and timeoutInterval 30, that is 30000 ms.
    req.idle_timeout_ms =
        cfg.idleTimeoutMs > 0 ? cfg.idleTimeoutMs : (int)(request_.timeoutInterval * 1000);
    // Uploads pass 0 as the total timeout; data tasks use the configured one.
    req.total_timeout_ms = upload_ ? 0 : cfg.dataTaskTotalTimeoutMs;
    req.max_body = cfg.maxBodyBytes;
    // Redirects are not followed; a 3xx comes back as the response and checkReply rejects it.
    req.follow_redirects = false;
    std::weak_ptr<ZvSessionTask> weak = weak_from_this();
    // Progress goes into atomics and posts an event holding only a weak pointer, so late progress
    // does not keep the task alive.
    req.progress = [this, weak](uint64_t sent, uint64_t total) {
        sent_.store((int64_t)sent);
        expected_.store((int64_t)total);
        post([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (auto mm = self->manager_.lock()) mm->didSendBodyData(*self);
        });
    };
    // A CA file in the configuration overrides the process-wide one; when both are empty, null
    // goes to the client.
    std::string ca = cfg.caFile.empty() ? zvLogNetCaFile() : cfg.caFile;
    ft_http_set_ca_file(client_, ca.empty() ? nullptr : ca.c_str());
    m.reset();  // the exchange keeps no manager alive

    ft_http_response resp;
    int rc = ft_http_perform(client_, req, &resp);
    // Keeps the task alive while its final events are posted.
    std::shared_ptr<ZvSessionTask> self = shared_from_this();
    // rc 0 means the exchange finished, whatever the HTTP status; the status is judged later by
    // checkReply.
    if (rc == 0) {
        ZvHTTPURLResponse r{request_.url, resp.status, std::move(resp.headers)};
        {
            std::lock_guard<std::mutex> lock(mu_);
            response_ = r;
            state_ = State::completed;
        }
        // Events are posted in this order: response, body (only when non-empty), then completion.
        // The task's drain runs them in that order.
        post([self, r] {
            if (auto mm = self->manager_.lock()) mm->didReceiveResponse(*self, r);
        });
        if (!resp.body.empty()) {
            post([self, body = std::move(resp.body)] {
                if (auto mm = self->manager_.lock()) mm->didReceiveData(*self, body);
            });
        }
        post([self] {
            if (auto mm = self->manager_.lock()) mm->didComplete(*self, std::nullopt);
        });
    } else {
        // The kind of failure comes from the client; rc goes into the error's reason.
        ZvError err = ZvHttpManager::transportError(ft_http_get_failure(client_), rc);
        {
            std::lock_guard<std::mutex> lock(mu_);
            state_ = State::completed;
        }
        post([self, err] {
            if (auto mm = self->manager_.lock()) mm->didComplete(*self, err);
        });
    }
}

void ZvSessionTask::post(std::function<void()> event) {
    std::shared_ptr<ZvHttpManager> m = manager_.lock();
    // Events are dropped once the manager is gone.
    if (!m) return;
    {
        std::lock_guard<std::mutex> lock(eventMu_);
        events_.push_back(std::move(event));
        // While a drain is scheduled or running, the event only joins the list. One drain per task
        // at a time keeps its events in order even on a wider delegate queue.
        if (draining_) return;
        draining_ = true;
    }
    m->delegateQueue()->async([self = shared_from_this()] { self->drain(); });
}

// Takes the events in batches. Events posted while a batch runs wait for the next one. draining_
// is cleared under the lock only when the list is empty, so a concurrent post either lands in this
// loop or schedules a new drain.
void ZvSessionTask::drain() {
    for (;;) {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(eventMu_);
            if (events_.empty()) {
                draining_ = false;
                return;
            }
            batch.swap(events_);
        }
        for (auto &ev : batch) ev();
    }
}

// ---- per-task delegate ----

ZvSessionTaskDelegate::ZvSessionTaskDelegate(std::weak_ptr<ZvHttpManager> manager,
                                             std::shared_ptr<ZvSessionTask> task,
                                             std::function<void(ZvProgress &)> uploadHandler,
                                             ZvTaskCompletion completionHandler)
    : manager_(std::move(manager)),
      task_(std::move(task)),
      uploadHandler_(std::move(uploadHandler)),
      completionHandler_(std::move(completionHandler)) {
    // The handlers hold the task weakly, so a progress object kept by the caller does not keep the
    // task alive.
    std::weak_ptr<ZvSessionTask> weak = task_;
    uploadProgress_.setCancellationHandler([weak] {
        if (auto t = weak.lock()) t->cancel();
    });
    uploadProgress_.setPausingHandler([weak] {
        if (auto t = weak.lock()) t->suspend();
    });
    uploadProgress_.setResumingHandler([weak] {
        if (auto t = weak.lock()) t->resume();
    });
}

// Appends; the task posts the whole body as a single event.
void ZvSessionTaskDelegate::didReceiveData(const std::string &bytes) { data_ += bytes; }

void ZvSessionTaskDelegate::didSendBodyData() {
    // The total starts as the file size set by uploadTask, and afterwards is what the client
    // reports.
    uploadProgress_.setTotalUnitCount(task_->countOfBytesExpectedToSend());
    uploadProgress_.setCompletedUnitCount(task_->countOfBytesSent());
    if (uploadHandler_) uploadHandler_(uploadProgress_);
}

void ZvSessionTaskDelegate::didCompleteWithError(const std::optional<ZvError> &error) {
    std::shared_ptr<ZvHttpManager> m = manager_.lock();
    if (!m) return;
    // The body is moved into the completion, which runs on the completion queue. An error comes
    // with no data. A success comes with the collected bytes, which may be an empty string.
    m->completion([task = task_, handler = completionHandler_, data = std::move(data_), error] {
        std::optional<ZvHTTPURLResponse> response = task->response();
        if (error)
            handler(response, std::nullopt, error);
        else
            handler(response, data, std::nullopt);
    });
}

// ---- manager ----

ZvHttpManager::ZvHttpManager(ZvSessionConfiguration configuration)
    : configuration_(std::move(configuration)),
      operationQueue_(std::make_shared<ZvConcurrentQueue>(
          "com.kestrune.zvacc.logplugin.netmanager.delegate", 1)) {}

std::shared_ptr<ZvHttpManager> ZvHttpManager::make(
    std::optional<ZvSessionConfiguration> configuration) {
    // Without a configuration, a default ZvSessionConfiguration is used.
    return std::shared_ptr<ZvHttpManager>(
        new ZvHttpManager(configuration ? *configuration : ZvSessionConfiguration{}));
}

ZvHttpManager &ZvHttpManager::shared() {
    // Never destroyed, so tasks and completions still running at exit can reach it.
    static std::shared_ptr<ZvHttpManager> *m = new std::shared_ptr<ZvHttpManager>(make());
    return **m;
}

void ZvHttpManager::setCompletionQueue(ZvQueue *queue) { completionQueue_.store(queue); }

ZvQueue &ZvHttpManager::completionQueue() const {
    ZvQueue *q = completionQueue_.load();
    // The main queue is used until a completion queue is set.
    return q ? *q : zvMainQueue();
}

void ZvHttpManager::setCompletionGroup(ZvDispatchGroup *group) { completionGroup_.store(group); }

void ZvHttpManager::setDelegateQueueWidth(size_t width) {
    // A width of 0 is taken as 1.
    if (width == 0) width = 1;
    std::lock_guard<std::mutex> lock(queueMu_);
    if (width == width_) return;
    // The old queue stays referenced in retiredQueues_, so it is not destroyed while drains posted
    // to it may remain. New posts go to the new queue.
    retiredQueues_.push_back(operationQueue_);
    operationQueue_ = std::make_shared<ZvConcurrentQueue>(
        "com.kestrune.zvacc.logplugin.netmanager.delegate", width);
    width_ = width;
}

size_t ZvHttpManager::delegateQueueWidth() const {
    std::lock_guard<std::mutex> lock(queueMu_);
    return width_;
}

std::shared_ptr<ZvQueue> ZvHttpManager::delegateQueue() const {
    std::lock_guard<std::mutex> lock(queueMu_);
    return operationQueue_;
}

void ZvHttpManager::completion(std::function<void()> action) {
    ZvDispatchGroup *g = completionGroup_.load();
    // With no group set, completions are counted in the process-wide ZvNetDEF group.
    if (!g) g = &ZvNetDEF::completionGroup();
    // Enter comes before the work is queued, so a wait that starts now cannot miss it.
    g->enter();
    completionQueue().async([action = std::move(action), g] {
        action();
        g->leave();
    });
}

std::shared_ptr<ZvSessionTaskDelegate> ZvHttpManager::delegateFor(const ZvSessionTask &task) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = taskMap_.find(task.taskIdentifier());
    return it == taskMap_.end() ? nullptr : it->second;
}

size_t ZvHttpManager::taskCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return taskMap_.size();
}

ZvResult<ZvURLRequest> ZvHttpManager::build(const ZvMethod &method, const std::string &urlString,
                                            const std::map<std::string, std::string> &params,
                                            ZvParamsEncodeType encodeType,
                                            const std::optional<ZvHeaders> &headers) const {
    // The JSON encoding picks the JSON serializer; every other encoding uses the HTTP one.
    const ZvRequestSerializer &s = encodeType == ZvParamsEncodeType::json
                                       ? static_cast<const ZvRequestSerializer &>(jsonSerializer_)
                                       : httpSerializer_;
    return s.request(method, urlString, headers, params);
}

std::shared_ptr<ZvSessionTask> ZvHttpManager::dataTaskCore(
    const ZvMethod &method, const std::string &urlString,
    const std::map<std::string, std::string> &params, ZvParamsEncodeType encodeType,
    const std::optional<ZvHeaders> &headers, ZvTaskCompletion handler,
    std::function<void(const ZvError &)> failure) {
    // A request that cannot be built is reported through failure on the completion queue, and
    // nullptr is returned. handler is never called.
    ZvResult<ZvURLRequest> req = build(method, urlString, params, encodeType, headers);
    if (!req) {
        ZvError err = *req.error;
        completion([failure, err] { failure(err); });
        return nullptr;
    }
    std::shared_ptr<ZvSessionTask> task(
        new ZvSessionTask(nextId_++, weak_from_this(), std::move(*req.value), "", false));
    auto delegate = std::make_shared<ZvSessionTaskDelegate>(weak_from_this(), task, nullptr,
                                                            std::move(handler));
    std::lock_guard<std::mutex> lock(lock_);
    // Registered before the task can start, so its first event finds the delegate.
    taskMap_[task->taskIdentifier()] = delegate;
    return task;
}

std::shared_ptr<ZvSessionTask> ZvHttpManager::uploadTask(
    const std::string &urlString, const ZvMethod &method,
    const std::map<std::string, std::string> &params, ZvParamsEncodeType encodeType,
    const std::optional<ZvHeaders> &headers, const std::string &fromFile,
    std::function<void(ZvProgress &)> uploadHandler, ZvTaskCompletion completionHandler) {
    ZvResult<ZvURLRequest> req = build(method, urlString, params, encodeType, headers);
    std::optional<ZvError> err = req.error;
    struct stat st {};
    // The file must exist, be a regular file and be readable when the task is made; it is not
    // checked again before sending.
    if (!err && (stat(fromFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                 access(fromFile.c_str(), R_OK) != 0))
        err = ZvError(kZvLogNetErrorDomain, -1, "file is unreadable", std::nullopt);
    if (err) {
        // Build and file errors reach completionHandler asynchronously, with no response and no
        // data.
        completion(
            [completionHandler, e = *err] { completionHandler(std::nullopt, std::nullopt, e); });
        return nullptr;
    }
    std::shared_ptr<ZvSessionTask> task(
        new ZvSessionTask(nextId_++, weak_from_this(), std::move(*req.value), fromFile, true));
    // Seeds the expected byte count with the file size, so progress shows a total before the
    // client reports one.
    task->expected_.store((int64_t)st.st_size);
    auto delegate = std::make_shared<ZvSessionTaskDelegate>(
        weak_from_this(), task, std::move(uploadHandler), std::move(completionHandler));
    {
        std::lock_guard<std::mutex> lock(lock_);
        taskMap_[task->taskIdentifier()] = delegate;
    }
    // Unlike dataTaskCore, an upload starts at once.
    task->resume();
    return task;
}

void ZvHttpManager::didReceiveResponse(ZvSessionTask &, const ZvHTTPURLResponse &) {
    // Allowed: every task goes on to its body.
}

void ZvHttpManager::didReceiveData(ZvSessionTask &task, const std::string &bytes) {
    // Events for an id no longer in the map, such as after completion, are ignored.
    if (auto d = delegateFor(task)) d->didReceiveData(bytes);
}

void ZvHttpManager::didSendBodyData(ZvSessionTask &task) {
    if (auto d = delegateFor(task)) d->didSendBodyData();
}

void ZvHttpManager::didComplete(ZvSessionTask &task, const std::optional<ZvError> &error) {
    std::shared_ptr<ZvSessionTaskDelegate> d;
    {
        // Dropped before the end is handed on, so a completion never finds
        // its own entry still there.
        std::lock_guard<std::mutex> lock(lock_);
        auto it = taskMap_.find(task.taskIdentifier());
        // A second completion for the same task finds no entry and is ignored.
        if (it == taskMap_.end()) return;
        d = it->second;
        taskMap_.erase(it);
    }
    d->didCompleteWithError(error);
}

ZvError ZvHttpManager::transportError(int failure, int clientCode) {
    // Any failure not listed below gets -6, "the network connection was lost".
    int64_t code = -6;
    const char *text = "the network connection was lost";
    switch (failure) {
        case FT_HTTP_FAIL_CONNECT:
            code = -2;
            text = "could not connect to the server";
            break;
        case FT_HTTP_FAIL_TIMEOUT:
            code = -3;
            text = "the request timed out";
            break;
        case FT_HTTP_FAIL_CANCELLED:
            code = -4;
            text = "cancelled";
            break;
        // A trust failure gets the same code and text as a cancel; only the reason set below tells
        // them apart.
        case FT_HTTP_FAIL_TRUST:
            code = -4;
            text = "cancelled";
            break;
        case FT_HTTP_FAIL_TOO_LARGE:
            code = -5;
            text = "the reply is too large";
            break;
        case FT_HTTP_FAIL_URL:
            code = -1;
            text = "url is invalid";
            break;
        case FT_HTTP_FAIL_FILE:
            code = -1;
            text = "file is unreadable";
            break;
        default:
            break;
    }
    // The reason carries the client's return code, e.g. "http client error 7".
    std::string reason = "http client error " + std::to_string(clientCode);
    if (failure == FT_HTTP_FAIL_TRUST) reason += ": server not trusted";
    return ZvError(kZvLogNetErrorDomain, code, text, reason);
}

std::string ZvHttpManager::localizedStringForStatusCode(int status) {
    // Never destroyed: replies still handled while the process exits read it.
    static const std::map<int, const char *> &texts = *new std::map<int, const char *>{{100, "continue"},
                                                      {101, "switching protocols"},
                                                      {200, "no error"},
                                                      {201, "created"},
                                                      {202, "accepted"},
                                                      {203, "non-authoritative information"},
                                                      {204, "no content"},
                                                      {205, "reset content"},
                                                      {206, "partial content"},
                                                      {300, "multiple choices"},
                                                      {301, "moved permanently"},
                                                      {302, "found"},
                                                      {303, "see other"},
                                                      {304, "unmodified"},
                                                      {305, "needs proxy"},
                                                      {307, "redirected"},
                                                      {308, "permanent redirect"},
                                                      {400, "bad request"},
                                                      {401, "unauthorized"},
                                                      {402, "payment required"},
                                                      {403, "forbidden"},
                                                      {404, "not found"},
                                                      {405, "method not allowed"},
                                                      {406, "unacceptable"},
                                                      {407, "proxy authentication required"},
                                                      {408, "request timed out"},
                                                      {409, "conflict"},
                                                      {410, "no longer exists"},
                                                      {411, "length required"},
                                                      {412, "precondition failed"},
                                                      {413, "request too large"},
                                                      {414, "requested URL too long"},
                                                      {415, "unsupported media type"},
                                                      {416, "requested range not satisfiable"},
                                                      {417, "expectation failed"},
                                                      {429, "too many requests"},
                                                      {500, "internal server error"},
                                                      {501, "unimplemented"},
                                                      {502, "bad gateway"},
                                                      {503, "service unavailable"},
                                                      {504, "gateway timed out"},
                                                      {505, "unsupported version"}};
    // Exact codes are looked up first, then by range. 418 gives "client error", while 99 or 600
    // fall through to "server error".
    auto it = texts.find(status);
    if (it != texts.end()) return it->second;
    if (status >= 100 && status < 200) return "informational";
    if (status >= 200 && status < 300) return "success";
    if (status >= 300 && status < 400) return "redirected";
    if (status >= 400 && status < 500) return "client error";
    return "server error";
}

std::optional<ZvError> ZvHttpManager::checkReply(const std::optional<ZvHTTPURLResponse> &response,
                                                 const std::optional<std::string> &bytes,
                                                 const std::optional<ZvError> &error,
                                                 const PayloadDecoder &decode) {
    // A transport error is returned unchanged.
    if (error) return error;
    if (!response) return zvLogPluginError(-1, "response is not HTTPURLResponse");
    // Only 200 with a body passes. A 204 fails with code 204 and "no content"; a 200 without a
    // body fails with code 200 and "no error".
    if (response->statusCode != 200 || !bytes)
        return zvLogPluginError(response->statusCode,
                                localizedStringForStatusCode(response->statusCode));
    auto undecodable = [&](const std::string &why) {
        // The body as text only when it is text.
        return zvLogPluginError(-1, "conten:" + (zvIsValidUtf8(*bytes) ? *bytes : std::string()),
                                ZvError("com.kestrune.zvacc.coding", -1, why, std::nullopt));
    };
    // Parsing reports failure as a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return undecodable("the body is not a JSON object");
    auto code = j.find("code");
    std::optional<int64_t> codeValue;
    // code must be a number that zv_json_integer can give as int64_t.
    if (code != j.end() && code->is_number()) codeValue = zv_json_integer<int64_t>(*code);
    if (!codeValue) return undecodable("\"code\" is missing or not an integer");
    std::optional<std::string> message;
    auto msg = j.find("message");
    // message is optional, and null counts as absent.
    if (msg != j.end() && !msg->is_null()) {
        if (!msg->is_string()) return undecodable("\"message\" is not a string");
        message = msg->get<std::string>();
    }
    bool hasData = false;
    auto data = j.find("data");
    // data is decoded with the caller's decoder before code is looked at, so undecodable data is
    // reported even when code is non-zero.
    if (data != j.end() && !data->is_null()) {
        std::string why;
        if (!decode(*data, &why)) return undecodable(why);
        hasData = true;
    }
    // A non-zero code becomes the error's code, with message as its text, or an empty text when
    // there is none.
    if (*codeValue != 0) return zvLogPluginError(*codeValue, message ? *message : "");
    // Code 0 without data still fails.
    if (!hasData) return zvLogPluginError(-1, "data is empty");
    return std::nullopt;
}

}  // namespace zvacc
