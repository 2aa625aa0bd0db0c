/*
 * Exercises mpq_stream end to end against a fake::Conn connection. Frames go in through
 * mpq_stream_frame_in and come out through read, readv and readf. Writes leave as STREAM frames
 * recorded by the connection's per-path controllers. Flow control, resets, GOAWAY, callbacks and
 * the close-then-free sequence are checked through flags, queues and captured log lines. User
 * holds counters and optional actions for the five callbacks, and cb_new gives the fixture's User
 * to the stream as its context. The fixture tracks live streams so TearDown destroys what a test
 * left and checks that no incoming packet is still held.
 */
#include "mpq/stream/mpq_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "di_test_util.h"
#include "fake_stream_conn.h"
#include "mpq/stream/mpq_data_in_if.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/support/mpq_logger.h"

namespace {

using di_test::payload;

// capture stores here every log line written during a test, so tests can search the text.
std::vector<std::string> g_lines;
int capture(void *, const char *buf, size_t len) {
    g_lines.emplace_back(buf, len);
    return 0;
}
const mpq_logger_if capture_if = {capture};

// What the user of a stream does in its callbacks.
struct User {
    unsigned n_read = 0, n_write = 0, n_close = 0, n_reset = 0;
    // Stays -1 until on_reset runs, then holds the value passed to it.
    int reset_how = -1;
    std::function<void(mpq_stream *)> on_read, on_write, on_close;
};

// The context given to mpq_stream_new is returned as the stream context, so every callback below
// receives the fixture's User.
mpq_stream_ctx_t *cb_new(void *ctx, mpq_stream *) {
    return (mpq_stream_ctx_t *)ctx;
}
void cb_read(mpq_stream *s, mpq_stream_ctx_t *ctx) {
    User *u = (User *)ctx;
    ++u->n_read;
    if (u->on_read) u->on_read(s);
}
void cb_write(mpq_stream *s, mpq_stream_ctx_t *ctx) {
    User *u = (User *)ctx;
    ++u->n_write;
    if (u->on_write) u->on_write(s);
}
void cb_close(mpq_stream *s, mpq_stream_ctx_t *ctx) {
    User *u = (User *)ctx;
    ++u->n_close;
    if (u->on_close) u->on_close(s);
}
void cb_reset(mpq_stream *, mpq_stream_ctx_t *ctx, int how) {
    User *u = (User *)ctx;
    ++u->n_reset;
    u->reset_how = how;
}
mpq_stream_if make_stream_if() {
    mpq_stream_if sif{};
    sif.on_new_stream = cb_new;
    sif.on_read = cb_read;
    sif.on_write = cb_write;
    sif.on_close = cb_close;
    sif.on_reset = cb_reset;
    return sif;
}
const mpq_stream_if kStreamIf = make_stream_if();

// DestroyCallsOnCloseOnlyWhenDue shows that a stream created without SCF_CALL_ON_NEW gets no
// on_close; kHskFlags adds the crypto and critical flags used by the handshake stream.
const unsigned kClientFlags = SCF_CALL_ON_NEW | SMBF_DATA_IN_SWITCHABLE;
const unsigned kHskFlags = SMBF_CRYPTO | SCF_CRITICAL | SMBF_DATA_IN_SWITCHABLE | SCF_CALL_ON_NEW;

class StreamTest : public ::testing::Test {
  protected:
    // SmallConnWindowTest passes 20000 here to get a small connection window.
    explicit StreamTest(uint32_t conn_window = 0) : conn_(conn_window) {}

    void SetUp() override {
        // Levels are saved before being raised so TearDown can restore them; the three modules at
        // debug level produce the messages the tests search for.
        mpq_get_log_levels(saved_levels_);
        g_lines.clear();
        mpq_logger_init(&capture_if, nullptr, 0);
        for (unsigned m : {MPQLM_STREAM, MPQLM_SFCW, MPQLM_CFCW})
            mpq_set_module_log_level(m, MPQ_LOG_DEBUG);
    }
    void TearDown() override {
        // Streams a test neither destroyed nor had freed are destroyed here, before the check that
        // every incoming packet came back.
        for (mpq_stream *s : live_) mpq_stream_destroy(s);
        live_.clear();
        EXPECT_EQ(0u, conn_.packets_in_held());
        mpq_put_log_levels(saved_levels_);
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    }

    // The default send limit of 1 << 20 is far above what most tests write, so the peer's limit
    // does not stop their writes.
    mpq_stream *make(uint64_t id = 3, unsigned flags = kClientFlags, unsigned window = 0,
                     uint64_t send_off = 1 << 20) {
        mpq_stream *s = mpq_stream_new(id, &conn_.pub, &kStreamIf, &user_, window, send_off, flags);
        if (s) live_.insert(s);
        return s;
    }
    void destroy(mpq_stream *s) {
        live_.erase(s);
        mpq_stream_destroy(s);
    }
    // Streams due to be freed are removed from live_ before the service pass frees them, so
    // TearDown does not destroy them a second time.
    void service() {
        mpq_stream *s;
        TAILQ_FOREACH(s, &conn_.pub.service_streams, next_service_stream)
        if (s->sm_qflags & SMQF_FREE_DUE) live_.erase(s);
        conn_.service_pass();
    }

    int frame_in(mpq_stream *s, uint64_t off, size_t n, bool fin = false) {
        // Bytes come from payload(off, n), so any read can be compared with the pattern for its
        // offsets.
        return mpq_stream_frame_in(s, conn_.frame(s->id, off, payload(off, n), fin));
    }

    // Reads until the stream has nothing more; *last gets the final result.
    std::string read_all(mpq_stream *s, size_t chunk = 700, ssize_t *last = nullptr) {
        std::string out;
        std::string buf(chunk, '\0');
        ssize_t n;
        while ((n = mpq_stream_read(s, buf.data(), buf.size())) > 0) out.append(buf.data(), n);
        if (last) *last = n;
        return out;
    }

