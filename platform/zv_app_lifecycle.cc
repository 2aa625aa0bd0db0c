// The application's will-terminate notification: posted once, by the host
// (zvApplicationWillTerminate) or at normal process exit.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/zv_notification_center.h"
#include "zvacc/zv_application.h"

namespace zvacc {

static std::atomic<bool> g_will_terminate_posted{false};

void zvApplicationWillTerminate() {
    if (g_will_terminate_posted.exchange(true)) return;
    ZvNotificationCenter::defaultCenter().post(kZvAppWillTerminate);
}

// atexit() from inside the library registers with the library's handle:
// should the library be unloaded first, the post runs then, not later from
// code that is gone.
static void PostAtExit() { zvApplicationWillTerminate(); }

void zvPostWillTerminateAtExit() {
    static std::once_flag armed;
    std::call_once(armed, [] { atexit(PostAtExit); });
}

}  // namespace zvacc
