/*
 * Runs the access node. UDP listeners take client packets; each is keyed by its connection ID to a
 * Conn that owns a PeerConn, one TCP relay per client stream and one UDP socket per datagram flow.
 * poll_once is the loop. It polls the listeners, the control socket and its clients, the epoll set
 * holding the stream sockets, and the flow sockets. It then delivers delayed datagrams whose time
 * has come, services every connection (streams, datagrams, path policy, close decisions, sending)
 * and forgets closed or idle ones. Impairment sits between socket and deliver inbound and between
 * drain and sendto outbound; mu_ guards what control commands share with the loop, and start must
 * run before poll_once.
 */
#include "node/node.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

// Passed to posix_spawn so the control service inherits the node's environment.
extern char **environ;

// Codes of PATHS entries the client reads as "suspend": high loss (state
// 30) and an RTT increase (state 60).
#define NODE_PATHS_HIGH_LOSS 1800000000ull
#define NODE_PATHS_RTT_UP 3600000000ull
// A running path's RTT in a PATHS entry is capped at NODE_PATHS_LIMIT - 1, keeping it apart from
// the two suspend codes above.
#define NODE_PATHS_LIMIT 600000000ull
// Stream bytes waiting for packets beyond which the node stops reading TCP.
#define NODE_TCP_BACKLOG (1u << 20)
// What all the streams of a connection may hold that way together: with many
// open, each holds less (down to NODE_TCP_BACKLOG_MIN), so the bytes waiting
// stay few enough to be still in cache when they are sent.
#define NODE_CONN_BACKLOG (8u << 20)
// Worked through stream_backlog: with 4 streams each may hold 8 MiB / 4 = 2 MiB, capped at 1 MiB;
// with 200 streams each gets 41943 bytes, raised to this 64 KiB floor.
#define NODE_TCP_BACKLOG_MIN (64u << 10)
// TCP reads of NODE_TCP_READ_MIN to NODE_TCP_READ bytes: few large reads
// cost fewer calls and fewer window updates to the sender.
#define NODE_TCP_READ (256u << 10)
// A read is attempted only when at least NODE_TCP_READ_MIN fits in the backlog, and it asks for at
// most NODE_TCP_READ.
#define NODE_TCP_READ_MIN (32u << 10)
// Datagrams per sendmmsg and recvmmsg call, and per segmented send.
#define NODE_MMSG 64
// NODE_GSO_SEGS caps the segments of one segmented send; NODE_GSO_BYTES below caps its total.
#define NODE_GSO_SEGS 64
// Bytes of one segmented send: what one IPv4 UDP datagram can carry.
#define NODE_GSO_BYTES 65507u
// Size of each receive slot. A datagram larger than this arrives with MSG_TRUNC and is dropped.
#define NODE_SLOT 2048
// Listener socket buffers: bursts of a fast sender are not dropped.
#define NODE_SOCK_BUF (4 << 20)
// A datagram with an unknown connection ID beyond this many connections is dropped and counted in
// dropped_unknown_.
#define NODE_MAX_CONNS 1024
// A flow socket unused for 60 s is closed by relay_datagrams.
#define NODE_FLOW_IDLE_US 60000000ull
// gQUIC error code of CONNECTION_CLOSE for a frame the node cannot take.
#define NODE_ERR_INVALID_FRAME 4
// Code of the connection close sent after GOAWAY drained the connection, and by the "close"
// command.
#define NODE_ERR_PEER_GOING_AWAY 16
// RST_STREAM code for a stream the client opened after the node's GOAWAY.
#define NODE_RST_GOING_AWAY 5

// Microseconds on the monotonic clock, so wall-clock changes do not move deadlines. Every now
// value in the loop comes from here.
uint64_t node_now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

static void node_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void node_log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("[node] ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Gives "a.b.c.d:port" for logs; "?" stands in for the address if inet_ntop fails.
static std::string addr_text(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// True when a spec changes traffic at all. Packets on paths where it is false skip the copy into
// std::string and the random draws.
static bool impairs(const ImpairSpec &s) {
    return s.blackhole || s.loss > 0 || s.delay_ms || s.jitter_ms || s.dup > 0 || s.reorder > 0 ||
           s.flip > 0;
}

// Lowercase hex, two digits per byte; an 8-byte connection key becomes 16 characters in the logs.
static std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

/* ---- impairment settings ---- */

int impair_parse(const std::string &text, ImpairSpec *spec, std::string *err) {
    // Works on a copy, so any bad item leaves *spec untouched: all items apply or none do. Items
    // are whitespace-separated key=value pairs; "loss=0.2 delay=30" sets two fields and keeps the
    // rest of *spec.
    std::istringstream in(text);
    std::string item;
    ImpairSpec s = *spec;
    while (in >> item) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            *err = "expected key=value: " + item;
            return -1;
        }
        const std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        char *end = nullptr;
        errno = 0;
        const double x = strtod(v.c_str(), &end);
        // Negative values and text after the number are refused for every key.
        if (v.empty() || *end || errno || x < 0) {
            *err = "bad value: " + item;
            return -1;
        }
        // loss, dup, reorder and flip are probabilities and must be at most 1. Every other key,
        // blackhole included, is capped at 600000; for blackhole any nonzero value means on.
        const bool prob = k == "loss" || k == "dup" || k == "reorder" || k == "flip";
        if (prob && x > 1) {
            *err = "probability above 1: " + item;
            return -1;
        }
        if (!prob && x > 600000) {
            *err = "value too large: " + item;
            return -1;
        }
        if (k == "loss")
            s.loss = x;
        else if (k == "dup")
            s.dup = x;
        else if (k == "reorder")
            s.reorder = x;
        else if (k == "delay")
            s.delay_ms = (uint32_t)x;
        else if (k == "jitter")
            s.jitter_ms = (uint32_t)x;
        else if (k == "blackhole")
            s.blackhole = x != 0;
        else if (k == "flip")
            s.flip = x;
        else {
            *err = "unknown setting: " + k;
            return -1;
        }
    }
    *spec = s;
    return 0;
}

// All seven fields in a fixed order, as "show" prints them; probabilities use %g, so 0.1 prints as
// 0.1.
std::string impair_text(const ImpairSpec &s) {
    char buf[192];
    snprintf(buf, sizeof(buf), "loss=%g delay=%u jitter=%u dup=%g reorder=%g blackhole=%d flip=%g",
             s.loss, s.delay_ms, s.jitter_ms, s.dup, s.reorder, s.blackhole ? 1 : 0, s.flip);
    return buf;
}

/* ---- connections ---- */

namespace {

// Per client stream: its 12-byte opening header, the TCP socket it opened, and the state of both
// directions.
struct StreamRelay {
    // Cleared once the header is complete and its trailing bytes have moved to to_tcp.
    std::string head;  // opening header bytes, until all 12 are there
    bool header_ok = false, done = false;
    // Type 5 goes to the control service. drained ignores it, and "control hold" freezes it.
    bool control = false;  // type 5: lives as long as the connection
    int fd = -1;
    bool watched = false;  // fd is in the node's epoll set
    // What the socket's last events said and no call has used up since
    // (edge-triggered: the set reports changes only).
    bool readable = false, writable = false;
    bool hup = false;  // the other end closed: read on to the end of file
    // A non-blocking connect is under way; the first writable event and SO_ERROR tell how it
    // ended.
    bool connecting = false;
    // Client bytes the TCP socket has not taken yet.
    std::string to_tcp;
    // client_fin: the client sent FIN. shut_wr: shutdown(SHUT_WR) was done after to_tcp emptied.
    // tcp_eof: recv returned 0 and FIN went to the client.
    bool client_fin = false, shut_wr = false, tcp_eof = false;
};

// Closes a destination's TCP connection with a reset (SO_LINGER 0): a stream
// that ended without its FIN (reset by the client, or its connection lost)
// must not reach the server as a clean end of its data.
static void close_with_reset(int fd) {
    // l_onoff 1 with l_linger 0 makes close send RST instead of FIN.
    const linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0)
        node_log("setsockopt(SO_LINGER, 0) failed: %s; closed plainly", strerror(errno));
    close(fd);
}