    static bool logged(const std::string &text) {
        for (auto &l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static unsigned count_logged(const std::string &text) {
        unsigned n = 0;
        for (auto &l : g_lines) n += l.find(text) != std::string::npos;
        return n;
    }

    fake::Conn conn_;
    User user_;
    std::set<mpq_stream *> live_;
    unsigned saved_levels_[N_MPQ_LOGGER_MODULES];
};

/* Intake */

struct Piece {
    uint64_t off;
    size_t len;
    bool fin;
};

TEST_F(StreamTest, FramesInAnyOrderReadBackInOrderOnce) {
    struct {
        std::vector<Piece> frames;
        size_t total;
        const char *why;
    } cases[] = {
        {{{0, 1000, false}, {1000, 1000, false}, {2000, 500, true}}, 2500, "in order"},
        {{{2000, 500, true}, {1000, 1000, false}, {0, 1000, false}}, 2500, "reversed"},
        {{{0, 1200, false}, {800, 1000, false}, {1500, 1000, true}}, 2500, "overlapping"},
        {{{0, 1000, false}, {0, 1000, false}, {1000, 1500, true}, {1000, 1500, true}},
         2500,
         "duplicates"},
        {{{2500, 0, true}, {1000, 1500, false}, {0, 1000, false}}, 2500, "empty FIN first"},
        {{{0, 2500, false}, {2500, 0, true}}, 2500, "empty FIN last"},
        {{{500, 100, false}, {0, 2500, true}, {200, 300, false}}, 2500, "covered afterwards"},
    };
    // Whatever the order, overlap or repetition of frames, each case must read all 2500 bytes
    // once, end with 0, record the FIN and set sm_fin_off to 2500.
    for (auto &c : cases) {
        mpq_stream *s = make();
        for (auto &f : c.frames) ASSERT_EQ(0, frame_in(s, f.off, f.len, f.fin)) << c.why;
        ssize_t last = -2;
        EXPECT_EQ(payload(0, c.total), read_all(s, 700, &last)) << c.why;
        EXPECT_EQ(0, last) << c.why;
        EXPECT_TRUE(s->stream_flags & STREAM_GOT_FIN) << c.why;
        EXPECT_EQ(c.total, s->sm_fin_off) << c.why;
        destroy(s);
    }
}

TEST_F(StreamTest, ReadingWaitsForTheGap) {
    mpq_stream *s = make();
    char buf[100];
    errno = 0;
    EXPECT_EQ(-1, mpq_stream_read(s, buf, sizeof(buf)));
    EXPECT_EQ(EWOULDBLOCK, errno);
    // Bytes at 50..100 leave a gap at 0, so the stream is not readable and read still fails.
    ASSERT_EQ(0, frame_in(s, 50, 50));
    EXPECT_FALSE(mpq_stream_readable(s));
    EXPECT_EQ(-1, mpq_stream_read(s, buf, sizeof(buf)));
    // tickable is cleared so the next check sees only what the frame at offset 0 does.
    conn_.tickable = 0;
    ASSERT_EQ(0, frame_in(s, 0, 50));
    EXPECT_TRUE(mpq_stream_readable(s));
    EXPECT_EQ(1u, conn_.tickable);  // the frame at the read offset wakes the connection
    EXPECT_EQ(100, mpq_stream_read(s, buf, sizeof(buf)));
    EXPECT_EQ(payload(0, 100), std::string(buf, 100));
}

TEST_F(StreamTest, ReadvFillsBuffersInOrderSkippingEmptyOnes) {
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 30, true));
    char a[10], b[25];
    // The empty middle buffer is skipped: a takes 10 bytes and b the remaining 20, leaving 5 of b
    // unused.
    const iovec iov[3] = {{a, sizeof(a)}, {nullptr, 0}, {b, sizeof(b)}};
    EXPECT_EQ(30, mpq_stream_readv(s, iov, 3));
    EXPECT_EQ(payload(0, 30), std::string(a, 10) + std::string(b, 20));
    // All bytes and the FIN have been read, so another readv returns 0.
    EXPECT_EQ(0, mpq_stream_readv(s, iov, 3));
}

// Reading without a copy: the taker sees the bytes inside the packets that
// brought them, and only what it takes counts as read.
TEST_F(StreamTest, ReadfHandsOutBytesInPlaceAndCountsWhatIsTaken) {
    struct {
        std::vector<Piece> frames;
        size_t budget;     // bytes the taker takes per call
        size_t readable;   // bytes there without a gap
        bool fin;          // the stream reaches its end
        int first_pieces;  // pieces of the first call
        const char *why;
    } cases[] = {
        {{{0, 1000, false}, {1000, 1000, false}, {2000, 500, true}},
         1u << 20,
         2500,
         true,
         3,
         "one call takes every frame"},
        {{{0, 1000, false}, {1000, 1000, false}, {2000, 500, true}},
         700,
         2500,
         true,
         3,
         "parts of frames"},
        {{{1000, 1000, false}, {0, 1000, false}, {2000, 0, true}},
         1u << 20,
         2000,
         true,
         2,
         "empty FIN after the data"},
        {{{0, 1000, false}, {1500, 1000, true}}, 1u << 20, 1000, false, 1, "stops at a gap"},
        {{{0, 1000, false}, {1000, 0, false}, {1000, 500, false}},
         300,
         1500,
         false,
         2,
         "empty frame between"},
    };
    // In the empty-FIN and empty-frame cases the first call sees only the two data frames, so a
    // frame without bytes is not handed out as a piece. In the gap case the first call sees only
    // 0..1000.
    for (auto &c : cases) {
        mpq_stream *s = make();
        std::vector<std::pair<const unsigned char *, size_t>> buffers;  // where the bytes lie
        for (auto &f : c.frames) {
            stream_frame *sf = conn_.frame(s->id, f.off, payload(f.off, f.len), f.fin);
            // Each frame's packet buffer is recorded before the stream takes the frame, so pieces
            // can be checked against it.
            buffers.emplace_back(sf->packet_in->pi_data, f.len);
            ASSERT_EQ(0, mpq_stream_frame_in(s, sf)) << c.why;
        }
        struct Taker {
            size_t budget;
            std::vector<std::pair<const unsigned char *, size_t>> *buffers;
            std::string got;
            int calls = 0, pieces = 0;
            bool in_place = true;
        } t{c.budget, &buffers, {}};
        // take copies at most budget bytes per call. It clears in_place if any piece lies outside
        // every recorded packet buffer, which would mean the bytes were copied.
        auto take = [](void *arg, const iovec *iov, int n) -> size_t {
            Taker *t = static_cast<Taker *>(arg);
            if (t->calls++ == 0) t->pieces = n;
            size_t used = 0;
            for (int i = 0; i < n && used < t->budget; ++i) {
                const auto *p = static_cast<const unsigned char *>(iov[i].iov_base);
                bool inside = false;
                for (auto &[b, len] : *t->buffers)
                    inside |= p >= b && p + iov[i].iov_len <= b + len;
                t->in_place &= inside;
                const size_t k = std::min(iov[i].iov_len, t->budget - used);
                t->got.append(reinterpret_cast<const char *>(p), k);
                used += k;
            }
            return used;
        };
        ssize_t n;
        size_t total = 0;
        while ((n = mpq_stream_readf(s, take, &t)) > 0) total += (size_t)n;
        EXPECT_EQ(c.readable, total) << c.why;
        EXPECT_EQ(payload(0, c.readable), t.got) << c.why;
        // The read offset advances by exactly the bytes taken.
        EXPECT_EQ(c.readable, s->read_offset) << c.why;
        EXPECT_EQ(c.first_pieces, t.pieces) << c.why;
        EXPECT_TRUE(t.in_place) << c.why;
        if (c.fin) {
            EXPECT_EQ(0, n) << c.why;
        } else {
            EXPECT_EQ(-1, n) << c.why;
            EXPECT_EQ(EWOULDBLOCK, errno) << c.why;
        }
        destroy(s);
    }
}

TEST_F(StreamTest, ReadfLeavesWhatTheTakerRefuses) {
    mpq_stream *s = make(3, kClientFlags, 1 << 16);
    const unsigned many = MPQ_READF_IOV + 40;
    // MPQ_READF_IOV + 40 adjacent 64-byte frames offer more pieces than one call may hand out.
    for (unsigned i = 0; i < many; ++i) ASSERT_EQ(0, frame_in(s, i * 64, 64));
    int pieces = -1;
    auto none = [](void *arg, const iovec *, int n) -> size_t {
        *static_cast<int *>(arg) = n;
        return 0;
    };
    errno = 0;
    // The taker takes nothing, so readf reports no progress as -1 with EWOULDBLOCK and no byte
    // counts as read.
    EXPECT_EQ(-1, mpq_stream_readf(s, none, &pieces));
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_EQ(MPQ_READF_IOV, pieces) << "one call hands out at most this many pieces";
    EXPECT_EQ(0u, s->read_offset);
    // Nothing was read, so no window update is queued.
    EXPECT_FALSE(s->sm_qflags & SMQF_SEND_WUF);
    // A plain read after the refusal sees every byte.
    EXPECT_EQ(payload(0, many * 64), read_all(s, 5000));
}

TEST_F(StreamTest, ReadfFreesWindowAsItTakes) {
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 16384));
    auto all = [](void *, const iovec *iov, int n) -> size_t {
        size_t sum = 0;
        for (int i = 0; i < n; ++i) sum += iov[i].iov_len;
        return sum;
    };
    // Taking all 16384 bytes, the whole first window, passes its half, so a window update is
    // queued.
    EXPECT_EQ(16384, mpq_stream_readf(s, all, nullptr));
    EXPECT_TRUE(s->sm_qflags & SMQF_SEND_WUF);
    EXPECT_EQ(0u, conn_.packets_in_held()) << "read frames give their packets back";
}

