// node: the test access node. UDP listeners, one PeerConn per client
// connection ID, the address each path's latest packet came from, a path
// policy that suspends and restores paths with PATHS frames, relays of type-1
// streams to TCP, of the control stream (type 5) to the Go control service,
// and of datagram flows to UDP, and impairment per path id in both
// directions. Never shipped.
//
// One thread runs poll_once in a loop; command() and stats_text() may be
// called from any thread (one mutex guards the node). Times are the
// monotonic clock in microseconds.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer/peer_conn.h"
#include "peer/peer_hsk.h"

// Impairment of one path, applied to both directions.
struct ImpairSpec {
    double loss = 0;         // probability a datagram is dropped
    uint32_t delay_ms = 0;   // added to every datagram
    uint32_t jitter_ms = 0;  // up to this much more, uniformly
    double dup = 0;          // probability a datagram is sent twice
    double reorder = 0;      // probability a datagram is held back behind later ones
    bool blackhole = false;  // everything dropped
    double flip = 0;         // probability one byte in a datagram's second half is changed
};

// "loss=0.1 delay=20 jitter=5 dup=0.01 reorder=0.05 blackhole=1 flip=0.01" (any
// subset, applied over *spec). 0, or -1 with *err set.
int impair_parse(const std::string &text, ImpairSpec *spec, std::string *err);
std::string impair_text(const ImpairSpec &spec);

// When the node suspends a path and when it takes it back.
struct PolicySettings {
    uint32_t probe_ms = 100;           // ping request on every path this often
    uint32_t silent_ms = 600;          // no packet for this long: suspend (high loss)
    uint32_t window = 10;              // probes judged for loss
    double loss_threshold = 0.5;       // lost share of the window above which: suspend (high loss)
    uint32_t rtt_threshold_ms = 1500;  // smoothed probe RTT above it: suspend (RTT increase)
    uint32_t recover_probes = 3;       // answered probes in a row that bring a path back
    uint32_t idle_s = 120;             // a connection silent this long is forgotten
};

struct NodeConfig {
    std::vector<sockaddr_in> listen;
    std::string control_server;        // "ADDR:PORT" of the Go control service
    std::string control_socket;        // UNIX socket for run-time commands; "" none
    std::map<int, ImpairSpec> impair;  // by path id; -1 applies to every path without its own
    PolicySettings policy;
    uint32_t cfcw = 15u << 20, sfcw = 6u << 20, mids = 100;
    bool path_nonce = true;  // take the client's offer of per-path nonces
    bool keep_backoff = false;  // paths keep their time-outs' back-off (PeerConn)
    uint64_t seed = 1;       // impairment randomness
};

class Node {
  public:
    // identity must outlive the node.
    Node(NodeConfig config, const PeerIdentity *identity);
    ~Node();
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // Binds the listeners and the control socket. 0, or -1 with *err set.
    int start(std::string *err);
    // Ports the listeners got, in --listen order.
    std::vector<uint16_t> ports() const;
    // Waits for input up to max_wait_ms, then does everything due.
    void poll_once(int max_wait_ms);
    // CONNECTION_CLOSE on every path of every connection, sent at once.
    void close_all(uint32_t code, const std::string &reason);
    // One control command line; the reply text, ending with "ok\n" or an
    // "error: ...\n" line.
    std::string command(const std::string &line);
    std::string stats_text();
    // A datagram fed straight in, then everything the node would do with it
    // except opening sockets (streams and flows are refused instead): for
    // the fuzz target. clear_for_test forgets every connection.
    void intake_for_test(const unsigned char *data, size_t len, uint64_t now);
    void clear_for_test();

  private:
    struct Conn;
    struct Pending {
        uint64_t due;
        uint64_t order;
        bool inbound;
        int fd;
        sockaddr_in addr;
        std::string bytes;
        bool operator>(const Pending &o) const {
            return due != o.due ? due > o.due : order > o.order;
        }
    };
    struct PathCounters {
        uint64_t impaired_in = 0, impaired_out = 0;
        uint64_t flipped_in = 0, flipped_out = 0;
    };

