// A TCP server for tests: one thread accepting, one per connection running
// `serve` on a blocking socket, which is closed after it. The listening
// socket is made on the constructing thread, so in that thread's network
// namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Runs start(port) on fresh free ports until it answers 0 (another process
// may take a port between the probe and the bind); its last answer. *port
// is the port of that answer.
template <typename Start>
int start_on_free_tcp_port(Start start, int *port, int tries = 5) {
    int rc = -1;
    for (int i = 0; i < tries && rc != 0; i++) rc = start(*port = free_tcp_port());
    return rc;
}

inline bool write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

// HTTP/1.0: reads the request head, answers with the body and lets the
// connection close.
inline void serve_http(int fd, const std::string &body) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, (size_t)n);
    }
    write_all(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
}

class TcpServer {
  public:
    explicit TcpServer(std::function<void(int)> serve, const char *ip = "127.0.0.1")
        : serve_(std::move(serve)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd_, (sockaddr *)&a, sizeof a);
        listen(fd_, 64);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                workers_.emplace_back([this, c] {
                    serve_(c);
                    close(c);
                });
            }
        });
    }
    ~TcpServer() {
        stop_ = true;
        accepter_.join();
        for (auto &t : workers_) t.join();
        close(fd_);
    }
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;
    int port() const { return port_; }

  private:
    std::function<void(int)> serve_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::vector<std::thread> workers_;
};
