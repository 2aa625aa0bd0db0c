// What a process holds, from /proc/self: tests count threads
// ("/proc/self/task") and descriptors ("/proc/self/fd") before and after
// starting and stopping the engine to show nothing was left behind.
#pragma once

#include <dirent.h>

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
// first makes that one part of every count, before and after.
inline int count_threads() {
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
    return count_entries("/proc/self/task");
}
