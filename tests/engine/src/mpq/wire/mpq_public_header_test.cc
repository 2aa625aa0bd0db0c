/*
 * Covers the gQUIC public header: the parse helper runs the begin step and, on success, the
 * finishing step that restores the full packet number. Tests check the fields of good headers;
 * refusal of bad, cut and over-long datagrams; number restoration; the choice of number length and
 * its widening away from all-zero bytes; and headers from mpq_gquic_be_gen_reg_pkt_header that
 * parse back whole. The HeaderRoundTrip fixture supplies a zeroed packet, an 8-byte CID and a
 * nonce.
 */
#include "mpq/wire/mpq_public_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/src/mpq/wire_bytes.h"
#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"

namespace {

const unsigned char kCid[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct Parsed {
    int rc;
    mpq_packet_in pi;
    packin_parse_state st;
};

// largest_recv defaults to 0, so restoring acts as if nothing had arrived; pi_data points into b.
Parsed parse(const Bytes &b, uint64_t largest_recv = 0) {
    Parsed r{};
    r.pi.pi_data = const_cast<unsigned char *>(b.data());
    r.rc = mpq_parse_packet_in_begin(&r.pi, b.size(), 0, 8, &r.st);
    if (r.rc == 0) mpq_gquic_be_parse_packet_in_finish(&r.pi, &r.st, largest_recv);
    return r;
}

const Bytes kCidBytes(kCid, kCid + 8);

// In the first byte 0x08 means a CID, 0x04 a 32-byte nonce, and bits 4 and 5 a number of 1, 2, 4
// or 6 bytes; a path byte precedes the number. So 1 + 8 + 1 + 1 = 11, no CID gives 3, a nonce
// gives 43, path 31 is accepted, and bytes after the number are payload.
TEST(PublicHeaderTest, ParsesRegularHeaders) {
    const struct {
        Bytes bytes;
        unsigned path_id, header_sz;
        uint64_t packno;
        const char *what;
    } cases[] = {
        {cat({{0x08}, kCidBytes, {0x03, 0x2A}}), 3, 11, 42, "CID, path 3, 1-byte number"},
        {{0x00, 0x00, 0x07}, 0, 3, 7, "no CID"},
        {cat({{0x18}, kCidBytes, {0x1F, 0x01, 0x02}}), 31, 12, 0x102, "last valid path, 2 bytes"},
        {cat({{0x28}, kCidBytes, {0x01, 0, 0, 1, 0}}), 1, 14, 0x100, "4 bytes"},
        {cat({{0x38}, kCidBytes, {0x02, 0, 0, 0, 0, 0, 9}}), 2, 16, 9, "6 bytes"},
        {cat({{0x0C}, kCidBytes, Bytes(32, 0xAB), {0x04, 0x05}}), 4, 43, 5, "nonce"},
        {cat({{0x08}, kCidBytes, {0x00, 0x01, 0xEE, 0xEE}}), 0, 11, 1, "payload follows"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.bytes);
        ASSERT_EQ(0, p.rc) << c.what;
        EXPECT_EQ(c.path_id, p.pi.pi_path_id) << c.what;
        EXPECT_EQ(c.header_sz, p.pi.pi_header_sz) << c.what;
        EXPECT_EQ(c.packno, p.pi.pi_packno) << c.what;
        // The data size is the whole datagram, not just the header.
        EXPECT_EQ(c.bytes.size(), p.pi.pi_data_sz) << c.what;
        EXPECT_TRUE(p.pi.pi_flags & PI_GQUIC);
        // The length code from bits 4 and 5 of the first byte lands in pi_flags.
        EXPECT_EQ((c.bytes[0] >> 4) & 3u, (p.pi.pi_flags & PI_BITS_MASK) >> PI_BITS_SHIFT);
    }
    Parsed p = parse(cat({{0x08}, kCidBytes, {0x03, 0x2A}}));
    EXPECT_TRUE(p.pi.pi_flags & PI_HAS_CID);
    EXPECT_EQ(8, p.pi.pi_cid.len);
    EXPECT_EQ(0, memcmp(p.pi.pi_cid.idbuf, kCid, 8));
}

TEST(PublicHeaderTest, RejectsMalformedHeaders) {
    const struct {
        Bytes bytes;
        const char *what;
    } cases[] = {
        {{}, "empty"},
        {cat({{0x08}, kCidBytes}), "ends after the CID: no path byte"},
        {cat({{0x08}, kCidBytes, {0x03}}), "no packet number"},
        {cat({{0x38}, kCidBytes, {0x03, 0, 0, 0, 0, 0}}), "6-byte number cut short"},
        {cat({{0x09}, kCidBytes, {'Q', '0', '3', '9', 'Q', '0', '4', '3'}}),
         "version negotiation from a server"},
        {cat({{0x09}, kCidBytes, {'Q', '0', '3'}}), "version list not a multiple of 4"},
        {cat({{0x19}, kCidBytes, {'Q', '0', '3', '9'}}), "version with other flag bits"},
        {cat({{0x48}, kCidBytes, {0x00, 0x01}}), "0x40 set"},
        {cat({{0x88}, kCidBytes, {0x00, 0x01}}), "0x80 set"},
        {cat({{0x0C}, kCidBytes, Bytes(31, 0)}), "nonce cut short"},
        {cat({{0x08}, kCidBytes, {0x20, 0x01}}), "path id 32"},
        {cat({{0x08}, kCidBytes, {0xFF, 0x01}}), "path id 255"},
        {{0x08, 1, 2, 3}, "CID cut short"},
    };
    // Refused: headers ending before the path byte or number, cut numbers, CIDs or nonces, path
    // ids of 32 or more, bit 0x40 or 0x80 set, and the 0x09 and 0x19 version forms shown.
    for (const auto &c : cases) EXPECT_EQ(-1, parse(c.bytes).rc) << c.what;
}

TEST(PublicHeaderTest, DatagramSizeLimitIs1370) {
    Bytes b = cat({{0x08}, kCidBytes, {0x03, 0x2A}});
    // 1370 bytes parse; one byte more is refused whatever it holds.
    b.resize(1370, 0);
    EXPECT_EQ(0, parse(b).rc);
    b.push_back(0);
    EXPECT_EQ(-1, parse(b).rc);
}

TEST(PublicHeaderTest, EveryTruncatedHeaderIsRejected) {
    // A 6-byte number, and a nonce with CID and 2-byte number (0x1C); each shorter prefix of
    // either is refused.
    const Bytes full[] = {
        cat({{0x38}, kCidBytes, {0x02, 1, 2, 3, 4, 5, 6}}),
        cat({{0x1C}, kCidBytes, Bytes(32, 7), {0x04, 0x05, 0x06}}),
    };
    for (const auto &b : full) {
        ASSERT_EQ(0, parse(b).rc);
        for (size_t n = 0; n < b.size(); ++n)
            EXPECT_EQ(-1, parse(Bytes(b.begin(), b.begin() + n)).rc) << n;
    }
}

// Numbers the sender truncates come back whole, across the points where the
// truncated value wraps.
TEST(PublicHeaderTest, RestoresFullPacketNumbers) {
    // The result is the value with those low bytes nearest largest + 1: 0x01 after 0xFF gives
    // 0x101, and 0x80 after 0x17F, half a window ahead, resolves upward to 0x180. All-zero bytes
    // give 0 even where 0x100 would be nearest, and 0x9B32 after 0xA82F30EA gives 0xA82F9B32.
    const struct {
        uint64_t truncated;
        unsigned nbytes;
        uint64_t largest;
        uint64_t expected;
        const char *what;
    } cases[] = {
        {0x2A, 1, 0, 0x2A, "nothing received yet"},
        {0x01, 1, 0xFF, 0x101, "1 byte wraps forward"},
        {0x05, 1, 0xFE, 0x105, "1 byte, past the wrap"},
        {0xFF, 1, 0x100, 0xFF, "1 byte, late packet from before the wrap"},
        {0x80, 1, 0x17F, 0x180, "half window ahead"},
        {0x7F, 1, 0x17F, 0x17F, "duplicate of the largest"},
        {0x0001, 2, 0xFFFF, 0x10001, "2 bytes wrap"},
        {0xFFFE, 2, 0x10001, 0xFFFE, "2 bytes, late"},
        {0x00000001, 4, 0xFFFFFFFF, 0x100000001ull, "4 bytes wrap"},
        {0x00000003, 4, 0x2FFFFFFF0ull, 0x300000003ull, "4 bytes, high epoch"},
        {0x000000000001, 6, 0xFFFFFFFFFFFFull, 0x1000000000001ull, "6 bytes wrap"},
        // All-zero bytes mark an unnumbered packet at any length and epoch.
        {0x00, 1, 0, 0, "unnumbered, 1 byte, nothing received"},
        {0x00, 1, 0x81, 0, "unnumbered, 1 byte, where 0x100 would be closest"},
        {0x00, 1, 0x1F0, 0, "unnumbered, 1 byte, later epoch"},
        {0x0000, 2, 0xFFF0, 0, "unnumbered, 2 bytes"},
        {0x00000000, 4, 0xFFFFFFF0ull, 0, "unnumbered, 4 bytes"},
        {0x000000000000, 6, 0xFFFFFFFFFFF0ull, 0, "unnumbered, 6 bytes"},
        {0x9B32, 2, 0xA82F30EAull, 0xA82F9B32ull, "the standard example"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, mpq_restore_packno(c.truncated, c.nbytes, c.largest)) << c.what;
}

// d is four times the larger of packno - least_unacked and in_flight; unlike Q046, one byte holds
// while d is at most 256: 164 - 100 gives 256 and one byte, 165 gives 260 and two; 16384 gives
// 65536 and still two, 16385 four; 2^30 + 1 needs six.
TEST(PublicHeaderTest, CalcPacknoBits) {
    const struct {
        uint64_t packno, least_unacked, in_flight;
        enum packno_bits expected;
    } cases[] = {
        {100, 90, 5, GQUIC_PACKNO_LEN_1},   // d = 40
        {100, 90, 70, GQUIC_PACKNO_LEN_2},  // d = 280
        {164, 100, 0, GQUIC_PACKNO_LEN_1},  // d = 256
        {165, 100, 0, GQUIC_PACKNO_LEN_2},
        {16385, 1, 0, GQUIC_PACKNO_LEN_2},  // d * 4 = 65536
        {16386, 1, 0, GQUIC_PACKNO_LEN_4},
        {(1ull << 30) + 2, 1, 0, GQUIC_PACKNO_LEN_6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, mpq_gquic_calc_packno_bits(c.packno, c.least_unacked, c.in_flight));
    EXPECT_EQ(1u, mpq_gquic_packno_bits2len(GQUIC_PACKNO_LEN_1));
    EXPECT_EQ(6u, mpq_gquic_packno_bits2len(GQUIC_PACKNO_LEN_6));
}

// A numbered packet never goes out as all-zero number bytes.
TEST(PublicHeaderTest, NumberedPacketsAvoidAllZeroBytes) {
    // Where the low bytes at the chosen length are all zero the length grows: 0x100 reads 00 at
    // one byte, so two; 0x30000 is zero at one and two, so four; 0x100000000 needs six. The max
    // caps growth even if zeros remain, and packet 0 keeps one byte.
    const struct {
        enum packno_bits bits, max;
        uint64_t packno;
        enum packno_bits expected;
    } cases[] = {
        {GQUIC_PACKNO_LEN_1, GQUIC_PACKNO_LEN_6, 0x101, GQUIC_PACKNO_LEN_1},
        {GQUIC_PACKNO_LEN_1, GQUIC_PACKNO_LEN_6, 0x100, GQUIC_PACKNO_LEN_2},
        {GQUIC_PACKNO_LEN_1, GQUIC_PACKNO_LEN_6, 0x30000, GQUIC_PACKNO_LEN_4},
        {GQUIC_PACKNO_LEN_2, GQUIC_PACKNO_LEN_6, 0x10000, GQUIC_PACKNO_LEN_4},
        {GQUIC_PACKNO_LEN_1, GQUIC_PACKNO_LEN_6, 0x100000000ull, GQUIC_PACKNO_LEN_6},
        {GQUIC_PACKNO_LEN_1, GQUIC_PACKNO_LEN_2, 0x10000, GQUIC_PACKNO_LEN_2},  // capped
        {GQUIC_PACKNO_LEN_1, GQUIC_PACKNO_LEN_6, 0, GQUIC_PACKNO_LEN_1},  // unnumbered
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, mpq_packno_bits_avoid_zero(c.bits, c.max, c.packno,
                                                         mpq_gquic_packno_bits2len))
            << std::hex << c.packno;
}

class HeaderRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&po_, 0, sizeof(po_));
        memset(&cid_, 0, sizeof(cid_));
        memcpy(cid_.idbuf, kCid, 8);
        cid_.len = 8;
        memset(nonce_, 0x5A, sizeof(nonce_));
    }
    mpq_packet_out po_;
    mpq_cid cid_;
    unsigned char nonce_[32];
};

// The sender picks the length from what is unacknowledged; the receiver,
// whose largest received number lags by at most the packets in flight, gets
// the full number back.
TEST_F(HeaderRoundTrip, WrittenHeadersParseBack) {
    // A fixed seed repeats the same 1800 cases each run.
    std::mt19937_64 rng(7);
    const uint64_t bases[] = {
        1, 200, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFFFFFull - 1000};
    for (uint64_t base : bases)
        for (int i = 0; i < 200; ++i) {
            const uint64_t in_flight = rng() % 3000;
            const uint64_t packno = base + in_flight + rng() % 50;
            // largest_recv trails packno by 1 to in_flight + 1.
            const uint64_t largest_recv = packno - 1 - rng() % (in_flight + 1);
            // Everything through largest_recv counts as acknowledged, so the length rests on the
            // gap to packno or on in_flight.
            const uint64_t least_unacked = largest_recv + 1;
            // The length is chosen, then widened away from all-zero bytes with six as the cap.
            const enum packno_bits bits = mpq_packno_bits_avoid_zero(
                mpq_gquic_calc_packno_bits(packno, least_unacked, in_flight), GQUIC_PACKNO_LEN_6,
                packno, mpq_gquic_packno_bits2len);
            // i covers all four combinations of nonce and CID.
            const bool with_nonce = i % 3 == 0, with_cid = i % 2 == 0;
            po_.po_flags = (uint32_t)bits << PO_BITS_SHIFT | (with_cid ? PO_HAS_CID : 0) |
                           (with_nonce ? PO_HAS_NONCE : 0);
            po_.po_nonce = nonce_;
            po_.po_packno = packno;
            po_.po_path_id = (uint8_t)(i % 32);
            unsigned char buf[64];
            int len = mpq_gquic_be_gen_reg_pkt_header(&cid_, &po_, buf, sizeof(buf));
            ASSERT_EQ((int)mpq_gquic_po_header_sz(po_.po_flags), len);
            Parsed p = parse(Bytes(buf, buf + len), largest_recv);
            ASSERT_EQ(0, p.rc);
            EXPECT_EQ(packno, p.pi.pi_packno) << "base " << base << " bits " << bits;
            EXPECT_EQ(po_.po_path_id, p.pi.pi_path_id);
            EXPECT_EQ(len, p.pi.pi_header_sz);
            // The nonce starts after the first byte and any CID; with no nonce the offset stays 0.
            EXPECT_EQ(with_nonce ? 1 + (with_cid ? 8 : 0) : 0, p.pi.pi_nonce_off);
        }
}

TEST_F(HeaderRoundTrip, ExactBytesAndShortBuffer) {
    // 0x19 is version 0x01, CID 0x08 and length code 1: 1 + 8 + 4 of tag + 1 path + 2 of number =
    // 16.
    po_.po_flags = PO_HAS_CID | PO_VERSION | (uint32_t)GQUIC_PACKNO_LEN_2 << PO_BITS_SHIFT;
    memcpy(po_.po_ver_tag, "\xBC\x02\x00\x00", 4);
    po_.po_packno = 0x1234;
    po_.po_path_id = 0;  // still written
    unsigned char buf[32];
    ASSERT_EQ(16, mpq_gquic_be_gen_reg_pkt_header(&cid_, &po_, buf, sizeof(buf)));
    EXPECT_EQ(Bytes(buf, buf + 16), cat({{0x19}, kCidBytes, {0xBC, 0x02, 0, 0, 0x00, 0x12, 0x34}}));
    errno = 0;
    // 15 bytes, one short, fail with ENOBUFS.
    EXPECT_EQ(-1, mpq_gquic_be_gen_reg_pkt_header(&cid_, &po_, buf, 15));
    EXPECT_EQ(ENOBUFS, errno);
    po_.po_flags = 0;
    // With no flags the header is first byte, path and one number byte, exactly the 3 available.
    EXPECT_EQ(3, mpq_gquic_be_gen_reg_pkt_header(&cid_, &po_, buf, 3));
    po_.po_data_sz = 100;
    po_.po_flags = PO_HAS_CID | PO_HAS_NONCE | (uint32_t)GQUIC_PACKNO_LEN_6 << PO_BITS_SHIFT;
    // Nonce and six-byte number: 1 + 8 + 32 + 1 + 6 = 48; the packet size adds the 100 data bytes
    // and 12.
    EXPECT_EQ(1u + 8 + 32 + 1 + 6, mpq_gquic_packout_header_size(nullptr, po_.po_flags));
    EXPECT_EQ(48u + 100 + 12, mpq_gquic_packout_size(nullptr, &po_));
}

}  // namespace
