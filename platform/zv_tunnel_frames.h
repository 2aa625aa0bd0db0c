// zv_tunnel_frames: the frames the tunnel host speaks with apps (UNIX socket)
// and with extensions (socketpair). A frame is a 4-byte big-endian length,
// then that many bytes: a 4-byte big-endian header length, a compact JSON
// object (the header) and raw data bytes (docs/tunnel_host.md). Any thread;
// a reader belongs to one connection.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zvacc {

// The tunnel host's own error codes (domain kZvTunnelErrorDomain). None is
// 1 to 3: an app passes a failed provider message on as the message delivery
// does, where those codes name network kinds.
enum ZvTunnelHostCode : int64_t {
    kZvTunnelHostGone = -1,         // unreachable or lost; the extension ended; no reply in time
    kZvTunnelHostTooLarge = -2,     // options or message over the cap (the app side checks)
    kZvTunnelHostBadField = 101,    // a field of the wrong type or out of range; the text names it
    kZvTunnelHostUnknownOp = 102,   // an op the host does not know
    kZvTunnelHostNotFound = 103,    // no such configuration, no extension running
    kZvTunnelHostNotAllowed = 104,  // uid not in the registry, provider not registered, data root, disabled
    kZvTunnelHostLimit = 105,       // a per-uid bound reached
    kZvTunnelHostBusy = 106,        // already running, extension queue full, settings held by another tunnel
    kZvTunnelHostFailed = 107,      // storage, process or network operation failed
};

struct ZvTunnelFrame {
    nlohmann::json header;  // always an object
    std::string data;
};

// Largest frame body: a provider message or start options of 1 MiB plus
// their header.
inline constexpr size_t kZvTunnelFrameMax = (1u << 20) + 64 * 1024;

std::string zvEncodeTunnelFrame(const nlohmann::json &header, const std::string &data = "");

// Splits a byte stream into frames. After a malformed or oversized frame the
// reader stays failed: the connection is to be dropped.
class ZvTunnelFrameReader {
  public:
    void feed(const char *p, size_t n) { buf_.append(p, n); }
    // The next whole frame, none when more bytes are needed or on failure.
    std::optional<ZvTunnelFrame> next();
    bool failed() const { return failed_; }
    // Bytes held of a frame not yet whole.
    size_t partial() const { return buf_.size() - off_; }

  private:
    std::string buf_;
    size_t off_ = 0;
    bool failed_ = false;
};

// Blocking helpers for a stream descriptor. writeAll: false on error.
bool zvWriteAll(int fd, const std::string &bytes);

}  // namespace zvacc
