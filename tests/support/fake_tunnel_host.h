// An in-process tunnel host for tests of the app-side VPN code: keeps
// configurations in memory and runs each tunnel's provider (a
// ZvPacketTunnelProvider the test makes) on a thread of its own over a
// socketpair, with the daemon's status sequences. Settings are recorded and
// accepted unless the test says otherwise. Install it with zvSetTunnelHost().
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/zv_packet_tunnel_provider.h"
#include "platform/zv_queue.h"
#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_manager.h"

namespace zvacc::test {

// Keeps saved configurations in configs_ by description and, per started tunnel, a Tunnel in
// tunnels_ that holds one end of a socketpair while the provider runs on the other. A reader
// thread decodes the provider's frames. Every status change and reply callback is posted to
// queue_, not run on the caller's thread. The host must be owned by a shared_ptr before start() is
// called; otherwise weak_from_this() is empty and the reader thread never reads.
class FakeTunnelHost : public ZvTunnelHost, public std::enable_shared_from_this<FakeTunnelHost> {
  public:
    using ProviderFactory = std::function<std::unique_ptr<ZvPacketTunnelProvider>()>;
    explicit FakeTunnelHost(ProviderFactory make) : make_(std::move(make)) {}
    // Tunnels are copied out under the lock and ended outside it, because end() takes mu_ itself.
    // All tunnels are sent their end frame before any thread is joined.
    ~FakeTunnelHost() override {
        std::vector<std::shared_ptr<Tunnel>> all;
        {
            std::lock_guard<std::mutex> l(mu_);
            for (auto &[d, t] : tunnels_) all.push_back(t);
        }
        for (auto &t : all) end(*t, ZvVpnStatus::disconnected);
        for (auto &t : all) t->join();
    }

    // Fault switches.
    std::optional<ZvTunnelError> failLoad, failSave;
    // When set, the reader answers each settings frame with an error carrying this text; the
    // request is still recorded in settingsSeen.
    std::optional<std::string> refuseSettings;  // error text for every settings request
    std::vector<std::string> settingsSeen;       // settings JSON as asked

