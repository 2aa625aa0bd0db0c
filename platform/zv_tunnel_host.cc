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
// Never destroyed: work still queued when the process exits may use it.
std::shared_ptr<ZvTunnelHost> &g_host = *new std::shared_ptr<ZvTunnelHost>();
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

static ZvTunnelError hostError(const std::string &text) { return {kZvTunnelHostGone, kZvTunnelErrorDomain, text}; }
// No connection could be made; `why` names the socket and the error.
static ZvTunnelError unreachableError(const std::string &why) {
    return hostError(why.empty() ? "tunnel host unreachable" : "tunnel host unreachable: " + why);
}

// Fields of the daemon's frames, read with their types (a wrong one reads as absent).
static std::string textOf(const nlohmann::json &o, const char *k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
static int64_t intOf(const nlohmann::json &o, const char *k, int64_t dflt) {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : dflt;
}

static std::optional<ZvTunnelError> errorOf(const nlohmann::json &h) {
    auto it = h.find("error");
    if (it == h.end() || !it->is_object()) return std::nullopt;
    std::string domain = textOf(*it, "domain");
    return ZvTunnelError{intOf(*it, "code", kZvTunnelHostGone), domain.empty() ? kZvTunnelErrorDomain : domain,
                         textOf(*it, "msg")};
}

static bool running(ZvVpnStatus s) {
    return s == ZvVpnStatus::connecting || s == ZvVpnStatus::connected || s == ZvVpnStatus::reasserting ||
           s == ZvVpnStatus::disconnecting;
}

// One connection to the daemon, made on first use and again after a loss.
// The reader thread matches answers to requests by id; callbacks run on a
// serial queue of their own so that they may call back into the client.
// `mu` guards the state and is never held across a write: writers take
// `write_mu` only, which the reader never needs.
struct ZvTunnelHostClient::Impl {
    // The descriptor closes when the last user lets go: a writer may still
    // hold it after the reader saw the loss.
    struct Socket {
        int fd;
        ~Socket() { close(fd); }
    };
    std::string path;
    std::mutex mu;
    std::mutex write_mu;
    std::condition_variable cv;
    std::shared_ptr<Socket> sock;
    std::thread reader;
    uint64_t next_id = 1;
    // id -> answer; a request blocks until its answer is here.
    std::map<uint64_t, std::optional<ZvTunnelFrame>> answers;
    std::map<uint64_t, Reply> replies;  // accepted messages waiting for the extension
    std::vector<StatusListener> listeners;
    std::map<std::string, ZvVpnStatus> known;  // last status seen per description
    std::optional<ZvTunnelError> refusal;       // the daemon refused this connection
    std::string unreachable;                    // why the last connection attempt failed
    ZvSerialQueue callbacks{"com.kestrune.zvacc.tunnel-host"};
    bool closing = false;

    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(mu);
            closing = true;
            if (sock) shutdown(sock->fd, SHUT_RDWR);
        }
        if (reader.joinable()) reader.join();
        sock.reset();
    }

    bool connectLocked() {
        if (sock) return true;
        if (reader.joinable()) reader.join();  // the previous connection's reader has ended
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        if (s < 0 || path.size() >= sizeof sa.sun_path) {
            unreachable = s < 0 ? std::string("socket: ") + strerror(errno) : "socket path too long: " + path;
            if (s >= 0) close(s);
            return false;
        }
        memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
            // The user's first clue that the daemon is not running: the path and the error.
            unreachable = "connect(" + path + "): " + strerror(errno);
            syslog(LOG_WARNING, "tunnel host: connect(%s) failed: %s", path.c_str(), strerror(errno));
            close(s);
            return false;
        }
        unreachable.clear();
        sock = std::shared_ptr<Socket>(new Socket{s});
        refusal.reset();
        reader = std::thread([this, keep = sock] { readLoop(keep); });
        return true;
    }

    void post(const std::string &d, ZvVpnStatus st, const std::string &reason = "") {
        for (auto &l : listeners) callbacks.async([l, d, st, reason] { l(d, st, reason); });
    }

    void readLoop(std::shared_ptr<Socket> s) {
        ZvTunnelFrameReader r;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(s->fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            r.feed(buf, (size_t)n);
            while (auto f = r.next()) handle(std::move(*f));
            if (r.failed()) break;
        }
        // Lost: every waiting request fails, every accepted message gets none,
        // and a tunnel that was running is reported disconnected: it cannot
        // outlive the daemon.
        std::lock_guard<std::mutex> lock(mu);
        ZvTunnelError why = refusal.value_or(hostError("tunnel host lost"));
        nlohmann::json failed = {{"error", {{"code", why.code}, {"domain", why.domain}, {"msg", why.message}}}};
        for (auto &[id, a] : answers)
            if (!a) a = ZvTunnelFrame{failed, ""};
        for (auto &[id, rep] : replies)
            callbacks.async([rep = std::move(rep), why] { rep(std::nullopt, why); });
        replies.clear();
        if (!closing && !refusal) {
            std::vector<std::string> ended;
            for (auto &[d, st] : known)
                if (running(st)) ended.push_back(d);
            syslog(LOG_ERR, "tunnel host: the tunnel host stopped (%s closed)%s", path.c_str(),
                   ended.empty() ? "" : "; its tunnels are disconnected");
            for (auto &d : ended) {
                known[d] = ZvVpnStatus::disconnected;
                post(d, ZvVpnStatus::disconnected, "tunnel host lost (" + path + " closed): it stopped or restarted");
            }
        }
        if (sock == s) sock.reset();
        cv.notify_all();
    }

    void handle(ZvTunnelFrame f) {
        std::lock_guard<std::mutex> lock(mu);
        std::string event = textOf(f.header, "event");
        if (event == "status") {
            std::string d = textOf(f.header, "description");
            int64_t v = intOf(f.header, "status", -1);
            if (v < 0 || v > 5) return;
            known[d] = (ZvVpnStatus)v;
            // Absent from an older host: no reason, as before.
            post(d, (ZvVpnStatus)v, textOf(f.header, "reason").substr(0, kZvTunnelReasonMax));
            return;
        }
        if (event == "refused") {
            // This uid may not use the tunnel host (or has too many
            // connections): every request fails with the daemon's reason.
            refusal = errorOf(f.header).value_or(
                ZvTunnelError{kZvTunnelHostNotAllowed, kZvTunnelErrorDomain, "this user may not start tunnels"});
            syslog(LOG_ERR, "tunnel host: refused: %s", refusal->message.c_str());
            return;
        }
        auto idIt = f.header.find("id");
        if (idIt == f.header.end() || !idIt->is_number_unsigned()) return;
        uint64_t id = idIt->get<uint64_t>();
        if (auto rit = f.header.find("reply"); rit != f.header.end()) {
            auto it = replies.find(id);
            if (it == replies.end()) return;
            std::optional<std::string> bytes;
            if (rit->is_boolean() && rit->get<bool>()) bytes = std::move(f.data);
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
    // of reach, with why in `unreach`. `reply` (messages) is registered
    // before the frame leaves.
    std::optional<ZvTunnelFrame> call(nlohmann::json header, const std::string &data = "",
                                      Reply reply = nullptr, std::string *unreach = nullptr) {
        std::unique_lock<std::mutex> lock(mu);
        if (!connectLocked()) {
            if (unreach) *unreach = unreachable;
            return std::nullopt;
        }
        uint64_t id = next_id++;
        header["id"] = id;
        answers[id];
        if (reply) replies[id] = std::move(reply);
        auto s = sock;
        lock.unlock();
        bool sent;
        {
            std::lock_guard<std::mutex> w(write_mu);
            sent = zvWriteAll(s->fd, zvEncodeTunnelFrame(header, data));
        }
        // Unsent: the reader sees the loss (and a refusal that came first)
        // and answers every waiting request.
        if (!sent) shutdown(s->fd, SHUT_RDWR);
        lock.lock();
        cv.wait(lock, [&] { return answers[id].has_value() || closing; });
        auto out = std::move(answers[id]);
        answers.erase(id);
        if (!out || errorOf(out->header)) replies.erase(id);  // refused: no reply follows
        return out;
    }
};

ZvTunnelHostClient::ZvTunnelHostClient(std::string socketPath) : impl_(std::make_shared<Impl>()) {
    impl_->path = std::move(socketPath);
}

ZvTunnelHostClient::~ZvTunnelHostClient() = default;

void ZvTunnelHostClient::loadAll(Loaded done) {
    std::string why;
    auto a = impl_->call({{"op", "load"}}, "", nullptr, &why);
    std::vector<ZvTunnelConfiguration> out;
    std::optional<ZvTunnelError> err = a ? errorOf(a->header) : unreachableError(why);
    if (!err)
        if (auto cs = a->header.find("configs"); cs != a->header.end() && cs->is_array())
            for (auto &c : *cs) {
                if (!c.is_object()) continue;
                auto en = c.find("enabled");
                out.push_back({textOf(c, "description"), textOf(c, "serverAddress"),
                               textOf(c, "providerBundleIdentifier"), en != c.end() && en->is_boolean() && en->get<bool>()});
            }
    impl_->callbacks.async([done, out, err] { done(out, err); });
}

void ZvTunnelHostClient::save(const ZvTunnelConfiguration &c, Done done) {
    std::string why;
    auto a = impl_->call({{"op", "save"},
                          {"config",
                           {{"description", c.description},
                            {"serverAddress", c.serverAddress},
                            {"providerBundleIdentifier", c.providerBundleIdentifier},
                            {"enabled", c.enabled}}}},
                         "", nullptr, &why);
    auto err = a ? errorOf(a->header) : unreachableError(why);
    impl_->callbacks.async([done, err] { done(err); });
}

void ZvTunnelHostClient::remove(const std::string &description, Done done) {
    std::string why;
    auto a = impl_->call({{"op", "remove"}, {"description", description}}, "", nullptr, &why);
    auto err = a ? errorOf(a->header) : unreachableError(why);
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
    if (total > kZvTunnelDataMax) return ZvTunnelError{kZvTunnelHostTooLarge, kZvTunnelErrorDomain, "start options too large"};
    std::string why;
    auto a = impl_->call({{"op", "start"}, {"description", description}, {"options", keys},
                          {"dataRoot", zv_data_root()}},
                         data, nullptr, &why);
    return a ? errorOf(a->header) : unreachableError(why);
}

void ZvTunnelHostClient::stop(const std::string &description) {
    impl_->call({{"op", "stop"}, {"description", description}});
}

std::optional<ZvTunnelError> ZvTunnelHostClient::sendMessage(const std::string &description,
                                                             const std::string &bytes, Reply reply) {
    if (bytes.size() > kZvTunnelDataMax) return ZvTunnelError{kZvTunnelHostTooLarge, kZvTunnelErrorDomain, "message too large"};
    std::string why;
    auto a = impl_->call({{"op", "message"}, {"description", description}, {"deadlineMs", reply_deadline_ms_}},
                         bytes, reply ? std::move(reply) : Reply([](auto, auto) {}), &why);
    return a ? errorOf(a->header) : unreachableError(why);
}

ZvVpnStatus ZvTunnelHostClient::status(const std::string &description) {
    auto a = impl_->call({{"op", "status"}, {"description", description}});
    int64_t v = a ? intOf(a->header, "status", 0) : 0;
    auto st = v >= 0 && v <= 5 ? (ZvVpnStatus)v : ZvVpnStatus::invalid;
    if (a) {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->known[description] = st;
    }
    return st;
}

void ZvTunnelHostClient::addStatusListener(StatusListener fn) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->listeners.push_back(std::move(fn));
    // Events come on every connection; make one now so none is missed.
    impl_->connectLocked();
}

}  // namespace zvacc
