/*
 * Exercises the Q050 table and its long-header functions: the frame type map, the long writer's
 * exact bytes, sizes and refusals, the table's choice between long and short forms,
 * writer-to-reader round trips through the begin step, version negotiation and retry, malformed
 * headers, and CRYPTO frames written and read back. PacketOut adds PO_LONGHEAD to whatever flags
 * it gets and keeps 32 bytes that serve as nonce or token through po_nonce. Received runs the
 * long-header begin step when built and keeps its result, and Source feeds bytes to the CRYPTO
 * writer.
 */
#include "mpq/wire/mpq_parse_q050.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/src/mpq/wire_bytes.h"
#include "mpq/wire/mpq_cid.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q050;

// Single bytes map as 0x00 padding, 0x06 STOP_WAITING, 0x07 PING, 0x08 CRYPTO, 0x40 to 0x7F ACK
// and 0x80 to 0xFF STREAM; the sampled bytes between, such as 0x09, 0x11 and 0x3F, are invalid.
TEST(Q050Test, FrameTypeMap) {
    const struct {
        unsigned byte;
        quic_frame_type type;
    } cases[] = {
        {0x00, QUIC_FRAME_PADDING}, {0x06, QUIC_FRAME_STOP_WAITING}, {0x07, QUIC_FRAME_PING},
        {0x08, QUIC_FRAME_CRYPTO},  {0x09, QUIC_FRAME_INVALID},      {0x11, QUIC_FRAME_INVALID},
        {0x13, QUIC_FRAME_INVALID}, {0x30, QUIC_FRAME_INVALID},      {0x3F, QUIC_FRAME_INVALID},
        {0x40, QUIC_FRAME_ACK},     {0x7F, QUIC_FRAME_ACK},          {0x80, QUIC_FRAME_STREAM},
        {0xFF, QUIC_FRAME_STREAM},
    };
    for (const auto &c : cases) {
        const unsigned char b = (unsigned char)c.byte;
        EXPECT_EQ(c.type, pf->pf_parse_frame_type(&b, 1)) << std::hex << c.byte;
    }
    // An empty buffer classifies as invalid too.
    EXPECT_EQ(QUIC_FRAME_INVALID, pf->pf_parse_frame_type(nullptr, 0));
}

struct PacketOut {
    // Each packet is long until a test clears PO_LONGHEAD; data size defaults to 20, and the extra
    // bytes count up from 0x60 so a token or nonce can be picked out of the output.
    PacketOut(uint32_t flags, uint64_t packno, unsigned header_type, uint16_t data_sz = 20) {
        memset(&po, 0, sizeof(po));
        po.po_flags = flags | PO_LONGHEAD;
        po.po_packno = packno;
        po.po_header_type = (uint8_t)header_type;
        po.po_data_sz = data_sz;
        memcpy(po.po_ver_tag, "Q050", 4);
        for (int i = 0; i < 32; ++i) extra[i] = (unsigned char)(0x60 + i);
    }
    mpq_packet_out po;
    unsigned char extra[32];  // nonce or token
};