TEST_F(StreamTest, FinFixesTheFinalSize) {
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 100, true));
    // After the FIN at 100, data past it and a FIN at 120 are both refused.
    EXPECT_EQ(-1, frame_in(s, 100, 10));
    EXPECT_EQ(-1, frame_in(s, 0, 120, true));
    EXPECT_EQ(0, frame_in(s, 0, 100, true));  // a repeat of the FIN frame
    EXPECT_EQ(payload(0, 100), read_all(s));
}

TEST_F(StreamTest, DataBeyondTheStreamWindowIsAViolation) {
    mpq_stream *s = make();  // cfg_max_stream_window 0: the window stays 16384
    // 16000 + 384 ends exactly at the 16384 limit; the next frame would end at 16385.
    EXPECT_EQ(0, frame_in(s, 16000, 384));  // ends exactly at the limit
    EXPECT_EQ(-1, frame_in(s, 16384, 1));
    EXPECT_TRUE(logged(
        "flow control violation: received at offset 16385, while flow control receive offset is "
        "16384"));
}

class SmallConnWindowTest : public StreamTest {
  protected:
    SmallConnWindowTest() : StreamTest(20000) {}
};

TEST_F(SmallConnWindowTest, DataBeyondTheConnectionWindowIsAViolation) {
    mpq_stream *a = make(3), *b = make(5);
    // a and b hold 16000 + 4000 = 20000 bytes, the whole connection window, so one more byte on b
    // is a violation although b's own window has room.
    ASSERT_EQ(0, frame_in(a, 0, 16000));
    ASSERT_EQ(0, frame_in(b, 0, 4000));
    EXPECT_EQ(-1, frame_in(b, 4000, 1));
    // Reading gives the credit back.
    EXPECT_EQ(16000u, read_all(a).size());
    // Reading a's 16000 bytes passes half the connection window. mpq_cfcw_fc_offsets_changed
    // reports this and moves the connection limit, and that is what lets b's byte in.
    EXPECT_EQ(1, mpq_cfcw_fc_offsets_changed(&conn_.pub.cfcw));  // the connection's tick
    EXPECT_EQ(0, frame_in(b, 4000, 1));
}

TEST_F(SmallConnWindowTest, HandshakeStreamIsNotLimitedByTheConnectionWindow) {
    mpq_stream *hsk = make(1, kHskFlags, 40000);
    EXPECT_EQ(0, hsk->sm_priority);
    EXPECT_FALSE(hsk->sm_bflags & SMBF_CONN_CAPPED);
    EXPECT_EQ(0, frame_in(hsk, 0, 1300));
    // 30000 bytes fit the handshake stream's own 40000-byte window and exceed the 20000-byte
    // connection window. They are accepted, and the connection's received maximum stays 0.
    EXPECT_EQ(0, frame_in(hsk, 1300, 30000 - 1300));
    EXPECT_EQ(0u, conn_.pub.cfcw.cf_max_recv_off);
}

TEST_F(StreamTest, ResetIn) {
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 100));
    // Offset 50 is below the 100 bytes already received, so the reset is refused and the stream is
    // not reset.
    EXPECT_EQ(-1, mpq_stream_rst_in(s, 50, 0));
    EXPECT_TRUE(logged(
        "RST_STREAM invalid: its offset 50 is smaller than that of byte following the last byte "
        "we have seen: 100"));
    EXPECT_FALSE(mpq_stream_is_reset(s));
    // 1 << 20 lies beyond the stream's receive limit.
    EXPECT_EQ(-1, mpq_stream_rst_in(s, 1 << 20, 0));
    EXPECT_TRUE(logged("RST_STREAM invalid: its offset 1048576 violates flow control"));

    EXPECT_EQ(0u, user_.n_reset);
    ASSERT_EQ(0, mpq_stream_rst_in(s, 120, 0));
    // The same reset again returns 0, is logged as a duplicate and does not call on_reset a second
    // time.
    EXPECT_EQ(0, mpq_stream_rst_in(s, 120, 0));
    EXPECT_TRUE(logged("ignore duplicate RST_STREAM frame"));
    EXPECT_EQ(1u, user_.n_reset);
    EXPECT_EQ(2, user_.reset_how);
    // All credit goes back to the connection window; we answer with code 7.
    EXPECT_EQ(120u, conn_.pub.cfcw.cf_read_off);
    EXPECT_TRUE(s->sm_qflags & SMQF_SEND_RST);
    EXPECT_EQ(7u, s->error_code);
    EXPECT_EQ(s, TAILQ_FIRST(&conn_.pub.sending_streams));
    // A reset stream counts as readable, so the user's read learns of the reset through
    // ECONNRESET.
    EXPECT_TRUE(mpq_stream_readable(s));
    char buf[10];
    errno = 0;
    EXPECT_EQ(-1, mpq_stream_read(s, buf, sizeof(buf)));
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_TRUE(s->stream_flags & STREAM_RST_SEEN_BY_READ);
    EXPECT_EQ(-1, mpq_stream_write(s, "x", 1));
    EXPECT_EQ(ECONNRESET, errno);
}

