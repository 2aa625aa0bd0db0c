// zv_progress: the progress of an upload's request body, as the upload
// listener's onUploadingLogfileWithProgress hears it (zvlog/zv_log_setting.h):
// one object per request, the same at each of its reports (a retry is a
// request of its own). Its counts are read from any thread; cancel, pause
// and resume act on its request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "zvacc/zv_export.h"

namespace zvacc {

class ZVACC_API ZvProgress {
  public:
    // Bytes of the body (the archive's size; -1 before the first report)
    // and bytes sent so far.
    int64_t totalUnitCount() const { return total_.load(); }
    int64_t completedUnitCount() const { return completed_.load(); }
    void setTotalUnitCount(int64_t v) { total_.store(v); }
    void setCompletedUnitCount(int64_t v) { completed_.store(v); }
    // Ends the request as cancelled (the upload then fails and is retried
    // as any transfer error), holds it at its next write, lets it go on.
    void cancel();
    void pause();
    void resume();
    // What cancel, pause and resume call: set by the HTTP layer.
    void setCancellationHandler(std::function<void()> f);
    void setPausingHandler(std::function<void()> f);
    void setResumingHandler(std::function<void()> f);

  private:
    std::atomic<int64_t> total_{-1};
    std::atomic<int64_t> completed_{0};
    std::mutex mu_;
    std::function<void()> onCancel_, onPause_, onResume_;
};

}  // namespace zvacc
