// The test access node as a child process: started with its listeners, a
// token file and a name table, optionally inside a network namespace; its
// run-time commands go through its control socket. Stopping it with SIGTERM
// makes it send CONNECTION_CLOSE to every client first.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

class AccessNode {
  public:
    struct Options {
        std::vector<std::string> listen = {"127.0.0.1:0"};
        std::string tokens = "tok-good\n";
        std::string names = "media.test 10.9.8.7\n";
        std::vector<std::string> args;  // more options
        std::string netns;              // run inside this namespace
    };

    AccessNode() = default;
    AccessNode(const AccessNode &) = delete;
    AccessNode &operator=(const AccessNode &) = delete;
    ~AccessNode() {
        stop();
        for (const std::string &f : files_) unlink(f.c_str());
    }

    // Starts the node; the ports it printed are in ports(). False (with the
    // node stopped) when it did not start.
    bool start(const Options &o) {
        opts_ = o;
        if (files_.empty()) {
            files_.push_back(temp_file(o.tokens));
            files_.push_back(temp_file(o.names));
            socket_path_ = "/tmp/zv_node_" + std::to_string(getpid()) + "_" +
                           std::to_string(counter()++) + ".sock";
            files_.push_back(socket_path_);
        }
        std::vector<std::string> argv;
        if (!o.netns.empty()) argv = {"ip", "netns", "exec", o.netns};
        argv.push_back(ZV_ACCESS_NODE_BIN);
        for (const std::string &l : o.listen) {
            argv.push_back("--listen");
            argv.push_back(l);
        }
        argv.insert(argv.end(), {"--tokens", files_[0], "--names", files_[1], "--control-socket",
                                 socket_path_});
        argv.insert(argv.end(), o.args.begin(), o.args.end());
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> v;
            for (std::string &a : argv) v.push_back(a.data());
            v.push_back(nullptr);
            execvp(v[0], v.data());
            _exit(127);
        }
        close(out[1]);
        ports_.clear();
        // "listening ADDR:PORT" per listener, then "control ADDR:PORT".
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            if (line.rfind("listening ", 0) == 0)
                ports_.push_back(atoi(line.c_str() + line.rfind(':') + 1));
            if (line.rfind("control ", 0) == 0) break;
            line.clear();
        }
        close(out[0]);
        if (ports_.size() != o.listen.size()) {
            stop();
            return false;
        }
        return true;
    }

    // Starts it again on the ports it had.
    bool restart() {
        Options o = opts_;
        for (size_t i = 0; i < o.listen.size(); i++)
            o.listen[i] = o.listen[i].substr(0, o.listen[i].rfind(':') + 1) +
                          std::to_string(ports_[i]);
        return start(o);
    }

    // Signals the node and waits for it; its exit status, -1 when not running
    // or killed. SIGTERM lets it stop the control service it started (a
    // killed node leaves that child holding the test's output open); a node
    // still there after 5 s is killed.
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int st = 0;
        for (int i = 0; i < 500 && waitpid(pid_, &st, WNOHANG) == 0; i++) usleep(10000);
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // One run-time command; the node's reply.
    std::string command(const std::string &line) const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path_.c_str());
        std::string reply;
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
            const std::string l = line + "\n";
            if (write(fd, l.data(), l.size()) == (ssize_t)l.size()) {
                shutdown(fd, SHUT_WR);
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, (size_t)n);
            }
        }
        close(fd);
        return reply;
    }

    int port(size_t i = 0) const { return ports_.at(i); }
    bool running() const { return pid_ > 0; }

  private:
    static int &counter() {
        static int n = 0;
        return n;
    }
    static std::string temp_file(const std::string &text) {
        char path[] = "/tmp/zv_node_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return "";
        if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) path[0] = 0;
        close(fd);
        return path;
    }

    Options opts_;
    pid_t pid_ = -1;
    std::vector<int> ports_;
    std::vector<std::string> files_;
    std::string socket_path_;
};
