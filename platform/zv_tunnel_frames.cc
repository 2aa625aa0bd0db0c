/*
 * Frames a JSON header plus data for a tunnel stream, reads such frames back from a buffer, and
 * sends every byte of a string. A frame is a big-endian 32-bit length covering everything after
 * it, then a 32-bit header length, the header text and the data. The reader returns nothing until
 * a whole frame is buffered, and once a frame is malformed it stays failed.
 */
#include "platform/zv_tunnel_frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zvacc {

static void putU32(std::string &out, uint32_t v) {
    out.push_back((char)(v >> 24));
    out.push_back((char)(v >> 16));
    out.push_back((char)(v >> 8));
    out.push_back((char)v);
}

static uint32_t getU32(const char *p) {
    const auto *u = (const unsigned char *)p;
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

std::string zvEncodeTunnelFrame(const nlohmann::json &header, const std::string &data) {
    std::string h = header.dump();
    std::string out;
    out.reserve(8 + h.size() + data.size());
    // With header "{}" and 3 data bytes, the frame length is 4 + 2 + 3 = 9 and the header length
    // is 2.
    putU32(out, (uint32_t)(4 + h.size() + data.size()));
    putU32(out, (uint32_t)h.size());
    out += h;
    out += data;
    return out;
}

std::optional<ZvTunnelFrame> ZvTunnelFrameReader::next() {
    if (failed_) return std::nullopt;
    if (buf_.size() - off_ < 4) return std::nullopt;
    uint32_t len = getU32(buf_.data() + off_);
    if (len < 4 || len > kZvTunnelFrameMax) {
        failed_ = true;
        return std::nullopt;
    }
    // For an incomplete frame, off_ stays put, so a later call reads the frame again once more
    // bytes have been appended.
    if (buf_.size() - off_ - 4 < len) return std::nullopt;
    const char *body = buf_.data() + off_ + 4;
    uint32_t hlen = getU32(body);
    if (hlen > len - 4) {
        failed_ = true;
        return std::nullopt;
    }
    ZvTunnelFrame f;
    f.header = nlohmann::json::parse(body + 4, body + 4 + hlen, nullptr, false);
    if (!f.header.is_object()) {
        failed_ = true;
        return std::nullopt;
    }
    f.data.assign(body + 4 + hlen, len - 4 - hlen);
    off_ += 4 + len;
    if (off_ == buf_.size()) {  // nothing left: a large frame's room goes back
        buf_.clear();
        off_ = 0;
        if (buf_.capacity() > 65536) buf_.shrink_to_fit();
    } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
        buf_.erase(0, off_);
        off_ = 0;
    }
    return f;
}

bool zvWriteAll(int fd, const std::string &bytes) {
    size_t put = 0;
    while (put < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero return or an error other than EINTR gives false; MSG_NOSIGNAL makes a closed peer
        // an error instead of SIGPIPE.
        if (n <= 0) return false;
        put += (size_t)n;
    }
    return true;
}

}  // namespace zvacc
