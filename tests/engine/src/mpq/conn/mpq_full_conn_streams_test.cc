// The connection's life: the handshake against the test peer, streams both
// ways, GOAWAY, the orderly and the immediate close, the time-outs.
#include <gtest/gtest.h>

#include "engine/src/mpq/conn/conn_fixture.h"
#include "mpq/conn/mpq_full_conn_int.h"
#include "peer/peer_hsk.h"
#include "support/log_capture.h"

namespace conntest {
namespace {

// Builds the bytes of a GOAWAY frame with error code 0, the given last good stream id and no
// reason text.
std::string GoawayFrame(uint32_t last_good) {
    unsigned char buf[64];
    const int w = mpq_gquic_be_gen_goaway_frame(buf, sizeof(buf), 0, last_good, nullptr, 0);
    return std::string(reinterpret_cast<char *>(buf), (size_t)w);
}

// Builds the bytes of a CONNECTION_CLOSE frame with the given error code and the three-byte reason
// "bye".
std::string ConnCloseFrame(uint32_t code) {
    unsigned char buf[64];
    const int w = mpq_gquic_be_gen_connect_close_frame(buf, sizeof(buf), code, "bye", 3);
    return std::string(reinterpret_cast<char *>(buf), (size_t)w);
}

// STREAM frames the connection wrote: stream id -> bytes in offset order.
std::map<uint64_t, std::string> StreamData(const std::vector<OutPacket> &out, int path = -1) {
    // Stream id, then offset, then bytes. Frames sent in different packets, or on different paths,
    // are sorted by offset before they are joined. A later frame at the same offset replaces the
    // earlier one.
    std::map<uint64_t, std::map<uint64_t, std::string>> by;
    // A path of -1 takes STREAM frames from every path; any other value keeps only packets of that
    // path.
    for (auto &p : out)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_STREAM && (path < 0 || p.path_id == path)) {
                // Starts zeroed so fields the parser leaves unset read as zero; the EXPECT_GT
                // fails the test on any frame that does not parse.
                stream_frame sf = {};
                EXPECT_GT(mpq_gquic_be_parse_stream_frame(
                              reinterpret_cast<const unsigned char *>(f.bytes.data()),
                              f.bytes.size(), &sf),
                          0);
                by[sf.stream_id][sf.data_frame.df_offset] = std::string(
                    reinterpret_cast<const char *>(sf.data_frame.df_data), sf.data_frame.df_size);
            }
    // Joins only contiguous data. Take frames at offsets 0 (5 bytes), 5 and 20: the first two join
    // into one string; the frame at 20 is dropped, and so is anything after such a gap. r[id] also
    // inserts an empty entry for a stream whose first frame does not start at 0.
    std::map<uint64_t, std::string> r;
    for (auto &[id, frames] : by)
        for (auto &[off, d] : frames)
            if (off == r[id].size()) r[id] += d;
    return r;
}

class ConnStreamsTest : public ConnFixture {
  protected:
    // Asks the connection for a stream and returns the one the application was handed during that
    // call. Returns nullptr when none was made then, whether the request waits in the backlog or
    // is refused.
    mpq_stream *Open() {
        const size_t before = app_.new_streams.size();
        conn_->cn_if->ci_make_stream(conn_);
        return app_.new_streams.size() > before ? app_.new_streams.back() : nullptr;
    }
    // Ends a client stream both ways (the peer's FIN, this side's FIN
    // acknowledged) so the connection frees it.
    void EndStream(mpq_stream *s) {
        // The peer's FIN arrives as an empty STREAM frame at offset 0 on path 0, numbered from the
        // fixture's own server counter.
        Deliver(0, ++server_packno_, StreamFrame(s->id, 0, "", true));
        mpq_stream_shutdown(s, 2);
        // Acknowledges every packet the connection wrote in response, from the lowest to the
        // highest number. If nothing was written, high stays 0 and no ACK is sent; low starts at
        // UINT64_MAX so the first packet sets it.
        uint64_t high = 0, low = UINT64_MAX;
        for (auto &p : Run()) {
            high = std::max(high, p.packno);
            low = std::min(low, p.packno);
        }
        if (high) Deliver(0, ++server_packno_, AckFrame(high, low));
        // Lets the connection act on the FIN and the ACK, which is when it frees the stream and
        // may make a waiting one.
        Tick();
    }
    unsigned Pending() { return conn_->cn_if->ci_n_pending_streams(conn_); }
    // Starts above the small packet numbers the tests pass to Deliver themselves, so EndStream's
    // packets do not collide with them.
    uint64_t server_packno_ = 100;
    // Fills text with the connection's status string, copied from a 256-byte buffer.
    enum mpq_conn_status Status(std::string *text = nullptr) {
        char buf[256];
        const enum mpq_conn_status s = conn_->cn_if->ci_status(conn_, buf, sizeof(buf));
        if (text) *text = buf;
        return s;
    }
};

// Client streams take odd ids from 3 upward, because stream 1 carries the handshake. With the
// redundant scheduler and path 1 running, stream data leaves only on path 1, never on path 0.
TEST_F(ConnStreamsTest, StreamIdsStartAtThreeAndDataTakesTheStreamPath) {
    Make(MPQ_SCHED_REDUNDANT);
    AddPath(1, PATH_STATE_RUNNING);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, s->id);
    mpq_stream *s2 = Open();
    ASSERT_NE(nullptr, s2);
    EXPECT_EQ(5u, s2->id);
    // 3000 bytes take more than one frame, so StreamData's reassembly by offset is exercised.
    const std::string up(3000, 'u');
    ASSERT_EQ((ssize_t)up.size(), mpq_stream_write(s, up.data(), up.size()));
    mpq_stream_flush(s);
    const auto out = Run();
    EXPECT_EQ(up, StreamData(out, 1)[3]) << "first running non-zero path";
    EXPECT_TRUE(StreamData(out, 0).empty());

