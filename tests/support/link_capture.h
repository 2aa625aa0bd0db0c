// What crosses the links of a network namespace, as anyone on them would see
// it: one AF_PACKET socket per link (both directions), read on a thread of
// its own, keeps the UDP payloads to or from one port and looks for given
// byte strings in each. Root only; the namespace is one the test made.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/two_link_netns.h"

class LinkCapture {
  public:
    struct Link {
        std::string name;
        uint64_t datagrams = 0;   // UDP datagrams of the port seen
        std::vector<bool> found;  // by needle: in some datagram's payload
    };

    // Opens the sockets inside netns and starts reading; ok() tells whether
    // every link got one.
    LinkCapture(const std::string &netns, const std::vector<std::string> &links, uint16_t port,
                std::vector<std::string> needles)
        : port_(port), needles_(std::move(needles)) {
        InNetns in(netns);
        ok_ = in.ok();
        for (const std::string &name : links) {
            Link l;
            l.name = name;
            l.found.assign(needles_.size(), false);
            links_.push_back(l);
            const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
            sockaddr_ll a{};
            a.sll_family = AF_PACKET;
            a.sll_protocol = htons(ETH_P_ALL);
            a.sll_ifindex = (int)if_nametoindex(name.c_str());
            const int buf = 16 << 20;
            if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
            if (fd < 0 || a.sll_ifindex == 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0)
                ok_ = false;
            fds_.push_back(fd);
        }
        if (ok_) reader_ = std::thread([this] { read_loop(); });
    }
    ~LinkCapture() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    LinkCapture(const LinkCapture &) = delete;
    LinkCapture &operator=(const LinkCapture &) = delete;

    bool ok() const { return ok_; }
    // Reads what is still queued, then stops.
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    std::vector<Link> links() {
        std::lock_guard<std::mutex> lock(mu_);
        return links_;
    }

  private:
    void read_loop() {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        std::vector<unsigned char> buf(1 << 17);
        for (bool last = false; !last;) {
            last = stop_;
            if (poll(p.data(), p.size(), last ? 0 : 50) <= 0) continue;
            for (size_t i = 0; i < p.size(); i++) {
                ssize_t n;
                while ((n = recv(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
                    take(i, buf.data(), (size_t)n);
            }
        }
    }

    // One IP packet as the link carried it (a segmented send may come as one).
    void take(size_t link, const unsigned char *pkt, size_t len) {
        if (len < sizeof(iphdr)) return;
        iphdr ip;
        memcpy(&ip, pkt, sizeof ip);
        const size_t ihl = (size_t)ip.ihl * 4;
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || len < ihl + sizeof(udphdr)) return;
        udphdr udp;
        memcpy(&udp, pkt + ihl, sizeof udp);
        if (ntohs(udp.source) != port_ && ntohs(udp.dest) != port_) return;
        const std::string_view payload(reinterpret_cast<const char *>(pkt) + ihl + sizeof udp,
                                       len - ihl - sizeof udp);
        std::lock_guard<std::mutex> lock(mu_);
        Link &l = links_[link];
        l.datagrams++;
        for (size_t k = 0; k < needles_.size(); k++)
            if (payload.find(needles_[k]) != std::string_view::npos) l.found[k] = true;
    }

    const uint16_t port_;
    const std::vector<std::string> needles_;
    std::vector<int> fds_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Link> links_;
    std::thread reader_;
};
