/*
 * Runs the extension's side of a framed protocol with the tunnel host over one socket. run() reads
 * frames and dispatches start, stop, message, settingsResult and end to the virtual handlers.
 * Their completions answer through Link::send, which only queues frames for a writer thread of its
 * own. setTunnelNetworkSettings tags each request with an id and parks its completion until a
 * settingsResult with that id arrives, or until run() ends and fails it. A descriptor that arrives
 * with the host's bytes becomes the packet flow.
 */
#include "platform/zv_packet_tunnel_provider.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <type_traits>

#include "platform/zv_tunnel_frames.h"

namespace zvacc {

// The provider's end of the socketpair; completions may outlive run().
// Frames to the host go through a queue that a writer thread of its own
// empties: neither a completion nor run()'s read loop ever waits on a write
// (the host might be waiting for this side to read), and no lock is held
// across one.
struct ZvPacketTunnelProvider::Link {
    // Set by run() and reset to -1 under mu after the writer has been joined, so send refuses
    // frames from then on.
    int fd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> out;  // frames for the writer
    bool closing = false;         // run() ends: the writer sends what is queued and stops
    bool broken = false;          // a write failed: the host is gone
    std::thread writer;
    // Ids start at 1, so a settingsResult without an id field, which reads as 0, matches no
    // request.
    uint64_t next_settings = 1;
    // Completions of settings requests still waiting for the host's settingsResult, keyed by
    // request id.
    std::map<uint64_t, Completion> settings_waiting;
    // Stays -1 until the first descriptor arrives on the socket; the destructor closes it.
    std::atomic<int> packet_flow{-1};

    // Encodes outside the lock and returns false without queueing once the link is closing, broken
    // or has no descriptor, so the caller can fail its own completion.
    bool send(const nlohmann::json &h, const std::string &data = "") {
        std::string frame = zvEncodeTunnelFrame(h, data);
        std::lock_guard<std::mutex> lock(mu);
        if (fd < 0 || closing || broken) return false;
        out.push_back(std::move(frame));
        cv.notify_one();
        return true;
    }

    void writeLoop() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // Wakes for new work or for closing; out.empty() is tested first, so frames still
            // queued at closing are written before the loop ends.
            cv.wait(lock, [&] { return !out.empty() || closing; });
            if (out.empty() || broken) break;
            std::string frame = std::move(out.front());
            out.pop_front();
            // The descriptor is copied and the lock dropped for the write, so senders never block
            // behind a slow host.
            int s = fd;
            lock.unlock();
            bool ok = zvWriteAll(s, frame);
            lock.lock();
            if (!ok) {
                // After a failed write, queued frames are dropped and send refuses new ones; the
                // next pass then breaks out.
                broken = true;
                out.clear();
                shutdown(s, SHUT_RDWR);  // the read loop ends too
            }
        }
    }
};

// Uses the same keys that the settingsResult branch of run() reads back.
static nlohmann::json errorJson(const ZvTunnelError &e) {
    return {{"code", e.code}, {"domain", e.domain}, {"msg", e.message}};
}

ZvPacketTunnelProvider::~ZvPacketTunnelProvider() {
    if (!link_) return;
    // The exchange leaves -1 behind, so packetFlow() stops returning a descriptor that is about to
    // be closed.
    int flow = link_->packet_flow.exchange(-1);
    if (flow >= 0) close(flow);
}

void ZvPacketTunnelProvider::handleAppMessage(const std::string &, ReplyCompletion completion) {
    // By default there is no reply: the host gets a reply frame with has set to false.
    if (completion) completion(std::nullopt);
}

void ZvPacketTunnelProvider::setTunnelNetworkSettings(const std::optional<ZvTunnelNetworkSettings> &settings,
                                                      Completion completion) {
    auto link = link_;
    if (!link) {
        if (completion) completion(ZvTunnelError{-1, kZvTunnelErrorDomain, "no tunnel host"});
        return;
    }
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(link->mu);
        id = link->next_settings++;
        // An empty completion is replaced by a no-op, so every waiting id holds a callable entry.
        link->settings_waiting[id] = completion ? std::move(completion) : Completion([](auto) {});
    }
    nlohmann::json h = {{"op", "settings"}, {"id", id}};
    // A nullopt settings value sends an empty body. If send refuses the frame, the parked
    // completion is taken back and failed here. If run() has already swapped the map away,
    // operator[] finds an empty entry instead, and the orphan sweep fails the completion.
    if (!link->send(h, settings ? zvTunnelSettingsToJson(*settings).dump() : "")) {
        Completion c;
        {
            std::lock_guard<std::mutex> lock(link->mu);
            c = std::move(link->settings_waiting[id]);
            link->settings_waiting.erase(id);
        }
        if (c) c(ZvTunnelError{-1, kZvTunnelErrorDomain, "tunnel host gone"});
    }
}

void ZvPacketTunnelProvider::cancelTunnelWithError(const std::optional<ZvTunnelError> &error) {
    auto link = link_;
    if (!link) return;
    nlohmann::json h = {{"op", "cancel"}};
    if (error) h["error"] = errorJson(*error);
    // Nothing reports whether the cancel frame was queued.
    link->send(h);
}

int ZvPacketTunnelProvider::packetFlow() const {
    auto link = link_;
    return link ? link->packet_flow.load() : -1;
}

// Reads bytes and keeps a descriptor that came with them as the packet flow.
static ssize_t receive(int fd, char *buf, size_t size, std::atomic<int> &packetFlow) {
    iovec iov{buf, size};
    // Leaves room for up to four descriptors per message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks every received descriptor close-on-exec.
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The descriptor count comes from the payload length. For example, a cmsg_len of
        // CMSG_LEN(8) holds two ints.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            // memcpy is used because CMSG_DATA need not be aligned for int.
            memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            int expected = -1;
            // The first one only: the flow never changes under a reader.
            if (!packetFlow.compare_exchange_strong(expected, got)) close(got);
        }
    }
    return n;
}

