/*
 * Wraps one log writer per client and sends its day files away, either by an HTTP PUT with retries
 * or through an installed share presenter. Writes and flushes take writerMu shared. Archiving
 * takes it exclusively while the writer is flushed, closed, its files held and the writer
 * reopened, so no line falls between files. Upload and share both need the busy flag, so only one
 * of them runs per client at a time, and each clears the flag before reporting. Callbacks capture
 * the Impl by shared_ptr, so queued work keeps it alive after the client is gone.
 */
#include "zvlog/zv_log_client.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "KRLogger/KRLogger.h"
#include "logplugin/Core/zv_log_diag.h"
#include "logplugin/Core/zv_log_file_util.h"
#include "logplugin/Network/zv_http_manager.h"
#include "platform/zv_queue.h"

namespace zvacc {

// Guards g_presenter: zvSetSharePresenter may run on any thread while a share reads it.
static std::mutex g_presenter_mu;
// Never destroyed: work still queued when the process exits may use it.
static ZvSharePresenter &g_presenter = *new ZvSharePresenter();

void zvSetSharePresenter(ZvSharePresenter presenter) {
    std::lock_guard<std::mutex> lock(g_presenter_mu);
    g_presenter = std::move(presenter);
}

// Returns a copy so the presenter is called later without holding the mutex.
static ZvSharePresenter currentPresenter() {
    std::lock_guard<std::mutex> lock(g_presenter_mu);
    return g_presenter;
}

// Derives from enable_shared_from_this so that upload callbacks can hold the state after
// ZvLogClient itself is destroyed.
struct ZvLogClient::Impl : std::enable_shared_from_this<ZvLogClient::Impl> {
    Impl(const ZvLogClientSetting &s, std::weak_ptr<ZvUploadStatusListener> l, Env e)
        : setting(s), listener(std::move(l)), env(std::move(e)), fileUtil(s, env.now) {}

    ZvLogClientSetting setting;
    std::weak_ptr<ZvUploadStatusListener> listener;
    Env env;
    ZvLogFileUtil fileUtil;
    std::unique_ptr<KRLogger> logger;
    // Shared by writes and flushes; exclusive while the writer is closed.
    std::shared_mutex writerMu;
    std::atomic<bool> busy{false};  // the upload lock
    std::atomic<int> count{0};      // attempts of the running upload

    // An injected manager or queue in Env takes precedence. Otherwise the process-wide shared
    // manager and global queue are used.
    ZvHttpManager &manager() { return env.manager ? *env.manager : ZvHttpManager::shared(); }
    ZvQueue &workQueue() { return env.workQueue ? *env.workQueue : zvGlobalQueue(); }
    // Compare-and-swap from false to true: of any number of concurrent callers, one wins. Upload
    // and share use the same flag.
    bool tryLock() {
        bool expected = false;
        return busy.compare_exchange_strong(expected, true);
    }
    void unlock() { busy.store(false); }

    // The flush comes before close so buffered lines reach disk before holdOwnFiles moves today's
    // files aside. The reopen starts fresh files. Zipping runs after the lock is released, so
    // writers wait only for the swap.
    std::optional<std::string> makeArchive() {
        {
            std::unique_lock<std::shared_mutex> lock(writerMu);
            logger->flushToFileSync();
            logger->close();
            fileUtil.holdOwnFiles();
            logger->open();
        }
        return fileUtil.prepareUploadingFile();
    }

