/*
 * Checks the Q039 gQUIC frame table pf, mostly by writing a frame, reading it back and comparing
 * fields, and by passing every strict prefix of a frame to its reader through
 * expect_prefixes_rejected. Source feeds stream data to the STREAM writer through a read callback.
 * AckTest builds a receive history whose ranges the ACK writer pulls through first and next
 * callbacks, and RangeList supplies ranges with gaps too wide for such a history. Other tests pin
 * exact bytes for type mapping, ufloat16, fixed-size, multipath and DATAGRAM frames, and check how
 * ack_info sets are merged, validated and printed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/sendctl/mpq_rechist.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;
// Every test in this file uses this one table.
const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q039;

// Lets byte vectors be written as lists of ints.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back((unsigned char)x);
    return b;
}

// Every strict prefix of a frame whose length the frame states must be
// refused by its reader.
template <typename Reader>
void expect_prefixes_rejected(const Bytes &frame, Reader read) {
    // Each prefix is copied into a vector of exactly n bytes, so the reader gets no bytes past it;
    // EXPECT_GT(0, r) asserts that r is negative.
    for (size_t n = 0; n < frame.size(); ++n) {
        Bytes cut(frame.begin(), frame.begin() + n);
        EXPECT_GT(0, read(cut.data(), cut.size())) << "prefix of " << n << " bytes";
    }
}

TEST(FrameTypeTest, FirstByteMapsToType) {
    const struct {
        unsigned byte;
        quic_frame_type type;
    } cases[] = {
        {0x00, QUIC_FRAME_PADDING},
        {0x01, QUIC_FRAME_RST_STREAM},
        {0x02, QUIC_FRAME_CONNECTION_CLOSE},
        {0x03, QUIC_FRAME_GOAWAY},
        {0x04, QUIC_FRAME_WINDOW_UPDATE},
        {0x05, QUIC_FRAME_BLOCKED},
        {0x06, QUIC_FRAME_STOP_WAITING},
        {0x07, QUIC_FRAME_PING},
        {0x08, QUIC_FRAME_INVALID},
        {0x10, QUIC_FRAME_INVALID},
        {0x11, QUIC_FRAME_CLOSE_PATH},
        {0x12, QUIC_FRAME_PATHS},
        {0x13, QUIC_FRAME_PATH_INFO},
        {0x14, QUIC_FRAME_INVALID},
        {0x2F, QUIC_FRAME_INVALID},
        {0x30, QUIC_FRAME_DATAGRAM},
        {0x3F, QUIC_FRAME_DATAGRAM},
        {0x40, QUIC_FRAME_ACK},
        {0x7F, QUIC_FRAME_ACK},
        {0x80, QUIC_FRAME_STREAM},
        {0xFF, QUIC_FRAME_STREAM},
    };
    // The first byte alone picks the type: 0x30-0x3F DATAGRAM, 0x40-0x7F ACK, 0x80-0xFF STREAM,
    // while values such as 0x08-0x10 and 0x14-0x2F are INVALID.
    for (const auto &c : cases) {
        unsigned char b = (unsigned char)c.byte;
        EXPECT_EQ(c.type, pf->pf_parse_frame_type(&b, 1)) << std::hex << c.byte;
    }
    // With zero bytes available, even a STREAM byte gives INVALID.
    unsigned char b = 0x80;
    EXPECT_EQ(QUIC_FRAME_INVALID, pf->pf_parse_frame_type(&b, 0));
}

TEST(UFloat16Test, KnownValues) {
    const struct {
        uint64_t value;
        uint16_t code;
    } cases[] = {
        {0, 0},
        {2047, 0x07FF},
        {2048, 0x0800},
        {4095, 0x0FFF},
        {4096, 0x1000},
        {0x3FFC0000000ull, 0xFFFF},
        {0x3FFC0000001ull, 0xFFFF},
        {UINT64_MAX, 0xFFFF},
    };
    // Values up to 4095 encode as themselves; the top code 0xFFFF decodes to 0x3FFC0000000, and
    // every larger value saturates at that code.
    for (const auto &c : cases) EXPECT_EQ(c.code, mpq_ufloat16_encode(c.value)) << c.value;
    EXPECT_EQ(0x3FFC0000000ull, mpq_ufloat16_decode(0xFFFF));
    EXPECT_EQ(4096u, mpq_ufloat16_decode(0x1000));
    unsigned char out[2];
    // The time16 writer stores the code big-endian: 4096 becomes 0x10 0x00.
    pf->pf_write_float_time16(4096, out);
    EXPECT_EQ(B({0x10, 0x00}), Bytes(out, out + 2));
    EXPECT_EQ(4096u, pf->pf_read_float_time16(out));
}

TEST(UFloat16Test, DecodedValueIsTheLargestCodeBelowIt) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        // Shifting by 0 to 63 bits spreads the samples over every magnitude.
        const uint64_t v = rng() >> (rng() % 64);
        const uint16_t code = mpq_ufloat16_encode(v);
        const uint64_t back = mpq_ufloat16_decode(code);
        // Encoding rounds down: decode(code) <= v < decode(code + 1), except at the saturated top
        // code.
        ASSERT_LE(back, v);
        if (code != 0xFFFF) {
            ASSERT_GT(mpq_ufloat16_decode(code + 1), v) << v;
        }
    }
}

/* STREAM */

struct Source {
    const unsigned char *data;
    size_t left;
    int fin_at_end;
};

// Hands out at most left bytes and advances the cursor; FIN is reported only with the last byte,
// and only when fin_at_end is set.
size_t source_read(void *ctx, void *buf, size_t len, int *fin) {
    Source *s = (Source *)ctx;
    size_t n = len < s->left ? len : s->left;
    memcpy(buf, s->data, n);
    s->data += n;
    s->left -= n;
    *fin = s->left == 0 && s->fin_at_end;
    return n;
}

