/*
 * Exercises the bandwidth sampler through a fixture that stands in for the send path. Send numbers
 * each packet, stamps its send time and 1000-byte size, and reports it to
 * mpq_bw_sampler_packet_sent along with the bytes already in flight. Ack reports the
 * acknowledgement, checks that the packet's state was released, and copies the sample before
 * handing it back with mpq_bw_sampler_put_sample. The connection is zeroed except for an abort
 * callback, which records its reason in a static list. Packets live in a deque of owning pointers,
 * so the raw pointers the sampler holds stay valid until TearDown returns any state still attached
 * to them.
 */
#include "mpq/cc/mpq_bw_sampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/support/mpq_malo.h"
#include "mpq/wire/mpq_packet_out.h"

namespace {

// Frame-type bits. With the sampler initialised from kRetx, a packet carrying kStreamFrame gets
// sampling state and one carrying only kAckFrame does not.
constexpr uint32_t kStreamFrame = 1u << 1;
constexpr uint32_t kAckFrame = 1u << 13;
constexpr uint32_t kRetx = 0x381001f2;
// Every packet from Send counts as kSize bytes, both in the sampler's totals and in in_flight_.
constexpr uint16_t kSize = 1000;
// The clock starts away from zero because a packet sent at time 0 yields no sample (see
// NoSampleCases).
constexpr uint64_t kStart = 1000000;

class BwSamplerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Zeroing leaves every connection field empty except the abort hook set next.
        memset(&conn_, 0, sizeof(conn_));
        // The lambda captures nothing, so it converts to the plain function pointer cp_abort
        // needs. That is why aborts_ is static and is cleared here for each test.
        conn_.cp_abort = [](mpq_conn_public *, const char *reason) { aborts_.push_back(reason); };
        aborts_.clear();
        memset(&sampler_, 0, sizeof(sampler_));
        ASSERT_EQ(0, mpq_bw_sampler_init(&sampler_, &conn_, kRetx));
    }

    // SteadyFlowMeasuresItsRate also calls this by hand between its cases, so it must leave the
    // fixture ready for another SetUp.
    void TearDown() override {
        // States still hung on packets go back before the pool goes.
        for (auto &p : packets_)
            if (p->po_bwp_state) mpq_malo_put(p->po_bwp_state);
        // Emptying the list means a second TearDown finds no states to return twice.
        packets_.clear();
        mpq_bw_sampler_cleanup(&sampler_);
    }

    // in_flight_ is passed before this packet is added, so the first packet sent sees 0 bytes in
    // flight.
    mpq_packet_out *Send(uint64_t now, uint32_t frames = kStreamFrame) {
        packets_.push_back(std::make_unique<mpq_packet_out>());
        mpq_packet_out *p = packets_.back().get();
        memset(p, 0, sizeof(*p));
        // Packet numbers start at 1; the fixture never hands out 0.
        p->po_packno = ++packno_;
        p->po_sent = now;
        p->po_frame_types = frames;
        // PO_SENT_SZ makes the sampler take the size from po_sent_sz rather than working it out
        // from the header, which SizeFromHeaderWhenNotYetSent exercises instead.
        p->po_flags = PO_SENT_SZ;
        p->po_sent_sz = kSize;
        mpq_bw_sampler_packet_sent(&sampler_, p, in_flight_);
        in_flight_ += kSize;
        return p;
    }

    // The sample's values, or bandwidth UINT64_MAX for none.
    bw_sample Ack(mpq_packet_out *p, uint64_t ack_time) {
        // The bytes are taken out of flight before the report, mirroring Send, which adds them
        // after its report.
        in_flight_ -= kSize;
        bw_sample *s = mpq_bw_sampler_packet_acked(&sampler_, p, ack_time);
        // Every acknowledgement, sampled or not, must detach the packet's state.
        EXPECT_EQ(nullptr, p->po_bwp_state);
        if (!s) return bw_sample{nullptr, UINT64_MAX, 0, 0};
        // The copy is taken before put_sample hands the sample back to the sampler, after which it
        // must not be read.
        bw_sample copy = *s;
        mpq_bw_sampler_put_sample(s);
        return copy;
    }

    static std::vector<std::string> aborts_;
    mpq_conn_public conn_;
    mpq_bw_sampler sampler_;
    std::deque<std::unique_ptr<mpq_packet_out>> packets_;
    // SetUp does not reset these, so SteadyFlowMeasuresItsRate zeroes them itself between cases.
    uint64_t packno_ = 0, in_flight_ = 0;
};

std::vector<std::string> BwSamplerTest::aborts_;

