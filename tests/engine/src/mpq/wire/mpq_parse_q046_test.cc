/*
 * Checks the Q046 wire table through pf: which table each version selects, the two-bit long-header
 * type codes, packet-number length codes, the short and long header writers with the table's
 * sizing, the slots Q046 leaves stubbed or null, and the step that finishes a received short
 * header. Expected datagrams are built with cat from literal bytes and kCid. PacketOut gives the
 * writers a zeroed packet tagged "Q046", and ShortIn gives the finishing step received bytes whose
 * header size is already set.
 */
#include "mpq/wire/mpq_parse_q046.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/src/mpq/wire_bytes.h"
#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_parse_common.h"
#include "mpq/wire/mpq_version.h"

namespace {

const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q046;

TEST(ParseTablesTest, VersionsPickTheirTable) {
    for (unsigned v = 0; v < N_MPQ_VERSIONS; ++v) {
        // Versions up to and including Q043 share the Q039 table, Q046 has its own, and every
        // later version below N_MPQ_VERSIONS expects the Q050 table; one past the last version has
        // none and yields nullptr.
        const parse_funcs *want = v <= MPQ_VER_Q043   ? &mpq_parse_funcs_gquic_Q039
                                  : v == MPQ_VER_Q046 ? &mpq_parse_funcs_gquic_Q046
                                                      : &mpq_parse_funcs_gquic_Q050;
        EXPECT_EQ(want, mpq_parse_funcs_for_version(v)) << v;
    }
    EXPECT_EQ(nullptr, mpq_parse_funcs_for_version(N_MPQ_VERSIONS));
}

TEST(Q046Test, LongHeaderTypesMapToTypeBitsAndBack) {
    const struct {
        unsigned type;
        int bits;
    } cases[] = {{HETY_INITIAL, 0}, {HETY_0RTT, 1},     {HETY_HANDSHAKE, 2},
                 {HETY_RETRY, 3},   {HETY_NOT_SET, -1}, {HETY_VERNEG, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.bits, mpq_hety2bits(c.type)) << c.type;
        if (c.bits >= 0) {
            EXPECT_EQ(c.type, mpq_bits2hety((unsigned)c.bits));
        }
    }
}

// The labels give d, four times the distance: code 0 (one byte) holds only while d stays below
// 256, so 63 gives 252 but 64 gives 256 and needs code 1, and likewise at 0x10000 and 0x1000000.
// The distance runs from least_unacked, or is in_flight when larger: 1000 less 990 gives d 40, but
// 64 in flight gives d 256. A least_unacked above packno does not wrap into a huge distance.
TEST(Q046Test, PacketNumberCodeGrowsWithTheDistance) {
    const struct {
        uint64_t packno, least_unacked, in_flight;
        unsigned code;
        const char *why;
    } cases[] = {
        {63, 0, 0, 0, "d = 252"},
        {64, 0, 0, 1, "d = 256 takes two bytes"},
        {16383, 0, 0, 1, "d = 0xFFFC"},
        {16384, 0, 0, 2, "d = 0x10000"},
        {4194303, 0, 0, 2, "d = 0xFFFFFC"},
        {4194304, 0, 0, 3, "d = 0x1000000"},
        {1000, 990, 0, 0, "distance from the least unacknowledged"},
        {1000, 990, 64, 1, "packets in flight when larger"},
        {5, 10, 0, 0, "least unacknowledged ahead: no wrap"},
        {UINT64_MAX, 0, 0, 3, "huge distance"},
    };
    for (const auto &c : cases) {
        const packno_bits bits = pf->pf_calc_packno_bits(c.packno, c.least_unacked, c.in_flight);
        EXPECT_EQ(c.code, (unsigned)bits) << c.why;
        // In each case the byte length is the code plus one.
        EXPECT_EQ(c.code + 1, pf->pf_packno_bits2len(bits)) << c.why;
    }
}

// The 32-byte nonce holds 0 to 31 but reaches the packet only when a test points po_nonce at it.
struct PacketOut {
    PacketOut(uint32_t flags, uint64_t packno, unsigned header_type = HETY_NOT_SET) {
        memset(&po, 0, sizeof(po));
        po.po_flags = flags;
        po.po_packno = packno;
        po.po_header_type = (uint8_t)header_type;
        memcpy(po.po_ver_tag, "Q046", 4);
        for (int i = 0; i < 32; ++i) nonce[i] = (unsigned char)i;
    }
    mpq_packet_out po;
    unsigned char nonce[32];
};

TEST(Q046Test, ShortHeaders) {
    const mpq_cid cid = make_cid();
    const struct {
        unsigned code;
        uint64_t packno;
        int is_server;
        Bytes want;
    } cases[] = {
        {1, 0x1234, 0, cat({{0x41}, kCid, {0x12, 0x34}})},
        {0, 0x1234, 0, cat({{0x40}, kCid, {0x34}})},
        {2, 0xABCDEF, 0, cat({{0x42}, kCid, {0xAB, 0xCD, 0xEF}})},
        {3, 0x1122334455ull, 0, cat({{0x43}, kCid, {0x22, 0x33, 0x44, 0x55}})},
        {1, 0x1234, 1, {0x41, 0x12, 0x34}},
    };
    for (const auto &c : cases) {
        // PO_HAS_CID is set in every case, yet the server case expects no CID: the header is 0x40
        // plus the code, the CID only when a client writes, then the low code+1 bytes of the
        // number, so 0x1122334455 at code 3 gives 22 33 44 55.
        PacketOut p(c.code << PO_BITS_SHIFT | PO_HAS_CID, c.packno);
        unsigned char buf[64];
        ASSERT_EQ((int)c.want.size(),
                  mpq_Q046_gen_short_header(&cid, &p.po, c.is_server, buf, sizeof(buf)));
        EXPECT_EQ(c.want, Bytes(buf, buf + c.want.size()));
        EXPECT_EQ(c.want.size(), mpq_Q046_short_header_size(p.po.po_flags, c.is_server));
        errno = 0;
        // One byte under the header size makes the writer fail with ENOBUFS.
        EXPECT_EQ(-1, mpq_Q046_gen_short_header(&cid, &p.po, c.is_server, buf, c.want.size() - 1));
        EXPECT_EQ(ENOBUFS, errno);
    }
}

TEST(Q046Test, LongHeaders) {
    const mpq_cid cid = make_cid();
    PacketOut client(PO_LONGHEAD | PO_VERSION | PO_HAS_CID, 0x01020304, HETY_HANDSHAKE);
    unsigned char buf[64];
    // No length code is set, yet four number bytes follow: first byte, tag and 0x50 make 6, plus 8
    // of CID and 4 of number gives 18. 0xE3 is 0xC0 with handshake code 2 in bits 4 and 5 and 3 in
    // the low bits.
    const Bytes want = cat({{0xE3, 'Q', '0', '4', '6', 0x50}, kCid, {1, 2, 3, 4}});
    ASSERT_EQ(18, mpq_Q046_gen_long_header(&cid, &client.po, 0, buf, sizeof(buf)));
    EXPECT_EQ(want, Bytes(buf, buf + 18));

    // The server header carries 0-RTT code 1 (0xD3), 0x05 where the client had 0x50, the number 7
    // in four bytes at offset 14, and the 32 nonce bytes after it, 50 in all.
    PacketOut server(PO_LONGHEAD | PO_HAS_NONCE, 7, HETY_0RTT);
    server.po.po_nonce = server.nonce;
    ASSERT_EQ(50, mpq_Q046_gen_long_header(&cid, &server.po, 1, buf, sizeof(buf)));
    EXPECT_EQ(0xD3, buf[0]);
    EXPECT_EQ(0x05, buf[5]);
    EXPECT_EQ(Bytes({0, 0, 0, 7}), Bytes(buf + 14, buf + 18));
    EXPECT_EQ(0, memcmp(buf + 18, server.nonce, 32));

    errno = 0;
    // Unlike the short-header writer, a buffer one byte short here fails with EINVAL.
    EXPECT_EQ(-1, mpq_Q046_gen_long_header(&cid, &server.po, 1, buf, 49));
    EXPECT_EQ(EINVAL, errno);
    PacketOut no_type(PO_LONGHEAD, 1, HETY_NOT_SET);
    EXPECT_EQ(-1, mpq_Q046_gen_long_header(&cid, &no_type.po, 0, buf, sizeof(buf)));
}

TEST(Q046Test, TableWritesTheFormTheFlagsAskAndSizesIt) {
    const mpq_cid cid = make_cid();
    unsigned char buf[64];
    PacketOut lng(PO_LONGHEAD | PO_HAS_CID | 1u << PO_BITS_SHIFT, 9, HETY_INITIAL);
    lng.po.po_data_sz = 100;
    // PO_LONGHEAD routes to the long writer; a packet's size adds 12 bytes beyond the header and
    // its 100 data bytes.
    EXPECT_EQ(18, pf->pf_gen_reg_pkt_header(&cid, &lng.po, buf, sizeof(buf)));
    EXPECT_EQ(0xC3, buf[0]);
    EXPECT_EQ(18u, pf->pf_packout_max_header_size(nullptr, lng.po.po_flags));
    EXPECT_EQ(18u + 100 + 12, pf->pf_packout_size(nullptr, &lng.po));

    PacketOut shrt(PO_HAS_CID | 1u << PO_BITS_SHIFT, 9);
    shrt.po.po_data_sz = 100;
    // Without PO_LONGHEAD the short form is written: 1 + 8 of CID + 2 of number.
    EXPECT_EQ(11, pf->pf_gen_reg_pkt_header(&cid, &shrt.po, buf, sizeof(buf)));
    EXPECT_EQ(0x41, buf[0]);
    EXPECT_EQ(11u, pf->pf_packout_max_header_size(nullptr, shrt.po.po_flags));
    EXPECT_EQ(11u + 100 + 12, pf->pf_packout_size(nullptr, &shrt.po));
}

TEST(Q046Test, SlotsThatDifferFromGquic) {
    unsigned char buf[64];
    const mpq_cid cid = make_cid();
    EXPECT_EQ(-1, pf->pf_generate_simple_prst(&cid, buf, sizeof(buf)));
    EXPECT_EQ(-1, pf->pf_gen_handshake_done_frame(buf, sizeof(buf)));
    EXPECT_EQ(-1, pf->pf_parse_handshake_done_frame(buf, sizeof(buf)));
    EXPECT_EQ(0u, pf->pf_handshake_done_frame_size());
    // The multipath frames are gQUIC's own: this layout reads none of them.
    EXPECT_EQ(nullptr, pf->pf_parse_ping_frame);
    EXPECT_EQ(nullptr, pf->pf_parse_close_path_frame);
    EXPECT_EQ(nullptr, pf->pf_parse_paths_frame);
    EXPECT_EQ(nullptr, pf->pf_parse_path_info_frame);
    EXPECT_EQ(nullptr, pf->pf_parse_datagram_frame);
    EXPECT_EQ(nullptr, pf->pf_calc_crypto_frame_header_sz);
    // Byte 0x11 still classifies as CLOSE_PATH although its parser slot is null.
    const unsigned char close_path = 0x11;
    EXPECT_EQ(QUIC_FRAME_CLOSE_PATH, pf->pf_parse_frame_type(&close_path, 1));
}

// A received short header whose begin step stopped at the packet number.
struct ShortIn {
    // pi_packno starts at 77 so a case can tell when finishing left the number alone; header size
    // 1 covers only the first byte.
    explicit ShortIn(Bytes bytes, uint16_t header_sz) : data(std::move(bytes)) {
        memset(&pi, 0, sizeof(pi));
        pi.pi_data = data.data();
        pi.pi_data_sz = (uint16_t)data.size();
        pi.pi_header_sz = header_sz;
        pi.pi_packno = 77;
    }
    Bytes data;
    mpq_packet_in pi;
};

TEST(Q046Test, FinishReadsAndRestoresTheShortHeaderPacketNumber) {
    const struct {
        Bytes datagram;
        uint64_t largest_recv;
        uint64_t packno;
        uint16_t header_sz;
        const char *why;
    } cases[] = {
        {{0x41, 0x12, 0x34, 0xEE}, 0x1200, 0x1234, 3, "two bytes"},
        {{0x40, 0x02, 0xEE}, 0x12FF, 0x1302, 2, "one byte across a wrap"},
        {{0x40, 0xFE, 0xEE}, 0x1302, 0x12FE, 2, "one byte, late packet before the wrap"},
        {{0x43, 0, 0, 0, 1}, 0, 1, 5, "four bytes"},
        {{0x41, 0x12}, 0, 77, 1, "number runs past the packet: unchanged"},
        {{0xC3, 0x12, 0x34}, 0, 77, 1, "long header: unchanged"},
    };
    // The first byte's low two bits give the number's length; finishing reads that many bytes
    // after the header, restores against largest_recv and grows the header size by them. 0x02
    // after 0x12FF restores to the nearest 0x1302, while 0xFE after 0x1302 gives the late 0x12FE.
    // A number running past the data, or a long-header first byte, leaves both fields unchanged.
    for (const auto &c : cases) {
        ShortIn in(c.datagram, 1);
        pf->pf_parse_packet_in_finish(&in.pi, nullptr, c.largest_recv);
        EXPECT_EQ(c.packno, in.pi.pi_packno) << c.why;
        EXPECT_EQ(c.header_sz, in.pi.pi_header_sz) << c.why;
    }
}

}  // namespace
