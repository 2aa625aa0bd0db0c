// zv_control_session: the calls of one control session to the access node's
// control service (Control.Auth, Control.Heartbeat, Control.LookupIP) and
// what their replies mean: authentication state, heartbeats, the 5-second
// authentication time-out and lookup answers. The stream itself, the clock
// and the consequences sit behind zv_control_io, so the engine client plugs
// in its QUIC control stream and tests a TCP socket or a fake.
//
// Replies are matched to their calls by Seq and method, whatever order the
// node writes them in; a refused Auth is reported at once. At most
// ZV_CONTROL_MAX_AWAITING calls await their reply. A lookup is never given
// up for a newer call: lookups take at most all places but one, and one
// asked beyond that is not sent (the caller asks again once a lookup was
// answered). A heartbeat or Auth with every place taken gives up the oldest
// call that is not a lookup. Engine loop thread only; the io callbacks must
// not destroy the session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "session/zv_control_reply.h"
#include "utils/zv_gob_rpc.h"

// Calls of one stream awaiting their reply, at most.
constexpr size_t ZV_CONTROL_MAX_AWAITING = 256;
// lookup(): every place a lookup may take awaits a reply already.
enum { ZV_CONTROL_LOOKUPS_FULL = 1 };

enum {
    ZV_AUTH_NONE = 0,
    ZV_AUTH_OK = 1,
    ZV_AUTH_REFUSED = -1,
    ZV_AUTH_TIMEOUT = -2,
    ZV_AUTH_NOT_SENT = -3,
};

struct zv_control_io {
    // Writes one call on the control stream: 0, or -1 when it cannot be sent.
    std::function<int(const uint8_t *data, size_t len)> send;
    // The authentication state changed to a final value (1, -1, -2, -3).
    std::function<void(int state)> on_auth_done;
    // A lookup was answered: IPv4 address in network order, 0 for none.
    std::function<void(uint64_t cookie, uint32_t addr)> on_lookup;
};

class zv_control_session {
  public:
    explicit zv_control_session(zv_control_io io) : io_(std::move(io)) {}

    // A new control stream: counters, definitions and the reader start over,
    // pending lookups are dropped, and Auth goes out with the token.
    // 0, or -1 when it could not be sent (state -3).
    int open(const std::string &token, uint64_t now_us);
    // 0, or -1 when the heartbeat could not be sent.
    int heartbeat(uint64_t now_us);
    // 0 with the lookup pending, -1001 when it could not be sent, or
    // ZV_CONTROL_LOOKUPS_FULL (nothing sent) while lookups take every place
    // they may (see lookup_room).
    int lookup(const std::string &host, uint64_t cookie, uint64_t now_us);
    // Whether one more lookup may await its reply now.
    bool lookup_room() const;
    // One read of the control stream: 0, or -1 when the stream is unreadable
    // (the caller closes and reopens it).
    int on_read(const uint8_t *data, size_t len);
    // The periodic check: the authentication time-out and the heartbeat.
    void on_timer(uint64_t now_us);

    int auth_state() const { return auth_state_; }
    bool authenticated() const { return authenticated_; }
    const std::string &error_text() const { return error_; }
    size_t pending_lookups() const { return lookups_.size(); }
    size_t awaiting_calls() const { return calls_.awaiting(); }
    // When the longest-unanswered call was written; 0 when every call was
    // answered.
    uint64_t oldest_unanswered() const { return calls_.oldest_sent(); }

  private:
    int call(int method, uint64_t seq, const char *arg, uint64_t now_us);
    void give_up_oldest();
    void auth_done(int state, const std::string &text);

    zv_control_io io_;
    zv_control_reader reader_;
    zv_control_calls calls_;
    zv_gob_rpc_defs defs_{};
    std::map<uint64_t, uint64_t> lookups_;  // seq -> cookie
    uint32_t heartbeats_ = 0, lookup_count_ = 0;
    uint64_t last_check_ = 0, last_heartbeat_ = 0;
    int auth_state_ = ZV_AUTH_NONE;
    bool authenticated_ = false;
    bool heartbeat_due_ = false;
    std::string error_;
};
