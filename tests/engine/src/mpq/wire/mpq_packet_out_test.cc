/*
 * Exercises the packet-out buffer. A fixture creates packets through mpq_packet_out_new with the
 * Q039 parse table and keeps them for TearDown. put writes filler bytes at the end of the data and
 * registers a frame record for them. records walks the record iterator to list each (type, offset,
 * length). The tests check buffer sizing, how records move into blocks, and frame removal (reset
 * streams, regenerated frames, padding) with later bytes and offsets shifted down; they also check
 * FIN rewriting with its debug log, stream acking and frame-type name strings.
 */
#include "mpq/wire/mpq_packet_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_logger.h"
#include "mpq/wire/mpq_frame_types.h"
#include "support/log_capture.h"
#include "mpq/support/mpq_mm.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/wire/mpq_version.h"

namespace {

class PacketOutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mpq_mm_init(&mm_));
        // Zeroing leaves flags and n_unacked at 0; ids 1 to 3 are the ones the elide and log tests
        // name, so stream 1 is streams_[0] and stream 2 is streams_[1].
        memset(streams_, 0, sizeof(streams_));
        for (unsigned i = 0; i < 3; ++i) streams_[i].id = i + 1;
    }
    void TearDown() override {
        // Packets are released through mm_, so they are destroyed before mpq_mm_cleanup.
        for (auto *po : packets_) mpq_packet_out_destroy(po, &mm_, nullptr, nullptr, nullptr);
        mpq_mm_cleanup(&mm_);
    }

    // Defaults give a 1370-byte packet with no nonce, a 2-byte packet number and path_ as its
    // path; only non-null packets are kept for TearDown.
    mpq_packet_out *make(unsigned short max = 1370, const unsigned char *nonce = nullptr) {
        mpq_packet_out *po =
            mpq_packet_out_new(&mm_, nullptr, 1, &mpq_parse_funcs_gquic_Q039, MPQ_VER_DODUZI, 0,
                               GQUIC_PACKNO_LEN_2, nullptr, nonce, &path_, max);
        if (po) packets_.push_back(po);
        return po;
    }

    // Appends a frame of len bytes, all `fill`, with its record.
    void put(mpq_packet_out *po, unsigned type, void *obj, unsigned short len, unsigned char fill) {
        // The bytes are written first and the record is added with the current po_data_sz, so its
        // offset is the frame's start; size and the type bit are advanced only afterwards. STREAM
        // records go through add_stream, which the tests show raising the stream's n_unacked.
        memset(po->po_data + po->po_data_sz, fill, len);
        if (type == QUIC_FRAME_STREAM)
            ASSERT_EQ(0, mpq_packet_out_add_stream(po, mm_.malo.frame_rec_arr, (mpq_stream *)obj,
                                                   type, po->po_data_sz, len));
        else
            ASSERT_EQ(0, mpq_packet_out_add_frame(po, mm_.malo.frame_rec_arr, obj, type,
                                                  po->po_data_sz, len));
        po->po_data_sz += len;
        po->po_frame_types |= 1u << type;
    }

    // Lists records in iterator order, which the tests expect to match offset order.
    std::vector<std::tuple<unsigned, unsigned, unsigned>> records(mpq_packet_out *po) {
        std::vector<std::tuple<unsigned, unsigned, unsigned>> out;
        packet_out_frec_iter it;
        for (frec *f = mpq_pofi_first(&it, po); f; f = mpq_pofi_next(&it))
            out.emplace_back(f->fe_frame_type, f->fe_off, f->fe_len);
        return out;
    }

    std::string data(mpq_packet_out *po) {
        return std::string((const char *)po->po_data, po->po_data_sz);
    }

    mpq_mm mm_;
    int path_;
    mpq_stream streams_[3];
    std::vector<mpq_packet_out *> packets_;
};

