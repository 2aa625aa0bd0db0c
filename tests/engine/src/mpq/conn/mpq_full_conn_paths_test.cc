// Path states and the frames that move them: pings, PATHS, CLOSE_PATH,
// PATH_INFO; stream data of a path that stops carrying data.
#include <gtest/gtest.h>

#include <functional>

#include "engine/src/mpq/conn/conn_fixture.h"
#include "mpq/conn/mpq_full_conn_int.h"

namespace conntest {
namespace {

// The largest packet number sent on the path, for an ACK of everything.
uint64_t Highest(const std::vector<OutPacket> &sent, uint8_t path) {
    uint64_t high = 0;
    for (auto &p : sent)
        if (p.path_id == path) high = std::max(high, p.packno);
    return high;
}

class ConnPathsTest : public ConnFixture {
  public:
    // A ping request written on the path now; the peer answers it after
    // `delay`. Returns the sequence used.
    uint16_t PingRoundTrip(uint8_t id, uint64_t delay) {
        zv_path *p = Path(id);
        const uint16_t seq = p->ping_req_counter;
        EXPECT_EQ(0, generate_ping_frame(fc(), p, 1, 0, now_));
        Collect();
        now_ += delay;
        Deliver(id, 0, PingFrame(2, seq));
        return seq;
    }
    // A new connection in `mode` for the next case of a table, with paths
    // 1 and 3 running.
    void Remake(int mode) {
        TearDown();
        SetUp();
        Make(mode);
        AddPath(1, PATH_STATE_RUNNING);
        AddPath(3, PATH_STATE_RUNNING);
    }
    // Path id closed and built again on its address, as the path manager
    // does when the link is back: a new socket, disabled, a fresh slot.
    void Rebuild(uint8_t id) {
        zv_path *p = Path(id);
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(nullptr, p->socket);
        p->socket = static_cast<zv_conn *>(calloc(1, sizeof(zv_conn)));
        mpq_path_reset_pinger(p);
        char text[32];
        snprintf(text, sizeof(text), "10.0.%u.1:0", (unsigned)id);
        zv_string_from_cstr(&p->local_text, text);
        p->state = PATH_STATE_DISABLED;
        mpq_conn_init_path_ctl(conn_, id);
    }
    static std::map<uint64_t, std::string> Streams(const std::vector<OutPacket> &out, int path) {
        std::map<uint64_t, std::map<uint64_t, std::string>> by;
        for (auto &p : out)
            if (p.path_id == path)
                for (auto &f : p.frames)
                    if (f.type == QUIC_FRAME_STREAM) {
                        stream_frame sf = {};
                        mpq_gquic_be_parse_stream_frame(
                            reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(),
                            &sf);
                        by[sf.stream_id][sf.data_frame.df_offset] =
                            std::string(reinterpret_cast<const char *>(sf.data_frame.df_data),
                                        sf.data_frame.df_size);
                    }
        std::map<uint64_t, std::string> r;
        for (auto &[id, frames] : by)
            for (auto &[off, d] : frames)
                if (off == r[id].size()) r[id] += d;
        return r;
    }
};

// The transitions of a path's state: setup (paths besides 0 and their
// states), the event, and the state of path 1 afterwards.
TEST_F(ConnPathsTest, PathStatesFollowTheTransitionTable) {
    using Event = std::function<void(ConnPathsTest *)>;
    const struct {
        const char *why;
        std::vector<std::pair<uint8_t, int32_t>> paths;
        Event event;
        int32_t expected;
    } cases[] = {
        {"disabled -> running on the first in-time ping response",
         {{1, -2}},
         [](ConnPathsTest *t) { t->PingRoundTrip(1, 30000); },
         100},
        {"a late response does not enable",
         {{1, -2}},
         [](ConnPathsTest *t) { t->PingRoundTrip(1, 1000000); },
         -2},
        {"disabled stays when its group already has an enabled path",
         {{1, -2}, {3, -2}},
         [](ConnPathsTest *t) {
             // Path 3 shares path 1's local address and goes first.
             path_group *g = path_group_find(&t->pm_, t->Path(1)->local_text.data);
             g->enabled = 1;
             g->enabled_path_id = 3;
             t->PingRoundTrip(1, 30000);
         },
         -2},
        {"running -> 30 on PATHS 600 s .. 1800 s with another candidate",
         {{1, 100}, {3, 100}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 700000000}}));
         },
         30},
        {"running -> 60 on PATHS above 1800 s with another candidate",
         {{1, 100}, {3, 100}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 3600000000ull}}));
         },
         60},
        {"running stays without another candidate (path 0 is none)",
         {{1, 100}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 700000000}}));
         },
         100},
        {"running -> 30 when the same PATHS brings the other candidate back after it",
         {{1, 100}, {3, 30}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 700000000}, {3, 20000}}));
         },
         30},
        {"running -> 30 when the same PATHS brings the other candidate back before it",
         {{1, 100}, {3, 30}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{3, 20000}, {1, 700000000}}));
         },
         30},
        {"suspended -> running on a PATHS RTT below 600 s",
         {{1, 30}, {3, 100}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 20000}}));
         },
         100},
        {"disabled stays on a PATHS RTT below 600 s",
         {{1, -2}},
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 20000}}));
         },
         -2},
        {"closed on CLOSE_PATH",
         {{1, 100}, {3, 100}},
         [](ConnPathsTest *t) { t->Deliver(0, 1, ClosePathFrame(1)); },
         0},
        {"closed when its socket fails",
         {{1, 60}, {3, 100}},
         [](ConnPathsTest *t) { mpq_conn_close_path(t->conn_, 1, 0, 1); },
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        for (auto &[id, st] : c.paths)
            AddPath(id, st, id == 3 && c.paths[0].second == -2 ? "10.0.1.1:0" : nullptr);
        c.event(this);
        EXPECT_EQ(c.expected, Path(1)->state);
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

TEST_F(ConnPathsTest, EnabledPathAnnouncesItselfAndItsGroupKeepsOthersDisabled) {
    LogCapture log("info");
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_DISABLED, "10.0.1.1:0");
    AddPath(3, PATH_STATE_DISABLED, "10.0.1.1:0");
    PingRoundTrip(1, 20000);
    EXPECT_EQ(PATH_STATE_RUNNING, Path(1)->state);
    EXPECT_TRUE(fc()->fc_flags & FC_SEND_PATHS);
    const auto out = Run();
    EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_PATH_INFO, 1));
    EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_PATHS, 1));
    for (auto &p : out)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_PATHS) {
                paths_info info = {};
                ASSERT_GT(mpq_gquic_be_parse_paths_frame(
                              reinterpret_cast<const unsigned char *>(f.bytes.data()),
                              f.bytes.size(), &info),
                          0);
                ASSERT_EQ(3, info.n_paths);
                EXPECT_EQ(20000u, info.paths[1].rtt) << "running: its smoothed RTT";
                EXPECT_NEAR(1800000000.0, (double)info.paths[2].rtt, 1e6) << "disabled";
            }
    PingRoundTrip(3, 20000);
    EXPECT_EQ(PATH_STATE_DISABLED, Path(3)->state);
    EXPECT_TRUE(log.contains("pathgroup alreadly enabled"));
    // A disabled path whose group is enabled is pinged no more; path 0 is
    // not pinged while two paths run.
    AddPath(5, PATH_STATE_RUNNING);
    ping_alarm_expired(AL_PING, fc(), now_, now_);
    const auto pings = Run();
    EXPECT_EQ(0u, CountFrames(pings, QUIC_FRAME_PING, 0));
    EXPECT_EQ(1u, CountFrames(pings, QUIC_FRAME_PING, 1));
    EXPECT_EQ(0u, CountFrames(pings, QUIC_FRAME_PING, 3));
    EXPECT_EQ(1u, CountFrames(pings, QUIC_FRAME_PING, 5));
}

