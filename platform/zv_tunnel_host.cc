#include "platform/zv_tunnel_host.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/zv_data_root.h"
#include "platform/zv_queue.h"
#include "platform/zv_tunnel_frames.h"

namespace zvacc {

namespace {
std::mutex g_host_mu;
std::shared_ptr<ZvTunnelHost> g_host;
}  // namespace

std::shared_ptr<ZvTunnelHost> zvTunnelHost() {
    std::lock_guard<std::mutex> lock(g_host_mu);
    if (!g_host) {
        const char *p = getenv("ZV_TUNNEL_HOST_SOCKET");
        g_host = std::make_shared<ZvTunnelHostClient>(p && *p ? p : "/run/zv-tunnel-hostd.sock");
    }
    return g_host;
}

void zvSetTunnelHost(std::shared_ptr<ZvTunnelHost> host) {
    std::lock_guard<std::mutex> lock(g_host_mu);
    g_host = std::move(host);
}

static ZvTunnelError hostError(const std::string &text) { return {-1, kZvTunnelErrorDomain, text}; }

static std::optional<ZvTunnelError> errorOf(const nlohmann::json &h) {
    auto it = h.find("error");
    if (it == h.end() || !it->is_object()) return std::nullopt;
    return ZvTunnelError{it->value("code", (int64_t)-1), it->value("domain", std::string(kZvTunnelErrorDomain)),
                         it->value("msg", std::string())};
}

// One connection to the daemon, made on first use and again after a loss.
// The reader thread matches answers to requests by id; callbacks run on a
// serial queue of their own so that they may call back into the client.
struct ZvTunnelHostClient::Impl {
    std::string path;
    std::mutex mu;
    std::condition_variable cv;
    int fd = -1;
    std::thread reader;
    uint64_t next_id = 1;
    // id -> answer; a request blocks until its answer is here.
    std::map<uint64_t, std::optional<ZvTunnelFrame>> answers;
    std::map<uint64_t, Reply> replies;  // accepted messages waiting for the extension
    std::vector<StatusListener> listeners;
    ZvSerialQueue callbacks{"com.kestrune.zvacc.tunnel-host"};
    bool closing = false;

    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(mu);
            closing = true;
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        }
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
    }

    bool connectLocked() {
        if (fd >= 0) return true;
        if (reader.joinable()) reader.join();  // the previous connection's reader has ended
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        if (s < 0 || path.size() >= sizeof sa.sun_path) {
            if (s >= 0) close(s);
            return false;
        }
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
            syslog(LOG_WARNING, "tunnel host: connect(%s) failed: %s", path.c_str(), strerror(errno));
            close(s);
            return false;
        }
        fd = s;
        reader = std::thread([this, s] { readLoop(s); });
        return true;
    }

    void readLoop(int s) {
        ZvTunnelFrameReader r;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            r.feed(buf, (size_t)n);
            while (auto f = r.next()) handle(std::move(*f));
            if (r.failed()) break;
        }
        // Lost: every waiting request fails, every accepted message gets none.
        std::lock_guard<std::mutex> lock(mu);
        for (auto &[id, a] : answers)
            if (!a) a = ZvTunnelFrame{{{"error", {{"code", -1}, {"msg", "tunnel host lost"}}}}, ""};
        for (auto &[id, rep] : replies)
            callbacks.async([rep = std::move(rep)] { rep(std::nullopt, hostError("tunnel host lost")); });
        replies.clear();
        if (fd == s) {
            close(fd);
            fd = -1;
        }
        cv.notify_all();
    }

    void handle(ZvTunnelFrame f) {
        std::lock_guard<std::mutex> lock(mu);
        if (f.header.value("event", "") == "status") {
            std::string d = f.header.value("description", "");
            auto st = (ZvVpnStatus)f.header.value("status", (int64_t)0);
            for (auto &l : listeners) callbacks.async([l, d, st] { l(d, st); });
            return;
        }
        uint64_t id = f.header.value("id", (uint64_t)0);
        if (f.header.contains("reply")) {
            auto it = replies.find(id);
            if (it == replies.end()) return;
            std::optional<std::string> bytes;
            if (f.header["reply"] == true) bytes = std::move(f.data);
            auto err = errorOf(f.header);
            callbacks.async([rep = std::move(it->second), bytes, err] { rep(bytes, err); });
            replies.erase(it);
            return;
        }
        auto it = answers.find(id);
        if (it != answers.end()) {
            it->second = std::move(f);
            cv.notify_all();
        }
    }

    // Sends a request and waits for its answer; none when the daemon is out
    // of reach. `reply` (messages) is registered before the frame leaves.
    std::optional<ZvTunnelFrame> call(nlohmann::json header, const std::string &data = "",
                                      Reply reply = nullptr) {
        std::unique_lock<std::mutex> lock(mu);
        if (!connectLocked()) return std::nullopt;
        uint64_t id = next_id++;
        header["id"] = id;
        answers[id];
        if (reply) replies[id] = std::move(reply);
        int s = fd;
        if (!zvWriteAll(s, zvEncodeTunnelFrame(header, data))) {
            answers.erase(id);
            replies.erase(id);
            return std::nullopt;
        }
        cv.wait(lock, [&] { return answers[id].has_value() || closing; });
        auto out = std::move(answers[id]);
        answers.erase(id);
        if (out && errorOf(out->header)) replies.erase(id);  // refused: no reply follows
        return out;
    }
};