TEST_F(PacketOutTest, NewSizesBufferAndCopiesNonce) {
    unsigned char nonce[32];
    memset(nonce, 0x77, sizeof(nonce));
    mpq_packet_out *po = make(1370, nonce);
    ASSERT_NE(nullptr, po);
    // With the 32-byte nonce the header is 1 + 8 + 32 + 1 + 2 = 44 bytes, so the data area is 1370
    // - 44 - 12 = 1314 bytes.
    const unsigned header = 1 + 8 + 32 + 1 + 2;
    EXPECT_EQ(1370 - header - 12, po->po_n_alloc);
    EXPECT_EQ(PO_HAS_CID | PO_HAS_NONCE | PO_LONGHEAD | 1u << PO_BITS_SHIFT, po->po_flags);
    EXPECT_TRUE(po->po_lflags & POL_GQUIC);
    // The nonce is copied: a different pointer holding the same 32 bytes.
    ASSERT_NE(nonce, po->po_nonce);
    EXPECT_EQ(0, memcmp(nonce, po->po_nonce, 32));
    EXPECT_EQ(&path_, po->po_path);
    EXPECT_EQ((size_t)po->po_n_alloc + 32, mpq_packet_out_mem_used(po));

    // errno is cleared so EINVAL must come from this call; max 56 leaves a data area of 0 bytes
    // and fails, while 57 leaves one byte and succeeds.
    errno = 0;
    EXPECT_EQ(nullptr, make(header + 12, nonce));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_NE(nullptr, make(header + 13, nonce));
}

TEST_F(PacketOutTest, RecordsMoveIntoBlocksAndIterateInOrder) {
    mpq_packet_out *po = make();
    put(po, QUIC_FRAME_ACK, nullptr, 7, 'a');
    // A single record is held without PO_FREC_ARRAYS; by the fourth record they live in blocks
    // linked on po_frecs.arr.
    EXPECT_FALSE(po->po_flags & PO_FREC_ARRAYS);
    EXPECT_EQ(1u, records(po).size());
    put(po, QUIC_FRAME_STREAM, &streams_[0], 10, 'b');
    put(po, QUIC_FRAME_PING, nullptr, 5, 'c');
    put(po, QUIC_FRAME_STREAM, &streams_[1], 4, 'd');
    EXPECT_TRUE(po->po_flags & PO_FREC_ARRAYS);
    using R = std::tuple<unsigned, unsigned, unsigned>;
    // Offsets accumulate from the lengths: 0, 0 + 7, 7 + 10, 17 + 5.
    EXPECT_EQ((std::vector<R>{{QUIC_FRAME_ACK, 0, 7},
                              {QUIC_FRAME_STREAM, 7, 10},
                              {QUIC_FRAME_PING, 17, 5},
                              {QUIC_FRAME_STREAM, 22, 4}}),
              records(po));
    unsigned n_blocks = 0;
    frec_arr *arr;
    TAILQ_FOREACH(arr, &po->po_frecs.arr, next_stream_rec_arr)++ n_blocks;
    EXPECT_EQ(2u, n_blocks);
    // Only one STREAM record names streams_[0], so its n_unacked is 1.
    EXPECT_EQ(1u, streams_[0].n_unacked);
    // With blocks in use and no nonce, mem_used is n_alloc plus 128.
    EXPECT_EQ((size_t)po->po_n_alloc + 128, mpq_packet_out_mem_used(po));
}

TEST_F(PacketOutTest, FinishedStreamAndOtherTypesAreNotStreamRecords) {
    mpq_packet_out *po = make();
    // add_stream refuses a finished stream and a non-STREAM type with -1, adds no record and
    // leaves n_unacked alone.
    streams_[0].stream_flags |= STREAM_FINISHED;
    EXPECT_EQ(-1, mpq_packet_out_add_stream(po, mm_.malo.frame_rec_arr, &streams_[0],
                                            QUIC_FRAME_STREAM, 0, 1));
    EXPECT_EQ(-1, mpq_packet_out_add_stream(po, mm_.malo.frame_rec_arr, &streams_[1],
                                            QUIC_FRAME_PING, 0, 1));
    EXPECT_EQ(0u, streams_[0].n_unacked + streams_[1].n_unacked);
    EXPECT_TRUE(records(po).empty());
}

