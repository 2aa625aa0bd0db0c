// A host linked against libZvVadAZU.so and libZvLogPlugin.so only: the
// plug-in's share presenter must run on the main queue the host and the SDK
// see, not on a copy of it inside the plug-in, and the will-terminate
// notification the host posts through the SDK reaches the plug-in's writer.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "zvacc/zv_application.h"
#include "zvlog/zv_log_client.h"
#include "zvacc/zv_queue.h"

using namespace zvacc;

namespace {

struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    bool completed = false;
    bool presenterOnMainQueue = false;
    bool presenterRan = false;
};

}  // namespace

int main() {
    char tmpl[] = "/tmp/zvhost.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::string root = tmpl;
    setenv("ZV_DATA_DIR", root.c_str(), 1);
    int failures = 0;
    auto check = [&](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "FAIL: %s\n", what);
            failures++;
        }
    };

    Outcome out;
    // The host's main thread is busy elsewhere; its main queue serves the sheet.
    zvSetSharePresenter([&out](const std::string &, ZvShareDone done) {
        {
            std::lock_guard<std::mutex> lock(out.mu);
            out.presenterRan = true;
            out.presenterOnMainQueue = zvMainQueue().isCurrent();
        }
        done(true, std::nullopt);
    });
    {
        ZvLogClient client(ZvLogClientSetting(AccType::socks5, {}, ZvRunTarget::app,
                                              "/kestrune/zvacc/logPlugin", 259200, false, {}),
                           {});
        for (int i = 0; i < 10; i++) client.writeLog("host line " + std::to_string(i));
        client.flushLogCacheToFile();
        client.shareLogFile([&out](bool completed, const std::optional<ZvError> &) {
            std::lock_guard<std::mutex> lock(out.mu);
            out.completed = completed;
            out.ended = true;
            out.cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(out.mu);
        // A generous bound only so that a lost completion ends the check.
        bool ended = out.cv.wait_for(lock, std::chrono::seconds(60), [&] { return out.ended; });
        check(ended, "the share ends");
        check(out.presenterRan, "the presenter is called");
        check(out.presenterOnMainQueue, "the presenter runs on the host's main queue");
        check(out.completed, "the completed share is reported");
    }
    zvSetSharePresenter(nullptr);
    {
        // Lines wait in the mapped cache until a flush or the close; the
        // post closes the writer, which writes them into the day file.
        namespace fs = std::filesystem;
        ZvLogClient client(ZvLogClientSetting(AccType::socks5, {}, ZvRunTarget::app,
                                              "/kestrune/zvacc/logPlugin", 259200, false, {}),
                           {});
        for (int i = 0; i < 10; i++) client.writeLog("before the end " + std::to_string(i));
        auto daySize = [&root] {
            uintmax_t total = 0;
            for (auto &e : fs::recursive_directory_iterator(root))
                if (e.path().extension() == ".quill") total += e.file_size();
            return total;
        };
        uintmax_t before = daySize();
        zvApplicationWillTerminate();
        check(daySize() > before, "the host's will-terminate closes the plug-in's writer");
    }
    std::filesystem::remove_all(root);
    if (failures == 0) printf("plug-in host check passed\n");
    return failures ? 1 : 0;
}
