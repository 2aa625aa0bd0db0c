// Fixture for tests of log-line texts: captures the lines (support/log_capture.h)
// and gives a fixed 8-byte CID.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpq/wire/mpq_cid.h"
#include "support/log_capture.h"

class LogLinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (unsigned i = 0; i < 8; ++i) cid_.idbuf[i] = (uint8_t)(0xA0 + i);
        cid_.len = 8;
    }
    std::vector<std::string> lines() const { return log_.lines(); }
    // Line texts without the level, CID and module prefix or the newline.
    std::vector<std::string> texts(const std::string &prefix) const {
        std::vector<std::string> out;
        for (const auto &l : log_.lines()) {
            EXPECT_EQ(0u, l.find(prefix)) << l;
            out.push_back(l.substr(prefix.size(), l.size() - prefix.size() - 1));
        }
        return out;
    }
    LogCapture log_;
    mpq_cid cid_{};
};
