/*
 * Runs a local tunnel host: apps connect over a socket, are let in by the uid from their peer
 * credentials, and send framed JSON requests to load, save or remove per-uid configurations, start
 * or stop tunnels, read status and pass messages. A start spawns an extension process per (uid,
 * description), linked by its own framed connection, which reports its state, answers messages and
 * asks for network settings; the device descriptor of applied settings goes to it over SCM_RIGHTS.
 * Connections are only marked dead by drop during a turn and closed by sweep afterwards. run polls
 * everything, handles input, then fires deadlines in timers and cleans up in sweep, in that order
 * each turn.
 */
#include "tools/tunnel_hostd/hostd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/zv_tunnel_host.h"
#include "platform/zv_tunnel_settings.h"

namespace zvacc {

using nlohmann::json;

namespace {

constexpr size_t kTextMax = 1024;         // a start option key
constexpr size_t kOptionsMax = 4096;      // start option keys
// Compared with t.pending in the message request: a full map answers busy instead of queueing the
// message.
constexpr size_t kPendingMax = 4096;      // messages of one tunnel waiting for their reply
// Sizes the static buffer run reads into; each connection gets at most one recv of this size per
// turn.
constexpr size_t kReadChunk = 65536;      // one read per connection and turn: no peer starves the rest
constexpr int kFramesPerTurn = 16;        // frames handled per app connection and turn, likewise

// The error object used in app answers, status events and extension frames alike: a numeric code,
// the tunnel error domain and a text.
json errorJson(int64_t code, const std::string &msg) {
    return {{"code", code}, {"domain", kZvTunnelErrorDomain}, {"msg", msg}};
}

// Reads the fields of one JSON object. A missing field gives its default
// unless required; the wrong type or a value out of range is an error naming
// the field; after the first error every read gives its default.
class Fields {
  public:
    // Keeps a reference to o, so the object must outlive the reader; where is put before field
    // names in errors, so "config." gives for example field "config.description": empty.
    explicit Fields(const json &o, std::string where = "") : o_(o), where_(std::move(where)) {}
    bool ok() const { return err_.empty(); }
    const std::string &error() const { return err_; }

    // Gives "" for a missing, non-string, too long or NUL-holding value; for example with max 64 a
    // 65-byte op gives the error at most 64 bytes expected and an empty result.
    std::string text(const char *k, size_t max, bool required = false) {
        const json *v = find(k, required);
        if (!v) return "";
        // The comma operator records the error first, then returns the default.
        if (!v->is_string()) return bad(k, "a string expected"), "";
        const auto &s = v->get_ref<const std::string &>();
        if (s.size() > max) return bad(k, "at most " + std::to_string(max) + " bytes expected"), "";
        // Texts become paths, names and arguments, where a NUL would cut them short.
        if (s.find('\0') != std::string::npos) return bad(k, "a NUL byte is not allowed"), "";
        return s;
    }
    bool flag(const char *k, bool dflt) {
        const json *v = find(k, false);
        if (!v) return dflt;
        if (!v->is_boolean()) return bad(k, "true or false expected"), dflt;
        return v->get<bool>();
    }
    // Floats, strings and other types set neither branch, so they fail the range check like an
    // out-of-range number; for example deadlineMs 0 with lo 1 records an error and returns dflt.
    int64_t integer(const char *k, int64_t lo, int64_t hi, int64_t dflt, bool required = false) {
        const json *v = find(k, required);
        if (!v) return dflt;
        bool in = false;
        int64_t x = 0;
        if (v->is_number_unsigned()) {
            uint64_t u = v->get<uint64_t>();
            in = u <= (uint64_t)INT64_MAX && (int64_t)u >= lo && (int64_t)u <= hi;
            x = (int64_t)u;
        } else if (v->is_number_integer()) {
            x = v->get<int64_t>();
            in = x >= lo && x <= hi;
        }
        if (!in) return bad(k, "an integer from " + std::to_string(lo) + " to " + std::to_string(hi) + " expected"), dflt;
        return x;
    }
    // Only a non-negative integer is an id: a negative or fractional one is an error; a missing,
    // optional id gives 0.
    uint64_t id(const char *k, bool required) {
        const json *v = find(k, required);
        if (!v) return 0;
        if (!v->is_number_unsigned()) return bad(k, "an unsigned integer expected"), 0;
        return v->get<uint64_t>();
    }
    // Bounds the entry count only; the caller checks what the entries hold.
    const json *array(const char *k, size_t maxItems, bool required = false) {
        const json *v = find(k, required);
        if (!v) return nullptr;
        if (!v->is_array()) return bad(k, "an array expected"), nullptr;
        if (v->size() > maxItems) return bad(k, "at most " + std::to_string(maxItems) + " entries expected"), nullptr;
        return v;
    }
    const json *object(const char *k, bool required = false) {
        const json *v = find(k, required);
        if (!v) return nullptr;
        if (!v->is_object()) return bad(k, "an object expected"), nullptr;
        return v;
    }
    // Public so callers can add checks of their own, as cleanConfig and startTunnel do; only the
    // first error is kept, with where before the key.
    void bad(const std::string &k, const std::string &what) {
        if (err_.empty()) err_ = "field \"" + where_ + k + "\": " + what;
    }