TEST(Q050Test, LongHeaderBytes) {
    const mpq_cid cid = make_cid();
    unsigned char buf[128];

    // Client initial, 2-byte number, 20 bytes of data: remaining 2 + 20 + 16.
    PacketOut init(1u << PO_BITS_SHIFT, 0x0102, HETY_INITIAL);
    // 0xC1 is initial code 0 with length code 1; after the tag come destination length 8 and kCid,
    // an empty source CID, a zero token length, 38 as the two-byte integer 0x40 then 38, and the
    // number 0x0102.
    const Bytes want_init =
        cat({{0xC1, 'Q', '0', '5', '0', 8}, kCid, {0, /* token */ 0, 0x40, 38, 0x01, 0x02}});
    ASSERT_EQ((int)want_init.size(), mpq_Q050_gen_long_header(&cid, &init.po, 0, buf, sizeof(buf)));
    EXPECT_EQ(want_init, Bytes(buf, buf + want_init.size()));
    // 41 + CID + number length + 1 for initial packets, less 32 without a nonce.
    EXPECT_EQ(41u + 8 + 2 + 1 - 32, mpq_Q050_long_header_size(&init.po, 8));

    // Client handshake: no token length.
    PacketOut hsk(0, 5, HETY_HANDSHAKE);
    // Code 0 gives one number byte, so the remaining length is 1 + 20 + 16 = 37.
    const Bytes want_hsk = cat({{0xE0, 'Q', '0', '5', '0', 8}, kCid, {0, 0x40, 37, 5}});
    ASSERT_EQ((int)want_hsk.size(), mpq_Q050_gen_long_header(&cid, &hsk.po, 0, buf, sizeof(buf)));
    EXPECT_EQ(want_hsk, Bytes(buf, buf + want_hsk.size()));

    // Server 0-RTT with nonce: empty destination, source CID, nonce counted in
    // the remaining length.
    PacketOut zrtt(PO_HAS_NONCE | 3u << PO_BITS_SHIFT, 9, HETY_0RTT);
    zrtt.po.po_nonce = zrtt.extra;
    // From the server the destination CID is empty and the source is kCid; the remaining length 72
    // counts the nonce, written after the four-byte number, so 21 header bytes plus 32 give 53,
    // the same as 41 + 8 + 4.
    const Bytes head =
        cat({{0xD3, 'Q', '0', '5', '0', 0, 8}, kCid, {0x40, 4 + 20 + 16 + 32}, {0, 0, 0, 9}});
    ASSERT_EQ((int)head.size() + 32, mpq_Q050_gen_long_header(&cid, &zrtt.po, 1, buf, sizeof(buf)));
    EXPECT_EQ(head, Bytes(buf, buf + head.size()));
    EXPECT_EQ(0, memcmp(buf + head.size(), zrtt.extra, 32));
    EXPECT_EQ(41u + 8 + 4, mpq_Q050_long_header_size(&zrtt.po, 8));

    // Initial with a token from po_nonce.
    PacketOut tok(0, 1, HETY_INITIAL);
    tok.po.po_token_len = 3;
    tok.po.po_nonce = tok.extra;
    // 22 bytes: first byte, tag and destination length (6), the CID (8), source length 0, token
    // length 3 at offset 15 and its three bytes, two bytes of remaining length and one number
    // byte.
    ASSERT_EQ(22, mpq_Q050_gen_long_header(&cid, &tok.po, 0, buf, sizeof(buf)));
    EXPECT_EQ(Bytes({3, 0x60, 0x61, 0x62}), Bytes(buf + 15, buf + 19));
}

TEST(Q050Test, LongHeaderWriterRefusals) {
    const mpq_cid cid = make_cid();
    unsigned char buf[128];
    // Each refusal sets EINVAL. A code-0 handshake header takes 6 + 8 + 1 + 2 + 1 = 18 bytes, so
    // 17 is short; data of 0x4000 - 17 makes the remaining length 1 + data + 16 reach 0x4000, past
    // the two-byte integer's 0x3FFF.
    const struct {
        PacketOut p;
        size_t bufsz;
        const char *why;
    } cases[] = {
        {PacketOut(0, 1, HETY_HANDSHAKE), 17, "buffer one byte short"},
        {PacketOut(0, 1, HETY_NOT_SET), sizeof(buf), "no type bits"},
        {PacketOut(0, 1, HETY_HANDSHAKE, 0x4000 - 17), sizeof(buf), "remaining length 0x4000"},
        {PacketOut(PO_HAS_NONCE, 1, HETY_HANDSHAKE), sizeof(buf), "nonce flag without nonce"},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, mpq_Q050_gen_long_header(&cid, &c.p.po, 0, buf, c.bufsz)) << c.why;
        EXPECT_EQ(EINVAL, errno) << c.why;
    }
    // One data byte fewer gives a remaining length of 0x3FFF, which still fits.
    PacketOut largest(0, 1, HETY_HANDSHAKE, 0x4000 - 18);
    EXPECT_EQ(18, mpq_Q050_gen_long_header(&cid, &largest.po, 0, buf, sizeof(buf)));
}

