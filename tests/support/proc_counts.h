// What a process holds, from /proc/self: tests count threads
// ("/proc/self/task") and descriptors ("/proc/self/fd") before and after
// starting and stopping the engine to show nothing was left behind.
#pragma once

#include <dirent.h>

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
