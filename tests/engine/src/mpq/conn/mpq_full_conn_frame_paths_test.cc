// Where the connection puts the frames that serve the streams, and path 0's
// watch: path 0 counts as dark when its packets go unanswered while another
// path answers; its frames and the control stream then go on the stream
// path until path 0 answers again.
#include <gtest/gtest.h>

#include <functional>

#include "engine/src/mpq/conn/conn_fixture.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "session/zv_session_looper.h"

namespace conntest {
namespace {

std::string BlockedFrame(uint32_t stream_id) {
    unsigned char buf[16];
    const int w = mpq_gquic_be_gen_blocked_frame(buf, sizeof(buf), stream_id);
    return std::string(reinterpret_cast<char *>(buf), w > 0 ? (size_t)w : 0);
}

// The stream id a WINDOW_UPDATE, BLOCKED or RST_STREAM frame names.
uint32_t NamedStream(const OutFrame &f) {
    const auto *b = reinterpret_cast<const unsigned char *>(f.bytes.data());
    uint32_t id = UINT32_MAX, code = 0;
    uint64_t off = 0;
    if (f.type == QUIC_FRAME_WINDOW_UPDATE)
        mpq_gquic_be_parse_window_update_frame(b, f.bytes.size(), &id, &off);
    else if (f.type == QUIC_FRAME_BLOCKED)
        mpq_gquic_be_parse_blocked_frame(b, f.bytes.size(), &id);
    else if (f.type == QUIC_FRAME_RST_STREAM)
        mpq_gquic_be_parse_rst_frame(b, f.bytes.size(), &id, &off, &code);
    return id;
}

// Paths that carried a frame of this type naming this stream.
std::set<int> PathsOf(const std::vector<OutPacket> &out, unsigned type, uint32_t stream_id) {
    std::set<int> paths;
    for (auto &p : out)
        for (auto &f : p.frames)
            if (f.type == type && NamedStream(f) == stream_id) paths.insert(p.path_id);
    return paths;
}

// STREAM bytes of one stream on one path, in offset order from 0.
std::string StreamData(const std::vector<OutPacket> &out, int path, uint64_t stream_id) {
    std::map<uint64_t, std::string> by;
    for (auto &p : out)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_STREAM && p.path_id == path) {
                stream_frame sf = {};
                mpq_gquic_be_parse_stream_frame(
                    reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(), &sf);
                if (sf.stream_id == stream_id)
                    by[sf.data_frame.df_offset] =
                        std::string(reinterpret_cast<const char *>(sf.data_frame.df_data),
                                    sf.data_frame.df_size);
            }
    std::string r;
    for (auto &[off, d] : by)
        if (off == r.size()) r += d;
    return r;
}

uint64_t LastPackno(const std::vector<OutPacket> &out, int path) {
    uint64_t n = 0;
    for (auto &p : out)
        if (p.path_id == path && p.packno) n = std::max(n, p.packno);
    return n;
}

class FramePathsTest : public ConnFixture {
  public:
    void SetUp() override {
        ConnFixture::SetUp();
        for (auto &n : next_in_) n = 0;
    }
    mpq_stream *Open() {
        const size_t before = app_.new_streams.size();
        conn_->cn_if->ci_make_stream(conn_);
        return app_.new_streams.size() > before ? app_.new_streams.back() : nullptr;
    }
    mpq_stream *OpenControl() {
        mpq_stream *s = Open();
        if (s) s->sm_dial.kind = MPQ_STREAM_KIND_CONTROL;
        return s;
    }
    static void Write(mpq_stream *s, const std::string &data) {
        ASSERT_EQ((ssize_t)data.size(), mpq_stream_write(s, data.data(), data.size()));
        mpq_stream_flush(s);
    }
    // Every packet handed out until nothing is left.
    std::vector<OutPacket> RunAll() {
        std::vector<OutPacket> all;
        for (int i = 0; i < 4; ++i)
            for (auto &p : Run()) all.push_back(p);
        return all;
    }
    uint64_t Silence() const {
        return enpub_.enp_settings.cfg_path0_silence * 1000ull +
               4 * full_conn_of(conn_)->fc_pub.rtt_stats[0].srtt;
    }
    uint64_t next_in_[MPQ_MAX_PATHS] = {};
    // The peer's next packet on a path.
    void Send(uint8_t path, const std::string &frames) { Deliver(path, ++next_in_[path], frames); }

