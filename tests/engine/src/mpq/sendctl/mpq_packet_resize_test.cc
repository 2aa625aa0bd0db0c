/*
 * Tests the packet resizer. It pulls input packets through NextIn, passes each one it has used to
 * Discard, and copies their frames into fresh packets from NewOut of new_mtu_ bytes. Inputs are
 * gQUIC Q039 packets of 4000 bytes, holding STREAM frames of a counting byte pattern or raw frames
 * filled with 0x40. Outputs and inputs are freed in TearDown. The checks cover splitting STREAM
 * data with the FIN on the last piece, starting a new packet for a regenerable frame, failing on a
 * frame too large for a new packet, and agreement between the slack measure, in-place tightening
 * and what the resizer writes.
 */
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

// The pattern at the reader's offset; the FIN is the writer's to set.
size_t ReadPattern(void *ctx, void *buf, size_t len, int *fin) {
    // ctx is a size_t stream offset. Each byte is its own offset cut to 8 bits, so any piece can
    // be checked against the offset it claims.
    size_t *off = static_cast<size_t *>(ctx);
    for (size_t i = 0; i < len; ++i)
        static_cast<unsigned char *>(buf)[i] = (unsigned char)(*off + i);
    *off += len;
    *fin = 0;
    return len;
}

// Feeds the input packets and makes new packets of new_size bytes.
class ResizeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zeroed before the memory manager is set up in it.
        memset(&enpub_, 0, sizeof(enpub_));
        ASSERT_EQ(0, mpq_mm_init(&enpub_.enp_mm));
        // Stream id 5 is written into every STREAM frame.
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
        // Packet number 1 with a 2-byte number on path_. MtuForRoom relies on po_n_alloc being mtu
        // less a fixed overhead.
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
        // The room is everything left, so the frame is written without its length only when the
        // data fills it.
        AddStreamIn(p, 0, size, fin, p->po_n_alloc - p->po_data_sz);
    }
    void AddRaw(mpq_packet_out *p, unsigned type, unsigned short len) {
        memset(p->po_data + p->po_data_sz, 0x40, len);
        ASSERT_EQ(0, mpq_packet_out_add_frame(p, enpub_.enp_mm.malo.frame_rec_arr, nullptr, type,
                                              p->po_data_sz, len));
        // Regenerable frame bytes also go into po_regen_sz; the ACK test checks that the resizer
        // carries this over.
        if ((1u << type) & BQUIC_FRAME_REGEN_MASK) p->po_regen_sz += len;
        p->po_data_sz += len;
        p->po_frame_types |= 1u << type;
    }

    static mpq_packet_out *NextIn(void *ctx) {
        ResizeTest *t = static_cast<ResizeTest *>(ctx);
        // Returns the inputs in the order they were made, then null to end the run.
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
        // One static table serves every fixture, because the callbacks get the fixture through
        // ctx.
        static const packet_resize_if pri = {NextIn, Discard, NewOut};
        packet_resize_ctx prc;
        mpq_packet_resize_init(&prc, &enpub_, nullptr, this, &pri);
        mpq_packet_out *p;
        while ((p = mpq_packet_resize_next(&prc))) outputs_.push_back(p);
        return !(prc.prc_flags & PRC_ERROR);
    }

    // The packet size whose new packets have `room` bytes of payload.
    unsigned short MtuForRoom(unsigned room) {
        mpq_packet_out *probe = NewPacket(1370);
        // The overhead is 1370 less the probe's room; adding it to room gives the size to ask for.
        const unsigned short mtu = (unsigned short)(room + 1370 - probe->po_n_alloc);
        Destroy(probe);
        return mtu;
    }
    // A STREAM frame of `size` bytes at `off` written into `room` bytes
    // after what the packet has: the writer leaves the data length out only
    // when the data fills that room.
    void AddStreamIn(mpq_packet_out *p, uint64_t off, size_t size, int fin, unsigned room) {
        size_t from = off;
        // A copy of off is the cursor ReadPattern advances, so the bytes match the offset of the
        // frame.
        const int len = mpq_gquic_be_gen_stream_frame(p->po_data + p->po_data_sz, room, stream_.id,
                                                      off, fin, size, ReadPattern, &from);
        ASSERT_GT(len, 0);
        ASSERT_EQ(0,
                  mpq_packet_out_add_stream(p, enpub_.enp_mm.malo.frame_rec_arr, &stream_,
                                            QUIC_FRAME_STREAM, p->po_data_sz, (unsigned short)len));
        p->po_data_sz += len;
        p->po_frame_types |= QUIC_FTBIT_STREAM;
    }

    mpq_engine_public enpub_;
    // Path MTU 1370, the same size MtuForRoom probes with.
    network_path path_{nullptr, 1370, {}, {}};
    mpq_stream stream_{};
    std::vector<mpq_packet_out *> inputs_, outputs_;
    size_t next_in_ = 0;
    int discarded_ = 0;
    // The default new size of 1200; the 1250-byte frame test needs frames larger than this.
    unsigned short new_mtu_ = 1200;
};