TEST_F(StreamTest, ResetInAfterFinSentNeedsNoAnswer) {
    mpq_stream *s = make();
    ASSERT_EQ(3, mpq_stream_write(s, "abc", 3));
    ASSERT_EQ(0, mpq_stream_shutdown(s, 1));
    ASSERT_TRUE(s->stream_flags & STREAM_FIN_SENT);
    // The FIN is already sent, so a peer reset needs no RST in reply and the stream is not queued
    // to send.
    ASSERT_EQ(0, mpq_stream_rst_in(s, 0, 0));
    EXPECT_FALSE(s->sm_qflags & SMQF_SEND_RST);
    EXPECT_TRUE(TAILQ_EMPTY(&conn_.pub.sending_streams));
}

/* Writing */

TEST_F(StreamTest, SmallWriteIsBufferedUntilFlush) {
    mpq_stream *s = make();
    // The 100 bytes stay buffered, but cc_sent already counts them against the connection cap.
    EXPECT_EQ(100, mpq_stream_write(s, payload(0, 100).data(), 100));
    EXPECT_TRUE(conn_.sent_frames().empty());
    EXPECT_EQ(100u, conn_.pub.conn_cap.cc_sent);
    EXPECT_EQ(0, mpq_stream_flush(s));
    auto frames = conn_.sent_frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(payload(0, 100), frames[0].data);
    EXPECT_FALSE(frames[0].fin);
    EXPECT_EQ(1u, s->n_unacked);
    EXPECT_EQ(0, mpq_stream_flush(s));
    EXPECT_TRUE(logged("flushing 0 bytes: noop"));
}

TEST_F(StreamTest, OneWriteFillingSeveralFramesCountsEveryByte) {
    mpq_stream *s = make();
    // The flush threshold is above 1300 and below the fake connection's packet size, so 5000 bytes
    // fill at least three frames at write time.
    const size_t thresh = mpq_stream_flush_threshold(s, 5000);
    EXPECT_GT(thresh, 1300u);
    EXPECT_LT(thresh, (size_t)fake::Conn::kPackSize);
    const std::string data = payload(0, 5000);
    EXPECT_EQ(5000, mpq_stream_write(s, data.data(), data.size()));
    EXPECT_GE(conn_.sent_frames().size(), 3u);
    EXPECT_LT(s->sm_n_buffered, thresh);  // only the tail below one packet waits
    ASSERT_EQ(0, mpq_stream_flush(s));
    bool contiguous = false;
    // sent_data joins the stream's frames by offset, and contiguous confirms there is no gap or
    // overlap.
    EXPECT_EQ(data, conn_.sent_data(s->id, &contiguous));
    EXPECT_TRUE(contiguous);
    EXPECT_EQ(5000u, conn_.pub.conn_stats.stream_bytes_sent);

    const std::string more = payload(5000, 3000);
    // The empty middle buffer contributes nothing, and the 3000 bytes continue at offset 5000.
    const iovec iov[3] = {{(void *)more.data(), 1000}, {nullptr, 0}, {(void *)(more.data() + 1000), 2000}};
    EXPECT_EQ(3000, mpq_stream_writev(s, iov, 3));
    ASSERT_EQ(0, mpq_stream_flush(s));
    EXPECT_EQ(payload(0, 8000), conn_.sent_data(s->id, &contiguous));
    EXPECT_TRUE(contiguous);
}

TEST_F(StreamTest, WhenPacketsRunOutTheCountIsExactAndNothingIsLost) {
    mpq_stream *s = make();
    // Two packets are free at first and each round frees three more; a write may accept fewer
    // bytes than offered.
    conn_.ctls[0].packets_left = 2;
    const std::string data = payload(0, 20000);
    size_t taken = 0;
    for (int round = 0; round < 100 && taken < data.size(); ++round) {
        const ssize_t n = mpq_stream_write(s, data.data() + taken, data.size() - taken);
        ASSERT_GE(n, 0);
        taken += (size_t)n;
        conn_.ctls[0].packets_left = 3;  // the controller frees some room
    }
    // The returned counts add up to 20000, and the data sent is exactly those bytes with no gap,
    // so no accepted byte was dropped or counted twice.
    ASSERT_EQ(data.size(), taken);
    conn_.ctls[0].packets_left = 100;
    ASSERT_EQ(0, mpq_stream_flush(s));
    bool contiguous = false;
    EXPECT_EQ(data, conn_.sent_data(s->id, &contiguous));
    EXPECT_TRUE(contiguous);
}

TEST_F(StreamTest, SendWindowLimitsWritesAndSchedulesBlockedOncePerOffset) {
    mpq_stream *s = make(3, kClientFlags, 0, 1000);
    const std::string data = payload(0, 5000);
    // The peer's limit is 1000, so only the first 1000 of 5000 bytes are taken.
    EXPECT_EQ(1000, mpq_stream_write(s, data.data(), data.size()));
    EXPECT_EQ(payload(0, 1000), conn_.sent_data(s->id));  // out of credit: flushed at once
    EXPECT_TRUE(s->sm_qflags & SMQF_SEND_BLOCKED);
    EXPECT_EQ(1000u, s->blocked_off);
    // Once the BLOCKED frame is out the stream leaves the sending queue; a further write at the
    // same offset takes nothing and schedules no second one.
    mpq_stream_blocked_frame_sent(s);
    EXPECT_TRUE(TAILQ_EMPTY(&conn_.pub.sending_streams));
    EXPECT_EQ(0, mpq_stream_write(s, data.data() + 1000, 4000));
    EXPECT_FALSE(s->sm_qflags & SMQF_SEND_BLOCKED);  // already sent for this offset

    mpq_stream_window_update(s, 500);  // smaller: ignored
    EXPECT_EQ(1000u, s->max_send_off);
    // Raising the limit to 3000 admits 2000 more bytes and blocks again at the new offset.
    mpq_stream_window_update(s, 3000);
    EXPECT_EQ(2000, mpq_stream_write(s, data.data() + 1000, 4000));
    EXPECT_TRUE(s->sm_qflags & SMQF_SEND_BLOCKED);
    EXPECT_EQ(3000u, s->blocked_off);
    // A limit below the current 3000 is refused, and the same value is accepted.
    EXPECT_EQ(-1, mpq_stream_set_max_send_off(s, 2999));
    EXPECT_EQ(0, mpq_stream_set_max_send_off(s, 3000));
}

TEST_F(StreamTest, ConnectionCapLimitsWritesAndMarksConnectionBlocked) {
    // The cap is 1500: a takes 1000 and b only the remaining 500. After that no stream has room,
    // and the connection is marked blocked at 1500.
    conn_.pub.conn_cap.cc_max = 1500;
    mpq_stream *a = make(3), *b = make(5);
    const std::string data = payload(0, 1000);
    EXPECT_EQ(1000, mpq_stream_write(a, data.data(), 1000));
    EXPECT_EQ(500, mpq_stream_write(b, data.data(), 1000));
    EXPECT_EQ(0u, mpq_stream_write_avail(a));
    EXPECT_TRUE(conn_.pub.cp_flags & CP_SEND_BLOCKED);
    EXPECT_EQ(1500u, conn_.pub.conn_cap.cc_blocked);
}