// A path built while the connection runs (its link came back) carries
// nothing until the node answers its pings. It is pinged at the next tick in
// every mode (redundant mode pinged it at the ping alarm's next round, up to
// 7 s later) and every ping period while it waits: the first answer in time
// enables it; a late answer, or none (a blackholed link), keeps it out.
TEST_F(ConnPathsTest, PathBuiltWhileRunningIsPingedAtOnceUntilAnAnswerInTime) {
    const uint64_t period = (uint64_t)enpub_.enp_settings.cfg_ping_period * 1000;
    const struct {
        const char *why;
        int mode;
        bool rebuilt;        // else a new path
        int64_t answer_us;   // after the first ping; -1: never answered
        int32_t expected;
    } cases[] = {
        {"redundant, rebuilt, answered in time", MPQ_SCHED_REDUNDANT, true, 30000,
         PATH_STATE_RUNNING},
        {"redundant, new, answered in time", MPQ_SCHED_REDUNDANT, false, 30000, PATH_STATE_RUNNING},
        {"fast switching, rebuilt, answered in time", MPQ_SCHED_FAST_SWITCHING, true, 30000,
         PATH_STATE_RUNNING},
        {"redundant, rebuilt, answered late", MPQ_SCHED_REDUNDANT, true, 1000000,
         PATH_STATE_DISABLED},
        {"redundant, rebuilt, never answered", MPQ_SCHED_REDUNDANT, true, -1,
         PATH_STATE_DISABLED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        SetUp();
        Make(c.mode);
        AddPath(1, PATH_STATE_RUNNING);
        if (c.rebuilt) AddPath(3, PATH_STATE_RUNNING);
        conn_->cn_if->ci_make_stream(conn_);  // a user stream keeps the ping alarm going
        mpq_set_ping_alarmset(conn_, now_);
        now_ += period + 1;
        Run();  // the first round, every path running
        if (c.rebuilt) {
            mpq_conn_close_path(conn_, 3, 0, 1);
            Run();
            now_ += 1000;
            Rebuild(3);
        } else {
            now_ += 1000;
            AddPath(3, PATH_STATE_DISABLED);
        }
        now_ += 1000;
        auto out = Run();
        EXPECT_EQ(1u, CountFrames(out, QUIC_FRAME_PING, 3)) << "not pinged at the next tick";
        const uint16_t first = (uint16_t)(Path(3)->ping_req_counter - 1);
        const uint64_t sent = now_;
        // One second in ping periods, answering the first ping when due.
        size_t pings = 0;
        bool answered = false;
        for (int i = 0; i < 10; ++i) {
            now_ += period + 1;
            if (c.answer_us >= 0 && !answered && now_ >= sent + (uint64_t)c.answer_us) {
                const uint64_t at = now_;
                now_ = sent + (uint64_t)c.answer_us;
                Deliver(3, 0, PingFrame(2, first));
                now_ = at;
                answered = true;
            }
            if (Path(3)->state != PATH_STATE_DISABLED) break;
            pings += CountFrames(Run(), QUIC_FRAME_PING, 3);
        }
        EXPECT_EQ(c.expected, Path(3)->state);
        if (c.expected == PATH_STATE_DISABLED) {
            EXPECT_GE(pings, 9u) << "not pinged every ping period while it waits";
        }
    }
}

// A path's close may be announced long after it closed (every link down,
// or its path's sends refused) and the path may be rebuilt meanwhile: the
// node must not hear of that close any more, or it closes the path that
// carries traffic now. A path that stays closed is announced.
TEST_F(ConnPathsTest, CloseOfAPathRebuiltSinceIsNotAnnounced) {
    const struct {
        const char *why;
        bool written_before;  // the CLOSE_PATH frame was in a packet already
        bool rebuilt;
        size_t expected;
    } cases[] = {
        {"written, then the path rebuilt", true, true, 0},
        {"the path rebuilt before it was written", false, true, 0},
        {"the path stays closed", true, false, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        Remake(MPQ_SCHED_REDUNDANT);
        mpq_conn_close_path(conn_, 3, 0, 1);
        if (c.written_before) Tick();  // the packet waits: nothing is handed out
        if (c.rebuilt) Rebuild(3);
        auto out = Run();
        EXPECT_EQ(c.expected, CountFrames(out, QUIC_FRAME_CLOSE_PATH));
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    }
}

TEST_F(ConnPathsTest, LateResponseClearsTheRingAndGivesNoSample) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    PingRoundTrip(1, 30000);
    EXPECT_EQ(1, Path(1)->reply_count);
    EXPECT_EQ(30000u, fc()->fc_pub.rtt_stats[1].srtt);
    PingRoundTrip(1, 1000000);
    EXPECT_EQ(0, Path(1)->reply_count);
    EXPECT_EQ(30000u, fc()->fc_pub.rtt_stats[1].srtt);
}

TEST_F(ConnPathsTest, RingOkNeedsTenConsecutiveSequenceNumbers) {
    zv_path p = {};
    for (int i = 0; i < 10; ++i) p.seq_ring[i] = (uint16_t)(100 + i);
    p.reply_count = 10;
    p.ring_pos = 10;
    EXPECT_TRUE(check_if_path_ok(&p));
    for (int i = 0; i < 10; ++i) p.seq_ring[i] = (uint16_t)(i < 5 ? 100 + i : 101 + i);
    EXPECT_FALSE(check_if_path_ok(&p));
    EXPECT_FALSE(check_if_path_ok(nullptr));
}

// A suspended path recovers by ping only when the tenth consecutive in-time
// response comes within 500 ms of the suspension.
TEST_F(ConnPathsTest, PingRecoveryOnlyWithinTheWindow) {
    for (uint64_t gap : {40000ull, 60000ull}) {
        SCOPED_TRACE(gap);
        Remake(MPQ_SCHED_REDUNDANT);
        Deliver(0, 1, PathsFrame({{3, 3600000000ull}}));
        ASSERT_EQ(PATH_STATE_SUSPEND_RTT, Path(3)->state);
        for (int i = 0; i < 10; ++i) PingRoundTrip(3, gap);
        // 10 x 40 ms is inside 500 ms; 10 x 60 ms is not.
        EXPECT_EQ(gap == 40000 ? PATH_STATE_RUNNING : PATH_STATE_SUSPEND_RTT, Path(3)->state);
    }
}

TEST_F(ConnPathsTest, ClosePathForAnUnknownIdAborts) {
    Make(MPQ_SCHED_REDUNDANT);
    Deliver(0, 1, ClosePathFrame(9));
    char text[256];
    EXPECT_EQ(MPQ_CONN_STATUS_ERROR, conn_->cn_if->ci_status(conn_, text, sizeof(text)));
    EXPECT_STREQ("close path failed", text);
}

// Stream data in flight on a path that closes or stops running is sent
// again on the path streams use now: no byte is lost and the transfer goes on.
TEST_F(ConnPathsTest, StreamDataOfADeadPathGoesOnTheOtherPath) {
    const struct {
        const char *why;
        std::function<void(ConnPathsTest *)> kill;
    } cases[] = {
        {"closed", [](ConnPathsTest *t) { mpq_conn_close_path(t->conn_, 1, 0, 1); }},
        {"suspended by PATHS",
         [](ConnPathsTest *t) {
             t->Deliver(0, 1, PathsFrame({{1, 700000000}}));
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        Remake(MPQ_SCHED_REDUNDANT);
        conn_->cn_if->ci_make_stream(conn_);
        ASSERT_EQ(1u, app_.new_streams.size());
        mpq_stream *s = app_.new_streams[0];
        std::string data;
        for (int i = 0; i < 4000; ++i) data += (char)('a' + i % 26);
        ASSERT_EQ((ssize_t)data.size(), mpq_stream_write(s, data.data(), data.size()));
        mpq_stream_flush(s);
        const auto first = Run();
        ASSERT_EQ(data, Streams(first, 1)[s->id]);
        const unsigned held = s->n_unacked;
        EXPECT_GT(held, 0u);
        c.kill(this);
        EXPECT_NE(PATH_STATE_RUNNING, Path(1)->state);
        const auto again = Run();
        EXPECT_EQ(data, Streams(again, 3)[s->id]);
        EXPECT_GE(s->n_unacked, held) << "the count moved with the frames";
        EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
        // The peer acknowledges path 3's packets: the stream holds nothing.
        Deliver(3, 1, AckFrame(Highest(again, 3), 1));
        Tick();
        EXPECT_EQ(0u, s->n_unacked);
    }
}

TEST_F(ConnPathsTest, StreamDataWaitingOnASuspendedPathLeavesOnTheOtherPath) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_RUNNING);
    conn_->cn_if->ci_make_stream(conn_);
    mpq_stream *s = app_.new_streams.at(0);
    const std::string data(5000, 'q');
    ASSERT_EQ((ssize_t)data.size(), mpq_stream_write(s, data.data(), data.size()));
    mpq_stream_flush(s);
    Tick();  // scheduled on path 1, not handed out yet
    ASSERT_GT(fc()->fc_send_ctl[1].sc_n_scheduled, 0u);
    Deliver(0, 1, PathsFrame({{1, 700000000}}));
    ASSERT_EQ(PATH_STATE_SUSPEND_LOSS, Path(1)->state);
    const auto out = Run();
    EXPECT_EQ(data, Streams(out, 3)[s->id]);
    EXPECT_TRUE(Streams(out, 1)[s->id].empty());
    Deliver(3, 1, AckFrame(Highest(out, 3), 1));
    Tick();
    EXPECT_EQ(0u, s->n_unacked);
}

// Lost packets whose stream data went to the other path hold nothing more
// to send: when their path runs again they are dropped, not sent empty.
TEST_F(ConnPathsTest, LostPacketsEmptiedByAMoveAreNotSentAgain) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    AddPath(3, PATH_STATE_RUNNING);
    conn_->cn_if->ci_make_stream(conn_);
    mpq_stream *s = app_.new_streams.at(0);
    std::string data;
    for (int i = 0; i < 40000; ++i) data += (char)('a' + i % 23);
    ASSERT_EQ((ssize_t)data.size(), mpq_stream_write(s, data.data(), data.size()));
    mpq_stream_flush(s);
    std::vector<OutPacket> out = Run();
    // Nothing is acknowledged: the retransmission alarm declares path 1's
    // packets lost, and its shrunken window keeps most in the lost queue.
    mpq_send_ctl *ctl = &fc()->fc_send_ctl[1];
    for (int i = 0; i < 20 && TAILQ_EMPTY(&ctl->sc_lost_queue); ++i) {
        now_ += 1000000;
        for (auto &p : Run()) out.push_back(p);
    }
    ASSERT_FALSE(TAILQ_EMPTY(&ctl->sc_lost_queue));
    Deliver(0, 1, PathsFrame({{1, 700000000}}));
    ASSERT_EQ(PATH_STATE_SUSPEND_LOSS, Path(1)->state);
    Deliver(0, 2, PathsFrame({{1, 20000}}));
    ASSERT_EQ(PATH_STATE_RUNNING, Path(1)->state);
    size_t empty = 0;
    for (int i = 0; i < 20; ++i) {
        now_ += 100000;
        for (auto &p : Run()) {
            empty += p.frames.empty();
            out.push_back(p);
        }
    }
    EXPECT_EQ(0u, empty) << "packets sent with no frames";
    EXPECT_TRUE(TAILQ_EMPTY(&ctl->sc_lost_queue));
    EXPECT_EQ(data, Streams(out, 3)[s->id]);
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, conn_->cn_if->ci_status(conn_, nullptr, 0));
    // Once the peer has everything, neither the stream nor the path holds anything.
    for (uint8_t id : {1, 3}) Deliver(id, 3, AckFrame(Highest(out, id), 1));
    Tick();
    EXPECT_EQ(0u, s->n_unacked);
    EXPECT_EQ(0u, ctl->sc_n_in_flight_all);
    EXPECT_EQ(0u, ctl->sc_bytes_unacked_all);
}

}  // namespace
}  // namespace conntest