TEST_F(BwSamplerTest, SteadyFlowMeasuresItsRate) {
    // Bandwidth is in bits per second. 1000 bytes every 1000 us is 1,000,000 bytes/s, giving
    // 8,000,000. In the third case each packet is acknowledged before the next goes out, so only
    // 1000 bytes per 5000 us RTT count: 200,000 bytes/s, giving 1,600,000.
    struct {
        uint64_t spacing, rtt;
        uint64_t want_bw;
    } cases[] = {
        {1000, 20000, 8000000},  // 1000 bytes per ms
        {250, 50000, 32000000},  // 4 per ms
        {10000, 5000, 1600000},  // idle between packets: one packet per RTT
    };
    for (const auto &c : cases) {
        // Each case gets a fresh sampler, connection and packet list.
        TearDown();
        SetUp();
        packno_ = in_flight_ = 0;
        std::deque<mpq_packet_out *> flight;
        uint64_t now = kStart;
        std::vector<bw_sample> samples;
        // Sends on a fixed spacing, each ACK arriving rtt after its packet.
        for (int i = 0; i < 1000; ++i, now += c.spacing) {
            // Before each send, every packet whose RTT has elapsed is acknowledged at exactly sent
            // + rtt, so every sample's rtt equals c.rtt.
            while (!flight.empty() && flight.front()->po_sent + c.rtt <= now) {
                samples.push_back(Ack(flight.front(), flight.front()->po_sent + c.rtt));
                flight.pop_front();
            }
            flight.push_back(Send(now));
        }
        ASSERT_GT(samples.size(), 100u) << c.spacing;
        // Only the last 50 samples are checked, because the earliest ones fall in the
        // application-limited start that a new sampler begins with.
        for (size_t i = samples.size() - 50; i < samples.size(); ++i) {
            EXPECT_EQ(c.want_bw, samples[i].bandwidth) << c.spacing << " sample " << i;
            EXPECT_EQ(c.rtt, samples[i].rtt);
            EXPECT_FALSE(samples[i].is_app_limited);
        }
        // Samples has one entry per acknowledgement. Packets still in flight at the end are never
        // acknowledged, so acked bytes fall short of the 1000 packets counted as sent.
        EXPECT_EQ(samples.size() * kSize, sampler_.bws_total_acked);
        EXPECT_EQ(1000u * kSize, sampler_.bws_total_sent);
    }
}

TEST_F(BwSamplerTest, FirstPacketOfIdlePathIsMeasuredByAckRate) {
    mpq_packet_out *p = Send(kStart);
    // 1000 bytes over 20000 us is 50,000 bytes/s, which is 400,000 bits/s.
    bw_sample s = Ack(p, kStart + 20000);
    // Sent rate unlimited; acknowledged 1000 bytes in 20 ms.
    EXPECT_EQ(1000ull * 8000000 / 20000, s.bandwidth);
    EXPECT_EQ(20000u, s.rtt);
}

TEST_F(BwSamplerTest, PacketsSentBeforeFirstAckAreAppLimited) {
    // A new sampler starts application-limited; the phase ends with the
    // first acknowledgement after its end.
    mpq_packet_out *a = Send(kStart);
    // Both a and b go out during the phase that a new sampler starts with.
    mpq_packet_out *b = Send(kStart + 1000);
    // Acknowledging a ends the phase, so the flag is cleared, but a's own sample is still marked
    // because a was sent inside the phase.
    EXPECT_TRUE(Ack(a, kStart + 20000).is_app_limited);
    EXPECT_EQ(0u, sampler_.bws_flags & BWS_APP_LIMITED);
    mpq_packet_out *c = Send(kStart + 21000);
    // b's mark comes from its send time, so it stays even though the phase is over.
    EXPECT_TRUE(Ack(b, kStart + 21000).is_app_limited);
    // c was sent after the phase ended.
    EXPECT_FALSE(Ack(c, kStart + 41000).is_app_limited);

    // A new phase ends only past the last packet sent when it began.
    mpq_packet_out *d = Send(kStart + 42000);
    // app_limited records the last sent packet number, here d's, as the end of the phase.
    mpq_bw_sampler_app_limited(&sampler_);
    EXPECT_EQ(d->po_packno, sampler_.bws_end_of_app_limited_phase);
    mpq_packet_out *e = Send(kStart + 43000);
    // d's number equals the end rather than exceeding it, so the flag stays set.
    Ack(d, kStart + 62000);
    EXPECT_TRUE(sampler_.bws_flags & BWS_APP_LIMITED) << "d ends nothing: not past the end";
    // e was sent inside the phase and its number is past the end, so its ACK both carries the mark
    // and ends the phase.
    EXPECT_TRUE(Ack(e, kStart + 63000).is_app_limited);
    EXPECT_FALSE(sampler_.bws_flags & BWS_APP_LIMITED);
}