// One UDP socket per datagram flow id, opened on first use. last is the time of its last send or
// receive, read by the idle check.
struct FlowRelay {
    int fd = -1;
    uint64_t last = 0;
};

// Per-path probing state that run_policy keeps.
struct Probe {
    enum State { RUNNING, SUSPENDED_LOSS, SUSPENDED_RTT };
    State state = RUNNING;
    uint16_t next_seq = 1;
    // Sequence number to send time of each probe not yet answered or timed out.
    std::map<uint16_t, uint64_t> outstanding;
    std::deque<bool> results;  // answered or not, oldest first
    // srtt is a smoothed RTT in microseconds; 0 means no sample yet.
    uint64_t last_heard = 0, last_probe = 0, srtt = 0;
    // How many entries of peer.ping_responses for this path have been consumed already.
    size_t responses_seen = 0;
    uint32_t streak = 0;  // answered probes in a row
};

}  // namespace

// One client connection, keyed by its connection ID. Arrays are indexed by path id, which the
// client header supplies.
struct Node::Conn {
    std::string key;
    std::unique_ptr<PeerConn> peer;
    // Address and listener socket of the latest datagram on each path; replies on that path go
    // there, so a path that moves follows the client.
    bool have_addr[MPQ_MAX_PATHS] = {};
    sockaddr_in addr[MPQ_MAX_PATHS] = {};
    int fd[MPQ_MAX_PATHS] = {};
    Probe probe[MPQ_MAX_PATHS];
    // Datagrams of this connection dropped by impairment, per path, as shown in stats.
    uint64_t impaired_in[MPQ_MAX_PATHS] = {}, impaired_out[MPQ_MAX_PATHS] = {};
    std::map<uint32_t, StreamRelay> streams;
    std::map<uint32_t, FlowRelay> flows;
    // Time of the last accepted datagram, read by the idle check in poll_once.
    uint64_t last_in = 0;
    // Counts of path infos logged and peer errors seen, so each is handled once.
    size_t infos_logged = 0, errors_seen = 0;
    bool closing = false, refusal_logged = false;
    uint32_t largest_stream = 0;  // highest client stream id taken
    // After the node's GOAWAY: streams above last_good are refused, and the
    // connection is closed once only its control stream is left and all it
    // sent was acknowledged.
    bool going_away = false;
    uint32_t last_good = 0;

    // A stream whose FIN went to TCP closes plainly; any other open socket closes with a reset.
    // This destructor does not touch the node's watched_ map: callers must run drop_watches before
    // erasing a Conn.
    ~Conn() {
        // A stream whose client FIN did not reach TCP was cut short.
        for (auto &kv : streams)
            if (kv.second.fd >= 0) {
                if (kv.second.shut_wr)
                    close(kv.second.fd);
                else
                    close_with_reset(kv.second.fd);
            }
        for (auto &kv : flows)
            if (kv.second.fd >= 0) close(kv.second.fd);
    }
};

// rng_ is seeded from the seed option, so the same seed and the same packet order give the same
// impairment decisions.
Node::Node(NodeConfig config, const PeerIdentity *identity)
    : cfg_(std::move(config)), identity_(identity), rng_(cfg_.seed) {}

// Connections go first, closing their relay sockets while the epoll set still exists. The control
// socket's file is removed from the filesystem.
Node::~Node() {
    conns_.clear();
    if (ep_ >= 0) close(ep_);
    for (int fd : listeners_) close(fd);
    for (int fd : ctl_clients_) close(fd);
    if (ctl_fd_ >= 0) {
        close(ctl_fd_);
        unlink(cfg_.control_socket.c_str());
    }
}

// Creates the epoll set, binds every listen address and opens the control socket. On failure it
// returns -1 with err set; listeners already bound stay in listeners_ and are closed by the
// destructor.
int Node::start(std::string *err) {
    std::lock_guard<std::mutex> lock(mu_);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        *err = std::string("epoll: ") + strerror(errno);
        return -1;
    }
    for (const auto &a : cfg_.listen) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0) {
            *err = "cannot listen on " + addr_text(a) + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return -1;
        }
        // The results of these requests are not checked: the kernel may grant less.
        int sz = NODE_SOCK_BUF;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
        int seg = 0;
        socklen_t sl = sizeof(seg);
        // gso_ records whether the kernel knows UDP_SEGMENT on this socket. send_batch clears it
        // for good if a segmented send is refused.
        gso_[fd] = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
        listeners_.push_back(fd);
    }
    if (!cfg_.control_socket.empty()) {
        sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        if (cfg_.control_socket.size() >= sizeof(un.sun_path)) {
            *err = "control socket path too long";
            return -1;
        }
        memcpy(un.sun_path, cfg_.control_socket.c_str(), cfg_.control_socket.size());
        // A socket file left by an earlier run would make bind fail, so it is removed first.
        unlink(cfg_.control_socket.c_str());
        ctl_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The chmod restricts the socket file to its owner before listen accepts anyone; the
        // backlog is 8 pending connections.
        if (ctl_fd_ < 0 || bind(ctl_fd_, reinterpret_cast<sockaddr *>(&un), sizeof(un)) != 0 ||
            chmod(cfg_.control_socket.c_str(), 0600) != 0 || listen(ctl_fd_, 8) != 0) {
            *err = "cannot open control socket " + cfg_.control_socket + ": " + strerror(errno);
            return -1;
        }
    }
    return 0;
}

// Ports are read back from the sockets, so port 0 shows the kernel's choice. The order matches
// cfg_.listen.
std::vector<uint16_t> Node::ports() const {
    std::vector<uint16_t> v;
    for (int fd : listeners_) {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        v.push_back(ntohs(a.sin_port));
    }
    return v;
}

// A path's own entry wins over the all-paths entry (-1); neither gives a default spec. With {1:
// loss=0.1, all: delay=20}, path 1 gets only the loss, not the delay.
const ImpairSpec &Node::impair_of(uint8_t path_id) const {
    static const ImpairSpec none;
    auto it = cfg_.impair.find(path_id);
    if (it != cfg_.impair.end()) return it->second;
    it = cfg_.impair.find(-1);
    return it != cfg_.impair.end() ? it->second : none;
}