    // The peer's bytes reach the application.
    Deliver(1, 1, StreamFrame(3, 0, "down-1 "));
    // Offset 7 is the length of "down-1 ". The two halves come in on different paths and are still
    // read in order.
    Deliver(0, 1, StreamFrame(3, 7, "down-2"));
    Tick();
    EXPECT_EQ("down-1 down-2", app_.read[3]);
}

// Stream frames are read after the datagram that brought them is gone: a
// packet whose bytes are still the caller's must not leave frames pointing
// into them, the second frame of the packet no more than the first.
TEST_F(ConnStreamsTest, StreamBytesOutliveTheDatagramThatBroughtThem) {
    // Each case delivers two STREAM frames in one packet, once with the packet owned by a pool
    // buffer and once still in the caller's bytes.
    Make(MPQ_SCHED_REDUNDANT);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    struct {
        bool owned;
        const char *why;
    } cases[] = {{true, "bytes in a pool buffer"}, {false, "bytes of the caller"}};
    uint64_t packno = 1, off = 0;
    std::string want;
    for (auto &c : cases) {
        const std::string a = "first frame " + std::string(c.why), b = " second frame";
        // The second frame starts where the first ends, so the two frames join only if both
        // frames' bytes survive the delivery.
        Deliver(0, packno++, StreamFrame(3, off, a) + StreamFrame(3, off + a.size(), b), c.owned);
        // The offset carries on into the next case, so the second case continues the same stream.
        off += a.size() + b.size();
        want += a + b;
        Tick();
        // app_.read[3] accumulates across cases, so want accumulates too.
        EXPECT_EQ(want, app_.read[3]) << c.why;
    }
}

TEST_F(ConnStreamsTest, MakeStreamBeforeTheHandshakeCreatesNothing) {
    // The false argument leaves the handshake unfinished, so the connection has no stream to make
    // and puts nothing in the backlog.
    Make(MPQ_SCHED_REDUNDANT, false);
    EXPECT_EQ(nullptr, Open());
    EXPECT_EQ(0u, conn_->cn_if->ci_n_pending_streams(conn_));
}

