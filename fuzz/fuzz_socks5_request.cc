// SOCKS5 negotiation as a client's byte stream: greeting, credentials (when
// the first input byte is odd), request, and the input as a UDP request
// header. Fed whole and cut at every point, each cut copied into a buffer of
// exactly its length: a parser must never read past it, and what a prefix
// yields must agree with what the whole stream yields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socks/socks5_proto.h"

namespace {

// The steps taken on the stream: each message's length and a digest of its
// fields, ending with "more" (waits for bytes) or "bad" (malformed).
std::vector<std::string> Walk(const uint8_t *p, size_t n, bool with_credentials) {
    std::vector<std::string> steps;
    size_t off = 0;
    for (int step = 0; step < 4; step++) {  // greeting, credentials, two requests
        if (step == 1 && !with_credentials) continue;
        const uint8_t *m = p + off;
        const size_t left = n - off;
        int len;
        std::string what;
        if (step == 0) {
            socks_greeting g;
            len = parse_greeting(m, left, &g);
            if (len > 0) what = std::to_string(method_exists(g, 0)) + std::to_string(method_exists(g, 2));
        } else if (step == 1) {
            socks_credentials c;
            len = get_uname_passwd(m, left, &c);
            if (len > 0) {
                what = std::string((const char *)c.uname, c.ulen) + '\0' +
                       std::string((const char *)c.passwd, c.plen) +
                       (credentials_match(c, "user", "secret") ? "1" : "0");
            }
        } else {
            socks_request r;
            len = parse_request(m, left, &r);
            if (len > 0) {
                what = std::to_string(r.cmd) + ' ' + std::to_string(r.atyp) + ' ' +
                       std::to_string(r.addr) + ' ' + std::to_string(r.port) + ' ' +
                       std::string(r.name, strnlen(r.name, sizeof r.name));
                if (r.atyp == SOCKS_ATYP_DOMAIN && strlen(r.name) > r.name_len) abort();
            }
        }
        if (len == SOCKS_NEED_MORE) {
            steps.push_back("more");
            return steps;
        }
        if (len < 0) {
            steps.push_back("bad");
            return steps;
        }
        if ((size_t)len > left) abort();
        steps.push_back(std::to_string(len) + ':' + what);
        off += (size_t)len;
    }
    steps.push_back("done");
    return steps;
}

void CheckUdp(const uint8_t *p, size_t n) {
    socks_udp_header h;
    const int len = parse_udp_header(p, n, &h);
    if (len > 0 && (h.payload_off != (size_t)len || (size_t)len > n)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool with_credentials = data[0] & 1;
    data++;
    size--;
    std::vector<uint8_t> whole_buf(data, data + size);
    const std::vector<std::string> whole = Walk(whole_buf.data(), size, with_credentials);
    CheckUdp(whole_buf.data(), size);
    const size_t stride = size > 2048 ? 2 : 1;
    for (size_t cut = 0; cut < size; cut += stride) {
        uint8_t *part = static_cast<uint8_t *>(malloc(cut ? cut : 1));
        if (cut) memcpy(part, data, cut);
        const std::vector<std::string> got = Walk(part, cut, with_credentials);
        CheckUdp(part, cut);
        free(part);
        // Every message taken from the prefix is the whole stream's; the
        // prefix then waits, or fails exactly where the whole one does.
        if (got.size() > whole.size()) abort();
        for (size_t i = 0; i + 1 < got.size(); i++)
            if (got[i] != whole[i]) abort();
        const std::string &last = got.back();
        if (last != "more" && last != whole[got.size() - 1]) abort();
    }
    return 0;
}
