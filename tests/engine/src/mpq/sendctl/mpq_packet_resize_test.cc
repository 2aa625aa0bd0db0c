#include "mpq/sendctl/mpq_packet_resize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpq/engine/mpq_engine_public.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/conn/mpq_network_path.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/stream/mpq_stream.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

size_t ReadPattern(void *ctx, void *buf, size_t len, int *fin) {
    size_t *off = static_cast<size_t *>(ctx);
    for (size_t i = 0; i < len; ++i)
        static_cast<unsigned char *>(buf)[i] = (unsigned char)(*off + i);
    *off += len;
    *fin = 1;
    return len;
}

// Feeds the input packets and makes new packets of new_size bytes.
class ResizeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&enpub_, 0, sizeof(enpub_));
        ASSERT_EQ(0, mpq_mm_init(&enpub_.enp_mm));
        stream_.id = 5;
    }
    void TearDown() override {
        for (auto *p : inputs_) Destroy(p);
        for (auto *p : outputs_) Destroy(p);
        mpq_mm_cleanup(&enpub_.enp_mm);
    }
    void Destroy(mpq_packet_out *p) {
        mpq_packet_out_destroy(p, &enpub_.enp_mm, nullptr, nullptr, nullptr);
    }

    mpq_packet_out *NewPacket(unsigned short mtu) {
        mpq_packet_out *p = mpq_packet_out_new(
            &enpub_.enp_mm, nullptr, 1, &mpq_parse_funcs_gquic_Q039, 0, MPQ_CONN_SHORT_HEADER_BIT,
            GQUIC_PACKNO_LEN_2, nullptr, nullptr, &path_, mtu);
        EXPECT_NE(nullptr, p);
        return p;
    }
    mpq_packet_out *Input() {
        inputs_.push_back(NewPacket(4000));
        return inputs_.back();
    }
    void AddStream(mpq_packet_out *p, size_t size, int fin) {
        size_t off = 0;
        const int len =
            mpq_gquic_be_gen_stream_frame(p->po_data + p->po_data_sz, p->po_n_alloc - p->po_data_sz,
                                          stream_.id, 0, fin, size, ReadPattern, &off);
        ASSERT_GT(len, 0);
        ASSERT_EQ(0,
                  mpq_packet_out_add_stream(p, enpub_.enp_mm.malo.frame_rec_arr, &stream_,
                                            QUIC_FRAME_STREAM, p->po_data_sz, (unsigned short)len));
        p->po_data_sz += len;
        p->po_frame_types |= QUIC_FTBIT_STREAM;
    }
    void AddRaw(mpq_packet_out *p, unsigned type, unsigned short len) {
        memset(p->po_data + p->po_data_sz, 0x40, len);
        ASSERT_EQ(0, mpq_packet_out_add_frame(p, enpub_.enp_mm.malo.frame_rec_arr, nullptr, type,
                                              p->po_data_sz, len));
        if ((1u << type) & BQUIC_FRAME_REGEN_MASK) p->po_regen_sz += len;
        p->po_data_sz += len;
        p->po_frame_types |= 1u << type;
    }

    static mpq_packet_out *NextIn(void *ctx) {
        ResizeTest *t = static_cast<ResizeTest *>(ctx);
        return t->next_in_ < t->inputs_.size() ? t->inputs_[t->next_in_++] : nullptr;
    }
    static void Discard(void *ctx, mpq_packet_out *) {
        ++static_cast<ResizeTest *>(ctx)->discarded_;
    }
    static mpq_packet_out *NewOut(void *ctx) {
        ResizeTest *t = static_cast<ResizeTest *>(ctx);
        return t->NewPacket(t->new_mtu_);
    }

    // Runs the resizer to its end; false when it failed.
    bool Run() {
        static const packet_resize_if pri = {NextIn, Discard, NewOut};
        packet_resize_ctx prc;
        mpq_packet_resize_init(&prc, &enpub_, nullptr, this, &pri);
        mpq_packet_out *p;
        while ((p = mpq_packet_resize_next(&prc))) outputs_.push_back(p);
        return !(prc.prc_flags & PRC_ERROR);
    }

    mpq_engine_public enpub_;
    network_path path_{nullptr, 1370, {}, {}};
    mpq_stream stream_{};
    std::vector<mpq_packet_out *> inputs_, outputs_;
    size_t next_in_ = 0;
    int discarded_ = 0;
    unsigned short new_mtu_ = 1200;
};

TEST_F(ResizeTest, LargeStreamFrameIsSplitWithFinOnLastPiece) {
    AddStream(Input(), 3000, 1);
    const unsigned unacked_before = stream_.n_unacked;
    ASSERT_TRUE(Run());
    ASSERT_GE(outputs_.size(), 3u);
    uint64_t expect_off = 0;
    for (size_t i = 0; i < outputs_.size(); ++i) {
        stream_frame sf;
        const mpq_packet_out *p = outputs_[i];
        ASSERT_GT(mpq_gquic_be_parse_stream_frame(p->po_data, p->po_data_sz, &sf), 0);
        EXPECT_EQ(expect_off, sf.data_frame.df_offset);
        for (unsigned j = 0; j < sf.data_frame.df_size; ++j)
            ASSERT_EQ((unsigned char)(expect_off + j), sf.data_frame.df_data[j]);
        expect_off += sf.data_frame.df_size;
        EXPECT_EQ(i + 1 == outputs_.size(), sf.data_frame.df_fin != 0);
        EXPECT_LE(p->po_data_sz, p->po_n_alloc);
    }
    EXPECT_EQ(3000u, expect_off);
    EXPECT_EQ(1, discarded_);
    EXPECT_EQ(unacked_before - 1 + outputs_.size(), stream_.n_unacked);
}

TEST_F(ResizeTest, RegenerableFrameAfterDataStartsNextPacket) {
    mpq_packet_out *in = Input();
    AddStream(in, 100, 0);
    AddRaw(in, QUIC_FRAME_ACK, 30);
    ASSERT_TRUE(Run());
    ASSERT_EQ(2u, outputs_.size());
    EXPECT_EQ(QUIC_FTBIT_STREAM, outputs_[0]->po_frame_types);
    EXPECT_EQ(QUIC_FTBIT_ACK, outputs_[1]->po_frame_types);
    EXPECT_EQ(30u, outputs_[1]->po_regen_sz);
}

TEST_F(ResizeTest, FrameLargerThanNewPacketFails) {
    AddRaw(Input(), QUIC_FRAME_CONNECTION_CLOSE, 1250);
    EXPECT_FALSE(Run());
    EXPECT_TRUE(outputs_.empty());
}

TEST_F(ResizeTest, EmptyInputsAreSkippedAndLastPartialPacketReturned) {
    Input();
    AddRaw(Input(), QUIC_FRAME_PING, 1);
    Input();
    AddRaw(Input(), QUIC_FRAME_WINDOW_UPDATE, 13);
    ASSERT_TRUE(Run());
    ASSERT_EQ(1u, outputs_.size());
    EXPECT_EQ(14u, outputs_[0]->po_data_sz);
    EXPECT_EQ(QUIC_FTBIT_PING | QUIC_FTBIT_WINDOW_UPDATE, outputs_[0]->po_frame_types);
    EXPECT_EQ(4, discarded_);
}

}  // namespace