// Past the peer's stream limit a stream waits in the backlog; each client
// stream that is freed makes the oldest waiting one, and a waiter given back
// is not made.
TEST_F(ConnStreamsTest, StreamsPastThePeersLimitWaitUntilOneIsFreed) {
    // Captures debug lines so the backlog message below can be checked.
    LogCapture log("debug");
    Make(MPQ_SCHED_REDUNDANT);
    // Lowered after Make, so the first two Open calls succeed and later ones wait.
    fc()->fc_cfg.max_streams_out = 2;
    mpq_stream *a = Open(), *b = Open();
    ASSERT_TRUE(a && b);
    // Three more requests each return nullptr and join the backlog, giving the count of 3 below.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nullptr, Open());
    EXPECT_EQ(3u, Pending());
    EXPECT_TRUE(log.contains("delayed stream creation. Backlog size: 3"));
    // Cancelling one waiter returns the two still waiting. null_streams stays 0: a cancelled
    // waiter is not answered with a null stream.
    EXPECT_EQ(2u, conn_->cn_if->ci_cancel_pending_streams(conn_, 1)) << "one waiter gave up";
    EXPECT_EQ(0u, app_.null_streams);

    const size_t made = app_.new_streams.size();
    // Freeing a, with ids 3 and 5 already used, makes the oldest waiter as stream 7. The second
    // freeing makes the other waiter as stream 9.
    EndStream(a);
    ASSERT_EQ(made + 1, app_.new_streams.size()) << "the freed place goes to a waiter";
    EXPECT_EQ(7u, app_.new_streams.back()->id);
    EXPECT_EQ(1u, Pending());
    EndStream(b);
    ASSERT_EQ(made + 2, app_.new_streams.size());
    EXPECT_EQ(9u, app_.new_streams.back()->id);
    EXPECT_EQ(0u, Pending());
    // 7 and 9 now fill both places under the limit of 2, so no stream is available.
    EXPECT_EQ(0u, conn_->cn_if->ci_n_avail_streams(conn_));
    EXPECT_EQ(nullptr, Open()) << "the limit still holds";
    EXPECT_EQ(1u, Pending());
}

TEST_F(ConnStreamsTest, BacklogStopsAtTheEngineSetting) {
    // bound is the backlog setting, asked the number of requests past the one stream allowed,
    // waiting the backlog length expected. For {2, 3, 2}, two requests wait and the third is
    // refused with a log line. A bound of 0 lets nothing wait.
    const struct {
        uint32_t bound;
        unsigned asked;
        unsigned waiting;
    } cases[] = {{2, 3, 2}, {0, 2, 0}, {1000, 5, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bound);
        LogCapture log("info");
        enpub_.enp_settings.cfg_max_delayed_streams = c.bound;
        Make(MPQ_SCHED_REDUNDANT);
        fc()->fc_cfg.max_streams_out = 1;
        ASSERT_NE(nullptr, Open());
        for (unsigned i = 0; i < c.asked; ++i) EXPECT_EQ(nullptr, Open());
        EXPECT_EQ(c.waiting, Pending());
        // The "backlog is full" line appears exactly when more were asked than the bound lets
        // wait.
        EXPECT_EQ(c.asked > c.bound,
                  log.contains("no stream: the backlog is full (" + std::to_string(c.bound) + ")"));
        // A request refused for a full backlog is not answered with a null stream.
        EXPECT_EQ(0u, app_.null_streams);
        // Destroys the connection and resets the application record, so each case starts from a
        // fresh Make.
        conn_->cn_if->ci_destroy(conn_);
        conn_ = nullptr;
        app_ = App();
    }
}

// Going away, every waiting stream is answered with none.
TEST_F(ConnStreamsTest, GoawayAnswersEveryWaitingStreamWithNone) {
    Make(MPQ_SCHED_REDUNDANT);
    // One stream is allowed, so the next two requests wait. GOAWAY then answers both with null
    // streams and empties the backlog.
    fc()->fc_cfg.max_streams_out = 1;
    ASSERT_NE(nullptr, Open());
    EXPECT_EQ(nullptr, Open());
    EXPECT_EQ(nullptr, Open());
    ASSERT_EQ(2u, Pending());
    Deliver(0, 1, GoawayFrame(1));
    Tick();
    EXPECT_EQ(2u, app_.null_streams);
    EXPECT_EQ(0u, Pending());
}

