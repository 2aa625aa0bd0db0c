// Test helper: collects the logger's lines and restores the levels after.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpq/mpq_cid.h"
#include "mpq/mpq_logger.h"

class LogCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saves every module's level so TearDown can undo whatever a test changed.
        memcpy(saved_, mpq_log_levels, sizeof(saved_));
        lines().clear();
        // From here on, every logger line goes to capture(), which appends it to lines().
        mpq_logger_init(&capture_if, nullptr, 0);
        // Fixed CID bytes 0xA0 to 0xA7, so expected line prefixes stay the same in every test.
        for (unsigned i = 0; i < 8; ++i) cid_.idbuf[i] = (uint8_t)(0xA0 + i);
        cid_.len = 8;
    }
    void TearDown() override {
        memcpy(mpq_log_levels, saved_, sizeof(saved_));
        // Sends logging back to the null logger, so later tests stop appending to lines().
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
    }
    static std::vector<std::string> &lines() {
        // One function-local vector shared by every instance and test; SetUp clears it.
        static std::vector<std::string> v;
        return v;
    }
    // Line texts without the level, CID and module prefix or the newline.
    static std::vector<std::string> texts(const std::string &prefix) {
        std::vector<std::string> out;
        for (const auto &l : lines()) {
            EXPECT_EQ(0u, l.find(prefix)) << l;
            out.push_back(l.substr(prefix.size(), l.size() - prefix.size() - 1));
        }
        return out;
    }
    static int capture(void *, const char *buf, size_t len) {
        lines().emplace_back(buf, len);
        return 0;
    }
    static constexpr mpq_logger_if capture_if = {capture};
    unsigned saved_[N_MPQ_LOGGER_MODULES];
    mpq_cid cid_{};
};
