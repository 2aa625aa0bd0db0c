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

  private:
    std::string buf_;
    size_t off_ = 0;
    bool failed_ = false;
};

// Blocking helpers for a stream descriptor. writeAll: false on error.
bool zvWriteAll(int fd, const std::string &bytes);

}  // namespace zvacc
