// peer_conn: the server side of one multipath connection at packet level, for
// tests and the test access node; never in the shipped libraries. No sockets
// and no clock of its own: the caller hands in each datagram the client sent
// (receive) and takes the datagrams to hand back (drain), passing the time in
// microseconds both times.
//
// What it does with the client's packets: parses the public header, opens the
// packet (PeerHandshake), keeps a receive history per path id and reads every
// frame, PATH_INFO with its whole gob body included. It answers the handshake
// on stream 1, collects stream data per stream id, reassembles datagram
// fragments (a fragment seen twice is taken once), records ACKs and applies
// them to its own send controller of that path, and answers PING requests on
// the path they came on.
//
// What it sends: per path, packets numbered by that path's send controller;
// the ACK of path p only in packets of path p; stream data, GOAWAY, RST_STREAM
// and WINDOW_UPDATE on the stream path (stream_path()); lost packets again on
// their path, and when a path is suspended or closed the stream data still
// unacknowledged there again on the stream path. Datagram fragments go
// unnumbered on every live path in redundant mode (the client's MODE tag),
// else numbered on one path.
//
// Script calls (write_stream, send_paths, withhold_acks ...) only queue work;
// the next drain writes it. One object per client connection; single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mpq/conn/mpq_conn.h"
#include "mpq/conn/mpq_conn_public.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/wire/mpq_public_header.h"
#include "peer/peer_hsk.h"

struct data_in;
struct mpq_hash;

// One datagram for the client: the path whose socket sends it, and its bytes.
// Length of the gQUIC frame of type t at p as the client's readers see it
// (PADDING: its run of zero bytes), or -1 when it cannot be read.
int peer_frame_len(enum quic_frame_type t, const unsigned char *p, size_t left);

struct PeerOut {
    uint8_t path_id;
    std::string bytes;
};

// Datagrams for the client laid end to end in one buffer that is kept from
// one drain to the next, so a busy sender allocates nothing per packet.
struct PeerOutBuf {
    struct Item {
        uint8_t path_id;
        size_t off, len;
    };
    std::vector<unsigned char> data;
    size_t used = 0;
    std::vector<Item> items;

    void clear() {
        used = 0;
        items.clear();
    }
    // Room for n more bytes at data.data() + used.
    unsigned char *room(size_t n) {
        if (data.size() < used + n) data.resize(std::max(data.size() * 2, used + n));
        return data.data() + used;
    }
    const unsigned char *at(const Item &it) const { return data.data() + it.off; }
    std::string bytes(const Item &it) const {
        return std::string(reinterpret_cast<const char *>(at(it)), it.len);
    }
};

// A frame the client sent, as it stood in the packet.
struct PeerFrame {
    uint64_t packno;
    enum quic_frame_type type;
    std::string bytes;
};

// An ACK frame the client sent, for the packets of the path it arrived on.
struct PeerAck {
    uint64_t packno;                                    // the client packet that carried it
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // {high, low}, highest first
    uint64_t largest() const { return ranges.empty() ? 0 : ranges[0].first; }
};

// The body of a PATH_INFO frame.
struct PeerPathInfo {
    uint64_t path_id = 0;
    uint64_t priority = 0;
    std::string local_addr, nic;
};

struct PeerDatagram {
    uint32_t flow_id;
    std::string data;  // the whole message, the 11-byte header included
};

// The public header of a client packet (the client's own parser reads the
// server's headers only: a version field there is a version list).
struct PeerHeader {
    bool has_cid = false, has_version = false;
    mpq_cid cid = {};
    uint8_t path_id = 0;
    unsigned packno_len = 0, packno_bits = 0;
    uint64_t truncated = 0;  // the packet-number bytes as sent
    size_t header_len = 0;
};
// 0, or -1 when the datagram is no client packet of this system (longer than
// 1370 bytes, reset or nonce flags, another version, a path id of 32 or
// more, cut short).
int peer_parse_client_header(const unsigned char *data, size_t len, PeerHeader *h);

// Reads a PATH_INFO frame (type byte and gob body). Bytes consumed, or -1
// when the body is cut short or is not the PathInfoFrame the client writes.
int peer_parse_path_info(const unsigned char *buf, size_t len, PeerPathInfo *out);

class PeerConn {
  public:
    // The node's view of a path id.
    enum PathState {
        PATH_NONE,       // nothing received on it
        PATH_PINGING,    // only unnumbered packets (pings) so far
        PATH_LIVE,       // a numbered packet arrived: it may carry data
        PATH_SUSPENDED,  // this side stopped using it (see suspend_path)
        PATH_CLOSED,     // CLOSE_PATH received or sent
    };