TEST_F(BwSamplerTest, OnlyRetransmittablePacketsAreSampled) {
    // A packet with only kAckFrame gets no state and adds no bytes, but its number still becomes
    // the last sent.
    mpq_packet_out *ack_only = Send(kStart, kAckFrame);
    EXPECT_EQ(nullptr, ack_only->po_bwp_state);
    EXPECT_EQ(0u, sampler_.bws_total_sent);
    EXPECT_EQ(ack_only->po_packno, sampler_.bws_last_sent_packno);
    // Without state there is no sample, and nothing is added to the acknowledged total.
    EXPECT_EQ(UINT64_MAX, Ack(ack_only, kStart + 1000).bandwidth);
    EXPECT_EQ(0u, sampler_.bws_total_acked);
}

TEST_F(BwSamplerTest, UnnumberedPacketDoesNotMoveLastSent) {
    Send(kStart);
    // Value-initialisation leaves po_packno at 0, and bws_last_sent_packno keeps the 1 from the
    // earlier Send.
    mpq_packet_out ping{};
    ping.po_frame_types = 1u << 10;
    mpq_bw_sampler_packet_sent(&sampler_, &ping, in_flight_);
    EXPECT_EQ(1u, sampler_.bws_last_sent_packno);
}

TEST_F(BwSamplerTest, SizeFromHeaderWhenNotYetSent) {
    // This local packet has no PO_SENT_SZ, so the sampler derives its size from the flags and
    // po_data_sz.
    mpq_packet_out p{};
    p.po_packno = 1;
    p.po_sent = kStart;
    p.po_frame_types = kStreamFrame;
    p.po_data_sz = 1000;
    p.po_flags = PO_HAS_CID | (1u << 5);  // 2-byte packet number
    mpq_bw_sampler_packet_sent(&sampler_, &p, 0);
    // flags + CID + path id + packet number + frames + tag
    EXPECT_EQ(1u + 8 + 1 + 2 + 1000 + 12, sampler_.bws_total_sent);
    // p is not in packets_, so TearDown would never return its state; reporting it lost frees that
    // state here.
    mpq_bw_sampler_packet_lost(&sampler_, &p);
}

TEST_F(BwSamplerTest, LossCountsBytesAndFreesState) {
    mpq_packet_out *a = Send(kStart);
    // Loss detaches the state and adds the packet's kSize bytes to bws_total_lost.
    mpq_bw_sampler_packet_lost(&sampler_, a);
    EXPECT_EQ(nullptr, a->po_bwp_state);
    EXPECT_EQ(kSize, sampler_.bws_total_lost);
    mpq_bw_sampler_packet_lost(&sampler_, a);
    EXPECT_EQ(kSize, sampler_.bws_total_lost) << "second report finds no state";
    EXPECT_EQ(UINT64_MAX, Ack(a, kStart + 1000).bandwidth) << "late ACK of a lost packet";
}

TEST_F(BwSamplerTest, PacketWithStateIsNotSampledTwice) {
    mpq_packet_out *a = Send(kStart);
    void *state = a->po_bwp_state;
    // Reporting a packet sent again while it still holds state keeps that state, adds nothing to
    // the sent total and sets BWS_WARNED.
    mpq_bw_sampler_packet_sent(&sampler_, a, in_flight_);
    EXPECT_EQ(state, a->po_bwp_state);
    EXPECT_EQ(kSize, sampler_.bws_total_sent);
    EXPECT_TRUE(sampler_.bws_flags & BWS_WARNED);
}

TEST_F(BwSamplerTest, NoSampleCases) {
    struct {
        uint64_t sent, ack;
        const char *what;
    } cases[] = {
        {0, 1000, "sent at time 0: no earlier acknowledgement to measure from"},
        {kStart, kStart, "ACK no later than the previous acknowledgement"},
    };
    // Both cases share one sampler and run in order. In each, the state is freed even though no
    // sample comes back.
    for (const auto &c : cases) {
        mpq_packet_out *p = Send(c.sent);
        EXPECT_EQ(UINT64_MAX, Ack(p, c.ack).bandwidth) << c.what;
        EXPECT_EQ(nullptr, p->po_bwp_state) << c.what;
    }
}

TEST_F(BwSamplerTest, MissingPoolAbortsConnectionOnce) {
    mpq_bw_sampler_cleanup(&sampler_);  // as if the pool could not grow
    // With no pool, neither send gets state, yet the abort fires once for the two failures.
    mpq_packet_out *a = Send(kStart);
    mpq_packet_out *b = Send(kStart + 1000);
    EXPECT_EQ(nullptr, a->po_bwp_state);
    EXPECT_EQ(nullptr, b->po_bwp_state);
    ASSERT_EQ(1u, aborts_.size());
    EXPECT_EQ("resources exhausted", aborts_[0]);
    // With no state attached, the ACK yields no sample.
    EXPECT_EQ(UINT64_MAX, Ack(a, kStart + 20000).bandwidth);
}

}  // namespace