TEST_F(ResizeTest, LargeStreamFrameIsSplitWithFinOnLastPiece) {
    // 3000 bytes with FIN need at least three 1200-byte packets.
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
    // The one input's count on the stream goes away, and each output adds one.
    EXPECT_EQ(unacked_before - 1 + outputs_.size(), stream_.n_unacked);
}

TEST_F(ResizeTest, RegenerableFrameAfterDataStartsNextPacket) {
    mpq_packet_out *in = Input();
    AddStream(in, 100, 0);
    // An ACK after the data: the resizer must start a new packet for it.
    AddRaw(in, QUIC_FRAME_ACK, 30);
    ASSERT_TRUE(Run());
    ASSERT_EQ(2u, outputs_.size());
    EXPECT_EQ(QUIC_FTBIT_STREAM, outputs_[0]->po_frame_types);
    EXPECT_EQ(QUIC_FTBIT_ACK, outputs_[1]->po_frame_types);
    EXPECT_EQ(30u, outputs_[1]->po_regen_sz);
}

TEST_F(ResizeTest, FrameLargerThanNewPacketFails) {
    // 1250 bytes cannot fit in any 1200-byte packet, so the run must fail with no output.
    AddRaw(Input(), QUIC_FRAME_CONNECTION_CLOSE, 1250);
    EXPECT_FALSE(Run());
    EXPECT_TRUE(outputs_.empty());
}

TEST_F(ResizeTest, EmptyInputsAreSkippedAndLastPartialPacketReturned) {
    // Empty inputs yield nothing but are still discarded, so there are four discards for two real
    // frames.
    Input();
    AddRaw(Input(), QUIC_FRAME_PING, 1);
    Input();
    AddRaw(Input(), QUIC_FRAME_WINDOW_UPDATE, 13);
    ASSERT_TRUE(Run());
    ASSERT_EQ(1u, outputs_.size());
    // The 1-byte PING and the 13-byte WINDOW_UPDATE share one packet: 14 bytes.
    EXPECT_EQ(14u, outputs_[0]->po_data_sz);
    EXPECT_EQ(QUIC_FTBIT_PING | QUIC_FTBIT_WINDOW_UPDATE, outputs_[0]->po_frame_types);
    EXPECT_EQ(4, discarded_);
}

