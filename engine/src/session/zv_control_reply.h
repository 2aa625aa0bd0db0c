// zv_control_reply: reader of the replies the access node's control service
// writes on the control stream (Go's net/rpc over gob): for every call a
// Response {ServiceMethod, Seq, Error} value, then the reply body value, each
// preceded by the type definitions the stream has not carried yet.
//
// The reader keeps the bytes of a message cut across reads until the rest
// arrives, the type definitions seen on the stream (each arrives once per
// stream, in whichever reply happens to need it first) and the header of a
// reply whose body is still to come. Every reply completed by a read is
// handed out, in stream order. A malformed message breaks the stream for good
// (as it does for Go's own client): the caller closes and reopens it.
//
// One reader per control stream; reset it when the stream is reopened. Not
// thread-safe: the control session uses it on the engine loop thread.
// zv_control_calls matches replies to the calls sent on the stream by Seq and
// ServiceMethod, since the node answers concurrent calls in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct zv_control_reply {
    std::string method;            // Response.ServiceMethod
    uint64_t seq = 0;              // Response.Seq
    std::string error;             // Response.Error; empty on success
    bool accepted = false;         // body field Accepted (Control.Auth)
    std::vector<std::string> ips;  // body field IPs (Control.LookupIP), raw bytes; absent = empty
};

// Largest gob message the reader takes; a longer one breaks the stream.
constexpr size_t ZV_CONTROL_MAX_MESSAGE = 64 * 1024;

class zv_control_reader {
  public:
    using reply_fn = std::function<void(const zv_control_reply &)>;

    // Takes one read's bytes; calls on_reply for each reply they complete,
    // also those before a malformed message. on_reply may reset the reader.
    // 0, or -1 when the stream is (or already was) unreadable.
    int feed(const uint8_t *data, size_t len, const reply_fn &on_reply);
    void reset();
    bool broken() const { return broken_; }
    // Bytes of an unfinished message held for the next read.
    size_t held() const { return buf_.size() - off_; }

    struct field {
        std::string name;
        int64_t id;
    };
    struct wire_type {
        int kind;  // 1 array, 2 slice, 3 struct, 4 map, 5..7 marshalled bytes
        std::string name;
        int64_t elem = 0, key = 0, len = 0;
        std::vector<field> fields;
    };

  private:
    int message(const uint8_t *p, size_t n, std::vector<zv_control_reply> *out);

    std::vector<uint8_t> buf_;
    size_t off_ = 0;
    std::map<int64_t, wire_type> types_;
    bool have_header_ = false;
    zv_control_reply cur_;
    bool broken_ = false;
    uint64_t gen_ = 0;
};

// Calls awaiting their reply on one control stream.
class zv_control_calls {
  public:
    // A call went out (at `at_us`, when known).
    void sent(uint64_t seq, const std::string &method, uint64_t at_us = 0) {
        calls_[seq] = {method, at_us};
    }
    // True when the reply answers a call sent on this stream (it is then no
    // longer awaited); false for a reply to nothing or to another method.
    bool answer(const zv_control_reply &r);
    size_t awaiting() const { return calls_.size(); }
    void clear() { calls_.clear(); }
    // When the longest-awaited call (the lowest Seq: Seqs rise call by call)
    // went out; 0 when none awaits or it went out at no known time.
    uint64_t oldest_sent() const { return calls_.empty() ? 0 : calls_.begin()->second.at_us; }
    // Stops awaiting the oldest call (lowest Seq) of another method than
    // `kept`: false when none is awaited.
    bool give_up_oldest_but(const std::string &kept, uint64_t *seq) {
        for (auto it = calls_.begin(); it != calls_.end(); ++it) {
            if (it->second.method == kept) continue;
            *seq = it->first;
            calls_.erase(it);
            return true;
        }
        return false;
    }

  private:
    struct call {
        std::string method;
        uint64_t at_us;
    };
    std::map<uint64_t, call> calls_;
};
