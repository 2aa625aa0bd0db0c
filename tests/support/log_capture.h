// Captures engine log lines for a test and puts the logger back afterwards:
// the installed output, the time-stamp style and every module's level. The
// engine's threads may go on logging meanwhile: the capture is the output's
// context, and uninstalling it waits for the lines being written to it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mpq/support/mpq_logger.h"

class LogCapture {
public:
    // level: a level name for every module ("debug"), or nullptr to keep them.
    explicit LogCapture(const char *level = nullptr, unsigned style = 0) {
        mpq_get_log_levels(saved_levels_);
        if (level) mpq_set_log_level(level);
        mpq_logger_init(&kIf, this, style);
    }
    ~LogCapture() {
        mpq_logger_init(&mpq_null_logger_if, nullptr, 0);
        mpq_put_log_levels(saved_levels_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    bool contains(const std::string &text) const {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

private:
    static int log_buf(void *ctx, const char *buf, size_t len) {
        auto *c = static_cast<LogCapture *>(ctx);
        std::lock_guard<std::mutex> lock(c->mu_);
        c->lines_.emplace_back(buf, len);
        return 0;
    }
    static constexpr mpq_logger_if kIf = {log_buf};

    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    unsigned saved_levels_[N_MPQ_LOGGER_MODULES];
};