TEST_F(StreamTest, PathChoicePerStreamFrame) {
    struct {
        std::vector<mpq_path_view> paths;
        bool control;
        uint8_t expected;
        const char *why;
    } cases[] = {
        {{{0, 1, MPQ_PATH_RUNNING}}, false, 0, "only path 0"},
        {{{0, 1, MPQ_PATH_RUNNING}, {1, 1, MPQ_PATH_RUNNING}}, false, 1, "first running path"},
        {{{0, 1, MPQ_PATH_RUNNING}, {1, 1, MPQ_PATH_RUNNING}}, true, 0, "control stream"},
        {{{0, 1, MPQ_PATH_RUNNING}, {1, 1, 60}, {2, 1, MPQ_PATH_RUNNING}}, false, 2,
         "suspended path skipped"},
        {{{0, 1, MPQ_PATH_RUNNING}, {1, 0, MPQ_PATH_RUNNING}}, false, 0, "no socket"},
        {{{2, 1, MPQ_PATH_RUNNING}, {0, 1, MPQ_PATH_RUNNING}, {1, 1, MPQ_PATH_RUNNING}}, false, 2,
         "table order, not id order"},
    };
    // Each case uses a new stream id so its frames can be picked out of everything sent so far.
    uint64_t id = 3;
    // The frame goes on the first table entry, other than path 0, that is running and has a
    // socket; otherwise, and always for the control stream, it goes on path 0.
    for (auto &c : cases) {
        conn_.paths = c.paths;
        mpq_stream *s = make(id);
        if (c.control) s->sm_dial.kind = MPQ_STREAM_KIND_CONTROL;
        ASSERT_EQ(10, mpq_stream_write(s, "0123456789", 10));
        ASSERT_EQ(0, mpq_stream_flush(s));
        auto frames = conn_.sent_frames();
        unsigned n = 0;
        for (auto &f : frames)
            if (f.stream_id == id) {
                EXPECT_EQ(c.expected, f.path_id) << c.why;
                ++n;
            }
        EXPECT_EQ(1u, n) << c.why;
        id += 2;
    }

    // Decided for each frame: a path that stops running takes no more frames.
    conn_.paths = {{0, 1, MPQ_PATH_RUNNING}, {1, 1, MPQ_PATH_RUNNING}};
    mpq_stream *s = make(id);
    ASSERT_EQ(10, mpq_stream_write(s, "0123456789", 10));
    ASSERT_EQ(0, mpq_stream_flush(s));
    // Path 1 is put in a state other than running before the second write.
    conn_.paths[1].pv_state = 30;
    ASSERT_EQ(10, mpq_stream_write(s, "0123456789", 10));
    ASSERT_EQ(0, mpq_stream_flush(s));
    std::vector<std::pair<uint64_t, uint8_t>> off_path;
    for (auto &f : conn_.sent_frames())
        if (f.stream_id == id) off_path.emplace_back(f.offset, f.path_id);
    std::sort(off_path.begin(), off_path.end());
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint8_t>>{{0, 1}, {10, 0}}), off_path);
    EXPECT_EQ(20u, conn_.sent_data(id).size());
}

TEST_F(StreamTest, WriteShutdownSetsFinInTheUnsentFrameOrSendsItsOwn) {
    // turn_on_fin_result 0 lets the controller set the FIN on the frame already written, so no
    // frame is added. -1 makes the stream send its own empty FIN frame at offset 10. Each round
    // uses its own stream.
    for (int turned_on : {0, -1}) {
        conn_.ctls[0].turn_on_fin_result = turned_on;
        mpq_stream *s = make(turned_on ? 5 : 3);
        ASSERT_EQ(10, mpq_stream_write(s, "0123456789", 10));
        ASSERT_EQ(0, mpq_stream_flush(s));
        const size_t before = conn_.sent_frames().size();
        ASSERT_EQ(0, mpq_stream_shutdown(s, 1));
        EXPECT_TRUE(s->stream_flags & STREAM_FIN_SENT);
        auto frames = conn_.sent_frames();
        if (turned_on == 0)
            EXPECT_EQ(before, frames.size());
        else {
            ASSERT_EQ(before + 1, frames.size());
            EXPECT_TRUE(frames.back().fin);
            EXPECT_TRUE(frames.back().data.empty());
            EXPECT_EQ(10u, frames.back().offset);
        }
    }
}

TEST_F(StreamTest, ShutdownWithBufferedDataFlushesWithFin) {
    mpq_stream *s = make();
    ASSERT_EQ(10, mpq_stream_write(s, "0123456789", 10));
    ASSERT_EQ(0, mpq_stream_shutdown(s, 1));
    auto frames = conn_.sent_frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("0123456789", frames[0].data);
    EXPECT_TRUE(frames[0].fin);
    // The buffered bytes and the FIN leave in one frame, so setting the FIN on an earlier frame is
    // not tried.
    EXPECT_EQ(0u, conn_.ctls[0].turn_on_fin_calls);
}

TEST_F(StreamTest, EachWrittenFrameLogsItsGeneratedLineWithFin) {
    // A fixed connection ID gives the log lines a known prefix.
    for (unsigned i = 0; i < 8; ++i) conn_.pub.cp_cid.idbuf[i] = (uint8_t)(0xD0 + i);
    conn_.pub.cp_cid.len = 8;
    mpq_set_module_log_level(MPQLM_EVENT, MPQ_LOG_DEBUG);
    mpq_stream *s = make(5);
    ASSERT_EQ(4, mpq_stream_write(s, "abcd", 4));
    ASSERT_EQ(0, mpq_stream_flush(s));
    ASSERT_EQ(3, mpq_stream_write(s, "efg", 3));
    ASSERT_EQ(0, mpq_stream_shutdown(s, 1));
    // The second frame carries "efg" with the FIN set by shutdown.
    ASSERT_EQ(2u, conn_.sent_frames().size());
    std::vector<std::string> generated;
    for (const auto &l : g_lines)
        if (l.find("generated STREAM frame") != std::string::npos) generated.push_back(l);
    EXPECT_EQ((std::vector<std::string>{
                  "[DEBUG] [QUIC:d0d1d2d3d4d5d6d7] event: generated STREAM frame: stream 5, "
                  "offset: 0, size: 4, fin: 0\n",
                  "[DEBUG] [QUIC:d0d1d2d3d4d5d6d7] event: generated STREAM frame: stream 5, "
                  "offset: 4, size: 3, fin: 1\n"}),
              generated);
}

