/*
 * Checks the complete byte streams that the gob RPC writers produce for auth, heartbeat and lookup
 * requests against expected messages built by hand. Piece and Cat build expected bytes from single
 * byte values and text, and operator+ joins whole messages. Every writer runs through Write. Write
 * also requires a refusal of -1 when the room is zero, half the size or one byte short, and it
 * requires that no byte is written at or past that room. The constant messages are the definitions
 * and headers that these writers put in front of the values.
 */
#include "utils/zv_gob_rpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte string from a mix of hex bytes and text pieces.
struct Piece {
    // An int contributes one byte. The text constructors copy the characters without the
    // terminating zero.
    Piece(int b) : bytes{(uint8_t)b} {}
    Piece(const char *s) : bytes(s, s + strlen(s)) {}
    Piece(const std::string &s) : bytes(s.begin(), s.end()) {}
    Bytes bytes;
};

// Joins the pieces in their given order into one byte string.
Bytes Cat(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const Piece &p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixed messages expected at the start of an auth stream and before the first heartbeat or lookup
// values. Their lengths are pinned in DefinitionsHaveTheirFixedSizes.
const Bytes kRequestDef = Cat({0x2E, 0x7F, 0x03, 0x01, 0x01, 0x07,  "Request", 0x01,
                               0xFF, 0x80, 0x00, 0x01, 0x02, 0x01,  0x0D,      "ServiceMethod",
                               0x01, 0x0C, 0x00, 0x01, 0x03, "Seq", 0x01,      0x06,
                               0x00, 0x00, 0x00});
const Bytes kAuthRequest = Cat({0x12, 0xFF, 0x80, 0x01, 0x0C, "Control.Auth", 0x01, 0x00});
const Bytes kAuthArgsDef =
    Cat({0x2A, 0xFF, 0x81,    0x03, 0x01, 0x01, 0x08,    "AuthArgs", 0x01, 0xFF,
         0x82, 0x00, 0x01,    0x02, 0x01, 0x05, "Token", 0x01,       0x0C, 0x00,
         0x01, 0x05, "T2Acc", 0x01, 0x02, 0x00, 0x00,    0x00});
const Bytes kHeartbeatArgsDef = Cat({0x19, 0xFF, 0x83, 0x03, 0x01, 0x01, 0x0D, "HeartbeatArgs",
                                     0x01, 0xFF, 0x84, 0x00, 0x00, 0x00});
const Bytes kHeartbeatArgs = Cat({0x03, 0xFF, 0x84, 0x00});
const Bytes kLookupArgsDef =
    Cat({0x21, 0xFF, 0x87, 0x03, 0x01, 0x01,   0x0A, "LookupArgs", 0x01, 0xFF, 0x88,
         0x00, 0x01, 0x01, 0x01, 0x04, "Host", 0x01, 0x0C,         0x00, 0x00, 0x00});

using Writer = std::function<int(uint8_t *, size_t)>;

// Writes with plenty of room, then checks that one byte less fails without
// writing past the room.
Bytes Write(const Writer &w) {
    // The buffer is filled with 0xAA so that output written beyond the returned length would be
    // visible in the comparison below.
    Bytes big(4096, 0xAA);
    int n = w(big.data(), big.size());
    if (n < 0) {
        ADD_FAILURE() << "writer failed with room " << big.size();
        return {};
    }
    // A second run with exactly n bytes must succeed with the same length and the same bytes, so
    // the output does not depend on how much room is given.
    Bytes exact((size_t)n);
    EXPECT_EQ(w(exact.data(), exact.size()), n);
    EXPECT_EQ(exact, Bytes(big.begin(), big.begin() + n));
    // The guard is n + 4 bytes of 0xAA. Every byte from the given room onward must keep that value
    // after the refused write.
    for (size_t room : {(size_t)0, (size_t)n / 2, (size_t)n - 1}) {
        Bytes guard((size_t)n + 4, 0xAA);
        EXPECT_EQ(w(guard.data(), room), -1) << "room " << room;
        for (size_t i = room; i < guard.size(); i++) {
            if (guard[i] != 0xAA) {
                ADD_FAILURE() << "wrote byte " << i << " with room " << room;
                break;
            }
        }
    }
    return exact;
}

TEST(GobRpc, DefinitionsHaveTheirFixedSizes) {
    EXPECT_EQ(kRequestDef.size(), 47u);
    EXPECT_EQ(kAuthRequest.size(), 19u);
    EXPECT_EQ(kAuthArgsDef.size(), 43u);
    EXPECT_EQ(kHeartbeatArgsDef.size(), 26u);
    EXPECT_EQ(kLookupArgsDef.size(), 34u);
    // The first 22 bytes of c_rpc_heartbeat and the first 21 of c_rpc_lookup are the request
    // headers that the tests below splice into their expected messages.
    EXPECT_EQ(Bytes(c_rpc_heartbeat, c_rpc_heartbeat + 22),
              Cat({0xFF, 0x80, 0x01, 0x11, "Control.Heartbeat", 0x01}));
    EXPECT_EQ(Bytes(c_rpc_lookup, c_rpc_lookup + 21),
              Cat({0xFF, 0x80, 0x01, 0x10, "Control.LookupIP", 0x01}));
}

struct AuthCase {
    const char *what;
    const char *token;
    Bytes args;
};

TEST(GobRpc, AuthenticationIsRequestAndAuthArgs) {
    // As the case names say, a 121-byte token still gives a one-byte content count of 127, while a
    // 130-byte token needs the two-byte form.
    const std::string t32(32, 'k');
    const std::string t130(130, 'z');
    const std::string t121(121, 'a');
    const AuthCase cases[] = {
        {"32-byte token", t32.c_str(), Cat({0x26, 0xFF, 0x82, 0x01, 0x20, t32, 0x01, 0x00})},
        {"130-byte token: two-byte length", t130.c_str(),
         Cat({0xFF, 0x89, 0xFF, 0x82, 0x01, 0xFF, 0x82, t130, 0x01, 0x00})},
        {"token of 121 bytes: content 127", t121.c_str(),
         Cat({0x7F, 0xFF, 0x82, 0x01, 0x79, t121, 0x01, 0x00})},
        {"no token: empty string keeps T2Acc in place", nullptr,
         Cat({0x06, 0xFF, 0x82, 0x01, 0x00, 0x01, 0x00})},
        {"empty token", "", Cat({0x06, 0xFF, 0x82, 0x01, 0x00, 0x01, 0x00})},
    };
    for (const auto &c : cases) {
        std::string token = c.token ? c.token : "";
        // The null case passes a real nullptr to the writer. It must produce the same bytes as the
        // empty token, keeping the T2Acc field after an empty Token.
        const char *arg = c.token ? token.c_str() : nullptr;
        Bytes got = Write([&](uint8_t *b, size_t r) { return zv_gob_rpc_auth(b, r, arg); });
        // Every auth stream carries both definitions in front of its arguments; the writer takes
        // no flag to leave them out.
        EXPECT_EQ(got, kRequestDef + kAuthRequest + kAuthArgsDef + c.args) << c.what;
    }
}

TEST(GobRpc, HeartbeatCarriesSequenceAndDefinitionOnlyWhenAsked) {
    // The last argument 1 asks for the HeartbeatArgs definition. The later call passes 0 and gets
    // only the request and the arguments.
    Bytes first = Write([](uint8_t *b, size_t r) { return zv_gob_rpc_heartbeat(b, r, 1, 1); });
    Bytes req1 = Cat({0x18}) + Bytes(c_rpc_heartbeat, c_rpc_heartbeat + 22) + Cat({0x01, 0x00});
    EXPECT_EQ(first, req1 + kHeartbeatArgsDef + kHeartbeatArgs);

    Bytes later = Write([](uint8_t *b, size_t r) { return zv_gob_rpc_heartbeat(b, r, 300, 0); });
    // Sequence 300 takes the three-byte form FE 01 2C instead of the single byte used for 1, so
    // the request's leading count grows by two, from 0x18 to 0x1A.
    Bytes req300 =
        Cat({0x1A}) + Bytes(c_rpc_heartbeat, c_rpc_heartbeat + 22) + Cat({0xFE, 0x01, 0x2C, 0x00});
    EXPECT_EQ(later, req300 + kHeartbeatArgs);
}

struct LookupCase {
    const char *what;
    size_t name_len;
    Bytes length_prefix;
    Bytes name_length;
};

TEST(GobRpc, LookupArgsLengthGrowsWithTheName) {
    const LookupCase cases[] = {
        {"short name", 11, Cat({0x10}), Cat({0x0B})},
        {"122 bytes: content 127", 122, Cat({0x7F}), Cat({0x7A})},
        {"123 bytes: content 128", 123, Cat({0xFF, 0x80}), Cat({0x7B})},
        {"200 bytes: content 206", 200, Cat({0xFF, 0xCE}), Cat({0xFF, 0xC8})},
        {"255 bytes: three-byte length", 255, Cat({0xFE, 0x01, 0x05}), Cat({0xFF, 0xFF})},
    };
    for (const auto &c : cases) {
        // Both the message's leading count and the name's own length grow with the name, as the
        // rows show: one byte up to 127, then FF plus a byte, then FE plus two bytes at 256 and
        // above.
        std::string name(c.name_len, 'n');
        Bytes got = Write(
            [&](uint8_t *b, size_t r) { return zv_gob_rpc_lookup(b, r, 2, name.c_str(), 0); });
        // Sequence 2 with the definition flag 0, so no LookupArgs definition appears between the
        // request and the arguments.
        Bytes req = Cat({0x17}) + Bytes(c_rpc_lookup, c_rpc_lookup + 21) + Cat({0x02, 0x00});
        Bytes args = c.length_prefix + Cat({0xFF, 0x88, 0x01}) + c.name_length + Cat({name, 0x00});
        EXPECT_EQ(got, req + args) << c.what;
    }
}

TEST(GobRpc, FirstLookupCarriesTheDefinition) {
    Bytes got =
        Write([](uint8_t *b, size_t r) { return zv_gob_rpc_lookup(b, r, 1, "example.com", 1); });
    Bytes req = Cat({0x17}) + Bytes(c_rpc_lookup, c_rpc_lookup + 21) + Cat({0x01, 0x00});
    // With the flag set to 1, kLookupArgsDef sits between the request header and the LookupArgs
    // value.
    EXPECT_EQ(got, req + kLookupArgsDef + Cat({0x10, 0xFF, 0x88, 0x01, 0x0B, "example.com", 0x00}));
}

TEST(GobRpc, RequestsAppendInOneBuffer) {
    // A control stream's first chunk may hold several requests back to back.
    uint8_t buf[1024] = {};
    // The heartbeat is written at offset a with the remaining room, so the two messages abut with
    // no separator and each keeps its own leading count.
    int a = zv_gob_rpc_auth(buf, sizeof buf, "t");
    ASSERT_GT(a, 0);
    int h = zv_gob_rpc_heartbeat(buf + a, sizeof buf - a, 1, 1);
    ASSERT_GT(h, 0);
    EXPECT_EQ(Bytes(buf, buf + a + h), kRequestDef + kAuthRequest + kAuthArgsDef +
                                           Cat({0x07, 0xFF, 0x82, 0x01, 0x01, "t", 0x01, 0x00}) +
                                           Cat({0x18}) +
                                           Bytes(c_rpc_heartbeat, c_rpc_heartbeat + 22) +
                                           Cat({0x01, 0x00}) + kHeartbeatArgsDef + kHeartbeatArgs);
}

}  // namespace