    void attempt(const std::string &url, const ZvHeaders &headers,
                 const std::map<std::string, std::string> &params, const std::string &file,
                 ZvUploadFinish finish);
};

// An empty Env selects the shared HTTP manager and the global work queue.
ZvLogClient::ZvLogClient(const ZvLogClientSetting &setting,
                         std::weak_ptr<ZvUploadStatusListener> uploadListener)
    : ZvLogClient(setting, std::move(uploadListener), Env{}) {}

ZvLogClient::ZvLogClient(const ZvLogClientSetting &setting,
                         std::weak_ptr<ZvUploadStatusListener> uploadListener, Env env)
    : impl_(std::make_shared<Impl>(setting, std::move(uploadListener), env)) {
    impl_->logger = std::make_unique<KRLogger>(
        0, setting.consoleEnabled(), impl_->fileUtil.logFolder(), impl_->fileUtil.filePrefix(),
        (long)setting.logExpiredSeconds(), setting.encrypthKey().value_or(""));
    // A refused key still leaves a working writer; it is only reported.
    if (!impl_->logger->keyAccepted())
        ZV_LOG_DIAG("encrypthKey refused, not a point on secp256k1: lines are enciphered with "
                    "the writer's default key");
    // The shared manager is configured only when none was injected: completions on the global
    // queue, delegate width 2.
    if (!env.manager) {
        ZvHttpManager::shared().setCompletionQueue(&zvGlobalQueue());
        ZvHttpManager::shared().setDelegateQueueWidth(2);
    }
}

// The exclusive lock waits for writes already in progress before the final flush.
ZvLogClient::~ZvLogClient() {
    std::unique_lock<std::shared_mutex> lock(impl_->writerMu);
    impl_->logger->flushToFileSync();
}

const ZvLogClientSetting &ZvLogClient::setting() const { return impl_->setting; }
int ZvLogClient::uploadCount() const { return impl_->count.load(); }

void ZvLogClient::writeLog(const std::string &line) {
    // Shared: many threads may write at once, but all wait while makeArchive has the writer
    // closed.
    std::shared_lock<std::shared_mutex> lock(impl_->writerMu);
    impl_->logger->logWithLogLevel(0, "AccLog", line);
}

void ZvLogClient::flushLogCacheToFile() {
    std::shared_lock<std::shared_mutex> lock(impl_->writerMu);
    impl_->logger->flushToFileSync();
}

// Each call counts one attempt. Trace: the first try sets count to 1, and failures at 1 and 2
// retry. The third failure sees 3 > 2 and reports, so there are at most three tries. Success or
// the final report resets count to 0.
void ZvLogClient::Impl::attempt(const std::string &url, const ZvHeaders &headers,
                                const std::map<std::string, std::string> &params,
                                const std::string &file, ZvUploadFinish finish) {
    count.fetch_add(1);
    // A weak copy, so progress reports never keep the listener alive.
    std::weak_ptr<ZvUploadStatusListener> l = listener;
    auto progress = [l](ZvProgress &p) {
        if (auto s = l.lock()) s->onUploadingLogfileWithProgress(p);
    };
    auto self = shared_from_this();
    manager().uploadTask(
        url, ZvMethod::put(), params, ZvParamsEncodeType::form, headers, file, progress,
        [self, url, headers, params, file, finish](const std::optional<ZvHTTPURLResponse> &response,
                                                   const std::optional<std::string> &body,
                                                   const std::optional<ZvError> &error) {
            // A transport error comes in error. A reply with a status outside 200-299 is turned
            // into an error with that code.
            std::optional<ZvError> failed = error;
            // Only 2xx stores the archive; an expired URL's 403 does not.
            if (!failed && response && (response->statusCode < 200 || response->statusCode > 299))
                failed = zvLogPluginError(
                    response->statusCode,
                    ZvHttpManager::localizedStringForStatusCode(response->statusCode));
            if (!failed) {
                self->count.store(0);
                finish(std::nullopt, std::nullopt);
                return;
            }
            if (self->count.load() > 2) {
                self->count.store(0);
                finish(failed, body);
                return;
            }
            // The retry resends the same file, headers and params.
            self->attempt(url, headers, params, file, finish);
        });
}

// The flow is: take the busy flag, archive, stat the archive for its length, then PUT with
// retries. Held files are removed only after a success.
void ZvLogClient::uploadLogFile(const std::string &url,
                                const std::map<std::string, std::string> &header,
                                const std::map<std::string, std::string> &params,
                                ZvUploadFinish finish) {
    Impl &d = *impl_;
    if (!d.tryLock()) {
        finish(zvLogPluginError(-1, "Uploading now"), std::nullopt);
        return;
    }
    std::optional<std::string> zip = d.makeArchive();
    struct stat st;
    // The flag is released before finish so that finish may start another upload.
    if (!zip || stat(zip->c_str(), &st) != 0) {
        d.unlock();
        finish(zvLogPluginError(-1, "get uploading file fail"), std::nullopt);
        return;
    }
    ZvHeaders headers;
    for (const auto &kv : header) headers.update({kv.first, kv.second});
    // The length comes from the stat taken just above, so the header matches the archive that is
    // sent.
    headers.update({"Content-Length", std::to_string((uint64_t)st.st_size)});
    headers.update({"Content-Type", "application/octet-stream"});
    if (auto l = d.listener.lock()) l->onWillUploadLogfile();
    auto self = impl_;
    d.attempt(url, headers, params, *zip,
              [self, finish](const std::optional<ZvError> &error,
                             const std::optional<std::string> &content) {
                  // Unlock precedes finish, so a finish that uploads again is not refused as
                  // "Uploading now". The listener hears last.
                  if (!error) self->fileUtil.removeLogfiles();
                  self->unlock();
                  finish(error, content);
                  if (auto l = self->listener.lock()) l->onUploadFinishWithError(error);
              });
}

void ZvLogClient::shareLogFile(ZvShareDone completion) {
    // The flag is taken on the caller's thread, so a second call is refused at once. Archiving
    // then runs on the work queue.
    if (!impl_->tryLock()) {
        zvLogPluginLine("ZvLogPlugin shareLogFile error: Uploading now");
        completion(false, zvLogPluginError(-1, "Uploading now"));
        return;
    }
    auto self = impl_;
    self->workQueue().async([self, completion] {
        // Every exit after a presenter has been found passes through end, which removes the
        // archived files only when the share completed.
        auto end = [self, completion](bool completed, const std::optional<ZvError> &error) {
            if (completed) self->fileUtil.removeLogfiles();
            zvLogPluginLine(std::string("ZvLogPlugin shareLogFile result: ") +
                            (completed ? "true" : "false") + " error: " + zvLogErrorText(error));
            self->unlock();
            completion(completed, error);
        };
        ZvSharePresenter presenter = currentPresenter();
        if (!presenter) {
            end(false, zvLogPluginError(-1, "no share presenter"));
            return;
        }
        std::optional<std::string> zip = self->makeArchive();
        // Here nothing was archived, so the flag is released and the failure is reported without
        // removing files.
        if (!zip) {
            zvLogPluginLine("ZvLogPlugin shareLogFile error: get uploading file fail");
            self->unlock();
            completion(false, zvLogPluginError(-1, "get uploading file fail"));
            return;
        }
        std::string path = *zip;
        // The presenter is called on the main queue.
        zvMainQueue().async([presenter, path, end] {
            // Only the first report from the presenter is acted on. Later calls are ignored, so
            // files are never removed twice and the lock is never released twice.
            auto once = std::make_shared<std::atomic<bool>>(false);
            presenter(path, [once, end](bool completed, const std::optional<ZvError> &error) {
                if (!once->exchange(true)) end(completed, error);
            });
        });
    });
}

}  // namespace zvacc