TEST_F(PacketOutTest, ElidingResetStreamMovesLaterFramesDown) {
    mpq_packet_out *po = make();
    put(po, QUIC_FRAME_ACK, nullptr, 3, 'a');
    put(po, QUIC_FRAME_STREAM, &streams_[0], 4, '1');
    put(po, QUIC_FRAME_STREAM, &streams_[1], 2, '2');
    put(po, QUIC_FRAME_STREAM, &streams_[0], 3, '1');
    put(po, QUIC_FRAME_PING, nullptr, 1, 'p');
    // Set so the test can see it cleared once no STREAM frame is left.
    po->po_flags |= PO_STREAM_FULL;

    streams_[0].stream_flags |= STREAM_RST_SENT;
    // None of the streams has id UINT64_MAX, so only streams_[0], which has STREAM_RST_SENT, loses
    // its frames: 4 + 3 = 7 bytes removed and the later bytes moved down. The remaining records
    // sit at offsets 3 and 5, and its n_unacked drops from 2 to 0.
    EXPECT_EQ(7u, mpq_packet_out_elide_reset_stream_frames(po, UINT64_MAX));
    EXPECT_EQ("aaa22p", data(po));
    using R = std::tuple<unsigned, unsigned, unsigned>;
    EXPECT_EQ((std::vector<R>{
                  {QUIC_FRAME_ACK, 0, 3}, {QUIC_FRAME_STREAM, 3, 2}, {QUIC_FRAME_PING, 5, 1}}),
              records(po));
    EXPECT_EQ(0u, streams_[0].n_unacked);
    EXPECT_TRUE(po->po_frame_types & QUIC_FTBIT_STREAM);  // stream 2 is left

    // Passing streams_[1].id removes that stream's 2 bytes although it has no reset flag; with no
    // STREAM frame left, the STREAM bit and PO_STREAM_FULL are cleared.
    EXPECT_EQ(2u, mpq_packet_out_elide_reset_stream_frames(po, streams_[1].id));
    EXPECT_EQ("aaap", data(po));
    EXPECT_FALSE(po->po_frame_types & QUIC_FTBIT_STREAM);
    EXPECT_FALSE(po->po_flags & PO_STREAM_FULL);
}

TEST_F(PacketOutTest, ChopRegenDropsAckAndDatagram) {
    mpq_packet_out *po = make();
    put(po, QUIC_FRAME_ACK, nullptr, 3, 'a');
    put(po, QUIC_FRAME_STREAM, &streams_[0], 4, 's');
    put(po, QUIC_FRAME_DATAGRAM, nullptr, 2, 'd');
    put(po, QUIC_FRAME_PING, nullptr, 1, 'p');
    // regen_sz 3 covers the ACK at the front; chop_regen drops those bytes and also the DATAGRAM
    // frame further in, moves STREAM to 0 and PING to 4, and clears both dropped types' bits.
    po->po_regen_sz = 3;
    mpq_packet_out_chop_regen(po);
    EXPECT_EQ("ssssp", data(po));
    using R = std::tuple<unsigned, unsigned, unsigned>;
    EXPECT_EQ((std::vector<R>{{QUIC_FRAME_STREAM, 0, 4}, {QUIC_FRAME_PING, 4, 1}}), records(po));
    EXPECT_EQ(0, po->po_regen_sz);
    EXPECT_EQ((unsigned)(QUIC_FTBIT_STREAM | QUIC_FTBIT_PING), po->po_frame_types);
}

TEST_F(PacketOutTest, PadOverAndZeroPad) {
    mpq_packet_out *po = make();
    put(po, QUIC_FRAME_ACK, nullptr, 3, 'a');
    put(po, QUIC_FRAME_PING, nullptr, 2, 'p');
    // pad_over with the ACK bit zeroes the ACK's 3 bytes in place, so nothing moves; its record
    // becomes PADDING, regen_sz goes to 0 and the mask keeps only PING, with no PADDING bit.
    po->po_regen_sz = 3;
    mpq_packet_out_pad_over(po, QUIC_FTBIT_ACK);
    EXPECT_EQ(std::string("\0\0\0pp", 5), data(po));
    EXPECT_EQ(0, po->po_regen_sz);
    EXPECT_EQ(QUIC_FRAME_PADDING, std::get<0>(records(po)[0]));
    EXPECT_EQ((unsigned)QUIC_FTBIT_PING, po->po_frame_types);

    // zero_pad fills from po_data_sz up to n_alloc with zeros and sets the PADDING bit.
    mpq_packet_out_zero_pad(po);
    EXPECT_EQ(po->po_n_alloc, po->po_data_sz);
    EXPECT_EQ(0, po->po_data[po->po_n_alloc - 1]);
    EXPECT_TRUE(po->po_frame_types & QUIC_FTBIT_PADDING);
}

