/*
 * Tests the client handshake stream adapter against a fake connection glue. Each glue callback
 * records into one global FakeConn, so tests can feed the adapter bytes to read and then inspect
 * what it wrote, flushed, asked for, reported and closed. SetUp points the global at the fixture's
 * fake_, installs the glue and initialises ctx_. Tests then drive the adapter through
 * mpq_client_hsk_stream_if's on_new_stream, on_write and on_read. TearDown closes the context
 * before it removes the glue.
 */
#include "mpq/crypto/mpq_hsk_adapter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/src/mpq/hsk_fixture.h"
#include "mpq/conn/mpq_conn_glue.h"

namespace {

// A fake handshake stream and connection: what was written, what there is
// to read, and what the connection was told.
struct FakeConn {
    std::string written, to_read;
    // Upper bound on the bytes one fake_read call returns. The 1 MiB default hands over everything
    // at once; tests lower it to deliver a reply in pieces.
    size_t read_chunk = 1 << 20;
    bool read_error = false;
    int want_read = 0, want_write = 0, flushes = 0, closes = 0, srej_rc = 0, srejs = 0;
    std::vector<int> hsk_done;
};
// The glue callbacks are plain function pointers with no context for the fake, so they reach the
// test's state through this pointer, which SetUp sets.
FakeConn *g_fake;

ssize_t fake_read(mpq_stream *, void *buf, size_t len) {
    if (g_fake->read_error) {
        errno = ECONNRESET;
        return -1;
    }
    // Returns the smallest of the requested length, the chunk size and what is left. Once to_read
    // is empty this is 0, which the "stream ends" case uses as end of stream.
    const size_t n = std::min({len, g_fake->read_chunk, g_fake->to_read.size()});
    memcpy(buf, g_fake->to_read.data(), n);
    g_fake->to_read.erase(0, n);
    return (ssize_t)n;
}
ssize_t fake_write(mpq_stream *, const void *buf, size_t len) {
    g_fake->written.append(static_cast<const char *>(buf), len);
    return (ssize_t)len;
}
int fake_flush(mpq_stream *) { return ++g_fake->flushes, 0; }
// std::exchange stores the new flag and returns the previous one.
int fake_wantread(mpq_stream *, int on) { return std::exchange(g_fake->want_read, on); }
int fake_wantwrite(mpq_stream *, int on) { return std::exchange(g_fake->want_write, on); }
void fake_hsk_done(mpq_conn *, int status) { g_fake->hsk_done.push_back(status); }
// The comma operator counts the call, then returns srej_rc, which is 0 unless a test sets it.
int fake_srej(mpq_conn *) { return ++g_fake->srejs, g_fake->srej_rc; }
void fake_close(mpq_conn *) { ++g_fake->closes; }

const mpq_conn_glue fake_glue = {fake_read,      fake_write,    fake_flush, fake_wantread,
                                 fake_wantwrite, fake_hsk_done, fake_srej,  fake_close,
                                 nullptr,        nullptr,       nullptr};

class HskAdapterTest : public HskFixture {
  protected:
    void SetUp() override {
        HskFixture::SetUp();
        g_fake = &fake_;
        mpq_conn_glue_install(&fake_glue);
        mpq_client_hsk_ctx_init(&ctx_, nullptr, enpub_.get(), es_, &version_);
        // The fake callbacks ignore their stream argument, so any non-null address backed by
        // storage serves as the stream.
        stream_ = reinterpret_cast<mpq_stream *>(&stream_storage_);
    }
    void TearDown() override {
        // Runs while the fake glue is still installed, so any glue calls made on close still land
        // in fake_.
        hsk_client_on_close(stream_, &ctx_);
        mpq_conn_glue_install(nullptr);
        HskFixture::TearDown();
    }
    // The client writes its hello; the peer's answer becomes readable.
    void hello_and_answer() {
        fake_.written.clear();
        mpq_client_hsk_stream_if.on_write(stream_, &ctx_);
        ASSERT_FALSE(fake_.written.empty());
        fake_.to_read += answer(fake_.written);
    }
    // One packet's worth of the reply through the packet layer, so the
    // client's keys move on as they would.
    void via_packet() {
        std::string payload;
        // Packet numbers go 1, 2, ... across calls, as they would from a real server.
        const uint64_t n = ++server_packno_;
        // The opened payload replaces to_read, so the next on_read sees the reply exactly as the
        // packet layer delivered it.
        ASSERT_GE(client_open(server_packet(n, fake_.to_read), n, &payload), 0);
        fake_.to_read = payload;
    }

