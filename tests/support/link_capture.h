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

#include <algorithm>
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

// Every UDP datagram to or from one port on the links of a namespace, in
// the order the links carried them: which link, whether it went to the
// port, and its payload. A segmented send (one buffer the kernel cuts into
// datagrams of one size) is cut here the same way, by the segment size the
// packet socket reports with it. Root only.
class DatagramCapture {
  public:
    struct Datagram {
        size_t link;
        bool to_port;
        std::string payload;
    };

    DatagramCapture(const std::string &netns, const std::vector<std::string> &links, uint16_t port)
        : port_(port) {
        InNetns in(netns);
        ok_ = in.ok();
        for (const std::string &name : links) {
            const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            const int on = 1, buf = 32 << 20;
            sockaddr_ll a{};
            a.sll_family = AF_PACKET;
            a.sll_protocol = htons(ETH_P_ALL);
            a.sll_ifindex = (int)if_nametoindex(name.c_str());
            if (fd < 0 || setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
                setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0 ||
                a.sll_ifindex == 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0)
                ok_ = false;
            fds_.push_back(fd);
        }
        if (ok_) reader_ = std::thread([this] { read_loop(); });
    }
    ~DatagramCapture() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    DatagramCapture(const DatagramCapture &) = delete;
    DatagramCapture &operator=(const DatagramCapture &) = delete;

    bool ok() const { return ok_; }
    // Frames the sockets could not read whole (a full receive buffer shows
    // as drops in the socket's statistics; this counts what came cut).
    uint64_t unreadable() const { return unreadable_; }
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    std::vector<Datagram> datagrams() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    // Frames the kernel dropped for a full receive buffer, all links.
    uint64_t dropped() {
        uint64_t n = 0;
        for (int fd : fds_) {
            tpacket_stats st{};
            socklen_t len = sizeof st;
            if (fd >= 0 && getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
                n += st.tp_drops;
        }
        return n;
    }

  private:
    // virtio_net_hdr, as the packet socket puts it before each frame.
    struct VnetHdr {
        uint8_t flags, gso_type;
        uint16_t hdr_len, gso_size, csum_start, csum_offset;
    };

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

    void take(size_t link, const unsigned char *frame, size_t len) {
        VnetHdr vh;
        const size_t eth = 14;
        if (len < sizeof vh + eth + sizeof(iphdr)) return;
        memcpy(&vh, frame, sizeof vh);
        const unsigned char *pkt = frame + sizeof vh + eth;
        len -= sizeof vh + eth;
        if (frame[sizeof vh + 12] != 0x08 || frame[sizeof vh + 13] != 0x00) return;  // IPv4
        iphdr ip;
        memcpy(&ip, pkt, sizeof ip);
        const size_t ihl = (size_t)ip.ihl * 4;
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || len < ihl + sizeof(udphdr)) return;
        udphdr udp;
        memcpy(&udp, pkt + ihl, sizeof udp);
        const bool to = ntohs(udp.dest) == port_;
        if (!to && ntohs(udp.source) != port_) return;
        // A segmented buffer's own length field may not cover it whole.
        const bool gso = vh.gso_type != 0 && vh.gso_size;
        const size_t total = gso ? len : std::min<size_t>(len, ntohs(ip.tot_len));
        if (total < ihl + sizeof udp) {
            ++unreadable_;
            return;
        }
        const unsigned char *data = pkt + ihl + sizeof udp;
        size_t left = total - ihl - sizeof udp;
        const size_t seg = gso ? vh.gso_size : left;
        std::lock_guard<std::mutex> lock(mu_);
        while (left > 0) {
            const size_t n = std::min(seg, left);
            got_.push_back({link, to, std::string(reinterpret_cast<const char *>(data), n)});
            data += n;
            left -= n;
        }
    }

    const uint16_t port_;
    std::vector<int> fds_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> unreadable_{0};
    std::mutex mu_;
    std::vector<Datagram> got_;
    std::thread reader_;
};