    struct PathStats {
        uint64_t packets_in = 0, bytes_in = 0, packets_out = 0, bytes_out = 0;
        uint64_t dup_in = 0, undecryptable = 0, dropped_in = 0, dropped_out = 0;
        uint64_t paths_sent = 0, acks_in = 0;
        uint64_t late_in = 0;  // packets of the path before it was closed, arriving after
    };

    explicit PeerConn(const PeerIdentity *identity);
    ~PeerConn();
    PeerConn(const PeerConn &) = delete;
    PeerConn &operator=(const PeerConn &) = delete;

    // Settings the SHLO announces; change them before the first packet.
    uint32_t cfcw = 15u << 20, sfcw = 6u << 20, mids = 100;
    // Whether every frame, ACK and packet number is kept for frames(), acks()
    // and sent_packnos(); a long-running node turns it off.
    bool keep_history = true;
    // Whether a path keeps its time-outs' back-off until an ACK or a late
    // send clears it, as the send controller alone does: no forgetting when
    // the client is heard again after time-outs in its silence, nor when a
    // suspended path comes back. Off by default.
    bool keep_backoff = false;
    // Whether the client's offer of per-path nonces is taken (PNON). Off,
    // this side seals as a node that does not know them (path id 0 in every
    // nonce, one nonce for its unnumbered packets) and restarts a rebuilt
    // path's numbers at 1.
    bool path_nonce = true;
    // Called once the handshake object exists (first packet), so a test can
    // set its message hooks.
    std::function<void(PeerHandshake *)> on_handshake;

