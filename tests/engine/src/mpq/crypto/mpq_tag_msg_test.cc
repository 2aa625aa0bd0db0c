/*
 * Checks the writer and parser of handshake tag messages. The writer's layout is a 4-byte message
 * tag, a 2-byte entry count, 2 bytes of padding, then a tag and a cumulative end offset per entry,
 * then the values. The parser takes the accepted message tags and an optional per-entry handler,
 * and returns a handshake result code. Tests build messages with peer_build_msg and parse them
 * through the parse helper.
 */
#include "mpq/crypto/mpq_tag_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/mpq/hex_bytes.h"
#include "peer/peer_hsk.h"

namespace {

// The four message tags the parser accepts; the count 4 passed with them must match.
const uint32_t kReplies[] = {TAG_REJ, TAG_SCFG, TAG_SREJ, TAG_SHLO};

struct Seen {
    std::vector<std::pair<uint32_t, std::string>> entries;
};
// Copies each value into the Seen given as ctx; returning 0 lets parsing go on.
int record(void *ctx, uint32_t, uint32_t tag, const unsigned char *v, size_t len) {
    static_cast<Seen *>(ctx)->entries.push_back({tag, std::string((const char *)v, len)});
    return 0;
}

int parse(const std::string &msg, Seen *seen = nullptr, size_t *msg_len = nullptr) {
    uint32_t tag = 0;
    return mpq_parse_tag_msg(ubytes(msg), msg.size(), kReplies, 4, seen ? record : nullptr, seen,
                             &tag, msg_len);
}

TEST(MpqTagMsgTest, WriterLayoutIsLittleEndianWithEndOffsets) {
    unsigned char buf[64];
    mpq_tag_writer w;
    ASSERT_EQ(0, mpq_tag_writer_begin(&w, buf, sizeof(buf), TAG_SHLO, 2));
    ASSERT_EQ(0, mpq_tag_writer_add(&w, TAG_SNO, "ab", 2));
    ASSERT_EQ(0, mpq_tag_writer_add_u32(&w, TAG_CFCW, 0x01020304));
    // 8 bytes of header, 16 of table (two tag and end-offset pairs), then the 2-byte and 4-byte
    // values give 30. The end offsets are 2 and 6.
    ASSERT_EQ(30, mpq_tag_writer_end(&w));
    EXPECT_EQ(
        "53484c4f"
        "0200"
        "0000"
        "534e4f00"
        "02000000"
        "43464357"
        "06000000"
        "6162"
        "04030201",
        tohex(buf, 30));
}

TEST(MpqTagMsgTest, WriterRefusesWhatDoesNotFit) {
    unsigned char buf[24];
    mpq_tag_writer w;
    // One entry needs 8 bytes of header plus 8 of table, which is 16, more than 15.
    EXPECT_EQ(-1, mpq_tag_writer_begin(&w, buf, 15, TAG_SHLO, 1)) << "no room for the table";
    ASSERT_EQ(0, mpq_tag_writer_begin(&w, buf, sizeof(buf), TAG_SHLO, 1));
    // Header and table take 16 of the 24 bytes, leaving 8, so a 9-byte value is refused, and end
    // then reports -1.
    EXPECT_EQ(-1, mpq_tag_writer_add(&w, TAG_SNO, "123456789", 9));
    EXPECT_EQ(-1, mpq_tag_writer_end(&w));
}

TEST(MpqTagMsgTest, RoundTripThroughTheParser) {
    const std::string msg = peer_build_msg(
        TAG_REJ, {{TAG_STK, "token"}, {TAG_SNO, ""}, {TAG_CRT, std::string(300, 'c')}});
    Seen seen;
    size_t len = 0;
    ASSERT_EQ(HS_SHLO, parse(msg + "trailing", &seen, &len));
    // msg_len reports only the message's own bytes, so a caller can find where the trailing data
    // starts.
    EXPECT_EQ(msg.size(), len) << "bytes after the message are not part of it";
    ASSERT_EQ(3u, seen.entries.size());
    EXPECT_EQ(TAG_STK, seen.entries[0].first) << "ascending tag order, last byte highest";
    EXPECT_EQ("token", seen.entries[0].second);
    EXPECT_EQ(TAG_SNO, seen.entries[1].first);
    EXPECT_EQ(TAG_CRT, seen.entries[2].first);
}

TEST(MpqTagMsgTest, EveryPrefixWaitsForMoreAndNoneCallsTheHandler) {
    const std::string msg = peer_build_msg(TAG_SHLO, {{TAG_SNO, "abc"}, {TAG_STK, "defg"}});
    for (size_t n = 0; n < msg.size(); ++n) {
        Seen seen;
        // Every truncated prefix, the empty one included, asks for more data.
        EXPECT_EQ(DATA_NOT_ENOUGH, parse(msg.substr(0, n), &seen)) << n;
        EXPECT_TRUE(seen.entries.empty()) << n;
    }
}

TEST(MpqTagMsgTest, MalformedMessages) {
    // Entries STK, SNO, CRT with end offsets 4, 7, 9.
    const std::string good =
        peer_build_msg(TAG_SHLO, {{TAG_SNO, "abc"}, {TAG_STK, "defg"}, {TAG_CRT, "hi"}});
    std::string down = good;
    // Skips the 8-byte header, the first entry's 8 bytes and the second entry's tag, to reach the
    // low byte of its end offset.
    down[8 + 8 + 4] = 3;  // second end offset 3, below the first
    std::string past = good;
    // Low byte of the first end offset, which is set above the last offset, 9.
    past[8 + 4] = 10;  // first end offset beyond the last one
    struct {
        std::string msg;
        const char *why;
    } cases[] = {
        {"CHLO" + good.substr(4), "a client hello is not a reply"},
        {"XXXX", "unknown message tag"},
        {std::string("SHLO\0\0\0\0", 8), "no entries"},
        {down, "end offsets going down"},
        {past, "an end offset past the value area"},
    };
    for (const auto &c : cases) EXPECT_EQ(HS_ERROR, parse(c.msg)) << c.why;
}

TEST(MpqTagMsgTest, HandlerFailureFailsTheMessage) {
    const std::string msg = peer_build_msg(TAG_SHLO, {{TAG_SNO, "abc"}});
    // Any nonzero return from the handler fails the whole message.
    auto refuse = [](void *, uint32_t, uint32_t, const unsigned char *, size_t) { return -1; };
    EXPECT_EQ(HS_ERROR, mpq_parse_tag_msg(ubytes(msg), msg.size(), kReplies, 4, refuse, nullptr,
                                          nullptr, nullptr));
}

TEST(MpqTagMsgTest, ResultNames) {
    EXPECT_STREQ("DATA_NOT_ENOUGH", mpq_hs_result2str(DATA_NOT_ENOUGH));
    EXPECT_STREQ("HS_SREJ", mpq_hs_result2str(HS_SREJ));
    // -3 is not a known result.
    EXPECT_STREQ("<unknown>", mpq_hs_result2str(-3));
}

}  // namespace