// What the resizer writes and what the size checks count agree: a packet
// re-packed into exactly its size less the slack of its last frame comes out
// as one packet with the same frames, byte for byte what tightening it in
// place gives; one byte less and it is truly split.
TEST_F(ResizeTest, SlackIsWhatTheLastFrameLosesWhenWrittenAgain) {
    struct Frame {
        unsigned type;  // a STREAM frame of `size` bytes at `off` written into `room`
        uint64_t off;   // bytes, or a raw frame of `size` bytes
        unsigned size;
        int fin;
        unsigned room;
    };
    // Slack is 2 where the last frame is a STREAM frame with data and a length. It is 0 when the
    // data fills its room (500 bytes in 502) and the length is already left out, when a
    // WINDOW_UPDATE comes last, or when the last STREAM frame holds only a FIN.
    const struct {
        const char *what;
        std::vector<Frame> frames;
        unsigned slack;
    } cases[] = {
        {"last STREAM frame with its length, ending the packet",
         {{QUIC_FRAME_STREAM, 0, 500, 0, 600}}, 2},
        {"last STREAM frame with FIN and its length", {{QUIC_FRAME_STREAM, 70000, 300, 1, 400}},
         2},
        {"last STREAM frame without length", {{QUIC_FRAME_STREAM, 0, 500, 0, 502}}, 0},
        {"two STREAM frames, the last with its length",
         {{QUIC_FRAME_STREAM, 0, 200, 0, 1000}, {QUIC_FRAME_STREAM, 200, 300, 0, 1000}}, 2},
        {"a WINDOW_UPDATE after the STREAM frame",
         {{QUIC_FRAME_STREAM, 0, 200, 0, 1000}, {QUIC_FRAME_WINDOW_UPDATE, 0, 13, 0, 0}}, 0},
        {"a STREAM frame of a FIN alone",
         {{QUIC_FRAME_STREAM, 0, 200, 0, 1000}, {QUIC_FRAME_STREAM, 200, 0, 1, 1000}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Frees the previous case's packets before building this one.
        for (auto *p : outputs_) Destroy(p);
        for (auto *p : inputs_) Destroy(p);
        outputs_.clear();
        inputs_.clear();
        next_in_ = 0;
        discarded_ = 0;
        mpq_packet_out *in = Input();
        for (const Frame &f : c.frames) {
            if (f.type == QUIC_FRAME_STREAM)
                AddStreamIn(in, f.off, f.size, f.fin, f.room);
            else
                AddRaw(in, f.type, (unsigned short)f.size);
        }
        ASSERT_EQ(c.slack, mpq_packet_resize_slack(nullptr, in));
        const unsigned tight = in->po_data_sz - c.slack;

        // New packets get exactly tight bytes of room, so the frames fit one packet only if the
        // slack is really saved.
        new_mtu_ = MtuForRoom(tight);
        ASSERT_TRUE(Run());
        ASSERT_EQ(1u, outputs_.size());
        EXPECT_EQ(1, discarded_);
        EXPECT_EQ(tight, outputs_[0]->po_data_sz);
        EXPECT_EQ(in->po_frame_types, outputs_[0]->po_frame_types);
        // The input was not changed by the run: tightened in place it has
        // the very bytes the resizer wrote.
        EXPECT_EQ(c.slack, mpq_packet_resize_tighten(nullptr, in));
        ASSERT_EQ(tight, in->po_data_sz);
        EXPECT_EQ(0, memcmp(in->po_data, outputs_[0]->po_data, tight));
        EXPECT_EQ(0u, mpq_packet_resize_slack(nullptr, in));
        EXPECT_EQ(c.slack != 0, (in->po_flags & PO_STREAM_FULL) != 0)
            << "nothing may follow a frame without its length";
        stream_frame sf;
        struct packet_out_frec_iter pofi;
        // Each STREAM frame record must still parse to exactly its recorded length after
        // tightening.
        for (frec *f = mpq_pofi_first(&pofi, in); f; f = mpq_pofi_next(&pofi)) {
            if (f->fe_frame_type != QUIC_FRAME_STREAM) continue;
            EXPECT_EQ(f->fe_len,
                      mpq_gquic_be_parse_stream_frame(in->po_data + f->fe_off, f->fe_len, &sf));
        }

        // One byte less: the frames no longer fit one packet.
        for (auto *p : outputs_) Destroy(p);
        outputs_.clear();
        next_in_ = 0;
        discarded_ = 0;
        // One byte less than tight, so one packet can no longer hold it all.
        new_mtu_ = MtuForRoom(tight - 1);
        ASSERT_TRUE(Run());
        EXPECT_EQ(2u, outputs_.size());
        unsigned total = 0;
        for (const auto *p : outputs_) total += p->po_data_sz;
        EXPECT_GE(total, tight) << "split, no frame lost";
    }
}

}  // namespace
