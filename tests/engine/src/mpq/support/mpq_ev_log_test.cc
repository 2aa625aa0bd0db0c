/*
 * Checks the text and level gating of the connection event log. Each mpq_ev_log_* call is run with
 * hand-built packets, frames or raw wire bytes, and the single line it writes is compared with the
 * expected text after the shared prefix. The fixture raises the event module to DEBUG and zeroes
 * one incoming and one outgoing packet before each test. The cases reuse these packets, so later
 * cases see fields set by earlier ones. The level test shows that unreadable frames turn into WARN
 * lines while every other event line is written at DEBUG.
 */
#include "mpq/support/mpq_ev_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/src/mpq/log_lines_test_base.h"
#include "mpq/wire/mpq_frame_types.h"
#include "mpq/wire/mpq_packet_in.h"
#include "mpq/wire/mpq_packet_out.h"
#include "mpq/wire/mpq_parse.h"
#include "mpq/wire/mpq_stream_frame.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Parse functions used to read back the raw STREAM and ACK frames; the CRYPTO frame in
// log_everything is read with the Q050 set instead.
const parse_funcs *const pf = &mpq_parse_funcs_gquic_Q039;
// Prefix of every event line for the fixture's connection ID at DEBUG level. texts() is given it,
// so the expected strings below hold only the message, while lines() keeps both the prefix and the
// trailing newline.
const char kPrefix[] = "[DEBUG] [QUIC:a0a1a2a3a4a5a6a7] event: ";

// ACK of 5-10 with no delay, and STREAM frames of stream 5 carrying "abc".
const Bytes kAck = {0x40, 10, 0, 0, 6, 0};
const Bytes kStream = {0xA0, 5, 0, 3, 'a', 'b', 'c'};
const Bytes kStreamFinAt1000 = {0xE4, 5, 0x03, 0xE8, 0, 3, 'a', 'b', 'c'};

// Built on the shared log-capture base, which supplies cid_, log_ and the lines()/texts() readers
// used here.
class EvLogTest : public LogLinesTest {
  protected:
    void SetUp() override {
        LogLinesTest::SetUp();
        // Event lines are written at DEBUG, so without this every case below would log nothing.
        mpq_set_module_log_level(MPQLM_EVENT, MPQ_LOG_DEBUG);
        // Zeroed packets give every field a case does not set a known value, e.g. header type 0,
        // which packet_created prints as SHORT.
        memset(&pi_, 0, sizeof(pi_));
        memset(&po_, 0, sizeof(po_));
    }
    mpq_packet_in pi_;
    mpq_packet_out po_;
};