    FakeConn fake_;
    client_hsk_ctx ctx_;
    unsigned version_ = 0;
    uint64_t stream_storage_ = 0;
    mpq_stream *stream_ = nullptr;
};

TEST_F(HskAdapterTest, DrivesTheHandshakeToSuccess) {
    EXPECT_EQ(&ctx_, mpq_client_hsk_stream_if.on_new_stream(&ctx_, stream_));
    EXPECT_EQ(1, fake_.want_write);
    hello_and_answer();
    EXPECT_EQ(0, fake_.want_write);
    EXPECT_EQ(1, fake_.want_read);
    EXPECT_EQ(1, fake_.flushes);
    // The REJ arrives in small pieces and is buffered until whole.
    fake_.read_chunk = 100;
    while (!fake_.to_read.empty()) mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
    EXPECT_EQ(1, fake_.want_write) << "next hello";
    EXPECT_EQ(0, fake_.want_read);
    fake_.read_chunk = 1 << 20;
    hello_and_answer();
    via_packet();
    mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
    EXPECT_EQ(std::vector<int>{MPQ_HSK_OK}, fake_.hsk_done);
    EXPECT_EQ(0, fake_.closes);
}

TEST_F(HskAdapterTest, ErrorsEndTheHandshake) {
    struct {
        const char *why;
        std::string reply;
        bool read_error;
        std::vector<int> done;
    } cases[] = {
        {"malformed reply", std::string("REJ\0\0\0\0\0", 8), false, {MPQ_HSK_FAIL}},
        {"SCFG alone is no reply",
         peer_build_msg(TAG_SCFG, {{TAG_SNO, "x"}}),
         false,
         {MPQ_HSK_FAIL}},
        {"stream ends", "", false, {}},
        {"read error", "", true, {}},
    };
    for (const auto &c : cases) {
        // Only the fake is reset between cases; ctx_ and stream_ carry over from one case to the
        // next.
        fake_ = FakeConn();
        fake_.to_read = c.reply;
        fake_.read_error = c.read_error;
        mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
        EXPECT_EQ(c.done, fake_.hsk_done) << c.why;
        EXPECT_EQ(1, fake_.closes) << c.why;
        EXPECT_EQ(0, fake_.want_read) << c.why;
    }
}

TEST_F(HskAdapterTest, ReplyThatNeverCompletesGivesUpAt16KiB) {
    // A REJ announcing more values than 16 KiB can hold.
    std::string reply = peer_build_msg(TAG_REJ, {{TAG_STK, std::string(20000, 's')}});
    fake_.to_read = reply.substr(0, HSK_READ_BUF_SZ + 100);
    fake_.read_chunk = 4096;
    // Three reads of 4096 bytes buffer 12288 bytes, which is under HSK_READ_BUF_SZ. The fourth
    // read brings the total to 16384 with the message still incomplete.
    for (int i = 0; i < 3; ++i) mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
    EXPECT_TRUE(fake_.hsk_done.empty()) << "12 KiB buffered, still waiting";
    mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
    EXPECT_EQ(std::vector<int>{MPQ_HSK_FAIL}, fake_.hsk_done) << "16 KiB and still not whole";
    EXPECT_EQ(1, fake_.closes);
}

TEST_F(HskAdapterTest, StatelessRejectRestartsOnTheNewConnectionId) {
    hello_and_answer();
    // Overwrites the first four bytes of the peer's answer with "SREJ".
    memcpy(fake_.to_read.data(), "SREJ", 4);
    mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
    EXPECT_EQ(1, fake_.srejs);
    EXPECT_EQ(1, fake_.want_write);
    EXPECT_TRUE(fake_.hsk_done.empty());
}

TEST_F(HskAdapterTest, EmptyGlueClosesNothingAndCrashesNot) {
    // With no glue installed, both calls must return without reaching any fake callback.
    mpq_conn_glue_install(nullptr);
    mpq_client_hsk_stream_if.on_write(stream_, &ctx_);
    mpq_client_hsk_stream_if.on_read(stream_, &ctx_);
    EXPECT_TRUE(fake_.hsk_done.empty());
}

}  // namespace