// Takes the bytes by value, so it can change and queue its own copy. The order is: drop (blackhole
// or loss), else flip, then maybe duplicate, and each copy draws its own delay, jitter and
// reorder. A copy with zero delay goes at once; the others wait in pending_, ordered by due time
// with order_ breaking ties.
void Node::impair(bool inbound, uint8_t path_id, int fd, const sockaddr_in &addr, std::string bytes,
                  uint64_t now) {
    const ImpairSpec &s = impair_of(path_id);
    std::uniform_real_distribution<double> u(0, 1);
    if (s.blackhole || (s.loss > 0 && u(rng_) < s.loss)) {
        PeerHeader h;
        // An inbound drop is counted only if its header parses, and per connection only if it
        // names a known connection ID; outbound drops are always counted.
        if (peer_parse_client_header(reinterpret_cast<const unsigned char *>(bytes.data()),
                                     bytes.size(), &h) == 0 ||
            !inbound) {
            ++(inbound ? counters_[path_id].impaired_in : counters_[path_id].impaired_out);
            if (inbound && h.has_cid) {
                auto it = conns_.find(std::string(reinterpret_cast<char *>(h.cid.idbuf), 8));
                if (it != conns_.end()) ++it->second->impaired_in[path_id];
            }
        }
        return;
    }
    // A forger on the path: one byte of the second half (past any public
    // header) changed, so the datagram still reaches its connection.
    if (s.flip > 0 && !bytes.empty() && u(rng_) < s.flip) {
        // at lies in the second half: for 100 bytes it is 50 + r % 50, so 50..99. XOR with 1..255
        // always changes the byte.
        const size_t at = bytes.size() / 2 + rng_() % (bytes.size() - bytes.size() / 2);
        bytes[at] = (char)((unsigned char)bytes[at] ^ (1 + rng_() % 255));
        ++(inbound ? counters_[path_id].flipped_in : counters_[path_id].flipped_out);
    }
    // With dup, a second copy is made; it draws its own delay, so the two can arrive apart.
    int copies = 1 + (s.dup > 0 && u(rng_) < s.dup ? 1 : 0);
    while (copies--) {
        uint64_t delay = (uint64_t)s.delay_ms * 1000;
        if (s.jitter_ms) delay += (uint64_t)(u(rng_) * s.jitter_ms * 1000);
        // Held back: one more delay-and-a-bit, so later datagrams overtake it.
        if (s.reorder > 0 && u(rng_) < s.reorder) delay += (uint64_t)s.delay_ms * 1000 + 5000;
        if (delay == 0) {
            if (inbound)
                deliver(fd, addr, reinterpret_cast<const unsigned char *>(bytes.data()),
                        bytes.size(), now);
            else
                sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&addr),
                       sizeof(addr));
            continue;
        }
        // order_ grows with each queued datagram, so two datagrams due at the same time leave in
        // the order they were queued.
        pending_.push({now + delay, order_++, inbound, fd, addr, bytes});
    }
}

// At most 4 recvmmsg calls of 64, so 256 datagrams per readiness: one busy listener cannot hold up
// the others for long. It stops early when a call brings fewer than 64 or fails. The slots are
// reused by each call, so deliver must finish with its bytes at once; impair copies them.
void Node::read_udp(int fd, uint64_t now) {
    in_buf_.resize((size_t)NODE_MMSG * NODE_SLOT);
    mmsghdr msgs[NODE_MMSG];
    iovec iov[NODE_MMSG];
    sockaddr_in from[NODE_MMSG];
    for (int call = 0; call < 4; ++call) {
        for (unsigned j = 0; j < NODE_MMSG; ++j) {
            iov[j] = {in_buf_.data() + (size_t)j * NODE_SLOT, NODE_SLOT};
            // Reset each call, because recvmmsg writes msg_namelen and msg_flags back.
            msgs[j].msg_hdr = {};
            msgs[j].msg_hdr.msg_name = &from[j];
            msgs[j].msg_hdr.msg_namelen = sizeof(from[j]);
            msgs[j].msg_hdr.msg_iov = &iov[j];
            msgs[j].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, msgs, NODE_MMSG, 0, nullptr);
        if (got <= 0) return;
        for (int j = 0; j < got; ++j) {
            const unsigned char *buf = in_buf_.data() + (size_t)j * NODE_SLOT;
            const size_t n = msgs[j].msg_len;
            PeerHeader h;
            // Longer than a slot: no client packet (they are at most 1370 bytes).
            if ((msgs[j].msg_hdr.msg_flags & MSG_TRUNC) ||
                peer_parse_client_header(buf, n, &h) != 0 || !h.has_cid) {
                ++dropped_unknown_;
                continue;
            }
            // Impairment is chosen by the path id in the header, before any connection lookup.
            if (impairs(impair_of(h.path_id)))
                impair(true, h.path_id, fd, from[j],
                       std::string(reinterpret_cast<const char *>(buf), n), now);
            else
                deliver(fd, from[j], buf, n, now);
        }
        if (got < NODE_MMSG) return;
    }
}

// Parses the header again because impair queues raw bytes. An unknown ID under the cap gets a new
// Conn with the configured PeerConn settings. If the PeerConn rejects the datagram, a new Conn is
// erased, so junk never takes a slot. On success the datagram's address and socket become the
// path's reply destination.
void Node::deliver(int fd, const sockaddr_in &from, const unsigned char *data, size_t len,
                   uint64_t now) {
    PeerHeader h;
    if (peer_parse_client_header(data, len, &h) != 0 || !h.has_cid) {
        ++dropped_unknown_;
        return;
    }
    const std::string key(reinterpret_cast<const char *>(h.cid.idbuf), GQUIC_CID_LEN);
    auto it = conns_.find(key);
    bool fresh = false;
    if (it == conns_.end()) {
        if (conns_.size() >= NODE_MAX_CONNS) {
            ++dropped_unknown_;
            return;
        }
        auto c = std::make_unique<Conn>();
        c->key = key;
        c->peer = std::make_unique<PeerConn>(identity_);
        c->peer->cfcw = cfg_.cfcw;
        c->peer->sfcw = cfg_.sfcw;
        c->peer->mids = cfg_.mids;
        c->peer->path_nonce = cfg_.path_nonce;
        c->peer->keep_backoff = cfg_.keep_backoff;
        c->peer->keep_history = false;
        it = conns_.emplace(key, std::move(c)).first;
        fresh = true;
    }
    Conn *c = it->second.get();
    // A refused datagram of a known connection changes nothing: address, last_in and last_heard
    // stay as they were.
    if (c->peer->receive(data, len, now) != 0) {
        if (fresh) conns_.erase(it);  // garbage under a new ID leaves nothing behind
        return;
    }
    if (fresh) {
        ++conns_seen_;
        node_log("connection %s from %s", hex(key).c_str(), addr_text(from).c_str());
    }
    const uint8_t p = h.path_id;
    // Logged only when the path is new or its address changed.
    if (!c->have_addr[p] || memcmp(&c->addr[p], &from, sizeof(from)) != 0)
        node_log("connection %s path %u at %s", hex(key).c_str(), p, addr_text(from).c_str());
    c->have_addr[p] = true;
    c->addr[p] = from;
    c->fd[p] = fd;
    c->last_in = now;
    c->probe[p].last_heard = now;
    const auto &infos = c->peer->path_infos();
    // Each path info the PeerConn reports is logged once, since infos_logged only grows.
    for (; c->infos_logged < infos.size(); ++c->infos_logged) {
        const PeerPathInfo &pi = infos[c->infos_logged];
        node_log("connection %s path %llu is %s on %s (priority %llu)", hex(key).c_str(),
                 (unsigned long long)pi.path_id, pi.local_addr.c_str(), pi.nic.c_str(),
                 (unsigned long long)pi.priority);
    }
}

/* ---- relays ---- */

static int parse_hostport(const std::string &text, sockaddr_in *out, bool allow_zero = false) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
    char *end = nullptr;
    const long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end || port < (allow_zero ? 0 : 1) || port > 65535 || colon + 1 == text.size()) return -1;
    a.sin_port = htons((uint16_t)port);
    *out = a;
    return 0;
}

int node_parse_addr(const std::string &text, sockaddr_in *out, bool allow_zero_port) {
    return parse_hostport(text, out, allow_zero_port);
}

