// Deletes a test's network namespaces once its process has ended, however it
// ended. A test killed at its timeout (SIGKILL) or by a crash runs no
// tear-down, and its namespaces would stay, with the daemons in them and
// their devices. A child process waits for the test's end, then kills every
// process still in the namespaces and deletes them and their /etc/netns
// folders. The owner removes them itself on a normal end, then disarms it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class NetnsReaper {
  public:
    NetnsReaper() = default;
    NetnsReaper(const NetnsReaper &) = delete;
    NetnsReaper &operator=(const NetnsReaper &) = delete;
    ~NetnsReaper() { disarm(); }

    // Watches `names` (namespaces that need not exist yet).
    void arm(const std::vector<std::string> &names) {
        disarm();
        std::vector<std::string> args = {"/bin/sh", "-c",
                                         "for ns; do"
                                         "  for i in 1 2 3 4 5 6 7 8 9 10; do"
                                         "    pids=$(ip netns pids \"$ns\" 2>/dev/null);"
                                         "    [ -n \"$pids\" ] || break;"
                                         "    kill -KILL $pids; sleep 0.2;"
                                         "  done;"
                                         "  ip netns del \"$ns\"; rm -rf \"/etc/netns/$ns\";"
                                         "done",
                                         "netns-reaper"};
        args.insert(args.end(), names.begin(), names.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t test = getpid();
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            // System calls only until the exec: the test may have threads.
            // Its own session, so a Ctrl-C to the test's group leaves it be;
            // none of the test's descriptors, so it keeps no pipe or socket
            // of the test open.
            setsid();
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
                for (int fd = 3; fd < 65536; fd++) close(fd);
            // The pid's descriptor says when the test is gone, once the pid
            // is known to be the test's: it is still the parent. Without
            // one (an old kernel) nothing is watched.
            const int gone = (int)syscall(SYS_pidfd_open, test, 0);
            if (gone < 0) _exit(0);
            struct pollfd p = {gone, POLLIN, 0};
            if (getppid() == test)
                while (syscall(SYS_ppoll, &p, 1, nullptr, nullptr, 0) < 0)
                    if (errno != EINTR) _exit(0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (null >= 0) close(null);
    }

    // The test is ending normally and has removed the namespaces itself.
    void disarm() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};
