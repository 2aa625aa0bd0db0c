// zv_log_client: the working half of the log plug-in. Owns the log writer,
// the file layout and the uploader; writes and flushes lines, packs today's
// files into one archive and PUTs it to a presigned URL (at most three
// attempts, back to back) or hands it to the host's share presenter. After a
// success or a completed share the archived files are deleted.
//
// One upload or share at a time (the upload lock, a flag released by
// whichever thread ends the operation). The writer is closed only while
// today's files move out of its way; writes and flushes from any thread
// wait for that instead of being dropped.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zvacc/zv_queue.h"
#include "zvlog/zv_log_setting.h"

namespace zvacc {

class ZvHttpManager;

// The share sheet: called on the main queue with the archive's path; calls
// done once with (completed, error), from any thread.
using ZvShareDone = std::function<void(bool completed, const std::optional<ZvError> &error)>;
using ZvSharePresenter = std::function<void(const std::string &archivePath, ZvShareDone done)>;
// Process-wide; empty: none, and shares end at once with -1 "no share presenter".
ZVACC_API void zvSetSharePresenter(ZvSharePresenter presenter);

using ZvUploadFinish =
    std::function<void(const std::optional<ZvError> &error, const std::optional<std::string> &content)>;

class ZVACC_API ZvLogClient {
  public:
    // Seams for tests: another HTTP manager (not reconfigured), clock and work queue.
    struct Env {
        ZvHttpManager *manager = nullptr;  // nullptr: the shared one, set up as shipped
        std::function<time_t()> now;  // nullptr: the system clock
        ZvQueue *workQueue = nullptr;  // nullptr: the global queue
    };

    // Opens the writer. The listener is held weakly.
    ZvLogClient(const ZvLogClientSetting &setting,
                std::weak_ptr<ZvUploadStatusListener> uploadListener);
    ZvLogClient(const ZvLogClientSetting &setting,
                std::weak_ptr<ZvUploadStatusListener> uploadListener, Env env);
    ~ZvLogClient();
    ZvLogClient(const ZvLogClient &) = delete;
    ZvLogClient &operator=(const ZvLogClient &) = delete;

    void writeLog(const std::string &line);
    void flushLogCacheToFile();

    // Runs up to the start of the transfer on the calling thread; finish runs
    // once, then the listener's onUploadFinishWithError.
    void uploadLogFile(const std::string &url, const std::map<std::string, std::string> &header,
                       const std::map<std::string, std::string> &params, ZvUploadFinish finish);
    // Returns at once; completion runs once.
    void shareLogFile(ZvShareDone completion);

    const ZvLogClientSetting &setting() const;
    // Attempts of the running upload; 0 when none runs.
    int uploadCount() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zvacc