pid_t node_start_control(const std::string &bin, const std::string &tokens,
                         const std::string &names, std::string *addr) {
    int out[2];
    // O_CLOEXEC keeps both ends out of the child except for the dup2'd copy on its fd 1, which
    // exec does not close.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {bin, "-listen", "127.0.0.1:0", "-parent",
                                     std::to_string(getpid())};
    if (!tokens.empty()) args.insert(args.end(), {"-tokens", tokens});
    if (!names.empty()) args.insert(args.end(), {"-names", names});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that read sees end of file if the child exits without a
    // line.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string line;
    char ch;
    while (line.size() < 200 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    if (line.rfind("listening ", 0) != 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *addr = line.substr(10);
    return pid;
}

// Handles each stream touched since the last call. Only odd ids are taken. A new stream needs a
// 12-byte header: byte 0 is 0, byte 1 is type 1 (destination in bytes 3..8) or 5 (the control
// service), byte 2 is 1, byte 9 is 0, and bytes 10..11 are CR LF. After GOAWAY, streams above
// last_good are reset with code 5.
void Node::relay_streams(Conn *c, uint64_t now) {
    PeerConn &peer = *c->peer;
    for (uint32_t id : peer.take_touched_streams()) {
        if (!(id & 1)) continue;
        auto known = c->streams.find(id);
        if (known == c->streams.end()) {
            // std::map keeps this reference valid across later insertions.
            StreamRelay &fresh = c->streams[id];
            if (c->going_away && id > c->last_good) {
                node_log("connection %s stream %u: opened after GOAWAY, reset", hex(c->key).c_str(),
                         id);
                // The refused stream's data is taken and dropped so it does not pile up in the
                // PeerConn.
                peer.take_stream_data(id);
                peer.reset_stream(id, NODE_RST_GOING_AWAY);
                fresh.done = true;
                continue;
            }
            c->largest_stream = std::max(c->largest_stream, id);
            // Found again, because known still holds end().
            known = c->streams.find(id);
        }
        StreamRelay &r = known->second;
        // A finished stream's later data is taken and dropped.
        if (r.done) {
            peer.take_stream_data(id);
            continue;
        }
        const std::string data = peer.take_stream_data(id);
        // The client reset the stream: the TCP side is closed with a reset as well.
        if (peer.stream_reset_code(id) >= 0) {
            close_relay_fd(&r.fd, true);
            r.done = true;
            continue;
        }
        if (!r.header_ok) {
            r.head += data;
            // Fewer than 12 bytes: wait for more. A FIN before 12 bytes resets the stream with
            // code 1.
            if (r.head.size() < 12) {
                if (peer.stream_fin(id)) {
                    node_log("connection %s stream %u: ended inside its opening header",
                             hex(c->key).c_str(), id);
                    peer.reset_stream(id, 1);
                    r.done = true;
                }
                continue;
            }
            const unsigned char *h = reinterpret_cast<const unsigned char *>(r.head.data());
            sockaddr_in dst = {};
            dst.sin_family = AF_INET;
            const bool ok = h[0] == 0 && (h[1] == 1 || h[1] == 5) && h[2] == 1 && h[9] == 0 &&
                            h[10] == 0x0D && h[11] == 0x0A;
            // For type 5 the header's address bytes are ignored and the destination is
            // cfg_.control_server. A type-1 header with port bytes 0 is refused below.
            if (ok && h[1] == 1) {
                memcpy(&dst.sin_addr, h + 3, 4);
                memcpy(&dst.sin_port, h + 7, 2);
            }
            if (!ok || (h[1] == 5 && parse_hostport(cfg_.control_server, &dst) != 0) ||
                dst.sin_port == 0) {
                node_log("connection %s stream %u: bad opening header, reset", hex(c->key).c_str(),
                         id);
                peer.reset_stream(id, 1);
                r.done = true;
                continue;
            }
            // Under test intake no socket is opened, so the stream takes the failure branch and is
            // reset with code 2.
            r.fd =
                no_sockets_ ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // EINPROGRESS is the normal answer of a non-blocking connect; completion is checked in
            // handle_stream.
            if (r.fd < 0 || (connect(r.fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0 &&
                             errno != EINPROGRESS)) {
                node_log("connection %s stream %u: connect to %s failed: %s", hex(c->key).c_str(),
                         id, addr_text(dst).c_str(), strerror(errno));
                close_relay_fd(&r.fd);
                peer.reset_stream(id, 2);
                r.done = true;
                continue;
            }
            r.connecting = true;
            r.header_ok = true;
            r.control = h[1] == 5;
            // Bytes that followed the header in the same data are the first ones for TCP.
            r.to_tcp = r.head.substr(12);
            r.head.clear();
        } else {
            r.to_tcp += data;
        }
        // The FIN is only noted here; poll_once shuts down the write side once to_tcp is empty.
        if (peer.stream_fin(id)) r.client_fin = true;
        watch(c, id);
        handle_stream(c, id, 0, now);  // bytes for TCP go now if the socket takes them
    }
}

// Shares NODE_CONN_BACKLOG among the connection's streams within [64 KiB, 1 MiB], with 0 streams
// counted as 1.
size_t Node::stream_backlog(const Conn *c) const {
    const size_t each = NODE_CONN_BACKLOG / std::max<size_t>(c->streams.size(), 1);
    return std::min<size_t>(NODE_TCP_BACKLOG, std::max<size_t>(each, NODE_TCP_BACKLOG_MIN));
}

// Adds a stream socket to the epoll set once for its life. watched_ maps its fd back to the
// connection and stream for poll_once. If epoll_ctl fails, watched stays false and a later call
// tries again.
void Node::watch(Conn *c, uint32_t id) {
    auto s = c->streams.find(id);
    if (s == c->streams.end() || s->second.fd < 0 || ep_ < 0 || s->second.watched) return;
    StreamRelay &r = s->second;
    // Edge-triggered, for the socket's whole life: a stream whose backlog is
    // full is not read and needs no change of interest (with many streams,
    // those changes cost more than the reads); it is read again from
    // poll_once when its bytes went into packets.
    epoll_event e = {};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.fd = r.fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, r.fd, &e) != 0) return;
    r.watched = true;
    watched_[r.fd] = {c, id};
}

// The fd leaves watched_ first, so events already fetched for it in this turn are skipped in
// poll_once.
void Node::close_relay_fd(int *fd, bool reset) {
    if (*fd < 0) return;
    watched_.erase(*fd);
    // Either leaves the epoll set with it.
    if (reset)
        close_with_reset(*fd);
    else
        close(*fd);
    *fd = -1;
}

// Must run before a Conn is destroyed, since watched_ holds raw Conn pointers and ~Conn only
// closes the fds.
void Node::drop_watches(Conn *c) {
    for (auto &kv : c->streams)
        if (kv.second.fd >= 0) watched_.erase(kv.second.fd);
}