TEST_F(EvLogTest, LinesOfRepresentativeEvents) {
    const mpq_cid *cid = &cid_;
    ack_info acki;
    memset(&acki, 0, sizeof(acki));
    // Each range prints with its larger number first, so {20,30} then {1,15} reads [30-20][15-1].
    acki.n_ranges = 2;
    acki.ranges[0] = {20, 30};
    acki.ranges[1] = {1, 15};
    // One frame serves both the STREAM and CRYPTO cases; the CRYPTO line prints the level argument
    // in place of the stream ID and leaves out fin.
    stream_frame sf;
    memset(&sf, 0, sizeof(sf));
    sf.stream_id = 7;
    sf.data_frame.df_offset = 4096;
    sf.data_frame.df_size = 1200;
    sf.data_frame.df_fin = 1;

    // Each case runs one logger call and names the single line it must produce. The array runs in
    // order and the cases share pi_ and po_, so the second packet_in case and the not_sent case
    // rely on fields set by the case before them.
    const struct {
        std::function<void()> log;
        // The reason is printed only up to its given length, so 3 with "byebye" gives "bye", and a
        // null reason prints as empty whatever the length.
        std::string want;
    } cases[] = {
        {[&] {
             // With PI_OPENED set the logged size is 12 above pi_data_sz (100 gives 112); the next
             // case clears the flag and gets pi_data_sz itself.
             pi_.pi_packno = 42;
             pi_.pi_data_sz = 100;
             pi_.pi_flags = PI_OPENED;
             mpq_ev_log_packet_in(cid, &pi_);
         },
         "RX packet #42, size: 112"},
        {[&] {
             pi_.pi_flags = 0;
             mpq_ev_log_packet_in(cid, &pi_);
         },
         "RX packet #42, size: 100"},
        {[&] { mpq_ev_log_ack_frame_in(cid, &acki); }, "RX ACK frame: [30-20][15-1]"},
        {[&] { mpq_ev_log_stream_frame_in(cid, &sf); },
         "RX STREAM frame: stream 7; offset 4096; size 1200; fin: 1"},
        {[&] { mpq_ev_log_crypto_frame_in(cid, &sf, 2); },
         "RX CRYPTO frame: level 2; offset 4096; size 1200"},
        {[&] { mpq_ev_log_connection_close_frame_in(cid, 25, 3, "byebye"); },
         "RX CONNECTION_CLOSE frame: error code 25, reason: bye"},
        {[&] { mpq_ev_log_connection_close_frame_in(cid, 25, 5, nullptr); },
         "RX CONNECTION_CLOSE frame: error code 25, reason: "},
        {[&] { mpq_ev_log_goaway_frame_in(cid, 9, 11, 2, "no"); },
         "RX GOAWAY frame: error code 9, stream 11, reason: no"},
        {[&] { mpq_ev_log_rst_stream_frame_in(cid, 3, 500, 6); },
         "RX RST_STREAM frame: error code 6, stream 3, offset: 500"},
        {[&] { mpq_ev_log_padding_frame_in(cid, 1200); }, "RX PADDING frame of 1200 bytes"},
        {[&] {
             // With only these two flags set the line reads version=1, nonce=0, conn_id=1, and the
             // zeroed header type names SHORT.
             po_.po_packno = 3;
             po_.po_flags = PO_VERSION | PO_HAS_CID;
             mpq_ev_log_packet_created(cid, &po_);
         },
         "created packet #3 SHORT; flags: version=1, nonce=0, conn_id=1"},
        {[&] {
             po_.po_packno = 7;
             // The frame-type bits are listed by name as PADDING PING: in parentheses for the sent
             // line, and bare in the unsent line that follows, which reuses these fields.
             po_.po_frame_types = QUIC_FTBIT_PING | QUIC_FTBIT_PADDING;
             po_.po_enc_data_sz = 1350;
             po_.po_path_id = 2;
             mpq_ev_log_packet_sent(cid, &po_);
         },
         "TX packet #7 (PADDING PING), size 1350, path 2"},
        {[&] { mpq_ev_log_packet_not_sent(cid, &po_); },
         "unsent packet #7 PADDING PING, size 1350"},
        {[&] {
             // The bytes are parsed and only their header fields are printed, after the action
             // word given as the last argument.
             mpq_ev_log_action_stream_frame(cid, pf, kStream.data(), kStream.size(), "generated");
         },
         "generated STREAM frame: stream 5, offset: 0, size: 3, fin: 0"},
        {[&] {
             mpq_ev_log_action_stream_frame(cid, pf, kStreamFinAt1000.data(),
                                            kStreamFinAt1000.size(), "updated");
         },
         "updated STREAM frame: stream 5, offset: 1000, size: 3, fin: 1"},
        {[&] { mpq_ev_log_generated_ack_frame(cid, pf, kAck.data(), kAck.size(), 3); },
         "path 3 generated ACK frame: [10-5]"},
        {[&] { mpq_ev_log_generated_stop_waiting_frame(cid, 17); },
         "generated STOP_WAITING frame; least unacked: 17"},
        {[&] { mpq_ev_log_version_negotiation(cid, "proposed", "DODUZI"); },
         "version negotiation: proposed version DODUZI"},
        {[&] { mpq_ev_log_hsk_completed(cid); }, "handshake completed"},
    };
    // log_ is cleared before each case so the one expected line comes from that call alone.
    for (const auto &c : cases) {
        log_.clear();
        c.log();
        EXPECT_EQ(std::vector<std::string>{c.want}, texts(kPrefix));
    }
}

TEST_F(EvLogTest, ReceivedStreamDataIsNeverLogged) {
    // The frame's data bytes must not appear in the output, though its header fields are still
    // printed in the single line.
    const Bytes frame = {0xA0, 5, 0, 6, 's', 'e', 'c', 'r', 'e', 't'};
    mpq_ev_log_action_stream_frame(&cid_, pf, frame.data(), frame.size(), "generated");
    ASSERT_EQ(1u, lines().size());
    EXPECT_EQ(std::string::npos, lines()[0].find("secret"));
}

