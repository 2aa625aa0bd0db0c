// The SOCKS5 message parsers on byte streams cut at every point: a message
// is taken only once it is whole, bytes after it are left alone, and
// nothing past the given length is read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "socks/socks5_proto.h"

namespace {

// Each int becomes one char, so test messages can hold zero bytes and byte values above 127, which
// a string literal would end early or need escapes for.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += (char)b;
    return s;
}

// Builds a request with address type 3: version, command, reserved zero, type, one length byte,
// the name, then the port high byte first. For example, "a" and port 80 give 5,1,0,3,1,'a',0,80,
// which is 8 bytes.
std::string name_request(uint8_t cmd, const std::string &name, uint16_t port) {
    return bytes({5, cmd, 0, 3, (int)name.size()}) + name + bytes({port >> 8, port & 0xFF});
}

// Each prefix of `msg` is copied into a buffer of exactly its length, so a
// read past it shows under the sanitizers.
template <class Parse>
void for_every_cut(const std::string &msg, Parse parse, int whole_result) {
    // Every proper prefix, from empty to one byte short, must ask for more instead of failing or
    // accepting.
    for (size_t cut = 0; cut < msg.size(); cut++) {
        std::vector<uint8_t> part(msg.begin(), msg.begin() + (long)cut);
        const int rc = parse(part.data(), part.size());
        EXPECT_EQ(SOCKS_NEED_MORE, rc) << "cut at " << cut;
    }
    std::vector<uint8_t> whole(msg.begin(), msg.end());
    // Callers pass the message length as `whole_result`, so a complete message must report exactly
    // its own size as consumed.
    EXPECT_EQ(whole_result, parse(whole.data(), whole.size()));
    whole.push_back(0x55);  // the next message's first byte stays unread
    // With one extra byte present, the result still equals the message length, so the parser stops
    // at the message boundary.
    EXPECT_EQ(whole_result, parse(whole.data(), whole.size()));
}

TEST(Socks5Proto, MessagesAreTakenOnlyWhenWhole) {
    struct {
        const char *what;
        std::string msg;
        int kind;  // 0 greeting, 1 credentials, 2 request
    } cases[] = {
        {"greeting, one method", bytes({5, 1, 0}), 0},
        {"greeting, no methods", bytes({5, 0}), 0},
        {"greeting, 255 methods", bytes({5, 255}) + std::string(255, '\2'), 0},
        {"credentials", bytes({1, 4}) + "user" + bytes({6}) + "secret", 1},
        {"credentials, both empty", bytes({1, 0, 0}), 1},
        {"credentials, longest", bytes({1, 255}) + std::string(255, 'u') + bytes({255}) +
                                     std::string(255, 'p'), 1},
        {"IPv4 CONNECT", bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), 2},
        {"IPv6 CONNECT", bytes({5, 1, 0, 4}) + std::string(16, '\1') + bytes({1, 187}), 2},
        {"name of 1", name_request(1, "a", 80), 2},
        {"name of 62", name_request(1, std::string(62, 'b'), 80), 2},
        {"name of 63", name_request(1, std::string(63, 'c'), 80), 2},
        {"name of 255", name_request(1, std::string(255, 'd'), 443), 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected result is the byte count. For example, "name of 62" is 5 header bytes, 62
        // name bytes and 2 port bytes, which is 69.
        const int len = (int)c.msg.size();
        if (c.kind == 0) {
            for_every_cut(c.msg, [](const uint8_t *p, size_t n) {
                // A fresh output struct is used for every parse, so no earlier result can carry
                // over.
                socks_greeting g;
                return parse_greeting(p, n, &g);
            }, len);
        } else if (c.kind == 1) {
            for_every_cut(c.msg, [](const uint8_t *p, size_t n) {
                socks_credentials cr;
                return get_uname_passwd(p, n, &cr);
            }, len);
        } else {
            for_every_cut(c.msg, [](const uint8_t *p, size_t n) {
                socks_request r;
                return parse_request(p, n, &r);
            }, len);
        }
    }
}

TEST(Socks5Proto, RequestFields) {
    socks_request r;
    const std::string v4 = bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80});
    // An IPv4 request is 4 header bytes, 4 address bytes and 2 port bytes, which is 10.
    ASSERT_EQ(10, parse_request((const uint8_t *)v4.data(), v4.size(), &r));
    EXPECT_EQ(1, r.cmd);
    EXPECT_EQ(SOCKS_ATYP_IPV4, r.atyp);
    // The address and port stay in the byte order they were sent in, so they are compared as raw
    // bytes.
    EXPECT_EQ(0, memcmp(&r.addr, "\1\2\3\4", 4));
    EXPECT_EQ(0, memcmp(&r.port, "\0\x50", 2));

    const std::string name(255, 'x');
    const std::string dn = name_request(2, name, 0x1BB);
    // The expected 262 is 5 header bytes, 255 name bytes and 2 port bytes. Port 0x1BB is sent as
    // the bytes 1 and 0xBB.
    ASSERT_EQ(262, parse_request((const uint8_t *)dn.data(), dn.size(), &r));
    EXPECT_EQ(2, r.cmd);
    EXPECT_EQ(255, r.name_len);
    // `r.name` is read as a NUL-terminated string, so all 255 bytes must be followed by a
    // terminator.
    EXPECT_EQ(name, std::string(r.name));
    EXPECT_EQ(0, memcmp(&r.port, "\1\xBB", 2));
}