TEST_F(ConnStreamsTest, FrameForANeverOpenedClientStreamAborts) {
    Make(MPQ_SCHED_REDUNDANT);
    // 7 is an odd, client-side id that this side never opened, so the frame aborts the connection
    // with the text checked below.
    Deliver(0, 1, StreamFrame(7, 0, "x"));
    std::string text;
    EXPECT_EQ(MPQ_CONN_STATUS_ERROR, Status(&text));
    EXPECT_EQ("frame for never-initiated stream", text);
}

// A stream the peer opens never reaches the application (whose dial record
// belongs to streams it opened itself); it is reset at once.
TEST_F(ConnStreamsTest, PeerOpenedStreamIsResetAndNeverReachesTheApplication) {
    Make(MPQ_SCHED_REDUNDANT);
    // Even id 2 is a peer-opened stream. Its second frame, at offset 7 after "unasked", still
    // yields only one RST_STREAM.
    Deliver(0, 1, StreamFrame(2, 0, "unasked"));
    Deliver(0, 2, StreamFrame(2, 7, "more"));
    EXPECT_TRUE(app_.new_streams.empty());
    EXPECT_EQ(nullptr, conn_->cn_if->ci_find_stream_by_id(conn_, 2));
    const auto out = Run();
    ASSERT_EQ(1u, CountFrames(out, QUIC_FRAME_RST_STREAM));
    for (auto &p : out)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_RST_STREAM) {
                uint32_t id = 0, code = 0;
                uint64_t off = 0;
                mpq_gquic_be_parse_rst_frame(
                    reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(), &id,
                    &off, &code);
                EXPECT_EQ(2u, id);
                // Each RST_STREAM carries error code 16, and the connection itself stays
                // connected.
                EXPECT_EQ(16u, code);
            }
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, Status());
}

// Builds the bytes of an RST_STREAM frame for the given id, with offset 0 and error code 16.
std::string RstFrame(uint32_t id) {
    unsigned char buf[64];
    const int w = mpq_gquic_be_gen_rst_frame(buf, sizeof(buf), id, 0, 16);
    return std::string(reinterpret_cast<char *>(buf), (size_t)w);
}

// Peer streams are reset at once and their ids recorded closed. The peer may
// leave ids unseen below its largest one only for streams it still has open,
// which the incoming limit bounds: ids in order, or reordered within the
// limit, keep the connection; sparse ids abort it once more are unseen, and
// the closed set holds no more ranges than that however many arrive.
TEST_F(ConnStreamsTest, PeerStreamIdsLeaveGapsOnlyWithinTheIncomingLimit) {
    struct Case {
        const char *what;
        bool rst;       // RST_STREAM frames, else STREAM frames
        uint32_t step;  // distance between ids in a block
        bool reversed;  // each block of ids arrives highest first
        bool aborts;
    } cases[] = {
        {"in order", false, 2, false, false},
        {"reordered within the limit", false, 2, true, false},
        {"sparse ids", false, 4, false, true},
        {"sparse resets", true, 4, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Tears the fixture down and sets it up again, so every case starts with a new connection
        // and an empty closed set.
        TearDown();
        SetUp();
        Make(MPQ_SCHED_REDUNDANT);
        // n covers 20 blocks of limit ids each.
        const uint32_t limit = fc()->fc_cfg.max_streams_in, n = 20 * limit;
        uint64_t packno = 1;
        for (uint32_t block = 0; block < n; block += limit)
            for (uint32_t i = 0; i < limit; ++i) {
                // Within each block, reversed takes the ids highest first. With a limit of 4, k
                // runs 3, 2, 1, 0, then 7, 6, 5, 4.
                const uint32_t k = block + (c.reversed ? limit - 1 - i : i);
                // A step of 2 gives consecutive even ids 2, 4, 6. A step of 4 gives 2, 6, 10,
                // leaving every other even id unseen, so the unseen ids soon outnumber the
                // incoming limit.
                const uint32_t id = 2 + k * c.step;
                Deliver(0, packno++, c.rst ? RstFrame(id) : StreamFrame(id, 0, "x"));
            }
        std::string text;
        const enum mpq_conn_status st = Status(&text);
        // The number of ranges in the first closed-stream set, checked to stay within limit + 1 in
        // every case, including the aborted ones.
        const int32_t ranges = fc()->fc_closed_streams[0].n_elems;
        EXPECT_LE(ranges, (int32_t)limit + 1);
        if (c.aborts) {
            EXPECT_EQ(MPQ_CONN_STATUS_ERROR, st);
            EXPECT_NE(std::string::npos, text.find("ids unopened")) << text;
        } else {
            EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, st) << text;
            // Ids in order, or reordered within a block, leave no skipped ids and close up into a
            // single range.
            EXPECT_EQ(0u, fc()->fc_peer_skipped);
            EXPECT_EQ(1, ranges);
        }
    }
}