  private:
    // Once an error is recorded every later read finds nothing, so callers get defaults and the
    // first error stays the one reported; a missing required field records missing.
    const json *find(const char *k, bool required) {
        if (!ok()) return nullptr;
        auto it = o_.find(k);
        if (it == o_.end()) {
            if (required) bad(k, "missing");
            return nullptr;
        }
        return &*it;
    }
    const json &o_;
    std::string where_;
    std::string err_;
};

// One saved configuration as stored, from a checked object.
json cleanConfig(Fields &in, size_t max) {
    // Keeps exactly these four fields and drops any others; a braced list is evaluated left to
    // right, so a missing description is reported before the other fields are read.
    json c = {{"description", in.text("description", max, true)},
              {"serverAddress", in.text("serverAddress", max)},
              {"providerBundleIdentifier", in.text("providerBundleIdentifier", max)},
              {"enabled", in.flag("enabled", false)}};
    // Only when everything else passed, so a missing description reports missing rather than
    // empty.
    if (in.ok() && c["description"].get_ref<const std::string &>().empty()) in.bad("description", "empty");
    return c;
}

// Relies on c having come through cleanConfig, which makes description a string.
const std::string &descriptionOf(const json &c) { return c["description"].get_ref<const std::string &>(); }

}  // namespace

// Ties an extension's network device to its process: pid 4242 gives zvtun4242, the name netOwner_
// holds while that tunnel owns the settings.
std::string zvHostdDeviceName(pid_t pid) { return "zvtun" + std::to_string(pid); }

// Turns a wait status into a reason for apps: exit(3) gives extension exited with status 3;
// SIGKILL gives extension killed by signal 9 (SIGKILL); a signal without a known abbreviation
// leaves out the parenthesis.
std::string zvHostdExitReason(int st) {
    if (WIFEXITED(st)) return "extension exited with status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) {
        int sig = WTERMSIG(st);
        const char *name = sigabbrev_np(sig);
        return "extension killed by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "") +
               (WCOREDUMP(st) ? ", core dumped" : "");
    }
    return "extension ended";
}

// Closes the owned descriptor at most once: -1 afterwards makes a later reset do nothing.
void ZvOwnedFd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Closes only what sweep or letGo have not closed already; both set fd to -1 after closing.
ZvHostd::Conn::~Conn() {
    if (fd >= 0) close(fd);
}

ZvHostd::ZvHostd(ZvHostdOptions opt, ZvHostdRegistry reg, ZvHostdSystem &sys)
    : opt_(std::move(opt)), reg_(std::move(reg)), sys_(sys) {}

ZvHostd::~ZvHostd() = default;

// ---- output

void ZvHostd::drop(Conn &c, const std::string &why) {
    if (c.dead) return;
    c.dead = true;
    c.why = why;
}