TEST(Q050Test, TableWritesTheFormTheFlagsAskAndSizesIt) {
    const mpq_cid cid = make_cid();
    unsigned char buf[128];
    PacketOut lng(1u << PO_BITS_SHIFT, 1, HETY_HANDSHAKE, 100);
    // Code 1 handshake: 6 + 8 + 1 + 2 + 2 = 19; the packet size adds 16 beyond the header and 100
    // data bytes.
    EXPECT_EQ(19, pf->pf_gen_reg_pkt_header(&cid, &lng.po, buf, sizeof(buf)));
    EXPECT_EQ(19u + 100 + 16, pf->pf_packout_size(nullptr, &lng.po));
    // The largest long header of the flags: an initial packet.
    EXPECT_EQ(20u, pf->pf_packout_max_header_size(nullptr, lng.po.po_flags));

    PacketOut shrt(1u << PO_BITS_SHIFT, 0x1234, HETY_NOT_SET, 100);
    // Clearing PO_LONGHEAD selects the short form: 0x41, the CID and two number bytes, 11 in all.
    shrt.po.po_flags &= ~PO_LONGHEAD;
    EXPECT_EQ(11, pf->pf_gen_reg_pkt_header(&cid, &shrt.po, buf, sizeof(buf)));
    EXPECT_EQ(cat({{0x41}, kCid, {0x12, 0x34}}), Bytes(buf, buf + 11));
    EXPECT_EQ(11u + 100 + 16, pf->pf_packout_size(nullptr, &shrt.po));
}

// A datagram of one packet written by `writer_is_server` and read by the
// other side.
struct Received {
    Bytes data;
    mpq_packet_in pi;
    packin_parse_state st;
    int rc;
    // The reader expects 8-byte destination CIDs; pi_data points into data, which this object
    // holds.
    Received(Bytes bytes, int reader_is_server) : data(std::move(bytes)) {
        memset(&pi, 0, sizeof(pi));
        pi.pi_data = data.data();
        rc = mpq_Q050_parse_packet_in_long_begin(&pi, data.size(), reader_is_server, 8, &st);
    }
};

TEST(Q050Test, LongHeaderRoundTrips) {
    const mpq_cid cid = make_cid();
    const unsigned types[] = {HETY_INITIAL, HETY_HANDSHAKE, HETY_0RTT};
    for (unsigned type : types)
        for (unsigned code = 0; code < 4; ++code)
            for (int writer_is_server = 0; writer_is_server < 2; ++writer_is_server) {
                // A server does not send tokens; a client may.
                PacketOut p(code << PO_BITS_SHIFT, 0x01020304, type, 30);
                // Only a client's initial packet carries a token, five bytes taken from extra.
                if (type == HETY_INITIAL && !writer_is_server) {
                    p.po.po_token_len = 5;
                    p.po.po_nonce = p.extra;
                }
                Bytes dg(128);
                const int n =
                    mpq_Q050_gen_long_header(&cid, &p.po, writer_is_server, dg.data(), dg.size());
                ASSERT_GT(n, 0);
                const size_t packno_len = code + 1;
                // The remaining length covers header, 30 data bytes and 16 more, which fixes where
                // the packet ends.
                const size_t packet_sz = (size_t)n + 30 + 16;
                // Seven trailing bytes stand for a coalesced packet, so the reader has to stop at
                // the stated length rather than the datagram's end.
                dg.resize(packet_sz + 7);  // a coalesced packet follows

                Received r(dg, !writer_is_server);
                ASSERT_EQ(0, r.rc) << type << " " << code << " " << writer_is_server;
                EXPECT_EQ(type, r.pi.pi_header_type);
                // Begin stops before the packet number, so the header size leaves out its code+1
                // bytes and the number stays Q050_NO_PACKNO.
                EXPECT_EQ((size_t)n - packno_len, r.pi.pi_header_sz);
                EXPECT_EQ(packet_sz, r.pi.pi_data_sz);
                EXPECT_EQ(Q050_NO_PACKNO, r.pi.pi_packno);
                EXPECT_EQ(8u, r.pi.pi_cid.len);
                EXPECT_EQ(0, memcmp(r.pi.pi_cid.idbuf, cid.idbuf, 8));
                // A source CID appears only when the server wrote the packet; a client's header
                // carries an empty one.
                EXPECT_EQ(writer_is_server ? 8u : 0u, r.pi.pi_scid_len);
                EXPECT_EQ(nullptr, r.st.pps_p);
            }
}