TEST_F(ConnStreamsTest, GoawayFromThePeerRefusesNewStreams) {
    Make(MPQ_SCHED_REDUNDANT);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    // The second GOAWAY repeats the first. Stream 3 is above last good id 1, so it is flagged.
    Deliver(0, 1, GoawayFrame(1));
    Deliver(0, 2, GoawayFrame(1));
    EXPECT_EQ(MPQ_CONN_STATUS_PEER_GOING_AWAY, Status());
    EXPECT_TRUE(s->stream_flags & STREAM_GOT_GOAWAY) << "stream 3 is above the last good id";
    // Sending this side's own GOAWAY moves the status from the peer's going away to this side's.
    conn_->cn_if->ci_going_away(conn_);
    EXPECT_EQ(MPQ_CONN_STATUS_GOING_AWAY, Status());
    const size_t before = app_.new_streams.size();
    // Unlike a full backlog, a refusal while going away answers the application with one null
    // stream. The connection then writes exactly one GOAWAY.
    conn_->cn_if->ci_make_stream(conn_);
    EXPECT_EQ(before, app_.new_streams.size());
    EXPECT_EQ(1u, app_.null_streams);
    EXPECT_EQ(1u, CountFrames(Run(), QUIC_FRAME_GOAWAY));
}

TEST_F(ConnStreamsTest, OrderlyCloseResetsStreamsThenSendsGoawayAndConnectionClose) {
    // Silent close is turned off, so the close writes frames instead of ending quietly.
    enpub_.enp_settings.cfg_silent_close = 0;
    Make(MPQ_SCHED_REDUNDANT);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    conn_->cn_if->ci_close(conn_);
    EXPECT_EQ(MPQ_CONN_STATUS_CLOSED, Status());
    std::vector<OutPacket> all;
    unsigned r = 0;
    // Ticks at most four times, stopping once a tick returns TICK_CLOSE. After each tick that has
    // produced output, everything so far is acknowledged, so the close can go on.
    for (int i = 0; i < 4 && !(r & TICK_CLOSE); ++i) {
        r = Tick();
        for (auto &p : Collect()) all.push_back(p);
        // The peer acknowledges everything on path 0.
        if (!all.empty()) Deliver(0, (uint64_t)i + 1, AckFrame(all.back().packno, 1));
    }
    EXPECT_TRUE(r & TICK_CLOSE);
    // The one open stream gets one RST_STREAM. One GOAWAY follows, then one CONNECTION_CLOSE with
    // code 16 and a reason length of 0.
    EXPECT_EQ(1u, CountFrames(all, QUIC_FRAME_RST_STREAM));
    EXPECT_EQ(1u, CountFrames(all, QUIC_FRAME_GOAWAY));
    ASSERT_EQ(1u, CountFrames(all, QUIC_FRAME_CONNECTION_CLOSE));
    for (auto &p : all)
        for (auto &f : p.frames)
            if (f.type == QUIC_FRAME_CONNECTION_CLOSE) {
                uint32_t code = 0;
                uint16_t rl = 0;
                uint8_t ro = 0;
                mpq_gquic_be_parse_connect_close_frame(
                    reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(), &code,
                    &rl, &ro);
                EXPECT_EQ(16u, code);
                EXPECT_EQ(0u, rl);
            }
}

TEST_F(ConnStreamsTest, PeerConnectionCloseEndsTheConnection) {
    Make(MPQ_SCHED_REDUNDANT);
    // A CONNECTION_CLOSE from the peer with code 7 makes the next tick return TICK_CLOSE and
    // leaves the status CLOSED.
    Deliver(0, 1, ConnCloseFrame(7));
    EXPECT_TRUE(Tick() & TICK_CLOSE);
    EXPECT_EQ(MPQ_CONN_STATUS_CLOSED, Status());
}