// Calls every logger once, with frames that can be read back or not.
void log_everything(const mpq_cid *cid, mpq_packet_in *pi, mpq_packet_out *po, bool readable) {
    // A one-byte buffer that the three frame readers reject; when readable is false, each parsing
    // logger falls back to its "cannot parse" warning.
    const Bytes bad = {0x00};
    const Bytes &stream = readable ? kStream : bad;
    const Bytes &ack = readable ? kAck : bad;
    const Bytes good_crypto = {0x08, 0, 3, 'a', 'b', 'c'};
    const Bytes &crypto = readable ? good_crypto : bad;
    // Zero-filled frame info is enough, since only the number and level of lines are checked here.
    ack_info acki{};
    acki.n_ranges = 1;
    stream_frame sf{};
    mpq_ev_log_packet_in(cid, pi);
    mpq_ev_log_ack_frame_in(cid, &acki);
    mpq_ev_log_stream_frame_in(cid, &sf);
    mpq_ev_log_crypto_frame_in(cid, &sf, 0);
    mpq_ev_log_stop_waiting_frame_in(cid, 1);
    mpq_ev_log_window_update_frame_in(cid, 1, 2);
    mpq_ev_log_blocked_frame_in(cid, 1);
    mpq_ev_log_connection_close_frame_in(cid, 1, 0, "");
    mpq_ev_log_goaway_frame_in(cid, 1, 1, 0, "");
    mpq_ev_log_rst_stream_frame_in(cid, 1, 2, 3);
    mpq_ev_log_padding_frame_in(cid, 1);
    mpq_ev_log_ping_frame_in(cid);
    mpq_ev_log_packet_created(cid, po);
    mpq_ev_log_packet_sent(cid, po);
    mpq_ev_log_packet_not_sent(cid, po);
    mpq_ev_log_action_stream_frame(cid, pf, stream.data(), stream.size(), "generated");
    mpq_ev_log_generated_ack_frame(cid, pf, ack.data(), ack.size(), 0);
    mpq_ev_log_generated_stop_waiting_frame(cid, 1);
    mpq_ev_log_generated_crypto_frame(cid, &mpq_parse_funcs_gquic_Q050, crypto.data(),
                                      crypto.size());
    mpq_ev_log_create_connection(cid);
    mpq_ev_log_version_negotiation(cid, "agreed", "DODUZI");
    mpq_ev_log_hsk_completed(cid);
    mpq_ev_log_sess_resume(cid);
    mpq_ev_log_check_certs(cid);
}

TEST_F(EvLogTest, LevelsGateEveryLine) {
    const struct {
        unsigned level;
        bool readable;
        std::vector<std::string> want;
    } cases[] = {
        {MPQ_LOG_INFO, true, {}},
        {MPQ_LOG_WARN,
         false,
         {"[WARN] [QUIC:a0a1a2a3a4a5a6a7] event: cannot parse STREAM frame\n",
          "[WARN] [QUIC:a0a1a2a3a4a5a6a7] event: cannot parse ACK frame\n",
          "[WARN] [QUIC:a0a1a2a3a4a5a6a7] event: cannot parse CRYPTO frame\n"}},
        {MPQ_LOG_ERROR, false, {}},
    };
    // Each pass sets one level and runs all 24 loggers. At INFO nothing shows, so every normal
    // event line is DEBUG. At WARN only the three parse failures show, and at ERROR they vanish
    // too, so those are WARN lines.
    for (const auto &c : cases) {
        log_.clear();
        mpq_set_module_log_level(MPQLM_EVENT, c.level);
        log_everything(&cid_, &pi_, &po_, c.readable);
        EXPECT_EQ(c.want, lines()) << c.level;
    }
    // Back at DEBUG with readable frames, every one of the 24 calls in log_everything writes
    // exactly one line.
    log_.clear();
    mpq_set_module_log_level(MPQLM_EVENT, MPQ_LOG_DEBUG);
    log_everything(&cid_, &pi_, &po_, true);
    EXPECT_EQ(24u, lines().size());
}

TEST_F(EvLogTest, MissingVersionNegotiationWordsLogNothing) {
    // A null action word or a null version string drops the whole line, even at the DEBUG level
    // the fixture sets.
    mpq_ev_log_version_negotiation(&cid_, nullptr, "DODUZI");
    mpq_ev_log_version_negotiation(&cid_, "agreed", nullptr);
    EXPECT_TRUE(lines().empty());
}

TEST_F(EvLogTest, HeaderTypeNames) {
    const char *const want[] = {"SHORT", "VERNEG", "INIT", "RETRY", "HSK", "0-RTT", "UNKNOWN"};
    // Header types 0 to 5 have names; 6 falls through to UNKNOWN.
    for (unsigned t = 0; t < 7; ++t) EXPECT_STREQ(want[t], mpq_hety_name(t));
}

}  // namespace
