#include "peer/peer_hsk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/src/mpq/hsk_fixture.h"

namespace {

using PeerHskTest = HskFixture;

// Client hellos the peer must refuse, as the access node would.
TEST_F(PeerHskTest, RefusesMalformedHellos) {
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    const std::string full = chlo();
    const auto m = tag_entries(full, TAG_CHLO);
    const auto with = [&m](uint32_t tag, std::string value) {
        PeerEntries e(m.begin(), m.end());
        for (auto &kv : e)
            if (kv.first == tag) kv.second = value;
        return peer_build_msg(TAG_CHLO, e);
    };
    struct {
        std::string hello;
        const char *why;
    } cases[] = {
        {with(TAG_VER, "Q043"), "another version"},
        {with(TAG_KEXS, "P256"), "another key exchange"},
        {with(TAG_NONC, std::string(31, 'n')), "short client nonce"},
        {with(TAG_PUBS, std::string(33, 'p')), "long public key"},
        {full.substr(0, 4) + std::string("\0\0", 2) + full.substr(6), "no entries"},
        {"REJ" + full.substr(3), "not a client hello"},
        {peer_build_msg(TAG_CHLO, {{TAG_VER, "DZ00"}}), "shorter than 1024 bytes"},
    };
    for (const auto &c : cases) {
        PeerHandshake peer(identity_, cid_);
        std::string out;
        EXPECT_EQ(-1, peer.on_stream_data(ubytes(c.hello), c.hello.size(), &out)) << c.why;
        EXPECT_TRUE(out.empty()) << c.why;
        EXPECT_EQ(PeerHandshake::FAILED, peer.state()) << c.why;
    }
}

TEST_F(PeerHskTest, HelloInPiecesIsAnsweredOnceWhole) {
    const std::string hello = chlo();
    std::string out;
    for (size_t i = 0; i + 1 < hello.size(); i += 100) {
        const size_t n = std::min<size_t>(100, hello.size() - 1 - i);
        ASSERT_EQ(0, peer_->on_stream_data(ubytes(hello) + i, n, &out));
        ASSERT_TRUE(out.empty());
    }
    ASSERT_EQ(0, peer_->on_stream_data(ubytes(hello) + hello.size() - 1, 1, &out));
    EXPECT_EQ(PeerHandshake::SENT_REJ, peer_->state());
    EXPECT_FALSE(out.empty());
}

}  // namespace