    const ImpairSpec &impair_of(uint8_t path_id) const;
    void impair(bool inbound, uint8_t path_id, int fd, const sockaddr_in &addr, std::string bytes,
                uint64_t now);
    void deliver(int fd, const sockaddr_in &from, const unsigned char *data, size_t len,
                 uint64_t now);
    void send_out(Conn *c, uint64_t now, bool impaired);
    void service(Conn *c, uint64_t now);
    void relay_streams(Conn *c, uint64_t now);
    void relay_datagrams(Conn *c, uint64_t now);
    void run_policy(Conn *c, uint64_t now);
    void read_udp(int fd, uint64_t now);
    void read_control(uint64_t now);
    // Sends datagrams to one address, in batches; equal-sized ones in one
    // segmented send where the socket takes it.
    void send_batch(int fd, const sockaddr_in &to, const struct iovec *dgrams, size_t n);
    void forget(const std::string &key);
    // A stream's TCP socket into the epoll set, once.
    void watch(Conn *c, uint32_t id);
    // Bytes one stream may hold unsent before its TCP socket is not read.
    size_t stream_backlog(const Conn *c) const;
    // Closes a stream's TCP socket; reset: with an RST, the stream was cut short.
    void close_relay_fd(int *fd, bool reset = false);
    // Before a connection goes: its sockets leave watched_.
    void drop_watches(Conn *c);
    // Events on a stream's TCP socket (poll flags; 0 when none came), and
    // what the socket's state allows then: connect done, bytes sent, bytes
    // read while the stream's backlog has room.
    void handle_stream(Conn *c, uint32_t id, short re, uint64_t now);
    // After GOAWAY: no stream but the control stream left, and nothing the
    // node sent still unacknowledged.
    bool drained(Conn *c) const;

    std::mutex mu_;
    NodeConfig cfg_;
    // `control hold`: control-stream bytes wait in the node, both ways.
    std::atomic<bool> control_held_{false};
    bool control_held_seen_ = false;  // what the stream watches last followed
    const PeerIdentity *identity_;
    std::vector<int> listeners_;
    std::map<int, bool> gso_;  // by listener: UDP_SEGMENT taken
    PeerOutBuf out_;           // kept across drains
    std::vector<iovec> run_;   // datagrams of one path for send_batch, kept too
    std::vector<unsigned char> in_buf_;
    std::vector<char> tcp_buf_;
    int ctl_fd_ = -1;
    std::vector<int> ctl_clients_;
    std::map<int, std::string> ctl_in_;
    std::map<std::string, std::unique_ptr<Conn>> conns_;  // by CID bytes
    int ep_ = -1;                                         // the streams' TCP sockets
    struct Watched {
        Conn *c;
        uint32_t id;
    };
    std::unordered_map<int, Watched> watched_;  // by socket
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
    uint64_t order_ = 0;
    std::mt19937_64 rng_;
    PathCounters counters_[32];
    uint64_t conns_seen_ = 0, dropped_unknown_ = 0;
    uint64_t send_refused_ = 0;  // datagrams a listener's socket did not take
    bool no_sockets_ = false;    // intake_for_test: relays open nothing
};

uint64_t node_now_us();
// "A.B.C.D:PORT". 0, or -1 when unparsable (port 0 only when allowed).
int node_parse_addr(const std::string &text, sockaddr_in *out, bool allow_zero_port = false);
// Starts the Go control service `bin` on an ephemeral loopback port and
// reads the address it announces. Its pid, or -1. It ends when the calling
// thread does (the kernel's parent-death signal), also when this process is
// killed: call it from a thread that lives as long as the service is wanted.
pid_t node_start_control(const std::string &bin, const std::string &tokens,
                         const std::string &names, std::string *addr);