TEST(Q050Test, VersionNegotiationAndRetry) {
    // Version 0 after 0x80 marks version negotiation: the tags after the CIDs belong to the
    // header, which spans the datagram, and the iterator yields Q050, Q046, then 0.
    Received vn(cat({{0x80, 0, 0, 0, 0, 0, 8}, kCid, {'Q', '0', '5', '0', 'Q', '0', '4', '6'}}), 0);
    ASSERT_EQ(0, vn.rc);
    EXPECT_EQ(HETY_VERNEG, vn.pi.pi_header_type);
    EXPECT_EQ(vn.data.size(), vn.pi.pi_header_sz);
    ver_iter vi;
    uint32_t tag;
    ASSERT_EQ(1, mpq_packet_in_ver_first(&vn.pi, &vi, &tag));
    EXPECT_EQ(0, memcmp(&tag, "Q050", 4));
    ASSERT_EQ(1, mpq_packet_in_ver_next(&vi, &tag));
    EXPECT_EQ(0, memcmp(&tag, "Q046", 4));
    EXPECT_EQ(0, mpq_packet_in_ver_next(&vi, &tag));

    // Retry: tag, empty destination, kCid as source, original CID length 8 with a CID, then the
    // token; the header again spans the whole datagram.
    Received retry(cat({{0xF0, 'Q', '0', '5', '0', 0, 8}, kCid, {8}, kCid, {'t', 'o', 'k'}}), 0);
    ASSERT_EQ(0, retry.rc);
    EXPECT_EQ(HETY_RETRY, retry.pi.pi_header_type);
    EXPECT_EQ(retry.data.size(), retry.pi.pi_header_sz);
}

TEST(Q050Test, MalformedLongHeadersAreRefused) {
    const Bytes v = {'Q', '0', '5', '0'};
    const Bytes long41(41, 0xCC);
    // Each case breaks one field: a CID of 41 bytes or one running past the end, a destination CID
    // or token sent to a client, a stated length below 4 or past the data, an unfinished integer,
    // a version list empty or not a multiple of four, a retry lacking its original CID.
    const struct {
        Bytes datagram;
        int reader_is_server;
        const char *why;
    } cases[] = {
        {{0xE0, 'Q', '0', '5', '0'}, 0, "five bytes"},
        {cat({{0x60}, v, {0, 8}, kCid, {0x04, 0, 0, 0, 0}}), 0, "not a long header"},
        {cat({{0xE0}, v, {0, 41}, long41, {0x04, 0, 0, 0, 0}}), 0, "source CID of 41 bytes"},
        {cat({{0xE0}, v, {41}, long41, {0, 0x04, 0, 0, 0, 0}}), 1, "destination CID of 41"},
        {cat({{0xE0}, v, {0, 9}, kCid}), 0, "source CID past the end"},
        {cat({{0xE0}, v, {8}, kCid, {0, 0x04, 0, 0, 0, 0}}), 0, "destination CID to a client"},
        {cat({{0xC0}, v, {0, 8}, kCid, {1, 0x77, 0x04, 0, 0, 0, 0}}), 0, "token to a client"},
        {cat({{0xC0}, v, {8}, kCid, {0, 9, 0x77, 0x04, 0, 0, 0, 0}}), 1, "token past the end"},
        {cat({{0xE0}, v, {0, 8}, kCid, {0x03, 0, 0, 0}}), 0, "length below 4"},
        {cat({{0xE0}, v, {0, 8}, kCid, {0x05, 0, 0, 0, 0}}), 0, "length past the end"},
        {cat({{0xE0}, v, {0, 8}, kCid, {0x40}}), 0, "length integer cut"},
        {cat({{0xE0}, v, {0, 8}, kCid}), 0, "no length"},
        {cat({{0x80, 0, 0, 0, 0, 0, 8}, kCid}), 0, "version negotiation without versions"},
        {cat({{0x80, 0, 0, 0, 0, 0, 8}, kCid, {1, 2, 3, 4, 5, 6}}), 0, "versions not whole"},
        {cat({{0xF0}, v, {0, 8}, kCid, {41}, long41}), 0, "original CID of 41 bytes"},
        {cat({{0xF0}, v, {0, 8}, kCid, {9}, kCid}), 0, "original CID past the end"},
        {cat({{0xF0}, v, {0, 8}, kCid}), 0, "retry without original CID"},
    };
    for (const auto &c : cases) {
        Received r(c.datagram, c.reader_is_server);
        EXPECT_EQ(-1, r.rc) << c.why;
    }
    // Every prefix of a good packet ends inside its stated length.
    const Bytes good = cat({{0xC0}, v, {0, 8}, kCid, {0, 0x05, 1, 2, 3, 4, 5}});
    ASSERT_EQ(0, Received(good, 0).rc);
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(-1, Received(Bytes(good.begin(), good.begin() + n), 0).rc) << n;
}

