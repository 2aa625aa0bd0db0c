// hostd: the state and request handling of zv-tunnel-hostd, apart from the
// process set-up in main.cc. Every app and every extension is taken as
// hostile: each field is read with its type and range, each connection has a
// bounded output queue written without blocking, and each uid is held to
// bounds (ZvHostdLimits). One thread, one poll loop (run()).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/zv_tunnel_frames.h"
#include "platform/zv_tunnel_types.h"
#include "tools/tunnel_hostd/tunnel_net.h"

namespace zvacc {

// Per-uid bounds and time-outs; each a flag of the daemon (README).
struct ZvHostdLimits {
    int connectionsPerUid = 16;                  // open app connections
    size_t partialBytesPerUid = 4u << 20;        // bytes held in frames not yet whole, all its connections
    int configsPerUid = 16;                      // saved configurations
    size_t configBytes = 4096;                   // one saved configuration as stored
    int tunnelsPerUid = 4;                       // running extensions
    size_t queueBytes = 8u << 20;                // output queue of one connection (several 1 MiB messages)
    int partialTimeoutMs = 10000;                // a frame begun must be whole within this
    int64_t maxDeadlineMs = 600000;              // provider message deadlines: 1 to this
};

struct ZvHostdOptions {
    std::string socket = "/run/zv-tunnel-hostd.sock";
    std::string registry = "/etc/zv-tunnel-hostd/registry.json";
    std::string state = "/var/lib/zv-tunnel-hostd";
    std::string resolvConf;
    int startMs = 30000;     // no start completion within this: disconnected
    int stopKillMs = 5000;   // not gone this long after a stop: killed
    int table = 52000;
    int rulePriority = 5200;  // before the main table's rule (32766)
    ZvHostdLimits limits;
};

// An extension's link closes as its process ends, a moment before the exit
// status comes; this long it is waited for before its tunnel's end is told.
inline constexpr int kZvHostdExitWaitMs = 2000;

struct ZvHostdProvider {
    std::string executable;
    std::vector<std::string> args;
};

struct ZvHostdRegistry {
    std::string path;
    std::set<uid_t> uids;
    std::map<std::string, ZvHostdProvider> providers;
};

// What the daemon does to the system besides its sockets; the fuzz target
// puts fakes in.
class ZvHostdSystem {
  public:
    virtual ~ZvHostdSystem() = default;
    virtual ZvTunnelNetApi &net() = 0;
    // Starts an extension as uid/gid: its pid and the daemon's end of its
    // socketpair (non-blocking); an error text otherwise.
    virtual std::optional<std::string> spawn(const ZvHostdProvider &p, uid_t uid, gid_t gid,
                                             const std::string &dataRoot, pid_t *pid, int *fd) = 0;
    virtual void kill(pid_t pid) = 0;
    // An absolute folder owned by uid, writable by it only, not a link.
    virtual bool safeDataRoot(const std::string &dir, uid_t uid) = 0;
    // A uid's saved configurations as stored; none when there are none.
    virtual std::optional<std::string> loadConfigs(uid_t uid) = 0;
    virtual bool storeConfigs(uid_t uid, const std::string &text) = 0;
};

// A descriptor with one owner, closed when the owner goes: a queued chunk's
// goes whichever way the chunk goes (sent, cleared, or with its connection).
class ZvOwnedFd {
  public:
    ZvOwnedFd() = default;
    explicit ZvOwnedFd(int fd) : fd_(fd) {}
    ZvOwnedFd(ZvOwnedFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ZvOwnedFd &operator=(ZvOwnedFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ZvOwnedFd(const ZvOwnedFd &) = delete;
    ZvOwnedFd &operator=(const ZvOwnedFd &) = delete;
    ~ZvOwnedFd() { reset(); }
    int get() const { return fd_; }
    void reset();

  private:
    int fd_ = -1;
};

class ZvHostd {
  public:
    using Clock = std::chrono::steady_clock;
    // Descriptors waiting in one connection's queue (an extension's device,
    // one per settings applied); a settings request past it is refused busy.
    static constexpr size_t kFdsQueuedMax = 8;

    struct Chunk {
        std::string bytes;
        size_t off = 0;
        ZvOwnedFd fd;  // rides along with the first byte (SCM_RIGHTS), then closed
    };
    // One peer: an app (uid from its credentials) or an extension.
    struct Conn {
        int fd = -1;
        uid_t uid = 0;
        gid_t gid = 0;
        ZvTunnelFrameReader reader;
        std::deque<Chunk> out;
        size_t queued = 0;
        size_t fdsQueued = 0;  // chunks of `out` that carry a descriptor
        std::optional<Clock::time_point> partialSince;
        bool dead = false;  // closed at the end of the loop's turn
        bool more = false;  // whole frames left for the next turn; nothing more is read meanwhile
        bool peerClosed = false;  // the peer's end closed (or reset) it, not the daemon
        std::string why;    // logged then
        ~Conn();
    };
    struct PendingMessage {
        std::weak_ptr<Conn> client;
        uint64_t clientId = 0;
        Clock::time_point deadline;
    };
    struct Tunnel {
        uid_t uid = 0;
        gid_t gid = 0;
        std::string description;
        ZvVpnStatus status = ZvVpnStatus::disconnected;
        pid_t pid = -1;
        std::shared_ptr<Conn> link;  // the extension; none when not running
        std::optional<Clock::time_point> startDeadline, killDeadline;
        // The extension closed its link: the tunnel let go of what it held,
        // and its exit status, which tells the app why, is waited for until
        // then (the end's status goes with it).
        std::optional<Clock::time_point> exitWait;
        uint64_t nextMsg = 1;
        std::map<uint64_t, PendingMessage> pending;
        bool hasNet = false;
        uint64_t busyRefusals = 0;  // settings refused for descriptors it left unread
    };

    ZvHostd(ZvHostdOptions opt, ZvHostdRegistry reg, ZvHostdSystem &sys);
    ~ZvHostd();

    // Serves the listening socket until SIGTERM or SIGINT on `signalFd`;
    // every tunnel is ended before it returns.
    void run(int listenFd, int signalFd);

    // The parts run() is made of, public for the fuzz target.
    // An accepted app connection with its peer's credentials; none when it was
    // refused (a "refused" frame went and the descriptor is closed).
    std::shared_ptr<Conn> addClient(int fd, uid_t uid, gid_t gid);
    // Bytes read from a connection: whole frames are handled, a few a turn
    // (the rest wait in c->more), so one caller's flood cannot hold up the
    // others' answers.
    void clientBytes(const std::shared_ptr<Conn> &c, const char *p, size_t n);
    // The frames of a connection left from an earlier turn.
    void clientFrames(const std::shared_ptr<Conn> &c);
    void extensionBytes(Tunnel &t, const char *p, size_t n);
    void handleClientFrame(const std::shared_ptr<Conn> &c, const ZvTunnelFrame &f);
    void handleExtensionFrame(Tunnel &t, const ZvTunnelFrame &f);
    // An extension's process ended; `waitStatus` as waitpid gives it (none:
    // not known). A tunnel it ran ends with the reason the status gives.
    void childExited(pid_t pid, std::optional<int> waitStatus = std::nullopt);
    void timers(Clock::time_point now);
    // Closes the connections marked dead; ends the tunnels whose extension
    // link broke. True when a descriptor was closed.
    bool sweep();
    void endAll();
    Tunnel *tunnel(uid_t uid, const std::string &description);
    size_t clientCount() const { return clients_.size(); }
    const std::map<uint64_t, std::shared_ptr<Conn>> &clients() const { return clients_; }
    const std::map<std::pair<uid_t, std::string>, std::shared_ptr<Tunnel>> &tunnels() const { return tunnels_; }
    const ZvHostdLimits &limits() const { return opt_.limits; }

  private:
    void send(Conn &c, const nlohmann::json &h, const std::string &data = "");
    bool sendToExtension(Tunnel &t, const nlohmann::json &h, const std::string &data, bool bounded,
                         ZvOwnedFd pass = ZvOwnedFd());
    void flush(Conn &c);
    void drop(Conn &c, const std::string &why);
    // `reason`: why a tunnel ended by itself, a text of the daemon's own;
    // sent with the status when not empty.
    void broadcastStatus(uid_t uid, const std::string &description, ZvVpnStatus s,
                         const std::string &reason = "");
    void setStatus(Tunnel &t, ZvVpnStatus s, const std::string &reason = "");
    void letGo(Tunnel &t);
    void endTunnel(Tunnel &t, ZvVpnStatus final, const std::string &reason = "");
    std::optional<std::pair<int64_t, std::string>> startTunnel(Conn &c, const nlohmann::json &h,
                                                              const std::string &data);
    void stopTunnel(Tunnel &t);
    void applySettings(Tunnel &t, uint64_t id, const std::string &text);
    nlohmann::json &configs(uid_t uid);
    size_t partialBytes(uid_t uid) const;
    int runningTunnels(uid_t uid) const;
    Clock::time_point nextDeadline(Clock::time_point now) const;

    ZvHostdOptions opt_;
    ZvHostdRegistry reg_;
    ZvHostdSystem &sys_;
    uint64_t nextConn_ = 1;
    std::map<uint64_t, std::shared_ptr<Conn>> clients_;
    std::map<std::pair<uid_t, std::string>, std::shared_ptr<Tunnel>> tunnels_;
    std::map<pid_t, Clock::time_point> reaping_;  // ended tunnels' extensions: killed at the time
    std::map<uid_t, nlohmann::json> configs_;     // each uid's saved configurations, read once
    std::string netOwner_;                        // device of the tunnel holding the network settings
};

std::string zvHostdDeviceName(pid_t pid);

// Why an extension's process ended, from its wait status: "extension exited
// with status 4", "extension killed by signal 9 (SIGKILL)".
std::string zvHostdExitReason(int waitStatus);

// Longest reason a status event carries.
inline constexpr size_t kZvHostdReasonMax = 256;

}  // namespace zvacc
