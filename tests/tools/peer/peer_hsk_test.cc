/*
 * Tests the peer handshake's handling of client hellos and its packet sealing, using the fixture's
 * hello builder, identity and connection id. Hellos go in through on_stream_data, any reply comes
 * back in the out string, and state() shows whether the peer failed or sent a REJ. Sealing is
 * checked after a full handshake with forward-secure mode switched on. Every refused seal must
 * also be counted by seal_refused().
 */
#include "peer/peer_hsk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/src/mpq/hsk_fixture.h"

namespace {

using PeerHskTest = HskFixture;

// Client hellos the peer must refuse, as the access node would.
TEST_F(PeerHskTest, RefusesMalformedHellos) {
    // The unaltered hello must be answered with a server hello, so each refusal below comes from
    // the one change its case makes.
    ASSERT_EQ(HS_SHLO, reply_to_client(answer(chlo())));
    const std::string full = chlo();
    const auto m = tag_entries(full, TAG_CHLO);
    // Copies the hello's entries, replaces the value of the given tag, and rebuilds a CHLO from
    // them.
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
        // Each case gets a fresh peer, so a FAILED state cannot carry over from one case into the
        // next.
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
    // Feeds all but the last byte in chunks of up to 100. For a 1024-byte hello the last chunk
    // starts at 1000 and holds min(100, 1023 - 1000) = 23 bytes. Each chunk must return 0 with no
    // output, because the peer waits for the whole message.
    for (size_t i = 0; i + 1 < hello.size(); i += 100) {
        const size_t n = std::min<size_t>(100, hello.size() - 1 - i);
        ASSERT_EQ(0, peer_->on_stream_data(ubytes(hello) + i, n, &out));
        ASSERT_TRUE(out.empty());
    }
    // The final byte completes the hello, and only then does the peer reply, with a REJ.
    ASSERT_EQ(0, peer_->on_stream_data(ubytes(hello) + hello.size() - 1, 1, &out));
    EXPECT_EQ(PeerHandshake::SENT_REJ, peer_->state());
    EXPECT_FALSE(out.empty());
}


// The node seals each packet once, and in the path form never a number its
// path sealed before (the client's rebuilt path has it number on): such a
// number is refused and counted, whatever the bytes. Without the path form
// it restarts a rebuilt path's numbers at 1 as a node that does not know the
// form does, so nothing is refused there.
TEST_F(PeerHskTest, InThePathFormANumberItsPathSealedBeforeIsRefused) {
    const struct {
        uint8_t path;
        uint64_t packno;
        const char *payload;
        bool path_form_ok, old_form_ok;
        const char *why;
    } steps[] = {
        {1, 5, "one", true, true, "a new number"},
        {1, 5, "one", false, true, "the number again, the same bytes"},
        {1, 4, "two", false, true, "a number below the path's mark"},
        {3, 5, "two", true, true, "the number on another path"},
        {1, 0, "ping", true, true, "unnumbered"},
        {1, 0, "ping", true, true, "unnumbered again: a sequence of its own"},
        {1, 6, "three", true, true, "the next number"},
    };
    for (bool path_form : {true, false}) {
        SCOPED_TRACE(path_form ? "the path form" : "the old form");
        // Rebuilding the fixture gives each form fresh per-path marks and a refusal count starting
        // at zero.
        TearDown();
        SetUp();
        peer_->path_nonce = path_form;
        ASSERT_EQ(HS_SHLO, run_handshake());
        peer_->set_forward_secure(true);
        ASSERT_EQ(path_form, peer_->path_form());
        uint64_t refused = 0;
        for (const auto &st : steps) {
            SCOPED_TRACE(st.why);
            mpq_packet_out po = {};
            po.po_packno = st.packno;
            po.po_path_id = st.path;
            // Numbered packets use 4-byte packet numbers and unnumbered ones use 1 byte.
            po.po_flags = (st.packno ? GQUIC_PACKNO_LEN_4 : GQUIC_PACKNO_LEN_1) << PO_BITS_SHIFT;
            unsigned char hdr[64], out[2048];
            const int hl = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po, hdr, sizeof(hdr));
            ASSERT_GT(hl, 0);
            const std::string payload = st.payload;
            int level = -1;
            const long n = peer_->seal(st.path, st.packno, hdr, (size_t)hl, ubytes(payload),
                                       payload.size(), out, sizeof(out), &level);
            const bool ok = path_form ? st.path_form_ok : st.old_form_ok;
            EXPECT_EQ(ok, n > 0);
            // Keeps a running count of expected refusals: two in the path form, none in the old
            // form. Comparing after every step catches a miscount at the step where it happens.
            refused += !ok;
            EXPECT_EQ(refused, peer_->seal_refused());
        }
    }
}

}  // namespace