    // One datagram from the client. 0 when it was taken, -1 when it was
    // dropped (malformed, another CID, undecryptable, duplicate, or dropped
    // by drop_incoming). A frame the peer cannot read drops the rest of the
    // packet and is recorded in errors().
    int receive(const unsigned char *data, size_t len, uint64_t now);
    int receive(const std::string &bytes, uint64_t now) {
        return receive(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), now);
    }
    // The same, when the datagram came through the socket of path_id: one
    // whose header names another path is dropped.
    int receive(uint8_t path_id, const std::string &bytes, uint64_t now);

    // Everything due at `now`, in the order to hand it to the client.
    std::vector<PeerOut> drain(uint64_t now);
    // The same, appended to *out.
    void drain(uint64_t now, PeerOutBuf *out);
    // The earliest retransmission alarm of any path, 0 when none.
    uint64_t next_alarm() const;

    // Script: streams. Data and FIN go out on the stream path, within the
    // client's windows.
    void write_stream(uint32_t stream_id, const std::string &data, bool fin = false) {
        write_stream(stream_id, data.data(), data.size(), fin);
    }
    void write_stream(uint32_t stream_id, const char *data, size_t len, bool fin = false);
    // Writing without a copy: room at the end of an open stream's buffer
    // (nullptr when the stream is not open, or finished or reset, or *len is
    // 0), valid until the next call on the stream. The buffer makes room for
    // *len bytes, but offers them in one piece only up to its end: *len is
    // set to what the returned room holds, and the next call offers the
    // rest. stream_commit keeps the first n bytes written there.
    char *stream_room(uint32_t stream_id, size_t *len);
    void stream_commit(uint32_t stream_id, size_t n);
    void reset_stream(uint32_t stream_id, uint32_t error_code = 0);
    // Script: a datagram message (its 11-byte header included), cut into a
    // first fragment of at most 1311 bytes and 1300-byte ones after it, with
    // the flow's next sequence number. Returns the sequence.
    uint32_t send_datagram(uint32_t flow_id, const std::string &message);
    // One fragment as given (for reordering and duplication tests).
    void send_datagram_fragment(uint32_t flow_id, uint32_t seq, uint16_t offset, bool more,
                                const std::string &data);
    // Script: path frames, on the given path (-1: the stream path).
    void send_paths(const std::vector<std::pair<uint8_t, uint64_t>> &entries, int on_path = -1);
    void send_close_path(uint8_t closed_path, int on_path = -1);
    void send_goaway(uint32_t error_code, uint32_t last_good_stream, const std::string &reason);
    // CONNECTION_CLOSE on every path that is not closed.
    void send_connection_close(uint32_t error_code, const std::string &reason);
    // A ping request (code 1) on a path, unnumbered.
    void send_ping(uint8_t path_id, uint16_t seq);

    // Script: path behaviour.
    void withhold_acks(uint8_t path_id, bool on);
    // The next n packets this side sends on the path are lost (handed to the
    // send controller as sent, never returned); with n < 0 all of them until
    // called again with 0.
    void drop_outgoing(uint8_t path_id, int n);
    // The next n datagrams from the client on the path are dropped unread.
    void drop_incoming(uint8_t path_id, int n);
    // Stops using a path for data (its unacknowledged stream data is sent
    // again on the stream path); resume_path undoes it.
    void suspend_path(uint8_t path_id);
    void resume_path(uint8_t path_id);
    // Closes a path on this side without telling the client.
    void close_path(uint8_t path_id);
    // The path stream data uses now: in fast-switching mode the live path
    // with the lowest RTT, otherwise the first live non-zero path, else 0.
    uint8_t stream_path() const;
    // A path's RTT as this side's own pings measure it. Fast switching
    // compares paths by it when it has one: it is measured on a path that
    // carries no data yet (or no longer), so a faster path is taken at once.
    void set_probe_rtt(uint8_t path_id, uint64_t rtt_us);

    // What arrived.
    bool handshake_done() const { return hsk_ && hsk_->state() == PeerHandshake::SENT_SHLO; }
    bool forward_secure() const { return fs_confirmed_; }
    PeerHandshake *handshake() { return hsk_.get(); }
    // Packets not sealed because their number had been sealed on their path
    // before (PeerHandshake::seal_refused); each is sent again as lost.
    uint64_t seal_refused() const { return seal_refused_seen_; }
    const mpq_cid &cid() const { return cid_; }
    // 255, 6 or 0 as the client's MODE tag said.
    int sched_mode() const { return sched_mode_; }
    std::string stream_data(uint32_t stream_id) const;
    bool stream_fin(uint32_t stream_id) const;
    // The client's RST_STREAM error code, or -1 when it reset nothing.
    int64_t stream_reset_code(uint32_t stream_id) const;
    std::vector<uint32_t> stream_ids() const;
    // Client streams (not the handshake stream) that got data, their FIN or
    // a reset since the last take, oldest first: a relay with many open
    // streams looks only at these.
    std::vector<uint32_t> take_touched_streams();
    // Streams whose bytes went into packets since the last take.
    std::vector<uint32_t> take_streams_sent();
    // Whether both directions of a stream are over: the client's FIN (all
    // its bytes arrived) or its reset came, and this side's FIN went into a
    // packet or this side reset it.
    bool stream_done(uint32_t stream_id) const;
    // Whether this side's direction is over: its FIN went into a packet, or
    // it reset the stream (or never wrote to it).
    bool stream_sent_all(uint32_t stream_id) const;
    // Drops a stream that is done, so a long-lived connection holds only its
    // open streams; frames that still come for it (late copies of the
    // client's data, window updates) are dropped.
    void forget_stream(uint32_t stream_id);
    // Streams this side holds records of.
    size_t streams_held() const { return in_.size() + out_.size(); }
    // The bytes collected on a stream since the last take (they are
    // forgotten here), and whether the client's FIN is among them.
    std::string take_stream_data(uint32_t stream_id);
    // Bytes written to a stream and not yet put into packets.
    size_t stream_unsent(uint32_t stream_id) const;
    // Datagram messages reassembled since the last take.
    std::vector<PeerDatagram> take_datagrams();
    // Packets sent again by the send controllers, all paths.
    uint64_t retransmissions() const { return pub_.cp_stats.retx_packets; }
    const std::vector<PeerDatagram> &datagrams() const { return datagrams_; }
    const std::vector<PeerFrame> &frames(uint8_t path_id) const;
    std::vector<PeerFrame> frames(uint8_t path_id, enum quic_frame_type type) const;
    const std::vector<PeerAck> &acks(uint8_t path_id) const;
    const std::vector<PeerPathInfo> &path_infos() const { return path_infos_; }
    const std::vector<std::string> &errors() const { return errors_; }
    PathState path_state(uint8_t path_id) const;
    const PathStats &path_stats(uint8_t path_id) const;
    // Responses to this side's ping requests: {sequence, time received}.
    const std::vector<std::pair<uint16_t, uint64_t>> &ping_responses(uint8_t path_id) const;
    // Smoothed RTT of a path from ACKs of this side's packets; 0 before one.
    uint64_t path_srtt(uint8_t path_id) const;
    // The path's bytes in flight and congestion window, as its send
    // controller has them.
    uint64_t path_in_flight(uint8_t path_id) const;
    uint64_t path_cwnd(uint8_t path_id) const;
    // The client's CONNECTION_CLOSE, if one came.
    bool close_received() const { return close_received_; }
    uint32_t close_code() const { return close_code_; }
    const std::string &close_reason() const { return close_reason_; }
    // The client's GOAWAY, if one came.
    bool goaway_received() const { return goaway_received_; }
    // Packet numbers this side has sent on a path, in order (unnumbered
    // packets are not listed).
    const std::vector<uint64_t> &sent_packnos(uint8_t path_id) const;

  private:
    struct Path;
    struct InStream;
    struct OutStream;
    struct Chunk {
        uint32_t stream_id;
        uint64_t offset;
        std::string data;
        bool fin;
    };

    Path *path(uint8_t path_id, bool create);
    const Path *path(uint8_t path_id) const;
    bool path_usable(uint8_t path_id) const;
    // The payload lands in plain_ after *header_len bytes (grown by an
    // unnumbered packet's sequence); the length of both, -1, or -2 for an
    // unnumbered packet opened before.
    long open_packet(const unsigned char *data, size_t len, uint8_t path_id, size_t *header_len,
                     uint64_t packno);
    int process_frames(uint8_t path_id, uint64_t packno, unsigned packno_bits,
                       const unsigned char *p, size_t len, uint64_t now, uint32_t *types);
    int on_stream_frame(const unsigned char *p, size_t len);
    int on_datagram_frame(const unsigned char *p, size_t len, uint64_t now);
    void read_chlo();
    void feed_stream(uint32_t stream_id, uint64_t offset, const unsigned char *data, size_t len,
                     bool fin);
    void error(const std::string &text) { errors_.push_back(text); }
    void touch(uint32_t stream_id, InStream *s);
    void migrate_stream_data(uint8_t from);
    void queue_frame(int on_path, std::string frame);

    // Sending.
    struct Builder;
    void build_path(uint8_t path_id, uint64_t now);
    bool write_stream_frames(Builder *b);
    // Room for len more bytes in the stream's ring; exact: no more.
    void reserve(OutStream *s, size_t len, bool exact);
    // The stream needs its ring no more: it is kept for another one.
    void release_ring(OutStream *s);
    static size_t free_run(const OutStream &s, char **at);
    void hand_out(uint8_t path_id, uint64_t now, PeerOutBuf *out);
    bool needs_initial_key(const struct mpq_packet_out *po) const;

    const PeerIdentity *identity_;
    std::unique_ptr<PeerHandshake> hsk_;
    mpq_cid cid_ = {};
    bool have_cid_ = false;
    bool fs_confirmed_ = false;
    int sched_mode_ = 0;
    size_t chlo_seen_ = 0;

    // What the send controllers see of the connection and the engine.
    mpq_engine_public enpub_;
    mpq_conn conn_ = {};
    mpq_conn_public pub_ = {};
    network_path npath_ = {};

    std::unique_ptr<Path> paths_[MPQ_MAX_PATHS];
    std::map<uint32_t, std::unique_ptr<InStream>> in_;
    std::map<uint32_t, std::unique_ptr<OutStream>> out_;
    std::vector<std::pair<std::unique_ptr<char[]>, size_t>> spare_rings_;  // with their sizes
    size_t spare_bytes_ = 0;
    uint32_t turn_after_ = 0;  // the stream that began the last write_stream_frames
    long write_stream_turn(Builder *b, uint32_t id, OutStream &s, size_t turn);
    // Forgotten client streams as ranges of ids (first -> last, odd ids):
    // streams end out of order, but as many ranges remain as streams stay
    // open between them.
    std::map<uint32_t, uint32_t> forgotten_;
    bool forgotten(uint32_t stream_id) const;
    std::vector<uint32_t> touched_, sent_from_;
    std::deque<Chunk> resend_;
    std::deque<std::string> rst_out_;      // RST_STREAM frames for the stream path
    struct mpq_hash *dg_table_ = nullptr;  // datagram flows by id (mpq_datagram)
    std::map<uint32_t, uint32_t> dg_seq_;
    std::vector<PeerDatagram> datagrams_;
    std::vector<PeerPathInfo> path_infos_;
    std::vector<std::string> errors_;
    uint64_t seal_refused_seen_ = 0;  // the handshake's count when last looked at
    unsigned char plain_[GQUIC_MAX_PACKET_IN + 64];

    // The client's windows for this side's stream data.
    uint64_t client_sfcw_ = 16384, client_cfcw_ = 16384;
    uint64_t conn_sent_ = 0, conn_max_ = 16384;
    // This side's connection window for the client's data.
    uint64_t conn_read_ = 0, conn_window_ = 0;

    bool close_received_ = false, goaway_received_ = false;
    uint32_t close_code_ = 0;
    std::string close_reason_;
};