TEST_F(StreamTest, MisuseGivesErrno) {
    mpq_stream *s = make();
    errno = 0;
    // 3 is not a valid direction.
    EXPECT_EQ(-1, mpq_stream_shutdown(s, 3));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, mpq_stream_shutdown(s, 1));
    // Once the write side is shut, write, flush and wantwrite fail with EBADF.
    EXPECT_EQ(-1, mpq_stream_write(s, "x", 1));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, mpq_stream_flush(s));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, mpq_stream_wantwrite(s, 1));
    EXPECT_EQ(EBADF, errno);
    // With both sides shut, wantread, shutdown(2) and close all fail with EBADF.
    ASSERT_EQ(0, mpq_stream_shutdown(s, 0));
    EXPECT_EQ(-1, mpq_stream_wantread(s, 1));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, mpq_stream_shutdown(s, 2));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, mpq_stream_close(s));
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(logged("Attempt to close an already-closed stream"));
    char buf[4];
    EXPECT_EQ(-1, mpq_stream_read(s, buf, sizeof(buf)));
    EXPECT_EQ(ECONNRESET, errno);  // shutting reading before FIN reset the stream
}

/* Windows */

TEST_F(StreamTest, WindowUpdateIsDueAtHalfTheWindow) {
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 16384));
    std::string buf(8192, '\0');
    ASSERT_EQ(8192, mpq_stream_read(s, buf.data(), buf.size()));
    // 8192 bytes is exactly half the window, so no update is due yet.
    EXPECT_FALSE(s->sm_qflags & SMQF_SEND_WUF);
    ASSERT_EQ(1, mpq_stream_read(s, buf.data(), 1));
    EXPECT_TRUE(s->sm_qflags & SMQF_SEND_WUF);
    EXPECT_EQ(s, TAILQ_FIRST(&conn_.pub.sending_streams));
    // Asking for the receive offset moves it to 8193 + 16384 and takes the stream off the sending
    // queue.
    EXPECT_EQ(8193u + 16384, mpq_stream_fc_recv_off(s));
    EXPECT_TRUE(TAILQ_EMPTY(&conn_.pub.sending_streams));

    // The repeated BLOCKED finds a window update already scheduled, and the offset stays put
    // because nothing more was read.
    mpq_stream_peer_blocked_gquic(s);
    mpq_stream_peer_blocked_gquic(s);
    EXPECT_TRUE(logged("WINDOW_UPDATE frame is already scheduled"));
    EXPECT_EQ(8193u + 16384, mpq_stream_fc_recv_off(s));
}

TEST_F(StreamTest, WindowGrowsUpToTheSettingAndTheConnectionWindow) {
    conn_.settings.cfg_max_stream_window = 40000;
    mpq_stream *s = make();
    // The cap of 40000 allows the first doubling, from 16384 to 32768.
    EXPECT_EQ(32768u, s->fc.sf_max_recv_win);
    ASSERT_EQ(0, frame_in(s, 0, 20000));
    EXPECT_EQ(20000u, read_all(s, 20000).size());
    // 20000 read passes half of 32768, so the window would double to 65536 but stops at 40000, and
    // the limit becomes 20000 + 40000 = 60000.
    EXPECT_EQ(40000u, s->fc.sf_max_recv_win);
    EXPECT_EQ(60000u, mpq_stream_fc_recv_off(s));
}

/* Callbacks */

TEST_F(StreamTest, ReadLoopRunsWhileReadableAndOnceWithReadWriteOnce) {
    for (bool once : {false, true}) {
        user_ = User{};
        mpq_stream *s = make(once ? 5 : 3, kClientFlags | (once ? SMBF_DISPATCH_ONCE : 0));
        ASSERT_EQ(0, frame_in(s, 0, 1000));
        // Each call reads 100 of the 1000 bytes and the loop runs while bytes remain: ten calls,
        // or a single call with SMBF_DISPATCH_ONCE.
        user_.on_read = [](mpq_stream *st) {
            char buf[100];
            mpq_stream_read(st, buf, sizeof(buf));
        };
        ASSERT_EQ(0, mpq_stream_wantread(s, 1));
        conn_.read_pass();
        EXPECT_EQ(once ? 1u : 10u, user_.n_read);
        EXPECT_EQ(once ? 100u : 1000u, s->read_offset);
        destroy(s);
    }
}

TEST_F(StreamTest, ProgressCheckBreaksLoopsThatDoNothing) {
    struct {
        unsigned limit;
        const char *text;
    } cases[] = {
        {5, "broke suspected infinite loop (5 callbacks without progress) in user code reading "
            "from stream"},
        {1, "broke suspected infinite loop (1 callback without progress) in user code reading "
            "from stream"},
    };
    for (auto &c : cases) {
        conn_.settings.cfg_progress_check = c.limit;
        user_ = User{};
        g_lines.clear();
        // user_ was reset, so the callback does nothing and each call makes no progress; the loop
        // stops after limit calls, and the message uses the singular for 1.
        mpq_stream *s = make();
        ASSERT_EQ(0, frame_in(s, 0, 10));
        mpq_stream_wantread(s, 1);
        conn_.read_pass();
        EXPECT_EQ(c.limit, user_.n_read);
        EXPECT_TRUE(logged(c.text)) << c.limit;
        destroy(s);
    }

    // A call that makes progress restarts the count.
    conn_.settings.cfg_progress_check = 3;
    user_ = User{};
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 10));
    mpq_stream_wantread(s, 1);
    // n_read is counted before on_read runs, so calls 2, 4, ..., 20 each read one byte; after the
    // tenth byte nothing is readable and the loop ends.
    user_.on_read = [this](mpq_stream *st) {
        char c;
        if (user_.n_read % 2 == 0) mpq_stream_read(st, &c, 1);
    };
    conn_.read_pass();
    EXPECT_EQ(20u, user_.n_read);  // every second call reads: the count never reaches 3
}

TEST_F(StreamTest, WriteLoopStopsAtNoProgressOrWhenWritingStopsShort) {
    conn_.settings.cfg_progress_check = 4;
    mpq_stream *s = make();
    // on_write writes nothing, so the loop is broken after four calls.
    ASSERT_EQ(0, mpq_stream_wantwrite(s, 1));
    conn_.write_pass();
    EXPECT_EQ(4u, user_.n_write);
    EXPECT_TRUE(logged(
        "broke suspected infinite loop (4 callbacks without progress) in user code writing to "
        "stream"));

    user_ = User{};
    g_lines.clear();
    conn_.ctls[0].packets_left = 3;
    const std::string data = payload(0, 2000);
    // Each call offers 2000 bytes but only three packets are free; the short write ends the loop
    // without the no-progress message and clears STREAM_WRITE_GOING.
    user_.on_write = [&](mpq_stream *st) { mpq_stream_write(st, data.data(), data.size()); };
    conn_.write_pass();
    EXPECT_FALSE(logged("broke suspected infinite loop"));
    EXPECT_FALSE(s->stream_flags & STREAM_WRITE_GOING);
    EXPECT_EQ(3u, conn_.ctls[0].packets.size());
}