void Node::relay_datagrams(Conn *c, uint64_t now) {
    for (PeerDatagram &d : c->peer->take_datagrams()) {
        const unsigned char *m = reinterpret_cast<const unsigned char *>(d.data.data());
        // At most 11 bytes leaves no payload.
        if (d.data.size() <= 11 || m[0] != 1) {
            node_log("connection %s flow %u: datagram without a usable header dropped",
                     hex(c->key).c_str(), d.flow_id);
            continue;
        }
        sockaddr_in dst = {};
        dst.sin_family = AF_INET;
        memcpy(&dst.sin_addr, m + 1, 4);
        memcpy(&dst.sin_port, m + 5, 2);
        const size_t len = std::min<size_t>((size_t)(m[7] << 8 | m[8]), d.data.size() - 11);
        // Under test intake nothing is sent and no flow socket is made.
        if (no_sockets_) continue;
        FlowRelay &f = c->flows[d.flow_id];
        if (f.fd < 0) {
            f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // A failed socket call leaves fd -1 for a retry on the next datagram of the flow.
            if (f.fd < 0) continue;
        }
        f.last = now;
        sendto(f.fd, m + 11, len, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
    }
    for (auto it = c->flows.begin(); it != c->flows.end();) {
        if (it->second.last + NODE_FLOW_IDLE_US < now) {
            close(it->second.fd);
            it = c->flows.erase(it);
        } else {
            ++it;
        }
    }
}

/* ---- path policy ---- */

void Node::run_policy(Conn *c, uint64_t now) {
    // Probes every open path each probe_ms, then suspends a path other than 0 that goes silent,
    // lossy or slow while another path is live, and resumes it after recover_probes answers in a
    // row. Any change sends the client a PATHS frame listing every open path from 1 up.
    PeerConn &peer = *c->peer;
    // Probes wait until the client has shown it holds the forward-secure key.
    if (!peer.forward_secure()) return;
    const PolicySettings &ps = cfg_.policy;
    bool changed = false;
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p) {
        const PeerConn::PathState st = peer.path_state((uint8_t)p);
        // Paths never heard from, or not open in the PeerConn, are neither probed nor judged.
        if (!c->have_addr[p] || st == PeerConn::PATH_NONE || st == PeerConn::PATH_CLOSED) continue;
        Probe &pr = c->probe[p];
        const auto &resp = peer.ping_responses((uint8_t)p);
        if (resp.size() < pr.responses_seen) {
            // The client rebuilt the path under its id (its link came back):
            // the answers start over, and the old path's unanswered probes
            // say nothing of the new one. Read as they were, the new answers
            // would go unseen until they outnumbered the old, and the path
            // would stay suspended (and never count as the other live path
            // when this one's link goes) for as long.
            pr.responses_seen = 0;
            pr.outstanding.clear();
            pr.results.clear();
            pr.streak = 0;
        }
        // last_probe starts at 0, so the first turn after forward security probes at once.
        if (now >= pr.last_probe + (uint64_t)ps.probe_ms * 1000) {
            const uint16_t seq = pr.next_seq++;
            pr.outstanding[seq] = now;
            peer.send_ping((uint8_t)p, seq);
            pr.last_probe = now;
        }
        // Each new answer is matched to its probe by sequence number; an answer to a probe already
        // timed out is ignored. The smoothing keeps 7/8 of the old value: srtt 40000 with a sample
        // of 80000 gives 45000. The first sample is taken as it is.
        for (; pr.responses_seen < resp.size(); ++pr.responses_seen) {
            auto it = pr.outstanding.find(resp[pr.responses_seen].first);
            if (it == pr.outstanding.end()) continue;
            const uint64_t sample = resp[pr.responses_seen].second - it->second;
            pr.srtt = pr.srtt ? (7 * pr.srtt + sample) / 8 : sample;
            peer.set_probe_rtt((uint8_t)p, pr.srtt);
            pr.outstanding.erase(it);
            pr.results.push_back(true);
            ++pr.streak;
        }
        // A probe unanswered for silent_ms counts as lost and breaks the streak.
        for (auto it = pr.outstanding.begin(); it != pr.outstanding.end();) {
            if (it->second + (uint64_t)ps.silent_ms * 1000 < now) {
                pr.results.push_back(false);
                pr.streak = 0;
                it = pr.outstanding.erase(it);
            } else {
                ++it;
            }
        }
        while (pr.results.size() > ps.window) pr.results.pop_front();
        if (p == 0) continue;  // the client never suspends path 0 on a PATHS entry

        // other_alive: some other nonzero path with an address is running and live. Without one,
        // no path is suspended.
        bool other_alive = false;
        for (unsigned q = 1; q < MPQ_MAX_PATHS; ++q)
            if (q != p && c->have_addr[q] && c->probe[q].state == Probe::RUNNING &&
                peer.path_state((uint8_t)q) == PeerConn::PATH_LIVE)
                other_alive = true;
        if (pr.state == Probe::RUNNING) {
            const bool silent = now > pr.last_heard + (uint64_t)ps.silent_ms * 1000;
            const size_t lost = (size_t)std::count(pr.results.begin(), pr.results.end(), false);
            // Loss is judged only with a full window. With window 10 and threshold 0.3, 4 losses
            // suspend the path and 3 do not.
            const bool lossy = pr.results.size() >= ps.window &&
                               (double)lost > ps.loss_threshold * (double)pr.results.size();
            const bool slow = pr.srtt > (uint64_t)ps.rtt_threshold_ms * 1000;
            if (!other_alive || peer.path_state((uint8_t)p) != PeerConn::PATH_LIVE) continue;
            if (silent || lossy)
                pr.state = Probe::SUSPENDED_LOSS;
            else if (slow)
                pr.state = Probe::SUSPENDED_RTT;
            else
                continue;
            node_log("connection %s path %u suspended (%s)", hex(c->key).c_str(), p,
                     silent  ? "silent"
                     : lossy ? "lossy"
                             : "slow");
            peer.suspend_path((uint8_t)p);
            pr.streak = 0;
            // The streak was reset at suspension, so recovery needs recover_probes fresh answers
            // with srtt back under the threshold and the path heard within silent_ms. Clearing
            // results keeps old losses from suspending it again at once.
            changed = true;
        } else if (pr.streak >= ps.recover_probes &&
                   pr.srtt <= (uint64_t)ps.rtt_threshold_ms * 1000 &&
                   now <= pr.last_heard + (uint64_t)ps.silent_ms * 1000) {
            node_log("connection %s path %u back (rtt %llu us)", hex(c->key).c_str(), p,
                     (unsigned long long)pr.srtt);
            pr.state = Probe::RUNNING;
            pr.results.clear();
            peer.resume_path((uint8_t)p);
            changed = true;
        }
    }
    // PATHS goes out only when some path changed state this turn.
    if (!changed) return;
    std::vector<std::pair<uint8_t, uint64_t>> entries;
    for (unsigned p = 1; p < MPQ_MAX_PATHS; ++p) {
        const Probe &pr = c->probe[p];
        const PeerConn::PathState st = peer.path_state((uint8_t)p);
        if (!c->have_addr[p] || st == PeerConn::PATH_NONE || st == PeerConn::PATH_CLOSED) continue;
        // A running path's own RTT, kept below what would suspend it.
        const uint64_t rtt =
            pr.state == Probe::SUSPENDED_LOSS ? NODE_PATHS_HIGH_LOSS
            : pr.state == Probe::SUSPENDED_RTT
                ? NODE_PATHS_RTT_UP
                : std::min<uint64_t>(std::max<uint64_t>(pr.srtt, 1), NODE_PATHS_LIMIT - 1);
        entries.emplace_back((uint8_t)p, rtt);
    }
    peer.send_paths(entries);
}

/* ---- sending ---- */

void Node::send_batch(int fd, const sockaddr_in &to, const iovec *d, size_t n) {
    // Sends n datagrams to one address. With segmentation on, runs of equal size, plus at most one
    // shorter datagram closing the run, leave as one segmented message; up to 64 messages go per
    // sendmmsg. Sizes 1350, 1350, 1350, 800, 1350 give one message of four segments, then a single
    // 1350.
    bool &gso = gso_[fd];
    size_t i = 0;
    while (i < n) {
        mmsghdr msgs[NODE_MMSG];
        iovec whole[NODE_MMSG];
        size_t first[NODE_MMSG + 1];
        union {
            char buf[CMSG_SPACE(sizeof(uint16_t))];
            cmsghdr align;
        } ctl[NODE_MMSG];
        unsigned m = 0;
        size_t k = i;
        while (k < n && m < NODE_MMSG) {
            // A run of datagrams of one size, the last one maybe shorter,
            // leaves as one segmented datagram.
            size_t end = k + 1;
            if (gso) {
                // Room for one more segment of the run's size.
                auto room = [&](size_t segs) {
                    // For 1350-byte datagrams: 48 segments total 64800 and fit, but a 49th would
                    // make 66150 and does not.
                    return segs < NODE_GSO_SEGS && (segs + 1) * d[k].iov_len <= NODE_GSO_BYTES;
                };
                while (end < n && room(end - k) && d[end].iov_len == d[k].iov_len) ++end;
                if (end < n && room(end - k) && d[end].iov_len < d[k].iov_len) ++end;
            }
            msghdr &h = msgs[m].msg_hdr;
            h = {};
            h.msg_name = const_cast<sockaddr_in *>(&to);
            h.msg_namelen = sizeof(to);
            // Datagrams sealed one after another lie end to end: the kernel
            // copies one piece faster than many small ones.
            size_t len = d[k].iov_len;
            size_t q = k + 1;
            // When the datagrams lie end to end in memory, one iovec covers them all; otherwise
            // the caller's iovecs are used as they are.
            while (q < end &&
                   static_cast<char *>(d[q - 1].iov_base) + d[q - 1].iov_len == d[q].iov_base)
                len += d[q++].iov_len;
            if (q == end) {
                whole[m] = {d[k].iov_base, len};
                h.msg_iov = &whole[m];
                h.msg_iovlen = 1;
            } else {
                h.msg_iov = const_cast<iovec *>(d + k);
                h.msg_iovlen = end - k;
            }
            // The segment size is the run's first length; the kernel cuts the message into pieces
            // of that size.
            if (end - k > 1) {
                h.msg_control = ctl[m].buf;
                h.msg_controllen = sizeof(ctl[m].buf);
                cmsghdr *cm = CMSG_FIRSTHDR(&h);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t seg = (uint16_t)d[k].iov_len;
                memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
            }
            // first maps each message to its first datagram, so a partial sendmmsg resumes at the
            // first datagram of the first unsent message.
            first[m++] = k;
            k = end;
        }
        first[m] = k;
        const int sent = sendmmsg(fd, msgs, m, 0);
        if (sent > 0) {
            i = first[sent];
            continue;
        }
        // Only the first message is checked for control data. Segmentation is then turned off for
        // this socket for good, and the same datagrams are sent again one by one.
        if (msgs[0].msg_hdr.msg_control && (errno == EIO || errno == EINVAL)) {
            // The route does not take segmented sends: one datagram each.
            node_log("segmented sends refused (%s); sending datagrams one by one", strerror(errno));
            gso = false;
            continue;
        }
        // A full socket buffer drops the rest as a congested link would.
        for (size_t j = i; j < n; ++j) ++send_refused_;
        return;
    }
}

