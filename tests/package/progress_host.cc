// A host of the log plug-in built from the installed headers alone: its
// upload listener reads every parameter it is given (ZvProgress's counts,
// the error), and the progress object's operations link from the package.
// It prints the SDK's version for the package test to compare.
#include <zvacc/zvacc.h>
#include <zvlog/zv_log_plugin.h>
#include <zvlog/zv_progress.h>

#include <cstdio>
#include <memory>

using namespace zvacc;

class Listener : public ZvUploadStatusListener {
  public:
    void onWillUploadLogfile() override { std::printf("upload starts\n"); }
    void onUploadingLogfileWithProgress(ZvProgress &progress) override {
        std::printf("progress %lld of %lld\n", static_cast<long long>(progress.completedUnitCount()),
                    static_cast<long long>(progress.totalUnitCount()));
    }
    void onUploadFinishWithError(const std::optional<ZvError> &error) override {
        std::printf("upload ends: %s\n", error ? error->localizedDescription().c_str() : "done");
    }
};

int main() {
    auto listener = std::make_shared<Listener>();
    ZvProgress progress;
    listener->onUploadingLogfileWithProgress(progress);  // before the first report
    int calls = 0;
    progress.setCancellationHandler([&] { calls++; });
    progress.setPausingHandler([&] { calls++; });
    progress.setResumingHandler([&] { calls++; });
    progress.setTotalUnitCount(2048);
    progress.setCompletedUnitCount(1024);
    progress.pause();
    progress.resume();
    progress.cancel();
    listener->onUploadingLogfileWithProgress(progress);
    std::printf("handlers called %d\n", calls);
    std::printf("sdk version %s\n", ZvAccClient::shared()->getSdkVersion().c_str());
    return 0;
}
