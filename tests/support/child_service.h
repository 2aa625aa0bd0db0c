// A test service run as a child process that prints one ready line (JSON) on
// its stdout and ends when its stdin closes. Shared by the fixtures that
// start the Go test services.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class ChildService {
  public:
    ChildService() = default;
    ChildService(const ChildService &) = delete;
    ChildService &operator=(const ChildService &) = delete;

    // Starts args[0] with args and returns the first line it prints (empty
    // when it could not start or printed nothing).
    std::string start(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return "";
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return "";
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        close(out[0]);
        return line;
    }

    ~ChildService() { stop(); }

    // Closes its stdin, gives it two seconds to end, then kills it.
    void stop() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            int st = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++) usleep(10000);
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};