// Drains the PeerConn's packets into out_. Consecutive packets on one path are batched, and a
// change of path or an impaired packet flushes the batch first, so order is kept. With impaired
// false, as for close packets, impairment is bypassed, though a blackhole still drops. Packets on
// a path with no known address are skipped.
void Node::send_out(Conn *c, uint64_t now, bool impaired) {
    out_.clear();
    c->peer->drain(now, &out_);
    std::vector<iovec> &run = run_;
    run.clear();
    int run_path = -1;
    auto flush = [&]() {
        if (!run.empty()) send_batch(c->fd[run_path], c->addr[run_path], run.data(), run.size());
        run.clear();
    };
    for (const PeerOutBuf::Item &o : out_.items) {
        if (!c->have_addr[o.path_id]) continue;
        const ImpairSpec &spec = impair_of(o.path_id);
        if (impaired && impairs(spec)) {
            flush();
            impair(false, o.path_id, c->fd[o.path_id], c->addr[o.path_id], out_.bytes(o), now);
            continue;
        }
        if (spec.blackhole) continue;
        if ((int)o.path_id != run_path) flush();
        run_path = o.path_id;
        run.push_back({const_cast<unsigned char *>(out_.at(o)), o.len});
    }
    flush();
}

// Streams, datagrams and the path policy run before the close decisions, and sending comes last,
// so everything those steps queued leaves in this turn. Each new peer error closes the connection
// with code 4.
void Node::service(Conn *c, uint64_t now) {
    relay_streams(c, now);
    relay_datagrams(c, now);
    run_policy(c, now);
    if (c->peer->seal_refused() && !c->refusal_logged) {
        // Logged once; stats has the count from then on.
        node_log("connection %s: %llu packets not sealed under numbers their paths had sealed "
                 "before; sent again under new ones",
                 hex(c->key).c_str(), (unsigned long long)c->peer->seal_refused());
        c->refusal_logged = true;
    }
    const auto &errs = c->peer->errors();
    if (errs.size() > c->errors_seen) {
        node_log("connection %s: %s; closing", hex(c->key).c_str(), errs.back().c_str());
        c->errors_seen = errs.size();
        c->peer->send_connection_close(NODE_ERR_INVALID_FRAME, "frame error");
        c->closing = true;
    }
    if (c->peer->close_received()) {
        node_log("connection %s closed by the client (code %u)", hex(c->key).c_str(),
                 c->peer->close_code());
        c->closing = true;
    }
    send_out(c, now, true);
}

// True after GOAWAY when every stream except the control one is done, has its socket closed and
// had all its data sent, and no path has packets in flight.
bool Node::drained(Conn *c) const {
    // A stream the node is done with may wait for the client's FIN or reset
    // to be forgotten; it holds nothing up.
    for (const auto &kv : c->streams) {
        const StreamRelay &r = kv.second;
        if (!r.control && !(r.done && r.fd < 0 && c->peer->stream_sent_all(kv.first))) return false;
    }
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p)
        if (c->have_addr[p] && c->peer->path_in_flight((uint8_t)p)) return false;
    return true;
}

// Drops the watches first, so no epoll event can reach the freed Conn.
void Node::forget(const std::string &key) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    node_log("connection %s forgotten", hex(key).c_str());
    drop_watches(it->second.get());
    conns_.erase(it);
}

// Takes mu_, so it must not be called with mu_ held: command calls it before locking. Every
// connection gets CONNECTION_CLOSE without impairment, then all are destroyed, closing their relay
// sockets.
void Node::close_all(uint32_t code, const std::string &reason) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t now = node_now_us();
    for (auto &kv : conns_) {
        kv.second->peer->send_connection_close(code, reason);
        send_out(kv.second.get(), now, false);
        kv.second->closing = true;
        drop_watches(kv.second.get());
    }
    conns_.clear();
}

/* ---- control interface ---- */

std::string Node::stats_text() {
    // Takes mu_ too; "stats" in command calls it before locking.
    std::lock_guard<std::mutex> lock(mu_);
    std::ostringstream o;
    o << "connections " << conns_.size() << " seen " << conns_seen_ << " dropped_unknown "
      << dropped_unknown_ << " send_refused " << send_refused_ << "\n";
    for (const auto &kv : conns_) {
        const Conn &c = *kv.second;
        o << "conn " << hex(c.key) << " handshake " << (c.peer->handshake_done() ? 1 : 0)
          << " retx " << c.peer->retransmissions() << " streams " << c.streams.size() << " flows "
          << c.flows.size() << " cleartext "
          << (c.peer->handshake() && c.peer->handshake()->cleartext() ? 1 : 0) << " path_nonce "
          << (c.peer->handshake() && c.peer->handshake()->path_form() ? 1 : 0) << " seal_refused "
          << c.peer->seal_refused() << "\n";
        for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p) {
            if (!c.have_addr[p]) continue;
            const PeerConn::PathStats &s = c.peer->path_stats((uint8_t)p);
            o << "  path " << p << " addr " << addr_text(c.addr[p]) << " state "
              << c.peer->path_state((uint8_t)p) << " policy " << c.probe[p].state << " rtt_us "
              << c.probe[p].srtt << " in " << s.packets_in << "/" << s.bytes_in << " out "
              << s.packets_out << "/" << s.bytes_out << " dup_in " << s.dup_in << " impaired_in "
              << c.impaired_in[p] << " impaired_out " << c.impaired_out[p] << " paths_sent "
              << s.paths_sent << " srtt_us " << c.peer->path_srtt((uint8_t)p) << " in_flight "
              << c.peer->path_in_flight((uint8_t)p) << " cwnd " << c.peer->path_cwnd((uint8_t)p)
              << " acks_in " << s.acks_in << " undecryptable " << s.undecryptable << " late_in "
              << s.late_in << "\n";
        }
    }
    for (unsigned p = 0; p < MPQ_MAX_PATHS; ++p)
        if (counters_[p].impaired_in || counters_[p].impaired_out || counters_[p].flipped_in ||
            counters_[p].flipped_out)
            o << "impairment path " << p << " dropped_in " << counters_[p].impaired_in
              << " dropped_out " << counters_[p].impaired_out << " flipped_in "
              << counters_[p].flipped_in << " flipped_out " << counters_[p].flipped_out << "\n";
    return o.str();
}