// Stream stand-in for the CRYPTO writer: hands out its bytes in order.
struct Source {
    std::string bytes;
    size_t off = 0;
    // Copies up to len of what remains and advances off; fin is never set, and once all bytes are
    // handed out it returns 0.
    static size_t read(void *ctx, void *buf, size_t len, int *fin) {
        auto *s = static_cast<Source *>(ctx);
        const size_t n = std::min(len, s->bytes.size() - s->off);
        memcpy(buf, s->bytes.data() + s->off, n);
        s->off += n;
        *fin = 0;
        return n;
    }
};

TEST(Q050Test, CryptoFramesRoundTrip) {
    // A frame is 0x08, offset and length as variable-length integers, then data; the writer fits
    // what data it can and sizes the length for it. A 50-byte buffer leaves 47 after 1 + 1 + 1; 68
    // holds 64 with a two-byte length; at 67 those 64 no longer fit, and 63 with a one-byte length
    // take 66; at 66 only those 63 fit too.
    const struct {
        uint64_t offset;
        size_t size;
        size_t bufsz;
        size_t want_data;
        const char *why;
    } cases[] = {
        {0, 10, 100, 10, "small"},
        {63, 63, 100, 63, "one-byte integers"},
        {64, 64, 100, 64, "two-byte offset and length"},
        {16384, 300, 400, 300, "four-byte offset"},
        {1ull << 30, 5, 100, 5, "eight-byte offset"},
        {0, 100, 50, 47, "cut to the buffer"},
        {0, 100, 68, 64, "cut where the length needs two bytes"},
        {0, 100, 67, 63, "64 bytes would not fit with their two-byte length"},
        {0, 64, 66, 63, "nor here, where 63 fit with a one-byte length"},
    };
    for (const auto &c : cases) {
        Source src{std::string(c.size, 'k')};
        std::vector<unsigned char> buf(c.bufsz);
        const int n = pf->pf_gen_crypto_frame(buf.data(), buf.size(), 0, c.offset, 0, c.size,
                                              Source::read, &src);
        ASSERT_GT(n, 0) << c.why;
        EXPECT_EQ(0x08, buf[0]) << c.why;
        stream_frame sf;
        ASSERT_EQ(n, pf->pf_parse_crypto_frame(buf.data(), (size_t)n, &sf)) << c.why;
        EXPECT_EQ(c.offset, sf.data_frame.df_offset) << c.why;
        EXPECT_EQ(c.want_data, sf.data_frame.df_size) << c.why;
        // The data ends the frame, straight after the length.
        EXPECT_EQ(buf.data() + n - c.want_data, sf.data_frame.df_data) << c.why;
        // The header size is predicted from the full data size, so it is checked only when all the
        // data fit.
        if (c.want_data == c.size) {
            EXPECT_EQ((size_t)n - c.size, pf->pf_calc_crypto_frame_header_sz(c.offset, c.size))
                << c.why;
        }
    }
    Source src{"abc"};
    unsigned char small[3];
    // Three bytes hold only type, offset 0 and a length, leaving no room for data.
    EXPECT_EQ(-1, pf->pf_gen_crypto_frame(small, sizeof(small), 0, 0, 0, 3, Source::read, &src));
}

TEST(Q050Test, CryptoReaderRefusesOtherTypesAndCutFrames) {
    // 0x40 0x40 is the two-byte integer 64, followed by length 3 and "abc".
    const Bytes good = {0x08, 0x40, 0x40, 0x03, 'a', 'b', 'c'};
    stream_frame sf;
    ASSERT_EQ(7, pf->pf_parse_crypto_frame(good.data(), good.size(), &sf));
    EXPECT_EQ(64u, sf.data_frame.df_offset);
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(-1, pf->pf_parse_crypto_frame(good.data(), n, &sf)) << n;
    Bytes other = good;
    // Type 0x06 is not CRYPTO and is refused.
    other[0] = 0x06;
    EXPECT_EQ(-1, pf->pf_parse_crypto_frame(other.data(), other.size(), &sf));
    const Bytes huge = {0x08, 0x00, 0x80, 0x01, 0x00, 0x00};  // 65536-byte length
    EXPECT_EQ(-1, pf->pf_parse_crypto_frame(huge.data(), huge.size(), &sf));
}

}  // namespace
