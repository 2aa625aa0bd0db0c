// What a process holds, from /proc/self: tests count threads
// ("/proc/self/task") and descriptors ("/proc/self/fd") before and after
// starting and stopping the engine to show nothing was left behind.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// Entries of a directory, "." and ".." not counted.
inline int count_entries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// Threads of the process. A sanitizer may start a thread of its own along
// with the first thread the process creates: one thread started and joined
// first makes that one part of every count, before and after. A joined
// thread may still be listed for a moment (the join returns before the
// kernel lets go of it; longer on a loaded machine): the count waits until
// that one is gone, so it is never part of the first count alone.
inline int count_threads() {
    static const bool started = [] {
        std::atomic<pid_t> tid{0};
        std::thread([&] { tid = (pid_t)syscall(SYS_gettid); }).join();
        const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
        for (int i = 0; i < 5000 && access(entry.c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    (void)started;
    return count_entries("/proc/self/task");
}

// Whether the process is back to `threads` threads within `ms`: a thread
// joined a moment ago may still be listed (see above), but one left behind
// stays.
inline bool threads_back_to(int threads, int ms = 3000) {
    for (int waited = 0;; waited++) {
        if (count_threads() == threads) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
