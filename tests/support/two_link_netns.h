// Two network namespaces joined by two veth pairs, for tests that need real
// links (root only): "client" holds wl0 (standing for Wi-Fi) and ww0
// (cellular), "node" their peers p0 and p1 and one service address on its
// loopback. The client reaches the service over wl0, or over ww0 at metric
// 10, and has reverse-path filtering off, so replies to either link come
// back on it. Each namespace gets a resolv.conf of its own naming only
// 127.0.0.1, so no lookup made in it leaves the machine. Both namespaces
// and their files are deleted on destruction, and by a reaper when the test
// ends with no destruction (killed at its timeout, a crash), together with
// every process left in them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/netns_reaper.h"

// Runs a shell command quietly; true when it exits 0.
inline bool sh(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class TwoLinkNetns {
  public:
    // Addresses with their prefix length ("10.77.1.2/24"); the gateways are
    // p0's and p1's addresses without it.
    struct Plan {
        std::string wl0, ww0, p0, p1;
        std::string service;  // on the node's loopback, e.g. "10.77.9.1/32"
        std::string route;    // destination routed to the service, e.g. "10.77.9.1/32"
    };
    enum Result { kMade, kNoNamespaces, kFailed };

    ~TwoLinkNetns() {
        if (client_made_) sh("ip netns del " + client);
        if (node_made_) sh("ip netns del " + node);
        for (const std::string &dir : etc_dirs_) {
            unlink((dir + "/resolv.conf").c_str());
            rmdir(dir.c_str());
        }
    }

    // Names the namespaces prefix + "c" / prefix + "n" plus this process's
    // id. kNoNamespaces when the first cannot be created (the caller skips);
    // kFailed with the failing command in *failed otherwise.
    Result make(const std::string &prefix, const Plan &plan, std::string *failed) {
        const std::string pid = std::to_string(getpid());
        client = prefix + "c" + pid;
        node = prefix + "n" + pid;
        reaper_.arm({client, node});
        if (!sh("ip netns add " + client)) return kNoNamespaces;
        client_made_ = true;
        *failed = "ip netns add " + node;
        if (!sh(*failed)) return kFailed;
        node_made_ = true;
        const std::string c = "ip -n " + client + " ", n = "ip -n " + node + " ";
        const std::vector<std::string> setup = {
            c + "link add wl0 type veth peer name p0 netns " + node,
            c + "link add ww0 type veth peer name p1 netns " + node,
            c + "addr add " + plan.wl0 + " dev wl0",
            c + "addr add " + plan.ww0 + " dev ww0",
            n + "addr add " + plan.p0 + " dev p0",
            n + "addr add " + plan.p1 + " dev p1",
            n + "addr add " + plan.service + " dev lo",
            c + "link set lo up",
            c + "link set wl0 up",
            c + "link set ww0 up",
            n + "link set lo up",
            n + "link set p0 up",
            n + "link set p1 up",
            c + "route add " + plan.route + " via " + host(plan.p0) + " dev wl0",
            c + "route add " + plan.route + " via " + host(plan.p1) + " dev ww0 metric 10",
            "ip netns exec " + client +
                " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"
                " net.ipv4.conf.wl0.rp_filter=0 net.ipv4.conf.ww0.rp_filter=0",
        };
        for (const std::string &cmd : setup) {
            if (!sh(cmd)) {
                *failed = cmd;
                return kFailed;
            }
        }
        mkdir("/etc/netns", 0755);
        for (const std::string &ns : {client, node}) {
            const std::string dir = "/etc/netns/" + ns;
            *failed = "write " + dir + "/resolv.conf";
            if (mkdir(dir.c_str(), 0755) != 0) return kFailed;
            etc_dirs_.push_back(dir);
            FILE *f = fopen((dir + "/resolv.conf").c_str(), "w");
            if (!f) return kFailed;
            const bool ok = fputs("nameserver 127.0.0.1\n", f) >= 0;
            if (fclose(f) != 0 || !ok) return kFailed;
        }
        failed->clear();
        return kMade;
    }

    std::string client, node;

  private:
    static std::string host(const std::string &with_prefix) {
        return with_prefix.substr(0, with_prefix.find('/'));
    }
    bool client_made_ = false, node_made_ = false;
    std::vector<std::string> etc_dirs_;
    NetnsReaper reaper_;  // disarmed after the destructor has deleted them
};

// Moves the calling thread into the named namespace; the one it left is
// entered again on destruction. Sockets made meanwhile stay in the named
// one (an engine started here runs its paths there).
class InNetns {
  public:
    explicit InNetns(const std::string &name) {
        back_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = back_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNetns() {
        if (ok_) {
            EXPECT_EQ(0, setns(back_, CLONE_NEWNET)) << "could not leave the namespace";
        }
        if (back_ >= 0) close(back_);
    }
    InNetns(const InNetns &) = delete;
    InNetns &operator=(const InNetns &) = delete;
    bool ok() const { return ok_; }

  private:
    int back_ = -1;
    bool ok_ = false;
};

// In a fixture's SetUp: makes the namespaces into `net` (a TwoLinkNetns),
// skipping the test without root or namespaces and failing it when a set-up
// command fails. The plan goes last (braces welcome).
#define TWO_LINK_NETNS_OR_SKIP(net, prefix, ...)                                          \
    do {                                                                                  \
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";   \
        std::string failed_cmd_;                                                          \
        switch ((net).make(prefix, __VA_ARGS__, &failed_cmd_)) {                          \
            case TwoLinkNetns::kNoNamespaces:                                             \
                GTEST_SKIP() << "cannot create a network namespace (ip netns add)";       \
            case TwoLinkNetns::kFailed:                                                   \
                FAIL() << failed_cmd_;                                                    \
            case TwoLinkNetns::kMade:                                                     \
                break;                                                                    \
        }                                                                                 \
    } while (0)
