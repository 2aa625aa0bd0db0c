/*
 * Checks the byte layout of probe requests built by probe_build_direct and probe_build_proxied,
 * and which replies probe_parse_direct and probe_parse_proxied accept. Numbers travel as 8 raw
 * bytes in host order, which u64 reproduces for comparison.
 */
#include "speedtest/probe_msg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the in-memory bytes of v, matching how the messages carry 64-bit fields.
std::string u64(uint64_t v) { return std::string((const char *)&v, 8); }

TEST(ProbeMsg, DirectRequestLayout) {
    uint8_t buf[64];
    // The request is 33 bytes: two 8-byte fields, one length byte (1 for the name "1"), then 16
    // bytes holding the name followed by PING! filler.
    const size_t n = probe_build_direct(buf, sizeof buf, 1700000000123ull, 7, "1");
    ASSERT_EQ(33u, n);
    EXPECT_EQ(u64(1700000000123ull), std::string((char *)buf, 8));
    EXPECT_EQ(u64(7), std::string((char *)buf + 8, 8));
    EXPECT_EQ(1, buf[16]);
    EXPECT_EQ("1PING!PING!PING!", std::string((char *)buf + 17, 16));
    // A 32-byte buffer is one byte short of 33, and a 32-character name is refused, so both calls
    // give 0.
    EXPECT_EQ(0u, probe_build_direct(buf, 32, 1, 1, "1")) << "too small";
    EXPECT_EQ(0u, probe_build_direct(buf, sizeof buf, 1, 1, std::string(32, 'n')));
}

TEST(ProbeMsg, ProxiedRequestLayout) {
    uint8_t buf[128];
    const std::string a = "10.1.2.3:4000";
    const size_t n = probe_build_proxied(buf, sizeof buf, inet_addr("10.1.2.3"), htons(4000), a, 5,
                                         9, "Redundant");
    ASSERT_EQ(43 + a.size() + 9, n);
    EXPECT_EQ(std::string("\0\0\0\1\x0a\x01\x02\x03\x0f\xa0", 10), std::string((char *)buf, 10));
    EXPECT_EQ(a + "\t", std::string((char *)buf + 10, a.size() + 1));
    EXPECT_EQ(u64(5), std::string((char *)buf + 11 + a.size(), 8));
}

TEST(ProbeMsg, DirectReplies) {
    const std::string times = u64(11) + u64(22);
    struct Case {
        std::string data;
        bool ok;
        const char *why;
    } cases[] = {
        {"1.2.3.4:5\t" + times, true, "exact length"},
        {"1.2.3.4:5\t" + times + "PING", true, "tail ignored"},
        {"1.2.3.4:5\t" + times.substr(0, 15), false, "one byte short"},
        {"1.2.3.4:5" + times, false, "no tab"},
        {"", false, "empty"},
        {"\t" + times, true, "empty public address parses (the receiver drops it)"},
    };
    // A direct reply is an address, a tab, then send_ms and id as 8 bytes each. Bytes after them
    // are ignored, while fewer bytes fail.
    for (const Case &k : cases) {
        probe_reply r;
        EXPECT_EQ(k.ok, probe_parse_direct((const uint8_t *)k.data.data(), k.data.size(), &r))
            << k.why;
        if (k.ok && k.data[0] != '\t') {
            EXPECT_EQ("1.2.3.4:5", r.public_addr);
            EXPECT_EQ(11u, r.send_ms);
            EXPECT_EQ(22u, r.id);
        }
    }
}

TEST(ProbeMsg, ProxiedReplies) {
    const std::string body = "9.9.9.9:1000\t10.1.2.3:4000\t" + u64(3) + u64(4);
    const std::string v4("\0\0\0\1\1\2\3\4\0\5", 10);
    const std::string v6 = std::string("\0\0\0\4", 4) + std::string(18, '\0');
    const std::string name = std::string("\0\0\0\3\4", 5) + "host" + std::string("\0\5", 2);
    struct Case {
        std::string data;
        bool ok;
        const char *why;
    } cases[] = {
        {v4 + body, true, "IPv4 header"},
        {v6 + body, true, "IPv6 header"},
        {name + body, true, "name header"},
        {std::string("\0\0\1\1", 4) + v4.substr(4) + body, false, "fragment"},
        {std::string("\0\0\0\7", 4) + v4.substr(4) + body, false, "unknown address type"},
        {v4 + body.substr(0, body.size() - 1), false, "short"},
        {v4 + "9.9.9.9:1000\t" + u64(3) + u64(4), false, "no probe address"},
        {std::string("\0\0\0\3", 4), false, "name length missing"},
        {std::string("\0\0\0\3\xff", 5), false, "name beyond the datagram"},
    };
    // The header is sized by its address type: 10 bytes for type 1, 22 for type 4, and 4 + 1 +
    // length + 2 for type 3. A nonzero fragment byte or any other type is refused. The body holds
    // the public and probe addresses, each ended by a tab, then two 8-byte fields, the second of
    // which is id.
    for (const Case &k : cases) {
        probe_reply r;
        EXPECT_EQ(k.ok, probe_parse_proxied((const uint8_t *)k.data.data(), k.data.size(), &r))
            << k.why;
        if (k.ok) {
            EXPECT_EQ("9.9.9.9:1000", r.public_addr) << k.why;
            EXPECT_EQ("10.1.2.3:4000", r.probe_addr) << k.why;
            EXPECT_EQ(4u, r.id);
        }
    }
}

}  // namespace