    // Paths 0 and 1 running; the control stream's "auth" unanswered on path
    // 0 for longer than the silence time while path 1 answers: path 0 goes
    // dark. The packets handed out then.
    std::vector<OutPacket> GoDark(mpq_stream *control) {
        mpq_stream *data = Open();
        Write(control, "auth");
        Write(data, "data");
        const auto first = Run();
        now_ += Silence() + 1000;
        Send(1, AckFrame(LastPackno(first, 1), 1));
        auto out = Run();
        EXPECT_TRUE(fc_path0_dark(fc()));
        return out;
    }
};

// Stream data takes the path fast switching chose (the faster one, whatever
// the table order), and the first running non-zero path in the other modes;
// when the chosen path stops running, fast switching's data goes on the
// other.
TEST_F(FramePathsTest, StreamDataFollowsTheFastSwitchingChoice) {
    const struct {
        int mode;
        uint64_t rtt1, rtt3;
        int path;
        const char *why;
    } cases[] = {
        {MPQ_SCHED_FAST_SWITCHING, 80000, 23000, 3, "fast switching: the faster path 3"},
        {MPQ_SCHED_FAST_SWITCHING, 23000, 80000, 1, "fast switching: the faster path 1"},
        {MPQ_SCHED_REDUNDANT, 80000, 23000, 1, "redundant: the first running path"},
        {0, 80000, 23000, 1, "bonding: the first running path"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(c.mode);
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        fc()->fc_pub.rtt_stats[1].srtt = fc()->fc_pub.rtt_stats[1].latest_rtt = c.rtt1;
        fc()->fc_pub.rtt_stats[3].srtt = fc()->fc_pub.rtt_stats[3].latest_rtt = c.rtt3;
        Run();  // the tick chooses
        mpq_stream *s = Open();
        Write(s, "first");
        const auto out = RunAll();
        EXPECT_EQ("first", StreamData(out, c.path, s->id));
        EXPECT_EQ(c.path, fc_stream_path(fc()));
        if (c.mode != MPQ_SCHED_FAST_SWITCHING) continue;
        const int other = c.path == 1 ? 3 : 1;
        Send(0, PathsFrame({{(uint8_t)c.path, 700000000}}));
        ASSERT_EQ(PATH_STATE_SUSPEND_LOSS, Path((uint8_t)c.path)->state);
        Write(s, "second");
        const auto again = RunAll();
        EXPECT_EQ("firstsecond", StreamData(again, other, s->id))
            << "what was not acknowledged goes along";
    }
}

// WINDOW_UPDATE, BLOCKED and RST_STREAM go on the path the stream's data
// takes: the stream path for every stream but the control stream, whose
// path is path 0.
TEST_F(FramePathsTest, FramesThatServeStreamsTakeTheirStreamsPath) {
    const struct {
        const char *why;
        unsigned type;
        // Makes the frame due; the stream id it names.
        std::function<uint32_t(FramePathsTest *)> make;
        int path;
    } cases[] = {
        {"stream WINDOW_UPDATE for a peer that is blocked", QUIC_FRAME_WINDOW_UPDATE,
         [](FramePathsTest *t) {
             mpq_stream *s = t->Open();
             t->Send(1, BlockedFrame((uint32_t)s->id));
             return (uint32_t)s->id;
         },
         1},
        {"connection WINDOW_UPDATE", QUIC_FRAME_WINDOW_UPDATE,
         [](FramePathsTest *t) {
             t->Send(1, BlockedFrame(0));
             return 0u;
         },
         1},
        {"stream BLOCKED at the end of its send window", QUIC_FRAME_BLOCKED,
         [](FramePathsTest *t) {
             EXPECT_EQ(0, mpq_full_conn_on_peer_config(t->fc(), 1 << 20, 16384, 100));
             mpq_stream *s = t->Open();
             const std::string big(20000, 'b');
             EXPECT_GT(mpq_stream_write(s, big.data(), big.size()), 0);
             mpq_stream_flush(s);
             return (uint32_t)s->id;
         },
         1},
        {"RST_STREAM of a stream reset here", QUIC_FRAME_RST_STREAM,
         [](FramePathsTest *t) {
             mpq_stream *s = t->Open();
             Write(s, "partial");
             t->RunAll();
             mpq_stream_maybe_reset(s, 5, 0);
             return (uint32_t)s->id;
         },
         1},
        {"stand-alone RST_STREAM for a stream the peer opened", QUIC_FRAME_RST_STREAM,
         [](FramePathsTest *t) {
             t->Send(1, StreamFrame(2, 0, "unasked"));
             return 2u;
         },
         1},
        {"the control stream's WINDOW_UPDATE stays with it on path 0", QUIC_FRAME_WINDOW_UPDATE,
         [](FramePathsTest *t) {
             mpq_stream *s = t->OpenControl();
             t->Send(1, BlockedFrame((uint32_t)s->id));
             return (uint32_t)s->id;
         },
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_FAST_SWITCHING);
        AddPath(1, PATH_STATE_RUNNING);
        const uint32_t id = c.make(this);
        const auto out = RunAll();
        EXPECT_EQ(std::set<int>{c.path}, PathsOf(out, c.type, id));
    }
}

// Frames that serve the streams, held by a path that stops running, go again
// on the path the streams use now: those in flight and those still waiting
// to be sent there (behind a full congestion window on a path nobody
// answers, they would leave only with the time-outs' allowance).
TEST_F(FramePathsTest, FramesOfAStoppedPathGoAgainOnTheStreamPath) {
    const struct {
        const char *why;
        bool queued;  // the frame still waits in the path's queue when it stops
        std::function<void(FramePathsTest *, uint8_t)> stop;
    } cases[] = {
        {"closed", false,
         [](FramePathsTest *t, uint8_t p) { mpq_conn_close_path(t->conn_, p, 0, 1); }},
        {"suspended by PATHS", false,
         [](FramePathsTest *t, uint8_t p) {
             t->Send(0, PathsFrame({{p, 700000000}}));
         }},
        {"suspended while the frame waits to be sent", true,
         [](FramePathsTest *t, uint8_t p) {
             t->Send(0, PathsFrame({{p, 700000000}}));
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        const uint8_t first = fc_stream_path(fc()), other = first == 1 ? 3 : 1;
        mpq_stream *s = Open();
        const uint32_t id = (uint32_t)s->id;
        Send(first, BlockedFrame(id));
        if (c.queued) {
            Tick();  // written on the stream path, not handed out yet
            ASSERT_GT(fc()->fc_send_ctl[first].sc_n_scheduled, 0u);
        } else {
            EXPECT_EQ(std::set<int>{first}, PathsOf(RunAll(), QUIC_FRAME_WINDOW_UPDATE, id));
        }
        c.stop(this, first);
        ASSERT_NE(PATH_STATE_RUNNING, Path(first)->state);
        const auto again = RunAll();
        EXPECT_EQ(std::set<int>{other}, PathsOf(again, QUIC_FRAME_WINDOW_UPDATE, id));
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

// The engine holds packets of the stream path in its send batch when a
// failed send closes that path. Whether a packet is then given back as not
// sent (its own send failed) or recorded as sent (it left before the path
// closed, where no ACK can come for it now), its stream data and its window
// update go out on the other path: the peer is never left blocked.
TEST_F(FramePathsTest, FramesOfABatchedPacketWhosePathClosesGoOnAnotherPath) {
    for (const bool failed : {true, false}) {
        SCOPED_TRACE(failed ? "its send failed" : "it left before the path closed");
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        const uint8_t first = fc_stream_path(fc()), other = first == 1 ? 3 : 1;
        mpq_stream *s = Open();
        const uint32_t id = (uint32_t)s->id;
        Send(first, BlockedFrame(id));  // a WINDOW_UPDATE is due
        Write(s, "payload");
        std::vector<mpq_packet_out *> batch;
        uint32_t types = 0;
        for (int i = 0; i < 4; ++i) {
            Tick();
            while (mpq_packet_out *po = conn_->cn_if->ci_next_packet_to_send(conn_, nullptr)) {
                po->po_sent = now_;
                if (po->po_path_id != first) {
                    conn_->cn_if->ci_packet_sent(conn_, po);
                    continue;
                }
                types |= po->po_frame_types;
                batch.push_back(po);
            }
        }
        ASSERT_EQ(QUIC_FTBIT_STREAM | QUIC_FTBIT_WINDOW_UPDATE,
                  types & (QUIC_FTBIT_STREAM | QUIC_FTBIT_WINDOW_UPDATE));
        mpq_conn_close_path(conn_, first, 0, 1);
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            if (failed)
                conn_->cn_if->ci_packet_not_sent(conn_, *it);
            else
                conn_->cn_if->ci_packet_sent(conn_, *it);
        const auto out = RunAll();
        EXPECT_EQ(std::set<int>{other}, PathsOf(out, QUIC_FRAME_WINDOW_UPDATE, id));
        EXPECT_EQ("payload", StreamData(out, other, s->id));
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
        // The peer acknowledges them there: the stream holds nothing more.
        Send(other, AckFrame(LastPackno(out, other), 1));
        Tick();
        EXPECT_EQ(0u, s->n_unacked);
    }
}

// Path 0 closes with its link while the only other path was rebuilt and
// does not run yet (redundant mode enables it once the peer answers): the
// stream data path 0 held, sent or still queued or in a send batch that
// left, goes on that path, which may send before it runs, and on to a path
// that runs once there is one. Dropped, it would leave a hole the peer
// waits on for good: the transfer freezes while others go on.
TEST_F(FramePathsTest, StreamDataOfAClosedPathWaitsWhereNoPathRuns) {
    enum Held { kSent, kQueued, kBatch };
    const struct {
        const char *why;
        Held held;
        bool another_runs;  // a third path runs while the data waits
    } cases[] = {
        {"sent, unacknowledged", kSent, false},
        {"queued", kQueued, false},
        {"in a send batch that left after the close", kBatch, false},
        {"sent; another path runs first", kSent, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        AddPath(2, PATH_STATE_DISABLED);
        ASSERT_EQ(0, fc_stream_path(fc()));
        mpq_stream *s = Open();
        Write(s, "payload");
        std::vector<mpq_packet_out *> batch;
        if (c.held == kSent) {
            ASSERT_EQ("payload", StreamData(RunAll(), 0, s->id));
        } else {
            Tick();
            if (c.held == kBatch)
                while (mpq_packet_out *po = conn_->cn_if->ci_next_packet_to_send(conn_, nullptr))
                    batch.push_back(po);
        }
        mpq_conn_close_path(conn_, 0, 0, 0);
        for (mpq_packet_out *po : batch) {
            po->po_sent = now_;
            conn_->cn_if->ci_packet_sent(conn_, po);
        }
        ASSERT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
        auto out = RunAll();
        EXPECT_EQ("payload", StreamData(out, 2, s->id)) << "on the path that waits";
        uint8_t to = 2;
        if (c.another_runs) {
            AddPath(3, PATH_STATE_RUNNING);
            out = RunAll();
            EXPECT_EQ("payload", StreamData(out, 3, s->id)) << "and where the streams go now";
            to = 3;
        }
        Send(to, AckFrame(LastPackno(out, to), 1));
        Tick();
        EXPECT_EQ(0u, s->n_unacked);
    }
}

// A path whose data timed out (its link went silent) answers the peer's
// probes at once, though its data waits for the next time-out; and once it
// answers again, by a ping answer or by the peer's PATHS frame restoring
// it after a suspension, what it had in flight is declared lost and its
// time-outs' back-off forgotten: it carries traffic at once, not at its
// next, long, time-out.
TEST_F(FramePathsTest, ASilentPathAnswersProbesAndComesBackAtOnce) {
    const struct {
        const char *how;
        bool by_ping;
    } cases[] = {{"its ping answered", true}, {"restored by PATHS", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.how);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
        const uint8_t first = fc_stream_path(fc()), other = first == 1 ? 3 : 1;
        mpq_send_ctl *ctl = &fc()->fc_send_ctl[first];
        Write(Open(), std::string(20000, 'u'));
        RunAll();
        for (int i = 0; i < 5; i++) {  // nothing answers: tail probes, then time-outs
            now_ += 10000000;
            Run();
        }
        ASSERT_GE(ctl->sc_n_consec_rtos, 2u);
        ASSERT_TRUE(mpq_send_ctl_sched_is_blocked(ctl)) << "the data waits for the time-out";
        Send(first, PingFrame(1, 42));
        const auto answer = Run();
        EXPECT_EQ(1u, CountFrames(answer, QUIC_FRAME_PING, first)) << "the probe is answered";
        ASSERT_GT(ctl->sc_n_in_flight_all, 0u);

        Send(other, PathsFrame({{first, 700000000}}));  // suspended
        RunAll();
        ASSERT_EQ(PATH_STATE_SUSPEND_LOSS, Path(first)->state);
        ASSERT_GT(ctl->sc_n_in_flight_all, 0u);
        now_ += 20000;
        if (c.by_ping) {
            ctl->sch_flags |= SCH_SEND_PING;
            ASSERT_EQ(1u, CountFrames(Run(), QUIC_FRAME_PING, first));
            now_ += 20000;
            Send(first, PingFrame(2, (uint16_t)(Path(first)->ping_req_counter - 1)));
        } else {
            Send(other, PathsFrame({{first, 20000}}));
            EXPECT_EQ(PATH_STATE_RUNNING, Path(first)->state);
        }
        EXPECT_EQ(0u, ctl->sc_n_in_flight_all);
        EXPECT_EQ(0u, ctl->sc_n_consec_rtos);
        EXPECT_FALSE(mpq_send_ctl_sched_is_blocked(ctl));
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

// A frame sent on path 0 while it is dark (GOAWAY goes on the first path
// the tick serves) is sent again on the stream path once it is lost.
TEST_F(FramePathsTest, FramesLostOnADarkPath0GoAgainOnTheStreamPath) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    GoDark(OpenControl());
    conn_->cn_if->ci_going_away(conn_);
    const auto sent = RunAll();
    ASSERT_EQ(1u, CountFrames(sent, QUIC_FRAME_GOAWAY, 0)) << "served first: path 0";
    now_ += 3000000;  // path 0's retransmission alarm rings
    const auto again = RunAll();
    EXPECT_EQ(1u, CountFrames(again, QUIC_FRAME_GOAWAY, 1));
    EXPECT_EQ(0u, CountFrames(again, QUIC_FRAME_GOAWAY, 0));
}

// Path 0 counts as dark only when its packets went unanswered for longer
// than the silence time (the setting plus four of its smoothed RTTs) while
// another running path answered.
TEST_F(FramePathsTest, Path0IsDarkOnlyWhenSilentWhileAnotherPathAnswers) {
    const struct {
        const char *why;
        bool other_path;
        uint64_t srtt0;    // path 0's smoothed RTT, µs
        uint64_t advance;  // time since the control stream wrote, µs
        bool path1_answers, path0_answers;
        bool dark;
    } cases[] = {
        {"610 ms unanswered while path 1 answers", true, 0, 610000, true, false, true},
        {"590 ms: not yet", true, 0, 590000, true, false, false},
        {"a path 0 of 100 ms RTT gets 400 ms more", true, 100000, 990000, true, false, false},
        {"... and no more", true, 100000, 1010000, true, false, true},
        {"path 0 answered too", true, 0, 610000, true, true, false},
        {"no other path answered", true, 0, 610000, false, false, false},
        {"no other path at all", false, 0, 610000, false, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        if (c.other_path) AddPath(1, PATH_STATE_RUNNING);
        fc()->fc_pub.rtt_stats[0].srtt = c.srtt0;
        mpq_stream *control = OpenControl();
        mpq_stream *data = Open();
        Write(control, "auth");
        Write(data, "data");
        const auto first = Run();
        ASSERT_EQ("auth", StreamData(first, 0, control->id));
        now_ += c.advance;
        if (c.path1_answers) Send(1, AckFrame(LastPackno(first, 1), 1));
        if (c.path0_answers) Send(0, AckFrame(LastPackno(first, 0), 1));
        const auto out = Run();
        EXPECT_EQ(c.dark, fc_path0_dark(fc()));
        // Once dark, what path 0 held goes on path 1 at once.
        EXPECT_EQ(c.dark ? "auth" : "", StreamData(out, 1, control->id));
        if (c.other_path && !c.path1_answers) {
            // Nothing to judge by: every path is asked.
            EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_PING, 0));
            EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_PING, 1));
        }
    }
}

// The connection is idle: nobody answered while path 0 was silent. The
// probes decide: path 1 answers, path 0 does not.
TEST_F(FramePathsTest, IdlePathsAreAskedAndTheirAnswersDecide) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    mpq_stream *control = OpenControl();
    Write(control, "lookup");
    Run();
    now_ += Silence() + 1000;
    const auto probes = Run();
    ASSERT_EQ(1u, CountFrames(probes, QUIC_FRAME_PING, 1));
    EXPECT_FALSE(fc_path0_dark(fc()));
    now_ += 5000;
    Send(1, PingFrame(2, (uint16_t)(Path(1)->ping_req_counter - 1)));
    const auto out = Run();
    EXPECT_TRUE(fc_path0_dark(fc()));
    EXPECT_EQ("lookup", StreamData(out, 1, control->id));
}

// While path 0 is dark the control stream writes on the stream path and
// path 0 is probed; its first answer gives the control stream back to it.
TEST_F(FramePathsTest, DarkPath0AnswersAgainAndTakesTheControlStreamBack) {
    Make(MPQ_SCHED_FAST_SWITCHING);
    AddPath(1, PATH_STATE_RUNNING);
    mpq_stream *control = OpenControl();
    auto dark = GoDark(control);
    Write(control, "beat");
    const auto beat = RunAll();
    for (auto &p : beat) dark.push_back(p);
    EXPECT_EQ("authbeat", StreamData(dark, 1, control->id));
    EXPECT_EQ(0u, CountFrames(beat, QUIC_FRAME_PING, 0)) << "no probe before the silence time";
    // Probed once per silence time.
    now_ += Silence() + 1000;
    const auto probe = Run();
    ASSERT_EQ(1u, CountFrames(probe, QUIC_FRAME_PING, 0));
    EXPECT_TRUE(fc_path0_dark(fc()));
    now_ += 20000;
    Send(0, PingFrame(2, (uint16_t)(Path(0)->ping_req_counter - 1)));
    Tick();
    EXPECT_FALSE(fc_path0_dark(fc()));
    Write(control, "lookup");
    const auto back = RunAll();
    std::string on0;
    for (auto &p : back)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_STREAM && p.path_id == 0) on0 += f.bytes;
    EXPECT_NE(std::string::npos, on0.find("lookup")) << "the control stream writes on path 0";
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
}

// The close goes where the peer hears the connection: the control stream's
// path and the streams' path, never a dark path 0.
TEST_F(FramePathsTest, CloseIsWrittenWhereThePeerHearsTheConnection) {
    const struct {
        const char *why;
        bool other_path, dark;
        std::set<int> paths;
    } cases[] = {
        {"path 0 alone", false, false, {0}},
        {"paths 0 and 1", true, false, {0, 1}},
        {"path 0 dark", true, true, {1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        if (c.other_path) AddPath(1, PATH_STATE_RUNNING);
        if (c.dark) GoDark(OpenControl());
        conn_->cn_if->ci_abort(conn_);
        EXPECT_EQ(TICK_SEND | TICK_CLOSE, Tick());
        std::set<int> paths;
        for (auto &p : Collect())
            if (p.frame_types & QUIC_FTBIT_CONNECTION_CLOSE) paths.insert(p.path_id);
        EXPECT_EQ(c.paths, paths);
    }
}

// Since when the connection waits for an answer that no path gave: what
// the session's watchdog reads. Stream data and ping requests ask for one;
// an ACK of new data or an in-time ping response on any path is one; a ping
// response written for the peer asks for nothing.
TEST_F(FramePathsTest, TheConnectionKnowsSinceWhenNoPathAnswered) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    EXPECT_EQ(0u, mpq_full_conn_unanswered_since(conn_)) << "nothing sent yet";
    Send(1, PingFrame(1, 7));
    Run();
    EXPECT_EQ(0u, mpq_full_conn_unanswered_since(conn_)) << "a ping response asks for nothing";

    mpq_stream *data = Open();
    Write(data, "data");
    const uint64_t t0 = now_;
    const auto first = Run();
    ASSERT_EQ("data", StreamData(first, 1, data->id));
    EXPECT_EQ(t0, mpq_full_conn_unanswered_since(conn_));
    now_ += 300000;
    Write(data, "more");
    Run();
    EXPECT_EQ(t0, mpq_full_conn_unanswered_since(conn_)) << "the first unanswered packet counts";
    Send(1, PingFrame(1, 8));
    Run();
    EXPECT_EQ(t0, mpq_full_conn_unanswered_since(conn_)) << "the peer's ping is no answer";
    Send(1, AckFrame(LastPackno(first, 1), 1));
    Tick();
    EXPECT_EQ(0u, mpq_full_conn_unanswered_since(conn_)) << "path 1 answered";

    // A ping request waits for its response.
    now_ += 300000;
    fc_ctl(fc(), 0)->sch_flags |= SCH_SEND_PING;
    const uint64_t t1 = now_;
    const auto ping = Run();
    ASSERT_EQ(1u, CountFrames(ping, QUIC_FRAME_PING, 0));
    EXPECT_EQ(t1, mpq_full_conn_unanswered_since(conn_));
    now_ += 20000;
    Send(0, PingFrame(2, (uint16_t)(Path(0)->ping_req_counter - 1)));
    Tick();
    EXPECT_EQ(0u, mpq_full_conn_unanswered_since(conn_)) << "path 0 answered in time";
}

// The no-progress watch, in process: the node answers every ping of a path
// but acknowledges none of the stream data sent there. The connection is
// never deaf (its pings are answered), yet data waits with nothing
// acknowledged, and once that lasts longer than the bound the watch says
// since when. An acknowledgement is progress; data a stream's window holds
// back is not waiting (the far end reads slowly, nothing is wrong here).
TEST_F(FramePathsTest, DataWaitingWhileOnlyPingsAreAnsweredIsNoProgress) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    EXPECT_FALSE(mpq_full_conn_stream_data_waiting(conn_)) << "nothing sent yet";
    mpq_stream *data = Open();
    Write(data, "request");
    const uint64_t t0 = now_;
    const auto first = Run();
    ASSERT_EQ("request", StreamData(first, 1, data->id));
    session_progress watch;
    const uint64_t acks = mpq_full_conn_stream_acks(conn_);
    uint64_t stalled = 0, top = LastPackno(first, 1);
    while (!stalled && now_ < t0 + 2 * ZV_SESSION_STALL_US) {
        now_ += 1000000;
        fc_ctl(fc(), 1)->sch_flags |= SCH_SEND_PING;
        top = std::max(top, LastPackno(Run(), 1));  // the ping, the data again after a time-out
        now_ += 20000;
        Send(1, PingFrame(2, (uint16_t)(Path(1)->ping_req_counter - 1)));
        Tick();
        ASSERT_EQ(0u, mpq_full_conn_unanswered_since(conn_)) << "the paths answer: never deaf";
        ASSERT_TRUE(mpq_full_conn_stream_data_waiting(conn_));
        ASSERT_EQ(acks, mpq_full_conn_stream_acks(conn_)) << "a ping answer is no progress";
        stalled = session_stalled(&watch, now_, true, mpq_full_conn_stream_acks(conn_));
    }
    ASSERT_NE(0u, stalled) << "noticed";
    EXPECT_GT(now_ - stalled, ZV_SESSION_STALL_US);
    EXPECT_LE(now_ - stalled, ZV_SESSION_STALL_US + 2000000) << "within a look or two";

    // Everything sent is acknowledged: progress, and nothing waits.
    Send(1, AckFrame(top, 1));
    Tick();
    EXPECT_GT(mpq_full_conn_stream_acks(conn_), acks);
    EXPECT_FALSE(mpq_full_conn_stream_data_waiting(conn_));
    EXPECT_EQ(0u, session_stalled(&watch, now_, false, mpq_full_conn_stream_acks(conn_)));

    // A stream held back by its window, all it sent acknowledged: no wait.
    mpq_stream *bulk = Open();
    const std::string big(1 << 20, 'b');
    ASSERT_EQ(0, mpq_stream_set_max_send_off(bulk, 16384));  // the peer's window
    ASSERT_GT(mpq_stream_write(bulk, big.data(), big.size()), 0);
    mpq_stream_flush(bulk);
    for (int i = 0; i < 8; ++i) {
        top = std::max(top, LastPackno(Run(), 1));
        Send(1, AckFrame(top, 1));
        Tick();
    }
    ASSERT_LT(bulk->tosend_off, big.size()) << "the window holds the rest back";
    EXPECT_FALSE(mpq_full_conn_stream_data_waiting(conn_));
}

// The watch's rule at each look: data waiting with the count of
// acknowledged packets unchanged for longer than the bound; any new
// acknowledgement, or nothing waiting, starts it again.
TEST(SessionStalled, DataWaitingWithNoAcknowledgementLongerThanTheBound) {
    const uint64_t lim = ZV_SESSION_STALL_US, t = 1000000;
    const struct {
        const char *why;
        std::vector<std::pair<bool, uint64_t>> looks;  // (waiting, acks), one a second
        bool stalled;                                   // at the last look, lim + 1 s after
    } cases[] = {
        {"waiting, nothing acknowledged", {{true, 5}, {true, 5}}, true},
        {"an acknowledgement in between", {{true, 5}, {true, 6}, {true, 6}}, false},
        {"nothing waits", {{false, 5}, {false, 5}}, false},
        {"stopped waiting in between", {{true, 5}, {false, 5}, {true, 5}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        session_progress w;
        uint64_t now = t, got = 0;
        for (size_t i = 0; i < c.looks.size(); ++i) {
            // The last look comes lim + 1 s after the first.
            now = i + 1 == c.looks.size() ? t + lim + 1000000 : t + i * 1000000;
            got = session_stalled(&w, now, c.looks[i].first, c.looks[i].second);
            if (i + 1 < c.looks.size()) {
                EXPECT_EQ(0u, got) << "look " << i;
            }
        }
        EXPECT_EQ(c.stalled ? t : 0u, got);
    }
    session_progress w;
    EXPECT_EQ(0u, session_stalled(&w, t, true, 1));
    EXPECT_EQ(0u, session_stalled(&w, t + lim, true, 1)) << "exactly the bound is allowed";
    EXPECT_EQ(t, session_stalled(&w, t + lim + 1, true, 1));
}

}  // namespace
}  // namespace conntest
