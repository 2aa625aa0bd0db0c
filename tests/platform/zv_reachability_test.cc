// Reachability from the local links: the flags for each kind of target over
// a table of links, and, in a network namespace of the test's own, flags
// and change notifications that follow real links and their kinds.
#include "platform/zv_reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/zv_if_kind.h"
#include "platform/zv_queue.h"

namespace zvacc {
namespace {

ZvReachLink v4(const char *name, int kind, const char *addr, int prefix) {
    ZvReachLink l;
    l.name = name;
    l.kind = kind;
    l.family = AF_INET;
    inet_pton(AF_INET, addr, l.address);
    uint32_t mask = prefix ? htonl(~0u << (32 - prefix)) : 0;
    memcpy(l.netmask, &mask, 4);
    return l;
}

ZvReachLink v6(const char *name, int kind, const char *addr) {
    ZvReachLink l;
    l.name = name;
    l.kind = kind;
    l.family = AF_INET6;
    inet_pton(AF_INET6, addr, l.address);
    memset(l.netmask, 0xff, 8);
    return l;
}

sockaddr_storage target(const char *addr) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, addr, &in->sin_addr) == 1)
        in->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, addr, &in6->sin6_addr) == 1)
        in6->sin6_family = AF_INET6;
    return ss;
}

TEST(Reachability, FlagsOverLinks) {
    const uint32_t R = kZvReachReachable, D = kZvReachIsDirect, W = kZvReachIsWWAN;
    const ZvReachLink wifi = v4("wl0", ZV_IF_WIFI, "10.1.0.2", 24);
    const ZvReachLink cell = v4("ww0", ZV_IF_CELLULAR, "10.2.0.2", 24);
    const ZvReachLink wired = v4("eth0", ZV_IF_OTHER, "10.3.0.2", 16);
    const ZvReachLink cell6 = v6("ww0", ZV_IF_CELLULAR, "fd00:2::2");
    struct Case {
        const char *why;
        std::vector<ZvReachLink> links;
        const char *target;
        uint32_t want;
    } cases[] = {
        {"no links", {}, "0.0.0.0", 0},
        {"Wi-Fi and cellular: the internet", {wifi, cell}, "0.0.0.0", R},
        {"cellular only: WWAN", {cell}, "0.0.0.0", R | W},
        {"wired only", {wired}, "0.0.0.0", R},
        {"in a link's subnet: direct", {wifi, cell}, "10.2.0.77", R | D},
        {"in the cellular subnet, cellular only", {cell}, "10.2.0.77", R | D | W},
        {"outside every subnet", {wired}, "192.0.2.1", R},
        {"the local Wi-Fi over Wi-Fi", {wifi, cell}, "169.254.0.0", R | D},
        {"the local Wi-Fi counts Wi-Fi links only", {cell, wired}, "169.254.0.0", 0},
        {"IPv6 zero without IPv6 addresses", {wifi, cell}, "::", 0},
        {"IPv6 zero over cellular", {wifi, cell6}, "::", R | W},
        {"IPv6 in the link's /64", {cell6}, "fd00:2::99", R | D | W},
    };
    for (const Case &c : cases) {
        sockaddr_storage t = target(c.target);
        EXPECT_EQ(ZvReachability::flagsFor(reinterpret_cast<sockaddr *>(&t), c.links), c.want) << c.why;
    }
    EXPECT_EQ(ZvReachability::flagsFor(nullptr, {wifi}), 0u);
    sockaddr unix_target{};
    unix_target.sa_family = AF_UNIX;
    EXPECT_EQ(ZvReachability::flagsFor(&unix_target, {wifi}), 0u);
}

// In a child of its own network namespace: flags of the internet, of a
// subnet and of the local Wi-Fi as links come up and change kind, and
// whether the notifier was called after each change. One letter or number
// per step, written to the pipe.
void namespaceChild(int out) {
    auto say = [out](const std::string &s) { (void)!write(out, s.data(), s.size()); };
    if (unshare(CLONE_NEWNET) != 0) {
        say("no-netns");
        _exit(0);
    }
    int notes[2];
    if (pipe(notes) != 0) _exit(1);
    ZvSerialQueue queue("reach");
    ZvReachability r;
    if (!r.start(queue, [n = notes[1]] { (void)!write(n, "n", 1); })) {
        say("no-start");
        _exit(0);
    }
    auto flags = [](const char *addr) {
        sockaddr_storage t = target(addr);
        return std::to_string(ZvReachability::currentFlags(reinterpret_cast<sockaddr *>(&t)));
    };
    auto notified = [&] {
        pollfd p = {notes[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return std::string("-");
        char b[64];
        (void)!read(notes[0], b, sizeof b);  // one burst may give several
        return std::string("n");
    };
    say(flags("0.0.0.0") + " ");
    int rc = system("ip link add zvr0 type veth peer name zvr1 && ip addr add 10.9.0.1/24 dev zvr0 && "
                    "ip link set zvr1 up && ip link set zvr0 up");
    if (rc != 0) {
        say("no-ip");
        _exit(0);
    }
    say(notified() + " ");
    // The first note may come before the veth's carrier: a link counts once
    // it runs, a moment after both ends are up.
    for (int i = 0; i < 500 && flags("0.0.0.0") == "0"; i++) usleep(10000);
    zv_if_kind_set("zvr0", ZV_IF_CELLULAR);
    say(flags("0.0.0.0") + " " + flags("10.9.0.5") + " " + flags("169.254.0.0") + " ");
    zv_if_kind_set("zvr0", ZV_IF_WIFI);
    say(flags("0.0.0.0") + " " + flags("169.254.0.0") + " ");
    (void)!system("ip link set zvr0 down");
    say(notified() + " " + flags("0.0.0.0"));
    r.stop();
    _exit(0);
}

TEST(ReachabilityNetns, FlagsAndNotificationsFollowTheLinks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        namespaceChild(fds[1]);
    }
    close(fds[1]);
    std::string got;
    char b[256];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got == "no-netns") GTEST_SKIP() << "no network namespaces here";
    const uint32_t R = kZvReachReachable, D = kZvReachIsDirect, W = kZvReachIsWWAN;
    std::string want = "0 n " + std::to_string(R | W) + " " + std::to_string(R | D | W) + " 0 " +
                       std::to_string(R) + " " + std::to_string(R | D) + " n 0";
    EXPECT_EQ(got, want);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zvacc