// Time-outs: what rings, the status and the CONNECTION_CLOSE of the next
// tick (none with the silent close).
TEST_F(ConnStreamsTest, AlarmsEndTheConnectionWithTheirStatus) {
    // Each advance is one past the timeout the case expects to ring: idle is 5000000, handshake
    // 2000000. In the no-progress case the no-progress limit is 2 while the idle limit is left
    // unreached. close_code is the code of the CONNECTION_CLOSE written; -1 means none.
    const struct {
        const char *name;
        bool hsk_done;
        uint32_t noprog_s;
        uint64_t advance;
        int silent;
        enum mpq_conn_status status;
        int close_code;  // -1: none written
    } cases[] = {
        {"idle", true, 0, 5000001, 0, MPQ_CONN_STATUS_TIMED_OUT, 25},
        {"idle, silent", true, 0, 5000001, 1, MPQ_CONN_STATUS_TIMED_OUT, -1},
        {"handshake", false, 0, 2000001, 0, MPQ_CONN_STATUS_TIMED_OUT, 25},
        {"no progress", true, 2, 2000001, 0, MPQ_CONN_STATUS_USER_ABORTED, 16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        enpub_.enp_settings.cfg_idle_conn_timeout = 5000000;
        enpub_.enp_settings.cfg_handshake_timeout = 2000000;
        enpub_.enp_settings.cfg_noprogress_timeout = c.noprog_s;
        enpub_.enp_settings.cfg_silent_close = c.silent;
        Make(MPQ_SCHED_REDUNDANT, c.hsk_done);
        // The ping arms the idle alarm, and Run sends whatever the connection answers before time
        // moves on.
        Deliver(0, 1, PingFrame(1, 1));  // any packet arms the idle alarm
        Run();
        EXPECT_EQ(c.hsk_done ? MPQ_CONN_STATUS_CONNECTED : MPQ_CONN_STATUS_HSK_IN_PROGRESS,
                  Status());
        now_ += c.advance;
        // The first tick after the jump rings the alarm and sets the status. The second tick
        // returns TICK_CLOSE and writes the CONNECTION_CLOSE, if any.
        Tick();  // the alarm rings
        EXPECT_EQ(c.status, Status());
        const unsigned r = Tick();
        EXPECT_TRUE(r & TICK_CLOSE);
        const auto out = Collect();
        int code = -1;
        for (auto &p : out)
            for (auto &f : p.frames)
                if (f.type == QUIC_FRAME_CONNECTION_CLOSE) {
                    // Any CONNECTION_CLOSE a time-out writes goes on path 0.
                    EXPECT_EQ(0, p.path_id);
                    uint32_t cc = 0;
                    uint16_t rl = 0;
                    uint8_t ro = 0;
                    mpq_gquic_be_parse_connect_close_frame(
                        reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(),
                        &cc, &rl, &ro);
                    code = (int)cc;
                }
        EXPECT_EQ(c.close_code, code);
    }
}

TEST_F(ConnStreamsTest, SecondAbortReplacesTheTextButLogsOnce) {
    LogCapture log("error");
    Make(MPQ_SCHED_REDUNDANT);
    // The second abort replaces the status text. Only the first abort writes an "Abort connection:
    // " line.
    fc_abort(fc(), "first %d", 1);
    fc_abort(fc(), "second %d", 2);
    std::string text;
    EXPECT_EQ(MPQ_CONN_STATUS_ERROR, Status(&text));
    EXPECT_EQ("second 2", text);
    int n = 0;
    for (auto &l : log.lines()) n += l.find("Abort connection: ") != std::string::npos;
    EXPECT_EQ(1, n);
    EXPECT_TRUE(log.contains("Abort connection: first 1"));
}

TEST_F(ConnStreamsTest, ClosingTheLastPathAborts) {
    Make(MPQ_SCHED_REDUNDANT);
    // Closing a disabled path succeeds but sets no FC_SEND_CLOSE_PATH flag.
    AddPath(1, PATH_STATE_DISABLED);
    ASSERT_EQ(0, mpq_conn_close_path(conn_, 1, 0, 1));
    EXPECT_FALSE(fc()->fc_flags & FC_SEND_CLOSE_PATH) << "a disabled path is not announced";
    // Closing path 0 leaves no path, which aborts the connection. An unknown path id such as 9
    // returns -1 even after the abort.
    ASSERT_EQ(0, mpq_conn_close_path(conn_, 0, 0, 1));
    std::string text;
    EXPECT_EQ(MPQ_CONN_STATUS_ERROR, Status(&text));
    EXPECT_EQ("all path closed", text);
    EXPECT_EQ(-1, mpq_conn_close_path(conn_, 9, 0, 1));
}

/* ---- the handshake against the test peer ---- */

class ConnHandshakeTest : public ConnStreamsTest {
  protected:
    static void SetUpTestSuite() {
        ConnFixture::SetUpTestSuite();
        // The peer identity is made once for the whole suite and shared by its tests.
        if (!identity_) identity_ = PeerIdentity::make().release();
    }

    // Sends server handshake bytes on stream 1 in sealed packets of path 0.
    void ServerHsk(const std::string &data) {
        // Splits the data into 1000-byte chunks, each in its own sealed packet. hsk_off_ carries
        // the stream 1 offset on across calls.
        for (size_t off = 0; off < data.size(); off += 1000) {
            const std::string chunk = data.substr(off, 1000);
            SendSealed(0, StreamFrame(1, hsk_off_, chunk));
            hsk_off_ += chunk.size();
        }
    }
    // Numbers packets from a counter for each path. This class's server_packno_ array hides the
    // base class's counter here, while EndStream still uses the base counter.
    void SendSealed(uint8_t path, const std::string &payload) {
        mpq_packet_out po = {};
        po.po_packno = ++server_packno_[path];
        // Every packet header uses a 4-byte packet number.
        po.po_flags = GQUIC_PACKNO_LEN_4 << PO_BITS_SHIFT;
        po.po_path_id = path;
        // Adds the peer's diversification nonce once it has initial keys and has sent its SHLO.
        if (peer_->keys().have_i && peer_->state() == PeerHandshake::SENT_SHLO) {
            po.po_flags |= PO_HAS_NONCE;
            po.po_nonce = const_cast<unsigned char *>(peer_->div_nonce());
        }
        unsigned char hdr[64], out[1500];
        // The header is built for the connection's own connection id, so the connection accepts it
        // as its peer's packet.
        const int hl = mpq_gquic_be_gen_reg_pkt_header(&fc()->fc_cid, &po, hdr, sizeof(hdr));
        ASSERT_GT(hl, 0);
        int level = 0;
        const long n = peer_->seal(po.po_packno, hdr, (size_t)hl,
                                   reinterpret_cast<const unsigned char *>(payload.data()),
                                   payload.size(), out, sizeof(out), &level);
        ASSERT_GT(n, 0);
        DeliverRaw(std::string(reinterpret_cast<char *>(out), (size_t)n), false);
    }
    // Client handshake bytes handed out so far, fed to the peer; its reply.
    std::string PeerReply() {
        // Runs the connection up to five rounds until the peer has a reply. Each round records the
        // stream 1 frames written, by offset, and feeds the peer only the bytes contiguous from
        // fed_ onward.
        std::string reply;
        for (int i = 0; i < 5 && reply.empty(); ++i) {
            for (auto &p : Run())
                for (auto &f : p.frames)
                    if (f.type == QUIC_FRAME_STREAM) {
                        stream_frame sf = {};
                        mpq_gquic_be_parse_stream_frame(
                            reinterpret_cast<const unsigned char *>(f.bytes.data()), f.bytes.size(),
                            &sf);
                        if (sf.stream_id == 1)
                            client_hsk_[sf.data_frame.df_offset] =
                                std::string(reinterpret_cast<const char *>(sf.data_frame.df_data),
                                            sf.data_frame.df_size);
                    }
            std::string data;
            // Chains consecutive chunks: finds the chunk at fed_, appends it, and moves fed_ past
            // it. It stops at the first gap.
            for (auto it = client_hsk_.find(fed_); it != client_hsk_.end();
                 it = client_hsk_.find(fed_)) {
                data += it->second;
                fed_ += it->second.size();
            }
            // No new contiguous bytes means another round of Run.
            if (data.empty()) continue;
            // The peer returns 0 for handshake bytes it accepts, and appends any answer to reply.
            EXPECT_EQ(0, peer_->on_stream_data(reinterpret_cast<const unsigned char *>(data.data()),
                                               data.size(), &reply));
        }
        return reply;
    }

    std::map<uint64_t, std::string> client_hsk_;
    uint64_t fed_ = 0;
    static inline PeerIdentity *identity_ = nullptr;
    std::unique_ptr<PeerHandshake> peer_;
    uint64_t hsk_off_ = 0;
    uint64_t server_packno_[MPQ_MAX_PATHS] = {};
};

TEST_F(ConnHandshakeTest, HandshakeCompletesAndThePeersSettingsApply) {
    LogCapture log("debug");
    Make(MPQ_SCHED_REDUNDANT, false);
    // The peer is built for the connection's id.
    peer_ = std::make_unique<PeerHandshake>(identity_, fc()->fc_cid);
    // The peer advertises 77 streams, a 1 MiB connection window and a 300000-byte stream window;
    // each value is checked once the handshake is done.
    peer_->mids = 77;
    peer_->cfcw = 1u << 20;
    peer_->sfcw = 300000;
    // The first reply answers the client's first message. The second, sent once the client has
    // used it, completes the handshake.
    const std::string rej = PeerReply();
    ASSERT_FALSE(rej.empty());
    ServerHsk(rej);
    const std::string shlo = PeerReply();
    ASSERT_FALSE(shlo.empty());
    ServerHsk(shlo);
    ASSERT_EQ(MPQ_HSK_OK, app_.hsk_status);
    EXPECT_EQ(MPQ_CONN_STATUS_CONNECTED, Status());
    EXPECT_EQ(77u, fc()->fc_cfg.max_streams_out);
    EXPECT_EQ(1u << 20, fc()->fc_pub.conn_cap.cc_max);
    EXPECT_EQ(300000u, fc()->fc_cfg.default_sfcw);
    EXPECT_EQ(77u, conn_->cn_if->ci_n_avail_streams(conn_));
    // A finished handshake clears the handshake alarm.
    EXPECT_FALSE(mpq_alarmset_is_set(&fc()->fc_alset, AL_HANDSHAKE));

    // Data both ways under the forward-secure keys (sealed, the default).
    peer_->set_forward_secure(true);
    mpq_stream *s = Open();
    ASSERT_NE(nullptr, s);
    // A new stream's send limit starts at the peer's stream window.
    EXPECT_EQ(300000u, s->max_send_off);
    ASSERT_EQ(5, mpq_stream_write(s, "hello", 5));
    mpq_stream_flush(s);
    EXPECT_EQ("hello", StreamData(Run())[3]);
    // A distinctive payload whose raw text and hex form are searched for in the log below.
    const std::string marker = "zq9-payload-marker-7Hc";
    SendSealed(0, StreamFrame(3, 0, marker));
    Tick();
    EXPECT_EQ(marker, app_.read[3]);

    // With every module at debug, no payload or key bytes reach the log.
    auto hex = [](const unsigned char *p, size_t n) {
        static const char *d = "0123456789abcdef";
        std::string h;
        for (size_t i = 0; i < n; ++i) h += {d[p[i] >> 4], d[p[i] & 15]};
        return h;
    };
    const std::string key_hex = hex(peer_->keys().c_key_i, 16);
    const std::string marker_hex =
        hex(reinterpret_cast<const unsigned char *>(marker.data()), marker.size());
    ASSERT_FALSE(log.lines().empty());
    for (const std::string &l : log.lines()) {
        std::string lower = l;
        for (char &ch : lower) ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(std::string::npos, l.find(marker)) << l;
        // Searches for the first 16 hex digits, 8 bytes, of the marker and of the 16-byte key, as
        // well as the raw marker text.
        EXPECT_EQ(std::string::npos, lower.find(marker_hex.substr(0, 16))) << l;
        EXPECT_EQ(std::string::npos, lower.find(key_hex.substr(0, 16))) << l;
    }
}

}  // namespace
}  // namespace conntest
