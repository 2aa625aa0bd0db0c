// The will-terminate notification: posted once per process, by the host or
// at normal exit; never when the process is killed or leaves through _exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/zv_notification_center.h"
#include "zvacc/zv_application.h"

namespace zvacc {
namespace {

enum class End { exitCall, underscoreExit, killed };

// Runs a child that observes the notification, posts it `posts` times, then
// ends as told; returns what its observer wrote, one "T" per call.
std::string childObserves(int posts, End end) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int out = fds[1];
        ZvNotificationCenter::defaultCenter().addObserver(kZvAppWillTerminate,
                                                          [out] { (void)!write(out, "T", 1); });
        for (int i = 0; i < posts; i++) zvApplicationWillTerminate();
        switch (end) {
            case End::exitCall:  // also what a return from main does
                exit(0);
            case End::underscoreExit:
                _exit(0);
            case End::killed:
                raise(SIGKILL);
        }
        _exit(1);
    }
    close(fds[1]);
    std::string got;
    char b[16];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

TEST(WillTerminate, PostedOncePerProcess) {
    struct Case {
        int posts;
        End end;
        const char *want;
        const char *why;
    } cases[] = {
        {0, End::exitCall, "T", "normal exit posts it"},
        {1, End::exitCall, "T", "the host's post, not again at exit"},
        {3, End::exitCall, "T", "repeated posts are one"},
        {1, End::underscoreExit, "T", "the host's post alone"},
        {0, End::underscoreExit, "", "no exit handlers, no post"},
        {0, End::killed, "", "killed: no post"},
    };
    for (const Case &c : cases) EXPECT_EQ(childObserves(c.posts, c.end), c.want) << c.why;
}

}  // namespace
}  // namespace zvacc