TEST_F(StreamTest, WriteOnceCallsOnWriteOnce) {
    // With SMBF_DISPATCH_ONCE the pass calls on_write once although the callback writes nothing.
    mpq_stream *s = make(3, kClientFlags | SMBF_DISPATCH_ONCE);
    mpq_stream_wantwrite(s, 1);
    conn_.write_pass();
    EXPECT_EQ(1u, user_.n_write);
}

TEST_F(StreamTest, StreamClosedInItsOwnCallbackIsFreedAfterItReturns) {
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 10, true));
    // Closing inside the callback neither runs on_close nor frees the stream while the callback is
    // running.
    user_.on_read = [this](mpq_stream *st) {
        char buf[32];
        EXPECT_EQ(10, mpq_stream_read(st, buf, sizeof(buf)));
        EXPECT_EQ(0, mpq_stream_close(st));
        EXPECT_FALSE(st->stream_flags & STREAM_ONCLOSE_DONE);
        EXPECT_EQ(0u, conn_.freed);
    };
    mpq_stream_wantread(s, 1);
    conn_.read_pass();
    EXPECT_EQ(1u, user_.n_read);
    EXPECT_TRUE(s->sm_qflags & SMQF_ONCLOSE_DUE);
    EXPECT_EQ(1u, s->n_unacked);  // the FIN frame is out: not finished yet
    // The service pass runs on_close, but the stream stays until its FIN frame is acknowledged.
    service();
    EXPECT_EQ(1u, user_.n_close);
    EXPECT_EQ(0u, conn_.freed);
    mpq_stream_acked(s, QUIC_FRAME_STREAM);
    EXPECT_TRUE(s->sm_qflags & SMQF_FREE_DUE);
    // After the ack the stream is due for freeing, and the next pass frees it without calling
    // on_close again.
    service();
    EXPECT_EQ(1u, conn_.freed);
    EXPECT_EQ(1u, user_.n_close);
}

TEST_F(StreamTest, DestroyCallsOnCloseOnlyWhenDue) {
    mpq_stream *s = make();
    // A stream that saw on_new_stream gets on_close when destroyed.
    destroy(s);
    EXPECT_EQ(1u, user_.n_close);

    user_ = User{};
    s = make(5, SMBF_DATA_IN_SWITCHABLE);  // on_new_stream never called
    destroy(s);
    EXPECT_EQ(0u, user_.n_close);

    // After close and a service pass on_close has run, so destroy does not repeat it.
    s = make(7);
    mpq_stream_close(s);
    service();
    EXPECT_EQ(1u, user_.n_close);
    destroy(s);
    EXPECT_EQ(1u, user_.n_close);
}

TEST_F(StreamTest, OnCloseWaitsForAcksWhenAsked) {
    // With SMBF_ONCLOSE_AFTER_ACKS, closing with written data unacknowledged does not make
    // on_close due; the ack then makes both on_close and freeing due.
    mpq_stream *s = make(3, kClientFlags | SMBF_ONCLOSE_AFTER_ACKS);
    ASSERT_EQ(0, frame_in(s, 0, 5, true));
    EXPECT_EQ(payload(0, 5), read_all(s));
    ASSERT_EQ(5, mpq_stream_write(s, "hello", 5));
    ASSERT_EQ(0, mpq_stream_close(s));
    EXPECT_FALSE(s->sm_qflags & SMQF_ONCLOSE_DUE);
    mpq_stream_acked(s, QUIC_FRAME_STREAM);
    EXPECT_TRUE(s->sm_qflags & SMQF_ONCLOSE_DUE);
    EXPECT_TRUE(s->sm_qflags & SMQF_FREE_DUE);
    service();
    EXPECT_EQ(1u, user_.n_close);
}

/* States */

TEST_F(StreamTest, GoawayFakeResetsAStreamThatReceivedNothing) {
    mpq_stream *s = make();
    // The callback sees ECONNRESET and stops asking to read, so the read pass calls it once.
    user_.on_read = [](mpq_stream *st) {
        char c;
        EXPECT_EQ(-1, mpq_stream_read(st, &c, 1));
        EXPECT_EQ(ECONNRESET, errno);
        mpq_stream_wantread(st, 0);
    };
    mpq_stream_wantread(s, 1);
    // A stream that received nothing is reset locally with no RST on the wire, and a repeated
    // GOAWAY is ignored.
    mpq_stream_received_goaway(s);
    EXPECT_TRUE(mpq_stream_is_reset(s));
    EXPECT_TRUE(TAILQ_EMPTY(&conn_.pub.sending_streams));  // nothing goes on the wire
    EXPECT_TRUE(logged("fake-reset stream"));
    mpq_stream_received_goaway(s);
    EXPECT_TRUE(logged("ignore duplicate GOAWAY"));
    conn_.read_pass();
    EXPECT_EQ(1u, user_.n_read);
    mpq_stream_close(s);
    service();
    EXPECT_EQ(1u, conn_.freed);
}

TEST_F(StreamTest, GoawayWithIncomingDataShutsDown) {
    // With 10 bytes received, GOAWAY shuts the stream down instead of resetting it, and on_close
    // becomes due.
    mpq_stream *s = make();
    ASSERT_EQ(0, frame_in(s, 0, 10));
    mpq_stream_received_goaway(s);
    EXPECT_TRUE(logged("GOAWAY received but have incoming data: shut down instead"));
    EXPECT_TRUE(mpq_stream_is_closed(s));
    EXPECT_FALSE(mpq_stream_is_reset(s));
    EXPECT_TRUE(s->sm_qflags & SMQF_ONCLOSE_DUE);
}

TEST_F(StreamTest, ResetOutElidesFramesAndFreesOnlyOnceAcked) {
    // Two running paths: the reset asks both controllers to elide stream 3's frames.
    conn_.paths = {{0, 1, MPQ_PATH_RUNNING}, {1, 1, MPQ_PATH_RUNNING}};
    mpq_stream *s = make();
    ASSERT_EQ(5, mpq_stream_write(s, "hello", 5));
    ASSERT_EQ(0, mpq_stream_flush(s));
    ASSERT_EQ(1u, s->n_unacked);
    mpq_stream_maybe_reset(s, 0, 1);
    EXPECT_TRUE(s->sm_qflags & SMQF_SEND_RST);
    EXPECT_TRUE(mpq_stream_is_write_reset(s));
    EXPECT_EQ((std::vector<uint64_t>{3}), conn_.ctls[0].elided);
    EXPECT_EQ((std::vector<uint64_t>{3}), conn_.ctls[1].elided);
    mpq_stream_maybe_reset(s, 0, 1);  // a second reset changes nothing
    EXPECT_EQ(1u, conn_.ctls[0].elided.size());

    // Reading stopped early: finished only once the peer's reset tells the final size.
    EXPECT_TRUE(s->sm_qflags & SMQF_AWAIT_FINAL_OFFSET);
    // A peer reset at offset 0 gives the final size and ends the wait.
    ASSERT_EQ(0, mpq_stream_rst_in(s, 0, 0));
    EXPECT_FALSE(s->sm_qflags & SMQF_AWAIT_FINAL_OFFSET);
    mpq_stream_rst_frame_sent(s);
    EXPECT_TRUE(s->stream_flags & STREAM_RESET_SENT);
    EXPECT_TRUE(TAILQ_EMPTY(&conn_.pub.sending_streams));
    ++s->n_unacked;  // the packet holding the RST_STREAM frame
    // The ack for the STREAM frame alone does not finish the stream; the RST_STREAM ack is needed
    // as well.
    mpq_stream_acked(s, QUIC_FRAME_STREAM);
    EXPECT_FALSE(s->stream_flags & STREAM_FINISHED);
    mpq_stream_acked(s, QUIC_FRAME_RST_STREAM);
    EXPECT_TRUE(s->stream_flags & STREAM_RST_SENT_ACKED);
    EXPECT_TRUE(s->stream_flags & STREAM_FINISHED);
    service();
    EXPECT_EQ(1u, conn_.freed);
    EXPECT_EQ(1u, user_.n_close);
}

