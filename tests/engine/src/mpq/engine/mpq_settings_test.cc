/*
 * Tests the settings that mpq_engine_init_settings fills in and the validator that checks them.
 * The defaults must pass. Each invalid value must fail with -1 and its own message, while the
 * nearest valid value passes. When several values are bad, the check that runs first decides the
 * message, and that message is cut to the buffer size the caller passes.
 */
#include "mpq/engine/mpq_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

class SettingsTest : public ::testing::Test {
  protected:
    // Each test starts from the defaults built with flags 0; the validator is called with the same
    // 0.
    void SetUp() override { mpq_engine_init_settings(&s_, 0); }

    // Result of the check and the text it wrote.
    std::pair<int, std::string> check(size_t buf_sz = sizeof(buf_)) {
        // The buffer is filled with 'x' and its last byte is set to zero, so reading it as a C
        // string stays in bounds even if the validator writes no terminator.
        memset(buf_, 'x', sizeof(buf_));
        buf_[sizeof(buf_) - 1] = 0;
        int rc = mpq_engine_check_settings(&s_, 0, buf_, buf_sz);
        // On success the buffer's text is ignored and an empty string is returned.
        return {rc, rc == 0 ? std::string() : std::string(buf_)};
    }

    mpq_engine_settings s_;
    char buf_[256];
};

TEST_F(SettingsTest, DefaultsPass) {
    EXPECT_EQ(0, check().first);
    EXPECT_EQ(0u, s_.cfg_cleartext) << "packets are sealed unless a host asks otherwise";
    EXPECT_EQ(0x1DFu, s_.cfg_versions);
    EXPECT_EQ(15728640u, s_.cfg_conn_window);
    EXPECT_EQ(6291456u, s_.cfg_stream_window);
    EXPECT_EQ(10000000u, s_.cfg_handshake_timeout);
    EXPECT_EQ(600000000u, s_.cfg_idle_conn_timeout);
    EXPECT_STREQ("MPQ", s_.cfg_user_agent);
    EXPECT_EQ(0, memcmp(&s_.cfg_proof_demand, "X509", 4));
    EXPECT_EQ(0, memcmp(&s_.cfg_aead, "AESG", 4));
    EXPECT_EQ(0, memcmp(&s_.cfg_key_exchange, "C255", 4));
    EXPECT_EQ(2u, s_.cfg_cc_algo);
    EXPECT_EQ(1000u, s_.cfg_progress_check);
    EXPECT_EQ(100u, s_.cfg_ping_period);
    EXPECT_EQ(8u, s_.cfg_scid_len);
    EXPECT_EQ(1000u, s_.cfg_mtu_probe_timer);
    EXPECT_EQ(0u, s_.cfg_skip_pacer_schedule);
    EXPECT_EQ(1000u, s_.cfg_max_delayed_streams);
    EXPECT_EQ(30000u, s_.cfg_delayed_stream_wait) << "milliseconds";
}

struct BadCase {
    std::function<void(mpq_engine_settings *)> change;
    const char *text;  // nullptr: the change is valid
};

TEST_F(SettingsTest, EachInvalidValueFailsWithItsText) {
    const BadCase cases[] = {
        {[](auto *s) { s->cfg_conn_window = 16383; }, "flow control window set too low"},
        {[](auto *s) { s->cfg_stream_window = 16383; }, "flow control window set too low"},
        {[](auto *s) { s->cfg_conn_window = s->cfg_stream_window = 16384; }, nullptr},
        {[](auto *s) { s->cfg_versions = 0; }, "No supported QUIC versions specified"},
        {[](auto *s) { s->cfg_versions = 1u << 10; }, "No supported QUIC versions specified"},
        {[](auto *s) { s->cfg_versions = 1u | 1u << 10; },
         "one or more unsupported QUIC version is specified"},
        {[](auto *s) { s->cfg_versions = 0x3FF; }, nullptr},
        {[](auto *s) { s->cfg_idle_timeout = 601; },
         "The maximum value of idle timeout is 600 seconds"},
        {[](auto *s) { s->cfg_scid_len = 41; },
         "Source connection ID cannot be 41 bytes long; it must be between 0 and 40."},
        {[](auto *s) { s->cfg_scid_len = 40; }, nullptr},
        {[](auto *s) { s->cfg_cc_algo = 4; }, "Invalid congestion control algorithm value 4"},
        {[](auto *s) { s->cfg_cc_algo = 3; }, nullptr},
        {[](auto *s) { s->cfg_ql_bits = -1; }, "Invalid QL bits value -1 "},
        {[](auto *s) { s->cfg_ql_bits = 3; }, "Invalid QL bits value 3 "},
        {[](auto *s) { s->cfg_ql_bits = 0; }, nullptr},
        {[](auto *s) { s->cfg_spin = 2; }, "Invalid spin value 2"},
        {[](auto *s) { s->cfg_spin = -1; }, "Invalid spin value -1"},
        {[](auto *s) { s->cfg_mtu_probe_timer = 999; }, "mtu probe timer is too small: 999 ms"},
        {[](auto *s) { s->cfg_mtu_probe_timer = 1; }, "mtu probe timer is too small: 1 ms"},
        {[](auto *s) { s->cfg_mtu_probe_timer = 0; }, nullptr},
        {[](auto *s) { s->cfg_max_batch_size = 1025; },
         "max batch size is greater than the allowed maximum of 1024"},
        {[](auto *s) { s->cfg_max_batch_size = 1024; }, nullptr},
    };
    // Settings are reset before each case, so only the field that the case changes differs from
    // the defaults.
    for (const auto &c : cases) {
        mpq_engine_init_settings(&s_, 0);
        c.change(&s_);
        auto [rc, text] = check();
        if (c.text) {
            // The expected text is attached so a failing case can be identified in the test
            // output.
            EXPECT_EQ(-1, rc) << c.text;
            EXPECT_EQ(c.text, text);
        } else {
            // If a valid change is rejected, the validator's message is printed.
            EXPECT_EQ(0, rc) << text;
        }
    }
}

TEST_F(SettingsTest, FirstFailureInCheckOrderWins) {
    // Three invalid values are set at once. The message about scid length is the one reported, so
    // that check runs before the spin and batch-size checks.
    s_.cfg_max_batch_size = 5000;
    s_.cfg_spin = 7;
    s_.cfg_scid_len = 99;
    EXPECT_EQ("Source connection ID cannot be 99 bytes long; it must be between 0 and 40.",
              check().second);
    // Adding a bad stream window changes the message, so the window check runs before the
    // scid-length check.
    s_.cfg_stream_window = 1;
    EXPECT_EQ("flow control window set too low", check().second);
}

TEST_F(SettingsTest, TextIsCutToTheCallersBuffer) {
    s_.cfg_versions = 0;
    // A size of 5 keeps four characters plus the terminator: "No s".
    auto [rc, text] = check(5);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("No s", text);
    // No room at all: nothing written, still a failure.
    EXPECT_EQ(-1, mpq_engine_check_settings(&s_, 0, nullptr, 0));
    // The 'q' marker shows that with size 0 nothing is written to the buffer, not even a
    // terminator.
    buf_[0] = 'q';
    EXPECT_EQ(-1, mpq_engine_check_settings(&s_, 0, buf_, 0));
    EXPECT_EQ('q', buf_[0]);
}

}  // namespace