// Writes the queue front to back without blocking; on EAGAIN the rest waits for POLLOUT in run,
// and a partial write advances off within the chunk.
void ZvHostd::flush(Conn &c) {
    while (c.fd >= 0 && !c.dead && !c.out.empty()) {
        Chunk &k = c.out.front();
        ssize_t n;
        if (k.fd.get() >= 0) {
            // The descriptor is attached to the chunk's first byte.
            iovec iov{k.bytes.data() + k.off, k.bytes.size() - k.off};
            // The CMSG macros need a buffer aligned as cmsghdr, with room for exactly one
            // descriptor.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            int passed = k.fd.get();
            memcpy(CMSG_DATA(cm), &passed, sizeof passed);
            n = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            n = ::send(c.fd, k.bytes.data() + k.off, k.bytes.size() - k.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        // EINTR retries the same chunk; EAGAIN leaves it; any other result drops the connection,
        // with the queue kept until sweep closes it.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c, std::string("write failed: ") + strerror(errno));
        // The descriptor went with the bytes just written, so it is released here and the rest of
        // the chunk goes by plain send.
        if (k.fd.get() >= 0) {
            k.fd.reset();
            c.fdsQueued--;
        }
        k.off += (size_t)n;
        c.queued -= (size_t)n;
        // A chunk leaves the queue only when all its bytes are written.
        if (k.off == k.bytes.size()) c.out.pop_front();
    }
}

// To an app: a connection whose queue would overflow is dropped.
void ZvHostd::send(Conn &c, const json &h, const std::string &data) {
    std::string frame = zvEncodeTunnelFrame(h, data);
    if (c.dead || c.queued + frame.size() > opt_.limits.queueBytes)
        return drop(c, "output queue full (it does not read its answers)");
    c.queued += frame.size();
    c.out.push_back({std::move(frame), 0, ZvOwnedFd()});
    flush(c);
}

// To an extension. Bounded (app messages): false when the queue has no room,
// the tunnel stays. Control frames always go; an extension that lets them
// pile up past twice the bound reads nothing and its tunnel ends.
// A descriptor passed along is the queue's from here on, sent or not.
bool ZvHostd::sendToExtension(Tunnel &t, const json &h, const std::string &data, bool bounded, ZvOwnedFd pass) {
    auto &l = t.link;
    std::string frame = zvEncodeTunnelFrame(h, data);
    size_t room = bounded ? opt_.limits.queueBytes : 2 * opt_.limits.queueBytes;
    if (!l || l->dead || l->queued + frame.size() > room || (pass.get() >= 0 && l->fdsQueued >= kFdsQueuedMax)) {
        // Only unbounded (control) frames cost the link: a refused app message leaves the tunnel
        // running and the caller answers busy.
        if (l && !l->dead && !bounded) drop(*l, "extension reads nothing");
        return false;
    }
    l->queued += frame.size();
    // Adds 1 only when a descriptor rides along; flush takes it off once sent.
    l->fdsQueued += pass.get() >= 0;
    l->out.push_back({std::move(frame), 0, std::move(pass)});
    flush(*l);
    return true;
}

// ---- registry of configurations

json &ZvHostd::configs(uid_t uid) {
    auto it = configs_.find(uid);
    if (it != configs_.end()) return it->second;
    json out = json::array();
    if (auto text = sys_.loadConfigs(uid)) {
        auto j = json::parse(*text, nullptr, false);
        if (j.is_array())
            for (auto &c : j) {
                if (!c.is_object()) continue;
                Fields in(c);
                // SIZE_MAX: stored entries load whatever the current configBytes limit, which only
                // bounds new saves.
                json clean = cleanConfig(in, SIZE_MAX);
                if (in.ok()) out.push_back(std::move(clean));
            }
    }
    return configs_[uid] = std::move(out);
}

// Bytes of incomplete frames held for all live connections of a uid; clientFrames compares the sum
// with partialBytesPerUid.
size_t ZvHostd::partialBytes(uid_t uid) const {
    size_t n = 0;
    for (auto &[id, c] : clients_)
        if (c->uid == uid && !c->dead) n += c->reader.partial();
    return n;
}

// Counts tunnels whose link is still set, which includes one whose connection closed while it
// waits for its process's exit.
int ZvHostd::runningTunnels(uid_t uid) const {
    int n = 0;
    for (auto &[k, t] : tunnels_)
        if (t->uid == uid && t->link) n++;
    return n;
}

// ---- tunnels

void ZvHostd::broadcastStatus(uid_t uid, const std::string &description, ZvVpnStatus s,
                              const std::string &reason) {
    json ev = {{"event", "status"}, {"description", description}, {"status", (int64_t)s}};
    // Optional: an app that knows no reason reads the status as before.
    if (!reason.empty()) ev["reason"] = reason.substr(0, kZvHostdReasonMax);
    for (auto &[id, c] : clients_)
        if (c->uid == uid && !c->dead) send(*c, ev);
}

// No change, no event: a second end with the same status neither logs nor sends its reason.
void ZvHostd::setStatus(Tunnel &t, ZvVpnStatus s, const std::string &reason) {
    if (t.status == s) return;
    syslog(LOG_INFO, "tunnel %u/%s: %s -> %s%s%s", (unsigned)t.uid, t.description.c_str(), zvVpnStatusName(t.status),
           zvVpnStatusName(s), reason.empty() ? "" : ": ", reason.c_str());
    t.status = s;
    broadcastStatus(t.uid, t.description, s, reason);
}

// What a running tunnel holds goes: pending replies (none will come), the
// network settings it added, its connection with what waits in its queue
// (the extension is told to end when it still reads).
void ZvHostd::letGo(Tunnel &t) {
    for (auto &[id, p] : t.pending)
        if (auto c = p.client.lock())
            send(*c, {{"id", p.clientId}, {"reply", false}, {"error", errorJson(kZvTunnelHostGone, "extension ended")}});
    t.pending.clear();
    std::string dev = zvHostdDeviceName(t.pid);
    if (t.hasNet) {
        sys_.net().remove(dev);
        if (netOwner_ == dev) netOwner_.clear();
        t.hasNet = false;
    }
    if (auto &l = t.link) {
        if (!l->dead) {
            l->out.clear();  // the end goes on its own: nothing queued before it matters now
            l->out.push_back({zvEncodeTunnelFrame({{"op", "end"}}), 0, ZvOwnedFd()});
            flush(*l);
        }
        l->dead = true;
        l->out.clear();  // descriptors with it
        l->queued = 0;
        l->fdsQueued = 0;
        if (l->fd >= 0) close(l->fd);
        l->fd = -1;
    }
}

// Everything of a running tunnel goes, the extension last (killed if it
// lingers), and the apps hear its end.
void ZvHostd::endTunnel(Tunnel &t, ZvVpnStatus final, const std::string &reason) {
    letGo(t);
    t.link.reset();
    // The first refusal was logged when it happened; here only the total, when there were more.
    if (t.busyRefusals > 1)
        syslog(LOG_WARNING, "tunnel %u/%s: %llu settings refused in all for descriptors left unread", (unsigned)t.uid,
               t.description.c_str(), (unsigned long long)t.busyRefusals);
    t.busyRefusals = 0;
    if (t.pid > 0) reaping_[t.pid] = Clock::now() + std::chrono::milliseconds(2000);
    t.pid = -1;
    // Cleared so timers fire no deadline of a tunnel that has ended.
    t.startDeadline.reset();
    t.killDeadline.reset();
    t.exitWait.reset();
    setStatus(t, final, reason);
}

// Answers nullopt on success, else the code and text the app gets; nothing is spawned until every
// check passed.
std::optional<std::pair<int64_t, std::string>> ZvHostd::startTunnel(Conn &c, const json &h, const std::string &data) {
    Fields in(h);
    std::string d = in.text("description", opt_.limits.configBytes, true);
    std::string root = in.text("dataRoot", PATH_MAX, true);
    const json *opts = in.array("options", kOptionsMax);
    size_t total = 0;
    if (opts)
        for (size_t i = 0; i < opts->size() && in.ok(); i++) {
            const json &kv = (*opts)[i];
            std::string at = "options[" + std::to_string(i) + "]";
            // Each option is [key, length]: for example [["a",3],["b",5]] totals 8, which 10 bytes
            // of data satisfy and 6 do not.
            if (!kv.is_array() || kv.size() != 2 || !kv[0].is_string() || kv[0].get_ref<const std::string &>().size() > kTextMax ||
                !kv[1].is_number_unsigned() || kv[1].get<uint64_t>() > kZvTunnelDataMax) {
                in.bad(at, "[key, length] expected");
                break;
            }
            total += kv[1].get<size_t>();
        }
    if (in.ok() && (total > data.size() || data.size() > kZvTunnelDataMax)) in.bad("options", "lengths do not match the data");
    if (!in.ok()) return std::pair{(int64_t)kZvTunnelHostBadField, in.error()};

    const json *cfg = nullptr;
    // Matches by description; with several matches the last one found is used.
    for (auto &x : configs(c.uid))
        if (descriptionOf(x) == d) cfg = &x;
    if (!cfg) return std::pair{(int64_t)kZvTunnelHostNotFound, std::string("no such configuration")};
    if (!(*cfg)["enabled"].get<bool>()) return std::pair{(int64_t)kZvTunnelHostNotAllowed, std::string("configuration disabled")};
    auto pit = reg_.providers.find((*cfg)["providerBundleIdentifier"].get<std::string>());
    if (pit == reg_.providers.end())
        return std::pair{(int64_t)kZvTunnelHostNotAllowed, std::string("provider not registered")};
    if (!sys_.safeDataRoot(root, c.uid))
        return std::pair{(int64_t)kZvTunnelHostNotAllowed, std::string("data root not a folder of the caller")};
    // Tunnels are keyed by (uid, description), so a uid never reaches another uid's tunnel of the
    // same name.
    auto &slot = tunnels_[{c.uid, d}];
    if (!slot) slot = std::make_shared<Tunnel>();
    Tunnel &t = *slot;
    // A set link means running, including a tunnel waiting for its process's exit after its
    // connection closed.
    if (t.link) return std::pair{(int64_t)kZvTunnelHostBusy, std::string("tunnel already running")};
    if (runningTunnels(c.uid) >= opt_.limits.tunnelsPerUid)
        return std::pair{(int64_t)kZvTunnelHostLimit,
                         "uid " + std::to_string(c.uid) + " runs " + std::to_string(opt_.limits.tunnelsPerUid) +
                             " tunnels already (--max-tunnels-per-uid)"};
    t.uid = c.uid;
    t.gid = c.gid;
    t.description = d;
    pid_t pid = -1;
    int fd = -1;
    // spawn fills pid and the extension's connection fd, or returns the error text; on failure the
    // tunnel keeps no link.
    if (auto err = sys_.spawn(pit->second, c.uid, c.gid, root, &pid, &fd))
        return std::pair{(int64_t)kZvTunnelHostFailed, *err};
    t.pid = pid;
    t.link = std::make_shared<Conn>();
    t.link->fd = fd;
    t.link->uid = c.uid;
    t.link->gid = c.gid;
    t.startDeadline = Clock::now() + std::chrono::milliseconds(opt_.startMs);
    setStatus(t, ZvVpnStatus::connecting);
    // Unbounded: the start frame goes to an empty queue; if it could not be queued the link is
    // dropped and sweep ends the tunnel.
    sendToExtension(t, {{"op", "start"}, {"options", opts ? *opts : json::array()}}, data, false);
    return std::nullopt;
}

// A second stop is ignored, so it cannot push the kill deadline further away; clearing the start
// deadline leaves stopKillMs as the only limit before timers kill the process.
void ZvHostd::stopTunnel(Tunnel &t) {
    if (!t.link || t.status == ZvVpnStatus::disconnecting) return;
    setStatus(t, ZvVpnStatus::disconnecting);
    t.startDeadline.reset();
    t.killDeadline = Clock::now() + std::chrono::milliseconds(opt_.stopKillMs);
    sendToExtension(t, {{"op", "stop"}}, "", false);
}

// Only the tunnel that applied the network settings changes or clears them.
void ZvHostd::applySettings(Tunnel &t, uint64_t id, const std::string &text) {
    json res = {{"op", "settingsResult"}, {"id", id}};
    std::string dev = zvHostdDeviceName(t.pid);
    // For example netOwner_ zvtun100 and a tunnel of pid 200 (device zvtun200) is refused as busy.
    bool other = !netOwner_.empty() && netOwner_ != dev;
    if (other) {
        res["error"] = errorJson(kZvTunnelHostBusy, "another tunnel holds the network settings");
    } else if (t.link && t.link->fdsQueued >= kFdsQueuedMax && !text.empty()) {
        // Each applied settings passes a descriptor: one that reads none gets no more.
        if (t.busyRefusals++ == 0)
            syslog(LOG_WARNING, "tunnel %u/%s: %zu descriptors wait unread in its queue: settings refused until it reads",
                   (unsigned)t.uid, t.description.c_str(), t.link->fdsQueued);
        sendToExtension(t,
                        {{"op", "settingsResult"},
                         {"id", id},
                         {"error", errorJson(kZvTunnelHostBusy, "extension busy: " + std::to_string(kFdsQueuedMax) +
                                                                    " descriptors wait unread in its queue")}},
                        "", false);
        return;
    } else if (text.empty()) {  // none: remove
        if (t.hasNet) sys_.net().remove(dev);
        t.hasNet = false;
        netOwner_.clear();
    } else {
        std::string err;
        auto s = zvCheckTunnelSettings(text, &err);
        if (!s) {
            res["error"] = errorJson(kZvTunnelHostBadField, "settings refused: " + err);
        } else if (!sys_.net().apply(dev, *s, &err)) {
            // After a failed apply the tunnel counts as holding none, so another tunnel may apply
            // its own.
            t.hasNet = false;
            netOwner_.clear();
            res["error"] = errorJson(kZvTunnelHostFailed, "settings not applied: " + err);
        } else {
            t.hasNet = true;
            netOwner_ = dev;
        }
    }
    if (res.contains("error"))
        syslog(LOG_WARNING, "tunnel %u/%s: %s", (unsigned)t.uid, t.description.c_str(),
               res["error"]["msg"].get<std::string>().c_str());
    // The extension carries the packets: the device's descriptor goes with
    // the result of settings applied.
    ZvOwnedFd flow;
    if (!res.contains("error") && t.hasNet) {
        int fd = sys_.net().tunFd(dev);
        // A duplicate with close-on-exec for the queue to own, separate from the one sys_ keeps;
        // if the duplicate fails the result goes without a descriptor.
        if (fd >= 0) flow = ZvOwnedFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    sendToExtension(t, res, "", false, std::move(flow));
}

// started, stopped and cancel move the tunnel's state, reply finishes a pending app message,
// settings goes to applySettings with the frame data as text; anything malformed or unknown gets
// an error frame and the tunnel keeps running.
void ZvHostd::handleExtensionFrame(Tunnel &t, const ZvTunnelFrame &f) {
    Fields in(f.header);
    std::string op = in.text("op", 64, true);
    auto refuse = [&](int64_t code, const std::string &msg) {
        syslog(LOG_WARNING, "tunnel %u/%s: extension: %s", (unsigned)t.uid, t.description.c_str(), msg.c_str());
        sendToExtension(t, {{"op", "error"}, {"error", errorJson(code, msg)}}, "", false);
    };
    if (!in.ok()) return refuse(kZvTunnelHostBadField, in.error());
    if (op == "started") {
        const json *err = in.object("error");
        if (!in.ok()) return refuse(kZvTunnelHostBadField, in.error());
        // Only the first started counts, and not once a stop began: a late one is ignored.
        if (t.status != ZvVpnStatus::connecting) return;
        t.startDeadline.reset();
        if (err) endTunnel(t, ZvVpnStatus::disconnected);
        else setStatus(t, ZvVpnStatus::connected);
    } else if (op == "stopped") {
        // A stopped without a stop being asked is ignored.
        if (t.status == ZvVpnStatus::disconnecting) endTunnel(t, ZvVpnStatus::disconnected);
    } else if (op == "cancel") {
        endTunnel(t, ZvVpnStatus::disconnected);
    } else if (op == "reply") {
        // Message ids are the host's own from nextMsg, so an extension can only answer what it was
        // sent.
        uint64_t id = in.id("id", true);
        bool has = in.flag("has", false);
        if (!in.ok()) return refuse(kZvTunnelHostBadField, in.error());
        auto it = t.pending.find(id);
        if (it == t.pending.end()) return;  // past its deadline
        if (auto c = it->second.client.lock())
            send(*c, {{"id", it->second.clientId}, {"reply", has}}, has ? f.data : "");
        t.pending.erase(it);
    } else if (op == "settings") {
        uint64_t id = in.id("id", true);
        if (!in.ok()) return refuse(kZvTunnelHostBadField, in.error());
        applySettings(t, id, f.data);
    } else {
        refuse(kZvTunnelHostUnknownOp, "unknown op \"" + op + "\"");
    }
}

// ---- app requests

void ZvHostd::handleClientFrame(const std::shared_ptr<Conn> &cp, const ZvTunnelFrame &f) {
    Conn &c = *cp;
    Fields in(f.header);
    json ans = json::object();
    uint64_t id = in.id("id", true);
    // Echoed only when readable, so an answer to a frame with a bad id carries no id.
    if (in.ok()) ans["id"] = id;
    std::string op = in.text("op", 64, true);
    auto answer = [&](int64_t code, const std::string &msg) {
        ans["error"] = errorJson(code, msg);
        send(c, ans);
    };
    if (!in.ok()) return answer(kZvTunnelHostBadField, in.error());
    auto withDescription = [&]() -> std::optional<std::string> {
        std::string d = in.text("description", opt_.limits.configBytes, true);
        if (!in.ok()) return std::nullopt;
        return d;
    };
    if (op == "load") {
        ans["configs"] = configs(c.uid);
    } else if (op == "save") {
        // Text fields are bounded by configBytes each, then the serialized whole by configBytes
        // again.
        const json *cfg = in.object("config", true);
        if (!cfg) return answer(kZvTunnelHostBadField, in.error());
        Fields cf(*cfg, "config.");
        json clean = cleanConfig(cf, opt_.limits.configBytes);
        if (!cf.ok()) return answer(kZvTunnelHostBadField, cf.error());
        size_t size = clean.dump().size();
        if (size > opt_.limits.configBytes)
            return answer(kZvTunnelHostLimit, "configuration of " + std::to_string(size) + " bytes, over " +
                                                  std::to_string(opt_.limits.configBytes) + " (--max-config-bytes)");
        json out = json::array();
        // Replaces by description: the old entry goes and the new one is appended last.
        for (auto &x : configs(c.uid))
            if (descriptionOf(x) != descriptionOf(clean)) out.push_back(x);
        out.push_back(clean);
        // Counted after the replacement, so with configsPerUid 5 and five stored, updating one
        // passes while a sixth description is refused.
        if (out.size() > (size_t)opt_.limits.configsPerUid)
            return answer(kZvTunnelHostLimit, "uid " + std::to_string(c.uid) + " has " +
                                                  std::to_string(opt_.limits.configsPerUid) +
                                                  " configurations already (--max-configs-per-uid)");
        // The cache changes only after the store succeeded.
        if (!sys_.storeConfigs(c.uid, out.dump())) return answer(kZvTunnelHostFailed, "configuration not stored");
        configs_[c.uid] = std::move(out);
    } else if (op == "remove") {
        auto d = withDescription();
        if (!d) return answer(kZvTunnelHostBadField, in.error());
        json out = json::array();
        for (auto &x : configs(c.uid))
            if (descriptionOf(x) != *d) out.push_back(x);
        if (!sys_.storeConfigs(c.uid, out.dump())) return answer(kZvTunnelHostFailed, "configuration not stored");
        configs_[c.uid] = std::move(out);
        // The tunnel entry goes with the configuration; keep holds the Tunnel alive through
        // endTunnel after the map lets go of it.
        auto tit = tunnels_.find({c.uid, *d});
        if (tit != tunnels_.end()) {
            auto keep = tit->second;
            tunnels_.erase(tit);
            endTunnel(*keep, ZvVpnStatus::invalid);
        } else {
            // Apps hear invalid even when no tunnel of that description ever existed.
            broadcastStatus(c.uid, *d, ZvVpnStatus::invalid);
        }
    } else if (op == "start") {
        // On success the answer carries only the id; progress arrives as status events.
        if (auto err = startTunnel(c, f.header, f.data)) return answer(err->first, err->second);
    } else if (op == "stop") {
        auto d = withDescription();
        if (!d) return answer(kZvTunnelHostBadField, in.error());
        // Stopping a tunnel that does not run still answers success.
        if (Tunnel *t = tunnel(c.uid, *d)) stopTunnel(*t);
    } else if (op == "status") {
        auto d = withDescription();
        if (!d) return answer(kZvTunnelHostBadField, in.error());
        // A tunnel entry's status wins; otherwise disconnected when a configuration of that
        // description exists, else invalid.
        ZvVpnStatus s = ZvVpnStatus::invalid;
        if (Tunnel *t = tunnel(c.uid, *d)) s = t->status;
        else
            for (auto &x : configs(c.uid))
                if (descriptionOf(x) == *d) s = ZvVpnStatus::disconnected;
        ans["status"] = (int64_t)s;
    } else if (op == "message") {
        auto d = withDescription();
        // Read even when the description failed: after an error it just returns the default, and
        // the check below answers the first error.
        int64_t ms = in.integer("deadlineMs", 1, opt_.limits.maxDeadlineMs, kZvDefaultReplyDeadlineMs);
        if (!in.ok()) return answer(kZvTunnelHostBadField, in.error());
        if (f.data.size() > kZvTunnelDataMax) return answer(kZvTunnelHostTooLarge, "message too large");
        Tunnel *t = tunnel(c.uid, *d);
        if (!t || !t->link || t->link->dead || t->status == ZvVpnStatus::disconnecting)
            return answer(kZvTunnelHostNotFound, "no extension running");
        if (t->pending.size() >= kPendingMax) return answer(kZvTunnelHostBusy, "extension busy: too many messages waiting");
        // nextMsg advances only once the frame is queued, so refused messages use no id.
        uint64_t mid = t->nextMsg;
        if (!sendToExtension(*t, {{"op", "message"}, {"id", mid}}, f.data, true))
            return answer(kZvTunnelHostBusy, "extension busy: its queue is full");
        t->nextMsg++;
        // Keeps a weak reference to the app, its own id for the reply, and the deadline timers
        // enforce.
        t->pending[mid] = {cp, id, Clock::now() + std::chrono::milliseconds(ms)};
        ans["accepted"] = true;
    } else {
        return answer(kZvTunnelHostUnknownOp, "unknown request \"" + op + "\"");
    }
    send(c, ans);
}

// The pointer stays valid while the entry is in tunnels_; remove erases entries.
ZvHostd::Tunnel *ZvHostd::tunnel(uid_t uid, const std::string &description) {
    auto it = tunnels_.find({uid, description});
    return it == tunnels_.end() ? nullptr : it->second.get();
}

// ---- connections

std::shared_ptr<ZvHostd::Conn> ZvHostd::addClient(int fd, uid_t uid, gid_t gid) {
    std::optional<std::pair<int64_t, std::string>> no;
    int open = 0;
    for (auto &[id, c] : clients_)
        if (c->uid == uid && !c->dead) open++;
    if (!reg_.uids.count(uid))
        no = {kZvTunnelHostNotAllowed, "uid " + std::to_string(uid) + " may not start tunnels: not in allowedUids of " +
                                           reg_.path};
    else if (open >= opt_.limits.connectionsPerUid)
        no = {kZvTunnelHostLimit, "uid " + std::to_string(uid) + " has " + std::to_string(open) +
                                      " connections open (--max-connections-per-uid)"};
    if (no) {
        syslog(LOG_WARNING, "refused a caller: %s", no->second.c_str());
        std::string frame = zvEncodeTunnelFrame({{"event", "refused"}, {"error", errorJson(no->first, no->second)}});
        if (fd >= 0) {
            (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
        }
        return nullptr;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->uid = uid;
    c->gid = gid;
    // Keys only grow, so a new connection never reuses the key of a removed one.
    clients_[nextConn_++] = c;
    return c;
}

void ZvHostd::clientBytes(const std::shared_ptr<Conn> &c, const char *p, size_t n) {
    c->reader.feed(p, n);
    clientFrames(c);
}

// Handles at most kFramesPerTurn frames per call; more marks leftovers, which run handles next
// turn before reading this connection again.
void ZvHostd::clientFrames(const std::shared_ptr<Conn> &c) {
    bool whole = false;
    c->more = false;
    for (int handled = 0; !c->dead; handled++) {
        if (handled == kFramesPerTurn) {
            c->more = c->reader.partial() > 0;
            if (c->more) return;  // partial() counts these frames too: judged once they are handled
            break;
        }
        auto f = c->reader.next();
        if (!f) break;
        whole = true;
        handleClientFrame(c, *f);
    }
    if (c->dead) return;
    if (c->reader.failed()) return drop(*c, "broke the frame format");
    if (c->reader.partial() == 0) {
        c->partialSince.reset();
    } else {
        // The timer restarts when a whole frame was handled or none was running, so
        // partialTimeoutMs measures time without progress: a frame begun after a complete one is
        // timed from the handling of that one.
        if (whole || !c->partialSince) c->partialSince = Clock::now();
        // The limit is per uid, summed over all its connections, so opening more connections does
        // not raise it.
        if (partialBytes(c->uid) > opt_.limits.partialBytesPerUid)
            drop(*c, "partial frames of its uid over " + std::to_string(opt_.limits.partialBytesPerUid) +
                         " bytes (--max-partial-bytes-per-uid)");
    }
}

// Holds its own reference: a handled frame may end the tunnel and reset t.link, which would
// otherwise free the connection mid-loop; the loop stops once the link was replaced or dropped.
void ZvHostd::extensionBytes(Tunnel &t, const char *p, size_t n) {
    auto link = t.link;
    if (!link || link->dead) return;
    link->reader.feed(p, n);
    while (t.link == link && !link->dead) {
        auto f = link->reader.next();
        if (!f) break;
        handleExtensionFrame(t, *f);
    }
    if (t.link == link && link->reader.failed()) drop(*link, "broke the frame format");
}

// Ends every tunnel still linked to the pid, with the wait status as reason; a tunnel already
// ended only gets its unchanged status, which setStatus skips.
void ZvHostd::childExited(pid_t pid, std::optional<int> waitStatus) {
    for (auto &[k, t] : tunnels_)
        if (t->pid == pid)
            endTunnel(*t, ZvVpnStatus::disconnected, waitStatus ? zvHostdExitReason(*waitStatus) : "extension ended");
    // After the end, which would have it killed later: the pid is free now.
    reaping_.erase(pid);
}

// Checks tunnel deadlines, pending replies, partial app frames and the reaping grace; run calls it
// after handling input, with nextDeadline having set the poll wait.
void ZvHostd::timers(Clock::time_point now) {
    for (auto &[k, t] : tunnels_) {
        if ((t->startDeadline && *t->startDeadline <= now) || (t->killDeadline && *t->killDeadline <= now)) {
            // Whichever deadline is set names the reason; stopTunnel clears the start deadline, so
            // a stop that times out reports the stop limit.
            std::string why = t->startDeadline ? "extension did not start within " + std::to_string(opt_.startMs) + " ms"
                                               : "extension did not stop within " + std::to_string(opt_.stopKillMs) + " ms";
            // Killed before endTunnel, which also puts the pid into reaping_ for a later kill if
            // it has not exited by then.
            if (t->pid > 0) sys_.kill(t->pid);
            endTunnel(*t, ZvVpnStatus::disconnected, why);
        } else if (t->exitWait && *t->exitWait <= now) {
            endTunnel(*t, ZvVpnStatus::disconnected, "extension closed its connection");
        }
        // An expired reply is answered with an error and forgotten: an extension reply coming
        // later finds no entry.
        for (auto it = t->pending.begin(); it != t->pending.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            if (auto c = it->second.client.lock())
                send(*c, {{"id", it->second.clientId},
                          {"reply", false},
                          {"error", errorJson(kZvTunnelHostGone, "no reply in time")}});
            it = t->pending.erase(it);
        }
    }
    for (auto &[id, c] : clients_)
        if (c->partialSince && *c->partialSince + std::chrono::milliseconds(opt_.limits.partialTimeoutMs) <= now)
            drop(*c, "frame not whole within " + std::to_string(opt_.limits.partialTimeoutMs) +
                         " ms (--partial-timeout-ms)");
    for (auto it = reaping_.begin(); it != reaping_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        // A process still there after its grace is killed; its exit is collected by the waitpid
        // loop in run.
        sys_.kill(it->first);  // reaped through SIGCHLD
        it = reaping_.erase(it);
    }
}

// A dead link whose extension closed its side releases everything at once and waits
// kZvHostdExitWaitMs for the exit status; any other dead link ends its tunnel now. Dead app
// connections are closed and removed. True when something closed, so run can resume accepting.
bool ZvHostd::sweep() {
    bool closed = false;
    for (auto &[k, t] : tunnels_)
        if (t->link && t->link->dead) {
            if (t->link->peerClosed && t->pid > 0) {
                // Most often the process is ending: its exit status says why,
                // so only the end's status waits for it. The tunnel ends with
                // its connection: another may take the network settings now.
                if (!t->exitWait) {
                    // exitWait set makes this happen once; childExited or timers end the tunnel
                    // later.
                    letGo(*t);
                    t->exitWait = Clock::now() + std::chrono::milliseconds(kZvHostdExitWaitMs);
                    closed = true;
                }
                continue;
            }
            syslog(LOG_WARNING, "tunnel %u/%s: extension dropped: %s", (unsigned)t->uid, t->description.c_str(),
                   t->link->why.c_str());
            endTunnel(*t, ZvVpnStatus::disconnected, "extension dropped: " + t->link->why);
            closed = true;
        }
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!it->second->dead) {
            ++it;
            continue;
        }
        if (!it->second->why.empty())
            syslog(LOG_WARNING, "dropped a caller of uid %u: %s", (unsigned)it->second->uid, it->second->why.c_str());
        if (it->second->fd >= 0) close(it->second->fd);
        it->second->fd = -1;
        it = clients_.erase(it);
        closed = true;
    }
    return closed;
}

// Kills every known process right away, without the reaping grace, since the loop is over.
void ZvHostd::endAll() {
    for (auto &[k, t] : tunnels_) {
        pid_t pid = t->pid;
        if (t->link) endTunnel(*t, ZvVpnStatus::disconnected, "tunnel host stopping");
        if (pid > 0) sys_.kill(pid);
    }
}

// Earliest of all deadlines, at most 60 s ahead, so the loop wakes at least that often.
ZvHostd::Clock::time_point ZvHostd::nextDeadline(Clock::time_point now) const {
    auto next = now + std::chrono::seconds(60);
    for (auto &[k, t] : tunnels_) {
        if (t->startDeadline) next = std::min(next, *t->startDeadline);
        if (t->killDeadline) next = std::min(next, *t->killDeadline);
        if (t->exitWait) next = std::min(next, *t->exitWait);
        for (auto &[id, p] : t->pending) next = std::min(next, p.deadline);
    }
    for (auto &[id, c] : clients_)
        if (c->partialSince) next = std::min(next, *c->partialSince + std::chrono::milliseconds(opt_.limits.partialTimeoutMs));
    for (auto &[pid, when] : reaping_) next = std::min(next, when);
    return next;
}

// ---- the loop

void ZvHostd::run(int lfd, int sfd) {
    bool stop = false, acceptPaused = false;
    // Static to keep 64 KiB off the stack; connections are read one at a time, so one buffer
    // serves all.
    static char buf[kReadChunk];
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Conn>> conns;   // fds[2 + i]
    std::vector<std::shared_ptr<Tunnel>> owners;  // the tunnel of an extension link, else none
    while (!stop) {
        // A negative descriptor makes poll skip the listener while accepting pauses.
        fds.assign({{acceptPaused ? -1 : lfd, POLLIN, 0}, {sfd, POLLIN, 0}});
        conns.clear();
        owners.clear();
        bool backlog = false;
        for (auto &[id, c] : clients_) {
            // A connection with frames left is not read until they are handled.
            backlog = backlog || c->more;
            // A connection with frames left is polled only for output; backlog makes this poll
            // return at once.
            fds.push_back({c->fd, (short)((c->more ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});
            conns.push_back(c);
            owners.push_back(nullptr);
        }
        for (auto &[k, t] : tunnels_)
            if (t->link && !t->link->dead) {  // a dead one waits for its process's exit
                fds.push_back({t->link->fd, (short)(POLLIN | (t->link->out.empty() ? 0 : POLLOUT)), 0});
                conns.push_back(t->link);
                owners.push_back(t);
            }
        auto now = Clock::now();
        auto next = nextDeadline(now);
        // While accepting pauses at the descriptor limit, it is tried again now and then.
        if (acceptPaused) next = std::min(next, now + std::chrono::seconds(1));
        int wait = backlog ? 0
                           : (int)std::max<int64_t>(
                                 0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            syslog(LOG_ERR, "poll: %s", strerror(errno));
            break;
        }
        if (acceptPaused && Clock::now() >= next) acceptPaused = false;

        if (fds[0].revents) {
            // At most 64 accepts per turn, so new callers do not starve existing connections.
            for (int i = 0; i < 64; i++) {
                int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (cfd < 0) {
                    // Out of descriptors or memory: the listener stays readable, so accepting
                    // pauses until sweep frees something or a second passes.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        syslog(LOG_WARNING, "accept: %s: accepting pauses until a descriptor is free", strerror(errno));
                        acceptPaused = true;
                    }
                    break;
                }
                struct ucred cred {};
                socklen_t len = sizeof cred;
                // Without peer credentials there is no uid to check, so the connection is closed
                // unseen.
                if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                    close(cfd);
                    continue;
                }
                addClient(cfd, cred.uid, cred.gid);
            }
        }
        if (fds[1].revents) {
            struct signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == sizeof si)
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) stop = true;
            for (;;) {
                int st;
                // WNOHANG collects every exited child without blocking, each with its status for
                // the reason apps get.
                pid_t pid = waitpid(-1, &st, WNOHANG);
                if (pid <= 0) break;
                childExited(pid, st);
            }
        }
        for (size_t i = 0; i < conns.size(); i++) {
            short ev = fds[2 + i].revents;
            auto &c = conns[i];
            // Leftover frames are handled first, whatever this poll reported for the connection.
            if (!owners[i] && c->more && !c->dead) clientFrames(c);
            // Skips a connection whose descriptor was closed since poll, as letGo does to a link
            // during this turn.
            if (!ev || c->dead || c->fd != fds[2 + i].fd) continue;
            if (ev & POLLOUT) flush(*c);
            if (c->dead || !(ev & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(c->fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                c->peerClosed = true;
                // An orderly close has no reason; peerClosed lets sweep wait on an extension's
                // exit status instead of ending at once.
                drop(*c, n == 0 ? "" : std::string("read failed: ") + strerror(errno));
                continue;
            }
            if (owners[i]) extensionBytes(*owners[i], buf, (size_t)n);
            else clientBytes(c, buf, (size_t)n);
        }
        timers(Clock::now());
        // Any closed connection freed a descriptor, so accepting may resume.
        if (sweep()) acceptPaused = false;
    }
    syslog(LOG_INFO, "ending");
    endAll();
}

}  // namespace zvacc
