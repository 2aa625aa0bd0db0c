/*
 * Tests the tunnel settings checker and the frame codec. Dotted IPv4 must be read strictly, and
 * checked settings come back with host bits cleared, duplicates dropped and the prefix length
 * derived from the mask. Any one bad entry refuses the whole, with an error that begins with that
 * entry's path. The frame reader must rebuild frames split at any byte and mark itself failed on
 * malformed input.
 */
#include "platform/zv_tunnel_settings.h"

#include <gtest/gtest.h>

#include "platform/zv_tunnel_frames.h"

namespace zvacc {
namespace {

TEST(TunnelSettings, DottedIPv4IsReadStrictly) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"10.0.0.1", true, 0x0A000001},     {"255.255.255.255", true, 0xFFFFFFFF},
        {"0.0.0.0", true, 0},               {"256.0.0.1", false, 0},
        {"010.0.0.1", false, 0},            {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},            {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},             {"1.2.3.4\n", false, 0},
        {"0x1.2.3.4", false, 0},            {"1..3.4", false, 0},
        {"1.2.3.1000", false, 0},           {"", false, 0},
        {"1.2.3.4\nnameserver 6.6.6.6", false, 0},
    };
    // Leading zeros, surrounding whitespace, hex, too few or too many parts, an empty part and any
    // text after a newline are all refused.
    for (auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(zvParseDottedIPv4(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(TunnelSettings, HostBitsClearedDuplicatesOnceDefaultRouteKept) {
    nlohmann::json j = {{"mtu", 1500},
                        {"addresses", {"10.0.0.1"}},
                        {"subnetMasks", {"255.255.255.252"}},
                        {"includedRoutes",
                         {{{"destination", "10.1.2.3"}, {"mask", "255.255.0.0"}},
                          {{"destination", "10.1.0.0"}, {"mask", "255.255.0.0"}},
                          {{"destination", "0.0.0.0"}, {"mask", "0.0.0.0"}}}},
                        {"excludedRoutes", {{{"destination", "192.0.2.7"}, {"mask", "255.255.255.255"}}}},
                        {"dnsServers", {"1.1.1.1", "1.1.1.1", "2001:db8::1"}}};
    std::string err;
    auto s = zvCheckTunnelSettings(j.dump(), &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->prefix, 30);
    ASSERT_EQ(s->included.size(), 2u);
    EXPECT_EQ(s->included[0], (ZvCheckedRoute{0x0A010000, 16}));
    EXPECT_EQ(s->included[1], (ZvCheckedRoute{0, 0}));
    ASSERT_EQ(s->excluded.size(), 1u);
    // The repeated server appears once, in its first position, and the IPv6 address is accepted as
    // it is.
    EXPECT_EQ(s->dnsServers, (std::vector<std::string>{"1.1.1.1", "2001:db8::1"}));
}

TEST(TunnelSettings, BadEntriesRefuseTheWholeAndAreNamed) {
    auto base = [] {
        return nlohmann::json{{"addresses", {"10.0.0.1"}}, {"subnetMasks", {"255.255.255.252"}}};
    };
    struct Case {
        const char *key;
        nlohmann::json value;
        const char *named;
    } cases[] = {
        {"addresses", {"10.0.0.01"}, "addresses[0]"},
        {"addresses", {"10.0.0.1", "10.0.0.2"}, "addresses"},
        {"subnetMasks", {"255.0.255.0"}, "subnetMasks[0]"},
        {"mtu", 10, "mtu"},
        {"mtu", "1500", "mtu"},
        {"includedRoutes", {{{"destination", "10.0.0.0"}, {"mask", "255.255.0.255"}}}, "includedRoutes[0].mask"},
        {"includedRoutes",
         {{{"destination", "10.0.0.0"}, {"mask", "255.0.0.0"}}, {{"destination", "x"}, {"mask", "255.0.0.0"}}},
         "includedRoutes[1].destination"},
        {"excludedRoutes", {"10.0.0.0/8"}, "excludedRoutes[0]"},
        {"dnsServers", {"1.1.1.1\nnameserver 6.6.6.6"}, "dnsServers[0]"},
        {"dnsServers", {"dns.example"}, "dnsServers[0]"},
        {"dnsServers", "1.1.1.1", "dnsServers"},
    };
    for (auto &c : cases) {
        auto j = base();
        // Only one key of an otherwise valid base is replaced, so the error can come only from
        // that entry.
        j[c.key] = c.value;
        std::string err;
        EXPECT_FALSE(zvCheckTunnelSettings(j.dump(), &err)) << c.named;
        // rfind at position 0 succeeds only when the error text starts with the entry's path.
        EXPECT_EQ(err.rfind(c.named, 0), 0u) << err;
    }
    std::string err;
    // A top level that is not an object is refused too.
    EXPECT_FALSE(zvCheckTunnelSettings("[1]", &err));
}

TEST(TunnelFrames, SplitAnywhereAndRefuseOversized) {
    std::string data("a\0b", 3);
    std::string wire = zvEncodeTunnelFrame({{"op", "x"}}, data) + zvEncodeTunnelFrame({{"op", "y"}});
    // Cuts run from 0 to the full size, so an empty first feed and an empty second feed are both
    // covered.
    for (size_t cut = 0; cut <= wire.size(); cut++) {
        ZvTunnelFrameReader r;
        r.feed(wire.data(), cut);
        std::vector<ZvTunnelFrame> got;
        while (auto f = r.next()) got.push_back(*f);
        r.feed(wire.data() + cut, wire.size() - cut);
        while (auto f = r.next()) got.push_back(*f);
        ASSERT_EQ(got.size(), 2u) << cut;
        EXPECT_EQ(got[0].data, data);
        EXPECT_EQ(got[1].header["op"], "y");
    }
    struct Bad {
        std::string bytes;
        const char *why;
    } bad[] = {
        {std::string("\x7f\xff\xff\xff", 4), "over the cap"},
        {std::string("\0\0\0\2xx", 6), "shorter than its header length"},
        {std::string("\0\0\0\x08\0\0\0\x09{}xx", 12), "header longer than the frame"},
        {std::string("\0\0\0\x06\0\0\0\x02[]", 10), "header not an object"},
    };
    // Each bad input must leave the reader failed, not just waiting for more bytes the way a
    // partial frame would.
    for (auto &b : bad) {
        ZvTunnelFrameReader r;
        r.feed(b.bytes.data(), b.bytes.size());
        EXPECT_FALSE(r.next()) << b.why;
        EXPECT_TRUE(r.failed()) << b.why;
    }
}

}  // namespace
}  // namespace zvacc
