// The probe server of the measurement tests (tools/probe-echo) as a child
// process, optionally inside a network namespace. Rules (delay, loss,
// silence, duplicates, hostile replies) and the log of requests go through
// its control socket; it ends when this object closes its stdin.
//
// Header-only; ZV_PROBE_ECHO is the program's path, set by the build;
// available() is false when the build had no Go toolchain.
#pragma once

#include "child_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef ZV_PROBE_ECHO
#define ZV_PROBE_ECHO ""
#endif

class ProbeEcho {
  public:
    static bool available() { return ZV_PROBE_ECHO[0] && access(ZV_PROBE_ECHO, X_OK) == 0; }

    // listen: "ip:port" each (port 0 for any); netns: run inside it.
    bool start(const std::vector<std::string> &listen, const std::string &netns = "") {
        ctl_ = "/tmp/zv_probe_echo_" + std::to_string(getpid()) + "_" +
               std::to_string(counter()++) + ".sock";
        std::vector<std::string> args;
        if (!netns.empty()) args = {"ip", "netns", "exec", netns};
        args.push_back(ZV_PROBE_ECHO);
        for (const std::string &l : listen) args.insert(args.end(), {"--listen", l});
        args.insert(args.end(), {"--control", ctl_});
        const std::string line = child_.start(std::move(args));
        auto ready = nlohmann::json::parse(line, nullptr, false);
        if (ready.is_discarded() || !ready.contains("listen")) return false;
        for (auto &a : ready["listen"]) listen_.push_back(a.get<std::string>());
        return listen_.size() == listen.size();
    }

    ~ProbeEcho() {
        child_.stop();
        if (!ctl_.empty()) unlink(ctl_.c_str());
    }

    // "ip:port" of listener i, its ip and port.
    const std::string &addr(size_t i) const { return listen_.at(i); }
    std::string ip(size_t i) const { return addr(i).substr(0, addr(i).rfind(':')); }
    int port(size_t i) const { return atoi(addr(i).c_str() + addr(i).rfind(':') + 1); }

    // A rule: {"listener","name","delay_ms","jitter_ms","loss","silent","dup","hostile"}.
    bool set(nlohmann::json rule) {
        rule["cmd"] = "set";
        return control(rule).value("ok", false);
    }
    bool clear() { return control({{"cmd", "clear"}}).value("ok", false); }
    // Every request seen: time_ms, source, listener, name, id, bytes, relayed.
    nlohmann::json requests() { return control({{"cmd", "requests"}})["requests"]; }

  private:
    nlohmann::json control(const nlohmann::json &request) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", ctl_.c_str());
        std::string reply;
        if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0) {
            const std::string l = request.dump() + "\n";
            if (write(fd, l.data(), l.size()) == (ssize_t)l.size()) {
                char ch;
                while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
            }
        }
        if (fd >= 0) close(fd);
        auto j = nlohmann::json::parse(reply, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    static int &counter() {
        static int n = 0;
        return n;
    }
    ChildService child_;
    std::string ctl_;
    std::vector<std::string> listen_;
};