TEST(StreamFrameTest, FinOnlyFrame) {
    unsigned char buf[16];
    // FIN with no data: 0xE0 carries the STREAM, FIN (0x40) and length (0x20) bits, then id 5 in
    // one byte and a 2-byte length of 0; offset 0 takes no bytes.
    ASSERT_EQ(4, pf->pf_gen_stream_frame(buf, sizeof(buf), 5, 0, 1, 0, source_read, nullptr));
    EXPECT_EQ(B({0xE0, 0x05, 0x00, 0x00}), Bytes(buf, buf + 4));
    stream_frame sf;
    ASSERT_EQ(4, pf->pf_parse_stream_frame(buf, 4, &sf));
    EXPECT_EQ(5u, sf.stream_id);
    EXPECT_EQ(0u, sf.data_frame.df_size);
    EXPECT_EQ(1, sf.data_frame.df_fin);
    // Neither data nor FIN.
    EXPECT_EQ(-1, pf->pf_gen_stream_frame(buf, sizeof(buf), 5, 0, 0, 0, source_read, nullptr));
    // The same frame without FIN carries nothing, and the reader refuses it.
    unsigned char empty[] = {0xA0, 0x05, 0x00, 0x00};
    EXPECT_EQ(-1, pf->pf_parse_stream_frame(empty, sizeof(empty), &sf));
}

TEST(StreamFrameTest, RoundTripAcrossIdOffsetAndLengthEncodings) {
    // Ids and offsets sit on both sides of each byte-width boundary; the last offset still leaves
    // room for 1400 bytes below 2^64.
    const uint64_t ids[] = {0, 1, 255, 256, 0xFFFF, 0x10000, 0xFFFFFF, 0x1000000, 0xFFFFFFFF};
    const uint64_t offsets[] = {0,
                                1,
                                0xFFFF,
                                0x10000,
                                0xFFFFFF,
                                0x1000000,
                                0xFFFFFFFFull,
                                0x100000000ull,
                                0xFFFFFFFFFFull,
                                0x10000000000ull,
                                0xFFFFFFFFFFFFull,
                                0x1000000000000ull,
                                0xFFFFFFFFFFFFFFull,
                                0x100000000000000ull,
                                UINT64_MAX - 1400};
    unsigned char data[1400];
    for (size_t i = 0; i < sizeof(data); ++i) data[i] = (unsigned char)(i * 7);
    // Data shorter than the room (length field), exactly the room and more
    // than the room (frame fills the buffer, no length field).
    for (uint64_t id : ids)
        for (uint64_t off : offsets)
            for (size_t size : {1u, 100u, 1300u})
                for (int fin : {0, 1}) {
                    // The 8 bytes past bufsz are guard bytes.
                    const size_t bufsz = 200;
                    unsigned char buf[bufsz + 8];
                    memset(buf, 0xEE, sizeof(buf));
                    Source src{data, size, fin};
                    int n =
                        pf->pf_gen_stream_frame(buf, bufsz, id, off, fin, size, source_read, &src);
                    ASSERT_GT(n, 0);
                    ASSERT_LE((size_t)n, bufsz);
                    const size_t hdr = pf->pf_calc_stream_frame_header_sz(id, off, (unsigned)size);
                    // sent is what the writer actually pulled from the source.
                    const size_t sent = size - src.left;
                    const bool with_len = buf[0] & 0x20;
                    // The frame is the header, plus 2 length bytes when 0x20 is set, plus the
                    // data; without a length field the data fills the buffer exactly.
                    EXPECT_EQ(hdr + (with_len ? 2 : 0) + sent, (size_t)n);
                    if (!with_len) {
                        EXPECT_EQ(bufsz, (size_t)n);
                    }
                    stream_frame sf;
                    // With a length field the reader gets the whole buffer and must stop at n;
                    // without one it gets exactly n bytes, since the data runs to the end.
                    ASSERT_EQ(n, pf->pf_parse_stream_frame(buf, with_len ? bufsz : (size_t)n, &sf));
                    EXPECT_EQ(id, sf.stream_id);
                    EXPECT_EQ(off, sf.data_frame.df_offset);
                    EXPECT_EQ(sent, sf.data_frame.df_size);
                    // FIN is kept only when all the data fit: size 1300 leaves data behind, so FIN
                    // is dropped.
                    EXPECT_EQ(fin && src.left == 0, sf.data_frame.df_fin == 1);
                    EXPECT_EQ(0, memcmp(data, sf.data_frame.df_data, sent));
                    // Prefixes are checked only with a length field; without one, the end of the
                    // input is the frame's end.
                    if (with_len) {
                        expect_prefixes_rejected(Bytes(buf, buf + n),
                                                 [](const unsigned char *p, size_t l) {
                                                     stream_frame f;
                                                     return pf->pf_parse_stream_frame(p, l, &f);
                                                 });
                    }
                }
}