// Takes one command line and returns its reply, which ends in "ok\n" or is one "error: " line.
// stats, help, control and close run before the lock is taken, since the functions they call lock
// it themselves.
std::string Node::command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "stats") return stats_text() + "ok\n";
    if (cmd == "help" || cmd.empty())
        return "impair PATH|all [loss=P] [delay=MS] [jitter=MS] [dup=P] [reorder=P] "
               "[blackhole=0|1] [flip=P]\nclear PATH|all\nshow\nstats\nclose\ngoaway\n"
               "control hold|release\nok\n";
    if (cmd == "control") {
        std::string what;
        in >> what;
        if (what != "hold" && what != "release") return "error: control hold|release\n";
        // Only the flag changes here; poll_once notices the change on its next turn.
        control_held_ = what == "hold";
        return "ok\n";
    }
    if (cmd == "close") {
        close_all(NODE_ERR_PEER_GOING_AWAY, "node closing");
        return "ok\n";
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (cmd == "goaway") {
        for (auto &kv : conns_) {
            Conn &c = *kv.second;
            if (c.going_away || c.closing || !c.peer->handshake_done()) continue;
            c.going_away = true;
            // The highest client stream taken so far. relay_streams resets any stream opened above
            // it from now on.
            c.last_good = c.largest_stream;
            c.peer->send_goaway(0, c.last_good, "node going away");
            node_log("connection %s: GOAWAY sent, last good stream %u", hex(c.key).c_str(),
                     c.last_good);
        }
        return "ok\n";
    }
    if (cmd == "show") {
        std::ostringstream o;
        for (const auto &kv : cfg_.impair)
            o << (kv.first < 0 ? std::string("all") : std::to_string(kv.first)) << " "
              << impair_text(kv.second) << "\n";
        return o.str() + "ok\n";
    }
    if (cmd == "impair" || cmd == "clear") {
        std::string which;
        in >> which;
        int path = -1;
        if (which != "all") {
            char *end = nullptr;
            const long v = strtol(which.c_str(), &end, 10);
            // Paths run from 0 to MPQ_MAX_PATHS - 1.
            if (which.empty() || *end || v < 0 || v >= MPQ_MAX_PATHS)
                return "error: path must be 0-31 or all\n";
            path = (int)v;
        }
        if (cmd == "clear") {
            if (path < 0)
                cfg_.impair.clear();
            else
                cfg_.impair.erase(path);
            return "ok\n";
        }
        std::string rest, err;
        // Everything after the path word, handed to impair_parse.
        std::getline(in, rest);
        // As with --impair, new settings are added to the path's existing spec.
        ImpairSpec spec = cfg_.impair.count(path) ? cfg_.impair[path] : ImpairSpec();
        if (impair_parse(rest, &spec, &err) != 0) return "error: " + err + "\n";
        cfg_.impair[path] = spec;
        return "ok\n";
    }
    return "error: unknown command " + cmd + "\n";
}

// Accepts every pending connection; each client is polled for command lines from the next turn.
void Node::read_control(uint64_t) {
    for (;;) {
        const int fd = accept4(ctl_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        ctl_clients_.push_back(fd);
    }
}

// Test entry point. no_sockets_ stays set for good, so no relay socket is opened. The datagram
// reaches deliver directly, with fd -1 and a zeroed address and no impairment. Each connection's
// relays and policy then run, and its output is drained but not sent.
void Node::intake_for_test(const unsigned char *data, size_t len, uint64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    no_sockets_ = true;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    deliver(-1, from, data, len, now);
    for (auto &kv : conns_) {
        Conn *c = kv.second.get();
        relay_streams(c, now);
        relay_datagrams(c, now);
        run_policy(c, now);
        c->peer->drain(now);
    }
}

void Node::clear_for_test() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &kv : conns_) drop_watches(kv.second.get());
    conns_.clear();
}

/* ---- the loop ---- */

void Node::handle_stream(Conn *c, uint32_t id, short re, uint64_t) {
    // re holds poll or epoll event bits (on Linux the values of these flags match), or 0 to act on
    // the saved flags only. Events are saved before the hold check, so a control stream released
    // later acts on what arrived while it was held.
    auto s = c->streams.find(id);
    if (s == c->streams.end() || s->second.fd < 0) return;
    StreamRelay &r = s->second;
    if (re & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) r.readable = true;
    if (re & (POLLHUP | POLLERR | POLLRDHUP)) r.hup = true;
    if (re & (POLLOUT | POLLHUP | POLLERR)) r.writable = true;
    if (r.control && control_held_) return;
    // The first writable edge ends the connect; a nonzero SO_ERROR resets the stream with code 2.
    if (r.connecting && r.writable) {
        int soerr = 0;
        socklen_t sl = sizeof(soerr);
        getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr) {
            node_log("connection %s stream %u: connect failed: %s", hex(c->key).c_str(), id,
                     strerror(soerr));
            close_relay_fd(&r.fd);
            r.done = true;
            c->peer->reset_stream(id, 2);
            return;
        }
        r.connecting = false;
    }
    if (r.connecting) return;
    if (r.writable && !r.to_tcp.empty()) {
        const ssize_t n = send(r.fd, r.to_tcp.data(), r.to_tcp.size(), MSG_NOSIGNAL);
        if (n > 0) r.to_tcp.erase(0, (size_t)n);
        // Not all taken: the next edge says when there is room.
        if (!r.to_tcp.empty()) r.writable = false;
    }
    // Large reads while the stream's backlog has room for one (so its ring
    // never grows past the backlog); a read that comes short has emptied
    // the socket until its next edge.
    const size_t backlog = stream_backlog(c);
    // Reads while the socket is readable and at least 32 KiB fit in the backlog, each read at most
    // 256 KiB. With backlog 1 MiB and 900 KiB unsent, it reads up to 124 KiB; at 1000 KiB unsent,
    // 32 KiB no longer fits and reading waits for poll_once.
    while (r.fd >= 0 && !r.tcp_eof && r.readable &&
           c->peer->stream_unsent(id) + NODE_TCP_READ_MIN <= backlog) {
        const size_t want =
            std::min<size_t>(NODE_TCP_READ, backlog - c->peer->stream_unsent(id));
        // Read straight into the stream's buffer (in one or two pieces at
        // its wrap); the scratch one only takes what a stream that cannot
        // send any more drops.
        size_t len = want;
        // stream_room may shorten len, for instance at the buffer's wrap, or return null when the
        // stream takes no more.
        char *buf = c->peer->stream_room(id, &len);
        const bool in_place = buf != nullptr;
        if (!in_place) {
            tcp_buf_.resize(NODE_TCP_READ);
            buf = tcp_buf_.data();
        }
        const ssize_t n = recv(r.fd, buf, len, 0);
        if (n > 0) {
            if (in_place)
                c->peer->stream_commit(id, (size_t)n);
            else
                c->peer->write_stream(id, buf, (size_t)n);
            // A short read emptied the socket until its next edge; after a hangup it reads on to
            // end of file.
            if ((size_t)n < len && !r.hup) r.readable = false;
        } else if (n == 0) {
            // End of file sends the client a FIN.
            c->peer->write_stream(id, nullptr, 0, true);
            r.tcp_eof = true;
        } else {
            r.readable = false;
            // An error other than EAGAIN resets the stream with code 3.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                c->peer->reset_stream(id, 3);
                close_relay_fd(&r.fd);
                r.done = true;
            }
        }
    }
}