int ZvPacketTunnelProvider::run() {
    // An absent or empty variable ends with 1 before any socket is touched.
    const char *v = getenv("ZV_TUNNEL_FD");
    if (!v || !*v) {
        syslog(LOG_ERR, "provider: ZV_TUNNEL_FD not set");
        return 1;
    }
    return run(atoi(v));
}

// A field of the host's frames with its type; absent or of another type: the default.
template <typename T>
static T field(const nlohmann::json &h, const char *k, T dflt) {
    auto it = h.find(k);
    if (it == h.end()) return dflt;
    // Strings must be JSON strings and numbers must be unsigned, so a negative or fractional id
    // falls back to the default.
    if constexpr (std::is_same_v<T, std::string>) return it->is_string() ? it->get<std::string>() : dflt;
    else return it->is_number_unsigned() ? it->get<T>() : dflt;
}

int ZvPacketTunnelProvider::run(int fd) {
    // The Link is shared with the writer thread and with every completion, so it outlives run() if
    // a handler completes later.
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->writer = std::thread([link] { link->writeLoop(); });
    // Published only after the writer thread is running, so frames queued through link_ always
    // have a thread to drain them.
    link_ = link;
    ZvTunnelFrameReader r;
    // Frames may span reads; the reader keeps partial bytes until the rest arrive.
    char buf[65536];
    int rc = 0;
    bool ended = false;
    while (!ended) {
        ssize_t n = receive(fd, buf, sizeof buf, link->packet_flow);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the host went away
        r.feed(buf, (size_t)n);
        // Handles every complete frame buffered so far; a partial frame waits for the next read.
        while (auto f = r.next()) {
            std::string op = field<std::string>(f->header, "op", "");
            if (op == "start") {
                ZvTunnelOptions options;
                // Options come as [name, length] pairs in the header, and the values are
                // concatenated in the data. For example, [["a",3],["b",2]] with data xyzpq gives
                // a=xyz and b=pq. A malformed pair stops parsing, and the pairs before it are
                // kept.
                size_t off = 0;
                auto opts = f->header.find("options");
                if (opts != f->header.end() && opts->is_array())
                    for (auto &kv : *opts) {
                        if (!kv.is_array() || kv.size() != 2 || !kv[0].is_string() || !kv[1].is_number_unsigned())
                            break;
                        size_t len = kv[1].get<size_t>();
                        // Subtracting instead of adding keeps off+len from overflowing; off never
                        // exceeds the data size.
                        if (len > f->data.size() - off) break;
                        options[kv[0].get<std::string>()] = f->data.substr(off, len);
                        off += len;
                    }
                startTunnel(options, [link](std::optional<ZvTunnelError> err) {
                    nlohmann::json h = {{"op", "started"}};
                    if (err) h["error"] = errorJson(*err);
                    link->send(h);
                });
            } else if (op == "stop") {
                stopTunnel([link] { link->send({{"op", "stopped"}}); });
            } else if (op == "message") {
                // The host's id is echoed in the reply frame; a missing id is echoed as 0.
                uint64_t id = field<uint64_t>(f->header, "id", 0);
                handleAppMessage(f->data, [link, id](std::optional<std::string> reply) {
                    // has tells a missing reply apart from an empty one, since both send an empty
                    // body.
                    link->send({{"op", "reply"}, {"id", id}, {"has", reply.has_value()}}, reply.value_or(""));
                });
            } else if (op == "settingsResult") {
                Completion c;
                {
                    std::lock_guard<std::mutex> lock(link->mu);
                    // A result whose id is unknown or already answered finds nothing and is
                    // ignored.
                    auto it = link->settings_waiting.find(field<uint64_t>(f->header, "id", 0));
                    if (it != link->settings_waiting.end()) {
                        c = std::move(it->second);
                        link->settings_waiting.erase(it);
                    }
                }
                std::optional<ZvTunnelError> err;
                if (auto e = f->header.find("error"); e != f->header.end() && e->is_object()) {
                    auto code = e->find("code");
                    // A missing or non-integer code becomes -1; a missing domain or message
                    // becomes empty.
                    err = ZvTunnelError{code != e->end() && code->is_number_integer() ? code->get<int64_t>() : -1,
                                        field<std::string>(*e, "domain", ""), field<std::string>(*e, "msg", "")};
                }
                // Called outside the lock, so the completion may send further frames.
                if (c) c(err);
            } else if (op == "end") {
                // Frames after end in the same read are still handled before the loop stops.
                ended = true;  // the host is done with this tunnel
            }
        }
        // A malformed stream makes run() return 1.
        if (r.failed()) {
            rc = 1;
            break;
        }
    }
    // What is queued still goes (a reply, "stopped"), then the descriptor closes.
    std::map<uint64_t, Completion> orphans;
    {
        std::lock_guard<std::mutex> lock(link->mu);
        // Once closing is set, sends are refused. The swap takes every waiting completion, so they
        // are failed outside the lock after the descriptor closes.
        link->closing = true;
        orphans.swap(link->settings_waiting);
    }
    link->cv.notify_all();
    // Returns once every queued frame has been written, or after a write has failed.
    link->writer.join();
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->fd = -1;
    }
    close(fd);
    // Every settings request still unanswered when the loop ends is failed with tunnel host gone.
    for (auto &[id, c] : orphans)
        if (c) c(ZvTunnelError{-1, kZvTunnelErrorDomain, "tunnel host gone"});
    return rc;
}

}  // namespace zvacc
