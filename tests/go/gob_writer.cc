// Writes gob streams with the engine's encoder for gobcheck, the Go decoder:
// records of a kind byte ('P' PATH_INFO body, 'R' control stream requests), a
// big-endian uint32 length and the stream's bytes, on stdout.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utils/zv_gob.h"
#include "utils/zv_gob_rpc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set by Fail and returned from main, so the exit status is nonzero once any encode failed; the
// records already written still go out.
int g_failed = 0;

// Returns void so callers can write "return Fail(...)" and leave on the spot.
void Fail(const char *what) {
    fprintf(stderr, "gob_writer: %s failed\n", what);
    g_failed = 1;
}

// Five-byte header: the kind, then the body length big-endian; a 300-byte body gives 'P', 0, 0, 1,
// 44, then the 300 bytes.
void Emit(char kind, const Bytes &body) {
    uint8_t head[5] = {(uint8_t)kind, (uint8_t)(body.size() >> 24), (uint8_t)(body.size() >> 16),
                       (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    fwrite(head, 1, sizeof head, stdout);
    fwrite(body.data(), 1, body.size(), stdout);
}

// One gob message at the end of out; its content is produced by fill, which
// appends elements through put.
struct Message {
    // Byte 0 is kept for the length prefix, which is why n starts at 1 and content begins at buf +
    // 1.
    uint8_t buf[256];
    size_t n = 1;
    // Once the buffer is full, pos gives nullptr and left gives 0, so later encoders get no room
    // at all.
    uint8_t *pos() { return n < sizeof buf ? buf + n : nullptr; }
    size_t left() { return n < sizeof buf ? sizeof buf - n : 0; }
    void put(int len) { n += (size_t)len; }
    // One-byte length, as in the PATH_INFO frame.
    bool finish(Bytes *out) {
        // The length must fit in one byte, so content is capped at 127 bytes; with n = 50 the 49
        // content bytes get the prefix 49.
        if (n > sizeof buf || n - 1 >= 128) return false;
        // Written over the reserved buf[0]; this relies on a value below 128 taking exactly one
        // byte.
        gob_encode_unsigned_int(buf, sizeof buf, (uint32_t)(n - 1));
        out->insert(out->end(), buf, buf + n);
        return true;
    }
};

// The PATH_INFO body: the PathInfoFrame definition and one value.
bool PathInfoBody(Bytes *out, uint32_t path_id, uint32_t priority, const char *local_addr,
                  const char *nic) {
    // The definition goes out as its own message before the value, so the decoder knows the type
    // before it meets a value of it.
    Message def;
    def.put(gob_start_type_definition(def.pos(), def.left(), GOB_TYPE_PATH_INFO_FRAME,
                                      GOB_KIND_STRUCT));
    def.put(
        gob_start_struct_type(def.pos(), def.left(), "PathInfoFrame", GOB_TYPE_PATH_INFO_FRAME));
    def.put(gob_encode_unsigned_int(def.pos(), def.left(), 1));
    def.put(gob_encode_unsigned_int(def.pos(), def.left(), 4));
    def.put(gob_encode_field_type(def.pos(), def.left(), "PathID", GOB_TYPE_UINT));
    def.put(gob_encode_field_type(def.pos(), def.left(), "Priority", GOB_TYPE_UINT));
    def.put(gob_encode_field_type(def.pos(), def.left(), "LocalAddr", GOB_TYPE_STRING));
    def.put(gob_encode_field_type(def.pos(), def.left(), "NIC", GOB_TYPE_STRING));
    def.put(gob_end_struct_type(def.pos(), def.left()));
    def.put(gob_end_type_definition(def.pos(), def.left()));
    if (!def.finish(out)) return false;

    Message val;
    // The value message opens with the type id that the definition above declared.
    val.put(gob_encode_int(val.pos(), val.left(), GOB_TYPE_PATH_INFO_FRAME));
    val.put(gob_start_struct(val.pos(), val.left()));
    // Each field is preceded by a delta of 1, so all four fields are sent in order even when they
    // are zero or empty, as the PathInfo(0, 0, "", "") record needs.
    val.put(gob_encode_unsigned_int(val.pos(), val.left(), 1));
    val.put(gob_encode_unsigned_int(val.pos(), val.left(), path_id));
    val.put(gob_encode_unsigned_int(val.pos(), val.left(), 1));
    val.put(gob_encode_unsigned_int(val.pos(), val.left(), priority));
    val.put(gob_encode_unsigned_int(val.pos(), val.left(), 1));
    val.put(gob_encode_string(val.pos(), val.left(), local_addr));
    val.put(gob_encode_unsigned_int(val.pos(), val.left(), 1));
    val.put(gob_encode_string(val.pos(), val.left(), nic));
    val.put(gob_end_struct(val.pos(), val.left()));
    return val.finish(out);
}

// On failure nothing is emitted for this frame; only g_failed records it.
void PathInfo(uint32_t path_id, uint32_t priority, const char *local_addr, const char *nic) {
    Bytes body;
    if (!PathInfoBody(&body, path_id, priority, local_addr, nic)) return Fail("PathInfoFrame");
    Emit('P', body);
}

// A control stream's requests, appended one after another.
struct Stream {
    uint8_t buf[2048];
    size_t n = 0;
    // A negative length is reported and does not advance n, so the next request is written where
    // the failed one would have started.
    void add(int len, const char *what) {
        if (len < 0) return Fail(what);
        n += (size_t)len;
    }
    void emit() { Emit('R', Bytes(buf, buf + n)); }
};

}  // namespace

int main() {
    // A typical frame, an all-zero and empty one, and an IPv6 one with a larger path id and a
    // longer NIC name.
    PathInfo(1, 64, "192.168.1.20", "wlan0");
    PathInfo(0, 0, "", "");
    PathInfo(31, 64, "2001:db8::1", "rmnet_data0");

    const std::string token(32, 'k');
    // 130 bytes, too long for a one-byte gob length.
    const std::string long_token = std::string(65, 'a') + std::string(65, 'b');
    // 200 bytes in all.
    const std::string long_name = std::string(196, 'x') + ".com";

    Stream s1;
    // Each later request is written into the space left after the ones before it.
    s1.add(zv_gob_rpc_auth(s1.buf, sizeof s1.buf, token.c_str()), "auth");
    s1.add(zv_gob_rpc_heartbeat(s1.buf + s1.n, sizeof s1.buf - s1.n, 1, 1), "heartbeat");
    s1.add(zv_gob_rpc_lookup(s1.buf + s1.n, sizeof s1.buf - s1.n, 2, "example.com", 1), "lookup");
    s1.add(zv_gob_rpc_heartbeat(s1.buf + s1.n, sizeof s1.buf - s1.n, 3, 0), "heartbeat");
    // Request id 300 needs more than one byte as a gob unsigned integer.
    s1.add(zv_gob_rpc_lookup(s1.buf + s1.n, sizeof s1.buf - s1.n, 300, long_name.c_str(), 0),
           "lookup");
    s1.emit();

    Stream s2;
    // The auth request with a null token goes first, then a normal lookup.
    s2.add(zv_gob_rpc_auth(s2.buf, sizeof s2.buf, nullptr), "auth without token");
    s2.add(zv_gob_rpc_lookup(s2.buf + s2.n, sizeof s2.buf - s2.n, 1, "a.b", 1), "lookup");
    s2.emit();

    Stream s3;
    s3.add(zv_gob_rpc_auth(s3.buf, sizeof s3.buf, long_token.c_str()), "auth with long token");
    s3.emit();

    fflush(stdout);
    return g_failed;
}