TEST_F(PacketOutTest, AckStreamsAndTurnOnFin) {
    mpq_packet_out *po = make();
    const parse_funcs *pf = &mpq_parse_funcs_gquic_Q039;
    static const char kData[] = "hello";
    // A captureless lambda converts to the read callback pointer, and kData is static so no
    // capture is needed; each call copies the 5 bytes asked for and never reports FIN.
    auto read = [](void *, void *buf, size_t len, int *fin) -> size_t {
        memcpy(buf, kData, len);
        *fin = 0;
        return len;
    };
    // Two 5-byte frames for stream 1 at offsets 0 and 5, so the stream's written data ends at 10.
    for (uint64_t off : {0u, 5u}) {
        int n = pf->pf_gen_stream_frame(po->po_data + po->po_data_sz, 100, streams_[0].id, off, 0,
                                        5, read, nullptr);
        ASSERT_GT(n, 0);
        ASSERT_EQ(0,
                  mpq_packet_out_add_stream(po, mm_.malo.frame_rec_arr, &streams_[0],
                                            QUIC_FRAME_STREAM, po->po_data_sz, (unsigned short)n));
        po->po_data_sz += n;
    }
    mpq_conn_public pub{};
    // These cid bytes appear as c0c1...c7 in the log line prefix.
    for (unsigned i = 0; i < 8; ++i) pub.cp_cid.idbuf[i] = (uint8_t)(0xC0 + i);
    pub.cp_cid.len = 8;
    streams_[0].conn_pub = &pub;
    LogCapture log;
    // Debug level for the event module makes turn_on_fin log the rewritten frame.
    mpq_logger_lopt("event=debug");
    streams_[0].tosend_off = 11;
    // tosend_off 11 is not the end of the last frame (5 + 5 = 10), so nothing changes and nothing
    // is logged; with 10 the last frame gets FIN.
    EXPECT_EQ(-1, mpq_packet_out_turn_on_fin(po, pf, &streams_[0]));
    EXPECT_TRUE(log.lines().empty());
    streams_[0].tosend_off = 10;
    EXPECT_EQ(0, mpq_packet_out_turn_on_fin(po, pf, &streams_[0]));
    // The line reads the frame back: FIN is on the wire.
    EXPECT_EQ(std::vector<std::string>{"[DEBUG] [QUIC:c0c1c2c3c4c5c6c7] event: updated STREAM "
                                       "frame: stream 1, offset: 5, size: 5, fin: 1\n"},
              log.lines());
    packet_out_frec_iter it;
    frec *first = mpq_pofi_first(&it, po), *second = mpq_pofi_next(&it);
    // Only the last frame's first byte carries the 0x40 FIN bit.
    EXPECT_FALSE(po->po_data[first->fe_off] & 0x40);
    EXPECT_TRUE(po->po_data[second->fe_off] & 0x40);

    EXPECT_EQ(2u, streams_[0].n_unacked);
    // ack_streams takes one unacked count per STREAM record: 2 down to 0.
    mpq_packet_out_ack_streams(po);
    EXPECT_EQ(0u, streams_[0].n_unacked);
}

TEST(FrameTypesTest, NamesInTypeOrderCutAtWholeNames) {
    char buf[308];
    const unsigned mask = QUIC_FTBIT_PATH_INFO | QUIC_FTBIT_STREAM | QUIC_FTBIT_ACK;
    // Returns the string length; names appear in type order, separated by single spaces.
    EXPECT_EQ(strlen("STREAM ACK PATH_INFO"), mpq_frame_types_to_str(buf, sizeof(buf), mask));
    EXPECT_STREQ("STREAM ACK PATH_INFO", buf);
    mpq_frame_types_to_str(buf, 15, mask);  // "STREAM ACK" + " PATH_INFO" does not fit
    EXPECT_STREQ("STREAM ACK", buf);
    // 7 bytes hold "STREAM" and its NUL; 6 bytes hold no whole name, so the result is empty.
    mpq_frame_types_to_str(buf, 7, mask);
    EXPECT_STREQ("STREAM", buf);
    mpq_frame_types_to_str(buf, 6, mask);
    EXPECT_STREQ("", buf);
    // frame_type_2_str maps each type to its enum name.
    EXPECT_STREQ("QUIC_FRAME_DATAGRAM", frame_type_2_str[QUIC_FRAME_DATAGRAM]);
}

}  // namespace