    // The configurations are copied under the lock. With failLoad set, done gets an empty list
    // plus that error.
    void loadAll(Loaded done) override {
        std::vector<ZvTunnelConfiguration> out;
        {
            std::lock_guard<std::mutex> l(mu_);
            for (auto &[d, c] : configs_) out.push_back(c);
        }
        auto err = failLoad;
        queue_.async([done, out, err] { done(err ? std::vector<ZvTunnelConfiguration>{} : out, err); });
    }
    // Keyed by description, so saving the same name again replaces the earlier configuration. With
    // failSave set, nothing is stored.
    void save(const ZvTunnelConfiguration &c, Done done) override {
        auto err = failSave;
        if (!err) {
            std::lock_guard<std::mutex> l(mu_);
            configs_[c.description] = c;
        }
        queue_.async([done, err] { done(err); });
    }
    // A running tunnel is ended with invalid. Otherwise listeners are still told invalid. done
    // gets no error even for an unknown name.
    void remove(const std::string &d, Done done) override {
        std::shared_ptr<Tunnel> t;
        {
            std::lock_guard<std::mutex> l(mu_);
            configs_.erase(d);
            if (auto it = tunnels_.find(d); it != tunnels_.end()) t = it->second;
        }
        if (t) end(*t, ZvVpnStatus::invalid);
        else emit(d, ZvVpnStatus::invalid);
        queue_.async([done] { done(std::nullopt); });
    }
    // The size limit counts key and value bytes together: {"a":"xyz"} counts 4. The start frame
    // lists [key, value length] pairs in the header and carries the values concatenated as data,
    // so {"a":"xy","b":"z"} gives [["a",2],["b",1]] and data "xyz".
    std::optional<ZvTunnelError> start(const std::string &d, const ZvTunnelOptions &options) override {
        size_t total = 0;
        for (auto &[k, v] : options) total += k.size() + v.size();
        if (total > kZvTunnelDataMax) return ZvTunnelError{-2, kZvTunnelErrorDomain, "start options too large"};
        std::lock_guard<std::mutex> l(mu_);
        if (!configs_.count(d)) return ZvTunnelError{1, kZvTunnelErrorDomain, "no such configuration"};
        // An ended tunnel's threads are joined before its slot is reused, because destroying a
        // joinable std::thread terminates the program.
        auto &t = tunnels_[d];
        if (t && t->running()) return ZvTunnelError{1, kZvTunnelErrorDomain, "tunnel already running"};
        if (t) t->join();
        t = std::make_shared<Tunnel>();
        t->description = d;
        int sp[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
        // fd is the write side and becomes -1 in end(). sock stays open for the reader until
        // join().
        t->fd = t->sock = sp[0];
        t->provider = make_();
        t->providerThread = std::thread([p = t->provider.get(), fd = sp[1]] { p->run(fd); });
        t->status = ZvVpnStatus::connecting;
        emitLocked(d, ZvVpnStatus::connecting);
        nlohmann::json keys = nlohmann::json::array();
        std::string data;
        for (auto &[k, v] : options) {
            keys.push_back({k, v.size()});
            data += v;
        }
        zvWriteAll(t->fd, zvEncodeTunnelFrame({{"op", "start"}, {"options", keys}}, data));
        // A weak reference keeps the reader thread from keeping the host alive.
        auto self = weak_from_this();
        t->readerThread = std::thread([self, t] {
            if (auto h = self.lock()) h->read(*t);
        });
        return std::nullopt;
    }
    // Does nothing unless the tunnel is running and not already disconnecting. The final
    // disconnected status comes from the reader when the provider answers or the link ends.
    void stop(const std::string &d) override {
        std::lock_guard<std::mutex> l(mu_);
        auto it = tunnels_.find(d);
        if (it == tunnels_.end() || !it->second->running() || it->second->status == ZvVpnStatus::disconnecting) return;
        it->second->status = ZvVpnStatus::disconnecting;
        emitLocked(d, ZvVpnStatus::disconnecting);
        zvWriteAll(it->second->fd, zvEncodeTunnelFrame({{"op", "stop"}}));
    }
    // Ids start at 1 for each tunnel. The reply waits in pending until a reply frame with the same
    // id arrives, or until end() fails it.
    std::optional<ZvTunnelError> sendMessage(const std::string &d, const std::string &bytes, Reply reply) override {
        std::lock_guard<std::mutex> l(mu_);
        auto it = tunnels_.find(d);
        if (it == tunnels_.end() || !it->second->running() || it->second->status == ZvVpnStatus::disconnecting)
            return ZvTunnelError{1, kZvTunnelErrorDomain, "no extension running"};
        auto &t = *it->second;
        uint64_t id = t.nextMsg++;
        t.pending[id] = std::move(reply);
        zvWriteAll(t.fd, zvEncodeTunnelFrame({{"op", "message"}, {"id", id}}, bytes));
        return std::nullopt;
    }
    // A name that was saved but never started reports disconnected; an unknown name reports
    // invalid.
    ZvVpnStatus status(const std::string &d) override {
        std::lock_guard<std::mutex> l(mu_);
        if (auto it = tunnels_.find(d); it != tunnels_.end()) return it->second->status;
        return configs_.count(d) ? ZvVpnStatus::disconnected : ZvVpnStatus::invalid;
    }
    void addStatusListener(StatusListener fn) override {
        std::lock_guard<std::mutex> l(mu_);
        listeners_.push_back(std::move(fn));
    }

  private:
    struct Tunnel {
        std::string description;
        ZvVpnStatus status = ZvVpnStatus::disconnected;
        int fd = -1;    // -1 once ended
        int sock = -1;  // closed by join()
        std::unique_ptr<ZvPacketTunnelProvider> provider;
        std::thread providerThread, readerThread;
        uint64_t nextMsg = 1;
        std::map<uint64_t, Reply> pending;
        bool running() const { return fd >= 0; }
        void join() {
            if (providerThread.joinable()) providerThread.join();
            // If the reader's lock() held the host's last owner, the destructor runs on the reader
            // thread. Joining a thread from itself throws, so that thread is detached instead.
            if (readerThread.joinable() && readerThread.get_id() != std::this_thread::get_id()) readerThread.join();
            else if (readerThread.joinable()) readerThread.detach();
            // sock is closed only once the reader thread has been joined or detached.
            if (sock >= 0 && !readerThread.joinable()) close(sock), sock = -1;
        }
    };

    // The caller must already hold mu_. Each listener is posted separately with an empty third
    // argument.
    void emitLocked(const std::string &d, ZvVpnStatus s) {
        for (auto &l : listeners_) queue_.async([l, d, s] { l(d, s, std::string()); });
    }
    void emit(const std::string &d, ZvVpnStatus s) {
        std::lock_guard<std::mutex> l(mu_);
        emitLocked(d, s);
    }
    // Ends a tunnel: replies none to what waits, tells the provider to end.
    void end(Tunnel &t, ZvVpnStatus final) {
        std::map<uint64_t, Reply> pending;
        {
            std::lock_guard<std::mutex> l(mu_);
            // A negative fd marks the tunnel as already ended. This makes end() idempotent across
            // the destructor, remove() and the reader, which may each call it.
            if (t.fd < 0) return;
            zvWriteAll(t.fd, zvEncodeTunnelFrame({{"op", "end"}}));
            // shutdown makes the reader's recv return 0 so read() finishes, while the descriptor
            // itself stays valid for it.
            shutdown(t.fd, SHUT_RDWR);  // the reader sees the end; join() closes
            t.fd = -1;
            pending.swap(t.pending);
            t.status = final;
            emitLocked(t.description, final);
        }
        // Waiting replies are failed outside the lock, each with code -1.
        for (auto &entry : pending)
            queue_.async([r = entry.second] { r(std::nullopt, ZvTunnelError{-1, kZvTunnelErrorDomain, "extension ended"}); });
    }
    // Runs on the tunnel's reader thread until the provider ends the tunnel or the socket reports
    // end or error; either way the tunnel is ended as disconnected. A reply whose id is not
    // pending is skipped.
    void read(Tunnel &t) {
        int fd = t.sock;
        ZvTunnelFrameReader r;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.feed(buf, (size_t)n);
            while (auto f = r.next()) {
                std::string op = f->header.value("op", "");
                if (op == "started") {
                    // Returning here ends the reader thread, so no later frames in the buffer are
                    // handled.
                    if (f->header.contains("error")) return end(t, ZvVpnStatus::disconnected);
                    std::lock_guard<std::mutex> l(mu_);
                    t.status = ZvVpnStatus::connected;
                    emitLocked(t.description, ZvVpnStatus::connected);
                } else if (op == "stopped" || op == "cancel") {
                    return end(t, ZvVpnStatus::disconnected);
                } else if (op == "reply") {
                    Reply rep;
                    {
                        std::lock_guard<std::mutex> l(mu_);
                        auto it = t.pending.find(f->header.value("id", (uint64_t)0));
                        if (it == t.pending.end()) continue;
                        rep = std::move(it->second);
                        t.pending.erase(it);
                    }
                    std::optional<std::string> bytes;
                    // A reply without "has" yields nullopt rather than an empty string, so the
                    // caller can tell "no data" from "empty data".
                    if (f->header.value("has", false)) bytes = f->data;
                    queue_.async([rep, bytes] { rep(bytes, std::nullopt); });
                } else if (op == "settings") {
                    nlohmann::json res = {{"op", "settingsResult"}, {"id", f->header.value("id", (uint64_t)0)}};
                    std::lock_guard<std::mutex> l(mu_);
                    settingsSeen.push_back(f->data);
                    if (refuseSettings) res["error"] = {{"code", 1}, {"domain", kZvTunnelErrorDomain}, {"msg", *refuseSettings}};
                    // The tunnel may have been ended meanwhile, leaving fd at -1; the answer is
                    // then dropped.
                    if (t.fd >= 0) zvWriteAll(t.fd, zvEncodeTunnelFrame(res));
                }
            }
        }
        end(t, ZvVpnStatus::disconnected);  // the provider ended
    }

    ProviderFactory make_;
    std::mutex mu_;
    std::map<std::string, ZvTunnelConfiguration> configs_;
    std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
    std::vector<StatusListener> listeners_;
    ZvSerialQueue queue_{"fake-tunnel-host"};
};

// A configuration of that name saved through the platform layer (enabled,
// server 127.0.0.1), naming the extension's bundle when one is given.
inline std::shared_ptr<ZvTunnelProviderManager> saveTunnelConfiguration(
    const std::string &name, const std::string &bundle = {}) {
    // Blocks the calling thread until the save callback delivers its result.
    auto m = ZvTunnelProviderManager::create();
    auto p = std::make_shared<ZvTunnelProviderProtocol>();
    p->serverAddress = "127.0.0.1";
    if (!bundle.empty()) p->providerBundleIdentifier = bundle;
    m->protocolConfiguration = p;
    m->localizedDescription = name;
    m->enabled = true;
    std::promise<std::optional<ZvTunnelError>> done;
    m->saveToPreferences([&](auto e) { done.set_value(e); });
    // A failed save is recorded as a test failure, but the manager is returned anyway.
    EXPECT_FALSE(done.get_future().get()) << "saving " << name;
    return m;
}

}  // namespace zvacc::test