ZvTunnelHostClient::ZvTunnelHostClient(std::string socketPath) : impl_(std::make_shared<Impl>()) {
    impl_->path = std::move(socketPath);
}

ZvTunnelHostClient::~ZvTunnelHostClient() = default;

void ZvTunnelHostClient::loadAll(Loaded done) {
    auto a = impl_->call({{"op", "load"}});
    std::vector<ZvTunnelConfiguration> out;
    std::optional<ZvTunnelError> err = a ? errorOf(a->header) : hostError("tunnel host unreachable");
    if (!err)
        for (auto &c : a->header.value("configs", nlohmann::json::array()))
            out.push_back({c.value("description", ""), c.value("serverAddress", ""),
                           c.value("providerBundleIdentifier", ""), c.value("enabled", false)});
    impl_->callbacks.async([done, out, err] { done(out, err); });
}

void ZvTunnelHostClient::save(const ZvTunnelConfiguration &c, Done done) {
    auto a = impl_->call({{"op", "save"},
                          {"config",
                           {{"description", c.description},
                            {"serverAddress", c.serverAddress},
                            {"providerBundleIdentifier", c.providerBundleIdentifier},
                            {"enabled", c.enabled}}}});
    auto err = a ? errorOf(a->header) : hostError("tunnel host unreachable");
    impl_->callbacks.async([done, err] { done(err); });
}

void ZvTunnelHostClient::remove(const std::string &description, Done done) {
    auto a = impl_->call({{"op", "remove"}, {"description", description}});
    auto err = a ? errorOf(a->header) : hostError("tunnel host unreachable");
    impl_->callbacks.async([done, err] { done(err); });
}

std::optional<ZvTunnelError> ZvTunnelHostClient::start(const std::string &description,
                                                       const ZvTunnelOptions &options) {
    size_t total = 0;
    nlohmann::json keys = nlohmann::json::array();
    std::string data;
    for (auto &[k, v] : options) {
        total += k.size() + v.size();
        keys.push_back({k, v.size()});
        data += v;
    }
    if (total > kZvTunnelDataMax) return ZvTunnelError{-2, kZvTunnelErrorDomain, "start options too large"};
    auto a = impl_->call({{"op", "start"}, {"description", description}, {"options", keys},
                          {"dataRoot", zv_data_root()}},
                         data);
    return a ? errorOf(a->header) : hostError("tunnel host unreachable");
}

void ZvTunnelHostClient::stop(const std::string &description) {
    impl_->call({{"op", "stop"}, {"description", description}});
}

std::optional<ZvTunnelError> ZvTunnelHostClient::sendMessage(const std::string &description,
                                                             const std::string &bytes, Reply reply) {
    if (bytes.size() > kZvTunnelDataMax) return ZvTunnelError{-2, kZvTunnelErrorDomain, "message too large"};
    auto a = impl_->call({{"op", "message"}, {"description", description}, {"deadlineMs", reply_deadline_ms_}},
                         bytes, reply ? std::move(reply) : Reply([](auto, auto) {}));
    return a ? errorOf(a->header) : hostError("tunnel host unreachable");
}

ZvVpnStatus ZvTunnelHostClient::status(const std::string &description) {
    auto a = impl_->call({{"op", "status"}, {"description", description}});
    return a ? (ZvVpnStatus)a->header.value("status", (int64_t)0) : ZvVpnStatus::invalid;
}

void ZvTunnelHostClient::addStatusListener(StatusListener fn) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->listeners.push_back(std::move(fn));
    // Events come on every connection; make one now so none is missed.
    impl_->connectLocked();
}

}  // namespace zvacc