TEST(Socks5Proto, MalformedAtTheFirstByteThatShowsIt) {
    socks_greeting g;
    socks_request r;
    // A first byte of 4 is not version 5, so one byte is enough to reject the greeting.
    EXPECT_EQ(SOCKS_MALFORMED, parse_greeting((const uint8_t *)"\4", 1, &g));
    // Address type 7 is unknown, so the fourth byte already decides the result.
    EXPECT_EQ(SOCKS_MALFORMED, parse_request((const uint8_t *)"\5\1\0\7", 4, &r));
    // A name length of zero is rejected as soon as the length byte arrives.
    EXPECT_EQ(SOCKS_MALFORMED, parse_request((const uint8_t *)"\5\1\0\3\0", 5, &r)) << "empty name";
}

TEST(Socks5Proto, MethodsAreLookedUpAmongThoseOffered) {
    const std::string m = bytes({5, 3, 1, 2, 0x80});
    socks_greeting g;
    // The greeting is 2 header bytes plus 3 offered methods, which is 5. Method 0 is not among
    // them.
    ASSERT_EQ(5, parse_greeting((const uint8_t *)m.data(), m.size(), &g));
    EXPECT_EQ(1, method_exists(g, 2));
    EXPECT_EQ(0, method_exists(g, 0));
}

TEST(Socks5Proto, CredentialsMatchOnlyExactly) {
    struct {
        std::string user, pass;
        bool match;
    } cases[] = {
        {"user", "secret", true},   {"use", "secret", false},    {"user", "secret1", false},
        {"", "secret", false},      {"user", "", false},         {"user", "secreT", false},
        {"userx", "secret", false}, {std::string("user\0", 5), "secret", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.user + ":" + c.pass);
        // Lengths are taken from `size()`, so a user name with an embedded NUL is sent as 5 bytes
        // and must not match "user".
        const std::string msg =
            bytes({1, (int)c.user.size()}) + c.user + bytes({(int)c.pass.size()}) + c.pass;
        socks_credentials cr;
        ASSERT_EQ((int)msg.size(), get_uname_passwd((const uint8_t *)msg.data(), msg.size(), &cr));
        EXPECT_EQ(c.match, credentials_match(cr, "user", "secret"));
    }
    // Zero lengths with null pointers must match an empty configured user name and password.
    socks_credentials empty{0, nullptr, 0, nullptr};
    EXPECT_TRUE(credentials_match(empty, "", "")) << "both configured empty";
}

TEST(Socks5Proto, UdpHeaders) {
    socks_udp_header h;
    // The header is 2 reserved bytes, a fragment byte of 1, type 1, 4 address bytes and 2 port
    // bytes, which is 10. The 20 bytes after it are payload.
    const std::string v4 = bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 53}) + std::string(20, 'p');
    ASSERT_EQ(10, parse_udp_header((const uint8_t *)v4.data(), v4.size(), &h));
    EXPECT_EQ(1, h.frag);
    EXPECT_EQ(10u, h.payload_off);
    // This is 4 bytes, a length byte, "a.b" and 2 port bytes, which is 10 and leaves no payload.
    const std::string dn = bytes({0, 0, 0, 3, 3}) + "a.b" + bytes({0, 53});
    ASSERT_EQ(10, parse_udp_header((const uint8_t *)dn.data(), dn.size(), &h)) << "empty payload";
    EXPECT_EQ("a.b", std::string(h.name));
    // Shorter than its own header, or another address type: not forwarded.
    for (size_t cut = 0; cut < 10; cut++)
        EXPECT_EQ(SOCKS_MALFORMED, parse_udp_header((const uint8_t *)v4.data(), cut, &h)) << cut;
    // Type 4 is refused even though 22 bytes would hold a 16-byte address and a port.
    const std::string v6 = bytes({0, 0, 0, 4}) + std::string(18, '\0');
    EXPECT_EQ(SOCKS_MALFORMED, parse_udp_header((const uint8_t *)v6.data(), v6.size(), &h));
}

TEST(Socks5Proto, ReplyLayout) {
    uint8_t r[10];
    // An error reply still uses address type 1, with a zero address and a zero port.
    build_reply(r, SOCKS_REP_ATYP_UNSUPPORTED, 0, 0);
    EXPECT_EQ(bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), std::string((char *)r, 10));
    // Both values are passed in network order. Port 1080 is 0x0438, which is sent as the bytes 4
    // and 56.
    const uint32_t a = htonl(0x7F000001);
    const uint16_t p = htons(1080);
    build_reply(r, 0, a, p);
    EXPECT_EQ(bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 56}), std::string((char *)r, 10));
}

}  // namespace
