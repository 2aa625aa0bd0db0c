// Runs the real curl as a child process, with no proxy settings from the
// environment, and collects the body it wrote.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// curl -sS --max-time max_seconds -o FILE args...; its exit status (-1 when
// it did not exit), the body in *out.
inline int run_curl(const std::vector<std::string> &args, std::string *out,
                    int max_seconds = 30) {
    char path[] = "/tmp/zv_curl_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(max_seconds),
                                     "-o", path};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char *v : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy"})
            unsetenv(v);
        std::vector<char *> v;
        for (auto &a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        execvp("curl", v.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    unlink(path);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
