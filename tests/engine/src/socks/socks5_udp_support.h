// What the UDP ASSOCIATE tests share: a UDP echo server, the SOCKS5 UDP
// header, and a raw client that negotiates an association over TCP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace udp_support {

inline sockaddr_in ipv4(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// A UDP socket bound to ip (port 0) whose reads time out after `ms`.
inline int udp_socket(const char *ip, int ms = 5000) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4(ip, 0);
    bind(fd, (sockaddr *)&a, sizeof a);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

// Answers every datagram to its sender (by default with the datagram
// itself) and counts them.
class UdpEcho {
  public:
    using Answer = std::function<std::string(const std::string &)>;
    explicit UdpEcho(const char *ip = "127.0.0.1", Answer answer = nullptr)
        : answer_(std::move(answer)) {
        fd_ = udp_socket(ip, 100);
        port_ = local_port(fd_);
        thread_ = std::thread([this] {
            std::string buf(65536, '\0');
            while (!stop_) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
                if (n < 0) continue;
                count_++;
                const std::string out = answer_ ? answer_(buf.substr(0, (size_t)n))
                                                : buf.substr(0, (size_t)n);
                sendto(fd_, out.data(), out.size(), 0, (sockaddr *)&from, len);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int count() const { return count_; }

  private:
    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// RSV, FRAG, ATYP 1, address, port, then the payload.
inline std::string udp_datagram(const char *ip, uint16_t port, const std::string &payload,
                                uint8_t frag = 0) {
    std::string d("\0\0", 2);
    d += (char)frag;
    d += '\1';
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    d.append((const char *)&a, 4);
    d += (char)(port >> 8);
    d += (char)(port & 0xFF);
    return d + payload;
}

inline std::string udp_name_datagram(const std::string &name, uint16_t port,
                                     const std::string &payload) {
    std::string d("\0\0\0\3", 4);
    d += (char)name.size();
    d += name;
    d += (char)(port >> 8);
    d += (char)(port & 0xFF);
    return d + payload;
}

inline bool send_all(int fd, const std::string &s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
}

// A TCP connection to the proxy at 127.0.0.1:port, negotiated with method 0
// (reads time out after 8 s); -1 on failure.
inline int negotiated(int proxy_port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{8, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = ipv4("127.0.0.1", (uint16_t)proxy_port);
    char r[2];
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0 || !send_all(fd, std::string("\5\1\0", 3)) ||
        recv(fd, r, 2, MSG_WAITALL) != 2 || r[0] != 5 || r[1] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// UDP ASSOCIATE naming ip:port as where the client sends from; the 10-byte
// reply, "" when the connection ended first.
inline std::string associate(int tcp, const char *ip, uint16_t port) {
    std::string req("\5\3\0\1", 4);
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    req.append((const char *)&a, 4);
    req += (char)(port >> 8);
    req += (char)(port & 0xFF);
    char r[10];
    if (!send_all(tcp, req) || recv(tcp, r, 10, MSG_WAITALL) != 10) return "";
    return std::string(r, 10);
}

// The relay's port from a successful reply.
inline uint16_t reply_port(const std::string &reply) {
    return (uint16_t)((uint8_t)reply[8] << 8 | (uint8_t)reply[9]);
}

}  // namespace udp_support
