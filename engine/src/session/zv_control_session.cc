/*
 * Drives one control stream's calls and their replies. open() resets the stream's state and sends
 * Auth; lookup() and heartbeat() send later calls. Every call goes through call(), which encodes
 * it and records it in calls_ by Seq. on_read() passes replies through reader_ and acts only on
 * those calls_ matches, turning them into auth state or lookup answers for io_.
 */
#include "session/zv_control_session.h"

#include <cstring>

namespace {

constexpr uint64_t kAuthTimeoutUs = 4995000;
constexpr uint64_t kHeartbeatUs = 9995000;

const char *method_name(int m) {
    return m == ZV_RPC_AUTH        ? "Control.Auth"
           : m == ZV_RPC_HEARTBEAT ? "Control.Heartbeat"
                                   : "Control.LookupIP";
}

}  // namespace

// A node that stops answering must not make the calls pile up. Lookups are
// never given up: each stands for a client waiting for its name.
void zv_control_session::give_up_oldest() {
    // If every awaiting call is a lookup, none is given up.
    uint64_t seq;
    calls_.give_up_oldest_but(method_name(ZV_RPC_LOOKUP), &seq);
}

bool zv_control_session::lookup_room() const {
    // The + 1 keeps one place for a heartbeat or Auth: with 255 calls awaiting, 256 < 256 fails
    // and the lookup is refused.
    return calls_.awaiting() + 1 < ZV_CONTROL_MAX_AWAITING;
}

int zv_control_session::call(int method, uint64_t seq, const char *arg, uint64_t now_us) {
    // Room is made before sending, so the new call can be recorded.
    if (calls_.awaiting() >= ZV_CONTROL_MAX_AWAITING) give_up_oldest();
    uint8_t buf[1024];
    zv_gob_rpc_defs defs = defs_;
    const int n = zv_gob_rpc_call(buf, sizeof buf, &defs, method, seq, arg);
    if (n < 0 || io_.send(buf, (size_t)n) != 0) return -1;
    defs_ = defs;  // only what reached the stream counts as defined
    calls_.sent(seq, method_name(method), now_us);
    return 0;
}

void zv_control_session::auth_done(int state, const std::string &text) {
    // State and text are stored before the callback, so on_auth_done sees them already updated.
    auth_state_ = state;
    error_ = text;
    if (io_.on_auth_done) io_.on_auth_done(state);
}

int zv_control_session::open(const std::string &token, uint64_t now_us) {
    heartbeats_ = lookup_count_ = 0;
    defs_ = zv_gob_rpc_defs{};
    reader_.reset();
    calls_.clear();
    lookups_.clear();
    auth_state_ = ZV_AUTH_NONE;
    heartbeat_due_ = false;
    // The Auth time-out counts from here.
    last_check_ = last_heartbeat_ = now_us;
    if (call(ZV_RPC_AUTH, 0, token.c_str(), now_us) != 0) {
        auth_done(ZV_AUTH_NOT_SENT, "stream not init send to gateway");
        return -1;
    }
    return 0;
}

int zv_control_session::heartbeat(uint64_t now_us) {
    last_heartbeat_ = now_us;
    heartbeats_++;
    // Seq is heartbeats plus lookups so far, so each call after Auth (Seq 0) gets a new, rising
    // Seq: after 2 heartbeats and 3 lookups this one is 3 + 3 = 6.
    return call(ZV_RPC_HEARTBEAT, (uint64_t)heartbeats_ + lookup_count_, nullptr, now_us);
}

int zv_control_session::lookup(const std::string &host, uint64_t cookie, uint64_t now_us) {
    if (!lookup_room()) return ZV_CONTROL_LOOKUPS_FULL;
    lookup_count_++;
    const uint64_t seq = (uint64_t)heartbeats_ + lookup_count_;
    if (call(ZV_RPC_LOOKUP, seq, host.c_str(), now_us) != 0) return -1001;
    // Recorded only once sent, so a failed send leaves no pending lookup.
    lookups_[seq] = cookie;
    return 0;
}

int zv_control_session::on_read(const uint8_t *data, size_t len) {
    return reader_.feed(data, len, [this](const zv_control_reply &r) {
        if (!calls_.answer(r)) return;  // answers nothing sent on this stream
        if (r.method == "Control.Auth") {
            if (r.error.empty()) {
                authenticated_ = true;
                heartbeat_due_ = true;  // the first heartbeat goes at the next check
                auth_done(ZV_AUTH_OK, "");
            } else {
                auth_done(ZV_AUTH_REFUSED, r.error);
            }
        } else if (r.method == "Control.LookupIP") {
            auto it = lookups_.find(r.seq);
            if (it == lookups_.end()) return;
            const uint64_t cookie = it->second;
            lookups_.erase(it);
            // The first 4-byte entry is copied as it came; other sizes are skipped, and none
            // leaves 0.
            uint32_t addr = 0;
            for (const std::string &ip : r.ips)
                if (ip.size() == 4) {
                    memcpy(&addr, ip.data(), 4);
                    break;
                }
            if (io_.on_lookup) io_.on_lookup(cookie, addr);
        }
    });
}

void zv_control_session::on_timer(uint64_t now_us) {
    // Only an Auth still unanswered after the check period times out.
    if (now_us - last_check_ > kAuthTimeoutUs) {
        last_check_ = now_us;
        if (auth_state_ == ZV_AUTH_NONE) auth_done(ZV_AUTH_TIMEOUT, "auth timeout:5");
    }
    // heartbeat_due_ sends the first heartbeat right after Auth succeeds.
    if (auth_state_ == ZV_AUTH_OK && (heartbeat_due_ || now_us - last_heartbeat_ > kHeartbeatUs)) {
        heartbeat_due_ = false;
        heartbeat(now_us);
    }
}