TEST_F(StreamTest, HandshakeStreamWritesHelloPacketsOnPathZero) {
    conn_.paths = {{0, 1, MPQ_PATH_RUNNING}, {1, 1, MPQ_PATH_RUNNING}};
    // The hello data goes in one packet on path 0 although path 1 is running. The packet is marked
    // hello and scheduled, has the initial header type and is padded to its allocation. Its bytes
    // do not count against the connection cap.
    mpq_stream *hsk = make(1, kHskFlags, 16384);
    const std::string chlo = payload(0, 1000);
    ASSERT_EQ(1000, mpq_stream_write(hsk, chlo.data(), chlo.size()));
    ASSERT_EQ(0, mpq_stream_flush(hsk));
    ASSERT_EQ(1u, conn_.ctls[0].packets.size());
    mpq_packet_out *po = conn_.ctls[0].packets[0];
    EXPECT_TRUE(po->po_flags & PO_HELLO);
    EXPECT_TRUE(po->po_flags & PO_SCHED);
    EXPECT_EQ(HETY_INITIAL, po->po_header_type);
    EXPECT_EQ(po->po_n_alloc, po->po_data_sz);  // zero-padded
    EXPECT_EQ(0u, conn_.pub.conn_cap.cc_sent);
    EXPECT_EQ(chlo, conn_.sent_data(1));

    // Resetting the handshake stream elides its frames on the first path only.
    mpq_stream_maybe_reset(hsk, 0, 0);
    EXPECT_EQ(1u, conn_.ctls[0].elided.size());
    EXPECT_TRUE(conn_.ctls[1].elided.empty());  // the first path only
}

TEST_F(StreamTest, HistoryLogsTheFullRing) {
    mpq_stream *s = make(3, SMBF_DATA_IN_SWITCHABLE);  // history: C
    for (int i = 0; i < 3; ++i) mpq_stream_wantread(s, 1);  // 1 +, then nothing
    EXPECT_EQ(0u, count_logged("history: ["));
    // The 61 alternating calls fill the history ring, which is logged once; destroy right after
    // finds nothing new to print.
    for (int i = 0; i < 61; ++i) mpq_stream_wantread(s, i % 2 == 0 ? 0 : 1);
    EXPECT_EQ(1u, count_logged("history: [C1+0101"));
    destroy(s);
    EXPECT_EQ(1u, count_logged("history: [C1+0101"));
    EXPECT_FALSE(logged("history: []"));  // the ring was just full: nothing more to print
}

/* Random STREAM frame sequences */

TEST_F(StreamTest, RandomFrameSequencesReadBackInOrderOnce) {
    // Each of the 300 iterations is seeded with its number, so a failure repeats with the same
    // frames.
    for (unsigned iter = 0; iter < 300; ++iter) {
        std::mt19937 rng(iter);
        auto rnd = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
        const size_t total = rnd(30000);
        const std::string data = payload(0, total);

        // A cover of the stream, then extra copies and overlapping pieces.
        std::vector<Piece> frames;
        for (size_t off = 0; off < total;) {
            // The cover splits 0..total into frames of 1 to 1300 bytes, and the last one carries
            // the FIN.
            const size_t len = std::min(total - off, 1 + rnd(1300));
            frames.push_back({off, len, off + len == total});
            off += len;
        }
        // With total 0 the cover is empty, so the empty FIN frame is always added then; otherwise
        // it is added one time in four.
        if (total == 0 || rnd(4) == 0) frames.push_back({total, 0, true});
        const size_t n_extra = rnd(frames.size() + 1);
        for (size_t i = 0; i < n_extra; ++i) {
            // Extra pieces end at or before total and carry a FIN only when they end exactly
            // there, so every FIN agrees with the final size.
            const size_t off = rnd(total + 1), len = std::min(total - off, rnd(1301));
            frames.push_back({off, len, off + len == total && rnd(2) == 0});
        }
        if (rnd(2))
            std::shuffle(frames.begin(), frames.end(), rng);
        else  // mostly in order, a few swapped neighbours
            for (size_t i = 1; i < frames.size(); ++i)
                if (rnd(5) == 0) std::swap(frames[i - 1], frames[i]);
        // One iteration in five resets the stream at total before a random frame, and the frames
        // after the reset are skipped.
        const bool with_reset = rnd(5) == 0;
        const size_t reset_at = rnd(frames.size() + 1);

        // The 65536-byte window is above the largest total of 29999, so no frame breaks flow
        // control.
        mpq_stream *s = make(3, kClientFlags, 65536);
        std::string got;
        bool reset = false;
        auto read_some = [&](size_t n) {
            std::string buf(n, '\0');
            const ssize_t r = mpq_stream_read(s, buf.data(), n);
            if (r > 0) got.append(buf.data(), r);
        };
        for (size_t i = 0; i <= frames.size(); ++i) {
            if (with_reset && i == reset_at) {
                ASSERT_EQ(0, mpq_stream_rst_in(s, total, 0)) << iter;
                reset = true;
            }
            if (i == frames.size()) break;
            const Piece &f = frames[i];
            if (mpq_stream_is_reset(s)) continue;  // the connection drops these
            ASSERT_EQ(0, frame_in(s, f.off, f.len, f.fin)) << iter << " frame " << i;
            if (rnd(2)) read_some(1 + rnd(4000));
        }
        ssize_t last = -2;
        got += read_all(s, 1 + rnd(5000), &last);
        // After a reset, reading ends with -1 and what was read is a prefix of the data; otherwise
        // the whole data is read once and the end gives 0.
        if (reset) {
            EXPECT_EQ(-1, last) << iter;
            EXPECT_EQ(data.substr(0, got.size()), got) << iter;
        } else {
            EXPECT_EQ(0, last) << iter;
            EXPECT_EQ(data, got) << iter;
        }
        destroy(s);
        // Every packet is given back, including when the stream was reset while holding frames.
        ASSERT_EQ(0u, conn_.packets_in_held()) << iter;
        g_lines.clear();
    }
}

}  // namespace