// One turn of the loop. It builds the poll list under mu_, releases the lock while waiting, then
// locks again to handle what arrived.
void Node::poll_once(int max_wait_ms) {
    enum Kind { LISTENER, CONTROL, CONTROL_CLIENT, STREAMS, FLOW };
    struct Ref {
        Kind kind;
        std::string key;
        // id is the flow id for FLOW, the client fd for CONTROL_CLIENT, and unused otherwise.
        uint32_t id;
    };
    std::vector<pollfd> fds;
    std::vector<Ref> refs;
    int wait = max_wait_ms;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : listeners_) {
            fds.push_back({fd, POLLIN, 0});
            refs.push_back({LISTENER, "", 0});
        }
        if (ctl_fd_ >= 0) {
            fds.push_back({ctl_fd_, POLLIN, 0});
            refs.push_back({CONTROL, "", 0});
        }
        for (int fd : ctl_clients_) {
            fds.push_back({fd, POLLIN, 0});
            refs.push_back({CONTROL_CLIENT, "", (uint32_t)fd});
        }
        // After `control hold` or `release`: released control streams do
        // what their sockets' events asked for while they were held.
        if (control_held_ != control_held_seen_) {
            control_held_seen_ = control_held_;
            const uint64_t now = node_now_us();
            for (auto &kv : conns_)
                for (auto &st : kv.second->streams)
                    if (st.second.control) handle_stream(kv.second.get(), st.first, 0, now);
        }
        // The streams' TCP sockets wait in the epoll set, which keeps
        // their interest from turn to turn: a turn costs what its ready
        // sockets cost, not what all the open ones do.
        if (!watched_.empty()) {
            fds.push_back({ep_, POLLIN, 0});
            refs.push_back({STREAMS, "", 0});
        }
        for (auto &kv : conns_) {
            for (auto &f : kv.second->flows) {
                fds.push_back({f.second.fd, POLLIN, 0});
                refs.push_back({FLOW, kv.first, f.first});
            }
        }
        // With any connection open, the wait is at most 5 ms, so probes, sending and idle checks
        // run often.
        if (!conns_.empty()) wait = std::min(wait, 5);
        if (!pending_.empty()) {
            const uint64_t now = node_now_us(), due = pending_.top().due;
            // Rounded up by 1 ms so the turn does not wake before the due time: 2.3 ms left gives
            // 3 ms.
            wait = std::min<int>(wait, due <= now ? 0 : (int)((due - now) / 1000) + 1);
        }
    }
    poll(fds.data(), fds.size(), wait);

    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t now = node_now_us();
    std::vector<std::string> ctl_replies;
    for (size_t i = 0; i < fds.size(); ++i) {
        const short re = fds[i].revents;
        if (!re) continue;
        const Ref &ref = refs[i];
        if (ref.kind == LISTENER) {
            read_udp(fds[i].fd, now);
        } else if (ref.kind == CONTROL) {
            read_control(now);
        } else if (ref.kind == STREAMS) {
            epoll_event evs[256];
            // At most 256 events per turn. Events not fetched stay ready and keep the epoll fd
            // readable for the next turn.
            const int n = epoll_wait(ep_, evs, 256, 0);
            for (int k = 0; k < n; ++k) {
                auto w = watched_.find(evs[k].data.fd);
                if (w == watched_.end()) continue;  // closed earlier in this turn
                handle_stream(w->second.c, w->second.id, (short)evs[k].events, now);
            }
        } else if (ref.kind == CONTROL_CLIENT) {
            const int fd = fds[i].fd;
            char buf[1024];
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fd);
                ctl_clients_.erase(std::find(ctl_clients_.begin(), ctl_clients_.end(), fd));
                ctl_in_.erase(fd);
                continue;
            }
            // ctl_in_ keeps a partial line until its newline arrives.
            std::string &acc = ctl_in_[fd];
            acc.append(buf, (size_t)n);
            size_t nl;
            while ((nl = acc.find('\n')) != std::string::npos) {
                const std::string line = acc.substr(0, nl);
                acc.erase(0, nl + 1);
                // Commands take the lock themselves.
                mu_.unlock();
                const std::string reply = command(line);
                mu_.lock();
                (void)!write(fd, reply.data(), reply.size());
            }
            // A partial line longer than 4096 bytes is thrown away.
            if (acc.size() > 4096) acc.clear();
        } else {
            auto it = conns_.find(ref.key);
            if (it == conns_.end()) continue;
            Conn *c = it->second.get();
            if (ref.kind == FLOW) {
                auto f = c->flows.find(ref.id);
                if (f == c->flows.end()) continue;
                unsigned char buf[65536];
                // Up to 64 replies per turn. Each gets the same 11-byte header the client sends,
                // naming the source address and port, with CR LF in bytes 9..10. The buffer limits
                // n to 65525, which fits the 16-bit length.
                for (int k = 0; k < 64; ++k) {
                    sockaddr_in src = {};
                    socklen_t slen = sizeof(src);
                    const ssize_t n = recvfrom(f->second.fd, buf + 11, sizeof(buf) - 11, 0,
                                               reinterpret_cast<sockaddr *>(&src), &slen);
                    if (n < 0) break;
                    buf[0] = 1;
                    memcpy(buf + 1, &src.sin_addr, 4);
                    memcpy(buf + 5, &src.sin_port, 2);
                    buf[7] = (unsigned char)(n >> 8);
                    buf[8] = (unsigned char)n;
                    buf[9] = 0x0D;
                    buf[10] = 0x0A;
                    c->peer->send_datagram(
                        ref.id, std::string(reinterpret_cast<char *>(buf), (size_t)n + 11));
                    f->second.last = now;
                }
                continue;
            }
        }
    }
    // Datagrams whose delay is over.
    while (!pending_.empty() && pending_.top().due <= now) {
        Pending p = pending_.top();
        pending_.pop();
        if (p.inbound)
            deliver(p.fd, p.addr, reinterpret_cast<const unsigned char *>(p.bytes.data()),
                    p.bytes.size(), now);
        else
            sendto(p.fd, p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<const sockaddr *>(&p.addr), sizeof(p.addr));
    }
    std::vector<std::string> gone;
    for (auto &kv : conns_) {
        Conn *c = kv.second.get();
        service(c, now);
        // Streams whose bytes went into packets may take TCP bytes again:
        // once half their backlog went, so each read is a large one.
        const size_t half = stream_backlog(c) / 2;
        // With a 1 MiB backlog a stream is read again once its unsent bytes fall to 512 KiB or
        // less, so the next read is a large one.
        for (uint32_t id : c->peer->take_streams_sent()) {
            auto st = c->streams.find(id);
            if (st != c->streams.end() && st->second.readable && c->peer->stream_unsent(id) <= half)
                handle_stream(c, id, 0, now);
        }
        // Half-closes: the client's FIN goes to TCP once its bytes did;
        // a stream both sides ended is finished, and forgotten once both
        // directions are over on the connection too, so the node keeps (and
        // walks) only the streams that are open.
        for (auto it = c->streams.begin(); it != c->streams.end();) {
            StreamRelay &r = it->second;
            if (r.fd >= 0 && !r.connecting) {
                // The write side is shut only after every client byte reached TCP.
                if (r.client_fin && r.to_tcp.empty() && !r.shut_wr) {
                    shutdown(r.fd, SHUT_WR);
                    r.shut_wr = true;
                }
                if (r.shut_wr && r.tcp_eof) {
                    close_relay_fd(&r.fd);
                    r.done = true;
                }
            }
            // A stream is erased only when the PeerConn is done with it too, so the PeerConn
            // forgets it at the same moment.
            if (r.done && r.fd < 0 && c->peer->stream_done(it->first)) {
                c->peer->forget_stream(it->first);
                it = c->streams.erase(it);
            } else {
                ++it;
            }
        }
        if (c->going_away && !c->closing && drained(c)) {
            node_log("connection %s: no stream left after GOAWAY; closing", hex(c->key).c_str());
            c->peer->send_connection_close(NODE_ERR_PEER_GOING_AWAY, "node going away");
            send_out(c, now, false);
            c->closing = true;
        }
        // A connection unheard for idle_s seconds is dropped without a close.
        if (c->closing || now > c->last_in + (uint64_t)cfg_.policy.idle_s * 1000000)
            gone.push_back(kv.first);
    }
    // Forgotten after the loop, because forget erases from the map the loop walks.
    for (const auto &k : gone) forget(k);
}
