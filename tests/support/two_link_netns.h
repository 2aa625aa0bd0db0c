// Two network namespaces joined by two veth pairs, for tests that need real
// links (root only): "client" holds wl0 (standing for Wi-Fi) and ww0
// (cellular), "node" their peers p0 and p1 and one service address on its
// loopback. The client reaches the service over wl0, or over ww0 at metric
// 10, and has reverse-path filtering off, so replies to either link come
// back on it. Both namespaces are deleted on destruction.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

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
    }

    // Names the namespaces prefix + "c" / prefix + "n" plus this process's
    // id. kNoNamespaces when the first cannot be created (the caller skips);
    // kFailed with the failing command in *failed otherwise.
    Result make(const std::string &prefix, const Plan &plan, std::string *failed) {
        const std::string pid = std::to_string(getpid());
        client = prefix + "c" + pid;
        node = prefix + "n" + pid;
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
        failed->clear();
        return kMade;
    }

    std::string client, node;

  private:
    static std::string host(const std::string &with_prefix) {
        return with_prefix.substr(0, with_prefix.find('/'));
    }
    bool client_made_ = false, node_made_ = false;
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