TEST(StreamFrameTest, EndOffsetThatWrapsIsRejected) {
    // 8-byte offset, 2-byte length, FIN: offset + size just past 2^64 - 1.
    unsigned char buf[] = {0xFC, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFE, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    stream_frame sf;
    // Type 0xFC sets FIN, length and an 8-byte offset; offset UINT64_MAX - 1 plus length 3 ends
    // past 2^64 - 1.
    EXPECT_EQ(-1, pf->pf_parse_stream_frame(buf, sizeof(buf), &sf));
    // Ending exactly at 2^64 - 1 is still a frame.
    buf[11] = 0x01;
    EXPECT_EQ(13, pf->pf_parse_stream_frame(buf, 13, &sf));
    EXPECT_EQ(UINT64_MAX - 1, sf.data_frame.df_offset);
    // Without a length field the data runs to the end of the packet.
    buf[0] = 0xDC;
    buf[9] = 0xFD;
    EXPECT_EQ(-1, pf->pf_parse_stream_frame(buf, 13, &sf));
}

TEST(StreamFrameTest, HeaderThatDoesNotFitGivesNeededSize) {
    unsigned char buf[8];
    unsigned char data[4] = {1, 2, 3, 4};
    Source src{data, 4, 0};
    // 1 + 4 (id) + 8 (offset) bytes of header.
    EXPECT_EQ(-13, pf->pf_gen_stream_frame(buf, sizeof(buf), 0x1000000, UINT64_MAX, 0, 4,
                                           source_read, &src));
    // The negative return reports the header size needed; src.left stays 4 because no data is
    // read.
    EXPECT_EQ(4u, src.left);
}

TEST(StreamFrameTest, DataLengthRewriteAndFin) {
    unsigned char buf[64], data[10] = {};
    Source src{data, 10, 0};
    int n = pf->pf_gen_stream_frame(buf, sizeof(buf), 3, 0x1234, 0, 10, source_read, &src);
    // Type byte, 1-byte id 3, 2-byte offset 0x1234, 2-byte length, then 10 data bytes.
    ASSERT_EQ(1 + 1 + 2 + 2 + 10, n);
    // After this call the frame reads back as 6 data bytes, 12 bytes in all.
    EXPECT_EQ(0, pf->pf_dec_stream_frame_size(buf, 6));
    // Sets FIN in the type byte in place.
    pf->pf_turn_on_fin(buf);
    stream_frame sf;
    ASSERT_EQ(12, pf->pf_parse_stream_frame(buf, n, &sf));
    EXPECT_EQ(6, sf.data_frame.df_size);
    EXPECT_EQ(1, sf.data_frame.df_fin);
    // For a frame without a length field, dec_stream_frame_size returns 1.
    unsigned char no_len[] = {0x80, 0x03, 0xAA};
    EXPECT_EQ(1, pf->pf_dec_stream_frame_size(no_len, 1));
}

/* ACK */

class AckTest : public ::testing::Test {
  protected:
    // Each test starts from an empty history.
    void SetUp() override { mpq_rechist_init(&rh_, 0, 0); }
    void TearDown() override { mpq_rechist_cleanup(&rh_); }

    // Records every packet from low to high, inclusive.
    void receive(uint64_t low, uint64_t high) {
        for (uint64_t n = low; n <= high; ++n)
            ASSERT_EQ(RECHIST_OK, mpq_rechist_received(&rh_, n, 0));
    }

    // Captureless lambdas adapt rechist_first and rechist_next to the writer's range callbacks;
    // has_missing_ and largest_ receive the writer's outputs, and now defaults to 100.
    int gen(unsigned char *buf, size_t sz, uint8_t path_id, uint64_t now = 100) {
        return pf->pf_gen_ack_frame(
            buf, sz, [](void *rh) { return mpq_rechist_first((mpq_rechist *)rh); },
            [](void *rh) { return mpq_rechist_next((mpq_rechist *)rh); }, &rh_, now, 0, path_id,
            &has_missing_, &largest_);
    }

    // Reads the history in the order the writer sees it, highest range first.
    std::vector<mpq_packno_range> history() {
        std::vector<mpq_packno_range> out;
        for (auto *r = mpq_rechist_first(&rh_); r; r = mpq_rechist_next(&rh_)) out.push_back(*r);
        return out;
    }

    mpq_rechist rh_;
    int has_missing_ = -1;
    uint64_t largest_ = 0;
    ack_info acki_;
};

TEST_F(AckTest, SingleRangeBytesWithAndWithoutPath) {
    receive(5, 10);
    unsigned char buf[64];
    // 0x50 is ACK with 0x10 for a path byte, then path 3, largest 10 in one byte, 0x0064 reading
    // back as 100, first range length 6 (5 to 10) and a timestamp count of 0; path 0 drops both
    // the 0x10 bit and the path byte.
    ASSERT_EQ(7, gen(buf, sizeof(buf), 3));
    EXPECT_EQ(B({0x50, 0x03, 0x0A, 0x00, 0x64, 0x06, 0x00}), Bytes(buf, buf + 7));
    EXPECT_EQ(0, has_missing_);
    EXPECT_EQ(10u, largest_);
    ASSERT_EQ(6, gen(buf, sizeof(buf), 0));
    EXPECT_EQ(B({0x40, 0x0A, 0x00, 0x64, 0x06, 0x00}), Bytes(buf, buf + 6));
    ASSERT_EQ(6, pf->pf_parse_ack_frame(buf, 6, &acki_));
    EXPECT_EQ(1u, acki_.n_ranges);
    EXPECT_EQ(10u, acki_.ranges[0].high);
    EXPECT_EQ(5u, acki_.ranges[0].low);
    EXPECT_EQ(100u, acki_.lack_delta);
}

TEST_F(AckTest, TwoRangesAndLongGap) {
    receive(10, 20);
    receive(90, 100);
    unsigned char buf[64];
    // 0x20 in the type marks extra blocks: count 1, first length 11 (90 to 100), gap 69 (21 to 89
    // missing), length 11 (10 to 20), no timestamps.
    ASSERT_EQ(9, gen(buf, sizeof(buf), 0));
    EXPECT_EQ(B({0x60, 100, 0x00, 0x64, 1, 11, 69, 11, 0}), Bytes(buf, buf + 9));
    EXPECT_EQ(1, has_missing_);

    mpq_rechist_cleanup(&rh_);
    mpq_rechist_init(&rh_, 0, 0);
    receive(1, 5);
    receive(606, 610);  // 600 missing
    // Largest 610 takes 2 bytes, and the 600 missing packets exceed one gap byte, so two filler
    // blocks of gap 255 and length 0 come first, then gap 90 with length 5: 255 + 255 + 90 = 600,
    // block count 3.
    int n = gen(buf, sizeof(buf), 0);
    ASSERT_EQ(1 + 2 + 2 + 1 + 1 + 3 * 2 + 1, n);
    EXPECT_EQ(B({3, 5, 255, 0, 255, 0, 90, 5, 0}), Bytes(buf + 5, buf + n));
    ASSERT_EQ(n, pf->pf_parse_ack_frame(buf, n, &acki_));
    ASSERT_EQ(2u, acki_.n_ranges);
    EXPECT_EQ(5u, acki_.ranges[1].high);
    EXPECT_EQ(1u, acki_.ranges[1].low);
}

TEST_F(AckTest, AtMost255BlocksAreWritten) {
    // Packets 1, 3, ..., 601.
    for (uint64_t n = 1; n <= 602; n += 2) receive(n, n);  // 301 ranges, 300 gaps
    std::vector<unsigned char> buf(4000);
    int n = gen(buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(255, buf[5]);  // block count after type, largest (2 bytes), delay
    ASSERT_EQ(n, pf->pf_parse_ack_frame(buf.data(), n, &acki_));
    // The count byte tops out at 255, so the first range plus 255 blocks read back, running from
    // 601 down to 601 - 2 * 255 = 91.
    EXPECT_EQ(256u, acki_.n_ranges);
    EXPECT_EQ(601u, acki_.ranges[0].high);
    EXPECT_EQ(91u, acki_.ranges[255].low);
}

TEST_F(AckTest, RangesBeyondTheBufferAreLeftOut) {
    for (uint64_t n = 1; n <= 40; n += 2) receive(n, n);
    unsigned char buf[20];
    int n = gen(buf, sizeof(buf), 0);
    ASSERT_EQ(19, n);  // 6 bytes up to the first length, 6 blocks of 2, the timestamp count
    ASSERT_EQ(n, pf->pf_parse_ack_frame(buf, n, &acki_));
    EXPECT_EQ(7u, acki_.n_ranges);
    errno = 0;
    // A 6-byte buffer has no room even for the first range and gives ENOBUFS; an empty history
    // gives EINVAL.
    EXPECT_EQ(-1, gen(buf, 6, 0));
    EXPECT_EQ(ENOBUFS, errno);
    mpq_rechist_cleanup(&rh_);
    mpq_rechist_init(&rh_, 0, 0);
    EXPECT_EQ(-1, gen(buf, sizeof(buf), 0));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(AckTest, RandomHistoriesRoundTrip) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        mpq_rechist_cleanup(&rh_);
        mpq_rechist_init(&rh_, 0, 0);
        // Numbers of every width: the largest picks the field lengths.
        const uint64_t base = 1 + (rng() >> (16 + rng() % 48));
        uint64_t n = base;
        const int ranges = 1 + rng() % 40;
        for (int r = 0; r < ranges; ++r) {
            // In every fifth round a run may be up to 70000 packets long.
            const uint64_t len = 1 + (round % 5 == 0 ? rng() % 70000 : rng() % 20);
            // Long runs record only their first 300 packets and their last, which opens a wide gap
            // inside the run; runs are at least one packet apart.
            for (uint64_t i = 0; i < len && i < 300; ++i) mpq_rechist_received(&rh_, n + i, 0);
            if (len > 300) mpq_rechist_received(&rh_, n + len - 1, 0);
            n += len + 1 + rng() % (round % 3 == 0 ? 1000 : 10);
        }
        std::vector<unsigned char> buf(3000);
        const uint8_t path = (uint8_t)(rng() % 32);
        int len = gen(buf.data(), buf.size(), path, rng() % 1000000);
        ASSERT_GT(len, 0);
        // The 0x10 bit is set exactly when a path id is written.
        EXPECT_EQ(path != 0, (buf[0] & 0x10) != 0);
        ASSERT_EQ(len, pf->pf_parse_ack_frame(buf.data(), len, &acki_));
        auto hist = history();
        // Ranges are only left out when their blocks would pass 255.
        ASSERT_LE(acki_.n_ranges, hist.size());
        if (acki_.n_ranges < hist.size()) {
            // Offset of the block count: type byte, optional path byte, largest-number length from
            // type bits 2-3, then two delay bytes.
            const size_t count_at =
                1 + (path != 0) + mpq_gquic_packno_bits2len((packno_bits)((buf[0] >> 2) & 3)) + 2;
            // gap counts the packets missing between the last written range and the first one left
            // out; it needs (gap - 1) / 255 filler blocks when above 255, plus its own block, and
            // that total added to the written count must pass 255.
            const uint64_t gap = hist[acki_.n_ranges - 1].low - hist[acki_.n_ranges].high - 1;
            EXPECT_GT(buf[count_at] + (gap > 255 ? (gap - 1) / 255 : 0) + 1, 255u);
        }
        for (size_t i = 0; i < acki_.n_ranges; ++i) {
            EXPECT_EQ(hist[i].high, acki_.ranges[i].high);
            EXPECT_EQ(hist[i].low, acki_.ranges[i].low);
        }
        expect_prefixes_rejected(Bytes(buf.begin(), buf.begin() + len),
                                 [](const unsigned char *p, size_t l) {
                                     ack_info a;
                                     return pf->pf_parse_ack_frame(p, l, &a);
                                 });
    }
}

// Ranges with gaps far wider than a receive history of a test can hold: a
// packet number far ahead of the largest received (6-byte numbers).
struct RangeList {
    std::vector<mpq_packno_range> ranges;  // highest first
    size_t next = 0;
};
// Resets the cursor, then each call returns a pointer into ranges until they run out.
const mpq_packno_range *range_first(void *rl) {
    auto *l = (RangeList *)rl;
    l->next = 0;
    return l->next < l->ranges.size() ? &l->ranges[l->next++] : nullptr;
}
const mpq_packno_range *range_next(void *rl) {
    auto *l = (RangeList *)rl;
    return l->next < l->ranges.size() ? &l->ranges[l->next++] : nullptr;
}

TEST(AckWideGapTest, FillerCountNeverWrapsAndOnlyReceivedRangesAreWritten) {
    const uint64_t k32 = 1ull << 32;
    // Gap below the top range (packet 1 received, then the top range).
    const struct {
        uint64_t gap;
        size_t ranges_written;
        const char *what;
    } cases[] = {
        {255 * 254 + 1, 2, "254 fillers and the gap byte: exactly 255 blocks"},
        {255 * 255 + 1, 1, "255 fillers do not fit"},
        {255 * k32, 1, "filler count of 2^32 - 1 + 1: wrapped to a wrong range"},
        {255 * k32 + 300, 1, "wrapped to one filler"},
        {255 * (k32 - 1) + 1, 1, "filler count 2^32 - 1: wrapped need to 0, ran past the buffer"},
        {(1ull << 48) - 10, 1, "about the widest gap 6-byte numbers give"},
    };
    for (const auto &c : cases) {
        // top leaves exactly gap packets missing (2 to top - 1) below the range top..top + 2; in
        // the first case the gap of 64771 needs 64770 / 255 = 254 fillers plus its own block, 255
        // in all, so packet 1 is still written.
        const uint64_t top = 1 + c.gap + 1;
        RangeList rl{{{top, top + 2}, {1, 1}}};
        for (size_t sz : {size_t(16), size_t(64), size_t(4096)}) {
            Bytes buf(sz);
            int has_missing = -1;
            uint64_t largest = 0;
            const int n = pf->pf_gen_ack_frame(buf.data(), buf.size(), range_first, range_next, &rl,
                                               100, 0, 0, &has_missing, &largest);
            ASSERT_GT(n, 0) << c.what;
            ASSERT_LE((size_t)n, sz) << c.what;
            ack_info acki;
            ASSERT_EQ(n, pf->pf_parse_ack_frame(buf.data(), n, &acki)) << c.what;
            // Only the 4096-byte buffer holds all the fillers; the smaller buffers write the top
            // range alone.
            const size_t expected = sz >= 4096 ? c.ranges_written : 1;
            ASSERT_EQ(expected, acki.n_ranges) << c.what << ", buffer " << sz;
            // has_missing follows whether the second range was written, not whether any packets
            // are missing.
            EXPECT_EQ(expected > 1, has_missing) << c.what;
            EXPECT_EQ(top + 2, largest);
            EXPECT_EQ(top + 2, acki.ranges[0].high) << c.what;
            EXPECT_EQ(top, acki.ranges[0].low) << c.what;
            if (acki.n_ranges > 1) {
                EXPECT_EQ(1u, acki.ranges[1].high) << c.what;
                EXPECT_EQ(1u, acki.ranges[1].low) << c.what;
            }
        }
    }
}

TEST_F(AckTest, ReaderRefusesImpossibleRanges) {
    const struct {
        Bytes bytes;
        const char *what;
    } cases[] = {
        {B({0x40, 10, 0, 0, 0, 0}), "first range of length 0"},
        {B({0x40, 10, 0, 0, 12, 0}), "first range below packet 0"},
        {B({0x60, 10, 0, 0, 1, 5, 6, 1, 0}), "second range below packet 0"},
        {B({0x60, 10, 0, 0, 1, 5, 3, 4, 0}), "second range runs below 0"},
        {B({0x40, 10, 0, 0, 5, 1, 1, 2, 3, 4}), "timestamps cut short"},
        {B({0x80, 10, 0, 0, 5, 0}), "not an ACK type"},
        {B({0x40, 10, 0, 0, 5}), "no timestamp count"},
    };
    // Every case must be refused with -1.
    for (const auto &c : cases)
        EXPECT_EQ(-1, pf->pf_parse_ack_frame(c.bytes.data(), c.bytes.size(), &acki_)) << c.what;
    // Timestamps are skipped: count 2 is 3 * 2 + 2 bytes.
    Bytes ts = B({0x40, 10, 0, 0, 5, 2, 1, 0, 0, 0, 0, 2, 0, 0});
    EXPECT_EQ((int)ts.size(), pf->pf_parse_ack_frame(ts.data(), ts.size(), &acki_));
}

TEST(AckInfoTest, MergeValidateAndText) {
    // Both sets list their ranges highest first.
    ack_info saved{}, fresh{};
    saved.n_ranges = 2;
    saved.ranges[0] = {50, 60};
    saved.ranges[1] = {10, 20};
    fresh.n_ranges = 2;
    fresh.ranges[0] = {61, 70};
    fresh.ranges[1] = {25, 30};
    fresh.lack_delta = 77;
    // 61-70 touches 50-60 and merges into 50-70, and 25-30 slots between the old ranges, giving
    // three; lack_delta is taken from fresh.
    ASSERT_EQ(0, mpq_merge_acks(&saved, &fresh));
    ASSERT_EQ(3u, saved.n_ranges);
    EXPECT_EQ(70u, saved.ranges[0].high);
    EXPECT_EQ(50u, saved.ranges[0].low);
    EXPECT_EQ(25u, saved.ranges[1].low);
    EXPECT_EQ(10u, saved.ranges[2].low);
    EXPECT_EQ(77u, saved.lack_delta);
    // Returns 0 for ranges that are ordered and neither overlap nor touch.
    EXPECT_EQ(0, mpq_gquic_be_validate_ack_ranges(&saved));

    char text[64];
    mpq_acki2str(&saved, text, sizeof(text));
    EXPECT_STREQ("[70-50][30-25][20-10]", text);
    // 15 bytes hold "[70-50][30-25]" and its NUL but not the third range, so only whole ranges are
    // printed.
    mpq_acki2str(&saved, text, 15);
    EXPECT_STREQ("[70-50][30-25]", text);
    saved.flags |= AI_ECN;
    // Counts print in index order 1, 2, 3, labelled ECT(1), ECT(0) and CE.
    saved.ecn_counts[1] = 1, saved.ecn_counts[2] = 2, saved.ecn_counts[3] = 3;
    mpq_acki2str(&saved, text, sizeof(text));
    EXPECT_STREQ("[70-50][30-25][20-10] ECT(1): 1; ECT(0): 2; CE: 3", text);

    // Lower ECN counts, or no ranges, refuse the merge.
    fresh.flags = AI_ECN;
    EXPECT_EQ(-1, mpq_merge_acks(&saved, &fresh));
    fresh.n_ranges = 0;
    EXPECT_EQ(-1, mpq_merge_acks(&saved, &fresh));

    // A union of more than 256 ranges does not fit.
    ack_info a{}, b{};
    // 400 distinct single packets, 5 apart: no two merge, so the union passes 256 and a is left
    // unchanged.
    a.n_ranges = b.n_ranges = 200;
    for (unsigned i = 0; i < 200; ++i) {
        a.ranges[i] = {10000 - 10 * i, 10000 - 10 * i};
        b.ranges[i] = {10000 - 10 * i - 5, 10000 - 10 * i - 5};
    }
    EXPECT_EQ(-1, mpq_merge_acks(&a, &b));
    EXPECT_EQ(200u, a.n_ranges);

    ack_info bad{};
    bad.n_ranges = 2;
    bad.ranges[0] = {10, 20};
    bad.ranges[1] = {5, 9};  // touches
    EXPECT_EQ(-1, mpq_gquic_be_validate_ack_ranges(&bad));
}

/* Fixed-size frames */

TEST(SmallFramesTest, RoundTripsAndPrefixes) {
    unsigned char buf[64];
    // WINDOW_UPDATE
    for (uint64_t off : {(uint64_t)0, (uint64_t)1, UINT64_MAX}) {
        // Type, 4-byte id and 8-byte offset make 13 bytes; a 12-byte buffer is refused.
        ASSERT_EQ(13, pf->pf_gen_window_update_frame(buf, 13, 0xFFFFFFFF, off));
        uint32_t id;
        uint64_t o;
        ASSERT_EQ(13, pf->pf_parse_window_update_frame(buf, 13, &id, &o));
        EXPECT_EQ(0xFFFFFFFFu, id);
        EXPECT_EQ(off, o);
        expect_prefixes_rejected(Bytes(buf, buf + 13), [](const unsigned char *p, size_t l) {
            uint32_t i;
            uint64_t x;
            return pf->pf_parse_window_update_frame(p, l, &i, &x);
        });
    }
    EXPECT_EQ(-1, pf->pf_gen_window_update_frame(buf, 12, 1, 1));
    // BLOCKED
    ASSERT_EQ(5, pf->pf_gen_blocked_frame(buf, 5, 0x01020304));
    // BLOCKED is type 5 followed by the id big-endian.
    EXPECT_EQ(B({5, 1, 2, 3, 4}), Bytes(buf, buf + 5));
    uint32_t id;
    ASSERT_EQ(5, pf->pf_parse_blocked_frame(buf, 5, &id));
    EXPECT_EQ(0x01020304u, id);
    EXPECT_EQ(-1, pf->pf_parse_blocked_frame(buf, 4, &id));
    // RST_STREAM
    ASSERT_EQ(17, pf->pf_gen_rst_frame(buf, 17, 7, UINT64_MAX - 1, 0xDEADBEEF));
    uint64_t off;
    uint32_t err;
    ASSERT_EQ(17, pf->pf_parse_rst_frame(buf, 17, &id, &off, &err));
    EXPECT_EQ(7u, id);
    EXPECT_EQ(UINT64_MAX - 1, off);
    EXPECT_EQ(0xDEADBEEFu, err);
    EXPECT_EQ(-1, pf->pf_parse_rst_frame(buf, 16, &id, &off, &err));
    EXPECT_EQ(-1, pf->pf_gen_rst_frame(buf, 16, 7, 0, 0));
    // PING with code and sequence
    ASSERT_EQ(5, pf->pf_gen_ping_frame(buf, 5, 1, 258));
    // After type 0x07, code 1 and sequence 258 follow as big-endian 16-bit values.
    EXPECT_EQ(B({0x07, 0x00, 0x01, 0x01, 0x02}), Bytes(buf, buf + 5));
    uint16_t code, seq;
    ASSERT_EQ(5, pf->pf_parse_ping_frame(buf, 5, &code, &seq));
    EXPECT_EQ(1, code);
    EXPECT_EQ(258, seq);
    EXPECT_EQ(-1, pf->pf_parse_ping_frame(buf, 4, &code, &seq));
    EXPECT_EQ(-1, pf->pf_gen_ping_frame(buf, 4, 1, 1));
}

TEST(SmallFramesTest, StopWaitingAcrossPacketNumberLengths) {
    unsigned char buf[16];
    const struct {
        packno_bits bits;
        uint64_t cur, least;
        int ok;
    } cases[] = {
        {GQUIC_PACKNO_LEN_1, 300, 100, 1},
        {GQUIC_PACKNO_LEN_1, 300, 44, 0},
        {GQUIC_PACKNO_LEN_2, 70000, 5000, 1},
        {GQUIC_PACKNO_LEN_4, 1ull << 40, (1ull << 40) - 0xFFFFFFFF, 1},
        {GQUIC_PACKNO_LEN_6, 1ull << 47, 1, 1},
        {GQUIC_PACKNO_LEN_1, 5, 6, 0},
    };
    for (const auto &c : cases) {
        // The frame stores cur - least in the packet-number length: 300 - 44 = 256 does not fit
        // one byte while 300 - 100 = 200 does, and a least above cur is refused.
        int n = pf->pf_gen_stop_waiting_frame(buf, sizeof(buf), c.cur, c.bits, c.least);
        if (!c.ok) {
            EXPECT_EQ(-1, n);
            continue;
        }
        // One type byte plus the packet-number length.
        const int len = 1 + (int)mpq_gquic_packno_bits2len(c.bits);
        ASSERT_EQ(len, n);
        uint64_t least;
        ASSERT_EQ(len, pf->pf_parse_stop_waiting_frame(buf, n, c.cur, c.bits, &least));
        EXPECT_EQ(c.least, least);
        EXPECT_EQ(len, pf->pf_skip_stop_waiting_frame(n, c.bits));
        EXPECT_EQ(-1, pf->pf_skip_stop_waiting_frame(n - 1, c.bits));
        EXPECT_EQ(-1, pf->pf_parse_stop_waiting_frame(buf, n - 1, c.cur, c.bits, &least));
    }
    // A difference larger than the packet number itself.
    unsigned char sw[] = {0x06, 0xFF};
    uint64_t least;
    EXPECT_EQ(-1, pf->pf_parse_stop_waiting_frame(sw, 2, 10, GQUIC_PACKNO_LEN_1, &least));
}

TEST(SmallFramesTest, CloseAndGoaway) {
    unsigned char buf[64];
    // 7 fixed bytes plus the 5-byte reason.
    EXPECT_EQ(12u, pf->pf_connect_close_frame_size(5));
    ASSERT_EQ(12, pf->pf_gen_connect_close_frame(buf, 12, 0x10, "abcde", 5));
    uint32_t err;
    uint16_t rlen;
    uint8_t roff;
    ASSERT_EQ(12, pf->pf_parse_connect_close_frame(buf, 12, &err, &rlen, &roff));
    EXPECT_EQ(0x10u, err);
    EXPECT_EQ(5, rlen);
    EXPECT_EQ(0, memcmp(buf + roff, "abcde", 5));
    // -2 when the buffer cuts into the reason, -1 when it cuts into the fixed fields.
    EXPECT_EQ(-2, pf->pf_parse_connect_close_frame(buf, 11, &err, &rlen, &roff));
    EXPECT_EQ(-1, pf->pf_parse_connect_close_frame(buf, 6, &err, &rlen, &roff));
    EXPECT_EQ(-1, pf->pf_gen_connect_close_frame(buf, 11, 0x10, "abcde", 5));

    // 11 fixed bytes plus "bye"; the same -2/-1 split appears at 13 and 10 bytes, and no reason
    // gives 11.
    ASSERT_EQ(14, pf->pf_gen_goaway_frame(buf, 14, 9, 77, "bye", 3));
    uint32_t last;
    const char *reason;
    ASSERT_EQ(14, pf->pf_parse_goaway_frame(buf, 14, &err, &last, &rlen, &reason));
    EXPECT_EQ(9u, err);
    EXPECT_EQ(77u, last);
    EXPECT_EQ(std::string("bye"), std::string(reason, rlen));
    EXPECT_EQ(-2, pf->pf_parse_goaway_frame(buf, 13, &err, &last, &rlen, &reason));
    EXPECT_EQ(-1, pf->pf_parse_goaway_frame(buf, 10, &err, &last, &rlen, &reason));
    ASSERT_EQ(11, pf->pf_gen_goaway_frame(buf, 11, 9, 77, nullptr, 0));
    EXPECT_EQ(11, pf->pf_parse_goaway_frame(buf, 11, &err, &last, &rlen, &reason));
}

TEST(SmallFramesTest, PublicResetAndHandshakeDone) {
    mpq_cid cid{};
    cid.len = 8;
    memcpy(cid.idbuf, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    unsigned char buf[40];
    // 33 bytes, with the tag PRST at offset 9, RNON at 17 and the cid's 8 bytes at 25; a 32-byte
    // buffer is too small.
    ASSERT_EQ(33, pf->pf_generate_simple_prst(&cid, buf, sizeof(buf)));
    EXPECT_EQ(0x0A, buf[0]);
    EXPECT_EQ(0, memcmp(buf + 9, "PRST", 4));
    EXPECT_EQ(0, memcmp(buf + 17, "RNON", 4));
    EXPECT_EQ(B({1, 2, 3, 4, 5, 6, 7, 8}), Bytes(buf + 25, buf + 33));
    EXPECT_EQ(-1, pf->pf_generate_simple_prst(&cid, buf, 32));
    // This table has no HANDSHAKE_DONE or CRYPTO support: writer and reader give -1, the size is 0
    // and the header-size function is null.
    EXPECT_EQ(-1, pf->pf_gen_handshake_done_frame(buf, sizeof(buf)));
    EXPECT_EQ(-1, pf->pf_parse_handshake_done_frame(buf, sizeof(buf)));
    EXPECT_EQ(0u, pf->pf_handshake_done_frame_size());
    EXPECT_EQ(nullptr, pf->pf_calc_crypto_frame_header_sz);
}

/* Multipath frames */

TEST(PathFramesTest, ClosePathSentFormIsReadBack) {
    unsigned char buf[8];
    ASSERT_EQ(5, pf->pf_gen_close_path_frame(buf, sizeof(buf), 5));
    // The writer sends the type, the path id and three zero bytes.
    EXPECT_EQ(B({0x11, 0x05, 0x00, 0x00, 0x00}), Bytes(buf, buf + 5));
    uint8_t path = 0;
    ASSERT_EQ(5, pf->pf_parse_close_path_frame(buf, 5, &path));
    EXPECT_EQ(5, path);
    EXPECT_EQ(-1, pf->pf_gen_close_path_frame(buf, 4, 5));
    expect_prefixes_rejected(Bytes(buf, buf + 5), [](const unsigned char *p, size_t l) {
        uint8_t x;
        return pf->pf_parse_close_path_frame(p, l, &x);
    });
}

TEST(PathFramesTest, ClosePathBodies) {
    const struct {
        Bytes bytes;
        int expected;
        const char *what;
    } cases[] = {
        {B({0x11, 3, 0x01, 0}), 4, "range count 0: nothing follows"},
        // Bit 0x01 both announces the count and is part of the range-length code.
        {B({0x11, 3, 0x01, 2, 9, 0, 4, 3, 0, 2}), 10,
         "count 2: largest, first, one gap and length"},
        {B({0x11, 3, 0x01, 2, 9, 0, 4, 3, 0}), -1, "count 2, last length cut"},
        {B({0x11, 3, 0x0C, 0, 0, 0, 0, 0, 0, 1}), 10, "6-byte largest, 1-byte first length"},
        {B({0x11, 3, 0x0C, 0, 0, 0, 0, 0, 0}), -1, "6-byte largest, first length missing"},
        {B({0x11, 3, 0x0D, 0, 0xEE}), 4, "count 0 ends the body"},
        {B({0x11, 32, 0x00, 0, 0}), -1, "path id out of range"},
        {B({0x11, 3, 0x01}), -1, "count missing"},
    };
    // A count of 0 ends the body right after it, and path ids above 31 are refused.
    for (const auto &c : cases) {
        uint8_t path;
        EXPECT_EQ(c.expected, pf->pf_parse_close_path_frame(c.bytes.data(), c.bytes.size(), &path))
            << c.what;
    }
}

TEST(PathFramesTest, PathsRoundTripAndLimits) {
    paths_info in{}, out{};
    in.max_paths = 8;
    in.n_paths = 3;
    in.paths[0] = {0, 1500};
    in.paths[1] = {1, 0};
    in.paths[2] = {3, 123456};
    unsigned char buf[32];
    ASSERT_EQ(12, pf->pf_gen_paths_frame(buf, sizeof(buf), &in));
    // 0x12, max 8, count 3, then for each path an id byte and a 2-byte ufloat16 RTT (1500 is
    // 0x05DC): 3 + 3 * 3 = 12 bytes.
    EXPECT_EQ(B({0x12, 8, 3, 0, 0x05, 0xDC}), Bytes(buf, buf + 6));
    ASSERT_EQ(12, pf->pf_parse_paths_frame(buf, 12, &out));
    EXPECT_EQ(3, out.n_paths);
    EXPECT_EQ(8, out.max_paths);
    EXPECT_EQ(3, out.paths[2].path_id);
    // The RTT comes back through ufloat16, rounded down.
    EXPECT_EQ(mpq_ufloat16_decode(mpq_ufloat16_encode(123456)), out.paths[2].rtt);
    expect_prefixes_rejected(Bytes(buf, buf + 12), [](const unsigned char *p, size_t l) {
        paths_info x;
        return pf->pf_parse_paths_frame(p, l, &x);
    });
    EXPECT_EQ(-1, pf->pf_gen_paths_frame(buf, 11, &in));
    unsigned char too_many[] = {0x12, 2, 3, 0, 0, 0, 1, 0, 0, 2, 0, 0};
    // Three paths against a max_paths of 2 are refused.
    EXPECT_EQ(-1, pf->pf_parse_paths_frame(too_many, sizeof(too_many), &out));
}

TEST(PathFramesTest, PathInfoIsTheGobTypeAndValue) {
    path_info pi{1, 2, "10.0.0.2:5000", "en0"};
    unsigned char buf[256];
    int n = pf->pf_gen_path_info_frame(buf, sizeof(buf), &pi);
    ASSERT_GT(n, 0);
    // The body is a gob type-definition message whose first byte 0x49 counts the 73 bytes after
    // it, followed by a value message with its own one-byte length.
    Bytes def = B({0x13, 0x49, 0xFF, 0x85, 0x03, 0x01, 0x01, 0x0D});
    const std::string tail_def = "PathInfoFrame"s + "\x01\xFF\x86\x00\x01\x04"s + "\x01\x06"s +
                                 "PathID" + "\x01\x06\x00"s + "\x01\x08"s + "Priority" +
                                 "\x01\x06\x00"s + "\x01\x09"s + "LocalAddr" + "\x01\x0C\x00"s +
                                 "\x01\x03"s + "NIC" + "\x01\x0C\x00"s + "\x00\x00"s;
    def.insert(def.end(), tail_def.begin(), tail_def.end());
    ASSERT_EQ(1u + 74, def.size());
    const std::string value =
        "\xFF\x86\x01\x01\x01\x02\x01\x0D"s + "10.0.0.2:5000" + "\x01\x03"s + "en0" + "\x00"s;
    Bytes expected = def;
    expected.push_back((unsigned char)value.size());
    expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_EQ(expected, Bytes(buf, buf + n));
    // One byte short anywhere gives -1.
    for (int sz = 0; sz < n; ++sz) EXPECT_EQ(-1, pf->pf_gen_path_info_frame(buf, sz, &pi)) << sz;
    // A value message of 128 bytes or more does not fit its one-byte length.
    std::string long_addr(120, 'a');
    path_info big{1, 2, long_addr.c_str(), "en0"};
    EXPECT_EQ(-1, pf->pf_gen_path_info_frame(buf, sizeof(buf), &big));
    // The reader returns 1 for the whole frame and -1 for no bytes.
    EXPECT_EQ(1, pf->pf_parse_path_info_frame(buf, n, &pi));
    EXPECT_EQ(-1, pf->pf_parse_path_info_frame(buf, 0, &pi));
}

/* DATAGRAM */

TEST(DatagramFrameTest, ExampleBytes) {
    datagram_header dh{};
    dh.FlowID = 300;
    dh.Seq = 7;
    dh.HasAck = 1;
    dh.MoreFragments = 1;
    dh.HasLength = 1;
    unsigned char buf[128];
    ASSERT_EQ(12, pf->pf_gen_datagram_frame(buf, sizeof(buf), 100, &dh));
    // 0x37 is 0x30 with HasLength 0x01, MoreFragments 0x02 and HasAck 0x04, the same bits the
    // flags loop uses; the length 0x006D = 109 counts the 9 header bytes after it plus 100 data
    // bytes; flow id 300 takes 3 bytes and sequence 7 takes 4.
    EXPECT_EQ(B({0x37, 0x00, 0x6D, 0x00, 0x01, 0x2C, 0, 0, 0, 7, 0, 0}), Bytes(buf, buf + 12));
    // Frame size is the 12-byte header plus the data.
    EXPECT_EQ(112u, pf->pf_datagram_frame_size(&dh, 100));
    // Zero data is refused, and so is an 11-byte buffer.
    EXPECT_EQ(-1, pf->pf_gen_datagram_frame(buf, sizeof(buf), 0, &dh));
    EXPECT_EQ(-1, pf->pf_gen_datagram_frame(buf, 11, 100, &dh));
}

TEST(DatagramFrameTest, RoundTripEveryFlagCombination) {
    for (unsigned flags = 0; flags < 16; ++flags) {
        datagram_header dh{};
        // Each of the four flag bits is toggled, with every field at its largest value.
        dh.HasLength = flags & 1;
        dh.MoreFragments = (flags >> 1) & 1;
        dh.HasAck = (flags >> 2) & 1;
        dh.HasTrailer = (flags >> 3) & 1;
        dh.FlowID = 0xFFFFFF;
        dh.Seq = 0xFFFFFFFF;
        dh.FragOffset = 0xFFFF;
        dh.Trailer = dh.HasTrailer ? 0xA5A5A5A5 : 0;
        const size_t data_len = 33;
        unsigned char buf[128];
        int hdr = pf->pf_gen_datagram_frame(buf, sizeof(buf), data_len, &dh);
        ASSERT_GT(hdr, 0);
        const size_t frame_len = pf->pf_datagram_frame_size(&dh, data_len);
        ASSERT_EQ(frame_len, hdr + data_len);
        memset(buf + hdr, 0x5C, data_len);
        // A PING type byte after the frame: with a length field the reader must stop before it.
        buf[frame_len] = 0x07;  // a following frame when there is a length
        datagram_header got;
        const unsigned char *data;
        size_t data_sz;
        // Without a length field the data runs to the end, so the reader gets exactly the frame.
        const size_t avail = dh.HasLength ? frame_len + 1 : frame_len;
        ASSERT_EQ((int)frame_len, pf->pf_parse_datagram_frame(buf, avail, &got, &data, &data_sz))
            << flags;
        EXPECT_EQ(std::make_tuple(dh.FlowID, dh.Seq, dh.HasAck, dh.HasTrailer, dh.Trailer,
                                  dh.MoreFragments, dh.FragOffset, dh.HasLength),
                  std::make_tuple(got.FlowID, got.Seq, got.HasAck, got.HasTrailer, got.Trailer,
                                  got.MoreFragments, got.FragOffset, got.HasLength))
            << flags;
        EXPECT_EQ(data_len, data_sz);
        EXPECT_EQ(buf + hdr, data);
        // Shorter than its header (or than its stated length): refused.
        const size_t min_len = dh.HasLength ? frame_len : (size_t)hdr;
        for (size_t l = 0; l < min_len; ++l)
            EXPECT_EQ(-1, pf->pf_parse_datagram_frame(buf, l, &got, &data, &data_sz))
                << flags << " " << l;
    }
    // A stated length below the fixed fields.
    unsigned char short_len[] = {0x31, 0x00, 0x08, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    datagram_header got;
    const unsigned char *data;
    size_t data_sz;
    EXPECT_EQ(-1, pf->pf_parse_datagram_frame(short_len, sizeof(short_len), &got, &data, &data_sz));
}

}  // namespace
